// Every screen in the program's own window under Xvfb (WebKitGTK), at one window size per run
// (BRINDLEMOOR_AUDIT_SIZE, "820x620", "1080x760" or "1400x900"; all three in turn without it): the
// screens visited in sequence as a learner reaches them, with a book whose title is long, each
// audited the same way (support/layout-audit.mjs). A finding names the screen, the size and the
// element. Scripts reach the window's page through the test build's window_eval control.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { noDisplayReason } from './support/harness.mjs';
import { holdToast, layoutAudit, toastOverBars } from './support/layout-audit.mjs';
import { focusSeenWhole } from './support/screens-fit.mjs';
import { bookRow } from './support/library.mjs';
import { writePdf } from './support/pdf.mjs';
import { quizQuestions } from './support/quiz.mjs';
import { diagramEvent, showNotesPage } from './support/diagrams.mjs';
import { callIn, framed, painted, readerBrowsing, readerInState, startReaderWindow } from './support/reader-layout.mjs';
import { clickElement, inWindow, keepShot, resizeWindow, restingCentre, windowId, windowShows, xdotool } from './support/window.mjs';

const noDisplay = await noDisplayReason();
const sizes = process.env.BRINDLEMOOR_AUDIT_SIZE
  ? [process.env.BRINDLEMOOR_AUDIT_SIZE.split('x').map(Number)]
  : [[820, 620], [1080, 760], [1400, 900]];

// The book's title, as its file names it: 133 characters.
const longTitle = 'Cells, Tissues and the Water That Moves Through Them An Illustrated Introduction to Plant and Animal Biology for Students of Medicine';

let backend;

before(async () => {
  // The library's commands need the study runtime.
  if (!noDisplay) backend = await startReaderWindow({ runtime: true });
});

after(async () => {
  await backend?.stop();
});

// A page script's value once the page's transitions have ended (a spinner's endless turn aside) and
// a frame has been laid out.
const settled = (script) => framed(`(async () => {
  const ending = document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity);
  await Promise.all(ending.map((a) => a.finished.catch(() => null)));
  return ${script};
})()`);
// A screen that does not come is a finding of its own, soon, so that the other screens are still audited.
const shows = (script, what) => windowShows(backend, `Boolean(${script})`, true, { what, ms: 45000 });
const visible = (selector) => `(() => { const n = document.querySelector(${JSON.stringify(selector)}); return Boolean(n) && n.getClientRects().length > 0 && !n.closest('.hidden'); })()`;
const click = (selector) => inWindow(backend, `(document.querySelector(${JSON.stringify(selector)}).click(), true)`);
const run = (script) => inWindow(backend, framed(script));
// Once a box's scrolling (a smooth scroll the page began) has come to rest: its place unchanged
// through ten frames.
const atRest = (selector) => `new Promise((done) => {
  const node = document.querySelector(${JSON.stringify(selector)});
  let last = node.scrollTop;
  let still = 0;
  const look = () => {
    still = node.scrollTop === last ? still + 1 : 0;
    last = node.scrollTop;
    if (still >= 10) done(true);
    else requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
})`;

// Fourteen more books beside the long one: the shelf full, two of them studied before it.
const moreBooks = Array.from({ length: 14 }, (_, i) => bookRow(100 + i, {
  title: ['Organic Chemistry', 'Calculus Made Plain', 'A History of Trade', 'Water', 'Economics'][i % 5] + (i > 4 ? ` ${i}` : ''),
  category: 'Biology', page_count: 40 + i, last_studied_at: i < 2 ? `2026-02-2${i} 08:00:00` : null,
}));

// Its six pages: two chapters, and printed exercises on the last two.
const bookPages = [
  ['Chapter 1: Water and osmosis', 'Page one explains how osmosis moves water across a membrane.'],
  ['Water flows toward the side with more solute, as plant cells show.', 'A cell in pure water swells until its wall holds it.'],
  ['Chapter 2: Cells and tissues', 'Page three explains how cells build tissues.'],
  ['Tissues join into organs, and organs into systems.', 'Each tissue has a task of its own.'],
  ['Exercises', '1. What moves water across a membrane?', '2. Why does a cell in pure water swell?', '3. Name a tissue of a leaf.'],
  ['4. What joins tissues into organs?', '5. Which side does water flow toward?', '6. What holds a plant cell from bursting?'],
];

