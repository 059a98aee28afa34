// The notes panel and two-way highlighting. For now: the calls the runtime event dispatcher, the
// deletion of the local data and the library views make, and the element helpers; the notes panel
// replaces them.

// Every runtime event, before the mini player.
function notesOnEvent() {}

// Forgets every notebook of the current account kept in memory.
function notesForgetAll() {}

// The section containing the page with the fewest pages (the first in list order on ties), or null.
function smallestSection(sections, page) {
  let best = null;
  for (const section of Array.isArray(sections) ? sections : []) {
    const start = Number(section?.start_page);
    const end = Number(section?.end_page);
    if (!(page >= start && page <= end)) continue;
    if (!best || end - start < Number(best.end_page) - Number(best.start_page)) best = section;
  }
  return best;
}

// For the study session view: the panel's state (`pinned` while the PDF pane shows a note's origin
// instead of following narration), the capture of each narrated line, the marks of the paragraphs
// that notes link to, the redraw, and keeping the narrated item in view.
const notesUi = { book: null, current: null, linked: null, pinned: false };
function notesCapture() {}
function decorateParagraphs() {}
function renderNotes() {}
function notesKeepInView() {}

// A new element with an optional class and text (set as text, never as markup).
function el(tag, cls, text) {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

// A modal dialog's outer layer, named for assistive technology.
function dialogOverlay(cls, label) {
  const overlay = el('div', cls);
  overlay.setAttribute('role', 'dialog');
  overlay.setAttribute('aria-modal', 'true');
  overlay.setAttribute('aria-label', label);
  return overlay;
}

// A button holding an icon, named by its label.
function iconBtn(name, label, cls) {
  const button = el('button', cls || 'icon-btn');
  button.type = 'button';
  button.setAttribute('aria-label', label);
  button.title = label;
  button.append(iconNode(name));
  return button;
}

// Forgets a deleted book's notebook, the stored one too: a later book given the same id must
// start with an empty notebook.
function notesForget(bookId) {
  removeStored(accountDataKey(`quillstead.notes.${bookId}`));
}
