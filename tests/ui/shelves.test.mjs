// The shelves: the first shelf holding every book, new shelves and their names, moving books by
// drag and drop with Undo and the drop place, the shelf preview and its grid, auto-arrange with
// its preview, deleting the only shelf, book kinds and spine sizes, the night theme, the fill-in of
// a missing category, text typed by the learner shown as text, and the four themes' screenshots.
// The library is drawn from rows as `recent_books` gives them; the road through the real import
// command waits for the study runtime's test configuration.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBackend, expectScreenshot } from './support/harness.mjs';
import { pick, waitUntil, waitsForRuntime } from './support/app.mjs';
import { callsSince } from './support/study.mjs';
import { bookRow, openLibraryApp } from './support/library.mjs';
import { dragTo, drawShelves, importBooks, showShelves, shelvesView } from './support/shelves.mjs';

let backend;
const ids = [1, 2, 3];
const titles = ['Organic Chemistry Vol 2', 'Constitutional Law Notes', 'Untitled'];
const threeBooks = titles.map((title, i) => bookRow(i + 1, { title, imported_at: `2026-02-0${i + 1} 10:00:00` }));

before(async () => {
  backend = await startBackend();
});

after(async () => {
  await backend?.stop();
});

async function openShelves(rows = threeBooks) {
  const app = await openLibraryApp(backend);
  await app.page.evaluate(() => { window.__animSlow = 0.05; });
  await app.page.evaluate(drawShelves, rows);
  return app;
}

const view = (page) => page.evaluate(shelvesView);
const spine = (id) => `#shelves .spine[data-book-id="${id}"]`;

test('a first start shows one shelf "Study materials" with every book; new shelves are "New shelf", then "New shelf 2"', async () => {
  const { page, close } = await openShelves();
  try {
    const first = await view(page);
    assert.equal(first.shelves.length, 1);
    assert.deepEqual({ ...first.shelves[0], books: [...first.shelves[0].books].sort() },
      { name: 'Study materials', count: '3 books', all: 'Open as grid', overflow: null, books: [...titles].sort(), empty: null });
    assert.deepEqual(first.nav, ['Study materials 3', 'New shelf']);

    await page.click('#newShelfBtn');
    await page.waitForSelector('.mini-form');
    assert.deepEqual(await page.evaluate(() => ({
      label: document.querySelector('.mini-form').getAttribute('aria-label'),
      value: document.querySelector('.mini-form input').value,
      ok: document.querySelector('.mini-form button[type="submit"]').textContent,
    })), { label: 'Name your shelf', value: 'New shelf', ok: 'Create' });
    await page.waitForFunction(() => document.activeElement === document.querySelector('.mini-form input'));
    await page.keyboard.press('Escape');
    // The learner writes the name in small letters; the next new shelf still counts it as taken.
    await page.evaluate(() => { shelfData.shelves[1].name = 'new shelf'; shelvesSave(); renderLibraryBooks(); });
    await page.click('.shelf-new');
    await page.waitForSelector('.mini-form');
    await page.click('.mini-form button[type="submit"]');
    const after = await view(page);
    assert.deepEqual(after.shelves.map((s) => [s.name, s.count, s.empty]), [
      ['Study materials', '3 books', null],
      ['new shelf', '0 books', 'Drag books here, or import straight onto this shelf.'],
      ['New shelf 2', '0 books', 'Drag books here, or import straight onto this shelf.'],
    ]);
    assert.equal(await page.textContent('#toast'), 'Shelf “New shelf 2” created.');
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem(accountDataKey('quillstead.shelves'))));
    assert.deepEqual(stored.shelves.map((s) => s.name), ['Study materials', 'new shelf', 'New shelf 2']);
    assert.match(stored.shelves[2].id, /^s-[0-9a-z]+$/);
  } finally {
    await close();
  }
});

