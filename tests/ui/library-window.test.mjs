// The library views in the real program's own window under Xvfb (WebKitGTK, not Chromium): a shelf
// of books drawn by the page's code, the colours the screen shows at a spine, the open book, the
// contents chooser and the Escape key. Scripts reach the window's page through the test build's
// window_eval control and report through the debug log.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { startBackend, noDisplayReason } from './support/harness.mjs';
import { debugLines, waitUntil, waitForDebugLine } from './support/app.mjs';
import { bookRow } from './support/library.mjs';

const run = promisify(execFile);

const noDisplay = await noDisplayReason();

// Runs `script` (an expression, awaited) in the window's page and answers its value as JSON.
let evalCount = 0;
async function inWindow(backend, script) {
  evalCount += 1;
  const tag = `window-eval-${evalCount}:`;
  await backend.control('window_eval', {
    script: `(async () => ${script})().then((v) => JSON.stringify(v ?? null), (e) => JSON.stringify({ failed: String(e) }))
      .then((v) => window.__BRINDLEMOOR__.core.invoke('debug_log', { msg: ${JSON.stringify(tag)} + ' ' + v }));`,
  });
  let line = null;
  await waitUntil(() => (line = debugLines(backend).find((l) => l.startsWith(tag))) !== undefined, tag);
  return JSON.parse(line.slice(tag.length + 1));
}

