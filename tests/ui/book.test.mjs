// The two-page reading view against the real back end: the book geometry, the layout switch and
// zoom, the spread turn, the contents in real pages with search, the bookmark ribbons, the View PDF
// button, the morph of the open book into the spread, and pictures of both. The tutor's notes,
// stickies, the study PDF and concept maps are in book-notes.test.mjs.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { expectScreenshot } from './support/harness.mjs';
import { waitUntil } from './support/app.mjs';
import { callsSince, callCount } from './support/study.mjs';
import { narrate, noteRows as rows, openBook as openBookOn, settle, showPage, tenSentences, toastText } from './support/book.mjs';
import { sharedBackend } from './support/shared-page.mjs';

const backend = sharedBackend({ runtime: false });

const openBook = (options) => openBookOn(backend, options);

// ---- The book ----------------------------------------------------------------------------------

test('the book geometry follows the window and the stored bottom bar, never below 198', async () => {
  const { page, close } = await openBook({ viewport: { width: 1000, height: 700 } });
  try {
    // The reader measures its bottom bar on the first frame it is shown. Before that frame the
    // stored floor stands in for it, beside a top that may already hold the small window's hint.
    await settle(page);
    const cases = [
      { size: [1000, 700], bottom: null, want: { pw: 357, ph: 406, left: 143 } },
      { size: [1600, 1000], bottom: null, want: { pw: 621, ph: 706, left: 179 } },
      { size: [1000, 700], bottom: '150', want: { pw: 357, ph: 406, left: 143 } },
      { size: [1000, 700], bottom: 'tall', want: { pw: 357, ph: 406, left: 143 } },
      { size: [1000, 700], bottom: '248', want: { pw: 313, ph: 356, left: 187 }, noEdge: true },
    ];
    // The stage's edge is read where the window changed (a stored value alone moves it on the next
    // layout, which a paused page clock holds back).
    for (const { size, bottom, want, noEdge } of cases) {
      await page.setViewportSize({ width: size[0], height: size[1] });
      const got = await page.evaluate(async (b) => {
        if (b === null) localStorage.removeItem('quillstead.bk-bottom');
        else localStorage.setItem('quillstead.bk-bottom', b);
        applyBookGeo();
        // Read before the next layout: the reader measures its real bottom bar then and stores that.
        const g = bookGeo();
        const reader = document.getElementById('visualOverlay');
        const got = {
          pw: g.pw, ph: g.ph, left: g.left,
          bpw: reader.style.getPropertyValue('--bpw'), bph: reader.style.getPropertyValue('--bph'),
        };
        // Under reduced motion every property takes a 0.01 ms transition: read the stage a frame later,
        // once the transitions that frame started have ended.
        await new Promise((r) => requestAnimationFrame(r));
        await Promise.all(document.getAnimations().filter((a) => a instanceof CSSTransition).map((a) => a.finished.catch(() => {})));
        return { ...got, edge: Math.round(reader.querySelector('.reader-stage').getBoundingClientRect().left) };
      }, bottom);
      if (noEdge) delete got.edge;
      assert.deepEqual(got, { ...want, bpw: `${want.pw}px`, bph: `${want.ph}px`, ...(noEdge ? {} : { edge: want.left }) }, `${size} with bottom ${bottom}`);
    }
  } finally {
    await close();
  }
});

