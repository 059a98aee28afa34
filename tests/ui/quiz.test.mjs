// The quiz: its setup and batches, answers by click and by voice, the time limit, finishing with
// scores and practice marks, the result screen with the comparable best, and the results in the
// study history. Without the study runtime the questions are put in place as a prepared batch
// would leave them, and the calls the page makes are read from the back end's log; the whole road
// with questions and grades from the chat-completions stand-in waits for the runtime.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { expectScreenshot, startBackend } from './support/harness.mjs';
import { openApp, waitsForRuntime, waitUntil } from './support/app.mjs';
import { bookRow, openLibraryApp } from './support/library.mjs';
import { callsSince, callCount } from './support/study.mjs';
import { importFile, quizAt, quizQuestions, quizView, scriptQuizModel, showLibrary, writeNumberedBook } from './support/quiz.mjs';

let backend;

before(async () => {
  backend = await startBackend();
});

after(async () => {
  await backend?.stop();
});

const cells = bookRow(4, { title: 'Cell Biology', category: 'Biology', page_count: 40 });
const plants = bookRow(6, { title: 'Plant Physiology', category: 'Biology', page_count: 40 });
const refusalOf = (page, name, args) => page.evaluate(([n, a]) => invoke(n, a).then(() => null, errorText), [name, args]);
const generateCalls = async (from) => (await callsSince(backend, from)).filter((c) => c.name === 'generate_quiz').map((c) => c.args);

async function quizPage() {
  const app = await openLibraryApp(backend);
  await app.page.evaluate(showLibrary, [cells, plants]);
  return app;
}

test('a fixed-length quiz of 15 asks for 10 questions and then 5; its first batch failing shows the back end\'s text', async () => {
  const { page, close } = await quizPage();
  try {
    await page.evaluate(quizAt, { book: 4 });
    const setup = await page.evaluate(quizView);
    assert.deepEqual([setup.eyebrow, setup.title], ['QUIZ · ENTIRE BOOK', 'Cell Biology']);
    await page.selectOption('.question-quiz select.qz-select >> nth=2', 'custom');
    await page.fill('.question-quiz .qz-number >> nth=0', '15');
    const refusal = await refusalOf(page, 'generate_quiz', { bookId: 4, ranges: [{ start: 1, end: 40 }], difficulty: 'medium', questionCount: 1, choiceCount: 4,
      questionFormat: 'open', previousQuestions: [], studyGoal: '', studyLevel: '', studyInstitution: '' });
    const from = await callCount(backend);
    await page.click('.question-quiz .qz-start');
    await page.waitForFunction(() => questionQuiz && !questionQuiz.loading && document.querySelector('.question-quiz-error'));
    assert.equal((await page.evaluate(quizView)).error, refusal);
    assert.deepEqual(await generateCalls(from), [{
      bookId: 4, ranges: [{ start: 1, end: 40 }], difficulty: 'medium', questionCount: 10, choiceCount: 4, questionFormat: 'open',
      studyGoal: '', studyLevel: '', studyInstitution: '', previousQuestions: [],
    }]);
    // With the first ten prepared, the next batch asks for the five left, not repeating them.
    const next = await callCount(backend);
    await page.evaluate(async (items) => {
      questionQuiz.items = items;
      await fetchQuestionQuizBatch(questionQuiz).catch(() => {});
    }, quizQuestions(10));
    const second = await generateCalls(next);
    assert.deepEqual(second.map((a) => a.questionCount), [5]);
    assert.deepEqual(second[0].previousQuestions, quizQuestions(10).map((q) => q.question));
  } finally {
    await close();
  }
});