test('dragging a spine to another shelf moves it with Undo; a drop lands before or after a spine, or at the end', async () => {
  const { page, close } = await openShelves();
  try {
    // Without motion: no spine slides through the point the next drop aims at.
    await page.evaluate(() => {
      localStorage.setItem(accountDataKey('quillstead.motion'), 'reduced');
      applyMotionPref();
      shelfData.shelves.push({ id: 's-law', name: 'Law school' });
      shelvesSave();
      renderLibraryBooks();
    });
    assert.deepEqual(await page.evaluate(dragTo, { from: spine(ids[1]), to: '.shelf-unit[data-shelf="s-law"] .su-row', side: 'top' }),
      { accepted: true, over: null });
    let shown = await view(page);
    assert.deepEqual(shown.shelves.map((s) => [s.name, s.books.length]), [['Study materials', 2], ['Law school', 1]]);
    assert.deepEqual(shown.shelves[1].books, ['Constitutional Law Notes']);
    assert.equal(shown.undo, 'Moved “Constitutional Law Notes” to Law school.');
    assert.deepEqual(shown.nav, ['Study materials 2', 'Law school 1', 'New shelf']);
    await page.click('#undoBar .ub-undo');
    // The pointer leaves the shelves, so that no spine is lifted under it.
    await page.mouse.move(1, 1);
    shown = await view(page);
    assert.deepEqual(shown.shelves.map((s) => [s.name, s.books.length]), [['Study materials', 3], ['Law school', 0]]);
    assert.equal(shown.undo, null);
    assert.equal(await page.textContent('#toast'), 'Undone.');

    // Within one shelf: left of a spine's middle goes before it, right of it after it, the empty
    // part of the shelf at the end.
    const order = async () => (await view(page)).shelves[0].books;
    const dropOn = async (moved, target, side) => {
      const dropped = await page.evaluate(dragTo, { from: spine(moved), to: spine(target), side });
      assert.deepEqual(dropped, { accepted: true, over: String(target) });
    };
    const start = await order();
    await dropOn(ids[2], ids[0], 'left');
    const before = start.filter((t) => t !== 'Untitled');
    before.splice(before.indexOf('Organic Chemistry Vol 2'), 0, 'Untitled');
    assert.deepEqual(await order(), before);
    assert.equal((await view(page)).undo, 'Reordered “Untitled”.');
    const [a, b] = (await order()).slice(0, 2);
    const idOf = (title) => ids[titles.indexOf(title)];
    await dropOn(idOf(a), idOf(b), 'right');
    assert.deepEqual((await order()).slice(0, 2), [b, a]);
    // Onto another shelf: the empty part of the shelf puts the book at the end, the left half of a
    // spine before that book.
    const law = '.shelf-unit[data-shelf="s-law"] .su-row';
    const lawOrder = async () => (await view(page)).shelves[1].books;
    assert.deepEqual(await page.evaluate(dragTo, { from: spine(idOf('Untitled')), to: law, side: 'top' }), { accepted: true, over: null });
    assert.deepEqual(await page.evaluate(dragTo, { from: spine(idOf('Organic Chemistry Vol 2')), to: law, side: 'top' }), { accepted: true, over: null });
    assert.deepEqual(await lawOrder(), ['Untitled', 'Organic Chemistry Vol 2']);
    await dropOn(idOf('Constitutional Law Notes'), idOf('Organic Chemistry Vol 2'), 'left');
    assert.deepEqual(await lawOrder(), ['Untitled', 'Constitutional Law Notes', 'Organic Chemistry Vol 2']);
    assert.equal((await view(page)).undo, 'Moved “Constitutional Law Notes” to Law school.');
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem(accountDataKey('quillstead.shelves'))));
    assert.deepEqual(stored.order['s-law'], ['Untitled', 'Constitutional Law Notes', 'Organic Chemistry Vol 2'].map((title) => String(idOf(title))));
    assert.deepEqual(stored.order['s-default'], []);
  } finally {
    await close();
  }
});

test('with motion, a dropped book comes from the drop point tilted and faint, and the spines it passed slide to their places', async () => {
  const { page, close } = await openShelves();
  try {
    const slides = await page.evaluate(async () => {
      localStorage.setItem(accountDataKey('quillstead.motion'), 'full');
      applyMotionPref();
      const order = booksOnShelf('s-default').map((b) => b.id);
      moveBookToShelf(order[0], 's-default', true, { before: false, target: String(order[2]), x: 500, y: 300 });
      await new Promise((resolve) => requestAnimationFrame(() => resolve()));
      const first = (id) => document.querySelector(`#shelves .spine[data-book-id="${id}"]`).getAnimations().map((a) => a.effect.getKeyframes()[0])[0] ?? null;
      return { moved: first(order[0]), passed: first(order[1]), order: booksOnShelf('s-default').map((b) => b.id), was: order };
    });
    assert.deepEqual(slides.order, [slides.was[1], slides.was[2], slides.was[0]]);
    assert.match(slides.moved.transform, /^translate\(.+px, .+px\) rotate\(-2deg\)$/);
    assert.equal(slides.moved.opacity, '0.8');
    assert.match(slides.passed.transform, /^translate\(.+px, 0px\)$/);
  } finally {
    await close();
  }
});

