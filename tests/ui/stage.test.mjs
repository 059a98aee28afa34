// The book stage: a book lifted off its shelf, opened into its spread, closed back into its gap,
// grabbed while it closes, brought back after a failed study start, re-measured on a resize; the
// reduced-motion fade and the opening of a book that has no spine on the page. The library is drawn
// from rows as `recent_books` gives them; `__animSlow` shortens (or stretches) every movement.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBackend, expectScreenshot } from './support/harness.mjs';
import { waitUntil } from './support/app.mjs';
import { holdCalls } from './support/held.mjs';
import { bookRow, openLibraryApp } from './support/library.mjs';
import { drawShelves } from './support/shelves.mjs';

let backend;
const ids = [1, 2, 3];
const rows = [
  bookRow(1, { title: 'Cell Biology', category: 'Biology', page_count: 240 }),
  bookRow(2, { title: 'Organic Chemistry', category: 'Chemistry', page_count: 410 }),
  bookRow(3, { title: 'Plant Biology', category: 'Biology', page_count: 96 }),
];

before(async () => {
  backend = await startBackend();
});

after(async () => {
  await backend?.stop();
});

async function openStage({ slow = 0.05 } = {}) {
  const app = await openLibraryApp(backend);
  // Full motion, shortened.
  await app.page.evaluate((s) => {
    window.__animSlow = s;
    localStorage.setItem(accountDataKey('quillstead.motion'), 'full');
    applyMotionPref();
  }, slow);
  await app.page.evaluate(drawShelves, rows);
  return app;
}

const phase = (page) => page.evaluate(() => document.getElementById('detailOverlay').dataset.phase);
const waitPhase = (page, want) => page.waitForFunction((w) => document.getElementById('detailOverlay').dataset.phase === w, want);
const spineOut = (page, id) => page.evaluate((i) => document.querySelector(`#shelves .spine[data-book-id="${i}"]`).classList.contains('is-out'), id);

test('a spine opens the book, Escape puts it back, a press while it closes keeps it open, a resize re-measures at once', async () => {
  const { page, close } = await openStage();
  try {
    const spine = `#shelves .spine[data-book-id="${ids[1]}"]`;
    // Every phase the stage passes through, as it is set.
    await page.evaluate(() => {
      const overlay = document.getElementById('detailOverlay');
      window.phasesSeen = [];
      new MutationObserver((records) => records.forEach((record, i) => {
        window.phasesSeen.push(i + 1 < records.length ? records[i + 1].oldValue : overlay.dataset.phase);
      })).observe(overlay, { attributes: true, attributeFilter: ['data-phase'], attributeOldValue: true });
    });
    const phasesSince = async () => page.evaluate(() => window.phasesSeen.splice(0));
    await page.click(spine);
    await waitPhase(page, 'open');
    assert.deepEqual(await phasesSince(), ['opening', 'open'], 'the book flies out and opens');
    assert.deepEqual(await page.evaluate(() => ({
      focus: document.activeElement.id, heading: document.getElementById('detailHeading').textContent,
      inert: document.getElementById('workspace').inert,
    })), { focus: 'resumeStudy', heading: 'Organic Chemistry', inert: true });
    assert.equal(await spineOut(page, ids[1]), true);

    await page.keyboard.press('Escape');
    await waitPhase(page, 'hidden');
    assert.equal(await spineOut(page, ids[1]), false);
    assert.deepEqual(await page.evaluate(() => ({ focus: document.activeElement.dataset.bookId, inert: document.getElementById('workspace').inert })),
      { focus: String(ids[1]), inert: false }, 'the spine takes the focus back');

    // Closing so slowly that it is still under way whenever the press comes; a press on the book
    // while it closes opens it again.
    await page.click(spine);
    await waitPhase(page, 'open');
    await phasesSince();
    await page.evaluate(() => { window.__animSlow = 10000; });
    await page.keyboard.press('Escape');
    assert.equal(await phase(page), 'closing');
    await page.evaluate(() => { window.__animSlow = 0.05; });
    await page.dispatchEvent('#openBook', 'pointerdown');
    await waitPhase(page, 'open');
    assert.deepEqual(await phasesSince(), ['closing', 'opening', 'open']);
    assert.equal(await spineOut(page, ids[1]), true);

    // A new window size: the book is measured again and stands in its open pose at once.
    await page.setViewportSize({ width: 1300, height: 900 });
    await page.waitForFunction(() => document.getElementById('openBook').style.left === '84px');
    assert.deepEqual(await page.evaluate(() => {
      const book = document.getElementById('openBook');
      return {
        top: book.style.top, pw: book.style.getPropertyValue('--pw'), ph: book.style.getPropertyValue('--ph'),
        moving: book.getAnimations().length, phase: document.getElementById('detailOverlay').dataset.phase,
        open: book.style.transform.startsWith('translate3d(0px, 0px, 0px) scale3d(1, 1, 1) rotateY(0deg) translateZ('),
      };
    }), {
      top: '76px', pw: '566px', ph: '765px', moving: 0, phase: 'open', open: true,
    });
  } finally {
    await close();
  }
});

