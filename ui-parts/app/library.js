// The library and import views: importing a document with its banner, the background events that
// follow an import, the library list and the shelf, the sidebar tabs, the contents chooser, the
// reader's study map, the open book's pages, resuming a book and deleting one.

let importBannerTimer = null;
let continuingLimit = 12;
let continuingRevision = 0;
let sectionChooserRev = 0;
// The control the contents chooser was opened from, which has the focus back when it is cancelled.
let sectionChooserOpener = null;
let fillRevision = 0;
let deletingBook = null;
let deleteRunning = false;
let recentHistoryCache = [];

// ---- Shared small helpers ----------------------------------------------------------------------

// Book ids arrive as numbers from the back end and as text from the page's attributes.
const sameBook = (a, b) => a !== null && a !== undefined && b !== null && b !== undefined && String(a) === String(b);
const findBook = (id) => recentBooksCache.find((book) => book && sameBook(book.id, id)) || null;
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The page count of the book being studied, which its shares, progress foot and study map read: a
// book that is only imported, chosen or opened takes it while no other book is being studied.
function notePageCountOf(bookId, count) {
  if (bookId !== null && bookId !== undefined && Number(count) > 0) bookPageCounts.set(String(bookId), Number(count));
  if (activeStudyBook === null || sameBook(activeStudyBook, bookId)) activeBookPageCount = count;
}

// Asks the cloud sync to carry a change soon.
function cloudSyncSoon() {
  queueCloudSync();
}

// The book's kind from the shelves, "study" when it cannot be read.
function kindOfBook(book) {
  try {
    return bookType(book);
  } catch (err) {
    return 'study';
  }
}

// The style stored on this device for a book, or null.
function storedStyleOf(bookId) {
  return uiModeFor(bookId) || null;
}

// The share of a book narrated to the end, or -1 while unknown.
async function completionPct(bookId) {
  try {
    const pct = Number(await donePct(bookId));
    return Number.isFinite(pct) ? pct : -1;
  } catch (err) {
    return -1;
  }
}

const playingStates = ['Narrating', 'Resuming', 'Ducked', 'Listening', 'Answering', 'Paused(Narration)', 'Generating'];
const isPlayingBook = (book) => sameBook(activeStudyBook, book?.id) && playingStates.includes(currentState);

// The book whose study the runtime's news is of: the one a start under way opens, else the one
// being studied.
const studiedBook = () => (studyPending && lastStudyArgs ? lastStudyArgs.book : activeStudyBook);

// The book a view puts before the learner: the reader's, else the open book page's; none over the
// library, where the mini player names the book studied behind it.
function bookInFront() {
  if (readerVisible()) return activeStudyBook;
  return stageOpen() ? currentBookInfo?.id ?? null : null;
}
// Whether news of `book`'s study reads as news of the book in front, or of no book in particular.
function inFrontOrNone(book) {
  const front = bookInFront();
  return front === null || front === undefined || sameBook(front, book);
}

// The study view's own opening of the reader.
function openReaderView() {
  openVisualStudy();
}

// A study start that will not come ends its watch, so no late "taking longer" line follows.
function dropPendingStart() {
  if (!studyPending) return;
  studyPending = null;
  hideActivity();
}

function markTab(tab, on) {
  tab.classList.toggle('active', on);
  tab.setAttribute('aria-selected', on ? 'true' : 'false');
}

// Plural words for counts of sections.
const kindPlurals = { unit: 'units', chapter: 'chapters', module: 'modules', lesson: 'lessons', part: 'parts' };
const isUnitKind = (kind) => /unit|part|module/i.test(String(kind ?? ''));

// "3 chapters", "1 unit", … in the order the kinds first occur.
function sectionCounts(sections) {
  const counts = new Map();
  for (const section of sections) {
    const kind = String(section?.kind ?? '').trim().toLowerCase();
    counts.set(kind, (counts.get(kind) || 0) + 1);
  }
  return [...counts].map(([kind, n]) => `${n} ${n === 1 ? kind : kindPlurals[kind] || `${kind}s`}`);
}

function describeSections(sections) {
  return sections.length
    ? `This document has ${sectionCounts(sections).join(', ')}. Choose a unit or chapter, or study the whole document.`
    : 'No unit or chapter headings were detected. You can study the full document.';
}

// The open book's contents: the major sections alone when the lessons would crowd them out.
function tocSections(clean) {
  const major = clean.filter((section) => String(section?.kind ?? '').toLowerCase() !== 'lesson');
  return major.length >= 8 && clean.length - major.length > 12 ? major : clean;
}

// ---- The import banner -------------------------------------------------------------------------
// Function declarations of this script are properties of the window, so the other page scripts
// reach the four banner functions there.

function setImportBannerIcon(kind) {
  const holder = $('importBannerIcon');
  const names = { spinner: ['import-banner-spinner', ''], check: ['import-banner-check', '✓'], err: ['import-banner-err', '✕'] };
  const [cls, text] = names[kind];
  holder.replaceChildren(el('span', cls, text));
}

function showImportBanner(title, detail) {
  clearTimeout(importBannerTimer);
  importBannerTimer = null;
  $('importBannerTitle').textContent = title || 'Importing document…';
  $('importBannerSub').textContent = detail || 'Extracting pages and headings…';
  setImportBannerIcon('spinner');
  const banner = $('importOverlay');
  banner.classList.remove('is-closing');
  showEl(banner);
}

function updateImportBanner(title, detail) {
  if (title !== undefined && title !== null) $('importBannerTitle').textContent = title;
  if (detail !== undefined && detail !== null) $('importBannerSub').textContent = detail;
}

function closeImportBannerAfter(delay) {
  const banner = $('importOverlay');
  importBannerTimer = setTimeout(() => {
    banner.classList.add('is-closing');
    importBannerTimer = setTimeout(() => {
      importBannerTimer = null;
      hideEl(banner);
      banner.classList.remove('is-closing');
    }, 240);
  }, delay);
}

function finishImportBanner(title, detail, delay = 700) {
  if (!isShown($('importOverlay'))) return;
  clearTimeout(importBannerTimer);
  $('importBannerTitle').textContent = title || 'Document imported!';
  $('importBannerSub').textContent = detail || 'Opening…';
  setImportBannerIcon('check');
  closeImportBannerAfter(delay);
}

function hideImportBanner() {
  clearTimeout(importBannerTimer);
  importBannerTimer = null;
  const banner = $('importOverlay');
  hideEl(banner);
  banner.classList.remove('is-closing');
}

function failImportBanner(message) {
  clearTimeout(importBannerTimer);
  $('importBannerTitle').textContent = 'Could not import document';
  $('importBannerSub').textContent = message;
  setImportBannerIcon('err');
  const banner = $('importOverlay');
  banner.classList.remove('is-closing');
  showEl(banner);
  importBannerTimer = setTimeout(() => hideImportBanner(), 3200);
}

