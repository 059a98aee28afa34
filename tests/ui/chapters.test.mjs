// The chapter start and study or story books: the start chooser of a contents row with its
// scrubber and preview, the two-step style chooser with story and study modes, the book's kind on
// its open page, the story notes, the reader's voice list after the chooser, and the "Connect study
// books" dialog. Where the study runtime is not there yet the test draws from rows through the
// page's own functions and reads the calls the page makes from the back end's log; the whole road
// through the real commands waits for it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { expectScreenshot, startBackend } from './support/harness.mjs';
import { openApp, waitsForRuntime, waitsForNarration, waitUntil } from './support/app.mjs';
import { bookRow, openLibraryApp } from './support/library.mjs';
import { callsSince, callCount } from './support/study.mjs';
import { importFile, showLibrary, writeNumberedBook } from './support/quiz.mjs';

let backend;

// The chooser and the style sheet around a runtime the tests only pretend: this back end starts none,
// so no tick of a running one answers in between.
before(async () => {
  backend = await startBackend({ runtime: false });
});

after(async () => {
  await backend?.stop();
});

const cells = bookRow(4, { title: 'Cell Biology', category: 'Biology', page_count: 40 });
const novel = bookRow(5, { title: 'The Long Voyage', category: 'Fiction', page_count: 120 });
const chapterSections = [
  { kind: 'chapter', title: 'Cells', start_page: 1, end_page: 9 },
  { kind: 'chapter', title: 'Membranes', start_page: 10, end_page: 20 },
  { kind: 'chapter', title: 'Energy', start_page: 21, end_page: 40 },
];

// The refusal the back end gives a command while no study runtime runs.
const refusalOf = (page, name, args) => page.evaluate(([n, a]) => invoke(n, a).then(() => null, errorText), [name, args]);
const namesSince = async (from) => (await callsSince(backend, from)).map((c) => c.name);

// The open book on `row` with its contents drawn from `sections`. Runs in the page.
async function openBookWithContents({ row, sections }) {
  showWorkspace();
  showLibraryRows([row]);
  await openBookDetail(row);
  // The book lifts off its shelf and opens before its contents are used.
  await new Promise((resolve) => {
    const check = () => (bs.phase === 'open' ? resolve() : setTimeout(check, 20));
    check();
  });
  drawContents(row, sections, 0);
  tocSectionsCache.set(String(row.id), sections);
}

function startPopView() {
  const pop = document.querySelector('.start-pop');
  if (!pop) return null;
  const text = (sel) => pop.querySelector(sel)?.textContent ?? null;
  return {
    label: pop.getAttribute('aria-label'),
    where: text('.sp-where'),
    cont: text('.sp-cont-label'),
    quote: text('.sp-quote'),
    begin: text('.sp-begin'),
    scrub: [pop.querySelector('.sp-scrub').min, pop.querySelector('.sp-scrub').max, pop.querySelector('.sp-scrub').value],
    here: pop.querySelector('.sp-here').style.left,
    at: text('.sp-label'),
    page: text('.sp-page'),
    go: text('.sp-go'),
    preview: text('.sp-prev'),
    loading: pop.querySelector('.sp-prev').classList.contains('loading'),
  };
}

