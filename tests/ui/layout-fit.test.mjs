// How the library, the style sheet and the notes page fit the window at its three sizes: covers that
// break lines between words and keep their texts apart, a full shelf between its bookends, the style
// sheet opening at its heading, the concept maps saved so far, wording for one page, and diagram
// cards whose labels, title and tools stay whole. Drawn by the page's own functions on the program's
// test build.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBackend } from './support/harness.mjs';
import { waitUntil } from './support/app.mjs';
import { openLibraryApp } from './support/library.mjs';
import { drawShelves } from './support/shelves.mjs';
import { coverReport, diagramCardReport, fitSizes, libraryWithDoneBooks, shelfRows, shelfTitles as titles, shelfRowReport, sidewaysBoxes } from './support/fit.mjs';
import { openNotesPage, showDiagram } from './support/diagrams.mjs';
import { openBookWithContents } from './support/chapters.mjs';
import { callIn, painted, readerInState } from './support/reader-layout.mjs';
import { layoutAudit } from './support/layout-audit.mjs';

const sizes = fitSizes;
let backend;

before(async () => {
  backend = await startBackend({ runtime: false });
});

after(async () => {
  await backend?.stop();
});

test('covers break their titles between words only and keep badge, category, title and page count apart, at every size', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const want = (n) => titles.concat(titles).slice(0, n).map((title) => ({ title, shown: true, broken: [], overlaps: [] }));
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      await page.evaluate(libraryWithDoneBooks, shelfRows);
      await page.evaluate(() => renderContinue());
      assert.deepEqual(await page.evaluate(coverReport, '#continueCard'), want(1), `the continue card at ${width} x ${height}`);
      await page.evaluate(() => openShelfGrid(shelfData.shelves[0].id));
      await page.waitForSelector('#sgInner .sg-cell');
      assert.deepEqual((await page.evaluate(coverReport, '#sgInner')).slice(0, 8), want(8), `the shelf grid at ${width} x ${height}`);
      await page.evaluate(() => closeShelfGrid());
      await page.evaluate(() => showEl(document.getElementById('modeOverlay')));
      for (const id of [1, 2, 3, 4]) {
        await page.evaluate((book) => renderModeBook(book), id);
        assert.deepEqual(await page.evaluate(coverReport, '#modeBook'), [{ title: titles[id - 1], shown: true, broken: [], overlaps: [] }], `the style sheet's cover of book ${id} at ${width} x ${height}`);
      }
      await page.click('#closeMode');
      await page.waitForFunction(() => document.getElementById('modeOverlay').classList.contains('hidden'));
    }
  } finally {
    await close();
  }
});

test('a cover\'s category reads whole or ends in an ellipsis, and a one-word title that fits a line is not broken, on the shelf grid at every size', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const rows = shelfRows.map((row, i) => ({ ...row, title: i % 2 ? 'Microbiology' : 'Osmosis', category: i % 2 ? 'Uncategorized' : 'Microbiology' }));
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      await page.evaluate(libraryWithDoneBooks, rows);
      await page.evaluate(() => openShelfGrid(shelfData.shelves[0].id));
      await page.waitForSelector('#sgInner .sg-cell');
      const seen = await page.evaluate((report) => {
        const covers = [...document.querySelectorAll('#sgInner .cover-face')].slice(0, 4);
        const cut = covers.map((cover) => cover.querySelector('.cv-cat'))
          .filter((cat) => cat.scrollWidth > cat.clientWidth + 1 && getComputedStyle(cat).textOverflow !== 'ellipsis')
          .map((cat) => `${cat.textContent} cut (${cat.scrollWidth} in ${cat.clientWidth})`);
        // eslint-disable-next-line no-new-func
        const broken = new Function(`return (${report})`)()('#sgInner').slice(0, 4).flatMap((c) => c.broken);
        return { cut, broken };
      }, coverReport.toString());
      assert.deepEqual(seen, { cut: [], broken: [] }, `at ${width} x ${height}`);
      await page.evaluate(() => closeShelfGrid());
    }
  } finally {
    await close();
  }
});