// ---- Importing a document ----------------------------------------------------------------------

// The title shown while importing: the file's name as the titles feature cleans it.
function importTitleFor(path) {
  return cleanFileTitle(path);
}

async function importDocument() {
  const previousStatus = $('statusText').textContent;
  const restoreStatus = () => setStatus(previousStatus, true);
  let ticker = null;
  setStatus('Choose a document…');
  showActivity('Choose a PDF, text, or markdown file to import.');
  try {
    const path = await invoke('choose_document');
    if (!path) {
      hideActivity();
      restoreStatus();
      return;
    }
    const title = importTitleFor(path);
    showImportBanner('Importing document…', `Reading pages and extracting headings from “${title}”…`);
    toast(`Importing “${title}”…`);
    setStatus('Importing document…');
    showActivity('Importing the file and extracting its pages and headings…');
    const started = Date.now();
    ticker = setInterval(() => {
      const elapsed = Date.now() - started;
      if (elapsed >= 18000) updateImportBanner('Importing document…', 'Still reading the PDF and preparing its pages…');
      else if (elapsed >= 6000) updateImportBanner('Importing document…', 'Extracting pages, text, and chapter headings…');
    }, 1000);
    const bookId = await invoke('import_document', { path });
    currentBook = bookId;
    clearInterval(ticker);
    ticker = null;
    await loadRecent();
    await queueCloudReimport(bookId);
    cloudSyncSoon();
    toast(`Imported “${title}”.`);
    // The import is done: the status line no longer says it is under way while the title is asked.
    setStatus('Ready', true);
    showActivity('Suggesting a title from the file…');
    finishImportBanner('Document imported!', `Opening “${title}”…`, 700);
    await wait(650);
    hideImportBanner();
    await askBookTitle(bookId, path);
    const book = findBook(bookId);
    notePageCountOf(bookId, Number(book?.page_count) || 0);
    hideActivity();
    setStatus('Ready', true);
    if (kindOfBook(book || bookId) === 'interview') openInterview(book || bookId);
    else await showSectionChooser(bookId);
  } catch (err) {
    clearInterval(ticker);
    const message = errorText(err).replace(/^\s*error:\s*/i, '');
    failImportBanner(message);
    hideActivity();
    toast(message);
    restoreStatus();
  }
}

// ---- Events after an import --------------------------------------------------------------------

async function onOcrReady(payload) {
  const bookId = Number(payload);
  if (!bookId) return;
  if (sameBook(pagesUi.textsBook, bookId)) pagesUi.texts = {};
  forgetSourceRead(bookId);
  const page = pagesUi.shown;
  if (sameBook(activeStudyBook, bookId) && visualOpen && pagesUi.browsing && page) {
    try {
      const texts = await pageTexts(bookId, page, page);
      if (sameBook(activeStudyBook, bookId) && pagesUi.browsing && pagesUi.shown === page) {
        renderBrowsePage(page, String(texts?.[0]?.text ?? ''));
        if (bookMode()) {
          bookPrune(page);
          renderNotes();
        }
      }
    } catch (err) {
      // The page stays as it was drawn.
    }
  }
  cloudSyncSoon();
}

function onOcrProgress(payload) {
  const bookId = payload?.bookId;
  const total = Number(payload?.total);
  if (!bookId || !total) return;
  if (!sameBook(activeStudyBook, bookId) || !visualOpen || pagesUi.browsing) return;
  const done = Number(payload.done) || 0;
  $('visualStatus').textContent = done >= total ? 'Page recognition complete.' : `Recognizing scanned pages (${done}/${total})…`;
}

async function onOutlineReady(payload) {
  const bookId = Number(payload);
  if (!bookId || !runtimeReady) return;
  try {
    const sections = await invoke('book_sections', { bookId });
    const list = Array.isArray(sections) ? sections : [];
    const active = sameBook(activeStudyBook, bookId);
    const current = sameBook(currentBook, bookId);
    keepBookSections(bookId, list);
    if (active || current) paintBookProgress(bookId);
    if (active && $('navContents')) StudyNav.openContents();
    if (current && isShown($('sectionOverlay'))) showSectionChooser(bookId, sectionChooserReturnsToDetail);
    else toast('Your book’s chapter outline is ready.');
    cloudSyncSoon();
  } catch (err) {
    console.warn('Could not refresh the book outline', err);
  }
}

// The bridge's own subscription, so that each failure says what it concerns.
function subscribe(event, handler) {
  return Promise.resolve().then(() => window.__BRINDLEMOOR__.event.listen(event, (e) => handler(e?.payload)));
}
subscribe('book:ocr-ready', onOcrReady).catch((err) => console.warn('Could not listen for recognized pages', err));
subscribe('book:ocr-progress', onOcrProgress).catch(() => {});
subscribe('outline:ready', onOutlineReady).catch((err) => console.warn('Could not listen for the book outline', err));

// ---- The library list and the shelf ------------------------------------------------------------

function withDeviceStyle(row) {
  const book = { ...row };
  const stored = storedStyleOf(book.id);
  if (stored) book.mode = stored;
  if (book.mode === 'quiz') book.mode = 'plain';
  return book;
}

async function loadRecent() {
  try {
    showLibraryRows(await invoke('recent_books'));
  } catch (err) {
    console.warn('Could not load the library', err);
  }
}

// Everything drawn from the library list.
function showLibraryRows(rows) {
  recentBooksCache = (Array.isArray(rows) ? rows : []).filter((row) => row && typeof row === 'object').map(withDeviceStyle);
  keepBookFormats(recentBooksCache);
  const categories = [...new Set(recentBooksCache.map(bookCategory).filter(Boolean))].sort((a, b) => a.localeCompare(b));
  const select = $('libraryCategory');
  const selected = select.value;
  const all = el('option', '', 'All categories');
  all.value = '';
  select.replaceChildren(all, ...categories.map((category) => {
    const option = el('option', '', category);
    option.value = category;
    return option;
  }));
  select.value = categories.includes(selected) ? selected : '';
  renderCollections(categories);
  renderLibraryBooks();
  renderContinue();
  if (isShown($('continuingPane'))) renderContinuingBooks();
  updateNowStudying();
  const planBook = findBook(activeStudyBook) || findBook(currentBook) || recentBooksCache[0];
  if (planBook) {
    refreshBookPlan(planBook.id);
  } else {
    hideEl($('libraryEtaPill'));
  }
  cloudSyncSoon();
}

// One item of the shelf row, in its own slot.
function shelfSlot(child, extra = '') {
  const slot = el('div', `shelf-slot${extra ? ` ${extra}` : ''}`);
  slot.append(child);
  return slot;
}

function decoration(cls) {
  const node = el('span', cls);
  node.setAttribute('aria-hidden', 'true');
  const slot = shelfSlot(node, 'deco');
  slot.setAttribute('aria-hidden', 'true');
  return slot;
}

