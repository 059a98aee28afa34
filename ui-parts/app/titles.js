// Titles, library search and the mini player: naming a newly imported book from its own text and
// its file name, renaming it later, the library's search box, and the bar that keeps the studied
// book in reach while the reader is closed. Every title, heading and subject is set as text.

const PLAYING_STATES = ['Narrating', 'Resuming', 'Ducked', 'Listening', 'Answering', 'Paused(Narration)', 'Generating'];
const GEN_STATES = ['Loading', 'Analysing', 'Generating'];
// The longest title a learner types, the same wherever a book is named or renamed, so one that fits
// when a book is named fits when it is renamed. The library keeps a longer one (a file name, another
// device's title) whole: a rename field opened on it holds it all.
const BOOK_TITLE_MAX = 120;

// ---- File name helpers ------------------------------------------------------------------------

// The loader reads these as documents; a title never ends in one of them.
const DOC_EXT = /\.(pdf|txt|text|md|markdown)$/i;

function fileStem(path) {
  const last = String(path ?? '').split(/[\\/]/).pop() || '';
  return last.replace(DOC_EXT, '');
}

function cleanFileTitle(path) {
  let t = fileStem(path);
  t = t.replace(/_+/g, ' ').replace(/(?<=\S)[-.](?=\S)/g, ' ');
  t = t.replace(/\s*\(\d+\)\s*$/, '');
  t = t.replace(/\s+/g, ' ').trim();
  t = t.replace(/\b(class|part|std|grade|vol|volume|unit|chapter)(\d+)/gi, '$1 $2');
  const words = t.split(' ').filter(Boolean);
  const kept = words.filter((w) => !(w.length >= 5 && /^[A-Za-z0-9]+$/.test(w) && /\d/.test(w) && /[A-Za-z]/.test(w)));
  if (kept.length) t = kept.join(' ');
  if (t && t === t.toLowerCase()) t = t.replace(/(^|\s)(\S)/g, (m, sp, ch) => sp + ch.toUpperCase());
  t = smartCase(t);
  t = t.replace(/\b(Ncert|Cbse|Jee|Neet|Iit)\b/g, (w) => w.toUpperCase());
  t = t.replace(/\bClass(\d)/g, 'Class $1');
  return t;
}

function looksLikeFileName(title, path) {
  const t = String(title ?? '').trim();
  if (!t) return true;
  if (t.toLowerCase() === fileStem(path).toLowerCase()) return true;
  if (/\.(pdf|txt)$/i.test(t) || t.includes('_')) return true;
  if (!/\s/.test(t) && t.length > 14) return true;
  return /^(untitled|document|scan|microsoft word)/i.test(t);
}

// Roman numerals and these abbreviations keep their capitals in an all-capitals text.
const keptCapitals = new Set(['NCERT', 'CBSE', 'ICSE', 'JEE', 'NEET', 'UPSC', 'DNA', 'RNA', 'ATP', 'USA', 'UK', 'AI']);
const smallTitleWords = new Set(['of', 'and', 'the', 'for', 'in', 'on', 'to', 'a', 'an']);

// Title case for a text written entirely in capitals; any other text is returned as it is.
function smartCase(text) {
  const value = String(text ?? '');
  if (!/\p{L}/u.test(value) || value !== value.toUpperCase()) return value;
  let index = 0;
  return value.split(/(\s+)/).map((part) => {
    if (!part || /^\s+$/.test(part)) return part;
    const first = index === 0;
    index += 1;
    const core = part.replace(/[^\p{L}\p{N}]/gu, '');
    if (keptCapitals.has(core) || /^[IVXLCDM]+$/.test(core)) return part;
    if (!first && smallTitleWords.has(core.toLowerCase())) return part.toLowerCase();
    return part.charAt(0) + part.slice(1).toLowerCase();
  }).join('');
}

const skippedHeadingStarts = /^(?:contents|index|preface|foreword|acknowledg|copyright|isbn|printed|published|reprint|first edition|all rights|www\.|http)/i;

