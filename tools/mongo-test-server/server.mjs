// In-memory MongoDB-wire test server for the tests and the local run, on 127.0.0.1 only.
// It runs "congodb", the wire server shipped inside the npm package
// @push.rocks/smartmongo@2.2.0, which package.json beside this file pins; scripts/mongo-test-server
// installs it with `npm ci` into build/mongo-test-server.
//
//   usage: node server.mjs PORT      (PORT 0 = any free port)
//   prints "READY 127.0.0.1:PORT" on stdout once listening; SIGTERM/SIGINT stop it.
//   env CONGO_DIR   the package's dir (default: node_modules/@push.rocks/smartmongo beside this script)
//   env CONGO_USERS="user:pass[,user:pass]"  users whose SCRAM logins succeed
//   env CONGO_TRACE=1  log each command (and error replies) to stderr
//   env CONGO_STOCK=1  run the package as shipped, without the fixes below
//
// Fixes applied unless CONGO_STOCK=1 (each one for a fault seen with libmongoc 1.23):
//  1. hello/isMaster replies drop topologyVersion, so a mongoc_client_pool monitor polls
//     (heartbeatFrequencyMS) instead of streaming: stock answers awaitable hello at once
//     and the pool monitor spins (~7,000 hellos/s while idle).
//  2. No reply to OP_MSG with moreToCome (w:0 writes): stock replies anyway, and every
//     later reply on that connection is off by one.
//  3. insert enforces unique secondary indexes (stock never checks them) and gives
//     server-like E11000 errors; createIndexes/listIndexes/dropIndexes keep indexes in
//     storage (stock caches them apart, stale after a collection drop); an _id that is not
//     an ObjectId is refused with BadValue (stock turns an integer _id into a random
//     ObjectId, so duplicates pass, and fails a string _id with a wrong code 11000).
//  4. Numeric BSON types survive a round trip (stock: int64 within 2^53 came back as int32
//     or double, whole doubles as int32). OP_MSG is parsed with promoteValues:false; stored
//     data (insert documents, update q/u, findAndModify query/update) keeps int64 as Long and
//     whole doubles as Double (int32 and fractional doubles stay JS numbers, which serialize
//     back to the same types). Everything else in a command is converted to what the stock
//     parser gave, and the query/aggregation engines see a stock-equivalent "view" of each
//     stored document (cached per document), so filters, count and aggregation match exactly
//     as before; find/getMore/findAndModify/distinct return the typed originals. Sort compares
//     int32/int64/double numerically (exact for integers beyond 2^53); updates keep the types
//     of untouched fields (stock deep-clone turned Long/Double into plain objects), and
//     $inc/$mul follow the server's type rules (int32 overflow -> int64, any double -> double).
//  5. SCRAM-SHA-256 and SCRAM-SHA-1 for the users in env CONGO_USERS="user:pass[,user:pass]"
//     (any database as authSource); any other user or a wrong password fails with code 18
//     "Authentication failed." (stock answered done:true at once: libmongoc "Incorrect step
//     for 'done'"). Authentication is optional: clients without credentials still work.
// Not fixed: only ObjectId _id; unique indexes are not checked by update/findAndModify;
// aggregation stages that build new documents ($project, $group, ...) give numbers the stock
// typing (whole -> int32, else double); see README.md.
import { pathToFileURL, fileURLToPath } from 'node:url';
import path from 'node:path';
import crypto from 'node:crypto';

const port = Number(process.argv[2] ?? 27017);
if (!Number.isInteger(port) || port < 0 || port > 65535) {
  console.error('usage: node server.mjs PORT');
  process.exit(2);
}
const here = path.dirname(fileURLToPath(import.meta.url));
const dir = process.env.CONGO_DIR ?? path.join(here, 'node_modules/@push.rocks/smartmongo');
const congo = await import(pathToFileURL(path.join(dir, 'dist_ts/congodb/index.js')).href);
const { CongoServer, WireProtocol, ObjectId } = congo;