function importSpine(label, height) {
  const spine = el('button', 'ghost-spine import-spine');
  spine.type = 'button';
  spine.setAttribute('aria-label', label);
  if (height) spine.style.setProperty('--h', `${height}px`);
  spine.append(iconNode('plus'), el('span', 'is-label', label));
  spine.addEventListener('click', () => $('importButton').click());
  return shelfSlot(spine);
}

function clearSearchAndKeepOpen() {
  clearLibrarySearch(true);
}

function renderLibraryBooks() {
  const rawQuery = $('librarySearch').value.trim();
  const query = rawQuery.toLocaleLowerCase();
  const category = $('libraryCategory').value;
  const total = recentBooksCache.length;
  let matching = recentBooksCache.filter((book) => (!category || bookCategory(book) === category)
    && (!query || `${bookTitleOf(book)} ${String(book.category ?? '')}`.toLocaleLowerCase().includes(query)));
  matching = orderConnectedShelfBooks(matching);
  const visible = matching.slice(0, libraryVisibleLimit);
  const word = total === 1 ? 'book' : 'books';

  $('libraryCount').textContent = total ? String(total) : '';
  $('shelfTitle').textContent = category || (query ? 'Search results' : 'Your shelf');
  $('shelfCount').textContent = !total ? '' : query || category ? `${matching.length} of ${total} ${word}` : `${total} ${word}`;
  // Another tab shows its own hint.
  if (isShown($('libraryPane'))) $('libraryHint').textContent = total ? 'Hover a book to see it, click to open it.' : '';
  for (const item of $('collectionNav').querySelectorAll('.nav-item')) {
    item.classList.toggle('active', Boolean(category) && item.dataset.category === category);
  }

  const list = $('recentBooks');
  $('emptyShelfNote')?.remove();
  if (!total) {
    list.classList.add('is-empty');
    const note = el('div', 'empty-shelf');
    note.id = 'emptyShelfNote';
    const button = el('button', 'btn primary big');
    button.type = 'button';
    button.append(iconNode('plus'), document.createTextNode('Import your first book'));
    button.addEventListener('click', () => $('importButton').click());
    note.append(
      el('h2', '', 'Your shelf is ready for its first book'),
      el('p', '', 'Import any text PDF or TXT: a textbook, lecture notes, a law casebook or a novel. Brindlemoor finds its chapters, and you choose what to read or study.'),
      button,
      el('small', '', 'Scanned PDFs (photos of pages) work too: their pages are recognized after the import.'),
    );
    list.before(note);
    hideEl($('shelfHead'));
    const ghosts = [];
    for (let i = 0; i < 6; i += 1) {
      const ghost = el('span', 'ghost-spine slot');
      ghost.setAttribute('aria-hidden', 'true');
      ghost.style.setProperty('--h', `${200 + ((37 * i) % 56)}px`);
      ghost.style.setProperty('--w', `${34 + ((13 * i) % 22)}px`);
      const slot = shelfSlot(ghost, 'deco');
      slot.setAttribute('aria-hidden', 'true');
      ghosts.push(slot);
    }
    list.replaceChildren(decoration('bookend left'), ...ghosts, importSpine('Import your first book', 236), decoration('bookend right'),
      decoration('plant'));
    hideEl($('libraryMore'));
    return;
  }

  list.classList.remove('is-empty');
  showEl($('shelfHead'));
  const items = [decoration('bookend left'), ...visible.map((book) => shelfSlot(makeSpine(book)))];
  if (!matching.length) {
    const box = el('div', 'shelf-intent no-match');
    box.append(
      el('h3', '', query ? `No books match “${rawQuery}”` : 'No books in this collection'),
      el('p', '', query ? 'Check the spelling or try fewer words. Search looks at book titles and subjects.' : 'Pick another collection on the left.'),
    );
    if (query) {
      const clear = el('button', 'btn ghost small');
      clear.type = 'button';
      clear.append(iconNode('x'), document.createTextNode('Clear search'));
      clear.addEventListener('click', clearSearchAndKeepOpen);
      box.append(clear);
    }
    items.push(shelfSlot(box, 'intent'));
  }
  items.push(importSpine(matching.length ? 'Import another book' : 'Import a book'));
  if (visible.length >= 1 && visible.length <= 3 && !query && !category) {
    const box = el('div', 'shelf-intent');
    box.append(el('h3', '', visible.length === 1 ? 'A good start.' : 'Your shelf is growing.'),
      el('p', '', 'Add another subject and switch between books any time. Your place in each one is saved.'));
    items.push(decoration('bookend right'), shelfSlot(box, 'intent'), decoration('plant far'));
  } else {
    items.push(decoration('bookend right'));
    if (visible.length <= 14) items.push(decoration('plant far'));
  }
  list.replaceChildren(...items);

  const more = $('libraryMore');
  const remaining = matching.length - visible.length;
  showEl(more, remaining > 0);
  more.textContent = remaining > 0 ? `Show next ${Math.min(60, remaining)} · ${visible.length} of ${matching.length}` : '';
}

function redrawShelfFromTop() {
  libraryVisibleLimit = 60;
  mainColumnToTop();
  renderLibraryBooks();
}

$('librarySearch').addEventListener('input', redrawShelfFromTop);
$('libraryCategory').addEventListener('change', redrawShelfFromTop);
$('libraryMore').addEventListener('click', () => {
  libraryVisibleLimit += 60;
  renderLibraryBooks();
});
$('importButton').addEventListener('click', () => importDocument());

// ---- Sidebar tabs ------------------------------------------------------------------------------

function showLibraryTab(history = false) {
  closeLayers();
  hideEl($('settingsView'));
  showEl($('recentCard'));
  $('settingsTab').classList.remove('active');
  showEl($('importButton'), !history);
  showEl($('libraryPane'), !history);
  hideEl($('continuingPane'));
  hideEl($('notesPane'));
  markTab($('continuingTab'), false);
  markTab($('notesTab'), false);
  showEl($('historyPane'), history);
  markTab($('libraryTab'), !history);
  markTab($('historyTab'), history);
  $('libraryPanelHeading').textContent = history ? 'Study history' : 'Library';
  $('libraryHint').textContent = history
    ? 'Every finished session, newest first.'
    : recentBooksCache.length ? 'Hover a book to see it, click to open it.' : '';
  if (history) loadHistory();
}

async function openHistoryBook(bookId) {
  let book = findBook(bookId);
  if (!book) {
    await loadRecent();
    book = findBook(bookId);
  }
  if (book) openBookDetail(book);
}

async function loadHistory() {
  try {
    drawHistory(await invoke('recent_history'));
  } catch (err) {
    console.warn('Could not load the study history', err);
  }
}

