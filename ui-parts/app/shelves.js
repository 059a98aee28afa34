// Shelves: the learner's named shelves and what stands on them, each book's kind (study, story or
// interview) with the rules that guess it, the look of the spines, the shelves view with drag and
// drop, the sidebar's shelf list, the shelf and spine menus with their small popovers and the undo
// bar, auto-arrange by subject, the shelf themes, the "See all" grid of one shelf, the shelf and
// kind fields of the import dialog, and the clean-up when books leave the library list.
// Everything the learner types (shelf names, titles) is set as text.

const SHELF_PREVIEW = 15;
// Grid cells: 150 x 262 px with an 18 px gap; one row of the grid is 280 px.
const SG = { w: 150, h: 262, gap: 18, row: 280 };
const DEFAULT_SHELF = { id: 's-default', name: 'Study materials' };

let shelfData = { v: 1, shelves: [{ ...DEFAULT_SHELF }], assign: {} };
const shelfUi = {
  grid: null, importTarget: null, menu: null, undoT: null, progress: {}, dragBook: null, dragShelf: null,
};
// The learner picked a kind in the import dialog that is open now.
let importTypeChosen = false;

const bookIdText = (bookOrId) => String(bookOrId && typeof bookOrId === 'object' ? bookOrId.id : bookOrId);

// ---- The shelf record ----------------------------------------------------------------------------

function defaultShelfRecord() {
  return { v: 1, shelves: [{ ...DEFAULT_SHELF }], assign: {} };
}

const plainObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

// The stored record when it is version 1 with a non-empty shelf list, else the default.
function readShelfRecord() {
  let record;
  try {
    record = JSON.parse(readStored(accountDataKey('quillstead.shelves')));
  } catch (err) {
    return defaultShelfRecord();
  }
  if (!plainObject(record) || record.v !== 1 || !Array.isArray(record.shelves)) return defaultShelfRecord();
  const seen = new Set();
  const shelves = record.shelves
    .filter((shelf) => plainObject(shelf) && typeof shelf.id === 'string' && shelf.id && typeof shelf.name === 'string')
    .filter((shelf) => !seen.has(shelf.id) && seen.add(shelf.id))
    .map((shelf) => ({ id: shelf.id, name: shelf.name }));
  if (!shelves.length) return defaultShelfRecord();
  const assign = {};
  if (plainObject(record.assign)) {
    for (const [book, shelf] of Object.entries(record.assign)) if (typeof shelf === 'string') assign[book] = shelf;
  }
  const out = { v: 1, shelves, assign };
  if (plainObject(record.order)) {
    out.order = {};
    for (const [shelf, ids] of Object.entries(record.order)) if (Array.isArray(ids)) out.order[shelf] = ids.map(String);
  }
  return out;
}

function shelvesLoad() {
  shelfData = readShelfRecord();
  // Two shelves that an earlier version added by itself go again while still untouched.
  let removed = false;
  for (const [id, name] of [['s-interviews', 'Interviews'], ['s-stories', 'Novels & stories']]) {
    const at = shelfData.shelves.findIndex((shelf) => shelf.id === id);
    if (at <= 0 || shelfData.shelves[at].name !== name) continue;
    if (Object.values(shelfData.assign).includes(id)) continue;
    shelfData.shelves.splice(at, 1);
    if (shelfData.order) delete shelfData.order[id];
    removed = true;
  }
  if (removed) {
    shelvesSave();
    cloudSyncSoon();
  }
  applyShelfTheme(savedShelfTheme());
}

// Writes the whole record; a full storage keeps the record in memory and says so.
function shelvesSave() {
  try {
    window.localStorage.setItem(accountDataKey('quillstead.shelves'), JSON.stringify(shelfData));
    return true;
  } catch (err) {
    toast('Shelves could not be saved: local storage is full.');
    return false;
  }
}

const shelfById = (id) => shelfData.shelves.find((shelf) => shelf.id === id) || null;

function shelfOf(book) {
  const assigned = shelfData.assign[bookIdText(book)];
  return assigned && shelfById(assigned) ? assigned : shelfData.shelves[0].id;
}

const recencyText = (book) => String(book?.last_studied_at || book?.imported_at || '');

// The shelf's books in display order: the learner's order first, then the rest, most recently
// studied first; connected books brought together.
function booksOnShelf(id) {
  const books = recentBooksCache.filter((book) => shelfOf(book) === id);
  const byId = new Map(books.map((book) => [String(book.id), book]));
  const listed = [];
  for (const bookId of shelfData.order?.[id] || []) {
    const book = byId.get(String(bookId));
    if (book && !listed.includes(book)) listed.push(book);
  }
  const rest = books.filter((book) => !listed.includes(book));
  rest.sort((a, b) => {
    const ra = recencyText(a);
    const rb = recencyText(b);
    return ra < rb ? 1 : ra > rb ? -1 : 0;
  });
  const all = [...listed, ...rest];
  return orderConnectedShelfBooks(all);
}

function newShelfId() {
  for (;;) {
    let tail = '';
    for (let i = 0; i < 3; i += 1) tail += Math.floor(Math.random() * 36).toString(36);
    const id = `s-${Date.now().toString(36)}${tail}`;
    if (!shelfById(id)) return id;
  }
}

function newShelfName() {
  const used = new Set(shelfData.shelves.map((shelf) => shelf.name.trim().toLowerCase()));
  if (!used.has('new shelf')) return 'New shelf';
  for (let n = 2; ; n += 1) if (!used.has(`new shelf ${n}`)) return `New shelf ${n}`;
}

const cloneShelfData = () => JSON.parse(JSON.stringify(shelfData));

function restoreShelfData(copy) {
  shelfData = copy;
  shelvesSave();
  renderLibraryBooks();
}

// Appends a shelf named "New shelf" (or "New shelf 2", …), shows it and opens its naming form.
// With `withBook`, that book moves onto it.
function createShelf({ withBook } = {}) {
  const shelf = { id: newShelfId(), name: newShelfName() };
  shelfData.shelves.push(shelf);
  if (withBook !== undefined && withBook !== null) shelfData.assign[String(withBook)] = shelf.id;
  shelvesSave();
  shelfUi.grid = null;
  showLibraryTab(false);
  renderLibraryBooks();
  requestAnimationFrame(() => {
    const name = document.querySelector(`.shelf-unit[data-shelf="${CSS.escape(shelf.id)}"] .su-name`);
    name?.scrollIntoView({ block: 'center', behavior: 'auto' });
    renameShelfPrompt(shelf.id, true);
  });
  return shelf;
}

// Screen places of the spines on the shelves, by book id.
function spinePlaces() {
  return new Map([...document.querySelectorAll('#shelves .spine[data-book-id]')].map((spine) => [spine.dataset.bookId, spine.getBoundingClientRect()]));
}

// Slides every spine whose place changed from its old place; the dropped one comes from the drop point.
function slideSpines(before, movedId, placement) {
  if (motionReduced()) return;
  requestAnimationFrame(() => {
    const easing = 'cubic-bezier(.2,.8,.2,1)';
    for (const spine of document.querySelectorAll('#shelves .spine[data-book-id]')) {
      const now = spine.getBoundingClientRect();
      if (spine.dataset.bookId === movedId && placement && Number.isFinite(placement.x) && Number.isFinite(placement.y)) {
        const dx = placement.x - (now.left + now.width / 2);
        const dy = placement.y - (now.top + now.height / 2);
        spine.animate([{ transform: `translate(${dx}px, ${dy}px) rotate(-2deg)`, opacity: 0.8 }, { transform: 'none', opacity: 1 }],
          { duration: D(480), easing });
        continue;
      }
      const old = before.get(spine.dataset.bookId);
      if (!old) continue;
      const dx = old.left - now.left;
      const dy = old.top - now.top;
      if (Math.abs(dx) < 0.5 && Math.abs(dy) < 0.5) continue;
      spine.animate([{ transform: `translate(${dx}px, ${dy}px)` }, { transform: 'none' }], { duration: D(300), easing });
    }
  });
}

// Moves a book onto a shelf, before or after the book it was dropped on (placement {before,
// target, x, y}) or at the end.
function moveBookToShelf(bookId, shelfId, quiet = false, placement = null) {
  const book = findBook(bookId);
  const shelf = shelfById(shelfId);
  if (!book || !shelf) return false;
  const id = String(book.id);
  const target = placement?.target !== undefined && placement?.target !== null ? String(placement.target) : null;
  const from = shelfOf(book);
  if ((from === shelf.id && !target) || target === id) return false;
  if (from !== shelf.id) {
    const group = connectedGroupIds(book.id);
    if (Array.isArray(group) && group.length >= 2) {
      toast('Connected books stay together. Remove the connection before moving one to another shelf.');
      return false;
    }
  }
  const copy = cloneShelfData();
  const before = spinePlaces();
  const ids = booksOnShelf(shelf.id).map((b) => String(b.id)).filter((other) => other !== id);
  const at = target ? ids.indexOf(target) : -1;
  if (at < 0) ids.push(id);
  else ids.splice(placement.before ? at : at + 1, 0, id);
  if (!shelfData.order) shelfData.order = {};
  if (from !== shelf.id) shelfData.order[from] = booksOnShelf(from).map((b) => String(b.id)).filter((other) => other !== id);
  shelfData.order[shelf.id] = ids;
  shelfData.assign[id] = shelf.id;
  shelvesSave();
  renderLibraryBooks();
  slideSpines(before, id, placement);
  if (!quiet) {
    const title = bookTitleOf(book);
    undoToast(from === shelf.id ? `Reordered “${title}”.` : `Moved “${title}” to ${shelf.name}.`, () => restoreShelfData(copy));
  }
  return true;
}

// ---- Kinds of book -------------------------------------------------------------------------------

// Whole words or phrases, any case. The entries are pattern sources.
const wordPattern = (sources, flags = 'iu') => new RegExp(`(?<![\\p{L}\\p{N}])(?:${sources.join('|')})(?![\\p{L}\\p{N}])`, flags);
const countMatches = (re, text) => (String(text).match(new RegExp(re.source, `${re.flags.replace('g', '')}g`)) || []).length;

const interviewMetaWords = wordPattern(['resume', 'cv', 'curriculum\\s+vitae', 'interview', 'interviews', 'interviewing',
  'job\\s+description', 'behavioral', 'coding\\s+interview', 'system\\s+design', 'mock\\s+interview', 'candidate', 'portfolio',
  'work\\s+experience', 'qualifications']);
