// A span and statistics collector for the benchmarks: answers every POST with 202 after
// DELAY_MS (default 0), counting requests and bytes. Prints "READY <port>" once listening;
// on SIGTERM prints "requests=<n> bytes=<n>".
import http from 'node:http';

const delay = Number(process.env.DELAY_MS || 0);
let requests = 0;
let bytes = 0;
const server = http.createServer((req, res) => {
  req.on('data', (chunk) => { bytes += chunk.length; });
  req.on('end', () => {
    requests++;
    setTimeout(() => { res.writeHead(202, { 'Content-Length': '0' }); res.end(); }, delay);
  });
});
server.keepAliveTimeout = 60000;
server.listen(Number(process.argv[2] || 0), '127.0.0.1', () => {
  console.log(`READY ${server.address().port}`);
});
process.on('SIGTERM', () => {
  console.log(`requests=${requests} bytes=${bytes}`);
  process.exit(0);
});
