// Printed exercises against the real back end: a PDF with exercise pages imported through the real
// import, its pages read by the page, tutor replies from the chat-completions stand-in, runtime
// events queued in the test runtime, and the calls read from the back end's log.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { expectScreenshot, startBackend } from './support/harness.mjs';
import { waitUntil } from './support/app.mjs';
import { openLibraryApp } from './support/library.mjs';
import { writePdf } from './support/pdf.mjs';
import { asIfStudying, callCount, callsSince } from './support/study.mjs';

let backend;
let app;
let book;

const pages = [
  ['Cells and their parts.', 'Exercises', '1. What is a cell?', '2. Name two organelles.'],
  ['Chapter 2 Tissues', '3. This line is not a question of the first exercise.'],
  ['Tissues in the body.', 'Review questions', '1. What is a tissue?', '2. Name a tissue of the heart.'],
  ['3. Where is muscle tissue found?', '4. What does blood carry?'],
];

before(async () => {
  backend = await startBackend();
  backend.chat.respond(() => ({ text: 'A cell is the <b>smallest</b> unit of life.' }));
  app = await openLibraryApp(backend);
  app.page.on('dialog', (dialog) => dialog.accept());
  const file = writePdf(path.join(backend.home, 'cells.pdf'), pages);
  book = await app.page.evaluate((f) => invoke('import_document', { path: f }), file);
  await app.page.evaluate(asIfStudying, { book, pages: 4, state: 'Idle', title: 'Cells' });
});

after(async () => {
  await app?.close();
  await backend?.stop();
});

const named = async (from, name) => (await callsSince(backend, from)).filter((c) => c.name === name).map((c) => c.args);
const hear = (text) => backend.control('queue_event', { event: { QuizTranscript: { text } } });

// Shows a page as the page turns do and waits for the sheet's look-up to settle.
async function showPage(page, number) {
  await app.page.evaluate(async (n) => {
    await pagesGoTo(n);
    await renderPageExercises();
  }, number);
  return app.page.evaluate(() => ({
    rows: [...document.querySelectorAll('#pageExercises .exercise-question')].map((r) => r.querySelector('summary').textContent),
    spread: exerciseNotesTab().classList.contains('exercise-spread'),
    shown: !document.getElementById('pageExercises').classList.contains('hidden'),
  }));
}

test('exercise pages: a heading gives its rows, later pages continue the numbers, a chapter heading ends them, a look-back finds the heading; fiction shows none', async () => {
  const cases = [
    { page: 1, rows: ['Question 1 · Answer', 'Question 2 · Answer'], spread: true },
    { page: 2, spread: false },
    { page: 3, rows: ['Question 1 · Answer', 'Question 2 · Answer', 'Question 3 · Answer', 'Question 4 · Answer'], spread: true },
    { page: 4, rows: ['Question 1 · Answer', 'Question 2 · Answer', 'Question 3 · Answer', 'Question 4 · Answer'], spread: true },
  ];
  for (const c of cases) {
    const seen = await showPage(app.page, c.page);
    // A page without questions of its own keeps the sheet hidden, whatever it holds.
    if (!c.rows) delete seen.rows;
    assert.deepEqual(seen, { ...(c.rows ? { rows: c.rows } : {}), spread: c.spread, shown: c.spread }, `page ${c.page}`);
    // The sheet holds the right page alone: the notes around it give way while it shows.
    const shown = await app.page.evaluate(() => ['notesHead', 'pageNotes', 'notesList', 'myNotes', 'noteAdd']
      .filter((id) => document.getElementById(id) && getComputedStyle(document.getElementById(id)).display !== 'none'));
    assert.deepEqual({ none: shown.length === 0, head: shown.includes('notesHead') }, { none: c.spread, head: !c.spread }, `notes around page ${c.page}: ${shown}`);
  }
  await app.page.evaluate((id) => setBookType(id, 'fiction', { user: true }), book);
  assert.deepEqual(await showPage(app.page, 1), { rows: [], spread: false, shown: false });
  await app.page.evaluate((id) => setBookType(id, 'study', { user: true }), book);
});