const fictionMetaWords = wordPattern(['novel', 'novels', 'stories', 'story', 'tale', 'tales', 'fiction', 'romance', 'mystery',
  'thriller', 'fantasy', 'saga', 'poem', 'poems', 'poetry', 'fairy', 'adventure', 'adventures', 'love', 'murder', 'prejudice',
  'wuthering', 'gatsby', 'hobbit', 'alice']);
const studyMetaWords = wordPattern(['class', 'grade', 'textbook', 'handbook', 'manual', 'guide', 'edition',
  'part\\s+(?:[ivxlcdm]+|\\d+)', 'vol(?:ume)?\\.?\\s*\\d', 'unit', 'chapter', 'exercise', 'exercises', 'question', 'questions',
  'summary', 'biology', 'chemistry', 'physics', 'math', 'mathematics', 'algebra', 'calculus', 'statistics', 'economics',
  'history', 'geography', 'civics', 'account', 'accounts', 'accountancy', 'law', 'legal', 'constitution', 'tort', 'torts',
  'contract', 'contracts', 'medicine', 'anatomy', 'physiology', 'pharmacology', 'engineering', 'programming', 'computer',
  'science', 'management', 'finance', 'marketing', 'psychology', 'sociology', 'philosophy', 'exam', 'prep', 'preparation',
  'notes', 'lecture', 'syllabus', 'course', 'introduction\\s+to', 'principles\\s+of', 'fundamentals']);

// The kind that a book's title and category suggest, as {type, why}, or null.
function guessTypeFromMeta(book) {
  const category = String(book?.category ?? '').trim();
  const t = `${String(book?.title ?? '')} ${category}`.replace(/[_\-.]+/g, ' ').replace(/\d+/g, ' $& ');
  if (interviewMetaWords.test(t)) return { type: 'interview', why: 'the title or subject indicates a resume or interview' };
  const fiction = fictionMetaWords.test(t);
  const study = studyMetaWords.test(t);
  if (fiction && !study) return { type: 'fiction', why: 'the title sounds like a story' };
  if (study) return { type: 'study', why: category ? `the subject is ${category}` : 'the title sounds like a study book' };
  return null;
}

const interviewTextWords = wordPattern(['resume', 'curriculum\\s+vitae', 'work\\s+experience', 'employment\\s+history',
  'technical\\s+skills', 'qualifications', 'interview\\s+questions?', 'candidate\\s+profile', 'education\\s*&\\s*experience']);
const saidWords = wordPattern(['said', 'asked', 'replied', 'cried', 'whispered']);
const studyTextWords = wordPattern(['unit', 'chapter\\s+\\d+', 'exercises?', 'questions?', 'summary', 'definition',
  'example\\s?\\d', 'fig(?:ure)?\\.?\\s?\\d', 'table\\s+\\d+', 'section\\s+\\d+', 'key\\s+terms', 'learning\\s+objectives',
  'theorem', 'equation', 'problems?', 'proof', 'lemma', 'eq\\.', '\\d+(?:\\.\\d+)+\\s\\p{L}']);
const mathSymbols = /[=∑∫∂√±≈≠≤≥αβγδθλμπσψφω⟨⟩|]/gu;
const namedPerson = /(?<![\p{L}\p{N}])(Mr|Mrs|Miss|Ms|Dr|Lady|Sir)\.? (\p{Lu}\p{Ll}+)/gu;

const pageTextList = (pages) => (Array.isArray(pages) ? pages : [])
  .map((page) => (typeof page === 'string' ? page : String(page?.text ?? '')));

// The kind that a book's page texts suggest, as {type, why}, or null.
function guessTypeFromText(texts) {
  const text = pageTextList(texts).join('\n');
  if (!text.trim()) return null;
  if (countMatches(interviewTextWords, text) >= 3) {
    return { type: 'interview', why: 'it has resume headings, technologies, and work experience' };
  }
  const words = Math.max(1, text.split(/\s+/).filter(Boolean).length);
  const quotes = (text.match(/[“”"]/g) || []).length;
  const said = countMatches(saidWords, text);
  const study = countMatches(studyTextWords, text) + Math.floor((text.match(mathSymbols) || []).length / 8);
  const names = new Set([...text.matchAll(namedPerson)].map((m) => `${m[1]} ${m[2]}`)).size;
  const fic = (quotes / words) * 400 + 2 * said + 2 * names;
  const stu = 3 * study;
  if (fic > 6 && fic > 1.3 * stu && (said >= 3 || names >= 2)) return { type: 'fiction', why: 'lots of dialogue and character names' };
  if (stu > 4) return { type: 'study', why: 'it has units, exercises or summaries' };
  return null;
}

const importInterviewWords = wordPattern(['resume', 'cv', 'curriculum\\s+vitae',
  'interview\\s+(?:preparation|prep|questions?|guide|practice)',
  '(?:preparation|prep|questions?|guide|practice)\\s+(?:for\\s+)?(?:(?:a|an)\\s+)?interview',
  'mock\\s+interview', 'job\\s+description', 'candidate', 'work\\s+experience', 'employment\\s+history', 'technical\\s+skills',
  'qualifications']);
const comicWords = wordPattern(['comic\\s+book', 'comic\\s+strip', 'graphic\\s+novel', 'manga', 'comics']);

// The kind the import dialog suggests for a new book, with the line that explains it.
function classifyImport(book, pages, path) {
  const title = `${String(book?.title ?? '')} ${String(path ?? '')}`.replace(/[_-]/g, ' ');
  const texts = pageTextList(pages);
  const sample = `${title}\n${texts.join('\n')}`.slice(0, 40000);
  if (importInterviewWords.test(sample)) return { type: 'interview', why: 'Looks like a resume or interview preparation document.' };
  if (comicWords.test(sample)) return { type: 'comic', why: 'Looks like a comic. You can change this.' };
  const guess = guessTypeFromText(texts) || guessTypeFromMeta({ ...book, title });
  if (guess?.type === 'interview') return { type: 'interview', why: 'Looks like a resume or interview document.' };
  if (guess?.type === 'fiction') return { type: 'fiction', why: 'Looks like a novel or story. You can change this.' };
  return { type: 'study', why: 'Suggested: study material. Change this if needed.' };
}

const storedKinds = ['study', 'fiction', 'interview', 'comic'];

function bookTypeStored(id) {
  const stored = readStored(accountDataKey(`quillstead.book-type.${bookIdText(id)}`));
  return storedKinds.includes(stored) ? stored : null;
}

function setBookType(id, type, { user = false } = {}) {
  const key = bookIdText(id);
  writeStored(accountDataKey(`quillstead.book-type.${key}`), type);
  if (user) writeStored(accountDataKey(`quillstead.book-type.${key}.user`), '1');
  document.dispatchEvent(new CustomEvent('booktype', { detail: { id, type } }));
  cloudSyncSoon();
}

// "study", "fiction" or "interview": the stored kind, else the one the title suggests, else study.
function bookType(bookOrId) {
  const isRecord = bookOrId !== null && typeof bookOrId === 'object';
  const id = isRecord ? bookOrId.id : bookOrId;
  if (id === null || id === undefined || id === '') return 'study';
  const stored = bookTypeStored(id);
  if (stored === 'comic') return 'fiction';
  if (stored) return stored;
  const book = isRecord ? bookOrId : findBook(id);
  return (book && guessTypeFromMeta(book)?.type) || 'study';
}

// The first pages of a book as the back end has them; nothing when they cannot be read.
async function firstPagesOf(book) {
  const last = Math.min(bookPages(book) || 6, 8);
  try {
    return pageTextList(await invoke('source_pages', { bookId: book.id, startPage: 1, endPage: last }));
  } catch (err) {
    return [];
  }
}

async function guessTypeForBook(book) {
  const stored = bookTypeStored(book?.id);
  if (stored) return { type: stored, why: '' };
  const meta = guessTypeFromMeta(book);
  const text = guessTypeFromText(await firstPagesOf(book));
  if (text && (!meta || meta.type === text.type)) return text;
  return meta || text || { type: 'study', why: '' };
}

// ---- Popovers ------------------------------------------------------------------------------------

// Adds a popover to the page at a point, kept at least 8 px inside the window.
function placePop(pop, x, y) {
  pop.style.left = '0px';
  pop.style.top = '0px';
  document.body.append(pop);
  const r = pop.getBoundingClientRect();
  pop.style.left = `${Math.round(Math.max(8, Math.min(x, window.innerWidth - r.width - 8)))}px`;
  pop.style.top = `${Math.round(Math.max(8, Math.min(y, window.innerHeight - r.height - 8)))}px`;
}

function closeShelfPops() {
  for (const pop of document.querySelectorAll('.shelf-pop')) pop.remove();
  shelfUi.menu = null;
  $('shelfThemeBtn')?.setAttribute('aria-expanded', 'false');
}
document.addEventListener('pointerdown', (e) => {
  if (!(e.target instanceof Element) || !e.target.closest('.shelf-pop')) closeShelfPops();
}, true);
window.addEventListener('resize', () => closeShelfPops());

// Escape inside a popover closes it and goes no further.
function onPopEscape(pop, after) {
  pop.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    e.stopPropagation();
    closeShelfPops();
    after?.();
  });
}

// A menu of entries: "-" (separator), {head}, or {label, icon, sub, danger, on, disabled, run}.
function openMenu(items, x, y, label, returnFocus) {
  closeShelfPops();
  const menu = el('div', 'shelf-pop pop-menu');
  menu.setAttribute('role', 'menu');
  menu.setAttribute('aria-label', String(label ?? ''));
  for (const item of items) {
    if (!item) continue;
    if (item === '-') {
      const sep = el('div', 'pm-sep');
      sep.setAttribute('role', 'separator');
      menu.append(sep);
      continue;
    }
    if (item.head !== undefined) {
      menu.append(el('div', 'pm-head', item.head));
      continue;
    }
    const button = el('button', 'pm-item');
    button.type = 'button';
    button.setAttribute('role', 'menuitem');
    button.classList.toggle('danger', Boolean(item.danger));
    button.classList.toggle('on', Boolean(item.on));
    button.disabled = Boolean(item.disabled);
    const mark = item.icon ? iconNode(item.icon) : el('span', 'pm-dot');
    const text = el('span', 'pm-text');
    text.append(el('span', 'pm-label', item.label));
    if (item.sub) text.append(el('small', 'pm-sub', item.sub));
    button.append(mark, text);
    button.addEventListener('click', () => {
      closeShelfPops();
      item.run?.();
    });
    menu.append(button);
  }
  const entries = () => [...menu.querySelectorAll('.pm-item:not(:disabled)')];
  menu.addEventListener('keydown', (e) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    e.preventDefault();
    const list = entries();
    if (!list.length) return;
    const at = list.indexOf(document.activeElement);
    const next = e.key === 'ArrowDown' ? (at + 1) % list.length : (at <= 0 ? list.length - 1 : at - 1);
    list[next].focus();
  });
  onPopEscape(menu, () => returnFocus?.focus?.({ preventScroll: true }));
  keepTabInside(menu);
  placePop(menu, x, y);
  shelfUi.menu = menu;
  entries()[0]?.focus({ preventScroll: true });
  return menu;
}

