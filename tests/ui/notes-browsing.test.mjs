// Pins and their ribbons, the page strip, browsing the reader's pages with the keys and the jump
// pill with "Play from here", and page turns, against the real back end around a runtime the tests
// only pretend. "Play from here" through a running runtime is notes-runtime.test.mjs's.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startBackend } from './support/harness.mjs';
import { waitUntil } from './support/app.mjs';
import { callsSince, callCount } from './support/study.mjs';
import { chapterSections, fillStorage, openStudying, pageTexts } from './support/notes.mjs';

let backend;

// The reader's pages as the tests draw them: no runtime runs here, so none of its ticks redraws them.
before(async () => {
  backend = await startBackend({ runtime: false });
});

after(async () => {
  await backend?.stop();
});

// ---- Pins, ribbons and the strip ---------------------------------------------------------------

test('pins take the free colours in order, then count round; labels keep 40 characters; 13 pins draw the 12 nearest', async () => {
  const { page, close } = await openStudying(backend, { page: 50, pages: 120 });
  try {
    const colours = await page.evaluate(() => [1, 2, 3, 4, 5, 6, 7, 8].map((p) => addPin(7, p).color));
    assert.deepEqual(colours, ['marigold', 'clay', 'rose', 'sage', 'lagoon', 'plum', 'marigold', 'clay']);
    // The label from the page's heading, then one typed: 60 characters keep their first 40.
    assert.equal(await page.evaluate(() => pinAt(7, 4).label), '4.1 Transport in plants');
    await page.evaluate(() => openPinPop(7, 4, null));
    await page.fill('#pinLabel', 'L'.repeat(60));
    await page.press('#pinLabel', 'Enter');
    assert.equal(await page.evaluate(() => pinAt(7, 4).label), 'L'.repeat(40));
    await page.evaluate(() => openPinPop(7, 4, null));
    await page.fill('#pinLabel', '');
    await page.press('#pinLabel', 'Escape');
    assert.equal(await page.evaluate(() => pinAt(7, 4).label), '4.1 Transport in plants');
    // A book whose pins use Marigold and Clay gives the next one Rose.
    const next = await page.evaluate(() => {
      pinsLoad(8).pins.push({ page: 1, label: 'a', color: 'marigold', at: 0 }, { page: 2, label: 'b', color: 'clay', at: 0 });
      return addPin(8, 3).color;
    });
    assert.equal(next, 'rose');
    const drawn = await page.evaluate(() => {
      for (const p of [40, 45, 48, 52, 55]) addPin(7, p);
      pagesUi.shown = 50;
      pagesUi.shownBook = 7;
      renderRibbons();
      const host = document.getElementById('ribbonTabs');
      return [[...host.querySelectorAll('.ribbon')].map((r) => r.dataset.page).join(' '), host.querySelector('.ribbon-all')?.textContent, host.classList.contains('many')];
    });
    assert.deepEqual(drawn, ['2 3 4 5 6 7 8 40 45 48 52 55', 'All 13 bookmarks', true]);
  } finally {
    await close();
  }
});

test('with storage full, pinning the page says the pin could not be saved and shows the page unpinned', async () => {
  const { page, close } = await openStudying(backend, { page: 2 });
  // The toggle, the pins in memory and in storage, the pin popover and the toast after a frame.
  const pinNow = () => new Promise((done) => requestAnimationFrame(() => done({
    pressed: document.getElementById('pinToggle').getAttribute('aria-pressed'),
    pins: pinsFor(7).map((p) => p.page), stored: (JSON.parse(localStorage.getItem('quillstead.pins.7'))?.pins ?? []).map((p) => p.page),
    pop: isShown(document.getElementById('pinPop')), toast: document.getElementById('toast').textContent,
  })));
  try {
    await page.evaluate(() => {
      addPin(7, 5);
      syncPinToggle();
    });
    await page.evaluate(fillStorage);
    await page.evaluate(() => document.getElementById('pinToggle').click());
    assert.deepEqual(await page.evaluate(pinNow),
      { pressed: 'false', pins: [5], stored: [5], pop: false, toast: 'Pins could not be saved: local storage is full.' });
  } finally {
    await page.evaluate(() => localStorage.clear());
    await close();
  }
});