test('a spine\'s share badge, "Done" or a share, lies below the spine\'s title and inside the spine, on a full shelf at every size', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      await page.evaluate(libraryWithDoneBooks, shelfRows);
      // Neighbours studied too, so their badges stand side by side.
      await page.evaluate(() => Promise.all([3, 4, 5, 6].map((id) => {
        StudyNav.NAV.narrated.set(id, new Set(id === 5 ? [1, 2, 3] : Array.from({ length: 8 + 3 * (id - 1) }, (_, i) => i + 1)));
        return StudyNav.refreshProgress(id);
      })));
      const over = await page.evaluate(() => [...document.querySelectorAll('#shelves .spine')].flatMap((spine) => {
        const badge = spine.querySelector('.nav-pct.on-spine:not(.hidden)');
        if (!badge) return [];
        const [t, b, s] = [spine.querySelector('.sp-title'), badge, spine].map((n) => n.getBoundingClientRect());
        const seen = [];
        if (t.bottom > b.top + 0.5) seen.push(`book ${spine.dataset.bookId}: title to ${Math.round(t.bottom)}, badge from ${Math.round(b.top)}`);
        // A gap on each side keeps two badges side by side from reading as one word.
        if (b.left < s.left + 1.5 || b.right > s.right - 1.5) seen.push(`book ${spine.dataset.bookId}: badge ${Math.round(b.left)}-${Math.round(b.right)} on a spine ${Math.round(s.left)}-${Math.round(s.right)}`);
        const words = badge.querySelector('.nav-pct-text');
        if (words.getClientRects().length && (words.scrollWidth > words.clientWidth + 0.5 || words.getBoundingClientRect().width > b.width + 0.5)) seen.push(`book ${spine.dataset.bookId}: "${words.textContent}" cut`);
        return seen;
      }));
      assert.ok(await page.evaluate(() => Boolean(document.querySelector('#shelves .spine .nav-pct.on-spine.is-done:not(.hidden)'))), 'a finished book\'s spine shows "Done"');
      assert.deepEqual(over, [], `at ${width} x ${height}`);
    }
  } finally {
    await close();
  }
});

test('a shelf of sixteen books fits its 15 spines, "See all" and the import slot between its bookends at every size', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      await page.evaluate(drawShelves, shelfRows);
      const row = await page.evaluate(shelfRowReport);
      assert.deepEqual({ ...row, needed: row.needed <= row.width }, { width: row.width, needed: true, importInside: true, bookendInside: true },
        `at ${width} x ${height} the row needs ${row.needed} px in ${row.width}`);
    }
  } finally {
    await close();
  }
});

test('the style sheet opens at its heading each time and scrolls no box sideways', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(libraryWithDoneBooks, shelfRows);
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      const opened = async () => {
        await page.evaluate(() => { currentBook = 3; return startStudy(null, null); });
        await page.waitForFunction(() => !document.getElementById('modeOverlay').classList.contains('hidden') && document.querySelector('#modeBook .cover-face'));
        return page.evaluate(() => ({ top: document.querySelector('#modeOverlay .sheet').scrollTop }));
      };
      assert.deepEqual(await opened(), { top: 0 });
      await page.evaluate(() => { document.querySelector('#modeOverlay .sheet').scrollTop = 197; });
      await page.click('#closeMode');
      await page.waitForFunction(() => document.getElementById('modeOverlay').classList.contains('hidden'));
      assert.deepEqual(await opened(), { top: 0 }, `reopened at ${width} x ${height}`);
      assert.deepEqual(await page.evaluate(sidewaysBoxes, '#modeOverlay'), [], `at ${width} x ${height}`);
      await page.click('#closeMode');
    }
  } finally {
    await close();
  }
});

