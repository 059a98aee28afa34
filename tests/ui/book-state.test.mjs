// A book's outline, page count, narrated share, notes page and last question are its own: what
// arrives for one book never shows for another, and every figure of a book's progress is drawn again
// when the count of its narrated pages changes. Books are imported through the real import; the
// runtime's events are handed to the page's dispatcher as its poll hands them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { commandsSince, observe, openApp, pick, runtimeStarted, waitUntil } from './support/app.mjs';
import { openBook, showPage } from './support/book.mjs';
import { cellPages, chemistryPages, leftMidNote, shareFigures, studiedBookStrip, studiedBookView, studyingAt } from './support/book-state.mjs';
import { writePdf } from './support/pdf.mjs';
import { importFile, quizAt, quizQuestions } from './support/quiz.mjs';
import { sharedBackend } from './support/shared-page.mjs';
import { startBackend } from './support/harness.mjs';

const backend = sharedBackend();

const writeBook = (name, pages) => writePdf(path.join(backend.home, `${name}.pdf`), pages);

async function readyApp() {
  const app = await openApp(backend);
  await runtimeStarted(app.page);
  // Lets the start's own toast run out.
  await app.page.clock.fastForward(4000);
  return app;
}

// First of the file: the reading view's helpers draw book 7, which no import below may have become.
test('the left page keeps the label of the page it shows when the window is resized', async () => {
  const { page, close } = await openBook(backend, { page: 1, pages: 6 });
  try {
    const label = () => page.evaluate(() => document.getElementById('visualPageLabel').textContent);
    const resized = async (width) => {
      await page.setViewportSize({ width, height: 760 });
      await page.clock.runFor(200);
    };
    await showPage(page, 1);
    const first = await label();
    await resized(1060);
    assert.equal(await label(), first);
    await showPage(page, 5);
    const fifth = await label();
    assert.match(fifth, /PDF pages? 5/);
    await resized(1080);
    assert.equal(await label(), fifth);
  } finally {
    await close();
  }
});

test('the left page\'s label names the page of the lesson it shows, not the neighbours read for matching', async () => {
  const { page, close } = await readyApp();
  try {
    const leaves = await page.evaluate(importFile, writeBook('Leaf Pages', [
      ['Leaves catch the light.'], ['Every leaf is made of many small cells.'], ['Leaves drop in autumn.']]));
    await page.evaluate(studyingAt, { id: leaves, at: 2, pages: 3 });
    // A one-page lesson of the "Detailed" style at page 2, its sentence in the tutor's own words or
    // in the page's, in each layout: the two-page book shows page 2 alone, the full-width page its
    // neighbours too, also when the learner switches back to it.
    const labelFor = (layout, sentence) => page.evaluate(async ([id, flat, text]) => {
      setReaderLayout(flat, false);
      activeStudyMode = 'detailed';
      await updateVisualStudy(id, 2, text, 1);
      const pages = [...document.querySelectorAll('#visualSource .source-page-label')].map((node) => node.textContent);
      return { label: document.getElementById('visualPageLabel').textContent, pages };
    }, [leaves, layout, sentence]);
    const ownWords = 'Zebras gallop across wide plains.';
    const pageWords = 'Every leaf is made of many small cells.';
    assert.deepEqual(await labelFor('flat', ownWords), { label: 'PDF pages 1–3', pages: ['PDF PAGE 1', 'PDF PAGE 2', 'PDF PAGE 3'] });
    assert.deepEqual(await labelFor('book', ownWords), { label: 'PDF page 2', pages: ['PDF PAGE 2'] });
    assert.deepEqual(await labelFor('book', pageWords), { label: 'PDF page 2 · matching words', pages: ['PDF PAGE 2'] });
    // Back in the full-width page, the pages the book put away are shown again with the label.
    assert.deepEqual(await labelFor('flat', ownWords), { label: 'PDF pages 1–3', pages: ['PDF PAGE 1', 'PDF PAGE 2', 'PDF PAGE 3'] });
  } finally {
    await close();
  }
});

test('the full-width page brings the lesson\'s page to the top of its pane, not the neighbour read before it', async () => {
  const { page, close } = await readyApp();
  try {
    const long = (n, topic) => Array.from({ length: 24 }, (_, i) => `Line ${i + 1} of page ${n} tells more about ${topic}.`);
    const id = await page.evaluate(importFile, writeBook('Long Pages', [long(1, 'rivers'), long(2, 'deltas'), long(3, 'estuaries')]));
    await page.evaluate(studyingAt, { id, at: 2, pages: 3 });
    await page.evaluate(async (book) => {
      setReaderLayout('flat', false);
      activeStudyMode = 'detailed';
      await updateVisualStudy(book, 2, 'Zebras gallop across wide plains.', 1);
    }, id);
    // Where page 2's label sits below the pane's top edge (0: at the top).
    const below = () => page.evaluate(() => {
      const pane = document.getElementById('visualSource');
      const label = [...pane.querySelectorAll('.source-page-label')].find((node) => node.textContent === 'PDF PAGE 2');
      return Math.round(label.getBoundingClientRect().top - (pane.getBoundingClientRect().top + pane.clientTop));
    });
    await waitUntil(async () => Math.abs(await below()) < 4, 'page 2 at the top of the pane');
    assert.equal(await page.evaluate(() => document.getElementById('visualPageLabel').textContent), 'PDF pages 1–3');
  } finally {
    await close();
  }
});

test('after another book is imported and its chooser cancelled, the book being studied keeps its own outline', async () => {
  const { page, close } = await readyApp();
  try {
    const cells = await page.evaluate(importFile, writeBook('Cell Biology', cellPages));
    await page.evaluate(studyingAt, { id: cells, at: 4, pages: 6 });
    await page.waitForFunction(() => document.querySelector('#navBookPct .nav-pct-text'));
    const before = await page.evaluate(studiedBookView);
    assert.deepEqual(before.plan, ['Chapter 1: Cells', 'Chapter 2: Roots'], JSON.stringify(before));
    assert.equal(before.where, 'Chapter 2: Roots');
    assert.match(before.readerEta, /^Est\. /);

    // The second book imported, its chooser opened and cancelled, and its outline's arrival told.
    const chemistry = await page.evaluate(importFile, writeBook('Chemistry Basics', chemistryPages));
    await page.evaluate(async (id) => {
      await loadRecent();
      await showSectionChooser(id);
      await cancelSectionChooser();
      await onOutlineReady(id);
      await loadSessionMap(id);
      // The next sentence of the book being studied draws the reader again.
      showEvent({ PageSentenceStarted: { book: activeStudyBook, page: 4, sentence_index: 1, text: 'Sentence two of page 4.' } });
    }, chemistry);
    assert.deepEqual(await page.evaluate(studiedBookView), before);
  } finally {
    await close();
  }
});