// The page script of each screen, run in the window's page; `book` is the imported book there.
// The browsing pill's pages are drawn by the test, for a book of their own (the long book's copy),
// so that the long book's own pages are read from its file.
const reader = (layout, over = {}, id = 'longBook.id') => `(${readerInState})({ ...${JSON.stringify({ layout, state: 'Paused(Narration)', pages: 6, ...over })}, book: { id: ${id}, title: longBook.title } })`;
// Eight short sentences, the tutor's notes of a page; and a box's scroll come to rest (two frames alike).
const spokenScript = ['Osmosis moves water across a membrane.', 'Water flows toward more solute.', 'A cell in pure water swells.',
  'Its wall holds it from bursting.', 'Cells join into tissues.', 'Tissues join into organs and systems.', 'Each tissue has a task.', 'Leaves hold several tissues.'];
const scrollRest = (selector) => `new Promise((done) => {
  const pane = document.querySelector(${JSON.stringify(selector)});
  let last = null;
  const frame = () => {
    if (last === pane.scrollTop) done(true);
    else {
      last = pane.scrollTop;
      requestAnimationFrame(() => requestAnimationFrame(frame));
    }
  };
  frame();
})`;
const tutorScript = ['Osmosis moves water across a membrane.', 'Water flows toward more solute.', 'The heart pumps blood through the body.', 'Valves keep the blood flowing one way.'];