test('16 books show 15 spines, "+1" and "See all (16)"; 15 show "Open as grid"; a grid 1000 px wide has 6 columns', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const rows = (n) => Array.from({ length: n }, (_, i) => bookRow(i + 1, { title: `Book ${String(i + 1).padStart(2, '0')}`,
      imported_at: `2026-02-${String(i + 1).padStart(2, '0')} 10:00:00` }));
    const draw = (list) => page.evaluate((r) => { showWorkspace(); showLibraryTab(false); showLibraryRows(r); }, list);
    await draw(rows(16));
    let shelf = (await view(page)).shelves[0];
    assert.deepEqual({ ...shelf, books: shelf.books.length }, { name: 'Study materials', count: '16 books', all: 'See all (16)', overflow: '+1See all', books: 15, empty: null });
    assert.equal(shelf.books ? (await view(page)).shelves[0].books[0] : null, 'Book 16', 'the most recent first');
    await draw(rows(15));
    shelf = (await view(page)).shelves[0];
    assert.deepEqual([shelf.all, shelf.overflow, shelf.books.length], ['Open as grid', null, 15]);

    await draw(rows(16));
    await page.click('.su-all');
    await page.waitForFunction(() => document.activeElement.id === 'sgSearch');
    const grid = await page.evaluate(() => {
      document.getElementById('sgScroll').style.width = '1000px';
      document.getElementById('sgScroll').style.padding = '0';
      paintShelfGrid(true);
      const cells = [...document.querySelectorAll('#sgInner .sg-cell')];
      return {
        title: document.getElementById('sgTitle').textContent, count: document.getElementById('sgCount').textContent,
        cells: cells.length, lefts: [...new Set(cells.map((c) => c.style.left))], rows: [...new Set(cells.map((c) => c.style.top))],
        label: cells[0].getAttribute('aria-label'), nav: document.querySelector('.shelf-nav.active .nav-name').textContent,
      };
    });
    assert.deepEqual(grid, {
      title: 'Study materials', count: '16 books', cells: 16, lefts: ['1px', '169px', '337px', '505px', '673px', '841px'],
      rows: ['0px', '280px', '560px'], label: 'Book 16, 40 pages. Open book.', nav: 'Study materials',
    });
    await page.fill('#sgSearch', 'book 0');
    assert.equal(await page.textContent('#sgCount'), '9 of 16');
    await page.fill('#sgSearch', 'zebra');
    assert.equal(await page.textContent('#sgInner'), 'No books on this shelf match “zebra”.');
    await page.fill('#sgSearch', '');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('shelves').classList.contains('hidden'));
    await page.waitForFunction(() => document.activeElement.classList.contains('su-all'));
  } finally {
    await close();
  }
});

test('auto-arrange previews Chemistry and Law and leaves "Untitled" where it is; Apply and Undo both work', async () => {
  const { page, close } = await openShelves();
  try {
    await page.click('#autoArrangeBtn');
    await page.waitForFunction(() => document.getElementById('autoArrangeDialog').open);
    const preview = await page.evaluate(() => ({
      intro: document.getElementById('arrangeIntro').textContent,
      groups: [...document.querySelectorAll('#arrangeGroups .arrange-row')].map((row) => [row.querySelector('b').textContent, row.querySelector('small').textContent, row.querySelector('input').checked]),
      left: document.getElementById('arrangeLeft').textContent,
    }));
    assert.deepEqual(preview, {
      intro: 'We grouped 2 of 3 books by subject, using each book’s category and title. Nothing changes until you apply it, and you can undo it.',
      groups: [
        ['Chemistry', '1 book · new shelf · Organic Chemistry Vol 2', true],
        ['Law', '1 book · new shelf · Constitutional Law Notes', true],
      ].sort((x, y) => titles.indexOf(x[1].split(' · ')[2]) - titles.indexOf(y[1].split(' · ')[2])),
      left: '1 book stays where it is: no subject found.',
    });
    await page.waitForFunction(() => document.activeElement.id === 'arrangeApply');
    await page.click('#arrangeApply');
    let shown = await view(page);
    assert.deepEqual(shown.shelves.map((s) => [s.name, s.books]).sort(), [
      ['Chemistry', ['Organic Chemistry Vol 2']], ['Law', ['Constitutional Law Notes']], ['Study materials', ['Untitled']],
    ]);
    assert.equal(shown.undo, 'Arranged 2 books into 2 shelves.');
    await page.click('#undoBar .ub-undo');
    shown = await view(page);
    assert.deepEqual(shown.shelves.map((s) => [s.name, s.books.length]), [['Study materials', 3]]);
  } finally {
    await close();
  }
});

