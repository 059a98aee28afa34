// The notes panel and its notebook, page turns, pins and export, against the real back end: the
// stored record filled from narrated lines (its transcript) and runtime events (questions and
// answers), spoken save requests, sticky notes, full storage, the Markdown and print exports, pins
// and their ribbons, the page strip, browsing with the keys and the jump pill, and the study-notes
// extraction with its reuse. Events go through the page's own dispatcher; what needs the running
// study runtime (questions heard through its scripted transcriber) has a back end of its own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';

import { startBackend, expectScreenshot } from './support/harness.mjs';
import { openApp, waitsForRuntime, waitUntil } from './support/app.mjs';
import { asIfStudying, callsSince, callCount, writeThreePageBook, scriptThreePageBook } from './support/study.mjs';

let backend;

// The tests pretend the study themselves: no runtime runs here, so none of its ticks or library
// answers redraws their scene. The tests with a running runtime have a back end of their own (below).
before(async () => {
  backend = await startBackend({ runtime: false });
});

after(async () => {
  await backend?.stop();
});

const importedAt = '2026-02-01 10:00:00';
const pageTexts = {
  1: 'Cells are the basic units of life.\nEvery living thing is made of cells.',
  2: 'Osmosis moves water across a membrane.\nWater flows toward the side with more solute.\nPlant cells swell in fresh water.',
  3: 'Diffusion spreads particles evenly.\nTemperature speeds diffusion up.',
  4: '4.1 Transport in plants\nXylem carries water up the stem.',
  5: '4.2 Roots\nRoot hairs take up water from the soil.',
};

const chapterSections = [{ title: 'Water', kind: 'chapter', start_page: 1, end_page: 3 }, { title: 'Plants', kind: 'chapter', start_page: 4, end_page: 9 }];

// The app as if book 7 ("Cells and Water", `pages` pages, imported at `importedAt`) were narrated at
// `page`, its page texts in the reader's cache.
async function openStudying({ page: at = 2, pages = 9, sections = [] } = {}, on = backend) {
  const app = await openApp(on);
  await app.page.evaluate(asIfStudying, { book: 7, page: at, pages });
  await app.page.evaluate(({ importedAt: fp, texts, sections: list }) => {
    recentBooksCache[0].imported_at = fp;
    currentSections = list;
    cachePages(7, Object.entries(texts).map(([page, text]) => ({ page: Number(page), text })));
  }, { importedAt, texts: pageTexts, sections });
  return app;
}

// A narrated line as the reader shows it.
const narrate = (page, [at, si, text]) => page.evaluate(([p, i, t]) => {
  activePage = p;
  activeSentenceIndex = i;
  activeSentence = t;
  notesCapture(7, p, i, t);
}, [at, si, text]);
const send = (page, event) => page.evaluate((e) => showEvent(e), event);
const stored = (page, book = 7) => page.evaluate((id) => JSON.parse(localStorage.getItem(`quillstead.notes.${id}`)), book);
const toastText = (page) => page.evaluate(() => document.getElementById('toast').textContent);

// ---- The notebook ----------------------------------------------------------------------------

test('narrated lines go to the transcript and never become notes; a line with the same key and text is kept once', async () => {
  const { page, close } = await openStudying();
  try {
    await narrate(page, [2, 0, 'Osmosis moves water across a membrane.']);
    await narrate(page, [2, 0, 'Osmosis moves water across a membrane.']);
    await narrate(page, [2, 1, 'Water flows toward more solute.']);
    await narrate(page, [2, 1, 'Water flows toward more solute, always.']);
    await page.evaluate(() => { activeStudyMode = 'brief'; });
    await narrate(page, [2, 0, 'Osmosis moves water across a membrane.']);
    const record = await stored(page);
    assert.equal(record.v, 1);
    assert.equal(record.fp, importedAt);
    assert.deepEqual(record.notes, []);
    // A line said again with other words is a new line of the transcript.
    assert.deepEqual(record.transcript.map((t) => [t.k, t.key, t.text]), [
      ['n', 'plain|2|0', 'Osmosis moves water across a membrane.'],
      ['n', 'plain|2|1', 'Water flows toward more solute.'],
      ['n', 'plain|2|1', 'Water flows toward more solute, always.'],
      ['n', 'brief|2|0', 'Osmosis moves water across a membrane.'],
    ]);
    // The panel lists no note cards; the tutor's notes of the page know the spoken line.
    assert.deepEqual(await page.evaluate(() => [document.querySelectorAll('#notesList .note').length, pfNote.spoken.text, pfNote.spoken.page]),
      [0, 'Osmosis moves water across a membrane.', 2]);
  } finally {
    await close();
  }
});

