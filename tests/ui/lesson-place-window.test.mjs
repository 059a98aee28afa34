// Where narration is inside a lesson of several pages, in the real program's own window under Xvfb
// (WebKitGTK, not Chromium), at the smallest size it allows, its first size and a large one: a
// "Learn naturally" chapter heard to its end leaves the page box, the location line, the seek bar
// and the notes panel, with the lesson's own notes, on the page its last sentence came from; and the
// book, heard to its end and resumed from the Continue card after the program's page started again,
// starts again from the beginning and says so; at the exercise offer of a chapter ending on printed
// exercises alone, the reader stays on the page the lesson came to. The book comes in through the
// real import; the clicks are the X server's pointer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { debugLines, waitForDebugLine, waitUntil } from './support/app.mjs';
import { cellPages } from './support/book-state.mjs';
import { noDisplayReason, startBackend } from './support/harness.mjs';
import { writePdf } from './support/pdf.mjs';
import { clickElement, inWindow, keepShot, resizeWindow, windowShows, windowStarted, xdotool } from './support/window.mjs';

const noDisplay = await noDisplayReason();
const sizes = [[820, 620], [1080, 760], [1400, 900]];


// Chapter 2's lesson, one sentence for each of its pages (4, 5 and 6), in their words.
const rootsLesson = 'Roots anchor a plant firmly in the soil. Root hairs widen the surface that takes in water. '
  + 'Root hair cells take in minerals from the soil.';

// Every runtime event the window's page receives, and every toast it shows, from now on.
const watchPage = `(() => {
  window.seen = [];
  window.toasts = [];
  onRuntimeEvent('navigation', (event, next) => { window.seen.push(event); next(); });
  const host = document.getElementById('toast');
  new MutationObserver(() => window.toasts.push(host.textContent)).observe(host, { childList: true, characterData: true, subtree: true });
  return true;
})()`;
const ended = "window.seen.some((e) => /brief narration has finished/.test(e.Notice ?? '')) && currentState === 'Idle'";
const sentences = "window.seen.filter((e) => e.PageSentenceStarted).map((e) => [e.PageSentenceStarted.page, e.PageSentenceStarted.sentence_index])";
const placeShown = `(async () => {
  renderNotes();
  await pfRenderPageNotes();
  const text = (id) => document.getElementById(id)?.textContent ?? null;
  return { pageBox: document.getElementById('navPageInput')?.value ?? null, caption: text('pageNumber'), foot: text('locLeft'),
    seek: document.getElementById('progressSeek').value, notes: text('notesScope'),
    tutorNotes: /Roots anchor a plant firmly/.test(text('pageNotes')) && !/isn’t ready yet/.test(text('pageNotes')) };
})()`;

// The book imported in the window, its Chapter 2 chosen in "Learn naturally" with `lesson` as its
// script, heard to its end. Answers the window's back end and the book's id.
async function chapterTwoHeard(lesson) {
  const backend = await startBackend({ blankWindow: false });
  try {
    backend.chat.respond((request) => (/Source pages: /.test(JSON.stringify(request?.messages ?? request))
      ? { text: lesson }
      : { text: JSON.stringify({ overview: 'A short book about cells and roots.', key_points: ['Roots take in water and minerals'] }) }));
    await waitForDebugLine(backend, 'app.js loaded');
    await windowStarted(backend);
    await resizeWindow(backend, 1080, 760);
    const id = await inWindow(backend, `invoke('import_document', { path: ${JSON.stringify(writePdf(path.join(backend.home, 'Cell Biology.pdf'), cellPages))} })`);
    await inWindow(backend, watchPage);
    await inWindow(backend, `(async () => { await loadRecent(); await showSectionChooser(${id}); return true; })()`);
    await windowShows(backend, "Boolean(document.querySelector('#sectionChoices:not(.hidden) .section-choice'))", true);
    await clickElement(backend, '#sectionChoices .section-choice:nth-child(2)');
    await windowShows(backend, "!document.getElementById('modeOverlay').classList.contains('hidden')", true);
    await clickElement(backend, '#modalChoices .mode-choice[data-mode="brief"]');
    await windowShows(backend, 'Boolean(modeDraft && modeDraft.languageInfo)', true);
    await clickElement(backend, '#modeApplyContinue');
    await windowShows(backend, ended, true);
    return { backend, id };
  } catch (err) {
    await backend.stop();
    throw err;
  }
}

