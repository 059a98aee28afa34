// The quiz's whole road with the running study runtime: questions and grades written by the
// chat-completions stand-in, a batch at a time, answered by clicks, by voice and in words.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openApp, waitUntil, runtimeStarted } from './support/app.mjs';
import { callsSince, callCount } from './support/study.mjs';
import { importFile, quizAdvancedTo, quizView, scriptQuizModel, writeNumberedBook } from './support/quiz.mjs';
import { sharedBackend } from './support/shared-page.mjs';

const backend = sharedBackend();

async function runtimeQuizBook(page, pages = 30) {
  await runtimeStarted(page);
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
    await quizAdvancedTo(page, 1);
    assert.deepEqual(await page.evaluate(() => questionQuiz.answers), [1]);
    for (let i = 1; i < 10; i += 1) {
      await page.click('.qz-choice >> nth=1');
      await page.click('.qz-next');
      await quizAdvancedTo(page, i + 1);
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
    await quizAdvancedTo(page, 1);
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
