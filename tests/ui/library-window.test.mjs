// The library views in the real program's own window under Xvfb (WebKitGTK, not Chromium): a shelf
// of books drawn by the page's code, the colours the screen shows at a spine, the open book, the
// contents chooser and the Escape key. Scripts reach the window's page through the test build's
// window_eval control and report through the debug log.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startBackend, noDisplayReason } from './support/harness.mjs';
import { waitForDebugLine } from './support/app.mjs';
import {
  bookRow, drawLibrary, miniPlayerBoxes, miniPlayerProblems, narratedElsewhere, narratingWithReaderClosed, shareView,
} from './support/library.mjs';
import { writeNumberedBook } from './support/quiz.mjs';
import { coverReport, fitSizes, libraryWithDoneBooks, shelfRowReport, shelfRows, shelfTitles, sidewaysBoxes } from './support/fit.mjs';
import { inWindow, resizeWindow, screenShows, windowId, windowStarted, windowShows } from './support/window.mjs';

const noDisplay = await noDisplayReason();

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
    await windowStarted(backend);
    const shelf = await inWindow(backend, `(async () => {
      showWorkspace();
      showLibraryTab(false);
      // The first two books carry chosen looks: a green cloth and a navy cloth.
      localStorage.setItem(accountDataKey('quillstead.book-look.1'), JSON.stringify({ style: 'classic', swatch: 'forest', automatic: false }));
      localStorage.setItem(accountDataKey('quillstead.book-look.2'), JSON.stringify({ style: 'classic', swatch: 'navy', automatic: false }));
      lookCache.clear();
      showLibraryRows(${JSON.stringify(books)});
      // The "Continue studying" card above the shelf comes once the saved place is asked for.
      await renderContinue();
      const plank = document.querySelector('#shelves .su-row').getBoundingClientRect();
      return [...document.querySelectorAll('#shelves .spine')].map((spine) => {
        const r = spine.getBoundingClientRect();
        return { id: spine.dataset.bookId, title: spine.querySelector('.sp-title').textContent, bottom: Math.round(r.bottom),
          x: r.left + r.width / 2, y: r.top + r.height / 2, width: spine.offsetWidth, height: spine.offsetHeight,
          colour: getComputedStyle(spine).getPropertyValue('--c1').trim(), inside: r.left >= plank.left && r.right <= plank.right,
          lean: spine.classList.contains('lean-r') };
      });
    })()`);
    assert.deepEqual(shelf.map((s) => s.title), books.map((b) => b.title));
    assert.equal(new Set(shelf.filter((s) => !s.lean).map((s) => s.bottom)).size, 1, 'every upright spine stands on the one plank');
    // Sizes by material: paperbacks are a little narrower and shorter, leather a little larger.
    assert.ok(shelf.every((s) => s.inside && s.width >= 26 && s.width <= 76 && s.height >= 184 && s.height < 300), JSON.stringify(shelf));

    // The screen shows each spine in its own colours: the green cloth and the navy cloth.
    const green = ([r, g, b]) => g > r && g > b;
    const blue = ([r, g, b]) => b > r && b > g;
    const below = (spine) => ({ x: spine.x, y: spine.y + 60 });
    await screenShows(backend, await windowId(backend), [[below(shelf[0]), green], [below(shelf[1]), blue]],
      'a green biology spine and a blue chemistry spine on the screen');

    // The book lifts off its shelf and opens; short movements, as the window paints them.
    await inWindow(backend, `(() => { window.__animSlow = 0.2; document.querySelector('#shelves .spine[data-book-id="2"]').click(); return true; })()`);
    await windowShows(backend, `document.getElementById('detailOverlay').dataset.phase`, 'open', { what: 'the open book' });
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
    await windowShows(backend, `document.getElementById('detailOverlay').dataset.phase`, 'hidden', { what: 'the book back on its shelf' });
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

