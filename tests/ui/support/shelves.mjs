// Helpers for tests of the shelves and the book stage: books imported through the real command,
// the library drawn from the back end's own list, and what the shelves show read back.
import path from 'node:path';
import { writePdf } from './pdf.mjs';

// Plain pages that name no subject and start with no heading-like line, so that nothing is filled
// in for the book unless a test wants it.
export const plainPages = [['This page holds a few plain sentences.', 'They are here to be read aloud.']];

// Imports each {title, category, pages} through `import_document` (the file is named after the
// title) and, with a category, saves it through `save_book_metadata`. Answers the ids in order.
export async function importBooks(backend, page, books) {
  const ids = [];
  for (const book of books) {
    const file = writePdf(path.join(backend.home, `${book.title}.pdf`), book.pages || plainPages);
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
