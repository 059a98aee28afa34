// The library's sidebar and its books, drawn from rows through the page's own functions: the tabs
// (continue studying with its saved places, the history, the notes by book), dates and the order of
// studied books, the "Continue studying" card, the open book's details with the contents chooser,
// and deleting a book: the keys it takes and its dialog.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { holdCalls } from './support/held.mjs';
import { observe, pick, commandsSince, waitUntil } from './support/app.mjs';
import { bookKeys, bookRow, drawLibrary, openLibraryApp } from './support/library.mjs';
import { sharedBackend, sharedPage } from './support/shared-page.mjs';

const backend = sharedBackend();

test('while a deletion runs a second "Delete book" does nothing and Escape keeps the dialog; its failure shows inside it', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const book = bookRow(4, { title: 'Cell Biology' });
    await page.evaluate(drawLibrary, { rows: [book] });
    await page.evaluate((row) => openBookDelete(row), book);
    const dialog = () => page.evaluate(() => {
      const d = document.getElementById('deleteBookDialog');
      return {
        open: d.open, title: document.getElementById('deleteBookTitle').textContent,
        error: document.getElementById('deleteBookError').classList.contains('hidden') ? null : document.getElementById('deleteBookError').textContent,
        disabled: [document.getElementById('confirmDeleteBook').disabled, document.getElementById('cancelDeleteBook').disabled],
        focus: document.activeElement?.id,
      };
    });
    assert.deepEqual(await dialog(), { open: true, title: 'Cell Biology', error: null, disabled: [false, false], focus: 'cancelDeleteBook' });
    // Opening it again while it is open changes nothing.
    await page.evaluate(() => openBookDelete({ id: 5, title: 'Other' }));
    assert.equal((await dialog()).title, 'Cell Biology');

    // The deletion is held on its way until the test has tried the dialog while it runs.
    const held = await holdCalls(page, /delete_book/);
    await backend.control('fail_reply', { command: 'delete_book', error: 'The library is busy.' });
    const mark = (await backend.control('calls')).length;
    await page.click('#confirmDeleteBook');
    await held.arrived();
    assert.deepEqual((await dialog()).disabled, [true, true]);
    await page.click('#confirmDeleteBook', { force: true });
    await page.keyboard.press('Escape');
    assert.equal((await dialog()).open, true);
    await held.release();
    await page.waitForFunction(() => !document.getElementById('deleteBookError').classList.contains('hidden'));
    assert.deepEqual(pick(await dialog(), ['open', 'error', 'disabled']),
      { open: true, error: 'The library is busy.', disabled: [false, false] });
    assert.deepEqual((await commandsSince(backend, mark)).filter((name) => name === 'delete_book'), ['delete_book']);
    await page.keyboard.press('Escape');
    assert.equal((await dialog()).open, false);
  } finally {
    await close();
  }
});

// The library card's heading, hint and which tab and pane show. Runs in the page.
function tabView() {
  const shown = (id) => !document.getElementById(id).classList.contains('hidden');
  return {
    heading: document.getElementById('libraryPanelHeading').textContent,
    hint: document.getElementById('libraryHint').textContent,
    tabs: ['libraryTab', 'continuingTab', 'historyTab', 'notesTab'].filter((id) => document.getElementById(id).getAttribute('aria-selected') === 'true'),
    panes: ['libraryPane', 'continuingPane', 'historyPane', 'notesPane'].filter(shown),
    importButton: shown('importButton'),
  };
}

