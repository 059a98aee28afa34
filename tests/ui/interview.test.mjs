// Interview Studio against the real back end: question sets, grades, coaching and resume analysis
// come from the chat-completions stand-in, spoken answers arrive as the runtime's own events, and
// the calls the page makes are read from the back end's log with their arguments.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { expectScreenshot, viewport } from './support/harness.mjs';
import { settled, waitUntil } from './support/app.mjs';
import { bookRow, openLibraryApp } from './support/library.mjs';
import { callCount } from './support/study.mjs';
import { showLibrary } from './support/quiz.mjs';
import { sharedBackend } from './support/shared-page.mjs';

const backend = sharedBackend();

const question = (i, over = {}) => ({
  question: `How would you design a cache for service ${i}?`,
  model_answer: `Put a read-through cache in front of service ${i} with a clear expiry.`,
  layman_explanation: 'A cache keeps a copy close by so you do not walk to the archive each time.',
  analogy: 'Like keeping your keys by the door.',
  key_points: ['expiry', 'invalidation'],
  technologies: ['Redis'],
  code_example: '',
  diagram_steps: [],
  page: 0,
  ...over,
});

// The stand-in's script: sets of `set(n)` questions (else new ones each time), grades by the answer's first number (else 50),
// a fixed coaching reply, a resume analysis and a count.
function scriptInterviewModel(chat, { set = null } = {}) {
  let sets = 0;
  const fresh = (n) => {
    sets += 1;
    return Array.from({ length: n }, (_, i) => question(`${sets}.${i + 1}`));
  };
  chat.respond((request) => {
    const messages = Array.isArray(request?.messages) ? request.messages : [];
    const system = String(messages.find((m) => m.role === 'system')?.content ?? '');
    const user = String(messages.find((m) => m.role === 'user')?.content ?? '');
    const asked = /Prepare exactly (\d+)/.exec(system);
    if (asked) return { text: JSON.stringify((set || fresh)(Number(asked[1]))) };
    if (/Give a score from 0 to 100/.test(system)) {
      const answer = /\nLearner answer: ([^\n]*)/.exec(user)?.[1] ?? '';
      const score = Number(/\d+/.exec(answer)?.[0] ?? 50);
      return { text: JSON.stringify({ score, feedback: '<b>Good</b> structure.' }) };
    }
    if (/expert technical recruiter/.test(system)) {
      return { text: JSON.stringify({ role: 'Backend Engineer', seniority: 'Senior', technologies: ['Go', 'Redis'], qualifications: ['B.S. CS'], summary: 'Builds services.' }) };
    }
    if (/Recommend a practical number/.test(system)) return { text: '{"count": 7}' };
    return { text: 'Think of it like a <i>library</i> that keeps popular books at the front desk.' };
  });
}

const calls = async (from) => (await backend.control('calls', { arguments: true })).slice(from).filter((c) => c.name !== 'debug_log');
const callsNamed = async (from, name) => (await calls(from)).filter((c) => c.name === name).map((c) => c.args);
const hear = (text) => backend.control('queue_event', { event: { QuizTranscript: { text } } });
const stored = (page, key) => page.evaluate((k) => JSON.parse(localStorage.getItem(accountDataKey(k))), key);

async function studioPage() {
  const app = await openLibraryApp(backend);
  app.page.on('dialog', (dialog) => dialog.accept());
  return app;
}

// Opens the panel without a book, fills the role, count and mode and starts; waits for question 1.
async function startPractice(page, { mode = 'voice', count = 4, role = 'Backend Engineer' } = {}) {
  await page.evaluate(() => openInterview(null));
  await page.waitForSelector('.interview-panel .iv-start');
  await page.fill('.iv-field input >> nth=0', role);
  await page.fill('.iv-count-input', String(count));
  await page.check(`.iv-mode input[value="${mode}"]`);
  await page.click('.iv-start');
  await page.waitForFunction(() => interviewSession && interviewSession.items.length > 0 && document.querySelector('.iv-question'));
}

const phaseIs = (page, phases) => page.waitForFunction((p) => interviewSession && p.includes(interviewSession.phase), phases);

