// The books on the shelves: book kinds and spine sizes, the shelf themes with the night theme's
// wood and the four themes' screenshots, the fill-in of a missing category, a novel's cover and
// continue card, the import title dialog, and books imported through the real command. The library
// is drawn from rows as `recent_books` gives them, except on the road through the real import.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { expectScreenshot } from './support/harness.mjs';
import { pick, waitUntil, runtimeStarted } from './support/app.mjs';
import { callsSince } from './support/study.mjs';
import { bookRow, openLibraryApp } from './support/library.mjs';
import { drawShelves, importBooks, openShelves, shelfTitles as titles, shelvesView, showShelves, threeBooks } from './support/shelves.mjs';
import { sharedBackend } from './support/shared-page.mjs';

const backend = sharedBackend();

const view = (page) => page.evaluate(shelvesView);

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
  const { page, close } = await openShelves(backend);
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
    await runtimeStarted(app.page);
    await importBooks(backend, app.page, titles.map((title) => ({ title })));
    await app.page.evaluate(showShelves);
    const shown = await view(app.page);
    assert.deepEqual(shown.shelves.map((s) => [s.name, [...s.books].sort()]), [['Study materials', [...titles].sort()]]);
  } finally {
    await app.close();
  }
});
