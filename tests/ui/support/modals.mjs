// The modals of the page, each opened over a book being studied, for the tests that press the
// reader's keys under them: in the browser and in the program's own window. Each entry's `open` is a
// script run in the page (an awaited expression); `text` names plain text inside the modal (a press
// there leaves no field focused); `event(book)`, when given, is the runtime event that opens it;
// `escape` says whether Escape closes it; `shut` closes it as its own
// controls would when Escape may not; `controls: false` marks one with no control to Tab to;
// `popover` marks a pop-up over the reader that holds the focus and takes the keys as a modal does,
// though a press outside closes it and Tab may leave it.

import { waitForDebugLine } from './app.mjs';
import { asIfStudying, callsSince } from './study.mjs';
import { openLibraryApp } from './library.mjs';
import { startBackend } from './harness.mjs';
import { scriptQuizModel, writeNumberedBook } from './quiz.mjs';
import { inWindow, resizeWindow, windowStarted } from './window.mjs';

// The reader as the keys would change it: the runtime's state as the page holds it, the Contents
// panel, the page box, captions, focus mode, the notes panel, the page shown. Runs in the page.
export const readerRecord = `(() => ({
  state: currentState,
  contents: Boolean(document.getElementById('navContents')),
  pageBox: document.getElementById('navPageInput')?.value ?? null,
  pageBoxFocused: document.activeElement === document.getElementById('navPageInput'),
  captions: ccOn(),
  focusMode: readUi.focus,
  panelOff: document.getElementById('visualOverlay').classList.contains('panel-off'),
  shown: pagesUi.shown || activePage,
  reader: !document.getElementById('visualOverlay').classList.contains('hidden'),
}))()`;

// Whether the element matching `selector` is on screen. Runs in the page.
export const shownScript = (selector) => `(() => {
  const node = document.querySelector(${JSON.stringify(selector)});
  return Boolean(node) && !node.classList.contains('hidden') && (node.tagName !== 'DIALOG' || node.open) && node.getClientRects().length > 0;
})()`;

// Whether the modal `name` is still open. Runs in the page.
export const modalOpen = (name) => shownScript(modalEntry(name).selector);

// The reader's own keys, as key names of the browser (and of xdotool, in `x`).
export const readerKeys = [
  { key: ' ', x: 'space' }, { key: 't', x: 't' }, { key: 'g', x: 'g' }, { key: '5', x: '5' }, { key: 'c', x: 'c' },
  { key: 'f', x: 'f' }, { key: 'ArrowRight', x: 'Right' }, { key: 'ArrowLeft', x: 'Left' }, { key: '\\', x: 'backslash' },
];

const result = {
  id: 'r-1', at: '2026-01-05T10:00:00.000Z', bookTitle: 'Cells', category: 'Biology', level: 'medium', scopeLabel: 'Entire book',
  score: 50, total: 2, correct: 1, skipped: 0, wrong: 1, format: 'multiple_choice', marking: 'standard',
  review: [{ question: 'Which process moves water?', choices: ['Mitosis', 'Osmosis'], answer: 1, explanation: 'Osmosis.', page: 2, selected: 1 }],
};

// Each opener waits until its modal is drawn.
const drawn = (selector) => `await new Promise((done) => {
  const check = () => (${shownScript(selector)} ? done() : setTimeout(check, 20));
  check();
})`;

export const modalTable = [
  {
    name: 'chapter check',
    selector: '.question-quiz-overlay:not(.quiz-books-overlay)',
    text: '.question-quiz-question',
    escape: true,
    // The runtime sends it at a chapter's end.
    event: (book) => ({ KnowledgeCheck: { book, start_page: 1, end_page: 3 } }),
    open: `(async () => {
      await new Promise((done) => {
        const check = () => (questionQuiz?.chapterCheck && questionQuiz.panel.classList.contains('is-question') ? done() : setTimeout(check, 20));
        check();
      });
      return true;
    })()`,
  },
  {
    name: 'quiz setup',
    selector: '.question-quiz-overlay:not(.quiz-books-overlay)',
    text: '.qz-setup-title',
    escape: true,
    open: `(async () => {
      openQuestionQuiz(activeStudyBook, 1, activeBookPageCount);
      ${drawn('.question-quiz-overlay')};
      // Drawn again once its chapters are in.
      await new Promise((done) => {
        const check = () => (questionQuiz && !questionQuiz.sectionsLoading ? done() : setTimeout(check, 20));
        check();
      });
      return true;
    })()`,
  },
  {
    name: 'study plan',
    selector: '#studyPlanOverlay',
    text: '#studyPlanOverlay h2',
    escape: true,
    open: `(async () => {
      document.getElementById('readerEtaPill').classList.remove('hidden');
      document.getElementById('readerEtaPill').focus();
      await openStudyPlanModal(findBook(activeStudyBook));
      ${drawn('#studyPlanOverlay')};
      return true;
    })()`,
  },
  {
    name: 'saved quiz review',
    selector: '.quiz-review-overlay',
    text: '.quiz-review-overlay .qz-title',
    escape: true,
    open: `(async () => {
      showQuizHistoryReview(${JSON.stringify(result)});
      ${drawn('.quiz-review-overlay')};
      return true;
    })()`,
  },
  {
    name: 'style sheet',
    selector: '#modeOverlay',
    text: '#modeHeading',
    escape: true,
    open: `(async () => {
      document.getElementById('readerModeChip').click();
      ${drawn('#modeOverlay')};
      // Drawn again once the book's languages are in.
      await new Promise((done) => {
        const check = () => (modeDraft?.languageInfo ? done() : setTimeout(check, 20));
        check();
      });
      return true;
    })()`,
  },
  {
    name: 'update sheet',
    selector: '#updateOverlay',
    text: '#updTitle',
    escape: true,
    open: `(async () => {
      dist.update = { version: '9.9.9', body: 'Faster pages.', date: '' };
      await openUpdateSheet();
      ${drawn('#updateOverlay')};
      return true;
    })()`,
  },
  {
    name: 'update sheet installing',
    selector: '#updateOverlay',
    text: '#updTitle',
    escape: false,
    // Nothing in it to press while the update installs: Tab keeps the focus on the sheet itself.
    controls: false,
    shut: `(() => {
      dist.installing = false;
      setSheetState('ready');
      closeUpdateSheet();
      return true;
    })()`,
    open: `(async () => {
      dist.update = { version: '9.9.9', body: 'Faster pages.', date: '' };
      await openUpdateSheet();
      dist.installing = true;
      setSheetState('installing');
      ${drawn('#updateOverlay')};
      return true;
    })()`,
  },
  {
    name: 'reading settings',
    selector: '#readPop',
    text: '#readPop .rp-title',
    escape: true,
    popover: true,
    open: `(async () => {
      document.getElementById('themeCycle').click();
      ${drawn('#readPop')};
      return true;
    })()`,
  },
  {
    name: 'delete book dialog',
    selector: '#deleteBookDialog',
    text: '#deleteBookHeading',
    escape: true,
    open: `(async () => {
      openBookDelete(findBook(activeStudyBook));
      ${drawn('#deleteBookDialog')};
      return true;
    })()`,
  },
  {
    name: 'original page viewer',
    selector: '#dgZoom',
    text: '#dgZoomTitle',
    escape: true,
    open: `(async () => {
      StudyDiagrams.openPdfPage(activeStudyBook, 2);
      ${drawn('#dgZoom')};
      return true;
    })()`,
  },
];

