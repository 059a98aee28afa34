// The quiz's results: scores and practice marks, open answers with their grades, a grading the back
// end refuses or answers late, closing part way, the result screen with the comparable best, the
// results in the study history, markup shown as text and the screenshots. The questions are put in
// place as a prepared batch would leave them, without the study runtime's model.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { expectScreenshot } from './support/harness.mjs';
import { holdCalls } from './support/held.mjs';
import { waitUntil } from './support/app.mjs';
import { callsSince, callCount } from './support/study.mjs';
import { openQuizPage, quizAt, quizBooks, quizQuestions, quizView, refusalOf, showLibrary } from './support/quiz.mjs';
import { sharedBackend } from './support/shared-page.mjs';
import { bookRow } from './support/library.mjs';

const backend = sharedBackend();

const quizPage = () => openQuizPage(backend);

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

// What the result's "Pages to revisit" line shows, read in the page: its text, the number of lines it
// takes, and each "page N (n)" with whether it shows whole, on one line, where the page draws it.
function revisitLine() {
  const line = document.querySelector('.qz-revisit');
  const box = line.getBoundingClientRect();
  const texts = [];
  const walker = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) texts.push(node);
  const tops = new Set();
  for (const node of texts) {
    const range = document.createRange();
    range.selectNodeContents(node);
    for (const r of range.getClientRects()) if (r.width > 1) tops.add(Math.round(r.top));
  }
  const pages = [];
  for (const node of texts) {
    for (const m of node.textContent.matchAll(/page \d+ \(\d+\)/g)) {
      const range = document.createRange();
      range.setStart(node, m.index);
      range.setEnd(node, m.index + m[0].length);
      const rects = [...range.getClientRects()].filter((r) => r.width > 1);
      const r = range.getBoundingClientRect();
      const hit = document.elementFromPoint(r.right - 2, (r.top + r.bottom) / 2);
      pages.push({ text: m[0], lines: rects.length, whole: r.left >= box.left - 1 && r.right <= box.right + 1 && Boolean(hit?.contains(node.parentElement) || node.parentElement.contains(hit)) });
    }
  }
  return { text: line.textContent, lines: tops.size, pages };
}

test('the pages to revisit of a book with a long title: each page whole on a line, the title cut short', async () => {
  const longTitle = 'Organic Chemistry of the Cell: Bonds, Reactions and the Molecules That Carry Energy Through Plants and Animals, with Exercises';
  const { page, close } = await quizPage();
  try {
    await page.evaluate(showLibrary, [...quizBooks, bookRow(8, { title: longTitle, category: 'Chemistry', page_count: 40 })]);
    for (const [width, height] of [[820, 620], [1080, 760], [1400, 900]]) {
      await page.setViewportSize({ width, height });
      await page.evaluate(quizAt, { book: 8, items: quizQuestions(5) });
      // Every question skipped: five pages to revisit.
      await page.evaluate(() => Object.assign(questionQuiz, { answers: [null, null, null, null, null], index: 5 }) && finishQuestionQuiz(questionQuiz, false));
      const line = await page.evaluate(revisitLine);
      assert.equal(line.text, `Pages to revisit from missed or skipped questions: ${[3, 4, 5, 6, 7].map((p) => `${longTitle} · page ${p} (1)`).join(' · ')}`);
      assert.deepEqual(line.pages, [3, 4, 5, 6, 7].map((p) => ({ text: `page ${p} (1)`, lines: 1, whole: true })), `at ${width} x ${height}`);
      // The words before them and one line a page at most.
      assert.ok(line.lines <= 6, `${line.lines} lines at ${width} x ${height}`);
      await page.evaluate(() => closeQuestionQuiz());
    }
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
    const grading = await holdCalls(page, /evaluate_quiz_answer/);
    await page.click('.question-quiz button:text-is("Try again")');
    await grading.arrived(1, 'the second grading');
    await page.evaluate(() => closeQuestionQuiz());
    await grading.release();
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
    // The close sends its calls without waiting for them; here they reach the back end only after
    // the page has been read, as they may on a busy machine, so the test waits for them rather than
    // reading the log at once.
    const closing = await holdCalls(page, /stop_quiz_speech|set_quiz_input/);
    await page.keyboard.press('Escape');
    assert.deepEqual(await page.evaluate(() => [questionQuiz, document.querySelector('.question-quiz-overlay')]), [null, null]);
    const saved = await page.evaluate(() => JSON.parse(localStorage.getItem('quillstead.quiz-history.4')));
    assert.equal(saved.length, 1);
    assert.deepEqual([saved[0].total, saved[0].correct, saved[0].wrong, saved[0].skipped, saved[0].score, saved[0].review.map((r) => r.selected)],
      [3, 1, 1, 1, 33, [1, 0, null]]);
    await closing.release();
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
