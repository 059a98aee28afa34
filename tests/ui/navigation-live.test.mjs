// Moving through a book with the running study runtime: the jump that opens the book with its undo,
// a NavCommand event from the runtime, and a double-click on a page whose script is written only once
// it is asked for.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startBackend } from './support/harness.mjs';
import { waitUntil, waitsForRuntime, runtimeStarted } from './support/app.mjs';
import { openLibraryApp } from './support/library.mjs';
import { asIfStudying, callsSince, callCount, scriptThreePageBook, studyUntilStyleChooser, threePages, writeThreePageBook } from './support/study.mjs';
import { importFile, writeNumberedBook } from './support/quiz.mjs';
import { writePdf } from './support/pdf.mjs';

let live;

before(async () => {
  live = await startBackend();
});

after(async () => {
  await live?.stop();
});

const named = (calls, name) => calls.filter((c) => c.name === name);

test('with a running runtime: the jump opens the book and offers the undo for 5.2 s', async () => {
  const { page, close } = await openLibraryApp(live);
  try {
    await runtimeStarted(page);
    // A book the runtime knows: narration may only be placed in a book of the library.
    const book = await page.evaluate(importFile, writeNumberedBook(live, 'jumped', 12));
    await page.evaluate(asIfStudying, { book, page: 12, pages: 12 });
    const from = await callCount(live);
    assert.equal(await page.evaluate(() => navJump(4)), true);
    const names = (await callsSince(live, from)).map((c) => c.name).filter((n) => ['pause', 'set_position', 'open_book'].includes(n));
    assert.deepEqual(names, ['pause', 'set_position', 'open_book']);
    assert.equal(await page.textContent('#navUndo .nu-btn'), 'Undo — go back to p. 12');
    await page.clock.runFor(5300);
    assert.equal(await page.evaluate(() => document.getElementById('navUndo').classList.contains('show')), false);
  } finally {
    await close();
  }
});

test('with a running runtime: a NavCommand from the runtime moves narration 25 pages ahead', { skip: waitsForRuntime }, async () => {
  const { page, close } = await openLibraryApp(live);
  try {
    await page.evaluate(asIfStudying, { book: 7, page: 2, pages: 40 });
    const from = await callCount(live);
    await live.control('queue_event', { event: { NavCommand: { text: 'skip twenty five pages' } } });
    await waitUntil(async () => named(await callsSince(live, from), 'set_position').length === 1, 'set_position');
    assert.equal(named(await callsSince(live, from), 'set_position')[0].args.page, 27);
  } finally {
    await close();
  }
});

test('with a running runtime: a double-click on a page without a script skips forward once the script exists', async () => {
  // Page 3's lesson is written only once the double-click has asked for it. It is stored when its
  // stream ends, which on a busy machine can be just after its first sentence starts; the pick is the
  // lesson's last sentence, so the skip comes at whichever sentence start first finds it stored.
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  const lesson = 'Cells are the basic units of every living thing. They are tiny. Water moves in and out of them. '
    + 'Particles spread out over time. Temperature speeds diffusion up.';
  scriptThreePageBook(live.chat, { hold: { page: 3, until: released, text: lesson } });
  const { page, close } = await openLibraryApp(live);
  try {
    await runtimeStarted(page);
    const book = await page.evaluate((path) => invoke('import_document', { path }), writeThreePageBook(live));
    // The full-width page shows the passages of every narrated page; the two-page book keeps one.
    await studyUntilStyleChooser(page, book, { layout: 'flat' });
    // A style that explains page by page: a brief explanation may cover the whole short book from page 1.
    await page.click('#modalChoices .mode-choice:has-text("Detailed · understand why")');
    await page.waitForFunction(() => modeDraft && modeDraft.languageInfo);
    await page.click('#modeApplyContinue');
    await page.waitForFunction(() => document.getElementById('pageNumber').textContent === '01', null, { timeout: 120000 });
    await page.evaluate(() => {
      window.toastsSeen = [];
      const toast = document.getElementById('toast');
      new MutationObserver(() => window.toastsSeen.push(toast.textContent)).observe(toast, { childList: true, characterData: true, subtree: true });
    });
    const from = await callCount(live);
    await page.locator('#visualSource .source-passage[data-page="3"]').last().dblclick();
    await waitUntil(async () => named(await callsSince(live, from), 'set_position').length === 1, 'set_position');
    release();
    await waitUntil(async () => named(await callsSince(live, from), 'set_position').length === 2, 'the second set_position', 120000);
    // The toast may already have given way to the next one (the short book ends soon after).
    assert.ok((await page.evaluate(() => window.toastsSeen)).includes('Skipping to the sentence you picked…'));
    const positions = named(await callsSince(live, from), 'set_position').map((c) => [c.args.page, c.args.sentenceIndex]);
    assert.deepEqual(positions, [[3, 0], [3, 4]]);
  } finally {
    release();
    await close();
  }
});