test('two books with the first preferred share the first batch 7 and 3; the goal fields make the study goal', async () => {
  const { page, close } = await quizPage();
  try {
    await page.evaluate(quizAt, { book: 4 });
    await page.fill('.question-quiz .qz-text >> nth=0', 'NEET');
    await page.fill('.question-quiz .qz-text >> nth=1', 'Grade 12');
    await page.fill('.question-quiz .qz-text >> nth=3', 'India');
    await page.click('.question-quiz .qz-add');
    await page.waitForSelector('.quiz-books .qb-book');
    await page.click('.quiz-books button:has-text("Select all books")');
    await page.click('.quiz-books button:has-text("Use selection")');
    assert.deepEqual([(await page.evaluate(quizView)).eyebrow, await page.evaluate(() => document.querySelector('.qz-sources').textContent)],
      ['QUIZ · 2 SELECTED BOOK(S)', 'Cell Biology: pages 1–40 · Plant Physiology: pages 1–40']);
    await page.selectOption('.question-quiz .qz-options select >> nth=0', '4');
    const from = await callCount(backend);
    await page.click('.question-quiz .qz-start');
    await page.waitForFunction(() => questionQuiz && !questionQuiz.loading);
    const calls = await generateCalls(from);
    assert.deepEqual(calls.map((a) => [a.bookId, a.questionCount]).sort(), [[4, 7], [6, 3]]);
    assert.deepEqual(calls.map((a) => [a.studyGoal, a.studyLevel]), [['Exam or subject: NEET | Region: India', 'Grade 12'], ['Exam or subject: NEET | Region: India', 'Grade 12']]);
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('quillstead.quiz-goal'))),
      { goal: 'NEET', level: 'Grade 12', outcome: '', region: 'India', institution: '' });
  } finally {
    await close();
  }
});

test('the setup refuses a count, a time limit or marks it cannot use, and NEET-style marking sets four choices', async () => {
  const { page, close } = await quizPage();
  try {
    await page.evaluate(quizAt, { book: 4 });
    const cases = [
      { name: 'no questions', set: { countMode: 'custom', count: '0' }, error: 'Enter a positive whole number of questions.' },
      { name: 'a fraction of a question', set: { countMode: 'custom', count: '2.5' }, error: 'Enter a positive whole number of questions.' },
      { name: 'a time limit past six hours', set: { countMode: 'custom', count: '5', minutes: '361' }, error: 'Enter a whole number of minutes from 0 to 360.' },
      { name: 'marks past 100', set: { minutes: '0', marking: 'custom', markWrong: '-101' }, error: 'Enter marks between −100 and 100 for each outcome.' },
      { name: 'chapters chosen but none ticked', set: { markWrong: '-1', scope: 'chapters' }, error: null, disabled: true },
    ];
    const from = await callCount(backend);
    for (const c of cases) {
      const view = await page.evaluate((set) => {
        Object.assign(questionQuiz, set);
        renderQuestionQuizSetup(questionQuiz);
        const start = document.querySelector('.qz-start');
        if (!start.disabled) start.click();
        return { error: document.querySelector('.question-quiz-error')?.textContent ?? null, disabled: start.disabled };
      }, c.set);
      assert.deepEqual(view, { error: c.error, disabled: Boolean(c.disabled) }, c.name);
    }
    assert.deepEqual(await generateCalls(from), []);
    await page.evaluate(() => Object.assign(questionQuiz, { scope: 'all', marking: 'standard', format: 'open', choiceCount: 2 }));
    await page.evaluate(() => renderQuestionQuizSetup(questionQuiz));
    await page.selectOption('.question-quiz .qz-options select >> nth=1', 'neet');
    assert.deepEqual(await page.evaluate(() => [questionQuiz.format, questionQuiz.choiceCount, questionQuiz.markCorrect, questionQuiz.markWrong, questionQuiz.markSkipped,
      [...document.querySelectorAll('.qz-marks input')].map((i) => i.value)]), ['multiple_choice', 4, 4, -1, 0, ['4', '-1', '0']]);
  } finally {
    await close();
  }
});

// Each case: the question's choices and format, what was heard, then the answer recorded (a choice
// index) or the heard line shown with the question still open.
const spokenCases = [
  { name: 'option B', heard: 'option B', answer: 1 },
  { name: 'the second one', heard: 'I think the second one', answer: 1 },
  { name: 'two', heard: 'two', answer: 1 },
  { name: 'a separate letter anywhere', heard: 'it must be d', answer: 3 },
  { name: 'the words of a choice', heard: 'Diffusion.', answer: 2 },
  { name: 'most words shared with a choice', heard: 'water moving by osmosis I believe', answer: 1 },
  { name: 'true on localised choices', choices: ['Vrai', 'Faux'], format: 'true_false', heard: 'true', answer: 0 },
  { name: 'false names the false choice', choices: ['False', 'True'], format: 'true_false', heard: "no, that's wrong", answer: 0 },
  { name: 'repeat the question', heard: 'Could you repeat the question?', answer: undefined,
    line: 'Question repeated. Your answer has not been submitted. Answer when ready, or use Skip; explanations appear in the review.', spoken: true },
  { name: 'I don\'t know', heard: "I don't know.", answer: undefined,
    line: 'Question repeated. Your answer has not been submitted. Answer when ready, or use Skip; explanations appear in the review.', spoken: true },
  { name: 'no match', heard: 'purple <i>elephants</i>', answer: undefined,
    line: 'Heard: "purple <i>elephants</i>". Could not match an option. Tap your choice or hold to try again.' },
  { name: 'nothing heard', heard: '   ', answer: undefined, line: 'No answer was heard. Hold the key and try again, or tap a choice.' },
];

