// The two-page reading view and contents. For now: what the study session view reads of it, the
// layout (the book layout while the reader carries `book-mode`) and the page turn in progress.

const bookUi = { turn: null };

function bookMode() {
  return $('visualOverlay').classList.contains('book-mode');
}
