// The library and import views: the shelf drawn from the library list, the import with its banner,
// the events that follow an import, the contents chooser and the open book's contents, and
// deleting a book with its keys. Where the study runtime is not there yet the test draws from rows
// through the page's own functions; the whole road through the real commands waits for it
// (`waitsForRuntime`).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startBackend } from './support/harness.mjs';
import { openApp, observe, pick, commandsSince, waitsForRuntime, waitsForNarration, waitUntil } from './support/app.mjs';
import { bookRow, drawLibrary, keepSuggestedTitle, openLibraryApp, shelfView, showReaderOn } from './support/library.mjs';

let backend;

before(async () => {
  backend = await startBackend();
});

after(async () => {
  await backend?.stop();
});

const rows = (n, over = () => ({})) => Array.from({ length: n }, (_, i) => bookRow(i + 1, over(i + 1)));
const biology = [
  bookRow(1, { title: 'Cell Biology', category: 'Biology' }),
  bookRow(2, { title: 'Organic Chemistry', category: 'Chemistry' }),
  bookRow(3, { title: 'Plant Biology', category: 'Biology' }),
];

// Each case: the library list, the search text and category, what the shelf shows, and what it
// shows after `then` (a click) when given.
const shelfCases = [
  {
    name: '61 matching books show 60 spines and "Show next"; it draws the 61st',
    library: { rows: rows(61), query: 'book' },
    expect: { count: '61', shelfTitle: 'Search results · all shelves', shelfCount: '61 of 61 books', more: 'Show next 1 · 60 of 61', intent: null,
      importSpine: 'Import another book', spines: rows(60).map((b) => b.title) },
    then: { click: '#libraryMore', expect: { more: null, spines: rows(61).map((b) => b.title) } },
  },
  {
    name: 'a search without a match offers "Clear search", which brings the shelves back',
    library: { rows: biology, query: 'Zoology' },
    expect: {
      shelfTitle: 'Search results · all shelves', shelfCount: '0 of 3 books', spines: [], importSpine: 'Import a book', more: null,
      intent: { heading: 'No books match “Zoology”', text: 'Check the spelling or try fewer words. Search looks at book titles and subjects.',
        noMatch: true, clear: 'Clear search' },
    },
    then: { click: '.no-match button', expect: { shelfTitle: null, spines: [], shelves: ['Study materials: Cell Biology, Organic Chemistry, Plant Biology'] } },
  },
  {
    name: 'a search looks at titles and subjects, whatever the case',
    library: { rows: biology, query: '  bioLOGY ' },
    expect: { shelfTitle: 'Search results · all shelves', shelfCount: '2 of 3 books', spines: ['Cell Biology', 'Plant Biology'], intent: null },
  },
  {
    name: 'a collection shows its books under its name',
    library: { rows: biology, category: 'Biology' },
    expect: { shelfTitle: 'Biology', shelfCount: '2 of 3 books', spines: ['Cell Biology', 'Plant Biology'], intent: null, shelves: [] },
  },
  {
    name: 'without a search or a collection the shelves take the plain list\'s place',
    library: { rows: rows(2) },
    expect: { count: '2', hint: 'Drag books between shelves. Right-click or long-press a book to rename or move it.', shelfTitle: null,
      spines: [], importSpine: null, intent: null, more: null, shelves: ['Study materials: Book 1, Book 2'] },
  },
  {
    name: 'an empty library is a shelf ready for its first book',
    library: { rows: [] },
    expect: { count: '', hint: '', shelfTitle: null, shelfCount: '', spines: [], more: null, intent: null,
      empty: 'Your shelf is ready for its first book', importSpine: 'Import your first book', shelves: [] },
  },
];

test('the shelf shows the matching books 60 at a time, with the notes the Part asks for', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    for (const c of shelfCases) {
      await page.evaluate(drawLibrary, c.library);
      const view = await page.evaluate(shelfView);
      assert.deepEqual(pick(view, Object.keys(c.expect)), c.expect, c.name);
      if (c.then) {
        await page.click(c.then.click);
        assert.deepEqual(pick(await page.evaluate(shelfView), Object.keys(c.then.expect)), c.then.expect, `${c.name}, then`);
      }
    }
  } finally {
    await close();
  }
});

