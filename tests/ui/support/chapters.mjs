// Helpers for the chapter start and style chooser tests: library rows of a study book and a story
// book, a book's chapters, the open book with its contents drawn, and what the back end was asked.
import assert from 'node:assert/strict';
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
  keepBookSections(row.id, sections);
}

// The style sheet's cards, each part measured from its card's corner. Runs in the page.
export function styleSheetCards() {
  return [...document.querySelectorAll('#modalChoices .mode-choice')].map((card) => {
    const c = card.getBoundingClientRect();
    const part = (selector) => {
      const node = card.querySelector(selector);
      if (!node) return null;
      const r = node.getBoundingClientRect();
      return { left: Math.round(r.left - c.left), right: Math.round(r.right - c.left), top: Math.round(r.top - c.top), bottom: Math.round(r.bottom - c.top) };
    };
    return { mode: card.dataset.mode, icon: part('.mi'), title: part('strong'), playing: part('.mode-playing-label'), desc: part('small') };
  });
}

// The sheet of a book narrating in the recommended style: its card names itself playing, and every
// card keeps its title, that mark and its description in one column beside its icon.
export function assertPlayingCardInLine(cards, what = JSON.stringify(cards)) {
  assert.deepEqual(cards.map((c) => [c.mode, Boolean(c.playing)]),
    [['brief', true], ['detailed', false], ['analogy', false], ['revision', false], ['quiz', false]], what);
  const column = cards[1].title.left;
  for (const card of cards) {
    const which = `${what} ${JSON.stringify(card)}`;
    assert.ok(card.title.left > card.icon.right, which);
    assert.deepEqual([card.title.left, card.desc.left], [column, column], which);
    assert.ok(card.desc.top >= (card.playing ?? card.title).bottom, which);
    // A card as tall as its longer neighbour keeps its description under its title.
    if (!card.playing) assert.ok(card.desc.top - card.title.bottom <= 4, which);
  }
  assert.equal(cards[0].playing.left, column, what);
  assert.ok(cards[0].playing.top >= cards[0].title.bottom, what);
}