test('the strip shows a window of 49 pages around the page, or every page of a short book', async () => {
  const { page, close } = await openStudying(backend, { page: 100, pages: 300 });
  try {
    const ranges = await page.evaluate(() => [[300, 100], [300, 290], [40, 12]].map(([count, at]) => {
      recentBooksCache[0].page_count = count;
      activePage = at;
      pagesUi.shown = null;
      openTray();
      const thumbs = [...document.querySelectorAll('#psThumbs .ps-thumb')].map((t) => Number(t.dataset.page));
      return [thumbs[0], thumbs[thumbs.length - 1], thumbs.length, document.querySelector('#psThumbs .is-current').dataset.page];
    }));
    assert.deepEqual(ranges, [[76, 124, 49, '100'], [252, 300, 49, '290'], [1, 40, 40, '12']]);
  } finally {
    await close();
  }
});

test('the strip\'s tray is headed by what it holds: the chapter only when all its pages are the chapter\'s; the preview of a focused page lies above the heading, in the two-page book at 820 x 620 too', async () => {
  const { page, close } = await openStudying(backend, { page: 5, pages: 9, sections: chapterSections });
  try {
    const heads = await page.evaluate(() => [[9, 5, null], [300, 100, { title: 'Roots', kind: 'chapter', start_page: 50, end_page: 200 }]].map(([count, at, long]) => {
      recentBooksCache[0].page_count = count;
      if (long) keepBookSections(7, [long]);
      activePage = at;
      pagesUi.shown = null;
      openTray();
      return document.getElementById('psRange').textContent;
    }));
    assert.deepEqual(heads, ['Pages pp. 1–9 · click a page to turn to it', 'Chapter: Roots pp. 76–124 · click a page to turn to it']);
    // In the two-page book at the smallest window the heading takes two lines.
    await page.setViewportSize({ width: 820, height: 620 });
    const boxes = await page.evaluate(async () => {
      setReaderLayout('book', false);
      await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
      pagesUi.shown = null;
      openTray();
      document.querySelector('#psThumbs .is-current').focus();
      const r = (id) => document.getElementById(id).getBoundingClientRect();
      return { shown: !document.getElementById('psPreview').classList.contains('hidden'), preview: r('psPreview').bottom, heading: r('psRange').top };
    });
    assert.ok(boxes.shown && boxes.preview <= boxes.heading, `the preview (bottom ${boxes.preview}) above the tray's heading (top ${boxes.heading})`);
  } finally {
    await close();
  }
});

// ---- Browsing ----------------------------------------------------------------------------------

test('a blank page answer never replaces cached text, and a page found blank is asked again only after 3 s', async () => {
  const { page, close } = await openStudying(backend, { page: 4 });
  try {
    // The page's clock stands still from here: the 3 s are the test's own step.
    await page.clock.runFor(0);
    assert.equal(await page.evaluate(() => {
      cachePages(7, [{ page: 4, text: '' }, { page: 8, text: '   ' }]);
      return pagesUi.texts[4];
    }), pageTexts[4]);
    const from = await callCount(backend);
    assert.deepEqual(await page.evaluate(() => pageTexts(7, 8, 8)), [{ page: 8, text: '' }]);
    assert.deepEqual((await callsSince(backend, from)).map((c) => c.name), []);
    await page.clock.runFor(3001);
    // Asked again: without a runtime the refusal reaches the caller.
    const refusal = await page.evaluate(() => pageTexts(7, 8, 8).then(() => 'read', errorText));
    assert.notEqual(refusal, 'read');
    assert.deepEqual((await callsSince(backend, from)).map((c) => [c.name, c.args]), [['source_pages', { bookId: 7, startPage: 8, endPage: 8 }]]);
    // A cache of another book starts empty.
    assert.deepEqual(await page.evaluate(() => {
      cachePages(8, [{ page: 1, text: 'Other book.' }]);
      return [pagesUi.textsBook, Object.keys(pagesUi.texts)];
    }), [8, ['1']]);
  } finally {
    await close();
  }
});

