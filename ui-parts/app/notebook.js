// The notes panel and two-way highlighting: each book's notebook kept on this device (notes tied to
// pages and narrated sentences, the learner's own notes, questions with the tutor's answers and a
// transcript of the narration), the panel's cards, the links between cards and the paragraphs of
// the PDF pane, saving an explanation when the learner asks aloud, and "What you learned" with its
// Markdown and print exports. Every text of a note, a book or the tutor is set as text, never as
// markup; the print document escapes it.

const NOTES_VERSION = 1;
const NOTES_TRANSCRIPT_KEEP = 4000;
const NO_ANSWER = '(No answer was given.)';
const notesStore = new Map();
Object.assign(notesUi, {
  filter: 'all', editing: null, naming: null, quote: null, qa: null, els: new Map(), elsBook: null, noteRequestContext: null,
});
let notesSel = new Set();
let notesSelectMode = false;
let notesRenderSoon = null;

const notesStoreKey = (bookId) => accountDataKey(`quillstead.notes.${bookId}`);
const notesRowOf = (bookId) => recentBooksCache.find((b) => b && String(b.id) === String(bookId)) || null;
const shownText = (note) => (note.edited !== null && note.edited !== undefined ? String(note.edited) : String(note.text ?? ''));
const collapse = (text) => String(text ?? '').replace(/\s+/g, ' ').trim();
const oneLine = (text) => String(text ?? '').replace(/[\r\n]+/g, ' ');

function newNoteId() {
  let tail = '';
  for (let i = 0; i < 4; i += 1) tail += Math.floor(Math.random() * 36).toString(36);
  return Date.now().toString(36) + tail;
}

function noteOrder(a, b) {
  const si = (n) => (n.si === null || n.si === undefined ? 1e9 : Number(n.si));
  return Number(a.page) - Number(b.page) || si(a) - si(b) || Number(a.at) - Number(b.at);
}

// The local time as hour and two-digit minutes.
function nowLabel(time) {
  const d = new Date(time);
  return `${d.getHours()}:${String(d.getMinutes()).padStart(2, '0')}`;
}

// ---- The stored record -----------------------------------------------------------------------

function emptyNotebook(fp) {
  return { v: NOTES_VERSION, fp, notes: [], transcript: [] };
}

// The book's notebook: the cached one while it belongs to the same import, else the stored one,
// else a new empty one. A book id reused by a later import never inherits the older notes.
function notesLoad(bookId) {
  if (bookId === null || bookId === undefined || bookId === '') return null;
  const fp = String(notesRowOf(bookId)?.imported_at ?? '');
  const id = String(bookId);
  const cached = notesStore.get(id);
  if (cached && (!fp || !cached.fp || cached.fp === fp)) {
    if (!cached.fp && fp) cached.fp = fp;
    return cached;
  }
  let record = null;
  try {
    const stored = JSON.parse(readStored(notesStoreKey(bookId)));
    if (stored && typeof stored === 'object' && stored.v === NOTES_VERSION && !(fp && stored.fp && stored.fp !== fp)) record = stored;
  } catch (err) {
    record = null;
  }
  if (!record) record = emptyNotebook(fp);
  record.notes = (Array.isArray(record.notes) ? record.notes : []).filter((n) => n && typeof n === 'object');
  for (const note of record.notes) if (!Array.isArray(note.qa)) note.qa = [];
  record.transcript = (Array.isArray(record.transcript) ? record.transcript : []).filter((t) => t && typeof t === 'object');
  if (!record.fp && fp) record.fp = fp;
  notesStore.set(id, record);
  return record;
}

// Writes the book's notebook. A refused write (full storage) is said, and answers false so that a
// caller that just added a note can take it back.
function notesSave(bookId) {
  const record = notesStore.get(String(bookId));
  if (!record) return false;
  if (record.transcript.length > NOTES_TRANSCRIPT_KEEP) record.transcript = record.transcript.slice(-NOTES_TRANSCRIPT_KEEP);
  try {
    window.localStorage.setItem(notesStoreKey(bookId), JSON.stringify(record));
  } catch (err) {
    toast('Notes could not be saved: local storage is full.');
    return false;
  }
  queueCloudSync();
  return true;
}

// Forgets a deleted book's notebook, the stored one too: a later book given the same id must
// start with an empty notebook.
function notesForget(bookId) {
  notesStore.delete(String(bookId));
  removeStored(notesStoreKey(bookId));
  if (String(notesUi.book) === String(bookId)) notesUi.els = new Map();
  pinsForget(bookId);
}

// Forgets every notebook of the current account kept in memory.
function notesForgetAll() {
  notesStore.clear();
  notesUi.els = new Map();
  notesUi.qa = null;
  pinsForgetAll();
}

function addNote(record, fields) {
  const id = newNoteId();
  const note = {
    key: fields.key || `own|${id}`, id, page: Number(fields.page) || 1, si: fields.si ?? null, text: String(fields.text ?? ''),
    title: fields.title || '', mode: fields.mode ?? (activeStudyMode || ''), at: Date.now(), starred: false, edited: null,
    qa: [], source: fields.source ?? null, own: Boolean(fields.own), rev: 1, deleted: false,
  };
  record.notes.push(note);
  return note;
}

const findNote = (record, key) => (record && key ? record.notes.find((n) => n.key === key) || null : null);

function pushTranscript(record, entry) {
  const last = record.transcript[record.transcript.length - 1];
  if (entry.k === 'n' && last && last.k === 'n' && (last.key === entry.key || (last.page === entry.page && last.text === entry.text))) return;
  if (last && last.k === entry.k && last.key === entry.key && last.text === entry.text) return;
  record.transcript.push(entry);
}

// ---- Capture from the reading view and the runtime -------------------------------------------

function notesShowBook(bookId) {
  if (String(notesUi.book) !== String(bookId)) {
    notesUi.book = bookId;
    notesUi.current = null;
    notesUi.linked = null;
  }
}

function notesCapture(bookId, page, sentenceIndex, text) {
  const record = notesLoad(bookId);
  if (!record) return;
  notesShowBook(bookId);
  const line = String(text ?? '').trim();
  if (!line) return;
  const at = Number(page) || 1;
  let note = null;
  if (sentenceIndex === null || sentenceIndex === undefined) {
    note = record.notes.find((n) => !n.own && !n.deleted && n.page === at && n.text === line) || null;
  } else {
    const mode = activeStudyMode || 'study';
    const key = `${mode}|${at}|${sentenceIndex}`;
    note = findNote(record, key);
    if (!note) {
      note = addNote(record, { key, page: at, si: Number(sentenceIndex), text: line, mode: activeStudyMode || '' });
    } else if (note.text !== line) {
      note.text = line;
      note.source = null;
      note.rev = (Number(note.rev) || 1) + 1;
    }
    pushTranscript(record, { k: 'n', key, page: at, si: Number(sentenceIndex), text: line, at: Date.now() });
  }
  if (note) notesUi.current = note.key;
  notesSave(bookId);
  renderNotes();
}