test('the layout switch stores flat for the account and leaves the zoom; Escape unzooms before any other handler', async () => {
  const { page, close } = await openBook();
  try {
    assert.equal(await page.evaluate(() => bookMode()), true);
    await page.evaluate(() => {
      window.otherEscapes = 0;
      document.addEventListener('keydown', (e) => { if (e.key === 'Escape') window.otherEscapes += 1; }, true);
      setPageZoom(true);
    });
    assert.equal(await page.evaluate(() => document.getElementById('visualOverlay').classList.contains('zoom-left')), true);
    assert.equal(await page.getAttribute('#pageZoom', 'aria-label'), 'Back to the two-page spread');
    await page.keyboard.press('Escape');
    assert.deepEqual(await page.evaluate(() => [bookUi.zoom, window.otherEscapes, isShown(document.getElementById('visualOverlay'))]), [false, 0, true]);

    await page.evaluate(() => setPageZoom(true));
    await page.click('#layoutToggle');
    const after = await page.evaluate(() => ({
      stored: localStorage.getItem(accountDataKey('quillstead.reader-layout.v2')),
      key: accountDataKey('quillstead.reader-layout.v2'),
      book: bookMode(), zoom: bookUi.zoom, layout: readerLayout(),
      label: document.getElementById('layoutToggle').getAttribute('aria-label'),
    }));
    assert.equal(after.stored, 'flat');
    assert.match(after.key, /quillstead\.reader-layout\.v2$/);
    assert.deepEqual([after.book, after.zoom, after.layout, after.label], [false, false, 'flat', 'Switch to the two-page book']);
    await page.evaluate(() => setPageZoom(true));
    assert.equal(await page.evaluate(() => bookUi.zoom), false, 'no zoom in the flat layout');
  } finally {
    await close();
  }
});

test('a page change in the book plays the spread turn on #bookTurn and empties it; a second turn empties the first', async () => {
  const { page, close } = await openBook();
  try {
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    await showPage(page, 2);
    await page.evaluate(() => { pagesUi.lastTurn = 0; });
    // Read as the turn starts, however soon it would end.
    const during = await page.evaluate(async () => {
      await pagesGoTo(3);
      const layer = document.getElementById('bookTurn');
      return { cls: layer.className, leaves: layer.querySelectorAll('.bt-leaf').length, turn: Boolean(bookUi.turn), parent: layer.parentElement.className };
    });
    assert.deepEqual(during, { cls: 'book-turn on m-curl fwd', leaves: 1, turn: true, parent: 'reader-stage' });
    await waitUntil(() => page.evaluate(() => !bookUi.turn), 'the turn to end');
    assert.deepEqual(await page.evaluate(() => {
      const layer = document.getElementById('bookTurn');
      return [layer.className, layer.childElementCount, document.querySelector('#visualSource').dataset.folio];
    }), ['book-turn', 0, '3']);

    const second = await page.evaluate(() => {
      pagesUi.lastTurn = 0;
      const first = turnBegin(1, 4);
      const covers = document.querySelectorAll('#bookTurn .bt-cover').length;
      const other = turnBegin(-1, 1);
      const after = document.querySelectorAll('#bookTurn > *').length;
      first.play();
      return { firstMode: first.mode, covers, after, leavesAfterOldPlay: document.querySelectorAll('#bookTurn .bt-leaf').length, owner: bookUi.turn === other };
    });
    assert.deepEqual(second, { firstMode: 'flutter', covers: 2, after: 2, leavesAfterOldPlay: 0, owner: true });
  } finally {
    await close();
  }
});

// ---- Contents ----------------------------------------------------------------------------------

// Fills the open book's contents with `n` rows (chapter k on pages 10k–10k+9) and adopts them.
const contentsOf = (page, n) => page.evaluate(async (count) => {
  // The open book stands open on its stage, as the flight leaves it.
  showStage();
  measureStage(null);
  setPose(poseOpen());
  setPhase('open');
  tocReset();
  const outline = document.getElementById('detailOutline');
  outline.replaceChildren();
  for (let k = count; k >= 1; k -= 1) {
    const row = el('button', 'toc-row');
    row.type = 'button';
    row.append(el('span', 'tr-title', `Chapter ${k}: Topic ${k}`), el('span', 'tr-lead'), el('span', 'tr-pp', `${10 * k}–${10 * k + 9}`));
    outline.append(row);
  }
  document.getElementById('detailOutlineSummary').textContent = `2 units · ${count} chapters`;
  tocAdopt();
  for (let i = 0; i < 20 && !tocUi.pages.length; i += 1) await new Promise((r) => requestAnimationFrame(r));
  if (!tocUi.pages.length) throw new Error(`no contents pages: the contents page is ${document.getElementById('detailOutline').clientHeight} px high`);
  return tocUi.pages.length;
}, n);