// The screens in the order they are visited, each reached from the one before as a learner
// reaches it. `roots` are the parts the screen shows; `book` audits the two-page book's pages.
const screens = [
  {
    name: 'the library, empty',
    reach: async () => {
      await run('(showWorkspace(), showLibraryTab(false), loadRecent())');
      await shows("recentBooksCache.length === 0 && !document.getElementById('workspace').classList.contains('hidden')", 'the empty library');
    },
    roots: ['.sidebar', '.main'],
  },
  {
    name: 'the "Name this book" dialog',
    reach: async () => {
      await backend.control('file_dialog', { path: writePdf(path.join(backend.home, `${longTitle}.pdf`), bookPages) });
      await click('#importButton');
      await shows(visible('#titleOverlay'), 'the naming dialog');
    },
    roots: ['#titleOverlay'],
  },
  {
    name: 'the contents chooser',
    reach: async () => {
      await click('#titleSkip');
      await shows(visible('#sectionOverlay'), 'the contents chooser');
    },
    leave: () => click('#cancelSection'),
    roots: ['#sectionOverlay'],
  },
  {
    name: 'the library, full, with the Continue card',
    reach: async () => {
      await shows("recentBooksCache.length === 1 && document.getElementById('sectionOverlay').classList.contains('hidden')", 'the imported book');
      await run(`(async () => {
        window.longBook = recentBooksCache[0];
        showLibraryRows([{ ...longBook, last_studied_at: '2026-03-01 08:00:00' }, ...${JSON.stringify(moreBooks)}]);
        activeStudyBook = longBook.id;
        activeStudyMode = 'plain';
        activeBookPageCount = longBook.page_count;
        activePage = 2;
        await renderContinue();
        return true;
      })()`);
    },
    roots: ['.sidebar', '.main'],
  },
  {
    name: 'the shelf grid',
    reach: async () => {
      await run('openShelfGrid(shelfData.shelves[0].id)');
      await shows(visible('#shelfGrid'), 'the shelf grid');
    },
    leave: () => click('#sgBack'),
    roots: ['.sidebar', '.main'],
  },
  {
    name: 'the search',
    reach: async () => {
      await click('#librarySearchToggle');
      await run("(() => { const input = document.getElementById('librarySearch'); input.value = 'Cells'; input.dispatchEvent(new Event('input', { bubbles: true })); return true; })()");
    },
    leave: () => run('clearLibrarySearch()'),
    roots: ['.sidebar', '.main'],
  },
  { name: 'the Continuing tab', reach: () => click('#continuingTab'), roots: ['.sidebar', '.main'] },
  { name: 'the Notes tab', reach: () => click('#notesTab'), roots: ['.sidebar', '.main'] },
  { name: 'History', reach: () => click('#historyTab'), roots: ['.sidebar', '.main'] },
  {
    name: 'the profile menu',
    reach: async () => {
      await click('#profileButton');
      await shows(visible('#profileMenu'), 'the profile menu');
    },
    roots: ['#profileMenu'],
  },
  {
    name: 'the spine\'s menu',
    reach: async () => {
      await click('#libraryTab');
      await run(`(() => {
        const spine = document.querySelector('#shelves .spine[data-book-id="' + longBook.id + '"]');
        const r = spine.getBoundingClientRect();
        spine.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: r.left + r.width / 2, clientY: r.top + 20 }));
        return true;
      })()`);
      await shows(visible('.pop-menu'), 'the spine\'s menu');
    },
    leave: () => run('(closeShelfPops(), true)'),
    roots: ['.pop-menu'],
  },
  {
    name: 'Settings, with the account',
    reach: async () => {
      await click('#settingsTab');
      await shows(visible('#settingsView'), 'Settings');
    },
    roots: ['.sidebar', '.main'],
  },
  {
    name: 'the update sheet, while the book plays with its reader closed',
    reach: async () => {
      await run(`(stopPolling(), activeStudyBook = longBook.id, activeStudyMode = 'plain', activePage = 2, showEvent({ State: 'Narrating' }), updatePlayerUi(), true)`);
      await shows(visible('#miniPlayer'), 'the mini player');
      backend.updates.offer({ version: '9.9.0', notes: '## What is new\n- Every screen fits the window.\n- The study plan closes with Escape.' });
      await click('#updCheckBtn');
      await shows(visible('#updateOverlay'), 'the update sheet');
    },
    leave: () => run("(closeUpdateSheet(), showEvent({ State: 'Idle' }), updatePlayerUi(), true)"),
    roots: ['#updateOverlay'],
    modal: true,
  },
  {
    name: 'the book detail',
    reach: async () => {
      await click('#libraryTab');
      await run('openBookDetail(findBook(longBook.id))');
      await shows("document.getElementById('detailOverlay').dataset.phase === 'open'", 'the open book');
    },
    roots: ['#detailOverlay'],
    // The way to begin shows as the book opens, whatever the title's length.
    whole: ['#resumeStudy'],
  },
  {
    name: 'the book\'s menu',
    reach: async () => {
      await click('#detailMore');
      await shows(visible('#detailMoreMenu'), 'the book\'s menu');
    },
    leave: async () => {
      await click('#detailMore');
      await run("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))");
      await shows("document.getElementById('detailOverlay').dataset.phase === 'hidden'", 'the book closed');
    },
    // A menu covers what lies under it, as the profile menu does; the open book is audited above.
    roots: ['#detailMoreMenu'],
  },
  {
    name: 'the library, back from the reader, while the book plays',
    reach: async () => {
      // The learner at the library's top opens the book from the Continue card (the book comes off
      // its shelf lower down) and studies it: the book is carried into the reader, which narrates.
      await run("(showLibraryTab(false), document.querySelector('#workspace > .main').scrollTop = 0, true)");
      await clickElement(backend, '.cc-actions .btn.ghost');
      await shows("document.getElementById('detailOverlay').dataset.phase === 'open'", 'the open book');
      await run(`(stopPolling(), activeStudyBook = longBook.id, activeStudyMode = 'plain', activePage = 2,
        zoomIntoBook(document.getElementById('tocWhole'), longBook.id, null, null), true)`);
      await shows("document.getElementById('detailOverlay').dataset.phase === 'zoom'", 'the book carried into the reader');
      await run("(showEvent({ State: 'Narrating' }), showReader(), true)");
      await shows(`${visible('#visualOverlay')} && document.getElementById('detailOverlay').dataset.phase === 'hidden'`, 'the reader');
      // Close: the book goes back to its shelf and the mini player stands for the reader.
      await clickElement(backend, '#closeVisual');
      await shows(`!${visible('#visualOverlay')} && document.getElementById('detailOverlay').dataset.phase === 'hidden' && ${visible('#miniPlayer')}`, 'the library with the mini player');
      // The library comes to rest where it goes back to.
      await shows(`(async () => {
        const column = document.querySelector('#workspace > .main');
        const frame = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
        for (let last = -1; ; await frame()) {
          if (column.scrollTop === last) return true;
          last = column.scrollTop;
        }
      })()`, 'the library at rest');
    },
    leave: () => run("(showEvent({ State: 'Idle' }), updatePlayerUi(), document.getElementById('toast').classList.remove('show'), true)"),
    roots: ['.sidebar', '.main', '#miniPlayer'],
    opensAt: ['#libraryPanelHeading'],
  },
  {
    name: 'the style sheet',
    reach: async () => {
      await run('(currentBook = longBook.id, startStudy(null, null), true)');
      await shows(visible('#modeOverlay'), 'the style sheet');
      // Drawn again with the book's languages, which its language choice waits for.
      await shows("document.querySelector('#modeOverlay .ml-select')?.disabled === false", 'the style sheet\'s language choice');
    },
    // Each control the focus goes to comes out from under the bar of buttons at the sheet's foot.
    check: callIn(focusSeenWhole, { card: '#modeOverlay .mode-wrap', foot: '.mode-actions' }),
    leave: async () => {
      // The learner scrolls the sheet down with the wheel before leaving it.
      const { x, y } = await restingCentre(backend, '#modeOverlay .mode-wrap');
      await xdotool(backend, 'mousemove', '--window', await windowId(backend), x, y);
      await xdotool(backend, 'click', '--repeat', '4', '--delay', '30', '5');
      // The pointer leaves, so that what lies under it once the sheet closes shows no tip.
      await xdotool(backend, 'mousemove', '--window', await windowId(backend), '1', '1');
      await shows("document.querySelector('#modeOverlay .mode-wrap').scrollTop > 0 || document.querySelector('#modeOverlay .mode-wrap').scrollHeight <= document.querySelector('#modeOverlay .mode-wrap').clientHeight", 'the sheet scrolled');
      await click('#closeMode');
    },
    roots: ['#modeOverlay'],
    opensAt: ['#modeHeading'],
  },
  {
    name: 'the style sheet, opened again',
    reach: async () => {
      await run('(currentBook = longBook.id, startStudy(null, null), true)');
      await shows(visible('#modeOverlay'), 'the style sheet');
    },
    leave: () => click('#closeMode'),
    roots: ['#modeOverlay'],
    opensAt: ['#modeHeading'],
  },
  {
    name: 'the study plan',
    reach: async () => {
      await run('openStudyPlanModal(findBook(longBook.id))');
      await shows(visible('#studyPlanOverlay'), 'the study plan');
    },
    leave: () => run("hideEl(document.getElementById('studyPlanOverlay'))"),
    roots: ['#studyPlanOverlay'],
  },
  // The reader's states come from the page's own event handling; the runtime's poll, which would
  // answer its real state (idle) instead, is stopped for them.
  ...['flat', 'book'].flatMap((layout) => {
    const at = (name, script, extra = {}) => ({
      name: `${name} (${layout === 'book' ? 'two-page' : 'flat'})`,
      reach: () => run(`(async () => (stopPolling(), ${reader(layout)}, await pagesGoTo(1), ${script || 'true'}, true))()`),
      roots: ['#visualOverlay'],
      book: layout === 'book',
      pageText: true,
      ...extra,
    });
    // The transcript holds the page's narration so far, the question and the answer.
    const transcript = `[...${JSON.stringify(spokenScript)}.map((text, si) => ({ k: 'n', key: 'n' + si, page: 1, si, text, at: Date.now() })),
      { k: 'q', key: 'q1', page: 1, text: 'How do chloroplasts store energy?', at: Date.now() }, { k: 'a', key: 'a1', page: 1, text: 'In sugar.', at: Date.now() }]`;
    // The foot's location line names the page and what is left of its chapter, as it does while
    // a chapter is studied.
    const afterQuestion = `(renderProgressTicks(1), setCc(true), showEvent({ State: 'Answering' }), showEvent({ AnswerChunk: 'Chloroplasts capture light and store it in sugar. '.repeat(8) }),
      notesLoad(longBook.id).transcript = ${transcript}, document.getElementById('transcriptFold').open = true, renderTranscript())`;
    // Under captions and the open transcript the page keeps lines of its own text, the answer reads
    // from its first line, the tab bar, the layout hint and the style's note keep to one row, the
    // foot's status whole and the transcript, kept at its end, shows whole lines.
    const underCaptions = { oneRow: ['.map-tabs', '#layoutHint', '#modeNote'], firstLine: ['#answerLog'], uncut: ['#activityText'], pageLines: 3, wholeLines: ['#transcriptLines'] };
    return [
      at('the reader'),
      at('the reader with captions and the transcript open, after a question', afterQuestion, underCaptions),
      // The same reader opened at another size, and the window then resized to this one: down from
      // the largest, or up from the smallest to the largest.
      {
        ...at('the reader with captions and the transcript open, after a question, then the window resized', '', underCaptions),
        reach: async ({ width, height }) => {
          const [fromWidth, fromHeight] = width >= 1400 ? [820, 620] : [1400, 900];
          await resizeWindow(backend, fromWidth, fromHeight);
          await run(`(async () => (stopPolling(), ${reader(layout)}, await pagesGoTo(1), ${afterQuestion}, true))()`);
          await resizeWindow(backend, width, height);
        },
      },
      {
        ...at('the paused pill, browsing away from the narrated page'),
        reach: async () => {
          await run(`(stopPolling(), ${reader(layout, { pages: 9 }, 'longBook.id + 1000')}, (${readerBrowsing})(longBook.id + 1000), true)`);
          await shows("pagesUi.shown === 6 && !document.getElementById('jumpPill').classList.contains('hidden')", 'the browsing pill');
        },
        readable: ['#visualSource'],
      },
      {
        ...at('the exercise sheet'),
        reach: async () => {
          await run(`(async () => (stopPolling(), ${reader(layout)}, await pagesGoTo(5), true))()`);
          await shows("!document.getElementById('pageExercises')?.classList.contains('hidden') && document.querySelector('#pageExercises .exercise-sheet')", 'the exercise sheet');
          await run("(document.querySelector('#pageExercises .exercise-sheet').open = true)");
        },
      },
      ...['notes', 'maps', 'brief'].map((tab) => at(`the notes panel's ${tab} tab`,
        `document.querySelector('.map-tab[data-tab="${tab}"]').click()`, { opensAt: ['.map-tabs', `.tab-body[data-body="${tab}"]`] })),
      at('the notes panel\'s maps tab, after a question', `(${afterQuestion}, document.querySelector('.map-tab[data-tab="maps"]').click())`,
        { opensAt: ['.map-tabs', '.tab-body[data-body="maps"]'] }),
      {
        ...at('the notes pane keeping the spoken note in view'),
        reach: async () => {
          // After a question, with captions and the transcript open under the book, the pane is short.
          // The notes drawn before go first, so that the page waits for these.
          await run(`(async () => (stopPolling(), ${reader(layout)}, ${afterQuestion}, document.querySelector('.map-tab[data-tab="notes"]').click(),
            ((list) => (list.replaceChildren(), delete list.dataset.ck, delete list.dataset.dk))(document.getElementById('pageNotes')),
            await (${showNotesPage})({ book: longBook.id, page: 1, sentences: ${JSON.stringify(spokenScript)} }), setVisualFollowing(true)))()`);
          // The tutor reaches the last sentence, the third of the last note; the pane scrolls to it.
          await run(`(activeSentenceIndex = 7, activeSentence = ${JSON.stringify(spokenScript[7])}, notesCapture(longBook.id, 1, 7, activeSentence), true)`);
          await shows("document.querySelector('#pageNotes > li.pn.is-current .pn-s.now')", 'the spoken sentence');
          await run(scrollRest('#mapPane'));
        },
        keepsInView: ['#mapPane'],
      },
      {
        // Captions off, the pane scrolled down to the spoken note of a long page of notes; the learner
        // asks, and the answer arrives in the question card at the pane's top. The pane brings it into
        // view, and the spoken note's follow, asked again for the same sentence, leaves it there.
        ...at('an answer arriving while the pane keeps the spoken note in view'),
        reach: async () => {
          await run(`(async () => (stopPolling(), ${reader(layout, { state: 'Narrating' })}, setCc(false), document.querySelector('.map-tab[data-tab="notes"]').click(),
            ((list) => (list.replaceChildren(), delete list.dataset.ck, delete list.dataset.dk))(document.getElementById('pageNotes')),
            await (${showNotesPage})({ book: longBook.id, page: 1, sentences: ${JSON.stringify(spokenScript)} }), setVisualFollowing(true)))()`);
          await run(`(activeSentenceIndex = 7, activeSentence = ${JSON.stringify(spokenScript[7])}, notesCapture(longBook.id, 1, 7, activeSentence), true)`);
          await run(scrollRest('#mapPane'));
          await run(`(showEvent({ State: 'Listening' }), showEvent({ TranscriptFinal: { text: 'Why does a cell in pure water swell?' } }), showEvent({ State: 'Answering' }),
            showEvent({ AnswerChunk: 'Water moves in toward the solute inside the cell. '.repeat(3) }), true)`);
          await run(scrollRest('#mapPane'));
          await run(`(showEvent({ State: 'Narrating' }), notesCapture(longBook.id, 1, 7, activeSentence), notesKeepInView(), true)`);
          await run(scrollRest('#mapPane'));
        },
        // The question goes with the screen: the next ones show none.
        leave: () => run("(visualQuestionText = '', visualAnswerText = '', renderVisualQuestion(), activeSentenceIndex = null, activeSentence = '', showEvent({ State: 'Paused(Narration)' }), true)"),
        opensAt: ['#visualAnswer'],
      },
      {
        ...at('a diagram card with all its labels'),
        reach: async () => {
          await run(`(async () => (stopPolling(), ${reader(layout)}, await pagesGoTo(1), await (${showNotesPage})({ book: longBook.id, page: 1, sentences: ${JSON.stringify(tutorScript)} })))()`);
          const heart = diagramEvent({ page: 1, question: 'The heart?', spec: { type: 'template', id: 'heart', highlight: [] } }).Diagram;
          await run(`showEvent({ Diagram: { ...${JSON.stringify(heart)}, book: longBook.id } })`);
          await shows("document.querySelector('#pageNotes > li.dg-template .dg-all')", 'the heart card');
          await click('#pageNotes > li.dg-template .dg-all');
        },
      },
      {
        // The learner clicks a passage of the left page: the sticky note editor opens on the notes
        // page, quoting it, and the pane scrolls to it.
        ...at('the note editor, opened from a passage'),
        reach: async () => {
          await run(`(async () => (stopPolling(), ${reader(layout)}, await pagesGoTo(1), document.querySelector('.map-tab[data-tab="notes"]').click(), await (${showNotesPage})({ book: longBook.id, page: 1, sentences: ${JSON.stringify(tutorScript)} })))()`);
          await click('#visualSource .source-passage');
          await shows(visible('#noteAdd'), 'the note editor');
          await run(atRest('#mapPane'));
        },
        leave: () => click('#noteAddCancel'),
        whole: ['#noteAdd'],
      },
      {
        // The learner begins a sticky note at another size and, typing it, resizes the window.
        ...at('a sticky note being typed, then the window resized'),
        reach: async ({ width, height }) => {
          const [fromWidth, fromHeight] = width >= 1400 ? [820, 620] : [1400, 900];
          await resizeWindow(backend, fromWidth, fromHeight);
          await run(`(async () => (stopPolling(), ${reader(layout)}, await pagesGoTo(1), document.querySelector('.map-tab[data-tab="notes"]').click(), await (${showNotesPage})({ book: longBook.id, page: 1, sentences: ${JSON.stringify(tutorScript)} })))()`);
          await click('#myNoteNew');
          await shows("document.activeElement?.id === 'noteAddInput'", 'the sticky note being typed');
          await run("(document.getElementById('noteAddInput').value = 'Osmosis needs a membrane', true)");
          await run(atRest('#mapPane'));
          await resizeWindow(backend, width, height);
        },
        leave: () => click('#noteAddCancel'),
        whole: ['#noteAdd'],
      },
    ];
  }),
  {
    name: 'the original page',
    reach: async () => {
      await run('viewOriginalPdf()');
      await shows("document.querySelector('#dgZoom img')?.complete", 'the original page');
    },
    leave: () => run("(document.querySelector('#dgZoom .dg-zoom-close, #dgZoom [aria-label^=\"Close\"]')?.click(), true)"),
    roots: ['#dgZoom'],
    // The page opens at its top, drawn large enough that its 12-point lines (on a page 612 points
    // wide) read at 13 px or more.
    opensAt: ['#dgZoom .dg-figure'],
    check: `(() => {
      const width = document.querySelector('#dgZoom img').getBoundingClientRect().width;
      const px = (12 * width) / 612;
      return px >= 13 ? [] : [\`the page's 12-point text shows \${px.toFixed(1)} px high (the page \${Math.round(width)} px wide)\`];
    })()`,
  },
  {
    name: 'a quiz',
    reach: () => run(`(async () => {
      hideEl(document.getElementById('visualOverlay'));
      visualOpen = false;
      await loadRecent();
      const q = await openQuestionQuiz(longBook.id, 1, 6);
      Object.assign(q, { format: 'multiple_choice', marking: 'standard', minutes: 0, count: 3, countMode: 'custom', continuous: false });
      q.items = ${JSON.stringify(quizQuestions(3))}.map((item) => ({ ...item, sourceBook: longBook.title, sourceBookId: longBook.id }));
      q.answers = [];
      q.index = 0;
      q.selected = null;
      renderQuestionQuizItem(q, false);
      return true;
    })()`),
    roots: ['.question-quiz-overlay'],
  },
  {
    name: 'the quiz result and review',
    reach: () => run('(async () => { const q = questionQuiz; Object.assign(q, { answers: [1, 0, null], index: 3 }); await finishQuestionQuiz(q, false); return true; })()'),
    leave: () => run('closeQuestionQuiz()'),
    roots: ['.question-quiz-overlay'],
  },
  {
    name: 'the chapter check',
    reach: async () => {
      await run(`onKnowledgeCheck({ book: longBook.id, start_page: 1, end_page: 2, next_page: 3, chapter: 'Chapter 1: Water and osmosis' })`);
      await shows("questionQuiz && questionQuiz.chapterCheck", 'the chapter check');
    },
    roots: ['.question-quiz-overlay'],
  },
  {
    name: 'the chapter check\'s result, every question skipped',
    reach: () => run(`(async () => {
      const q = questionQuiz;
      q.items = ${JSON.stringify(quizQuestions(5, { page: 1 }))}.map((item) => ({ ...item, sourceBook: longBook.title, sourceBookId: longBook.id }));
      Object.assign(q, { format: 'multiple_choice', answers: [null, null, null, null, null], index: 5 });
      await finishQuestionQuiz(q, false);
      return true;
    })()`),
    leave: () => run('closeQuestionQuiz()'),
    roots: ['.question-quiz-overlay'],
  },
  {
    name: 'interview practice',
    reach: async () => {
      await run('openInterview(findBook(longBook.id))');
      await shows(visible('.interview-overlay'), 'interview practice');
    },
    leave: () => run('closeInterview()'),
    roots: ['.interview-overlay'],
  },
  {
    name: 'the interview review',
    // A result as an interview saves it: its tally and the review of each question.
    reach: () => run(`showInterviewReview({ score: 72, at: '2026-03-01T10:00:00Z', bookTitle: longBook.title, difficulty: 'medium', answered: 1, skipped: 1, review: [
      { question: 'Explain how water crosses a cell membrane.', answer: 'By osmosis, toward more solute.', score: 72, feedback: 'Name the membrane proteins that help.' },
      { question: 'Why does a plant cell in pure water not burst?', skipped: true },
    ] }, longBook.id)`),
    leave: () => run("document.querySelectorAll('.interview-review-overlay').forEach((n) => n.remove())"),
    roots: ['.interview-review-overlay'],
    opensAt: ['.interview-review-overlay [aria-label="Close interview result"]'],
  },
  // Last, since they change the library: a second book connected to the long one as its add-on, and
  // the long book's saved place in its first chapter.
  {
    name: 'the open book of a primary, with its add-on shelf and saved place',
    reach: async () => {
      const file = writePdf(path.join(backend.home, 'Leaf Anatomy.pdf'), [['Chapter 1: Leaves', 'Leaves hold several tissues.'], ['Stomata let gases in and out.']]);
      await run(`(async () => {
        window.addOnBook = await invoke('import_document', { path: ${JSON.stringify(file)} });
        await invoke('set_related_study_books', { bookId: longBook.id, related: [addOnBook] });
        await invoke('set_position', { bookId: longBook.id, page: 2, sentenceIndex: 0, announce: null });
        await loadRecent();
        await refreshConnectedBooks();
        showLibraryTab(false);
        openBookDetail(findBook(longBook.id));
        return true;
      })()`);
      await shows(`document.getElementById('detailOverlay').dataset.phase === 'open' && document.querySelector('#detailOutline .tr-here')
        && (innerWidth < 1000 || document.querySelector('.addon-shelf .addon-spine'))`, 'the open primary');
    },
    leave: async () => {
      await run("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))");
      await shows("document.getElementById('detailOverlay').dataset.phase === 'hidden'", 'the book closed');
    },
    roots: ['#detailOverlay'],
    whole: ['#openBook'],
  },
  {
    name: 'the open book of an add-on, with its notice',
    reach: async () => {
      await run('openBookDetail(findBook(addOnBook))');
      await shows("document.getElementById('detailOverlay').dataset.phase === 'open' && document.querySelector('.addon-notice')", 'the open add-on');
    },
    roots: ['#detailOverlay'],
    whole: ['#openBook'],
  },
];

