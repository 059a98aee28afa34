// The reader and the main column as a learner meets them in the window: the reader and the contents
// chooser over the column's visible area whatever its scroll, the library where it was after the
// reader closes, every view the sidebar opens at its top, the reader's two bars on one line with
// every control inside the window (at the first size and the smallest, in both layouts and every
// runtime state), the preparation badge and the Retry line in places of their own, the two-page book
// between what lies above it and the caption, and the browsing pill beside the page's text, not on it.
// No runtime runs here: the tests bring the reader to each state through the page's own dispatcher.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { expectScreenshot } from './support/harness.mjs';
import { openApp } from './support/app.mjs';
import { sharedBackend, sharedPage } from './support/shared-page.mjs';
import {
  barsCase, barsProblems, bookPlaceReport, callIn, jumpPillReport, libraryRows, libraryToScroll, painted, readerBarsReport,
  readerBrowsing, readerInState, readerStates, readerStatusReport, returnedFocusReport, windowSizes,
} from './support/reader-layout.mjs';
import { fitSizes, longTitle, longTitleLibrary, resizedUnderTip, screensFit } from './support/screens-fit.mjs';

const backend = sharedBackend({ runtime: false });
const shared = sharedPage(() => openApp(backend));

const frames = (page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
const inState = async (page, options) => {
  await page.evaluate(readerInState, options);
  await frames(page);
};
// Without a runtime the page's text is refused a moment later: the lines that say so are masked.
const pageStatus = ['#visualPageLabel', '#visualStatus'];
const columnScroll = (page) => page.evaluate(() => document.querySelector('.main').scrollTop);
const boxOf = (page, selector) => page.evaluate((sel) => {
  const r = document.querySelector(sel).getBoundingClientRect();
  return { left: Math.round(r.left), top: Math.round(r.top), right: Math.round(r.right), bottom: Math.round(r.bottom) };
}, selector);

// ---- The reader and the contents chooser over the main column ----------------------------------

test('from a library scrolled 148 px the reader and the contents chooser cover the column where it is, and the library stays put', async () => {
  const { page, close } = await openApp(backend);
  try {
    await page.evaluate(libraryToScroll, { rows: libraryRows });
    await page.mouse.move(640, 500);
    await page.mouse.wheel(0, 148);
    await page.waitForFunction(() => document.querySelector('.main').scrollTop === 148);
    const spine = await boxOf(page, '#shelves .spine[data-book-id="3"]');

    await page.getByRole('button', { name: 'Return to study' }).click();
    await page.waitForFunction(() => !document.getElementById('visualOverlay').classList.contains('hidden'));
    await frames(page);
    assert.deepEqual({ reader: await boxOf(page, '#visualOverlay'), close: (await boxOf(page, '#closeVisual')).top >= 0 },
      { reader: { left: 0, top: 0, right: 1080, bottom: 760 }, close: true });
    // A wheel over the reader's page neither moves the reader nor scrolls the library under it.
    await page.mouse.move(300, 300);
    await page.mouse.wheel(0, 400);
    await frames(page);
    assert.deepEqual([(await boxOf(page, '#visualOverlay')).top, await columnScroll(page)], [0, 148]);

    await page.click('#closeVisual');
    await page.waitForFunction(() => document.getElementById('visualOverlay').classList.contains('hidden')
      && document.getElementById('detailOverlay').dataset.phase === 'hidden');
    assert.deepEqual({ scroll: await columnScroll(page), spine: await boxOf(page, '#shelves .spine[data-book-id="3"]') }, { scroll: 148, spine });

    await page.evaluate(() => showSectionChooser(5));
    await frames(page);
    const sidebar = await boxOf(page, '.sidebar');
    assert.deepEqual({ chooser: await boxOf(page, '#sectionOverlay'), scroll: await columnScroll(page) },
      { chooser: { left: sidebar.right, top: 0, right: 1080, bottom: 760 }, scroll: 148 });
    await page.click('#cancelSection');
    assert.equal(await columnScroll(page), 148);
  } finally {
    await close();
  }
});

test('the reader closed onto the library leaves the focus whole in view above the mini player: on the Continue card the book came from at the library\'s top, or on its spine brought into view after the window was made 820 x 620 with the reader open', async () => {
  const { page, close } = await openApp(backend);
  try {
    const seen = {};
    // With reduced motion the library moves at once: where it comes to rest is what counts here.
    await page.evaluate(() => localStorage.setItem(accountDataKey('quillstead.motion'), 'reduced'));
    // Book 3 is the Continue card's, its spine on the second shelf, out of view at the library's top;
    // book 1's spine, on the first, shows whole at the first size only.
    for (const [at, width, book, opener] of [['card', 820, 3, '.cc-actions .btn.ghost'], ['smaller', 1080, 1, '#shelves .spine[data-book-id="1"]']]) {
      await page.setViewportSize({ width, height: width === 820 ? 620 : 760 });
      await page.evaluate(libraryToScroll, { rows: libraryRows });
      await page.evaluate((id) => {
        document.querySelector('.main').scrollTop = 0;
        activeStudyBook = id;
        showEvent({ State: 'Narrating' });
        updatePlayerUi();
      }, book);
      await page.click(opener);
      await page.waitForFunction(() => document.getElementById('detailOverlay').dataset.phase === 'open');
      await page.click('#resumeStudy');
      await page.waitForFunction(() => !document.getElementById('visualOverlay').classList.contains('hidden')
        && document.getElementById('detailOverlay').dataset.phase === 'hidden');
      await page.setViewportSize({ width: 820, height: 620 });
      await page.click('#closeVisual');
      await page.waitForFunction(() => document.getElementById('visualOverlay').classList.contains('hidden')
        && document.getElementById('detailOverlay').dataset.phase === 'hidden');
      await frames(page);
      seen[at] = await page.evaluate(returnedFocusReport, { bookId: book, from: '.cc-actions .btn.ghost' });
      await page.evaluate(() => {
        showEvent({ State: 'Idle' });
        updatePlayerUi();
      });
    }
    const { smaller, ...card } = seen;
    assert.deepEqual({ ...card, smaller: { ...smaller, scroll: smaller.scroll > 0 } }, {
      card: { focus: '.cc-actions .btn.ghost', inView: true, reached: true, scroll: 0 },
      smaller: { focus: 'the spine', inView: true, reached: true, scroll: true },
    });
  } finally {
    await page.evaluate(() => localStorage.removeItem(accountDataKey('quillstead.motion')));
    await page.setViewportSize({ width: 1080, height: 760 });
    await close();
  }
});

// ---- The sidebar's views --------------------------------------------------------------------------

test('every view the sidebar opens starts at its top, however far the view before was scrolled', async () => {
  const { page, close } = await openApp(backend);
  try {
    await page.evaluate(libraryToScroll, { rows: libraryRows });
    const openSettings = async () => {
      await page.click('#profileButton');
      await page.click('#settingsTab');
    };
    const cases = [
      { from: 'Settings', to: '#libraryTab', heading: '#libraryPanelHeading', seen: ['#importButton', '#interviewWithoutBook'] },
      { from: 'Settings', to: '#continuingTab', heading: '#libraryPanelHeading', seen: [] },
      { from: 'Settings', to: '#historyTab', heading: '#libraryPanelHeading', seen: [] },
      { from: 'Settings', to: '#notesTab', heading: '#libraryPanelHeading', seen: [] },
      { from: 'Library', to: 'settings', heading: '#settingsView h1', seen: [] },
    ];
    for (const { from, to, heading, seen } of cases) {
      if (from === 'Settings') {
        await openSettings();
        await page.evaluate(() => document.getElementById('devHeading').scrollIntoView({ block: 'start' }));
      } else {
        await page.click('#libraryTab');
        await page.evaluate(() => { document.querySelector('.main').scrollTop = 148; });
      }
      const before = await columnScroll(page);
      if (to === 'settings') await openSettings();
      else await page.click(to);
      const shown = await page.evaluate(([h, parts]) => {
        const top = (sel) => Math.round(document.querySelector(sel).getBoundingClientRect().top);
        return { scroll: document.querySelector('.main').scrollTop, heading: top(h) >= 0 && top(h) < 80, seen: parts.every((sel) => top(sel) >= 0) };
      }, [heading, seen]);
      assert.ok(before > 100, `${from} was scrolled before ${to} (${before} px)`);
      assert.deepEqual(shown, { scroll: 0, heading: true, seen: true }, `${to} after ${from} scrolled by ${before} px`);
    }
  } finally {
    await close();
  }
});

// ---- The reader's bars -----------------------------------------------------------------------------

test('at 1080 x 760 and 820 x 620, in both layouts and every state, the bars keep every control inside the window on one line, uncovered', async () => {
  const { page } = await shared();
  const results = [];
  for (const [width, height] of windowSizes) {
    await page.setViewportSize({ width, height });
    for (const layout of ['book', 'flat']) {
      for (const state of readerStates) {
        await inState(page, { layout, ...state });
        const bars = await page.evaluate(painted(callIn(readerBarsReport)));
        const status = await page.evaluate(painted(callIn(readerStatusReport)));
        results.push(barsCase(`${width}x${height} ${layout} ${state.name}`, width, bars, status));
      }
    }
  }
  assert.deepEqual(barsProblems(results), []);
});

// The study map of a book of `chapters` chapters of three pages each, drawn as the map draws its
// items, and opened with the reader's own button. Runs in the page.
function openStudyMap(chapters) {
  const items = Array.from({ length: chapters }, (_, i) => {
    const section = { kind: 'chapter', title: `Chapter ${i + 1}: Plant Cells and Tissues`, start_page: 3 * i + 1, end_page: 3 * i + 3 };
    const item = el('div', 'session-map-item');
    item.dataset.start = String(section.start_page);
    item.dataset.end = String(section.end_page);
    item.append(el('strong', 'smi-title', section.title), el('span', 'smi-meta', `chapter · pp. ${section.start_page}–${section.end_page}`), rangeBar(section, 3 * chapters));
    return item;
  });
  document.getElementById('sessionMapTitle').textContent = 'Document study map';
  document.getElementById('sessionMapProgress').textContent = `Page 1 of ${3 * chapters}`;
  document.getElementById('sessionMapItems').replaceChildren(...items);
  document.getElementById('sessionMap').dataset.available = '1';
  document.getElementById('contentsToggle').click();
  return !document.getElementById('sessionMap').classList.contains('hidden');
}

// The controls of the row that have a second home and may give way where the row is short: those
// shown and reached at their centre. Runs in the page.
function rowControlsShown() {
  return ['.nav-page-box', '#readerSpeed', '.volume'].filter((sel) => {
    const node = document.querySelector(`#visualOverlay .controls ${sel}`);
    const r = node.getBoundingClientRect();
    return node.getClientRects().length > 0 && r.width > 1 && node.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
  });
}

test('the study map open above the book takes none of the control row: the page box and the controls beside it stay as with the map closed', async () => {
  const { page } = await shared();
  const results = [];
  for (const [width, height] of windowSizes) {
    await page.setViewportSize({ width, height });
    for (const layout of ['book', 'flat']) {
      for (const chapters of [3, 8]) {
        const at = `${width}x${height} ${layout}, ${chapters} chapters`;
        await inState(page, { layout, state: 'Paused(Narration)' });
        const closed = await page.evaluate(painted(callIn(rowControlsShown)));
        assert.equal(await page.evaluate(openStudyMap, chapters), true, at);
        // The book follows the rows above on the frame after they moved, and the bars the book.
        await frames(page);
        await frames(page);
        const open = await page.evaluate(painted(callIn(rowControlsShown)));
        const bars = await page.evaluate(painted(callIn(readerBarsReport)));
        const status = await page.evaluate(painted(callIn(readerStatusReport)));
        results.push({ at, closed, open, ...barsCase(at, width, bars, status) });
        await page.evaluate(() => hideEl(document.getElementById('sessionMap')));
      }
    }
  }
  assert.deepEqual(results.filter((r) => !r.open.includes('.nav-page-box') || r.open.join() !== r.closed.join() || barsProblems([r]).length), []);
});

test('the preparation badge sits in the progress foot and the Retry line in a row of its own under the top bar', async () => {
  const { page } = await shared();
  await page.setViewportSize({ width: 1080, height: 760 });
  const cases = [
    { state: readerStates.find((s) => s.name === 'preparing an answer'), want: { badge: 'loc', line: null } },
    { state: readerStates.find((s) => s.name === 'error'), want: { badge: null, line: 'visualOverlay' } },
  ];
  for (const { state, want } of cases) {
    await inState(page, { layout: 'book', ...state });
    assert.deepEqual(await page.evaluate(painted(callIn(readerStatusReport))), { found: [], ...want }, state.name);
  }

  // The line is the row right under the top bar, and the book starts below it.
  const rows = await page.evaluate(() => {
    const top = document.querySelector('.reader-top').getBoundingClientRect();
    const line = document.getElementById('studyRetry').getBoundingClientRect();
    const stage = document.querySelector('#visualOverlay > .reader-stage').getBoundingClientRect();
    return { underTop: line.top >= top.bottom, aboveBook: line.bottom <= stage.top, text: document.querySelector('.study-retry-text').textContent };
  });
  assert.deepEqual(rows, { underTop: true, aboveBook: true, text: 'Couldn’t prepare page 1: the chat service answered with an error (HTTP 500): upstream failure while preparing the page.' });
  // Closed, the reader gives the line back to the head of the main column, above the library.
  await page.evaluate(() => closeVisual());
  assert.deepEqual(await page.evaluate(() => {
    const line = document.getElementById('studyRetry');
    return { after: line.nextElementSibling?.id, parent: line.parentElement.className };
  }), { after: 'recentCard', parent: 'main' });
});

test('the first failed start on a reader at rest puts the Retry line in its row at once', async () => {
  const { page, close } = await openApp(backend);
  try {
    await inState(page, { layout: 'book', state: 'Paused(Narration)' });
    await page.evaluate(() => showEvent({ Error: 'Couldn’t prepare page 1: LLM HTTP 500: upstream failure while preparing the page. Tap Retry to try again.' }));
    assert.deepEqual(await page.evaluate(painted(callIn(readerStatusReport))), { found: [], badge: null, line: 'visualOverlay' });
  } finally {
    await close();
  }
});

test('the "Transcript" button keeps its place in the row at both sizes, its label shortening to the icon where the row is short', async () => {
  const { page } = await shared();
  const boxes = {};
  for (const [width, height] of windowSizes) {
    await page.setViewportSize({ width, height });
    for (const layout of ['book', 'flat']) {
      await inState(page, { layout, state: 'Narrating' });
      const { transcript } = await page.evaluate(painted(callIn(readerBarsReport)));
      // The label is shown when the box its text lies in is (a shortened label keeps a 1 px box).
      const label = await page.evaluate(() => {
        const walker = document.createTreeWalker(document.getElementById('ccToggle'), NodeFilter.SHOW_TEXT);
        for (let text = walker.nextNode(); text; text = walker.nextNode()) {
          if (text.textContent.trim() === 'Transcript') return text.parentElement.getBoundingClientRect().width > 1;
        }
        return false;
      });
      boxes[`${width}x${height} ${layout}`] = { inside: transcript !== null && transcript.left >= 0 && transcript.left + transcript.width <= width, label };
    }
  }
  assert.deepEqual(boxes, {
    '1080x760 book': { inside: true, label: false },
    '1080x760 flat': { inside: true, label: true },
    '820x620 book': { inside: true, label: false },
    '820x620 flat': { inside: true, label: false },
  });
  // Its pressed state and the captions still follow it.
  await page.click('#ccToggle');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('ccToggle').getAttribute('aria-pressed'), document.getElementById('visualOverlay').classList.contains('cc-on')]), ['true', true]);
  await page.click('#ccToggle');
});

