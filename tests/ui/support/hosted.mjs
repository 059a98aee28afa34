// A loopback stand-in for the hosted backend: the subset of its HTTP protocol that the page's real
// client library (@supabase/supabase-js) uses for sign-in and devices, with the hosted backend's
// rules where the page relies on them.
//   Accounts (/auth/v1): authorize (the stand-in also plays Google: it signs the test's user in at
//     once and sends the browser back to the redirect with a code), the PKCE code exchange, which
//     checks the S256 challenge, refresh with rotation, the user and its metadata, sign-out with
//     scope "local", "others" or "global", and the one-time e-mail link (otp, then verify).
//   Tables (/rest/v1): `devices` and `device_history`, each row visible to its own user only, read
//     and updated with the query filters the client sends (eq, neq, is, order, limit); the database
//     functions `touch_device`, `signed_in_devices` and `forget_device`.
//   Server functions (/functions/v1): "desktop-handoff" (redeem) and "revoke-device".
//   The study library (support/hosted-study.mjs): the study tables with their unique keys,
//   upserts, paged reads and deletes, the study database functions, and the "study-sources"
//   storage bucket with signed upload and download addresses.
//   The product's sign-in website (/signin): signs the user in and returns a hand-off code.
// Access tokens are HS256 web tokens with the backend's claims (sub, session_id, exp, role); every
// request but the browser's pages must carry the public key in `apikey`. The stand-in's clock can be
// set, so tokens agree with a page whose clock a test controls.
import crypto from 'node:crypto';
import http from 'node:http';
import https from 'node:https';

import { studyTables, studyRoutes, storageRoute, testCertificate } from './hosted-study.mjs';

const b64url = (buffer) => Buffer.from(buffer).toString('base64url');
const sha256url = (text) => crypto.createHash('sha256').update(text).digest('base64url');

// The texts and codes the hosted backend answers with.
const errors = {
  bad_jwt: [401, 'invalid JWT: unable to parse or verify signature, token has invalid claims'],
  no_authorization: [401, 'This endpoint requires a valid Bearer token'],
  session_not_found: [403, 'Session from session_id claim in JWT does not exist'],
  refresh_token_not_found: [400, 'Invalid Refresh Token: Refresh Token Not Found'],
  flow_state_not_found: [404, 'invalid flow state, no valid flow state found'],
  flow_state_expired: [400, 'invalid flow state, flow state has expired'],
  bad_code_verifier: [400, 'code challenge does not match previously saved code verifier'],
  validation_failed: [400, 'Unsupported grant type'],
  email_address_invalid: [400, 'Email address is invalid'],
  otp_expired: [403, 'Email link is invalid or has expired'],
  over_request_rate_limit: [429, 'Request rate limit reached'],
};