test('a collection with no books shows "No books in this collection" without "Clear search"', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(drawLibrary, { rows: biology });
    // The collection was chosen before its last book left it.
    await page.evaluate(() => {
      const select = document.getElementById('libraryCategory');
      select.append(new Option('Law', 'Law'));
      select.value = 'Law';
      select.dispatchEvent(new Event('change'));
    });
    assert.deepEqual(pick(await page.evaluate(shelfView), ['shelfTitle', 'shelfCount', 'spines', 'intent', 'importSpine']), {
      shelfTitle: 'Law', shelfCount: '0 of 3 books', spines: [], importSpine: 'Import a book',
      intent: { heading: 'No books in this collection', text: 'Pick another collection on the left.', noMatch: true, clear: null },
    });
  } finally {
    await close();
  }
});

test('the sidebar lists the shelves where the collections were; a category filter still narrows the list', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(drawLibrary, { rows: biology });
    const nav = () => page.evaluate(() => ({
      heading: document.getElementById('collectionsHeading').textContent,
      items: [...document.querySelectorAll('#collectionNav .nav-item')].map((item) =>
        [item.querySelector('.nav-name').textContent, item.querySelector('.count')?.textContent].filter(Boolean).join(' ')),
    }));
    assert.deepEqual(await nav(), { heading: 'Shelves', items: ['Study materials 3', 'New shelf'] });
    await page.evaluate(drawLibrary, { rows: biology, category: 'Chemistry' });
    assert.deepEqual((await page.evaluate(shelfView)).spines, ['Organic Chemistry']);
    await page.evaluate(() => { document.getElementById('libraryCategory').value = ''; });
    await page.evaluate(drawLibrary, { rows: biology });
    assert.deepEqual((await page.evaluate(shelfView)).shelves, ['Study materials: Cell Biology, Organic Chemistry, Plant Biology']);
    await page.evaluate(drawLibrary, { rows: [] });
    assert.equal(await page.textContent('#collectionNav'), 'Your shelves appear here once you add a book.');
  } finally {
    await close();
  }
});

const markup = '<img src="x" onerror="window.ran=1"><b>Cells</b>';

test('titles, categories, section titles, summaries and the search text are shown as text, never as markup', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const book = { id: 9, title: markup, category: markup, page_count: 12, imported_at: '2026-02-01 10:00:00', last_studied_at: null };
    await page.evaluate(drawLibrary, { rows: [book] });
    const shown = await page.evaluate(({ text, book }) => {
      drawHistory([{ book_id: 9, title: text, category: text, start_page: 1, end_page: 2, summary: text, completed_at: '2026-03-01 10:00:00' }]);
      drawSectionChoices([{ kind: 'chapter', title: text, start_page: 1, end_page: 3 }], 12);
      drawContents(book, [{ kind: 'chapter', title: text, start_page: 1, end_page: 3 }], 2);
      const spine = document.querySelector('#shelves .spine[data-book-id]');
      const texts = {
        spine: spine.querySelector('.sp-title').textContent,
        tip: spine.querySelector('.spine-tip b').textContent,
        tipMeta: spine.querySelector('.st-meta').textContent,
        label: spine.getAttribute('aria-label'),
        history: document.querySelector('.history-card .hc-summary').textContent,
        choice: document.querySelector('.section-choice .oi-title').textContent,
        toc: document.querySelector('.toc-row .tr-title').firstChild.textContent,
      };
      document.getElementById('librarySearch').value = `${text}<i>no such book</i>`;
      renderLibraryBooks();
      texts.noMatch = document.querySelector('.no-match h3').textContent;
      const hosts = ['recentBooks', 'recentHistory', 'sectionChoices', 'detailOutline'];
      texts.elements = hosts.flatMap((id) => [...document.getElementById(id).querySelectorAll('img, b:not(.st-title)')]).length;
      return texts;
    }, { text: markup, book });
    assert.deepEqual(shown, {
      spine: markup, tip: markup, tipMeta: `${markup} · 12 pages`, label: `${markup}, ${markup}, 12 pages. Open book.`,
      history: markup, choice: markup, toc: `Chapter: ${markup}`, noMatch: `No books match “${markup}<i>no such book</i>”`,
      elements: 0,
    });
    assert.equal(await page.evaluate(() => window.ran), undefined);
  } finally {
    await close();
  }
});