test('one page is worded as one: the open book, its cover, its contents, the chooser\'s ranges, the reader\'s foot and the plan\'s estimate', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const seen = await page.evaluate(async () => {
      const single = { id: 9, title: 'One Leaf', category: 'Biology', mode: null, page_count: 1, imported_at: '2026-02-01 10:00:00', last_studied_at: null, overview: '' };
      showWorkspace();
      showLibraryRows([single]);
      await fillBook(single);
      drawContents(single, [], 1);
      drawSectionChoices([{ kind: 'chapter', title: 'Cells', start_page: 6, end_page: 6 }, { kind: 'chapter', title: 'Water', start_page: 7, end_page: 8 }], 8);
      // The reader's foot, for an eight-page book studied at its last chapter.
      activeStudyBook = 19;
      notePageCountOf(19, 8);
      keepBookSections(19, [{ kind: 'chapter', title: 'Water', start_page: 7, end_page: 8 }]);
      renderProgressTicks(7);
      const estimate = (minDays, maxDays) => pillText({ hasPlan: true, remainingMinutes: 30, minDays, maxDays, dailyText: '1h' });
      return {
        meta: document.getElementById('detailMeta').textContent.split(' · ')[0],
        whole: document.getElementById('tocWholeMeta').textContent,
        empty: document.querySelector('#detailOutline .toc-empty').textContent,
        cover: makeCover(single).querySelector('.cv-foot').textContent,
        contents: (drawContents({ ...single, page_count: 8 }, [{ kind: 'chapter', title: 'Cells', start_page: 6, end_page: 6 }, { kind: 'chapter', title: 'Water', start_page: 7, end_page: 8 }], 0),
          [...document.querySelectorAll('#detailOutline .tr-pp')].map((n) => n.textContent)),
        ranges: [...document.querySelectorAll('#sectionChoices .oi-pages')].map((n) => n.textContent),
        foot: document.getElementById('locLeft').textContent,
        estimates: [estimate(1, 1), estimate(2, 3)],
      };
    });
    assert.deepEqual(seen, {
      meta: '1 page',
      whole: 'All 1 page, in order',
      empty: 'No unit or chapter headings were detected in this page. Study the whole book above.',
      cover: '1 PAGE',
      contents: ['p. 6', '7–8'],
      ranges: ['p. 6', 'pp. 7–8'],
      foot: 'Page 7 of 8 · 1 page left in this chapter',
      estimates: ['Est. 1d · 1h/day', 'Est. 2–3d · 1h/day'],
    });
  } finally {
    await close();
  }
});

test('the concept maps saved so far are cards, each with its title over its pages, and take the pane\'s width', async () => {
  const { page, close } = await openNotesPage(backend);
  try {
    await page.click('#mapPane .map-tab[data-tab="maps"]');
    const cards = await page.evaluate(() => {
      const book = activeStudyBook;
      writeStored(visualChartKey(book), JSON.stringify([
        { id: 'a', page: 1, pages: [1, 2, 3, 4, 5, 6], title: 'Cells are the units of life', terms: [], savedAt: 1 },
        { id: 'b', page: 7, pages: [7], title: 'Water moves by osmosis', terms: ['osmosis'], savedAt: 2 },
      ]));
      renderVisualChartHistory(book);
      const host = document.getElementById('visualChartHistory');
      return [...host.querySelectorAll('.visual-history-card')].map((card) => {
        const [title, pages] = [card.querySelector('strong'), card.querySelector('span')].map((n) => n.getBoundingClientRect());
        const box = card.getBoundingClientRect();
        const style = getComputedStyle(card);
        return { shown: box.height > 0, pagesBelowTitle: pages.top >= title.bottom - 0.5, leftAligned: Math.abs(title.left - pages.left) < 1 && style.textAlign !== 'center',
          bordered: style.borderTopStyle !== 'none' && style.borderTopWidth !== '0px', fullWidth: box.width >= host.clientWidth - 1 };
      });
    });
    const card = { shown: true, pagesBelowTitle: true, leftAligned: true, bordered: true, fullWidth: true };
    assert.deepEqual(cards, [card, card]);
    // The page's concept tree above them is no wider than the pane, in the narrowest pane too.
    await page.evaluate(() => {
      writeStored(visualChartKey(activeStudyBook), JSON.stringify([{ id: 'c', page: 3, pages: [3], title: 'How the heart moves the blood round the body',
        terms: ['superior vena cava', 'right atrium and its valve', 'left ventricle wall'], savedAt: 3 }]));
      renderVisualChartHistory(activeStudyBook);
    });
    await page.waitForSelector('#conceptTree svg');
    await page.evaluate(() => setReaderLayout('book', false));
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      let seen = null;
      await waitUntil(async () => (seen = await page.evaluate(sidewaysBoxes, '#mapPane')).length === 0, 'the concept tree laid out', 20000)
        .catch(() => assert.deepEqual(seen, [], `the concept tree at ${width} x ${height}`));
    }
  } finally {
    await close();
  }
});