test('a lesson heard to its end is counted by every progress figure: the reader\'s header and foot at once, the Continue card, its cover and the spine as the reader closes', async () => {
  const { page, close } = await readyApp();
  try {
    const water = await page.evaluate(importFile, writeBook('Water Cycle', [
      ['Water evaporates from the sea.', 'Warm air rises with it.'], ['Clouds form as the air cools.', 'Rain falls back to the ground.']]));
    // The library's record of the book's study, as the runtime keeps it: its saved place and the
    // pages narrated to their end (merged in as another computer's study would be).
    const recorded = (bookId, pages) => page.evaluate(async ([id, narrated]) => {
      const snapshot = await invoke('cloud_book_snapshot', { bookId: id });
      await invoke('cloud_merge_book', {
        bookId: id, snapshot: { ...snapshot, narrated_pages: narrated, position: { page: 1, sentence_index: 0, updated_at: '2026-03-01 09:00:00' } },
      });
    }, [bookId, pages]);
    // Studied before on this computer, at page 1 with nothing narrated yet.
    await recorded(water, []);
    await page.evaluate(studyingAt, { id: water, at: 1, pages: 2 });
    // The Continue card is drawn for the book (its share is painted as the library shows, below).
    await page.waitForFunction((id) => document.getElementById('continueCard').dataset.bookId === String(id), water);

    // The lesson covers both pages: the runtime records each as narration passes its end, and says so.
    await recorded(water, [1, 2]);
    await page.evaluate((book) => {
      showEvent({ PageDone: { book, page: 1 } });
      showEvent({ PageDone: { book, page: 2 } });
    }, water);
    // What the reader shows counts them at once; the library it covers (the Continue card and its
    // cover, the spine) is drawn as the reader closes, below.
    await page.waitForFunction(() => document.querySelector('#navBookPct .nav-pct-text')?.textContent === '100% of the book');
    const { header, foot } = await page.evaluate(shareFigures, water);
    assert.deepEqual({ header, foot }, { header: '100% of the book', foot: '100% done' });
    // Nothing is left to hear: the estimates read done, in the pills and in the plan.
    const estimates = await page.evaluate(async (id) => {
      const text = (name) => document.getElementById(name)?.textContent ?? null;
      await openStudyPlanModal(findBook(id));
      const shown = { reader: text('readerEtaText'), library: text('libraryEtaText'), plan: [text('spEtaDays'), text('spEtaDate')] };
      document.getElementById('studyPlanOverlay').classList.add('hidden');
      return shown;
    }, water);
    assert.deepEqual(estimates, {
      reader: 'ETA · Done', library: 'ETA · Done', plan: ['All selected chapters covered', 'Include chapters below to calculate a new ETA.'],
    });

    // The reader closed: the card, drawn anew, its cover and the spine read the same share.
    await page.evaluate(() => { document.querySelector('#continueCard .cc-pct').dataset.before = '1'; });
    await page.click('#closeVisual');
    await page.waitForFunction(() => {
      const label = document.querySelector('#continueCard .cc-pct');
      return label && !label.dataset.before && label.textContent.endsWith('complete')
        && document.querySelector('#continueCard .cc-cover .nav-pct-text')?.textContent === 'Done';
    });
    assert.deepEqual(await page.evaluate(shareFigures, water), {
      header: '100% of the book',
      foot: '100% done',
      card: ['100% complete', '2 of 2 pages narrated'],
      cardCover: 'Done',
      spine: 'Done',
    });
    // The book's detail, drawn after the reader closed, reads it done too.
    const detail = await page.evaluate(async (id) => {
      await fillBook(findBook(id));
      return document.getElementById('detailEtaText')?.textContent ?? null;
    }, water);
    assert.equal(detail, 'ETA · Done');
  } finally {
    await close();
  }
});

test('the Continue card shows the saved place the runtime keeps, drawn again on a pause and when the reader goes back to its shelf', async () => {
  const { page, close } = await readyApp();
  try {
    const stars = await page.evaluate(importFile, writeBook('Star Notes', [['Stars shine.'], ['Stars burn.'], ['Stars fade.'], ['Stars die.']]));
    // Studied before on this computer, saved at page 1.
    await page.evaluate(async (id) => {
      const snapshot = await invoke('cloud_book_snapshot', { bookId: id });
      await invoke('cloud_merge_book', { bookId: id, snapshot: { ...snapshot, position: { page: 1, sentence_index: 0, updated_at: '2026-03-01 09:00:00' } } });
    }, stars);
    await page.evaluate(studyingAt, { id: stars, at: 1, pages: 4 });
    const cardAt = (where) => page.waitForFunction(([id, text]) => {
      const card = document.getElementById('continueCard');
      return card.dataset.bookId === String(id) && card.querySelector('.cc-meta')?.textContent.includes(text);
    }, [stars, where]);
    const savedAt = (at, sentence) => page.evaluate(([id, pageNo, index]) => invoke('set_position', { bookId: id, page: pageNo, sentenceIndex: index }),
      [stars, at, sentence]);
    await cardAt('page 1 of 4');

    // Narration paused on page 2: the runtime keeps the place and reports the pause.
    await savedAt(2, 0);
    await page.evaluate(() => showEvent({ State: 'Paused(Narration)' }));
    await cardAt('page 2 of 4');

    // Narration went on to page 3, and the reader, opened from the book's shelf, goes back to it.
    await savedAt(3, 0);
    await page.evaluate((id) => {
      bs.out = true;
      bs.bookId = id;
      closeVisual();
    }, stars);
    await cardAt('page 3 of 4');
  } finally {
    await close();
  }
});