function skippedHeading(line) {
  if (line.length < 4 || line.length > 90) return true;
  if (line.split(' ').length > 12) return true;
  if (skippedHeadingStarts.test(line)) return true;
  if (/^page\s*\d+/i.test(line)) return true;
  if (/^(?:chapter|unit)\s*\d+$/i.test(line)) return true;
  if (/[.,;:]$/.test(line)) return true;
  if (/^[\d.\s]+$/.test(line)) return true;
  if ((line.match(/\p{L}/gu) || []).length < 0.6 * line.length) return true;
  return /^\p{Lu}{1,5}$/u.test(line);
}

// The first heading-like line of the first pages, in title case when written in capitals.
function headingFromPages(pages) {
  for (const page of Array.isArray(pages) ? pages : []) {
    const text = typeof page === 'string' ? page : String(page?.text ?? '');
    const lines = text.split(/\r?\n/).map((line) => line.replace(/\s+/g, ' ').trim()).filter(Boolean).slice(0, 14);
    const at = lines.findIndex((line) => !skippedHeading(line));
    if (at < 0) continue;
    let heading = lines[at];
    const next = lines[at + 1];
    if (next && next.length < 40 && /(?<![\p{L}\p{N}])(?:class|part|grade|standard|volume|vol)(?![\p{L}])/iu.test(next)) heading += ` ${next}`;
    return smartCase(heading);
  }
  return '';
}

const subjectWords = (sources) => new RegExp(`(?<![\\p{L}\\p{N}])(?:${sources.join('|')})(?![\\p{L}\\p{N}])`, 'giu');
const categoryPatterns = [
  ['Biology', subjectWords(['biology', 'organisms?', 'taxonomy', 'taxonomic', 'photosynthesis', 'ecology', 'cell\\s+biology', 'species', 'genetics'])],
  ['Chemistry', subjectWords(['chemistry', 'chemical\\s+reactions?', 'molecules?', 'stoichiometry', 'periodic\\s+table'])],
  ['Physics', subjectWords(['physics', 'mechanics', 'electromagnetism', 'thermodynamics', 'quantum'])],
  ['Mathematics', subjectWords(['mathematics', 'algebra', 'calculus', 'geometry', 'trigonometry'])],
  ['Computer Science', subjectWords(['computer\\s+science', 'programming', 'software\\s+engineering', 'algorithms?'])],
  ['History', subjectWords(['history', 'historical', 'civilizations?', 'century', 'dynasty'])],
  ['Law', subjectWords(['constitutional\\s+law', 'legal\\s+studies', 'jurisprudence', 'statutory', 'court\\s+of\\s+law'])],
  ['Economics', subjectWords(['economics', 'macroeconomics', 'microeconomics', 'economic\\s+policy'])],
];
// These phrases count wherever they occur ("contains"), plurals included.
const anyPhrase = (list) => new RegExp(list.map((phrase) => phrase.replace(/ /g, '\\s+')).join('|'), 'gi');
const interviewPrepTitle = anyPhrase(['interview preparation', 'interview questions', 'technical interview', 'mock interview', 'job interview']);
const interviewPrepText = anyPhrase(['interview question', 'technical interview', 'mock interview', 'job interview']);
const professionalTitle = anyPhrase(['workplace training', 'office work', 'office procedures', 'employee handbook', 'professional development']);
const hits = (re, text) => (String(text).match(re) || []).length;

// A subject for a book from its kind, title, overview and first pages; empty when there is no
// clear one.
function inferBookCategory(book, pages, kind) {
  if (kind === 'fiction') return 'Fiction';
  if (kind === 'comic') return 'Comics';
  if (kind === 'interview') return 'Interviews';
  const texts = (Array.isArray(pages) ? pages : []).map((page) => (typeof page === 'string' ? page : String(page?.text ?? '')));
  const titleOverview = `${String(book?.title ?? '')} ${String(book?.overview ?? '')}`;
  const text = texts.join('\n');
  if (hits(interviewPrepTitle, titleOverview) > 0 || hits(interviewPrepText, text) >= 2) return 'Interview Preparation';
  if (hits(professionalTitle, titleOverview) > 0) return 'Professional Development';
  const all = `${titleOverview} ${text}`.slice(0, 60000);
  const scored = categoryPatterns.map(([name, re]) => [name, hits(re, all)]).sort((a, b) => b[1] - a[1]);
  const [best, runnerUp] = scored;
  return best[1] >= 2 && best[1] > runnerUp[1] ? best[0] : '';
}