test('spoken answers select the choice they name; a request to repeat records nothing; anything else is shown as heard', async () => {
  const { page, close } = await quizPage();
  try {
    for (const c of spokenCases) {
      const choices = c.choices || ['Mitosis', 'Osmosis', 'Diffusion', 'Respiration'];
      await page.evaluate(quizAt, { book: 4, items: quizQuestions(1, { choices }), format: c.format || 'multiple_choice' });
      await page.evaluate(() => { questionQuiz.speak = true; });
      const from = await callCount(backend);
      await page.evaluate((text) => showEvent({ QuizTranscript: { text } }), c.heard);
      if (c.answer !== undefined) {
        await page.waitForFunction(() => questionQuiz.answers.length > 0);
        assert.deepEqual(await page.evaluate(() => questionQuiz.answers), [c.answer], c.name);
      } else {
        const view = await page.evaluate(quizView);
        assert.deepEqual([view.answers, view.index, view.heard, view.question], [[], 0, c.line,
          'Question 1: which process moves water across a membrane?'], c.name);
        if (c.spoken) await waitUntil(async () => (await callsSince(backend, from)).some((x) => x.name === 'quiz_speech'), 'the repeated question');
        const speech = (await callsSince(backend, from)).filter((x) => x.name === 'quiz_speech').map((x) => x.args.text);
        assert.deepEqual(speech, c.spoken ? ['Question 1: which process moves water across a membrane?'] : [], c.name);
      }
      await page.evaluate(() => closeQuestionQuiz());
    }
    // Listening shows on the talk button; an input error is the heard line.
    await page.evaluate(quizAt, { book: 4, items: quizQuestions(1) });
    await page.evaluate(() => showEvent('QuizListening'));
    assert.equal(await page.evaluate(() => document.querySelector('.question-quiz-talk').textContent), 'Listening… release to answer');
    await page.evaluate(() => showEvent({ QuizInputError: 'The microphone is not available.' }));
    assert.deepEqual([(await page.evaluate(quizView)).heard, await page.evaluate(() => document.querySelector('.question-quiz-talk').textContent)],
      ['The microphone is not available.', 'Hold to answer · Alt']);
  } finally {
    await close();
  }
});

test('a question is spoken with its options; clicks select, Back returns to the earlier choice, Skip records nothing', async () => {
  const { page, close } = await quizPage();
  try {
    await page.evaluate(quizAt, { book: 4, items: quizQuestions(3) });
    const from = await callCount(backend);
    await page.evaluate(() => {
      questionQuiz.speak = true;
      renderQuestionQuizItem(questionQuiz, true);
    });
    await waitUntil(async () => (await callsSince(backend, from)).some((x) => x.name === 'quiz_speech'), 'the spoken question');
    const spoken = (await callsSince(backend, from)).filter((x) => x.name === 'quiz_speech').map((x) => x.args);
    assert.deepEqual(spoken, [{ text: 'Question 1: which process moves water across a membrane? Option A. Mitosis. Option B. Osmosis. Option C. Diffusion. Option D. Respiration.',
      speechId: await page.evaluate(() => quizSpeechCount) }]);
    const first = await page.evaluate(quizView);
    assert.deepEqual([first.title, first.choices, first.buttons.slice(-2)], ['Question 1 of 3',
      ['A. Mitosis', 'B. Osmosis', 'C. Diffusion', 'D. Respiration'], ['Skip', 'Next']]);
    await page.click('.qz-choice:has-text("C. Diffusion")');
    assert.equal((await page.evaluate(quizView)).selected, 2);
    await page.click('.qz-next');
    await page.waitForFunction(() => questionQuiz.index === 1);
    await page.click('.qz-foot button:text-is("Skip")');
    await page.waitForFunction(() => questionQuiz.index === 2);
    const third = await page.evaluate(quizView);
    assert.deepEqual([third.title, third.buttons.slice(-3)], ['Question 3 of 3', ['Back', 'Skip', 'Finish quiz']]);
    await page.click('.qz-foot button:text-is("Back")');
    await page.click('.qz-foot button:text-is("Back")');
    const back = await page.evaluate(quizView);
    assert.deepEqual([back.index, back.selected, back.answers], [0, 2, [2, null]]);
  } finally {
    await close();
  }
});

