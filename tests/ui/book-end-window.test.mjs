// A book's end and its printed exercises, in the real program's own window under Xvfb (WebKitGTK,
// not Chromium), at the smallest size it allows, its first size and a large one: a "Learn
// naturally" lesson of more pages than sentences heard to its end leaves the reader on the book's
// last page, its library card then offers to start it again and does, and once the page has started
// again the library's estimate of that book reads done; a
// resume at a page of printed exercises alone makes the exercise offer, and skipping it by the X
// server's pointer narrates the next chapter; in "Learn naturally" too, that page typed in the page
// box makes the offer; skipping the exercises on a book's last page ends the book there, in a page
// style and in "Learn naturally", where the book's card then offers to start it again, after a
// restart too, and the open book's own button does. Books come in through the real import.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { debugLines, waitForDebugLine, waitUntil } from './support/app.mjs';
import { noDisplayReason, startBackend } from './support/harness.mjs';
import { writePdf } from './support/pdf.mjs';
import { clickElement, inWindow, keepShot, resizeWindow, windowShows, windowStarted, xdotool } from './support/window.mjs';

const noDisplay = await noDisplayReason();
const sizes = [[820, 620], [1080, 760], [1400, 900]];

// Every runtime event the window's page receives from now on.
const watchPage = `(() => {
  window.seen = [];
  onRuntimeEvent('navigation', (event, next) => { window.seen.push(event); next(); });
  return true;
})()`;

// The window's back end with its chat stand-in answering lessons and page scripts with `lesson`.
async function windowBackend(lesson) {
  const backend = await startBackend({ blankWindow: false });
  try {
    backend.chat.respond((request) => (/key_points/.test(JSON.stringify(request))
      ? { text: JSON.stringify({ overview: 'A short book.', key_points: ['Valleys and cells'] }) }
      : { text: lesson }));
    await waitForDebugLine(backend, 'app.js loaded');
    await windowStarted(backend);
    await resizeWindow(backend, 1080, 760);
    await inWindow(backend, watchPage);
    return backend;
  } catch (err) {
    await backend.stop();
    throw err;
  }
}

const imported = (backend, name, pages) => inWindow(backend, `invoke('import_document', { path: ${JSON.stringify(writePdf(path.join(backend.home, `${name}.pdf`), pages))} })`);

// The whole book of `id` studied in "Learn naturally", chosen with the pointer.
async function studyWholeBook(backend, id) {
  await inWindow(backend, `(async () => { await loadRecent(); await showSectionChooser(${id}); return true; })()`);
  await windowShows(backend, "!document.getElementById('sectionOverlay').classList.contains('hidden')", true);
  await clickElement(backend, '#wholeBookButton');
  await windowShows(backend, "!document.getElementById('modeOverlay').classList.contains('hidden')", true);
  await clickElement(backend, '#modalChoices .mode-choice[data-mode="brief"]');
  await windowShows(backend, 'Boolean(modeDraft && modeDraft.languageInfo)', true);
  await clickElement(backend, '#modeApplyContinue');
}

