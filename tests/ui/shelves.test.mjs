// The shelves: the first shelf holding every book, new shelves and their names, moving books by
// drag and drop with Undo and the drop place, the shelf preview and its grid, auto-arrange with
// its preview, deleting the only shelf, and text typed by the learner shown as text. The library
// is drawn from rows as `recent_books` gives them. The books on the shelves, the themes and the
// import are in shelves-books.test.mjs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBackend } from './support/harness.mjs';
import { bookRow, openLibraryApp } from './support/library.mjs';
import { dragTo, openShelves as openShelvesOn, shelfTitles as titles, shelvesView } from './support/shelves.mjs';

let backend;
const ids = [1, 2, 3];

before(async () => {
  backend = await startBackend();
});

after(async () => {
  await backend?.stop();
});

const openShelves = (rows) => openShelvesOn(backend, rows);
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
      // Movements of their full length: still under way a frame after they start, however late it comes.
      window.__animSlow = 1;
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