// ---- Naming a new book ------------------------------------------------------------------------

let titleAsk = null;

function titleOptions(book, path, heading) {
  const options = [];
  const add = (text, reason) => {
    const t = String(text ?? '').trim();
    if (t && !options.some((o) => o.text.toLowerCase() === t.toLowerCase())) options.push({ text: t, reason });
  };
  if (!looksLikeFileName(book?.title, path)) add(book.title, 'From the PDF');
  add(heading, 'First page heading');
  add(cleanFileTitle(path), 'From the file name');
  if (!options.length) add(String(book?.title ?? '').trim() || 'Untitled book', 'Imported as');
  return options;
}

// The dialog's parts, made once inside `titleOverlay` around the subject, shelf and kind fields
// the page already holds.
function titleDialog() {
  const overlay = $('titleOverlay');
  if ($('titleForm')) return overlay;
  const card = el('form', 'modal-card title-card');
  card.id = 'titleForm';
  card.noValidate = true;
  const head = el('div', 'title-head');
  const cover = el('div', 'title-cover');
  cover.id = 'titleCover';
  const words = el('div', 'title-words');
  words.append(el('h2', null, 'Name this book'));
  const file = el('p', 'title-file');
  file.id = 'titleFile';
  words.append(file);
  head.append(cover, words);
  const label = el('label', 'title-label', 'Title');
  const input = document.createElement('input');
  input.id = 'titleInput';
  input.type = 'text';
  input.maxLength = BOOK_TITLE_MAX;
  input.autocomplete = 'off';
  label.append(input);
  const chips = el('div', 'title-chips');
  chips.id = 'titleChips';
  const fields = overlay.querySelector('.import-fields') || el('div', 'import-fields');
  const actions = el('div', 'modal-actions');
  const skip = el('button', 'btn ghost', 'Keep suggested');
  skip.id = 'titleSkip';
  skip.type = 'button';
  const save = el('button', 'btn primary', 'Save and continue');
  save.id = 'titleSave';
  save.type = 'submit';
  actions.append(skip, save);
  card.append(head, label, chips, fields, actions);
  overlay.replaceChildren(card);

  input.addEventListener('input', () => titleRefresh(input.value));
  card.addEventListener('submit', (event) => {
    event.preventDefault();
    if (!input.value.trim()) {
      input.focus();
      return;
    }
    finishTitle(input.value);
  });
  skip.addEventListener('click', () => finishTitle(null));
  overlay.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && titleAsk) {
      event.preventDefault();
      event.stopPropagation();
      finishTitle(null);
    }
  });
  return overlay;
}

function titleRefresh(typed) {
  if (!titleAsk) return;
  const shown = String(typed ?? '').trim() || bookTitleOf(titleAsk.book);
  $('titleCover').replaceChildren(makeCover({ ...titleAsk.book, title: shown }));
  for (const chip of $('titleChips').querySelectorAll('.ts-chip')) chip.classList.toggle('on', chip.dataset.text === String(typed ?? '').trim());
}

const chosenImportKind = () => document.querySelector('#importType [data-type].on')?.dataset.type || 'study';

async function askBookTitle(bookId, path) {
  const book = findBook(bookId);
  if (!book) return;
  const pageCount = Number(book.page_count) || 0;
  let pages = [];
  let heading = '';
  try {
    const last = Math.max(1, Math.min(8, pageCount || 8));
    const answer = await invoke('source_pages', { bookId: book.id, startPage: 1, endPage: last });
    pages = Array.isArray(answer) ? answer : [];
    heading = headingFromPages(pages);
  } catch (err) {
    pages = [];
    heading = '';
  }
  const options = titleOptions(book, path, heading);
  const suggestion = options[0].text;
  titleDialog();
  await new Promise((resolve) => {
    titleAsk = { book, suggestion, resolve, opener: focusOpener() };
    $('titleFile').textContent = `${fileStem(path) || 'document'} · ${plural(pageCount, 'page')}`;
    if (!importTypeChosen) {
      const stored = bookTypeStored(book.id);
      const guess = stored ? null : classifyImport(book, pages, path);
      setImportType(stored || guess?.type || 'study', guess?.why);
    }
    const saved = bookCategory(book);
    const hasSaved = Boolean(saved) && saved.toLowerCase() !== 'uncategorized';
    const category = hasSaved ? saved : inferBookCategory(book, pages, chosenImportKind());
    const cat = $('importCategory');
    cat.value = category;
    // The kind buttons may replace a subject only while it is the one filled in here.
    cat.dataset.autoSubject = hasSaved ? '\u0000' : category;
    const input = $('titleInput');
    input.value = suggestion;
    const chips = $('titleChips');
    chips.replaceChildren();
    for (const option of options) {
      const chip = el('button', 'ts-chip');
      chip.type = 'button';
      chip.dataset.text = option.text;
      chip.append(el('span', 'ts-text', option.text), el('small', 'ts-why', option.reason));
      chip.addEventListener('click', () => {
        input.value = option.text;
        titleRefresh(option.text);
      });
      chips.append(chip);
    }
    titleRefresh(suggestion);
    hideImportBanner();
    showEl($('titleOverlay'));
    setTimeout(() => {
      input.focus();
      input.select();
    }, 30);
  });
}

