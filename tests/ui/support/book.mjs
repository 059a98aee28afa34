// Helpers for the tests of the reading view: book 7 as if narrated, with its page texts in the
// reader's cache and its stored scripts from a table the test gives (without a running study runtime
// `page_script` refuses, so the page's reading function `readPageScript` answers from the table).
import { openApp } from './app.mjs';
import { asIfStudying } from './study.mjs';

// The texts of book 7's pages 1 to 5.
export const pageTexts = {
  1: 'Cells are the basic units of life.\nEvery living thing is made of cells.',
  2: 'Osmosis is the movement of water across a membrane.\nWater flows toward the side with more solute.\nPlant cells swell in fresh water because water enters them.',
  3: 'Diffusion spreads particles evenly.\nTemperature speeds diffusion up.',
  4: 'Living things are sorted into ranks: Kingdom, Phylum, Class, Order, Family, Genus, Species.\nKingdom: Animalia is the broadest rank.',
  5: 'This class is in order today. The class starts in order at nine.',
};

// The front end on `backend` as if book 7 were narrated at `page` in the two-page book, its pages'
// texts those above; `scripts` maps a page to its stored sentences.
export async function openBook(backend, { page: at = 2, pages = 40, scripts = {}, viewport } = {}) {
  const app = await openApp(backend);
  if (viewport) await app.page.setViewportSize(viewport);
  await app.page.evaluate(asIfStudying, { book: 7, page: at, pages, layout: 'book' });
  await app.page.evaluate(({ texts, scripts: table }) => {
    recentBooksCache[0].imported_at = '2026-02-01 10:00:00';
    cachePages(7, Object.entries(texts).map(([page, text]) => ({ page: Number(page), text })));
    window.testScripts = table;
    window.testCalls = [];
    readPageScript = async (book, page, mode) => { // eslint-disable-line no-global-assign
      window.testCalls.push(['page_script', { book, page, mode }]);
      return [{ page, mode: 'plain', sentences: window.testScripts[page] || [] }];
    };
  }, { texts: pageTexts, scripts });
  return app;
}

// Shows the live page `p` in the reader (its text from the table above).
export const showPage = (page, p) => page.evaluate(async (n) => {
  activePage = n;
  const pages = await pageTexts(7, n, n);
  renderVisualPages(pages, '');
  renderNotes();
}, p);

// A narrated sentence as the reader hands it on.
export const narrate = (page, p, si, text) => page.evaluate(([n, i, t]) => {
  activePage = n;
  activeSentenceIndex = i;
  activeSentence = t;
  notesCapture(7, n, i, t);
}, [p, si, text]);

// The rows of the tutor's notes page.
export const noteRows = (page) => page.evaluate(() => [...document.querySelectorAll('#pageNotes > li')].map((li) => ({
  cls: li.className, text: li.textContent, i: li.dataset.i ?? null, hasCard: Boolean(li.card),
})));

// The next frame drawn and the page's short timers run (they fire in the order they are due, so
// those a click or a draw started come first).
export const settle = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 30))));

// The toast's last text.
export const toastText = (page) => page.evaluate(() => document.getElementById('toast').textContent);

// A page script of ten sentences.
export const tenSentences = Array.from({ length: 10 }, (_, i) => `Sentence ${i + 1} explains osmosis part ${i + 1}.`);