test('deleting the only shelf and keeping its books leaves "Unsorted" holding them; Undo brings the shelf back', async () => {
  const { page, close } = await openShelves();
  try {
    await page.click('.shelf-unit .su-more');
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.pop-menu .pm-head, .pop-menu .pm-item')].map((n) => `${n.textContent}${n.disabled ? ' (off)' : ''}`)),
      ['Study materials · 3 books', 'Rename shelf…', 'Move shelf up (off)', 'Move shelf down (off)', 'Open as grid', 'Delete shelf…Choose what happens to its books']);
    await page.click('.pop-menu .pm-item.danger');
    await page.waitForFunction(() => document.getElementById('deleteShelfDialog').open);
    assert.deepEqual(await page.evaluate(() => ({
      text: document.getElementById('deleteShelfText').textContent, name: document.getElementById('deleteShelfName').textContent,
      focus: document.activeElement.id,
    })), {
      text: 'This shelf contains 3 books. You can move them to another shelf or delete them from the library with their notes and progress. Original files remain on your computer.',
      name: 'Study materials', focus: 'deleteShelfCancel',
    });
    await page.click('#deleteShelfKeep');
    let shown = await view(page);
    assert.deepEqual(shown.shelves.map((s) => [s.name, s.books.length]), [['Unsorted', 3]]);
    assert.equal(shown.undo, 'Deleted “Study materials”. 3 books moved to Unsorted.');
    await page.click('#undoBar .ub-undo');
    shown = await view(page);
    assert.deepEqual(shown.shelves.map((s) => [s.name, s.books.length]), [['Study materials', 3]]);
  } finally {
    await close();
  }
});

test('kinds and spines: a novel is fiction and leather, an interview guide an interview book; spines of 1000 and 1 pages', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const shown = await page.evaluate(() => {
      const pride = { id: 501, title: 'Pride and Prejudice', category: '', page_count: 300 };
      const guide = { id: 502, title: 'Interview Preparation Guide', category: '', page_count: 40 };
      const spine = makeSpine(pride);
      return {
        meta: [guessTypeFromMeta(pride), guessTypeFromMeta(guide), guessTypeFromMeta({ title: 'Cells', category: 'Biology' })],
        kinds: [bookType(pride), bookType(guide)],
        leather: spine.classList.contains('leather'),
        classes: [...spine.classList].filter((c) => ['real', 'cloth', 'leather'].includes(c) || c.startsWith('st-')),
        style: bookLook(pride).style,
        import: classifyImport(guide, [], '/books/Interview Preparation Guide.pdf'),
        sizes: [spineSize({ id: 1, title: 'Big', page_count: 1000 }), spineSize({ id: 2, title: 'Small', page_count: 1 })],
        heights: [224 + (hashStr('Big1') % 22), 184 + (hashStr('Small2') % 22)],
        tilt: spine.style.getPropertyValue('--tilt'),
      };
    });
    assert.deepEqual(shown.meta, [
      { type: 'fiction', why: 'the title sounds like a story' },
      { type: 'interview', why: 'the title or subject indicates a resume or interview' },
      { type: 'study', why: 'the subject is Biology' },
    ]);
    assert.deepEqual(shown.kinds, ['fiction', 'interview']);
    // The book's material comes from its look.
    assert.deepEqual(shown.classes, [`st-${shown.style}`]);
    assert.deepEqual(shown.import, { type: 'interview', why: 'Looks like a resume or interview preparation document.' });
    assert.deepEqual(shown.sizes.map((s) => s.w), [70, 26]);
    assert.deepEqual(shown.sizes.map((s) => s.h), shown.heights);
    assert.ok(['-1', '0', '1'].includes(shown.tilt));

    // After a reload of the list, an interview guide with no stored kind is stored as one; a book
    // that left the list loses its shelf.
    await page.evaluate(drawShelves, [bookRow(9, { title: 'Interview Preparation Guide' }), bookRow(10, { title: 'Calculus' })]);
    assert.equal(await page.evaluate(() => bookTypeStored(9)), 'interview');
    await page.evaluate(() => { shelfData.shelves.push({ id: 's-jobs', name: 'Jobs' }); shelfData.assign[9] = 's-jobs'; shelvesSave(); });
    await page.evaluate(drawShelves, [bookRow(10, { title: 'Calculus' })]);
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem(accountDataKey('quillstead.shelves'))).assign[9] ?? null), null);
  } finally {
    await close();
  }
});