test('the last question and its answer are the book\'s own: another book opens without them, and its own come back with it', async () => {
  const { page, close } = await readyApp();
  try {
    const plants = await page.evaluate(importFile, writeBook('Plant Biology', [['Plant cells have a wall.'], ['Water makes plant cells swell.']]));
    const cells = await page.evaluate(importFile, writeBook('Cell Basics', [['Cells are small.'], ['Cells divide.']]));
    const card = () => page.evaluate(() => ({
      shown: !document.getElementById('visualQuestionCard').classList.contains('hidden'),
      question: document.getElementById('visualQuestion').textContent,
      answer: document.getElementById('visualAnswer').textContent,
    }));
    await page.evaluate(studyingAt, { id: plants, at: 2, pages: 2 });
    await page.evaluate(() => {
      showEvent({ State: 'Listening' });
      showEvent({ TranscriptFinal: { text: 'why do plant cells swell' } });
      showEvent({ State: 'Answering' });
      showEvent({ AnswerChunk: 'Water moves into the cell by osmosis.' });
      showEvent({ State: 'Narrating' });
    });
    const asked = { shown: true, question: 'why do plant cells swell', answer: 'Water moves into the cell by osmosis.' };
    assert.deepEqual(await card(), asked);

    await page.evaluate(studyingAt, { id: cells, at: 1, pages: 2 });
    assert.equal((await card()).shown, false);
    assert.equal(await page.evaluate(() => visualQuestionText), '');

    await page.evaluate(studyingAt, { id: plants, at: 2, pages: 2 });
    assert.deepEqual(await card(), asked);
  } finally {
    await close();
  }
});

test('after a failed first preparation of a new book, the notes page shows that book, not the one studied before', async () => {
  const { page, close } = await readyApp();
  try {
    const cells = await page.evaluate(importFile, writeBook('Cell Notes', cellPages));
    const stars = await page.evaluate(importFile, writeBook('Stars', [['Chapter 1: Light', 'Stars shine by fusion.'], ['Stars are far away.']]));
    await page.evaluate(async (id) => {
      setReaderLayout('book', false);
      // The studied book's page 1 narrated, a sticky note left on it.
      notesCapture(id, 1, 0, 'Cells are the basic units of life.');
      const record = notesLoad(id);
      addNote(record, { page: 1, si: null, text: 'Remember: cells come from cells.', own: true, title: '' });
      notesSave(id);
    }, cells);
    await page.evaluate(studyingAt, { id: cells, at: 1, pages: 6 });
    const notesPage = () => page.evaluate(() => {
      renderNotes();
      return {
        scope: document.getElementById('notesScope').textContent,
        stickies: [...document.querySelectorAll('.sticky .sticky-text')].map((node) => node.textContent),
      };
    });
    assert.deepEqual(await notesPage(), { scope: 'Chapter 1: Cells · Page 1', stickies: ['Remember: cells come from cells.'] });

    // The new book's start, as the start leaves the page, and its preparation refused.
    await page.evaluate(async (id) => {
      await loadRecent();
      currentBook = id;
      resetReaderFollowing();
      activePage = 0;
      activeSentence = '';
      activeSentenceIndex = null;
      activeStudyBook = id;
      await loadSessionMap(id);
      showEvent({ State: 'Error(PreparationFailed)' });
      activePage = 1;
    }, stars);
    assert.deepEqual(await notesPage(), { scope: 'Chapter 1: Light · Page 1', stickies: [] });
  } finally {
    await close();
  }
});

test('a new book whose first lesson the chat service refuses shows its own start page, without notes, on both pages and in the header', async () => {
  const { page, close } = await readyApp();
  try {
    const cells = await page.evaluate(importFile, writeBook('Cell Pages', cellPages));
    const stars = await page.evaluate(importFile, writeBook('Star Chapters', [
      ['Chapter 1: Light', 'Stars make their own light.'], ['Starlight can take years to reach us.'],
      ['Chapter 2: Distance', 'Stars are very far away.'], ['Light years measure that distance.']]));
    await page.evaluate(() => setReaderLayout('book', false));
    await page.evaluate(studyingAt, { id: cells, at: 4, pages: 6 });
    await page.evaluate((id) => notesCapture(id, 4, 0, 'Roots anchor a plant in the soil.'), cells);
    // Every lesson is refused from here on.
    backend.chat.respond((request) => (/Source pages: /.test(JSON.stringify(request?.messages ?? request)) ? { status: 500 } : { text: 'A short reply.' }));
    // The new book's second chapter chosen from its contents, in the style the learner picks.
    await page.evaluate(async (id) => {
      await loadRecent();
      await showSectionChooser(id);
    }, stars);
    await page.click('#sectionChoices .section-choice:has-text("Chapter 2")');
    await page.click('#modalChoices .mode-choice[data-mode="brief"]');
    // The runtime's events come with the page's polls, in real time.
    await page.clock.resume();
    await page.click('#modeApplyContinue');
    await page.waitForFunction(() => String(currentState).startsWith('Error'), null, { timeout: 60000 });
    // The shown page's text has come.
    await page.waitForFunction(() => !/Loading/.test(document.getElementById('visualPageLabel').textContent));
    // And the tutor's notes of the shown page have been read.
    await page.evaluate(() => renderNotes());
    await page.waitForFunction(() => /^From the PDF page /.test(document.getElementById('pageNotes').textContent));
    const shown = await page.evaluate(() => {
      renderNotes();
      const text = (id) => document.getElementById(id)?.textContent ?? null;
      return {
        pill: text('statePill'),
        scope: text('notesScope'),
        myNotes: text('myNotesScope'),
        left: text('visualPageLabel').replace(/^PDF /, ''),
        foot: [text('locLeft'), text('locMid')],
        header: document.querySelector('#navBookPct .nav-pct-text')?.textContent ?? null,
        notes: document.getElementById('pageNotes').textContent,
      };
    });
    // The tutor's notes page holds the new page's own text, with no line of the book before.
    assert.match(shown.notes, /^From the PDF page .*Stars are very far away\./);
    assert.doesNotMatch(shown.notes, /Roots/);
    delete shown.notes;
    assert.deepEqual(shown, {
      pill: 'NEEDS RETRY',
      scope: 'Chapter 2: Distance · Page 3',
      myNotes: 'Page 3',
      left: 'pages 3–4',
      foot: ['Page 3 of 4 · 1 page left in this chapter', 'Chapter 2: Distance'],
      header: '0% of the book · Chapter 2 0%',
    });
    // The refusal is told in words, with the service's own message.
    assert.match(await page.evaluate(() => document.querySelector('#studyRetry .study-retry-text')?.textContent ?? document.getElementById('toast').textContent),
      /the chat service answered with an error \(HTTP 500\): status 500\.$/);
  } finally {
    // The refused book is left to no later test: its runtime ends, and the next page starts one at rest.
    await page.evaluate(() => invoke('stop_runtime')).catch(() => null);
    backend.chat.respond(() => ({ text: 'A short reply from the tutor.' }));
    await close();
  }
});

