// The notes' downloads in the program's own window under Xvfb: the page's download links save
// their file under the suggested name in the user's download folder, never over an existing
// file, and the page stays where it is.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startBackend, noDisplayReason } from './support/harness.mjs';
import { waitUntil, waitForDebugLine } from './support/app.mjs';
import { inWindow, windowStarted } from './support/window.mjs';

const noDisplay = await noDisplayReason();

test('"{title} - notes.md" and "Download notes" land in the download folder, a second copy beside the first', { skip: noDisplay }, async () => {
  const backend = await startBackend({ blankWindow: false });
  try {
    await waitForDebugLine(backend, 'app.js loaded');
    // The window's own start has come to rest: its list of books would otherwise replace the one the
    // test sets.
    await windowStarted(backend);
    const folder = path.join(backend.home, 'Downloads');
    const page = 'brindlemoor://localhost/index.html';
    assert.equal(await inWindow(backend, `(() => {
      recentBooksCache = [{ id: 7, title: 'Cells: <Water>', category: 'Biology', page_count: 9, imported_at: '2026-02-01 10:00:00' }];
      const record = notesLoad(7);
      addNote(record, { page: 2, si: null, text: 'Osmosis moves water.', own: true });
      notesSave(7);
      notesDownloadMd(recentBooksCache[0], groupNotes(7, []), '');
      return location.href;
    })()`), page);
    const first = path.join(folder, 'Cells Water - notes.md');
    await waitUntil(() => fs.existsSync(first) && fs.readFileSync(first, 'utf8').includes('Osmosis'), 'the Markdown file');
    assert.equal(fs.readFileSync(first, 'utf8').split('\n')[0], '# Cells: <Water> — study notes');

    // The study notes' own download, twice: the second copy never replaces the first.
    await inWindow(backend, "(showStudyNotes(recentBooksCache[0], '# Study'), document.querySelector('.study-notes-dialog .btn.ghost').click())");
    const study = path.join(folder, 'Cells Water - study notes.md');
    await waitUntil(() => fs.existsSync(study) && fs.readFileSync(study, 'utf8') === '# Study', 'the study notes file');
    fs.writeFileSync(study, 'edited by the learner');
    assert.equal(await inWindow(backend, "(document.querySelector('.study-notes-dialog .btn.ghost').click(), location.href)"), page);
    const second = path.join(folder, 'Cells Water - study notes (2).md');
    await waitUntil(() => fs.existsSync(second) && fs.readFileSync(second, 'utf8') === '# Study', 'the second copy');
    assert.equal(fs.readFileSync(study, 'utf8'), 'edited by the learner');
    assert.equal(await inWindow(backend, 'location.href'), page);
  } finally {
    await backend.stop();
  }
});
