// Helpers for the chapter start and style chooser tests: library rows of a study book and a story
// book, a book's chapters, the open book with its contents drawn, and what the back end was asked.
import { bookRow } from './library.mjs';
import { callsSince } from './study.mjs';

export const cells = bookRow(4, { title: 'Cell Biology', category: 'Biology', page_count: 40 });
export const novel = bookRow(5, { title: 'The Long Voyage', category: 'Fiction', page_count: 120 });
export const chapterSections = [
  { kind: 'chapter', title: 'Cells', start_page: 1, end_page: 9 },
  { kind: 'chapter', title: 'Membranes', start_page: 10, end_page: 20 },
  { kind: 'chapter', title: 'Energy', start_page: 21, end_page: 40 },
];

// The refusal the back end gives a command while no study runtime runs.
export const refusalOf = (page, name, args) => page.evaluate(([n, a]) => invoke(n, a).then(() => null, errorText), [name, args]);
// The names of the commands `backend` was called with since `from`.
export const namesSince = async (backend, from) => (await callsSince(backend, from)).map((c) => c.name);

// The open book on `row` with its contents drawn from `sections`. Runs in the page.
export async function openBookWithContents({ row, sections }) {
  showWorkspace();
  showLibraryRows([row]);
  await openBookDetail(row);
  // The book lifts off its shelf and opens before its contents are used.
  await new Promise((resolve) => {
    const check = () => (bs.phase === 'open' ? resolve() : setTimeout(check, 20));
    check();
  });
  drawContents(row, sections, 0);
  tocSectionsCache.set(String(row.id), sections);
}