// A one-field form below `anchor`; onSave gets the trimmed text.
function openMiniForm(anchor, { title, value = '', placeholder = '', ok = 'Save', onSave, maxLength = 120 }) {
  closeShelfPops();
  const form = el('form', 'shelf-pop mini-form');
  form.setAttribute('role', 'dialog');
  form.setAttribute('aria-label', String(title ?? ''));
  const input = el('input', 'mf-input');
  input.type = 'text';
  input.maxLength = maxLength;
  input.value = String(value ?? '');
  input.placeholder = String(placeholder ?? '');
  input.setAttribute('aria-label', String(title ?? ''));
  const cancel = el('button', 'btn ghost small', 'Cancel');
  cancel.type = 'button';
  const save = el('button', 'btn primary small', ok);
  save.type = 'submit';
  const actions = el('div', 'mf-actions');
  actions.append(cancel, save);
  form.append(el('b', 'mf-title', title), input, actions);
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const text = input.value.trim();
    if (!text) {
      input.focus();
      return;
    }
    closeShelfPops();
    onSave?.(text);
  });
  cancel.addEventListener('click', () => {
    closeShelfPops();
    anchor?.focus?.({ preventScroll: true });
  });
  onPopEscape(form, () => anchor?.focus?.({ preventScroll: true }));
  keepTabInside(form);
  const r = anchor?.isConnected ? anchor.getBoundingClientRect() : { left: window.innerWidth / 2 - 140, bottom: window.innerHeight / 3 };
  placePop(form, r.left, r.bottom + 8);
  setTimeout(() => {
    if (!form.isConnected) return;
    input.focus({ preventScroll: true });
    input.select();
  }, 20);
  return form;
}

// The undo bar: one at a time, 7 s.
function undoToast(message, undo) {
  $('undoBar')?.remove();
  clearTimeout(shelfUi.undoT);
  const bar = el('div', 'undo-bar');
  bar.id = 'undoBar';
  bar.setAttribute('role', 'status');
  const button = el('button', 'btn ghost small ub-undo', 'Undo');
  button.type = 'button';
  button.addEventListener('click', () => {
    bar.remove();
    clearTimeout(shelfUi.undoT);
    try {
      undo();
    } finally {
      toast('Undone.');
    }
  });
  bar.append(el('span', 'ub-text', message), button);
  document.body.append(bar);
  shelfUi.undoT = setTimeout(() => bar.remove(), 7000);
}

// A touch or pen held still for 520 ms runs `handler(x, y)`; the click that follows is swallowed.
function attachLongPress(node, handler) {
  let timer = null;
  let start = null;
  let fired = false;
  const stop = () => {
    clearTimeout(timer);
    timer = null;
  };
  node.addEventListener('pointerdown', (e) => {
    if (e.pointerType === 'mouse') return;
    fired = false;
    start = { x: e.clientX, y: e.clientY };
    stop();
    timer = setTimeout(() => {
      timer = null;
      fired = true;
      handler(start.x, start.y);
    }, 520);
  });
  node.addEventListener('pointermove', (e) => {
    if (timer && start && Math.hypot(e.clientX - start.x, e.clientY - start.y) > 8) stop();
  });
  for (const type of ['pointerup', 'pointercancel', 'pointerleave']) node.addEventListener(type, stop);
  node.addEventListener('click', (e) => {
    if (!fired) return;
    fired = false;
    e.preventDefault();
    e.stopImmediatePropagation();
  }, true);
}

// ---- Spines --------------------------------------------------------------------------------------

spineSize = function (book) {
  const pages = Math.max(1, bookPages(book));
  const w = Math.round(Math.min(70, Math.max(26, 18 + 2.3 * Math.sqrt(pages))));
  const h = Math.round(Math.min(246, 184 + Math.min(40, pages / 10) + (hashStr(`${bookTitleOf(book)}${book?.id}`) % 22)));
  return { w, h };
};

function clearDragMarks() {
  for (const node of document.querySelectorAll('.dragging')) node.classList.remove('dragging');
  for (const node of document.querySelectorAll('.drop-hot, .drop-before')) node.classList.remove('drop-hot', 'drop-before');
  document.body.classList.remove('dragging-book');
  shelfUi.dragBook = null;
  shelfUi.dragShelf = null;
}

// A book, a spine or a grid cell, picked up: the drag carries its id and shows the spine held
// where it was grabbed.
function makeBookDraggable(node, book) {
  node.draggable = true;
  node.addEventListener('dragstart', (e) => {
    hideFloatTip();
    const id = String(book.id);
    shelfUi.dragBook = id;
    e.dataTransfer.setData('text/x-book', id);
    e.dataTransfer.effectAllowed = 'move';
    const r = node.getBoundingClientRect();
    try {
      e.dataTransfer.setDragImage(node, e.clientX - r.left, e.clientY - r.top);
    } catch (err) {
      // The default image will do.
    }
    requestAnimationFrame(() => {
      if (shelfUi.dragBook !== id) return;
      node.classList.add('dragging');
      document.body.classList.add('dragging-book');
    });
  });
  node.addEventListener('dragend', clearDragMarks);
}

// Right-click and long press open the book's menu.
function attachBookMenu(node, book) {
  node.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    openSpineMenu(book, node, e.clientX, e.clientY);
  });
  attachLongPress(node, (x, y) => openSpineMenu(book, node, x, y));
}

makeSpine = (function wrap(base) {
  return function (book) {
    const spine = base(book);
    const hs = hashStr(`${book?.id}${bookTitleOf(book)}`);
    const leather = kindOfBook(book) === 'fiction' || hs % 5 === 0;
    spine.classList.add('real', leather ? 'leather' : 'cloth', `band-${hs % 3}`);
    if (hs % 7 === 0) spine.classList.add('worn');
    spine.style.setProperty('--tilt', String(((hs >>> 6) % 3) - 1));
    makeBookDraggable(spine, book);
    attachBookMenu(spine, book);
    spine.addEventListener('pointerenter', () => showFloatTip(spine));
    // On a focus the keys brought, not one given back after a press (a book closed by its button).
    spine.addEventListener('focus', () => {
      if (pressedByKey) showFloatTip(spine);
    });
    spine.addEventListener('pointerleave', hideFloatTip);
    spine.addEventListener('blur', hideFloatTip);
    return spine;
  };
}(makeSpine));

// A fiction book without a category reads "Story" on its cover.
makeCover = (function wrap(base) {
  return function (book) {
    const cover = base(book);
    if (!bookCategory(book) && kindOfBook(book) === 'fiction') {
      const category = cover.querySelector('.cv-cat');
      if (category) category.textContent = 'Story';
    }
    return cover;
  };
}(makeCover));