test('the next question is spoken only after the stop of the one before has been answered', async () => {
  const { page, close } = await quizPage();
  try {
    await page.evaluate(quizAt, { book: 4, items: quizQuestions(3) });
    const opened = await callCount(backend);
    await page.evaluate(() => {
      questionQuiz.speak = true;
      renderQuestionQuizItem(questionQuiz, true);
    });
    // The first question's speech reaches the back end before the calls below are counted: on a busy
    // machine it could arrive after, and be taken for the second question's.
    await waitUntil(async () => (await callsSince(backend, opened)).some((x) => x.name === 'quiz_speech'), 'the first question spoken');
    await page.click('.qz-choice:has-text("B. Osmosis")');
    // A slow stop: sent first, answered last, it would silence the second question.
    await backend.control('delay_reply', { command: 'stop_quiz_speech', ms: 400 });
    const from = await callCount(backend);
    await page.click('.qz-next');
    await waitUntil(async () => (await callsSince(backend, from)).some((x) => x.name === 'quiz_speech'), 'the second question spoken');
    const calls = await callsSince(backend, from);
    const stop = calls.find((x) => x.name === 'stop_quiz_speech');
    const speech = calls.find((x) => x.name === 'quiz_speech');
    assert.match(speech.args.text, /^Question 2/);
    assert.ok(stop.answered > 0 && speech.called > stop.answered, JSON.stringify([stop, speech]));
  } finally {
    await close();
  }
});

test('with a time limit the line counts down on the page clock; time running out counts questions never prepared as unanswered', async () => {
  const { page, close } = await quizPage();
  try {
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    await page.evaluate(quizAt, { book: 4, items: quizQuestions(10), count: 20, minutes: 1 });
    assert.equal((await page.evaluate(quizView)).time, 'Time left: 1:00');
    await page.clock.runFor(1000);
    assert.equal((await page.evaluate(quizView)).time, 'Time left: 0:59');
    await page.click('.qz-choice:has-text("B. Osmosis")');
    await page.click('.qz-next');
    await page.waitForFunction(() => questionQuiz.index === 1);
    await page.clock.runFor(59000);
    await page.waitForFunction(() => questionQuiz && questionQuiz.finished);
    const view = await page.evaluate(quizView);
    assert.equal(view.title, 'Your score: 5 / 100');
    assert.equal(view.tally, '1 correct · 0 incorrect · 19 unanswered · 20 questions · medium difficulty');
    assert.ok(view.notes.includes('Time is up. Review your answers and explanations below.'), view.notes.join(' | '));
    assert.ok(view.notes.includes('10 questions were not prepared before time ran out and count as unanswered.'), view.notes.join(' | '));
    assert.equal(view.review.length, 10);
  } finally {
    await close();
  }
});

test('NEET-style marking with 3 right, 1 wrong and 1 skipped of 5 gives 11 of 20 practice marks', async () => {
  const { page, close } = await quizPage();
  try {
    await page.evaluate(quizAt, { book: 4, items: quizQuestions(5), marking: 'neet' });
    for (const pick of ['B. Osmosis', 'B. Osmosis', 'A. Mitosis', 'B. Osmosis', null]) {
      const index = await page.evaluate(() => questionQuiz.index);
      if (pick) {
        await page.click(`.qz-choice:has-text("${pick}")`);
        await page.click('.qz-next');
      } else {
        await page.click('.qz-foot button:text-is("Skip")');
      }
      await page.waitForFunction((i) => questionQuiz.index > i || questionQuiz.finished, index);
    }
    await page.waitForFunction(() => questionQuiz.finished);
    const view = await page.evaluate(quizView);
    assert.deepEqual([view.title, view.tally, view.marks], ['Your score: 60 / 100',
      '3 correct · 1 incorrect · 1 unanswered · 5 questions · medium difficulty',
      'Practice marks: 11 / 20.00 · correct 4, incorrect -1, unanswered 0']);
    assert.deepEqual(view.review.map((item) => item.slice(1, 4)), [
      ['Correct', 'Your answer: Osmosis', 'Correct answer: Osmosis'],
      ['Correct', 'Your answer: Osmosis', 'Correct answer: Osmosis'],
      ['Incorrect', 'Your answer: Mitosis', 'Correct answer: Osmosis'],
      ['Correct', 'Your answer: Osmosis', 'Correct answer: Osmosis'],
      ['Unanswered', 'Skipped', 'Correct answer: Osmosis'],
    ]);
    const saved = await page.evaluate(() => JSON.parse(localStorage.getItem('quillstead.quiz-history.4'))[0]);
    assert.deepEqual([saved.marks, saved.marking, saved.score, saved.total, saved.correct, saved.wrong, saved.skipped, saved.scopeLabel],
      [11, 'neet', 60, 5, 3, 1, 1, 'Entire book']);
    assert.equal(await page.evaluate(() => document.querySelector('.qz-revisit').textContent),
      'Pages to revisit from missed or skipped questions: Cell Biology · page 5 (1) · Cell Biology · page 7 (1)');
  } finally {
    await close();
  }
});