test('the start chooser shows where the learner left off; the scrubber names its pages and previews only where it rested', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(openBookWithContents, { row: cells, sections: chapterSections });
    // The page's clock stands still from here, so the preview's 140 ms are counted exactly.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    const from = await callCount(backend);
    await page.evaluate(() => {
      const row = document.querySelectorAll('#detailOutline .toc-row')[1];
      openStartChooser(row, currentBookInfo, 10, 20, { page: 14, sentence_index: 2, sentence_text: '“Water crosses the membrane of every cell.”' });
    });
    assert.deepEqual(await page.evaluate(startPopView), {
      label: 'Where to start in Chapter: Membranes',
      where: 'Pages 10–20 · you’re on p. 14 (40% through)',
      cont: 'Continue from p. 14',
      quote: '“Water crosses the membrane of every cell.”',
      begin: 'Start the chapter from the beginning · p. 10',
      scrub: ['10', '20', '14'],
      here: '40%',
      at: 'Where you left off',
      page: 'p. 14',
      go: 'Start at p. 14',
      preview: '',
      loading: true,
    });
    await page.clock.runFor(30);
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('sp-cont')), true);

    // Each position of the scrubber, first matching label first.
    const labels = [[20, 'Near the end'], [10, 'Beginning'], [14, 'Where you left off'], [12, '20% into the chapter'], [19, '90% into the chapter']];
    for (const [at, label] of labels) {
      const view = await page.evaluate((value) => {
        const scrub = document.querySelector('.sp-scrub');
        scrub.value = String(value);
        scrub.dispatchEvent(new Event('input'));
        return [document.querySelector('.sp-label').textContent, document.querySelector('.sp-go').textContent];
      }, at);
      assert.deepEqual(view, [label, `Start at p. ${at}`], `page ${at}`);
    }
    // Only the last page the scrubber rested on is read, once, 140 ms after the last move.
    await page.clock.runFor(139);
    assert.deepEqual((await callsSince(backend, from)).filter((c) => c.name === 'source_pages'), []);
    await page.clock.runFor(1);
    await waitUntil(() => page.evaluate(() => !document.querySelector('.sp-prev').classList.contains('loading')), 'the preview');
    const reads = (await callsSince(backend, from)).filter((c) => c.name === 'source_pages').map((c) => c.args);
    assert.deepEqual(reads, [{ bookId: 4, startPage: 19, endPage: 19 }]);
    // Without the runtime the page has no text to show.
    assert.equal(await page.evaluate(() => document.querySelector('.sp-prev').textContent), 'This page has no extractable text.');

    await page.keyboard.press('Escape');
    assert.deepEqual(await page.evaluate(() => [Boolean(document.querySelector('.start-pop')), document.activeElement.getAttribute('aria-label'),
      document.getElementById('detailOverlay').classList.contains('hidden')]), [false, 'Chapter: Membranes, pages 10 to 20', false]);
  } finally {
    await close();
  }
});

test('a start from the chooser starts at the chosen page without asking again; a press outside closes it', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(openBookWithContents, { row: cells, sections: chapterSections });
    const open = () => page.evaluate(() => {
      const row = document.querySelectorAll('#detailOutline .toc-row')[1];
      openStartChooser(row, currentBookInfo, 10, 20, { page: 16, sentence_index: 0, sentence_text: '' });
    });
    await open();
    assert.equal(await page.evaluate(() => document.querySelector('.sp-quote')), null);
    await page.mouse.click(5, 5);
    assert.equal(await page.evaluate(() => Boolean(document.querySelector('.start-pop'))), false);

    await open();
    const from = await callCount(backend);
    await page.click('.start-pop .sp-cont');
    await page.waitForFunction(() => pendingStoryStart !== null);
    assert.deepEqual(await page.evaluate(() => [pendingStoryStart, readUi.range, startBypass, Boolean(document.querySelector('.start-pop'))]), [
      { bookId: 4, startPage: 16, endPage: 20, pausedPrevious: false }, { book: 4, s: 16, e: 20 }, false, false,
    ]);
    assert.equal((await namesSince(from)).includes('book_progress'), false);
  } finally {
    await close();
  }
});

test('a contents row asks for the saved place; the whole book and a row without a saved place start at once', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const cases = [
      { name: 'the whole book', pick: '#tocWhole', progress: false, start: { bookId: 4, startPage: null, endPage: null } },
      // Without the runtime the saved place cannot be read, which counts as none.
      { name: 'a row with no readable saved place', pick: 1, progress: true, start: { bookId: 4, startPage: 10, endPage: 20 } },
    ];
    for (const c of cases) {
      await page.evaluate(openBookWithContents, { row: cells, sections: chapterSections });
      await page.evaluate(() => {
        pendingStoryStart = null;
      });
      const from = await callCount(backend);
      await page.evaluate((pick) => {
        const row = typeof pick === 'number' ? document.querySelectorAll('#detailOutline .toc-row')[pick] : document.querySelector(pick);
        const pages = typeof pick === 'number' ? chapterPages(row) : [null, null];
        studyFromToc(row, pages[0], pages[1]);
        function chapterPages(r) {
          return r.querySelector('.tr-pp').textContent.split('–').map(Number);
        }
      }, c.pick);
      await page.waitForFunction(() => pendingStoryStart !== null);
      assert.deepEqual(await page.evaluate(() => [pendingStoryStart.bookId, pendingStoryStart.startPage, pendingStoryStart.endPage,
        Boolean(document.querySelector('.start-pop'))]), [c.start.bookId, c.start.startPage, c.start.endPage, false], c.name);
      assert.equal((await namesSince(from)).includes('book_progress'), c.progress, c.name);
      await page.evaluate(() => {
        hideEl(document.getElementById('modeOverlay'));
        dismissStage();
      });
    }
  } finally {
    await close();
  }
});

