// Helpers for tests of the shelves and the book stage: books imported through the real command (once
// the study runtime runs in the test configuration), the library drawn from rows or from the back
// end's own list, and what the shelves show read back.
import path from 'node:path';
import { bookRow, openLibraryApp } from './library.mjs';
import { writePdf } from './pdf.mjs';

// Three books imported a day apart: ids 1 to 3, with these titles.
export const shelfTitles = ['Organic Chemistry Vol 2', 'Constitutional Law Notes', 'Untitled'];
export const threeBooks = shelfTitles.map((title, i) => bookRow(i + 1, { title, imported_at: `2026-02-0${i + 1} 10:00:00` }));

// The front end on `backend` once its start is over, its shelves drawn from `rows`, every movement
// shortened by `__animSlow`.
export async function openShelves(backend, rows = threeBooks) {
  const app = await openLibraryApp(backend);
  await app.page.evaluate(() => { window.__animSlow = 0.05; });
  await app.page.evaluate(drawShelves, rows);
  return app;
}

// Plain pages that start with no heading-like line, so that nothing is filled in for the book unless
// a test wants it. They end with the book's title: files with equal contents are one book.
export const plainPages = (title) => [['This page holds a few plain sentences.', `They are here to be read aloud from ${title}.`]];

// Imports each {title, category, pages} through `import_document` (the file is named after the
// title) and, with a category, saves it through `save_book_metadata`. Answers the ids in order.
export async function importBooks(backend, page, books) {
  const ids = [];
  for (const book of books) {
    const file = writePdf(path.join(backend.home, `${book.title}.pdf`), book.pages || plainPages(book.title));
    const id = await page.evaluate((p) => window.__BRINDLEMOOR__.core.invoke('import_document', { path: p }), file);
    if (book.category) {
      await page.evaluate((args) => window.__BRINDLEMOOR__.core.invoke('save_book_metadata', args),
        { bookId: id, title: book.title, category: book.category });
    }
    ids.push(id);
  }
  return ids;
}

// Shows the library tab and draws it from the back end's list. Runs in the page.
export async function showShelves() {
  showWorkspace();
  showLibraryTab(false);
  await loadRecent();
}

// Shows the library tab and draws it from library rows, as `loadRecent` does after `recent_books`.
// Runs in the page.
export function drawShelves(rows) {
  showWorkspace();
  showLibraryTab(false);
  showLibraryRows(rows);
}

// The shelves as drawn: each shelf's name, count line, head button and spine titles, and the
// sidebar's items. Runs in the page.
export function shelvesView() {
  const text = (node) => node?.textContent ?? null;
  return {
    shelves: [...document.querySelectorAll('#shelves .shelf-unit')].map((unit) => ({
      name: text(unit.querySelector('.su-name')),
      count: text(unit.querySelector('.su-count')),
      all: unit.querySelector('.su-all').classList.contains('hidden') ? null : text(unit.querySelector('.su-all')),
      overflow: unit.querySelector('.su-overflow') ? unit.querySelector('.su-overflow').textContent : null,
      books: [...unit.querySelectorAll('.spine .sp-title')].map(text),
      empty: text(unit.querySelector('.su-empty')),
    })),
    nav: [...document.querySelectorAll('#collectionNav .nav-item')].map((item) =>
      [text(item.querySelector('.nav-name')), text(item.querySelector('.count'))].filter((t) => t !== null).join(' ')),
    undo: text(document.querySelector('#undoBar .ub-text')),
  };
}

// A book dragged from the element `from` and dropped on the element `to`: near its left or right
// edge low down (`side` "left" or "right"), or just inside its top edge in the middle ("top"). The
// events are those a browser sends for a drag of the mouse: a drag start, a drag over the element
// under the point, the drop when that element accepted it, and the drag end. Answers whether the
// drop was accepted and the book id of the spine under the point. Runs in the page.
export function dragTo({ from, to, side }) {
  const source = document.querySelector(from);
  const aimed = document.querySelector(to);
  aimed.scrollIntoView({ block: 'center' });
  const box = aimed.getBoundingClientRect();
  const x = side === 'left' ? box.left + 3 : side === 'right' ? box.right - 3 : box.left + box.width / 2;
  const y = side === 'top' ? box.top + 6 : box.bottom - 20;
  const data = new DataTransfer();
  const r = source.getBoundingClientRect();
  const event = (type, px, py) => new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data, clientX: px, clientY: py });
  source.dispatchEvent(event('dragstart', r.left + r.width / 2, r.top + 20));
  const target = document.elementFromPoint(x, y);
  target.dispatchEvent(event('dragenter', x, y));
  const over = event('dragover', x, y);
  target.dispatchEvent(over);
  if (over.defaultPrevented) target.dispatchEvent(event('drop', x, y));
  source.dispatchEvent(event('dragend', x, y));
  const answer = { accepted: over.defaultPrevented, over: target.closest('.spine')?.dataset.bookId ?? null };
  // A point that missed the element aimed at says what stood there instead.
  if (!aimed.contains(target)) answer.missed = { at: [x, y], hit: target.className, box: [box.left, box.top, box.right, box.bottom] };
  return answer;
}