test('ArrowRight on narrated page 4 shows page 5 with the jump pill; live pages move nothing; Play from here sets the position', async () => {
  const { page, close } = await openStudying(backend, { page: 4, sections: chapterSections });
  try {
    await page.evaluate(() => {
      activeSentence = 'Xylem carries water up the stem.';
      renderVisualPages([{ page: 3, text: pagesUi.texts[3] }, { page: 4, text: pagesUi.texts[4] }, { page: 5, text: pagesUi.texts[5] }], activeSentence);
    });
    assert.equal(await page.evaluate(() => pagesUi.shown), 4);
    const from = await callCount(backend);
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction(() => pagesUi.shown === 5);
    const shows = () => page.evaluate(() => ({
      label: document.getElementById('visualPageLabel').textContent,
      pill: document.getElementById('jumpPill').classList.contains('hidden') ? null : document.getElementById('jumpPillText').textContent,
      back: document.getElementById('jumpBackLabel').textContent,
      pages: [...new Set([...document.querySelectorAll('#visualSource .source-passage')].map((p) => p.dataset.page))],
      scope: document.getElementById('notesScope').textContent,
    }));
    assert.deepEqual(await shows(), { label: 'PDF page 5', pill: 'Page 5 · narration on p. 4', back: 'Back to live page 4', pages: ['5'], scope: 'Chapter: Plants · Page 5' });
    // The page's text was cached: it is not read again (the tutor's notes and diagrams of page 5 are asked for).
    assert.deepEqual((await callsSince(backend, from)).map((c) => c.name).filter((name) => name === 'source_pages'), []);
    // A live page change while browsing moves neither the shown page nor the notes.
    await page.evaluate(() => {
      activePage = 2;
      notesCapture(7, 2, 0, 'Osmosis moves water across a membrane.');
      renderVisualPages([{ page: 2, text: pagesUi.texts[2] }], 'Osmosis moves water across a membrane.');
      showEvent({ State: 'Narrating' });
    });
    assert.deepEqual(await shows(), { label: 'PDF page 5', pill: 'Page 5 · narration on p. 2', back: 'Back to live page 2', pages: ['5'], scope: 'Chapter: Plants · Page 5' });
    await page.click('#jumpPlayHere');
    await waitUntil(async () => (await callsSince(backend, from)).some((c) => c.name === 'set_position' && c.answered), 'set_position');
    const calls = await callsSince(backend, from);
    assert.deepEqual(calls.find((c) => c.name === 'set_position').args, { bookId: 7, page: 5, sentenceIndex: 0, announce: null });
    assert.equal(await page.evaluate(() => [pagesUi.browsing, document.getElementById('jumpPill').classList.contains('hidden')].join()), 'false,true');
    // Without a runtime the position is refused, and the study does not start.
    assert.equal(calls.some((c) => c.name === 'open_book'), false);
  } finally {
    await close();
  }
});

test('turns curl for one page, flutter with three sheets for more, slide when rapid, fade with reduced motion, and nothing when off', async () => {
  const { page, close } = await openStudying(backend, { page: 4 });
  try {
    const modes = await page.evaluate(() => {
      renderBrowsePage(4, pagesUi.texts[4]);
      const out = [];
      const reduced = window.matchMedia;
      window.matchMedia = () => ({ matches: false });
      pagesUi.lastTurn = 0;
      const t1 = animateTurn(1, 1);
      out.push([t1.mode, document.querySelectorAll('#turnLayer .turn-sheet').length]);
      pagesUi.lastTurn = Date.now() - 1000;
      const t2 = animateTurn(1, 5);
      out.push([t2.mode, document.querySelectorAll('#turnLayer .turn-sheet').length, document.getElementById('turnLayer').dataset.dir]);
      pagesUi.lastTurn = Date.now() - 300;
      out.push([animateTurn(-1, 1).mode, document.getElementById('turnLayer').dataset.dir]);
      window.matchMedia = reduced;
      // Reduced motion is the motion setting's "reduced" (or "system" with the system asking for it).
      localStorage.setItem(accountDataKey('quillstead.motion'), 'reduced');
      out.push([turnMode(1)]);
      localStorage.removeItem(accountDataKey('quillstead.motion'));
      localStorage.setItem('quillstead.page-turn', 'off');
      out.push([animateTurn(1, 1).mode, document.getElementById('turnLayer').classList.contains('on')]);
      localStorage.removeItem('quillstead.page-turn');
      return out;
    });
    assert.deepEqual(modes, [['curl', 1], ['flutter', 3, 'fwd'], ['slide', 'back'], ['fade'], ['none', false]]);
  } finally {
    await close();
  }
});
