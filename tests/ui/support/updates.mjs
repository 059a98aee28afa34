// A loopback stand-in for the update host. GET /api/updates answers the shell's update manifest
// ({version, notes, pub_date, platforms {"linux-x86_64": {url, signature}}}) for the version on
// offer, or 204 when none is; GET /packages/NAME serves a package. Packages are signed with the
// minisign tool by a key pair made for the run, whose public key the program is started with; a
// package signed by another key pair stands for one that was tampered with. A package may be held
// part-way, so a test sees the install in progress before it lets the rest go.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

function makeKeys(folder) {
  fs.rmSync(folder, { recursive: true, force: true });
  fs.mkdirSync(folder, { recursive: true });
  const pub = path.join(folder, 'key.pub');
  const sec = path.join(folder, 'key.sec');
  execFileSync('minisign', ['-G', '-W', '-p', pub, '-s', sec], { stdio: 'ignore' });
  return { pub, sec };
}

function signFile(keys, file) {
  execFileSync('minisign', ['-S', '-s', keys.sec, '-m', file, '-x', `${file}.minisig`], { stdio: 'ignore' });
  return fs.readFileSync(`${file}.minisig`, 'utf8');
}

export async function startUpdateHost(folder) {
  const keys = makeKeys(path.join(folder, 'trusted'));
  let otherKeys = null;
  let offer = null; // { version, notes, pub_date, name, signature }
  const packages = new Map(); // name -> { bytes, holdAt, release }
  const requests = [];

  const server = http.createServer((req, res) => {
    requests.push(`${req.method} ${req.url}`);
    if (req.url === '/api/updates') {
      if (!offer) {
        res.writeHead(204);
        res.end();
        return;
      }
      const manifest = {
        version: offer.version,
        notes: offer.notes,
        pub_date: offer.pub_date,
        platforms: { 'linux-x86_64': { url: `${url}/packages/${offer.name}`, signature: Buffer.from(offer.signature).toString('base64') } },
      };
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(manifest));
      return;
    }
    const pkg = req.url.startsWith('/packages/') && packages.get(decodeURIComponent(req.url.slice(10)));
    if (!pkg) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': pkg.bytes.length });
    const held = pkg.holdAt > 0 && pkg.holdAt < pkg.bytes.length;
    res.write(pkg.bytes.subarray(0, held ? pkg.holdAt : pkg.bytes.length));
    if (!held) {
      res.end();
      return;
    }
    pkg.released.then(() => res.end(pkg.bytes.subarray(pkg.holdAt)));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}`;

  return {
    url,
    endpoint: `${url}/api/updates`,
    // The program takes the public key file's text in base64.
    pubkey: Buffer.from(fs.readFileSync(keys.pub, 'utf8')).toString('base64'),
    requests,
    // Offers `version`: a package of `size` bytes signed by the trusted key (or by another with
    // `otherKey`), held after `holdAt` bytes until release() when given.
    offer({ version, notes = '', pubDate = '2026-02-20T10:00:00Z', size = 300000, otherKey = false, holdAt = 0 }) {
      const name = `brindlemoor-${version}${otherKey ? '-other' : ''}.bin`;
      const file = path.join(folder, name);
      const bytes = Buffer.alloc(size, `Brindlemoor ${version}\n`);
      fs.writeFileSync(file, bytes);
      if (otherKey && !otherKeys) otherKeys = makeKeys(path.join(folder, 'other'));
      const signature = signFile(otherKey ? otherKeys : keys, file);
      let release;
      const released = new Promise((resolve) => { release = resolve; });
      packages.set(name, { bytes, holdAt, released });
      offer = { version, notes, pub_date: pubDate, name, signature };
      return { release, bytes };
    },
    withdraw() { offer = null; },
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(() => resolve());
    }),
  };
}