test('a preparation the chat service refuses is told in words, with the service\'s own message when it gives one', async () => {
  const { page, close } = await readyApp();
  try {
    const id = await page.evaluate(importFile, writeBook('Refused Words', cellPages.map((lines) => [...lines, 'Refused.'])));
    const prefix = 'Could not prepare the next page: ';
    const cases = [
      ['a JSON error with its message', 'LLM HTTP 500: {"error":{"message":"The model is overloaded.","type":"server_error"}}',
        'the chat service answered with an error (HTTP 500): The model is overloaded.'],
      ['a JSON body cut short', `LLM HTTP 429: {"error":{"message":"Rate limit reached for requests","type":"requests","param":null,"code":"rate_limit_exceeded","detail":"${'x'.repeat(200)}`,
        'the chat service answered with an error (HTTP 429): Rate limit reached for requests.'],
      ['JSON without a message', 'LLM HTTP 502: {"status":"bad gateway"}', 'the chat service answered with an error (HTTP 502).'],
      ['a page of markup', 'LLM HTTP 503: <html><body><h1>503 Service Unavailable</h1></body></html>', 'the chat service answered with an error (HTTP 503).'],
      ['a plain text', 'LLM HTTP 500: upstream timed out', 'the chat service answered with an error (HTTP 500): upstream timed out.'],
    ];
    for (const [what, error, told] of cases) {
      const shown = await page.evaluate(([bookId, text]) => {
        activeStudyBook = bookId;
        studyStart(1, 'Refused Words', false);
        showEvent({ Error: text });
        return document.querySelector('#studyRetry .study-retry-text').textContent;
      }, [id, prefix + error]);
      assert.equal(shown, prefix + told, what);
    }
  } finally {
    await close();
  }
});

// Where the runtime's states leave the reader's labels. Runs in the page.
function restingLabels() {
  const text = (id) => document.getElementById(id).textContent;
  return { pill: text('statePill'), status: text('statusText'), meta: text('bookMeta'), pageBox: document.getElementById('navPageInput')?.value ?? null };
}

// A book saved at page 3 of 4 and the reader shown on it as the library's resume leaves the page,
// its start under way. Runs in the page.
async function resumingSaved(id) {
  const snapshot = await invoke('cloud_book_snapshot', { bookId: id });
  await invoke('cloud_merge_book', {
    bookId: id, snapshot: { ...snapshot, narrated_pages: [1, 2, 3, 4], position: { page: 3, sentence_index: 0, updated_at: '2026-03-01 09:00:00' } },
  });
  await loadRecent();
  showWorkspace();
  studyStart(null, findBook(id).title, false);
  activeStudyBook = id;
  currentBook = id;
  activePage = 0;
  activeSentence = '';
  resetReaderFollowing();
  document.getElementById('bookMeta').textContent = 'Resuming your saved place · Study';
  await loadSessionMap(id);
  showReader();
  showEvent({ State: 'Loading' });
  return true;
}

const fourPages = [['Stars shine.'], ['Stars burn.'], ['Stars fade.'], ['Stars die.']];

test('a resumed book that comes to rest at once, heard to its end or paused at its exercise offer, shows the labels of rest', async () => {
  const { page, close } = await readyApp();
  try {
    const stars = await page.evaluate(importFile, writeBook('Star Guide', fourPages));
    const cases = [
      // The runtime begins, finds the book heard to its end and comes to rest.
      { name: 'heard to its end', events: [{ State: 'Narrating' }, { Notice: 'The brief narration has finished. You can still browse the original pages.' },
        { State: 'Idle' }, { State: 'Idle' }], rest: { pill: 'IDLE', status: 'Ready' } },
      // The saved place ends a chapter with exercises: the runtime pauses at its offer at once.
      { name: 'paused at its exercise offer', events: [{ State: 'Generating' }, { State: 'Paused(Narration)' }, { State: 'Paused(Narration)' }],
        rest: { pill: 'PAUSED', status: 'Paused' } },
    ];
    for (const c of cases) {
      await page.evaluate(resumingSaved, stars);
      // The page box shows the saved page while the lesson is prepared.
      assert.equal((await page.evaluate(restingLabels)).pageBox, '3', c.name);
      await page.evaluate((events) => events.forEach((event) => showEvent(event)), c.events);
      assert.deepEqual(pick(await page.evaluate(restingLabels), ['pill', 'status']), c.rest, c.name);
      // The subtitle is the book's own line again once the library list has answered.
      await page.waitForFunction(() => !document.getElementById('bookMeta').textContent.startsWith('Resuming'));
      assert.match((await page.evaluate(restingLabels)).meta, / · 4 pages · /, c.name);
    }
  } finally {
    await close();
  }
});

test('after a Retry the line "Narration couldn’t start." goes once narration plays', async () => {
  const { page, close } = await readyApp();
  try {
    const stars = await page.evaluate(importFile, writeBook('Star Atlas', fourPages));
    await page.evaluate(resumingSaved, stars);
    await page.evaluate(() => showEvent({ State: 'Error(PreparationFailed)' }));
    assert.equal((await page.evaluate(observe)).studyRetry, 'Narration couldn’t start.');
    // Retry starts again; the runtime reports the failed state once more before it moves.
    await page.evaluate((id) => {
      document.getElementById('studyRetry').classList.remove('show');
      studyStart(null, 'Star Atlas', false);
      showEvent({ State: 'Error(PreparationFailed)' });
      showEvent({ State: 'Generating' });
      showEvent({ State: 'Narrating' });
      showEvent({ PageSentenceStarted: { book: id, page: 3, sentence_index: 0, text: 'Stars fade.' } });
    }, stars);
    assert.equal((await page.evaluate(observe)).studyRetry, null);
  } finally {
    await close();
  }
});