test('the import banner: its texts and icon, the close 700 ms after finishing, and nothing when it is hidden', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const banner = () => page.evaluate(() => {
      const el = document.getElementById('importOverlay');
      return {
        shown: !el.classList.contains('hidden'), closing: el.classList.contains('is-closing'),
        title: document.getElementById('importBannerTitle').textContent, sub: document.getElementById('importBannerSub').textContent,
        icon: document.getElementById('importBannerIcon').firstElementChild?.className ?? null,
      };
    });
    await page.evaluate(() => showImportBanner());
    assert.deepEqual(await banner(), { shown: true, closing: false, title: 'Importing document…', sub: 'Extracting pages and headings…',
      icon: 'import-banner-spinner' });
    await page.evaluate(() => updateImportBanner(null, 'Extracting pages, text, and chapter headings…'));
    assert.deepEqual(pick(await banner(), ['title', 'sub']), { title: 'Importing document…', sub: 'Extracting pages, text, and chapter headings…' });
    await page.evaluate(() => finishImportBanner());
    assert.deepEqual(await banner(), { shown: true, closing: false, title: 'Document imported!', sub: 'Opening…', icon: 'import-banner-check' });
    await page.clock.fastForward(700);
    assert.deepEqual(pick(await banner(), ['shown', 'closing']), { shown: true, closing: true });
    await page.clock.fastForward(240);
    assert.deepEqual(pick(await banner(), ['shown', 'closing']), { shown: false, closing: false });
    await page.evaluate(() => finishImportBanner('Document imported!', 'Opening “Cells”…'));
    assert.equal((await banner()).shown, false);
    // A new import cancels the close of the last one.
    await page.evaluate(() => {
      showImportBanner();
      finishImportBanner();
      showImportBanner('Importing document…', 'Reading pages…');
    });
    await page.clock.fastForward(2000);
    assert.deepEqual(pick(await banner(), ['shown', 'closing', 'sub']), { shown: true, closing: false, sub: 'Reading pages…' });
    await page.evaluate(() => hideImportBanner());
    assert.equal((await banner()).shown, false);
  } finally {
    await close();
  }
});

test('a failing file dialog shows "Could not import document" with the text less "Error:", hides after 3.2 s and restores the status', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(() => {
      showWorkspace();
      setStatus('Ready', true);
    });
    await backend.control('fail_reply', { command: 'choose_document', error: 'error:   The file dialog could not open.' });
    // The page's clock stands still from here, so the banner's 3.2 s are counted exactly.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    await page.click('#importButton');
    await page.waitForFunction(() => document.getElementById('importBannerTitle').textContent === 'Could not import document');
    const shown = await page.evaluate(() => ({
      sub: document.getElementById('importBannerSub').textContent,
      icon: document.getElementById('importBannerIcon').firstElementChild.className,
      badge: !document.getElementById('activityProgress').classList.contains('hidden'),
    }));
    assert.deepEqual(shown, { sub: 'The file dialog could not open.', icon: 'import-banner-err', badge: false });
    assert.deepEqual(pick(await page.evaluate(observe), ['toast', 'status', 'statusReady']),
      { toast: 'The file dialog could not open.', status: 'Ready', statusReady: true });
    await page.clock.runFor(3100);
    assert.equal(await page.isVisible('#importOverlay'), true);
    await page.clock.runFor(100);
    assert.equal(await page.isVisible('#importOverlay'), false);
  } finally {
    await close();
  }
});