// The style chooser as the sheet shows it. Runs in the page.
function sheetView() {
  const list = document.getElementById('modalChoices');
  return {
    shown: !document.getElementById('modeOverlay').classList.contains('hidden'),
    fiction: list.classList.contains('fiction-modes'),
    choices: [...list.querySelectorAll('.mode-choice')].map((b) => b.querySelector('strong').textContent),
    current: [...list.querySelectorAll('.mode-choice.is-current')].map((b) => b.dataset.mode),
    pressed: [...list.querySelectorAll('.mode-choice[aria-pressed="true"]')].map((b) => b.dataset.mode),
    format: list.querySelector('.mode-format')?.textContent ?? null,
    language: list.querySelector('.ml-line')?.textContent ?? null,
    languageLocked: list.querySelector('.ml-select')?.disabled ?? null,
    basics: !document.querySelector('.mode-basics').classList.contains('hidden'),
    info: [...list.querySelectorAll('.mode-info-button')].map((b) => b.getAttribute('aria-label')),
  };
}

const studyModes = ['Learn naturally · Recommended', 'Detailed · understand why', 'Story analogy · with breakdown', 'Revision · exam essentials', 'Quiz me'];
const storyModes = ['Storytelling mode · Recommended', 'Page by page'];

test('the chooser offers story modes for a story book and study modes otherwise, preselecting the stored mode', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const cases = [
      { name: 'a story book', row: novel, kind: 'fiction', choices: storyModes, current: 'story', fiction: true, basics: false,
        format: 'Format: Story / Novel · Switch to Study modes' },
      { name: 'a story book stored as detailed', row: { ...novel, mode: 'detailed' }, kind: 'fiction', choices: storyModes, current: 'pages', fiction: true, basics: false },
      { name: 'a study book stored as revision_v1', row: { ...cells, mode: 'revision_v1' }, kind: 'study', choices: studyModes, current: 'revision', fiction: false, basics: false,
        format: 'Format: Study book · Switch to Storytelling modes' },
      { name: 'a study book stored as plain', row: { ...cells, mode: 'plain' }, kind: 'study', choices: studyModes, current: 'brief', fiction: false, basics: true },
      { name: 'a study book with a story mode stored on this device', row: cells, stored: 'story', kind: 'study', choices: studyModes, current: 'brief', fiction: false, basics: true },
      { name: 'a study book stored as analogy_breakdown_v1', row: { ...cells, mode: 'analogy_breakdown_v1' }, kind: 'study', choices: studyModes, current: 'analogy', fiction: false, basics: true },
    ];
    const refusal = await refusalOf(page, 'book_language', { bookId: 4 });
    for (const c of cases) {
      await page.evaluate(({ row, kind, stored }) => {
        localStorage.clear();
        localStorage.setItem(`quillstead.book-type.${row.id}`, kind);
        if (stored) localStorage.setItem(`quillstead.ui-mode.${row.id}`, stored);
        showWorkspace();
        showLibraryRows([row]);
        currentBook = row.id;
        return startStudy(null, null);
      }, c);
      await page.waitForFunction(() => document.querySelector('#modalChoices .ml-line')?.textContent.startsWith('Could not'));
      const view = await page.evaluate(sheetView);
      const want = { shown: true, fiction: c.fiction, choices: c.choices, current: [c.current], pressed: [c.current], basics: c.basics,
        language: `Could not load language settings: ${refusal}`, languageLocked: true, info: c.choices.map((label) => `About ${label}`) };
      if (c.format) want.format = c.format;
      else delete view.format;
      assert.deepEqual(view, want, c.name);
      await page.click('#closeMode');
    }
  } finally {
    await close();
  }
});