test('a study in error shows its failure and Retry again when its reader is shown again', async () => {
  const { page, close } = await readyApp();
  try {
    const stars = await page.evaluate(importFile, writeBook('Star Atlas', fourPages));
    await page.evaluate(resumingSaved, stars);
    const failure = 'Couldn’t prepare page 3: No readable lesson text is available in the selected page range.';
    await page.evaluate((text) => {
      showEvent({ Error: `${text} Tap Retry to try again.` });
      showEvent({ State: 'Error(PreparationFailed)' });
    }, failure);
    assert.equal((await page.evaluate(observe)).studyRetry, failure);
    // To the library and back, with the line gone meanwhile (dismissed, or taken with the view it
    // sat in); the runtime still waits for a Retry.
    for (const way of ['dismissed', 'taken from the page']) {
      const shown = await page.evaluate(async (how) => {
        closeVisual();
        const gone = document.getElementById('studyRetry');
        if (how === 'dismissed') gone.classList.remove('show');
        else gone.remove();
        showEvent({ State: 'Error(PreparationFailed)' });
        await openVisualStudy();
        const line = document.getElementById('studyRetry');
        return { retry: line?.classList.contains('show') ? line.querySelector('.study-retry-text').textContent : null,
          button: line?.querySelector('.btn.primary')?.textContent ?? null, pill: document.getElementById('statePill').textContent };
      }, way);
      assert.deepEqual(shown, { retry: failure, button: 'Retry', pill: 'NEEDS RETRY' }, way);
    }
  } finally {
    await close();
  }
});

test('a book\'s line names its own style: a study book\'s detail reads its style while a story book is being studied', async () => {
  const { page, close } = await readyApp();
  try {
    const story = await page.evaluate(importFile, writeBook('The Voyage', [['The ship left the harbour at dawn.'], ['The sailors sang.']]));
    const study = await page.evaluate(importFile, writeBook('Soil Science', [['Soil holds water.'], ['Clay holds more.']]));
    const meta = await page.evaluate(async ([storyId, studyId]) => {
      await loadRecent();
      setBookType(storyId, 'fiction');
      writeStored(accountDataKey(`quillstead.ui-mode.${storyId}`), 'story');
      activeStudyBook = storyId;
      currentBook = storyId;
      const row = findBook(studyId);
      row.mode = 'brief';
      row.last_studied_at = '2026-03-01 09:00:00';
      await fillBook(row);
      return document.getElementById('detailMeta').textContent;
    }, [story, study]);
    assert.equal(meta, '2 pages · last studied 1 Mar 2026 · Learn naturally');
  } finally {
    await close();
  }
});

test('a text book\'s pages are its pages, not PDF pages, and it offers no view of an original PDF page', async () => {
  const { page, close } = await readyApp();
  try {
    const file = path.join(backend.home, 'Garden Notes.txt');
    fs.writeFileSync(file, 'Seeds need water to sprout. Roots grow down and shoots grow up toward the light.\n');
    const garden = await page.evaluate(importFile, file);
    const pdf = await page.evaluate(importFile, writeBook('Garden Atlas', [['Seeds need water to sprout.'], ['Roots grow down.']]));
    const reader = async (id) => {
      await page.evaluate(() => { document.getElementById('visualPageLabel').textContent = ''; });
      await page.evaluate(studyingAt, { id, at: 1, pages: 1 });
      await page.waitForFunction(() => /\d/.test(document.getElementById('visualPageLabel').textContent));
      return page.evaluate(() => ({
        label: document.getElementById('visualPageLabel').textContent.replace(/s? \d.*$/, ''),
        viewPdf: !document.getElementById('viewOriginalPdf').classList.contains('hidden'),
      }));
    };
    // The library's list says each book's format: the page asks nothing more of the book.
    const from = (await backend.control('calls')).length;
    assert.deepEqual(await reader(garden), { label: 'Page', viewPdf: false });
    // Nor does the reader's action open an original page viewer for it.
    const viewer = await page.evaluate(() => {
      viewOriginalPdf();
      const zoom = document.getElementById('dgZoom');
      return zoom && !zoom.classList.contains('hidden') ? zoom.textContent : null;
    });
    assert.equal(viewer, null);
    assert.deepEqual(await reader(pdf), { label: 'PDF page', viewPdf: true });
    assert.deepEqual((await commandsSince(backend, from)).filter((name) => name === 'cloud_book_digest'), []);
  } finally {
    await close();
  }
});

// Every label that names a page of the book being studied `id` (page 2 where a label is drawn for a
// page), with the quiz open on that book. Runs in the page.
function pageLabels(id) {
  const text = (node) => node?.textContent ?? null;
  const sheet = document.createElement('div');
  sheet.exercise = { questions: [], opened: false };
  buildExerciseSheet(sheet, id, 2);
  const note = (source) => buildNoteCard({ key: `note-${Boolean(source)}`, page: 2, si: 0, own: false, text: 'Roots grow down.', source, qa: [] }, 1, null);
  setPageZoom(false);
  const printed = studyPdfHtml(findBook(id), [2], [], new Map([[2, 'Roots grow down.']]), [], '');
  // A quiz over two books names the book and page each question comes from.
  questionQuiz.quizSources = [{ bookId: id, start: 1, end: 1 }, { bookId: id, start: 1, end: 1 }];
  renderQuestionQuizItem(questionQuiz, false);
  const quiz = text(document.querySelector('.qz-source'));
  closeQuestionQuiz();
  return {
    reader: text(document.querySelector('#visualSource .source-page-label')),
    readerStatus: text(document.getElementById('visualStatus'))?.replace(/\. .*$/, '') ?? null,
    exercise: text(sheet.querySelector('.exercise-title')),
    highlighted: text(note({ page: 2, text: 'Roots grow down.' }).querySelector('.note-link')),
    unmatched: text(note(null).querySelector('.note-link')),
    printed: /<header>([^<]*)<\/header>/.exec(printed)?.[1] ?? null,
    zoom: document.getElementById('pageZoom').title,
    pageNotes: pfSourceLine({ src: 'pdf' }, id),
    quiz: quiz?.replace(/^.* · /, '') ?? null,
    interview: text(modelAnswerBlock({ question: 'Why?', page: 2 }, id).querySelector('.iv-footnote')),
  };
}