test('"book:ocr-progress" shows the recognition for the book being read and nothing for another', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(showReaderOn, 7);
    const status = () => page.textContent('#visualStatus');
    const emit = (payload) => backend.control('emit', { event: 'book:ocr-progress', payload });
    await emit({ bookId: 7, done: 1, total: 3 });
    await page.waitForFunction(() => document.getElementById('visualStatus').textContent !== '');
    assert.equal(await status(), 'Recognizing scanned pages (1/3)…');
    // Another book, a missing total and a browsing learner change nothing; the last event, which
    // arrives after them on the same stream, shows that they were handled.
    await emit({ bookId: 8, done: 2, total: 3 });
    await emit({ bookId: 7, done: 2 });
    await page.evaluate(() => { pagesUi.browsing = true; });
    await emit({ bookId: 7, done: 2, total: 3 });
    await page.evaluate(() => { pagesUi.browsing = false; });
    await emit({ bookId: 7, done: 3, total: 3 });
    await page.waitForFunction(() => document.getElementById('visualStatus').textContent === 'Page recognition complete.');
  } finally {
    await close();
  }
});

test('the events of an import wait for the runtime: "outline:ready" before it reads no outline', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const mark = (await backend.control('calls')).length;
    // Any toast of the start has run out.
    await page.clock.fastForward(4000);
    await page.evaluate(() => {
      runtimeReady = false;
      currentBook = 5;
    });
    await backend.control('emit', { event: 'outline:ready', payload: 5 });
    await backend.control('emit', { event: 'book:ocr-progress', payload: { bookId: 5, done: 1, total: 2 } });
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));
    assert.deepEqual((await commandsSince(backend, mark)).filter((name) => name === 'book_sections'), []);
    assert.equal((await page.evaluate(observe)).toast, null);
  } finally {
    await close();
  }
});

test('"outline:ready" for the current book toasts that its outline is ready', { skip: waitsForRuntime }, async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.waitForFunction(() => document.getElementById('statusText').textContent === 'Ready');
    await page.clock.fastForward(4000);
    await page.evaluate(() => { currentBook = 5; });
    await backend.control('emit', { event: 'outline:ready', payload: 5 });
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'Your book’s chapter outline is ready.');
  } finally {
    await close();
  }
});

const sectionsOf = (spec) => spec.flatMap(([kind, n]) => Array.from({ length: n }, (_, i) => ({ kind, title: `${kind} ${i + 1}`, start_page: 1, end_page: 2 })));

test('the contents chooser counts the outline by kind, in the order the kinds first occur', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const cases = [
      [[['chapter', 3], ['unit', 1]], 'This document has 3 chapters, 1 unit. Choose a unit or chapter, or study the whole document.'],
      [[['Topic', 2], ['lesson', 1], ['module', 2], ['part', 1]],
        'This document has 2 topics, 1 lesson, 2 modules, 1 part. Choose a unit or chapter, or study the whole document.'],
      [[], 'No unit or chapter headings were detected. You can study the full document.'],
    ];
    for (const [spec, text] of cases) {
      assert.equal(await page.evaluate((sections) => describeSections(sections), sectionsOf(spec)), text);
    }
    const choices = await page.evaluate(() => {
      drawSectionChoices([
        { kind: 'unit', title: 'unit 1 Living world', start_page: 1, end_page: 30 },
        { kind: 'chapter', title: 'Cells', start_page: 3, end_page: 12 },
      ], 60);
      return [...document.querySelectorAll('#sectionChoices .section-choice')].map((choice) => ({
        unit: choice.classList.contains('is-unit'),
        kind: choice.querySelector('.oi-kind').textContent,
        title: choice.querySelector('.oi-title').textContent,
        pages: choice.querySelector('.oi-pages').textContent,
        range: [choice.querySelector('.or-fill').style.left, choice.querySelector('.or-fill').style.width],
      }));
    });
    assert.deepEqual(choices, [
      { unit: true, kind: 'unit', title: 'Unit 1 Living world', pages: 'pp. 1–30', range: ['0%', '50%'] },
      { unit: false, kind: 'chapter', title: 'Cells', pages: 'pp. 3–12', range: ['3.33333%', '16.6667%'] },
    ]);
  } finally {
    await close();
  }
});