test('selecting a mode, switching the format or hiding the sheet calls nothing and stores nothing', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate((row) => {
      localStorage.clear();
      showWorkspace();
      showLibraryRows([row]);
      currentBook = row.id;
      return startStudy(10, 20);
    }, cells);
    await page.waitForFunction(() => modeDraft && modeDraft.languageError);
    const from = await callCount(backend);
    await page.click('#modalChoices .mode-choice[data-mode="detailed"]');
    assert.deepEqual([await page.evaluate(() => modeDraft.mode), (await page.evaluate(sheetView)).current], ['detailed', ['detailed']]);
    await page.click('#modalChoices .mode-format .link-btn');
    const switched = await page.evaluate(sheetView);
    assert.deepEqual([switched.choices, switched.current, switched.format, switched.basics, await page.evaluate(() => bookType(4))],
      [storyModes, ['story'], 'Format: Story / Novel · Switch to Study modes', false, 'study']);
    await page.click('#modalChoices .mode-choice[data-mode="pages"]');
    // The info button only explains.
    await page.click('#modalChoices .mode-info-button[aria-label="About Page by page"]');
    assert.deepEqual(await page.evaluate(() => [...document.querySelector('dialog.mode-info-dialog').children].map((n) => n.textContent)),
      ['Page by page', 'Explains each page in order, covering substantive details and scenes as they appear.', 'Close']);
    await page.click('dialog.mode-info-dialog button');
    // Applying with the language settings unloaded says so and applies nothing.
    await page.click('#modeApplyContinue');
    const refusal = await refusalOf(page, 'book_language', { bookId: 4 });
    assert.equal(await page.evaluate(() => document.getElementById('toast').textContent), `Could not load language settings: ${refusal}`);
    assert.deepEqual((await namesSince(from)).filter((n) => n !== 'book_language'), []);
    assert.deepEqual(await page.evaluate(() => [localStorage.getItem('quillstead.ui-mode.4'), localStorage.getItem('quillstead.book-type.4')]), [null, null]);

    await page.click('#closeMode');
    assert.equal(await page.evaluate(() => modeDraft), null);
    await page.evaluate(() => startStudy(10, 20));
    const again = await page.evaluate(sheetView);
    assert.deepEqual([again.choices, again.current], [studyModes, ['brief']]);
  } finally {
    await close();
  }
});

test('a chosen mode goes to the back end by its word: a pending chapter start through the study start, Quiz me to the quiz', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const cases = [
      { name: 'Page by page of a story book', row: novel, kind: 'fiction', mode: 'pages', word: 'detailed' },
      { name: 'Storytelling mode', row: novel, kind: 'fiction', mode: 'story', word: 'story' },
      { name: 'Revision of a study book', row: cells, kind: 'study', mode: 'revision', word: 'revision' },
    ];
    for (const c of cases) {
      await page.evaluate(({ row, kind }) => {
        localStorage.clear();
        localStorage.setItem(`quillstead.book-type.${row.id}`, kind);
        // A start refused by the back end leaves its requested mode for Retry.
        requestedLibraryMode = null;
        showWorkspace();
        showLibraryRows([row]);
        currentBook = row.id;
        return startStudy(3, 9);
      }, c);
      const from = await callCount(backend);
      await page.evaluate((mode) => chooseMode(mode, null), c.mode);
      // The sheet slides away.
      await page.waitForFunction(() => document.getElementById('modeOverlay').classList.contains('hidden'));
      const calls = (await callsSince(backend, from)).filter((call) => ['set_book_study_mode', 'choose_mode', 'open_book'].includes(call.name));
      assert.deepEqual(calls.map((call) => [call.name, call.args]), [['set_book_study_mode', { bookId: c.row.id, mode: c.word, startPage: 3 }]], c.name);
      assert.deepEqual(await page.evaluate(() => [pendingStoryStart, document.getElementById('modeOverlay').classList.contains('hidden')]), [null, true], c.name);
    }

    // Quiz me opens the quiz over the range of the latest study start of the book.
    await page.evaluate((row) => {
      requestedLibraryMode = null;
      showLibraryRows([row]);
      currentBook = row.id;
      return startStudy(10, 20);
    }, cells);
    await page.evaluate(() => chooseMode('quiz', null));
    await page.waitForFunction(() => questionQuiz && !questionQuiz.sectionsLoading);
    assert.deepEqual(await page.evaluate(() => [questionQuiz.bookId, questionQuiz.start, questionQuiz.end, pendingStoryStart,
      document.querySelector('.question-quiz .qz-eyebrow').textContent]), [4, 10, 20, null, 'QUIZ · PAGES 10–20']);
  } finally {
    await close();
  }
});

