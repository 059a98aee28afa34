// Reading settings and navigation in the program's own window under Xvfb (WebKitGTK): the pause key
// and focus mode from keys the X server delivers, holding › to open the preview strip and releasing
// to jump, a spoken command, the reading popover, and the story music's start in this web view.
// The window's page reports through the debug log; scripts reach it through window_eval.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { startBackend, noDisplayReason } from './support/harness.mjs';
import { waitUntil, waitForDebugLine, debugLines } from './support/app.mjs';
import { asIfStudying, callsSince, callCount } from './support/study.mjs';

const run = promisify(execFile);

const noDisplay = await noDisplayReason();

let backend;
let windowId;
const xdotool = async (...args) => (await run('xdotool', args, { env: { ...process.env, DISPLAY: backend.display } })).stdout.trim();

let asked = 0;
async function inWindow(script) {
  const tag = `window-value-${(asked += 1)}:`;
  await backend.control('window_eval', {
    script: `(async () => (${script}))().then((v) => JSON.stringify(v === undefined ? null : v), (e) => JSON.stringify({ failed: String(e) }))
      .then((v) => window.__BRINDLEMOOR__.core.invoke('debug_log', { msg: ${JSON.stringify(tag)} + v }));`,
  });
  let line;
  await waitUntil(() => (line = debugLines(backend).find((l) => l.startsWith(tag))) !== undefined, tag);
  return JSON.parse(line.slice(tag.length));
}

const named = async (from, name) => (await callsSince(backend, from)).filter((c) => c.name === name);

before(async () => {
  if (noDisplay) return;
  // No runtime: the start-up ends at "Try again" and the test pretends the study itself.
  backend = await startBackend({ blankWindow: false, runtime: false });
  await waitForDebugLine(backend, 'app.js loaded');
  await waitUntil(async () => {
    try {
      windowId = (await xdotool('search', '--onlyvisible', '--name', '^Brindlemoor$')).split('\n')[0];
      return Boolean(windowId);
    } catch (err) {
      return false;
    }
  }, 'the window');
  await waitUntil(async () => (await inWindow("!document.getElementById('launchRetry').classList.contains('hidden')")) === true, 'the start-up');
  await inWindow(`(${asIfStudying.toString()})({ book: 7, page: 5, pages: 12 })`);
  await xdotool('windowfocus', '--sync', windowId);
});

after(async () => {
  await backend?.stop();
});

test('in the window, Space with a focused button pauses without pressing it, and "f" toggles focus mode', { skip: noDisplay }, async () => {
  await inWindow("document.getElementById('layoutToggle').focus()");
  const from = await callCount(backend);
  await xdotool('key', '--window', windowId, 'space');
  await waitUntil(async () => (await named(from, 'toggle_pause')).length === 1, 'toggle_pause');
  assert.equal(await inWindow('document.activeElement === document.body'), true);
  await xdotool('key', '--window', windowId, 'f');
  await waitUntil(async () => (await inWindow("document.body.classList.contains('focus-mode')")) === true, 'focus mode');
  await xdotool('key', '--window', windowId, 'Escape');
  await waitUntil(async () => (await inWindow("document.body.classList.contains('focus-mode')")) === false, 'focus mode ends');
});

test('in the window, holding › opens the preview strip and releasing jumps to the selected page', { skip: noDisplay }, async () => {
  const box = await inWindow(`(() => {
    const r = document.getElementById('navNext').getBoundingClientRect();
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
  })()`);
  await xdotool('mousemove', '--window', windowId, String(box.x), String(box.y));
  const from = await callCount(backend);
  await xdotool('mousedown', '1');
  await waitUntil(async () => (await inWindow("Boolean(document.getElementById('navStrip'))")) === true, 'the strip');
  const strip = await inWindow(`({
    head: document.querySelector('#navStrip .ns-head strong').textContent,
    first: document.querySelector('#navStrip .ns-num').textContent,
  })`);
  assert.deepEqual(strip, { head: 'Pages ahead of p. 5', first: 'p. 6 · +1' });
  await xdotool('mouseup', '1');
  await waitUntil(async () => (await named(from, 'set_position')).length === 1, 'set_position');
  const page = (await named(from, 'set_position'))[0].args.page;
  assert.ok(page >= 6 && page <= 12, String(page));
});

test('in the window, a spoken command moves by pages and the reading popover opens from the "Aa" button', { skip: noDisplay }, async () => {
  const from = await callCount(backend);
  await inWindow("showEvent({ NavCommand: { text: 'go back a couple of pages' } })");
  await waitUntil(async () => (await named(from, 'set_position')).length === 1, 'set_position');
  assert.equal((await named(from, 'set_position'))[0].args.page, 3);
  const box = await inWindow(`(() => {
    const r = document.getElementById('themeCycle').getBoundingClientRect();
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
  })()`);
  await xdotool('mousemove', '--window', windowId, String(box.x), String(box.y));
  await xdotool('click', '1');
  await waitUntil(async () => (await inWindow("!document.getElementById('readPop')?.classList.contains('hidden')")) === true, 'the popover');
  assert.deepEqual(await inWindow(`({
    fonts: [...document.querySelectorAll('#readPop .rp-font-name')].map((n) => n.textContent),
    pages: [...document.querySelectorAll('#readPop .rp-page')].map((b) => b.getAttribute('aria-label')),
  })`), { fonts: ['Book serif', 'Modern serif', 'Sans', 'Easy-read', 'System'], pages: ['Light', 'Sepia', 'Night', 'Auto'] });
  await xdotool('key', '--window', windowId, 'Escape');
  await waitUntil(async () => (await inWindow("document.getElementById('readPop').classList.contains('hidden')")) === true, 'the popover closes');
});

test('in the window, "Start music" renders the loop or leaves the music off without an error', { skip: noDisplay }, async () => {
  const got = await inWindow(`(async () => {
    toggleStoryMusic(true);
    for (let i = 0; i < 100 && music.starting; i += 1) await new Promise((r) => setTimeout(r, 50));
    return { label: document.getElementById('readerMusic').getAttribute('aria-label'), running: Boolean(music.ctx) };
  })()`);
  assert.equal(got.label, 'Music on');
  assert.equal(typeof got.running, 'boolean');
});