test('the open book lists the major sections alone only when lessons would crowd them out, and marks the shortest section of the saved page', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const cases = [
      [[['unit', 10], ['lesson', 40]], 10],
      [[['unit', 10], ['lesson', 12]], 22],
      [[['unit', 10], ['Lesson', 13]], 10],
      [[['unit', 7], ['lesson', 40]], 47],
    ];
    for (const [spec, shown] of cases) {
      assert.equal(await page.evaluate((sections) => tocSections(sections).length, sectionsOf(spec)), shown, JSON.stringify(spec));
    }
    const rows = await page.evaluate(() => {
      drawContents({ id: 3, page_count: 90 }, [
        { kind: 'unit', title: 'Unit 1: Plants', start_page: 1, end_page: 40 },
        { kind: 'chapter', title: 'Leaves', start_page: 10, end_page: 25 },
        { kind: 'lesson', title: 'Stomata', start_page: 18, end_page: 21 },
        { kind: 'chapter', title: 'Roots', start_page: 26, end_page: 40 },
      ], 20);
      return {
        summary: document.getElementById('detailOutlineSummary').textContent,
        rows: [...document.querySelectorAll('#detailOutline .toc-row')].map((row) => [
          row.getAttribute('aria-label'), row.querySelector('.tr-pp').textContent, row.querySelector('.tr-here')?.textContent ?? null,
          row.getAttribute('aria-current'),
        ]),
      };
    });
    assert.deepEqual(rows, {
      summary: '1 unit · 2 chapters · 1 lesson',
      rows: [
        ['Unit 1: Plants, pages 1 to 40', '1–40', null, null],
        ['Chapter: Leaves, pages 10 to 25', '10–25', null, null],
        ['Lesson: Stomata, pages 18 to 21, your saved place', '18–21', 'You are here', 'true'],
        ['Chapter: Roots, pages 26 to 40', '26–40', null, null],
      ],
    });
    const none = await page.evaluate(() => {
      drawContents({ id: 3, page_count: 90 }, [], 0);
      return [document.getElementById('detailOutlineSummary').textContent, document.getElementById('detailOutline').textContent];
    });
    assert.deepEqual(none, ['No headings found', 'No unit or chapter headings were detected in these 90 pages. Study the whole book above.']);
  } finally {
    await close();
  }
});

test('dates read as the learner reads them, and studied books come most recent first', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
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
  } finally {
    await close();
  }
});

test('the "Continue studying" card offers the last studied book, without a saved place when none can be read', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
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
  } finally {
    await close();
  }
});

// Every key of one book that a deletion must take, and the keys of other books that must stay.
function bookKeys(id, scope) {
  const key = (name) => (scope ? `${scope}:${name}` : name);
  const families = ['trail', 'book-type', 'book-look', 'ui-mode', 'visual-charts', 'quiz-history', 'interview-history',
    'interview-active', 'interview-profile', 'plan', 'story-music', 'notes'];
  return [
    ...families.map((family) => key(`quillstead.${family}.${id}`)),
    key(`quillstead.book-type.${id}.user`),
    key(`quillstead.exercise.${id}.12.1`),
    key(`quillstead.exercise.${id}.3.2`),
  ];
}

