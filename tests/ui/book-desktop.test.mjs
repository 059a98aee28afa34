// The two-page book in the program's own window under Xvfb: the tutor's notes of the shown page
// beside its PDF text, a sticky note under them, and the page geometry of the real window.
import { test } from 'node:test';
import { startBackend, noDisplayReason } from './support/harness.mjs';
import { waitForDebugLine } from './support/app.mjs';
import { inWindow, windowShows, windowStarted } from './support/window.mjs';

const noDisplay = await noDisplayReason();

test('the real window shows the two-page book with the tutor’s notes and a sticky note', { skip: noDisplay }, async () => {
  const backend = await startBackend({ blankWindow: false });
  try {
    await waitForDebugLine(backend, 'app.js loaded');
    // The window's own start has come to rest before the test sets the reader's state over it.
    await windowStarted(backend);
    const sentences = Array.from({ length: 10 }, (_, i) => `Sentence ${i + 1} explains osmosis.`);
    await inWindow(backend, `(async () => {
      runtimeReady = true;
      showWorkspace();
      recentBooksCache = [{ id: 7, title: 'Cells and Water', category: 'Biology', mode: 'plain', page_count: 9, imported_at: '2026-02-01 10:00:00' }];
      currentBook = 7; activeStudyBook = 7; activeStudyMode = 'plain'; activeBookPageCount = 9; activePage = 2;
      visualOpen = true;
      showEl(document.getElementById('visualOverlay'));
      setReaderLayout('book', false);
      cachePages(7, [{ page: 2, text: 'Osmosis is the movement of water across a membrane.' }]);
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