test('a page split over book parts shows the sheet from the part with the heading on, and only the rows of the shown part', async () => {
  const cases = [
    { page: 1, texts: [['Cells and their parts.'], ['Exercises', '1. What is a cell?', '2. Name two organelles.']], idx: 0, rows: [], spread: false },
    { page: 1, texts: [['Cells and their parts.', 'Exercises', '1. What is a cell?'], ['2. Name two organelles.']], idx: 0, rows: ['1'], spread: true },
    { page: 1, texts: [['Cells and their parts.', 'Exercises', '1. What is a cell?'], ['2. Name two organelles.']], idx: 1, rows: ['2'], spread: true },
    // No part holds the heading: the sheet shows with a question of the shown part.
    { page: 4, texts: [['3. Where is muscle tissue found?'], ['4. What does blood carry?']], idx: 1, rows: ['4'], spread: true },
    // A split of another page leaves the rows of this page as they are.
    { page: 1, sub: 3, texts: [['Cells'], ['Tissues']], idx: 1, rows: ['1', '2'], spread: true },
  ];
  for (const c of cases) {
    await showPage(app.page, c.page);
    const seen = await app.page.evaluate(({ page, sub, texts, idx }) => {
      const saved = readUi.sub;
      document.getElementById('visualOverlay').classList.add('book-mode');
      readUi.sub = { page: sub ?? page, idx, count: texts.length, texts: texts.map((t) => new Set(t)) };
      try {
        updateExerciseSpread(document.getElementById('pageExercises'), page);
        return {
          rows: [...document.querySelectorAll('#pageExercises .exercise-question:not(.hidden)')].map((r) => r.dataset.number),
          spread: exerciseNotesTab().classList.contains('exercise-spread'),
        };
      } finally {
        readUi.sub = saved;
        document.getElementById('visualOverlay').classList.remove('book-mode');
        updateExerciseSpread(document.getElementById('pageExercises'), page);
      }
    }, c);
    if (!c.spread) delete seen.rows;
    assert.deepEqual(seen, { ...(c.spread ? { rows: c.rows } : {}), spread: c.spread }, JSON.stringify(c));
  }
});

test('a number left at the end of a passage moves to the next one as a span; the passage markup stays', async () => {
  const repaired = await app.page.evaluate(() => {
    const pane = document.createElement('div');
    pane.innerHTML = '<p class="source-passage">Exercises</p><p class="source-passage">1. What is a <mark>cell</mark>? 4.</p>'
      + '<p class="source-passage">Name <em>two</em> organelles.</p><p class="source-passage">5.</p><p class="source-passage">What is &lt;b&gt;?</p>';
    const changed = normalizeExerciseNumbers(pane);
    return { changed, html: [...pane.children].map((p) => p.innerHTML), again: normalizeExerciseNumbers(pane) };
  });
  assert.deepEqual(repaired, {
    changed: true,
    html: ['Exercises', '1. What is a <mark>cell</mark>?', '<span class="exercise-number">4. </span>Name <em>two</em> organelles.',
      '<span class="exercise-number">5. </span>What is &lt;b&gt;?'],
    again: false,
  });
});

test('the exercise page drawn again, as a change of layout or captions draws it, keeps its numbers with their questions', async () => {
  await showPage(app.page, 1);
  const passages = () => app.page.evaluate(() => [...document.querySelectorAll('#visualSource .source-passage')].map((p) => p.textContent));
  const joined = await passages();
  assert.ok(joined.some((t) => /^1\. What is a cell\?$/.test(t)), `drawn first: ${JSON.stringify(joined)}`);
  // The reader draws the shown page from its sentences again; the sheet is not looked up again.
  await app.page.evaluate(() => renderBrowsePage(1, 'Cells and their parts. Exercises 1. What is a cell? 2. Name two organelles.'));
  assert.deepEqual(await passages(), joined);
});

