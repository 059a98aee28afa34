// Reading settings and navigation in the program's own window under Xvfb (WebKitGTK): the pause key
// and focus mode from keys the X server delivers, holding › to open the preview strip and releasing
// to jump, a spoken command, the reading popover, and the story music's start in this web view.
// The window's page reports through the debug log; scripts reach it through window_eval.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBackend, noDisplayReason } from './support/harness.mjs';
import { waitUntil, waitForDebugLine } from './support/app.mjs';
import { asIfStudying, callsSince, callCount } from './support/study.mjs';
import { inWindow, windowId as findWindow, xdotool, windowShows, restingCentre, windowStarted } from './support/window.mjs';

const noDisplay = await noDisplayReason();

let backend;
let windowId;

const named = async (from, name) => (await callsSince(backend, from)).filter((c) => c.name === name);

before(async () => {
  if (noDisplay) return;
  // No runtime: the start-up ends at "Try again" and the test pretends the study itself.
  backend = await startBackend({ blankWindow: false, runtime: false });
  await waitForDebugLine(backend, 'app.js loaded');
  // The window's own start has come to rest before the test sets state over it.
  await windowStarted(backend);
  windowId = await findWindow(backend);
  await windowShows(backend, "!document.getElementById('launchRetry').classList.contains('hidden')", true, { what: 'the start-up' });
  await inWindow(backend, `(${asIfStudying.toString()})({ book: 7, page: 5, pages: 12 })`);
  await xdotool(backend, 'windowfocus', '--sync', windowId);
});

after(async () => {
  await backend?.stop();
});

test('in the window, Space with a focused button pauses without pressing it, and "f" toggles focus mode', { skip: noDisplay }, async () => {
  await inWindow(backend, "document.getElementById('layoutToggle').focus()");
  const from = await callCount(backend);
  await xdotool(backend, 'key', '--window', windowId, 'space');
  await waitUntil(async () => (await named(from, 'toggle_pause')).length === 1, 'toggle_pause');
  // The focus it let go rests on the reader around it, whose keys go on working.
  assert.equal(await inWindow(backend, 'document.activeElement.id'), 'visualOverlay');
  await xdotool(backend, 'key', '--window', windowId, 'f');
  await windowShows(backend, "document.body.classList.contains('focus-mode')", true, { what: 'focus mode' });
  await xdotool(backend, 'key', '--window', windowId, 'Escape');
  await windowShows(backend, "document.body.classList.contains('focus-mode')", false, { what: 'focus mode ends' });
});

test('in the window, holding › opens the preview strip and releasing jumps to the selected page', { skip: noDisplay }, async () => {
  const box = await restingCentre(backend, '#navNext');
  await xdotool(backend, 'mousemove', '--window', windowId, box.x, box.y);
  const from = await callCount(backend);
  await xdotool(backend, 'mousedown', '1');
  try {
    await windowShows(backend, "Boolean(document.getElementById('navStrip'))", true, { what: 'the strip' });
    const strip = await inWindow(backend, `({
      head: document.querySelector('#navStrip .ns-head strong').textContent,
      first: document.querySelector('#navStrip .ns-num').textContent,
    })`);
    assert.deepEqual(strip, { head: 'Pages ahead of p. 5', first: 'p. 6 · +1' });
  } finally {
    await xdotool(backend, 'mouseup', '1');
  }
  await waitUntil(async () => (await named(from, 'set_position')).length === 1, 'set_position');
  const page = (await named(from, 'set_position'))[0].args.page;
  assert.ok(page >= 6 && page <= 12, String(page));
});

test('in the window, a spoken command moves by pages and the reading popover opens from the "Aa" button', { skip: noDisplay }, async () => {
  const from = await callCount(backend);
  await inWindow(backend, "showEvent({ NavCommand: { text: 'go back a couple of pages' } })");
  await waitUntil(async () => (await named(from, 'set_position')).length === 1, 'set_position');
  assert.equal((await named(from, 'set_position'))[0].args.page, 3);
  const box = await restingCentre(backend, '#themeCycle');
  await xdotool(backend, 'mousemove', '--window', windowId, box.x, box.y);
  await xdotool(backend, 'click', '1');
  await windowShows(backend, "document.getElementById('readPop')?.classList.contains('hidden') === false", true, { what: 'the popover' });
  assert.deepEqual(await inWindow(backend, `({
    fonts: [...document.querySelectorAll('#readPop .rp-font-name')].map((n) => n.textContent),
    pages: [...document.querySelectorAll('#readPop .rp-page')].map((b) => b.getAttribute('aria-label')),
  })`), { fonts: ['Book serif', 'Modern serif', 'Sans', 'Easy-read', 'System'], pages: ['Light', 'Sepia', 'Night', 'Auto'] });
  await xdotool(backend, 'key', '--window', windowId, 'Escape');
  await windowShows(backend, "document.getElementById('readPop').classList.contains('hidden')", true, { what: 'the popover closes' });
});

test('in the window, "Start music" renders the loop or leaves the music off without an error', { skip: noDisplay }, async () => {
  const got = await inWindow(backend, `(async () => {
    toggleStoryMusic(true);
    for (let i = 0; i < 100 && music.starting; i += 1) await new Promise((r) => setTimeout(r, 50));
    return { label: document.getElementById('readerMusic').getAttribute('aria-label'), running: Boolean(music.ctx) };
  })()`);
  assert.equal(got.label, 'Music on');
  assert.equal(typeof got.running, 'boolean');
});