test('the open book names its kind; choosing Story stores it as the learner\'s and hides the study-only items', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(openBookWithContents, { row: cells, sections: chapterSections });
    const seg = () => page.evaluate(() => ({
      on: [...document.querySelectorAll('#bookTypeSeg [data-type]')].filter((b) => b.classList.contains('on')).map((b) => [b.textContent, b.getAttribute('aria-checked')]),
      interview: !document.getElementById('interviewPractice').classList.contains('hidden'),
      addOns: !document.getElementById('relatedStudyBooks').classList.contains('hidden'),
      stored: [localStorage.getItem('quillstead.book-type.4'), localStorage.getItem('quillstead.book-type.4.user')],
    }));
    // The guessed kind is stored, not as the learner's choice.
    await page.waitForFunction(() => localStorage.getItem('quillstead.book-type.4') !== null);
    assert.deepEqual(await seg(), { on: [['Study', 'true']], interview: true, addOns: true, stored: ['study', null] });
    await page.click('#bookTypeSeg [data-type="fiction"]');
    assert.deepEqual(await seg(), { on: [['Story', 'true']], interview: false, addOns: false, stored: ['fiction', '1'] });
    assert.equal(await page.evaluate(() => document.getElementById('toast').textContent), 'Story book: Storytelling mode and Page by page.');
    await page.click('#bookTypeSeg [data-type="study"]');
    assert.deepEqual(await seg(), { on: [['Study', 'true']], interview: true, addOns: true, stored: ['study', '1'] });
    assert.equal(await page.evaluate(() => document.getElementById('toast').textContent),
      'Study book: Learn naturally, Detailed, Story analogy, Revision and Quiz.');
  } finally {
    await close();
  }
});

test('story characters: names seen twice, six at most, sentence starts and stop words left out unless titled', async () => {
  const { page, close } = await openApp(backend);
  try {
    const cases = [
      { name: 'a name twice and once', texts: ['Anna walked in. She saw Anna Karenina and Boris.', 'Later, Boris left.'],
        want: [['Boris', 2]] },
      { name: 'a capital at a sentence start is no name', texts: ['It rained. Rain fell on Tom. Rain hit Tom again! Tom ran.'], want: [['Tom', 2]] },
      { name: 'a titled name counts even at a sentence start', texts: ['He left. Mr. Darcy bowed. "Mrs Bennet smiled." Mr. Darcy spoke to Mrs Bennet.'],
        want: [['Mr. Darcy', 2], ['Mrs Bennet', 2]] },
      // The title test is a plain prefix test, so Drake passes it even at a sentence start.
      { name: 'Drake counts at a sentence start', texts: ['They met Drake. Drake laughed. We saw Drake there.'], want: [['Drake', 3]] },
      { name: 'stop words never count', texts: ['and The Chapter The Chapter Which Which'], want: [] },
      { name: 'the six most frequent, first met first on ties',
        texts: ['we met Alma, Bert, Cora, Dirk, Emil, Fynn, Gwen and Gwen; then Alma, Bert, Cora, Dirk, Emil, Fynn, Gwen.'],
        want: [['Gwen', 3], ['Alma', 2], ['Bert', 2], ['Cora', 2], ['Dirk', 2], ['Emil', 2]] },
    ];
    for (const c of cases) {
      const got = await page.evaluate((texts) => storyCharacters(texts).map(({ name, count }) => [name, count]), c.texts);
      assert.deepEqual(got, c.want, c.name);
    }
  } finally {
    await close();
  }
});