test('a typed answer is stored and checked by the tutor; choosing to type stops a guided run; an empty recognition re-arms it', async () => {
  const { page } = app;
  await showPage(page, 1);
  await page.click('#pageExercises .exercise-question >> nth=0 >> summary');
  await page.click('#pageExercises .exercise-question >> nth=0 >> .exercise-by-type');
  await page.fill('#pageExercises .exercise-question >> nth=0 >> .exercise-answer', 'The <i>unit</i> of life');
  assert.equal(await page.evaluate((id) => localStorage.getItem(accountDataKey(`quillstead.exercise.${id}.1.1`)), book), 'The <i>unit</i> of life');
  const from = await callCount(backend);
  await page.click('#pageExercises .exercise-question >> nth=0 >> .exercise-check');
  await page.waitForFunction(() => document.querySelector('.exercise-check').textContent === 'Check my answer'
    && document.querySelector('.exercise-feedback').textContent !== 'Checking your answer against the book…');
  assert.deepEqual(await named(from, 'answer_exercise'), [{ bookId: book, page: 1, question: '1. What is a cell?', learnerAnswer: 'The <i>unit</i> of life' }]);
  const feedback = await page.$eval('#pageExercises .exercise-feedback', (f) => ({ text: f.textContent, markup: f.children.length }));
  assert.deepEqual(feedback, { text: 'A cell is the <b>smallest</b> unit of life.', markup: 0 });
  await page.evaluate(() => document.fonts.ready);
  await expectScreenshot(page, 'exercise-sheet', { mask: ['#visualStatus', '.reader-bottom', '#toast'] });

  await page.click('#pageExercises .exercise-guided-start');
  await page.waitForFunction(() => guidedExercise?.phase === 'awaiting');
  const before = await callCount(backend);
  await hear('');
  await page.waitForFunction(() => document.querySelector('.exercise-guided-status').textContent.startsWith('I didn’t catch that'));
  assert.equal(await page.evaluate(() => guidedExercise?.phase), 'awaiting');
  assert.deepEqual(await named(before, 'answer_exercise'), []);

  // A heard answer is checked, shown with what was said, and the run moves on once the feedback is spoken.
  const spoken = await callCount(backend);
  await hear('The smallest unit of life');
  await page.waitForFunction(() => guidedExercise?.index === 1 && guidedExercise.phase === 'awaiting');
  assert.deepEqual(await named(spoken, 'answer_exercise'), [{ bookId: book, page: 1, question: '1. What is a cell?', learnerAnswer: 'The smallest unit of life' }]);
  assert.equal(await page.evaluate(() => [...document.querySelectorAll('.exercise-question')[0].querySelectorAll('.exercise-feedback')].pop().textContent),
    'You said: The smallest unit of life\n\nA cell is the <b>smallest</b> unit of life.');

  // The run has unfolded question 2 and marked it as the one asked.
  assert.equal(await page.evaluate(() => document.querySelectorAll('.exercise-question')[1].matches('.is-active[open]')), true);
  await page.click('#pageExercises .exercise-question >> nth=1 >> .exercise-by-type');
  await page.waitForFunction(() => guidedExercise === null);
  assert.equal(await page.textContent('.exercise-guided-status'), 'Guided exercise stopped because you chose another answer option.');
  assert.equal(await page.textContent('.exercise-guided-start'), 'Start guided exercise again');
});