test('a question is kept with its answer; one left unanswered closes with "(No answer was given.)" at the next question', async () => {
  const { page, close } = await openStudying();
  try {
    await narrate(page, [2, 0, 'Osmosis moves water across a membrane.']);
    await send(page, { TranscriptFinal: { text: 'What is osmosis?' } });
    await send(page, { State: 'Answering' });
    await send(page, { AnswerChunk: 'Water moving' });
    await send(page, { AnswerChunk: 'through a membrane.' });
    // The answer grows on the open question while it is spoken.
    assert.deepEqual(await page.evaluate(() => [notesUi.qa.q, notesUi.qa.a]), ['What is osmosis?', 'Water moving through a membrane.']);
    await send(page, { State: 'Narrating' });
    // Narration resumes before any answer: the question stays open until the next one.
    await send(page, { TranscriptFinal: { text: 'And <b>diffusion</b>?' } });
    await send(page, { State: 'Narrating' });
    let record = await stored(page);
    // Narration made no note, so the questions are kept on a note of their page of their own.
    assert.deepEqual(record.notes.map((n) => [n.text, n.page, n.own]), [['Question on page 2', 2, true]]);
    assert.deepEqual(record.notes[0].qa.map((x) => [x.q, x.a]), [['What is osmosis?', 'Water moving through a membrane.']]);
    await send(page, { TranscriptFinal: { text: 'One more?' } });
    record = await stored(page);
    assert.deepEqual(record.notes[0].qa.map((x) => [x.q, x.a]), [
      ['What is osmosis?', 'Water moving through a membrane.'], ['And <b>diffusion</b>?', '(No answer was given.)'],
    ]);
    assert.deepEqual(record.transcript.map((t) => t.k), ['n', 'q', 'a', 'q', 'a', 'q']);
    // Questions and answers are listed nowhere on the notes page: no card, no sticky note, no markup.
    assert.deepEqual(await page.evaluate(() => [document.querySelectorAll('#notesList .note, #myNotesBoard .sticky').length,
      [...document.querySelectorAll('#mapPane b')].some((b) => b.textContent === 'diffusion'), document.getElementById('mapPane').textContent.includes('diffusion</b>')]), [0, false, false]);
  } finally {
    await close();
  }
});

test('a spoken save right after an answer saves it under the question; a topic the explanation never mentions is refused', async () => {
  const { page, close } = await openStudying();
  try {
    await narrate(page, [2, 0, 'Osmosis moves water across a membrane.']);
    await send(page, { TranscriptFinal: { text: 'What is osmosis?' } });
    await send(page, { AnswerChunk: 'Osmosis is water moving through a membrane.' });
    // The request to save is itself heard as a question first.
    await send(page, { TranscriptFinal: { text: 'Save the part about photosynthesis to my notes' } });
    await send(page, { SaveSpokenNote: { text: 'Save the part about photosynthesis to my notes' } });
    assert.equal(await toastText(page), "I couldn't identify “photosynthesis” in the current explanation. Please ask about it first.");
    await send(page, { TranscriptFinal: { text: 'Save this to my notes' } });
    await send(page, { SaveSpokenNote: { text: 'Save this to my notes' } });
    assert.equal(await toastText(page), 'Saved to notes · page 2');
    const record = await stored(page);
    // The note holding the question is the learner's too; the saved explanation is the other one.
    const own = record.notes.filter((n) => n.own && !n.qa.length);
    assert.deepEqual(own.map((n) => [n.title, n.text, n.page]), [['What is osmosis?', 'Osmosis is water moving through a membrane.', 2]]);
    // The two requests left no question behind.
    assert.deepEqual(record.transcript.map((t) => [t.k, t.text]), [
      ['n', 'Osmosis moves water across a membrane.'], ['q', 'What is osmosis?'], ['a', 'Osmosis is water moving through a membrane.'],
    ]);
    await send(page, { SaveSpokenNote: { text: 'Save this to my notes' } });
    assert.equal(await toastText(page), 'That explanation is already in your notes.');
    // After narration only: the last narrated lines of the page, named by a topic they hold.
    await narrate(page, [2, 1, 'Water flows toward more solute.']);
    await narrate(page, [2, 2, 'Plant cells swell in fresh water.']);
    await send(page, { SaveSpokenNote: { text: 'Note the part about plant cells.' } });
    const last = (await stored(page)).notes.filter((n) => n.own).pop();
    // The lines since the answer: the answer ends the run counted back from the end.
    assert.deepEqual([last.title, last.text], ['plant cells', 'Water flows toward more solute. Plant cells swell in fresh water.']);
  } finally {
    await close();
  }
});

