// A book's outline, page count, narrated share, notes page and last question are its own: what
// arrives for one book never shows for another, and every figure of a book's progress is drawn again
// when the count of its narrated pages changes. Books are imported through the real import; the
// runtime's events are handed to the page's dispatcher as its poll hands them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { openApp, runtimeStarted } from './support/app.mjs';
import { writePdf } from './support/pdf.mjs';
import { importFile } from './support/quiz.mjs';
import { sharedBackend } from './support/shared-page.mjs';

const backend = sharedBackend();

// Running heads recur on every page and are dropped by the import, so each page says something of
// its own.
const cellPages = [
  ['Chapter 1: Cells', 'Cells are the basic units of life.'],
  ['Every living thing is made of one or more cells.'],
  ['Cells divide to make new cells.'],
  ['Chapter 2: Roots', 'Roots anchor a plant in the soil.'],
  ['Root hairs widen the surface that takes in water.'],
  ['Root hair cells take in minerals from the soil.'],
];
const chemistryPages = [
  ['Chapter 1: Atoms', 'An atom has a nucleus and electrons.'],
  ['Chapter 2: Bonds', 'Atoms share or pass electrons to bond.'],
];
const writeBook = (name, pages) => writePdf(path.join(backend.home, `${name}.pdf`), pages);

async function readyApp() {
  const app = await openApp(backend);
  await runtimeStarted(app.page);
  // Lets the start's own toast run out.
  await app.page.clock.fastForward(4000);
  return app;
}

// The book `id` as a study start leaves it, narrating `page`: the reader shown on it and its map loaded.
async function studyingAt({ id, at, pages }) {
  await loadRecent();
  currentBook = id;
  activeStudyBook = id;
  activeStudyMode = 'brief';
  activeBookPageCount = pages;
  activePage = 0;
  showWorkspace();
  showReader();
  await loadSessionMap(id);
  showEvent({ PageSentenceStarted: { book: id, page: at, sentence_index: 0, text: `Sentence one of page ${at}.` } });
  return true;
}

// What the reader and the library show of the book being studied at the page it narrates. Runs in
// the page.
async function studiedBookView() {
  const text = (id) => document.getElementById(id)?.textContent ?? null;
  await openStudyPlanModal(findBook(activeStudyBook));
  const plan = [...document.querySelectorAll('#studyPlanOverlay .sp-ch-title')].map((node) => node.textContent);
  const position = text('spBookTitle');
  document.getElementById('studyPlanOverlay').classList.add('hidden');
  return {
    readerEta: text('readerEtaText'),
    libraryEta: text('libraryEtaText'),
    plan,
    position,
    where: text('locMid'),
    header: document.querySelector('#navBookPct .nav-pct-text')?.textContent ?? null,
  };
}

test('after another book is imported and its chooser cancelled, the book being studied keeps its own outline', async () => {
  const { page, close } = await readyApp();
  try {
    const cells = await page.evaluate(importFile, writeBook('Cell Biology', cellPages));
    await page.evaluate(studyingAt, { id: cells, at: 4, pages: 6 });
    await page.waitForFunction(() => document.querySelector('#navBookPct .nav-pct-text'));
    const before = await page.evaluate(studiedBookView);
    assert.deepEqual(before.plan, ['Chapter 1: Cells', 'Chapter 2: Roots'], JSON.stringify(before));
    assert.equal(before.where, 'Chapter 2: Roots');
    assert.match(before.readerEta, /^Est\. /);

    // The second book imported, its chooser opened and cancelled, and its outline's arrival told.
    const chemistry = await page.evaluate(importFile, writeBook('Chemistry Basics', chemistryPages));
    await page.evaluate(async (id) => {
      await loadRecent();
      await showSectionChooser(id);
      await cancelSectionChooser();
      await onOutlineReady(id);
      await loadSessionMap(id);
      // The next sentence of the book being studied draws the reader again.
      showEvent({ PageSentenceStarted: { book: activeStudyBook, page: 4, sentence_index: 1, text: 'Sentence two of page 4.' } });
    }, chemistry);
    assert.deepEqual(await page.evaluate(studiedBookView), before);
  } finally {
    await close();
  }
});