function drawHistory(entries) {
  recentHistoryCache = Array.isArray(entries) ? entries.filter((entry) => entry && typeof entry === 'object') : [];
  const pane = $('historyPane');
  for (const extra of pane.querySelectorAll('.history-extra')) extra.remove();
  const extras = [];
  extras.push(interviewHistorySection());
  extras.push(quizHistorySection());
  for (const extra of extras) {
    if (!(extra instanceof Node)) continue;
    const holder = el('div', 'history-extra');
    holder.append(extra);
    $('recentHistory').before(holder);
  }
  const list = $('recentHistory');
  if (!recentHistoryCache.length) {
    list.replaceChildren(el('li', 'empty-note', 'Finished study sessions appear here with a short recap of what you covered.'));
    return;
  }
  list.replaceChildren(...recentHistoryCache.map((entry) => {
    const card = el('button', 'history-card');
    card.type = 'button';
    const strip = el('span', 'hc-spine');
    strip.setAttribute('aria-hidden', 'true');
    paintBook(strip, entry);
    const text = el('span', 'hc-text');
    const line = [bookCategory(entry), formatDate(entry.completed_at), sessionPages(entry.start_page, entry.end_page)].filter(Boolean).join(' · ');
    text.append(el('strong', 'hc-title', bookTitleOf(entry)), el('span', 'hc-meta', line), el('span', 'hc-summary', String(entry.summary ?? '')));
    card.append(strip, text);
    card.addEventListener('click', () => openHistoryBook(entry.book_id));
    const item = el('li');
    item.append(card);
    return item;
  }));
}

// Notes kept for a book that are not deleted, as the notes panel keeps them.
function bookNoteCount(bookId) {
  try {
    const record = notesLoad(bookId);
    return (record?.notes || []).filter((note) => note && !note.deleted).length;
  } catch (err) {
    return 0;
  }
}

function showNotesTab() {
  showLibraryTab(false);
  hideEl($('libraryPane'));
  hideEl($('importButton'));
  showEl($('notesPane'));
  markTab($('libraryTab'), false);
  markTab($('notesTab'), true);
  $('libraryPanelHeading').textContent = 'Notes';
  $('libraryHint').textContent = 'Choose a book to see its notes.';
  const books = recentBooksCache
    .map((book) => ({ book, count: bookNoteCount(book.id) }))
    .filter(({ count }) => count > 0)
    .sort((a, b) => bookTitleOf(a.book).localeCompare(bookTitleOf(b.book)));
  const pane = $('notesPane');
  if (!books.length) {
    pane.replaceChildren(el('p', 'empty-note', 'Your notes will appear here by book.'));
    return;
  }
  const list = el('div', 'notes-books');
  for (const { book, count } of books) {
    const button = el('button', 'notes-book', `${bookTitleOf(book)} · ${count} ${count === 1 ? 'note' : 'notes'}`);
    button.type = 'button';
    button.addEventListener('click', async () => {
      const filling = openBookDetail(book);
      document.querySelector('.lp-tabs [data-lp="learned"]')?.click();
      await filling;
      learnedIntoView();
    });
    list.append(button);
  }
  pane.replaceChildren(list);
}

function showContinuingTab() {
  closeLayers();
  hideEl($('settingsView'));
  showEl($('recentCard'));
  $('settingsTab').classList.remove('active');
  hideEl($('libraryPane'));
  hideEl($('historyPane'));
  hideEl($('notesPane'));
  hideEl($('importButton'));
  showEl($('continuingPane'));
  for (const id of ['libraryTab', 'historyTab', 'notesTab']) markTab($(id), false);
  markTab($('continuingTab'), true);
  for (const item of $('collectionNav').querySelectorAll('.nav-item')) item.classList.remove('active');
  $('libraryPanelHeading').textContent = 'Continue studying';
  $('libraryHint').textContent = 'Pick up each book where you left off.';
  continuingLimit = 12;
  renderContinuingBooks();
}

// Milliseconds of a stored date-time; 0 when unreadable. Stored times without a zone are UTC.
function studyActivityTime(text) {
  if (!text) return 0;
  let iso = String(text).replace(' ', 'T');
  if (!/(z|[+-]\d{2}:?\d{2})$/i.test(iso)) iso += 'Z';
  const ms = Date.parse(iso);
  return Number.isFinite(ms) ? ms : 0;
}

function studiedBooksInOrder() {
  return recentBooksCache
    .filter((book) => book.last_studied_at && kindOfBook(book) !== 'interview')
    .sort((a, b) => studyActivityTime(b.last_studied_at) - studyActivityTime(a.last_studied_at) || Number(b.id) - Number(a.id));
}

async function renderContinuingBooks() {
  const revision = ++continuingRevision;
  const books = studiedBooksInOrder();
  const shown = books.slice(0, continuingLimit);
  const places = await Promise.all(shown.map(async (book) => {
    try {
      const [progress, pct] = await Promise.all([invoke('book_progress', { bookId: book.id }), completionPct(book.id)]);
      return { progress, pct, page: await placePage(book.id, progress) };
    } catch (err) {
      console.warn('Could not load saved progress', err);
      return { progress: null, pct: -1 };
    }
  }));
  if (revision !== continuingRevision) return;
  const list = $('continuingList');
  if (!books.length) {
    list.replaceChildren(el('li', 'empty-note', 'Books you start studying will appear here, with your saved place in each one.'));
  } else {
    list.replaceChildren(...shown.map((book, i) => {
      const { progress, pct, page } = places[i];
      const item = el('li', 'continuing-item');
      const text = el('div', 'ci-text');
      if (i === 0) text.append(el('span', 'ci-badge', 'LAST STUDIED'));
      const line = [
        bookCategory(book),
        modeLabel(book.mode, book.id),
        progress ? `Page ${page} of ${bookPages(book)}` : 'Starting place',
        pct >= 0 ? `${pct}% complete` : '',
        `Last studied ${formatDate(book.last_studied_at)}`,
      ].filter(Boolean).join(' · ');
      text.append(el('strong', 'ci-title', bookTitleOf(book)), el('span', 'ci-meta', line));
      const go = el('button', 'btn primary', isPlayingBook(book) ? 'Return to study' : 'Resume');
      go.type = 'button';
      go.addEventListener('click', () => resumeLibraryBook(book));
      const strip = el('span', 'hc-spine');
      strip.setAttribute('aria-hidden', 'true');
      paintBook(strip, book);
      item.append(strip, text, go);
      return item;
    }));
  }
  const more = $('continuingMore');
  const remaining = books.length - continuingLimit;
  showEl(more, remaining > 0);
  more.textContent = remaining > 0 ? `Show more books (${remaining} remaining)` : '';
}

// Every view the sidebar opens starts at its top: the views share the main column's scroll, and the
// one shown before (Settings scrolled down to its devices, a long shelf) would leave it scrolled.
function mainColumnToTop() {
  $('recentCard').closest('.main').scrollTop = 0;
}

