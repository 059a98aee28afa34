// The two-step style chooser: story modes for a story book and study modes otherwise with the stored
// mode preselected, selecting and switching without calling or storing anything, a chosen mode going
// to the back end by its word, and how the sheet looks. It runs through the page's own functions on a
// back end without a runtime and reads the calls the page makes from its log.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { expectScreenshot, startBackend } from './support/harness.mjs';
import { assertPlayingCardInLine, cells, namesSince, novel, refusalOf, styleSheetCards } from './support/chapters.mjs';
import { openLibraryApp } from './support/library.mjs';
import { callsSince, callCount } from './support/study.mjs';

let backend;

// The style sheet around a runtime the tests only pretend: this back end starts none, so no tick of
// a running one answers in between.
before(async () => {
  backend = await startBackend({ runtime: false });
});

after(async () => {
  await backend?.stop();
});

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
    // What the sheet offers is the test's, not how it rises: movements are short.
    await page.evaluate(() => { window.__animSlow = 0.05; });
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
    assert.deepEqual((await namesSince(backend, from)).filter((n) => n !== 'book_language'), []);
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

    // A start of page 10 alone (a page typed in the page box, in a section of one page) that
    // narration has gone on past, to page 11: the runtime goes on to the book's end, and so does
    // the quiz.
    await page.evaluate((row) => {
      closeQuestionQuiz();
      currentBook = row.id;
      return startStudy(10, 10, { skipStoryChooser: true });
    }, cells);
    await page.evaluate((book) => showEvent({ PageSentenceStarted: { book, page: 11, sentence_index: 0, text: 'Cells divide.' } }), cells.id);
    await page.evaluate(() => chooseMode('quiz', null));
    await page.waitForFunction(() => questionQuiz && !questionQuiz.sectionsLoading);
    assert.deepEqual(await page.evaluate(() => [questionQuiz.start, questionQuiz.end, document.querySelector('.question-quiz .qz-eyebrow').textContent]),
      [11, 40, 'QUIZ · PAGES 11–40']);
  } finally {
    await close();
  }
});

// The library of `row` alone, chosen, with the style sheet rising slowly. Runs in the page.
function slowSheetOver(row) {
  window.__animSlow = 1000;
  localStorage.clear();
  showWorkspace();
  showLibraryRows([row]);
  currentBook = row.id;
}

// The style sheet once it has asked for the book's language (no runtime runs, so it is refused), given
// the language as the back end answers it once the runtime runs, with `mode` chosen when given, and
// risen into place.
async function sheetWithLanguage(page, mode = null) {
  await page.waitForFunction(() => modeDraft && modeDraft.languageError);
  await page.evaluate((chosen) => {
    modeDraft.languageError = null;
    modeDraft.languageInfo = { preference: 'auto', source: 'en', output: 'en' };
    modeDraft.language = 'auto';
    if (chosen) modeDraft.mode = chosen;
    rebuildModeLists();
  }, mode);
  await page.waitForFunction(() => document.querySelector('#modeBook .mb-title'));
  await page.evaluate(() => document.querySelector('#modeOverlay .mode-wrap').getAnimations().forEach((a) => a.finish()));
}

test('the style sheet in two steps looks as it should', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    // The sheet rises slowly enough that the test has redrawn its lists before it is up: once up, it
    // focuses its first choice, which a later redraw would replace.
    await page.evaluate(slowSheetOver, cells);
    await page.evaluate(() => startStudy(null, null));
    await sheetWithLanguage(page, 'detailed');
    await page.waitForFunction(() => document.activeElement === document.querySelector('#modalChoices .mode-choice'));
    await expectScreenshot(page, 'style-sheet-two-step');
  } finally {
    await close();
  }
});

// The sheet as the reader's mode chip opens it while the book narrates in the recommended style: that
// card also names itself "Currently playing", under its title, and keeps its title and description
// beside the icon as every other card does.
test('the card of the style now playing is laid out as the other cards are', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(slowSheetOver, { ...cells, mode: 'brief_page_v3' });
    await page.evaluate((row) => {
      activeStudyBook = row.id;
      activeStudyMode = 'brief_page_v3';
      currentState = 'Narrating';
      visualOpen = true;
      showEl(document.getElementById('visualOverlay'));
      document.getElementById('readerModeChip').click();
    }, { ...cells, mode: 'brief_page_v3' });
    await sheetWithLanguage(page);

    assertPlayingCardInLine(await page.evaluate(styleSheetCards));
    await expectScreenshot(page, 'style-sheet-currently-playing', { clip: '#modeOverlay .sheet' });
    // The runtime's state, as each list is drawn: the style names itself playing while narration is
    // under way or paused, and not once the book was heard to its end and narration is at rest.
    const playingIn = (state) => page.evaluate((s) => {
      currentState = s;
      rebuildModeLists();
      return [...document.querySelectorAll('#modalChoices .mode-playing-label')].map((label) => label.closest('.mode-choice').dataset.mode);
    }, state);
    assert.deepEqual([await playingIn('Idle'), await playingIn('Paused(Narration)'), await playingIn('Narrating')], [[], ['brief'], ['brief']]);
  } finally {
    await close();
  }
});