test('in the window: a chapter heard in "Learn naturally" shows the page its last sentence came from, and resumed once heard starts again', { skip: noDisplay }, async () => {
  const { backend, id } = await chapterTwoHeard(rootsLesson);
  try {
    assert.deepEqual(await inWindow(backend, sentences), [[4, 0], [4, 1], [4, 2]]);
    await windowShows(backend, "document.getElementById('visualPageLabel').textContent", 'PDF page 6 · matching words');
    for (const [width, height] of sizes) {
      await resizeWindow(backend, width, height);
      assert.deepEqual(await inWindow(backend, placeShown), {
        pageBox: '6', caption: '06', foot: 'Page 6 of 6 · last page of this chapter', seek: '6', notes: 'Chapter 2: Roots · Page 6', tutorNotes: true,
      }, `${width} x ${height}`);
      await keepShot(backend, `lesson-place-reader-${width}x${height}`);
    }
    // The place kept is the lesson's: its first page and the sentence's index in it.
    assert.deepEqual(await inWindow(backend, `invoke('book_progress', { bookId: ${id} }).then((p) => [p.page, p.sentence_index])`), [4, 2]);

    const reload = async () => {
      const loads = debugLines(backend).filter((line) => line.includes('app.js loaded')).length;
      await backend.control('window_eval', { script: 'location.reload()' });
      await waitUntil(() => debugLines(backend).filter((line) => line.includes('app.js loaded')).length > loads, 'the page loaded again');
    };
    // The program's page started again: the Continue card names the page the saved sentence comes
    // from, the book's last, not the lesson's first.
    await reload();
    await windowStarted(backend);
    const card = `(() => { const card = document.getElementById('continueCard'); return card.dataset.bookId === '${id}'
      ? [card.querySelector('.cc-meta').textContent.match(/page \\d+ of \\d+/)?.[0], card.querySelector('.cc-quote')?.textContent] : null; })()`;
    for (const [width, height] of sizes) {
      await resizeWindow(backend, width, height);
      await windowShows(backend, `JSON.stringify(${card})`, JSON.stringify(['page 6 of 6', '“Root hair cells take in minerals from the soil.”']));
      await keepShot(backend, `lesson-place-card-${width}x${height}`);
    }

    // The program's page started again, at each size: the Continue card resumes the book heard to
    // its end from its first lesson, and says why.
    for (const [width, height] of sizes) {
      await reload();
      await windowStarted(backend);
      await resizeWindow(backend, width, height);
      await inWindow(backend, watchPage);
      await windowShows(backend, `document.getElementById('continueCard').dataset.bookId === '${id}'`, true);
      await clickElement(backend, '#continueCard .btn.primary');
      await windowShows(backend, "window.toasts.includes('Your place was at the end of this book, so it starts again from the beginning.')", true);
      await keepShot(backend, `lesson-place-over-${width}x${height}`);
      await windowShows(backend, `${sentences}.length > 0`, true);
      assert.deepEqual((await inWindow(backend, sentences))[0], [1, 0], `${width} x ${height}`);
      await windowShows(backend, ended, true);
    }
  } finally {
    await backend.stop();
  }
});

// Chapter 2's lesson with a second sentence in none of the chapter's words.
const wordlessLesson = 'Roots anchor a plant firmly in the soil. Then we move on, together, to what comes next. '
  + 'Root hair cells take in minerals from the soil.';