async function finishTitle(typed) {
  const ask = titleAsk;
  if (!ask) return;
  titleAsk = null;
  const title = String(typed ?? '').trim() || ask.suggestion;
  const category = $('importCategory').value.trim();
  const shelf = shelfById($('importShelf')?.value)?.id ?? shelfData.shelves[0]?.id;
  hideEl($('titleOverlay'));
  giveFocusBack(ask.opener);
  try {
    if (shelf) shelfData.assign[String(ask.book.id)] = shelf;
    setBookType(ask.book.id, chosenImportKind(), { user: importTypeChosen });
    shelvesSave();
    shelfUi.importTarget = null;
    queueCloudSync();
    if (title !== bookTitleOf(ask.book) || category !== bookCategory(ask.book)) {
      try {
        await invoke('save_book_metadata', { bookId: ask.book.id, title, category, userTitle: title !== ask.suggestion });
        await loadRecent();
        toast(`Saved as “${title}”.`);
      } catch (err) {
        toast(errorText(err));
      }
    }
    renderLibraryBooks();
    renderContinue();
  } finally {
    ask.resolve();
  }
}

// ---- Renaming from the open book --------------------------------------------------------------

function renameForm() {
  let form = $('renameForm');
  if (form) return form;
  const heading = $('detailHeading');
  if (!heading) return null;
  form = el('form', 'rename-form hidden');
  form.id = 'renameForm';
  const input = document.createElement('input');
  input.id = 'renameInput';
  input.type = 'text';
  input.maxLength = BOOK_TITLE_MAX;
  input.setAttribute('aria-label', 'Book title');
  const save = el('button', 'btn primary', 'Save');
  save.type = 'submit';
  const cancel = el('button', 'btn ghost', 'Cancel');
  cancel.id = 'renameCancel';
  cancel.type = 'button';
  form.append(input, save, cancel);
  heading.after(form);
  const button = el('button', 'icon-btn rename-btn');
  button.id = 'renameButton';
  button.type = 'button';
  button.title = 'Rename';
  button.setAttribute('aria-label', 'Rename this book');
  button.append(iconNode('edit'));
  form.after(button);
  button.addEventListener('click', openRename);
  heading.addEventListener('dblclick', openRename);
  cancel.addEventListener('click', closeRename);
  input.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      closeRename();
    }
  });
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    saveRename();
  });
  return form;
}

function openRename() {
  const book = currentBookInfo;
  const form = renameForm();
  if (!book || !form) return;
  $('renameInput').value = bookTitleOf(book);
  hideEl($('detailHeading'));
  showEl(form);
  $('renameInput').focus();
  $('renameInput').select();
}

// The focus that was in the form, lost with it as it hides, goes back to the pencil.
function closeRename() {
  const form = $('renameForm');
  const active = document.activeElement;
  const lost = !active || active === document.body || form.contains(active);
  hideEl(form);
  showEl($('detailHeading'));
  if (lost) giveFocusBack($('renameButton'));
}

