// The tutor's notes page beside the book against the real back end: the notes made ahead from a
// page's script or text and lit by narration, sticky notes, text that must stay text, the study PDF,
// concept maps without repeats and the trees drawn from a page's text.
//
// Without a running study runtime `page_script` and `source_pages` refuse ("Start the runtime
// first."), so the page texts go into the reader's page-text cache, and the stored scripts (and,
// for the study PDF's runs, the page reads) come from the test's table through the page's two
// reading functions `readPageScript` and `readSourcePages`; one test sees the real refusal.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { waitUntil } from './support/app.mjs';
import { narrate, noteRows as rows, openBook as openBookOn, pageTexts, settle, showPage, tenSentences, toastText } from './support/book.mjs';
import { sharedBackend } from './support/shared-page.mjs';

const backend = sharedBackend({ runtime: false });

const openBook = (options) => openBookOn(backend, options);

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

// ---- The panel's tabs --------------------------------------------------------------------------

test('back on the Notes tab, only what the tab shows: the selection bar only while selecting, never the old empty text', async () => {
  const { page, close } = await openBook({ scripts: { 2: tenSentences } });
  try {
    await showPage(page, 2);
    await waitUntil(async () => (await rows(page)).length > 1, 'the tutor’s notes');
    const shown = () => page.evaluate(() => {
      const seen = (id) => document.getElementById(id)?.checkVisibility() ?? false;
      return {
        bar: seen('selectBar'), empty: seen('notesEmpty'), notes: seen('pageNotes'), mine: seen('myNotes'),
        maps: seen('visualChartHistory'), brief: seen('visualOverview'), selecting: document.getElementById('notesSelect').getAttribute('aria-pressed'),
      };
    });
    const tab = (name) => page.click(`#mapPane .map-tab[data-tab="${name}"]`);
    const notesTab = { bar: false, empty: false, notes: true, mine: true, maps: false, brief: false, selecting: 'false' };
    assert.deepEqual(await shown(), notesTab);
    for (const other of ['maps', 'brief']) {
      await tab(other);
      assert.deepEqual(await shown(), { ...notesTab, notes: false, mine: false, [other]: true }, `on ${other}`);
      await tab('notes');
      assert.deepEqual(await shown(), notesTab, `back from ${other}`);
    }
    // While selecting, the bar leaves with its tab and comes back with it; after Done it stays away.
    await page.click('#notesSelect');
    await tab('maps');
    assert.deepEqual(await shown(), { ...notesTab, notes: false, mine: false, maps: true, selecting: 'true' });
    await tab('notes');
    assert.deepEqual(await shown(), { ...notesTab, bar: true, selecting: 'true' });
    await page.click('#selectDone');
    await tab('brief');
    await tab('notes');
    assert.deepEqual(await shown(), notesTab);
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

test('a sticky note written while browsing is filed under the page the board shows, not the narrated one', async () => {
  const { page, close } = await openBook({ page: 4 });
  try {
    await showPage(page, 4);
    await narrate(page, 4, 3, 'Kingdom is the broadest rank of all.');
    await page.evaluate(() => showEvent({ State: 'Paused(Narration)' }));
    await page.evaluate(() => pagesGoTo(1));
    await waitUntil(async () => (await page.textContent('#myNotesScope')) === 'Page 1', 'the board of page 1');
    const stick = async (text) => {
      await page.click('#myNoteNew');
      await page.fill('#noteAddInput', text);
      await page.press('#noteAddInput', 'Enter');
      await page.waitForFunction(() => document.getElementById('noteAdd').classList.contains('hidden'));
    };
    const board = () => page.evaluate(() => ({
      scope: document.getElementById('myNotesScope').textContent,
      stickies: [...document.querySelectorAll('#myNotesBoard .sticky')].map((s) => [s.querySelector('.sticky-text').textContent, s.querySelector('.sticky-foot span').textContent.split(' · ')[0]]),
    }));
    await stick('Cells first, ranks later.');
    assert.deepEqual(await board(), { scope: 'Page 1', stickies: [['Cells first, ranks later.', 'p. 1']] });

    // Back on the live page its board holds only its own; a sticky there keeps the narrated line.
    await page.click('#jumpBack');
    await waitUntil(async () => (await board()).scope === 'Page 4', 'the board of page 4');
    assert.deepEqual((await board()).stickies, []);
    await stick('Kingdom is the widest.');
    assert.deepEqual(await board(), { scope: 'Page 4', stickies: [['Kingdom is the widest.', 'p. 4']] });
    assert.deepEqual(await page.evaluate(() => notesLoad(7).notes.filter((n) => n.own && !n.deleted).map((n) => [n.text, n.page, n.si])),
      [['Cells first, ranks later.', 1, null], ['Kingdom is the widest.', 4, 3]]);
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

test('the Concept maps tab draws the tree of the page shown while browsing, and of the live page again after', async () => {
  const { page, close } = await openBook({ page: 2 });
  try {
    await showPage(page, 2);
    await page.evaluate(() => saveVisualChart(7, 2, 0, 'Osmosis', ['water', 'membrane']));
    await page.click('#mapPane .map-tab[data-tab="maps"]');
    const tree = () => page.evaluate(() => {
      const host = document.getElementById('conceptTree');
      return host.checkVisibility() ? [...host.querySelectorAll('.ct-head span')].map((s) => s.textContent) : null;
    });
    const treeIs = (want, what) => waitUntil(async () => JSON.stringify(await tree()) === JSON.stringify(want), what);
    await treeIs(['Key terms', 'PDF page 2'], 'the tree of page 2');
    // A map picked from the history gives way to the page turned to.
    await page.click('#visualChartHistory .visual-history-card');
    await page.evaluate(() => pagesGoTo(4));
    await treeIs(['Hierarchy', 'PDF page 4'], 'the tree of the browsed page 4');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#visualChartHistory .is-selected').length), 0);
    await page.evaluate(() => pagesGoTo(1));
    await treeIs(null, 'no tree for page 1, which has none');
    await page.click('#jumpBack');
    await treeIs(['Key terms', 'PDF page 2'], 'the tree of the live page 2');
  } finally {
    await close();
  }
});

test('a section number joined to the sentence after it does not keep that sentence from its concept map', async () => {
  const { page, close } = await openBook();
  try {
    const trees = await page.evaluate(() => Object.fromEntries(Object.entries({
      joined: '1.3 Cells and tissues Plant tissues are classified into meristematic tissue, permanent tissue and complex tissue.',
      short: '2.1 Roots are divided into tap roots and fibrous roots.',
      abbreviation: 'Dr. Rao’s plants are divided into mosses, ferns and conifers.',
      semicolon: 'Version 2.5 of the key is kept; seed plants are divided into flowering plants and conifers.',
    }).map(([name, text]) => {
      const got = pageTree(text, '', []);
      return [name, got && [got.kind, got.tree.label, got.tree.children.map((c) => c.label)]];
    })));
    assert.deepEqual(trees, {
      joined: ['Concept map', 'Cells and tissues Plant tissues', ['meristematic tissue', 'permanent tissue', 'complex tissue']],
      short: ['Concept map', 'Roots', ['tap roots', 'fibrous roots']],
      abbreviation: ['Concept map', 'Rao’s plants', ['mosses', 'ferns', 'conifers']],
      semicolon: ['Concept map', 'Seed plants', ['flowering plants', 'conifers']],
    });
  } finally {
    await close();
  }
});