test('diagram cards keep their title, tools and labels whole at every size, and the enlarged view draws larger than the card', async () => {
  const { page, close } = await openNotesPage(backend);
  try {
    await showDiagram(page, { question: 'The heart?', spec: { type: 'template', id: 'heart', highlight: ['superior vena cava', 'chordae tendineae', 'left ventricle'] } });
    await showDiagram(page, { id: 52, question: 'The steps?', spec: { type: 'flowchart', title: 'Water uptake', steps: ['Root hairs take in water', 'Water moves by osmosis', 'Xylem carries it up', 'Leaves lose it'] } });
    await page.waitForSelector('#pageNotes > li.dg-template .dg-call');
    await page.waitForSelector('#pageNotes > li.dg-flowchart svg');
    await page.evaluate(() => document.querySelector('#pageNotes > li.dg-template .dg-all').click());
    await page.waitForFunction(() => document.querySelectorAll('#pageNotes > li.dg-template .dg-call').length > 10);
    const whole = { titleWidth: true, labelsOut: [], labelsSmall: [], toolsWrapped: [], outside: [], enlarged: true };
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      for (const kind of ['template', 'flowchart']) {
        assert.deepEqual(await page.evaluate(diagramCardReport, kind), whole, `the ${kind} card at ${width} x ${height}`);
      }
    }
    // On the two-page book's right page, the cards and the "Sticky note" chip scroll nothing sideways.
    await page.evaluate(() => setReaderLayout('book', false));
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      // The book takes its size for the window a frame or two after the window's; then nothing is wider.
      let seen = null;
      await waitUntil(async () => (seen = await page.evaluate(sidewaysBoxes, '#visualOverlay')).length === 0, 'the two-page book laid out', 20000)
        .catch(() => assert.deepEqual(seen, [], `the two-page book at ${width} x ${height}`));
    }
  } finally {
    await close();
  }
});

test('the continue card keeps its buttons inside it and the contents chooser shows whole chapter titles, at every size', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const long = 'Principles of economics and trade in the modern world, with cases and exercises for every chapter of the course';
    await page.evaluate(libraryWithDoneBooks, shelfRows.map((row, i) => (i === 0 ? { ...row, title: long } : row)));
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      const seen = await page.evaluate(async () => {
        await renderContinue();
        const card = document.getElementById('continueCard').getBoundingClientRect();
        const outside = [...document.querySelectorAll('#continueCard .cc-actions .btn')]
          .filter((b) => b.getBoundingClientRect().right > card.right + 0.5).map((b) => b.textContent);
        showEl(document.getElementById('sectionOverlay'));
        drawSectionChoices([{ kind: 'chapter', title: 'Water and osmosis', start_page: 1, end_page: 4 }, { kind: 'chapter', title: 'Cells are the units of life', start_page: 5, end_page: 9 },
          { kind: 'chapter', title: 'Markets, prices and the division of labour in growing economies', start_page: 10, end_page: 240 }], 240);
        const cut = [...document.querySelectorAll('#sectionChoices .oi-title')]
          .filter((n) => n.scrollWidth > n.clientWidth + 1 || n.scrollHeight > n.clientHeight + 1).map((n) => n.textContent);
        // A title that wraps has the row's room first: the range bar beside it gives way.
        const squeezed = [...document.querySelectorAll('#sectionChoices .section-choice')].filter((choice) => {
          const title = choice.querySelector('.oi-title').getBoundingClientRect();
          const bar = choice.querySelector('.outline-range').getBoundingClientRect();
          return title.height > 1.5 * parseFloat(getComputedStyle(choice.querySelector('.oi-title')).lineHeight) && title.width < 2 * bar.width;
        }).map((choice) => `${choice.querySelector('.oi-title').textContent} in ${Math.round(choice.querySelector('.oi-title').getBoundingClientRect().width)} px beside a ${Math.round(choice.querySelector('.outline-range').getBoundingClientRect().width)} px bar`);
        hideEl(document.getElementById('sectionOverlay'));
        return { outside, cut, squeezed };
      });
      assert.deepEqual(seen, { outside: [], cut: [], squeezed: [] }, `at ${width} x ${height}`);
    }
  } finally {
    await close();
  }
});