// The "Continue studying" card quotes its excerpt once, even when the excerpt brings its own marks.
renderContinue = (function wrap(base) {
  return async function () {
    // The card's own revision: a newer drawing owns the card.
    const revision = continueRevision + 1;
    await base();
    if (revision !== continueRevision) return;
    // A story book read in its own modes says so on the card.
    const book = studiedBooksInOrder()[0];
    const meta = $('continueCard').querySelector('.cc-meta');
    const ui = book ? uiModeFor(book.id) : null;
    const storyLabel = ui === 'story' ? 'Storytelling mode'
      : ui === 'pages' || (ui === 'detailed' && kindOfBook(book) === 'fiction') ? 'Page by page' : null;
    if (meta && storyLabel && !meta.textContent.includes(storyLabel)) {
      // Mode labels may hold " · " themselves, so the line is matched whole, label by label.
      const text = meta.textContent;
      const category = bookCategory(book);
      const shown = [modeLabel(book.mode, book.id), modeLabel(ui, book.id)].filter(Boolean)
        .find((label) => text.startsWith(`${label} · `) || text.includes(` · ${label} · `));
      if (shown) meta.textContent = text.replace(shown, storyLabel);
      else if (category && text.startsWith(`${category} · `)) meta.textContent = text.replace(`${category} · `, `${category} · ${storyLabel} · `);
      else meta.textContent = `${storyLabel} · ${text}`;
    }
    const quote = $('continueCard').querySelector('.cc-quote');
    if (!quote) return;
    const inner = quote.textContent.slice(1, -1);
    if (/^["“”‘’'«»]|["“”‘’'«»]$/.test(inner)) quote.textContent = inner;
  };
}(renderContinue));

// ---- The floating spine tip ----------------------------------------------------------------------
// The shelf rows scroll sideways and would clip a tip inside the spine, so one tip floats above.

function floatTip() {
  let tip = $('floatTip');
  if (!tip) {
    tip = el('div', 'float-tip hidden');
    tip.id = 'floatTip';
    tip.setAttribute('aria-hidden', 'true');
    document.body.append(tip);
  }
  return tip;
}

function showFloatTip(spine) {
  if (shelfUi.dragBook || document.body.classList.contains('dragging-book')) return;
  const source = spine.querySelector('.spine-tip');
  if (!source) return;
  if (behindTopModal(spine)) return;
  const tip = floatTip();
  // The spine's own tip is copied node by node: titles typed by the learner stay text.
  tip.replaceChildren(...[...source.childNodes].map((node) => node.cloneNode(true)));
  floatTipOwner = spine;
  showEl(tip);
  const s = spine.getBoundingClientRect();
  const r = tip.getBoundingClientRect();
  tip.style.left = `${Math.round(Math.max(8, Math.min(s.left + s.width / 2 - r.width / 2, window.innerWidth - r.width - 8)))}px`;
  tip.style.top = `${Math.round(Math.max(8, s.top - 22 - r.height))}px`;
}

function hideFloatTip() {
  floatTipOwner = null;
  const tip = $('floatTip');
  if (tip && isShown(tip)) hideEl(tip);
}
window.addEventListener('scroll', hideFloatTip, true);
document.addEventListener('pointerdown', hideFloatTip, true);
document.addEventListener('keydown', hideFloatTip, true);
document.addEventListener('dragstart', hideFloatTip, true);
// The tip goes with its spine: a spine redrawn or covered (closing a book redraws the shelves, a
// dialog opens over them) sees no leaving pointer and no lost focus.
let floatTipOwner = null;
document.addEventListener('pointerover', (event) => {
  const spine = floatTipOwner;
  if (spine && (!spine.isConnected || !spine.contains(event.target) || behindTopModal(spine))) hideFloatTip();
}, true);
{
  const watch = new MutationObserver(() => {
    const spine = floatTipOwner;
    if (spine && (!spine.isConnected || behindTopModal(spine))) hideFloatTip();
  });
  // Where spines are drawn, and the page's own layer where dialogs are added.
  for (const id of ['shelves', 'shelfGrid', 'recentBooks']) if ($(id)) watch.observe($(id), { childList: true, subtree: true });
  watch.observe(document.body, { childList: true });
}

// ---- The shelves view ----------------------------------------------------------------------------

function decorationNode(cls) {
  const node = el('span', cls);
  node.setAttribute('aria-hidden', 'true');
  return node;
}

// Where a drop lands: before the spine under the pointer when left of its middle, else after it;
// at the end when not over a spine.
function dropPlacement(scope, e) {
  const over = e.target instanceof Element ? e.target.closest('.spine[data-book-id]') : null;
  if (!over || !scope.contains(over)) return { before: false, target: null, x: e.clientX, y: e.clientY };
  const r = over.getBoundingClientRect();
  return { before: e.clientX < r.left + r.width / 2, target: over.dataset.bookId, x: e.clientX, y: e.clientY };
}

const dragTypes = (e) => [...(e.dataTransfer?.types || [])];

function shelfUnit(shelf, onlyShelf) {
  const books = booksOnShelf(shelf.id);
  const n = books.length;
  const name = shelf.name;
  const unit = el('section', 'shelf-unit');
  unit.dataset.shelf = shelf.id;
  unit.setAttribute('aria-label', `${name}, ${plural(n, 'book', 'books')}`);

  const head = el('header', 'su-head');
  const grip = iconBtn('grip', `Reorder ${name}`, 'icon-btn su-grip');
  grip.title = 'Drag to reorder shelves';
  grip.draggable = true;
  grip.addEventListener('dragstart', (e) => {
    shelfUi.dragShelf = shelf.id;
    e.dataTransfer.setData('text/x-shelf', shelf.id);
    e.dataTransfer.effectAllowed = 'move';
    const r = unit.getBoundingClientRect();
    try {
      e.dataTransfer.setDragImage(unit, e.clientX - r.left, e.clientY - r.top);
    } catch (err) {
      // The default image will do.
    }
  });
  grip.addEventListener('dragend', clearDragMarks);
  const label = el('h3', 'su-name', name);
  label.title = 'Double-click to rename';
  label.tabIndex = -1;
  label.addEventListener('dblclick', () => renameShelfPrompt(shelf.id, false));
  const all = el('button', 'btn ghost small su-all', n > SHELF_PREVIEW ? `See all (${n})` : 'Open as grid');
  all.type = 'button';
  showEl(all, n > 0);
  all.addEventListener('click', () => openShelfGrid(shelf.id));
  const more = iconBtn('more', `Shelf options for ${name}`, 'icon-btn su-more');
  more.addEventListener('click', () => {
    const r = more.getBoundingClientRect();
    openShelfMenu(shelf.id, more, r.right, r.bottom);
  });
  head.append(grip, label, el('span', 'su-count', plural(n, 'book', 'books')), all, more);
  head.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    openShelfMenu(shelf.id, more, e.clientX + 220, e.clientY);
  });
  attachLongPress(head, (x, y) => openShelfMenu(shelf.id, more, x + 220, y));

  const row = el('div', 'su-row');
  row.setAttribute('role', 'list');
  row.setAttribute('aria-label', name);
  row.append(decorationNode('bookend left'));
  for (const book of books.slice(0, SHELF_PREVIEW)) row.append(makeSpine(book));
  if (n > SHELF_PREVIEW) {
    const overflow = el('button', 'su-overflow');
    overflow.type = 'button';
    overflow.append(el('b', 'so-count', `+${n - SHELF_PREVIEW}`), el('span', 'so-all', 'See all'));
    overflow.addEventListener('click', () => openShelfGrid(shelf.id));
    row.append(overflow);
  }
  const ghost = el('button', 'ghost-spine su-import');
  ghost.type = 'button';
  ghost.title = `Import onto ${name}`;
  ghost.setAttribute('aria-label', `Import a book onto ${name}`);
  ghost.append(iconNode('plus'));
  ghost.addEventListener('click', () => importOntoShelf(shelf.id));
  row.append(ghost, decorationNode('bookend right'));
  if (!n) row.append(el('p', 'su-empty', onlyShelf ? 'Books you import land here.' : 'Drag books here, or import straight onto this shelf.'));

  const plank = el('div', 'su-plank');
  plank.setAttribute('aria-hidden', 'true');
  unit.append(head, row, plank);

  unit.addEventListener('dragover', (e) => {
    const types = dragTypes(e);
    if (types.includes('text/x-book')) {
      e.preventDefault();
      e.dataTransfer.dropEffect = 'move';
      unit.classList.add('drop-hot');
    } else if (types.includes('text/x-shelf') && shelfUi.dragShelf !== shelf.id) {
      e.preventDefault();
      e.dataTransfer.dropEffect = 'move';
      unit.classList.add('drop-before');
    }
  });
  unit.addEventListener('dragleave', (e) => {
    if (!(e.relatedTarget instanceof Node) || !unit.contains(e.relatedTarget)) unit.classList.remove('drop-hot', 'drop-before');
  });
  unit.addEventListener('drop', (e) => {
    e.preventDefault();
    const bookId = e.dataTransfer.getData('text/x-book');
    const shelfId = e.dataTransfer.getData('text/x-shelf');
    const placement = dropPlacement(row, e);
    clearDragMarks();
    if (bookId) moveBookToShelf(bookId, shelf.id, false, placement);
    else if (shelfId) moveShelfBefore(shelfId, shelf.id);
  });
  return unit;
}

async function importOntoShelf(shelfId) {
  shelfUi.importTarget = shelfId;
  try {
    await importDocument();
  } finally {
    shelfUi.importTarget = null;
  }
}

function renderShelves() {
  const host = $('shelves');
  const scrolled = new Map([...host.querySelectorAll('.shelf-unit')].map((unit) => [unit.dataset.shelf, unit.querySelector('.su-row')?.scrollLeft || 0]));
  const only = shelfData.shelves.length === 1;
  const units = shelfData.shelves.map((shelf) => shelfUnit(shelf, only));
  const add = el('button', 'su-add');
  add.type = 'button';
  add.append(iconNode('plus'), document.createTextNode('Add a shelf'));
  add.addEventListener('click', () => createShelf());
  host.replaceChildren(...units, add);
  for (const unit of units) {
    const left = scrolled.get(unit.dataset.shelf);
    if (left) unit.querySelector('.su-row').scrollLeft = left;
  }
}

// The shelves replace the plain list while the library has books and no search or category filter.
renderLibraryBooks = (function wrap(base) {
  return function () {
    base();
    const hasBooks = recentBooksCache.length > 0;
    const query = $('librarySearch').value.trim();
    const category = $('libraryCategory').value;
    const shelfMode = hasBooks && !query && !category;
    if (shelfMode) {
      // The plain list gives way: its spines go too, so that only the shelves hold one per book.
      $('recentBooks').replaceChildren();
      hideEl($('recentBooks'));
      hideEl($('shelfHead'));
      hideEl($('libraryMore'));
      showEl($('shelfBar'));
      if (shelfUi.grid && !shelfById(shelfUi.grid.shelf)) shelfUi.grid = null;
      if (shelfUi.grid) {
        hideEl($('shelves'));
        showEl($('shelfGrid'));
        renderShelfGrid(true);
      } else {
        hideEl($('shelfGrid'));
        showEl($('shelves'));
        renderShelves();
      }
    } else {
      showEl($('recentBooks'));
      hideEl($('shelves'));
      hideEl($('shelfGrid'));
      hideEl($('shelfBar'));
      if (query && !category && hasBooks) $('shelfTitle').textContent = 'Search results · all shelves';
    }
    if (hasBooks && isShown($('libraryPane'))) $('libraryHint').textContent = 'Drag books between shelves. Right-click or long-press a book to rename or move it.';
    renderShelfNav();
  };
}(renderLibraryBooks));

// ---- The sidebar's shelf list --------------------------------------------------------------------

function renderShelfNav() {
  const nav = $('collectionNav');
  $('collectionsHeading').textContent = 'Shelves';
  nav.setAttribute('aria-label', 'Shelves');
  if (!recentBooksCache.length) {
    nav.replaceChildren(el('p', 'collection-empty', 'Your shelves appear here once you add a book.'));
    return;
  }
  const items = shelfData.shelves.map((shelf) => {
    const item = el('button', 'nav-item shelf-nav');
    item.type = 'button';
    item.dataset.shelf = shelf.id;
    item.classList.toggle('active', shelfUi.grid?.shelf === shelf.id);
    const dot = el('span', 'nav-dot');
    dot.setAttribute('aria-hidden', 'true');
    dot.style.background = bookColors({ title: '', category: shelf.name }).c1;
    item.append(dot, el('span', 'nav-name', shelf.name), el('span', 'count', String(booksOnShelf(shelf.id).length)));
    item.addEventListener('click', () => goToShelf(shelf.id));
    item.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      openShelfMenu(shelf.id, item, e.clientX + 220, e.clientY);
    });
    attachLongPress(item, (x, y) => openShelfMenu(shelf.id, item, x + 220, y));
    item.addEventListener('dragover', (e) => {
      if (!dragTypes(e).includes('text/x-book')) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = 'move';
      item.classList.add('drop-hot');
    });
    item.addEventListener('dragleave', () => item.classList.remove('drop-hot'));
    item.addEventListener('drop', (e) => {
      e.preventDefault();
      const bookId = e.dataTransfer.getData('text/x-book');
      clearDragMarks();
      if (bookId) moveBookToShelf(bookId, shelf.id);
    });
    return item;
  });
  const add = el('button', 'nav-item shelf-new');
  add.type = 'button';
  add.append(iconNode('plus'), el('span', 'nav-name', 'New shelf'));
  add.addEventListener('click', () => createShelf());
  nav.replaceChildren(...items, add);
}

