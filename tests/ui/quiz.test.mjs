// The quiz as it asks: its setup and batches, answers by click and by voice, the spoken questions
// and the time limit. Without the study runtime the questions are put in place as a prepared batch
// would leave them, and the calls the page makes are read from the back end's log; the results are
// in quiz-results.test.mjs, the whole road with the model's questions in quiz-model.test.mjs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitUntil } from './support/app.mjs';
import { callsSince, callCount } from './support/study.mjs';
import { openQuizPage, quizAdvancedTo, quizAt, quizQuestions, quizView, refusalOf } from './support/quiz.mjs';
import { sharedBackend } from './support/shared-page.mjs';

const backend = sharedBackend();

const quizPage = () => openQuizPage(backend);
const generateCalls = async (from) => (await callsSince(backend, from)).filter((c) => c.name === 'generate_quiz').map((c) => c.args);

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

test('the focus stays in the quiz when Start quiz ends in a message: on Start quiz under it', async () => {
  const { page, close } = await quizPage();
  try {
    const cases = [
      { name: 'the back end refuses the batch', count: '5' },
      { name: 'no questions asked for', count: '0', want: 'Enter a positive whole number of questions.' },
    ];
    for (const c of cases) {
      await page.evaluate(quizAt, { book: 4 });
      await page.selectOption('.question-quiz select.qz-select >> nth=2', 'custom');
      await page.fill('.question-quiz .qz-number >> nth=0', c.count);
      await page.focus('.question-quiz .qz-start');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => questionQuiz && !questionQuiz.loading && document.querySelector('.question-quiz-error'));
      if (c.want) assert.equal((await page.evaluate(quizView)).error, c.want, c.name);
      assert.deepEqual(await page.evaluate(() => ({
        open: Boolean(questionQuiz),
        start: document.activeElement === document.querySelector('.question-quiz .qz-start'),
      })), { open: true, start: true }, c.name);
      await page.evaluate(() => closeQuestionQuiz());
    }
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

test('a listening report that reaches the quiz after its talk button was let go leaves it recognizing; a later hold by the key shows its listening', async () => {
  const { page, close } = await quizPage();
  try {
    await page.evaluate(quizAt, { book: 4, items: quizQuestions(1) });
    // The press, the release and the report of the listening that the press started, in that order.
    const looks = await page.evaluate(() => {
      const look = () => [document.querySelector('.question-quiz-talk').textContent, questionQuiz.listening];
      const talk = document.querySelector('.question-quiz-talk');
      talk.dispatchEvent(new PointerEvent('pointerdown', { button: 0, pointerId: 1 }));
      talk.dispatchEvent(new PointerEvent('pointerup', { button: 0, pointerId: 1 }));
      showEvent('QuizListening');
      const late = look();
      showEvent({ QuizTranscript: { text: '' } });
      showEvent('QuizListening');
      return [late, look()];
    });
    assert.deepEqual(looks, [['Recognizing your answer…', false], ['Listening… release to answer', true]]);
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
    await quizAdvancedTo(page, 1);
    await page.click('.qz-foot button:text-is("Skip")');
    await quizAdvancedTo(page, 2);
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
    await quizAdvancedTo(page, 1);
    // The rest of the minute passes at once: the countdown's timer fires at its end.
    await page.clock.fastForward(59000);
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
