// The study library of the hosted backend stand-in (support/hosted.mjs): its tables, its database
// functions, and the "study-sources" storage bucket with signed upload and download addresses, as
// the page's client library and the back end's transfer commands speak to them. With TLS the
// stand-ins of a test file share a certificate, made for the run by openssl under a test CA.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';

export const BUCKET = 'study-sources';

export const studyTables = () => ({
  study_books: [],
  study_pages: [],
  study_scripts: [],
  study_narrated_pages: [],
  study_history: [],
  study_positions: [],
  study_preferences: [],
  study_last_active: [],
});

// The study database functions: each stores what it is given, keyed as the hosted backend keys it.
export function studyRoutes({ tables, now, stamp }) {
  const denied = (name) => ({ status: 401, body: { code: '42501', message: `permission denied for function ${name}` } });
  const put = (table, row, keys) => {
    const held = tables[table].find((r) => keys.every((k) => String(r[k] ?? '') === String(row[k] ?? '')));
    if (held) Object.assign(held, row);
    else tables[table].push(stamp(row));
  };
  return {
    'POST /rest/v1/rpc/study_save_preferences': ({ who, body }) => {
      if (!who) return denied('study_save_preferences');
      for (const item of Array.isArray(body.p_preferences) ? body.p_preferences : []) {
        put('study_preferences', {
          user_id: who.user.id, key: String(item.key), value: item.value === null || item.value === undefined ? null : String(item.value),
          updated_at: item.updated_at ?? new Date(now()).toISOString(), device_id: body.p_device_id ?? '', device_name: body.p_device_name ?? '',
        }, ['user_id', 'key']);
      }
      return { status: 204 };
    },
    'POST /rest/v1/rpc/study_save_scripts': ({ who, body }) => {
      if (!who) return denied('study_save_scripts');
      for (const script of Array.isArray(body.p_scripts) ? body.p_scripts : []) {
        if (!tables.study_books.some((b) => b.user_id === who.user.id && b.id === script.book_id)) {
          return { status: 400, body: { code: 'P0001', message: 'book not found' } };
        }
        put('study_scripts', { ...script, user_id: who.user.id }, ['user_id', 'book_id', 'page_ordinal', 'mode']);
      }
      return { status: 204 };
    },
    'POST /rest/v1/rpc/study_save_position': ({ who, body }) => {
      if (!who) return denied('study_save_position');
      put('study_positions', {
        user_id: who.user.id, book_id: body.p_book_id, page_ordinal: body.p_page_ordinal, sentence_index: body.p_sentence_index,
        updated_at: body.p_updated_at, device_id: body.p_device_id ?? '', device_name: body.p_device_name ?? '',
      }, ['user_id', 'book_id']);
      return { status: 204 };
    },
    'POST /rest/v1/rpc/study_save_last_active': ({ who, body }) => {
      if (!who) return denied('study_save_last_active');
      put('study_last_active', {
        user_id: who.user.id, source_sha256: body.p_source_sha256, page_ordinal: body.p_page_ordinal, sentence_index: body.p_sentence_index,
        device_id: body.p_device_id ?? '', device_name: body.p_device_name ?? '', updated_at: body.p_updated_at,
      }, ['user_id']);
      return { status: 204 };
    },
  };
}

const storageError = (status, error, message) => ({ status, body: { statusCode: String(status), error, message } });

