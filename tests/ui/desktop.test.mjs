// The real program's own window under Xvfb: one window "Brindlemoor" of the configured size that
// loads the front end from the embedded table, a page that cannot end the process, and local
// storage that survives a restart. The window's page reports through the debug log; scripts reach
// it through the test build's window_eval control.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { startBackend, noDisplayReason } from './support/harness.mjs';
import { waitsForRuntime, waitUntil, waitForDebugLine } from './support/app.mjs';
import { inWindow } from './support/window.mjs';

const run = promisify(execFile);

// Whether the web view's local storage files in the program's data folder hold `text` (UTF-16 or UTF-8).
function storedOnDisk(backend, text) {
  const folder = path.join(backend.folders.app, 'localstorage');
  if (!fs.existsSync(folder)) return false;
  const wanted = [Buffer.from(text, 'utf16le'), Buffer.from(text, 'utf8')];
  return fs.readdirSync(folder).some((name) => {
    const bytes = fs.readFileSync(path.join(folder, name));
    return wanted.some((w) => bytes.includes(w));
  });
}

// Skipped where no X server can start.
const noDisplay = await noDisplayReason();

const x11 = async (display, command, args) => (await run(command, args, { env: { ...process.env, DISPLAY: display } })).stdout;

async function windowsNamed(display, name) {
  try {
    return (await x11(display, 'xdotool', ['search', '--onlyvisible', '--name', `^${name}$`])).split('\n').filter(Boolean);
  } catch (err) {
    return []; // xdotool answers 1 when nothing matches
  }
}

test('the program opens one window "Brindlemoor" of 1080 x 760, at least 820 x 620, on the embedded page, which cannot end it', { skip: noDisplay }, async () => {
  const backend = await startBackend({ blankWindow: false });
  try {
    await waitUntil(async () => (await windowsNamed(backend.display, 'Brindlemoor')).length > 0, 'the window');
    const windows = await windowsNamed(backend.display, 'Brindlemoor');
    assert.equal(windows.length, 1);
    const info = await x11(backend.display, 'xwininfo', ['-id', windows[0]]);
    assert.match(info, /Width: 1080\n/);
    assert.match(info, /Height: 760\n/);
    const hints = await x11(backend.display, 'xprop', ['-id', windows[0], 'WM_NORMAL_HINTS']);
    assert.match(hints, /program specified minimum size: 820 by 620/);

    await waitForDebugLine(backend, 'app.js loaded');
    assert.deepEqual(await inWindow(backend, "window.__BRINDLEMOOR__.core.invoke('plugin:process|exit', { code: 0 }).then(() => 'ended')"),
      { failed: 'The shell command plugin:process|exit is not allowed.' });
  } finally {
    await backend.stop();
  }
});

test('a value put in local storage is still there after the program quits and starts again', { skip: noDisplay }, async () => {
  let backend = await startBackend({ blankWindow: false });
  const { home } = backend;
  try {
    await waitForDebugLine(backend, 'app.js loaded');
    await inWindow(backend, "localStorage.setItem('quillstead.smoke', 'kept across restarts')");
    // The web view commits local storage to its files about half a second after a write; the quit
    // ends the process at once, so the test quits once the value is on disk.
    await waitUntil(() => storedOnDisk(backend, 'kept across restarts'), 'the value in the local storage files');
    // The program may end before its answer to the control is out.
    await backend.control('quit').catch((err) => {
      if (!/fetch failed|terminated/.test(err.message)) throw err;
    });
    assert.deepEqual(await backend.exit, { code: 0, signal: null });
    await backend.stop({ keepHome: true });

    backend = await startBackend({ blankWindow: false, home });
    await waitForDebugLine(backend, 'app.js loaded');
    assert.equal(await inWindow(backend, "localStorage.getItem('quillstead.smoke')"), 'kept across restarts');
  } finally {
    await backend.stop();
  }
});

test('the program\'s window reaches "Ready"', { skip: noDisplay || waitsForRuntime }, async () => {
  const backend = await startBackend({ blankWindow: false });
  try {
    await waitForDebugLine(backend, 'startRuntime: HIDING launchScreen and SHOWING workspace!');
    assert.equal(await inWindow(backend, "document.getElementById('statusText').textContent"), 'Ready');
  } finally {
    await backend.stop();
  }
});