function notesFinishQa() {
  const qa = notesUi.qa;
  if (!qa) return;
  notesUi.qa = null;
  const record = notesLoad(qa.bookId);
  const note = findNote(record, qa.key);
  if (!note) return;
  const answer = String(qa.a ?? '').trim() || NO_ANSWER;
  note.qa.push({ q: qa.q, a: answer, at: qa.at });
  note.rev = (Number(note.rev) || 1) + 1;
  pushTranscript(record, { k: 'a', key: note.key, page: note.page, text: answer, at: Date.now() });
  notesSave(qa.bookId);
  renderNotes();
}

function notesQuestionHeard(text) {
  const q = String(text ?? '').trim();
  const book = activeStudyBook;
  if (!q || book === null || book === undefined) return;
  const record = notesLoad(book);
  if (!record) return;
  notesUi.noteRequestContext = {
    bookId: book,
    qa: notesUi.qa ? { ...notesUi.qa } : null,
    transcript: record.transcript.slice(),
  };
  notesFinishQa();
  notesShowBook(book);
  let note = findNote(record, notesUi.current);
  if (!note || note.deleted) {
    // The page being heard: in a lesson of several pages, the page its sentence comes from.
    const page = livePage() || activePage || 1;
    note = addNote(record, { page, si: activeSentenceIndex, text: `Question on page ${page}`, own: true });
    notesUi.current = note.key;
  }
  notesUi.qa = { bookId: book, key: note.key, q, a: '', at: Date.now() };
  pushTranscript(record, { k: 'q', key: note.key, page: note.page, text: q, at: Date.now() });
  notesSave(book);
  renderNotes();
}

// Every runtime event, before the mini player.
function notesOnEvent(event) {
  const kind = runtimeEventKind(event);
  if (!kind || kind === 'QuizListening') return;
  const value = event[kind];
  if (kind === 'SaveSpokenNote') {
    saveSpokenNote(value?.text ?? '');
    const qa = notesUi.qa;
    if (qa && !String(qa.a ?? '').trim()) {
      const record = notesLoad(qa.bookId);
      const last = record?.transcript[record.transcript.length - 1];
      if (last && last.k === 'q' && last.text === qa.q) record.transcript.pop();
      notesUi.qa = null;
      notesSave(qa.bookId);
      renderNotes();
    }
    notesUi.noteRequestContext = null;
  } else if (kind === 'ChooseMode') {
    notesFinishQa();
    notesUi.book = value?.book_id ?? null;
    notesLoad(notesUi.book);
    notesUi.current = null;
    notesUi.linked = null;
    notesUnpin(false);
  } else if (kind === 'TranscriptFinal') {
    notesQuestionHeard(value?.text);
  } else if (kind === 'TranscriptPartial') {
    clearTimeout(notesRenderSoon);
    notesRenderSoon = setTimeout(() => renderNotes(), 120);
  } else if (kind === 'AnswerChunk') {
    if (!notesUi.qa) return;
    const chunk = String(value ?? '');
    notesUi.qa.a = notesUi.qa.a ? `${notesUi.qa.a} ${chunk}` : chunk;
    renderNotes();
  } else if (kind === 'State') {
    const qa = notesUi.qa;
    if (qa && String(qa.a ?? '').trim() && !['Answering', 'Listening', 'Ducked'].includes(String(value))) notesFinishQa();
  }
}

// ---- Saving an explanation on request --------------------------------------------------------

const topicNorm = (text) => String(text ?? '').toLowerCase().replace(/[^\p{L}\p{N}]+/gu, ' ').trim();

// The topic a request names: after the first whole word about, on or of, up to "to/in/into (my/the)
// note(s)" or a sentence end.
function requestTopic(request) {
  const m = /(?:^|[^\p{L}\p{N}])(?:about|on|of)(?![\p{L}\p{N}])/iu.exec(String(request ?? ''));
  if (!m) return '';
  const rest = String(request).slice(m.index + m[0].length);
  const stop = /\s(?:to|in|into)\s+(?:(?:my|the)\s+)?notes?(?![\p{L}\p{N}])|[.!?]/iu.exec(rest);
  const topic = (stop ? rest.slice(0, stop.index) : rest).trim();
  if (!topic || /^(?:this|that|it|what|whatever|the topic|the explanation)(?![\p{L}\p{N}])/iu.test(topic)) return '';
  return topic;
}

function saveSpokenNote(request) {
  const book = activeStudyBook;
  if (book === null || book === undefined || !activePage) {
    toast('Open a book and start the lesson before saving a note.');
    return;
  }
  const record = notesLoad(book);
  const snap = notesUi.noteRequestContext && String(notesUi.noteRequestContext.bookId) === String(book) ? notesUi.noteRequestContext : null;
  const transcript = snap ? snap.transcript : record.transcript;
  const question = snap ? snap.qa : notesUi.qa && String(notesUi.qa.bookId) === String(book) ? notesUi.qa : null;
  let page = activePage;
  let sentence = activeSentenceIndex;
  let text = '';
  let title = '';
  if (question && String(question.a ?? '').trim()) {
    text = String(question.a).trim();
    title = question.q;
    const note = findNote(record, question.key);
    if (note) {
      page = note.page;
      sentence = note.si ?? null;
    }
  } else {
    const last = transcript[transcript.length - 1];
    if (last && last.k === 'a' && Number(last.page) === activePage && last.text !== NO_ANSWER) {
      text = last.text;
      page = Number(last.page);
      const asked = [...transcript].reverse().find((t) => t.k === 'q' && t.key === last.key);
      title = asked ? asked.text : '';
      const note = findNote(record, last.key);
      if (note) sentence = note.si ?? null;
    } else if (last && last.k === 'n' && Number(last.page) === activePage) {
      const lines = [];
      for (let i = transcript.length - 1; i >= 0 && lines.length < 5; i -= 1) {
        const t = transcript[i];
        if (t.k !== 'n' || Number(t.page) !== activePage) break;
        lines.unshift(t.text);
      }
      text = lines.join(' ');
    }
  }
  if (!String(text).trim()) {
    toast('I could not find an explanation to save. Ask about the topic first.');
    return;
  }
  const topic = requestTopic(request);
  if (topic) {
    if (!topicNorm(`${title} ${text}`).includes(topicNorm(topic))) {
      toast(`I couldn't identify “${topic}” in the current explanation. Please ask about it first.`);
      return;
    }
    title = topic;
  }
  if (!title) title = String(smallestSection(studySections(), page)?.title ?? '').trim() || `Page ${page}`;
  title = [...title].slice(0, 100).join('');
  const same = collapse(text).toLowerCase();
  if (record.notes.some((n) => n.own && !n.deleted && n.page === page && collapse(shownText(n)).toLowerCase() === same)) {
    toast('That explanation is already in your notes.');
    return;
  }
  const note = addNote(record, { page, si: sentence, title, text, own: true });
  if (!notesSave(book)) {
    record.notes = record.notes.filter((n) => n !== note);
    return;
  }
  notesUi.book = book;
  renderNotes();
  toast(`Saved to notes · page ${page}`);
}

// ---- Scope and the panel ---------------------------------------------------------------------

