// Connected study books: groups kept together on the shelf under one bracket, the notice and the
// add-on shelf of the open book, the removal items of the book menu, the reference chapters and
// "Make primary". Without the study runtime the connections are put into the page's map as the
// back end would list them; the roads through the real commands wait for the runtime.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { viewport } from './support/harness.mjs';
import { openApp, waitUntil, runtimeStarted } from './support/app.mjs';
import { bookFitProblems, bookRow, openBookBoxes, openLibraryApp } from './support/library.mjs';
import { callsSince, callCount } from './support/study.mjs';
import { importFile, writeNumberedBook } from './support/quiz.mjs';
import { sharedBackend } from './support/shared-page.mjs';
import { sidewaysBoxes } from './support/fit.mjs';

const backend = sharedBackend();

const [a, b, c] = [1, 2, 3].map((id) => bookRow(id, { title: `Book ${'ABC'[id - 1]}`, category: 'Biology' }));

// The library drawn from `rows` with `connections` (primary id → add-on ids) as the back end
// lists them. Runs in the page.
function drawConnected({ rows, connections }) {
  showWorkspace();
  showLibraryTab(false);
  recentBooksCache = rows;
  connectedBooks = new Map(rows.map((row) => [String(row.id), connections[row.id] || []]));
  showLibraryRows(rows);
}

test('the shelf keeps a group together where its first member stood', async () => {
  const { page, close } = await openApp(backend);
  try {
    const books = (ids) => ids.map((id) => ({ id, title: `Book ${id}` }));
    const cases = [
      { name: 'no connections', ids: [1, 2, 3], connections: {}, order: [1, 2, 3] },
      { name: 'A primary of C', ids: [1, 2, 3], connections: { 1: [3] }, order: [1, 3, 2] },
      { name: 'the add-on stands first', ids: [3, 2, 1], connections: { 1: [3] }, order: [3, 1, 2] },
      { name: 'a group inside others', ids: [7, 1, 8, 3, 9, 4], connections: { 1: [3, 4] }, order: [7, 1, 3, 4, 8, 9] },
      { name: 'a primary outside the list', ids: [2, 3, 4], connections: { 1: [3, 4] }, order: [2, 3, 4] },
      { name: 'two groups', ids: [1, 5, 2, 6, 3], connections: { 1: [3], 5: [6] }, order: [1, 3, 5, 6, 2] },
      { name: 'one member of a group in the list', ids: [1, 2], connections: { 1: [3] }, order: [1, 2] },
    ];
    for (const x of cases) {
      const order = await page.evaluate(({ ids, connections, list }) => {
        connectedBooks = new Map(Object.entries(connections).map(([id, addOns]) => [id, addOns]));
        return orderConnectedShelfBooks(list).map((book) => book.id);
      }, { ...x, list: books(x.ids) });
      assert.deepEqual(order, x.order, x.name);
    }
  } finally {
    await close();
  }
});

test('books A, B, C with A primary of C: the shelf reads A, C, B under one bracket with PRIMARY over A', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(drawConnected, { rows: [a, b, c], connections: { 1: [3] } });
    const shelf = await page.evaluate(() => {
      const row = document.querySelector('#shelves .su-row');
      const spines = [...row.querySelectorAll('.spine')];
      const markers = [...row.querySelectorAll('.shelf-connection')];
      const box = row.getBoundingClientRect();
      const centre = (spine) => {
        const r = spine.getBoundingClientRect();
        return Math.round(r.left - box.left + row.scrollLeft + r.width / 2);
      };
      const marker = markers[0];
      const left = parseFloat(marker.style.left);
      return {
        order: spines.map((s) => s.querySelector('.sp-title').textContent),
        classes: spines.map((s) => ['connected-member', 'connected-member-primary', 'connected-member-addon'].filter((k) => s.classList.contains(k))),
        markers: markers.length,
        label: marker.getAttribute('aria-label'),
        texts: [...marker.querySelectorAll('.shelf-connection-label, .shelf-connection-primary')].map((n) => n.textContent),
        span: [Math.round(left), Math.round(left + parseFloat(marker.style.width))],
        centres: [centre(spines[0]), centre(spines[1])],
        arrows: [...marker.querySelectorAll('.shelf-connection-arrow')].map((n) => [Math.round(left + parseFloat(n.style.left)), n.classList.contains('is-primary')]),
        primaryAt: Math.round(left + parseFloat(marker.querySelector('.shelf-connection-primary').style.left)),
      };
    });
    assert.deepEqual(shelf.order, ['Book A', 'Book C', 'Book B']);
    assert.deepEqual(shelf.classes, [['connected-member', 'connected-member-primary'], ['connected-member', 'connected-member-addon'], []]);
    assert.equal(shelf.markers, 1);
    assert.equal(shelf.label, 'Connected books. Primary: Book A.');
    assert.deepEqual(shelf.texts, ['INTERCONNECTED', 'PRIMARY']);
    assert.deepEqual(shelf.span, shelf.centres);
    assert.deepEqual(shelf.arrows, [[shelf.centres[0], true], [shelf.centres[1], false]]);
    assert.equal(shelf.primaryAt, shelf.centres[0]);

    // A redraw keeps one bracket; removing the connection takes it away.
    await page.evaluate(() => renderLibraryBooks());
    assert.equal(await page.evaluate(() => document.querySelectorAll('#shelves .su-row .shelf-connection').length), 1);
    await page.evaluate(() => {
      connectedBooks.set('1', []);
      renderLibraryBooks();
    });
    assert.deepEqual(await page.evaluate(() => [document.querySelectorAll('#shelves .su-row .shelf-connection, #shelves .su-row .connected-member').length,
      [...document.querySelectorAll('#shelves .su-row .sp-title')].map((t) => t.textContent)]), [0, ['Book A', 'Book B', 'Book C']]);
  } finally {
    await close();
  }
});