// The storage routes of the bucket, or null for another path. Objects are kept by their path in
// the bucket ("{user id}/…"); each user reaches only their own folder. Signed addresses carry a
// token naming the object, the direction and the expiry, signed with the stand-in's key.
export function storageRoute(req, urlPath, query, body, raw, { who, sign, verify, now, objects, origin }) {
  const m = /^\/storage\/v1\/object(?:\/(upload\/sign|sign|list))?\/study-sources(?:\/(.*))?$/.exec(urlPath);
  if (!m) return null;
  const kind = m[1] || '';
  const object = m[2] ? decodeURIComponent(m[2]) : '';
  const mine = (p) => who && p.startsWith(`${who.user.id}/`);
  const method = req.method;

  if (kind === 'upload/sign' && method === 'POST') {
    if (!who) return storageError(403, 'Unauthorized', 'new row violates row-level security policy');
    if (!mine(object)) return storageError(403, 'Unauthorized', 'new row violates row-level security policy');
    const token = sign({ url: `${BUCKET}/${object}`, upload: true, exp: Math.floor(now() / 1000) + 7200 });
    return { body: { url: `/object/upload/sign/${BUCKET}/${object}?token=${token}` } };
  }
  if (kind === 'upload/sign' && method === 'PUT') {
    const claims = verify(query.get('token'));
    if (!claims || !claims.upload || claims.url !== `${BUCKET}/${object}` || !(claims.exp > now() / 1000)) {
      return storageError(400, 'InvalidSignature', 'The signature you provided is invalid');
    }
    objects.set(object, { bytes: Buffer.from(raw), contentType: req.headers['content-type'] || '' });
    return { body: { Key: `${BUCKET}/${object}` } };
  }
  if (kind === 'sign' && method === 'POST' && !object) {
    if (!who) return storageError(403, 'Unauthorized', 'Unauthorized');
    const paths = Array.isArray(body.paths) ? body.paths : [];
    return {
      body: paths.map((p) => {
        if (!mine(p) || !objects.has(p)) return { path: p, signedURL: null, error: 'Either the object does not exist or you do not have access to it' };
        const token = sign({ url: `${BUCKET}/${p}`, exp: Math.floor(now() / 1000) + Number(body.expiresIn || 60) });
        return { path: p, signedURL: `/object/sign/${BUCKET}/${p}?token=${token}`, error: null };
      }),
    };
  }
  if (kind === 'sign' && method === 'GET') {
    const claims = verify(query.get('token'));
    if (!claims || claims.upload || claims.url !== `${BUCKET}/${object}` || !(claims.exp > now() / 1000)) {
      return storageError(400, 'InvalidJWT', 'invalid signature');
    }
    const held = objects.get(object);
    if (!held) return storageError(404, 'not_found', 'Object not found');
    return { bytes: held.bytes };
  }
  if (kind === 'list' && method === 'POST') {
    if (!who) return { body: [] };
    const prefix = String(body.prefix || '').replace(/\/+$/, '');
    const search = String(body.search || '');
    const names = new Map();
    for (const key of objects.keys()) {
      if (!mine(key) || !key.startsWith(prefix ? `${prefix}/` : '')) continue;
      const rest = key.slice(prefix ? prefix.length + 1 : 0);
      const name = rest.split('/')[0];
      if (search && !name.includes(search)) continue;
      if (!names.has(name)) names.set(name, rest.includes('/') ? null : crypto.createHash('sha1').update(key).digest('hex'));
    }
    const offset = Number(body.offset || 0);
    const limit = Number(body.limit || 100);
    return { body: [...names.entries()].sort().slice(offset, offset + limit).map(([name, id]) => ({ name, id })) };
  }
  if (!kind && method === 'DELETE' && !object) {
    if (!who) return storageError(403, 'Unauthorized', 'Unauthorized');
    const removed = [];
    for (const p of Array.isArray(body.prefixes) ? body.prefixes : []) {
      if (mine(p) && objects.delete(p)) removed.push({ name: p });
    }
    return { body: removed };
  }
  if (!kind && (method === 'POST' || method === 'PUT') && object) {
    if (!mine(object)) return storageError(403, 'Unauthorized', 'new row violates row-level security policy');
    if (objects.has(object) && method === 'POST' && req.headers['x-upsert'] !== 'true') return storageError(409, 'Duplicate', 'The resource already exists');
    objects.set(object, { bytes: Buffer.from(raw), contentType: req.headers['content-type'] || '' });
    return { body: { Id: crypto.randomUUID(), Key: `${BUCKET}/${object}` } };
  }
  if (!kind && method === 'GET' && object) {
    if (!mine(object)) return storageError(400, 'not_found', 'Object not found');
    const held = objects.get(object);
    if (!held) return storageError(400, 'not_found', 'Object not found');
    return { bytes: held.bytes };
  }
  void origin;
  return storageError(400, 'invalid', `unsupported storage request ${method} ${urlPath}`);
}

// A CA made for the run and a certificate for `host` signed by it, made once per process: every
// stand-in of a test file has the same key, so their pages share the Chromium flags, and with them
// one browser. Answers the key and chain, the CA file for the back end (a copy of its own for each
// stand-in), the base64 SHA-256 of the certificate's public key for Chromium, and a client for the
// test's own calls.
const certificates = new Map();

function makeCertificate(host) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlemoor-hosted-ca-'));
  const file = (name) => path.join(dir, name);
  const openssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'pipe', 'pipe'] });
  try {
    openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', file('ca.key'),
      '-out', file('ca.pem'), '-days', '2', '-subj', '/CN=Brindlemoor test CA',
      '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
    openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', file('host.key'),
      '-out', file('host.csr'), '-subj', `/CN=${host}`);
    fs.writeFileSync(file('host.ext'), `subjectAltName=DNS:${host}\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n`);
    openssl('x509', '-req', '-in', file('host.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'), '-CAcreateserial',
      '-out', file('host.pem'), '-days', '2', '-extfile', file('host.ext'));
    const leaf = fs.readFileSync(file('host.pem'));
    return {
      key: fs.readFileSync(file('host.key')),
      leaf,
      ca: fs.readFileSync(file('ca.pem')),
      spki: crypto.createHash('sha256')
        .update(new crypto.X509Certificate(leaf).publicKey.export({ type: 'spki', format: 'der' }))
        .digest('base64'),
    };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

export function testCertificate(host) {
  if (!certificates.has(host)) certificates.set(host, makeCertificate(host));
  const { key, leaf, ca, spki } = certificates.get(host);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlemoor-hosted-tls-'));
  const caFile = path.join(dir, 'ca.pem');
  fs.writeFileSync(caFile, ca);
  return {
    host,
    key,
    cert: Buffer.concat([leaf, ca]),
    caFile,
    spki,
    remove: () => fs.rmSync(dir, { recursive: true, force: true }),
    // A request to the stand-in by its host name, trusting only the test CA.
    call: (port, method, urlPath, { apikey, token, body, headers = {} }) => new Promise((resolve, reject) => {
      const data = body === undefined ? null : Buffer.from(JSON.stringify(body));
      const req = https.request({
        host: '127.0.0.1', servername: host, port, method, path: urlPath, ca,
        headers: {
          host: `${host}:${port}`, 'Content-Type': 'application/json',
          ...(apikey ? { apikey } : {}), ...(token ? { Authorization: `Bearer ${token}` } : {}), ...(data ? { 'Content-Length': data.length } : {}), ...headers,
        },
        checkServerIdentity: (name, cert) => (cert.subjectaltname === `DNS:${host}` ? undefined : new Error(`certificate for ${cert.subjectaltname}`)),
      }, (res) => {
        const parts = [];
        res.on('data', (p) => parts.push(p));
        res.on('end', () => {
          const text = Buffer.concat(parts).toString('utf8');
          try {
            resolve({ status: res.statusCode, headers: res.headers, body: text ? JSON.parse(text) : null });
          } catch (err) {
            resolve({ status: res.statusCode, headers: res.headers, body: text });
          }
        });
      });
      req.on('error', reject);
      req.end(data);
    }),
  };
}
