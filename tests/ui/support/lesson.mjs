// A "Learn naturally" lesson of several pages for the tests of where the reader says narration is:
// the stand-in's lesson of a chapter, its start from the chapter chooser, and the reader's every
// naming of the current page.
import { installEventLog } from './e2e.mjs';

// Chapter 2's lesson, one sentence for each of its pages (4, 5 and 6), in their words.
export const rootsLesson = 'Roots anchor a plant firmly in the soil. Root hairs widen the surface that takes in water. '
  + 'Root hair cells take in minerals from the soil.';

export function scriptLesson(chat) {
  chat.respond((request) => (/Source pages: /.test(JSON.stringify(request?.messages ?? request))
    ? { text: rootsLesson }
    : { text: JSON.stringify({ overview: 'A short book about cells and roots.', key_points: ['Roots take in water and minerals'] }) }));
}

// The book started in "Learn naturally" from what `choice` picks in its chapter chooser, the
// runtime's events logged and coming with the page's polls, in real time. `beforeContinue` runs
// just before the style's Continue is pressed.
export async function startLearningNaturally(page, book, choice, { beforeContinue = null } = {}) {
  await page.evaluate(installEventLog);
  await page.evaluate(async (id) => {
    await loadRecent();
    await showSectionChooser(id);
  }, book);
  await page.click(choice);
  await page.click('#modalChoices .mode-choice[data-mode="brief"]');
  await page.clock.resume();
  await beforeContinue?.();
  await page.click('#modeApplyContinue');
}

export const startChapterTwo = (page, book, options) => startLearningNaturally(page, book, '#sectionChoices .section-choice:has-text("Chapter 2")', options);

// Every place in the reader that names the current page. Runs in the page.
export async function placeShown() {
  const text = (id) => document.getElementById(id)?.textContent ?? null;
  renderNotes();
  await pfRenderPageNotes();
  return {
    pageBox: document.getElementById('navPageInput')?.value ?? null,
    foot: text('locLeft'),
    seek: document.getElementById('progressSeek').value,
    seekSpoken: document.getElementById('progressSeek').getAttribute('aria-valuetext'),
    myNotes: text('myNotesScope'),
    notesScope: text('notesScope'),
    // The tutor's notes of the page: the lesson's script, which holds the page.
    tutorNotes: /Roots anchor a plant firmly/.test(text('pageNotes')) && !/isn’t ready yet/.test(text('pageNotes')),
  };
}
