// The real import through the running study runtime: the banner through to the book on the shelf
// and its contents, a slow import's banner texts, a cancelled dialog and the same file imported
// twice, a file that cannot be imported, the outline counted in the chooser, and deleting the book
// being narrated.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { holdCalls } from './support/held.mjs';
import { openApp, observe, pick, commandsSince, waitsForRuntime, waitsForNarration, waitUntil, runtimeStarted } from './support/app.mjs';
import { bookKeys, keepSuggestedTitle, narratedElsewhere, pastImportedBanner, shareView, shelfView } from './support/library.mjs';
import { importFile, writeNumberedBook } from './support/quiz.mjs';
import { sharedBackend } from './support/shared-page.mjs';

const backend = sharedBackend();

// The ready workspace.
async function readyApp() {
  const app = await openApp(backend);
  await runtimeStarted(app.page);
  // Lets the start's own toast run out.
  await app.page.clock.fastForward(4000);
  return app;
}

function writeBook(name, text) {
  const file = path.join(backend.home, name);
  fs.writeFileSync(file, text);
  return file;
}

const cellNotes = () => writeBook('Cell Biology Notes.txt',
  'Cells are the basic units of life.\n\nEvery living thing is made of one or more cells.\n\nCells divide to grow.\n');

// Records every text the banner shows, in order, from now on. Runs in the page.
function recordBanner() {
  window.bannerTexts = [];
  const note = () => {
    const banner = document.getElementById('importOverlay');
    const text = banner.classList.contains('hidden') ? 'hidden'
      : `${document.getElementById('importBannerTitle').textContent} | ${document.getElementById('importBannerSub').textContent}`;
    if (window.bannerTexts[window.bannerTexts.length - 1] !== text) window.bannerTexts.push(text);
  };
  new MutationObserver(note).observe(document.getElementById('importOverlay'), { attributes: true, childList: true, subtree: true, characterData: true });
}

test('importing a text file shows the banner through to "Document imported!", then the book on the shelf and its contents', async () => {
  const { page, close } = await readyApp();
  try {
    const file = cellNotes();
    const before = await page.evaluate(() => recentBooksCache.length);
    await page.evaluate(recordBanner);
    await backend.control('file_dialog', { path: file });
    await page.click('#importButton');
    // The import is done while its title is asked: the status line says so.
    await pastImportedBanner(page);
    await page.waitForSelector('#titleOverlay:not(.hidden) #titleSkip');
    assert.deepEqual(pick(await page.evaluate(observe), ['status', 'statusReady']), { status: 'Ready', statusReady: true });
    await page.click('#titleSkip');
    await page.waitForFunction(() => !document.getElementById('sectionOverlay').classList.contains('hidden'));
    await page.waitForFunction(() => window.bannerTexts.at(-1) === 'hidden');
    assert.deepEqual(await page.evaluate(() => window.bannerTexts), [
      'Importing document… | Reading pages and extracting headings from “Cell Biology Notes”…',
      'Document imported! | Opening “Cell Biology Notes”…',
      'hidden',
    ]);
    const shelf = await page.evaluate(shelfView);
    const cached = await page.evaluate(() => recentBooksCache.map((book) => book.title));
    assert.equal(shelf.count, String(before + 1));
    assert.equal(cached.length, before + 1);
    // Without a search the shelves stand in the plain list's place.
    const shelved = await page.evaluate(() => [...document.querySelectorAll('#shelves .spine .sp-title')].map((t) => t.textContent));
    assert.deepEqual([...shelved].sort(), [...cached].sort());
    assert.ok(shelved.includes(await page.evaluate(() => findBook(currentBook).title)));
    assert.deepEqual(pick(await page.evaluate(observe), ['status', 'statusReady', 'badge']), { status: 'Ready', statusReady: true, badge: null });
    assert.equal(await page.textContent('#sectionHeading'), 'How would you like to study?');
  } finally {
    await close();
  }
});