// The pointer rests on the reader's margin, where it opens nothing (the page strip opens its tray
// under a pointer that comes onto it).
const pointerAside = (page) => page.mouse.move(4, 300);

test('the reader\'s bars at the first window size and at the smallest look as they should', async () => {
  const { page } = await shared();
  await page.setViewportSize({ width: 1080, height: 760 });
  await pointerAside(page);
  await inState(page, { layout: 'book', ...readerStates.find((s) => s.name === 'preparing an answer') });
  await expectScreenshot(page, 'reader-bars-book', { mask: pageStatus });
  await page.setViewportSize({ width: 820, height: 620 });
  await inState(page, { layout: 'flat', ...readerStates.find((s) => s.name === 'error') });
  await expectScreenshot(page, 'reader-bars-small', { mask: pageStatus });
});

// ---- The two-page book between the bars ------------------------------------------------------------

test('with captions on, the two-page book lies below what is above it and above the caption, whatever the top bar\'s height', async () => {
  const { page } = await shared();
  const cases = [
    { name: 'browsing another page', set: () => { setVisualFollowing(false); } },
    { name: 'the study map open', set: () => { document.getElementById('sessionMap').dataset.available = '1'; showEl(document.getElementById('sessionMap')); document.getElementById('sessionMapItems').textContent = 'Chapter 1 · Chapter 2'; } },
    { name: 'the Retry line shown', set: () => showEvent({ Error: 'Couldn’t prepare page 1: LLM HTTP 500: upstream failure. Tap Retry to try again.' }) },
    {
      name: 'the Retry line over the open study map',
      set: () => {
        document.getElementById('sessionMap').dataset.available = '1';
        showEl(document.getElementById('sessionMap'));
        document.getElementById('sessionMapItems').textContent = 'Chapter 1 · Chapter 2';
        showEvent({ Error: 'Couldn’t prepare page 1: LLM HTTP 500: upstream failure. Tap Retry to try again.' });
      },
      status: true,
    },
    { name: 'a top bar 140 px high', set: () => { document.querySelector('.reader-top').style.minHeight = '140px'; } },
    { name: 'an answer in the caption', set: () => { showEvent({ State: 'Answering' }); showEvent({ AnswerChunk: 'Chloroplasts capture light. '.repeat(12) }); } },
  ];
  const results = [];
  for (const [width, height] of windowSizes) {
    await page.setViewportSize({ width, height });
    for (const { name, set, status = false } of cases) {
      await inState(page, { layout: 'book', state: 'Paused(Narration)' });
      await page.evaluate(() => setCc(true));
      await page.evaluate(set);
      // The book follows on the frame after the bars moved, and the overlays on the one after.
      await frames(page);
      await frames(page);
      const place = await page.evaluate(painted(callIn(bookPlaceReport)));
      const covers = status ? (await page.evaluate(painted(callIn(readerStatusReport)))).found : [];
      results.push({ at: `${width}x${height} ${name}`, belowTop: place.stageTop >= place.aboveBottom, aboveCaption: place.captionTop !== null && place.stageBottom <= place.captionTop, covers, place });
      await page.evaluate(() => {
        document.querySelector('.reader-top').style.minHeight = '';
        hideEl(document.getElementById('sessionMap'));
        setCc(false);
      });
    }
  }
  assert.deepEqual(results.filter((r) => !r.belowTop || !r.aboveCaption || r.covers.length), []);
});