test('a guided run\'s hold button: "Recognizing answer…" once released, then "Hold to answer" and disabled through the check and the spoken feedback, held by the button or by the talk key', async () => {
  const { page } = app;
  const tutor = 'A cell is the <b>smallest</b> unit of life.';
  // Each check waits at the tutor until the test lets it through, so the button is read while the
  // answer is checked. The page shows the check before its request reaches the tutor.
  const gates = [];
  backend.chat.respond(() => ({ text: tutor, until: new Promise((resolve) => { gates.push(resolve); }) }));
  let letGo = 0;
  const letThrough = async () => {
    letGo += 1;
    await waitUntil(() => gates.length >= letGo, 'the check at the tutor');
    gates[letGo - 1]();
  };
  const mic = () => page.evaluate(() => {
    const button = document.querySelector('#pageExercises .exercise-guided-mic');
    return [button.textContent, button.disabled];
  });
  // Every look of the button from now on, a repeat left out.
  const watchMic = () => page.evaluate(() => {
    const button = document.querySelector('#pageExercises .exercise-guided-mic');
    window.micLooks = [];
    new MutationObserver(() => {
      const look = [button.textContent, button.disabled];
      const last = window.micLooks.at(-1);
      if (!last || last[0] !== look[0] || last[1] !== look[1]) window.micLooks.push(look);
    }).observe(button, { attributes: true, childList: true, characterData: true, subtree: true });
  });
  const quizInputOn = async (from) => waitUntil(async () => {
    const last = (await callsSince(backend, from)).filter((c) => c.name === 'set_quiz_input').pop();
    return last?.args.active === true && last.answered > 0;
  }, 'quiz input on');
  try {
    await showPage(page, 1);
    const started = await callCount(backend);
    await page.click('#pageExercises .exercise-guided-start');
    await page.waitForFunction(() => guidedExercise?.phase === 'awaiting');
    await quizInputOn(started);

    // Question 1 by the talk key, which the page never sees: the back end reports the listening, and
    // the heard answer ends the hold.
    await watchMic();
    await backend.control('hear', { text: 'The smallest unit of life' });
    await backend.control('key', { vk: 18, down: true });
    await page.waitForFunction(() => document.querySelector('#pageExercises .exercise-guided-mic').textContent === 'Listening… release to finish');
    await backend.control('key', { vk: 18, down: false });
    await page.waitForFunction(() => guidedExercise?.phase === 'checking');
    assert.deepEqual(await mic(), ['Hold to answer', true]);
    const checked = await callCount(backend);
    await letThrough();
    await page.waitForFunction(() => guidedExercise?.index === 1 && guidedExercise.phase === 'awaiting');
    assert.deepEqual(await page.evaluate(() => window.micLooks), [['Listening… release to finish', false], ['Hold to answer', true], ['Hold to answer', false]]);

    // Question 2 by the button, held until the back end has begun listening and told the page so.
    await quizInputOn(checked);
    await watchMic();
    await backend.control('hear', { text: 'Mitochondria and ribosomes' });
    const held = await callCount(backend);
    await page.locator('#pageExercises .exercise-guided-mic').hover();
    await page.mouse.down();
    // The press has been answered and a tick begun after it has brought the page its listening.
    await waitUntil(async () => {
      const calls = await callsSince(backend, held);
      const press = calls.find((c) => c.name === 'quiz_hold' && c.args.down === true && c.answered > 0);
      return Boolean(press) && calls.some((c) => c.name === 'runtime_tick' && c.called > press.answered && c.answered > 0);
    }, 'the press taken and the listening reported');
    await page.mouse.up();
    await page.waitForFunction(() => guidedExercise?.phase === 'checking');
    assert.deepEqual(await mic(), ['Hold to answer', true]);
    await letThrough();
    await page.waitForFunction(() => guidedExercise === null);
    assert.equal(await page.textContent('.exercise-guided-status'), 'You completed every question.');
    assert.deepEqual(await page.evaluate(() => window.micLooks),
      [['Listening… release to finish', false], ['Recognizing answer…', false], ['Hold to answer', true]]);
    assert.deepEqual((await named(started, 'answer_exercise')).map((a) => a.learnerAnswer), ['The smallest unit of life', 'Mitochondria and ribosomes']);
  } finally {
    backend.chat.respond(() => ({ text: tutor }));
    for (const open of gates) open();
    // The scripted transcriber keeps what it heard: later holds hear nothing again.
    await backend.control('hear', { text: '' });
  }
});

