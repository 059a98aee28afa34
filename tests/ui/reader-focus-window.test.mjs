// In the real program's own window under Xvfb (WebKitGTK, its real keyboard and pointer), at
// 820 x 620, 1080 x 760 and 1400 x 900, a book with printed exercises studied in the two-page book: a guided
// exercise run puts the focus on its status line, seen whole in the notes pane, where Enter stops
// nothing; its controls follow in Tab order, and wherever a key led the focus it is ringed. Tab
// after Space on a button goes on from that button. A note's "Name note" form gives the focus back to its button, a chapter check's
// result gives it to its score, in view, the page strip's thumbnails are one Tab stop the arrows go among, and the
// original page viewer takes the focus itself, so Space leaves it open. From a chapter check's result,
// Escape, a retry and the next chapter by their keys leave the focus ringed.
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

// The focused element's class and whether it is drawn with its ring. Runs in the page.
const focusedRing = `(() => {
  const node = document.activeElement;
  const name = [...node.classList].find((one) => one.startsWith('exercise-guided-')) ?? node.id ?? node.tagName;
  return name + (getComputedStyle(node).outlineStyle === 'none' ? '' : ', ringed');
})()`;

test('in the window: a guided run puts the focus on its status line, never on "Stop exercise", ringed when a key started it; Stop by its key rings the start button; Space that resumes narration ends the run on the live page; Tab after Space on a button goes on from it', { skip: noDisplay }, async () => {
  await withExerciseBook(async (backend, book) => {
    const press = (key) => xdotool(backend, 'key', '--clearmodifiers', key);
    // Presses `key` and waits until the page has had its release.
    const pressed = async (key, what) => {
      await inWindow(backend, "(window.testKeyUp = false, window.addEventListener('keyup', () => { window.testKeyUp = true; }, { once: true, capture: true }), true)");
      await press(key);
      await windowShows(backend, 'window.testKeyUp && !pauseToggleInFlight', true, { what });
    };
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
      await windowShows(backend, `guidedExercise?.phase === 'awaiting' && ${focusedRing}`, 'exercise-guided-status', { what: `the run started by the pointer ${at}` });
      const seen = await inWindow(backend, inView('#pageExercises .exercise-guided-status'));
      assert.equal(seen.seen, seen.height, `the status line seen whole ${at}: ${JSON.stringify(seen)}`);
      const from = await callCount(backend);
      await pressed('Return', `Enter on the status line ${at}`);
      assert.equal(await inWindow(backend, 'guidedExercise?.phase'), 'awaiting', `Enter on the status line ${at}`);
      for (const want of ['mic', 'skip', 'stop']) {
        await press('Tab');
        await windowShows(backend, focusedRing, `exercise-guided-${want}, ringed`, { what: `Tab to ${want} ${at}` });
      }
      await press('Return');
      await windowShows(backend, "guidedExercise === null && document.querySelector('#pageExercises .exercise-guided-status')?.textContent", 'Guided exercise stopped. Your progress here is not submitted.', { what: `the run stopped by Enter ${at}` });
      await windowShows(backend, focusedRing, 'exercise-guided-start, ringed', { what: `the start button focused, ringed ${at}` });
      assert.deepEqual(await movingSince(backend, from), [], at);
      await press('Return');
      await windowShows(backend, `guidedExercise?.phase === 'awaiting' && ${focusedRing}`, 'exercise-guided-status, ringed', { what: `the run started by its key ${at}` });
      await keepShot(backend, `reader-focus-status-${width}x${height}`);
      // Space, the pause key, asks for narration; the runtime's report that it goes on ends the
      // run, and the view follows narration to its live page.
      const spaced = await callCount(backend);
      await pressed('space', `Space ${at}`);
      assert.deepEqual(await movingSince(backend, spaced), ['toggle_pause'], at);
      await backend.control('queue_event', { event: { State: 'Narrating' } });
      await windowShows(backend, "guidedExercise === null && !pagesUi.browsing && !isShown(document.getElementById('jumpPill')) && document.activeElement?.id", 'visualOverlay', { what: `the live page after Space ${at}` });

      // Space on a focused button: it loses the focus unpressed, and Tab goes on from it.
      await inWindow(backend, `(() => {
        const button = document.getElementById('ccToggle');
        button.focus();
        const stops = tabStops(document.body);
        window.testNextStop = stops[stops.indexOf(button) + 1];
        return true;
      })()`);
      const paused = await callCount(backend);
      await pressed('space', `Space on Transcript ${at}`);
      assert.deepEqual([await movingSince(backend, paused), await inWindow(backend, 'document.activeElement.id')], [['toggle_pause'], 'visualOverlay'], at);
      await press('Tab');
      await windowShows(backend, 'document.activeElement === window.testNextStop', true, { what: `Tab after Transcript ${at}` });
    }
  });
});