function notesScopeSection() {
  const record = notesLoad(notesPanelBook());
  // While the learner browses, the panel stays with the shown page.
  const shown = pagesUi.browsing && String(pagesUi.shownBook) === String(notesPanelBook()) ? pagesUi.shown : null;
  const page = shown || activePage || findNote(record, notesUi.current)?.page || 0;
  return page ? smallestSection(sectionsOfBook(notesPanelBook()), page) : null;
}

function notesInScope(record) {
  if (!record) return [];
  const section = notesScopeSection();
  const lo = section ? Number(section.start_page) : -Infinity;
  const hi = section ? Number(section.end_page) : Infinity;
  return record.notes.filter((n) => !n.deleted && n.page >= lo && n.page <= hi).sort(noteOrder);
}

// The notes page shows the book being studied, and the book it was last given only while none is.
const notesPanelBook = () => activeStudyBook ?? notesUi.book;

// The panel's head, the add form, the empty text and the transcript fold around the card list.
function notesChrome() {
  if ($('notesHead')) return;
  const list = $('notesList');
  const head = el('div', 'notes-head tab-body');
  head.id = 'notesHead';
  head.dataset.body = 'notes';
  const scope = el('span', 'notes-scope');
  scope.id = 'notesScope';
  const filters = el('div', 'notes-filter');
  filters.setAttribute('role', 'group');
  filters.setAttribute('aria-label', 'Show notes');
  const all = el('button', 'seg on', 'All ');
  all.type = 'button';
  all.dataset.filter = 'all';
  const allCount = el('span', 'count');
  allCount.id = 'notesCountAll';
  all.append(allCount);
  const star = el('button', 'seg', 'Starred ');
  star.type = 'button';
  star.dataset.filter = 'starred';
  const starCount = el('span', 'count');
  starCount.id = 'notesCountStar';
  star.append(starCount);
  filters.append(all, star);
  for (const button of [all, star]) {
    button.setAttribute('aria-pressed', button === all ? 'true' : 'false');
    button.addEventListener('click', () => {
      notesUi.filter = button.dataset.filter;
      for (const b of [all, star]) {
        b.classList.toggle('on', b === button);
        b.setAttribute('aria-pressed', b === button ? 'true' : 'false');
      }
      renderNotes();
    });
  }
  const select = el('button', 'chip', 'Select');
  select.type = 'button';
  select.id = 'notesSelect';
  select.setAttribute('aria-pressed', 'false');
  const exporter = el('button', 'chip', 'Extract notes');
  exporter.type = 'button';
  exporter.id = 'notesExport';
  head.append(scope, filters, select, exporter);

  const bar = el('div', 'select-bar tab-body hidden');
  bar.id = 'selectBar';
  bar.dataset.body = 'notes';
  const count = el('span', 'select-count', '0 selected');
  count.id = 'selectCount';
  const selAll = el('button', 'chip', 'Select all');
  selAll.type = 'button';
  selAll.id = 'selectAll';
  const expSel = el('button', 'chip', 'Export selected');
  expSel.type = 'button';
  expSel.id = 'exportSelected';
  expSel.disabled = true;
  const done = el('button', 'chip', 'Done');
  done.type = 'button';
  done.id = 'selectDone';
  bar.append(count, selAll, expSel, done);

  const empty = el('p', 'notes-empty tab-body hidden');
  empty.id = 'notesEmpty';
  empty.dataset.body = 'notes';

  const form = el('form', 'note-add tab-body');
  form.id = 'noteAdd';
  form.dataset.body = 'notes';
  const quote = el('div', 'note-quote-box hidden');
  quote.id = 'noteQuote';
  const quoteText = el('span', 'nq-text');
  const quoteClear = iconBtn('x', 'Clear quote', 'icon-btn nq-clear');
  quoteClear.addEventListener('click', () => setNoteQuote(null));
  quote.append(quoteText, quoteClear);
  const input = el('input', 'note-add-input');
  input.id = 'noteAddInput';
  input.type = 'text';
  input.maxLength = 600;
  input.placeholder = 'Add your own note…';
  input.setAttribute('aria-label', 'Add your own note');
  input.autocomplete = 'off';
  const add = el('button', 'btn primary', 'Add');
  add.type = 'submit';
  form.append(quote, input, add);
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    noteAdd();
  });

  list.before(head, bar);
  list.after(empty, form);
  const fold = $('transcriptFold');
  fold.classList.add('tab-body');
  fold.dataset.body = 'notes';
  const summary = fold.querySelector('summary');
  summary.replaceChildren(el('span', null, 'Full narration transcript'), el('span', 'transcript-count'));
  summary.lastChild.id = 'transcriptCount';
  const body = el('div', 'transcript-lines');
  body.id = 'transcriptLines';
  fold.append(body);
  fold.addEventListener('toggle', () => renderTranscript());
  form.after(fold);
}

// Set where a later part writes the panel's scope line and empty line itself after this draw: they
// are then written once, not twice with two different texts.
let notesHeadDrawnElsewhere = false;
const notesScopeText = () => {
  const section = notesScopeSection();
  return section ? sectionLabel(section) : 'This book';
};

function renderNotes() {
  notesChrome();
  if (activeStudyBook !== null) notesShowBook(activeStudyBook);
  const book = notesPanelBook();
  if (String(notesUi.elsBook) !== String(book)) {
    notesUi.els = new Map();
    notesUi.elsBook = book;
    $('notesList').replaceChildren();
  }
  const record = notesLoad(book);
  if (!notesHeadDrawnElsewhere) setText($('notesScope'), notesScopeText());
  const inScope = notesInScope(record);
  const starred = inScope.filter((n) => n.starred);
  setText($('notesCountAll'), inScope.length ? String(inScope.length) : '');
  setText($('notesCountStar'), starred.length ? String(starred.length) : '');
  const numbers = new Map(inScope.map((n, i) => [n.key, i + 1]));
  const listed = notesUi.filter === 'starred' ? starred : inScope;
  const list = $('notesList');
  const keep = new Set();
  const ordered = [];
  for (const note of listed) {
    const n = numbers.get(note.key);
    const qaOpen = notesUi.qa && notesUi.qa.key === note.key && String(notesUi.qa.bookId) === String(book);
    const sig = `${note.rev}|${n}|${note.qa.length}|${qaOpen ? `${notesUi.qa.q}|${notesUi.qa.a}` : ''}|${notesSelectMode}`;
    let card = notesUi.els.get(note.key);
    if (!card || (card.dataset.sig !== sig && notesUi.editing !== note.key && notesUi.naming !== note.key)) {
      const fresh = buildNoteCard(note, n, qaOpen ? notesUi.qa : null);
      fresh.dataset.sig = sig;
      if (card) card.replaceWith(fresh);
      card = fresh;
      notesUi.els.set(note.key, card);
    }
    keep.add(note.key);
    ordered.push(card);
  }
  for (const [key, card] of notesUi.els) {
    if (keep.has(key) || key === notesUi.editing) continue;
    card.remove();
    notesUi.els.delete(key);
  }
  const editing = notesUi.editing ? notesUi.els.get(notesUi.editing) : null;
  if (editing && !ordered.includes(editing)) ordered.push(editing);
  ordered.forEach((card, i) => {
    if (list.children[i] !== card) list.insertBefore(card, list.children[i] || null);
  });
  const questionOn = Boolean(notesUi.qa) || visualQuestionFocus;
  for (const [key, card] of notesUi.els) {
    const note = findNote(record, key);
    const current = key === notesUi.current;
    card.classList.toggle('is-current', current);
    card.classList.toggle('is-starred', Boolean(note?.starred));
    card.classList.toggle('is-own', Boolean(note?.own));
    card.classList.toggle('is-linked', key === notesUi.linked);
    card.classList.toggle('is-question-target', current && questionOn);
    card.classList.toggle('is-selected', notesSel.has(key));
    if (current) setAttr(card, 'aria-current', 'true');
    else card.removeAttribute('aria-current');
  }
  const empty = $('notesEmpty');
  if (listed.length || notesHeadDrawnElsewhere) hideEl(empty);
  else {
    setText(empty, notesUi.filter === 'starred' && inScope.length
      ? 'No starred notes in this chapter yet. Tap the star on any note to keep it here.'
      : 'Every key point the tutor explains is saved here automatically. Star, edit or add your own.');
    showEl(empty);
  }
  syncSelection();
  renderTranscript();
  notesKeepInView();
}