test('the sidebar tabs: continue studying with its saved places, the history, the notes by book', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const studied = Array.from({ length: 14 }, (_, i) => bookRow(i + 1, {
      title: `Book ${String(i + 1).padStart(2, '0')}`, category: i === 0 ? 'Biology' : '', mode: i === 0 ? 'plain' : null,
      page_count: 100, last_studied_at: `2026-02-${String(i + 1).padStart(2, '0')} 08:00:00`,
    }));
    await page.evaluate(drawLibrary, { rows: studied });
    await page.click('#continuingTab');
    await page.waitForFunction(() => document.querySelector('#continuingList .continuing-item'));
    assert.deepEqual(await page.evaluate(tabView), { heading: 'Continue studying', hint: 'Pick up each book where you left off.',
      tabs: ['continuingTab'], panes: ['continuingPane'], importButton: false });
    const continuing = () => page.evaluate(() => ({
      rows: [...document.querySelectorAll('#continuingList .continuing-item')].map((item) => [
        item.querySelector('.ci-badge')?.textContent ?? null, item.querySelector('.ci-title').textContent,
        item.querySelector('.ci-meta').textContent, item.querySelector('button').textContent]),
      more: document.getElementById('continuingMore').classList.contains('hidden') ? null : document.getElementById('continuingMore').textContent,
    }));
    const first = await continuing();
    assert.equal(first.rows.length, 12);
    assert.deepEqual(first.rows[0], ['LAST STUDIED', 'Book 14', 'Starting place · 0% complete · Last studied 14 Feb 2026', 'Resume']);
    assert.deepEqual(first.rows[11], [null, 'Book 03', 'Starting place · 0% complete · Last studied 3 Feb 2026', 'Resume']);
    assert.equal(first.more, 'Show more books (2 remaining)');
    await page.click('#continuingMore');
    await page.waitForFunction(() => document.getElementById('continuingMore').classList.contains('hidden'));
    assert.deepEqual((await continuing()).rows.at(-1), [null, 'Book 01', 'Biology · Simple explanations · Starting place · 0% complete · Last studied 1 Feb 2026', 'Resume']);
    // A failed resume is a toast, and the watch of its start ends with it; the book was asked for
    // at its saved place.
    await backend.control('fail_reply', { command: 'open_book', error: 'The book could not be opened.' });
    await page.evaluate(() => {
      studyPending = { page: null, at: Date.now(), title: 'Book 14', cachedPlayback: false };
      showActivity('Getting your study ready…');
    });
    const mark = (await backend.control('calls')).length;
    await page.click('#continuingList .continuing-item button');
    await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('Could not open book'));
    assert.deepEqual(pick(await page.evaluate(observe), ['toast', 'badge']), { toast: 'Could not open book: The book could not be opened.', badge: null });
    assert.equal(await page.evaluate(() => studyPending), null);
    const opened = (await backend.control('calls', { arguments: true })).slice(mark).filter((call) => call.name === 'open_book');
    assert.deepEqual(opened.map((call) => call.args), [{ bookId: 14, startPage: null, endPage: null }]);

    // The tab loads the back end's history and draws it; the rows below are drawn after that.
    await page.evaluate(() => {
      window.historyLoaded = new Promise((resolve) => {
        const draw = drawHistory;
        drawHistory = (entries) => { // eslint-disable-line no-global-assign
          drawHistory = draw; // eslint-disable-line no-global-assign
          draw(entries);
          resolve();
        };
      });
    });
    await page.click('#historyTab');
    assert.deepEqual(await page.evaluate(tabView), { heading: 'Study history', hint: 'Every finished session, newest first.',
      tabs: ['historyTab'], panes: ['historyPane'], importButton: false });
    const history = await page.evaluate(async () => {
      await window.historyLoaded;
      drawHistory([
        { book_id: 2, title: 'Book 02', category: 'Biology', start_page: 4, end_page: 9, summary: 'Cells and their parts.', completed_at: '2026-02-27 18:00:00' },
        // A session of one page names that page.
        { book_id: 99, title: 'A deleted book', category: '', start_page: 1, end_page: 1, summary: 'Gone.', completed_at: '2026-02-26 18:00:00' },
      ]);
      return [...document.querySelectorAll('#recentHistory .history-card')].map((card) => [card.querySelector('.hc-title').textContent,
        card.querySelector('.hc-meta').textContent, card.querySelector('.hc-summary').textContent]);
    });
    assert.deepEqual(history, [['Book 02', 'Biology · 27 Feb 2026 · pages 4–9', 'Cells and their parts.'], ['A deleted book', '26 Feb 2026 · page 1', 'Gone.']]);
    // The deleted book's entry reloads the list once and then does nothing.
    const before = (await backend.control('calls')).length;
    await page.click('#recentHistory li:nth-child(2) .history-card');
    await waitUntil(async () => (await commandsSince(backend, before)).includes('recent_books'), 'the reload of the list');
    assert.equal(await page.isVisible('#detailOverlay'), false);
    await page.evaluate(() => drawHistory([]));
    assert.equal(await page.textContent('#recentHistory'), 'Finished study sessions appear here with a short recap of what you covered.');

    // The reload above brought the back end's own list; the notes are listed for these books.
    await page.evaluate(drawLibrary, { rows: studied });

    await page.evaluate(() => {
      localStorage.setItem('quillstead.notes.3', JSON.stringify({ v: 1, notes: [{ text: 'a' }, { text: 'b', deleted: true }] }));
      localStorage.setItem('quillstead.notes.2', JSON.stringify({ v: 1, notes: [{ text: 'a' }, { text: 'b' }] }));
      localStorage.setItem('quillstead.notes.4', JSON.stringify({ v: 1, notes: [{ text: 'gone', deleted: true }] }));
      localStorage.setItem('quillstead.notes.5', 'not a notebook');
    });
    await page.click('#notesTab');
    assert.deepEqual(await page.evaluate(tabView), { heading: 'Notes', hint: 'Choose a book to see its notes.', tabs: ['notesTab'],
      panes: ['notesPane'], importButton: false });
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#notesPane .notes-book')].map((b) => b.textContent)),
      ['Book 02 · 2 notes', 'Book 03 · 1 note']);
    await page.click('#notesPane .notes-book');
    assert.equal(await page.textContent('#detailHeading'), 'Book 02');
    await page.keyboard.press('Escape');
    // The notebooks kept in memory go with the stored ones, as deleting the local data does.
    await page.evaluate(() => {
      localStorage.clear();
      notesForgetAll();
    });
    await page.click('#notesTab');
    assert.equal(await page.textContent('#notesPane'), 'Your notes will appear here by book.');
    await page.click('#libraryTab');
    assert.deepEqual(await page.evaluate(tabView), { heading: 'Library', hint: 'Hover a book to see it, click to open it.',
      tabs: ['libraryTab'], panes: ['libraryPane'], importButton: true });
  } finally {
    await close();
  }
});