test('a deleted book leaves none of its keys, while other books keep theirs, even one whose id begins with the same digits', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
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
  } finally {
    await close();
  }
});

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

    await backend.control('delay_reply', { command: 'delete_book', ms: 1500 });
    await backend.control('fail_reply', { command: 'delete_book', error: 'The library is busy.' });
    const mark = (await backend.control('calls')).length;
    await page.click('#confirmDeleteBook');
    assert.deepEqual((await dialog()).disabled, [true, true]);
    await page.click('#confirmDeleteBook', { force: true });
    await page.keyboard.press('Escape');
    assert.equal((await dialog()).open, true);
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

    await page.click('#historyTab');
    assert.deepEqual(await page.evaluate(tabView), { heading: 'Study history', hint: 'Every finished session, newest first.',
      tabs: ['historyTab'], panes: ['historyPane'], importButton: false });
    const history = await page.evaluate(() => {
      drawHistory([
        { book_id: 2, title: 'Book 02', category: 'Biology', start_page: 4, end_page: 9, summary: 'Cells and their parts.', completed_at: '2026-02-27 18:00:00' },
        { book_id: 99, title: 'A deleted book', category: '', start_page: 1, end_page: 2, summary: 'Gone.', completed_at: '2026-02-26 18:00:00' },
      ]);
      return [...document.querySelectorAll('#recentHistory .history-card')].map((card) => [card.querySelector('.hc-title').textContent,
        card.querySelector('.hc-meta').textContent, card.querySelector('.hc-summary').textContent]);
    });
    assert.deepEqual(history, [['Book 02', 'Biology · 27 Feb 2026 · pages 4–9', 'Cells and their parts.'], ['A deleted book', '26 Feb 2026 · pages 1–2', 'Gone.']]);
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
    await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'));
    assert.deepEqual([(await page.evaluate(observe)).toast, await page.isVisible('#editPanel')], ['The title could not be saved.', true]);
    await page.click('#cancelEdit');
    await page.clock.fastForward(4000);

    // The outline is held back, so the chooser is seen while it loads.
    await backend.control('delay_reply', { command: 'book_sections', ms: 2000 });
    await page.click('#studyAgain');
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
    await page.click('#closeSection');
    await page.waitForFunction(() => document.getElementById('detailOverlay').dataset.phase === 'open');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('sectionOverlay').classList.contains('hidden'),
      document.getElementById('detailOverlay').dataset.phase, document.getElementById('statusText').textContent]), [true, 'open', 'Ready']);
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

// ---- Through the real import (waits for the study runtime) -------------------------------------------

// The ready workspace.
async function readyApp() {
  const app = await openApp(backend);
  await app.page.waitForFunction(() => document.getElementById('statusText').textContent === 'Ready');
  // Lets the start's own toast run out.
  await app.page.clock.fastForward(4000);
  return app;
}

function writeBook(name, text) {
  const file = path.join(backend.home, name);
  fs.writeFileSync(file, text);
  return file;
}

const cellNotes = () => writeBook('Cell Biology Notes.txt',
  'Cells are the basic units of life.\n\nEvery living thing is made of one or more cells.\n\nCells divide to grow.\n');

// Records every text the banner shows, in order, from now on. Runs in the page.
function recordBanner() {
  window.bannerTexts = [];
  const note = () => {
    const banner = document.getElementById('importOverlay');
    const text = banner.classList.contains('hidden') ? 'hidden'
      : `${document.getElementById('importBannerTitle').textContent} | ${document.getElementById('importBannerSub').textContent}`;
    if (window.bannerTexts[window.bannerTexts.length - 1] !== text) window.bannerTexts.push(text);
  };
  new MutationObserver(note).observe(document.getElementById('importOverlay'), { attributes: true, childList: true, subtree: true, characterData: true });
}