// Keeps the narrated item of the notes pane in view while the pane follows narration.
function notesKeepInView() {
  const pane = $('mapPane');
  if (!pane) return;
  const target = pane.querySelector('.dg-speaking')
    || pane.querySelector('#pageNotes .is-current .is-current, #pageNotes .is-current')
    || (notesUi.current ? notesUi.els.get(notesUi.current) : null);
  if (target && target.isConnected) followVisual(target, 'mapPane');
}

function noteNumber(record, key) {
  return notesInScope(record).findIndex((n) => n.key === key) + 1;
}

// Applies `change` to a note and stores the notebook. A refused write puts the note back as it is
// stored and leaves the views as they are, so none shows what was not kept; answers whether it was.
function noteChanged(bookId, note, change) {
  const before = { ...note };
  change(note);
  note.rev = (Number(note.rev) || 1) + 1;
  if (!notesSave(bookId)) {
    Object.assign(note, before);
    return false;
  }
  renderNotes();
  refreshLearned();
  return true;
}

function buildNoteCard(note, n, openQa) {
  const book = notesPanelBook();
  const card = el('article', 'note');
  card.dataset.key = note.key;
  const head = el('div', 'note-head');
  const pick = el('input', 'note-pick');
  pick.type = 'checkbox';
  pick.checked = notesSel.has(note.key);
  pick.setAttribute('aria-label', `Select note ${n}`);
  pick.addEventListener('change', () => notesToggleSelect(note.key, pick.checked));
  const num = el('span', 'note-num', String(n));
  const hasLine = note.si !== null && note.si !== undefined && !note.own;
  const jump = el('button', 'note-jump', hasLine ? `p. ${note.page} · line ${Number(note.si) + 1}` : `p. ${note.page}`);
  jump.type = 'button';
  jump.title = 'Show where this is in the PDF';
  jump.setAttribute('aria-label', hasLine ? `Jump back to page ${note.page}, line ${Number(note.si) + 1}` : `Jump back to page ${note.page}`);
  jump.addEventListener('click', () => notesFocus(note.key, 'note'));
  head.append(pick, num, jump);
  if (note.own) head.append(el('span', 'note-tag', 'Your note'));
  else if (note.edited !== null && note.edited !== undefined) head.append(el('span', 'note-tag', 'Edited'));
  const tools = el('div', 'note-tools');
  const copy = iconBtn('copy', 'Copy note', 'icon-btn note-copy');
  copy.addEventListener('click', () => notesCopyOne(note, copy));
  const star = iconBtn('star', note.starred ? 'Unstar note' : 'Star note', 'icon-btn note-star');
  star.setAttribute('aria-pressed', note.starred ? 'true' : 'false');
  star.addEventListener('click', () => noteChanged(book, note, (n) => { n.starred = !n.starred; }));
  const name = iconBtn('bookmark', 'Name note', 'icon-btn note-name');
  name.addEventListener('click', () => openNameForm(card, book, note));
  const edit = iconBtn('edit', 'Edit note', 'icon-btn note-edit');
  edit.addEventListener('click', () => openNoteEditor(card, book, note));
  tools.append(copy, star, name, edit);
  head.append(tools);
  card.append(head);
  if (note.title) card.append(el('h4', 'note-title', note.title));
  if (note.own && note.source && note.source.text) card.append(el('blockquote', 'note-source', `“${note.source.text}”`));
  card.append(el('p', 'note-text', shownText(note)));
  for (const item of note.qa) card.append(qaRows(item.q, item.a));
  if (openQa) {
    const live = qaRows(openQa.q, String(openQa.a ?? '').trim() || 'Answering…');
    live.classList.add('is-live');
    card.append(live);
  }
  const foot = el('footer', 'note-foot');
  foot.append(el('span', 'note-link', note.source ? `Highlighted on ${pageNoun(book, false, true)} ${note.source.page}` : `${pageNoun(book)} ${note.page} · exact line not matched`));
  const play = el('button', 'chip note-play', `Play from page ${note.page}`);
  play.type = 'button';
  play.addEventListener('click', () => notesPlayFrom(note.key));
  foot.append(play);
  card.append(foot);
  card.addEventListener('click', (e) => {
    if (e.target.closest('button, input, textarea, form, a')) return;
    if (notesSelectMode) {
      notesToggleSelect(note.key, !notesSel.has(note.key));
      return;
    }
    notesFocus(note.key, 'note');
  });
  return card;
}

function qaRows(q, a) {
  const box = el('div', 'note-qa');
  const ask = el('p', 'qa-q');
  ask.append(el('b', null, 'You asked'), document.createTextNode(' '), el('span', null, q));
  const ans = el('p', 'qa-a');
  ans.append(el('b', null, 'Tutor'), document.createTextNode(' '), el('span', null, a));
  box.append(ask, ans);
  return box;
}

// A small form titled "Name note" in place; saving sets the note's title.
function openNameForm(host, book, note, after = null) {
  host.querySelector('.mini-form')?.remove();
  notesUi.naming = note.key;
  const form = el('form', 'mini-form');
  form.setAttribute('aria-label', 'Name note');
  const heading = el('strong', 'mini-form-title', 'Name note');
  const input = el('input');
  input.type = 'text';
  input.placeholder = 'Note name';
  input.maxLength = 100;
  input.value = note.title || '';
  input.setAttribute('aria-label', 'Note name');
  const save = el('button', 'btn primary', 'Save');
  save.type = 'submit';
  const cancel = el('button', 'btn ghost', 'Cancel');
  cancel.type = 'button';
  // Put away by Escape or Cancel, the form gives the focus back to the button that opened it.
  const opener = focusOpener();
  const close = () => {
    const held = form.contains(document.activeElement);
    form.remove();
    notesUi.naming = null;
    if (held) giveFocusBack(opener);
  };
  cancel.addEventListener('click', close);
  form.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.stopPropagation();
      close();
    }
  });
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const title = input.value.trim();
    // Saving draws the lists again, the form with them: the focus it held goes to the note's new
    // button when its own is gone.
    const held = form.contains(document.activeElement);
    // Not kept: the form stays open with the name typed.
    if (!noteChanged(book, note, (n) => { n.title = title; })) return;
    close();
    if (after) after();
    if (held && !giveFocusBack(opener) && opener?.dataset.nameNote) giveFocusBack(document.querySelector(`[data-name-note="${opener.dataset.nameNote}"]`));
  });
  form.append(heading, input, save, cancel);
  host.append(form);
  // Opened at the foot of a page that scrolls, the form is brought whole into view.
  input.focus({ preventScroll: true });
  form.scrollIntoView({ block: 'nearest' });
}