$('libraryTab').addEventListener('click', () => {
  showLibraryTab(false);
  mainColumnToTop();
});
$('historyTab').addEventListener('click', () => {
  showLibraryTab(true);
  mainColumnToTop();
});
$('notesTab').addEventListener('click', () => {
  showNotesTab();
  mainColumnToTop();
});
$('continuingTab').addEventListener('click', () => {
  showContinuingTab();
  mainColumnToTop();
});
$('continuingMore').addEventListener('click', () => {
  continuingLimit += 12;
  renderContinuingBooks();
});

// The date of a stored date-time as the learner reads it.
function formatDate(text) {
  if (!text) return 'Not studied yet';
  let iso = String(text).replace(' ', 'T');
  if (!iso.endsWith('Z')) iso += 'Z';
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return String(text).slice(0, 10);
  return date.toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
}

// ---- Resuming ----------------------------------------------------------------------------------

const styleOfRow = (mode, previous) => (mode === 'quiz' ? 'plain' : mode === 'live_tutor_v1' ? 'brief' : mode || previous);

// Whether the book's saved place is the last sentence of the lesson that ends the book, or the
// book's last page when that holds printed exercises alone and was covered (the runtime moves the
// place there as it passes it): resumed there, narration would repeat that sentence and stop, or
// offer those exercises again. A place that cannot be read is not. `known` is the saved place when
// the caller has just read it.
async function placeAtBookEnd(book, known = null) {
  try {
    const pages = bookPages(book);
    const place = known ?? (await invoke('book_progress', { bookId: book.id }));
    const page = Number(place?.page) || 0;
    const index = place?.sentence_index;
    // The start shows the page it resumes at before the book's map has loaded.
    if (page) bookPlaces.set(String(book.id), page);
    if (!pages || !page || !Number.isInteger(index)) return false;
    // A lesson of several pages is kept at its first page with the last page it covers.
    const [range, scripts] = await Promise.all([
      invoke('teaching_source_range', { bookId: book.id, page }),
      invoke('page_script', { bookId: book.id, startPage: page, endPage: page }),
    ]);
    const count = Array.isArray(scripts?.[0]?.sentences) ? scripts[0].sentences.length : 0;
    if (Number(range?.[1]) >= pages && count > 0 && index >= count - 1) return true;
    if (page < pages || count > 0 || index !== 0) return false;
    const [source, narrated] = await Promise.all([
      invoke('source_pages', { bookId: book.id, startPage: page, endPage: page }),
      invoke('narrated_pages', { bookId: book.id }),
    ]);
    return exercisesAlone(source?.[0]?.text) && Array.isArray(narrated) && narrated.map(Number).includes(page);
  } catch (err) {
    console.warn('Could not read where the book was left:', err);
    return false;
  }
}

// A book heard to its end has nothing left to narrate at its saved place: it starts again from the
// beginning instead, and says so. Answers whether it does.
async function startOverWhenHeard(book) {
  if (!(await placeAtBookEnd(book))) return false;
  await invoke('set_position', { bookId: book.id, page: 1, sentenceIndex: 0, announce: null });
  bookPlaces.set(String(book.id), 1);
  toast('Your place was at the end of this book, so it starts again from the beginning.', book.id);
  return true;
}

// The study of `book` taken up at `page` (0 before its first sentence is heard) of the range
// `range` names: what a start fills, in a start's order, the reader following narration again.
function takeUpStudy(book, range, page) {
  lastStudyArgs = { book: book.id, startPage: range.startPage ?? null, endPage: range.endPage ?? null };
  resetReaderFollowing();
  activePage = page;
  activeSentence = '';
  activeSentenceIndex = null;
  activeStudyBook = book.id;
  activeStudyMode = styleOfRow(storedStyleOf(book.id) || book.mode, activeStudyMode);
  activeBookPageCount = bookPages(book);
  StudyNav.paintDock();
}

const resumingLine = (book, over) => `${over ? 'Starting again from the beginning' : 'Resuming your saved place'} · ${bookCategory(book) || 'Study'}`;

async function resumeLibraryBook(row) {
  let book = row;
  try {
    currentBookInfo = book;
    dismissStage();
    const playing = isPlayingBook(book);
    if (!playing) {
      await ensureCloudBookReady(book.id);
      book = findBook(book.id) || book;
    }
    if (playing) {
      openReaderView();
      return;
    }
    const over = await startOverWhenHeard(book);
    studyStart(null, bookTitleOf(book), false);
    takeUpStudy(book, { startPage: null, endPage: null }, 0);
    await invoke('open_book', { bookId: book.id, startPage: null, endPage: null });
    $('bookTitle').textContent = bookTitleOf(book);
    $('bookMeta').textContent = resumingLine(book, over);
    loadSessionMap(book.id);
    loadRecent();
    showReader();
  } catch (err) {
    console.warn('Could not open book:', err);
    dropPendingStart();
    toast(`Could not open book: ${errorText(err)}`);
  }
}

// A page reloaded while the session studies (its process died) takes the study back from the
// runtime, as a resume fills it, and shows the reader again.
async function resumeStudyUnderWay() {
  // Unknown, the page stays on the library, as a start leaves it.
  const study = await invoke('study_under_way').catch(() => null);
  if (!study || !playingStates.includes(String(study.state))) return;
  const book = findBook(study.bookId);
  if (!book) return;
  currentBookInfo = book;
  takeUpStudy(book, study, Number(study.page) || 0);
  setText($('bookTitle'), bookTitleOf(book));
  loadSessionMap(book.id);
  showReader();
  await refreshBookTitleLine(book.id);
}

async function resumeFromDetail() {
  const book = currentBookInfo;
  if (!book) return;
  const playing = isPlayingBook(book);
  try {
    if (!playing) await ensureCloudBookReady(book.id);
    const over = !playing && (await startOverWhenHeard(book));
    zoomIntoBook((!over && $('detailOutline').querySelector('.toc-row.is-current')) || $('resumeStudy'), book.id);
    if (playing) {
      openReaderView();
      return;
    }
    lastStudyArgs = { book: book.id, startPage: null, endPage: null };
    studyStart(null, bookTitleOf(book), false);
    await invoke('open_book', { bookId: book.id, startPage: null, endPage: null });
    activeStudyBook = book.id;
    activeStudyMode = styleOfRow(storedStyleOf(book.id) || book.mode, activeStudyMode);
    activePage = 0;
    activeSentence = '';
    activeBookPageCount = bookPages(book);
    StudyNav.paintDock();
    $('bookTitle').textContent = bookTitleOf(book);
    $('bookMeta').textContent = resumingLine(book, over);
    loadSessionMap(book.id);
    loadRecent();
    showReader();
  } catch (err) {
    dropPendingStart();
    toast(errorText(err));
    restoreOpenBook();
  }
}

// ---- The contents chooser ----------------------------------------------------------------------