// The sidebar's collections are the shelves now.
renderCollections = function () {
  renderShelfNav();
};

function goToShelf(id) {
  showLibraryTab(false);
  clearLibrarySearch(false);
  shelfUi.grid = null;
  renderLibraryBooks();
  requestAnimationFrame(() => {
    document.querySelector(`.shelf-unit[data-shelf="${CSS.escape(id)}"]`)
      ?.scrollIntoView({ block: 'start', behavior: motionReduced() ? 'auto' : 'smooth' });
  });
}

// ---- Shelf actions -------------------------------------------------------------------------------

function moveShelfBefore(movedId, beforeId) {
  if (movedId === beforeId) return;
  const moved = shelfById(movedId);
  if (!moved || !shelfById(beforeId)) return;
  shelfData.shelves = shelfData.shelves.filter((shelf) => shelf !== moved);
  shelfData.shelves.splice(shelfData.shelves.findIndex((shelf) => shelf.id === beforeId), 0, moved);
  shelvesSave();
  renderLibraryBooks();
}

function moveShelfBy(id, step) {
  const list = shelfData.shelves;
  const at = list.findIndex((shelf) => shelf.id === id);
  const to = at + step;
  if (at < 0 || to < 0 || to >= list.length) return;
  [list[at], list[to]] = [list[to], list[at]];
  shelvesSave();
  renderLibraryBooks();
  document.querySelector(`.shelf-unit[data-shelf="${CSS.escape(id)}"] .su-more`)?.focus({ preventScroll: true });
}

function renameShelfPrompt(id, isNew = false) {
  const shelf = shelfById(id);
  if (!shelf) return;
  const anchor = document.querySelector(`.shelf-unit[data-shelf="${CSS.escape(id)}"] .su-name`)
    || document.querySelector(`.shelf-nav[data-shelf="${CSS.escape(id)}"]`);
  openMiniForm(anchor, {
    title: isNew ? 'Name your shelf' : 'Rename shelf',
    value: shelf.name,
    placeholder: 'e.g. Biology, Law school, Novels',
    ok: isNew ? 'Create' : 'Save',
    onSave: (name) => {
      const current = shelfById(id);
      if (!current) return;
      current.name = name;
      const kept = shelvesSave();
      renderLibraryBooks();
      // Not stored: the failure stays said, not covered by a success.
      if (kept) toast(isNew ? `Shelf “${name}” created.` : `Shelf renamed to “${name}”.`);
    },
  });
}

function openShelfMenu(id, anchor, x, y) {
  const shelf = shelfById(id);
  if (!shelf) return;
  const at = shelfData.shelves.indexOf(shelf);
  const n = booksOnShelf(id).length;
  openMenu([
    { head: `${shelf.name} · ${plural(n, 'book', 'books')}` },
    { label: 'Rename shelf…', icon: 'edit', run: () => renameShelfPrompt(id, false) },
    { label: 'Move shelf up', icon: 'prev', disabled: at === 0, run: () => moveShelfBy(id, -1) },
    { label: 'Move shelf down', icon: 'next', disabled: at === shelfData.shelves.length - 1, run: () => moveShelfBy(id, 1) },
    { label: 'Open as grid', icon: 'layout', disabled: n === 0, run: () => openShelfGrid(id) },
    '-',
    { label: 'Delete shelf…', icon: 'trash', danger: true, sub: 'Choose what happens to its books', run: () => deleteShelf(id, anchor) },
  ], x - 220, y + 6, `Options for ${shelf.name}`, anchor);
}

// ---- Deleting a shelf ----------------------------------------------------------------------------

let shelfDeletion = null; // {id, confirming, running}

function deleteShelf(id, opener = null) {
  const shelf = shelfById(id);
  const dialog = $('deleteShelfDialog');
  if (!shelf || dialog.open) return;
  const n = booksOnShelf(id).length;
  // The menu it was chosen from goes: the focus goes back to what opened that menu.
  shelfDeletion = { id, confirming: false, running: false, opener };
  $('deleteShelfName').textContent = shelf.name;
  $('deleteShelfText').textContent = n
    ? `This shelf contains ${plural(n, 'book', 'books')}. You can move them to another shelf or delete them from the library with their notes and progress. Original files remain on your computer.`
    : 'This shelf is empty. You can remove it from your library.';
  const error = $('deleteShelfError');
  error.textContent = '';
  hideEl(error);
  $('deleteShelfKeep').textContent = n ? 'Delete shelf, keep books' : 'Delete shelf';
  showEl($('deleteShelfKeep'));
  showEl($('deleteShelfBooks'), n > 0);
  $('deleteShelfBooks').textContent = 'Delete shelf and books…';
  dialog.showModal();
  $('deleteShelfCancel').focus();
}

// Takes a shelf out of the record; a record left without shelves gets "Unsorted".
function removeShelfFromRecord(id) {
  shelfData.shelves = shelfData.shelves.filter((shelf) => shelf.id !== id);
  if (shelfData.order) delete shelfData.order[id];
  if (!shelfData.shelves.length) shelfData.shelves.push({ id: newShelfId(), name: 'Unsorted' });
  if (shelfUi.grid?.shelf === id) shelfUi.grid = null;
}

function deleteShelfKeepBooks() {
  const id = shelfDeletion?.id;
  const shelf = shelfById(id);
  $('deleteShelfDialog').close();
  if (!shelf) return;
  const copy = cloneShelfData();
  const books = booksOnShelf(id);
  removeShelfFromRecord(id);
  const first = shelfData.shelves[0];
  for (const book of books) shelfData.assign[String(book.id)] = first.id;
  for (const [bookId, shelfId] of Object.entries(shelfData.assign)) if (shelfId === id) shelfData.assign[bookId] = first.id;
  shelvesSave();
  renderLibraryBooks();
  const n = books.length;
  undoToast(n ? `Deleted “${shelf.name}”. ${plural(n, 'book moved', 'books moved')} to ${first.name}.` : `Deleted “${shelf.name}”.`,
    () => restoreShelfData(copy));
}

function setShelfDeletionBusy(busy) {
  for (const id of ['deleteShelfCancel', 'deleteShelfKeep', 'deleteShelfBooks']) $(id).disabled = busy;
  if (shelfDeletion) shelfDeletion.running = busy;
}

async function deleteShelfAndBooks() {
  const state = shelfDeletion;
  const shelf = shelfById(state?.id);
  if (!shelf || state.running) return;
  const books = booksOnShelf(shelf.id);
  if (!state.confirming) {
    state.confirming = true;
    $('deleteShelfText').textContent = `Permanently delete ${plural(books.length, 'book', 'books')} and their saved notes, progress and history, then delete this shelf? The original files stay on your computer.`;
    $('deleteShelfBooks').textContent = 'Yes, delete books and shelf';
    hideEl($('deleteShelfKeep'));
    return;
  }
  setShelfDeletionBusy(true);
  let deleted = 0;
  try {
    for (const book of books) {
      await removeLibraryBook(book);
      delete shelfData.assign[String(book.id)];
      deleted += 1;
    }
    $('deleteShelfDialog').close();
    removeShelfFromRecord(shelf.id);
    shelvesSave();
    loadRecent();
    loadHistory();
    toast(`Deleted the shelf and ${plural(deleted, 'book', 'books')}.`);
  } catch (err) {
    shelvesSave();
    loadRecent();
    loadHistory();
    const error = $('deleteShelfError');
    error.textContent = `${deleted === 1 ? '1 book was' : `${deleted} books were`} deleted before an error: ${errorText(err)}`;
    showEl(error);
  } finally {
    setShelfDeletionBusy(false);
  }
}

$('deleteShelfCancel').addEventListener('click', () => $('deleteShelfDialog').close());
$('deleteShelfKeep').addEventListener('click', () => deleteShelfKeepBooks());
$('deleteShelfBooks').addEventListener('click', () => deleteShelfAndBooks());
$('deleteShelfDialog').addEventListener('keydown', (e) => {
  if (e.key !== 'Escape') return;
  e.stopPropagation();
  if (shelfDeletion?.running) e.preventDefault();
});
$('deleteShelfDialog').addEventListener('cancel', (e) => {
  if (shelfDeletion?.running) e.preventDefault();
});
$('deleteShelfDialog').addEventListener('close', () => {
  showEl($('deleteShelfKeep'));
  const opener = shelfDeletion?.opener ?? null;
  if (shelfDeletion && !shelfDeletion.running) shelfDeletion = null;
  // Back to what opened its menu while it is still there (a deleted shelf's button is not).
  giveFocusBack(opener) || giveFocusBack($('libraryTab'));
});

// ---- The spine menu ------------------------------------------------------------------------------

const runningStates = ['Narrating', 'Resuming', 'Ducked', 'Listening', 'Answering'];

// A study style picked from the menu: pause what plays, remember the request, open the chooser.
async function startModeFromMenu(book, mode) {
  let paused = false;
  if (activeStudyBook !== null && runningStates.includes(currentState)) {
    try {
      await invoke('pause');
      paused = true;
    } catch (err) {
      toast(errorText(err));
      return;
    }
  }
  requestedLibraryMode = { bookId: book.id, mode, pausedPrevious: paused };
  writeStored(accountDataKey(`quillstead.ui-mode.${book.id}`), mode);
  cloudSyncSoon();
  try {
    await showSectionChooser(book.id);
  } catch (err) {
    requestedLibraryMode = null;
    if (paused) invoke('resume').catch(() => {});
    toast(errorText(err));
  }
}

