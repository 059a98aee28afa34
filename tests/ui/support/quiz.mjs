// Helpers for the quiz and chapter-start tests: library rows drawn as the page keeps them, quiz
// questions as the back end answers them, a quiz brought to its questions without the model, what
// the quiz shows read back in one record, and the chat stand-in's script for quiz requests.
import path from 'node:path';

import { bookRow, openLibraryApp } from './library.mjs';
import { writePdf } from './pdf.mjs';

// The two books of the library in the quiz tests: Cell Biology (4) and Plant Physiology (6).
export const quizBooks = [
  bookRow(4, { title: 'Cell Biology', category: 'Biology', page_count: 40 }),
  bookRow(6, { title: 'Plant Physiology', category: 'Biology', page_count: 40 }),
];

// The front end on `backend` once its start is over, the library showing `quizBooks`.
export async function openQuizPage(backend) {
  const app = await openLibraryApp(backend);
  await app.page.evaluate(showLibrary, quizBooks);
  return app;
}

// The back end's error text for the command `name` with `args` called from the page, or null.
export const refusalOf = (page, name, args) => page.evaluate(([n, a]) => invoke(n, a).then(() => null, errorText), [name, args]);

// Questions as `generate_quiz` answers them: multiple choice with four choices unless `choices`
// says otherwise; the correct choice is `answer`.
export function quizQuestions(n, { choices = ['Mitosis', 'Osmosis', 'Diffusion', 'Respiration'], answer = 1, page = 3, text = 'Question' } = {}) {
  return Array.from({ length: n }, (_, i) => ({
    question: `${text} ${i + 1}: which process moves water across a membrane?`,
    choices: choices.slice(),
    answer,
    explanation: `Explained on page ${page + i}.`,
    page: page + i,
  }));
}

// The workspace shown with `rows` as the library list. Runs in the page.
export function showLibrary(rows) {
  showWorkspace();
  showLibraryRows(rows);
}

// Opens the quiz on `book` over start..end and waits for its chapter list to settle; then, with
// `items`, puts the quiz at its first question as a prepared batch would (format, count, time limit
// and marking as given). Runs in the page.
export async function quizAt({ book, start = 1, end = 40, items = null, format = 'multiple_choice', count = null, minutes = 0, marking = 'standard' }) {
  const q = await openQuestionQuiz(book, start, end);
  if (!items) return Boolean(q);
  Object.assign(q, { format, marking, minutes, count: count ?? items.length, countMode: 'custom', continuous: false });
  q.items = items.map((item) => ({ ...item, sourceBook: bookTitleById(book), sourceBookId: book }));
  q.answers = [];
  q.index = 0;
  q.selected = null;
  startQuizTimer(q);
  renderQuestionQuizItem(q, false);
  return true;
}

// Waits until the quiz has moved on to question `index` and drawn it: the index changes before the
// move's last call is answered, and a click meanwhile lands on the question before, or is dropped.
export const quizAdvancedTo = (page, index) =>
  page.waitForFunction((n) => questionQuiz.index === n && !questionQuiz.advancing, index);

// What the quiz shows. Runs in the page.
export function quizView() {
  const panel = document.querySelector('.question-quiz-overlay:not(.quiz-books-overlay) .question-quiz');
  if (!panel) return null;
  const text = (sel) => panel.querySelector(sel)?.textContent ?? null;
  const q = questionQuiz;
  return {
    eyebrow: text('.qz-eyebrow'),
    title: text('.qz-title'),
    question: text('.question-quiz-question'),
    choices: [...panel.querySelectorAll('.qz-choice')].map((c) => c.textContent),
    selected: [...panel.querySelectorAll('.qz-choice')].findIndex((c) => c.classList.contains('selected')),
    heard: text('.qz-heard'),
    time: text('.qz-time'),
    error: text('.question-quiz-error'),
    tally: text('.qz-tally'),
    marks: text('.qz-marks-line'),
    best: text('.qz-best'),
    notes: [...panel.querySelectorAll('.qz-muted')].map((p) => p.textContent),
    review: [...panel.querySelectorAll('.question-quiz-review-item')].map((a) => [...a.children].map((c) => c.textContent)),
    buttons: [...panel.querySelectorAll('button')].map((b) => b.textContent),
    answers: q ? q.answers.slice() : null,
    index: q ? q.index : null,
    finished: q ? q.finished : null,
  };
}

// A book of `pages` pages written as a PDF in the back end's folder, each page naming its number.
export function writeNumberedBook(backend, name, pages) {
  // The import drops lines that recur on many pages apart from their numbers (running heads and
  // feet), so each page names itself in words, and the book its own name: equal files are one book.
  const digits = ['zero', 'one', 'two', 'three', 'four', 'five', 'six', 'seven', 'eight', 'nine'];
  const spelled = (n) => [...String(n)].map((d) => digits[Number(d)]).join(' ');
  const text = Array.from({ length: pages }, (_, i) => [
    `Page ${i + 1} explains how osmosis moves water across a membrane.`,
    `Water flows toward the side with more solute, as section ${spelled(i + 1)} of ${name} shows with plant cells.`,
  ]);
  return writePdf(path.join(backend.home, `${name}.pdf`), text);
}

// Imports a PDF through the real import command and answers the book's id. Runs in the page.
export const importFile = (file) => invoke('import_document', { path: file });

// The stand-in's script for quiz requests: each generation request is answered with as many
// questions as it asks for, on the pages it sampled, with `choices` taken from its own count; each
// grading request with the score `grade(answer)` gives. Other requests get a short lesson line.
export function scriptQuizModel(chat, { grade = () => 80, question = 'Which process moves water across a membrane' } = {}) {
  chat.respond((request) => {
    const messages = Array.isArray(request?.messages) ? request.messages : [];
    const system = String(messages.find((m) => m.role === 'system')?.content ?? '');
    const user = String(messages.find((m) => m.role === 'user')?.content ?? '');
    const asked = /^Create exactly (\d+) study questions/.exec(system);
    if (asked) {
      const n = Number(asked[1]);
      const k = Number(/choices \(array of (\d+)/.exec(system)?.[1] ?? 4);
      const trueFalse = /true-or-false/i.test(system);
      const pages = [...user.matchAll(/\[Page (\d+)\]/g)].map((m) => Number(m[1]));
      const choices = trueFalse ? ['True', 'False'] : ['Mitosis', 'Osmosis', 'Diffusion', 'Respiration'].slice(0, k);
      const items = Array.from({ length: n }, (_, i) => ({
        question: `${question} (${pages[i % pages.length]}-${i + 1} of ${user.length})?`,
        choices,
        answer: 1,
        explanation: 'Osmosis moves water toward more solute.',
        page: pages[i % pages.length],
      }));
      return { text: JSON.stringify(items) };
    }
    if (/Give a score from 0 to 100/.test(system)) {
      const answer = /\nLearner answer: ([^\n]*)/.exec(user)?.[1] ?? '';
      return { text: JSON.stringify({ score: grade(answer), feedback: 'Close to the book.' }) };
    }
    return { text: 'Osmosis moves water across the membrane of a cell.' };
  });
}
