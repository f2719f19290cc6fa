// Prints the number of documents in a collection of a MongoDB-protocol server, with one
// OP_MSG command over a plain socket (no driver on this machine besides libmongoc).
//   node bench/mongo_count.mjs HOST:PORT DB COLLECTION            the count
//   node bench/mongo_count.mjs HOST:PORT DB COLLECTION userid     a line "<userid> <n>" per
//                                                                 userid, then "total <n>"
// Needs BSON_DIR: the bson package.
import net from 'node:net';
import { createRequire } from 'node:module';

const [addr, db, coll, by] = process.argv.slice(2);
const { BSON } = createRequire(import.meta.url)(process.env.BSON_DIR);
const [host, port] = addr.split(':');
const command = by
  ? {
      aggregate: coll,
      pipeline: [{ $group: { _id: '$' + by, n: { $sum: 1 } } }],
      cursor: { batchSize: 1000 },
    }
  : { count: coll };
const body = Buffer.from(BSON.serialize({ ...command, $db: db }));
const msg = Buffer.alloc(16 + 4 + 1 + body.length);
msg.writeInt32LE(msg.length, 0);
msg.writeInt32LE(1, 4);
msg.writeInt32LE(0, 8);
msg.writeInt32LE(2013, 12);
msg.writeUInt32LE(0, 16);
msg.writeUInt8(0, 20);
body.copy(msg, 21);

function print(reply) {
  if (!reply.ok) {
    console.log('error ' + JSON.stringify(reply));
    process.exit(1);
  }
  if (!by) {
    console.log(String(reply.n));
    return;
  }
  let total = 0;
  for (const g of reply.cursor.firstBatch) {
    console.log(`${g._id === '' ? '(empty)' : String(g._id).replace(/\s/g, '_')} ${g.n}`);
    total += Number(g.n);
  }
  console.log(`total ${total}`);
}

const sock = net.connect(Number(port), host, () => sock.write(msg));
let got = Buffer.alloc(0);
sock.setTimeout(10000, () => {
  console.log('error timeout');
  process.exit(1);
});
sock.on('data', (d) => {
  got = Buffer.concat([got, d]);
  if (got.length >= 4 && got.length >= got.readInt32LE(0)) {
    print(BSON.deserialize(got.subarray(21, got.readInt32LE(0))));
    sock.end();
  }
});
sock.on('error', (e) => {
  console.log('error ' + e.message);
  process.exit(1);
});