test('with captions on the two-page book and its caption look as they should', async () => {
  const { page } = await shared();
  await page.setViewportSize({ width: 1080, height: 760 });
  await pointerAside(page);
  await inState(page, { layout: 'book', state: 'Narrating' });
  await page.evaluate(() => setCc(true));
  await frames(page);
  await frames(page);
  await expectScreenshot(page, 'reader-captions-book', { mask: pageStatus });
  await page.evaluate(() => setCc(false));
});

// ---- The browsing pill -----------------------------------------------------------------------------

test('the "narration paused" pill covers none of the page\'s text and keeps each label on one line', async () => {
  const { page } = await shared();
  const results = {};
  for (const [width, height] of windowSizes) {
    await page.setViewportSize({ width, height });
    for (const layout of ['book', 'flat']) {
      await inState(page, { layout, state: 'Paused(Narration)', pages: 9 });
      await page.evaluate(readerBrowsing);
      await page.waitForFunction(() => pagesUi.shown === 6 && !document.getElementById('jumpPill').classList.contains('hidden'));
      await frames(page);
      results[`${width}x${height} ${layout}`] = await page.evaluate(painted(callIn(jumpPillReport)));
    }
  }
  const want = {
    shown: true, overText: false, insidePage: true,
    labels: [['Page 6 · narration paused p. 4', 1], ['Back to live page 4', 1], ['Play from here', 1]],
  };
  assert.deepEqual(results, Object.fromEntries(Object.keys(results).map((at) => [at, want])));
  await page.setViewportSize({ width: 1080, height: 760 });
  await pointerAside(page);
  await inState(page, { layout: 'book', state: 'Paused(Narration)', pages: 9 });
  await page.evaluate(readerBrowsing);
  await page.waitForFunction(() => pagesUi.shown === 6 && !document.getElementById('jumpPill').classList.contains('hidden'));
  await frames(page);
  await expectScreenshot(page, 'reader-paused-pill', { mask: pageStatus });
});