test('every label that names a page calls a text book\'s pages pages and a PDF\'s PDF pages', async () => {
  const { page, close } = await readyApp();
  try {
    const file = path.join(backend.home, 'Garden Diary.md');
    fs.writeFileSync(file, '# Seeds\n\nSeeds need water to sprout. Roots grow down and shoots grow up toward the light.\n');
    const garden = await page.evaluate(importFile, file);
    const pdf = await page.evaluate(importFile, writeBook('Garden Survey', [['Seeds need water to sprout.'], ['Roots grow down.']]));
    const labels = async (id) => {
      await page.evaluate(() => document.getElementById('visualSource').replaceChildren());
      await page.evaluate(studyingAt, { id, at: 1, pages: 1 });
      await page.waitForFunction(() => document.querySelector('#visualSource .source-page-label'));
      await page.evaluate(quizAt, { book: id, start: 1, end: 1, items: quizQuestions(1, { page: 2 }) });
      return page.evaluate(pageLabels, id);
    };
    const rows = [
      [garden, {
        reader: 'PAGE 1', readerStatus: 'Showing the relevant pages', exercise: 'Textbook exercises · Page 2', highlighted: 'Highlighted on page 2', unmatched: 'Page 2 · exact line not matched',
        printed: 'Page 2', zoom: 'Zoom the page', pageNotes: 'From the page · the tutor’s script for this page isn’t ready yet', quiz: 'Page 2',
        interview: 'Based on page 2.',
      }],
      [pdf, {
        reader: 'PDF PAGE 1', readerStatus: 'Showing the relevant PDF pages', exercise: 'Textbook exercises · PDF page 2', highlighted: 'Highlighted on PDF page 2', unmatched: 'PDF page 2 · exact line not matched',
        printed: 'PDF page 2', zoom: 'Zoom the PDF page', pageNotes: 'From the PDF page · the tutor’s script for this page isn’t ready yet', quiz: 'PDF page 2',
        interview: 'Based on PDF page 2.',
      }],
    ];
    for (const [id, expected] of rows) assert.deepEqual(await labels(id), expected, `book ${id}`);
  } finally {
    await close();
  }
});

test('each ETA pill shows the estimate of the book its view shows: the studied book in the reader and the library, the open book in its details', async () => {
  const { page, close } = await readyApp();
  try {
    const cells = await page.evaluate(importFile, writeBook('Cell Planner', cellPages));
    const chemistry = await page.evaluate(importFile, writeBook('Chemistry Planner', chemistryPages));
    // Chemistry has no plan: its pill asks for one, while Cell Biology's gives its estimate.
    await page.evaluate((id) => saveBookPlan(id, { ...loadBookPlan(id), configured: false, hoursPerDay: '' }), chemistry);
    await page.evaluate(studyingAt, { id: cells, at: 4, pages: 6 });
    const pills = () => page.evaluate(() => Object.fromEntries(['reader', 'library', 'detail']
      .map((view) => [view, document.getElementById(`${view}EtaText`)?.textContent ?? null])));
    const studied = (await pills()).reader;
    assert.match(studied, /^Est\. [\d–]+d · 1h\/day$/);

    // Chemistry's details opened from the library while Cell Biology is being studied.
    await page.evaluate(async (id) => {
      await loadRecent();
      await fillBook(findBook(id));
    }, chemistry);
    assert.deepEqual(await pills(), { reader: studied, library: studied, detail: 'Set ETA' });
    // Cell Biology's narration moves on, its estimate drawn again; the details keep Chemistry's.
    await page.evaluate((id) => showEvent({ PageSentenceStarted: { book: id, page: 5, sentence_index: 0, text: 'Sentence one of page 5.' } }), cells);
    await page.waitForFunction(() => activePage === 5);
    assert.deepEqual(await pills(), { reader: studied, library: studied, detail: 'Set ETA' });
  } finally {
    await close();
  }
});

test('the study plan opened from the open book\'s pill counts from the book\'s saved place and gives the pill\'s estimate', async () => {
  const { page, close } = await readyApp();
  try {
    const pages = Array.from({ length: 40 }, (_, i) => [`Page ${i + 1} of the long planner, on its own topic number ${i + 1}.`]);
    const id = await page.evaluate(importFile, writeBook('Long Planner', pages));
    await page.evaluate((bookId) => invoke('set_position', { bookId, page: 21, sentenceIndex: 0, announce: null }), id);
    // A plan whose estimate depends on the pages left.
    await page.evaluate((bookId) => saveBookPlan(bookId, { ...loadBookPlan(bookId), configured: true, hoursPerDay: 0.25, madMax: false, deadline: '' }), id);
    const shown = await page.evaluate(async (bookId) => {
      await loadRecent();
      const book = findBook(bookId);
      currentBookInfo = book;
      await fillBook(book);
      const pill = document.getElementById('detailEtaText').textContent;
      // What a press on the pill does, waited for.
      await openStudyPlanModal(currentBookInfo);
      const plan = loadBookPlan(bookId);
      const result = {
        position: document.getElementById('spBookTitle').textContent.match(/^Current position: \d+\/\d+/)?.[0],
        samePill: pillText(studyEstimate(planUi.book, planUi.sections, planUi.page, plan)) === pill,
        // The place matters to the estimate: from page 1 it would be another.
        fromStart: pillText(studyEstimate(planUi.book, planUi.sections, 1, plan)) === pill,
      };
      closePlanDialog();
      return result;
    }, id);
    assert.deepEqual(shown, { position: 'Current position: 21/40', samePill: true, fromStart: false });
  } finally {
    await close();
  }
});