async function saveRename() {
  const book = currentBookInfo;
  const title = $('renameInput').value.trim();
  if (!book) return closeRename();
  if (!title) {
    $('renameInput').focus();
    return;
  }
  if (title === bookTitleOf(book)) return closeRename();
  try {
    await invoke('save_book_metadata', { bookId: book.id, title, category: bookCategory(book) });
    await loadRecent();
    currentBookInfo = findBook(book.id) || { ...book, title };
    $('detailHeading').textContent = title;
    if ($('detailTitle')) $('detailTitle').value = title;
    if (sameBook(activeStudyBook, book.id) && $('bookTitle')) $('bookTitle').textContent = title;
    closeRename();
    toast(`Renamed to “${title}”.`);
  } catch (err) {
    toast(errorText(err));
  }
}

renameForm();

// ---- Library search -----------------------------------------------------------------------------

const searchBox = () => $('librarySearch')?.closest('.search-box');

function syncSearchClass() {
  const has = Boolean($('librarySearch')?.value.trim());
  searchBox()?.classList.toggle('has-text', has);
  $('libraryPane')?.classList.toggle('searching', has);
}

function searchReachable(on) {
  $('librarySearch').tabIndex = on ? 0 : -1;
  $('librarySearchClear').tabIndex = on ? 0 : -1;
}

// A fold pending from an earlier blur must not close a box opened since.
let searchFoldTimer = 0;

function openLibrarySearch() {
  const box = searchBox();
  if (!box) return;
  clearTimeout(searchFoldTimer);
  box.classList.add('open');
  $('librarySearchToggle')?.setAttribute('aria-expanded', 'true');
  searchReachable(true);
  if (prefersReduced()) $('librarySearch').focus();
  else setTimeout(() => $('librarySearch').focus(), 60);
}

function clearLibrarySearch(keepOpen = false) {
  const field = $('librarySearch');
  field.value = '';
  libraryVisibleLimit = 60;
  renderLibraryBooks();
  syncSearchClass();
  if (keepOpen) {
    field.focus();
    return;
  }
  searchBox()?.classList.remove('open');
  $('librarySearchToggle')?.setAttribute('aria-expanded', 'false');
  searchReachable(false);
}

$('librarySearchToggle').addEventListener('click', () => {
  if (searchBox().classList.contains('open') && !$('librarySearch').value.trim()) clearLibrarySearch(false);
  else openLibrarySearch();
});
$('librarySearchClear').addEventListener('click', () => {
  clearLibrarySearch(Boolean($('librarySearch').value.trim()));
});
// An empty field that lost the focus folds back into the icon.
$('librarySearch').addEventListener('blur', () => {
  clearTimeout(searchFoldTimer);
  searchFoldTimer = setTimeout(() => {
    const field = $('librarySearch');
    if (document.activeElement !== field && !field.value.trim() && searchBox().classList.contains('open')) clearLibrarySearch(false);
  }, 120);
});

// The shortcuts work only while the library itself is what the learner sees.
function libraryInView() {
  return isShown($('workspace')) && !readerVisible() && !stageOpen()
    && !isShown($('titleOverlay')) && !rebinding;
}

$('librarySearch').addEventListener('input', syncSearchClass);
$('librarySearch').addEventListener('keydown', (event) => {
  if (event.key !== 'Escape') return;
  event.preventDefault();
  event.stopPropagation();
  clearLibrarySearch(false);
  $('librarySearchToggle').focus();
});
document.addEventListener('keydown', (event) => {
  if (!libraryInView() || event.defaultPrevented || topModal()) return;
  const ctrlF = (event.ctrlKey || event.metaKey) && !event.shiftKey && !event.altKey && event.key.toLowerCase() === 'f';
  const node = document.activeElement;
  const typing = node && (node.tagName === 'INPUT' || node.tagName === 'TEXTAREA' || node.tagName === 'SELECT'
    || node.getAttribute?.('role') === 'listbox' || node.isContentEditable);
  const slash = event.key === '/' && !event.ctrlKey && !event.metaKey && !event.altKey && !typing;
  if (!ctrlF && !slash) return;
  event.preventDefault();
  openLibrarySearch();
});

// ---- Mini player and generation marks ----------------------------------------------------------

let miniShownOnce = false;
let miniCoverKey = '';
let miniOpening = false;