test('a book deleted and another imported under the same id starts with an empty notebook and no pins', async () => {
  const { page, close } = await openStudying();
  try {
    await narrate(page, [2, 0, 'Osmosis moves water across a membrane.']);
    await page.evaluate(() => addPin(7, 2));
    // A stale record of an earlier import under the same id is replaced, in storage too.
    const fresh = await page.evaluate(() => {
      notesStore.clear();
      pinsStore.clear();
      recentBooksCache[0].imported_at = '2026-03-01 08:00:00';
      return [notesLoad(7).notes.length, pinsFor(7).length];
    });
    assert.deepEqual(fresh, [0, 0]);
    // Deleting the book forgets both.
    await page.evaluate(() => {
      recentBooksCache[0].imported_at = '2026-02-01 10:00:00';
      notesStore.clear();
      pinsStore.clear();
      notesForget(7);
    });
    assert.deepEqual(await page.evaluate(() => [localStorage.getItem('quillstead.notes.7'), localStorage.getItem('quillstead.pins.7'), notesLoad(7).notes.length]), [null, null, 0]);
  } finally {
    await close();
  }
});

test('a note that cannot be stored is taken back and the learner is told storage is full', async () => {
  const { page, close } = await openStudying();
  try {
    await narrate(page, [2, 0, 'Osmosis moves water across a membrane.']);
    await page.evaluate(() => {
      // Fill the origin's storage to the last character: halve the filler once it no longer fits.
      for (let size = 512 * 1024, i = 0; size >= 1; i += 1) {
        try {
          localStorage.setItem(`filler.${i}`, 'x'.repeat(size));
        } catch (err) {
          size = Math.floor(size / 2);
        }
      }
      document.getElementById('noteAddInput').value = 'My own thought about osmosis.';
      document.getElementById('noteAdd').requestSubmit();
    });
    assert.equal(await toastText(page), 'Notes could not be saved: local storage is full.');
    // The sticky note was taken back (the narrated line made none) and its text is still being written.
    assert.deepEqual(await page.evaluate(() => notesLoad(7).notes.length), 0);
    assert.equal(await page.evaluate(() => document.getElementById('noteAddInput').value), 'My own thought about osmosis.');
  } finally {
    await page.evaluate(() => localStorage.clear());
    await close();
  }
});

// ---- Cards -----------------------------------------------------------------------------------