test('in the window: a lesson of more pages than sentences heard to its end shows the book\'s last page, and the library\'s estimate of it reads done after the page starts again', { skip: noDisplay }, async () => {
  const backend = await windowBackend('Roots anchor a plant firmly in the soil. Root hairs widen the surface. Root hair cells take in minerals.');
  try {
    const pages = Array.from({ length: 8 }, (_, i) => [`Page ${i + 1} describes the weather of mountain valleys in spring number ${i + 1}.`]);
    const id = await imported(backend, 'Mountain Valleys', pages);
    await studyWholeBook(backend, id);
    await windowShows(backend, "window.seen.some((e) => /brief narration has finished/.test(e.Notice ?? '')) && currentState === 'Idle'", true);
    const place = `JSON.stringify([document.getElementById('navPageInput').value, document.getElementById('locLeft').textContent,
      document.getElementById('progressSeek').value, document.getElementById('locRight').textContent, document.getElementById('visualPageLabel').textContent])`;
    for (const [width, height] of sizes) {
      await resizeWindow(backend, width, height);
      await windowShows(backend, place, JSON.stringify(['8', 'Page 8 of 8', '8', '100% done', 'PDF page 8']), { what: `page 8 at ${width} x ${height}` });
      await keepShot(backend, `book-end-reader-${width}x${height}`);
    }
    // Back in the library, the card of the book just heard says what its page says, and pressed by
    // the pointer starts it again at its first sentence.
    await clickElement(backend, '#closeVisual');
    // Its label once the reader's closing has uncovered it, the button itself under its middle.
    const card = `(() => {
      const go = document.querySelector('#continueCard .btn.primary');
      const box = go?.getBoundingClientRect();
      return box && go.contains(document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2)) ? go.textContent : null;
    })()`;
    for (const [width, height] of sizes) {
      await resizeWindow(backend, width, height);
      await windowShows(backend, card, 'Start again from the beginning', { what: `the card at ${width} x ${height}` });
      await keepShot(backend, `book-end-card-${width}x${height}`);
    }
    await inWindow(backend, '(() => { window.seen = []; return true; })()');
    await clickElement(backend, '#continueCard .btn.primary');
    await windowShows(backend, "JSON.stringify(window.seen.find((e) => e.PageSentenceStarted)?.PageSentenceStarted.sentence_index ?? null)", '0');
    await windowShows(backend, "window.seen.some((e) => /brief narration has finished/.test(e.Notice ?? '')) && currentState === 'Idle'", true);

    // The program's page started again, the book chosen in the library: its estimate is done.
    const loads = debugLines(backend).filter((line) => line.includes('app.js loaded')).length;
    await backend.control('window_eval', { script: 'location.reload()' });
    await waitUntil(() => debugLines(backend).filter((line) => line.includes('app.js loaded')).length > loads, 'the page loaded again');
    await windowStarted(backend);
    await inWindow(backend, `(async () => { currentBook = ${id}; await loadRecent(); return true; })()`);
    for (const [width, height] of sizes) {
      await resizeWindow(backend, width, height);
      await windowShows(backend, `donePctSync(${id}) >= 0 && planInputsKnown(${id}) && isShown(document.getElementById('libraryEtaPill'))
        ? document.getElementById('libraryEtaText').textContent : null`, 'ETA · Done', { what: `the library's pill at ${width} x ${height}` });
      await keepShot(backend, `book-end-library-${width}x${height}`);
    }
  } finally {
    await backend.stop();
  }
});

test('in the window: a resume at a page of printed exercises alone makes the exercise offer; skipped by the pointer, the next chapter is narrated', { skip: noDisplay }, async () => {
  const backend = await windowBackend('Cells are small. Roots hold plants.');
  try {
    const id = await imported(backend, 'Cells With Exercises', [
      ['Chapter 1: Cells', 'Cells are the basic units of life.'], ['Every living thing is made of one or more cells.'],
      ['Exercises', '1. Name the parts of a cell.', '2. Say why cells divide.'],
      ['Chapter 2: Roots', 'Roots anchor a plant in the soil.'], ['Root hairs widen the surface that takes in water.'],
    ]);
    await inWindow(backend, `(async () => {
      await invoke('set_book_study_mode', { bookId: ${id}, mode: 'detailed', startPage: 1 });
      await invoke('set_position', { bookId: ${id}, page: 3, sentenceIndex: 0, announce: null });
      await loadRecent();
      resumeLibraryBook(findBook(${id}));
      return true;
    })()`);
    const offer = "document.getElementById('chapterExerciseOffer')?.querySelector('h2')?.textContent ?? (window.seen.find((e) => e.Error || e.PageSentenceStarted) ? 'no offer' : null)";
    await windowShows(backend, offer, 'Practise the chapter exercises?');
    for (const [width, height] of sizes) {
      await resizeWindow(backend, width, height);
      await windowShows(backend, offer, 'Practise the chapter exercises?', { what: `the offer at ${width} x ${height}` });
      await keepShot(backend, `book-end-offer-${width}x${height}`);
    }
    assert.deepEqual(await inWindow(backend, 'window.seen.filter((e) => e.ExerciseOffer || e.Error || e.PageSentenceStarted)'),
      [{ ExerciseOffer: { book: id, page: 3, next_page: 4 } }]);
    await clickElement(backend, '#chapterExerciseOffer button.btn.ghost');
    await windowShows(backend, "JSON.stringify(window.seen.find((e) => e.PageSentenceStarted || e.Error) ?? null)",
      JSON.stringify({ PageSentenceStarted: { book: id, page: 4, sentence_index: 0, text: 'Cells are small.' } }));
  } finally {
    await backend.stop();
  }
});