test('importing a text file shows the banner through to "Document imported!", then the book on the shelf and its contents', async () => {
  const { page, close } = await readyApp();
  try {
    const file = cellNotes();
    const before = await page.evaluate(() => recentBooksCache.length);
    await page.evaluate(recordBanner);
    await backend.control('file_dialog', { path: file });
    await page.click('#importButton');
    await keepSuggestedTitle(page);
    await page.waitForFunction(() => !document.getElementById('sectionOverlay').classList.contains('hidden'));
    await page.waitForFunction(() => window.bannerTexts.at(-1) === 'hidden');
    assert.deepEqual(await page.evaluate(() => window.bannerTexts), [
      'Importing document… | Reading pages and extracting headings from “Cell Biology Notes”…',
      'Document imported! | Opening “Cell Biology Notes”…',
      'hidden',
    ]);
    const shelf = await page.evaluate(shelfView);
    const cached = await page.evaluate(() => recentBooksCache.map((book) => book.title));
    assert.equal(shelf.count, String(before + 1));
    assert.equal(cached.length, before + 1);
    // Without a search the shelves stand in the plain list's place.
    const shelved = await page.evaluate(() => [...document.querySelectorAll('#shelves .spine .sp-title')].map((t) => t.textContent));
    assert.deepEqual([...shelved].sort(), [...cached].sort());
    assert.ok(shelved.includes(await page.evaluate(() => findBook(currentBook).title)));
    assert.deepEqual(pick(await page.evaluate(observe), ['status', 'statusReady', 'badge']), { status: 'Ready', statusReady: true, badge: null });
    assert.equal(await page.textContent('#sectionHeading'), 'How would you like to study?');
  } finally {
    await close();
  }
});

test('a slow import shows the banner\'s three detail texts in turn as the page clock moves 20 s', { skip: waitsForRuntime }, async () => {
  const { page, close } = await readyApp();
  try {
    const file = writeBook('Slow Notes.txt', 'One page of slow notes.\n');
    await page.evaluate(recordBanner);
    await backend.control('file_dialog', { path: file });
    await backend.control('delay_reply', { command: 'import_document', ms: 6000 });
    await page.click('#importButton');
    await page.waitForFunction(() => window.bannerTexts.length > 0);
    await page.clock.fastForward(6000);
    await page.clock.fastForward(14000);
    await page.waitForFunction(() => window.bannerTexts.at(-1) === 'hidden', null, { timeout: 30000 });
    assert.deepEqual((await page.evaluate(() => window.bannerTexts)).slice(0, 3), [
      'Importing document… | Reading pages and extracting headings from “Slow Notes”…',
      'Importing document… | Extracting pages, text, and chapter headings…',
      'Importing document… | Still reading the PDF and preparing its pages…',
    ]);
  } finally {
    await close();
  }
});

test('a cancelled dialog leaves no banner and the previous status; importing the same file again opens the same book', { skip: waitsForRuntime }, async () => {
  const { page, close } = await readyApp();
  try {
    await page.evaluate(recordBanner);
    await backend.control('file_dialog', { cancel: true });
    const mark = (await backend.control('calls')).length;
    await page.click('#importButton');
    await waitUntil(async () => (await commandsSince(backend, mark)).includes('choose_document'), 'the dialog');
    await page.waitForFunction(() => document.getElementById('statusText').textContent === 'Ready');
    assert.deepEqual(pick(await page.evaluate(observe), ['status', 'statusReady', 'badge']), { status: 'Ready', statusReady: true, badge: null });
    assert.deepEqual(await page.evaluate(() => window.bannerTexts), []);

    const file = cellNotes();
    const ids = [];
    const counts = [];
    for (let i = 0; i < 2; i += 1) {
      await backend.control('file_dialog', { path: file });
      await page.click('#importButton');
      await keepSuggestedTitle(page);
      await page.waitForFunction(() => !document.getElementById('sectionOverlay').classList.contains('hidden'));
      ids.push(await page.evaluate(() => currentBook));
      counts.push(await page.evaluate(() => recentBooksCache.length));
      await page.click('#cancelSection');
    }
    assert.equal(ids[0], ids[1]);
    assert.equal(counts[0], counts[1]);
  } finally {
    await close();
  }
});

