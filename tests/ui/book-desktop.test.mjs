// The two-page book in the program's own window under Xvfb: the tutor's notes of the shown page
// beside its PDF text, a sticky note under them, and the page geometry of the real window.
import { test } from 'node:test';
import { startBackend, startXvfb } from './support/harness.mjs';
import { waitForDebugLine } from './support/app.mjs';

let noDisplay = false;
try {
  const probe = await startXvfb();
  probe.stop();
} catch (err) {
  noDisplay = `no X server can start here: ${err.message}`;
}

const inWindow = (backend, tag, script) =>
  backend.control('window_eval', {
    script: `(async () => ${script})().then((v) => String(v), (e) => 'failed: ' + e)
      .then((v) => window.__BRINDLEMOOR__.core.invoke('debug_log', { msg: ${JSON.stringify(tag)} + ' ' + v }));`,
  });

test('the real window shows the two-page book with the tutor’s notes and a sticky note', { skip: noDisplay }, async () => {
  const backend = await startBackend({ blankWindow: false });
  try {
    await waitForDebugLine(backend, 'app.js loaded');
    const sentences = Array.from({ length: 10 }, (_, i) => `Sentence ${i + 1} explains osmosis.`);
    await inWindow(backend, 'book:', `(async () => {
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
      await new Promise((r) => setTimeout(r, 300));
      return [bookMode(), document.querySelectorAll('#pageNotes li.pn').length,
        document.querySelector('#pageNotes li.pn.is-current .pn-s.now')?.textContent,
        document.querySelectorAll('#myNotesBoard .sticky').length].join('|');
    })()`);
    await waitForDebugLine(backend, `book: true|4|${sentences[4]}|1`);
  } finally {
    await backend.stop();
  }
});