test('an open answer graded 70 counts as correct and 69 does not; grades and feedback are shown as text', async () => {
  const { page, close } = await quizPage();
  try {
    await page.evaluate(quizAt, { book: 4, items: quizQuestions(2), format: 'open' });
    await page.evaluate(() => {
      questionQuiz.items[0].grade = { score: 70, feedback: 'Good. <img src=x onerror="window.ran=1">' };
      questionQuiz.items[1].grade = { score: 69, feedback: 'Nearly.' };
      questionQuiz.answers = ['Water moves by osmosis.', 'Water moves.'];
      questionQuiz.index = 2;
      return finishQuestionQuiz(questionQuiz, false);
    });
    const view = await page.evaluate(quizView);
    assert.deepEqual([view.title, view.tally], ['Your score: 50 / 100', '1 correct · 1 incorrect · 0 unanswered · 2 questions · medium difficulty']);
    assert.ok(view.notes.includes('Answers scored 70 or higher count as correct.'));
    assert.ok(view.notes.includes('Saved to Study history → Quiz results.'));
    assert.deepEqual(view.review.map((item) => item.slice(1)), [
      ['Correct', 'Your answer: Water moves by osmosis.', 'Suggested answer: Osmosis', 'Score: 70 / 100 · Good. <img src=x onerror="window.ran=1">',
        'Explained on page 3. · Cell Biology · Page 3'],
      ['Incorrect', 'Your answer: Water moves.', 'Suggested answer: Osmosis', 'Score: 69 / 100 · Nearly.', 'Explained on page 4. · Cell Biology · Page 4'],
    ]);
    assert.deepEqual(await page.evaluate(() => [document.querySelectorAll('.question-quiz img').length, window.ran ?? null]), [0, null]);
  } finally {
    await close();
  }
});

test('an open answer the back end cannot grade offers "Try again"; closed meanwhile, the page says the review was not saved', async () => {
  const { page, close } = await quizPage();
  try {
    await page.evaluate(quizAt, { book: 4, items: quizQuestions(1), format: 'open' });
    const refusal = await refusalOf(page, 'evaluate_quiz_answer', { bookId: 4, question: quizQuestions(1)[0], answer: 'Water.' });
    const from = await callCount(backend);
    await page.fill('.qz-answer', '  Water moves by osmosis.  ');
    await page.click('.qz-next');
    await page.waitForFunction(() => document.querySelector('.question-quiz-error'));
    const failed = await page.evaluate(quizView);
    assert.deepEqual([failed.error, failed.buttons.includes('Try again'), failed.finished], [`Could not prepare your review: ${refusal}`, true, false]);
    const graded = (await callsSince(backend, from)).filter((c) => c.name === 'evaluate_quiz_answer').map((c) => c.args);
    assert.deepEqual(graded, [{ bookId: 4, question: quizQuestions(1)[0], answer: 'Water moves by osmosis.' }]);
    // The second grading answers late, after the quiz was closed.
    await backend.control('delay_reply', { command: 'evaluate_quiz_answer', ms: 1500 });
    await page.click('.question-quiz button:text-is("Try again")');
    await page.evaluate(() => closeQuestionQuiz());
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'Could not save quiz review. Please try again.');
  } finally {
    await close();
  }
});