test('in the window: a chapter\'s sentence in none of its pages\' words is shown at its page in the lesson\'s order, and the open book\'s saved place and plan name that page', { skip: noDisplay }, async () => {
  const { backend, id } = await chapterTwoHeard(wordlessLesson);
  try {
    const heard = await inWindow(backend, 'window.seen.filter((e) => e.PageSentenceStarted).map((e) => e.PageSentenceStarted)');
    assert.deepEqual(heard.map((s) => [s.page, s.sentence_index]), [[4, 0], [4, 1], [4, 2]]);
    // The wordless sentence again as the runtime reported it, at each size.
    const wordless = `showEvent({ PageSentenceStarted: ${JSON.stringify(heard[1])} })`;
    const shown = `JSON.stringify([document.getElementById('navPageInput').value, document.getElementById('visualPageLabel').textContent, document.getElementById('locLeft').textContent,
      [...document.querySelectorAll('#visualSource .source-page-label')].map((label) => label.textContent)])`;
    for (const [width, height] of sizes) {
      await resizeWindow(backend, width, height);
      await inWindow(backend, `(${wordless}, true)`);
      await windowShows(backend, shown, JSON.stringify(['5', 'PDF page 5', 'Page 5 of 6 · 1 page left in this chapter', ['PDF PAGE 5']]), { what: `page 5 at ${width} x ${height}` });
      await keepShot(backend, `lesson-wordless-reader-${width}x${height}`);
    }

    // The place saved at that sentence, shown in the open book's details and its plan, opened by a
    // press on its pill.
    await inWindow(backend, `invoke('set_position', { bookId: ${id}, page: 4, sentenceIndex: 1, announce: null }).then(() => true)`);
    await inWindow(backend, '(closeVisual(), true)');
    await windowShows(backend, "!visualOpen && bs.phase === 'hidden'", true, { what: 'the reader closed' });
    await inWindow(backend, '(async () => { showLibraryTab(false); await loadRecent(); return true; })()');
    // Opened as a learner opens it, from its spine.
    await clickElement(backend, `#libraryPane .spine[data-book-id="${id}"]`);
    await windowShows(backend, "document.querySelector('#detailProgress .dp-line')?.textContent.startsWith('Page 5 of 6 · sentence 1') ?? false", true);
    await windowShows(backend, "bs.phase === 'open' && document.getAnimations().every((a) => a.playState !== 'running')", true, { what: 'the open book at rest' });
    for (const [width, height] of sizes) {
      await resizeWindow(backend, width, height);
      await keepShot(backend, `lesson-wordless-detail-${width}x${height}`);
      await clickElement(backend, '#detailEtaPill');
      await windowShows(backend, "!document.getElementById('studyPlanOverlay').classList.contains('hidden') && document.getElementById('spBookTitle').textContent.startsWith('Current position: 5/6 ')", true,
        { what: `the plan at page 5 at ${width} x ${height}` });
      await keepShot(backend, `lesson-wordless-plan-${width}x${height}`);
      await clickElement(backend, '#spClose');
      await windowShows(backend, "document.getElementById('studyPlanOverlay').classList.contains('hidden')", true);
    }
  } finally {
    await backend.stop();
  }
});

test('in the window: a page typed in the page box is the caption strip\'s page at once, while its lesson is written, without the question asked before', { skip: noDisplay }, async () => {
  const { backend } = await chapterTwoHeard(rootsLesson);
  let release = () => {};
  try {
    // The lesson from page 5 waits for the tutor until the window has been read at every size.
    const written = new Promise((resolve) => { release = resolve; });
    backend.chat.respond((request) => (/Source pages: /.test(JSON.stringify(request?.messages ?? request))
      ? { text: rootsLesson, until: written }
      : { text: JSON.stringify({ overview: 'A short book about cells and roots.', key_points: ['Roots take in water and minerals'] }) }));
    // Captions on, with a question and its answer under the lesson heard.
    await inWindow(backend, `(() => {
      setCc(true);
      showEvent({ TranscriptFinal: { text: 'why do roots matter' } });
      showEvent({ AnswerChunk: 'They hold the plant.' });
      return true;
    })()`);
    await clickElement(backend, '#navPageInput');
    await windowShows(backend, "document.activeElement?.id === 'navPageInput'", true);
    // The number typed over the page the box shows (the click selects it), then the real Enter key.
    await xdotool(backend, 'type', '--clearmodifiers', '5');
    await windowShows(backend, "document.getElementById('navPageInput').value", '5');
    await xdotool(backend, 'key', '--clearmodifiers', 'Return');
    await windowShows(backend, "document.getElementById('bookMeta').textContent", 'Starting page 5…');
    const caption = `JSON.stringify([document.getElementById('pageNumber').textContent, document.getElementById('sentenceLabel').textContent,
      document.getElementById('transcript').textContent, isShown(document.getElementById('spokenAnswer')), document.getElementById('navPageInput').value])`;
    for (const [width, height] of sizes) {
      await resizeWindow(backend, width, height);
      await windowShows(backend, caption, JSON.stringify(['05', 'Your narration will appear here.', '', false, '5']), { what: `the caption at page 5 at ${width} x ${height}` });
      await keepShot(backend, `lesson-jump-caption-${width}x${height}`);
    }
  } finally {
    release();
    await backend.stop();
  }
});