test('a fiction book is refused; counts outside 1 to 15 and a practice with nothing to practise from are refused before asking', async () => {
  const { page, close } = await studioPage();
  try {
    await page.evaluate(showLibrary, [bookRow(5, { title: 'A Winter Tale' }), bookRow(6, { title: 'Systems Design' })]);
    await page.evaluate(() => setBookType(5, 'fiction', { user: true }));
    const from = await callCount(backend);
    await page.evaluate(() => openInterview(5));
    assert.equal(await page.textContent('#toast'), 'Choose a study book or resume for interview practice.');
    assert.equal(await page.$('.interview-panel'), null);

    await page.evaluate(() => openInterview(null));
    for (const count of ['0', '16', '2.5']) {
      await page.fill('.iv-count-input', count);
      await page.click('.iv-start');
      assert.equal(await page.textContent('.iv-error'), 'Choose between 1 and 15 questions.', `count ${count}`);
    }
    await page.fill('.iv-count-input', '3');
    await page.click('.iv-start');
    assert.equal(await page.textContent('.iv-error'), 'Please upload your resume, add your skills/technologies, or choose a book to start.');
    assert.deepEqual(await callsNamed(from, 'generate_interview'), []);

    // The starting recommendation follows the technologies, then the role's words.
    const counts = await page.evaluate(() => [
      { technologies: ['a', 'b', 'c', 'd', 'e', 'f'], role: '' }, { technologies: ['a', 'b', 'c'], role: '' },
      { technologies: [], role: 'Senior Software Engineer' }, { technologies: [], role: 'Nurse' }, { technologies: [], role: 'Leader' },
    ].map(startingInterviewCount));
    assert.deepEqual(counts, [8, 6, 6, 8, 8]);
    await page.keyboard.press('Escape');
    assert.equal(await page.$('.interview-panel'), null);
  } finally {
    await close();
  }
});

test('a resume file is read, analysed, imported and titled in that order; a repeated question set is asked once more, then refused', async () => {
  const { page, close } = await studioPage();
  try {
    scriptInterviewModel(backend.chat, { set: () => [question(1), question(2)] });
    const file = path.join(backend.home, 'cv-2026.txt');
    fs.writeFileSync(file, 'Jane Doe. Senior backend engineer with ten years of Go and Redis. B.S. Computer Science.\n');
    await page.evaluate(() => openInterview(null));
    await backend.control('file_dialog', { path: file });
    const from = await callCount(backend);
    await page.click('.iv-upload');
    await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('Saved to your library'));
    const seen = (await calls(from)).map((c) => c.name).filter((n) => ['choose_document', 'extract_document_text', 'analyze_resume_text', 'import_document', 'save_book_metadata'].includes(n));
    assert.deepEqual(seen, ['choose_document', 'extract_document_text', 'analyze_resume_text', 'import_document', 'save_book_metadata']);
    const [meta] = await callsNamed(from, 'save_book_metadata');
    assert.deepEqual({ ...meta, bookId: typeof meta.bookId }, { bookId: 'number', title: 'Resume · Backend Engineer', category: 'Interviews', userTitle: true });
    assert.equal(await page.textContent('#toast'), 'Saved to your library: “Resume · Backend Engineer”');
    assert.equal(await page.textContent('.iv-resume-title'), '✓ Resume: cv-2026.txt');
    assert.equal(await page.evaluate(() => bookType(interviewSession.book)), 'interview');
    const profile = await stored(page, `quillstead.interview-profile.${meta.bookId}`);
    assert.deepEqual([profile.role, profile.technologies, profile.resumeFileName], ['Backend Engineer', ['Go', 'Redis'], 'cv-2026.txt']);

    // A question of an earlier result comes back in both sets.
    await page.evaluate(([id, q]) => localStorage.setItem(accountDataKey(`quillstead.interview-history.${id}`),
      JSON.stringify([{ id: 'r1', at: '2026-03-01T09:00:00Z', role: 'Backend Engineer', score: 70, review: [{ question: q }] }])), [meta.bookId, question(1).question]);
    const before = await callCount(backend);
    await page.fill('.iv-count-input', '2');
    await page.click('.iv-start');
    await page.waitForSelector('.iv-error');
    assert.equal(await page.textContent('.iv-error'), 'The tutor returned repeated questions or answers. Please try again.');
    const asked = await callsNamed(before, 'generate_interview');
    assert.deepEqual(asked.map((a) => a.previousQuestions), [[question(1).question], [question(1).question, question(1).question, question(2).question]]);
    assert.equal(asked[0].bookId, meta.bookId);
  } finally {
    await close();
  }
});