test('closing after answering 2 of 10 saves a result over the 3 questions reached', async () => {
  const { page, close } = await quizPage();
  try {
    await page.evaluate(quizAt, { book: 4, items: quizQuestions(10) });
    for (const pick of ['B. Osmosis', 'A. Mitosis']) {
      const index = await page.evaluate(() => questionQuiz.index);
      await page.click(`.qz-choice:has-text("${pick}")`);
      await page.click('.qz-next');
      await page.waitForFunction((i) => questionQuiz.index > i, index);
    }
    const from = await callCount(backend);
    // The close sends its calls without waiting for them; here they reach the back end late, as they
    // may on a busy machine, so the test waits for them rather than reading the log at once.
    await page.route(/\/invoke\/(stop_quiz_speech|set_quiz_input)$/, async (route) => {
      await new Promise((resolve) => setTimeout(resolve, 300));
      await route.continue();
    });
    await page.keyboard.press('Escape');
    assert.deepEqual(await page.evaluate(() => [questionQuiz, document.querySelector('.question-quiz-overlay')]), [null, null]);
    const saved = await page.evaluate(() => JSON.parse(localStorage.getItem('quillstead.quiz-history.4')));
    assert.equal(saved.length, 1);
    assert.deepEqual([saved[0].total, saved[0].correct, saved[0].wrong, saved[0].skipped, saved[0].score, saved[0].review.map((r) => r.selected)],
      [3, 1, 1, 1, 33, [1, 0, null]]);
    await waitUntil(async () => {
      const names = (await callsSince(backend, from)).map((c) => c.name);
      return names.includes('stop_quiz_speech') && names.includes('set_quiz_input');
    }, 'the close\'s stop of the speech and of the spoken input');
  } finally {
    await close();
  }
});

test('a result is compared with the best earlier result of the same setup', async () => {
  const { page, close } = await quizPage();
  try {
    // Each quiz: the choices picked; then the line comparing it.
    const runs = [
      { picks: [1, 1, 0, 0], best: 'Your first result for this quiz setup. Future results can be compared here.' },
      { picks: [1, 0, 0, 0], best: 'Previous best on comparable quizzes: 50 / 100 · 25 points below your best.' },
      { picks: [1, 1, 0, 0], best: 'Previous best on comparable quizzes: 50 / 100 · Matched your best.' },
      { picks: [1, 1, 1, 1], best: 'Previous best on comparable quizzes: 50 / 100 · New best!' },
      // Another difficulty is another setup.
      { picks: [0, 0, 0, 0], level: 'hard', best: 'Your first result for this quiz setup. Future results can be compared here.' },
    ];
    for (const run of runs) {
      await page.evaluate(quizAt, { book: 4, items: quizQuestions(4, { choices: ['Mitosis', 'Osmosis'] }) });
      await page.evaluate(async ({ picks, level }) => {
        if (level) questionQuiz.level = level;
        questionQuiz.answers = picks;
        questionQuiz.index = 4;
        await finishQuestionQuiz(questionQuiz, false);
      }, run);
      assert.equal((await page.evaluate(quizView)).best, run.best, JSON.stringify(run));
    }
  } finally {
    await close();
  }
});