test('the focus goes with the guided run\'s buttons as they take each other\'s place: onto its status line as the run starts, never onto "Stop exercise", onto the start button as it is stopped or ends; ringed after a key', async () => {
  const { page } = app;
  // The focused control's own class, and whether it is drawn with its ring. Runs in the page.
  const focused = () => page.evaluate(() => {
    const node = document.activeElement;
    const name = [...node.classList].find((one) => one.startsWith('exercise-guided-')) ?? node.tagName;
    return getComputedStyle(node).outlineStyle === 'none' ? name : `${name}, ringed`;
  });
  await showPage(page, 1);
  // Started by the pointer, no ring; Enter there stops nothing.
  await page.click('#pageExercises .exercise-guided-start');
  await page.waitForFunction(() => guidedExercise?.phase === 'awaiting');
  assert.equal(await focused(), 'exercise-guided-status', 'started by the pointer');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => guidedExercise?.phase), 'awaiting', 'Enter on the status line');
  // Tab goes on to the run's controls; "Stop exercise", stopped by its key, draws the sheet again,
  // its new start button focused.
  for (const want of ['exercise-guided-mic', 'exercise-guided-skip', 'exercise-guided-stop']) {
    await page.keyboard.press('Tab');
    assert.equal(await focused(), `${want}, ringed`, 'Tab');
  }
  await page.evaluate(() => { window.testOldStart = document.querySelector('#pageExercises .exercise-guided-start'); });
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => guidedExercise === null && document.querySelector('#pageExercises .exercise-guided-start') !== window.testOldStart);
  assert.equal(await focused(), 'exercise-guided-start, ringed', 'stopped by its key');
  // Started again by its key, and ended by skipping its last question.
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => guidedExercise?.phase === 'awaiting');
  assert.equal(await focused(), 'exercise-guided-status, ringed', 'started by its key');
  await page.click('#pageExercises .exercise-guided-skip');
  await page.waitForFunction(() => guidedExercise?.index === 1 && guidedExercise.phase === 'awaiting');
  await page.click('#pageExercises .exercise-guided-skip');
  await page.waitForFunction(() => guidedExercise === null);
  assert.equal(await focused(), 'exercise-guided-start', 'ended');
});
test('an exercise offer asks once and sends the choice; a knowledge check opens a five-question quiz without its setup', async () => {
  const { page } = app;
  const from = await callCount(backend);
  await backend.control('queue_event', { event: { ExerciseOffer: { book, page: 1, next_page: 2 } } });
  await page.waitForSelector('#chapterExerciseOffer');
  assert.equal(await page.textContent('#chapterExerciseOffer h2'), 'Practise the chapter exercises?');
  await page.click('#chapterExerciseOffer button:has-text("Skip exercises")');
  await page.click('#chapterExerciseOffer button:has-text("Practise questions")');
  await waitUntil(async () => (await named(from, 'choose_chapter_exercise')).length === 2, 'both choices');
  assert.deepEqual(await named(from, 'choose_chapter_exercise'), [{ accept: false }, { accept: true }]);
  await backend.control('queue_event', { event: { ExerciseChoice: { book, page: 1, accept: false } } });
  await page.waitForFunction(() => !document.getElementById('chapterExerciseOffer'));
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'No later chapter was detected.');

  const check = await callCount(backend);
  await backend.control('queue_event', { event: { KnowledgeCheck: { book, start_page: 3, end_page: 4 } } });
  await waitUntil(async () => (await named(check, 'generate_quiz')).length > 0, 'the knowledge check quiz');
  const [asked] = await named(check, 'generate_quiz');
  assert.deepEqual([asked.bookId, asked.ranges, asked.questionCount], [book, [{ start: 3, end: 4 }], 5]);
  assert.equal(await page.evaluate(() => Boolean(questionQuiz?.chapterCheck) && questionQuiz.count), 5);
  await page.evaluate(() => closeQuestionQuiz());
});

