// The chapter start, the two-step style sheet, the quiz and the connected books in the real
// program's own window under Xvfb (WebKitGTK, not Chromium): each screen is drawn by the page's own
// code, must fit the window with its controls reachable, and the screen must show it. Scripts reach
// the window's page through the test build's window_eval control and report through the debug log.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startBackend, noDisplayReason } from './support/harness.mjs';
import { waitForDebugLine } from './support/app.mjs';
import { bookFitProblems, bookRow, openBookBoxes } from './support/library.mjs';
import { quizQuestions, writeNumberedBook } from './support/quiz.mjs';
import { inWindow, resizeWindow, screenShows, windowId, windowShows, windowStarted } from './support/window.mjs';

const noDisplay = await noDisplayReason();

// A point in a button's padding, left of its text, where the screen shows its background.
const padOf = (box) => ({ x: box.x - box.width / 2 + 7, y: box.y });
const dark = ([r, g, b]) => r < 90 && g < 90 && b < 90;

const cells = bookRow(4, { title: 'Cell Biology', category: 'Biology', page_count: 40 });
const novel = bookRow(5, { title: 'The Long Voyage', category: 'Fiction', page_count: 120 });
const [a, b, c] = [1, 2, 3].map((id) => bookRow(id, { title: `Book ${'ABC'[id - 1]}`, category: 'Biology' }));

// Lets the page's transitions end, so that boxes are measured where they come to rest.
const settledScript = "await Promise.all(document.getAnimations().map((x) => x.finished.catch(() => null)))";

// A box of the page as plain numbers, and whether it lies inside the window.
const boxOf = `(node) => {
  const r = node.getBoundingClientRect();
  return { x: r.left + r.width / 2, y: r.top + r.height / 2, width: Math.round(r.width), height: Math.round(r.height),
    inside: r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight };
}`;