test('"Name note" at the foot of the book page opens its form whole in view', async () => {
  const { page, close } = await openStage();
  try {
    await page.evaluate(() => {
      const notes = Array.from({ length: 12 }, (_, i) => ({ text: `Note ${i + 1}: cells are the units of life.`, page: 200 + i }));
      localStorage.setItem('quillstead.notes.1', JSON.stringify({ v: 1, notes }));
    });
    await page.click('#shelves .spine[data-book-id="1"]');
    await waitPhase(page, 'open');
    // The last note's button brought to the page's foot, as a learner scrolling down to it leaves it.
    const last = '#detailLearned .learned-note:last-child .link-btn';
    await page.evaluate((sel) => {
      const button = document.querySelector(sel);
      const scroller = button.closest('.ob-inside');
      scroller.scrollTop += button.getBoundingClientRect().bottom - scroller.getBoundingClientRect().bottom + 1;
    }, last);
    await page.click(last);
    const boxes = await page.evaluate(() => {
      const form = document.querySelector('#detailLearned .mini-form');
      const r = form.getBoundingClientRect();
      const p = form.closest('.ob-inside').getBoundingClientRect();
      return { focused: form.contains(document.activeElement), inside: r.top >= p.top - 0.5 && r.bottom <= p.bottom + 0.5, form: [r.top, r.bottom], page: [p.top, p.bottom] };
    });
    assert.ok(boxes.focused && boxes.inside, JSON.stringify(boxes));
  } finally {
    await close();
  }
});

test('a contents row whose study start fails brings the book back to its open spread with no row picked', async () => {
  const { page, close } = await openStage();
  try {
    await page.click(`#shelves .spine[data-book-id="${ids[0]}"]`);
    await waitPhase(page, 'open');
    await page.waitForSelector('#tocWhole');
    const phases = [];
    await page.exposeFunction('notePhase', (p) => phases.push(p));
    await page.evaluate(() => new MutationObserver(() => window.notePhase(document.getElementById('detailOverlay').dataset.phase))
      .observe(document.getElementById('detailOverlay'), { attributes: true, attributeFilter: ['data-phase'] }));
    // The study start as far as it goes without a study runtime: it carries the book towards the
    // reading view, then the back end refuses to open the book (the call held until the book is there).
    const opening = await holdCalls(page, /open_book/);
    await page.evaluate(() => {
      // The zoom into the row: the stored full-width layout (with the two-page book the book morphs
      // into the spread instead, its status shown only 700 ms later).
      setReaderLayout('flat');
      startStudy = async (start, end) => {
        zoomStageIntoBook(start, end);
        return invoke('open_book', { bookId: currentBook, startPage: start, endPage: end }).then(() => true, () => false);
      };
    });
    await page.click('#tocWhole');
    await waitUntil(() => phases.includes('zoom'), 'the book carried into the reading view');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('tocWhole').classList.contains('picked'),
      document.getElementById('bsPreparing').classList.contains('show')]), [true, true]);
    await opening.release();
    await waitUntil(async () => phases.includes('opening') && (await phase(page)) === 'open', 'the book back in its open spread');
    assert.deepEqual(phases, ['zooming', 'zoom', 'opening', 'open']);
    assert.deepEqual(await page.evaluate(() => ({
      picked: document.querySelectorAll('#detailOverlay .picked').length,
      preparing: document.getElementById('bsPreparing').classList.contains('show'),
      open: document.getElementById('openBook').style.transform.startsWith('translate3d(0px, 0px, 0px) scale3d(1, 1, 1) rotateY(0deg) translateZ('),
      opacity: document.getElementById('obPersp').style.opacity,
    })), { picked: 0, preparing: false, opacity: '1', open: true });
  } finally {
    await close();
  }
});