// `tls` serves the stand-in over https as host `tls.host` (default "storage.test") with a test
// certificate (see hosted-study.mjs), as the study library's signed storage addresses need.
export async function startHostedBackend({ startAt = Date.now(), tls = null } = {}) {
  const secret = crypto.randomBytes(32);
  let offset = 0;
  const startedReal = Date.now();
  const now = () => startAt + (Date.now() - startedReal) + offset;
  const seconds = () => Math.floor(now() / 1000);

  const sign = (claims) => {
    const head = b64url(JSON.stringify({ alg: 'HS256', typ: 'JWT' }));
    const body = b64url(JSON.stringify(claims));
    const mac = crypto.createHmac('sha256', secret).update(`${head}.${body}`).digest('base64url');
    return `${head}.${body}.${mac}`;
  };
  const verify = (token) => {
    const parts = String(token || '').split('.');
    if (parts.length !== 3) return null;
    const mac = crypto.createHmac('sha256', secret).update(`${parts[0]}.${parts[1]}`).digest();
    const given = Buffer.from(parts[2], 'base64url');
    if (given.length !== mac.length || !crypto.timingSafeEqual(given, mac)) return null;
    try {
      return JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
    } catch (err) {
      return null;
    }
  };

  const anonKey = sign({ iss: 'supabase', ref: 'brindlemoorstandin', role: 'anon', iat: seconds(), exp: seconds() + 10 * 365 * 86400 });

  const users = new Map(); // id -> user
  const sessions = new Map(); // session id -> { user_id, refresh_token, ended }
  const refreshTokens = new Map(); // token -> session id
  const codes = new Map(); // auth code -> { user_id, challenge, method, at, used }
  const handoffs = new Map(); // hand-off code -> { user_id, challenge, at }
  const otps = new Map(); // e-mail token -> { email, challenge, method, at, used }
  const mails = [];
  const requests = [];
  const tables = { devices: [], device_history: [], ...studyTables() };
  // Failures a test asks for: each is { match(request) → bool, status, body, times }.
  const failures = [];
  // Whom the next browser sign-in signs in; a test may change it.
  let nextSignIn = { email: 'ada@example.com', user_metadata: { full_name: 'Ada Lovelace' } };

  const userByEmail = (email) => [...users.values()].find((u) => u.email === email);
  function ensureUser({ email, user_metadata = {} }) {
    let user = userByEmail(email);
    if (!user) {
      const at = new Date(now()).toISOString();
      user = {
        id: crypto.randomUUID(), aud: 'authenticated', role: 'authenticated', email, email_confirmed_at: at, phone: '',
        app_metadata: { provider: 'google', providers: ['google'] }, user_metadata: { ...user_metadata, email },
        identities: [], created_at: at, updated_at: at, is_anonymous: false,
      };
      users.set(user.id, user);
    }
    return user;
  }

  function newSession(user) {
    const id = crypto.randomUUID();
    const refresh = b64url(crypto.randomBytes(24));
    sessions.set(id, { user_id: user.id, refresh_token: refresh, ended: false });
    refreshTokens.set(refresh, id);
    return sessionBody(id);
  }
  function sessionBody(id) {
    const session = sessions.get(id);
    const user = users.get(session.user_id);
    user.last_sign_in_at = new Date(now()).toISOString();
    const iat = seconds();
    const exp = iat + 3600;
    const access_token = sign({
      aud: 'authenticated', exp, iat, iss: `${origin}/auth/v1`, sub: user.id, email: user.email, phone: '',
      app_metadata: user.app_metadata, user_metadata: user.user_metadata, role: 'authenticated', aal: 'aal1',
      amr: [{ method: 'oauth', timestamp: iat }], session_id: id, is_anonymous: false,
    });
    return { access_token, token_type: 'bearer', expires_in: 3600, expires_at: exp, refresh_token: session.refresh_token, user };
  }

  // The signed-in caller of a request: { claims, user, session } or null.
  function caller(req) {
    const header = req.headers.authorization || '';
    const claims = verify(header.replace(/^Bearer\s+/i, ''));
    if (!claims || claims.role !== 'authenticated' || !(claims.exp > seconds())) return null;
    const user = users.get(claims.sub);
    return user ? { claims, user, session: sessions.get(claims.session_id) } : null;
  }

  // Events keep their order even within one millisecond.
  let lastEventAt = 0;
  const history = (user_id, device_name, os, event) => {
    lastEventAt = Math.max(now(), lastEventAt + 1);
    tables.device_history.push({ user_id, device_name, os, event, occurred_at: new Date(lastEventAt).toISOString() });
  };

  // ---- PostgREST filters ---------------------------------------------------------------------
  function filterRows(rows, query) {
    let out = rows;
    for (const [key, value] of query) {
      if (['select', 'order', 'limit', 'offset', 'columns', 'on_conflict'].includes(key)) continue;
      const dot = value.indexOf('.');
      const op = value.slice(0, dot);
      const arg = value.slice(dot + 1);
      const same = (v) => (v === null || v === undefined ? '' : String(v)) === arg;
      if (op === 'eq') out = out.filter((row) => same(row[key]));
      else if (op === 'neq') out = out.filter((row) => !same(row[key]));
      else if (op === 'is' && arg === 'null') out = out.filter((row) => row[key] === null || row[key] === undefined);
      else if (op === 'not' && arg === 'is.null') out = out.filter((row) => row[key] !== null && row[key] !== undefined);
      else if (op === 'like') {
        const pattern = new RegExp(`^${arg.replace(/[.+?^${}()|[\]\\]/g, '\\$&').replace(/[%*]/g, '.*').replace(/_/g, '.')}$`, 's');
        out = out.filter((row) => pattern.test(String(row[key] ?? '')));
      }
      else throw Object.assign(new Error(`unsupported filter ${key}=${value}`), { status: 400 });
    }
    const order = query.get('order');
    if (order) {
      const keys = order.split(',').map((part) => part.split('.'));
      out = out.slice().sort((a, b) => {
        for (const [column, direction] of keys) {
          const x = a[column] ?? '';
          const y = b[column] ?? '';
          const c = x < y ? -1 : x > y ? 1 : 0;
          if (c) return direction === 'desc' ? -c : c;
        }
        return 0;
      });
    }
    const offset = Number(query.get('offset') || 0);
    const limit = query.get('limit');
    if (offset || limit) out = out.slice(offset, limit ? offset + Number(limit) : undefined);
    return out;
  }
  const project = (rows, select) => {
    if (!select || select === '*') return rows.map((row) => ({ ...row }));
    const columns = select.split(',').map((c) => c.trim());
    return rows.map((row) => Object.fromEntries(columns.map((c) => [c, row[c] ?? null])));
  };

  // ---- Handlers ------------------------------------------------------------------------------
  const routes = {
    'GET /auth/v1/authorize': ({ query }) => {
      if (query.get('provider') !== 'google') return { status: 400, body: { code: 'validation_failed', msg: 'Unsupported provider: provider is not enabled' } };
      const redirect = query.get('redirect_to') || '';
      if (!redirect.startsWith('quillstead://auth-callback')) return { status: 400, body: { msg: 'redirect not allowed' } };
      const user = ensureUser(nextSignIn);
      const code = crypto.randomUUID();
      codes.set(code, { user_id: user.id, challenge: query.get('code_challenge'), method: query.get('code_challenge_method'), at: now() });
      const back = new URL(redirect);
      back.searchParams.set('code', code);
      return { status: 302, headers: { Location: back.href } };
    },
    'POST /auth/v1/token': ({ query, body }) => {
      const grant = query.get('grant_type');
      if (grant === 'pkce') {
        const flow = codes.get(String(body.auth_code));
        if (!flow || flow.used) return fail('flow_state_not_found');
        if (now() - flow.at > 5 * 60 * 1000) return fail('flow_state_expired');
        const verifier = String(body.code_verifier || '');
        const method = String(flow.method || '').toLowerCase();
        const matches = method === 's256' ? sha256url(verifier) === flow.challenge : method === 'plain' && verifier === flow.challenge;
        if (!flow.challenge || !matches) return fail('bad_code_verifier');
        flow.used = true;
        return { body: newSession(users.get(flow.user_id)) };
      }
      if (grant === 'refresh_token') {
        const id = refreshTokens.get(String(body.refresh_token));
        const session = id && sessions.get(id);
        if (!session || session.ended || session.refresh_token !== body.refresh_token) return fail('refresh_token_not_found');
        refreshTokens.delete(session.refresh_token);
        session.refresh_token = b64url(crypto.randomBytes(24));
        refreshTokens.set(session.refresh_token, id);
        return { body: sessionBody(id) };
      }
      return fail('validation_failed');
    },
    'GET /auth/v1/user': ({ req }) => {
      const who = caller(req);
      if (!who) return fail('bad_jwt');
      if (!who.session || who.session.ended) return fail('session_not_found');
      return { body: who.user };
    },
    'PUT /auth/v1/user': ({ req, body }) => {
      const who = caller(req);
      if (!who) return fail('bad_jwt');
      if (!who.session || who.session.ended) return fail('session_not_found');
      if (body.data && typeof body.data === 'object') who.user.user_metadata = { ...who.user.user_metadata, ...body.data };
      who.user.updated_at = new Date(now()).toISOString();
      return { body: who.user };
    },
    'POST /auth/v1/logout': ({ req, query }) => {
      const who = caller(req);
      if (!who) return fail('bad_jwt');
      const scope = query.get('scope') || 'global';
      for (const [id, session] of sessions) {
        if (session.user_id !== who.user.id) continue;
        const mine = id === who.claims.session_id;
        if (scope === 'global' || (scope === 'local' && mine) || (scope === 'others' && !mine)) session.ended = true;
      }
      return { status: 204 };
    },
    'POST /auth/v1/otp': ({ query, body }) => {
      const email = String(body.email || '');
      if (!/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(email)) return fail('email_address_invalid');
      if (!userByEmail(email) && body.create_user === false) return { body: {} };
      ensureUser({ email });
      const token = b64url(crypto.randomBytes(16));
      otps.set(token, { email, challenge: body.code_challenge, method: body.code_challenge_method, at: now() });
      const redirect = query.get('redirect_to') || '';
      mails.push({ to: email, link: `${origin}/auth/v1/verify?token=${token}&type=magiclink&redirect_to=${encodeURIComponent(redirect)}` });
      return { body: {} };
    },
    'GET /auth/v1/verify': ({ query }) => {
      const sent = otps.get(query.get('token'));
      const redirect = new URL(query.get('redirect_to') || 'quillstead://auth-callback');
      if (!sent || sent.used || now() - sent.at > 3600 * 1000) {
        redirect.searchParams.set('error', 'access_denied');
        redirect.searchParams.set('error_description', 'Email link is invalid or has expired');
        return { status: 303, headers: { Location: redirect.href } };
      }
      sent.used = true;
      const user = userByEmail(sent.email);
      const code = crypto.randomUUID();
      codes.set(code, { user_id: user.id, challenge: sent.challenge, method: sent.method, at: now() });
      redirect.searchParams.set('code', code);
      return { status: 303, headers: { Location: redirect.href } };
    },
    'GET /signin': ({ query }) => {
      const back = new URL(query.get('return') || 'quillstead://auth-callback');
      if (query.get('client') !== 'desktop' || query.get('code_challenge_method') !== 'S256' || !query.get('code_challenge')) {
        back.searchParams.set('error_description', 'This sign-in request is incomplete.');
        return { status: 302, headers: { Location: back.href } };
      }
      const user = ensureUser(nextSignIn);
      const code = b64url(crypto.randomBytes(16));
      handoffs.set(code, { user_id: user.id, challenge: query.get('code_challenge'), at: now() });
      back.searchParams.set('handoff', code);
      back.searchParams.set('state', query.get('state') || '');
      return { status: 302, headers: { Location: back.href } };
    },
    'POST /functions/v1/desktop-handoff': ({ body }) => {
      const handoff = handoffs.get(String(body.code));
      if (body.action !== 'redeem' || !handoff || handoff.used || now() - handoff.at > 15 * 60 * 1000
        || sha256url(String(body.code_verifier || '')) !== handoff.challenge) {
        return { status: 400, body: { error: 'invalid handoff' } };
      }
      handoff.used = true;
      const session = newSession(users.get(handoff.user_id));
      return { body: { access_token: session.access_token, refresh_token: session.refresh_token } };
    },
    'POST /functions/v1/revoke-device': ({ req, body }) => {
      const who = caller(req);
      if (!who) return { status: 401, body: { error: 'sign in first' } };
      const row = tables.devices.find((d) => d.user_id === who.user.id && d.device_id === body.device_id);
      if (!row) return { status: 404, body: { error: 'device not found' } };
      row.revoked_at = new Date(now()).toISOString();
      const session = sessions.get(row.session_id);
      if (session) session.ended = true;
      history(who.user.id, row.name, row.os, 'Logged out from another device');
      return { body: { ok: true } };
    },
    'POST /rest/v1/rpc/touch_device': ({ who, body }) => {
      if (!who) return { status: 401, body: { code: '42501', message: 'permission denied for function touch_device' } };
      let row = tables.devices.find((d) => d.user_id === who.user.id && d.device_id === body.p_device_id);
      if (!row) {
        row = { user_id: who.user.id, device_id: body.p_device_id, session_id: null, revoked_at: null };
        tables.devices.push(row);
      }
      if (body.p_session_id && row.session_id !== body.p_session_id) {
        row.session_id = body.p_session_id;
        row.revoked_at = null;
        history(who.user.id, body.p_name, body.p_os, 'Signed in');
      }
      Object.assign(row, { name: body.p_name, os: body.p_os, app_version: body.p_app_version, last_active_at: new Date(now()).toISOString() });
      return { status: 204 };
    },
    'POST /rest/v1/rpc/signed_in_devices': ({ who }) => {
      if (!who) return { body: [] };
      const rows = tables.devices.filter((d) => d.user_id === who.user.id && !d.revoked_at);
      return { body: project(rows, 'device_id,name,os,app_version,last_active_at') };
    },
    'POST /rest/v1/rpc/forget_device': ({ who, body }) => {
      if (!who) return { status: 401, body: { code: '42501', message: 'permission denied for function forget_device' } };
      const row = tables.devices.find((d) => d.user_id === who.user.id && d.device_id === body.p_device_id);
      if (row) history(who.user.id, row.name, row.os, 'Signed out');
      tables.devices = tables.devices.filter((d) => d !== row);
      return { status: 204 };
    },
  };

  function fail(code) {
    const [status, msg] = errors[code];
    return { status, body: { code, error_code: code, msg } };
  }

  const stamp = (row) => {
    const at = new Date(now()).toISOString();
    return { created_at: at, updated_at: at, ...row };
  };

  function restTable(method, name, { req, who, query, body }) {
    if (!(name in tables)) return { status: 404, body: { code: '42P01', message: `relation "public.${name}" does not exist` } };
    // Each user sees and changes only their own rows.
    const visible = who ? tables[name].filter((row) => row.user_id === who.user.id) : [];
    const rows = filterRows(visible, query);
    if (method === 'GET') return { body: project(rows, query.get('select')) };
    if (method === 'PATCH') {
      for (const row of rows) Object.assign(row, body, { user_id: row.user_id });
      return { status: 204 };
    }
    if (!who) return { status: 401, body: { code: '42501', message: `permission denied for table ${name}` } };
    if (method === 'DELETE') {
      const gone = new Set(rows);
      tables[name] = tables[name].filter((row) => !gone.has(row));
      return { status: 204 };
    }
    if (method === 'POST') {
      const resolution = /resolution=ignore-duplicates/.test(req.headers.prefer || '') ? 'ignore' : /resolution=merge-duplicates/.test(req.headers.prefer || '') ? 'merge' : null;
      const conflict = (query.get('on_conflict') || '').split(',').filter(Boolean);
      for (const given of Array.isArray(body) ? body : [body]) {
        const row = { ...given, user_id: who.user.id };
        const held = conflict.length && tables[name].find((r) => conflict.every((c) => String(r[c] ?? '') === String(row[c] ?? '')));
        if (held && resolution === 'merge') Object.assign(held, row, { updated_at: row.updated_at ?? held.updated_at });
        else if (held && resolution !== 'ignore') return { status: 409, body: { code: '23505', message: `duplicate key value violates unique constraint on ${name}` } };
        else if (!held) tables[name].push(stamp(row));
      }
      return { status: 201 };
    }
    return { status: 405, body: { message: 'method not allowed' } };
  }

  const cors = (req) => ({
    'Access-Control-Allow-Origin': req.headers.origin || '*',
    'Access-Control-Allow-Methods': 'GET, POST, PUT, PATCH, DELETE, OPTIONS',
    'Access-Control-Allow-Headers': req.headers['access-control-request-headers'] || '*',
    'Access-Control-Expose-Headers': 'Content-Range, X-Supabase-Api-Version',
    'Access-Control-Max-Age': '600',
    Vary: 'Origin',
  });

  function handle(req, raw) {
    const url = new URL(req.url, origin);
    const path = url.pathname.replace(/\/+$/, '');
    const query = url.searchParams;
    let body = {};
    const binary = /\/storage\/v1\/object\//.test(path) && (req.method === 'PUT' || (req.method === 'POST' && !/\/object\/(list|sign)\//.test(path) && !/\/object\/upload\/sign\//.test(path)));
    if (raw.length && !binary) {
      try {
        body = JSON.parse(raw.toString('utf8'));
      } catch (err) {
        return { status: 400, body: { message: 'the body is not JSON' } };
      }
    }
    // Signed storage addresses carry their own token and no key.
    const signedAddress = (req.method === 'PUT' && path.startsWith('/storage/v1/object/upload/sign/'))
      || (req.method === 'GET' && path.startsWith('/storage/v1/object/sign/'));
    const browserPage = path === '/auth/v1/authorize' || path === '/auth/v1/verify' || path === '/signin' || signedAddress;
    if (!browserPage && req.headers.apikey !== anonKey) return { status: 401, body: { message: 'Invalid API key' } };
    const who = caller(req);
    requests.push({ method: req.method, path, query: Object.fromEntries(query), body: path.includes('/object/') ? null : body, user: who?.user.id ?? null });
    const failure = failures.find((f) => f.times > 0 && f.match({ method: req.method, path, query, body }));
    if (failure) {
      failure.times -= 1;
      return { status: failure.status, body: failure.body };
    }
    const route = routes[`${req.method} ${path}`] || study[`${req.method} ${path}`];
    if (route) return route({ req, query, body, who });
    const table = /^\/rest\/v1\/([a-z_]+)$/.exec(path);
    if (table) return restTable(req.method, table[1], { req, who, query, body });
    const stored = storageRoute(req, path, query, body, raw, { who, sign, verify, now, objects, origin: () => origin });
    if (stored) return stored;
    return { status: 404, body: { message: `no route ${req.method} ${path}` } };
  }

  const objects = new Map(); // storage path in the bucket -> { bytes, owner }
  const study = studyRoutes({ tables, now, stamp });
  const certificate = tls ? testCertificate(tls.host || 'storage.test') : null;
  const onRequest = (req, res) => {
    const parts = [];
    req.on('data', (part) => parts.push(part));
    req.on('end', () => {
      const raw = Buffer.concat(parts);
      if (req.method === 'OPTIONS') {
        res.writeHead(204, cors(req));
        res.end();
        return;
      }
      let answer;
      try {
        answer = handle(req, raw);
      } catch (err) {
        answer = { status: err.status || 500, body: { message: err.message } };
      }
      const { status = 200, headers = {}, body, bytes } = answer;
      const head = { ...cors(req), 'X-Supabase-Api-Version': '2024-01-01', ...headers };
      if (bytes) {
        res.writeHead(status, { ...head, 'Content-Type': 'application/octet-stream', 'Content-Length': bytes.length });
        res.end(bytes);
        return;
      }
      if (body === undefined) {
        res.writeHead(status, head);
        res.end();
        return;
      }
      res.writeHead(status, { ...head, 'Content-Type': 'application/json' });
      res.end(JSON.stringify(body));
    });
  };
  const server = certificate ? https.createServer({ key: certificate.key, cert: certificate.cert }, onRequest) : http.createServer(onRequest);
  // Every connection, also one still in its TLS handshake, which closeAllConnections does not reach
  // and which would hold close() up to the handshake's 120 s limit.
  const sockets = new Set();
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = certificate ? `https://${certificate.host}:${server.address().port}` : `http://127.0.0.1:${server.address().port}`;

  return {
    origin,
    anonKey,
    // With `tls`: the host, its port, the CA file the back end trusts, the resolve entry that
    // takes the back end to it, and the Chromium flags that take the page to it.
    tls: certificate ? {
      host: certificate.host,
      port: server.address().port,
      caFile: certificate.caFile,
      resolve: `${certificate.host}:${server.address().port}:127.0.0.1`,
      chromiumArgs: [`--host-resolver-rules=MAP ${certificate.host} 127.0.0.1`, `--ignore-certificate-errors-spki-list=${certificate.spki}`],
    } : null,
    objects,
    // The next `times` requests that `match` answer `status` and `body` instead.
    failWith(match, status, body, times = 1) { failures.push({ match, status, body, times }); },
    requests,
    mails,
    tables,
    users,
    // The next browser sign-in signs in this user.
    signInAs(who) { nextSignIn = who; },
    // Moves the stand-in's clock on, as a test moves the page's.
    advance(ms) { offset += ms; },
    now,
    // A session of `email`'s account on another computer, as that computer would hold it.
    otherSession(email) { return newSession(ensureUser({ email })); },
    // What a browser does with an address: follows it to where it sends the browser back.
    async browse(address) {
      if (certificate) {
        const url = new URL(address);
        return (await certificate.call(server.address().port, 'GET', url.pathname + url.search, {})).headers.location;
      }
      const res = await fetch(address, { redirect: 'manual' });
      return res.headers.get('location');
    },
    // Calls the hosted backend as a client with `session` (for another computer's actions).
    async call(method, path, { session, body, headers = {} } = {}) {
      if (certificate) return certificate.call(server.address().port, method, path, { apikey: anonKey, token: session ? session.access_token : anonKey, body, headers });
      const res = await fetch(`${origin}${path}`, {
        method,
        headers: { apikey: anonKey, Authorization: `Bearer ${session ? session.access_token : anonKey}`, 'Content-Type': 'application/json', ...headers },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const text = await res.text();
      return { status: res.status, body: text ? JSON.parse(text) : null };
    },
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      for (const socket of sockets) socket.destroy();
      server.close(() => {
        certificate?.remove();
        resolve();
      });
    }),
  };
}
