// In the real program's own window under Xvfb (WebKitGTK, its real keyboard and pointer), at
// 820 x 620, 1080 x 760 and 1400 x 900, a book with printed exercises studied in the two-page book: a guided
// exercise run started by the pointer puts the focus on "Stop exercise", which is seen whole in the
// notes pane, and Enter there is that button's own press: the run stops and nothing plays. A
// note's "Name note" form gives the focus back to its button, a chapter check's result gives it
// to its first action, the page strip's thumbnails are one Tab stop the arrows go among, and the
// original page viewer takes the focus itself, so Space leaves it open.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { noDisplayReason, startBackend } from './support/harness.mjs';
import { waitForDebugLine, waitUntil } from './support/app.mjs';
import { writePdf } from './support/pdf.mjs';
import { asIfStudying, callCount } from './support/study.mjs';
import { clickElement, inWindow, keepShot, resizeWindow, windowShows, windowStarted, xdotool } from './support/window.mjs';
import { modalEntry, movingSince, withBookInWindow } from './support/modals.mjs';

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

test('in the window: "Stop exercise", focused as a guided run starts, is seen whole, and Enter on it stops the run alone', { skip: noDisplay }, async () => {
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
      await keepShot(backend, `reader-focus-stop-${width}x${height}`);
      const from = await callCount(backend);
      await xdotool(backend, 'key', '--clearmodifiers', 'Return');
      await windowShows(backend, "guidedExercise === null && document.querySelector('#pageExercises .exercise-guided-status')?.textContent", 'Guided exercise stopped. Your progress here is not submitted.', { what: `the run stopped by Enter ${at}` });
      assert.deepEqual(await movingSince(backend, from), [], at);
    }
  });
});

test('in the window: "Name note" gives the focus back on Escape, a chapter check\'s result takes it on its first action, the page strip goes by its arrows, and the original page viewer holds it through Space', { skip: noDisplay }, async () => {
  await withBookInWindow(async (backend, book) => {
    const press = (key) => xdotool(backend, 'key', '--clearmodifiers', key);
    const studying = (state) => inWindow(backend, `(async () => {
      (${asIfStudying})(${JSON.stringify({ book, pages: 6, state, title: 'Cell Biology' })});
      await loadRecent();
      return true;
    })()`);
    const focused = 'document.activeElement?.closest("#psThumbs") ? document.activeElement.dataset.page : document.activeElement?.id || document.activeElement?.textContent';
    for (const [width, height] of sizes) {
      const at = `at ${width} x ${height}`;
      await resizeWindow(backend, width, height);

      // A note's "Name note" on the book page, put away by Escape.
      await studying('Paused');
      await inWindow(backend, `(() => {
        closeVisual();
        localStorage.setItem('quillstead.notes.${book}', JSON.stringify({ v: 1, notes: [{ text: 'Cells are the units of life', page: 2 }] }));
        document.querySelector('#shelves .spine[data-book-id="${book}"]').click();
        return true;
      })()`);
      await windowShows(backend, "document.getElementById('detailOverlay').dataset.phase", 'open', { what: `the book page ${at}` });
      await inWindow(backend, "(document.querySelector('#detailLearned .learned-note .link-btn').scrollIntoView({ block: 'center' }), true)");
      await clickElement(backend, '#detailLearned .learned-note .link-btn');
      await windowShows(backend, "document.activeElement?.closest('.mini-form')?.getAttribute('aria-label')", 'Name note', { what: `the form ${at}` });
      await press('Escape');
      await windowShows(backend, "!document.querySelector('.mini-form') && document.activeElement === document.querySelector('#detailLearned .learned-note .link-btn')", true, { what: `the focus back on "Name note" ${at}` });
      await press('Escape');
      await windowShows(backend, "document.getElementById('detailOverlay').dataset.phase", 'hidden', { what: `the book page put away ${at}` });

      // A chapter check skipped to its end by the pointer.
      await studying('Paused');
      const entry = modalEntry('chapter check');
      await backend.control('queue_event', { event: entry.event(book) });
      await inWindow(backend, entry.open);
      while (await inWindow(backend, "questionQuiz.panel.classList.contains('is-question')")) {
        const index = await inWindow(backend, 'questionQuiz.index');
        await inWindow(backend, `(() => {
          const skip = [...document.querySelectorAll('.question-quiz .qz-foot button')].find((b) => b.textContent === 'Skip');
          skip.dataset.testSkip = '';
          return true;
        })()`);
        await clickElement(backend, '.question-quiz [data-test-skip]');
        await windowShows(backend, `questionQuiz.index !== ${index} || questionQuiz.panel.classList.contains('is-result')`, true, { what: `the next question ${at}` });
      }
      await windowShows(backend, "questionQuiz.panel.classList.contains('is-result') && document.activeElement === document.querySelector('.question-quiz.is-result .qz-foot button')", true, { what: `the result's first action focused ${at}` });
      await inWindow(backend, '(closeQuestionQuiz(), true)');

      // The page strip from its bar: Tab to the current page's thumbnail, the arrows among them, Enter turns.
      await studying('Paused');
      await inWindow(backend, "(activePage = 3, pagesUi.shown = null, document.getElementById('psBar').focus(), true)");
      await windowShows(backend, "Boolean(document.querySelector('#psThumbs .is-current'))", true, { what: `the strip ${at}` });
      for (const [key, want] of [['Tab', '3'], ['Right', '4'], ['Home', '1'], ['End', '6'], ['Left', '5']]) {
        await press(key);
        await windowShows(backend, focused, want, { what: `${key} in the strip ${at}` });
      }
      assert.deepEqual(await inWindow(backend, "[tabStops(document.getElementById('psThumbs')).map((t) => t.dataset.page), pagesUi.shown || activePage]"), [['5'], 3], at);
      await keepShot(backend, `reader-focus-strip-${width}x${height}`);
      await press('Return');
      await windowShows(backend, 'pagesUi.shown', 5, { what: `Enter turns to page 5 ${at}` });

      // The original page viewer opened from a focused control: Space leaves it open, Escape gives the focus back.
      await studying('Narrating');
      await inWindow(backend, "(document.getElementById('ccToggle').focus(), true)");
      await inWindow(backend, modalEntry('original page viewer').open);
      await windowShows(backend, 'document.activeElement?.id', 'dgZoom', { what: `the viewer has the focus ${at}` });
      const from = await callCount(backend);
      await inWindow(backend, "(window.testSpaceUp = false, window.addEventListener('keyup', (e) => { if (e.key === ' ') window.testSpaceUp = true; }, { once: true, capture: true }), true)");
      await press('space');
      await windowShows(backend, 'window.testSpaceUp', true, { what: `Space handled ${at}` });
      assert.deepEqual([await inWindow(backend, "isShown(document.getElementById('dgZoom'))"), await movingSince(backend, from)], [true, []], `Space under the viewer ${at}`);
      await press('Escape');
      await windowShows(backend, "!isShown(document.getElementById('dgZoom')) && document.activeElement?.id", 'ccToggle', { what: `the focus back on Transcript ${at}` });
    }
  });
});
