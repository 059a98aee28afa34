// The open book and the reading-app layer. For now: a first version of showing the reader; the
// open-book stage replaces it with the flight of the book into the reading view.

function showReader() {
  visualOpen = true;
  showEl($('visualOverlay'));
  hideEl($('recentCard'));
}
