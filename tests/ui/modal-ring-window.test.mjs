// In the real program's own window under Xvfb, at 820 x 620, 1080 x 760 and 1400 x 900: Tab inside
// a modal opened by a press shows the focus ring on the control it reaches, on the screen too.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { noDisplayReason } from './support/harness.mjs';
import { asIfStudying } from './support/study.mjs';
import { clickElement, inWindow, resizeWindow, screenShows, windowId, windowShows, xdotool } from './support/window.mjs';
import { modalEntry, shownScript, withBookInWindow } from './support/modals.mjs';

const noDisplay = await noDisplayReason();

const shownClosed = (selector) => `!(${shownScript(selector)})`;

// A modal opened by a press, then Tab: the control Tab moved to inside it shows the focus ring,
// on the screen too (the ring's colour just left of the control). `open` is pressed, `text` then
// pressed inside the modal (no control), and Tab pressed `tabs` times.
const ringRows = [
  { name: 'original page viewer', modal: '#dgZoom', open: '#viewOriginalPdf', ready: "Boolean(document.querySelector('#dgZoom img'))", tabs: 1 },
  { name: 'chapter check', modal: '.question-quiz-overlay', event: true, text: '.question-quiz-question', tabs: 1 },
  { name: 'quiz setup', modal: '.question-quiz-overlay', script: modalEntry('quiz setup').open, text: '.qz-setup-title', tabs: 1 },
  { name: 'style sheet', modal: '#modeOverlay', open: '#readerModeChip', ready: "document.activeElement?.classList.contains('mode-choice') === true", tabs: 1 },
  { name: 'study plan', modal: '#studyPlanOverlay', open: '#readerEtaPill', text: '#studyPlanOverlay h2', tabs: 1 },
];

test('in the window: Tab inside a modal opened by a press shows the focus ring on the control it reaches', { skip: noDisplay }, async () => {
  await withBookInWindow(async (backend, book) => {
    const window = await windowId(backend);
    for (const [width, height] of [[820, 620], [1080, 760], [1400, 900]]) {
      await resizeWindow(backend, width, height);
      for (const row of ringRows) {
        const at = `${row.name} at ${width} x ${height}`;
        await inWindow(backend, `(async () => {
          (${asIfStudying})(${JSON.stringify({ book, pages: 6, state: 'Narrating', title: 'Cell Biology' })});
          await loadRecent();
          document.getElementById('readerEtaPill').classList.remove('hidden');
          return true;
        })()`);
        if (row.open) await clickElement(backend, row.open);
        if (row.event) {
          const entry = modalEntry('chapter check');
          await backend.control('queue_event', { event: entry.event(book) });
          await inWindow(backend, entry.open);
        }
        if (row.script) await inWindow(backend, row.script);
        if (row.ready) await windowShows(backend, row.ready, true, { what: `${at} ready` });
        if (row.text) await clickElement(backend, row.text);
        for (let i = 0; i < row.tabs; i += 1) await xdotool(backend, 'key', '--clearmodifiers', 'Tab');
        const ring = await inWindow(backend, `(async () => {
          await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
          const node = document.activeElement;
          const style = getComputedStyle(node);
          const r = node.getBoundingClientRect();
          const inside = document.querySelector(${JSON.stringify(row.modal)}).contains(node) && node !== document.querySelector(${JSON.stringify(row.modal)});
          return { inside, drawn: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2, colour: style.outlineColor,
            x: Math.floor(r.left) - 3, y: Math.round(r.top + r.height / 2), name: node.className };
        })()`);
        assert.deepEqual({ inside: ring.inside, drawn: ring.drawn }, { inside: true, drawn: true }, `${at}: the ring on ${ring.name}`);
        const want = /(\d+), (\d+), (\d+)/.exec(ring.colour).slice(1).map(Number);
        await screenShows(backend, window, [[ring, (seen) => seen.every((v, i) => Math.abs(v - want[i]) <= 40)]],
          `${at}: the ring on the screen round ${ring.name} (${JSON.stringify(want)})`);
        await xdotool(backend, 'key', '--clearmodifiers', 'Escape');
        await windowShows(backend, shownClosed(row.modal), true, { what: `${at} closed` });
      }
    }
  });
});