test('quiz results in the study history: newest first, filtered by period, reviewed, and cleared into deletion markers', async () => {
  const { page, close } = await quizPage();
  try {
    await page.evaluate(() => {
      const day = 86400000;
      const result = (id, daysAgo, score, extra = {}) => ({
        id, at: new Date(Date.now() - daysAgo * day).toISOString(), score, total: 4, correct: score / 25, wrong: 4 - score / 25, skipped: 0,
        level: 'medium', scopeLabel: 'Entire book', format: 'multiple_choice', marks: null, bookTitle: 'x', category: 'y',
        review: [{ question: 'Which <i>process</i>?', choices: ['Mitosis', 'Osmosis'], answer: 1, explanation: 'Osmosis.', page: 2, sourceBook: 'Cell Biology', selected: 0 }],
        ...extra,
      });
      localStorage.setItem('quillstead.quiz-history.4', JSON.stringify([result('a', 1, 75), result('gone', 2, 100, { deleted: true }), result('b', 20, 50)]));
      localStorage.setItem('quillstead.quiz-history.6', JSON.stringify([result('c', 3, 25)]));
      showLibraryTab(true);
      drawHistory([]);
    });
    const cards = () => page.evaluate(() => [...document.querySelectorAll('.quiz-history .qh-card')].map((c) => [...c.children].map((s) => s.textContent))
      .concat([...document.querySelectorAll('.quiz-history .empty-note')].map((n) => [n.textContent])));
    const date = (daysAgo) => page.evaluate((d) => formatDate(new Date(Date.now() - d * 86400000).toISOString()), daysAgo);
    assert.deepEqual(await cards(), [
      ['Cell Biology · 75 / 100', `Biology · medium · ${await date(1)} · Entire book`, '3 / 4 correct · 1 missed · View answers'],
      ['Plant Physiology · 25 / 100', `Biology · medium · ${await date(3)} · Entire book`, '1 / 4 correct · 3 missed · View answers'],
      ['Cell Biology · 50 / 100', `Biology · medium · ${await date(20)} · Entire book`, '2 / 4 correct · 2 missed · View answers'],
    ]);
    await page.selectOption('.quiz-history select', '7');
    assert.deepEqual((await cards()).map((c) => c[0]), ['Cell Biology · 75 / 100', 'Plant Physiology · 25 / 100']);

    await page.click('.quiz-history .qh-card >> nth=0');
    const review = await page.evaluate(() => {
      const overlay = document.querySelector('.quiz-review-overlay');
      return { title: overlay.querySelector('.qz-title').textContent, close: overlay.querySelector('.qz-close').getAttribute('aria-label'),
        tally: overlay.querySelector('.qz-tally').textContent,
        item: [...overlay.querySelector('.question-quiz-review-item').children].map((c) => c.textContent),
        italic: overlay.querySelectorAll('i').length };
    });
    assert.deepEqual(review, { title: 'Score: 75 / 100', close: 'Close quiz result', tally: '3 correct · 1 incorrect · 0 unanswered',
      item: ['1. Which <i>process</i>?', 'Incorrect', 'Your answer: Mitosis', 'Correct answer: Osmosis', 'Osmosis. · Cell Biology · Page 2'], italic: 0 });
    await page.click('.quiz-review-overlay button:has-text("Done")');

    page.once('dialog', (dialog) => {
      assert.equal(dialog.message(), 'Clear all quiz history for every book? This cannot be undone.');
      dialog.accept();
    });
    await page.click('.quiz-history button:has-text("Clear quiz history")');
    assert.deepEqual(await cards(), [['No quiz results in this period.']]);
    const stored = await page.evaluate(() => [4, 6].map((id) => JSON.parse(localStorage.getItem(`quillstead.quiz-history.${id}`))
      .map((r) => [r.id, Object.keys(r).sort().join(','), r.deleted])));
    assert.deepEqual(stored, [[['a', 'at,deleted,id', true], ['gone', 'at,bookTitle,category,correct,deleted,format,id,level,marks,review,scopeLabel,score,skipped,total,wrong', true],
      ['b', 'at,deleted,id', true]], [['c', 'at,deleted,id', true]]]);
    assert.deepEqual(await page.evaluate(() => readQuizHistory(4)), []);
  } finally {
    await close();
  }
});

test('questions, choices and heard answers that look like markup are shown as text', async () => {
  const { page, close } = await quizPage();
  try {
    const items = quizQuestions(1, { choices: ['<b>bold</b>', '<img src=x onerror="window.ran=1">', 'plain', 'other'] })
      .map((q) => ({ ...q, question: '<script>window.ran=1</script>Which?' }));
    await page.evaluate(quizAt, { book: 4, items });
    await page.evaluate(() => showEvent({ QuizTranscript: { text: '<em>unrelated</em>' } }));
    const view = await page.evaluate(quizView);
    assert.deepEqual([view.question, view.choices.slice(0, 2), view.heard], ['<script>window.ran=1</script>Which?',
      ['A. <b>bold</b>', 'B. <img src=x onerror="window.ran=1">'], 'Heard: "<em>unrelated</em>". Could not match an option. Tap your choice or hold to try again.']);
    assert.deepEqual(await page.evaluate(() => [document.querySelectorAll('.question-quiz img, .question-quiz script, .question-quiz b, .question-quiz em').length,
      window.ran ?? null]), [0, null]);
  } finally {
    await close();
  }
});

test('the quiz setup and a result screen look as they should', async () => {
  const { page, close } = await quizPage();
  try {
    await page.evaluate(quizAt, { book: 4, start: 10, end: 20 });
    await page.evaluate(() => {
      // The chapters as the back end lists them once the runtime runs.
      Object.assign(questionQuiz, { sectionError: '', chapters: [
        { kind: 'chapter', title: 'Membranes', start_page: 10, end_page: 20 }, { kind: 'chapter', title: 'Energy', start_page: 21, end_page: 40 },
      ], scope: 'chapters', chosenChapters: new Set([0]) });
      renderQuestionQuizSetup(questionQuiz);
      // The status line behind the quiz as a started runtime leaves it.
      setStatus('Ready', true);
    });
    await expectScreenshot(page, 'quiz-setup');
    await page.evaluate(() => closeQuestionQuiz());
    await page.evaluate(quizAt, { book: 4, items: quizQuestions(3), marking: 'neet' });
    await page.evaluate(() => {
      questionQuiz.answers = [1, 0, null];
      questionQuiz.index = 3;
      return finishQuestionQuiz(questionQuiz, false);
    });
    await expectScreenshot(page, 'quiz-result');
  } finally {
    await close();
  }
});