test('a slow import shows the banner\'s three detail texts in turn as the page clock moves 20 s', { skip: waitsForRuntime }, async () => {
  const { page, close } = await readyApp();
  try {
    const file = writeBook('Slow Notes.txt', 'One page of slow notes.\n');
    await page.evaluate(recordBanner);
    await backend.control('file_dialog', { path: file });
    // The import is held until the page's clock has moved its 20 s, however long they take here.
    const held = await holdCalls(page, /import_document/);
    await page.click('#importButton');
    await held.arrived();
    await page.waitForFunction(() => window.bannerTexts.length > 0);
    await page.clock.fastForward(6000);
    await page.clock.fastForward(14000);
    await held.release();
    await pastImportedBanner(page);
    await page.waitForFunction(() => window.bannerTexts.at(-1) === 'hidden');
    assert.deepEqual((await page.evaluate(() => window.bannerTexts)).slice(0, 3), [
      'Importing document… | Reading pages and extracting headings from “Slow Notes”…',
      'Importing document… | Extracting pages, text, and chapter headings…',
      'Importing document… | Still reading the PDF and preparing its pages…',
    ]);
  } finally {
    await close();
  }
});

test('a cancelled dialog leaves no banner and the previous status; importing the same file again opens the same book', { skip: waitsForRuntime }, async () => {
  const { page, close } = await readyApp();
  try {
    await page.evaluate(recordBanner);
    await backend.control('file_dialog', { cancel: true });
    const mark = (await backend.control('calls')).length;
    await page.click('#importButton');
    await waitUntil(async () => (await commandsSince(backend, mark)).includes('choose_document'), 'the dialog');
    await page.waitForFunction(() => document.getElementById('statusText').textContent === 'Ready');
    assert.deepEqual(pick(await page.evaluate(observe), ['status', 'statusReady', 'badge']), { status: 'Ready', statusReady: true, badge: null });
    assert.deepEqual(await page.evaluate(() => window.bannerTexts), []);

    const file = cellNotes();
    const ids = [];
    const counts = [];
    for (let i = 0; i < 2; i += 1) {
      await backend.control('file_dialog', { path: file });
      await page.click('#importButton');
      await keepSuggestedTitle(page);
      await page.waitForFunction(() => !document.getElementById('sectionOverlay').classList.contains('hidden'));
      ids.push(await page.evaluate(() => currentBook));
      counts.push(await page.evaluate(() => recentBooksCache.length));
      await page.click('#cancelSection');
    }
    assert.equal(ids[0], ids[1]);
    assert.equal(counts[0], counts[1]);
  } finally {
    await close();
  }
});

test('a file that cannot be imported shows the back end\'s text less its leading "Error:"', { skip: waitsForRuntime }, async () => {
  const { page, close } = await readyApp();
  try {
    const file = writeBook('notes-without-a-type', 'Some notes.\n');
    const raw = await page.evaluate((p) => window.__BRINDLEMOOR__.core.invoke('import_document', { path: p }).then(() => null, (e) => String(e)), file);
    assert.ok(raw);
    await backend.control('file_dialog', { path: file });
    await page.click('#importButton');
    await page.waitForFunction(() => document.getElementById('importBannerTitle').textContent === 'Could not import document');
    assert.equal(await page.textContent('#importBannerSub'), raw.replace(/^\s*error:\s*/i, ''));
    await page.clock.fastForward(3200);
    assert.equal(await page.isVisible('#importOverlay'), false);
  } finally {
    await close();
  }
});

test('after a second import the book being studied keeps its own page count: 4 of 6 pages narrated stay 67%', async () => {
  const { page, close } = await readyApp();
  try {
    const first = await page.evaluate(importFile, writeNumberedBook(backend, 'Six Pages', 6));
    await page.evaluate(narratedElsewhere, { bookId: first, pages: [1, 2, 3, 4], place: 4 });
    // The first book being studied at page 4, as a study start leaves it.
    await page.evaluate(async (id) => {
      await loadRecent();
      activeStudyBook = id;
      activeBookPageCount = 6;
      activePage = 4;
    }, first);
    const shares = () => page.evaluate(shareView, first);
    const want = {
      badge: ['67%', '67% of this book narrated'],
      card: ['67% complete', '4 of 6 pages narrated', 'Uncategorized · page 4 of 6 · last studied 1 Mar 2026'],
      place: 'Your saved placePage 4 of 6 · sentence 1 · 67% done',
      header: ['67% of the book', '4 of 6 pages narrated'],
      foot: ['Page 4 of 6', '67% done'],
    };
    await page.waitForFunction(() => document.querySelector('#continueCard .cc-pct')?.textContent.endsWith('complete'));
    assert.deepEqual(await shares(), want);

    // A two-page book imported and its chooser cancelled: the first book's share stays its own.
    // The card's label is marked so that its redraw after the import is waited for.
    await page.evaluate(() => { document.querySelector('#continueCard .cc-pct').dataset.before = '1'; });
    await backend.control('file_dialog', { path: writeNumberedBook(backend, 'Two Pages', 2) });
    await page.click('#importButton');
    await keepSuggestedTitle(page);
    await page.waitForFunction(() => !document.getElementById('sectionOverlay').classList.contains('hidden'));
    const second = await page.evaluate(() => currentBook);
    await page.click('#cancelSection');
    await page.waitForFunction(() => {
      const label = document.querySelector('#continueCard .cc-pct');
      return label && !label.dataset.before && label.textContent.endsWith('complete') && StudyNav.NAV.loading.size === 0;
    });
    assert.deepEqual(await shares(), want);

    // The two-page book opened and its whole book picked, the style sheet then put away: still 67%.
    await page.evaluate((id) => openBookDetail(findBook(id)), second);
    await page.waitForFunction(() => bs.phase === 'open');
    await page.click('#tocWhole');
    await page.waitForSelector('#modeOverlay:not(.hidden) #closeMode');
    await page.click('#closeMode');
    await page.waitForFunction(() => document.getElementById('modeOverlay').classList.contains('hidden'));
    assert.deepEqual(await shares(), want);
  } finally {
    await close();
  }
});

