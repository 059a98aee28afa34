// What one book's study says never shows as another book's, through the running study runtime: the
// exercise offer of a book studied behind another book's open page waits, the press on that page's
// resume resumes that book, and the news of the study behind (its toasts) is not shown over the
// other book's page nor left there. The chat service is the stand-in; the books come in through the
// real import.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { openApp, runtimeStarted } from './support/app.mjs';
import { installEventLog } from './support/e2e.mjs';
import { writePdf } from './support/pdf.mjs';
import { importFile } from './support/quiz.mjs';
import { sharedBackend } from './support/shared-page.mjs';

const backend = sharedBackend();

const landformPages = Array.from({ length: 8 }, (_, i) => [
  ...(i === 0 ? ['Chapter 1: Rivers'] : i === 4 ? ['Chapter 2: Ice and Stone'] : []),
  `Page ${i + 1} tells how water and ice carve valley number ${i + 1}.`,
]);
// Chapter 1 ends on a page of printed exercises alone.
const cellPages = [
  ['Chapter 1: Cells', 'Cells are the basic units of life.'], ['Every living thing is made of one or more cells.'],
  ['Exercises', '1. Name the parts of a cell.', '2. Say why cells divide.'],
  ['Chapter 2: Roots', 'Roots anchor a plant in the soil.'], ['Root hairs widen the surface that takes in water.'],
];

// Lessons of the landforms book speak of valleys, the cell book's of cells; the cell book's are
// answered once `cellsWritten` settles.
function scriptBooks(chat, cellsWritten) {
  chat.respond((request) => {
    const prompt = JSON.stringify(request?.messages ?? request);
    if (/key_points/.test(prompt)) return { text: JSON.stringify({ overview: 'A short book.', key_points: ['Valleys and cells'] }) };
    if (/basic units of life/.test(prompt)) return { text: 'Cells are small. Cells divide.', until: cellsWritten };
    return { text: 'Glaciers carve valleys. Valleys widen slowly.' };
  });
}

// Starts the whole of book `id` in `style` as the learner does; answers once it is the book studied.
async function studyWholeBook(page, id, style) {
  await page.evaluate(async (book) => {
    await loadRecent();
    await showSectionChooser(book);
  }, id);
  await page.click('#wholeBookButton');
  await page.click(`#modalChoices .mode-choice[data-mode="${style}"]`);
  await page.waitForFunction(() => modeDraft && modeDraft.languageInfo);
  await page.click('#modeApplyContinue');
  await page.waitForFunction((book) => activeStudyBook === book, id);
}

const heard = (page, id) => page.waitForFunction((book) => window.e2eEvents.some((e) => e.PageSentenceStarted?.book === book), id, { timeout: 60000 });

// What the page shows over the book in front. Runs in the page.
function overPage() {
  const toast = document.getElementById('toast');
  return {
    offer: document.getElementById('chapterExerciseOffer')?.querySelector('h2')?.textContent ?? null,
    toast: toast.classList.contains('show') ? toast.textContent : null,
  };
}

test('a book\'s exercise offer made behind another book\'s page waits; that page\'s resume resumes its own book, and no toast of the other shows there', async () => {
  const { page, close } = await openApp(backend);
  let release = () => {};
  try {
    await runtimeStarted(page);
    const cellsWritten = new Promise((resolve) => { release = resolve; });
    scriptBooks(backend.chat, cellsWritten);
    const landforms = await page.evaluate(importFile, writePdf(path.join(backend.home, 'World Landforms.pdf'), landformPages));
    const cells = await page.evaluate(importFile, writePdf(path.join(backend.home, 'Cell Biology.pdf'), cellPages));
    await page.evaluate(installEventLog);
    await page.clock.resume();

    // The landforms book narrated, then the cell book started in "Learn naturally", its lesson
    // still being written when the learner goes back to the library and opens the landforms book.
    await studyWholeBook(page, landforms, 'revision');
    await heard(page, landforms);
    await page.click('#closeVisual');
    await studyWholeBook(page, cells, 'brief');
    await page.click('#closeVisual');
    await page.waitForFunction(() => !readerVisible());
    // Its place is halfway through.
    await page.evaluate((bookId) => invoke('set_position', { bookId, page: 4, sentenceIndex: 0, announce: null }), landforms);
    await page.click(`#shelves .spine[data-book-id="${landforms}"]`);
    await page.waitForFunction((book) => stageOpen() && bs.phase === 'open' && currentBookInfo?.id === book
      && document.getElementById('resumeLabel').textContent === 'Resume where you left off', landforms);

    // The cell book's first chapter is heard behind the open page and ends on its offer.
    release();
    await page.waitForFunction(() => window.e2eEvents.some((e) => e.ExerciseOffer) && currentState === 'Paused(Narration)', null, { timeout: 60000 });
    const [offer] = await page.evaluate(() => window.e2eEvents.filter((e) => e.ExerciseOffer).map((e) => e.ExerciseOffer));
    assert.deepEqual(offer, { book: cells, page: 3, next_page: 4 });
    // Reports of the state that follow find it still waiting, and the page without the cell book's toasts.
    const reports = await page.evaluate(() => window.e2eEvents.length);
    await page.waitForFunction((n) => window.e2eEvents.length > n + 2, reports);
    const over = await page.evaluate(overPage);
    assert.equal(over.offer, null);
    assert.notEqual(over.toast, 'Would you like to practise the chapter exercises, or skip them?');

    // The landforms book's resume, pressed, resumes the landforms book; the cell book's offer is gone.
    await page.evaluate(() => { window.e2eEvents = []; });
    await page.click('#resumeStudy');
    await heard(page, landforms);
    assert.deepEqual(await page.evaluate(() => [activeStudyBook, currentBook]), [landforms, landforms]);
    assert.deepEqual((await page.evaluate(overPage)).offer, null);
    assert.equal(await page.evaluate(() => window.e2eEvents.some((e) => e.ExerciseChoice)), false);
  } finally {
    release();
    await page.evaluate(() => invoke('stop_runtime')).catch(() => null);
    await close();
  }
});