// ---- With the running study runtime ------------------------------------------------------------

async function runtimeQuizBook(page, pages = 30) {
  await page.waitForFunction(() => document.getElementById('statusText').textContent === 'Ready', null, { timeout: 60000 });
  const id = await page.evaluate(importFile, writeNumberedBook(backend, `quiz-${pages}`, pages));
  await page.evaluate(() => loadRecent());
  return id;
}

test('a quiz of 15 written by the model arrives in batches of 10 and 5, answered by clicks and by voice', async () => {
  scriptQuizModel(backend.chat);
  const { page, close } = await openApp(backend);
  try {
    const book = await runtimeQuizBook(page);
    await page.evaluate((id) => openQuestionQuiz(id, 1, 30), book);
    await page.waitForFunction(() => questionQuiz && !questionQuiz.sectionsLoading);
    await page.selectOption('.question-quiz .qz-options select >> nth=0', 'multiple_choice');
    await page.selectOption('.question-quiz select.qz-select >> nth=2', 'custom');
    await page.fill('.question-quiz .qz-number >> nth=0', '15');
    const from = await callCount(backend);
    await page.click('.question-quiz .qz-start');
    await page.waitForSelector('.qz-choice', { timeout: 60000 });
    assert.equal((await page.evaluate(quizView)).title, 'Question 1 of 15');
    // The answer spoken through the talk button, recognised by the scripted transcriber.
    await backend.control('hear', { text: 'option B' });
    await page.dispatchEvent('.question-quiz-talk', 'pointerdown', { button: 0, pointerId: 1 });
    await page.dispatchEvent('.question-quiz-talk', 'pointerup', { button: 0, pointerId: 1 });
    await page.waitForFunction(() => questionQuiz.index === 1, null, { timeout: 30000 });
    assert.deepEqual(await page.evaluate(() => questionQuiz.answers), [1]);
    for (let i = 1; i < 10; i += 1) {
      await page.click('.qz-choice >> nth=1');
      await page.click('.qz-next');
      await page.waitForFunction((n) => questionQuiz.index === n + 1, i);
    }
    await page.waitForFunction(() => questionQuiz.items.length === 15 && document.querySelector('.qz-choice'), null, { timeout: 60000 });
    const asked = (await callsSince(backend, from)).filter((c) => c.name === 'generate_quiz').map((c) => c.args.questionCount);
    assert.deepEqual(asked, [10, 5]);
  } finally {
    await close();
  }
});

test('open answers graded by the model: 70 counts as correct, 69 does not', async () => {
  scriptQuizModel(backend.chat, { grade: (answer) => (/osmosis/i.test(answer) ? 70 : 69) });
  const { page, close } = await openApp(backend);
  try {
    const book = await runtimeQuizBook(page, 12);
    await page.evaluate((id) => openQuestionQuiz(id, 1, 12), book);
    await page.waitForFunction(() => questionQuiz && !questionQuiz.sectionsLoading);
    await page.selectOption('.question-quiz select.qz-select >> nth=2', 'custom');
    await page.fill('.question-quiz .qz-number >> nth=0', '2');
    await page.click('.question-quiz .qz-start');
    await page.waitForSelector('.qz-answer', { timeout: 60000 });
    await page.fill('.qz-answer', 'By osmosis.');
    await page.click('.qz-next');
    await page.waitForFunction(() => questionQuiz.index === 1);
    await page.fill('.qz-answer', 'It just moves.');
    await page.click('.qz-next');
    await page.waitForFunction(() => questionQuiz.finished, null, { timeout: 60000 });
    const view = await page.evaluate(quizView);
    assert.deepEqual([view.title, view.tally], ['Your score: 50 / 100', '1 correct · 1 incorrect · 0 unanswered · 2 questions · medium difficulty']);
    await waitUntil(() => page.evaluate(() => readQuizHistory(questionQuiz.bookId).length === 1), 'the saved result');
  } finally {
    await close();
  }
});