function openNoteEditor(card, book, note) {
  notesUi.editing = note.key;
  const text = card.querySelector('.note-text');
  const area = el('textarea', 'note-editor');
  const value = shownText(note);
  area.value = value;
  area.rows = Math.min(8, Math.max(2, Math.ceil(value.length / 48)));
  area.setAttribute('aria-label', 'Edit note');
  const bar = el('div', 'note-edit-bar');
  const button = (label, cls, action) => {
    const b = el('button', cls, label);
    b.type = 'button';
    b.addEventListener('click', action);
    bar.append(b);
    return b;
  };
  const finish = () => {
    notesUi.editing = null;
    card.dataset.sig = '';
    renderNotes();
  };
  const save = () => {
    const v = area.value;
    if (!v.trim()) return;
    notesUi.editing = null;
    const kept = noteChanged(book, note, (n) => {
      if (n.own) {
        n.text = v;
        n.edited = v;
      } else {
        n.edited = v === n.text ? null : v;
      }
    });
    // Not stored: the card is unchanged and its editor stays open with the text typed.
    if (!kept) notesUi.editing = note.key;
  };
  button('Save', 'btn primary', save);
  button('Cancel', 'btn ghost', finish);
  if (!note.own && note.edited !== null && note.edited !== undefined) {
    button('Restore original', 'btn ghost', () => {
      notesUi.editing = null;
      if (!noteChanged(book, note, (n) => { n.edited = null; })) notesUi.editing = note.key;
    });
  }
  button('Delete', 'btn danger', () => {
    const rev = note.rev;
    note.deleted = true;
    note.rev = (Number(note.rev) || 1) + 1;
    // Not stored: the note stays, its editor open.
    if (!notesSave(book)) {
      note.deleted = false;
      note.rev = rev;
      return;
    }
    notesUi.editing = null;
    notesSel.delete(note.key);
    card.remove();
    notesUi.els.delete(note.key);
    renderNotes();
    toast('Note deleted.');
  });
  area.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.stopPropagation();
      finish();
    } else if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      save();
    }
  });
  text.replaceWith(area, bar);
  area.focus();
  area.setSelectionRange(area.value.length, area.value.length);
}

// ---- Own notes -------------------------------------------------------------------------------

function setNoteQuote(quote) {
  notesUi.quote = quote && quote.text ? { page: Number(quote.page), text: String(quote.text) } : null;
  notesChrome();
  const box = $('noteQuote');
  if (!notesUi.quote) {
    hideEl(box);
    return;
  }
  const t = notesUi.quote.text;
  const cut = t.length > 120 ? `${t.slice(0, 118)}…` : t;
  box.querySelector('.nq-text').textContent = `About ${pageNoun(notesPanelBook(), false, true)} ${notesUi.quote.page}: “${cut}”`;
  showEl(box);
}

// The title of an own note: the smallest section's label unless that section is a chapter.
function ownNoteTitle(page) {
  const section = smallestSection(studySections(), page);
  return section && String(section.kind ?? '').toLowerCase() !== 'chapter' ? sectionLabel(section) : '';
}

// Where an own note goes: the quoted paragraph's page, else the current note's place, else the
// narrated one.
function ownNoteSpot(record, quote) {
  const current = findNote(record, notesUi.current);
  return {
    page: quote?.page || current?.page || activePage || 1,
    si: quote ? null : current ? current.si ?? null : activeSentenceIndex,
  };
}

function noteAdd() {
  const input = $('noteAddInput');
  const text = input.value.trim();
  if (!text) return;
  const book = activeStudyBook ?? notesUi.book;
  const record = notesLoad(book);
  if (!record) {
    toast('Start studying a book to add notes.');
    return;
  }
  const quote = notesUi.quote;
  const { page, si } = ownNoteSpot(record, quote);
  const note = addNote(record, { page, si, text, own: true, title: ownNoteTitle(page), source: quote ? { page: quote.page, text: quote.text } : null });
  if (!notesSave(book)) {
    record.notes = record.notes.filter((n) => n !== note);
    return;
  }
  input.value = '';
  setNoteQuote(null);
  notesUi.book = book;
  renderNotes();
  notesUi.els.get(note.key)?.classList.add('just-added');
}

// ---- The transcript --------------------------------------------------------------------------

function renderTranscript() {
  const fold = $('transcriptFold');
  if (!fold || !$('transcriptCount')) return;
  const record = notesLoad(notesPanelBook());
  const section = notesScopeSection();
  const entries = (record?.transcript || []).filter((t) => !section || (t.page >= Number(section.start_page) && t.page <= Number(section.end_page)));
  const lines = entries.filter((t) => t.k === 'n').length;
  const questions = entries.filter((t) => t.k === 'q').length;
  setText($('transcriptCount'), entries.length
    ? `${lines} ${lines === 1 ? 'line' : 'lines'}${questions ? ` · ${questions} ${questions === 1 ? 'question' : 'questions'}` : ''}`
    : 'Nothing yet');
  const body = $('transcriptLines');
  if (!fold.open) {
    body.replaceChildren();
    return;
  }
  if (!entries.length) {
    body.replaceChildren(el('p', 'transcript-empty', 'The full narration is kept here as the tutor speaks.'));
    return;
  }
  body.replaceChildren(...entries.slice(-400).map((t) => {
    const row = el('p', `tl tl-${t.k}`);
    row.append(el('time', 'tl-time', nowLabel(t.at)), document.createTextNode(' '));
    if (t.k === 'q' || t.k === 'a') row.append(el('b', null, t.k === 'q' ? 'You: ' : 'Tutor: '));
    row.append(el('span', 'tl-text', t.text));
    if (t.k === 'n' && t.key === notesUi.current) row.classList.add('is-current');
    row.addEventListener('click', () => notesFocus(t.key, 'note'));
    return row;
  }));
}

// ---- Two-way highlighting --------------------------------------------------------------------

function wordScore(a, b) {
  const wa = wordSet(a);
  const wb = wordSet(b);
  const shared = countShared(wa, wb);
  return { shared, score: shared / Math.max(1, wa.size + wb.size - shared) };
}

// The sentence of the pages that best shares the text's words, when it scores at least 0.08.
function bestSourceMatch(pages, text) {
  let best = null;
  for (const p of Array.isArray(pages) ? pages : []) {
    for (const sentence of sourceSentences(p?.text)) {
      const { shared, score } = wordScore(text, sentence);
      if (shared > 0 && (!best || score > best.score)) best = { page: Number(p.page), text: sentence, score };
    }
  }
  return best && best.score >= 0.08 ? best : null;
}