test('contents: the search shows from 8 rows; pages become spreads; Enter on a match turns to its spread and flashes it', async () => {
  const { page, close } = await openBook();
  try {
    await contentsOf(page, 7);
    assert.equal(await page.evaluate(() => isShown(document.getElementById('tocSearchWrap'))), false);
    await contentsOf(page, 8);
    assert.equal(await page.evaluate(() => isShown(document.getElementById('tocSearchWrap'))), true);
    assert.equal(await page.textContent('#detailOutlineSummary'), '8 chapters · 2 units');

    let n = 8;
    while ((await contentsOf(page, n)) < 2 && n < 80) n += 1;
    const two = await page.evaluate(() => {
      const turned = tocGo(1, true);
      return {
        turned,
        spreads: 1 + Math.ceil((tocUi.pages.length - 1) / 2),
        right: document.getElementById('detailOutline').textContent,
        next: isShown(document.getElementById('tocNext')),
        left: isShown(document.getElementById('tocLeft')),
        folio: document.getElementById('tocFolioL').textContent,
        beyond: tocGo(5, true),
      };
    });
    assert.deepEqual(two, { turned: true, spreads: 2, right: 'End of contents', next: false, left: true, folio: 'Contents 2 of 2', beyond: false });

    while ((await contentsOf(page, n)) < 4 && n < 80) n += 1;
    const target = await page.evaluate(() => tocUi.rows[tocUi.pages[3][0]].querySelector('.tr-title').textContent);
    await page.fill('#tocSearch', target);
    assert.equal(await page.textContent('#tocSearchCount'), '1 found');
    await page.press('#tocSearch', 'Enter');
    const landed = await page.evaluate(() => ({
      spread: tocUi.spread,
      flash: document.querySelector('.toc-row.toc-flash .tr-title')?.textContent,
      onLeftPage: Boolean(document.querySelector('#tocLeftRows .toc-row.toc-flash')),
      focused: document.activeElement.classList.contains('toc-flash'),
    }));
    assert.deepEqual(landed, { spread: 2, flash: target, onLeftPage: true, focused: true });

    await page.evaluate(() => tocGo(0, true));
    await page.fill('#tocSearch', 'no such chapter');
    assert.equal(await page.textContent('#detailOutline'), 'Nothing in the contents matches “no such chapter”.');
    await page.press('#tocSearch', 'Escape');
    assert.deepEqual(await page.evaluate(() => [tocUi.q, isShown(document.getElementById('detailOverlay')), tocUi.spread]), ['', true, 0]);
  } finally {
    await close();
  }
});

// ---- Bookmarks, the View PDF button, the morph --------------------------------------------------