test('a connected group\'s "PRIMARY" label lies inside its shelf\'s row, above the primary, at every size', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      const seen = await page.evaluate((rows) => {
        showWorkspace();
        showLibraryTab(false);
        connectedBooks = new Map(rows.map((row) => [String(row.id), row.id === 1 ? [3] : []]));
        showLibraryRows(rows);
        const row = document.querySelector('#shelves .su-row').getBoundingClientRect();
        const label = document.querySelector('#shelves .shelf-connection-primary').getBoundingClientRect();
        const spine = document.querySelector('#shelves .spine[data-book-id="1"]').getBoundingClientRect();
        return { inRow: label.top >= row.top && label.bottom <= row.bottom, abovePrimary: label.bottom <= spine.top + 1 && Math.abs((label.left + label.right) / 2 - (spine.left + spine.right) / 2) < 1 };
      }, shelfRows.slice(0, 6));
      assert.deepEqual(seen, { inRow: true, abovePrimary: true }, `at ${width} x ${height}`);
    }
  } finally {
    await close();
  }
});

test('the open book\'s contents keep each page range and the "You are here" badge on one line beside a long chapter title, at every size', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const row = { ...shelfRows[0], title: 'Principles of economics and trade in the modern world, with cases', page_count: 240 };
    const sections = [
      { kind: 'chapter', title: 'Markets, prices and the division of labour in growing economies', start_page: 1, end_page: 3 },
      { kind: 'chapter', title: 'Microeconomics of households and firms under uncertainty and risk', start_page: 104, end_page: 199 },
      { kind: 'chapter', title: 'Chapter 4: Sand', start_page: 200, end_page: 240 },
    ];
    await page.evaluate(openBookWithContents, { row, sections });
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      // The saved place in each chapter in turn, so the badge rides each title.
      for (const saved of [2, 150, 220]) {
        const broken = await page.evaluate(([book, parts, at]) => {
          drawContents(book, parts, at);
          const lines = (n) => n.getBoundingClientRect().height > 1.5 * parseFloat(getComputedStyle(n).lineHeight);
          const ranges = [...document.querySelectorAll('#detailOutline .tr-pp')].filter(lines)
            .map((n) => `${n.textContent} on ${Math.round(n.getBoundingClientRect().height)} px in ${Math.round(n.getBoundingClientRect().width)}`);
          const badges = [...document.querySelectorAll('#detailOutline .tr-here')].filter((n) => n.getClientRects().length !== 1)
            .map((n) => `the badge in ${n.getClientRects().length} pieces`);
          return ranges.concat(badges);
        }, [row, sections, saved]);
        assert.deepEqual(broken, [], `at ${width} x ${height}, saved at page ${saved}`);
      }
    }
  } finally {
    await close();
  }
});

test('the reader\'s top bar names a long title whole in its tooltip, and the scrubber\'s bubble lies on none of the book or the controls, at every size and in both layouts', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const title = 'Cells, Tissues and the Water That Moves Through Them An Illustrated Introduction to Plant and Animal Biology';
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      for (const layout of ['book', 'flat']) {
        await page.evaluate(readerInState, { layout, pages: 9, book: { id: 7, title } });
        const seen = await page.evaluate(async (name) => {
          await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
          const heading = document.getElementById('bookTitle');
          const renamed = `${name}, Second Edition`;
          heading.textContent = renamed;
          await Promise.resolve();
          // The bubble along the bar, where the pointer passes over it.
          const seek = document.getElementById('progressSeek');
          const bar = seek.getBoundingClientRect();
          const meets = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
          const others = [...document.querySelectorAll('#visualOverlay .controls button, #visualOverlay .controls input, #visualOverlay .controls select, #visualOverlay .nav-page-box, #visualOverlay > .reader-stage')]
            .filter((node) => node.getClientRects().length && node.getBoundingClientRect().width > 1);
          const covered = [];
          for (const at of [0.05, 0.5, 0.95]) {
            seek.dispatchEvent(new PointerEvent('pointermove', { bubbles: true, clientX: bar.left + at * bar.width, clientY: bar.top + bar.height / 2 }));
            const tip = document.getElementById('progressTip').getBoundingClientRect();
            if (tip.width < 1) covered.push(`no bubble at ${at}`);
            if (tip.bottom > innerHeight || tip.left < 0 || tip.right > innerWidth) covered.push(`the bubble at ${at} runs out of the window`);
            for (const node of others) if (meets(tip, node.getBoundingClientRect())) covered.push(`the bubble at ${at} lies on ${node.id || node.className}`);
          }
          seek.dispatchEvent(new PointerEvent('pointerleave', { bubbles: true }));
          return { cut: heading.scrollWidth > heading.clientWidth, tooltip: heading.title === renamed, covered };
        }, title);
        assert.deepEqual(seen, { cut: true, tooltip: true, covered: [] }, `the ${layout} reader at ${width} x ${height}`);
      }
    }
  } finally {
    await close();
  }
});

