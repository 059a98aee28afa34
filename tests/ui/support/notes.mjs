// Helpers for the notes panel's and the reader's browsing tests: book 7 ("Cells and Water") as if
// it were being narrated, its page texts in the reader's cache, and its narrated lines.
import { openApp } from './app.mjs';
import { asIfStudying } from './study.mjs';

export const importedAt = '2026-02-01 10:00:00';
export const pageTexts = {
  1: 'Cells are the basic units of life.\nEvery living thing is made of cells.',
  2: 'Osmosis moves water across a membrane.\nWater flows toward the side with more solute.\nPlant cells swell in fresh water.',
  3: 'Diffusion spreads particles evenly.\nTemperature speeds diffusion up.',
  4: '4.1 Transport in plants\nXylem carries water up the stem.',
  5: '4.2 Roots\nRoot hairs take up water from the soil.',
};

export const chapterSections = [{ title: 'Water', kind: 'chapter', start_page: 1, end_page: 3 }, { title: 'Plants', kind: 'chapter', start_page: 4, end_page: 9 }];

// The app on `backend` as if book 7 ("Cells and Water", `pages` pages, imported at `importedAt`) were
// narrated at `page`, its page texts in the reader's cache.
export async function openStudying(backend, { page: at = 2, pages = 9, sections = [] } = {}) {
  const app = await openApp(backend);
  await app.page.evaluate(asIfStudying, { book: 7, page: at, pages });
  await app.page.evaluate(({ importedAt: fp, texts, sections: list }) => {
    recentBooksCache[0].imported_at = fp;
    keepBookSections(7, list);
    cachePages(7, Object.entries(texts).map(([page, text]) => ({ page: Number(page), text })));
  }, { importedAt, texts: pageTexts, sections });
  return app;
}

// A narrated line as the reader shows it.
export const narrate = (page, [at, si, text]) => page.evaluate(([p, i, t]) => {
  activePage = p;
  activeSentenceIndex = i;
  activeSentence = t;
  notesCapture(7, p, i, t);
}, [at, si, text]);

// Fills the origin's local storage to the last character, as a learner's full storage would be:
// the filler is halved each time it no longer fits. Run in the page.
export function fillStorage() {
  for (let size = 512 * 1024, i = 0; size >= 1; i += 1) {
    try {
      localStorage.setItem(`filler.${i}`, 'x'.repeat(size));
    } catch (err) {
      size = Math.floor(size / 2);
    }
  }
}