test('in the window: at the exercise offer of a chapter whose last page holds printed exercises alone, the reader stays on the page the lesson came to, not its first', { skip: noDisplay }, async () => {
  const backend = await startBackend({ blankWindow: false });
  try {
    // The closing sentence shares the chapter heading's words on page 1, and one word with page 2.
    const lesson = 'Cells are the basic units of life. Every living thing is made of one or more cells. A short note on cells closes this chapter.';
    backend.chat.respond((request) => (/Source pages: /.test(JSON.stringify(request?.messages ?? request))
      ? { text: lesson }
      : { text: JSON.stringify({ overview: 'A short book about cells and roots.', key_points: ['Cells make up living things'] }) }));
    await waitForDebugLine(backend, 'app.js loaded');
    await windowStarted(backend);
    await resizeWindow(backend, 1080, 760);
    const pages = cellPages.map((lines, i) => (i === 2 ? ['Exercises', '1. Name the parts of a cell.', '2. Say why cells divide.'] : lines));
    const id = await inWindow(backend, `invoke('import_document', { path: ${JSON.stringify(writePdf(path.join(backend.home, 'Cell Biology.pdf'), pages))} })`);
    await inWindow(backend, watchPage);
    await inWindow(backend, `(async () => { await loadRecent(); await showSectionChooser(${id}); return true; })()`);
    await windowShows(backend, "Boolean(document.querySelector('#sectionChoices:not(.hidden) .section-choice'))", true);
    await clickElement(backend, '#sectionChoices .section-choice:nth-child(1)');
    await windowShows(backend, "!document.getElementById('modeOverlay').classList.contains('hidden')", true);
    await clickElement(backend, '#modalChoices .mode-choice[data-mode="brief"]');
    await windowShows(backend, 'Boolean(modeDraft && modeDraft.languageInfo)', true);
    await clickElement(backend, '#modeApplyContinue');
    await windowShows(backend, "document.getElementById('chapterExerciseOffer') ? document.getElementById('visualCurrent').textContent : null",
      'A short note on cells closes this chapter.');
    assert.deepEqual(await inWindow(backend, sentences), [[1, 0], [1, 1], [1, 2]]);
    // Each sentence again as the runtime reported it, one at a time: a busy machine may report two in
    // one poll, of which the reader draws the later.
    const spoken = await inWindow(backend, "window.seen.filter((e) => e.PageSentenceStarted).map((e) => e.PageSentenceStarted)");
    for (const [i, s] of spoken.entries()) {
      await inWindow(backend, `(() => { showEvent({ PageSentenceStarted: ${JSON.stringify(s)} }); return true; })()`);
      await windowShows(backend, "document.getElementById('visualPageLabel').textContent", `PDF page ${[1, 2, 2][i]} · matching words`);
    }
    const place = "JSON.stringify([document.getElementById('navPageInput').value, document.getElementById('locLeft').textContent])";
    for (const [width, height] of [[1080, 760], ...sizes.filter(([w]) => w !== 1080)]) {
      await resizeWindow(backend, width, height);
      await windowShows(backend, place, JSON.stringify(['2', 'Page 2 of 6 · 1 page left in this chapter']), { what: `the offer at ${width} x ${height}` });
      await keepShot(backend, `lesson-place-chapter-offer-${width}x${height}`);
    }
  } finally {
    await backend.stop();
  }
});