test('in the window: the start chooser, the two-step style sheet, the quiz and the connected shelf', { skip: noDisplay }, async () => {
  const backend = await startBackend({ blankWindow: false });
  try {
    await waitForDebugLine(backend, 'app.js loaded');
    await windowStarted(backend);
    const id = await windowId(backend);

    // The start chooser over the open book's contents, its scrubber moved to the last page.
    const chooser = await inWindow(backend, `(async () => {
      const box = ${boxOf};
      showWorkspace();
      showLibraryTab(false);
      showLibraryRows([${JSON.stringify(cells)}]);
      await openBookDetail(findBook(4));
      drawContents(findBook(4), [{ kind: 'chapter', title: 'Cells', start_page: 1, end_page: 9 },
        { kind: 'chapter', title: 'Membranes', start_page: 10, end_page: 20 }], 14);
      openStartChooser(document.querySelectorAll('#detailOutline .toc-row')[1], currentBookInfo, 10, 20,
        { page: 14, sentence_index: 0, sentence_text: 'Water crosses the membrane.' });
      const scrub = document.querySelector('.sp-scrub');
      scrub.value = '20';
      scrub.dispatchEvent(new Event('input'));
      ${settledScript};
      const pop = document.querySelector('.start-pop');
      return { pop: box(pop), scrub: box(scrub), cont: box(pop.querySelector('.sp-cont')), go: box(pop.querySelector('.sp-go')),
        label: pop.querySelector('.sp-label').textContent, continue: pop.querySelector('.sp-cont-label').textContent };
    })()`);
    assert.deepEqual([chooser.label, chooser.continue], ['Near the end', 'Continue from p. 14']);
    for (const part of ['pop', 'scrub', 'cont', 'go']) assert.ok(chooser[part].inside, `${part} ${JSON.stringify(chooser[part])}`);
    assert.ok(chooser.scrub.height >= 8 && chooser.scrub.width >= 150, JSON.stringify(chooser.scrub));
    await screenShows(backend, id, [[padOf(chooser.cont), dark]], 'the dark Continue button');
    await inWindow(backend, '(closeStartChooser(false), dismissStage && dismissStage(), true)');

    // The style sheet of a story book: two story modes, the language and the format, and both
    // buttons within the window.
    const sheet = await inWindow(backend, `(async () => {
      const box = ${boxOf};
      setBookType(5, 'fiction');
      showLibraryRows([${JSON.stringify(novel)}]);
      currentBook = 5;
      await startStudy(null, null);
      ${settledScript};
      const choices = [...document.querySelectorAll('#modalChoices .mode-choice')];
      return { modes: choices.map((n) => n.querySelector('strong').textContent), choices: choices.map(box),
        format: document.querySelector('#modalChoices .mode-format').textContent,
        language: box(document.querySelector('#modalChoices .ml-select')),
        apply: box(document.getElementById('modeApplyContinue')), notNow: box(document.getElementById('closeMode')) };
    })()`);
    assert.deepEqual(sheet.modes, ['Storytelling mode · Recommended', 'Page by page']);
    assert.equal(sheet.format, 'Format: Story / Novel · Switch to Study modes');
    for (const [name, part] of Object.entries({ apply: sheet.apply, notNow: sheet.notNow, first: sheet.choices[0] })) {
      assert.ok(part.inside, `${name} ${JSON.stringify(part)}`);
    }
    assert.ok(sheet.language.width > 0 && sheet.language.height > 0);
    await screenShows(backend, id, [[padOf(sheet.apply), dark]], 'the dark "Apply and continue"');
    await inWindow(backend, "(document.getElementById('closeMode').click(), true)");

    // The quiz setup keeps its start button reachable by scrolling inside the panel; a result
    // shows its score bar a third filled.
    const setup = await inWindow(backend, `(async () => {
      const box = ${boxOf};
      showLibraryRows([${JSON.stringify(cells)}]);
      await openQuestionQuiz(4, 1, 40);
      const panel = document.querySelector('.question-quiz');
      const start = panel.querySelector('.qz-start');
      ${settledScript};
      start.scrollIntoView({ block: 'nearest' });
      return { panel: box(panel), start: box(start), scrolls: panel.scrollHeight > panel.clientHeight, text: start.textContent };
    })()`);
    assert.ok(setup.panel.inside, JSON.stringify(setup.panel));
    assert.ok(setup.start.inside, JSON.stringify(setup.start));
    assert.equal(setup.text, 'Start quiz');
    const result = await inWindow(backend, `(async () => {
      const box = ${boxOf};
      const q = questionQuiz;
      Object.assign(q, { format: 'multiple_choice', marking: 'neet', count: 3, countMode: 'custom', items: ${JSON.stringify(quizQuestions(3))}, answers: [1, 0, null], index: 3 });
      await finishQuestionQuiz(q, false);
      const panel = document.querySelector('.question-quiz');
      panel.scrollTop = 0;
      const bar = panel.querySelector('.quiz-score-bar');
      const fill = bar.firstElementChild;
      return { title: panel.querySelector('.qz-title').textContent, marks: panel.querySelector('.qz-marks-line').textContent,
        bar: box(bar), fill: box(fill), panel: box(panel) };
    })()`);
    assert.equal(result.title, 'Your score: 33 / 100');
    assert.equal(result.marks, 'Practice marks: 3 / 12.00 · correct 4, incorrect -1, unanswered 0');
    assert.ok(result.panel.inside && result.bar.inside, JSON.stringify(result));
    assert.ok(Math.abs(result.fill.width / result.bar.width - 0.33) < 0.02, JSON.stringify(result));
    // The filled third is the accent colour on screen, the rest is not.
    const barLeft = result.bar.x - result.bar.width / 2;
    const accent = ([r, g, bl]) => r > 150 && r > g + 40 && g > bl;
    await screenShows(backend, id, [[{ x: barLeft + result.fill.width / 2, y: result.bar.y }, accent]], 'the filled part of the score bar');
    await screenShows(backend, id, [[{ x: barLeft + result.bar.width * 0.8, y: result.bar.y }, (colour) => !accent(colour)]], 'the empty part of the score bar');
    await inWindow(backend, '(closeQuestionQuiz(), true)');

    // A, B, C with A primary of C: the shelf reads A, C, B with one bracket over A and C.
    const shelf = await inWindow(backend, `(() => {
      const box = ${boxOf};
      const rows = ${JSON.stringify([a, b, c])};
      showWorkspace();
      showLibraryTab(false);
      recentBooksCache = rows;
      connectedBooks = new Map([['1', [3]], ['2', []], ['3', []]]);
      showLibraryRows(rows);
      const spines = [...document.querySelectorAll('#shelves .su-row .spine')];
      const marker = document.querySelector('#shelves .su-row .shelf-connection');
      return { order: spines.map((s) => s.querySelector('.sp-title').textContent), spines: spines.map(box),
        marker: marker && box(marker), primary: marker && box(marker.querySelector('.shelf-connection-primary')),
        markers: document.querySelectorAll('#shelves .su-row .shelf-connection').length };
    })()`);
    assert.deepEqual(shelf.order, ['Book A', 'Book C', 'Book B']);
    assert.equal(shelf.markers, 1);
    assert.ok(shelf.marker.inside && shelf.primary.inside, JSON.stringify(shelf));
    const left = shelf.marker.x - shelf.marker.width / 2;
    assert.ok(Math.abs(left - shelf.spines[0].x) <= 1 && Math.abs(left + shelf.marker.width - shelf.spines[1].x) <= 1, JSON.stringify(shelf));
    assert.ok(Math.abs(shelf.primary.x - shelf.spines[0].x) <= shelf.primary.width, JSON.stringify(shelf));
  } finally {
    await backend.stop();
  }
});