test('in the window: in "Learn naturally", a last page of printed exercises alone typed in the page box while the first lesson is written makes the exercise offer; skipped, the book ends', { skip: noDisplay }, async () => {
  const backend = await windowBackend('Cells are small. Cells divide.');
  let release = () => {};
  try {
    // The first lesson waits for the tutor until the page has been typed.
    const written = new Promise((resolve) => { release = resolve; });
    backend.chat.respond((request) => (/key_points/.test(JSON.stringify(request))
      ? { text: JSON.stringify({ overview: 'A short sheet about osmosis.', key_points: ['Water crosses membranes'] }) }
      : { text: 'Water moves in. Cells swell.', until: written }));
    const id = await imported(backend, 'Osmosis Sheet', [
      ['Water moves across a membrane from the weaker solution to the stronger one.'],
      ['A cell in pure water takes water in and swells until its wall holds it.'],
      ['Exercises', '1. Explain osmosis.', '2. Why does a cell in pure water swell?'],
    ]);
    await studyWholeBook(backend, id);
    await windowShows(backend, "currentState === 'Generating' && isShown(document.getElementById('visualOverlay'))", true);
    await clickElement(backend, '#navPageInput');
    await windowShows(backend, "document.activeElement?.id === 'navPageInput'", true);
    await xdotool(backend, 'type', '--clearmodifiers', '3');
    await windowShows(backend, "document.getElementById('navPageInput').value", '3');
    await xdotool(backend, 'key', '--clearmodifiers', 'Return');
    const offer = "document.getElementById('chapterExerciseOffer')?.querySelector('h2')?.textContent ?? (window.seen.find((e) => e.Error) ? 'no offer' : null)";
    await windowShows(backend, offer, 'Practise the chapter exercises?');
    release();
    // Made where the study came to rest: the page box and the foot stand on the exercise page.
    const offered = `JSON.stringify([${offer}, document.getElementById('navPageInput').value, document.getElementById('locLeft').textContent.replace(/ ·.*/, '')])`;
    for (const [width, height] of [[1080, 760], ...sizes.filter(([w]) => w !== 1080)]) {
      await resizeWindow(backend, width, height);
      await windowShows(backend, offered, JSON.stringify(['Practise the chapter exercises?', '3', 'Page 3 of 3']), { what: `the offer at ${width} x ${height}` });
      await keepShot(backend, `book-end-lesson-offer-${width}x${height}`);
    }
    assert.deepEqual(await inWindow(backend, 'window.seen.filter((e) => e.ExerciseOffer || e.Error || e.PageSentenceStarted)'),
      [{ ExerciseOffer: { book: id, page: 3, next_page: null } }]);
    await clickElement(backend, '#chapterExerciseOffer button.btn.ghost');
    // The book ends, never in an error state (nothing was narrated for a recap to tell).
    await windowShows(backend, `window.seen.some((e) => /brief narration has finished/.test(e.Notice ?? '')) && currentState === 'Idle'
      ? JSON.stringify(window.seen.filter((e) => /^Error|^Study session error/.test(e.State ?? e.Error ?? ''))) : null`, '[]');
  } finally {
    release();
    await backend.stop();
  }
});

// The styles the last test runs in: one narrating a page at a time, and "Learn naturally", whose
// one lesson covers the three pages.
const lastPageStyles = [
  { mode: 'revision', finished: 'Narration has finished at the end of the book.' },
  { mode: 'brief', finished: 'The brief narration has finished. You can still browse the original pages.' },
];