test('the news of a book studied behind another book\'s page is not shown there, and goes once that page opens or its cause is answered', async () => {
  const { page, close } = await openApp(backend);
  try {
    await runtimeStarted(page);
    const landforms = await page.evaluate(importFile, writePdf(path.join(backend.home, 'Landforms News.pdf'), landformPages));
    const cells = await page.evaluate(importFile, writePdf(path.join(backend.home, 'Cells News.pdf'), cellPages));
    await page.clock.resume();
    // The landforms book narrates behind the library, its reader closed; the runtime's own reports
    // (it studies nothing) are not polled.
    await page.evaluate((book) => {
      runtimeReady = false;
      activeStudyBook = book;
      activeStudyMode = 'revision';
      showEvent({ State: 'Narrating' });
    }, landforms);
    const openCells = async () => {
      await page.click(`#shelves .spine[data-book-id="${cells}"]`);
      await page.waitForFunction((book) => stageOpen() && bs.phase === 'open' && currentBookInfo?.id === book, cells);
    };
    const backToLibrary = async () => {
      await page.click('#closeDetail');
      await page.waitForFunction(() => !stageOpen());
    };
    const toastShown = () => page.evaluate(() => (document.getElementById('toast').classList.contains('show') ? document.getElementById('toast').textContent : null));
    const chapterDone = 'That chapter is complete. Next, Chapter 2: Ice and Stone.';

    // Over the cell book's page the landforms book's news is not told.
    await openCells();
    await page.evaluate((text) => { toast('Ready'); showEvent({ Notice: text }); }, chapterDone);
    assert.equal(await toastShown(), 'Ready');
    // Told over the library, it goes as the cell book's page opens; a toast about the program stays.
    await backToLibrary();
    await page.evaluate((text) => showEvent({ Notice: text }), chapterDone);
    assert.equal(await toastShown(), chapterDone);
    await openCells();
    assert.equal(await toastShown(), null);
    await backToLibrary();
    await page.evaluate(() => toast('Voice changed to Velmora.'));
    await openCells();
    assert.equal(await toastShown(), 'Voice changed to Velmora.');
    await backToLibrary();
    // An offer made over the cell book's page waits while narration rests on it, and is made once
    // the library is in front again.
    const offerShown = () => page.evaluate(() => document.getElementById('chapterExerciseOffer')?.dataset.book ?? null);
    await openCells();
    await page.evaluate((book) => {
      showEvent({ ExerciseOffer: { book, page: 3, next_page: 4 } });
      showEvent({ State: 'Paused(Narration)' });
    }, landforms);
    assert.equal(await offerShown(), null);
    await backToLibrary();
    await page.evaluate(() => showEvent({ State: 'Paused(Narration)' }));
    assert.equal(await offerShown(), String(landforms));
    // The offer's question, told with it, goes when the offer is answered.
    await page.evaluate((book) => {
      showEvent({ State: 'Paused(Narration)' });
      showEvent({ ExerciseOffer: { book, page: 3, next_page: 4 } });
      showEvent({ Notice: 'Would you like to practise the chapter exercises, or skip them?' });
    }, landforms);
    assert.equal(await toastShown(), 'Would you like to practise the chapter exercises, or skip them?');
    await page.evaluate((book) => showEvent({ ExerciseChoice: { book, page: 3, next_page: 4, accept: false } }), landforms);
    assert.equal(await toastShown(), null);
    await page.waitForFunction(() => readerVisible());
    await page.click('#closeVisual');
    await page.waitForFunction(() => !readerVisible());

    // As the cell book's start is under way, the landforms book's offer is no longer made; one
    // drawn already goes once the cell book is the one studied.
    await page.evaluate((book) => {
      lastStudyArgs = { book, startPage: null, endPage: null };
      studyStart(null, 'Cells News', false);
    }, cells);
    await page.evaluate((book) => showEvent({ ExerciseOffer: { book, page: 3, next_page: 4 } }), landforms);
    assert.equal(await offerShown(), null);
    await page.evaluate((book) => {
      dropPendingStart();
      showEvent({ ExerciseOffer: { book, page: 3, next_page: 4 } });
    }, landforms);
    assert.equal(await offerShown(), String(landforms));
    await page.evaluate((book) => {
      activeStudyBook = book;
      showEvent({ State: 'Loading' });
    }, cells);
    assert.equal(await offerShown(), null);
  } finally {
    await close();
  }
});