test('in the window, a second import leaves the book being studied at its own share: 4 of 6 pages stay 67%', { skip: noDisplay }, async () => {
  const backend = await startBackend({ blankWindow: false });
  try {
    await waitForDebugLine(backend, 'app.js loaded');
    await windowStarted(backend);
    await windowShows(backend, 'runtimeReady && innerWidth === 1080 && innerHeight === 760', true, { what: 'the started runtime in the first window size' });
    const first = await inWindow(backend, `invoke('import_document', { path: ${JSON.stringify(writeNumberedBook(backend, 'Six Pages', 6))} })`);
    await inWindow(backend, `(${narratedElsewhere})(${JSON.stringify({ bookId: first, pages: [1, 2, 3, 4], place: 4 })})`);
    // The first book being studied at page 4, as a study start leaves it.
    await inWindow(backend, `(async () => {
      await loadRecent();
      activeStudyBook = ${first};
      activeBookPageCount = 6;
      activePage = 4;
      return true;
    })()`);
    const cardDrawn = (mark) => windowShows(backend, `(() => {
      const label = document.querySelector('#continueCard .cc-pct');
      return Boolean(label) && label.dataset.before !== ${JSON.stringify(mark)} && label.textContent.endsWith('complete') && StudyNav.NAV.loading.size === 0;
    })()`, true, { what: 'the card with its share' });
    const want = {
      badge: ['67%', '67% of this book narrated'],
      // The window's own locale writes the date.
      card: ['67% complete', '4 of 6 pages narrated', 'Uncategorized · page 4 of 6 · last studied Mar 1, 2026'],
      place: 'Your saved placePage 4 of 6 · sentence 1 · 67% done',
      header: ['67% of the book', '4 of 6 pages narrated'],
      foot: ['Page 4 of 6', '67% done'],
    };
    await cardDrawn('1');
    assert.deepEqual(await inWindow(backend, `(${shareView})(${first})`), want);

    // The two-page book through the import button, its title kept and its chooser cancelled.
    await inWindow(backend, `(document.querySelector('#continueCard .cc-pct').dataset.before = '1', true)`);
    await backend.control('file_dialog', { path: writeNumberedBook(backend, 'Two Pages', 2) });
    await inWindow(backend, `(document.getElementById('importButton').click(), true)`);
    await windowShows(backend, `!document.getElementById('titleOverlay').classList.contains('hidden')`, true, { what: 'the title dialog' });
    await inWindow(backend, `(document.getElementById('titleSkip').click(), true)`);
    await windowShows(backend, `!document.getElementById('sectionOverlay').classList.contains('hidden')`, true, { what: 'the contents chooser' });
    await inWindow(backend, `(document.getElementById('cancelSection').click(), true)`);
    await cardDrawn('1');
    assert.deepEqual(await inWindow(backend, `(${shareView})(${first})`), want);
  } finally {
    await backend.stop();
  }
});

test('in the window, the mini player keeps its cover in its box beside the text and clear of the sidebar, at 1080 x 760 and 820 x 620', { skip: noDisplay }, async () => {
  const backend = await startBackend({ blankWindow: false });
  try {
    await waitForDebugLine(backend, 'app.js loaded');
    await windowStarted(backend);
    // Narrating "Cell Biology" with the reader closed; the runtime's own state polls no longer come.
    await inWindow(backend, `(async () => {
      (${drawLibrary})(${JSON.stringify({ rows: [bookRow(7, { title: 'Cell Biology', category: 'Biology' })] })});
      return (${narratingWithReaderClosed})();
    })()`);
    const id = await windowId(backend);
    const light = ([r, g, b]) => r > 200 && g > 200 && b > 200;
    for (const [width, height] of [[1080, 760], [820, 620]]) {
      await resizeWindow(backend, width, height);
      await inWindow(backend, '(updatePlayerUi(), true)');
      await windowShows(backend, `!document.getElementById('miniPlayer').classList.contains('hidden')`, true, { what: 'the mini player' });
      // Measured once its first slide into place has ended.
      const seen = await inWindow(backend, `(async () => {
        await Promise.all(document.getAnimations().map((a) => a.finished.catch(() => null)));
        return (${miniPlayerBoxes})();
      })()`);
      assert.deepEqual(miniPlayerProblems(seen), [], `${width} x ${height}`);
      // Beside the cover the screen shows the bar's own light card, not the cover's dark green.
      const gap = { x: seen.cover.right + 4, y: (seen.cover.top + seen.cover.bottom) / 2 };
      await screenShows(backend, id, [[gap, light]], `the bar's card beside the cover at ${width} x ${height}`);
    }
  } finally {
    await backend.stop();
  }
});