test('a written practice from an uploaded resume, the model putting its questions on page 0, is graded, reviewed and stored, and is over after a restart', async () => {
  const { page, close } = await studioPage();
  try {
    scriptInterviewModel(backend.chat);
    const file = path.join(backend.home, 'cv-written.txt');
    fs.writeFileSync(file, 'Jane Doe. Senior backend engineer who builds Go services behind Redis caches. B.S. Computer Science.\n');
    await page.evaluate(() => openInterview(null));
    await backend.control('file_dialog', { path: file });
    await page.getByRole('button', { name: 'Upload Resume (PDF or TXT)' }).click();
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'Saved to your library: “Resume · Backend Engineer”');
    const bookId = await page.evaluate(() => interviewSession.book.id);
    await page.fill('.iv-count-input', '2');
    await page.getByLabel('Written Practice (Type answers)').check();
    const from = await callCount(backend);
    await page.getByRole('button', { name: 'Start Interview Studio' }).click();
    await phaseIs(page, ['awaiting']);
    const [asked] = await callsNamed(from, 'generate_interview');
    assert.equal(asked.bookId, bookId);
    assert.deepEqual(await page.evaluate(() => interviewSession.items.map((q) => q.page)), [0, 0]);

    const card = () => page.evaluate(() => document.querySelector('.iv-answer-card').textContent);
    for (const [i, score] of [[0, 80], [1, 60]]) {
      await page.fill('.iv-answer', `Score me ${score} please`);
      await page.getByRole('button', { name: 'Submit answer' }).click();
      await phaseIs(page, ['feedback']);
      assert.equal(await card(), `Your recorded answer:${score} / 100“Score me ${score} please”Coach Feedback: <b>Good</b> structure.`, `question ${i + 1}`);
      if (i === 0) {
        await page.getByRole('button', { name: 'Next question' }).click();
        await page.waitForFunction(() => interviewSession.index === 1 && interviewSession.phase === 'awaiting');
      }
    }
    // In the smallest window, read to the foot of the last answer's feedback: the review still opens
    // at its top, its Close in view.
    await page.setViewportSize({ width: 820, height: 620 });
    const scrolledTo = await page.evaluate(() => {
      const panel = document.querySelector('.interview-panel');
      panel.scrollTop = panel.scrollHeight;
      return panel.scrollTop;
    });
    assert.ok(scrolledTo > 0, 'the feedback reaches below the panel');
    await page.click('.iv-finish');
    await phaseIs(page, ['finished', 'review-error']);
    assert.deepEqual(await page.evaluate(() => {
      const panel = document.querySelector('.interview-panel');
      const box = panel.getBoundingClientRect();
      const close = panel.querySelector('.qz-close').getBoundingClientRect();
      return { top: panel.scrollTop, closeInView: close.top >= box.top && close.bottom <= box.bottom };
    }), { top: 0, closeInView: true });
    await page.setViewportSize(viewport);
    assert.equal(await page.textContent('.interview-panel .qz-title'), 'Your score: 70 / 100');
    assert.deepEqual((await callsNamed(from, 'evaluate_interview')).map((a) => [a.bookId, a.question.page]), [[bookId, 0], [bookId, 0]]);
    const [result] = await stored(page, `quillstead.interview-history.${bookId}`);
    assert.deepEqual([result.bookTitle, result.mode, result.score, result.answered, result.skipped, result.review.map((r) => r.score)],
      ['Resume · Backend Engineer', 'text', 70, 2, 0, [80, 60]]);
    assert.equal((await stored(page, `quillstead.interview-active.${bookId}`)).deleted, true);

    // After a restart the practice is no longer offered to continue; its result is kept.
    await page.reload();
    await settled(page);
    await page.evaluate((id) => openInterview(id), bookId);
    await page.waitForSelector('.interview-panel .iv-start');
    assert.equal(await page.$('.interview-panel .iv-saved'), null);
    assert.deepEqual(await page.evaluate((id) => readInterviewHistory(id).map((r) => r.score), bookId), [70]);
    await page.evaluate(() => closeInterview());
  } finally {
    await close();
  }
});