test('the reader\'s top bar shows a short title whole beside a long style label and "Follow live", at every size and in both layouts', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      for (const layout of ['book', 'flat']) {
        await page.evaluate(readerInState, { layout, pages: 3, book: { id: 7, title: 'Exercise Sheet' } });
        const seen = await page.evaluate(async () => {
          document.getElementById('liveCategory').textContent = 'REVISION · EXAM ESSENTIALS';
          document.getElementById('visualFollowButton').classList.remove('hidden');
          document.getElementById('statePill').textContent = 'NEEDS RETRY';
          await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
          const heading = document.getElementById('bookTitle');
          const bar = document.querySelector('#visualOverlay .reader-top');
          return { title: heading.scrollWidth > heading.clientWidth + 1 ? `cut to ${heading.clientWidth} of ${heading.scrollWidth} px` : 'whole', sideways: bar.scrollWidth > bar.clientWidth + 1 };
        });
        assert.deepEqual(seen, { title: 'whole', sideways: false }, `the ${layout} reader at ${width} x ${height}`);
      }
    }
  } finally {
    await close();
  }
});

test('the quiz setup shows each goal field\'s example whole, at every size', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(readerInState, { pages: 9, state: 'Paused(Narration)' });
    await page.evaluate(() => openQuestionQuiz(7, 1, 9));
    await page.waitForSelector('.qz-goals .qz-text');
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      const cut = await page.evaluate(() => {
        const probe = document.createElement('canvas').getContext('2d');
        return [...document.querySelectorAll('.qz-goals .qz-text')].flatMap((input) => {
          const style = getComputedStyle(input);
          probe.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
          const needs = probe.measureText(input.placeholder).width;
          const has = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
          return needs > has ? [`"${input.placeholder}" needs ${Math.round(needs)} px in ${Math.round(has)}`] : [];
        });
      });
      assert.deepEqual(cut, [], `at ${width} x ${height}`);
    }
    await page.evaluate(() => closeQuestionQuiz());
  } finally {
    await close();
  }
});

test('the shelf grid scrolls with the library, in no box of its own, painting its rows as they come into view, and its sort is one styled segment, at every size', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const rows = Array.from({ length: 40 }, (_, i) => ({ ...shelfRows[i % shelfRows.length], id: i + 1, title: `Book ${i + 1}` }));
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      await page.evaluate(libraryWithDoneBooks, rows);
      await page.evaluate(() => openShelfGrid(shelfData.shelves[0].id));
      await page.waitForSelector('#sgInner .sg-cell');
      const seen = await page.evaluate(async () => {
        const frames = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
        const box = document.getElementById('sgScroll');
        const column = document.querySelector('#workspace > .main');
        const ownScroll = getComputedStyle(box).overflowY !== 'visible' || box.scrollHeight > box.clientHeight + 1;
        column.scrollTop = column.scrollHeight;
        column.dispatchEvent(new Event('scroll'));
        await frames();
        const cells = [...document.querySelectorAll('#sgInner .sg-cell')];
        const columns = new Set(cells.map((cell) => cell.style.left)).size;
        const lastTop = `${(Math.ceil(40 / columns) - 1) * 280}px`;
        const chips = [...document.querySelectorAll('#sgSort button')].map((b) => getComputedStyle(b));
        const on = chips[[...document.querySelectorAll('#sgSort button')].findIndex((b) => b.classList.contains('on'))];
        return {
          ownScroll,
          lastRowPainted: cells.some((cell) => cell.style.top === lastTop),
          pills: chips.every((c) => parseFloat(c.borderTopLeftRadius) >= 10 && c.borderTopStyle === 'none'),
          chosenStandsOut: chips.filter((c) => c !== on).every((c) => c.backgroundColor !== on.backgroundColor),
        };
      });
      assert.deepEqual(seen, { ownScroll: false, lastRowPainted: true, pills: true, chosenStandsOut: true }, `at ${width} x ${height}`);
      await page.evaluate(() => closeShelfGrid(false));
    }
  } finally {
    await close();
  }
});

