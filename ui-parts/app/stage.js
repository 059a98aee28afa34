// The open book and the reading-app layer. For now: first versions of the book stage's state and
// sequences, without motion: the stage shows the open book at once and hides it at once. The
// open-book stage replaces this file with the flight of the book off its shelf.

const bs = { phase: 'hidden', token: 0, bookId: null, out: false };
// The study-style sheet is sliding away (never, without motion).
let sheetLeaving = false;

const stageEl = () => $('detailOverlay');

// The stage is showing a book.
function stageOpen() {
  return isShown($('detailOverlay'));
}

function setPhase(phase) {
  bs.phase = phase;
  stageEl().dataset.phase = phase;
}

function clearPicked() {
  for (const picked of stageEl().querySelectorAll('.picked')) picked.classList.remove('picked');
}

function spineOfBook(bookId) {
  return [...document.querySelectorAll('.spine[data-book-id]')].find((spine) => spine.dataset.bookId === String(bookId)) || null;
}

async function presentBook(book) {
  if (stageOpen()) return;
  bs.token += 1;
  bs.bookId = book?.id ?? null;
  bs.out = true;
  spineOfBook(bs.bookId)?.classList.add('is-out');
  const stage = stageEl();
  stage.style.opacity = '';
  showEl(stage);
  $('workspace').inert = true;
  setPhase('open');
  $('resumeStudy').focus({ preventScroll: true });
}

function resetStage(focusSpine = false) {
  const bookId = bs.bookId;
  setPhase('hidden');
  hideEl(stageEl());
  $('workspace').inert = false;
  clearPicked();
  $('bsPreparing').classList.remove('show');
  closeMoreMenu();
  bs.out = false;
  bs.bookId = null;
  for (const spine of document.querySelectorAll('.spine.is-out')) spine.classList.remove('is-out');
  if (focusSpine) spineOfBook(bookId)?.focus({ preventScroll: true });
}

async function closeOpenBook() {
  if (!stageOpen()) return;
  bs.token += 1;
  closeMoreMenu();
  hideEl($('editPanel'));
  clearPicked();
  resetStage(true);
}

function dismissStage() {
  if (!stageOpen() && !bs.out) return;
  bs.token += 1;
  resetStage(false);
}

// Marks the picked row and shows the preparing panel; answers whether it started.
function zoomIntoBook(target, book, start, end) {
  if (!stageOpen() || bs.phase !== 'open' || !target) return false;
  bs.token += 1;
  clearPicked();
  target.classList.add('picked');
  const range = start && end;
  let title = 'Your saved place';
  if (target.classList.contains('toc-row')) title = target.querySelector('.tr-title')?.firstChild?.textContent ?? '';
  else if (target.id === 'tocWhole') title = range ? 'Selected pages' : 'The whole book';
  $('bsPrepTitle').textContent = `Opening ${title}`;
  $('bsPrepMeta').textContent = range
    ? `Pages ${start}–${end} · getting your study ready`
    : `${String(currentBookInfo?.title ?? '')} · getting your study ready`;
  setPhase('zoom');
  $('bsPreparing').classList.add('show');
  return true;
}

async function studyFromToc(row, start, end) {
  if (bs.phase !== 'open') return;
  const book = currentBookInfo;
  if (!book) return;
  currentBook = book.id;
  activeBookPageCount = Number(book.page_count) || 0;
  chosenMode = book.mode === 'quiz' ? 'plain' : book.mode === 'live_tutor_v1' ? 'brief' : book.mode || null;
  const started = await startStudy(start ?? null, end ?? null);
  if (!started) restoreOpenBook();
}

function restoreOpenBook() {
  bs.token += 1;
  $('bsPreparing').classList.remove('show');
  $('workspace').inert = true;
  setPhase('open');
  clearPicked();
}

// The reading view has opened: the stage gives way, keeping the studied book off its shelf.
function settleStage() {
  if (!stageOpen()) return;
  $('workspace').inert = false;
  const keepOut = sameBook(bs.bookId, activeStudyBook);
  const bookId = bs.bookId;
  bs.token += 1;
  resetStage(false);
  if (keepOut) {
    bs.out = true;
    bs.bookId = bookId;
    spineOfBook(bookId)?.classList.add('is-out');
  }
}

function hideSheet() {
  hideEl($('modeOverlay'));
}

// When a book is being studied: the stage settles and the reading view opens.
function showReader() {
  if (activeStudyBook === null) return;
  settleStage();
  if (!visualOpen) openVisualStudy();
  updateModeNote();
}

// The book flies from its shelf into the reading view, for the given pages: without motion, the
// open book shows and the whole-book row is picked; the reading view then settles it.
async function animateBookIntoReader(bookId, start, end) {
  if (stageOpen()) return;
  const book = findBook(bookId);
  if (!book) return;
  fillBook(book);
  await presentBook(book);
  if (stageOpen() && bs.phase === 'open') zoomIntoBook($('tocWhole'), book.id, start, end);
}

// With the stage in its open phase: zoom into the whole-book row, for the given pages.
function zoomStageIntoBook(start, end) {
  if (bs.phase === 'open') zoomIntoBook($('tocWhole'), currentBookInfo?.id, start, end);
}

// Answers true when the stage takes the closing book back to its shelf itself.
function returnToShelf() {
  return false;
}