test('a resumed book\'s page box shows the page it resumes at while its lesson is prepared, before the book\'s map has loaded', async () => {
  let opened = await readyApp();
  try {
    const id = await opened.page.evaluate(importFile, writeBook('Resume Box', cellPages.map((lines) => [...lines, 'Resumed.'])));
    await opened.page.evaluate((bookId) => invoke('set_position', { bookId, page: 3, sentenceIndex: 0, announce: null }), id);
    for (const way of ['library', 'open book']) {
      // The program started again.
      await opened.close();
      opened = await readyApp();
      const box = await opened.page.evaluate(async ([bookId, from]) => {
        await loadRecent();
        // The page box as the start first asks for the book's map, before any of it has come.
        const seen = new Promise((resolve) => {
          const ask = invoke;
          invoke = function watched(cmd, args) { // eslint-disable-line no-global-assign
            if (cmd === 'book_sections' && sameBook(args?.bookId, bookId)) {
              invoke = ask; // eslint-disable-line no-global-assign
              resolve(document.getElementById('navPageInput').value);
            }
            return ask(cmd, args);
          };
        });
        if (from === 'library') resumeLibraryBook(findBook(bookId));
        else {
          currentBookInfo = findBook(bookId);
          resumeFromDetail();
        }
        return seen;
      }, [id, way]);
      assert.equal(box, '3', way);
    }
  } finally {
    await opened.page.evaluate(() => invoke('stop_runtime')).catch(() => null);
    await opened.close();
  }
});

test('the empty library and the offline profile say what the program does', async () => {
  const { page, close } = await readyApp();
  try {
    const texts = await page.evaluate(() => {
      showWorkspace();
      showLibraryTab(false);
      showLibraryRows([]);
      updateProfileState();
      // This computer, as the account screen lists it with no account signed in.
      auth.device = { device_id: 'this-pc', name: 'Linux computer', os: 'Linux', app_version: '0.1.77' };
      renderDevices();
      return {
        empty: document.querySelector('#emptyShelfNote small').textContent,
        profile: document.getElementById('profileDescription').textContent,
        device: document.querySelector('#devList .dev-row.is-me small')?.textContent ?? null,
      };
    });
    assert.deepEqual(texts, {
      empty: 'Scanned PDFs (photos of pages) work too: their pages are recognized after the import.',
      profile: 'A key is saved on this PC.',
      device: 'Linux · v0.1.77',
    });
  } finally {
    await close();
  }
});

test('a start with books in the library says no more than that the models are warmed; a book without a subject has a subtitle without its part', async () => {
  const first = await startBackend();
  let second = null;
  try {
    const before = await openApp(first);
    let moons;
    try {
      await runtimeStarted(before.page);
      moons = await before.page.evaluate(importFile, writePdf(path.join(first.home, 'Moons.pdf'), [['Moons circle planets.'], ['Some moons have ice.']]));
      // The learner clears the book's subject.
      await before.page.evaluate((id) => invoke('save_book_metadata', { bookId: id, title: 'Moons', category: '' }), moons);
    } finally {
      await before.close();
    }
    await first.stop({ keepHome: true });
    // The program started again on the same library.
    second = await startBackend({ home: first.home });
    const { page, close } = await openApp(second);
    try {
      await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'));
      assert.equal((await page.evaluate(observe)).toast, 'Models warmed.');
      await page.evaluate(studyingAt, { id: moons, at: 1, pages: 2 });
      await page.waitForFunction(() => /pages/.test(document.getElementById('bookMeta').textContent));
      assert.match(await page.evaluate(() => document.getElementById('bookMeta').textContent), /^2 pages · Learn naturally/);
    } finally {
      await close();
    }
  } finally {
    await (second ?? first).stop();
  }
});

test('another book studied opens without the caption, the question, the unfinished sticky note or the notes page of the book before', async () => {
  const { page, close } = await readyApp();
  try {
    const cells = await page.evaluate(importFile, writeBook('Cell Strip', cellPages));
    const chemistry = await page.evaluate(importFile, writeBook('Chemistry Strip', chemistryPages));
    await page.evaluate(() => setReaderLayout('book', false));
    // How the second book's study begins, as the start leaves the page, and its caption then.
    const blank = ['—', 'Your narration will appear here.'];
    const starts = [
      ['the runtime asks for its style, and the style sheet is put off', blank, async (id) => {
        showEvent({ ChooseMode: { book_id: id, title: 'Chemistry Strip' } });
        showEvent({ State: 'AwaitingMode' });
        document.getElementById('modeOverlay').classList.add('hidden');
      }],
      ['it starts from the beginning, before its first sentence', blank, async (id) => {
        studyStart(1, 'Chemistry Strip', false);
        resetReaderFollowing();
        activePage = 0;
        activeSentence = '';
        activeSentenceIndex = null;
        activeStudyBook = id;
        showEvent({ State: 'Generating' });
      }],
      ['its reader draws its first page before the page follows the turn to it', ['01', 'Your narration will appear here.'], async (id) => {
        activeStudyBook = id;
        showCaptionPage(id, 1);
        followStudiedBook();
      }],
      ['it resumes, and its first sentence comes', ['02', 'Atoms share or pass electrons to bond.'], async (id) => {
        studyStart(null, 'Chemistry Strip', false);
        activeStudyBook = id;
        activePage = 0;
        resetReaderFollowing();
        showEvent({ State: 'Loading' });
        showEvent({ PageSentenceStarted: { book: id, page: 2, sentence_index: 0, text: 'Atoms share or pass electrons to bond.' } });
      }],
    ];
    for (const [how, caption, start] of starts) {
      await page.evaluate(studyingAt, { id: cells, at: 2, pages: 6 });
      await page.evaluate(leftMidNote, cells);
      const before = await page.evaluate(studiedBookStrip);
      assert.deepEqual(pick(before, ['caption', 'learnerWords', 'answer', 'stickies', 'draft']), {
        caption: ['02', 'Sentence one of page 2.'], learnerWords: 'what is osmosis', answer: 'Water moves across the membrane.',
        stickies: ['Cells come from cells.'], draft: ['atoms note from the cell book', 'About PDF page 2: “Every living thing is made of one or more cells.”'],
      }, how);

      await page.evaluate(`(${start})(${chemistry})`);
      const after = await page.evaluate(studiedBookStrip);
      assert.deepEqual(pick(after, ['caption', 'learnerWords', 'answer', 'stickies', 'draft']), {
        caption, learnerWords: '', answer: null, stickies: [], draft: null,
      }, how);
      assert.doesNotMatch(`${after.notesScope} ${after.tutorNotes}`, /Cells|living thing/, how);

      // Back in the first book, the note begun there comes back when a sticky note is begun again.
      await page.evaluate(studyingAt, { id: cells, at: 2, pages: 6 });
      await page.click('#myNoteNew');
      assert.deepEqual((await page.evaluate(studiedBookStrip)).draft,
        ['atoms note from the cell book', 'About PDF page 2: “Every living thing is made of one or more cells.”'], how);
      await page.click('#noteAddCancel');
      await page.evaluate((id) => {
        const record = notesLoad(id);
        record.notes = [];
        notesSave(id);
      }, cells);
    }
  } finally {
    await close();
  }
});