function renameBookPrompt(book, anchor) {
  const title = bookTitleOf(book);
  openMiniForm(anchor, {
    title: 'Rename book', value: title, placeholder: 'Book title', ok: 'Rename', maxLength: BOOK_TITLE_MAX,
    onSave: async (text) => {
      if (text === title) return;
      try {
        await invoke('save_book_metadata', { bookId: book.id, title: text, category: String(book.category ?? '') });
        await loadRecent();
        const fresh = findBook(book.id) || { ...book, title: text };
        if (sameBook(currentBookInfo?.id, book.id)) {
          currentBookInfo = fresh;
          $('detailHeading').textContent = text;
          $('detailHeading').title = text;
          $('obSpineTitle').textContent = text;
          $('detailCover').replaceChildren(makeCover(fresh));
          $('detailTitle').value = text;
        }
        if (sameBook(activeStudyBook, book.id)) $('bookTitle').textContent = text;
        toast(`Renamed to “${text}”.`);
      } catch (err) {
        toast(errorText(err));
      }
    },
  });
}

function openSpineMenu(book, anchor, x, y) {
  const type = bookType(book);
  const title = bookTitleOf(book);
  const current = shelfOf(book);
  const items = [
    { label: 'Open', icon: 'books', run: () => openBookDetail(book) },
    {
      label: 'Sync to cloud now', icon: 'refresh', run: () => {
        toast(`Syncing “${title}” to cloud…`);
        syncBookImmediately(book.id);
      },
    },
    { label: 'Rename…', icon: 'edit', run: () => renameBookPrompt(book, anchor) },
    { label: 'Delete book…', icon: 'trash', danger: true, run: () => openBookDelete(book, anchor) },
    { label: 'Quiz and interview history', icon: 'clock', run: () => showBookAssessmentHistory(book) },
    '-',
    { head: type === 'fiction' ? 'Read this novel / story' : type === 'interview' ? 'Interview material' : 'Study this book' },
  ];
  if (type === 'fiction') {
    items.push({ label: 'Storytelling mode', icon: 'books', run: () => startModeFromMenu(book, 'story') },
      { label: 'Page by page', icon: 'file', run: () => startModeFromMenu(book, 'detailed') });
  } else if (type === 'study') {
    for (const [label, mode] of [['Learn naturally · Recommended', 'brief'], ['Detailed · understand why', 'detailed'],
      ['Story analogy · with breakdown', 'analogy'], ['Revision · exam essentials', 'revision'], ['Quiz me', 'quiz']]) {
      items.push({ label, icon: modeIconFor(mode), run: () => startModeFromMenu(book, mode) });
    }
  }
  if (type !== 'fiction') items.push({ label: 'Interview practice', icon: 'target', run: () => openInterview(book) });
  if (type === 'study') {
    items.push({
      label: 'Choose add-on books…', icon: 'books', run: async () => {
        try {
          await chooseRelatedStudyBooks(book);
        } catch (err) {
          toast(errorText(err));
        }
      },
    });
  }
  items.push(...(connectedRemovalItems(book) || []));
  if (type !== 'interview') {
    const other = type === 'fiction' ? 'study' : 'fiction';
    items.push({
      label: type === 'fiction' ? 'Treat as a study book' : 'Treat as a story / novel', icon: 'refresh', run: () => {
        setBookType(book.id, other, { user: true });
        renderLibraryBooks();
        toast(other === 'study' ? `“${title}” will use study modes.` : `“${title}” will use Storytelling modes.`);
      },
    });
  }
  items.push('-', { head: 'Move to shelf' });
  for (const shelf of shelfData.shelves) {
    items.push({
      label: shelf.name, icon: 'shelf', on: shelf.id === current, disabled: shelf.id === current,
      run: () => moveBookToShelf(book.id, shelf.id),
    });
  }
  items.push({ label: 'New shelf…', icon: 'plus', run: () => createShelf({ withBook: book.id }) });
  openMenu(items, x, y, `Options for ${title}`, anchor);
}

// ---- Auto-arrange --------------------------------------------------------------------------------

// A rule word matches at the start of a word; the Law words only as whole words.
const startOfWord = (sources) => new RegExp(`(?<![\\p{L}\\p{N}])(?:${sources.join('|')})`, 'iu');
const subjectRules = [
  [startOfWord(['bio', 'botany', 'zoology', 'ecology', 'genetics', 'life\\s+science']), 'Biology'],
  [startOfWord(['chem']), 'Chemistry'],
  [startOfWord(['physics', 'physical\\s+science']), 'Physics'],
  [startOfWord(['math', 'algebra', 'calculus', 'geometry', 'statistic', 'trigonometry']), 'Mathematics'],
  [wordPattern(['law', 'legal', 'constitution', 'tort', 'contract', 'jurisprud', 'penal', 'ipc']), 'Law'],
  [startOfWord(['medicine', 'anatomy', 'physiology', 'pharmac', 'pathology', 'nursing', 'clinical']), 'Medicine'],
  [startOfWord(['econom', 'finance', 'account', 'business', 'management', 'marketing']), 'Commerce & business'],
  [startOfWord(['history', 'civics', 'politic', 'sociology', 'geograph', 'social']), 'Humanities'],
  [startOfWord(['computer', 'programming', 'python', 'java', 'software', 'data', 'algorithm']), 'Computing'],
  [startOfWord(['psycholog', 'philosoph']), 'Psychology & philosophy'],
  [startOfWord(['english', 'literature', 'grammar', 'language', 'hornbill', 'poetry']), 'Languages & literature'],
];

function subjectFor(book) {
  const type = bookType(book);
  if (type === 'interview') return 'Interviews';
  if (type === 'fiction') return 'Stories & novels';
  const category = bookCategory(book);
  const text = `${category} ${bookTitleOf(book)}`;
  for (const [rule, subject] of subjectRules) if (rule.test(text)) return subject;
  if (category) return category.toLowerCase().replace(/(^|\s)(\S)/g, (all, space, first) => space + first.toUpperCase());
  return null;
}

function arrangePlan() {
  const groups = [];
  const unplaced = [];
  for (const book of recentBooksCache) {
    const subject = subjectFor(book);
    if (!subject) {
      unplaced.push(book);
      continue;
    }
    let group = groups.find((g) => g.subject === subject);
    if (!group) {
      group = { subject, books: [], shelf: shelfData.shelves.find((shelf) => shelf.name.trim().toLowerCase() === subject.toLowerCase()) || null };
      groups.push(group);
    }
    group.books.push(book);
  }
  const ordered = groups.map((group, i) => [group, i]).sort((a, b) => b[0].books.length - a[0].books.length || a[1] - b[1]).map(([g]) => g);
  return { groups: ordered, unplaced, total: recentBooksCache.length };
}

let arrangeShown = null;

function openAutoArrange() {
  if (!recentBooksCache.length) {
    toast('Import a book first.');
    return;
  }
  const plan = arrangePlan();
  arrangeShown = plan;
  const placed = plan.total - plan.unplaced.length;
  $('arrangeIntro').textContent = plan.groups.length
    ? `We grouped ${placed} of ${plan.total} books by subject, using each book’s category and title. Nothing changes until you apply it, and you can undo it.`
    : 'We couldn’t tell the subjects of these books. Add a category to a book (or rename it) and try again.';
  $('arrangeGroups').replaceChildren(...plan.groups.map((group, i) => {
    const row = el('label', 'arrange-row');
    const box = el('input');
    box.type = 'checkbox';
    box.checked = true;
    box.dataset.group = String(i);
    const swatch = el('span', 'arrange-swatch');
    swatch.setAttribute('aria-hidden', 'true');
    swatch.style.background = bookColors({ title: '', category: group.subject }).c1;
    const titles = group.books.slice(0, 3).map(bookTitleOf).join(', ') + (group.books.length > 3 ? '…' : '');
    const text = el('span', 'arrange-text');
    text.append(el('b', '', group.subject),
      el('small', '', `${plural(group.books.length, 'book', 'books')} · ${group.shelf ? 'existing shelf' : 'new shelf'} · ${titles}`));
    row.append(box, swatch, text);
    return row;
  }));
  const left = plan.unplaced.length;
  const leftLine = $('arrangeLeft');
  leftLine.textContent = left === 1 ? '1 book stays where it is: no subject found.' : `${left} books stay where they are: no subject found.`;
  showEl(leftLine, left > 0);
  $('arrangeApply').disabled = !plan.groups.length;
  $('autoArrangeDialog').showModal();
  setTimeout(() => {
    if ($('autoArrangeDialog').open && !$('arrangeApply').disabled) $('arrangeApply').focus();
  }, 30);
}

function closeAutoArrange() {
  if ($('autoArrangeDialog').open) $('autoArrangeDialog').close();
}

function applyAutoArrange() {
  const plan = arrangeShown;
  if (!plan || !plan.groups.length) return;
  const copy = cloneShelfData();
  const checked = [...$('arrangeGroups').querySelectorAll('input[type="checkbox"]')].filter((box) => box.checked)
    .map((box) => plan.groups[Number(box.dataset.group)]).filter(Boolean);
  let moved = 0;
  for (const group of checked) {
    let shelf = shelfData.shelves.find((s) => s.name.trim().toLowerCase() === group.subject.toLowerCase());
    if (!shelf) {
      shelf = { id: newShelfId(), name: group.subject };
      shelfData.shelves.push(shelf);
    }
    for (const book of group.books) {
      if (shelfOf(book) === shelf.id) continue;
      shelfData.assign[String(book.id)] = shelf.id;
      moved += 1;
    }
  }
  const first = shelfData.shelves.find((shelf) => shelf.id === DEFAULT_SHELF.id);
  if (first && first.name === DEFAULT_SHELF.name && shelfData.shelves.length > 1 && !booksOnShelf(first.id).length) {
    removeShelfFromRecord(first.id);
  }
  shelvesSave();
  closeAutoArrange();
  renderLibraryBooks();
  undoToast(`Arranged ${plural(moved, 'book', 'books')} into ${plural(checked.length, 'shelf', 'shelves')}.`, () => restoreShelfData(copy));
}

$('autoArrangeBtn').addEventListener('click', () => openAutoArrange());
$('arrangeCancel').addEventListener('click', () => closeAutoArrange());
$('arrangeApply').addEventListener('click', () => applyAutoArrange());
$('autoArrangeDialog').addEventListener('click', (e) => {
  if (e.target === $('autoArrangeDialog')) closeAutoArrange();
});
$('autoArrangeDialog').addEventListener('keydown', (e) => {
  if (e.key === 'Escape') e.stopPropagation();
});
$('autoArrangeDialog').addEventListener('close', () => {
  arrangeShown = null;
  $('autoArrangeBtn').focus({ preventScroll: true });
});