test('in a window narrower than 1000 px an add-on shows the "Connected as an add-on" notice and no add-on shelf', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    for (const width of [900, viewport.width]) {
      await page.setViewportSize({ width, height: viewport.height });
      await page.evaluate(drawConnected, { rows: [a, b, c], connections: { 1: [3], 2: [3] } });
      await page.evaluate((row) => openBookDetail(row), c);
      await page.waitForSelector('#detailOverlay .addon-notice');
      const stage = await page.evaluate(() => ({
        notice: [...document.querySelectorAll('#detailOverlay .addon-notice > *')].map((n) => n.textContent),
        role: document.querySelector('#detailOverlay .addon-notice').getAttribute('role'),
        shelf: document.querySelectorAll('#detailOverlay .addon-shelf').length,
        hasAddOns: document.getElementById('detailOverlay').classList.contains('has-addons'),
      }));
      assert.deepEqual(stage, {
        notice: ['Connected as an add-on', 'Part of Book A, Book B. You can study this book on its own; its other book’s add-ons do not automatically follow it.'],
        role: 'status', shelf: 0, hasAddOns: false,
      }, `${width} px`);
      await page.evaluate(() => closeOpenBook());
    }
    // A book that is nobody's add-on has no notice.
    await page.evaluate((row) => openBookDetail(row), b);
    await page.waitForFunction(() => stageOpen() && bs.bookId === 2);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#detailOverlay .addon-notice').length), 0);
  } finally {
    await close();
  }
});

test('the book menu offers to remove each connection, none for a group whose primary left the library', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(drawConnected, { rows: [a, b, c], connections: { 1: [3, 2] } });
    const items = (id) => page.evaluate((book) => connectedRemovalItems(findBook(book)).map((i) => [i.icon, i.label]), id);
    assert.deepEqual(await items(1), [['books', 'Remove Book C as add-on'], ['books', 'Remove Book B as add-on']]);
    assert.deepEqual(await items(3), [['books', 'Remove from Book A']]);
    // Book A deleted from the library: its group offers nothing.
    await page.evaluate(([rowB, rowC]) => {
      recentBooksCache = [rowB, rowC];
      connectedBooks = new Map([['1', [3, 2]], ['2', []], ['3', []]]);
    }, [b, c]);
    assert.deepEqual(await items(3), []);

    await page.evaluate(drawConnected, { rows: [a, b, c], connections: { 1: [3, 2] } });
    const refusal = await page.evaluate(() => invoke('set_related_study_books', { bookId: 1, related: [2] }).catch(errorText));
    const from = await callCount(backend);
    await page.evaluate(() => connectedRemovalItems(findBook(3))[0].run());
    await page.waitForFunction((text) => document.getElementById('toast').textContent === text, refusal);
    const calls = (await callsSince(backend, from)).filter((x) => x.name === 'set_related_study_books').map((x) => x.args);
    assert.deepEqual(calls, [{ bookId: 1, related: [2] }]);
  } finally {
    await close();
  }
});

// ---- With the running study runtime ------------------------------------------------------------

async function runtimeBooks(page, names) {
  await runtimeStarted(page);
  const ids = [];
  for (const name of names) ids.push(await page.evaluate(importFile, writeNumberedBook(backend, name, 6)));
  await page.evaluate(() => loadRecent());
  return ids;
}

test('the open primary shows its add-ons on a shelf beside it; a spine there chooses reference chapters', async () => {
  const { page, close } = await openApp(backend);
  try {
    const [p, x] = await runtimeBooks(page, ['primary', 'addon']);
    await page.evaluate(([primary, addOn]) => invoke('set_related_study_books', { bookId: primary, related: [addOn] }), [p, x]);
    await page.evaluate(() => loadRecent());
    await waitUntil(() => page.evaluate((id) => connectedBooks.get(String(id))?.length === 1, p), 'the connections');
    await page.evaluate((id) => openBookDetail(findBook(id)), p);
    await page.waitForSelector('#detailOverlay .addon-shelf .addon-spine');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('detailOverlay').classList.contains('has-addons'),
      document.querySelector('.addon-spine').getAttribute('aria-label')]), [true, 'Secondary add-on book: addon. Choose reference chapters']);
    await page.click('.addon-spine');
    await page.waitForSelector('.reference-overlay');
    assert.equal(await page.evaluate(() => document.querySelector('.reference-overlay input[type="checkbox"]').checked), true);
    await page.click('.reference-overlay button:text-is("Use selection")');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'The entire book will be used as a reference.');
    assert.deepEqual(await page.evaluate(([primary, addOn]) => invoke('related_book_ranges', { bookId: primary, relatedId: addOn, ranges: null }), [p, x]), []);
  } finally {
    await close();
  }
});

