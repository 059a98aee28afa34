// The study session view in the program's own window under Xvfb (WebKitGTK): the word rule and the
// splitter, the reader's highlighted passage with markup-like text shown as text, and hold-to-talk
// by the pointer as the window receives it from the X server. The window's page
// reports through the debug log; scripts reach it through the test build's window_eval control.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBackend, noDisplayReason } from './support/harness.mjs';
import { waitUntil, waitForDebugLine } from './support/app.mjs';
import { asIfStudying, callsSince, callCount } from './support/study.mjs';
import { inWindow, windowId as findWindow, xdotool, windowShows, restingCentre, windowStarted } from './support/window.mjs';

const noDisplay = await noDisplayReason();

let backend;
let windowId;

before(async () => {
  if (noDisplay) return;
  backend = await startBackend({ blankWindow: false, runtime: false });
  await waitForDebugLine(backend, 'app.js loaded');
  // The window's own start has come to rest before the test sets state over it.
  await windowStarted(backend);
  windowId = await findWindow(backend);
  // The start-up has come to rest (without a runtime, on the launch screen's error).
  await windowShows(backend, "!document.getElementById('launchRetry').classList.contains('hidden')", true, { what: 'the start-up' });
});

after(async () => {
  await backend?.stop();
});

test('in the window, the splitter and the word rule read letters and marks of every script', { skip: noDisplay }, async () => {
  const got = await inWindow(backend, `({
    sentences: sourceSentences('Dr. Rao arrived. He sat at 5 p.m. Then he slept.\\nराम घर गया। सीता आई।'),
    words: visualWords('Studies of boxes, cats and कोशिका पानी in the café'),
  })`);
  assert.deepEqual(got, {
    sentences: ['Dr. Rao arrived.', 'He sat at 5 p.m.', 'Then he slept.', 'राम घर गया।', 'सीता आई।'],
    words: ['study', 'boxe', 'cats', 'कोशिका', 'पानी', 'café'],
  });
});

test('in the window, the reader highlights the matching passage and shows markup-like text as text', { skip: noDisplay }, async () => {
  const markup = '<img src="x" onerror="window.ran=1"> Osmosis moves water.';
  const got = await inWindow(backend, `(async () => {
    (${asIfStudying.toString()})({});
    activeSentence = 'Osmosis moves water across a membrane.';
    renderVisualPages([{ page: 1, text: 'Cells are small.' }, { page: 2, text: ${JSON.stringify(markup)} }], activeSentence);
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const anchor = document.querySelector('#visualSource [data-visual-anchor="true"]');
    return {
      label: document.getElementById('visualPageLabel').textContent,
      anchor: anchor.textContent,
      marks: [...anchor.querySelectorAll('mark')].map((m) => m.textContent),
      images: document.querySelectorAll('#visualSource img').length,
      ran: window.ran === undefined ? null : window.ran,
    };
  })()`);
  assert.deepEqual(got, {
    label: 'PDF page 2 · matching words',
    anchor: markup,
    marks: ['Osmosis', 'moves', 'water'],
    images: 0,
    ran: null,
  });
});

const holdCalls = async (from) => (await callsSince(backend, from)).filter((c) => ['hold_down', 'hold_up'].includes(c.name)).map((c) => c.name);

// The key's holds in the window go to the runtime's keyboard hook (talk-desktop.test.mjs).
test('in the window, holding the talk button makes one hold, released after its press', { skip: noDisplay }, async () => {
  await inWindow(backend, `(${asIfStudying.toString()})({})`);
  await xdotool(backend, 'windowfocus', '--sync', windowId);

  const from = await callCount(backend);
  await backend.control('delay_reply', { command: 'hold_down', ms: 400 });
  const box = await restingCentre(backend, '#talkButton');
  await xdotool(backend, 'mousemove', '--window', windowId, box.x, box.y);
  await xdotool(backend, 'mousedown', '1');
  await xdotool(backend, 'mouseup', '1');
  await waitUntil(async () => (await holdCalls(from)).length === 2, 'hold_down and hold_up from the pointer');
  const calls = (await callsSince(backend, from)).filter((c) => ['hold_down', 'hold_up'].includes(c.name));
  assert.deepEqual(calls.map((c) => c.name), ['hold_down', 'hold_up']);
  assert.ok(calls[0].answered < calls[1].called);
});
