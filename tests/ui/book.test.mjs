// The two-page reading view and the tutor's notes page, against the real back end: the book
// geometry, the layout switch and zoom, the spread turn, the contents in real pages with search,
// the study PDF, the tutor's notes made ahead from a page's script or text and lit by narration,
// sticky notes, concept maps without repeats and the trees drawn from a page's text.
//
// Without a running study runtime `page_script` and `source_pages` refuse ("Start the runtime
// first."), so the page texts go into the reader's page-text cache, and the stored scripts (and,
// for the study PDF's runs, the page reads) come from the test's table through the page's two
// reading functions `readPageScript` and `readSourcePages`; one test sees the real refusal.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startBackend, expectScreenshot } from './support/harness.mjs';
import { openApp, waitUntil } from './support/app.mjs';
import { asIfStudying, callsSince, callCount } from './support/study.mjs';

let backend;

before(async () => {
  backend = await startBackend({ runtime: false });
});

after(async () => {
  await backend?.stop();
});

const pageTexts = {
  1: 'Cells are the basic units of life.\nEvery living thing is made of cells.',
  2: 'Osmosis is the movement of water across a membrane.\nWater flows toward the side with more solute.\nPlant cells swell in fresh water because water enters them.',
  3: 'Diffusion spreads particles evenly.\nTemperature speeds diffusion up.',
  4: 'Living things are sorted into ranks: Kingdom, Phylum, Class, Order, Family, Genus, Species.\nKingdom: Animalia is the broadest rank.',
  5: 'This class is in order today. The class starts in order at nine.',
};

// The page as if book 7 were narrated at `page`; `scripts` maps a page to its stored sentences.
async function openBook({ page: at = 2, pages = 40, scripts = {}, viewport } = {}) {
  const app = await openApp(backend);
  if (viewport) await app.page.setViewportSize(viewport);
  await app.page.evaluate(asIfStudying, { book: 7, page: at, pages, layout: 'book' });
  await app.page.evaluate(({ texts, scripts: table }) => {
    recentBooksCache[0].imported_at = '2026-02-01 10:00:00';
    cachePages(7, Object.entries(texts).map(([page, text]) => ({ page: Number(page), text })));
    window.testScripts = table;
    window.testCalls = [];
    readPageScript = async (book, page, mode) => { // eslint-disable-line no-global-assign
      window.testCalls.push(['page_script', { book, page, mode }]);
      return [{ page, mode: 'plain', sentences: window.testScripts[page] || [] }];
    };
  }, { texts: pageTexts, scripts });
  return app;
}

// Shows the live page `p` in the reader (its text from the table above).
const showPage = (page, p) => page.evaluate(async (n) => {
  activePage = n;
  const pages = await pageTexts(7, n, n);
  renderVisualPages(pages, '');
  renderNotes();
}, p);

// A narrated sentence as the reader hands it on.
const narrate = (page, p, si, text) => page.evaluate(([n, i, t]) => {
  activePage = n;
  activeSentenceIndex = i;
  activeSentence = t;
  notesCapture(7, n, i, t);
}, [p, si, text]);

const rows = (page) => page.evaluate(() => [...document.querySelectorAll('#pageNotes > li')].map((li) => ({
  cls: li.className, text: li.textContent, i: li.dataset.i ?? null, hasCard: Boolean(li.card),
})));

const settle = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 30))));
const toastText = (page) => page.evaluate(() => document.getElementById('toast').textContent);

const tenSentences = Array.from({ length: 10 }, (_, i) => `Sentence ${i + 1} explains osmosis part ${i + 1}.`);

// ---- The book ----------------------------------------------------------------------------------

test('the book geometry follows the window and the stored bottom bar, never below 198', async () => {
  const { page, close } = await openBook({ viewport: { width: 1000, height: 700 } });
  try {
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
        // Under reduced motion every property takes a 0.01 ms transition: read the stage a frame later.
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 20)));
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
    await page.evaluate(() => pagesGoTo(3));
    const during = await page.evaluate(() => {
      const layer = document.getElementById('bookTurn');
      return { cls: layer.className, leaves: layer.querySelectorAll('.bt-leaf').length, turn: Boolean(bookUi.turn), parent: layer.parentElement.className };
    });
    assert.deepEqual(during, { cls: 'book-turn on m-curl fwd', leaves: 1, turn: true, parent: 'reader-stage' });
    await waitUntil(() => page.evaluate(() => !bookUi.turn), 'the turn to end', 5000);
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