test('a quoted paragraph opens a sticky note that keeps it as its source; its edits stay text; removing it says so', async () => {
  const { page, close } = await openStudying();
  try {
    await narrate(page, [2, 0, 'Osmosis moves water across a membrane.']);
    // A paragraph is quoted into the composer, which opens; the note typed there keeps it as its source.
    await page.evaluate(() => renderBrowsePage(2, pagesUi.texts[2]));
    await page.click('#visualSource .source-passage >> nth=2');
    assert.deepEqual(await page.evaluate(() => [document.querySelector('#noteQuote .nq-text').textContent, notesUi.linked, isShown(document.getElementById('noteAdd'))]),
      ['About PDF page 2: “Plant cells swell in fresh water.”', null, true]);
    await page.fill('#noteAddInput', 'Swelling is osmosis too.');
    await page.press('#noteAddInput', 'Enter');
    const own = await page.evaluate(() => notesLoad(7).notes.find((n) => n.own));
    assert.deepEqual([own.page, own.si, own.source, own.text], [2, null, { page: 2, text: 'Plant cells swell in fresh water.' }, 'Swelling is osmosis too.']);
    await page.waitForFunction(() => !isShown(document.getElementById('noteAdd')));
    assert.deepEqual(await page.evaluate(() => [document.getElementById('noteQuote').classList.contains('hidden'),
      [...document.querySelectorAll('#myNotesBoard .sticky')].map((c) => [c.querySelector('.sticky-quote').textContent, c.querySelector('.sticky-text').textContent])]),
    [true, [['“Plant cells swell in fresh water.”', 'Swelling is osmosis too.']]]);
    // No paragraph is badged from notes any more.
    await page.evaluate(() => decorateParagraphs());
    assert.equal(await page.evaluate(() => document.querySelectorAll('#visualSource .source-passage.has-note').length), 0);

    // An edit in markup is kept and shown as text.
    await page.click('#myNotesBoard .sticky-edit');
    await page.keyboard.press('Control+A');
    await page.keyboard.type('Osmosis: <img src=x onerror="window.hit=1"> water moves.');
    await page.keyboard.press('Enter');
    assert.deepEqual(await page.evaluate(() => [notesLoad(7).notes[0].edited, document.querySelector('#myNotesBoard .sticky-text').textContent,
      document.querySelectorAll('#myNotesBoard img').length, Boolean(window.hit)]),
    ['Osmosis: <img src=x onerror="window.hit=1"> water moves.', 'Osmosis: <img src=x onerror="window.hit=1"> water moves.', 0, false]);

    await page.click('#myNotesBoard .sticky-remove');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('toast').textContent, document.querySelectorAll('#myNotesBoard .sticky').length,
      notesLoad(7).notes[0].deleted]), ['Sticky note removed.', 0, true]);
  } finally {
    await close();
  }
});

// ---- Exports ---------------------------------------------------------------------------------

async function withNotes(page) {
  await page.evaluate(() => { recentBooksCache[0].title = 'Cells: <Water> & "Life"'; });
  await narrate(page, [2, 0, 'Osmosis moves water across a membrane.']);
  await send(page, { TranscriptFinal: { text: 'What is <script>osmosis</script>?' } });
  await send(page, { AnswerChunk: 'Water moving & more.' });
  await send(page, { State: 'Narrating' });
  await page.evaluate(() => {
    const record = notesLoad(7);
    // A fixed key and time: a sticky note's tilt and colour follow its key, its foot shows the time.
    const own = addNote(record, { key: 'own|n3', page: 3, si: null, text: 'My note: <b>bold</b> & "quoted"', own: true, source: { page: 3, text: 'Temperature speeds diffusion up.' } });
    own.at = new Date(2026, 1, 2, 9, 30).getTime();
    record.notes[0].starred = true;
    notesSave(7);
    renderNotes();
  });
}

test('the Markdown export downloads "{title} - notes.md" beginning "# {title} — study notes"', async () => {
  const { page, close } = await openStudying();
  try {
    await withNotes(page);
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.evaluate(() => notesDownloadMd(recentBooksCache[0], groupNotes(7, currentSections), '')),
    ]);
    assert.equal(download.suggestedFilename(), 'Cells Water & Life - notes.md');
    const text = fs.readFileSync(await download.path(), 'utf8');
    assert.deepEqual(text.split('\n'), [
      '# Cells: <Water> & "Life" — study notes',
      '',
      'Biology · exported 02/03/2026 from Brindlemoor',
      '',
      '## Other pages',
      '',
      '- ★ Question on page 2 _(p. 2, my note)_',
      '  - **Q:** What is <script>osmosis</script>?',
      '    **A:** Water moving & more.',
      '- My note: <b>bold</b> & "quoted" _(p. 3, my note)_',
      '  > Temperature speeds diffusion up.',
      '',
    ]);
  } finally {
    await close();
  }
});

test('the print export writes a hidden print frame that reads every text literally and runs no script', async () => {
  const { page, close } = await openStudying();
  try {
    await withNotes(page);
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    await page.evaluate(() => notesPrintPdf(recentBooksCache[0], groupNotes(7, currentSections), 'Whole book'));
    assert.equal(await toastText(page), 'Choose “Save as PDF” in the print dialog.');
    const frame = page.frameLocator('iframe.print-frame');
    await frame.locator('h1').waitFor({ state: 'attached' });
    assert.equal(await frame.locator('h1').textContent(), 'Cells: <Water> & "Life"');
    assert.equal(await frame.locator('.date').textContent(), 'Study notes · Whole book · exported 02/03/2026 from Brindlemoor');
    const items = await frame.locator('li').allTextContents();
    assert.match(items[1], /^My note: <b>bold<\/b> & "quoted" \(p\. 3, my note\)Temperature speeds diffusion up\.$/);
    assert.equal(await frame.locator('b:text("bold"), script').count(), 0);
    assert.match(items[0], /Q What is <script>osmosis<\/script>\?/);
    assert.equal(await page.evaluate(() => document.querySelector('iframe.print-frame').getAttribute('sandbox')), 'allow-same-origin allow-modals');
  } finally {
    await close();
  }
});