test('the open book shows its details at once; "Choose a section" opens the chooser, whose Back returns to the book', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const book = bookRow(7, { title: 'Organic Chemistry', category: 'Chemistry', mode: 'quiz', page_count: 410, last_studied_at: '2026-02-27 08:00:00',
      overview: 'Carbon compounds and their reactions.\nKey ideas\n- Carbon forms four bonds' });
    await page.evaluate(drawLibrary, { rows: [book] });
    await page.click('.spine[data-book-id="7"]');
    // The book lifts off its shelf and opens.
    await page.waitForFunction(() => document.getElementById('detailOverlay').dataset.phase === 'open');
    const detail = await page.evaluate(() => ({
      phase: document.getElementById('detailOverlay').dataset.phase,
      heading: document.getElementById('detailHeading').textContent,
      tip: document.getElementById('detailHeading').title,
      eyebrow: document.getElementById('detailEyebrow').textContent,
      meta: document.getElementById('detailMeta').textContent,
      cover: document.querySelector('#detailCover .cv-title').textContent,
      fields: [document.getElementById('detailTitle').value, document.getElementById('detailCategory').value],
      brief: document.getElementById('detailSummary').textContent,
      whole: document.getElementById('tocWholeMeta').textContent,
      focus: document.activeElement.id,
    }));
    // The details show at once; the outline, the saved place and the history follow from the back end.
    assert.deepEqual(detail, {
      phase: 'open', heading: 'Organic Chemistry', tip: 'Organic Chemistry', eyebrow: 'Chemistry',
      meta: '410 pages · last studied 27 Feb 2026 · Simple explanations', cover: 'Organic Chemistry',
      fields: ['Organic Chemistry', 'Chemistry'], brief: 'Carbon compounds and their reactions.Carbon forms four bonds',
      whole: 'All 410 pages, in order', focus: 'resumeStudy',
    });
    await page.click('#detailMore');
    await page.click('#editDetailToggle');
    await page.fill('#detailTitle', 'Organic Chemistry II');
    await backend.control('fail_reply', { command: 'save_book_metadata', error: 'The title could not be saved.' });
    await page.click('#saveDetail');
    // The start's own toast may still be showing: the failure's is the one waited for.
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'The title could not be saved.');
    assert.deepEqual([(await page.evaluate(observe)).toast, await page.isVisible('#editPanel')], ['The title could not be saved.', true]);
    await page.click('#cancelEdit');
    await page.clock.fastForward(4000);

    // The outline is held back, so the chooser is seen while it loads.
    const outline = await holdCalls(page, /book_sections/, { first: 1 });
    await page.click('#studyAgain');
    await outline.arrived();
    const chooser = await page.evaluate(() => ({
      shown: !document.getElementById('sectionOverlay').classList.contains('hidden'),
      stage: document.getElementById('detailOverlay').dataset.phase,
      heading: document.getElementById('sectionHeading').textContent,
      summary: document.getElementById('sectionSummary').textContent,
      whole: document.getElementById('wholeBookMeta').textContent,
      style: [chosenMode, activeStudyMode, currentBook],
    }));
    assert.deepEqual(chooser, { shown: true, stage: 'hidden', heading: 'How would you like to study?', summary: 'Loading contents…',
      whole: 'All 410 pages, in order', style: ['plain', 'plain', 7] });
    await outline.release();
    await page.click('#closeSection');
    await page.waitForFunction(() => document.getElementById('detailOverlay').dataset.phase === 'open');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('sectionOverlay').classList.contains('hidden'),
      document.getElementById('detailOverlay').dataset.phase, document.getElementById('statusText').textContent]), [true, 'open', 'Ready']);
    // The focus is back on the button that opened the chooser.
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'studyAgain');
    assert.equal((await page.evaluate(observe)).toast, null);
    // From the library the chooser's Cancel goes back to the shelf with a word that the book is kept.
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.getElementById('detailOverlay').dataset.phase === 'hidden');
    await page.evaluate(() => showSectionChooser(7));
    await page.click('#cancelSection');
    assert.equal((await page.evaluate(observe)).toast, 'Document saved in your library.');
    assert.equal(await page.evaluate(() => document.getElementById('detailOverlay').dataset.phase), 'hidden');
  } finally {
    await close();
  }
});