test('the night theme puts "shelf-night" on the body and its wood under the shelves; a novel\'s blank category is filled once per page load', async () => {
  const { page, close } = await openShelves();
  const from = (await backend.control('calls')).length;
  let novel;
  try {
    await page.click('#shelfThemeBtn');
    assert.deepEqual(await page.evaluate(() => ({
      items: [...document.querySelectorAll('.theme-pop .tp-item[data-shelf-theme]')].map((b) => `${b.textContent}${b.getAttribute('aria-checked') === 'true' ? ' *' : ''}`),
      expanded: document.getElementById('shelfThemeBtn').getAttribute('aria-expanded'),
      focus: document.activeElement.dataset.shelfTheme,
    })), { items: ['Warm Oak *', 'Walnut', 'White Minimal', 'Night Library'], expanded: 'true', focus: 'oak' });
    await page.click('.theme-pop [data-shelf-theme="night"]');
    const night = await page.evaluate(() => ({
      body: ['shelf-oak', 'shelf-walnut', 'shelf-minimal', 'shelf-night'].filter((c) => document.body.classList.contains(c)),
      wood: getComputedStyle(document.querySelector('.su-plank')).backgroundImage,
      stored: localStorage.getItem(accountDataKey('quillstead.shelf-theme')),
      seg: document.querySelector('#shelfThemeSeg [aria-checked="true"]').dataset.shelfTheme,
    }));
    assert.deepEqual(night.body, ['shelf-night']);
    assert.match(night.wood, /assets\/wood-night\.webp/);
    assert.deepEqual([night.stored, night.seg], ['night', 'night']);
    const loaded = await page.evaluate(() => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve([img.naturalWidth, img.naturalHeight]);
      img.onerror = () => resolve(null);
      img.src = 'assets/wood-night.webp';
    }));
    assert.deepEqual(loaded, [512, 96]);

    novel = 7;
    const rows = [...threeBooks, bookRow(novel, { title: 'Pride and Prejudice', category: '' })];
    await page.evaluate(drawShelves, rows);
    await page.evaluate(drawShelves, rows);
    await waitUntil(async () => (await callsSince(backend, from)).some((c) => c.name === 'fill_missing_book_category'), 'the category fill-in');
    await page.evaluate(drawShelves, rows);
    await page.evaluate(() => fillQueue);
    const fills = (await callsSince(backend, from)).filter((c) => c.name.startsWith('fill_missing_book_'));
    assert.deepEqual(fills.map((c) => [c.name, c.args]), [['fill_missing_book_category', { bookId: novel, category: 'Fiction' }]]);
    assert.ok((await callsSince(backend, from)).some((c) => c.name === 'source_pages'), 'the first pages were asked for');
  } finally {
    await close();
  }
});

test('a novel without a category reads "Story" on its cover; the continue card names the story modes it was read in', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const novel = bookRow(8, { title: 'Pride and Prejudice', category: '', page_count: 320, last_studied_at: '2026-03-01 08:00:00' });
    const shown = await page.evaluate(async (row) => {
      showWorkspace();
      showLibraryTab(false);
      // The blank category is filled in once per page load and the list reloaded from the back end,
      // which does not hold this row: that is over before the card is drawn from it.
      showLibraryRows([row]);
      await fillQueue;
      const metaFor = async (mode) => {
        localStorage.setItem(accountDataKey(`quillstead.ui-mode.${row.id}`), mode);
        showLibraryRows([row]);
        await renderContinue();
        return document.querySelector('#continueCard .cc-meta').textContent;
      };
      return {
        cover: makeCover(row).querySelector('.cv-cat')?.textContent ?? null,
        story: await metaFor('story'), pages: await metaFor('detailed'), brief: await metaFor('brief'),
      };
    }, novel);
    assert.deepEqual(shown, {
      cover: 'Story', story: 'Storytelling mode · 320 pages · last studied 1 Mar 2026',
      pages: 'Page by page · 320 pages · last studied 1 Mar 2026', brief: 'Learn naturally · 320 pages · last studied 1 Mar 2026',
    });
  } finally {
    await close();
  }
});