test('"See all" or "Open as grid" pressed on a shelf scrolled into view shows the grid\'s head and its first row, at every size', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      for (const [rows, label] of [[shelfRows.slice(0, 6), 'Open as grid'], [shelfRows, 'See all (16)']]) {
      await page.evaluate(libraryWithDoneBooks, rows);
      const button = page.locator('#shelves .shelf-unit .su-all').first();
      assert.equal(await button.textContent(), label);
      await page.evaluate(() => {
        const column = document.querySelector('#workspace > .main');
        // As in the program's window, whose engine keeps no scroll anchor when content above changes.
        column.style.overflowAnchor = 'none';
        column.scrollTop = column.scrollHeight;
      });
      await button.click();
      await page.waitForSelector('#sgInner .sg-cell');
      const seen = await page.evaluate(() => {
        const column = document.querySelector('#workspace > .main');
        const top = column.getBoundingClientRect().top + column.clientTop;
        const bottom = top + column.clientHeight;
        const inView = (node) => {
          const r = node.getBoundingClientRect();
          return r.top >= top - 0.5 && r.bottom <= bottom + 0.5 ? 'in view' : `${Math.round(r.top)}-${Math.round(r.bottom)} in ${Math.round(top)}-${Math.round(bottom)}`;
        };
        const cell = document.querySelector('#sgInner .sg-cell');
        return { search: inView(document.querySelector('.sg-search')), firstRowStart: inView(cell).startsWith('in view') || cell.getBoundingClientRect().top < bottom - 120 };
      });
      assert.deepEqual(seen, { search: 'in view', firstRowStart: true }, `"${label}" at ${width} x ${height}`);
      await page.evaluate(() => closeShelfGrid(false));
      }
    }
  } finally {
    await close();
  }
});

test('a book opened from Notes shows its "What you learned" notes in its page, at every size', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      await page.evaluate(libraryWithDoneBooks, shelfRows);
      await page.evaluate(() => {
        const notes = ['Where rivers meet the sea', 'Why dunes move', 'The isthmus joins two lands'].map((text, i) => ({ text, page: 3 + i }));
        localStorage.setItem('quillstead.notes.2', JSON.stringify({ v: 1, notes }));
      });
      await page.click('#notesTab');
      await page.click('#notesPane .notes-book');
      await page.waitForFunction(() => bs.phase === 'open' && document.querySelector('#detailLearned').childElementCount > 0);
      const seen = await page.evaluate(async () => {
        await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
        const box = document.querySelector('#openBook .ob-inside').getBoundingClientRect();
        const tabs = document.querySelector('#openBook .lp-tabs').getBoundingClientRect();
        const list = document.getElementById('detailLearned').getBoundingClientRect();
        return { tabs: tabs.top >= box.top - 0.5 && tabs.bottom <= box.bottom + 0.5, notes: list.bottom <= box.bottom + 0.5 ? 'whole' : `to ${Math.round(list.bottom)} in a page to ${Math.round(box.bottom)}` };
      });
      assert.deepEqual(seen, { tabs: true, notes: 'whole' }, `at ${width} x ${height}`);
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => bs.phase === 'hidden');
      await page.click('#libraryTab');
      // Opened from its shelf, a book shows its page from the top.
      await page.click('#shelves .spine[data-book-id="3"]');
      await page.waitForFunction(() => bs.phase === 'open');
      assert.equal(await page.evaluate(() => document.querySelector('#openBook .ob-inside').scrollTop), 0, `from the shelf at ${width} x ${height}`);
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => bs.phase === 'hidden');
    }
  } finally {
    await close();
  }
});