// ---- Dates, the "Continue studying" card and a deletion's keys, on the shared page -------------

// One page serves the cases that read what the page's functions answer or draw from rows, with the
// page's clock left running and no answer of the back end changed. It opens after the cases that
// read the back end's log of calls, which is one for every page open on it.
const readPage = sharedPage(() => openLibraryApp(backend));

test('dates read as the learner reads them, and studied books come most recent first', async () => {
  const { page } = await readPage();
  const dates = await page.evaluate(() => [
    formatDate('2026-03-01 23:30:00'), formatDate('2026-03-01T10:00:00Z'), formatDate(null), formatDate('someday soon'),
    studyActivityTime('2026-03-01 10:00:00'), studyActivityTime('2026-03-01T15:30:00+05:30'), studyActivityTime('never'),
  ]);
  assert.deepEqual(dates, ['1 Mar 2026', '1 Mar 2026', 'Not studied yet', 'someday so', Date.UTC(2026, 2, 1, 10), Date.UTC(2026, 2, 1, 10), 0]);
  const order = await page.evaluate(() => {
    recentBooksCache = [
      { id: 1, title: 'A', last_studied_at: '2026-02-20 08:00:00' },
      { id: 2, title: 'B', last_studied_at: null },
      { id: 3, title: 'C', last_studied_at: '2026-02-27 08:00:00' },
      { id: 4, title: 'D', last_studied_at: '2026-02-27 08:00:00' },
      { id: 5, title: 'E', last_studied_at: 'unreadable' },
    ];
    return studiedBooksInOrder().map((book) => book.title);
  });
  assert.deepEqual(order, ['D', 'C', 'A', 'E']);
});

