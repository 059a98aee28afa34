// The library's page without a real import: the import banner and a failing file dialog, the events
// that follow an import (the recognition's progress, the outline), and, drawn from rows through the
// page's own functions, the shelf with its search, collections and notes, the sidebar's shelves,
// texts shown as text, the contents chooser's count and the open book's contents.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { observe, pick, commandsSince, waitsForRuntime, runtimeStarted } from './support/app.mjs';
import { bookRow, drawLibrary, openLibraryApp, shelfView, showReaderOn } from './support/library.mjs';
import { sharedBackend, sharedPage } from './support/shared-page.mjs';

const backend = sharedBackend();

// ---- The import's banner and the events after an import ---------------------------------------
// Each on a page of its own, and before the shared page opens: the back end's events reach every
// page open on it, and its log of calls is one for all of them.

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
    // A listener of the test's own on the last event: once it has run, the event before it on the
    // same stream was handled (the page's clock stands still, so no pause could show that).
    await page.evaluate(() => window.__BRINDLEMOOR__.event.listen('book:ocr-progress', () => { window.lastEventSeen = true; }).then(() => null));
    await backend.control('emit', { event: 'outline:ready', payload: 5 });
    await backend.control('emit', { event: 'book:ocr-progress', payload: { bookId: 5, done: 1, total: 2 } });
    await page.waitForFunction(() => window.lastEventSeen === true);
    assert.deepEqual((await commandsSince(backend, mark)).filter((name) => name === 'book_sections'), []);
    assert.equal((await page.evaluate(observe)).toast, null);
  } finally {
    await close();
  }
});

test('"outline:ready" for the current book toasts that its outline is ready', { skip: waitsForRuntime }, async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await runtimeStarted(page);
    await page.clock.fastForward(4000);
    await page.evaluate(() => { currentBook = 5; });
    await backend.control('emit', { event: 'outline:ready', payload: 5 });
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'Your book’s chapter outline is ready.');
  } finally {
    await close();
  }
});

// ---- The shelf, its texts and the contents, drawn from rows on the shared page ------------------

// One page serves the cases that draw the library from rows and read what the page's functions
// draw, with the page's clock left running and no answer of the back end changed.
const rowsPage = sharedPage(() => openLibraryApp(backend));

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

test('the shelf shows the matching books 60 at a time, with the notes it gives for a search, a collection and an empty library', async () => {
  const { page } = await rowsPage();
  for (const c of shelfCases) {
    await page.evaluate(drawLibrary, c.library);
    const view = await page.evaluate(shelfView);
    assert.deepEqual(pick(view, Object.keys(c.expect)), c.expect, c.name);
    if (c.then) {
      await page.click(c.then.click);
      assert.deepEqual(pick(await page.evaluate(shelfView), Object.keys(c.then.expect)), c.then.expect, `${c.name}, then`);
    }
  }
});

test('a collection with no books shows "No books in this collection" without "Clear search"', async () => {
  const { page } = await rowsPage();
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
});

test('the sidebar lists the shelves where the collections were; a category filter still narrows the list', async () => {
  const { page } = await rowsPage();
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
});

const markup = '<img src="x" onerror="window.ran=1"><b>Cells</b>';

test('titles, categories, section titles, summaries and the search text are shown as text, never as markup', async () => {
  const { page } = await rowsPage();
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
});

const sectionsOf = (spec) => spec.flatMap(([kind, n]) => Array.from({ length: n }, (_, i) => ({ kind, title: `${kind} ${i + 1}`, start_page: 1, end_page: 2 })));

test('the contents chooser counts the outline by kind, in the order the kinds first occur', async () => {
  const { page } = await rowsPage();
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
});

test('the open book lists the major sections alone only when lessons would crowd them out, and marks the shortest section of the saved page', async () => {
  const { page } = await rowsPage();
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
});