// After each live redraw: the narrated note takes the best-matching sentence as its source.
function notesDecorateSource(best) {
  const book = notesPanelBook();
  const record = notesLoad(book);
  const note = findNote(record, notesUi.current);
  if (note && !note.own && best && best.page && (!note.source || note.source.page !== best.page || note.source.text !== best.text)) {
    note.source = { page: Number(best.page), text: String(best.text) };
    note.rev = (Number(note.rev) || 1) + 1;
    notesSave(book);
    renderNotes();
  }
  decorateParagraphs();
}

function decorateParagraphs() {
  const pane = $('visualSource');
  if (!pane) return;
  const record = notesLoad(notesPanelBook());
  const inScope = notesInScope(record);
  const numbers = new Map(inScope.map((n, i) => [n.key, i + 1]));
  for (const p of pane.querySelectorAll('.source-passage')) {
    const page = Number(p.dataset.page);
    const text = p.textContent;
    const linked = inScope.filter((n) => n.source && Number(n.source.page) === page && n.source.text === text);
    if (!linked.length) {
      for (const name of ['has-note', 'is-live-src', 'is-linked']) p.classList.toggle(name, false);
      for (const a of ['data-notes', 'data-badge', 'tabindex', 'role', 'aria-label']) p.removeAttribute(a);
      continue;
    }
    const keys = linked.map((n) => n.key);
    const badges = linked.slice(0, 3).map((n) => numbers.get(n.key)).join(',');
    p.classList.toggle('has-note', true);
    setAttr(p, 'data-notes', keys.join(' '));
    setAttr(p, 'data-badge', badges);
    setAttr(p, 'tabindex', '0');
    setAttr(p, 'role', 'button');
    setAttr(p, 'aria-label', `${text} — linked to note ${badges}`);
    p.classList.toggle('is-live-src', keys.includes(notesUi.current) && !notesUi.pinned);
    p.classList.toggle('is-linked', keys.includes(notesUi.linked));
  }
}

function clearLinked() {
  notesUi.linked = null;
  for (const p of document.querySelectorAll('#visualSource .is-linked')) p.classList.remove('is-linked');
  for (const card of notesUi.els.values()) card.classList.remove('is-linked');
}

function notesPinned() {
  return notesUi.pinned;
}

// The PDF pane follows narration again; with `refresh` the live page is drawn at once.
function notesUnpin(refresh) {
  const was = notesUi.pinned;
  notesUi.pinned = false;
  if (refresh && was && visualOpen && activeStudyBook !== null && activePage) {
    updateVisualStudy(activeStudyBook, activePage, activeSentence, activeSentenceIndex);
  }
}

// Scrolls the pane so that the target's top sits a little below the pane's top; the pane counts as
// scrolled by the program meanwhile.
function scrollWithin(paneId, target) {
  const pane = $(paneId);
  if (!pane || !target) return;
  const offset = pane.scrollTop + (target.getBoundingClientRect().top - pane.getBoundingClientRect().top);
  const wanted = Math.max(0, offset - Math.min(pane.clientHeight * 0.3, 140));
  const reduced = prefersReduced();
  visualProgrammaticScroll = true;
  pane.scrollTo({ top: wanted, behavior: reduced ? 'auto' : 'smooth' });
  clearTimeout(scrollWithin.timer);
  scrollWithin.timer = setTimeout(() => {
    visualProgrammaticScroll = false;
  }, 700);
}

// Draws a note's pages alone in the PDF pane: a label per page, a paragraph per sentence.
function renderPinnedPages(pages, note) {
  const nodes = [];
  const noun = pageNoun(notesPanelBook()).toUpperCase();
  for (const p of pages) {
    const label = el('div', 'source-page-label', `${noun} ${p.page}`);
    nodes.push(label);
    for (const sentence of sourceSentences(p.text)) {
      const passage = el('p', 'source-passage', sentence);
      passage.dataset.page = String(p.page);
      nodes.push(passage);
    }
  }
  $('visualSource').replaceChildren(...nodes);
  const record = notesLoad(notesPanelBook());
  $('visualPageLabel').textContent = `${pageNoun(notesPanelBook())} ${note.source?.page || note.page} · note ${noteNumber(record, note.key)}`;
  $('visualStatus').textContent = 'Showing where this note came from. Follow live returns to the narration.';
}

const linkedParagraph = (key) => [...document.querySelectorAll('#visualSource .source-passage[data-notes]')]
  .find((p) => p.dataset.notes.split(' ').includes(key)) || null;

async function notesFocus(key, from) {
  const book = notesPanelBook();
  const record = notesLoad(book);
  const note = findNote(record, key);
  if (!note) return;
  notesUi.linked = key;
  pauseVisualFollowing();
  if (from === 'pdf') {
    decorateParagraphs();
    renderNotes();
    const card = notesUi.els.get(key);
    if (card) scrollWithin('mapPane', card);
    return;
  }
  for (const card of notesUi.els.values()) card.classList.toggle('is-linked', card.dataset.key === key);
  let para = linkedParagraph(key);
  if (!para) {
    const count = bookPageCount(book);
    const center = Number(note.source?.page || note.page) || 1;
    const lo = Math.max(1, center - 1);
    const hi = count > 0 ? Math.min(count, center + 1) : center + 1;
    try {
      const pages = await pageTexts(book, lo, hi);
      if (notesUi.linked !== key) return;
      if (!note.source) {
        const best = bestSourceMatch(pages, shownText(note));
        if (best) {
          note.source = { page: best.page, text: best.text };
          note.rev = (Number(note.rev) || 1) + 1;
          notesSave(book);
        }
      }
      notesUi.pinned = true;
      renderPinnedPages((Array.isArray(pages) ? pages : []).filter((p) => String(p.text ?? '').trim()), note);
      decorateParagraphs();
      renderNotes();
    } catch (err) {
      toast(errorText(err));
      return;
    }
    para = linkedParagraph(key);
  }
  if (para) {
    para.classList.add('is-linked');
    scrollWithin('visualSource', para);
  } else {
    toast(`The exact line wasn’t found on page ${note.page}, so the page is shown instead.`);
  }
}

// A paragraph of the PDF pane chosen: its note, or the nearest note sharing enough words, or the
// paragraph quoted into the add box.
function notesFromParagraph(p) {
  const book = notesPanelBook();
  const record = notesLoad(book);
  const keys = (p.dataset.notes || '').split(' ').filter(Boolean);
  let key = keys[0] || null;
  if (!key) {
    const page = Number(p.dataset.page);
    let best = null;
    for (const note of notesInScope(record)) {
      if (Math.abs(note.page - page) > 1) continue;
      const { shared, score } = wordScore(shownText(note), p.textContent);
      if (shared > 1 && score >= 0.18 && (!best || score > best.score)) best = { key: note.key, score };
    }
    key = best?.key || null;
  }
  if (key) {
    notesFocus(key, 'pdf');
    return;
  }
  for (const other of document.querySelectorAll('#visualSource .is-linked')) other.classList.remove('is-linked');
  p.classList.add('is-linked');
  notesUi.linked = null;
  for (const card of notesUi.els.values()) card.classList.remove('is-linked');
  showMapNotesTab();
  setNoteQuote({ page: Number(p.dataset.page), text: p.textContent });
  $('noteAddInput').focus({ preventScroll: true });
  scrollWithin('mapPane', $('noteAdd'));
}