test('an open primary with add-ons fits the first window beside its shelf, and the smallest window without it', async () => {
  const { page, close } = await openApp(backend);
  try {
    const [p, x] = await runtimeBooks(page, ['fits-primary', 'fits-addon']);
    const connect = (related) => page.evaluate(([primary, list]) => invoke('set_related_study_books', { bookId: primary, related: list }), [p, related]);
    const openPrimary = async () => {
      await page.evaluate((id) => openBookDetail(findBook(id)), p);
      await page.waitForFunction(() => bs.phase === 'open' && document.getAnimations().every((a) => a.playState !== 'running'));
    };
    const closeBook = async () => {
      await page.evaluate(() => closeOpenBook());
      await page.waitForFunction(() => bs.phase === 'hidden');
    };
    // The page's map of connections as the last library load left it, and the add-ons the open
    // book then reads: the shelf's room follows what is read.
    const cases = [
      { name: 'known connection', stored: [x], known: [x], shelf: true },
      { name: 'a connection made elsewhere since the library loaded', stored: [x], known: [], shelf: true },
      { name: 'a connection removed elsewhere since the library loaded', stored: [], known: [x], shelf: false },
    ];
    for (const c of cases) {
      await connect(c.stored);
      await page.evaluate(([primary, known]) => connectedBooks.set(String(primary), known), [p, c.known]);
      await openPrimary();
      if (c.shelf) await page.waitForSelector('#detailOverlay .addon-shelf .addon-spine');
      else await page.waitForFunction(() => !document.getElementById('detailOverlay').classList.contains('has-addons'));
      await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
      assert.deepEqual(bookFitProblems(await page.evaluate(openBookBoxes), { shelf: c.shelf }), [], c.name);
      // Nothing on the open book's pages scrolls sideways, beside the shelf or without it, and the
      // notes' count keeps one line beside or above its export chips.
      assert.deepEqual(await page.evaluate(sidewaysBoxes, '#detailOverlay'), [], c.name);
      assert.equal(await page.evaluate(() => {
        const count = document.getElementById('learnedCount');
        return Math.round(count.getBoundingClientRect().height / parseFloat(getComputedStyle(count).lineHeight));
      }), 1, `${c.name}: the lines of "No notes yet"`);
      await closeBook();
    }
    // The smallest window: the open book is measured again without the shelf, which goes, and
    // opens so again.
    await connect([x]);
    await page.evaluate(() => loadRecent());
    await waitUntil(() => page.evaluate((id) => connectedBooks.get(String(id))?.length === 1, p), 'the connections');
    await openPrimary();
    await page.waitForSelector('#detailOverlay .addon-shelf .addon-spine');
    await page.setViewportSize({ width: 820, height: 620 });
    await page.waitForFunction(() => bs.geo.vw === 820);
    assert.deepEqual(bookFitProblems(await page.evaluate(openBookBoxes), { shelf: false }), [], 'made smaller');
    await closeBook();
    await openPrimary();
    assert.deepEqual(bookFitProblems(await page.evaluate(openBookBoxes), { shelf: false }), [], 'opened in the smallest window');
  } finally {
    await page.setViewportSize(viewport);
    await close();
  }
});

test('"Make primary" over a group that would pass 20 add-ons is refused before anything is stored', async () => {
  const { page, close } = await openApp(backend);
  try {
    const names = Array.from({ length: 23 }, (_, i) => `book-${i}`);
    const [p, x, ...rest] = await runtimeBooks(page, names);
    // P has 20 add-ons (X among them); X has 2 of its own outside P's group.
    await page.evaluate(([primary, addOn, others]) => Promise.all([
      invoke('set_related_study_books', { bookId: primary, related: [addOn, ...others.slice(0, 19)] }),
      invoke('set_related_study_books', { bookId: addOn, related: others.slice(19, 21) }),
    ]), [p, x, rest]);
    const from = await callCount(backend);
    await page.evaluate(([primary, addOn]) => makeAddonPrimary(findBook(primary), findBook(addOn), null), [p, x]);
    assert.equal(await page.evaluate(() => document.getElementById('toast').textContent), 'This group has more than 20 add-on books. Remove some first.');
    const names2 = (await callsSince(backend, from)).map((call) => call.name);
    assert.deepEqual(names2.filter((n) => n === 'set_related_study_books' || n === 'related_book_ranges'), []);
  } finally {
    await close();
  }
});
