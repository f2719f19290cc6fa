// Prints the number of documents in a collection of a MongoDB-protocol server, with one
// OP_MSG "count" over a plain socket (no driver on this machine besides libmongoc).
//   node bench/mongo_count.mjs HOST:PORT DB COLLECTION   (needs BSON_DIR: the bson package)
import net from 'node:net';
import { createRequire } from 'node:module';

const [addr, db, coll] = process.argv.slice(2);
const { BSON } = createRequire(import.meta.url)(process.env.BSON_DIR);
const [host, port] = addr.split(':');
const body = Buffer.from(BSON.serialize({ count: coll, $db: db }));
const msg = Buffer.alloc(16 + 4 + 1 + body.length);
msg.writeInt32LE(msg.length, 0);
msg.writeInt32LE(1, 4);
msg.writeInt32LE(0, 8);
msg.writeInt32LE(2013, 12);
msg.writeUInt32LE(0, 16);
msg.writeUInt8(0, 20);
body.copy(msg, 21);
const sock = net.connect(Number(port), host, () => sock.write(msg));
let got = Buffer.alloc(0);
sock.on('data', (d) => {
  got = Buffer.concat([got, d]);
  if (got.length >= 4 && got.length >= got.readInt32LE(0)) {
    const reply = BSON.deserialize(got.subarray(21, got.readInt32LE(0)));
    console.log(reply.ok ? String(reply.n) : 'error ' + JSON.stringify(reply));
    sock.end();
  }
});
sock.on('error', (e) => {
  console.log('error ' + e.message);
  process.exit(1);
});