// ---- Study PDF ---------------------------------------------------------------------------------

test('a study PDF of pages 1, 10, 31 and 35 reads them in two runs and writes a print frame that runs nothing', async () => {
  const { page, close } = await openBook();
  try {
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    await page.evaluate(() => {
      recentBooksCache[0].title = 'Cells <b>&</b> "Water"';
      const record = notesLoad(7);
      for (const [p, text] of [[1, 'Cells are units.'], [10, 'Ten <img src=x onerror=alert(1)>'], [31, 'Thirty one'], [35, 'Thirty five']]) {
        record.notes.push({ key: `own|${p}`, id: `n${p}`, page: p, si: null, text, own: true, qa: [], at: Date.now(), rev: 1 });
      }
    });
    // The back end without a runtime refuses the first run: the export stops there.
    await page.evaluate(() => studyPdf(recentBooksCache[0], [{ section: null, notes: notesLoad(7).notes }], 'Whole book'));
    assert.equal(await toastText(page), 'Could not read the PDF pages: Start the runtime first.');
    assert.equal(await page.evaluate(() => document.querySelectorAll('iframe.print-frame').length), 0);

    await page.evaluate(() => {
      const texts = { 1: 'Cells are the basic units of life.' };
      readSourcePages = async (bookId, first, last) => { // eslint-disable-line no-global-assign
        window.testCalls.push(['source_pages', { bookId, startPage: first, endPage: last }]);
        const out = [];
        for (let p = first; p <= last; p += 1) out.push({ page: p, text: texts[p] || '' });
        return out;
      };
      window.testCalls = [];
      studyPdf(recentBooksCache[0], [{ section: null, notes: notesLoad(7).notes }], 'Whole book');
    });
    await page.waitForSelector('iframe.print-frame', { state: 'attached' });
    assert.deepEqual(await page.evaluate(() => window.testCalls), [
      ['source_pages', { bookId: 7, startPage: 1, endPage: 10 }],
      ['source_pages', { bookId: 7, startPage: 31, endPage: 35 }],
    ]);
    assert.equal(await toastText(page), 'Choose “Save as PDF” in the print dialog.');
    const frame = page.frameLocator('iframe.print-frame');
    await frame.locator('h1').waitFor({ state: 'attached' });
    assert.equal(await frame.locator('h1').textContent(), 'Cells <b>&</b> "Water"');
    assert.equal(await frame.locator('img, script, b:text("&")').count(), 0);
    assert.deepEqual(await frame.locator('.r header').allTextContents(), ['Notes · page 1', 'Notes · page 10', 'Notes · page 31', 'Notes · page 35']);
    assert.match(await frame.locator('.sheet').nth(0).textContent(), /Cells are the basic units of life\.1/);
    assert.equal(await page.evaluate(() => document.querySelector('iframe.print-frame').getAttribute('sandbox')), 'allow-same-origin allow-modals');
  } finally {
    await close();
  }
});

// ---- The tutor's notes -------------------------------------------------------------------------

test('a page script makes cards of 3, 2, 3 and 2 sentences, 30 sentences make 8, and narration lights one sentence', async () => {
  const thirty = Array.from({ length: 30 }, (_, i) => `Line ${i + 1} of the long script.`);
  const { page, close } = await openBook({ scripts: { 2: tenSentences, 3: thirty } });
  try {
    await showPage(page, 2);
    await waitUntil(async () => (await rows(page)).length > 1, 'the tutor’s notes');
    const got = await rows(page);
    assert.equal(got[0].cls, 'pn-src');
    assert.equal(got[0].text, `From the tutor’s script · ${await page.evaluate(() => modeLabel('plain'))}`);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#pageNotes li.pn')].map((li) => li.card.sents.length)), [3, 2, 3, 2]);
    assert.deepEqual(got.slice(1).map((r) => [r.i, r.hasCard]), [['0', true], ['1', true], ['2', true], ['3', true]]);

    await narrate(page, 2, 4, tenSentences[4]);
    await settle(page);
    const lit = await page.evaluate(() => ({
      current: [...document.querySelectorAll('#pageNotes li.pn.is-current')].map((li) => li.dataset.i),
      now: document.querySelector('#pageNotes li.pn.is-current .pn-s.now')?.textContent,
      read: [...document.querySelectorAll('#pageNotes li.pn.is-read')].map((li) => li.dataset.i),
      cards: document.querySelectorAll('#notesList .note').length,
      notes: notesLoad(7).notes.length,
      transcript: notesLoad(7).transcript.map((t) => [t.key, t.text]),
    }));
    assert.deepEqual(lit, { current: ['1'], now: tenSentences[4], read: ['0'], cards: 0, notes: 0, transcript: [['plain|2|4', tenSentences[4]]] });

    // An index that points at other words does not move the light; the words do.
    await narrate(page, 2, 0, tenSentences[8]);
    await settle(page);
    assert.deepEqual(await page.evaluate(() => [
      document.querySelector('#pageNotes li.pn.is-current').dataset.i,
      document.querySelector('#pageNotes li.pn.is-current .pn-s.now').textContent,
    ]), ['3', tenSentences[8]]);

    await showPage(page, 3);
    await waitUntil(async () => (await rows(page)).filter((r) => r.cls.startsWith('pn ') || r.cls === 'pn').length === 8, 'eight cards');
  } finally {
    await close();
  }
});