async function showSectionChooser(bookId, returnToDetail = false) {
  const revision = ++sectionChooserRev;
  dismissStage();
  currentBook = bookId;
  const book = findBook(bookId);
  if (book && bookPages(book)) notePageCountOf(bookId, bookPages(book));
  chosenMode = book?.mode || null;
  // The style of the book being studied stays its own while another book's contents are offered.
  if (activeStudyBook === null || sameBook(activeStudyBook, bookId)) activeStudyMode = chosenMode;
  sectionChooserReturnsToDetail = returnToDetail;
  const pages = bookPages(book);
  $('sectionHeading').textContent = 'How would you like to study?';
  $('sectionSummary').textContent = 'Loading contents…';
  $('wholeBookMeta').textContent = pages ? `All ${plural(pages, 'page')}, in order` : 'Every page, in order';
  hideEl($('sectionChoices'));
  if (!isShown($('sectionOverlay'))) sectionChooserOpener = focusOpener();
  showEl($('sectionOverlay'));
  focusIntoModal($('sectionOverlay'));
  let sections;
  try {
    sections = await invoke('book_sections', { bookId });
  } catch (err) {
    console.warn('Could not load the contents', err);
    return;
  }
  if (revision !== sectionChooserRev || !isShown($('sectionOverlay'))) return;
  drawSectionChoices(sections, pages);
}

function drawSectionChoices(sections, pages) {
  const list = Array.isArray(sections) ? sections.filter((section) => section && typeof section === 'object') : [];
  $('sectionSummary').textContent = describeSections(list);
  const choices = $('sectionChoices');
  choices.replaceChildren(...list.map((section) => {
    const choice = el('button', `section-choice${isUnitKind(section.kind) ? ' is-unit' : ''}`);
    choice.type = 'button';
    choice.append(el('span', 'oi-kind', String(section.kind ?? '')), el('strong', 'oi-title', formatSectionTitle(section.title)),
      rangeBar(section, pages), el('span', 'oi-pages', pageSpan(section.start_page, section.end_page)));
    choice.addEventListener('click', () => startStudy(Number(section.start_page), Number(section.end_page)));
    return choice;
  }));
  showEl(choices, list.length > 0);
}

async function cancelSectionChooser() {
  const pausedForIt = Boolean(requestedLibraryMode?.pausedPrevious);
  requestedLibraryMode = null;
  sectionChooserRev += 1;
  hideEl($('sectionOverlay'));
  setStatus('Ready', true);
  // Where the opener is gone or covered (the reader over the library), the reader's first control.
  const opener = sectionChooserOpener;
  sectionChooserOpener = null;
  if (!giveFocusBack(opener) && readerVisible()) giveFocusBack(tabStops($('visualOverlay'))[0]);
  if (pausedForIt) {
    try {
      await invoke('resume');
    } catch (err) {
      // The learner can resume from the reader.
    }
  }
  const back = sectionChooserReturnsToDetail;
  sectionChooserReturnsToDetail = false;
  if (back && currentBookInfo) {
    stageFocusOnOpen = opener;
    openBookDetail(currentBookInfo);
  } else {
    loadRecent();
    toast('Document saved in your library.');
  }
}

$('cancelSection').addEventListener('click', () => cancelSectionChooser());
$('closeSection').addEventListener('click', () => cancelSectionChooser());
$('wholeBookButton').addEventListener('click', () => startStudy(null, null));

// ---- The reader's study map --------------------------------------------------------------------

// The original page view is offered only for a PDF.
function offerOriginalPageView() {
  showEl($('viewOriginalPdf'), isPdfBook(activeStudyBook));
}

async function loadSessionMap(bookId) {
  try {
    const [sections, books, progress] = await Promise.all([
      invoke('book_sections', { bookId }),
      invoke('recent_books'),
      invoke('book_progress', { bookId }),
    ]);
    const list = keepBookSections(bookId, sections);
    keepBookFormats(books);
    const row = (Array.isArray(books) ? books : []).find((book) => book && sameBook(book.id, bookId));
    const count = Number(row?.page_count) || 0;
    notePageCountOf(bookId, count);
    if (Number(progress?.page) > 0) bookPlaces.set(String(bookId), Number(progress.page));
    const placed = progress ? await placePage(bookId, progress) : 0;
    // The map is the reader's: an answer for a book the reader no longer shows only keeps its outline.
    if (!sameBook(activeStudyBook ?? currentBook, bookId)) return;
    paintBookProgress(bookId);
    StudyNav.paintDock();
    $('sessionMapTitle').textContent = list.length ? 'Document study map' : 'Document progress';
    $('sessionMapProgress').textContent = progress ? `Resuming at page ${placed} of ${count}` : plural(count, 'page');
    const saved = Number(progress?.page) || 0;
    $('sessionMapItems').replaceChildren(...list.map((section) => {
      const item = el('div', 'session-map-item');
      item.dataset.start = String(section.start_page);
      item.dataset.end = String(section.end_page);
      item.classList.toggle('active', saved >= Number(section.start_page) && saved <= Number(section.end_page));
      item.append(el('strong', 'smi-title', formatSectionTitle(section.title)),
        el('span', 'smi-meta', `${section.kind} · ${pageSpan(section.start_page, section.end_page)}`), rangeBar(section, count));
      return item;
    }));
    $('sessionMap').dataset.available = count ? '1' : '';
    // While its narration is on, the book's foot shows the page narration is on.
    renderProgressTicks((sameBook(bookId, activeStudyBook) && livePage()) || saved || activePage);
    offerOriginalPageView();
  } catch (err) {
    console.warn('Could not load the study map', err);
  }
}

// ---- The open book's pages ---------------------------------------------------------------------

function savedPlaceBlock(progress, pages, pct, page, sentence) {
  const box = $('detailProgress');
  if (!progress) {
    box.replaceChildren(el('strong', 'dp-head', 'Not started yet'), el('span', 'dp-line', 'Pick a chapter from the contents, or start at page 1.'));
    return;
  }
  let line = `Page ${page} of ${pages} · sentence ${sentence + 1}`;
  if (pct >= 0) line += ` · ${pct}% done`;
  box.replaceChildren(el('strong', 'dp-head', 'Your saved place'), el('span', 'dp-line', line));
  if (progress.sentence_text) {
    const quote = el('p', 'dp-quote');
    quote.append(el('mark', '', `“${progress.sentence_text}”`));
    box.append(quote);
  }
}

// A contents row's pages: its range, or the one page a one-page section holds. The first number is
// always the start page.
function tocRange(start, end) {
  return Number(start) === Number(end) ? pageSpan(start, end) : `${start}–${end}`;
}

// The open book's contents rows, kept so its saved place can move between them: the rows may sit on
// any of the contents' turning pages, so they are marked where they are, never drawn again.
let contentsRows = [];