test('the import title dialog: the book lands on the shelf it was imported onto; shelf choices, a new shelf, and kinds that fill the subject', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const shelfField = () => page.evaluate(() => ({
      options: [...document.querySelectorAll('#importShelf option')].map((o) => o.textContent),
      value: document.getElementById('importShelf').value,
      kind: document.querySelector('#importType .on').dataset.type,
      guess: document.getElementById('importTypeGuess').textContent,
      subject: document.getElementById('importCategory').value,
    }));
    await page.evaluate(async (row) => {
      showWorkspace();
      shelfData = { v: 1, shelves: [{ id: 's-default', name: 'Study materials' }, { id: 's-law', name: 'Law school' }], assign: {} };
      // The row is not in the back end's library: no fill-in of its category may reload the list.
      filledIn.add(`${activeLibraryScope}|${row.id}`);
      showLibraryRows([row]);
      shelfUi.importTarget = 's-law';
      window.titleAnswered = askBookTitle(row.id, '/books/Pride and Prejudice.pdf');
    }, bookRow(5, { title: 'Pride and Prejudice' }));
    await page.waitForSelector('#titleOverlay:not(.hidden)');
    assert.deepEqual(await shelfField(), {
      options: ['Default: Study materials', 'Study materials', 'Law school', '＋ New shelf…'], value: 's-law', kind: 'fiction',
      guess: 'Looks like a novel or story. You can change this.', subject: 'Fiction',
    });
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem(accountDataKey('quillstead.shelves'))).assign[5]), 's-law');

    const kinds = [];
    for (const kind of ['interview', 'comic', 'study']) {
      await page.click(`#importType [data-type="${kind}"]`);
      kinds.push(await shelfField());
    }
    assert.deepEqual(kinds.map((k) => [k.kind, k.guess, k.subject]), [
      ['interview', 'Opens interview practice.', 'Interviews'], ['comic', 'Comic reading modes.', 'Comics'], ['study', 'Study and quiz modes.', ''],
    ]);
    await page.fill('#importCategory', 'Law');
    await page.click('#importType [data-type="fiction"]');
    assert.deepEqual(pick(await shelfField(), ['kind', 'guess', 'subject']), { kind: 'fiction', guess: 'Novel and story reading modes.', subject: 'Law' });

    await page.selectOption('#importShelf', '__new');
    await page.waitForSelector('.mini-form');
    assert.deepEqual(await page.evaluate(() => [document.querySelector('.mini-form').getAttribute('aria-label'), document.querySelector('.mini-form input').value,
      document.querySelector('#importShelf').value]), ['New shelf', 'Law', 's-law']);
    await page.fill('.mini-form input', 'Novels');
    await page.click('.mini-form button[type="submit"]');
    const field = await shelfField();
    assert.deepEqual(field.options, ['Default: Study materials', 'Study materials', 'Law school', 'Novels', '＋ New shelf…']);
    assert.equal(await page.evaluate(() => shelfById(document.getElementById('importShelf').value)?.name), 'Novels');
    assert.deepEqual((await view(page)).nav, ['Study materials 0', 'Law school 1', 'Novels 0', 'New shelf']);

    // Ending the dialog puts the book on the chosen shelf with the chosen kind.
    await page.click('#titleSkip');
    await page.evaluate(() => window.titleAnswered);
    assert.deepEqual(await page.evaluate(() => [shelfById(shelfData.assign[5])?.name, bookTypeStored(5), shelfUi.importTarget]), ['Novels', 'fiction', null]);
  } finally {
    await close();
  }
});

const markup = '<img src="x" onerror="window.ran=1"><b>Law</b>';

