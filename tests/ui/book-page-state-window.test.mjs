// The open book's pages in the real program's own window under Xvfb (WebKitGTK, not Chromium), at
// the smallest size it allows, its first size and a large one: left open while the book's narration
// goes on behind it, its saved place, share and estimate follow the pages the runtime reports done.
// The book comes in through the real import; scripts reach the window's page through the test
// build's window_eval control and report through the debug log.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { waitForDebugLine } from './support/app.mjs';
import { studyingAt } from './support/book-state.mjs';
import { noDisplayReason, startBackend } from './support/harness.mjs';
import { writePdf } from './support/pdf.mjs';
import { inWindow, keepShot, resizeWindow, windowShows, windowStarted } from './support/window.mjs';

const noDisplay = await noDisplayReason();
const sizes = [[820, 620], [1080, 760], [1400, 900]];

test('in the window: the open book left open follows its narration behind it', { skip: noDisplay }, async () => {
  const backend = await startBackend({ blankWindow: false });
  try {
    await waitForDebugLine(backend, 'app.js loaded');
    await windowStarted(backend);
    const id = await inWindow(backend, `invoke('import_document', { path: ${JSON.stringify(writePdf(path.join(backend.home, 'Sea Shores.pdf'), [
      ['Waves shape the shore.', 'Sand moves with the tide.'], ['Cliffs wear back slowly.', 'Caves open in soft rock.'],
      ['Spits grow across bays.', 'Dunes form behind beaches.'], ['Marshes gather fine mud.', 'Estuaries mix fresh and salt water.']]))} })`);
    // The library's record of the book's study, as the runtime keeps it.
    const recorded = (narrated, page, sentence, at) => inWindow(backend, `(async () => {
      const snapshot = await invoke('cloud_book_snapshot', { bookId: ${id} });
      await invoke('cloud_merge_book', { bookId: ${id}, snapshot: { ...snapshot, narrated_pages: ${JSON.stringify(narrated)},
        position: { page: ${page}, sentence_index: ${sentence}, updated_at: '${at}' } } });
      return true;
    })()`);
    const place = "document.querySelector('#detailProgress .dp-line')?.textContent ?? null";
    const shown = `({ place: ${place}, eta: document.getElementById('detailEtaText')?.textContent ?? null })`;

    await recorded([1, 2], 3, 0, '2026-03-01 09:00:00');
    await inWindow(backend, `(${studyingAt})(${JSON.stringify({ id, at: 3, pages: 4 })})`);
    await inWindow(backend, `(async () => {
      showEvent({ State: 'Narrating' });
      closeVisual();
      await openBookDetail(findBook(${id}));
      return true;
    })()`);
    await windowShows(backend, place, 'Page 3 of 4 · sentence 1 · 50% done');
    const before = await inWindow(backend, shown);
    await keepShot(backend, 'book-page-before-1080x760');

    // The lesson goes on to the last page, which the runtime reports done with the page before.
    await recorded([1, 2, 3, 4], 4, 1, '2026-03-01 09:30:00');
    await inWindow(backend, `(() => {
      for (const page of [3, 4]) showEvent({ PageDone: { book: ${id}, page } });
      return true;
    })()`);
    await windowShows(backend, place, 'Page 4 of 4 · sentence 2 · 100% done');
    assert.notEqual(before.eta, 'ETA · Done');
    for (const [width, height] of sizes) {
      await resizeWindow(backend, width, height);
      assert.deepEqual(await inWindow(backend, shown), { place: 'Page 4 of 4 · sentence 2 · 100% done', eta: 'ETA · Done' }, `${width} x ${height}`);
      await keepShot(backend, `book-page-after-${width}x${height}`);
    }
  } finally {
    await backend.stop();
  }
});