// A text's pages hold 400 words, and a page that shows two headings of one kind is a listing, not
// their start: each section of the book fills a page of its own (41 times a sentence of ten words).
// Markdown marks count when they touch the heading word ('#Chapter 1', '**Unit 2**'), not after a
// blank ('# Chapter 1').
const sectionOf = (heading, sentence) => `${heading}\n\n${Array(41).fill(sentence).join(' ')}\n\n`;

test('a Markdown book\'s outline is counted in the chooser; a book without headings offers the full document', async () => {
  const { page, close } = await readyApp();
  try {
    const cases = [
      ['Living World.md', sectionOf('#Chapter 1: Cells', 'Cells are the small living units that build every body.') +
        sectionOf('#Chapter 2: Tissues', 'Tissues are groups of cells that share one common task.') +
        sectionOf('#Chapter 3: Organs', 'Organs are made of tissues that work together as one.') +
        sectionOf('**Unit 2: Plants**', 'Plants make their own food from light, water and air.'),
        'This document has 3 chapters, 1 unit. Choose a unit or chapter, or study the whole document.'],
      ['Plain Notes.txt', 'Just a few plain sentences without any headings at all.\n',
        'No unit or chapter headings were detected. You can study the full document.'],
    ];
    for (const [name, text, summary] of cases) {
      await backend.control('file_dialog', { path: writeBook(name, text) });
      await page.click('#importButton');
      await keepSuggestedTitle(page);
      await page.waitForFunction((s) => document.getElementById('sectionSummary').textContent === s, summary);
      await page.click('#cancelSection');
    }
  } finally {
    await close();
  }
});

test('deleting the book being narrated resets the reader and leaves none of its keys', { skip: waitsForNarration }, async () => {
  const { page, close } = await readyApp();
  try {
    await backend.control('file_dialog', { path: cellNotes() });
    await page.click('#importButton');
    await keepSuggestedTitle(page);
    await page.waitForFunction(() => !document.getElementById('sectionOverlay').classList.contains('hidden'));
    const id = await page.evaluate(() => currentBook);
    await page.click('#cancelSection');
    await page.evaluate((bookId) => window.__BRINDLEMOOR__.core.invoke('open_book', { bookId, startPage: null, endPage: null }), id);
    await page.evaluate((bookId) => { activeStudyBook = bookId; }, id);
    const keys = [...bookKeys(id, ''), ...bookKeys(Number(`${id}1`), '')];
    await page.evaluate((seed) => seed.forEach((key) => localStorage.setItem(key, '1')), keys);
    await page.evaluate((bookId) => openBookDelete(recentBooksCache.find((b) => b.id === bookId)), id);
    await page.click('#confirmDeleteBook');
    await page.waitForFunction(() => !document.getElementById('deleteBookDialog').open);
    assert.deepEqual(await page.evaluate((bookId) => [document.getElementById('bookTitle').textContent, activeStudyBook,
      recentBooksCache.some((book) => book.id === bookId)], id), ['Ready when you are', null, false]);
    assert.equal((await page.evaluate(observe)).toast, 'Book deleted from your library.');
    const left = await page.evaluate(() => Object.keys(localStorage));
    assert.deepEqual(left.filter((key) => keys.includes(key)).sort(), bookKeys(Number(`${id}1`), '').sort());
  } finally {
    await close();
  }
});

