// The shelves and the book stage in the real program's own window under Xvfb (WebKitGTK, not
// Chromium): the night shelves on the screen, a book that really moves as it lifts off its shelf
// and opens (its animations advance in the window's own frames), the open spread on the screen,
// the return to the shelf, and the reduced-motion fade.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startBackend, noDisplayReason } from './support/harness.mjs';
import { waitUntil, waitForDebugLine } from './support/app.mjs';
import { bookRow } from './support/library.mjs';
import { inWindow, screenShows, windowId, windowStarted, windowShows } from './support/window.mjs';

const noDisplay = await noDisplayReason();

const books = [
  bookRow(1, { title: 'Cell Biology', category: 'Biology', page_count: 240 }),
  // A title of 133 characters.
  bookRow(2, { title: 'Organic Chemistry of the Cell: Bonds, Reactions and the Molecules That Carry Energy Through Plants and Animals, with Exercises', category: 'Chemistry', page_count: 410 }),
  bookRow(3, { title: 'Pride and Prejudice', category: 'Fiction', page_count: 320 }),
  bookRow(4, { title: 'Calculus Made Plain', category: 'Mathematics', page_count: 620 }),
];

const phaseIs = (backend, want) => windowShows(backend, `document.getElementById('detailOverlay').dataset.phase`, want, { what: `the phase "${want}"` });

test('the real window shows the night shelves, lifts a book off them into its open spread, puts it back, and fades with reduced motion', { skip: noDisplay }, async () => {
  const backend = await startBackend({ blankWindow: false });
  try {
    await waitForDebugLine(backend, 'app.js loaded');
    await windowStarted(backend);
    const shelf = await inWindow(backend, `(async () => {
      showWorkspace();
      showLibraryTab(false);
      // The chemistry book carries a chosen look: a navy cloth, looked at beside its gilt title.
      localStorage.setItem(accountDataKey('quillstead.book-look.2'), JSON.stringify({ style: 'classic', swatch: 'navy', automatic: false }));
      lookCache.clear();
      showLibraryRows(${JSON.stringify(books)});
      chooseShelfTheme('night');
      document.querySelector('#shelves .shelf-unit').scrollIntoView({ block: 'start' });
      await new Promise((resolve) => { const img = new Image(); img.onload = img.onerror = resolve; img.src = 'assets/wood-night.webp'; });
      const plank = document.querySelector('#shelves .su-plank').getBoundingClientRect();
      const spine = document.querySelector('#shelves .spine[data-book-id="2"]').getBoundingClientRect();
      return { plank: { x: plank.left + 60, y: plank.top + 8 }, spine: { x: spine.left + spine.width / 5, y: spine.top + spine.height / 2 + 40 },
        body: document.body.className };
    })()`);
    assert.match(shelf.body, /\bshelf-night\b/);
    const id = await windowId(backend);
    // The night wood: a dark brown plank; the chemistry book's navy spine above it.
    const dark = ([r, g, b]) => r < 120 && r >= b && r + g + b < 300;
    const blue = ([r, g, b]) => b > r && b > g;
    await screenShows(backend, id, [[shelf.plank, dark], [shelf.spine, blue]], 'the night plank and the blue spine on the screen');

    // A slow flight: the window advances the book's animations frame by frame.
    await inWindow(backend, `(() => { window.__animSlow = 6; document.querySelector('#shelves .spine[data-book-id="2"]').click(); return true; })()`);
    const times = [];
    await waitUntil(async () => {
      const t = await inWindow(backend, `(() => {
        const a = document.getElementById('openBook').getAnimations()[0];
        return a && a.playState === 'running' ? a.currentTime : null;
      })()`);
      if (typeof t === 'number') times.push(t);
      return times.length >= 3 && times.at(-1) > times[0];
    }, 'the flight moving in the window\'s frames');
    await inWindow(backend, `(() => { window.__animSlow = 0.2; return true; })()`);
    await phaseIs(backend, 'open');
    const page = await inWindow(backend, `(() => {
      const r = document.querySelector('#openBook .ob-right').getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height - 60, focus: document.activeElement.id, out: document.querySelector('#shelves .spine[data-book-id="2"]').classList.contains('is-out') };
    })()`);
    assert.deepEqual([page.focus, page.out], ['resumeStudy', true]);
    const light = ([r, g, b]) => r > 200 && g > 200 && b > 190;
    await screenShows(backend, id, [[page, light]], 'the open page on the screen');

    // The cover turning back over the spread, held a fifth of the way from closed: its navy art shows,
    // not the left page on its inside drawn mirrored over it.
    const cover = await inWindow(backend, `(async () => {
      const turn = animatePart('cover', [{ offset: 0, value: -180 }, { offset: 1, value: 0 }], 1000, 'linear');
      turn.pause();
      turn.currentTime = turn.effect.getComputedTiming().duration * 0.8;
      await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
      const r = document.getElementById('detailCover').getBoundingClientRect();
      return { x: r.left + r.width * 0.3, y: r.top + r.height * 0.85 };
    })()`);
    await screenShows(backend, id, [[cover, blue]], 'the cover\'s art on the screen as it turns');
    await inWindow(backend, `(() => { for (const turn of bs.anims.splice(0)) turn.cancel(); setPose(bs.cur); return true; })()`);
    await screenShows(backend, id, [[page, light]], 'the open page on the screen again');

    await inWindow(backend, `(() => { document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return true; })()`);
    await phaseIs(backend, 'hidden');
    await screenShows(backend, id, [[shelf.spine, blue]], 'the spine back on the screen');

    // Reduced motion: the book is open at once and only the stage fades.
    const reduced = await inWindow(backend, `(() => {
      localStorage.setItem(accountDataKey('quillstead.motion'), 'reduced');
      applyMotionPref();
      document.querySelector('#shelves .spine[data-book-id="1"]').click();
      return { phase: document.getElementById('detailOverlay').dataset.phase, book: document.getElementById('openBook').getAnimations().length,
        stage: document.getElementById('detailOverlay').getAnimations().length };
    })()`);
    assert.deepEqual(reduced, { phase: 'open', book: 0, stage: 1 });
    await windowShows(backend, 'document.activeElement.id', 'resumeStudy', { what: 'the focus on the resume button' });
  } finally {
    await backend.stop();
  }
});