test('a start whose page was prepared before gives the header its book\'s line once narration plays', async () => {
  const { page, close } = await readyApp();
  try {
    const stars = await page.evaluate(importFile, writeBook('Star Lines', fourPages));
    await page.evaluate(studyingAt, { id: stars, at: 1, pages: 4 });
    await page.waitForFunction(() => / · 4 pages · /.test(document.getElementById('bookMeta').textContent));
    await page.evaluate((id) => {
      // Page 3's lesson is stored: the notes page reads it ahead as the start to it begins.
      readPageScript = async (book, at, mode) => [{ page: at, mode: mode || 'brief', sentences: at === 3 ? ['Stars fade.'] : [] }]; // eslint-disable-line no-global-assign
      studyStart(3, 'Star Lines', false);
      return pfLoadPageNotes(id, 3);
    }, stars);
    await page.evaluate((id) => {
      showEvent({ State: 'Narrating' });
      showEvent({ PageSentenceStarted: { book: id, page: 3, sentence_index: 0, text: 'Stars fade.' } });
      showEvent({ State: 'Paused(Narration)' });
    }, stars);
    await page.waitForFunction(() => !document.getElementById('bookMeta').textContent.startsWith('Starting'));
    assert.match(await page.evaluate(() => document.getElementById('bookMeta').textContent), / · 4 pages · /);
  } finally {
    await close();
  }
});

test('the Continue card follows the studied book\'s place while it narrates with the reader closed', async () => {
  const { page, close } = await readyApp();
  try {
    const stars = await page.evaluate(importFile, writeBook('Star Places', fourPages));
    // Studied just now on another computer: the most recently studied book, saved at page 1.
    const now = new Date(Date.now() + 60000).toISOString().replace('T', ' ').slice(0, 19);
    await page.evaluate(async ([id, at]) => {
      const snapshot = await invoke('cloud_book_snapshot', { bookId: id });
      await invoke('cloud_merge_book', { bookId: id, snapshot: { ...snapshot, position: { page: 1, sentence_index: 0, updated_at: at } } });
    }, [stars, now]);
    await page.evaluate(studyingAt, { id: stars, at: 1, pages: 4 });
    await page.evaluate(() => closeVisual());
    const cardAt = (where) => page.waitForFunction(([id, text]) => {
      const card = document.getElementById('continueCard');
      return card.dataset.bookId === String(id) && card.querySelector('.cc-meta')?.textContent.includes(text);
    }, [stars, where]);
    await cardAt('page 1 of 4');
    // Narration goes on to page 3 with the reader closed; the runtime keeps the place as the sentence starts.
    await page.evaluate(async (id) => {
      await invoke('set_position', { bookId: id, page: 3, sentenceIndex: 0 });
      showEvent({ PageSentenceStarted: { book: id, page: 3, sentence_index: 0, text: 'Stars fade.' } });
    }, stars);
    await cardAt('page 3 of 4');
    const quote = await page.evaluate(async (id) => [
      (await invoke('book_progress', { bookId: id }))?.sentence_text ?? null,
      document.querySelector('#continueCard .cc-quote')?.textContent ?? null,
    ], stars);
    assert.equal(quote[1], quote[0] ? `“${quote[0]}”` : null);
  } finally {
    await close();
  }
});

// "Apply and continue" in the style sheet of the book being studied, once its language is known.
async function applyStyle(page, mode) {
  await page.evaluate(() => document.getElementById('readerModeChip').click());
  await page.waitForFunction(() => !document.getElementById('modeOverlay').classList.contains('hidden'));
  await page.waitForFunction(() => document.querySelector('#modalChoices .mode-type-note select')?.disabled === false);
  await page.evaluate((id) => document.querySelector(`#modalChoices .mode-choice[data-mode="${id}"]`).click(), mode);
  await page.evaluate(() => document.getElementById('modeApplyContinue').click());
  await page.waitForFunction(() => !modeApplying && document.getElementById('modeOverlay').classList.contains('hidden'));
}

test('applying the style already playing, with nothing changed, resumes where narration was; another style starts it', async () => {
  const { page, close } = await readyApp();
  try {
    const book = await page.evaluate(importFile, writeBook('Kept Place', fourPages));
    const cases = [
      { mode: 'brief', sent: ['resume'], unsent: ['choose_mode', 'set_book_study_mode'] },
      { mode: 'detailed', sent: ['set_book_study_mode', 'choose_mode'], unsent: [] },
    ];
    for (const c of cases) {
      await page.evaluate(studyingAt, { id: book, at: 3, pages: 4 });
      await page.evaluate(() => showEvent({ State: 'Paused(Narration)' }));
      const from = (await backend.control('calls')).length;
      await applyStyle(page, c.mode);
      const calls = await commandsSince(backend, from);
      for (const name of c.sent) assert.ok(calls.includes(name), `${c.mode}: ${name} in ${calls.join(', ')}`);
      for (const name of c.unsent) assert.ok(!calls.includes(name), `${c.mode}: no ${name} in ${calls.join(', ')}`);
    }
  } finally {
    await page.evaluate(() => invoke('stop_runtime')).catch(() => null);
    await close();
  }
});