test('with reduced motion the book fades in without moving; a book without a spine on the page opens from the away pose', async () => {
  const { page, close } = await openStage();
  try {
    await page.evaluate(() => {
      localStorage.setItem(accountDataKey('quillstead.motion'), 'reduced');
      applyMotionPref();
    });
    const opening = await page.evaluate((id) => {
      document.querySelector(`#shelves .spine[data-book-id="${id}"]`).click();
      const props = (node) => node.getAnimations().flatMap((a) => a.effect.getKeyframes().flatMap((k) => Object.keys(k)))
        .filter((k) => !['offset', 'easing', 'composite', 'computedOffset'].includes(k));
      return {
        reduced: document.documentElement.classList.contains('reduce-motion'),
        book: props(document.getElementById('openBook')),
        stage: [...new Set(props(document.getElementById('detailOverlay')))],
        phase: document.getElementById('detailOverlay').dataset.phase,
      };
    }, ids[2]);
    assert.deepEqual(opening, { reduced: true, book: [], stage: ['opacity'], phase: 'open' });
    await page.waitForFunction(() => document.activeElement.id === 'resumeStudy');
    await page.keyboard.press('Escape');
    await waitPhase(page, 'hidden');

    // Full motion again, and the book drawn nowhere on the page: it rises from below, faded out.
    await page.evaluate(() => {
      localStorage.setItem(accountDataKey('quillstead.motion'), 'full');
      applyMotionPref();
    });
    const away = await page.evaluate(async (id) => {
      const book = recentBooksCache.find((b) => b.id === id);
      for (const spine of document.querySelectorAll('.spine')) spine.remove();
      const first = (node, prop) => node.getAnimations().map((a) => a.effect.getKeyframes()[0][prop]).find(Boolean);
      const opened = openBookDetail(book);
      await new Promise((resolve) => { const wait = () => (bs.anims.length ? resolve() : setTimeout(wait, 5)); wait(); });
      const state = {
        phase: document.getElementById('detailOverlay').dataset.phase,
        transform: first(document.getElementById('openBook'), 'transform'),
        opacity: first(document.getElementById('obPersp'), 'opacity'),
        pw: bs.geo.pw, depth: bs.geo.depth,
      };
      await opened;
      return state;
    }, ids[2]);
    assert.equal(away.phase, 'opening');
    assert.equal(away.depth, 30);
    assert.equal(away.opacity, '0');
    assert.equal(away.transform, `translate3d(${-away.pw / 2}px, 26px, 0px) scale3d(0.92, 0.92, 0.92) rotateY(0deg) translateZ(-30px)`);
    await waitPhase(page, 'open');
  } finally {
    await close();
  }
});

test('the open book\'s spread looks as it should', async () => {
  const { page, close } = await openStage();
  try {
    // The runtime's start toast has run out.
    await page.clock.fastForward(4000);
    await page.click(`#shelves .spine[data-book-id="${ids[0]}"]`);
    await waitPhase(page, 'open');
    // The contents and the saved place have come back.
    await page.waitForFunction(() => document.getElementById('detailOutlineSummary').textContent !== 'Loading…');
    await page.evaluate(() => document.activeElement.blur());
    await expectScreenshot(page, 'open-book', { maxDiffPixels: 200 });
  } finally {
    await close();
  }
});
