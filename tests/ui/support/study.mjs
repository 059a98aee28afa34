// Helpers for the study session view's tests: a book being studied set up in the page without a
// runtime, the command log with arguments, the three-page book the runtime tests import, and the
// chat-completions stand-in's script for it.
import path from 'node:path';

import { writePdf } from './pdf.mjs';

// The page as if a runtime ran and narrated `book` at `page`: the workspace shown, the book
// active, the state given. Runs in the page (through page.evaluate) before the commands that the
// page then calls; they reach the real back end, which answers them without a runtime. The reader
// takes the full-width page unless `layout` is "book" (not stored: the learner's choice stays).
export function asIfStudying({ book = 7, page = 2, state = 'Narrating', title = 'Cells and Water', overview = null, pages = 3, layout = 'flat' } = {}) {
  runtimeReady = true;
  if (typeof setReaderLayout === 'function') setReaderLayout(layout, false);
  showWorkspace();
  recentBooksCache = [{ id: book, title, category: 'Biology', mode: 'plain', page_count: pages, overview }];
  currentBook = book;
  activeStudyBook = book;
  activeStudyMode = 'plain';
  activeBookPageCount = pages;
  activePage = page;
  visualOpen = true;
  showEl(document.getElementById('visualOverlay'));
  showEvent({ State: state });
}

// Every program command called since `from`, with its arguments and the moments it was called and
// answered (one counter for both), debug_log left out.
export async function callsSince(backend, from = 0) {
  const calls = await backend.control('calls', { arguments: true });
  return calls.slice(from).filter((c) => c.name !== 'debug_log');
}

export const callCount = async (backend) => (await backend.control('calls')).length;

// Starts studying book `id` as the open book's start button does, its story chooser left out, and
// waits for the style chooser that follows the analysis. `layout` sets the reader's first.
export async function studyUntilStyleChooser(page, id, { layout = null } = {}) {
  await page.evaluate(async ([book, flat]) => {
    if (flat) setReaderLayout(flat, false);
    await loadRecent();
    currentBook = book;
    await startStudy(null, null, { skipStoryChooser: true });
  }, [id, layout]);
  await page.waitForFunction(() => !document.getElementById('modeOverlay').classList.contains('hidden'));
}

// The three pages of the book the runtime tests import: page 2 carries the sentence the tutor's
// narration of page 2 shares its words with.
export const threePages = [
  ['Cells are the basic units of life.', 'Every living thing is made of cells.'],
  ['Osmosis moves water across a membrane.', 'Water flows toward the side with more solute.', 'Plant cells swell in fresh water.'],
  ['Diffusion spreads particles evenly.', 'Temperature speeds diffusion up.'],
];

export const writeThreePageBook = (backend) => writePdf(path.join(backend.home, 'cells.pdf'), threePages);

// The three pages as the reader gets them from `source_pages`.
export const threeSourcePages = threePages.map((lines, i) => ({ page: i + 1, text: lines.join('\n') }));

// Draws the pages as the reader does for a narrated sentence of the active page. Runs in the page.
export function drawNarrated([pages, sentence, index]) {
  activeSentence = sentence;
  activeSentenceIndex = index;
  renderGeneratedLine(activeStudyBook, activePage, index, sentence);
  renderVisualPages(pages, sentence);
}

// The stand-in's replies for the three-page book: a brief with key ideas for the analysis, and for
// a page's lesson a line that shares the page's words, so that narration of page 2 matches page 2.
// With `hold` ({ page, until }), the lesson of that page is answered once the promise `until` settles.
// With `chapters` the outline it infers opens a chapter on every page, so that the lessons of the
// recommended style are one page each.
export function scriptThreePageBook(chat, { stallAfterAnalysis = false, hold = null, chapters = false } = {}) {
  chat.respond((request) => {
    const prompt = JSON.stringify(request?.messages ?? request);
    // A lesson names its page, or (one chapter a page) its chapter's single page.
    const lessonPage = (/\\nPage (\d+)\\n\\n<page>/.exec(prompt) ?? /\(source pages (\d+)–\1\)/.exec(prompt))?.[1];
    if (hold && Number(lessonPage) === hold.page) return { text: hold.text ?? 'Cells are the basic units of every living thing. They are tiny.', until: hold.until };
    if (chapters && /Identify chapter and lesson starts/.test(prompt)) {
      return { text: JSON.stringify(['Cells', 'Osmosis', 'Diffusion'].map((title, i) => ({ kind: 'chapter', title, page: i + 1 }))) };
    }
    if (/overview|summary|key points/i.test(prompt)) {
      return {
        text: JSON.stringify({
          overview: 'A short book about cells and water.',
          key_points: ['Osmosis moves water across membranes', 'Cells are the units of life'],
        }),
      };
    }
    if (stallAfterAnalysis) return { text: '', holdMs: 600000 };
    if (/Osmosis moves water/.test(prompt) && /page 2|"page":\s*2/i.test(prompt)) {
      return { text: 'Osmosis moves water across the membrane of a cell. Fresh water makes plant cells swell.' };
    }
    return { text: 'Cells are the basic units of every living thing. They are tiny.' };
  });
}

// Steps the page's paused clock a poll beat (50 ms) at a time until `predicate(arg)` holds in the
// page, for the page's own timers (the runtime poll, the sheet's movements) to bring it about; answers
// the milliseconds stepped. The deadline is only the verdict that it never came.
export async function stepUntil(page, predicate, arg, what, ms = 60000) {
  let stepped = 0;
  for (const started = Date.now(); !(await page.evaluate(predicate, arg)); stepped += 50) {
    if (Date.now() - started > ms) throw new Error(`timed out waiting for ${what}`);
    await page.clock.runFor(50);
  }
  return stepped;
}