test('the "Continue studying" card offers the last studied book, without a saved place when none can be read', async () => {
  const { page } = await readPage();
  await page.evaluate(drawLibrary, { rows: [
    bookRow(1, { title: 'Cell Biology', category: 'Biology', page_count: 120, last_studied_at: '2026-02-20 08:00:00' }),
    bookRow(2, { title: 'Organic Chemistry', category: 'Chemistry', mode: 'exam', page_count: 80, last_studied_at: '2026-02-28 08:00:00' }),
    bookRow(3, { title: 'Algebra' }),
  ] });
  await page.waitForFunction(() => !document.getElementById('continueCard').classList.contains('hidden'));
  // The navigation script then writes the narrated share (none can be read here) as "{p}% complete".
  await page.waitForFunction(() => document.querySelector('#continueCard .cc-pct')?.textContent.endsWith('complete'));
  const card = await page.evaluate(() => {
    const c = document.getElementById('continueCard');
    return {
      book: c.dataset.bookId,
      eyebrow: c.querySelector('.eyebrow').textContent,
      title: c.querySelector('.cc-title').textContent,
      meta: c.querySelector('.cc-meta').textContent,
      buttons: [...c.querySelectorAll('button')].map((b) => b.textContent),
      pct: c.querySelector('.cc-pct').textContent,
    };
  });
  assert.deepEqual(card, {
    book: '2', eyebrow: 'Continue studying', title: 'Organic Chemistry',
    meta: 'Chemistry · Exam revision · narrated · 80 pages · last studied 28 Feb 2026',
    buttons: ['Resume where you left off', 'Open book'], pct: '0% complete',
  });
  await page.evaluate(drawLibrary, { rows: [bookRow(3, { title: 'Algebra' })] });
  await page.waitForFunction(() => document.getElementById('continueCard').classList.contains('hidden'));
  assert.equal(await page.evaluate(() => document.getElementById('continueCard').dataset.bookId), undefined);
});

test('a deleted book leaves none of its keys, while other books keep theirs, even one whose id begins with the same digits', async () => {
  const { page } = await readPage();
  for (const scope of ['', 'account.6b1f0c9e-2d4a-4c1e-9f3b-1a2b3c4d5e6f']) {
    const other = 'account.0a0a0a0a-0000-4000-8000-000000000000';
    const gone = bookKeys(4, scope);
    const kept = [...bookKeys(41, scope), ...bookKeys(14, scope), ...bookKeys(4, other), 'quillstead.shelves', 'quillstead.theme'];
    const left = await page.evaluate(({ seed, scope: s }) => {
      localStorage.clear();
      for (const key of seed) localStorage.setItem(key, '1');
      activeLibraryScope = s;
      notesForget(4);
      forgetBookKeys(4);
      activeLibraryScope = '';
      return Object.keys(localStorage).sort();
    }, { seed: [...gone, ...kept], scope });
    assert.deepEqual(left, [...kept].sort(), scope || 'the pre-account library');
  }
});