test('bookmark ribbons: earlier pins on the left half, later on the right, the page’s own in the gutter, the rest behind "All n", which searches them', async () => {
  const { page, close } = await openBook({ page: 50, pages: 120 });
  try {
    const drawn = await page.evaluate(() => {
      cachePages(7, [{ page: 52, text: 'Osmosis again.' }]);
      for (const p of [3, 10, 20, 30, 40, 45, 48, 50, 52, 60, 90, 100, 118]) addPin(7, p);
      for (const pin of pinsLoad(7).pins) pin.label = pin.page === 52 ? 'Osmosis' : 'Mark';
      pinsSave(7);
      renderBookRibbons();
      const host = document.getElementById('bookRibbons');
      return {
        W: host.clientWidth,
        ribs: [...host.querySelectorAll('.bk-rib')].map((r) => ({
          page: Number(r.dataset.page), x: parseFloat(r.style.left) / 100, gutter: r.classList.contains('in-gutter'), label: r.getAttribute('aria-label'),
        })),
        all: [host.querySelector('.bk-all')?.textContent, host.querySelector('.bk-all')?.getAttribute('aria-label')],
        anchor: pinAnchorFor(52).classList.contains('bk-rib'),
      };
    });
    const limit = Math.max(1, Math.min(6, Math.floor((drawn.W * 0.34) / 30)));
    const before = [3, 10, 20, 30, 40, 45, 48].slice(-limit);
    const after = [52, 60, 90, 100, 118].slice(0, limit);
    assert.deepEqual(drawn.ribs.map((r) => r.page), [...before, ...after, 50]);
    for (const [band, [a, b]] of [[before, [0.06, 0.44]], [after, [0.54, 0.92]]]) {
      const xs = drawn.ribs.filter((r) => band.includes(r.page)).map((r) => r.x);
      xs.forEach((x, i) => {
        assert.ok(x >= a - 1e-4 && x <= b + 1e-4, `${x} inside [${a}, ${b}]`);
        if (i) assert.ok(x - xs[i - 1] >= 30 / drawn.W - 1e-4, 'a ribbon’s gap apart');
      });
    }
    assert.deepEqual(drawn.ribs.at(-1), { page: 50, x: 0.5, gutter: true, label: 'Bookmark on this page: Mark. Click to edit' });
    assert.equal(drawn.ribs[0].label, `Turn to page ${before[0]}: Mark`);
    assert.deepEqual(drawn.all, ['All 13', 'Search all 13 bookmarks']);
    assert.equal(drawn.anchor, true);

    await page.click('#bookRibbons .bk-all');
    assert.equal(await page.evaluate(() => document.activeElement.placeholder), 'Search labels or page numbers');
    const listed = () => page.evaluate(() => [...document.querySelectorAll('#allBookPins .all-pins-list > *')].map((n) => n.textContent));
    await page.fill('#allBookPins input', '4');
    assert.deepEqual(await listed(), ['Page 40 · Mark', 'Page 45 · Mark', 'Page 48 · Mark']);
    await page.fill('#allBookPins input', ' OSM ');
    assert.deepEqual(await listed(), ['Page 52 · Osmosis']);
    await page.fill('#allBookPins input', 'zzz');
    assert.deepEqual(await listed(), ['No bookmarks match.']);
    await page.fill('#allBookPins input', 'osm');
    await page.click('#allBookPins .all-pins-item');
    await page.waitForFunction(() => pagesUi.shown === 52);
    assert.equal(await page.evaluate(() => document.getElementById('allBookPins')), null);
    await page.evaluate(() => renderBookRibbons());
    assert.equal(await page.getAttribute('#bookRibbons .bk-rib.in-gutter', 'data-page'), '52');

    // The full-width page anchors the popover on its own ribbon tab; the book's ribbons are cleared.
    assert.deepEqual(await page.evaluate(() => {
      setReaderLayout('flat', false);
      renderRibbons();
      return [pinAnchorFor(52).className.split(' ')[0], pinAnchorFor(52).dataset.page, document.querySelectorAll('#bookRibbons > *').length];
    }), ['ribbon', '52', 0]);
  } finally {
    await close();
  }
});


test('the open book with a cloth ribbon at rest looks as it should', async () => {
  const { page, close } = await openBook({ page: 50, pages: 120 });
  try {
    await page.evaluate(() => {
      // Reduced motion keeps the cloth still, so the picture is of the ribbon at rest.
      localStorage.setItem(accountDataKey('quillstead.motion'), 'reduced');
      addPin(7, 50);
      addPin(7, 60);
      renderBookRibbons();
      clothAttach();
    });
    await page.waitForFunction(() => document.querySelector('#bookRibbons .bk-rib svg.rib-cloth path.rc-base')?.getAttribute('d'));
    await settle(page);
    // The notes page fills in from the back end at its own pace; the picture is of the book and its ribbons.
    await expectScreenshot(page, 'book-cloth-ribbon', { maxDiffPixels: 200, mask: ['#mapPane'] });
  } finally {
    await close();
  }
});
test('View PDF opens the shown page in the page viewer, or asks for a page; the reader takes the book’s cover colours', async () => {
  const { page, close } = await openBook();
  try {
    await page.evaluate(() => { activePage = 0; pagesUi.shown = null; });
    await page.click('#viewOriginalPdf');
    assert.equal(await toastText(page), 'Open a PDF page first.');
    await showPage(page, 2);
    const from = await callCount(backend);
    await page.click('#viewOriginalPdf');
    await page.waitForSelector('#dgZoom');
    assert.match(await page.textContent('#dgZoom'), /PDF page 2/);
    await waitUntil(async () => (await callsSince(backend, from)).some((c) => c.name === 'original_pdf_page'), 'original_pdf_page');
    assert.deepEqual((await callsSince(backend, from)).find((c) => c.name === 'original_pdf_page').args, { bookId: 7, page: 2 });

    const colours = await page.evaluate(() => {
      const reader = document.getElementById('visualOverlay');
      return [reader.style.getPropertyValue('--c1'), reader.style.getPropertyValue('--c2'), bookColors(recentBooksCache[0])];
    });
    assert.deepEqual(colours.slice(0, 2), [colours[2].c1, colours[2].c2]);
  } finally {
    await close();
  }
});