// Saves a paragraph (or the part of it selected) as an own note, from its context menu.
function saveParagraphNote(p, selected) {
  const book = activeStudyBook;
  const record = notesLoad(book);
  if (!record) return;
  const page = Number(p.dataset.page) || 1;
  const text = String(selected || p.textContent).trim();
  if (!text) return;
  const row = notesRowOf(book);
  const section = smallestSection(sectionsOfBook(book), page);
  const destination = `${row ? bookTitleOf(row) : 'this book'} · ${section ? sectionLabel(section) : 'Other pages'} · page ${page}`;
  if (record.notes.some((n) => n.own && !n.deleted && n.page === page && shownText(n).trim() === text)) {
    toast(`Already in Notes: ${destination}`);
    return;
  }
  const note = addNote(record, { page, si: null, text, own: true, title: ownNoteTitle(page), source: { page, text } });
  if (!notesSave(book)) {
    record.notes = record.notes.filter((n) => n !== note);
    return;
  }
  notesUi.book = book;
  renderNotes();
  toast(`Saved on this device · Notes: ${destination}`);
}

function closeParagraphMenu() {
  document.querySelector('.para-menu')?.remove();
}

function openParagraphMenu(p, x, y) {
  closeParagraphMenu();
  const sel = window.getSelection();
  let selected = '';
  if (sel && !sel.isCollapsed && p.contains(sel.anchorNode) && p.contains(sel.focusNode)) selected = sel.toString().trim();
  const menu = el('div', 'para-menu pop');
  menu.setAttribute('role', 'menu');
  menu.setAttribute('aria-label', 'Selected text');
  menu.append(el('div', 'pm-title', 'Selected text'));
  const item = el('button', 'pm-item', selected ? 'Save selection to notes' : 'Save paragraph to notes');
  item.type = 'button';
  item.setAttribute('role', 'menuitem');
  item.addEventListener('click', () => {
    closeParagraphMenu();
    saveParagraphNote(p, selected);
  });
  menu.append(item);
  menu.style.left = `${Math.min(x, window.innerWidth - 240)}px`;
  menu.style.top = `${Math.min(y, window.innerHeight - 90)}px`;
  document.body.append(menu);
  item.focus();
}

{
  const pane = $('visualSource');
  pane.addEventListener('click', (e) => {
    const p = e.target.closest('.source-passage');
    if (!p || (window.getSelection() && !window.getSelection().isCollapsed)) return;
    notesFromParagraph(p);
  });
  pane.addEventListener('keydown', (e) => {
    const p = e.target.closest('.source-passage');
    if (!p || (e.key !== 'Enter' && e.key !== ' ')) return;
    e.preventDefault();
    notesFromParagraph(p);
  });
  pane.addEventListener('contextmenu', (e) => {
    const p = e.target.closest('.source-passage');
    if (!p || activeStudyBook === null) return;
    e.preventDefault();
    openParagraphMenu(p, e.clientX, e.clientY);
  });
  document.addEventListener('pointerdown', (e) => {
    if (!e.target.closest('.para-menu')) closeParagraphMenu();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && document.querySelector('.para-menu')) {
      e.stopPropagation();
      closeParagraphMenu();
    }
  }, true);
  $('visualFollowButton').addEventListener('click', () => {
    if (pagesUi.browsing) {
      endBrowsing();
      pagesUi.shown = null;
    }
    clearLinked();
    notesUnpin(true);
    renderNotes();
  });
}

// ---- Playing from a note ---------------------------------------------------------------------

async function notesPlayFrom(key) {
  const book = notesPanelBook();
  const note = findNote(notesLoad(book), key);
  if (!note) return;
  clearLinked();
  notesUnpin(false);
  const page = note.page;
  toast(`Restarting narration at the top of page ${page}.`);
  await invoke('set_position', { bookId: book, page, sentenceIndex: 0, announce: null });
  const section = smallestSection(sectionsOfBook(book), page);
  const row = notesRowOf(book);
  const end = section ? Number(section.end_page) : Number(row?.page_count) || page;
  currentBook = book;
  chosenMode = activeStudyMode;
  await startStudy(page, end, { skipStoryChooser: true });
}

// ---- "What you learned" ----------------------------------------------------------------------

let learnedShown = null; // {book, sections}

// The notes grouped by the smallest chapter containing their page, else the smallest section,
// else "Other pages"; groups by start page, "Other pages" last.
function groupNotes(book, sections, filter) {
  const bookId = typeof book === 'object' && book ? book.id : book;
  const record = notesLoad(bookId);
  const notes = (record?.notes || []).filter((n) => !n.deleted && (!filter || filter(n))).sort(noteOrder);
  const list = Array.isArray(sections) ? sections : [];
  const chapters = list.filter((s) => String(s?.kind ?? '').toLowerCase() === 'chapter');
  const groups = new Map();
  for (const note of notes) {
    const section = smallestSection(chapters, note.page) || smallestSection(list, note.page);
    const id = section ? `${section.start_page}-${section.end_page}-${section.title}` : 'other';
    if (!groups.has(id)) {
      groups.set(id, section
        ? { title: sectionLabel(section), range: pageSpan(section.start_page, section.end_page), start: Number(section.start_page), notes: [] }
        : { title: 'Other pages', range: '', start: Infinity, notes: [] });
    }
    groups.get(id).notes.push(note);
  }
  return [...groups.values()].sort((a, b) => a.start - b.start);
}

function refreshLearned() {
  if (learnedShown && stageOpen()) renderLearned(learnedShown.book, learnedShown.sections);
}