// ---- Pins, ribbons and the strip ---------------------------------------------------------------

test('pins take the free colours in order, then count round; labels keep 40 characters; 13 pins draw the 12 nearest', async () => {
  const { page, close } = await openStudying({ page: 50, pages: 120 });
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

test('the strip shows a window of 49 pages around the page, or every page of a short book', async () => {
  const { page, close } = await openStudying({ page: 100, pages: 300 });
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

// ---- Browsing ----------------------------------------------------------------------------------

test('a blank page answer never replaces cached text, and a page found blank is asked again only after 3 s', async () => {
  const { page, close } = await openStudying({ page: 4 });
  try {
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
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
  const { page, close } = await openStudying({ page: 4, sections: chapterSections });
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
  const { page, close } = await openStudying({ page: 4 });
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

// ---- Select mode, the export popover and study notes -------------------------------------------


test('"Create study notes" sends the chapter\'s material once; unchanged material reuses the saved notes; one new line asks again', async () => {
  const { page, close } = await openStudying({ page: 2, sections: chapterSections });
  try {
    await narrate(page, [2, 0, 'Osmosis moves water across a membrane.']);
    await narrate(page, [2, 1, 'Water flows toward more solute.']);
    const material = 'Lesson (page 2): Osmosis moves water across a membrane.\nLesson (page 2): Water flows toward more solute.';
    // The notes the tutor wrote for this material earlier, kept with the notebook.
    await page.evaluate((signature) => {
      notesLoad(7).extractions = { '1-3': { signature, text: 'Osmosis: <b>water</b> moves.', updatedAt: 1 } };
      notesSave(7);
    }, crypto.createHash('sha256').update(material, 'utf8').digest('hex'));
    await page.click('#notesExport');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('exportSummary').textContent,
      [...document.querySelectorAll('#exportPop [data-scope]')].filter((b) => !b.disabled).map((b) => b.dataset.scope)]),
    ['No notes in this selection yet.', ['starred', 'chapter', 'book']]);
    let from = await callCount(backend);
    await page.click('#extractStudyNotes');
    await page.waitForSelector('.study-notes-dialog');
    assert.equal(await page.evaluate(() => document.querySelector('.study-notes-dialog .sn-text').textContent),
      '# Cells and Water — study notes\n\n# Water\n\nOsmosis: <b>water</b> moves.');
    assert.equal((await callsSince(backend, from)).filter((c) => c.name === 'extract_study_notes').length, 0);
    await page.click('.study-notes-dialog >> text=Close');

    await narrate(page, [2, 2, 'Plant cells swell in fresh water.']);
    from = await callCount(backend);
    await page.click('#notesExport');
    await page.click('#extractStudyNotes');
    await waitUntil(async () => (await callsSince(backend, from)).some((c) => c.name === 'extract_study_notes' && c.answered), 'extract_study_notes');
    const calls = (await callsSince(backend, from)).filter((c) => c.name === 'extract_study_notes');
    assert.equal(calls.length, 1);
    assert.deepEqual(calls[0].args, { bookId: 7, scope: 'Water', material: `${material}\nLesson (page 2): Plant cells swell in fresh water.` });
    // Without a runtime the tutor cannot write them: the refusal is said.
    await page.waitForFunction(() => document.getElementById('extractStudyNotes').textContent === 'Create study notes');
    assert.match(await toastText(page), /^Could not extract study notes: /);
  } finally {
    await close();
  }
});

test('the notes panel with the tutor’s notes, a sticky note and the open export popover', async () => {
  // The scene is the test's own: no running runtime's ticks redraw the state or the reader.
  const still = await startBackend({ runtime: false });
  const { page, close } = await openStudying({ page: 2, sections: chapterSections }, still);
  try {
    // No pane follows the narration by itself, so the panes stay where the test puts them.
    await page.evaluate(() => { visualFollowing = false; });
    await withNotes(page);
    await narrate(page, [2, 1, 'Water flows toward the side with more solute.']);
    // The tutor's notes of the page are drawn once their page has been read: before the pane is scrolled.
    await page.evaluate(() => pfRenderPageNotes());
    await page.evaluate(() => {
      renderVisualPages([{ page: 2, text: pagesUi.texts[2] }], activeSentence);
      const pane = document.getElementById('mapPane');
      pane.scrollTop += document.getElementById('notesHead').getBoundingClientRect().top - pane.getBoundingClientRect().top - 8;
      document.getElementById('visualSource').scrollTop = 0;
    });
    await page.click('#notesExport');
    await page.evaluate(() => document.activeElement.blur());
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    await expectScreenshot(page, 'notes-panel-export', { maxDiffPixels: 200 });
  } finally {
    await close();
    await still.stop();
  }
});

// ---- With the running study runtime ------------------------------------------------------------

let live;

// The stand-in voice speaks 100 ms a sound (a sentence takes seconds), so that a page is still being
// narrated while the test browses away from it: at its quickest pace the book is told within a second.
before(async () => {
  live = await startBackend({ env: { BRINDLEMOOR_TEST_VOICE_SAMPLES_PER_ID: '2400' } });
});

after(async () => {
  await live?.stop();
});

test('a question asked by holding the talk button leaves it with its answer in the book\'s notes record', async () => {
  const { page, close } = await openApp(live);
  try {
    scriptThreePageBook(live.chat);
    await page.waitForFunction(() => document.getElementById('statusText').textContent === 'Ready');
    const book = await page.evaluate((path) => invoke('import_document', { path }), writeThreePageBook(live));
    await page.evaluate(async (id) => {
      await loadRecent();
      currentBook = id;
      requestedLibraryMode = { bookId: id, mode: 'plain', pausedPrevious: false };
      await startStudy(null, null);
    }, book);
    await page.waitForFunction(() => currentState === 'Narrating', null, { timeout: 120000 });
    await live.control('hear', { text: 'What does osmosis move?' });
    const box = await page.locator('#talkButton').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    // Held until the runtime listens: a tap while narration speaks only ducks it.
    await page.mouse.down();
    await page.waitForFunction(() => currentState === 'Listening', null, { timeout: 20000 });
    await page.mouse.up();
    await page.waitForFunction((id) => {
      const record = JSON.parse(localStorage.getItem(`quillstead.notes.${id}`) || 'null');
      return record && record.notes.some((n) => n.qa.some((x) => x.q === 'What does osmosis move?' && x.a && x.a !== '(No answer was given.)'));
    }, book, { timeout: 120000 });
  } finally {
    await close();
  }
});

test('"Play from here" sets the position on the browsed page before the study of that page starts', async () => {
  const { page, close } = await openApp(live);
  try {
    scriptThreePageBook(live.chat);
    await page.waitForFunction(() => document.getElementById('statusText').textContent === 'Ready');
    const book = await page.evaluate((path) => invoke('import_document', { path }), writeThreePageBook(live));
    await page.evaluate(async (id) => {
      await loadRecent();
      currentBook = id;
      requestedLibraryMode = { bookId: id, mode: 'plain', pausedPrevious: false };
      await startStudy(1, null);
    }, book);
    // Narration starts while the book still flies into the reader, whose opening ends any browsing:
    // the keys browse once the stage has given way.
    await page.waitForFunction(() => currentState === 'Narrating' && activePage === 1 && visualOpen && !stageOpen(), null, { timeout: 120000 });
    const from = await callCount(live);
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction(() => pagesUi.shown === 2 && !document.getElementById('jumpPill').classList.contains('hidden'));
    await page.click('#jumpPlayHere');
    await waitUntil(async () => (await callsSince(live, from)).some((c) => c.name === 'open_book'), 'the study of page 2');
    const calls = (await callsSince(live, from)).filter((c) => ['set_position', 'open_book'].includes(c.name));
    assert.deepEqual(calls.map((c) => [c.name, c.args]), [
      ['set_position', { bookId: book, page: 2, sentenceIndex: 0, announce: null }],
      ['open_book', { bookId: book, startPage: 2, endPage: 3 }],
    ]);
    assert.ok(calls[0].answered < calls[1].called, 'the position is set before the study starts');
  } finally {
    await close();
  }
});