for (const style of lastPageStyles) {
  test(`in the window, in the style "${style.mode}": skipping the exercises on the last page of a book by the pointer ends the book at 100 % and "ETA · Done", its place on that page, after a restart too, where the open book's own button starts it again`, { skip: noDisplay }, async () => {
    const backend = await windowBackend('Cells are small. Cells divide.');
    let running = backend;
    try {
      const id = await imported(backend, 'Exercise Sheet', [
        ['Cells are the basic units of life.'], ['Every living thing is made of one or more cells.'],
        ['Exercises', '1. Name the parts of a cell.', '2. Say why cells divide.', '3. What is a tissue?', '4. How do cells grow?'],
      ]);
      await inWindow(backend, `(async () => { await loadRecent(); await showSectionChooser(${id}); return true; })()`);
      await windowShows(backend, "!document.getElementById('sectionOverlay').classList.contains('hidden')", true);
      await clickElement(backend, '#wholeBookButton');
      await windowShows(backend, "!document.getElementById('modeOverlay').classList.contains('hidden')", true);
      await clickElement(backend, `#modalChoices .mode-choice[data-mode="${style.mode}"]`);
      await windowShows(backend, 'Boolean(modeDraft && modeDraft.languageInfo)', true);
      await clickElement(backend, '#modeApplyContinue');
      const offer = "document.getElementById('chapterExerciseOffer')?.querySelector('h2')?.textContent ?? (window.seen.find((e) => e.Error) ? 'no offer' : null)";
      await windowShows(backend, offer, 'Practise the chapter exercises?');
      await keepShot(backend, `book-end-last-offer-${style.mode}-1080x760`);
      await clickElement(backend, '#chapterExerciseOffer button.btn.ghost');
      await windowShows(backend, `window.seen.some((e) => e.Notice === ${JSON.stringify(style.finished)} || e.Error) && currentState === 'Idle'`, true);
      // The place is the book's end, the exercise page: the foot and the page box stand on it.
      const figures = `JSON.stringify([document.querySelector('#navBookPct .nav-pct-text')?.textContent, document.getElementById('locRight').textContent,
        document.getElementById('readerEtaText').textContent, window.seen.filter((e) => e.Error).length,
        document.getElementById('locLeft').textContent.replace(/ ·.*/, ''), document.getElementById('navPageInput').value])`;
      for (const [width, height] of [[1080, 760], ...sizes.filter(([w]) => w !== 1080)]) {
        await resizeWindow(backend, width, height);
        await windowShows(backend, figures, JSON.stringify(['100% of the book', '100% done', 'ETA · Done', 0, 'Page 3 of 3', '3']),
          { what: `the book's end at ${width} x ${height}` });
        await keepShot(backend, `book-end-last-exercises-${style.mode}-${width}x${height}`);
      }
      // The library's card offers to start the book again, there and once the program starts again.
      await clickElement(backend, '#closeVisual');
      const card = `(() => {
        const go = document.querySelector('#continueCard .btn.primary');
        const box = go?.getBoundingClientRect();
        const meta = document.querySelector('#continueCard .cc-meta')?.textContent ?? '';
        return box && go.contains(document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2))
          ? [go.textContent, /page \\d+ of \\d+/.exec(meta)?.[0]].join(' · ') : null;
      })()`;
      for (const [width, height] of sizes) {
        await resizeWindow(backend, width, height);
        await windowShows(backend, card, 'Start again from the beginning · page 3 of 3', { what: `the card at ${width} x ${height}` });
        await keepShot(backend, `book-end-last-card-${style.mode}-${width}x${height}`);
      }
      running = null;
      await backend.stop({ keepHome: true });
      const again = await startBackend({ home: backend.home, blankWindow: false });
      running = again;
      await waitForDebugLine(again, 'app.js loaded');
      await windowStarted(again);
      await inWindow(again, 'loadRecent().then(() => true)');
      for (const [width, height] of sizes) {
        await resizeWindow(again, width, height);
        await windowShows(again, card, 'Start again from the beginning · page 3 of 3', { what: `the card after a restart at ${width} x ${height}` });
        await keepShot(again, `book-end-last-card-restarted-${style.mode}-${width}x${height}`);
      }
      // The book opened from its card, its own button pressed: it starts again at its first sentence.
      await resizeWindow(again, 1080, 760);
      await inWindow(again, watchPage);
      await clickElement(again, '#continueCard .btn.ghost');
      await windowShows(again, "stageOpen() && bs.phase === 'open' ? document.getElementById('resumeLabel').textContent : null", 'Start again from the beginning');
      await keepShot(again, `book-end-last-open-book-restarted-${style.mode}-1080x760`);
      await clickElement(again, '#resumeStudy');
      await windowShows(again, "JSON.stringify((({ page, sentence_index }) => [page, sentence_index])(window.seen.find((e) => e.PageSentenceStarted)?.PageSentenceStarted ?? {}))", '[1,0]');
    } finally {
      await running?.stop();
    }
  });
}