const auditAt = async (width, height) => {
  const findings = [];
  await resizeWindow(backend, width, height);
  for (const screen of screens) {
    try {
      if (process.env.AUDIT_TRACE) console.error(`${new Date().toISOString()} ${screen.name}`);
      await screen.reach({ width, height });
      const audit = callIn(layoutAudit, {
        roots: screen.roots, sideways: screen.sideways, pages: screen.book, pageText: screen.pageText, opensAt: screen.opensAt, whole: screen.whole,
        modal: screen.modal, keepsInView: screen.keepsInView, readable: screen.readable, oneRow: screen.oneRow, firstLine: screen.firstLine,
        uncut: screen.uncut, pageLines: screen.pageLines, wholeLines: screen.wholeLines,
      });
      const { found } = await inWindow(backend, settled(painted(`(() => { try { return ${audit}; } catch (err) { return { found: [\`the audit failed: \${err}\`] }; } })()`)));
      if (screen.check) found.push(...await inWindow(backend, settled(screen.check)));
      await keepShot(backend, `audit-${width}x${height}-${String(screens.indexOf(screen)).padStart(2, '0')}`);
      // A toast over the screen lies clear of the reader's row and foot, the mini player and the
      // top modal's controls.
      await inWindow(backend, callIn(holdToast, 'Would you like to practise the chapter exercises, or skip them?'));
      found.push(...await inWindow(backend, settled(callIn(toastOverBars))));
      findings.push(...found.map((f) => `${screen.name} at ${width}x${height}: ${f}`));
      await screen.leave?.();
    } catch (err) {
      findings.push(`${screen.name} at ${width}x${height}: not reached (${err.message.split('\n')[0]})`);
    }
  }
  return findings;
};

for (const [width, height] of sizes) {
  test(`in the window at ${width} x ${height}, every screen keeps its controls reachable, scrolls sideways only where meant to, and reads whole`, { skip: noDisplay }, async () => {
    assert.deepEqual(await auditAt(width, height), []);
  });
}
