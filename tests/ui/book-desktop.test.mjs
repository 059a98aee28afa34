// The two-page book in the program's own window under Xvfb: the tutor's notes of the shown page
// beside its PDF text, a sticky note under them, the panel's tabs clicked at the first and the
// smallest window size, and the page geometry of the real window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startBackend, noDisplayReason } from './support/harness.mjs';
import { waitForDebugLine } from './support/app.mjs';
import { clickElement, inWindow, resizeWindow, windowShows, windowStarted } from './support/window.mjs';

const noDisplay = await noDisplayReason();

// The window's page with the reader open on page 2 of a nine-page book in the two-page layout.
const openReaderOnPage2 = `runtimeReady = true;
      showWorkspace();
      recentBooksCache = [{ id: 7, title: 'Cells and Water', category: 'Biology', mode: 'plain', page_count: 9, imported_at: '2026-02-01 10:00:00' }];
      currentBook = 7; activeStudyBook = 7; activeStudyMode = 'plain'; activeBookPageCount = 9; activePage = 2;
      visualOpen = true;
      showEl(document.getElementById('visualOverlay'));
      setReaderLayout('book', false);
      cachePages(7, [{ page: 2, text: 'Osmosis is the movement of water across a membrane.' }]);`;

test('the real window shows the two-page book with the tutor’s notes and a sticky note', { skip: noDisplay }, async () => {
  const backend = await startBackend({ blankWindow: false });
  try {
    await waitForDebugLine(backend, 'app.js loaded');
    // The window's own start has come to rest before the test sets the reader's state over it.
    await windowStarted(backend);
    const sentences = Array.from({ length: 10 }, (_, i) => `Sentence ${i + 1} explains osmosis.`);
    await inWindow(backend, `(async () => {
      ${openReaderOnPage2}
      readPageScript = async (book, page) => [{ page, mode: 'plain', sentences: ${JSON.stringify(sentences)} }];
      renderVisualPages(await pageTexts(7, 2, 2), '');
      notesCapture(7, 2, 4, ${JSON.stringify(sentences[4])});
      await pfRenderPageNotes();
      const record = notesLoad(7);
      addNote(record, { page: 2, si: null, text: 'Ask about turgor.', own: true });
      notesSave(7);
      renderNotes();
      return true;
    })()`);
    await windowShows(backend, `[bookMode(), document.querySelectorAll('#pageNotes li.pn').length,
      document.querySelector('#pageNotes li.pn.is-current .pn-s.now')?.textContent,
      document.querySelectorAll('#myNotesBoard .sticky').length].join('|')`, `true|4|${sentences[4]}|1`, { what: 'the book with its notes and the sticky note' });
  } finally {
    await backend.stop();
  }
});

test('in the real window, back on the Notes tab only what it shows, at 1080 by 760 and at 820 by 620', { skip: noDisplay }, async () => {
  const backend = await startBackend({ blankWindow: false });
  try {
    await waitForDebugLine(backend, 'app.js loaded');
    await windowStarted(backend);
    await inWindow(backend, `(async () => {
      ${openReaderOnPage2}
      renderVisualPages(await pageTexts(7, 2, 2), '');
      renderNotes();
      return true;
    })()`);
    const click = (selector) => clickElement(backend, selector);
    const shown = `(() => {
      const seen = (id) => document.getElementById(id)?.checkVisibility() ?? false;
      return [seen('selectBar'), seen('notesEmpty'), seen('pageNotes'), seen('myNotes'), seen('visualChartHistory'),
        document.querySelector('#mapPane .map-tab.on').dataset.tab].join('|');
    })()`;
    for (const [width, height] of [[1080, 760], [820, 620]]) {
      await resizeWindow(backend, width, height);
      await click('#mapPane .map-tab[data-tab="maps"]');
      await windowShows(backend, shown, 'false|false|false|false|true|maps', { what: `the Concept maps tab at ${width} by ${height}` });
      await click('#mapPane .map-tab[data-tab="notes"]');
      await windowShows(backend, shown, 'false|false|true|true|false|notes', { what: `the Notes tab again at ${width} by ${height}` });
      assert.equal(await inWindow(backend, "document.getElementById('notesSelect').getAttribute('aria-pressed')"), 'false');
    }
  } finally {
    await backend.stop();
  }
});