test('in the window: an open primary fits beside its add-on shelf at 1080 x 760, and without it at 820 x 620', { skip: noDisplay }, async () => {
  const backend = await startBackend({ blankWindow: false });
  try {
    await waitForDebugLine(backend, 'app.js loaded');
    await windowStarted(backend);
    await windowShows(backend, 'runtimeReady', true, { what: 'the started runtime' });
    const ids = [];
    for (const name of ['Primary Biology', 'Add-on Biology']) {
      ids.push(await inWindow(backend, `invoke('import_document', { path: ${JSON.stringify(writeNumberedBook(backend, name, 6))} })`));
    }
    await inWindow(backend, `(async () => {
      await invoke('set_related_study_books', { bookId: ${ids[0]}, related: [${ids[1]}] });
      showWorkspace();
      showLibraryTab(false);
      await loadRecent();
      window.__animSlow = 0.2;
      return true;
    })()`);
    await windowShows(backend, `connectedBooks.get('${ids[0]}')?.length === 1`, true, { what: 'the connection' });
    // Opened as a learner opens it, from its spine; measured once every movement has ended.
    const openedBoxes = async () => {
      await inWindow(backend, `(document.querySelector('#libraryPane .spine[data-book-id="${ids[0]}"]').click(), true)`);
      await windowShows(backend, `bs.phase === 'open' && document.getAnimations().every((a) => a.playState !== 'running')`, true, { what: 'the open book at rest' });
      return inWindow(backend, `(${openBookBoxes})()`);
    };
    const closed = () => inWindow(backend, `(closeOpenBook(), true)`).then(() => windowShows(backend, `bs.phase`, 'hidden'));
    const wide = await openedBoxes();
    assert.deepEqual(wide.window, [1080, 760]);
    assert.deepEqual(bookFitProblems(wide, { shelf: true }), []);
    await closed();

    await resizeWindow(backend, 820, 620);
    const small = await openedBoxes();
    assert.deepEqual(bookFitProblems(small, { shelf: false }), []);
  } finally {
    await backend.stop();
  }
});