const t0 = process.hrtime.bigint();
const server = new CongoServer({ host: '127.0.0.1', port, storage: 'memory' });
const router = server['commandRouter'];
const handlers = router['handlers'];

if (!process.env.CONGO_STOCK) {
  // --- fix 2: silence replies to moreToCome messages
  const silent = new WeakSet();
  const parse = WireProtocol.parseMessage.bind(WireProtocol);
  WireProtocol.parseMessage = (buf) => {
    const r = parse(buf);
    if (r && r.command.opCode === 2013 && (buf.readUInt32LE(16) & 2)) r.command.moreToCome = true;
    return r;
  };
  const encode = WireProtocol.encodeOpMsgResponse.bind(WireProtocol);
  WireProtocol.encodeOpMsgResponse = (to, res, ...rest) =>
    silent.has(res) ? Buffer.alloc(0) : encode(to, res, ...rest);

  // --- fix 1 (hello) and the moreToCome marking, around the router
  const route = router.route.bind(router);
  router.route = async (cmd) => {
    const res = await route(cmd);
    if (/^(hello|ismaster|isMaster)$/.test(cmd.commandName)) delete res.topologyVersion;
    if (cmd.moreToCome) silent.add(res);
    return res;
  };

  // --- fix 3: indexes kept in storage, unique keys enforced on insert
  const field = (doc, f) => f.split('.').reduce((v, k) => (v == null ? undefined : v[k]), doc);
  const keyOf = (doc, ix) => Object.keys(ix.key).map((f) => field(view(doc), f) ?? null); // view: fix 4
  const show = (ix, vals) =>
    '{ ' + Object.keys(ix.key).map((f, i) => `${f}: ${vals[i]?._bsontype === 'Long' ? vals[i].toString() : JSON.stringify(vals[i])}`).join(', ') + ' }';
  const bad = (errmsg, code = 2, codeName = 'BadValue') => ({ ok: 0, errmsg, code, codeName });

  handlers.set('insert', {
    async handle({ storage, database, command, documentSequences }) {
      const coll = command.insert;
      const docs = documentSequences?.get('documents') ?? command.documents;
      if (typeof coll !== 'string' || !Array.isArray(docs) || docs.length === 0)
        return bad('insert needs a collection name and a non-empty documents array');
      await storage.createCollection(database, coll);
      const uniq = (await storage.getIndexes(database, coll)).filter((ix) => ix.unique && ix.name !== '_id_');
      const existing = uniq.length ? await storage.findAll(database, coll) : [];
      const seen = uniq.map((ix) => new Set(existing.map((d) => JSON.stringify(keyOf(d, ix)))));
      const writeErrors = [];
      let n = 0;
      for (let i = 0; i < docs.length; i++) {
        let doc = docs[i];
        let err = null;
        if (doc._id === undefined) doc = { _id: new ObjectId(), ...doc }; // _id first, as a server stores it
        if (!(doc._id instanceof ObjectId)) {
          err = { index: i, code: 2, errmsg: 'this test server stores only ObjectId _id values' };
        }
        const keys = uniq.map((ix) => keyOf(doc, ix));
        for (let j = 0; !err && j < uniq.length; j++) {
          if (uniq[j].sparse && keys[j].every((v) => v === null)) continue;
          if (seen[j].has(JSON.stringify(keys[j]))) {
            err = { index: i, code: 11000, keyPattern: uniq[j].key,
              errmsg: `E11000 duplicate key error collection: ${database}.${coll} index: ${uniq[j].name} dup key: ${show(uniq[j], keys[j])}` };
          }
        }
        if (!err) {
          try {
            await storage.insertOne(database, coll, doc);
            n++;
            keys.forEach((k, j) => seen[j].add(JSON.stringify(k)));
          } catch (e) {
            err = /Duplicate key/.test(e.message)
              ? { index: i, code: 11000, keyPattern: { _id: 1 },
                  errmsg: `E11000 duplicate key error collection: ${database}.${coll} index: _id_ dup key: { _id: ObjectId('${doc._id.toHexString()}') }` }
              : { index: i, code: 1, errmsg: String(e.message) };
          }
        }
        if (err) {
          writeErrors.push(err);
          if (command.ordered !== false) break;
        }
      }
      return writeErrors.length ? { ok: 1, n, writeErrors } : { ok: 1, n };
    },
  });

  handlers.set('createIndexes', {
    async handle({ storage, database, command }) {
      const coll = command.createIndexes;
      const specs = command.indexes;
      if (typeof coll !== 'string' || !Array.isArray(specs)) return bad('createIndexes needs a collection and indexes');
      const created = !(await storage.collectionExists(database, coll));
      await storage.createCollection(database, coll);
      const before = (await storage.getIndexes(database, coll)).length;
      const docs = await storage.findAll(database, coll);
      for (const s of specs) {
        if (!s || typeof s.key !== 'object') return bad('index spec needs a key');
        const name = s.name ?? Object.entries(s.key).map(([f, d]) => `${f}_${d}`).join('_');
        if (s.unique) {
          const ix = { key: s.key };
          const got = new Set();
          for (const d of docs) {
            const k = keyOf(d, ix);
            if (s.sparse && k.every((v) => v === null)) continue;
            const ks = JSON.stringify(k);
            if (got.has(ks))
              return { ok: 0, code: 11000, codeName: 'DuplicateKey',
                errmsg: `E11000 duplicate key error collection: ${database}.${coll} index: ${name} dup key: ${show(ix, k)}` };
            got.add(ks);
          }
        }
        await storage.saveIndex(database, coll, name, {
          key: s.key, unique: !!s.unique, sparse: !!s.sparse, expireAfterSeconds: s.expireAfterSeconds });
      }
      const after = (await storage.getIndexes(database, coll)).length;
      return { ok: 1, numIndexesBefore: before, numIndexesAfter: after, createdCollectionAutomatically: created };
    },
  });

  handlers.set('listIndexes', {
    async handle({ storage, database, command }) {
      const coll = command.listIndexes;
      if (!(await storage.collectionExists(database, coll)))
        return bad(`ns does not exist: ${database}.${coll}`, 26, 'NamespaceNotFound');
      const firstBatch = (await storage.getIndexes(database, coll)).map((ix) => ({
        v: 2, key: ix.key, name: ix.name, ...(ix.unique && ix.name !== '_id_' ? { unique: true } : {}),
        ...(ix.sparse ? { sparse: true } : {}),
        ...(ix.expireAfterSeconds !== undefined ? { expireAfterSeconds: ix.expireAfterSeconds } : {}) }));
      return { ok: 1, cursor: { id: congo.Long.fromNumber(0), ns: `${database}.${coll}`, firstBatch } };
    },
  });

  handlers.set('dropIndexes', {
    async handle({ storage, database, command }) {
      const coll = command.dropIndexes;
      if (!(await storage.collectionExists(database, coll)))
        return bad(`ns not found ${database}.${coll}`, 26, 'NamespaceNotFound');
      const all = await storage.getIndexes(database, coll);
      const want = command.index;
      const names = want === '*' ? all.filter((ix) => ix.name !== '_id_').map((ix) => ix.name)
        : typeof want === 'string' ? [want]
        : all.filter((ix) => JSON.stringify(ix.key) === JSON.stringify(want)).map((ix) => ix.name);
      for (const nm of names) {
        if (nm === '_id_') return bad('cannot drop _id index', 72, 'InvalidOptions');
        if (!all.some((ix) => ix.name === nm)) return bad(`index not found with name [${nm}]`, 27, 'IndexNotFound');
        await storage.dropIndex(database, coll, nm);
      }
      if (!names.length && want !== '*') return bad('can\'t find index with key', 27, 'IndexNotFound');
      return { ok: 1, nIndexesWas: all.length };
    },
  });

  // --- fix 4: keep numeric BSON types (see header). Stored form: int32 and fractional
  // doubles as JS numbers, whole doubles (and -0) as bson Double, every int64 as bson Long.
  const { bson } = congo.plugins;
  const { Long, Double } = bson;
  const TYPED = { promoteValues: false };
  const LONG_SAFE_MAX = Long.fromNumber(2 ** 53), LONG_SAFE_MIN = Long.fromNumber(-(2 ** 53));
  const asInt32 = (x) => Number.isInteger(x) && x >= -2147483648 && x <= 2147483647 && !Object.is(x, -0);
  const isPlainObj = (v) => { const p = Object.getPrototypeOf(v); return p === Object.prototype || p === null; };

  // typed tree from the parser -> stored form (in place: the tree is fresh from deserialize)
  const keep = (v) => {
    if (v === null || typeof v !== 'object') return v;
    switch (v._bsontype) {
      case 'Int32': return v.value;
      case 'Double': return asInt32(v.value) || Object.is(v.value, -0) ? v : v.value;
      case undefined: break;
      default: return v;
    }
    if (Array.isArray(v)) { for (let i = 0; i < v.length; i++) v[i] = keep(v[i]); return v; }
    if (isPlainObj(v)) for (const k of Object.keys(v)) v[k] = keep(v[k]);
    return v;
  };
  // any tree -> what the stock parser (promoteValues/promoteLongs) would have given; copies
  // only what changes, never touches its input
  const plain = (v) => {
    if (v === null || typeof v !== 'object') return v;
    switch (v._bsontype) {
      case 'Int32': case 'Double': return v.value;
      case 'Long': return v.lessThanOrEqual(LONG_SAFE_MAX) && v.greaterThanOrEqual(LONG_SAFE_MIN) ? v.toNumber() : v;
      case 'BSONSymbol': return v.value;
      case undefined: break;
      default: return v;
    }
    if (Array.isArray(v)) {
      let out = v;
      for (let i = 0; i < v.length; i++) {
        const x = plain(v[i]);
        if (x !== v[i]) { if (out === v) out = v.slice(); out[i] = x; }
      }
      return out;
    }
    if (!isPlainObj(v)) return v;
    let out = v;
    for (const k of Object.keys(v)) {
      const x = plain(v[k]);
      if (x !== v[k]) { if (out === v) out = { ...v }; out[k] = x; }
    }
    return out;
  };
  // stock-equivalent view of a stored document, cached (stored documents are replaced, not
  // mutated, by every write path)
  const views = new WeakMap();
  const view = (doc) => {
    if (doc === null || typeof doc !== 'object') return doc;
    let v = views.get(doc);
    if (v === undefined) views.set(doc, (v = plain(doc)));
    return v;
  };
  const isNum = (v) => typeof v === 'number' ||
    (v !== null && typeof v === 'object' && (v._bsontype === 'Int32' || v._bsontype === 'Double' || v._bsontype === 'Long'));
  const numOf = (v) => (typeof v === 'number' ? v : v._bsontype === 'Long' ? v.toNumber() : v.value);
  const bigOf = (v) => (v?._bsontype === 'Long' ? v.toBigInt() : Number.isInteger(numOf(v)) ? BigInt(numOf(v)) : null);
  const cmpNum = (a, b) => {
    const x = bigOf(a), y = bigOf(b);
    if (x !== null && y !== null) return x < y ? -1 : x > y ? 1 : 0;
    const p = numOf(a), q = numOf(b);
    if (Number.isNaN(p) || Number.isNaN(q)) return Number.isNaN(p) === Number.isNaN(q) ? 0 : Number.isNaN(p) ? -1 : 1; // NaN sorts first
    return p < q ? -1 : p > q ? 1 : 0;
  };
  const numType = (v) => (typeof v === 'number' ? (asInt32(v) ? 'int' : 'double')
    : v._bsontype === 'Int32' ? 'int' : v._bsontype === 'Long' ? 'long' : 'double');
  const I64_MIN = -(2n ** 63n), I64_MAX = 2n ** 63n - 1n;
  const mkDouble = (x) => (asInt32(x) || Object.is(x, -0) ? new Double(x) : x);
  const typeErr = (msg, code = 14, codeName = 'TypeMismatch') => Object.assign(new Error(msg), { code, codeName });
  const fmt = (v) => (isNum(v) ? String(v._bsontype === 'Long' ? v.toString() : numOf(v)) : JSON.stringify(plain(v)));
  // $inc / $mul with the server's result types: double wins, then int64; int32 overflow -> int64
  const arith = (path, cur, by, op) => {
    const name = op === 'inc' ? '$inc' : '$mul';
    if (!isNum(by)) throw typeErr(`Cannot ${op === 'inc' ? 'increment' : 'multiply'} with non-numeric argument: {${path}: ${fmt(by)}}`);
    if (cur === undefined) {
      if (op === 'inc') return by;
      const t = numType(by);
      return t === 'long' ? Long.fromNumber(0) : t === 'double' ? new Double(0) : 0;
    }
    if (!isNum(cur)) throw typeErr(`Cannot apply ${name} to a value of non-numeric type: field '${path}' holds ${fmt(cur)}`);
    const ta = numType(cur), tb = numType(by);
    if (ta === 'double' || tb === 'double') {
      return mkDouble(op === 'inc' ? numOf(cur) + numOf(by) : numOf(cur) * numOf(by));
    }
    const r = op === 'inc' ? bigOf(cur) + bigOf(by) : bigOf(cur) * bigOf(by);
    if (r < I64_MIN || r > I64_MAX)
      throw typeErr(`Failed to apply ${name} to field '${path}': int64 overflow`, 2, 'BadValue');
    if (ta === 'int' && tb === 'int' && r >= -2147483648n && r <= 2147483647n) return Number(r);
    return Long.fromBigInt(r);
  };

  // OP_MSG parser: body and sequences deserialized typed; the command gets the stock form,
  // except the parts that are stored data, which get the stored form.
  const graftUpdate = (typed) => {
    const out = plain(typed);
    return { ...out, ...(typed.q !== undefined && { q: keep(typed.q) }), ...(typed.u !== undefined && { u: keep(typed.u) }) };
  };
  WireProtocol.parseOpMsg = (buf, header) => {
    const flags = buf.readUInt32LE(16);
    const end = flags & 1 ? header.messageLength - 4 : header.messageLength;
    let off = 20, body;
    const seqs = new Map();
    while (off < end) {
      const kind = buf[off++];
      const size = buf.readInt32LE(off);
      if (kind === 0) {
        body = bson.deserialize(buf.subarray(off, off + size), TYPED);
      } else if (kind === 1) {
        const stop = off + size, z = buf.indexOf(0, off + 4);
        const id = buf.toString('utf8', off + 4, z);
        const docs = [];
        for (let p = z + 1; p < stop; p += buf.readInt32LE(p)) docs.push(bson.deserialize(buf.subarray(p, p + buf.readInt32LE(p)), TYPED));
        seqs.set(id, id === 'documents' ? docs.map(keep) : id === 'updates' ? docs.map(graftUpdate) : docs.map(plain));
      } else {
        throw new Error(`Unknown section type: ${kind}`);
      }
      off += size;
    }
    if (!body) throw new Error('OP_MSG missing command body section');
    const commandName = Object.keys(body)[0];
    const command = plain(body);
    if (commandName === 'insert' && Array.isArray(body.documents)) command.documents = keep(body.documents);
    if (commandName === 'update' && Array.isArray(body.updates)) command.updates = body.updates.map(graftUpdate);
    if (/^findandmodify$/i.test(commandName)) {
      if (body.query !== undefined) command.query = keep(body.query);
      if (body.update !== undefined) command.update = keep(body.update);
    }
    return {
      command: { commandName, command, database: command.$db || 'admin', requestID: header.requestID,
        opCode: header.opCode, documentSequences: seqs.size ? seqs : undefined },
      bytesConsumed: header.messageLength,
    };
  };

  // engines: match/aggregate on views, hand back the typed originals
  const QE = congo.QueryEngine, AE = congo.AggregationEngine, UE = congo.UpdateEngine;
  const { Query } = congo.plugins.mingo;
  const noFilter = (f) => !f || Object.keys(f).length === 0;
  QE.filter = (docs, filter) => {
    if (noFilter(filter)) return docs;
    const q = new Query(plain(filter));
    return docs.filter((d) => q.test(view(d)));
  };
  QE.matches = (doc, filter) => noFilter(filter) || new Query(plain(filter)).test(view(doc));
  QE.findOne = (docs, filter) => (noFilter(filter) ? docs[0] ?? null : QE.filter(docs, filter)[0] ?? null);
  const qeCmp = QE.compareValues.bind(QE);
  QE.compareValues = (a, b) => (isNum(a) && isNum(b) ? cmpNum(a, b) : qeCmp(plain(a), plain(b)));
  const typeKey = (v) => (isNum(v) ? 'n' : v instanceof Date ? 'd' : v?._bsontype ?? typeof v) + JSON.stringify(plain(v));
  QE.distinct = (docs, fieldPath, filter) => {
    const seen = new Set(), out = [];
    for (const d of QE.filter(docs, filter)) {
      const v = QE.getNestedValue(d, fieldPath);
      if (v === undefined) continue;
      for (const x of Array.isArray(v) ? v : [v]) {
        const k = typeKey(x);
        if (!seen.has(k)) { seen.add(k); out.push(x); }
      }
    }
    return out;
  };
  const aggregate = AE.aggregate.bind(AE);
  AE.aggregate = (docs, pipeline, options) => {
    if (!pipeline || pipeline.length === 0) return docs;
    const back = new Map(); // fresh views: mingo stages may write into their input objects
    const input = docs.map((d) => {
      const v = plain(d);
      if (v !== d && v !== null && typeof v === 'object') back.set(v, d);
      return v;
    });
    return aggregate(input, plain(pipeline), options).map((r) => back.get(r) ?? r);
  };
  const valuesMatch = AE.valuesMatch.bind(AE);
  AE.valuesMatch = (a, b) => valuesMatch(plain(a), plain(b));
  const deepClone = UE.deepClone.bind(UE);
  UE.deepClone = (v) => (v !== null && typeof v === 'object' && v._bsontype ? v : deepClone(v));
  UE.applyInc = function (doc, fields) {
    for (const [p, by] of Object.entries(fields)) this.setNestedValue(doc, p, arith(p, this.getNestedValue(doc, p), by, 'inc'));
  };
  UE.applyMul = function (doc, fields) {
    for (const [p, by] of Object.entries(fields)) this.setNestedValue(doc, p, arith(p, this.getNestedValue(doc, p), by, 'mul'));
  };
  const ueCmp = UE.compareValues.bind(UE);
  UE.compareValues = (a, b) => (isNum(a) && isNum(b) ? cmpNum(a, b) : ueCmp(a, b));
  const ueEq = UE.valuesEqual.bind(UE);
  UE.valuesEqual = (a, b) => (isNum(a) && isNum(b) ? cmpNum(a, b) === 0 : ueEq(a, b));
  // $addToSet / $pullAll: stock compares JSON text, so int32 2 and int64 2 differed
  const eqKey = (v) => JSON.stringify(plain(v));
  UE.applyAddToSet = function (doc, fields) {
    for (const [p, spec] of Object.entries(fields)) {
      let arr = this.getNestedValue(doc, p);
      if (arr === undefined) this.setNestedValue(doc, p, (arr = []));
      if (!Array.isArray(arr)) throw typeErr(`Cannot apply $addToSet to non-array field: ${p}`);
      const have = new Set(arr.map(eqKey));
      const each = spec !== null && typeof spec === 'object' && !spec._bsontype && '$each' in spec ? spec.$each : [spec];
      for (const item of each) {
        const k = eqKey(item);
        if (!have.has(k)) { have.add(k); arr.push(this.deepClone(item)); }
      }
    }
  };
  UE.applyPullAll = function (doc, fields) {
    for (const [p, values] of Object.entries(fields)) {
      const arr = this.getNestedValue(doc, p);
      if (!Array.isArray(arr)) continue;
      if (!Array.isArray(values)) throw typeErr('$pullAll requires an array argument', 2, 'BadValue');
      const drop = new Set(values.map(eqKey));
      const rest = arr.filter((x) => !drop.has(eqKey(x)));
      arr.length = 0;
      arr.push(...rest);
    }
  };

  // --- fix 5: SCRAM-SHA-256 / SCRAM-SHA-1 for the users in CONGO_USERS
  const users = new Map();
  for (const up of (process.env.CONGO_USERS ?? '').split(',').filter(Boolean)) {
    const i = up.indexOf(':');
    if (i > 0) users.set(up.slice(0, i), up.slice(i + 1));
  }
  const MECHS = { 'SCRAM-SHA-256': { h: 'sha256', len: 32, iter: 15000 }, 'SCRAM-SHA-1': { h: 'sha1', len: 20, iter: 10000 } };
  const creds = new Map(); // user + mechanism -> { salt, iter, storedKey, serverKey }, made once
  const hmac = (h, key, s) => crypto.createHmac(h, key).update(s).digest();
  const credsOf = (user, mech) => {
    const id = `${mech}\0${user}`;
    if (!creds.has(id)) {
      const { h, len, iter } = MECHS[mech];
      const pass = users.get(user);
      // SCRAM-SHA-1 hashes the password the old way first; SCRAM-SHA-256 wants SASLprep
      // (approximated here by NFKC, exact for ASCII passwords)
      const pw = mech === 'SCRAM-SHA-1' ? crypto.createHash('md5').update(`${user}:mongo:${pass}`).digest('hex') : pass.normalize('NFKC');
      const salt = crypto.randomBytes(len - 4); // libmongoc insists on hash length - 4, as servers send
      const salted = crypto.pbkdf2Sync(pw, salt, iter, len, h);
      const clientKey = hmac(h, salted, 'Client Key');
      creds.set(id, { salt, iter, storedKey: crypto.createHash(h).update(clientKey).digest(), serverKey: hmac(h, salted, 'Server Key') });
    }
    return creds.get(id);
  };
  const attrs = (s) => Object.fromEntries(s.split(',').map((kv) => [kv[0], kv.slice(2)]));
  const payloadText = (p) => Buffer.from(p?.buffer ?? p ?? []).toString('utf8');
  const authFailed = () => ({ ok: 0, code: 18, codeName: 'AuthenticationFailed', errmsg: 'Authentication failed.' });
  const conversations = new Map();
  let nextConversation = 1;
  handlers.set('saslStart', {
    async handle({ command }) {
      const mech = MECHS[command.mechanism];
      if (!mech)
        return { ok: 0, code: 334, codeName: 'MechanismUnavailable',
          errmsg: `Received authentication for mechanism ${command.mechanism} which is not enabled (this server has SCRAM-SHA-256 and SCRAM-SHA-1)` };
      const first = payloadText(command.payload);
      const m = /^[ny],[^,]*,(.*)$/.exec(first);
      if (!m) return authFailed();
      const bare = m[1], a = attrs(bare);
      const user = (a.n ?? '').replace(/=2C/g, ',').replace(/=3D/g, '=');
      if (!users.has(user) || !a.r) return authFailed();
      const c = credsOf(user, command.mechanism);
      const nonce = a.r + crypto.randomBytes(18).toString('base64');
      const serverFirst = `r=${nonce},s=${c.salt.toString('base64')},i=${c.iter}`;
      if (conversations.size > 1000) conversations.clear(); // abandoned ones, bounded
      const id = nextConversation++;
      conversations.set(id, { mech: command.mechanism, user, bare, serverFirst, nonce, step: 1,
        skipEmpty: !!command.options?.skipEmptyExchange });
      return { ok: 1, conversationId: id, done: false, payload: Buffer.from(serverFirst) };
    },
  });
  handlers.set('saslContinue', {
    async handle({ command }) {
      const id = command.conversationId, st = conversations.get(id);
      if (!st) return { ok: 0, code: 17, codeName: 'ProtocolError', errmsg: 'No SASL session state found' };
      if (st.step === 2) { // the empty closing exchange
        conversations.delete(id);
        return { ok: 1, conversationId: id, done: true, payload: Buffer.alloc(0) };
      }
      const msg = payloadText(command.payload);
      const cut = msg.lastIndexOf(',p=');
      const a = attrs(msg);
      if (cut < 0 || a.r !== st.nonce) { conversations.delete(id); return authFailed(); }
      const { h } = MECHS[st.mech];
      const c = credsOf(st.user, st.mech);
      const authMessage = `${st.bare},${st.serverFirst},${msg.slice(0, cut)}`;
      const proof = Buffer.from(msg.slice(cut + 3), 'base64');
      const sig = hmac(h, c.storedKey, authMessage);
      const clientKey = Buffer.from(sig.map((x, i) => x ^ (proof[i] ?? 0)));
      if (proof.length !== sig.length || !crypto.createHash(h).update(clientKey).digest().equals(c.storedKey)) {
        conversations.delete(id);
        return authFailed();
      }
      const v = `v=${hmac(h, c.serverKey, authMessage).toString('base64')}`;
      if (st.skipEmpty) conversations.delete(id);
      else st.step = 2;
      return { ok: 1, conversationId: id, done: st.skipEmpty, payload: Buffer.from(v) };
    },
  });
  // hello: announce the mechanisms for a known user (stock sends an empty list)
  const routeAuth = router.route.bind(router);
  router.route = async (cmd) => {
    const res = await routeAuth(cmd);
    const ask = cmd.command?.saslSupportedMechs;
    if (typeof ask === 'string' && res && typeof res === 'object' && 'saslSupportedMechs' in res) {
      if (users.has(ask.slice(ask.indexOf('.') + 1))) res.saslSupportedMechs = Object.keys(MECHS);
      else delete res.saslSupportedMechs;
    }
    return res;
  };
}