// Every frame the reader paints from now on, as the page it shows (the label of the one page in the
// two-page book) and the page each of its other places names: the page box, the caption, the progress
// foot, the seek bar and the study map; 0 for a place that names none ("—", empty). A frame like the
// one before is left out. Runs in the page.
function watchPlaceNames() {
  const pageIn = (text, pattern) => Number((pattern.exec(String(text ?? '')) || [])[1]) || 0;
  const text = (id) => document.getElementById(id).textContent;
  const labels = () => [...document.querySelectorAll('#visualSource .source-page-label')];
  const read = () => ({
    shown: labels().length === 1 ? pageIn(labels()[0].textContent, /PAGE (\d+)$/) : 0,
    box: pageIn(document.getElementById('navPageInput').value, /^(\d+)$/),
    caption: pageIn(text('pageNumber'), /^0*(\d+)$/),
    foot: pageIn(text('locLeft'), /^Page (\d+) of/),
    seek: pageIn(document.getElementById('progressSeek').getAttribute('aria-valuetext'), /^Page (\d+) of/),
    map: pageIn(text('sessionMapProgress'), /page (\d+) of/i),
  });
  window.placeFrames = [];
  const look = () => {
    const frame = read();
    if (JSON.stringify(frame) !== JSON.stringify(window.placeFrames.at(-1))) window.placeFrames.push(frame);
    requestAnimationFrame(look);
  };
  look();
}

// The frames painted from the first that shows page `page`, each of its places naming another page
// or none. Runs in the page.
const misnamedFrom = (page) => {
  const from = window.placeFrames.findIndex((frame) => frame.shown === page);
  return from < 0 ? ['page not shown'] : window.placeFrames.slice(from).filter((frame) => Object.values(frame).some((named) => named !== page));
};

// The three pages under a title of their own, so that the library takes them as a book not studied
// before (the runtime keeps the lessons it wrote for a book), with a chapter on each page; page 3's
// lesson is written once `until` settles. Answers the book's id.
async function importedAnew(page, title, until) {
  scriptThreePageBook(live.chat, { hold: { page: 3, until }, chapters: true });
  await runtimeStarted(page);
  const file = writePdf(path.join(live.home, `${title}.pdf`), threePages.map((lines, i) => (i ? lines : [title, ...lines])));
  const book = await page.evaluate((at) => invoke('import_document', { path: at }), file);
  // Its chapters are found after the import: the study map shows them once they are.
  await waitUntil(async () => (await page.evaluate((bookId) => invoke('book_sections', { bookId }), book)).length === 3, 'the chapters of the book');
  return book;
}

// That book studied page by page in the two-page book. Answers its id, narration on page 1 or 2.
async function studiedPageByPage(page, until) {
  const book = await importedAnew(page, 'Cells Typed To', until);
  await studyUntilStyleChooser(page, book, { layout: 'book' });
  await page.click('#modalChoices .mode-choice:has-text("Detailed · understand why")');
  await page.waitForFunction(() => modeDraft && modeDraft.languageInfo);
  await page.click('#modeApplyContinue');
  await page.waitForFunction(() => activePage > 0 && document.getElementById('sessionMapItems').childElementCount === 3, null, { timeout: 120000 });
  return book;
}

test('with a running runtime: a page typed in the page box is named everywhere in the frame that shows it, and stays named through a pause before its lesson is written', async () => {
  let release;
  const written = new Promise((resolve) => { release = resolve; });
  const { page, close } = await openLibraryApp(live);
  try {
    await studiedPageByPage(page, written);
    // The runtime is slow to confirm the new place: nothing it answers names the page first.
    await live.control('delay_reply', { command: 'set_position', ms: 5000 });
    await page.click('#navPageInput');
    await page.keyboard.type('3');
    await page.evaluate(watchPlaceNames);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => currentState === 'Generating' && studyPending?.taken && document.getElementById('bookMeta').textContent === 'Starting page 3…');
    assert.deepEqual(await page.evaluate(misnamedFrom, 3), []);
    // Skip goes on from the page starting, not from the page narration was on before the jump.
    await page.click('#navSkipPage');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'You are on the last page.', null, { timeout: 10000 });
    // Paused while the tutor still writes page 3, the start is over with no sentence said there.
    await page.click('#pauseButton');
    await page.waitForFunction(() => String(currentState).startsWith('Paused') && studyPending === null);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    assert.deepEqual(await page.evaluate(misnamedFrom, 3), []);
    // The page arrow, the page strip and Skip go on from that page, not from the book's first.
    await page.click('#navNext');
    await page.click('#navSkipPage');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'You are on the last page.');
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    assert.deepEqual(await page.evaluate(misnamedFrom, 3), []);
    assert.equal(await page.evaluate(() => stripRange().cur), 3);
    release();
    await page.click('#resumeButton');
    await page.waitForFunction(() => activePage === 3, null, { timeout: 60000 });
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    assert.deepEqual(await page.evaluate(misnamedFrom, 3), []);
  } finally {
    release();
    await close();
  }
});

test('with a running runtime: a book resumed at its saved page names that page everywhere in the frame that shows it, while the lesson there is written', async () => {
  let release;
  const written = new Promise((resolve) => { release = resolve; });
  const { page, close } = await openLibraryApp(live);
  try {
    const book = await importedAnew(page, 'Cells Resumed', written);
    await page.evaluate(async (id) => {
      await invoke('set_book_study_mode', { bookId: id, mode: 'detailed', startPage: 1 });
      await invoke('set_position', { bookId: id, page: 3, sentenceIndex: 0, announce: null });
      await loadRecent();
    }, book);
    await page.evaluate(watchPlaceNames);
    await page.evaluate((id) => { resumeLibraryBook(findBook(id)); }, book);
    await page.waitForFunction(() => currentState === 'Generating' && document.getElementById('sessionMapItems').childElementCount === 3
      && window.placeFrames.some((frame) => frame.shown === 3));
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    assert.deepEqual(await page.evaluate(misnamedFrom, 3), []);
    release();
    await page.waitForFunction(() => document.getElementById('sentenceLabel').textContent !== 'Your narration will appear here.', null, { timeout: 60000 });
    assert.deepEqual(await page.evaluate(misnamedFrom, 3), []);
  } finally {
    release();
    await close();
  }
});