// ---- Shelf themes --------------------------------------------------------------------------------

const shelfThemes = [
  { id: 'oak', name: 'Warm Oak' },
  { id: 'walnut', name: 'Walnut' },
  { id: 'minimal', name: 'White Minimal' },
  { id: 'night', name: 'Night Library' },
];

function savedShelfTheme() {
  const stored = readStored(accountDataKey('quillstead.shelf-theme'));
  return shelfThemes.some((theme) => theme.id === stored) ? stored : 'oak';
}

function applyShelfTheme(id) {
  const wanted = shelfThemes.some((theme) => theme.id === id) ? id : 'oak';
  for (const theme of shelfThemes) document.body.classList.toggle(`shelf-${theme.id}`, theme.id === wanted);
  for (const button of document.querySelectorAll('#shelfThemeSeg [data-shelf-theme]')) {
    const on = button.dataset.shelfTheme === wanted;
    button.classList.toggle('on', on);
    button.setAttribute('aria-checked', on ? 'true' : 'false');
  }
}

function chooseShelfTheme(id) {
  writeStored(accountDataKey('quillstead.shelf-theme'), id);
  applyShelfTheme(id);
  cloudSyncSoon();
}

function openShelfThemePop() {
  const button = $('shelfThemeBtn');
  closeShelfPops();
  const current = savedShelfTheme();
  const pop = el('div', 'shelf-pop theme-pop');
  pop.setAttribute('role', 'radiogroup');
  pop.setAttribute('aria-label', 'Shelf theme');
  for (const theme of shelfThemes) {
    const choice = el('button', `tp-item tp-${theme.id}`);
    choice.type = 'button';
    choice.setAttribute('role', 'radio');
    choice.setAttribute('aria-checked', theme.id === current ? 'true' : 'false');
    choice.dataset.shelfTheme = theme.id;
    const swatch = el('span', 'tp-swatch');
    swatch.setAttribute('aria-hidden', 'true');
    choice.append(swatch, el('span', 'tp-name', theme.name));
    choice.addEventListener('click', () => {
      chooseShelfTheme(theme.id);
      for (const other of pop.querySelectorAll('.tp-item')) other.setAttribute('aria-checked', other === choice ? 'true' : 'false');
    });
    pop.append(choice);
  }
  onPopEscape(pop, () => button.focus({ preventScroll: true }));
  const r = button.getBoundingClientRect();
  placePop(pop, r.left, r.bottom + 6);
  button.setAttribute('aria-expanded', 'true');
  pop.querySelector('[aria-checked="true"]')?.focus({ preventScroll: true });
}

$('shelfThemeBtn').addEventListener('click', () => openShelfThemePop());
for (const button of document.querySelectorAll('#shelfThemeSeg [data-shelf-theme]')) {
  button.addEventListener('click', () => chooseShelfTheme(button.dataset.shelfTheme));
}
$('newShelfBtn').addEventListener('click', () => createShelf());

// ---- The shelf grid ------------------------------------------------------------------------------

let gridPaintKey = '';
let gridPaintQueued = false;

// The grid scrolls with the library's column: its "scroller" is that column's view of it. `top` is
// how far the column has scrolled past the grid's top (0 while the grid begins lower in the view),
// `height` the column's visible height.
const gridColumn = () => $('sgScroll').closest('.main');

function gridView() {
  const column = gridColumn();
  if (!column) return { top: 0, height: window.innerHeight };
  const viewTop = column.getBoundingClientRect().top + column.clientTop;
  return { top: Math.max(0, viewTop - $('sgInner').getBoundingClientRect().top), height: column.clientHeight };
}

// The grid back at its top: the column scrolled up to the grid's head when it lies above the view.
function gridToTop() {
  const column = gridColumn();
  if (!column || !isShown($('shelfGrid'))) return;
  const above = column.getBoundingClientRect().top + column.clientTop - $('shelfGrid').getBoundingClientRect().top;
  if (above > 0) column.scrollTop -= above;
}

// A grid opened low in the view, its first row under the fold, comes up to the view's top: the
// shelf it replaces is gone, so the press shows what it opened.
function gridIntoView() {
  const column = gridColumn();
  if (!column || !isShown($('shelfGrid'))) return;
  const top = column.getBoundingClientRect().top + column.clientTop;
  const grid = $('shelfGrid').getBoundingClientRect().top;
  const head = $('sgInner').getBoundingClientRect().top - grid;
  if (grid - top + head + 160 > column.clientHeight) column.scrollTop += grid - top;
}

function openShelfGrid(id) {
  if (!shelfById(id)) return;
  shelfUi.grid = { shelf: id, q: '', sort: 'recent', list: [] };
  $('sgSearch').value = '';
  markGridSort('recent');
  renderLibraryBooks();
  gridToTop();
  gridIntoView();
  setTimeout(() => {
    if (shelfUi.grid) $('sgSearch').focus({ preventScroll: true });
  }, 40);
}

function closeShelfGrid(focus = true) {
  const id = shelfUi.grid?.shelf;
  shelfUi.grid = null;
  renderLibraryBooks();
  if (focus && id) {
    requestAnimationFrame(() => document.querySelector(`.shelf-unit[data-shelf="${CSS.escape(id)}"] .su-all`)?.focus({ preventScroll: true }));
  }
}

function markGridSort(sort) {
  for (const button of $('sgSort').querySelectorAll('[data-sort]')) {
    const on = button.dataset.sort === sort;
    button.classList.toggle('on', on);
    button.setAttribute('aria-pressed', on ? 'true' : 'false');
  }
}

// The share of a book narrated to the end; 0 once `book_progress` answered for it, else -1.
function progressPct(book) {
  const pct = Number(donePctSync(book.id));
  if (Number.isFinite(pct) && pct >= 0) return pct;
  return Object.prototype.hasOwnProperty.call(shelfUi.progress, String(book.id)) ? 0 : -1;
}

const byTitle = (a, b) => bookTitleOf(a).localeCompare(bookTitleOf(b), undefined, { sensitivity: 'base', numeric: true });

function gridBooks(grid) {
  const q = grid.q.trim().toLowerCase();
  let list = booksOnShelf(grid.shelf);
  const all = list.length;
  if (q) list = list.filter((book) => `${bookTitleOf(book)} ${bookCategory(book)}`.toLowerCase().includes(q));
  if (grid.sort === 'title') list = [...list].sort(byTitle);
  if (grid.sort === 'progress') {
    list = list.map((book, i) => [book, progressPct(book), i])
      .sort((a, b) => b[1] - a[1] || (recencyText(a[0]) < recencyText(b[0]) ? 1 : recencyText(a[0]) > recencyText(b[0]) ? -1 : a[2] - b[2]))
      .map(([book]) => book);
  }
  return { list, all };
}

let progressLoading = false;

// Asks `book_progress` for the listed books not asked yet (at most 600), 8 at a time.
async function loadGridProgress(list) {
  if (progressLoading) return;
  const wanted = list.filter((book) => !Object.prototype.hasOwnProperty.call(shelfUi.progress, String(book.id))).slice(0, 600);
  if (!wanted.length) return;
  progressLoading = true;
  let next = 0;
  const worker = async () => {
    while (next < wanted.length) {
      const book = wanted[next];
      next += 1;
      try {
        shelfUi.progress[String(book.id)] = await invoke('book_progress', { bookId: book.id });
      } catch (err) {
        shelfUi.progress[String(book.id)] = null;
      }
    }
  };
  try {
    await Promise.all(Array.from({ length: 8 }, worker));
  } finally {
    progressLoading = false;
  }
  if (shelfUi.grid) renderShelfGrid(true);
}

function renderShelfGrid(force = false) {
  const grid = shelfUi.grid;
  if (!grid) return;
  const shelf = shelfById(grid.shelf);
  $('sgTitle').textContent = shelf ? shelf.name : '';
  const { list, all } = gridBooks(grid);
  grid.list = list;
  let count = list.length === all ? plural(all, 'book', 'books') : `${list.length} of ${all}`;
  if (grid.sort === 'progress') {
    const missing = list.some((book) => !Object.prototype.hasOwnProperty.call(shelfUi.progress, String(book.id)));
    if (missing) {
      count += ' · reading progress…';
      loadGridProgress(list);
    }
  }
  $('sgCount').textContent = count;
  paintShelfGrid(force);
}

function gridCell(book) {
  const cell = el('button', 'sg-cell');
  cell.type = 'button';
  cell.setAttribute('role', 'listitem');
  cell.dataset.bookId = String(book.id);
  const pages = bookPages(book);
  const pct = progressPct(book);
  const cover = makeCover(book);
  cover.classList.add('sg-cover');
  const category = bookCategory(book) || (kindOfBook(book) === 'fiction' ? 'Story' : 'Uncategorized');
  cell.append(cover, el('span', 'sg-title', bookTitleOf(book)), el('span', 'sg-meta', `${category} · ${pages} pp`));
  if (pct >= 0) {
    const bar = el('span', 'sg-bar');
    bar.title = `${pct}% done`;
    const fill = el('span', 'sg-fill');
    fill.style.width = `${pct}%`;
    bar.append(fill);
    cell.append(bar);
  }
  cell.setAttribute('aria-label', pct >= 0 ? `${bookTitleOf(book)}, ${plural(pages, 'page')}, ${pct}% read. Open book.` : `${bookTitleOf(book)}, ${plural(pages, 'page')}. Open book.`);
  cell.addEventListener('click', () => openBookDetail(book));
  makeBookDraggable(cell, book);
  attachBookMenu(cell, book);
  return cell;
}

