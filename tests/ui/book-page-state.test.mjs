// The open book's pages show the book's place as it stands: left open while the book's narration
// goes on behind it, its saved place, its share and its estimate follow each page the runtime
// reports done and the place where narration comes to rest. The book comes in through the real
// import; its record of study is merged in as the runtime keeps it, and the runtime's events are
// handed to the page's dispatcher as its poll hands them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { openApp, runtimeStarted } from './support/app.mjs';
import { cellPages, studyingAt } from './support/book-state.mjs';
import { writePdf } from './support/pdf.mjs';
import { importFile } from './support/quiz.mjs';
import { sharedBackend } from './support/shared-page.mjs';

const backend = sharedBackend();

// The library's record of the book's study: its saved place and the pages narrated to their end.
// Runs in the page.
async function recorded({ id, narrated, page, sentence }) {
  const snapshot = await invoke('cloud_book_snapshot', { bookId: id });
  await invoke('cloud_merge_book', {
    bookId: id,
    snapshot: { ...snapshot, narrated_pages: narrated, position: { page, sentence_index: sentence, updated_at: new Date().toISOString() } },
  });
  return true;
}

// What the open book shows of its place. Runs in the page.
function openBookPlace() {
  const text = (id) => document.getElementById(id)?.textContent ?? null;
  return { place: document.querySelector('#detailProgress .dp-line')?.textContent ?? null, eta: text('detailEtaText'), resume: text('resumeLabel') };
}

test('the open book left open while its narration goes on draws its saved place, share and estimate again as pages are done and narration comes to rest', async () => {
  const { page, close } = await openApp(backend);
  try {
    await runtimeStarted(page);
    const id = await page.evaluate(importFile, writePdf(path.join(backend.home, 'Sea Shores.pdf'), [
      ['Waves shape the shore.', 'Sand moves with the tide.'], ['Cliffs wear back slowly.', 'Caves open in soft rock.'],
      ['Spits grow across bays.', 'Dunes form behind beaches.'], ['Marshes gather fine mud.', 'Estuaries mix fresh and salt water.']]));
    await page.evaluate(recorded, { id, narrated: [1, 2], page: 3, sentence: 0 });
    // The book narrates at page 3 with the reader closed; the learner opens it from the library.
    await page.evaluate(studyingAt, { id, at: 3, pages: 4 });
    await page.evaluate(async (bookId) => {
      showEvent({ State: 'Narrating' });
      closeVisual();
      await openBookDetail(findBook(bookId));
    }, id);
    await page.waitForFunction(() => document.querySelector('#detailProgress .dp-line')?.textContent.startsWith('Page 3 of 4'));
    const before = await page.evaluate(openBookPlace);
    assert.deepEqual(pickPlace(before), { place: 'Page 3 of 4 · sentence 1 · 50% done', resume: 'Return to study' });

    // The lesson goes on to the book's last page: the runtime keeps the place and marks pages 3
    // and 4 done.
    await page.evaluate(recorded, { id, narrated: [1, 2, 3, 4], page: 4, sentence: 0 });
    await page.evaluate((book) => {
      showEvent({ PageDone: { book, page: 3 } });
      showEvent({ PageDone: { book, page: 4 } });
    }, id);
    await page.waitForFunction(() => / · 100% done$/.test(document.querySelector('#detailProgress .dp-line')?.textContent ?? ''));
    assert.deepEqual(await page.evaluate(openBookPlace), { place: 'Page 4 of 4 · sentence 1 · 100% done', eta: 'ETA · Done', resume: 'Return to study' });
    assert.notEqual(before.eta, 'ETA · Done');
    // Its last sentence heard, narration comes to rest there.
    await page.evaluate(recorded, { id, narrated: [1, 2, 3, 4], page: 4, sentence: 1 });
    await page.evaluate(() => {
      showEvent({ State: 'Narrating' });
      showEvent({ State: 'Idle' });
    });
    await page.waitForFunction(() => document.querySelector('#detailProgress .dp-line')?.textContent.includes('sentence 2'));
    assert.equal((await page.evaluate(openBookPlace)).place, 'Page 4 of 4 · sentence 2 · 100% done');
  } finally {
    await close();
  }
});

const pickPlace = ({ place, resume }) => ({ place, resume });

// The open book's contents rows: each one's title and whether it is marked as the saved place (its
// class, its badge and its spoken name). Runs in the page.
function contentsMarks() {
  return [...document.querySelectorAll('#detailOverlay .toc-row')].map((row) => ({
    title: row.querySelector('.tr-title').firstChild.textContent,
    here: row.classList.contains('is-current') && row.getAttribute('aria-current') === 'true',
    badges: row.querySelectorAll('.tr-here').length,
    named: row.getAttribute('aria-label').endsWith(', your saved place'),
  }));
}

test('the open book\'s "You are here" moves to the chapter its narration has gone on to, the contents not drawn again', async () => {
  const { page, close } = await openApp(backend);
  try {
    await runtimeStarted(page);
    const id = await page.evaluate(importFile, writePdf(path.join(backend.home, 'Cell Roots.pdf'), cellPages));
    await page.evaluate(recorded, { id, narrated: [1], page: 2, sentence: 0 });
    await page.evaluate(studyingAt, { id, at: 2, pages: 6 });
    await page.evaluate(async (bookId) => {
      showEvent({ State: 'Narrating' });
      closeVisual();
      await openBookDetail(findBook(bookId));
    }, id);
    await page.waitForFunction(() => document.querySelector('#detailOverlay .toc-row.is-current'));
    const mark = (title, here) => ({ title, here, badges: here ? 1 : 0, named: here });
    assert.deepEqual(await page.evaluate(contentsMarks), [mark('Chapter 1: Cells', true), mark('Chapter 2: Roots', false)]);
    const rowsBefore = await page.evaluateHandle(() => [...document.querySelectorAll('#detailOverlay .toc-row')]);

    // Narration goes on into Chapter 2.
    await page.evaluate(recorded, { id, narrated: [1, 2, 3, 4], page: 5, sentence: 0 });
    await page.evaluate((book) => showEvent({ PageDone: { book, page: 4 } }), id);
    await page.waitForFunction(() => document.querySelector('#detailProgress .dp-line')?.textContent.startsWith('Page 5 of 6'));
    assert.deepEqual(await page.evaluate(contentsMarks), [mark('Chapter 1: Cells', false), mark('Chapter 2: Roots', true)]);
    // The same rows, marked where they stand.
    assert.equal(await page.evaluate((before) => before.every((row, i) => row === document.querySelectorAll('#detailOverlay .toc-row')[i]), rowsBefore), true);
  } finally {
    await close();
  }
});