test('in the window: "Name note" gives the focus back on Escape, a chapter check\'s result takes it on its score, the page strip goes by its arrows, and the original page viewer holds it through Space', { skip: noDisplay }, async () => {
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
      await windowShows(backend, "questionQuiz.panel.classList.contains('is-result') && document.activeElement?.textContent", 'Your score: 0 / 100', { what: `the result's score focused ${at}` });
      assert.equal(await inWindow(backend, `(() => {
        const box = document.activeElement.getBoundingClientRect();
        return box.top >= questionQuiz.panel.getBoundingClientRect().top && box.bottom <= Math.min(questionQuiz.panel.getBoundingClientRect().bottom, window.innerHeight);
      })()`), true, `the score in view ${at}`);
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

test('in the window: the reader closed by its back arrow while narrating gives the focus to the book going back and shows the mini player at once, the spine taking the focus as it lands; "Skip exercises" over the library gives it to the spine', { skip: noDisplay }, async () => {
  await withBookInWindow(async (backend, book) => {
    for (const [width, height] of sizes) {
      const at = `at ${width} x ${height}`;
      await resizeWindow(backend, width, height);
      await inWindow(backend, '(showLibraryTab(false), loadRecent().then(() => true))');
      await clickElement(backend, `#shelves .spine[data-book-id="${book}"]`);
      await windowShows(backend, "document.getElementById('detailOverlay').dataset.phase", 'open', { what: `the open book ${at}` });
      await inWindow(backend, `(stopPolling(), activeStudyBook = ${book}, activeStudyMode = 'plain', activePage = 2,
        zoomIntoBook(document.getElementById('tocWhole'), ${book}, null, null), true)`);
      await windowShows(backend, "document.getElementById('detailOverlay').dataset.phase", 'zoom', { what: `the book carried into the reader ${at}` });
      await inWindow(backend, "(showEvent({ State: 'Narrating' }), showReader(), true)");
      await windowShows(backend, "isShown(document.getElementById('visualOverlay')) && document.getElementById('detailOverlay').dataset.phase", 'hidden', { what: `the reader ${at}` });
      // What holds the focus, and whether the mini player shows, as the reader goes.
      await inWindow(backend, `(() => {
        const reader = document.getElementById('visualOverlay');
        window.testAsClosed = null;
        const watch = new MutationObserver(() => {
          if (isShown(reader)) return;
          watch.disconnect();
          window.testAsClosed = [document.activeElement?.id || document.activeElement?.tagName, isShown(document.getElementById('miniPlayer'))];
        });
        watch.observe(reader, { attributes: true, attributeFilter: ['class'] });
        return true;
      })()`);
      await clickElement(backend, '#closeVisual');
      await windowShows(backend, 'JSON.stringify(window.testAsClosed)', JSON.stringify(['detailOverlay', true]), { what: `the reader closed ${at}` });
      await windowShows(backend, `document.activeElement?.dataset?.bookId === '${book}' && document.getElementById('detailOverlay').dataset.phase === 'hidden' && isShown(document.getElementById('miniPlayer'))`, true, { what: `the spine focused as the book lands ${at}` });

      // "Skip exercises" chosen by the keys over the library: the focus goes to the book's spine, ringed.
      // (The runtime's events are given to the page here: its polling is stopped.)
      await inWindow(backend, `(showEvent({ ExerciseOffer: { book: ${book}, page: 2, next_page: null } }), true)`);
      await windowShows(backend, 'document.activeElement?.textContent', 'Practise questions', { what: `the offer ${at}` });
      await xdotool(backend, 'key', '--clearmodifiers', 'shift+Tab');
      await windowShows(backend, 'document.activeElement?.textContent', 'Skip exercises', { what: `Shift+Tab in the offer ${at}` });
      await xdotool(backend, 'key', '--clearmodifiers', 'Return');
      await inWindow(backend, `(showEvent({ ExerciseChoice: { book: ${book}, page: 2, accept: false } }), true)`);
      await windowShows(backend, "!document.getElementById('chapterExerciseOffer') && JSON.stringify([document.activeElement?.dataset?.bookId, getComputedStyle(document.activeElement).outlineStyle])",
        JSON.stringify([String(book), 'solid']), { what: `the spine after "Skip exercises" ${at}` });
      await inWindow(backend, "(showEvent({ State: 'Idle' }), updatePlayerUi(), true)");
    }
  });
});

// Where the focus is (the reader itself or its live play control, a heading by its text, else its
// id) and whether its ring is drawn. Runs in the page.
const ringedPlace = `(() => {
  const node = document.activeElement;
  const play = ['pauseButton', 'resumeButton'].map((id) => document.getElementById(id)).find((button) => !button.disabled);
  const place = node === document.getElementById('visualOverlay') || (play && node === play) ? 'the reader'
    : node?.classList.contains('qz-title') ? node.textContent : node?.id || node?.tagName;
  return JSON.stringify([place, Boolean(node) && getComputedStyle(node).outlineStyle !== 'none']);
})()`;

test('in the window: after a key the focus is ringed where it lands: Escape from a chapter check\'s result, "Retry same questions" and "Go to next chapter" pressed by Enter', { skip: noDisplay }, async () => {
  await withBookInWindow(async (backend, book) => {
    const press = (key) => xdotool(backend, 'key', '--clearmodifiers', key);
    await resizeWindow(backend, 1080, 760);
    // The runtime's events are given to the page here: its polling is stopped.
    const studying = (state) => inWindow(backend, `(async () => {
      stopPolling();
      (${asIfStudying})(${JSON.stringify({ book, pages: 6, state, title: 'Cell Biology' })});
      await loadRecent();
      return true;
    })()`);

    // A chapter check finished at its first question; from its result, by the keys. What the jump
    // to the next chapter leaves is read as the check goes, before the jump moves on.
    // With no play control live (the runtime idle), the reader itself takes the focus.
    const cases = [
      { key: 'Escape', state: 'Idle', want: ['the reader', true] },
      { button: 'Retry same questions', state: 'Paused', want: ['Question 1 of 1', true] },
      { button: 'Go to next chapter', state: 'Idle', want: ['the reader', true] },
    ];
    for (const { key, button, state, want } of cases) {
      const how = `${key || button} (${state})`;
      await studying(state);
      await inWindow(backend, `(showEvent({ KnowledgeCheck: { book: ${book}, start_page: 1, end_page: 3, next_page: 4 } }), true)`);
      await inWindow(backend, modalEntry('chapter check').open);
      await inWindow(backend, '(finishQuestionQuiz(questionQuiz, false), true)');
      await windowShows(backend, "questionQuiz?.panel.classList.contains('is-result')", true, { what: `the result before ${how}` });
      if (button) {
        await inWindow(backend, `([...document.querySelectorAll('.question-quiz .qz-foot button')].find((b) => b.textContent === ${JSON.stringify(button)}).focus(), true)`);
      }
      await inWindow(backend, `(window.testAsClosed = null, new MutationObserver((changes, watch) => {
        if (document.querySelector('.question-quiz-overlay')) return;
        watch.disconnect();
        window.testAsClosed = ${ringedPlace};
      }).observe(document.body, { childList: true }), true)`);
      await press(key || 'Return');
      if (button === 'Retry same questions') {
        await windowShows(backend, `questionQuiz?.panel.classList.contains('is-question') && ${ringedPlace}`, JSON.stringify(want), { what: how });
        await inWindow(backend, '(closeQuestionQuiz(), true)');
      } else await windowShows(backend, 'window.testAsClosed', JSON.stringify(want), { what: how });
    }
  });
});