function renderLearned(book, sections) {
  if (!book) return;
  learnedShown = { book, sections };
  const host = $('detailLearned');
  const groups = groupNotes(book, sections || []);
  const notes = groups.flatMap((g) => g.notes);
  const starred = notes.filter((n) => n.starred).length;
  const qa = notes.reduce((sum, n) => sum + n.qa.length, 0);
  const head = el('div', 'learned-head');
  const count = el('span', 'learned-count', notes.length
    ? `${plural(notes.length, 'note')}${starred ? ` · ${starred} starred` : ''}${qa ? ` · ${qa} Q&A` : ''}`
    : 'No notes yet');
  count.id = 'learnedCount';
  const exports = el('div', 'learned-exports');
  const mk = (id, label) => {
    const b = el('button', 'chip', label);
    b.type = 'button';
    b.id = id;
    b.disabled = !notes.length;
    exports.append(b);
    return b;
  };
  mk('exportMd', 'Markdown').addEventListener('click', () => notesDownloadMd(book, groupNotes(book, sections || []), ''));
  mk('exportPdf', 'Print').addEventListener('click', () => notesPrintPdf(book, groupNotes(book, sections || []), ''));
  mk('learnedExport', 'Export…').addEventListener('click', (e) => {
    openExportPop('learned', 'book', e.currentTarget);
  });
  head.append(count, exports);
  const pinned = el('div', 'pinned-list hidden');
  pinned.id = 'pinnedList';
  const nodes = [head, pinned];
  const fold = document.querySelector('#detailOverlay .brief-fold');
  if (!notes.length) {
    nodes.push(el('p', 'learned-empty', 'Your notes will collect here as you study. Every key point the tutor explains is saved automatically, along with anything you ask.'));
    if (fold) fold.open = true;
  } else {
    if (fold) fold.open = false;
    let place = 0;
    for (const group of groups) {
      const block = el('section', 'learned-group');
      const h = el('h4', 'lg-head');
      h.append(el('span', 'lg-title', group.title), el('span', 'lg-meta', `${group.notes.length}${group.range ? ` · ${group.range}` : ''}`));
      block.append(h);
      for (const note of group.notes) {
        const item = el('div', 'learned-note');
        if (note.starred) {
          const mark = el('span', 'ln-star', '★');
          mark.setAttribute('aria-label', 'Starred');
          mark.setAttribute('role', 'img');
          item.append(mark);
        }
        if (note.title) item.append(el('strong', 'ln-title', note.title));
        item.append(el('p', 'ln-text', shownText(note)));
        const meta = el('span', 'ln-meta', note.own ? `your note · p. ${note.page}` : `p. ${note.page}`);
        const name = el('button', 'link-btn', 'Name note');
        name.type = 'button';
        // Its place in the list, the same for the note when the list is drawn again.
        name.dataset.nameNote = String(place);
        place += 1;
        name.addEventListener('click', () => openNameForm(item, book.id ?? book, note, () => refreshLearned()));
        item.append(meta, name);
        for (const x of note.qa) {
          item.append(el('p', 'ln-q', `Q ${x.q}`), el('p', 'ln-a', `A ${x.a}`));
        }
        block.append(item);
      }
      nodes.push(block);
    }
  }
  host.replaceChildren(...nodes);
  renderPinnedList(book);
}

// ---- Exports ---------------------------------------------------------------------------------

// A file name from a title: characters file systems refuse dropped, white space collapsed, at most 80.
function safeName(title) {
  const name = [...collapse(String(title ?? '').replace(/[\\/:*?"<>|]/g, ''))].slice(0, 80).join('').trim();
  return name || 'notes';
}

const learnedBookOf = (book) => (typeof book === 'object' && book ? book : notesRowOf(book) || { id: book, title: '' });
const exportDate = () => new Date().toLocaleDateString();

function notesMarkdown(book, groups, scope) {
  const row = learnedBookOf(book);
  const title = bookTitleOf(row) || 'Notes';
  const lines = [`# ${title} — study notes`, '', `${bookCategory(row) || 'Notes'}${scope ? ` · ${scope}` : ''} · exported ${exportDate()} from Brindlemoor`, ''];
  for (const group of groups) {
    lines.push(`## ${group.title}${group.range ? ` (${group.range})` : ''}`, '');
    for (const note of group.notes) {
      lines.push(`- ${note.starred ? '★ ' : ''}${oneLine(shownText(note))} _(p. ${note.page}${note.own ? ', my note' : ''})_`);
      if (note.own && note.source && note.source.text) lines.push(`  > ${oneLine(note.source.text)}`);
      for (const x of note.qa) lines.push(`  - **Q:** ${oneLine(x.q)}`, `    **A:** ${oneLine(x.a)}`);
    }
    lines.push('');
  }
  return lines.join('\n');
}

// Saves a text as a file through a temporary link; the window saves it in the download folder.
function downloadText(name, text, type) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.hidden = true;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 4000);
}

async function notesDownloadMd(book, groups, scope) {
  const row = learnedBookOf(book);
  const text = notesMarkdown(row, groups, scope);
  downloadText(`${safeName(bookTitleOf(row))} - notes.md`, text, 'text/markdown');
  let copied = false;
  try {
    await navigator.clipboard.writeText(text);
    copied = true;
  } catch (err) {
    copied = false;
  }
  toast(copied ? 'Notes exported as Markdown and copied to the clipboard.' : 'Notes exported as Markdown.');
}

const escHtml = (text) => String(text ?? '').replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

function notesPrintHtml(book, groups, scope) {
  const row = learnedBookOf(book);
  const title = bookTitleOf(row) || 'Notes';
  const out = [
    '<!doctype html><html><head><meta charset="utf-8">',
    '<meta http-equiv="Content-Security-Policy" content="default-src \'none\'; style-src \'unsafe-inline\'">',
    `<title>${escHtml(`${title} — notes`)}</title><style>`,
    '@page{margin:18mm}body{font:12pt/1.55 Georgia,serif;color:#1d1d1f}h1{font-size:22pt;margin:0 0 4px}',
    '.date{font:10pt system-ui,sans-serif;color:#777;margin:0 0 18px}h2{font-size:14pt;border-bottom:1px solid #ddd;padding-bottom:4px;break-after:avoid}',
    'h2 small{font-size:9pt;color:#777;font-weight:normal;margin-left:6px}li{break-inside:avoid;margin:0 0 8px}.star{color:#E07A2F}',
    'blockquote{border-left:3px solid #E07A2F;margin:6px 0;padding-left:10px;color:#444}.qa{background:#f6f3ec;border-radius:6px;padding:6px 10px;margin:6px 0}',
    '</style></head><body>',
    `<h1>${escHtml(title)}</h1>`,
    `<p class="date">${escHtml(`Study notes${scope ? ` · ${scope}` : ''} · exported ${exportDate()} from Brindlemoor`)}</p>`,
  ];
  for (const group of groups) {
    out.push(`<h2>${escHtml(group.title)}${group.range ? ` <small>${escHtml(group.range)}</small>` : ''}</h2><ul>`);
    for (const note of group.notes) {
      let item = `<li>${note.starred ? '<span class="star">★</span> ' : ''}${escHtml(shownText(note))} <i>(p. ${escHtml(note.page)}${note.own ? ', my note' : ''})</i>`;
      if (note.own && note.source && note.source.text) item += `<blockquote>${escHtml(note.source.text)}</blockquote>`;
      for (const x of note.qa) item += `<div class="qa"><b>Q</b> ${escHtml(x.q)}<br><b>A</b> ${escHtml(x.a)}</div>`;
      out.push(`${item}</li>`);
    }
    out.push('</ul>');
  }
  out.push('</body></html>');
  return out.join('');
}

// The printable notes in a hidden frame that runs no script; printed a moment later.
function notesPrintPdf(book, groups, scope) {
  const frame = document.createElement('iframe');
  frame.className = 'print-frame';
  frame.setAttribute('sandbox', 'allow-same-origin allow-modals');
  frame.setAttribute('aria-hidden', 'true');
  frame.tabIndex = -1;
  frame.srcdoc = notesPrintHtml(book, groups, scope);
  document.body.append(frame);
  setTimeout(() => {
    try {
      frame.contentWindow?.focus();
      frame.contentWindow?.print();
    } catch (err) {
      dbg(`print: ${stackOf(err)}`);
    }
  }, 120);
  setTimeout(() => frame.remove(), 60000);
  toast('Choose “Save as PDF” in the print dialog.');
}