test('a picked chapter turns the open book into the reading spread and back; a newer step stops it; resetting the stage clears it', async () => {
  const { page, close } = await openBook();
  try {
    const got = await page.evaluate(async () => {
      // A chapter is picked in the open book while the reader is closed: the spread is where bookGeo puts it.
      visualOpen = false;
      hideEl(document.getElementById('visualOverlay'));
      showStage();
      measureStage(null);
      setPose(poseOpen());
      setPhase('open');
      const book = document.getElementById('openBook');
      const stage = document.getElementById('detailOverlay');
      const box = () => ({ left: parseFloat(book.style.left), top: parseFloat(book.style.top), pw: parseFloat(book.style.getPropertyValue('--pw')), ph: parseFloat(book.style.getPropertyValue('--ph')) });
      const page = () => book.querySelector('.ob-right');
      const start = box();
      const g = bookGeo();
      const out = {};
      // A third of the way the contents are two thirds gone; by 45 % they are gone.
      morphPaint(start, g, 0.3);
      out.third = [Number(page().style.opacity).toFixed(3), Number(book.querySelector('.ob-board').style.opacity) > 0];
      morphPaint(start, g, 0.5);
      out.half = page().style.opacity;
      // A paint moves the stage's book: it stands open again where it was.
      measureStage(null);
      out.into = await morphIntoSpread(bs.token);
      out.atSpread = box();
      out.want = { left: g.left, top: g.top, pw: g.pw, ph: g.ph };
      out.ready = [stage.classList.contains('spread-ready'), book.style.getPropertyValue('--morph')];
      out.back = await morphOutOfSpread(bs.token);
      out.atBook = box();
      out.start = start;
      out.cleared = [stage.classList.contains('morphing'), stage.classList.contains('spread-ready'), page().style.opacity, bs.morph];
      const running = morphIntoSpread(bs.token);
      bs.token += 1;
      out.stopped = await running;
      resetStage();
      out.reset = [stage.classList.contains('morphing'), bs.morph, book.style.getPropertyValue('--morph')];
      return out;
    });
    assert.deepEqual(got.third, ['0.333', true]);
    assert.equal(got.half, '0');
    assert.equal(got.into, true);
    assert.deepEqual(got.atSpread, got.want);
    assert.deepEqual(got.ready, [true, '1.000']);
    assert.equal(got.back, true);
    assert.deepEqual(got.atBook, got.start);
    assert.deepEqual(got.cleared, [false, false, '', null]);
    assert.equal(got.stopped, false);
    assert.deepEqual(got.reset, [false, null, '']);
  } finally {
    await close();
  }
});

// ---- Pictures ----------------------------------------------------------------------------------

test('the two-page spread with tutor’s notes and stickies, and a contents spread, look as they should', async () => {
  const { page, close } = await openBook({ scripts: { 2: tenSentences } });
  try {
    await page.evaluate(() => { document.documentElement.dataset.theme = 'paper'; });
    await showPage(page, 2);
    await waitUntil(async () => (await rows(page)).length > 1, 'the tutor’s notes');
    await narrate(page, 2, 4, tenSentences[4]);
    await page.click('#myNoteNew');
    await page.fill('#noteAddInput', 'Ask about turgor pressure.');
    await page.click('#noteAddButton');
    await settle(page);
    await page.evaluate(() => { document.getElementById('mapPane').scrollTop = 0; });
    await expectScreenshot(page, 'book-spread-notes', { maxDiffPixels: 200 });

    await page.evaluate(() => { visualOpen = false; document.getElementById('visualOverlay').classList.add('hidden'); });
    let n = 8;
    while ((await contentsOf(page, n)) < 3 && n < 80) n += 1;
    await page.evaluate(() => tocGo(1, true));
    await expectScreenshot(page, 'book-contents-spread', { maxDiffPixels: 200 });
  } finally {
    await close();
  }
});