// The colour the screen shows at a point of the window's page (the page fills the window), as
// [r, g, b]. The web view draws into a window of its own, so the capture is of the whole screen.
async function screenColour(display, windowId, x, y) {
  const env = { ...process.env, DISPLAY: display };
  const info = (await run('xwininfo', ['-id', windowId], { env })).stdout;
  const left = Number(/Absolute upper-left X:\s+(-?\d+)/.exec(info)[1]);
  const top = Number(/Absolute upper-left Y:\s+(-?\d+)/.exec(info)[1]);
  const crop = `1x1+${Math.round(left + x)}+${Math.round(top + y)}`;
  const { stdout } = await run('/usr/bin/convert', ['x:root', '-crop', crop, '-depth', '8', 'txt:-'], { env });
  const m = /\((\d+),(\d+),(\d+)/.exec(stdout.split('\n')[1]);
  return [Number(m[1]), Number(m[2]), Number(m[3])];
}

const books = [
  bookRow(1, { title: 'Cell Biology', category: 'Biology', page_count: 240, last_studied_at: '2026-02-28 08:00:00' }),
  bookRow(2, { title: 'Organic Chemistry', category: 'Chemistry', page_count: 410 }),
  bookRow(3, { title: 'Plant Biology', category: 'Biology', page_count: 96 }),
  bookRow(4, { title: 'Calculus Made Plain', category: 'Mathematics', page_count: 620 }),
  bookRow(5, { title: 'A History of Trade', category: 'History', page_count: 180 }),
  bookRow(6, { title: 'Lecture Notes', category: '', page_count: 24 }),
];

test('the real window draws the shelf, shows the spines\' colours, opens a book and closes it with Escape', { skip: noDisplay }, async () => {
  const backend = await startBackend({ blankWindow: false });
  try {
    await waitForDebugLine(backend, 'app.js loaded');
    // The window's own start has come to rest before the test draws over it.
    await waitUntil(async () => await inWindow(backend, `pollingTimer !== null
      || !document.getElementById('launchRetry').classList.contains('hidden')
      || !document.getElementById('welcome').classList.contains('hidden')`), 'the window\'s start');
    const shelf = await inWindow(backend, `(async () => {
      showWorkspace();
      showLibraryTab(false);
      showLibraryRows(${JSON.stringify(books)});
      // The "Continue studying" card above the shelf comes once the saved place is asked for.
      await renderContinue();
      const plank = document.querySelector('#shelves .su-row').getBoundingClientRect();
      return [...document.querySelectorAll('#shelves .spine')].map((spine) => {
        const r = spine.getBoundingClientRect();
        return { id: spine.dataset.bookId, title: spine.querySelector('.sp-title').textContent, bottom: Math.round(r.bottom),
          x: r.left + r.width / 2, y: r.top + r.height / 2, width: spine.offsetWidth, height: spine.offsetHeight,
          colour: getComputedStyle(spine).getPropertyValue('--c1').trim(), inside: r.left >= plank.left && r.right <= plank.right };
      });
    })()`);
    assert.deepEqual(shelf.map((s) => s.title), books.map((b) => b.title));
    assert.equal(new Set(shelf.map((s) => s.bottom)).size, 1, 'every spine stands on the one plank');
    assert.ok(shelf.every((s) => s.inside && s.width >= 26 && s.width <= 70 && s.height >= 184 && s.height <= 246), JSON.stringify(shelf));

    // The screen shows each spine in its own colours: a green biology book, a blue chemistry one.
    const [windowId] = (await run('xdotool', ['search', '--onlyvisible', '--name', '^Brindlemoor$'],
      { env: { ...process.env, DISPLAY: backend.display } })).stdout.split('\n').filter(Boolean);
    // The screen follows the page's drawing a moment later.
    const green = ([r, g, b]) => g > r && g > b;
    const blue = ([r, g, b]) => b > r && b > g;
    let colours = [];
    await waitUntil(async () => {
      colours = [await screenColour(backend.display, windowId, shelf[0].x, shelf[0].y + 60),
        await screenColour(backend.display, windowId, shelf[1].x, shelf[1].y + 60)];
      return green(colours[0]) && blue(colours[1]);
    }, 'a green biology spine and a blue chemistry spine on the screen').catch((err) => {
      throw new Error(`${err.message}; the screen shows ${JSON.stringify(colours)}`);
    });

    // The book lifts off its shelf and opens; short movements, as the window paints them.
    await inWindow(backend, `(() => { window.__animSlow = 0.2; document.querySelector('#shelves .spine[data-book-id="2"]').click(); return true; })()`);
    await waitUntil(async () => (await inWindow(backend, `document.getElementById('detailOverlay').dataset.phase`)) === 'open', 'the open book');
    const opened = await inWindow(backend, `(() => {
      return {
        phase: document.getElementById('detailOverlay').dataset.phase,
        heading: document.getElementById('detailHeading').textContent,
        eyebrow: document.getElementById('detailEyebrow').textContent,
        focus: document.activeElement.id,
        out: document.querySelector('.spine[data-book-id="2"]').classList.contains('is-out'),
      };
    })()`);
    assert.deepEqual(opened, { phase: 'open', heading: 'Organic Chemistry', eyebrow: 'Chemistry', focus: 'resumeStudy', out: true });
    await inWindow(backend, `(() => { document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return true; })()`);
    await waitUntil(async () => (await inWindow(backend, `document.getElementById('detailOverlay').dataset.phase`)) === 'hidden', 'the book back on its shelf');
    const closed = await inWindow(backend, `(() => {
      return { phase: document.getElementById('detailOverlay').dataset.phase, out: document.querySelector('.spine.is-out') !== null };
    })()`);
    assert.deepEqual(closed, { phase: 'hidden', out: false });

    const chooser = await inWindow(backend, `(() => {
      showEl(document.getElementById('sectionOverlay'));
      drawSectionChoices([{ kind: 'chapter', title: 'Cells', start_page: 1, end_page: 20 }, { kind: 'unit', title: 'Unit 2', start_page: 21, end_page: 40 }], 40);
      const rows = [...document.querySelectorAll('#sectionChoices .section-choice')];
      return { summary: document.getElementById('sectionSummary').textContent, rows: rows.length, visible: rows.every((r) => r.getBoundingClientRect().height > 0) };
    })()`);
    assert.deepEqual(chooser, { summary: 'This document has 1 chapter, 1 unit. Choose a unit or chapter, or study the whole document.', rows: 2, visible: true });
  } finally {
    await backend.stop();
  }
});