function miniPlayerParts() {
  const bar = $('miniPlayer');
  if ($('miniPlay')) return bar;
  const cover = el('div', 'mini-cover');
  cover.id = 'miniCover';
  const words = el('div', 'mini-words');
  const chapter = el('strong', 'mini-chapter');
  chapter.id = 'miniChapter';
  const mode = el('span', 'mini-mode');
  mode.id = 'miniMode';
  const caption = el('p', 'mini-caption');
  caption.id = 'miniCaption';
  const hint = el('small', 'mini-hint');
  hint.id = 'miniHint';
  words.append(chapter, mode, caption, hint);
  const button = (id, icon, label) => {
    const b = el('button', 'icon-btn');
    b.id = id;
    b.type = 'button';
    b.title = label;
    b.setAttribute('aria-label', label);
    b.append(iconNode(icon));
    return b;
  };
  const play = button('miniPlay', 'pause', 'Pause narration');
  play.dataset.icon = 'pause';
  const mic = button('miniMic', 'mic', 'Hold to ask a question');
  const open = button('miniOpen', 'books', 'Open the book');
  const stop = button('miniCancel', 'x', 'Stop and close player');
  const controls = el('div', 'mini-controls');
  controls.append(play, mic, open, stop);
  bar.replaceChildren(cover, words, controls);
  play.addEventListener('click', () => pauseToggle());
  open.addEventListener('click', () => openActiveStudyReader());
  stop.addEventListener('click', () => stopMiniPlayer());
  mic.addEventListener('pointerdown', (event) => {
    holdStart(event);
  });
  bar.addEventListener('click', (event) => {
    if (event.target.closest('button, input, select, a')) return;
    openActiveStudyReader();
  });
  // The main column keeps the bar's height and its gaps free below it (titles.css).
  if (window.ResizeObserver) {
    new ResizeObserver(() => {
      if (!bar.offsetHeight) return;
      const gap = parseFloat(getComputedStyle(bar).bottom) || 0;
      document.body.style.setProperty('--mini-room', `${Math.ceil(bar.offsetHeight + 2 * gap)}px`);
    }).observe(bar);
  }
  return bar;
}

function playingNow() {
  return runtimeReady && PLAYING_STATES.includes(currentState);
}

function updatePlayerUi() {
  const studied = activeStudyBook !== null ? findBook(activeStudyBook) : null;
  const active = Boolean(studied) && playingNow();
  const generating = activeStudyBook !== null && (GEN_STATES.includes(currentState) || (pagePreparing && currentState !== 'Narrating'));
  document.body.classList.toggle('is-generating', generating);
  showEl($('notesSkel'), generating);
  if (generating) {
    setText($('notesSkelText'), studyPending?.cachedPlayback ? 'Opening saved narration…'
      : currentState === 'Analysing' ? 'Reading the chapter and finding its key points…'
        : currentState === 'Loading' ? 'Opening your book…' : 'Preparing the narration and key points…');
  }
  for (const spine of document.querySelectorAll('.spine.is-preparing')) {
    if (!(generating && sameBook(spine.dataset.bookId, activeStudyBook))) spine.classList.remove('is-preparing');
  }
  if (generating) document.querySelector(`.spine[data-book-id="${CSS.escape(String(activeStudyBook))}"]`)?.classList.add('is-preparing');

  const bar = $('miniPlayer');
  const shown = active && !readerVisible() && (!stageOpen() || bookGoingBack()) && isShown($('workspace'));
  showEl(bar, shown);
  document.body.classList.toggle('has-mini', shown);
  if (!shown) return;
  miniPlayerParts();
  if (!miniShownOnce) {
    miniShownOnce = true;
    bar.classList.add('enter');
    setTimeout(() => bar.classList.remove('enter'), 600);
  }
  const key = `${studied.id}|${bookTitleOf(studied)}`;
  if (key !== miniCoverKey) {
    miniCoverKey = key;
    $('miniCover').replaceChildren(makeCover(studied));
  }
  const section = smallestSection(sectionsOfBook(activeStudyBook), activePage);
  setText($('miniChapter'), section ? sectionLabel(section) : bookTitleOf(studied));
  setText($('miniMode'), (activeStudyMode && modeLabel(activeStudyMode, activeStudyBook)) || 'Study');
  const state = currentState;
  const dataState = state === 'Listening' || state === 'Ducked' ? 'listening' : state === 'Answering' ? 'answering'
    : state === 'Paused(Narration)' ? 'paused' : 'playing';
  setAttr(bar, 'data-state', dataState);
  const caption = dataState === 'listening' ? ($('transcript')?.textContent.trim() || 'Listening…')
    : dataState === 'answering' ? (visualAnswerText.trim() || 'Thinking about your question…')
      : state === 'Generating' ? 'Preparing the next part…' : (activeSentence || bookTitleOf(studied));
  setText($('miniCaption'), caption);
  const play = $('miniPlay');
  const icon = dataState === 'paused' ? 'play' : 'pause';
  if (play.dataset.icon !== icon) {
    play.dataset.icon = icon;
    play.replaceChildren(iconNode(icon));
  }
  const name = dataState === 'paused' ? 'Resume narration' : 'Pause narration';
  setAttr(play, 'aria-label', name);
  setAttr(play, 'title', name);
  setDisabled(play, !['Narrating', 'Resuming', 'Ducked', 'Listening', 'Answering', 'Paused(Narration)'].includes(state));
  const keys = hotkeyKeys.join(' + ');
  setText($('miniHint'), dataState === 'listening' ? 'Listening… release to ask'
    : dataState === 'answering' ? `Hold ${keys} to interrupt` : `Hold ${keys} to ask`);
  const mic = $('miniMic');
  mic.classList.toggle('active', dataState === 'listening');
  setDisabled(mic, dataState !== 'listening' && !canAskQuestion());
  updateStoryMusic();
}

