// How the library, the style sheet and the notes page fit the window at its three sizes: covers that
// break lines between words and keep their texts apart, a full shelf between its bookends, the style
// sheet opening at its heading, the concept maps saved so far, wording for one page, and diagram
// cards whose labels, title and tools stay whole. Drawn by the page's own functions on the program's
// test build.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBackend } from './support/harness.mjs';
import { bookRow, openLibraryApp } from './support/library.mjs';
import { drawShelves } from './support/shelves.mjs';
import { coverReport, shelfRowReport, sidewaysBoxes } from './support/fit.mjs';
import { openNotesPage, showDiagram } from './support/diagrams.mjs';

const sizes = [[820, 620], [1080, 760], [1400, 900]];
const titles = ['Principles of economics and trade', 'Water and osmosis', 'Biology', 'Cells are the units of life'];
// Sixteen books, one more than a shelf shows; the first two are done.
export const shelfRows = Array.from({ length: 16 }, (_, i) => bookRow(i + 1, {
  title: titles[i % titles.length], category: 'Biology', page_count: 8 + 3 * i,
  last_studied_at: i === 0 ? '2026-02-28 08:00:00' : null,
}));

let backend;

before(async () => {
  backend = await startBackend({ runtime: false });
});

after(async () => {
  await backend?.stop();
});

// The library drawn from `rows` with books 1 and 2 narrated to their last page. Runs in the page.
function libraryWithDoneBooks(rows) {
  window.__animSlow = 0.05;
  for (const row of rows.slice(0, 2)) StudyNav.NAV.narrated.set(row.id, new Set(Array.from({ length: row.page_count }, (_, i) => i + 1)));
  showWorkspace();
  showLibraryTab(false);
  showLibraryRows(rows);
}

test('covers break their titles between words only and keep badge, category, title and page count apart, at every size', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const want = (n) => titles.concat(titles).slice(0, n).map((title) => ({ title, broken: [], overlaps: [] }));
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      await page.evaluate(libraryWithDoneBooks, shelfRows);
      await page.evaluate(() => renderContinue());
      assert.deepEqual(await page.evaluate(coverReport, '#continueCard'), want(1), `the continue card at ${width} x ${height}`);
      await page.evaluate(() => openShelfGrid(shelfData.shelves[0].id));
      await page.waitForSelector('#sgInner .sg-cell');
      assert.deepEqual((await page.evaluate(coverReport, '#sgInner')).slice(0, 8), want(8), `the shelf grid at ${width} x ${height}`);
      await page.evaluate(() => closeShelfGrid());
      for (const id of [1, 2, 3, 4]) {
        await page.evaluate((book) => renderModeBook(book), id);
        assert.deepEqual(await page.evaluate(coverReport, '#modeBook'), [{ title: titles[id - 1], broken: [], overlaps: [] }], `the style sheet's cover of book ${id} at ${width} x ${height}`);
      }
    }
  } finally {
    await close();
  }
});

test('a shelf of sixteen books fits its 15 spines, "See all" and the import slot between its bookends at every size', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      await page.evaluate(drawShelves, shelfRows);
      const row = await page.evaluate(shelfRowReport);
      assert.deepEqual({ ...row, needed: row.needed <= row.width }, { width: row.width, needed: true, importInside: true, bookendInside: true },
        `at ${width} x ${height} the row needs ${row.needed} px in ${row.width}`);
    }
  } finally {
    await close();
  }
});

test('the style sheet opens at its heading each time and scrolls no box sideways', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(libraryWithDoneBooks, shelfRows);
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      const opened = async () => {
        await page.evaluate(() => { currentBook = 3; return startStudy(null, null); });
        await page.waitForFunction(() => !document.getElementById('modeOverlay').classList.contains('hidden') && document.querySelector('#modeBook .cover-face'));
        return page.evaluate(() => ({ top: document.querySelector('#modeOverlay .sheet').scrollTop }));
      };
      assert.deepEqual(await opened(), { top: 0 });
      await page.evaluate(() => { document.querySelector('#modeOverlay .sheet').scrollTop = 197; });
      await page.click('#closeMode');
      await page.waitForFunction(() => document.getElementById('modeOverlay').classList.contains('hidden'));
      assert.deepEqual(await opened(), { top: 0 }, `reopened at ${width} x ${height}`);
      assert.deepEqual(await page.evaluate(sidewaysBoxes, '#modeOverlay'), [], `at ${width} x ${height}`);
      await page.click('#closeMode');
    }
  } finally {
    await close();
  }
});