test('a page without a script shows notes from its text, then the script once narration reaches it', async () => {
  const { page, close } = await openBook({ page: 2 });
  try {
    await showPage(page, 2);
    await waitUntil(async () => (await rows(page)).length > 1, 'the page-text notes');
    let got = await rows(page);
    assert.equal(got[0].text, 'From the PDF page · the tutor’s script for this page isn’t ready yet');
    assert.ok(got.some((r) => r.cls.startsWith('pn') && /Osmosis is the movement of water across a membrane\./.test(r.text)));
    assert.equal(await page.evaluate(() => document.querySelector('#pageNotes .pn-lead')?.textContent), 'Osmosis');

    await page.evaluate((s) => { window.testScripts[2] = s; }, tenSentences);
    await page.clock.runFor(2100);
    await narrate(page, 2, 1, tenSentences[1]);
    await waitUntil(async () => (await rows(page))[0].text.startsWith('From the tutor’s script'), 'the script cards');
    got = await rows(page);
    assert.equal(got.filter((r) => r.cls.split(' ')[0] === 'pn').length, 4);
    assert.equal(await page.evaluate(() => document.querySelector('#pageNotes li.pn.is-current .pn-s.now')?.textContent), tenSentences[1]);
  } finally {
    await close();
  }
});

test('page text and learner words never become markup in the cards or stickies', async () => {
  const evil = ['<img src=x onerror="window.pwned=1"> is a tag that people type.', 'Water <b>flows</b> toward more solute in cells.', 'A third sentence about cells and water here.'];
  const { page, close } = await openBook({ scripts: { 2: evil } });
  try {
    await showPage(page, 2);
    await waitUntil(async () => (await rows(page)).length > 1, 'the tutor’s notes');
    await narrate(page, 2, 1, evil[1]);
    await settle(page);
    await page.click('#myNoteNew');
    await page.fill('#noteAddInput', '<i>mine</i> & <script>window.pwned=2</script>');
    await page.click('#noteAddButton');
    await settle(page);
    const seen = await page.evaluate(() => ({
      made: document.querySelectorAll('#pageNotes img, #pageNotes li b:not(.pn-lead), #myNotesBoard i, #myNotesBoard script').length,
      lead: document.querySelector('#pageNotes .pn-lead')?.textContent,
      sticky: document.querySelector('#myNotesBoard .sticky-text')?.textContent,
      pwned: window.pwned ?? null,
    }));
    assert.deepEqual(seen, { made: 0, lead: '<img src=x onerror="window.pwned=1">', sticky: '<i>mine</i> & <script>window.pwned=2</script>', pwned: null });
  } finally {
    await close();
  }
});