test('the story notes show where the learner left off and one key moment per page, oldest first; notes are text', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate((row) => {
      localStorage.setItem(`quillstead.book-type.${row.id}`, 'fiction');
      localStorage.setItem(`quillstead.ui-mode.${row.id}`, 'story');
      const note = (page, at, text, more = {}) => ({ key: `story|${page}|${at}`, page, at, text, own: false, deleted: false, ...more });
      localStorage.setItem(`quillstead.notes.${row.id}`, JSON.stringify({ v: 1, fp: '', notes: [
        note(2, 1, 'The ship leaves port.'), note(3, 1, 'A storm rises.'), note(3, 2, 'The mast breaks.'),
        note(4, 1, '<img src=x onerror="window.ran=1">An island appears.'), note(5, 1, 'A learner note.', { own: true }),
        note(6, 1, 'Rescue.'), note(7, 1, 'Deleted.', { deleted: true }), note(9, 1, 'Past the page.'),
      ], transcript: [] }));
      showWorkspace();
      showLibraryRows([row]);
      activeStudyBook = row.id;
      currentBook = row.id;
      activePage = 7;
      activeSentence = '“The sea was calm at last.”';
      visualOpen = true;
      showEl(document.getElementById('visualOverlay'));
    }, novel);
    await page.waitForFunction(() => document.querySelector('#storyPanel .story-moments'));
    const panel = await page.evaluate(() => {
      const p = document.getElementById('storyPanel');
      return {
        label: p.getAttribute('aria-label'),
        head: p.querySelector('.story-head').textContent,
        left: p.querySelector('.story-left').textContent,
        characters: p.querySelectorAll('.story-block')[1].textContent,
        moments: [...p.querySelectorAll('.story-moments li')].map((li) => li.textContent),
        reader: ['story-book', 'mode-story'].filter((c) => document.getElementById('visualOverlay').classList.contains(c)),
        images: p.querySelectorAll('img').length,
        ran: window.ran ?? null,
      };
    });
    assert.deepEqual(panel, {
      label: 'Story notes',
      head: 'Story notesup to p. 7',
      left: 'p. 7 · “The sea was calm at last.”',
      characters: 'Characters so farNames show up here as they appear in the story.',
      // Page 3's newer note, the learner's own and the deleted note left out, none past page 7.
      moments: ['p. 2 The ship leaves port.', 'p. 3 The mast breaks.', 'p. 4 <img src=x onerror="window.ran=1">An island appears.', 'p. 6 Rescue.'],
      reader: ['story-book', 'mode-story'],
      images: 0,
      ran: null,
    });
  } finally {
    await close();
  }
});

test('the style sheet in two steps looks as it should', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate((row) => {
      localStorage.clear();
      showWorkspace();
      showLibraryRows([row]);
      currentBook = row.id;
      return startStudy(null, null);
    }, cells);
    await page.waitForFunction(() => modeDraft && modeDraft.languageError);
    // The language as the back end answers it once the runtime runs.
    await page.evaluate(() => {
      modeDraft.languageError = null;
      modeDraft.languageInfo = { preference: 'auto', source: 'en', output: 'en' };
      modeDraft.language = 'auto';
      modeDraft.mode = 'detailed';
      rebuildModeLists();
    });
    await page.waitForFunction(() => document.querySelector('#modeBook .mb-title'));
    // The sheet has risen into place.
    await page.waitForFunction(() => document.querySelector('#modeOverlay .mode-wrap').getAnimations().length === 0);
    await expectScreenshot(page, 'style-sheet-two-step');
  } finally {
    await close();
  }
});

// ---- With the running study runtime ------------------------------------------------------------

// The tests below take books through a study runtime that runs: a back end of their own.
let live;

before(async () => {
  live = await startBackend();
});

after(async () => {
  await live?.stop();
});

async function runtimeBook(page, name, pages, on = live) {
  await page.waitForFunction(() => document.getElementById('statusText').textContent === 'Ready', null, { timeout: 60000 });
  const id = await page.evaluate(importFile, writeNumberedBook(on, name, pages));
  await page.evaluate(() => loadRecent());
  return id;
}