test('a row answered by voice fills the box and is checked; the hold button starts before it stops; the tutor answers on request', async () => {
  const { page } = app;
  await showPage(page, 1);
  const row = '#pageExercises .exercise-question >> nth=1';
  await page.$eval('#pageExercises .exercise-question:nth-of-type(2)', (r) => { r.open = true; });
  await page.click(`${row} >> .exercise-by-voice`);
  const from = await callCount(backend);
  await page.click(`${row} >> .exercise-voice-start`);
  await page.waitForFunction(() => exerciseVoiceCapture !== null);
  assert.match(await page.textContent(`${row} >> .exercise-status`), /^Ready\. Hold .+ to answer, or hold the microphone button\.$/);
  await hear('Mitochondria and ribosomes');
  await waitUntil(async () => (await named(from, 'answer_exercise')).length === 1, 'the spoken answer checked');
  assert.deepEqual(await named(from, 'answer_exercise'), [{ bookId: book, page: 1, question: '2. Name two organelles.', learnerAnswer: 'Mitochondria and ribosomes' }]);
  assert.equal(await page.inputValue(`${row} >> .exercise-answer`), 'Mitochondria and ribosomes');

  const held = await callCount(backend);
  const mic = await page.locator(`${row} >> .exercise-mic`).boundingBox();
  await page.mouse.move(mic.x + mic.width / 2, mic.y + mic.height / 2);
  await page.mouse.down();
  await page.mouse.up();
  const hold = (c) => ['set_quiz_input', 'quiz_hold'].includes(c.name);
  await waitUntil(async () => (await callsSince(backend, held)).filter(hold).length === 3, 'press and release');
  assert.deepEqual((await callsSince(backend, held)).filter(hold).map((c) => [c.name, c.args]),
    [['set_quiz_input', { active: true }], ['quiz_hold', { down: true }], ['quiz_hold', { down: false }]]);

  const asked = await callCount(backend);
  await page.click(`${row} >> .exercise-tutor`);
  await page.waitForFunction(() => document.querySelectorAll('.exercise-question')[1].querySelector('.exercise-tutor').textContent === 'Tutor reads and answers');
  assert.deepEqual(await named(asked, 'answer_exercise'), [{ bookId: book, page: 1, question: '2. Name two organelles.', learnerAnswer: null }]);
  assert.equal(await page.evaluate(() => [...document.querySelectorAll('.exercise-question')[1].querySelectorAll(':scope > .exercise-content > .exercise-feedback')].pop().textContent),
    'A cell is the <b>smallest</b> unit of life.');
});

test('a listening report that reaches the page after the hold button was let go leaves the button recognizing', async () => {
  const { page } = app;
  await showPage(page, 1);
  const row = '#pageExercises .exercise-question >> nth=1';
  await page.$eval('#pageExercises .exercise-question:nth-of-type(2)', (r) => { r.open = true; });
  await page.click(`${row} >> .exercise-by-voice`);
  await page.click(`${row} >> .exercise-voice-start`);
  await page.waitForFunction(() => exerciseVoiceCapture !== null);
  // No tick runs from the press until after the release, as when the tick that carries the
  // back end's report of the listening is answered late: the report reaches the page after it.
  await page.evaluate(() => stopPolling());
  await page.waitForFunction(() => !pollInFlight);
  await page.evaluate(() => {
    const button = document.querySelectorAll('#pageExercises .exercise-question')[1].querySelector('.exercise-mic');
    window.micLooks = [];
    new MutationObserver(() => {
      if (window.micLooks.at(-1) !== button.textContent) window.micLooks.push(button.textContent);
    }).observe(button, { childList: true, characterData: true, subtree: true });
  });
  await backend.control('hear', { text: 'Nucleus and membrane' });
  const held = await callCount(backend);
  const answered = (down) => async () => (await callsSince(backend, held)).some((c) => c.name === 'quiz_hold' && c.args.down === down && c.answered > 0);
  try {
    await page.locator(`${row} >> .exercise-mic`).hover();
    await page.mouse.down();
    await waitUntil(answered(true), 'the press taken');
    await page.mouse.up();
    await waitUntil(answered(false), 'the release taken');
  } finally {
    await page.evaluate(() => { pollingTimer = setInterval(poll, 50); });
  }
  try {
    await page.waitForFunction(() => document.querySelectorAll('.exercise-question')[1].querySelector('.exercise-answer').value === 'Nucleus and membrane');
    assert.deepEqual(await page.evaluate(() => window.micLooks), ['Listening… release to finish', 'Recognizing answer…', 'Hold to answer']);
  } finally {
    await backend.control('hear', { text: '' });
  }
});