test('a file that cannot be imported shows the back end\'s text less its leading "Error:"', { skip: waitsForRuntime }, async () => {
  const { page, close } = await readyApp();
  try {
    const file = writeBook('notes-without-a-type', 'Some notes.\n');
    const raw = await page.evaluate((p) => window.__BRINDLEMOOR__.core.invoke('import_document', { path: p }).then(() => null, (e) => String(e)), file);
    assert.ok(raw);
    await backend.control('file_dialog', { path: file });
    await page.click('#importButton');
    await page.waitForFunction(() => document.getElementById('importBannerTitle').textContent === 'Could not import document');
    assert.equal(await page.textContent('#importBannerSub'), raw.replace(/^\s*error:\s*/i, ''));
    await page.clock.fastForward(3200);
    assert.equal(await page.isVisible('#importOverlay'), false);
  } finally {
    await close();
  }
});

// A text's pages hold 400 words, and a page that shows two headings of one kind is a listing, not
// their start: each section of the book fills a page of its own (41 times a sentence of ten words).
// Markdown marks count when they touch the heading word ('#Chapter 1', '**Unit 2**'), not after a
// blank ('# Chapter 1').
const sectionOf = (heading, sentence) => `${heading}\n\n${Array(41).fill(sentence).join(' ')}\n\n`;

test('a Markdown book\'s outline is counted in the chooser; a book without headings offers the full document', async () => {
  const { page, close } = await readyApp();
  try {
    const cases = [
      ['Living World.md', sectionOf('#Chapter 1: Cells', 'Cells are the small living units that build every body.') +
        sectionOf('#Chapter 2: Tissues', 'Tissues are groups of cells that share one common task.') +
        sectionOf('#Chapter 3: Organs', 'Organs are made of tissues that work together as one.') +
        sectionOf('**Unit 2: Plants**', 'Plants make their own food from light, water and air.'),
        'This document has 3 chapters, 1 unit. Choose a unit or chapter, or study the whole document.'],
      ['Plain Notes.txt', 'Just a few plain sentences without any headings at all.\n',
        'No unit or chapter headings were detected. You can study the full document.'],
    ];
    for (const [name, text, summary] of cases) {
      await backend.control('file_dialog', { path: writeBook(name, text) });
      await page.click('#importButton');
      await keepSuggestedTitle(page);
      await page.waitForFunction((s) => document.getElementById('sectionSummary').textContent === s, summary);
      await page.click('#cancelSection');
    }
  } finally {
    await close();
  }
});

test('deleting the book being narrated resets the reader and leaves none of its keys', { skip: waitsForNarration }, async () => {
  const { page, close } = await readyApp();
  try {
    await backend.control('file_dialog', { path: cellNotes() });
    await page.click('#importButton');
    await keepSuggestedTitle(page);
    await page.waitForFunction(() => !document.getElementById('sectionOverlay').classList.contains('hidden'));
    const id = await page.evaluate(() => currentBook);
    await page.click('#cancelSection');
    await page.evaluate((bookId) => window.__BRINDLEMOOR__.core.invoke('open_book', { bookId, startPage: null, endPage: null }), id);
    await page.evaluate((bookId) => { activeStudyBook = bookId; }, id);
    const keys = [...bookKeys(id, ''), ...bookKeys(Number(`${id}1`), '')];
    await page.evaluate((seed) => seed.forEach((key) => localStorage.setItem(key, '1')), keys);
    await page.evaluate((bookId) => openBookDelete(recentBooksCache.find((b) => b.id === bookId)), id);
    await page.click('#confirmDeleteBook');
    await page.waitForFunction(() => !document.getElementById('deleteBookDialog').open);
    assert.deepEqual(await page.evaluate((bookId) => [document.getElementById('bookTitle').textContent, activeStudyBook,
      recentBooksCache.some((book) => book.id === bookId)], id), ['Ready when you are', null, false]);
    assert.equal((await page.evaluate(observe)).toast, 'Book deleted from your library.');
    const left = await page.evaluate(() => Object.keys(localStorage));
    assert.deepEqual(left.filter((key) => keys.includes(key)).sort(), bookKeys(Number(`${id}1`), '').sort());
  } finally {
    await close();
  }
});