test('spoken requests to repeat or explain go to the coach, assessment-only in a mock interview; answers are graded; a typed answer over 4,000 characters is refused', async () => {
  const { page, close } = await studioPage();
  try {
    scriptInterviewModel(backend.chat);
    await startPractice(page, { mode: 'voice' });
    const from = await callCount(backend);
    await hear('Can you repeat the question?');
    await waitUntil(async () => (await callsNamed(from, 'coach_interview')).length === 1, 'the coaching request');
    await phaseIs(page, ['coaching-speaking']);
    const [coach] = await callsNamed(from, 'coach_interview');
    assert.deepEqual([coach.query, coach.assessmentOnly, coach.question], ['Can you repeat the question?', false, await page.evaluate(() => questionRecord(interviewSession.items[0]))]);
    assert.equal(await page.textContent('.iv-bubble-reply'), 'Think of it like a <i>library</i> that keeps popular books at the front desk.');
    assert.equal(await page.$('.iv-bubble-reply i'), null);

    await hear("I don't know.");
    await waitUntil(async () => (await callsNamed(from, 'coach_interview')).length === 2, 'the second coaching request');
    await phaseIs(page, ['coaching-speaking']);
    const second = (await callsNamed(from, 'coach_interview'))[1];
    assert.match(second.query, /^Earlier discussion:\nLearner: Can you repeat the question\?\nCoach: Think of it/);
    assert.match(second.query, /\n\nCurrent request: I don't know\.$/);

    await hear("I don't know the exact number, but it was large 64");
    await waitUntil(async () => (await callsNamed(from, 'evaluate_interview')).length === 1, 'the grading');
    await phaseIs(page, ['feedback']);
    assert.equal(await page.textContent('.iv-score'), '64 / 100');
    assert.equal(await page.textContent('.iv-feedback'), 'Coach Feedback: <b>Good</b> structure.');
    assert.equal(await page.textContent('.iv-answer-text'), '“I don\'t know the exact number, but it was large 64”');

    // Study mode: even an answer is a coaching request. Mock mode: a request to repeat asks for an
    // assessment-only reply.
    assert.deepEqual(await page.evaluate(() => ['study', 'mock', 'voice', 'text'].map((m) => interviewSpeechAction(m, 'It uses a hash map.'))),
      ['coach', 'answer', 'answer', 'answer']);
    await page.evaluate(() => closeInterview());
    await startPractice(page, { mode: 'mock' });
    const mock = await callCount(backend);
    await hear('Can you repeat the question?');
    await waitUntil(async () => (await callsNamed(mock, 'coach_interview')).length === 1, 'the mock coaching request');
    assert.equal((await callsNamed(mock, 'coach_interview'))[0].assessmentOnly, true);
    await page.evaluate(() => closeInterview());

    await startPractice(page, { mode: 'text' });
    const typed = await callCount(backend);
    await page.evaluate(() => submitInterviewAnswer(interviewSession, 'x'.repeat(4001)));
    assert.equal(await page.textContent('#toast'), 'Keep your answer under 4,000 characters.');
    await page.fill('.iv-answer', 'Can you explain this question?');
    await page.click('.iv-submit');
    await waitUntil(async () => (await callsNamed(typed, 'coach_interview')).length === 1, 'the typed coaching request');
    assert.deepEqual(await callsNamed(typed, 'evaluate_interview'), []);
  } finally {
    await close();
  }
});

test('2 of 4 answered and 1 skipped scores the mean of the 3 recorded; the practice resumes; a deleted result leaves a marker', async () => {
  const { page, close } = await studioPage();
  try {
    scriptInterviewModel(backend.chat);
    await startPractice(page, { mode: 'text' });
    const answer = async (text) => {
      await page.fill('.iv-answer', text);
      await page.click('.iv-submit');
      await page.waitForSelector('.iv-score');
      await page.click('.iv-next');
      await page.waitForFunction(() => interviewSession.phase === 'awaiting');
    };
    await answer('Score me 80 please');
    await answer('Score me 60 please');
    await page.click('.iv-skip');
    await page.click('.iv-finish');
    await page.waitForSelector('.iv-review');
    assert.equal(await page.textContent('.interview-panel .qz-title'), 'Your score: 47 / 100');
    const [result] = await stored(page, 'quillstead.interview-history.null');
    assert.deepEqual([result.score, result.answered, result.skipped, result.review.length, result.bookTitle], [47, 2, 1, 3, 'Backend Engineer Interview']);
    assert.equal((await stored(page, 'quillstead.interview-active.nobook')).deleted, true);
    assert.equal(await page.textContent('.iv-review .qz-tally'), '2 answered · 1 skipped · Skipped questions count as zero.');
    await page.evaluate(() => document.fonts.ready);
    await expectScreenshot(page, 'interview-review', { mask: ['.iv-review > .qz-muted:first-child'] });

    // A second practice left at question 2 is offered again.
    await page.click('.iv-new-batch');
    await page.click('.iv-start');
    await page.waitForSelector('.iv-question');
    await page.click('.iv-skip');
    await page.waitForFunction(() => interviewSession.index === 1);
    await page.click('.qz-close');
    await page.evaluate(() => openInterview(null));
    assert.equal(await page.textContent('.iv-continue'), '▶ Continue (Question 2 of 4)');
    await page.click('.iv-continue');
    await page.waitForFunction(() => interviewSession.index === 1 && interviewSession.phase === 'awaiting');
    assert.equal(await page.textContent('.interview-panel .qz-title'), 'Question 2 of 4');
    await page.evaluate(() => closeInterview());

    // The history section lists the result; deleting it stores a marker in its place.
    await page.evaluate(() => {
      const box = document.createElement('div');
      box.id = 'testHistory';
      box.append(interviewHistorySection());
      document.body.append(box);
      box.querySelector('.iv-delete').click();
    });
    const list = await stored(page, 'quillstead.interview-history.null');
    assert.deepEqual(list, [{ id: result.id, at: result.at, deleted: true }]);
    assert.deepEqual(await page.evaluate(() => readInterviewHistory(null)), []);
    assert.equal(await page.textContent('#testHistory .qz-muted'), 'No completed interview results yet.');
  } finally {
    await close();
  }
});

test('a mock interview records without grading until the end; a failed final grading keeps the answers and "Try again" grades them', async () => {
  const { page, close } = await studioPage();
  try {
    scriptInterviewModel(backend.chat);
    await startPractice(page, { mode: 'mock', count: 2 });
    const from = await callCount(backend);
    await hear('It would answer 70 percent from memory');
    await page.waitForSelector('.iv-answer-card .iv-pill');
    assert.equal(await page.textContent('.iv-answer-card .iv-pill'), '✓ Recorded');
    assert.equal(await page.$('.iv-model'), null);
    assert.deepEqual(await callsNamed(from, 'evaluate_interview'), []);
    await page.click('.iv-next');
    await page.waitForFunction(() => interviewSession.index === 1);
    // Skipping the last question finishes; its final grading fails once.
    await backend.control('fail_reply', { command: 'evaluate_interview', error: 'The tutor is busy.' });
    await page.click('.iv-skip');
    await page.waitForSelector('.iv-retry');
    assert.equal(await page.textContent('.iv-error'), 'Could not prepare your review: The tutor is busy.');
    assert.equal((await stored(page, 'quillstead.interview-active.nobook')).results[0].answer, 'It would answer 70 percent from memory');
    await page.click('.iv-retry');
    await page.waitForSelector('.iv-review');
    assert.equal(await page.textContent('.interview-panel .qz-title'), 'Your score: 35 / 100');
    assert.equal((await callsNamed(from, 'evaluate_interview')).length, 2);
  } finally {
    await close();
  }
});

test('a pasted resume is analysed into the profile; "Recommend from my profile" sends the profile\'s parts and takes the count', async () => {
  scriptInterviewModel(backend.chat);
  const { page, close } = await studioPage();
  try {
    await page.evaluate(() => openInterview(null));
    await page.click('.iv-paste-toggle');
    await page.fill('.iv-paste', 'Too short');
    await page.click('.iv-analyze');
    assert.equal(await page.textContent('#toast'), 'Please paste at least a paragraph of resume text.');
    const from = await callCount(backend);
    const resume = 'Ten years of building <b>services</b> in Go and Redis.';
    await page.fill('.iv-paste', resume);
    await page.click('.iv-analyze');
    await page.waitForSelector('.iv-resume-title:has-text("✓ Resume: Pasted Resume")');
    assert.deepEqual(await callsNamed(from, 'analyze_resume_text'), [{ text: resume }]);
    assert.equal(await page.textContent('#toast'), 'Analyzed pasted resume');
    assert.equal(await page.inputValue('.iv-field input >> nth=0'), 'Backend Engineer');

    const asked = await callCount(backend);
    await page.click('.iv-recommend');
    await page.waitForFunction(() => document.querySelector('.iv-count-input').value === '7');
    assert.deepEqual(await callsNamed(asked, 'recommend_interview_count'),
      [{ bookId: null, profile: `Backend Engineer\nSenior\nGo, Redis\nB.S. CS\nBuilds services.\n${resume}` }]);
    assert.match(await page.textContent('.interview-panel'), /Recommended 7 questions for this session\. You can change it\./);
  } finally {
    await close();
  }
});

test('a book\'s history lists its interviews and the combined quizzes that name it, newest first; clearing leaves markers in both', async () => {
  const { page, close } = await studioPage();
  try {
    await page.evaluate(showLibrary, [bookRow(6, { title: 'Networks' }), bookRow(7, { title: 'Systems Design' })]);
    await page.evaluate(() => {
      writeQuizHistory(6, [
        { id: 'q-combined', at: '2026-12-01T10:00:00.000Z', score: 70, review: [{ bookId: 6 }, { bookId: 7 }] },
        { id: 'q-other', at: '2026-12-02T10:00:00.000Z', score: 90, review: [{ bookId: 6 }] },
      ]);
      localStorage.setItem(accountDataKey('quillstead.interview-history.7'), JSON.stringify([
        { id: 'i-1', at: '2026-12-03T10:00:00.000Z', score: 55, mode: 'voice', review: [] },
      ]));
      // Opened from the book's spine (its menu gives the focus back to it as it runs an entry).
      document.querySelector('#shelves .spine[data-book-id="7"]').focus();
      showBookAssessmentHistory(findBook(7));
    });
    const rows = () => page.$$eval('.assessment-history-overlay .iv-history-list > *', (list) => list.map((r) => r.textContent.split(' · ').slice(0, 2).join(' · ')));
    assert.deepEqual(await rows(), ['Interview · 55 / 100', 'Quiz · 70 / 100']);
    // The dialog takes the focus, and its rows keep a button's height.
    assert.deepEqual(await page.evaluate(() => [document.querySelector('.assessment-history-overlay').contains(document.activeElement),
      [...document.querySelectorAll('.assessment-history-overlay .iv-history-open')].every((b) => b.getBoundingClientRect().height >= 36)]), [true, true]);
    assert.equal(await page.textContent('.assessment-history-overlay h2'), 'Systems Design · history');
    await page.click('.assessment-history-overlay button:has-text("Clear this book’s history")');
    assert.deepEqual(await rows(), ['No quiz or interview results for this book yet.']);
    assert.deepEqual(await page.evaluate(() => readQuizHistoryRaw(6).map((r) => [r.id, Boolean(r.deleted)])), [['q-combined', true], ['q-other', false]]);
    assert.deepEqual(await stored(page, 'quillstead.interview-history.7'), [{ id: 'i-1', at: '2026-12-03T10:00:00.000Z', deleted: true }]);
    // Escape closes it, the focus back on the spine it was opened from.
    await page.keyboard.press('Escape');
    assert.deepEqual(await page.evaluate(() => [Boolean(document.querySelector('.assessment-history-overlay')), document.activeElement?.dataset.bookId ?? document.activeElement?.tagName]),
      [false, '7']);
  } finally {
    await close();
  }
});

test('study mode speaks the whole lesson, shows the model answer at once, never grades, and ends with "Finished studying"', async () => {
  const { page, close } = await studioPage();
  try {
    scriptInterviewModel(backend.chat);
    const from = await callCount(backend);
    await startPractice(page, { mode: 'study', count: 2, role: 'Cache Engineer' });
    await page.waitForSelector('.iv-next');
    const [lesson] = await callsNamed(from, 'quiz_speech');
    const q = await page.evaluate(() => interviewSession.items[0]);
    assert.equal(lesson.text, `Question 1. ${q.question}. In layman terms: ${q.layman_explanation}. For example: ${q.analogy}. Professional answer: ${q.model_answer}`);
    assert.match(await page.textContent('.interview-panel'), /Professional Model Answer/);
    await page.click('.iv-next');
    await page.waitForFunction(() => interviewSession?.index === 1 && document.querySelector('.iv-next')?.textContent === 'See results');
    await page.click('.iv-next');
    await page.waitForFunction(() => document.querySelector('.interview-panel .qz-title')?.textContent === 'Finished studying');
    assert.deepEqual(await callsNamed(from, 'evaluate_interview'), []);
    const [result] = await stored(page, 'quillstead.interview-history.null');
    assert.deepEqual([result.mode, result.score], ['study', null]);
  } finally {
    await close();
  }
});