test('sticky notes: "Stick it" adds one to the page, Escape while editing restores it, emptying it removes it', async () => {
  const { page, close } = await openBook({ scripts: { 2: tenSentences } });
  try {
    await showPage(page, 2);
    assert.equal(await page.evaluate(() => isShown(document.getElementById('noteAdd'))), false);
    await page.click('#myNoteNew');
    assert.equal(await page.getAttribute('#noteAddInput', 'placeholder'), 'Write a sticky note…');
    await page.fill('#noteAddInput', 'Remember the red blood cells.');
    await page.click('#noteAddButton');
    await settle(page);
    const added = await page.evaluate(() => ({
      stickies: [...document.querySelectorAll('#myNotesBoard .sticky')].map((s) => [s.querySelector('.sticky-text').textContent, s.querySelector('.sticky-foot span').textContent.split(' · ')[0]]),
      composer: isShown(document.getElementById('noteAdd')),
      afterNotes: Boolean(document.getElementById('pageNotes').compareDocumentPosition(document.getElementById('myNotes')) & Node.DOCUMENT_POSITION_FOLLOWING),
      scope: document.getElementById('myNotesScope').textContent,
    }));
    assert.deepEqual(added, { stickies: [['Remember the red blood cells.', 'p. 2']], composer: false, afterNotes: true, scope: 'Page 2' });

    await page.dblclick('#myNotesBoard .sticky-text');
    await page.keyboard.type(' Or not.');
    await page.keyboard.press('Escape');
    await settle(page);
    assert.equal(await page.textContent('#myNotesBoard .sticky-text'), 'Remember the red blood cells.');

    await page.click('#myNotesBoard .sticky-edit');
    await page.keyboard.press('Control+A');
    await page.keyboard.press('Delete');
    await page.keyboard.press('Enter');
    await settle(page);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#myNotesBoard .sticky').length), 0);
    assert.equal(await page.evaluate(() => notesLoad(7).notes.filter((n) => !n.deleted).length), 0);

    // Another page keeps its own stickies.
    await page.click('#myNoteNew');
    await page.fill('#noteAddInput', 'Page two only');
    await page.press('#noteAddInput', 'Enter');
    await showPage(page, 3);
    await settle(page);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#myNotesBoard .sticky').length), 0);
  } finally {
    await close();
  }
});

// ---- Concept maps ------------------------------------------------------------------------------

test('concept maps with one title are one record across pages; a listed taxonomy becomes a seven-rank chain', async () => {
  const { page, close } = await openBook();
  try {
    const history = await page.evaluate(() => {
      saveVisualChart(7, 4, 0, 'Cell structure', ['membrane', 'nucleus']);
      saveVisualChart(7, 5, 1, 'cell structure!', ['nucleus', 'ribosome']);
      saveVisualChart(7, 9, 2, 'Photosynthesis', ['light']);
      return readVisualChartHistory(7).map((r) => [r.title, chartPagesLabel(r.pages), r.terms]);
    });
    assert.deepEqual(history, [
      ['Cell structure', 'Pages 4–5', ['membrane', 'nucleus', 'ribosome']],
      ['Photosynthesis', 'Page 9', ['light']],
    ]);
    assert.equal(await page.evaluate(() => chartPagesLabel([1, 2, 3, 7, 9, 10])), 'Pages 1–3, 7, 9–10');

    const trees = await page.evaluate((texts) => {
      const chain = (tree) => {
        const out = [];
        for (let n = tree; n; n = n.children[0]) out.push(n.sub ? `${n.label}(${n.sub})` : n.label);
        return out;
      };
      const t4 = pageTree(texts[4], 'Ranks', []);
      const reversed = pageTree('Species > Genus > Family > Order > Class > Division > Kingdom of the plants', '', []);
      return {
        listed: [t4.kind, chain(t4.tree)],
        reversed: reversed && chain(reversed.tree).length,
        mention: pageTree(texts[5], '', []),
        relation: pageTree('Plants are divided into mosses, ferns and seed plants.', '', []),
        suchAs: pageTree('Plants such as roses are divided into mosses, ferns and seed plants.', '', []),
        sections: pageTree('8.5 Transport\n8.5.1 Xylem vessels\n8.5.2 Phloem tubes', 'Plant transport', []),
      };
    }, pageTexts);
    assert.deepEqual(trees.listed, ['Hierarchy', ['Classification(broadest → most specific)', 'Kingdom(Animalia)', 'Phylum', 'Class', 'Order', 'Family', 'Genus', 'Species']]);
    assert.equal(trees.reversed, 8);
    assert.equal(trees.mention, null);
    assert.deepEqual([trees.relation.kind, trees.relation.tree.label, trees.relation.tree.children.map((c) => c.label)], ['Concept map', 'Plants', ['mosses', 'ferns', 'seed plants']]);
    assert.equal(trees.suchAs, null);
    assert.deepEqual([trees.sections.kind, trees.sections.tree.label, trees.sections.tree.children.map((c) => c.label)], ['Sections', '8.5 Transport', ['8.5.1 Xylem vessels', '8.5.2 Phloem tubes']]);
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