// ---- Screens with a long title at every size ----------------------------------------------------

test('at 820 x 620, 1080 x 760 and 1400 x 900, with a long title: the study plan, the two-page book under captions, the reading settings, the notes tabs, settings, toasts, the mini player under sheets and the naming dialog all fit', async () => {
  const { page, close } = await openApp(backend);
  try {
    const found = [];
    for (const [width, height] of fitSizes) {
      await page.setViewportSize({ width, height });
      found.push(...await screensFit((script) => page.evaluate(script), width, height));
    }
    assert.deepEqual(found, []);
  } finally {
    await close();
  }
});

test('the window made smaller under the mini player\'s tip, from 1400 x 900 to 1080 x 760 and on to 820 x 620: at no frame does the toast lie over a control', async () => {
  const { page, close } = await openApp(backend);
  try {
    const found = await resizedUnderTip((script) => page.evaluate(script), (width, height) => page.setViewportSize({ width, height }),
      () => page.evaluate(libraryToScroll, { rows: libraryRows }));
    assert.deepEqual(found, []);
  } finally {
    await close();
  }
});

test('closing the reader while paused says nothing of "Still playing" and keeps the tip for a reader closed while narrating', async () => {
  const { page, close } = await openApp(backend);
  try {
    await page.evaluate(callIn(longTitleLibrary, longTitle));
    const closeIn = (state) => page.evaluate(async (s) => {
      activeStudyBook = 7;
      showEl(document.getElementById('visualOverlay'));
      visualOpen = true;
      showEvent({ State: s });
      document.getElementById('closeVisual').click();
      return readStored('quillstead.mini-tip');
    }, state);
    assert.equal(await closeIn('Paused(Narration)'), null);
    // Told with the bar shown, and kept as told then.
    await closeIn('Narrating');
    await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('Still playing.'));
    assert.equal(await page.evaluate(() => readStored('quillstead.mini-tip')), '1');
  } finally {
    await close();
  }
});