function drawContents(book, clean, savedPage) {
  const outline = $('detailOutline');
  const pages = bookPages(book);
  const shown = tocSections(clean);
  contentsRows = [];
  if (!shown.length) {
    $('detailOutlineSummary').textContent = 'No headings found';
    outline.replaceChildren(el('p', 'toc-empty', `No unit or chapter headings were detected in ${pages === 1 ? 'this page' : `these ${pages} pages`}. Study the whole book above.`));
    return;
  }
  $('detailOutlineSummary').textContent = sectionCounts(clean).join(' · ');
  outline.replaceChildren(...shown.map((section) => {
    const row = el('button', `toc-row${isUnitKind(section.kind) ? ' is-unit' : ''}`);
    row.type = 'button';
    row.setAttribute('role', 'listitem');
    const label = sectionLabel(section);
    const title = el('span', 'tr-title', label);
    const lead = el('span', 'tr-lead');
    lead.setAttribute('aria-hidden', 'true');
    row.append(title, lead, el('span', 'tr-pp', tocRange(section.start_page, section.end_page)));
    contentsRows.push({ row, title, section, name: `${label}, pages ${section.start_page} to ${section.end_page}` });
    row.addEventListener('click', () => studyFromToc(row, Number(section.start_page), Number(section.end_page)));
    return row;
  }));
  markContentsPlace(savedPage);
}

function markContentsPlace(savedPage) {
  const current = savedPage ? smallestSection(contentsRows.map((r) => r.section), savedPage) : null;
  for (const { row, title, section, name } of contentsRows) {
    const here = section === current;
    row.classList.toggle('is-current', here);
    if (here) row.setAttribute('aria-current', 'true');
    else row.removeAttribute('aria-current');
    const badge = title.querySelector('.tr-here');
    if (here && !badge) title.append(el('span', 'tr-here', 'You are here'));
    if (!here) badge?.remove();
    setAttr(row, 'aria-label', here ? `${name}, your saved place` : name);
  }
}

// Where the book's saved place stands and what its resume button does there: a book heard to its
// end starts again from the beginning (`resumeFromDetail`), and the button says so.
async function readSavedPlace(book, progress) {
  if (!progress) return { page: 0, sentence: 0, over: false };
  if (Number(progress.page) > 0) bookPlaces.set(String(book.id), Number(progress.page));
  const page = await placePage(book.id, progress);
  const sentence = await placeSentence(book.id, progress, page);
  const over = !isPlayingBook(book) && (await placeAtBookEnd(book));
  return { page, sentence, over };
}

function drawSavedPlace(book, progress, pct, place) {
  savedPlaceBlock(progress, bookPages(book), pct, place.page, place.sentence);
  let label = 'Start from the beginning';
  if (place.over) label = 'Start again from the beginning';
  else if (progress) label = sameBook(activeStudyBook, book.id) ? 'Return to study' : 'Resume where you left off';
  setText($('resumeLabel'), label);
}

// The open book's place, share and estimate follow its narration going on behind it: drawn again
// when its narrated pages or its place change.
let openPlaceRevision = 0;
async function refreshOpenBookPlace(bookId) {
  const book = currentBookInfo;
  if (!book || !sameBook(book.id, bookId) || !stageOpen()) return;
  const revision = ++openPlaceRevision;
  const fill = fillRevision;
  try {
    const [progress, pct] = await Promise.all([invoke('book_progress', { bookId: book.id }), completionPct(book.id)]);
    const place = await readSavedPlace(book, progress);
    if (revision !== openPlaceRevision || fill !== fillRevision || !sameBook(currentBookInfo?.id, bookId)) return;
    drawSavedPlace(book, progress, pct, place);
    markContentsPlace(Number(progress?.page) || 0);
    refreshStudyPlanUi(book, sectionsOfBook(book.id), planPageOf(book.id));
  } catch (err) {
    console.warn('Could not redraw the open book\'s place', err);
  }
}

async function fillBook(row) {
  const book = { ...row, mode: row?.mode === 'quiz' ? 'plain' : row?.mode };
  const revision = ++fillRevision;
  currentBookInfo = row;
  currentBook = row.id;
  // Another book's news is not this book's.
  hideBookToast((about) => !sameBook(about, row.id));
  const fiction = kindOfBook(row) === 'fiction';
  showEl($('interviewPractice'), !fiction);
  showEl($('relatedStudyBooks'), !fiction);
  paintBook($('detailOverlay'), book);
  $('detailCover').replaceChildren(makeCover(book));
  const title = bookTitleOf(book);
  const pages = bookPages(book);
  $('obSpineTitle').textContent = title;
  $('detailHeading').textContent = title;
  $('detailHeading').title = title;
  $('detailEyebrow').textContent = bookCategory(book) || 'Uncategorized';
  const label = book.mode ? modeLabel(book.mode, book.id) : '';
  $('detailMeta').textContent = `${plural(pages, 'page')} · ${book.last_studied_at ? `last studied ${formatDate(book.last_studied_at)}` : `imported ${formatDate(book.imported_at)}`}${label ? ` · ${label}` : ''}`;
  $('detailTitle').value = title;
  $('detailCategory').value = String(book.category ?? '');
  hideEl($('editPanel'));
  closeMoreMenu();
  renderBrief($('detailSummary'), book.overview);
  renderLearned(book, null);
  $('tocWholeMeta').textContent = `All ${plural(pages, 'page')}, in order`;
  $('tocWhole').classList.remove('picked');
  $('detailOutline').replaceChildren();
  $('detailHistory').replaceChildren();
  $('detailProgress').replaceChildren();
  $('detailOutlineSummary').textContent = 'Loading…';
  $('resumeStudy').disabled = false;
  try {
    const [sections, progress, history, pct] = await Promise.all([
      invoke('book_sections', { bookId: book.id }),
      invoke('book_progress', { bookId: book.id }),
      invoke('study_history', { bookId: book.id }).catch(() => []),
      completionPct(book.id),
    ]);
    const place = await readSavedPlace(book, progress);
    if (revision !== fillRevision) return;
    drawSavedPlace(book, progress, pct, place);
    const list = keepBookSections(book.id, sections);
    const clean = filterRealSections(list);
    const savedPage = Number(progress?.page) || 0;
    drawContents(book, clean, savedPage);
    refreshStudyPlanUi(book, sectionsOfBook(book.id), planPageOf(book.id));
    renderBookHistory(history);
    renderLearned(book, clean);
  } catch (err) {
    console.warn('Could not fill the open book', err);
  }
}

// A book opened from its notes shows them: its page scrolls to "What you learned", whatever lies
// above. The page may still be moving (scaled) as it opens, so the distance is taken unscaled.
function learnedIntoView() {
  const tabs = document.querySelector('#openBook .lp-tabs');
  const page = tabs?.closest('.ob-inside');
  if (!page || !page.offsetHeight) return;
  const box = page.getBoundingClientRect();
  const scale = box.height / page.offsetHeight || 1;
  page.scrollTop += (tabs.getBoundingClientRect().top - box.top) / scale - 12;
}