test('a saved place inside a chapter opens the chooser; on its first page, before or after it the chapter starts at once', async () => {
  const { page, close } = await openApp(live);
  try {
    const id = await runtimeBook(page, 'chapters', 30);
    const cases = [
      { name: 'inside', saved: 14, chooser: 'Continue from p. 14' },
      { name: 'the last page', saved: 20, chooser: 'Continue from p. 20' },
      { name: 'the first page', saved: 10, start: 10 },
      { name: 'before', saved: 4, start: 10 },
      { name: 'after', saved: 25, start: 10 },
    ];
    for (const c of cases) {
      await page.evaluate(async ({ bookId, saved }) => {
        pendingStoryStart = null;
        await invoke('set_position', { bookId, page: saved, sentenceIndex: 0, announce: null });
        await openBookDetail(findBook(bookId));
        // The contents ask for the saved place only once the book has flown open.
        await new Promise((resolve) => {
          const check = () => (bs.phase === 'open' ? resolve() : setTimeout(check, 20));
          check();
        });
        drawContents(findBook(bookId), [{ kind: 'chapter', title: 'Membranes', start_page: 10, end_page: 20 }], saved);
        studyFromToc(document.querySelector('#detailOutline .toc-row'), 10, 20);
      }, { bookId: id, saved: c.saved });
      if (c.chooser) {
        await page.waitForSelector('.start-pop');
        assert.equal(await page.evaluate(() => document.querySelector('.sp-cont-label').textContent), c.chooser, c.name);
        await page.keyboard.press('Escape');
      } else {
        await page.waitForFunction(() => pendingStoryStart !== null);
        assert.deepEqual(await page.evaluate(() => [pendingStoryStart.startPage, Boolean(document.querySelector('.start-pop'))]), [c.start, false], c.name);
        await page.click('#closeMode');
      }
      await page.evaluate(() => dismissStage());
    }
  } finally {
    await close();
  }
});

test('"Apply and continue" applies the language and the basics, then starts the mode or the pending chapter; Quiz me opens the quiz', async () => {
  const { page, close } = await openApp(live);
  try {
    const id = await runtimeBook(page, 'apply', 12);
    const cases = [
      { name: 'a chapter start pending', start: [3, 9], mode: 'detailed', basics: true,
        calls: ['set_book_language', 'book_language', 'set_book_study_foundation', 'set_book_study_mode', 'open_book'] },
      { name: 'no start pending', start: null, mode: 'revision', basics: false,
        calls: ['set_book_language', 'book_language', 'set_book_study_mode', 'choose_mode'] },
    ];
    for (const c of cases) {
      await page.evaluate(async ({ bookId, start }) => {
        currentBook = bookId;
        if (start) await startStudy(start[0], start[1]);
        else document.getElementById('readerModeChip').click();
      }, { bookId: id, start: c.start });
      await page.waitForFunction(() => modeDraft && modeDraft.languageInfo);
      await page.click(`#modalChoices .mode-choice[data-mode="${c.mode}"]`);
      await page.selectOption('#modalChoices .ml-select', 'fr');
      if (c.basics) await page.check('#modeFromZero');
      const from = await callCount(live);
      await page.click('#modeApplyContinue');
      await page.waitForFunction(() => !modeApplying && document.getElementById('modeOverlay').classList.contains('hidden'));
      const calls = (await callsSince(live, from)).filter((x) => c.calls.includes(x.name) || x.name.startsWith('set_book'));
      // The language is read back for the cloud copy while the basics choice is stored: that pair
      // goes side by side, in either order.
      const settled = (names) => (c.basics ? [names[0], ...names.slice(1, 3).sort(), ...names.slice(3)] : names);
      assert.deepEqual(settled(calls.map((x) => x.name)), settled(c.calls), c.name);
      assert.deepEqual(calls[0].args, { bookId: id, language: 'fr' }, c.name);
      if (c.basics) assert.deepEqual(calls.find((x) => x.name === 'set_book_study_foundation').args, { bookId: id, fromZero: true }, c.name);
    }
    await page.evaluate(() => document.getElementById('readerModeChip').click());
    await page.waitForFunction(() => modeDraft && modeDraft.languageInfo);
    await page.click('#modalChoices .mode-choice[data-mode="quiz"]');
    await page.click('#modeApplyContinue');
    await page.waitForSelector('.question-quiz-overlay');
  } finally {
    await close();
  }
});