// Builds only the rows in view, two more above and below; an unchanged key skips the work.
function paintShelfGrid(force = false) {
  const grid = shelfUi.grid;
  const scroller = $('sgScroll');
  const inner = $('sgInner');
  if (!grid || !isShown($('shelfGrid'))) return;
  const list = grid.list;
  const W = Math.max(200, scroller.clientWidth - 8);
  const columns = Math.max(1, Math.floor((W + SG.gap) / (SG.w + SG.gap)));
  const rows = Math.ceil(list.length / columns);
  inner.style.height = `${Math.max(1, rows) * SG.row}px`;
  const view = gridView();
  const first = Math.max(0, Math.floor(view.top / SG.row) - 2);
  const last = Math.min(rows, Math.ceil((view.top + view.height) / SG.row) + 2);
  const key = [columns, first, last, list.length, grid.sort, grid.q].join('|');
  if (!force && key === gridPaintKey) return;
  gridPaintKey = key;
  if (!list.length) {
    inner.replaceChildren(el('p', 'sg-empty', grid.q.trim() ? `No books on this shelf match “${grid.q.trim()}”.` : 'This shelf is empty.'));
    return;
  }
  const padding = Math.max(0, (W - (columns * SG.w + (columns - 1) * SG.gap)) / 2);
  const cells = [];
  for (let r = first; r < last; r += 1) {
    for (let c = 0; c < columns; c += 1) {
      const book = list[r * columns + c];
      if (!book) break;
      const cell = gridCell(book);
      cell.style.left = `${padding + c * (SG.w + SG.gap)}px`;
      cell.style.top = `${r * SG.row}px`;
      cells.push(cell);
    }
  }
  inner.replaceChildren(...cells);
}

gridColumn()?.addEventListener('scroll', () => {
  if (!shelfUi.grid || gridPaintQueued) return;
  gridPaintQueued = true;
  requestAnimationFrame(() => {
    gridPaintQueued = false;
    paintShelfGrid(false);
  });
});
window.addEventListener('resize', () => {
  if (shelfUi.grid) paintShelfGrid(true);
});
$('sgSearch').addEventListener('input', () => {
  if (!shelfUi.grid) return;
  shelfUi.grid.q = $('sgSearch').value;
  gridToTop();
  renderShelfGrid(true);
});
$('sgSearch').addEventListener('keydown', (e) => {
  if (e.key !== 'Escape' || !shelfUi.grid) return;
  e.preventDefault();
  e.stopPropagation();
  if ($('sgSearch').value) {
    $('sgSearch').value = '';
    shelfUi.grid.q = '';
    gridToTop();
    renderShelfGrid(true);
  } else {
    closeShelfGrid();
  }
});
for (const button of $('sgSort').querySelectorAll('[data-sort]')) {
  button.addEventListener('click', () => {
    if (!shelfUi.grid) return;
    shelfUi.grid.sort = button.dataset.sort;
    markGridSort(button.dataset.sort);
    gridToTop();
    renderShelfGrid(true);
  });
}
$('sgBack').addEventListener('click', () => closeShelfGrid());

// ---- Opening a book from a shelf -----------------------------------------------------------------

// An interview book opens interview practice; a spine half out of its row is centred first.
openBookDetail = (function wrap(base) {
  return function (row) {
    if (row && kindOfBook(row) === 'interview') {
      openInterview(row);
      return Promise.resolve();
    }
    const spine = [...document.querySelectorAll('#shelves .spine[data-book-id]')].find((s) => sameBook(s.dataset.bookId, row?.id));
    const shelfRow = spine?.closest('.su-row');
    if (shelfRow) {
      const r = shelfRow.getBoundingClientRect();
      const s = spine.getBoundingClientRect();
      if (s.left < r.left || s.right > r.right) shelfRow.scrollLeft += s.left + s.width / 2 - (r.left + r.width / 2);
    }
    return base(row);
  };
}(openBookDetail));

// ---- The import dialog's shelf and kind ----------------------------------------------------------

const importKindNotes = {
  study: 'Study and quiz modes.',
  fiction: 'Novel and story reading modes.',
  comic: 'Comic reading modes.',
  interview: 'Opens interview practice.',
};
const importKindSubjects = { study: '', fiction: 'Fiction', comic: 'Comics', interview: 'Interviews' };

// Marks a kind in the import dialog with its explanation (the kind's own line when none is given).
function setImportType(type, why) {
  const kind = Object.prototype.hasOwnProperty.call(importKindNotes, type) ? type : 'study';
  for (const button of document.querySelectorAll('#importType [data-type]')) {
    const on = button.dataset.type === kind;
    button.classList.toggle('on', on);
    button.setAttribute('aria-checked', on ? 'true' : 'false');
  }
  const guess = $('importTypeGuess');
  if (guess) guess.textContent = why === undefined || why === null ? importKindNotes[kind] : String(why);
}

for (const button of document.querySelectorAll('#importType [data-type]')) {
  button.addEventListener('click', () => {
    importTypeChosen = true;
    setImportType(button.dataset.type);
    const subject = $('importCategory');
    if (!subject) return;
    const value = subject.value.trim();
    if (!value || value === (subject.dataset.autoSubject ?? '')) {
      subject.value = importKindSubjects[button.dataset.type] ?? '';
      subject.dataset.autoSubject = subject.value;
    }
  });
}

function importShelfOption(value, text) {
  const option = el('option', '', text);
  option.value = value;
  return option;
}

function fillImportShelf(book) {
  const select = $('importShelf');
  if (!select) return;
  const first = shelfData.shelves[0];
  select.replaceChildren(importShelfOption('__auto', `Default: ${first.name}`),
    ...shelfData.shelves.map((shelf) => importShelfOption(shelf.id, shelf.name)), importShelfOption('__new', '＋ New shelf…'));
  const assigned = book ? shelfData.assign[String(book.id)] : null;
  if (shelfUi.importTarget && shelfById(shelfUi.importTarget)) select.value = shelfUi.importTarget;
  else if (assigned && shelfById(assigned)) select.value = assigned;
  else select.value = '__auto';
  select.dataset.previous = select.value;
}

$('importShelf')?.addEventListener('change', () => {
  const select = $('importShelf');
  if (select.value !== '__new') {
    select.dataset.previous = select.value;
    return;
  }
  select.value = select.dataset.previous || '__auto';
  openMiniForm(select, {
    title: 'New shelf', value: $('importCategory')?.value.trim() ?? '', placeholder: 'e.g. Law school, Novels', ok: 'Create',
    onSave: (name) => {
      const shelf = { id: newShelfId(), name };
      shelfData.shelves.push(shelf);
      shelvesSave();
      select.insertBefore(importShelfOption(shelf.id, name), select.querySelector('option[value="__new"]'));
      select.value = shelf.id;
      select.dataset.previous = shelf.id;
      renderShelfNav();
    },
  });
});

// Before the title dialog: the book lands on the shelf it was imported onto, and the dialog's
// shelf and kind start from what is known.
askBookTitle = (function wrap(base) {
  return async function (bookId, path) {
    const book = findBook(bookId);
    importTypeChosen = false;
    if (book) {
      const key = String(book.id);
      const assigned = shelfData.assign[key];
      if ((!assigned || !shelfById(assigned)) && shelfUi.importTarget && shelfById(shelfUi.importTarget)) {
        shelfData.assign[key] = shelfUi.importTarget;
        shelvesSave();
      }
    }
    fillImportShelf(book);
    setImportType(book ? bookType(book) : 'study', 'Guessing…');
    try {
      return await base(bookId, path);
    } finally {
      shelfUi.importTarget = null;
    }
  };
}(askBookTitle));

// ---- After each reload of the library list -------------------------------------------------------

const interviewTitle = /(?<![\p{L}\p{N}])interview\s+(?:preparation|prep|questions?|guide)(?![\p{L}\p{N}])|(?<![\p{L}\p{N}])(?:preparation|prep|questions?|guide)\s+interview(?![\p{L}\p{N}])/iu;
const placeholderTitles = ['', 'untitled', 'untitled book', 'document', 'imported book'];
const isPlaceholderTitle = (title) => placeholderTitles.includes(String(title ?? '').trim().toLowerCase());
const lacksCategory = (book) => ['', 'uncategorized'].includes(bookCategory(book).toLowerCase());

// Books whose category or title was filled in (or tried) in this page session.
const filledIn = new Set();
let fillQueue = Promise.resolve();

async function fillInBook(book) {
  try {
    const texts = await firstPagesOf(book);
    const type = bookTypeStored(book.id) || guessTypeFromMeta(book)?.type || guessTypeFromText(texts)?.type || 'study';
    let sent = false;
    if (lacksCategory(book)) {
      const category = inferBookCategory(book, texts, type);
      if (category) {
        await invoke('fill_missing_book_category', { bookId: book.id, category });
        sent = true;
      }
    }
    if (isPlaceholderTitle(book.title)) {
      const heading = headingFromPages(texts);
      if (heading && !isPlaceholderTitle(heading)) {
        await invoke('fill_missing_book_title', { bookId: book.id, title: heading });
        sent = true;
      }
    }
    if (sent) await loadRecent();
  } catch (err) {
    console.warn('Could not fill book category:', err);
  }
}

function afterLibraryReload() {
  let retyped = false;
  for (const book of recentBooksCache) {
    if (bookTypeStored(book.id) || !interviewTitle.test(bookTitleOf(book))) continue;
    setBookType(book.id, 'interview');
    retyped = true;
  }
  if (retyped) {
    renderLibraryBooks();
    renderContinue();
  }
  if (recentBooksCache.length) {
    const present = new Set(recentBooksCache.map((book) => String(book.id)));
    let removed = false;
    for (const key of Object.keys(shelfData.assign)) {
      if (present.has(key)) continue;
      delete shelfData.assign[key];
      removed = true;
    }
    if (removed) shelvesSave();
  }
  for (const book of recentBooksCache) {
    if (!lacksCategory(book) && !isPlaceholderTitle(book.title)) continue;
    const key = `${activeLibraryScope}|${book.id}`;
    if (filledIn.has(key)) continue;
    filledIn.add(key);
    // One book at a time, so a long list does not flood the back end.
    fillQueue = fillQueue.then(() => fillInBook(book));
  }
}

// The list's drawing half of `loadRecent`: it runs once per successful reload.
showLibraryRows = (function wrap(base) {
  return function (rows) {
    base(rows);
    afterLibraryReload();
  };
}(showLibraryRows));

// ---- The page's context menu ---------------------------------------------------------------------
// Text editing keeps its menu; elsewhere the web view's own menu never opens.
document.addEventListener('contextmenu', (e) => {
  const target = e.target instanceof Element ? e.target : null;
  if (target && target.closest('input, textarea, [contenteditable]:not([contenteditable="false"])')) return;
  e.preventDefault();
});

shelvesLoad();