test('shelf names and titles typed by the learner stay text in the shelves, sidebar, menus, forms, dialogs, the undo bar and the spine tip', async () => {
  const { page, close } = await openShelves();
  try {
    const shown = await page.evaluate(async (text) => {
      shelfData.shelves.push({ id: 's-x', name: text });
      shelvesSave();
      recentBooksCache[0].title = text;
      renderLibraryBooks();
      const seen = {};
      seen.head = document.querySelector('.shelf-unit[data-shelf="s-x"] .su-name').textContent;
      seen.nav = document.querySelector('.shelf-nav[data-shelf="s-x"] .nav-name').textContent;
      openShelfMenu('s-x', document.body, 400, 100);
      seen.menu = document.querySelector('.pop-menu .pm-head').textContent;
      const spine = document.querySelector(`#shelves .spine[data-book-id="${recentBooksCache[0].id}"]`);
      openSpineMenu(recentBooksCache[0], spine, 300, 100);
      seen.spineMenu = document.querySelector('.pop-menu').getAttribute('aria-label');
      seen.moveTo = [...document.querySelectorAll('.pop-menu .pm-label')].map((n) => n.textContent).includes(text);
      renameShelfPrompt('s-x');
      seen.form = document.querySelector('.mini-form input').value;
      closeShelfPops();
      moveBookToShelf(recentBooksCache[0].id, 's-x');
      seen.undo = document.querySelector('#undoBar .ub-text').textContent;
      deleteShelf('s-x');
      seen.dialog = document.getElementById('deleteShelfName').textContent;
      document.getElementById('deleteShelfDialog').close();
      const moved = document.querySelector(`#shelves .spine[data-book-id="${recentBooksCache[0].id}"]`);
      moved.dispatchEvent(new PointerEvent('pointerenter'));
      seen.tip = document.getElementById('floatTip').querySelector('b').textContent;
      seen.elements = document.querySelectorAll('#shelves img, #collectionNav img, .shelf-pop img, #undoBar img, #floatTip img, #deleteShelfDialog img').length;
      return seen;
    }, markup);
    assert.deepEqual(shown, {
      head: markup, nav: markup, menu: `${markup} · 0 books`, spineMenu: `Options for ${markup}`, moveTo: true, form: markup,
      undo: `Moved “${markup}” to ${markup}.`, dialog: markup, tip: markup, elements: 0,
    });
    assert.equal(await page.evaluate(() => window.ran), undefined);
  } finally {
    await close();
  }
});

test('the shelves in each of the four themes look as they should', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const rows = [
      bookRow(1, { title: 'Cell Biology', category: 'Biology', page_count: 240 }),
      bookRow(2, { title: 'Organic Chemistry', category: 'Chemistry', page_count: 410 }),
      bookRow(3, { title: 'Pride and Prejudice', category: 'Fiction', page_count: 320 }),
      bookRow(4, { title: 'Calculus Made Plain', category: 'Mathematics', page_count: 620 }),
      bookRow(5, { title: 'A History of Trade', category: 'History', page_count: 180 }),
      bookRow(6, { title: 'Lecture Notes', category: 'Law', page_count: 24 }),
    ];
    // The runtime's start toast has run out.
    await page.clock.fastForward(4000);
    await page.evaluate((r) => {
      showWorkspace();
      showLibraryTab(false);
      shelfData = { v: 1, shelves: [{ id: 's-default', name: 'Study materials' }, { id: 's-law', name: 'Law school' }], assign: { 6: 's-law' } };
      showLibraryRows(r);
      document.activeElement.blur();
    }, rows);
    for (const theme of ['oak', 'walnut', 'minimal', 'night']) {
      await page.evaluate((t) => chooseShelfTheme(t), theme);
      await page.evaluate(() => Promise.all([...document.images].map((img) => img.decode().catch(() => {}))));
      await expectScreenshot(page, `shelves-${theme}`, { maxDiffPixels: 200 });
    }
  } finally {
    await close();
  }
});

test('books imported through the real command all stand on "Study materials" at a first start', async () => {
  const app = await openLibraryApp(backend);
  try {
    await app.page.waitForFunction(() => document.getElementById('statusText').textContent === 'Ready');
    await importBooks(backend, app.page, titles.map((title) => ({ title })));
    await app.page.evaluate(showShelves);
    const shown = await view(app.page);
    assert.deepEqual(shown.shelves.map((s) => [s.name, [...s.books].sort()]), [['Study materials', [...titles].sort()]]);
  } finally {
    await app.close();
  }
});
