// In the real program's own window under Xvfb (WebKitGTK, its real keyboard and pointer), at
// 820 x 620, 1080 x 760 and 1400 x 900, a book with printed exercises studied in the two-page book: a guided
// exercise run started by the pointer puts the focus on "Stop exercise", which is seen whole in the
// notes pane, and Space there is that button's own press: the run stops and nothing plays.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { noDisplayReason, startBackend } from './support/harness.mjs';
import { waitForDebugLine } from './support/app.mjs';
import { writePdf } from './support/pdf.mjs';
import { asIfStudying, callCount } from './support/study.mjs';
import { clickElement, inWindow, resizeWindow, windowShows, windowStarted, xdotool } from './support/window.mjs';
import { movingSince } from './support/modals.mjs';

const noDisplay = await noDisplayReason();
const sizes = [[820, 620], [1080, 760], [1400, 900]];

const pages = [
  ['Cells and their parts.', 'Exercises', '1. What is a cell?', '2. Name two organelles.'],
  ['Chapter 2 Tissues', 'Tissues are groups of cells.'],
  ['Tissues in the body.', 'Muscle and blood are tissues.'],
];

// The window's back end with a book of printed exercises imported: `run(backend, book)`, then the program stops.
async function withExerciseBook(run) {
  const backend = await startBackend({ blankWindow: false });
  try {
    backend.chat.respond(() => ({ text: 'A cell is the smallest unit of life.' }));
    await waitForDebugLine(backend, 'app.js loaded');
    await windowStarted(backend);
    const file = writePdf(path.join(backend.home, 'cells.pdf'), pages);
    const book = await inWindow(backend, `invoke('import_document', { path: ${JSON.stringify(file)} })`);
    await run(backend, book);
  } finally {
    await backend.stop();
  }
}

// How much of `selector` the notes pane and the window show, and its own height. Runs in the page.
const inView = (selector) => `(() => {
  const box = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
  const pane = document.getElementById('mapPane').getBoundingClientRect();
  const top = Math.max(box.top, pane.top, 0);
  const bottom = Math.min(box.bottom, pane.bottom, window.innerHeight);
  return { seen: Math.round(Math.max(0, bottom - top)), height: Math.round(box.height) };
})()`;

test('in the window: "Stop exercise", focused as a guided run starts, is seen whole, and Space on it stops the run alone', { skip: noDisplay }, async () => {
  await withExerciseBook(async (backend, book) => {
    for (const [width, height] of sizes) {
      const at = `at ${width} x ${height}`;
      await resizeWindow(backend, width, height);
      await inWindow(backend, `(async () => {
        (${asIfStudying})(${JSON.stringify({ book, pages: pages.length, state: 'Paused', title: 'Cells', layout: 'book' })});
        await loadRecent();
        await pagesGoTo(1);
        await renderPageExercises();
        document.querySelector('#pageExercises .exercise-sheet').open = true;
        return true;
      })()`);
      await clickElement(backend, '#pageExercises .exercise-guided-start');
      await windowShows(backend, "guidedExercise?.phase === 'awaiting' && document.activeElement?.classList.contains('exercise-guided-stop')", true, { what: `the run started ${at}` });
      const seen = await inWindow(backend, inView('#pageExercises .exercise-guided-stop'));
      assert.equal(seen.seen, seen.height, `"Stop exercise" seen whole ${at}: ${JSON.stringify(seen)}`);
      const from = await callCount(backend);
      await xdotool(backend, 'key', '--clearmodifiers', 'space');
      await windowShows(backend, "guidedExercise === null && document.querySelector('#pageExercises .exercise-guided-status')?.textContent", 'Guided exercise stopped. Your progress here is not submitted.', { what: `the run stopped by Space ${at}` });
      assert.deepEqual(await movingSince(backend, from), [], at);
    }
  });
});
