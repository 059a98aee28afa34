// The notes panel and its notebook and export, against the real back end: the stored record
// filled from narrated lines (its transcript) and runtime events (questions and answers), spoken save
// requests, sticky notes, full storage, the Markdown and print exports, and the study-notes
// extraction with its reuse. Events go through the page's own dispatcher, around a runtime the tests
// only pretend. Pins, the page strip and browsing are notes-browsing.test.mjs's; questions heard
// through a running runtime notes-runtime.test.mjs's.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';

import { startBackend, expectScreenshot } from './support/harness.mjs';
import { waitUntil } from './support/app.mjs';
import { callsSince, callCount } from './support/study.mjs';
import { chapterSections, fillStorage, importedAt, narrate, openStudying } from './support/notes.mjs';

let backend;

// The tests pretend the study themselves: no runtime runs here, so none of its ticks or library
// answers redraws their scene.
before(async () => {
  backend = await startBackend({ runtime: false });
});

after(async () => {
  await backend?.stop();
});

const send = (page, event) => page.evaluate((e) => showEvent(e), event);
const stored = (page, book = 7) => page.evaluate((id) => JSON.parse(localStorage.getItem(`quillstead.notes.${id}`)), book);
const toastText = (page) => page.evaluate(() => document.getElementById('toast').textContent);

// ---- The notebook ----------------------------------------------------------------------------

test('narrated lines go to the transcript and never become notes; a line with the same key and text is kept once', async () => {
  const { page, close } = await openStudying(backend);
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
  const { page, close } = await openStudying(backend);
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
  const { page, close } = await openStudying(backend);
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
  const { page, close } = await openStudying(backend);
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
  const { page, close } = await openStudying(backend);
  try {
    await narrate(page, [2, 0, 'Osmosis moves water across a membrane.']);
    await page.evaluate(fillStorage);
    await page.evaluate(() => {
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

// A sticky note changed while storage is full: what the store keeps, the card, what the learner
// typed, and the toast.
test('a sticky note edited or removed while storage is full stays as stored, keeps the text typed, and no success is said', async () => {
  const { page, close } = await openStudying(backend);
  const stickyNow = () => {
    const card = document.querySelector('#myNotesBoard .sticky');
    const text = card?.querySelector('.sticky-text');
    const kept = JSON.parse(localStorage.getItem('quillstead.notes.7')).notes.find((n) => n.own);
    const held = notesLoad(7).notes.find((n) => n.own);
    return {
      card: card ? text.textContent : null, editing: text?.isContentEditable ?? false,
      stored: [kept.deleted, kept.edited], shown: [held.deleted, held.edited], toast: document.getElementById('toast').textContent,
    };
  };
  try {
    await page.evaluate(() => renderBrowsePage(2, pagesUi.texts[2]));
    await page.evaluate(() => pfOpenCompose());
    await page.fill('#noteAddInput', 'Water moves by osmosis.');
    await page.press('#noteAddInput', 'Enter');
    await page.waitForFunction(() => document.querySelector('#myNotesBoard .sticky') && !isShown(document.getElementById('noteAdd')));
    // Stuck, the form gives the focus back to its button, as Cancel does.
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'myNoteNew');
    await page.evaluate(fillStorage);

    // An edit ended with Enter: the store, and the note in memory, keep the old text; the card is
    // still being edited with the words typed.
    await page.click('#myNotesBoard .sticky-edit');
    await page.keyboard.press('End');
    await page.keyboard.type(' Into the cell.');
    await page.keyboard.press('Enter');
    assert.deepEqual(await page.evaluate(stickyNow), {
      card: 'Water moves by osmosis. Into the cell.', editing: true, stored: [false, null], shown: [false, null],
      toast: 'Notes could not be saved: local storage is full.',
    });
    // Escape gives back the stored text.
    await page.keyboard.press('Escape');
    assert.deepEqual(await page.evaluate(stickyNow), {
      card: 'Water moves by osmosis.', editing: false, stored: [false, null], shown: [false, null],
      toast: 'Notes could not be saved: local storage is full.',
    });

    // A line narrated meanwhile is held only in memory, so the notebook written on removal no
    // longer fits: the card stays, as the store does, and "Sticky note removed." is not said.
    await narrate(page, [2, 0, 'Osmosis moves water across a membrane.']);
    await page.evaluate(() => toast(''));
    await page.click('#myNotesBoard .sticky-remove');
    assert.deepEqual(await page.evaluate(stickyNow), {
      card: 'Water moves by osmosis.', editing: false, stored: [false, null], shown: [false, null],
      toast: 'Notes could not be saved: local storage is full.',
    });
  } finally {
    await page.evaluate(() => localStorage.clear());
    await close();
  }
});

// ---- Cards -----------------------------------------------------------------------------------

test('a quoted paragraph opens a sticky note that keeps it as its source; its edits stay text; removing it says so', async () => {
  const { page, close } = await openStudying(backend);
  try {
    await narrate(page, [2, 0, 'Osmosis moves water across a membrane.']);
    // A paragraph is quoted into the composer, which opens; the note typed there keeps it as its source.
    await page.evaluate(() => renderBrowsePage(2, pagesUi.texts[2]));
    // Begun while another tab of the pane is chosen, the note is written on the notes tab, in sight.
    await page.click('#mapPane .seg[data-tab="brief"]');
    await page.click('#visualSource .source-passage >> nth=2');
    assert.deepEqual(await page.evaluate(() => [document.querySelector('#noteQuote .nq-text').textContent, notesUi.linked, isShown(document.getElementById('noteAdd')),
      document.getElementById('mapPane').dataset.tab, document.getElementById('noteAdd').getClientRects().length > 0]),
    ['About PDF page 2: “Plant cells swell in fresh water.”', null, true, 'notes', true]);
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
  const { page, close } = await openStudying(backend);
  try {
    await withNotes(page);
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.evaluate(() => notesDownloadMd(recentBooksCache[0], groupNotes(7, sectionsOfBook(7)), '')),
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
  const { page, close } = await openStudying(backend);
  try {
    await withNotes(page);
    // The page's clock stands still from here: the frame is neither printed nor taken away while it is read.
    await page.clock.runFor(0);
    await page.evaluate(() => notesPrintPdf(recentBooksCache[0], groupNotes(7, sectionsOfBook(7)), 'Whole book'));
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

// ---- Select mode, the export popover and study notes -------------------------------------------


test('"Create study notes" sends the chapter\'s material once; unchanged material reuses the saved notes; one new line asks again', async () => {
  const { page, close } = await openStudying(backend, { page: 2, sections: chapterSections });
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
  const { page, close } = await openStudying(still, { page: 2, sections: chapterSections });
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
