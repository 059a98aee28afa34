// The API key given at launch in OPENAI_API_KEY reaches no child process of the program: the web
// view's helpers, the page renderer and the OCR tool start without it, while the study runtime
// still finds the key when no keyring holds one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startBackend } from './support/harness.mjs';
import { writePdf } from './support/pdf.mjs';
import { waitUntil } from './support/app.mjs';

const key = 'sk-given-at-launch-7c41';

// A process's environment as NAME=VALUE entries.
const entries = (bytes) => bytes.toString('latin1').split('\0').filter(Boolean);

// The processes below `root`, found through their parents, with their environments:
// [{ name, environment }]. One that has ended (a tool done with its page, not yet reaped) is left out.
function descendants(root) {
  const all = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const [, pid, name, parent] = /^(\d+) \((.*)\) \S+ (\d+)/.exec(fs.readFileSync(`/proc/${entry}/stat`, 'utf8'));
      all.push({ pid: Number(pid), name, parent: Number(parent) });
    } catch {
      // the process has ended meanwhile
    }
  }
  const below = new Set([root]);
  for (let grew = true; grew;) {
    grew = false;
    for (const p of all) {
      if (below.has(p.parent) && !below.has(p.pid)) {
        below.add(p.pid);
        grew = true;
      }
    }
  }
  const found = [];
  for (const p of all.filter((q) => q.pid !== root && below.has(q.pid))) {
    try {
      // An ended process not yet reaped shows an empty environment.
      const environment = entries(fs.readFileSync(`/proc/${p.pid}/environ`));
      if (environment.length > 0) found.push({ name: p.name, environment });
    } catch {
      // it has ended
    }
  }
  return found;
}

// A tool that keeps the environment it was started with in `record`.{pid}, written whole under
// another name first, then runs the real one.
function recordingTool(file, real, record) {
  const kept = `"${record}.$$"`;
  fs.writeFileSync(file, `#!/bin/sh\ncat "/proc/$$/environ" > ${kept}.part && mv ${kept}.part ${kept}\nexec "${real}" "$@"\n`,
    { mode: 0o755 });
}

test('the key given at launch reaches no child process, and the study runtime still finds it', async () => {
  const tools = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlemoor-tools-'));
  const records = path.join(tools, 'records');
  fs.mkdirSync(records);
  recordingTool(path.join(tools, 'tesseract'), '/usr/bin/tesseract', path.join(records, 'ocr'));
  fs.symlinkSync('/usr/share/tesseract-ocr/5/tessdata', path.join(tools, 'tessdata'));
  recordingTool(path.join(tools, 'renderer'), process.env.BRINDLEMOOR_UI_TEST_PAGE_RENDERER, path.join(records, 'renderer'));
  const backend = await startBackend({
    env: { OPENAI_API_KEY: key, BRINDLEMOOR_TEST_OCR_DIR: tools, BRINDLEMOOR_TEST_PAGE_RENDERER: path.join(tools, 'renderer') },
  });
  const invoke = async (name, args) => {
    const res = await fetch(`${backend.baseURL}/invoke/${name}`, {
      method: 'POST', headers: { ...backend.headers, 'Content-Type': 'application/json' }, body: JSON.stringify(args),
    });
    return { ok: res.ok, body: JSON.parse(await res.text()) };
  };
  try {
    // No keyring runs: the key from the launch is the one the runtime's model connection sends.
    assert.deepEqual(await invoke('start_runtime', {}), { ok: true, body: 'Models warmed. Import a PDF or text file to begin.' });
    await waitUntil(() => backend.chat.authorizations.length > 0, 'the model connection warming up');
    assert.equal(backend.chat.authorizations[0], `Bearer ${key}`);

    // A page without readable text is recognised in the background: rendered, then read by the OCR tool.
    const book = writePdf(path.join(tools, 'scanned.pdf'), [['(cid:1)(cid:2)(cid:3)(cid:4)']]);
    const imported = await invoke('import_document', { path: book });
    assert.equal(imported.ok, true, JSON.stringify(imported));
    const whole = () => fs.readdirSync(records).filter((name) => !name.endsWith('.part'));
    const recorded = () => whole().map((name) => name.split('.')[0]);
    await waitUntil(() => recorded().includes('renderer') && recorded().includes('ocr'), 'the renderer and the OCR tool', 60000);

    const children = [
      ...whole().map((name) => ({ name, environment: entries(fs.readFileSync(path.join(records, name))) })),
      ...descendants(backend.pid),
    ];
    // The names are cut to 15 characters, as the system keeps them.
    const names = children.map((child) => child.name);
    assert.ok(names.includes('WebKitWebProces') && names.includes('WebKitNetworkPr'), names.join());
    for (const child of children) {
      assert.deepEqual(child.environment.filter((entry) => entry.startsWith('OPENAI_API_KEY=')), [], child.name);
      // A whole environment was read, not an empty one.
      assert.ok(child.environment.some((entry) => entry.startsWith('HOME=')), child.name);
    }
    // The program's own environment block no longer holds the value either.
    assert.equal(fs.readFileSync(`/proc/${backend.pid}/environ`, 'latin1').includes(key), false);
  } finally {
    await backend.stop();
    fs.rmSync(tools, { recursive: true, force: true });
  }
});
