// An import killed at any moment leaves nothing that no book owns: the document's private copy waits
// under a temporary name until its book exists, and the next start of the study runtime clears what
// the killed program left, keeping the copies of the library's books and the file a failed cloud
// restore keeps in "downloaded_sources" for its next try.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { startBackend } from './support/harness.mjs';

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

async function invoke(backend, name, args = {}) {
  const res = await fetch(`${backend.baseURL}/invoke/${name}`, {
    method: 'POST', headers: { ...backend.headers, 'Content-Type': 'application/json' }, body: JSON.stringify(args),
  });
  const body = JSON.parse(await res.text());
  assert.ok(res.ok, `${name}: ${JSON.stringify(body)}`);
  return body;
}

// Checks the folder every few milliseconds until `reached(files)` holds; files are { name, size }.
async function watch(folder, reached, what) {
  for (const started = Date.now(); Date.now() - started < 60000; await sleep(2)) {
    let files = [];
    try {
      files = fs.readdirSync(folder).map((name) => ({ name, size: fs.statSync(path.join(folder, name)).size }));
    } catch {
      // the folder is not there yet, or a file went between the two calls
    }
    if (reached(files)) return;
  }
  throw new Error(`timed out waiting until ${what}`);
}

test('a program killed while it copies or loads a document leaves only the library\'s copies and a restore\'s file', async () => {
  let backend = await startBackend();
  const { home } = backend;
  const sources = path.join(backend.folders.app, 'downloaded_sources');
  try {
    await invoke(backend, 'start_runtime');
    // A book of the library, and the file a failed cloud restore keeps for its next try.
    const notes = Buffer.from('# Rivers\n\nRivers carry water, sand and stones from the hills to the sea.\n');
    fs.writeFileSync(path.join(home, 'rivers.md'), notes);
    await invoke(backend, 'import_document', { path: path.join(home, 'rivers.md') });
    const restored = Buffer.from('%PDF a restored book whose merge failed');
    fs.writeFileSync(path.join(sources, `${sha256(restored)}.pdf`), restored);
    // A document large enough that a kill finds its copy being written, then whole but not yet a book's.
    const large = Buffer.from('The river carves its valley through the soft stone of the plain. '.repeat(750000));
    fs.writeFileSync(path.join(home, 'large.txt'), large);
    const temporary = (file) => file.name.endsWith('.tmp');
    const moments = [
      ['its copy is being written', (files) => files.some(temporary)],
      ['its copy is whole', (files) => files.some((f) => (temporary(f) || f.name === `${sha256(large)}.txt`) && f.size === large.length)],
    ];
    for (const [moment, reached] of moments) {
      const importing = invoke(backend, 'import_document', { path: path.join(home, 'large.txt') }).catch(() => null);
      await watch(sources, reached, moment);
      process.kill(-backend.pid, 'SIGKILL');
      await backend.exit;
      await importing;
      await backend.stop({ keepHome: true });

      backend = await startBackend({ home });
      await invoke(backend, 'start_runtime');
      const owned = new Set((await invoke(backend, 'recent_books')).map((book) => book.source_sha256));
      const left = fs.readdirSync(sources).sort();
      assert.deepEqual(left.filter((name) => !owned.has(name.split('.')[0])), [`${sha256(restored)}.pdf`], moment);
      assert.ok(left.includes(`${sha256(notes)}.md`), `${moment}: ${left.join()}`);
      for (const name of left) assert.equal(fs.statSync(path.join(sources, name)).isFile(), true, name);
    }
  } finally {
    await backend.stop();
  }
});