test('in the window at 820 x 620, 1080 x 760 and 1400 x 900: covers break titles between words and keep their texts apart, a full shelf fits between its bookends with a group\'s PRIMARY in its row, the style sheet opens at its heading with nothing sideways', { skip: noDisplay }, async () => {
  const backend = await startBackend({ blankWindow: false });
  try {
    await waitForDebugLine(backend, 'app.js loaded');
    await windowStarted(backend);
    await inWindow(backend, `(${libraryWithDoneBooks})(${JSON.stringify(shelfRows)})`);
    const whole = (titles) => titles.map((title) => ({ title, shown: true, broken: [], overlaps: [] }));
    for (const [width, height] of fitSizes) {
      await resizeWindow(backend, width, height);
      const seen = await inWindow(backend, `(async () => {
        (${libraryWithDoneBooks})(${JSON.stringify(shelfRows)});
        await renderContinue();
        const row = (${shelfRowReport})();
        const card = (${coverReport})('#continueCard');
        openShelfGrid(shelfData.shelves[0].id);
        await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
        const grid = (${coverReport})('#sgInner').slice(0, 4);
        closeShelfGrid();
        const sheet = [];
        showEl(document.getElementById('modeOverlay'));
        for (const id of [1, 2, 3, 4]) {
          await renderModeBook(id);
          sheet.push(...(${coverReport})('#modeBook'));
        }
        document.getElementById('closeMode').click();
        // Book 1 the primary of book 3: the group's "PRIMARY" lies in the row, just above book 1.
        connectedBooks = new Map(${JSON.stringify(shelfRows.map((r) => String(r.id)))}.map((id) => [id, id === '1' ? [3] : []]));
        renderLibraryBooks();
        const rowBox = document.querySelector('#shelves .su-row').getBoundingClientRect();
        const label = document.querySelector('#shelves .shelf-connection-primary').getBoundingClientRect();
        const primary = document.querySelector('#shelves .spine[data-book-id="1"]').getBoundingClientRect();
        connectedBooks = new Map();
        renderLibraryBooks();
        // The card's buttons stay inside it; the contents chooser's chapter titles are whole.
        const cardBox = document.getElementById('continueCard').getBoundingClientRect();
        const buttonsOut = [...document.querySelectorAll('#continueCard .cc-actions .btn')].filter((b) => b.getBoundingClientRect().right > cardBox.right + 0.5).map((b) => b.textContent);
        showEl(document.getElementById('sectionOverlay'));
        drawSectionChoices([{ kind: 'chapter', title: 'Water and osmosis', start_page: 1, end_page: 4 }, { kind: 'chapter', title: 'Cells are the units of life', start_page: 5, end_page: 9 }], 9);
        const titlesCut = [...document.querySelectorAll('#sectionChoices .oi-title')].filter((n) => n.scrollWidth > n.clientWidth + 1 || n.scrollHeight > n.clientHeight + 1).map((n) => n.textContent);
        hideEl(document.getElementById('sectionOverlay'));
        return { buttonsOut, titlesCut, row: { ...row, fits: row.needed <= row.width }, card, grid, sheet,
          primaryLabel: { inRow: label.top >= rowBox.top && label.bottom <= rowBox.bottom, abovePrimary: label.bottom <= primary.top + 1 } };
      })()`);
      assert.deepEqual(seen, {
        row: { ...seen.row, fits: true, importInside: true, bookendInside: true },
        card: whole(shelfTitles.slice(0, 1)), grid: whole(shelfTitles), sheet: whole(shelfTitles),
        primaryLabel: { inRow: true, abovePrimary: true }, buttonsOut: [], titlesCut: [],
      }, `at ${width} x ${height}`);
      await windowShows(backend, "document.getElementById('modeOverlay').classList.contains('hidden')", true, { what: 'the style sheet closed' });

      // The style sheet, scrolled down and closed, opens again at its heading.
      const sheetShown = `(async () => {
        await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
        return !document.getElementById('modeOverlay').classList.contains('hidden') && Boolean(document.querySelector('#modeBook .cover-face'));
      })()`;
      await inWindow(backend, '(currentBook = 3, startStudy(null, null))');
      await windowShows(backend, sheetShown, true, { what: 'the style sheet' });
      await inWindow(backend, "(document.querySelector('#modeOverlay .sheet').scrollTop = 197, document.getElementById('closeMode').click(), true)");
      await windowShows(backend, "document.getElementById('modeOverlay').classList.contains('hidden')", true, { what: 'the style sheet closed' });
      await inWindow(backend, '(currentBook = 3, startStudy(null, null))');
      await windowShows(backend, sheetShown, true, { what: 'the style sheet again' });
      const sheet = await inWindow(backend, `(async () => {
        await Promise.all(document.getAnimations().map((a) => a.finished.catch(() => null)));
        return { top: document.querySelector('#modeOverlay .sheet').scrollTop, sideways: (${sidewaysBoxes})('#modeOverlay') };
      })()`);
      assert.deepEqual(sheet, { top: 0, sideways: [] }, `the style sheet at ${width} x ${height}`);
      await inWindow(backend, "(document.getElementById('closeMode').click(), true)");
      await windowShows(backend, "document.getElementById('modeOverlay').classList.contains('hidden')", true, { what: 'the style sheet closed' });
    }
  } finally {
    await backend.stop();
  }
});