// The runtime's event reaches the player before the base reactions record the new state.
function playerOnEvent() {
  queueMicrotask(updatePlayerUi);
}

async function openActiveStudyReader() {
  if (miniOpening) return;
  if (activeStudyBook === null) {
    toast('No book is currently playing.');
    return;
  }
  miniOpening = true;
  try {
    if (stageOpen()) dismissStage();
    await openVisualStudy();
  } catch (err) {
    toast(`Could not open the book: ${errorText(err)}`);
  } finally {
    miniOpening = false;
    updatePlayerUi();
  }
}

async function stopMiniPlayer() {
  try {
    if (currentState !== 'Paused(Narration)') await invoke('pause');
    activeStudyBook = null;
    updatePlayerUi();
    refreshNowStudying();
    updateStoryMusic();
    toast('Study stopped. Your place is saved in the library.');
  } catch (err) {
    toast(errorText(err));
  }
}

// Closing the reader never pauses; the first time on this device the learner is told where it went.
$('closeVisual').addEventListener('click', () => {
  // Paused is a playing state, but "Still playing" would not be true of it.
  const playing = PLAYING_STATES.includes(currentState) && currentState !== 'Generating' && currentState !== 'Paused(Narration)';
  setTimeout(updatePlayerUi, 0);
  if (!playing || readStored('quillstead.mini-tip') === '1') return;
  // Told only where the bar is: the book page the reader may close onto, or the book still on its
  // way back to its shelf, covers it.
  setTimeout(() => {
    if (!isShown($('miniPlayer')) || stageOpen() || readStored('quillstead.mini-tip') === '1') return;
    writeStored('quillstead.mini-tip', '1');
    toast('Still playing. Tap the bar at the bottom to go back to the page.');
  }, 900);
});

// ---- The notes panel switch -----------------------------------------------------------------------

function setPanelHidden(hidden, save = true) {
  const reader = $('visualOverlay');
  reader?.classList.toggle('panel-off', hidden);
  const button = $('panelToggle');
  if (button) {
    button.setAttribute('aria-pressed', String(hidden));
    button.setAttribute('aria-label', hidden ? 'Show the notes panel' : 'Hide the notes panel');
    button.title = hidden ? 'Show notes' : 'Hide notes · full-width page';
  }
  if (save) writeStored('quillstead.notes-panel', hidden ? 'hidden' : 'shown');
}

$('panelToggle')?.addEventListener('click', () => setPanelHidden(!$('visualOverlay').classList.contains('panel-off')));
document.addEventListener('keydown', (event) => {
  if (event.key !== '\\' || event.ctrlKey || event.altKey || !readerVisible() || rebinding || !readerKeysFree()) return;
  event.preventDefault();
  setPanelHidden(!$('visualOverlay').classList.contains('panel-off'));
});
setPanelHidden(readStored('quillstead.notes-panel') === 'hidden', false);