// Two modals more that open over the reader, each with plain text to press and a script that puts
// it away (the naming dialog also goes with Escape).
export const moreModals = [
  {
    name: 'interview studio',
    selector: '.interview-overlay',
    text: '.interview-overlay .qz-title',
    open: `(async () => {
      await openInterview(findBook(activeStudyBook));
      ${drawn('.interview-overlay')};
      return true;
    })()`,
    shut: '(closeInterview(), true)',
  },
  {
    name: 'naming dialog',
    selector: '#titleOverlay',
    text: '#titleOverlay h2',
    escape: true,
    open: `(async () => {
      window.testNamed = askBookTitle(activeStudyBook, '/books/cells.pdf');
      ${drawn('#titleOverlay')};
      return true;
    })()`,
    shut: "(() => { titleAsk = null; hideEl(document.getElementById('titleOverlay')); return true; })()",
  },
];

// The commands on `backend` since call `from` that would move the runtime or the reader behind a modal.
const moving = new Set(['toggle_pause', 'pause', 'resume', 'set_position', 'next_page', 'previous_page']);
export const movingSince = async (backend, from) => (await callsSince(backend, from)).filter((c) => moving.has(c.name)).map((c) => c.name);

// Where the focus is, "the reader" for the reader itself or its live play control. Runs in the page.
export const focusPlace = () => {
  const node = document.activeElement;
  const play = ['pauseButton', 'resumeButton'].map((id) => document.getElementById(id)).find((button) => !button.disabled);
  if (node === document.getElementById('visualOverlay') || (play && node === play)) return 'the reader';
  return node?.id || node?.tagName;
};

export function modalEntry(name) {
  const entry = modalTable.find((m) => m.name === name);
  if (!entry) throw new Error(`no modal named ${name}`);
  return entry;
}

// The program's own window with a six-page book imported and quiz questions scripted, for the window
// tests of these modals: `run(backend, book)`, then the program stops. `size` is set before the import.
export async function withBookInWindow(run, { size } = {}) {
  const backend = await startBackend({ blankWindow: false });
  try {
    scriptQuizModel(backend.chat);
    await waitForDebugLine(backend, 'app.js loaded');
    await windowStarted(backend);
    if (size) await resizeWindow(backend, ...size);
    const file = writeNumberedBook(backend, 'Cell Biology', 6);
    const book = await inWindow(backend, `invoke('import_document', { path: ${JSON.stringify(file)} })`);
    await run(backend, book);
  } finally {
    await backend.stop();
  }
}

// The library with a six-page "Cell Biology" imported, the quiz model scripted; `studying(page,
// state)` puts the reader on it with the runtime in `state` and nothing open over it.
export async function cellBiologyReader() {
  const backend = await startBackend();
  scriptQuizModel(backend.chat);
  const app = await openLibraryApp(backend);
  const file = writeNumberedBook(backend, 'Cell Biology', 6);
  const book = await app.page.evaluate((f) => invoke('import_document', { path: f }), file);
  await app.page.evaluate(async () => loadRecent());
  const studying = async (page, state) => {
    await page.evaluate(() => {
      for (const node of document.querySelectorAll('dialog[open]')) node.close();
    });
    await page.evaluate(asIfStudying, { book, pages: 6, state, title: 'Cell Biology' });
    await page.evaluate(() => loadRecent());
  };
  return { backend, app, book, studying };
}
