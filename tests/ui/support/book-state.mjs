// Helpers for the tests of what belongs to each book: two books with chapters, the book being
// studied as a study start leaves it, and what the reader and the library show of its progress.

// Running heads recur on every page and are dropped by the import, so each page says something of
// its own.
export const cellPages = [
  ['Chapter 1: Cells', 'Cells are the basic units of life.'],
  ['Every living thing is made of one or more cells.'],
  ['Cells divide to make new cells.'],
  ['Chapter 2: Roots', 'Roots anchor a plant in the soil.'],
  ['Root hairs widen the surface that takes in water.'],
  ['Root hair cells take in minerals from the soil.'],
];
export const chemistryPages = [
  ['Chapter 1: Atoms', 'An atom has a nucleus and electrons.'],
  ['Chapter 2: Bonds', 'Atoms share or pass electrons to bond.'],
];

// The book `id` as a study start leaves it, narrating page `at`: the reader shown on it and its map
// loaded. Runs in the page.
export async function studyingAt({ id, at, pages }) {
  await loadRecent();
  currentBook = id;
  activeStudyBook = id;
  activeStudyMode = 'brief';
  activeBookPageCount = pages;
  activePage = 0;
  showWorkspace();
  showReader();
  await loadSessionMap(id);
  showEvent({ PageSentenceStarted: { book: id, page: at, sentence_index: 0, text: `Sentence one of page ${at}.` } });
  return true;
}

// What the reader and the library show of the book being studied at the page it narrates. Runs in
// the page.
export async function studiedBookView() {
  const text = (id) => document.getElementById(id)?.textContent ?? null;
  await openStudyPlanModal(findBook(activeStudyBook));
  const plan = [...document.querySelectorAll('#studyPlanOverlay .sp-ch-title')].map((node) => node.textContent);
  const position = text('spBookTitle');
  document.getElementById('studyPlanOverlay').classList.add('hidden');
  return {
    readerEta: text('readerEtaText'),
    libraryEta: text('libraryEtaText'),
    plan,
    position,
    where: text('locMid'),
    header: document.querySelector('#navBookPct .nav-pct-text')?.textContent ?? null,
    chip: text('liveCategory'),
  };
}

// What shows a book's narrated share, in the reader and in the library. Runs in the page.
export function shareFigures(id) {
  const text = (node) => node?.textContent ?? null;
  const card = document.getElementById('continueCard');
  return {
    header: text(document.querySelector('#navBookPct .nav-pct-text')),
    foot: text(document.getElementById('locRight')),
    card: card.dataset.bookId === String(id) ? [text(card.querySelector('.cc-pct')), card.querySelector('.cc-pct')?.title ?? null] : null,
    cardCover: text(card.querySelector('.cc-cover .nav-pct-text')),
    spine: text(document.querySelector(`#shelves .spine[data-book-id="${id}"] .nav-pct-text`)),
  };
}

// What the reader shows of the book being studied in its caption strip and on its notes page,
// without drawing anything itself. Runs in the page.
export async function studiedBookStrip() {
  // The page's own follow-up draws have run.
  for (let i = 0; i < 4; i += 1) await Promise.resolve();
  const text = (id) => document.getElementById(id)?.textContent ?? null;
  const shown = (id) => Boolean(document.getElementById(id)) && !document.getElementById(id).classList.contains('hidden');
  return {
    caption: [text('pageNumber'), text('sentenceLabel')],
    learnerWords: text('transcript'),
    answer: shown('spokenAnswer') ? text('answerLog') : null,
    notesScope: text('notesScope'),
    stickies: [...document.querySelectorAll('#myNotesBoard .sticky .sticky-text')].map((node) => node.textContent),
    tutorNotes: text('pageNotes'),
    draft: shown('noteAdd') ? [document.getElementById('noteAddInput').value, shown('noteQuote') ? text('noteQuote') : null] : null,
  };
}

// Book `id` studied at page 2 with a question asked aloud, a sticky note stuck on the page and
// another begun on a quoted passage and not stuck. Runs in the page.
export async function leftMidNote(id) {
  showEvent({ State: 'Listening' });
  showEvent({ TranscriptFinal: { text: 'what is osmosis' } });
  showEvent({ State: 'Answering' });
  showEvent({ AnswerChunk: 'Water moves across the membrane.' });
  showEvent({ State: 'Narrating' });
  const record = notesLoad(id);
  addNote(record, { page: 2, si: null, text: 'Cells come from cells.', own: true, title: '' });
  notesSave(id);
  renderNotes();
  setNoteQuote({ page: 2, text: 'Every living thing is made of one or more cells.' });
  document.getElementById('noteAddInput').value = 'atoms note from the cell book';
  return true;
}
