// A loopback stand-in for the model download hosts, and the test manifest that points at it. The
// program's test build reads the manifest from the file in BRINDLEMOOR_TEST_MODEL_MANIFEST (the
// speech model assets' test configuration, which allows plain http to this machine). Each asset is
// a plain file with its SHA-256 in the manifest; the host can serve it damaged, hold it after its
// head so a test sees the setup part-way, or stop altogether, as a lost connection would.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

// The manifest the harness gives every back end unless a test brings its own: nothing to download,
// so the voice setup never stands in the way of the start.
export function writeEmptyManifest(file) {
  fs.writeFileSync(file, JSON.stringify({ assets: [] }));
  return file;
}

// `assets`: [{ id, label, bytes }] in download order.
export async function startModelHost(folder, assets) {
  const files = new Map();
  for (const asset of assets) {
    const bytes = crypto.createHash('sha512').update(asset.id).digest();
    const body = Buffer.alloc(asset.bytes);
    for (let i = 0; i < body.length; i += bytes.length) bytes.copy(body, i);
    files.set(asset.id, { ...asset, body, sha256: crypto.createHash('sha256').update(body).digest('hex') });
  }
  const damaged = new Set();
  const held = new Map(); // id -> promise released by the test
  const requests = [];
  let port = 0;
  let server = null;

  function serve(req, res) {
    requests.push(req.url);
    const id = decodeURIComponent(req.url.replace(/^\/assets\//, ''));
    const file = files.get(id);
    if (!file) {
      res.writeHead(404);
      res.end();
      return;
    }
    const body = damaged.has(id) ? Buffer.alloc(file.body.length, 0x21) : file.body;
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': body.length });
    const hold = held.get(id);
    if (!hold) {
      res.end(body);
      return;
    }
    res.flushHeaders();
    hold.then(() => res.end(body));
  }

  async function start() {
    server = http.createServer(serve);
    await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
    port = server.address().port;
  }
  await start();
  const url = `http://127.0.0.1:${port}`;

  const manifest = {
    version: 3,
    assets: [...files.values()].map((f) => ({
      id: f.id, label: f.label, detail: f.label, url: `${url}/assets/${f.id}`, sha256: f.sha256, bytes: f.body.length,
      kind: 'file', dest: `test/${f.id}.bin`, check: `test/${f.id}.bin`,
    })),
  };
  const manifestFile = path.join(folder, 'models.manifest.json');
  fs.writeFileSync(manifestFile, JSON.stringify(manifest, null, 2));

  return {
    url,
    manifestFile,
    requests,
    totalBytes: manifest.assets.reduce((sum, a) => sum + a.bytes, 0),
    // The asset's next answers carry other bytes than its digest says, until mended.
    damage(id) { damaged.add(id); },
    mend(id) { damaged.delete(id); },
    // The asset's answers stop after their head until the returned release() is called.
    hold(id) {
      let release;
      held.set(id, new Promise((resolve) => { release = resolve; }));
      return () => {
        held.delete(id);
        release();
      };
    },
    // Stops answering on the port (connections are refused), and starts again on it.
    stop: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(() => resolve());
    }),
    start,
    close: () => new Promise((resolve) => {
      if (!server.listening) return resolve();
      server.closeAllConnections();
      server.close(() => resolve());
      return undefined;
    }),
  };
}