function openBookDetail(row) {
  sectionChooserRev += 1;
  hideEl($('sectionOverlay'));
  const taken = !stageOpen();
  const filling = fillBook(row);
  presentBook(row);
  // A book taken out opens its page at the top, not where the last book's was left.
  if (taken) $('openBook').querySelector('.ob-inside').scrollTop = 0;
  return filling;
}

async function saveBookDetail() {
  const book = currentBookInfo;
  if (!book) return;
  try {
    await invoke('save_book_metadata', { bookId: book.id, title: $('detailTitle').value, category: $('detailCategory').value });
    hideEl($('editPanel'));
    await loadRecent();
    const fresh = findBook(book.id);
    if (fresh) fillBook(fresh);
    toast('Study title and category saved.');
  } catch (err) {
    toast(errorText(err));
  }
}

$('closeDetail').addEventListener('click', () => closeOpenBook());
$('saveDetail').addEventListener('click', () => saveBookDetail());
$('resumeStudy').addEventListener('click', () => resumeFromDetail());
$('tocWhole').addEventListener('click', () => studyFromToc($('tocWhole')));
$('studyAgain').addEventListener('click', () => {
  const book = currentBookInfo;
  if (!book) return;
  dismissStage();
  showSectionChooser(book.id, true);
});
$('deleteStudy').addEventListener('click', () => {
  closeMoreMenu();
  openBookDelete(currentBookInfo);
});

// ---- Deleting a book ---------------------------------------------------------------------------

// Per-book keys: the list every deletion removes, each followed by the book id.
const bookKeyFamilies = [
  'quillstead.trail.', 'quillstead.book-type.', 'quillstead.book-look.', 'quillstead.ui-mode.', 'quillstead.visual-charts.',
  'quillstead.quiz-history.', 'quillstead.interview-history.', 'quillstead.interview-active.', 'quillstead.interview-profile.',
  'quillstead.plan.', 'quillstead.story-music.',
];

// A later book may be given a deleted book's id, and must not inherit its keys. The typed
// exercise answers go by their prefix with its final dot, so book 4 never takes book 41's.
function forgetBookKeys(bookId) {
  for (const family of bookKeyFamilies) removeStored(accountDataKey(`${family}${bookId}`));
  removeStored(accountDataKey(`quillstead.book-type.${bookId}.user`));
  const answers = accountDataKey(`quillstead.exercise.${bookId}.`);
  let keys = [];
  try {
    for (let i = 0; i < window.localStorage.length; i += 1) keys.push(window.localStorage.key(i));
  } catch (err) {
    keys = [];
  }
  for (const key of keys) if (typeof key === 'string' && key.startsWith(answers)) removeStored(key);
}

function forgetShelfPlaces(bookId) {
  if (typeof shelfData !== 'object' || !shelfData) return;
  const id = String(bookId);
  for (const key of Object.keys(shelfData.assign || {})) if (String(key) === id) delete shelfData.assign[key];
  for (const shelf of Object.keys(shelfData.order || {})) {
    const order = shelfData.order[shelf];
    if (Array.isArray(order)) shelfData.order[shelf] = order.filter((entry) => String(entry) !== id);
  }
  shelvesSave();
}

function resetReaderAfterDeletion() {
  $('bookTitle').textContent = 'Ready when you are';
  $('bookMeta').textContent = 'Import a document to begin.';
  $('sentenceLabel').textContent = 'Your narration will appear here.';
  $('pageNumber').textContent = '—';
  hideNowStudying();
  $('answerLog').replaceChildren();
  hideEl($('sessionMap'));
  hideEl($('modeCard'));
  hideEl($('visualOverlay'));
  visualOpen = false;
  pagePreparing = false;
  hideActivity();
  setStatus('Ready', true);
}

async function removeLibraryBook(row) {
  const bookId = row.id;
  const wasOpen = (await invoke('delete_book', { bookId })) === true;
  if (interviewSession && sameBook(interviewSession.book?.id, bookId)) closeInterview();
  if (wasOpen) activeStudyBook = null;
  try {
    notesForget(bookId);
    forgetBookKeys(bookId);
  } catch (err) {
    // Storage that fails keeps its keys; the book is gone either way.
  }
  forgetShelfPlaces(bookId);
  StudyNav.forgetBook(bookId);
  StudyDiagrams.forgetBook(bookId);
  if (sameBook(pagesUi.textsBook, bookId)) pagesUi.texts = {};
  forgetSourceRead(bookId);
  recentBooksCache = recentBooksCache.filter((book) => !sameBook(book.id, bookId));
  if (sameBook(currentBookInfo?.id, bookId)) {
    dismissStage();
    currentBookInfo = null;
    currentBook = null;
  }
  if (wasOpen) resetReaderAfterDeletion();
}

// `opener` takes the focus back as it closes; the open book's options button when none is given.
let deleteBookOpener = null;
function openBookDelete(row, opener = null) {
  const dialog = $('deleteBookDialog');
  if (!row || dialog.open) return;
  deletingBook = row;
  deleteBookOpener = opener;
  $('deleteBookTitle').textContent = bookTitleOf(row);
  const error = $('deleteBookError');
  error.textContent = '';
  hideEl(error);
  dialog.showModal();
  $('cancelDeleteBook').focus();
}

async function confirmDeleteBook() {
  if (!deletingBook || deleteRunning) return;
  const book = deletingBook;
  const buttons = [$('confirmDeleteBook'), $('cancelDeleteBook')];
  deleteRunning = true;
  for (const button of buttons) button.disabled = true;
  try {
    await removeLibraryBook(book);
    $('deleteBookDialog').close();
    deletingBook = null;
    loadRecent();
    loadHistory();
    toast(signedInSession() ? 'Book deleted here. Cloud removal will sync when online.' : 'Book deleted from your library.');
  } catch (err) {
    const error = $('deleteBookError');
    error.textContent = errorText(err);
    showEl(error);
  } finally {
    deleteRunning = false;
    for (const button of buttons) button.disabled = false;
  }
}

$('cancelDeleteBook').addEventListener('click', () => {
  $('deleteBookDialog').close();
  deletingBook = null;
});
$('confirmDeleteBook').addEventListener('click', () => confirmDeleteBook());
// Escape closes the dialog, except while the deletion runs. The key itself is held back too: a
// dialog's cancel can only be refused once per user activation.
$('deleteBookDialog').addEventListener('keydown', (e) => {
  if (e.key === 'Escape' && deleteRunning) e.preventDefault();
});
// The menu it was chosen from is gone by then: the focus goes back to what opened that menu (the
// spine, or the open book's options button), while it is still there.
$('deleteBookDialog').addEventListener('close', () => {
  const opener = deleteBookOpener;
  deleteBookOpener = null;
  giveFocusBack(opener) || giveFocusBack($('detailMore'));
});
$('deleteBookDialog').addEventListener('cancel', (e) => {
  if (deleteRunning) e.preventDefault();
  else deletingBook = null;
});