test('after "Apply and continue" the reader\'s voice list shows the voice the runtime reads with', async () => {
  const { page, close } = await openApp(live);
  try {
    const id = await runtimeBook(page, 'voices', 6);
    const voice = await page.evaluate(() => invoke('selected_voice'));
    assert.match(String(voice), /^[a-z]{2}_[a-z]+$/, 'the runtime names its voice');
    const other = voice === 'bm_george' ? 'af_heart' : 'bm_george';
    // The lists show another voice than the runtime's, as after a change the runtime did not take.
    await page.evaluate(({ bookId, voices }) => {
      currentBook = bookId;
      fillVoiceSelect(voices.map((v) => ({ id: v, label: v })));
      document.getElementById('voiceSelect').value = voices[1];
      readPopOpen();
      readPopClose();
      document.getElementById('readerModeChip').click();
    }, { bookId: id, voices: [voice, other] });
    assert.equal(await page.evaluate(() => document.getElementById('rpVoice').value), other);
    await page.waitForFunction(() => modeDraft && modeDraft.languageInfo);
    await page.click('#modalChoices .mode-choice[data-mode="revision"]');
    await page.click('#modeApplyContinue');
    await page.waitForFunction(() => !modeApplying && document.getElementById('modeOverlay').classList.contains('hidden'));
    assert.deepEqual(await page.evaluate(() => [document.getElementById('voiceSelect').value, document.getElementById('rpVoice').value]),
      [voice, voice]);
  } finally {
    await close();
  }
});

test('"Connect study books" makes one primary with add-ons, and a second primary hands its group over', async () => {
  // A library of just these three books.
  const own = await startBackend();
  const { page, close } = await openApp(own);
  try {
    const a = await runtimeBook(page, 'alpha', 4, own);
    const b = await runtimeBook(page, 'beta', 4, own);
    await runtimeBook(page, 'gamma', 4, own);
    await page.evaluate((id) => chooseRelatedStudyBooks(findBook(id)), a);
    await page.waitForSelector('.connected-choice');
    assert.equal(await page.evaluate(() => document.querySelectorAll('.connected-choice').length), 3);
    // The rows follow the library, newest first: each is found by its book's title.
    const row = (title) => `.connected-choice:has-text("${title}")`;
    await page.check(`${row('beta')} input[type="checkbox"]`);
    await page.click('.connect-panel .btn.primary');
    await page.waitForFunction(() => !document.querySelector('.connect-overlay'));
    assert.equal(await page.evaluate(() => document.getElementById('toast').textContent), 'alpha is primary.');
    assert.deepEqual(await page.evaluate((id) => invoke('get_related_study_books', { bookId: id }), a), [b]);
    // Unticking the primary moves "Primary" to the first other ticked book.
    await page.evaluate((id) => chooseRelatedStudyBooks(findBook(id)), a);
    await page.waitForSelector('.connected-choice');
    await page.uncheck(`${row('alpha')} input[type="checkbox"]`);
    assert.equal(await page.isChecked(`${row('beta')} input[type="radio"]`), true);
    await page.click('.connect-panel .btn.primary');
    await page.waitForFunction(() => !document.querySelector('.connect-overlay'));
    assert.deepEqual(await page.evaluate(([x, y]) => Promise.all([invoke('get_related_study_books', { bookId: x }), invoke('get_related_study_books', { bookId: y })]), [a, b]), [[], []]);
  } finally {
    await close();
    await own.stop();
  }
});

test('"Connect study books" toasts the back end\'s text when the add-ons cannot be read', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(showLibrary, [cells]);
    const refusal = await refusalOf(page, 'get_related_study_books', { bookId: 4 });
    await page.evaluate((row) => chooseRelatedStudyBooks(row), cells);
    assert.deepEqual(await page.evaluate(() => [document.getElementById('toast').textContent, Boolean(document.querySelector('.connect-overlay'))]), [refusal, false]);
  } finally {
    await close();
  }
});