test('an accepted offer opens the exercise page and runs its questions; stopping drops the next chapter; skipping past the last moves to it', async () => {
  const { page } = app;
  const accept = async () => {
    await backend.control('queue_event', { event: { ExerciseChoice: { book, page: 1, next_page: 2, accept: true } } });
    await page.waitForFunction(() => guidedExercise?.phase === 'awaiting');
  };
  const skipAll = async () => {
    await page.click('#pageExercises .exercise-guided-skip');
    await page.waitForFunction(() => guidedExercise?.index === 1 && guidedExercise.phase === 'awaiting');
    await page.click('#pageExercises .exercise-guided-skip');
    await page.waitForFunction(() => guidedExercise === null);
  };
  await showPage(page, 2);
  await accept();
  assert.deepEqual(await page.evaluate(() => [pagesUi.shown, document.querySelector('.exercise-sheet').open, chapterExerciseNext?.page]), [1, true, 2]);
  await page.click('#pageExercises .exercise-guided-stop');
  await page.waitForFunction(() => guidedExercise === null);
  assert.deepEqual(await page.evaluate(() => [document.querySelector('.exercise-guided-status').textContent, chapterExerciseNext, exerciseVoiceCapture]),
    ['Guided exercise stopped. Your progress here is not submitted.', null, null]);

  // Without a next chapter the run ends on the sheet.
  await page.click('#pageExercises .exercise-guided-start');
  await page.waitForFunction(() => guidedExercise?.phase === 'awaiting');
  await skipAll();
  assert.deepEqual(await page.evaluate(() => [document.querySelector('.exercise-guided-status').textContent, document.querySelector('.exercise-guided-start').textContent]),
    ['You completed every question.', 'Run guided exercise again']);

  // Accepted with the reader closed (the offer over the library), the reader opens on the exercises.
  await page.evaluate(() => closeVisual());
  await accept();
  assert.deepEqual(await page.evaluate(() => [readerVisible(), pagesUi.shown, document.querySelector('.exercise-sheet').open]), [true, 1, true]);
  await page.click('#pageExercises .exercise-guided-stop');
  await page.waitForFunction(() => guidedExercise === null);

  // Accepted with the offer's own button pressed by Enter, its focus goes on, ringed, to the run's
  // status line, not to its Stop.
  await backend.control('queue_event', { event: { ExerciseOffer: { book, page: 1, next_page: 2 } } });
  await page.waitForFunction(() => document.activeElement?.textContent === 'Practise questions');
  await page.keyboard.press('Enter');
  await accept();
  assert.deepEqual(await page.evaluate(() => [document.activeElement.className, getComputedStyle(document.activeElement).outlineStyle]),
    ['exercise-guided-status', 'solid']);
  // Narration going on again (the pause key, Play) leaves the run: it stops, drops the next chapter
  // and says so, and the view follows narration back to its live page, the focus to the reader.
  assert.equal(await page.evaluate(() => {
    const status = document.querySelector('#pageExercises .exercise-guided-status');
    showEvent({ State: 'Narrating' });
    return status.textContent;
  }), 'Guided exercise stopped. Your progress here is not submitted.');
  await page.waitForFunction(() => guidedExercise === null && !pagesUi.browsing);
  assert.deepEqual(await page.evaluate(() => [chapterExerciseNext, isShown(document.getElementById('jumpPill')), document.activeElement.id]),
    [null, false, 'visualOverlay']);
  await page.evaluate(() => showEvent({ State: 'Paused(Narration)' }));

  const from = await callCount(backend);
  await accept();
  await skipAll();
  await waitUntil(async () => (await named(from, 'set_position')).length > 0, 'the move to the next chapter');
  const [moved] = await named(from, 'set_position');
  assert.equal(moved.page, 2);
  assert.match(moved.announce, /The exercises are complete\. Let’s continue to the next chapter\./);
  assert.deepEqual([await page.evaluate(() => chapterExerciseNext), await named(from, 'answer_exercise')], [null, []]);
});