if (process.env.CONGO_TRACE) {
  const route = router.route.bind(router);
  router.route = async (cmd) => {
    const res = await route(cmd);
    const extra = res.ok ? '' : ` -> ok:0 ${res.codeName}: ${res.errmsg}`;
    const we = res.writeErrors?.length ? ` writeErrors=${JSON.stringify(res.writeErrors)}` : '';
    console.error(`cmd ${cmd.opCode === 2004 ? 'OP_QUERY' : 'OP_MSG'}${cmd.moreToCome ? '(moreToCome)' : ''} ${cmd.database}.${cmd.commandName}${extra}${we}`);
    return res;
  };
}

await server.start();
// CongoServer reports the requested port; ask the socket for the real one (port 0).
const actual = server['server']?.address()?.port ?? port;
const ms = Number(process.hrtime.bigint() - t0) / 1e6;
console.log(`READY 127.0.0.1:${actual} (listen took ${ms.toFixed(1)} ms${process.env.CONGO_STOCK ? ', stock' : ''})`);

let stopping = false;
const stop = async (sig) => {
  if (stopping) return;
  stopping = true;
  await server.stop();
  console.log(`STOPPED on ${sig}`);
  process.exit(0);
};
process.on('SIGTERM', () => stop('SIGTERM'));
process.on('SIGINT', () => stop('SIGINT'));