test('a cover prints its page count at 9 px or more, or not at all where it is too small for that, at every size', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      await page.evaluate(libraryWithDoneBooks, shelfRows);
      await page.evaluate(() => renderContinue());
      const seen = await page.evaluate(async () => {
        const small = [];
        const look = (where) => {
          for (const foot of document.querySelectorAll(`${where} .cv-foot`)) {
            if (!foot.getClientRects().length) continue;
            const size = parseFloat(getComputedStyle(foot).fontSize);
            if (size < 9 || foot.scrollWidth > foot.clientWidth + 1) small.push(`${where}: "${foot.textContent}" at ${size.toFixed(1)} px`);
          }
        };
        look('#continueCard');
        showEl(document.getElementById('modeOverlay'));
        renderModeBook(1);
        look('#modeBook');
        hideEl(document.getElementById('modeOverlay'));
        openShelfGrid(shelfData.shelves[0].id);
        look('#sgInner');
        closeShelfGrid(false);
        return small;
      });
      assert.deepEqual(seen, [], `at ${width} x ${height}`);
    }
  } finally {
    await close();
  }
});

test('the library search\'s toggle, reached by Tab, draws its focus ring inside the box that clips it, at every size', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(libraryWithDoneBooks, shelfRows);
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      await page.evaluate(() => document.activeElement?.blur());
      await page.focus('#importButton');
      for (let i = 0; i < 40 && !(await page.evaluate(() => document.activeElement?.id === 'librarySearchToggle')); i += 1) await page.keyboard.press('Shift+Tab');
      const ring = await page.evaluate(() => {
        const toggle = document.activeElement;
        const style = getComputedStyle(toggle);
        const width = parseFloat(style.outlineWidth) || 0;
        const reach = width + (parseFloat(style.outlineOffset) || 0);
        const r = toggle.getBoundingClientRect();
        const clip = toggle.closest('.lib-search').getBoundingClientRect();
        return {
          focused: toggle.id,
          drawn: style.outlineStyle !== 'none' && width >= 2,
          inside: r.left - reach >= clip.left - 0.5 && r.right + reach <= clip.right + 0.5 && r.top - reach >= clip.top - 0.5 && r.bottom + reach <= clip.bottom + 0.5,
        };
      });
      assert.deepEqual(ring, { focused: 'librarySearchToggle', drawn: true, inside: true }, `at ${width} x ${height}`);
    }
  } finally {
    await close();
  }
});

test('the transcript under the book, kept at its end, shows whole lines only, a long line wrapped too, and the style\'s note above it keeps to one line, at every size and in both layouts', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const lines = ['Osmosis moves water across a membrane.', 'Water flows toward more solute.', 'A cell in pure water swells.',
      `Its wall holds it from bursting, ${'and the pressure of the water inside pushes the membrane against the wall '.repeat(3)}until the cell is firm.`,
      'Cells join into tissues.', 'Tissues join into organs and systems.'];
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      for (const layout of ['book', 'flat']) {
        await page.evaluate(readerInState, { layout, pages: 6, book: { id: 7, title: 'Cells' } });
        await page.evaluate((texts) => {
          setCc(true);
          updateModeNote();
          notesLoad(7).transcript = [...texts.map((text, si) => ({ k: 'n', key: `n${si}`, page: 1, si, text, at: Date.now() })),
            { k: 'q', key: 'q1', page: 1, text: 'How do chloroplasts store energy?', at: Date.now() }, { k: 'a', key: 'a1', page: 1, text: 'In sugar.', at: Date.now() }];
          document.getElementById('transcriptFold').open = true;
          renderTranscript();
        }, lines);
        const { found } = await page.evaluate(painted(callIn(layoutAudit, { roots: ['#transcriptLines', '#modeNote'], wholeLines: ['#transcriptLines'], oneRow: ['#modeNote'] })));
        const atEnd = await page.evaluate(() => ((list) => list.scrollHeight > list.clientHeight && list.scrollTop + list.clientHeight >= list.scrollHeight - 1)(document.getElementById('transcriptLines')));
        const note = await page.evaluate(() => document.getElementById('modeNote').getClientRects().length > 0);
        assert.deepEqual({ found, atEnd, note }, { found: [], atEnd: true, note: true }, `the ${layout} reader at ${width} x ${height}`);
      }
    }
  } finally {
    await close();
  }
});
