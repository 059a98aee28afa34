// Chapter start and study or story books: the start chooser with its page scrubber, the two-step
// style chooser (select, then apply with the narration language and "Explain from the basics"),
// study and story modes, the book's kind on its open page, the story notes beside a story book,
// the "Connect study books" dialog, and the quiz route of a study start.

let startBypass = false;
let modeDraft = null;
let modeApplying = false;
let startPop = null; // {el, anchor, close}
let storyNotesSeq = 0;
let storyNotesTimer = null;

// ---- Modes by kind -----------------------------------------------------------------------------

const studyChooserModes = [
  { id: 'brief', icon: 'walk' },
  { id: 'detailed', icon: 'books' },
  { id: 'analogy', icon: 'spark' },
  { id: 'revision', icon: 'books' },
  { id: 'quiz', icon: 'quiz' },
];
const storyChooserModes = [
  {
    id: 'story',
    icon: 'books',
    label: 'Storytelling mode',
    desc: 'A continuous retelling of the story in engaging spoken prose, preserving characters, dialogue, and chronology.',
  },
  {
    id: 'pages',
    icon: 'list',
    label: 'Page by page',
    desc: 'Explains each page in order, covering substantive details and scenes as they appear.',
  },
];
for (const mode of storyChooserModes) {
  if (!modeData.some((m) => m.key === mode.id)) modeData.push({ key: mode.id, label: mode.label, desc: mode.desc });
}

const storyKind = (type) => (type === 'fiction' ? 'fiction' : 'study');
const kindOf = (bookId) => storyKind(kindOfBook(bookId));
const chooserModesFor = (type) => (type === 'fiction' ? storyChooserModes : studyChooserModes);
const chooserLabel = (id) => (id === 'story' ? 'Storytelling mode · Recommended' : modeLabelOf(id) || String(id));
const chooserDesc = (id) => modeData.find((m) => m.key === id)?.desc || '';

// The word the back end knows a chooser mode by.
const modeWord = (id) => (id === 'story' ? 'story' : id === 'pages' ? 'detailed' : id);
const isStoryChoice = (id) => id === 'story' || id === 'pages';

// A stored or back-end mode id read as a chooser id; the first rule that matches wins.
function modeChoiceId(mode, type) {
  const m = String(mode ?? '');
  if (storyKind(type) === 'fiction') {
    if (['story', 'story_retelling_v1', 'story_retelling_v2'].includes(m)) return 'story';
    if (['pages', 'detailed', 'detailed_page_v1'].includes(m)) return 'pages';
  }
  if (['casual', 'live_tutor_v1', 'brief', 'brief_v2', 'brief_document_v1', 'brief_page_v3', 'recap'].includes(m)) return 'brief';
  if (['detailed', 'detailed_page_v1', 'pages'].includes(m)) return 'detailed';
  if (['analogy', 'analogy_breakdown_v1', 'story_analogy'].includes(m)) return 'analogy';
  if (['revision', 'revision_v1'].includes(m)) return 'revision';
  if (m === 'plain') return 'brief';
  return mode;
}

const basicsModes = new Set(['brief', 'brief_page_v3', 'casual', 'detailed', 'detailed_page_v1', 'analogy', 'analogy_breakdown_v1']);
const modeSupportsBasics = (id) => basicsModes.has(id);

// The style last chosen for a book on this device.
function uiModeFor(bookId) {
  const stored = readStored(accountDataKey(`quillstead.ui-mode.${bookId}`));
  if (!stored) return null;
  return stored === 'live_tutor_v1' || stored === 'casual' ? 'brief' : stored;
}

function modeBookId() {
  return currentBook ?? activeStudyBook ?? currentBookInfo?.id ?? null;
}

function currentSectionsFor(book) {
  return sectionsOfBook(book && typeof book === 'object' ? book.id : book);
}

const pageCountOf = (bookId) => bookPages(findBook(bookId)) || (sameBook(currentBookInfo?.id, bookId) ? bookPages(currentBookInfo) : 0)
  || (sameBook(activeStudyBook, bookId) ? Number(activeBookPageCount) || 0 : 0);

// The book's study plan flag, from its plan.
function planFromZero(bookId) {
  try {
    return Boolean(loadBookPlan(bookId)?.fromZero);
  } catch (err) {
    return false;
  }
}

// The plan keeps its other fields; only the flag changes here.
function storePlanFromZero(bookId, fromZero) {
  const key = accountDataKey(`quillstead.plan.${bookId}`);
  let plan = {};
  try {
    const stored = JSON.parse(readStored(key));
    if (stored && typeof stored === 'object' && !Array.isArray(stored)) plan = stored;
  } catch (err) {
    plan = {};
  }
  plan.fromZero = Boolean(fromZero);
  writeStored(key, JSON.stringify(plan));
}

// The queued study-plan writes; a failure of the chain is the caller's failure.
async function planWritesSettled() {
  await foundationWrites;
}

// ---- Story labels ------------------------------------------------------------------------------

// A story book's modes read as story modes: the label of `id` on the book whose line is drawn, else
// on the one at hand; null where the style's own label stands (modeLabel asks here first).
function storyModeLabel(id, bookId) {
  const book = bookId ?? activeStudyBook ?? currentBook;
  if (book === null || book === undefined || kindOf(book) !== 'fiction') return null;
  const stored = uiModeFor(book);
  if (isStoryChoice(stored) && modeWord(stored) === id) return storyChooserModes.find((m) => m.id === stored).label;
  if (['detailed', 'detailed_page_v1', 'plain'].includes(id)) return 'Page by page';
  // A book's own line names a study style it holds as that style; the book at hand reads as a story.
  if (bookId !== null && bookId !== undefined && !['story', 'story_retelling_v1', 'story_retelling_v2'].includes(id)) return null;
  return 'Storytelling mode';
}

// ---- The start chooser -------------------------------------------------------------------------

const plainTocStart = studyFromToc;

// A contents row: a saved place inside the chapter asks where to start; anything else starts.
studyFromToc = async function chapterStart(row, startPage, endPage) {
  const book = currentBookInfo;
  if (startBypass || !book || startPage === null || startPage === undefined || bs.phase !== 'open') {
    return plainTocStart(row, startPage, endPage);
  }
  let progress = null;
  try {
    progress = await invoke('book_progress', { bookId: book.id });
  } catch (err) {
    progress = null;
  }
  const page = Number(progress?.page);
  if (!progress || !(page > startPage) || page > endPage) return plainTocStart(row, startPage, endPage);
  openStartChooser(row, book, startPage, endPage, progress);
  return undefined;
};

function trimQuoteMarks(text) {
  return String(text ?? '').replace(/^[“"]/, '').replace(/[”"]$/, '');
}

function closeStartChooser(focus = false) {
  const open = startPop;
  if (!open) return;
  startPop = null;
  open.close();
  if (focus && open.anchor && open.anchor.isConnected) open.anchor.focus({ preventScroll: true });
}

function placeStartPop(pop, anchorEl) {
  const anchor = [anchorEl, document.querySelector('#openBook .ob-right'), $('openBook'), $('detailOverlay'), document.body]
    .find((node) => node && node.isConnected);
  const a = anchor.getBoundingClientRect();
  const w = pop.offsetWidth;
  const h = pop.offsetHeight;
  const clamp = (v, lo, hi) => Math.max(lo, Math.min(hi, v));
  const left = clamp(a.left + a.width / 2 - w / 2, 12, window.innerWidth - w - 12);
  let top = a.bottom + 10;
  if (top + h > window.innerHeight) top = a.top - h - 10;
  top = clamp(top, 12, window.innerHeight - h - 12);
  pop.style.left = `${Math.round(left)}px`;
  pop.style.top = `${Math.round(top)}px`;
}

function openStartChooser(row, book, s, e, progress, anchorEl = row) {
  closeStartChooser(false);
  const name = (row?.querySelector('.tr-title')?.firstChild?.textContent || row?.textContent || 'This chapter').trim() || 'This chapter';
  const here = Number(progress?.page) || s;
  const percent = (p) => Math.round(((p - s) / Math.max(1, e - s)) * 100);

  const pop = el('div', 'start-pop');
  pop.setAttribute('role', 'dialog');
  pop.setAttribute('aria-label', `Where to start in ${name}`);

  const close = el('button', 'icon-btn sp-close');
  close.type = 'button';
  close.setAttribute('aria-label', 'Close');
  close.append(iconNode('x'));

  const head = el('div', 'sp-head');
  const title = el('p', 'sp-name');
  title.append(el('b', '', name));
  head.append(el('span', 'eyebrow', 'Where should we start?'), title,
    el('p', 'sp-where', `Pages ${s}–${e} · you’re on p. ${here} (${percent(here)}% through)`));

  const cont = el('button', 'btn primary sp-cont');
  cont.type = 'button';
  cont.append(el('span', 'sp-cont-label', here <= s ? `Start at p. ${s}` : `Continue from p. ${here}`));
  const sentence = trimQuoteMarks(progress?.sentence_text).slice(0, 110);
  if (sentence) cont.append(el('span', 'sp-quote', `“${sentence}”`));

  const begin = el('button', 'btn ghost sp-begin', `Start the chapter from the beginning · p. ${s}`);
  begin.type = 'button';

  const scrub = el('input', 'sp-scrub');
  scrub.type = 'range';
  scrub.min = String(s);
  scrub.max = String(e);
  scrub.step = '1';
  scrub.value = String(here);
  scrub.setAttribute('aria-label', 'Choose a page in this chapter');
  const track = el('div', 'sp-track');
  const tick = el('span', 'sp-here');
  tick.title = 'Where you left off';
  tick.style.left = `${Math.max(0, Math.min(100, percent(here)))}%`;
  track.append(scrub, tick);
  const label = el('span', 'sp-label');
  const pageLabel = el('span', 'sp-page');
  const go = el('button', 'btn sp-go');
  go.type = 'button';
  const preview = el('p', 'sp-prev');
  preview.setAttribute('aria-live', 'polite');

  const foot = el('p', 'sp-note', 'Narration starts at the top of the chosen page.');
  const labels = el('div', 'sp-labels');
  labels.append(label, pageLabel);
  pop.append(close, head, cont, begin, el('div', 'sp-divider', 'or pick any page'), track, labels, go, preview, foot);

  let previewSeq = 0;
  let previewTimer = null;
  const drawLabel = (p) => {
    label.textContent = p === e ? 'Near the end' : p === s ? 'Beginning' : p === here ? 'Where you left off' : `${percent(p)}% into the chapter`;
    pageLabel.textContent = `p. ${p}`;
    go.textContent = `Start at p. ${p}`;
  };
  const schedulePreview = (p) => {
    const seq = ++previewSeq;
    preview.classList.add('loading');
    clearTimeout(previewTimer);
    previewTimer = setTimeout(async () => {
      let text = '';
      try {
        const texts = await pageTexts(book.id, p, p);
        text = String((Array.isArray(texts) ? texts : []).find((t) => Number(t?.page) === p)?.text ?? '');
      } catch (err) {
        text = '';
      }
      if (seq !== previewSeq || startPop?.el !== pop) return;
      const clean = text.replace(/\s+/g, ' ').trim();
      preview.classList.remove('loading');
      preview.textContent = clean ? (clean.length > 220 ? `${clean.slice(0, 220)}…` : clean) : 'This page has no extractable text.';
    }, 140);
  };
  const current = () => Number(scrub.value) || s;
  scrub.addEventListener('input', () => {
    drawLabel(current());
    schedulePreview(current());
  });

  const startAt = async (page) => {
    closeStartChooser(false);
    startBypass = true;
    try {
      await studyFromToc(row || anchorEl, page, e);
    } finally {
      startBypass = false;
    }
  };
  cont.addEventListener('click', () => startAt(here <= s ? s : here));
  begin.addEventListener('click', () => startAt(s));
  go.addEventListener('click', () => startAt(current()));
  close.addEventListener('click', () => closeStartChooser(true));

  const onKey = (event) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    event.stopImmediatePropagation();
    closeStartChooser(true);
  };
  const onPress = (event) => {
    if (!pop.contains(event.target)) closeStartChooser(false);
  };
  document.addEventListener('keydown', onKey, true);
  document.addEventListener('pointerdown', onPress, true);
  startPop = {
    el: pop,
    anchor: anchorEl,
    close: () => {
      clearTimeout(previewTimer);
      previewSeq += 1;
      document.removeEventListener('keydown', onKey, true);
      document.removeEventListener('pointerdown', onPress, true);
      pop.remove();
    },
  };
  document.body.append(pop);
  drawLabel(here);
  schedulePreview(here);
  placeStartPop(pop, anchorEl);
  setTimeout(() => {
    if (startPop?.el === pop) cont.focus({ preventScroll: true });
  }, 30);
}

// "Choose where to start…" on the open book.
async function openStartChooserFromLink() {
  const book = currentBookInfo;
  const link = $('startChooserLink');
  if (!book) return;
  let progress = null;
  try {
    progress = await invoke('book_progress', { bookId: book.id });
  } catch (err) {
    progress = null;
  }
  if (!sameBook(currentBookInfo?.id, book.id)) return;
  let s = 1;
  let e = bookPages(book) || 1;
  let row = null;
  if (progress) {
    const section = smallestSection(currentSectionsFor(book), Number(progress.page));
    if (section) {
      s = Number(section.start_page);
      e = Number(section.end_page);
      row = [...$('detailOutline').querySelectorAll('.toc-row')].find((r) => r.querySelector('.tr-pp')?.textContent === tocRange(s, e)) || null;
    }
  } else {
    progress = { page: s, sentence_index: 0, sentence_text: '' };
  }
  openStartChooser(row, book, s, e, progress, row || link);
}

// ---- The style chooser -------------------------------------------------------------------------

// The pending choice for the chooser's book, made when missing; the book's language is loaded
// into it once.
function pendingModeSettings() {
  const bookId = modeBookId();
  if (bookId === null || bookId === undefined) return null;
  if (modeDraft && sameBook(modeDraft.bookId, bookId)) return modeDraft;
  const type = kindOf(bookId);
  const playing = sameBook(activeStudyBook, bookId) && activeStudyMode ? modeChoiceId(activeStudyMode, type) : null;
  const row = findBook(bookId);
  let saved = null;
  if (row?.mode) saved = modeChoiceId(row.mode, type);
  else if (uiModeFor(bookId)) saved = modeChoiceId(uiModeFor(bookId), type);
  else if (sameBook(currentBook, bookId) && chosenMode) saved = modeChoiceId(chosenMode, type);
  const wanted = playing || saved;
  const offered = chooserModesFor(type).some((m) => m.id === wanted);
  const draft = {
    bookId,
    mode: offered ? wanted : type === 'fiction' ? 'story' : 'brief',
    fromZero: planFromZero(bookId),
    type,
    language: null,
    languageInfo: null,
    languageError: null,
  };
  modeDraft = draft;
  invoke('book_language', { bookId })
    .then((info) => {
      if (modeDraft !== draft) return;
      draft.languageInfo = info && typeof info === 'object' ? info : {};
      draft.language = String(draft.languageInfo.preference ?? 'auto') || 'auto';
    })
    .catch((err) => {
      if (modeDraft === draft) draft.languageError = errorText(err);
    })
    .finally(() => {
      if (modeDraft === draft) rebuildModeLists();
    });
  return draft;
}

function selectPendingMode(id) {
  const draft = pendingModeSettings();
  if (!draft || modeApplying) return;
  draft.mode = id;
  rebuildModeLists();
}

const languageChoices = [
  ['auto', 'Automatic · match each page'],
  ['en', 'English'],
  ['hi', 'हिन्दी · Hindi'],
  ['es', 'Español · Spanish'],
  ['fr', 'Français · French'],
];

function sourceLanguageName(code) {
  const c = String(code ?? '').trim().toLowerCase();
  if (c === 'en' || c === 'eng') return 'English';
  if (c === 'hi' || c === 'hin') return 'Hindi';
  if (c === 'es' || c === 'spa') return 'Spanish';
  if (c === 'fr' || c === 'fra') return 'French';
  return c ? 'another language' : 'language not detected';
}

function openModeInfo(label, desc) {
  const dialog = el('dialog', 'mode-info-dialog small-dialog');
  dialog.setAttribute('aria-label', label);
  const done = el('button', 'btn primary', 'Close');
  done.type = 'button';
  done.addEventListener('click', () => dialog.close());
  dialog.addEventListener('close', () => dialog.remove());
  const actions = el('div', 'modal-actions');
  actions.append(done);
  dialog.append(el('h2', '', label), el('p', '', desc), actions);
  document.body.append(dialog);
  dialog.showModal();
}

function modeChoiceButton(mode, draft, type, bookId) {
  const wrap = el('div', 'mode-choice-wrap');
  const label = type === 'fiction' ? (mode.id === 'story' ? `${mode.label} · Recommended` : mode.label) : chooserLabel(mode.id);
  const desc = mode.desc || chooserDesc(mode.id);
  const button = el('button', 'mode-choice');
  button.type = 'button';
  button.dataset.mode = mode.id;
  const current = draft ? draft.mode === mode.id : false;
  button.classList.toggle('is-current', current);
  button.setAttribute('aria-pressed', current ? 'true' : 'false');
  button.disabled = modeApplying;
  const mark = el('span', 'mi');
  mark.append(iconNode(mode.icon));
  button.append(mark, el('strong', '', label));
  // Only while that book's narration is under way: a book heard to its end plays in no style.
  const playing = bookId !== null && isPlayingBook({ id: bookId }) && activeStudyMode
    && modeChoiceId(activeStudyMode, type) === mode.id;
  if (playing) button.append(el('span', 'mode-playing-label', 'Currently playing'));
  button.append(el('small', '', desc));
  button.addEventListener('click', () => selectPendingMode(mode.id));
  const info = el('button', 'mode-info-button', 'i');
  info.type = 'button';
  info.setAttribute('aria-label', `About ${label}`);
  info.title = `About ${label}`;
  info.addEventListener('click', () => openModeInfo(label, desc));
  wrap.append(button, info);
  return wrap;
}

function languageRow(draft) {
  const row = el('div', 'mode-type-note mode-language');
  const label = el('label', 'ml-label', 'Narration and answer language ');
  const select = el('select', 'ml-select');
  select.setAttribute('aria-label', 'Narration and answer language');
  for (const [value, text] of languageChoices) {
    const option = el('option', '', text);
    option.value = value;
    select.append(option);
  }
  select.value = languageChoices.some(([value]) => value === draft?.language) ? draft.language : 'auto';
  select.disabled = modeApplying || !draft || !draft.languageInfo;
  select.addEventListener('change', () => {
    if (draft && !modeApplying) draft.language = select.value;
  });
  label.append(select);
  let line;
  if (!draft || (!draft.languageInfo && !draft.languageError)) line = 'Loading language settings…';
  else if (draft.languageError) line = `Could not load language settings: ${draft.languageError}`;
  else {
    line = `Book: ${sourceLanguageName(draft.languageInfo.source)}. Automatic follows each readable page; unclear pages use nearby or book language. You can ask questions in another language; replies use the current narration language.`;
  }
  row.append(label, el('small', 'ml-line', line));
  return row;
}

function formatRow(draft, type) {
  const row = el('div', 'mode-type-note mode-format');
  const story = type === 'fiction';
  const flip = el('button', 'link-btn', story ? 'Switch to Study modes' : 'Switch to Storytelling modes');
  flip.type = 'button';
  flip.disabled = modeApplying;
  flip.addEventListener('click', () => {
    const d = pendingModeSettings();
    if (!d || modeApplying) return;
    d.type = d.type === 'fiction' ? 'study' : 'fiction';
    d.mode = d.type === 'fiction' ? 'story' : 'brief';
    rebuildModeLists();
  });
  row.append(document.createTextNode('Format: '), el('b', '', story ? 'Story / Novel' : 'Study book'), document.createTextNode(' · '), flip);
  return row;
}

// One list of the chooser: the sheet's (`modalChoices`) or the card's (`modeChoices`).
function buildChooserModes(container) {
  if (!container) return;
  const draft = pendingModeSettings();
  const bookId = draft ? draft.bookId : modeBookId();
  const type = draft ? draft.type : bookId === null ? 'study' : kindOf(bookId);
  if (container.id === 'modalChoices') {
    const box = $('modeFromZero');
    if (box) {
      box.checked = Boolean(draft?.fromZero);
      box.disabled = modeApplying;
      showEl(box.closest('label') || box, Boolean(draft) && modeSupportsBasics(draft.mode));
    }
  }
  container.classList.toggle('fiction-modes', type === 'fiction');
  // The control that had the focus is drawn anew: its new self takes the focus, or the focus would
  // fall to the page's body (a card chosen by its key).
  const held = document.activeElement instanceof HTMLElement && container.contains(document.activeElement)
    ? chooserControlOf(document.activeElement) : null;
  container.replaceChildren(...chooserModesFor(type).map((mode) => modeChoiceButton(mode, draft, type, bookId)),
    languageRow(draft), formatRow(draft, type));
  if (!held) return;
  const again = container.querySelector(held);
  if (again instanceof HTMLElement) {
    again.focus({ preventScroll: true });
    ringIfByKey(again);
  }
}

// A selector that finds a control of the chooser's list again once the list is drawn anew.
function chooserControlOf(node) {
  const card = node.closest('.mode-choice');
  if (card instanceof HTMLElement && card.dataset.mode) return `.mode-choice[data-mode="${CSS.escape(card.dataset.mode)}"]`;
  const info = node.closest('.mode-info-button');
  if (info) return `.mode-info-button[aria-label="${CSS.escape(info.getAttribute('aria-label') || '')}"]`;
  if (node.closest('.ml-select')) return '.ml-select';
  if (node.closest('.mode-format .link-btn')) return '.mode-format .link-btn';
  return null;
}

// The lists on screen are rebuilt; a hidden one is rebuilt when it shows. A sheet sliding away is
// left as it is: rebuilding it would make a fresh draft after the choice was applied.
function rebuildModeLists() {
  if (isShown($('modeOverlay')) && !sheetLeaving) buildChooserModes($('modalChoices'));
  if (isShown($('modeCard'))) buildChooserModes($('modeChoices'));
}

function setApplyControls(disabled) {
  for (const id of ['modeApplyContinue', 'inlineModeApplyContinue', 'modeFromZero', 'closeMode']) {
    const control = $(id);
    if (control) control.disabled = disabled;
  }
}

function writeLanguageMeta(sha, info) {
  const key = accountDataKey('quillstead.cloud.preference-meta');
  let meta = {};
  try {
    const stored = JSON.parse(readStored(key));
    if (stored && typeof stored === 'object' && !Array.isArray(stored)) meta = stored;
  } catch (err) {
    meta = {};
  }
  meta[`book:${sha}:language`] = { value: JSON.stringify(info), updated_at: new Date().toISOString() };
  writeStored(key, JSON.stringify(meta));
}

async function applyPendingMode() {
  if (modeApplying) return;
  const draft = modeDraft;
  if (!draft) return;
  if (!draft.languageInfo) {
    toast(draft.languageError ? `Could not load language settings: ${draft.languageError}` : 'Language settings are still loading.');
    return;
  }
  const choice = { ...draft };
  const bookId = choice.bookId;
  const startPage = sameBook(activeStudyBook, bookId) ? activePage || 1 : 1;
  // The style already narrating, with nothing else changed, goes on from the learner's place: a
  // start again would go back to the lesson's first page.
  const playing = sameBook(activeStudyBook, bookId) && activeStudyMode ? modeChoiceId(activeStudyMode, choice.type) : null;
  const unchanged = playing === choice.mode && choice.type === kindOf(bookId) && Boolean(choice.fromZero) === Boolean(planFromZero(bookId))
    && (choice.language || 'auto') === String(choice.languageInfo.preference ?? 'auto');
  const keepPlace = unchanged && exercisePlayingStates.includes(currentState);
  modeApplying = true;
  setApplyControls(true);
  rebuildModeLists();
  try {
    await planWritesSettled();
    await invoke('set_book_language', { bookId, language: choice.language || 'auto' });
    const sha = findBook(bookId)?.source_sha256 || (sameBook(currentBookInfo?.id, bookId) ? currentBookInfo?.source_sha256 : '');
    // The language read back only goes into the cloud copy's metadata, so the basics choice is
    // stored while it is read; both are settled before the mode starts.
    const languageMeta = (sha ? invoke('book_language', { bookId }).then((info) => writeLanguageMeta(sha, info)) : Promise.resolve())
      .then(() => cloudSyncSoon());
    const basics = modeSupportsBasics(choice.mode)
      ? invoke('set_book_study_foundation', { bookId, fromZero: Boolean(choice.fromZero) })
        .then(() => storePlanFromZero(bookId, choice.fromZero))
      : Promise.resolve();
    await Promise.all([languageMeta, basics]);
    if (choice.type !== kindOf(bookId)) setBookType(bookId, choice.type, { user: true });
    if (sameBook(modeBookId(), bookId) && keepPlace) {
      hideSheet();
      hideEl($('modeCard'));
      hideEl($('modeOverlay'));
      showReader();
      if (currentState === 'Paused(Narration)') await invoke('resume').catch((err) => toast(errorText(err)));
      if (modeDraft === draft) modeDraft = null;
    } else if (sameBook(modeBookId(), bookId)) {
      await chooseMode(choice.mode, startPage);
      try {
        const voice = await invoke('selected_voice');
        if (voice) $('voiceSelect').value = String(voice);
      } catch (err) {
        // The voice list keeps what it shows.
      }
      syncVoiceGrid();
      syncRpVoice();
      if (modeDraft === draft) modeDraft = null;
    }
  } catch (err) {
    toast(`Could not apply study settings: ${errorText(err)}`);
  } finally {
    modeApplying = false;
    setApplyControls(false);
    rebuildModeLists();
  }
}

// The draft lives while a chooser shows: a list is rebuilt as it appears, and the draft goes when
// the sheet hides, or the card hides with the sheet already hidden.
function watchChooser(node, onShow, onHide) {
  let shown = isShown(node);
  new MutationObserver(() => {
    const now = isShown(node);
    if (now === shown) return;
    shown = now;
    if (now) onShow();
    else onHide();
  }).observe(node, { attributes: true, attributeFilter: ['class'] });
}
watchChooser($('modeOverlay'), () => buildChooserModes($('modalChoices')), () => {
  modeDraft = null;
});
watchChooser($('modeCard'), () => buildChooserModes($('modeChoices')), () => {
  if (!isShown($('modeOverlay'))) modeDraft = null;
});

$('modeFromZero')?.addEventListener('change', () => {
  if (modeApplying) return;
  const draft = pendingModeSettings();
  if (draft) draft.fromZero = $('modeFromZero').checked;
});
$('modeApplyContinue')?.addEventListener('click', () => applyPendingMode());
$('inlineModeApplyContinue')?.addEventListener('click', () => applyPendingMode());
$('readerModeChip')?.addEventListener('click', () => {
  const bookId = modeBookId();
  if (bookId !== null) renderModeBook(bookId);
  showEl($('modeOverlay'));
  buildChooserModes($('modalChoices'));
});

// ---- Choosing a mode ---------------------------------------------------------------------------

const studyModeStart = chooseMode;

// Every chooser path ends here: the quiz opens, a pending chapter start goes on with the mode, or
// the mode starts on the book.
chooseMode = async function chooseChapterMode(id, explicitStartPage) {
  try {
    await planWritesSettled();
  } catch (err) {
    toast(`Could not apply study settings: ${errorText(err)}`);
    return false;
  }
  if (id === 'quiz') {
    const pending = pendingStoryStart;
    pendingStoryStart = null;
    const bookId = pending ? pending.bookId : modeBookId();
    let start = null;
    let end = null;
    if (pending) {
      start = pending.startPage;
      end = pending.endPage;
    } else if (readUi.range && sameBook(readUi.range.book, bookId)) {
      start = readUi.range.s;
      end = readUi.range.e;
    }
    hideSheet();
    hideEl($('modeCard'));
    openQuestionQuiz(bookId, start || 1, end || pageCountOf(bookId));
    return true;
  }
  const pending = pendingStoryStart;
  if (pending) {
    pendingStoryStart = null;
    hideSheet();
    requestedLibraryMode = { bookId: pending.bookId, mode: modeWord(id), pausedPrevious: Boolean(pending.pausedPrevious) };
    currentBook = pending.bookId;
    return startStudy(pending.startPage, pending.endPage);
  }
  const bookId = modeBookId();
  if (bookId !== null) writeStored(accountDataKey(`quillstead.ui-mode.${bookId}`), id);
  pfClearCache();
  const start = explicitStartPage || (activeStudyBook !== null ? activePage : 0) || 1;
  const started = await studyModeStart(modeWord(id), start);
  if (started && isStoryChoice(id)) {
    const label = storyChooserModes.find((m) => m.id === id).label;
    $('liveCategory').textContent = label;
    $('bookMeta').textContent = `${label} · preparing narration`;
    showActivity(`Preparing ${label.toLowerCase()}…`);
  }
  syncStoryReader();
  return started;
};

buildModes = buildChooserModes;
buildChooserModes($('modalChoices'));
buildChooserModes($('modeChoices'));

// ---- The study start ---------------------------------------------------------------------------

const studyStartOfView = startStudy;

// Every study start records its range; a start asked for as a quiz opens the quiz instead.
startStudy = async function rangedStudyStart(startPage = null, endPage = null, options = {}) {
  const book = currentBook;
  const s = Number(startPage) || 1;
  const e = Number(endPage) || pageCountOf(book) || s;
  readUi.range = { book, s, e };
  if (requestedLibraryMode && sameBook(requestedLibraryMode.bookId, book) && requestedLibraryMode.mode === 'quiz') {
    requestedLibraryMode = null;
    hideEl($('sectionOverlay'));
    openQuestionQuiz(book, s, e);
    return true;
  }
  return studyStartOfView(startPage, endPage, options);
};

// ---- The book's kind on its open page ------------------------------------------------------------

const kindToasts = {
  fiction: 'Story book: Storytelling mode and Page by page.',
  study: 'Study book: Learn naturally, Detailed, Story analogy, Revision and Quiz.',
};

function syncKindSegment() {
  const book = currentBookInfo;
  const type = book ? kindOf(book.id) : 'study';
  for (const button of $('bookTypeSeg')?.querySelectorAll('[data-type]') || []) {
    const on = button.dataset.type === type;
    button.classList.toggle('on', on);
    button.setAttribute('aria-checked', on ? 'true' : 'false');
  }
}

function showStudyOnlyItems(type) {
  showEl($('interviewPractice'), type !== 'fiction');
  showEl($('relatedStudyBooks'), type !== 'fiction');
}

for (const button of $('bookTypeSeg')?.querySelectorAll('[data-type]') || []) {
  button.addEventListener('click', () => {
    const book = currentBookInfo;
    if (!book) return;
    const type = button.dataset.type === 'fiction' ? 'fiction' : 'study';
    setBookType(book.id, type, { user: true });
    showStudyOnlyItems(type);
    syncKindSegment();
    toast(kindToasts[type]);
  });
}

const fillBookOfLibrary = fillBook;

fillBook = async function fillBookWithKind(row) {
  const bookId = row?.id;
  syncKindSegmentFor(row);
  if (bookId !== undefined && bookId !== null && !bookTypeStored(bookId)) {
    Promise.resolve(guessTypeForBook(row)).then((guess) => {
      if (!guess?.type || bookTypeStored(bookId)) return;
      setBookType(bookId, guess.type, { user: false });
      if (sameBook(currentBookInfo?.id, bookId)) {
        syncKindSegment();
        if (storyKind(guess.type) === 'fiction') hideEl($('interviewPractice'));
      }
    }).catch(() => {});
  }
  if (bookId !== undefined && bookId !== null) {
    invoke('book_sections', { bookId })
      .then((sections) => {
        keepBookSections(bookId, sections);
      })
      .catch(() => {});
  }
  const filled = await fillBookOfLibrary(row);
  if (!sameBook(currentBookInfo?.id, bookId)) return filled;
  syncKindSegment();
  const stored = readStored(accountDataKey(`quillstead.ui-mode.${bookId}`));
  if (kindOf(bookId) === 'fiction' && isStoryChoice(stored)) {
    const meta = $('detailMeta');
    const text = meta.textContent;
    const at = text.lastIndexOf(' · ');
    const label = storyChooserModes.find((m) => m.id === stored).label;
    meta.textContent = at >= 0 ? `${text.slice(0, at)} · ${label}` : text;
  }
  return filled;
};

function syncKindSegmentFor(row) {
  if (row) currentBookInfo = row;
  syncKindSegment();
}

$('startChooserLink')?.addEventListener('click', () => openStartChooserFromLink());

document.addEventListener('booktype', (event) => {
  const detail = event.detail || {};
  syncKindSegment();
  if (sameBook(detail.id, activeStudyBook)) syncStoryReader();
  renderLibraryBooks();
});

// ---- Story reader and story notes ----------------------------------------------------------------

function syncStoryReader() {
  const reader = $('visualOverlay');
  const book = activeStudyBook;
  const story = book !== null && kindOf(book) === 'fiction';
  reader.classList.toggle('story-book', story);
  reader.classList.toggle('mode-story', story && modeChoiceId(uiModeFor(book), 'fiction') === 'story');
  const panel = $('storyPanel');
  if (panel) showEl(panel, story);
  if (story) renderStoryNotes();
}

function storyPanelEl() {
  let panel = $('storyPanel');
  if (panel) return panel;
  panel = el('section', 'story-panel');
  panel.id = 'storyPanel';
  panel.setAttribute('aria-label', 'Story notes');
  const list = $('notesList');
  list.parentNode.insertBefore(panel, document.querySelector('#mapPane .notes-head') || list);
  return panel;
}

const storyStopWords = new Set(('The A An And But Or If When Then There This That These Those He She It They We You I His Her Its Their Our Your My ' +
  'Mr Mrs Miss Ms Dr Sir Lady Chapter Page One Two Yes No Oh Well What Why How Who Where Which After Before As At By For From In ' +
  'Into Of On To With Not Now Still Yet All Some Such Very').split(' '));
const titledName = /(?:(?:Mr|Mrs|Miss|Ms|Dr|Lady|Sir|Captain|Colonel)\.? )?[A-Z][a-z]{2,}(?: [A-Z][a-z]{2,})?/g;

// The names that recur in the texts: at least twice, the six most frequent, first met first.
function storyCharacters(texts) {
  const counts = new Map();
  for (const text of texts) {
    const source = String(text ?? '');
    titledName.lastIndex = 0;
    for (let m = titledName.exec(source); m; m = titledName.exec(source)) {
      const name = m[0];
      if (!/^(Mr|Mrs|Miss|Ms|Dr|Lady|Sir)/.test(name)) {
        const before = source.slice(Math.max(0, m.index - 2), m.index);
        if (/[.!?“"]\s?$/.test(before)) continue;
        if (storyStopWords.has(name.split(' ')[0])) continue;
      }
      counts.set(name, (counts.get(name) || 0) + 1);
    }
  }
  return [...counts].filter(([, n]) => n >= 2).sort((a, b) => b[1] - a[1]).slice(0, 6).map(([name, count]) => ({ name, count }));
}

// Key moments: the narrated notes up to the page, one per page, the four newest pages.
function storyMoments(bookId, page) {
  let notes = [];
  try {
    notes = notesLoad(bookId)?.notes || [];
  } catch (err) {
    notes = [];
  }
  const candidates = (Array.isArray(notes) ? notes : [])
    .filter((n) => n && !n.deleted && !n.own && Number(n.page) <= page)
    .sort((a, b) => Number(b.page) - Number(a.page) || Number(b.at || 0) - Number(a.at || 0));
  const seen = new Set();
  const moments = [];
  for (const note of candidates) {
    if (seen.has(Number(note.page))) continue;
    seen.add(Number(note.page));
    moments.push(note);
    if (moments.length === 4) break;
  }
  return moments.reverse();
}

async function renderStoryNotes() {
  const book = activeStudyBook;
  if (book === null || kindOf(book) !== 'fiction') return;
  const seq = ++storyNotesSeq;
  const page = Number(pagesUi.shown) || Number(activePage) || 1;
  let texts = [];
  try {
    texts = await pageTexts(book, Math.max(1, page - 24), page);
  } catch (err) {
    texts = [];
  }
  if (seq !== storyNotesSeq) return;
  const characters = storyCharacters((Array.isArray(texts) ? texts : []).map((t) => t?.text));
  const moments = storyMoments(book, page);
  let sentence = activeSentence;
  if (!sentence) {
    try {
      sentence = String((await invoke('book_progress', { bookId: book }))?.sentence_text ?? '');
    } catch (err) {
      sentence = '';
    }
    if (seq !== storyNotesSeq) return;
  }
  const panel = storyPanelEl();
  const head = el('header', 'story-head');
  head.append(el('span', 'eyebrow', 'Story notes'), el('span', 'story-upto', `up to p. ${page}`));
  const left = el('div', 'story-block');
  const clean = trimQuoteMarks(sentence).slice(0, 160);
  left.append(el('h4', '', 'Where you left off'),
    el('p', 'story-left', clean ? `p. ${activePage || page} · “${clean}”` : `p. ${page}`));
  const people = el('div', 'story-block');
  people.append(el('h4', '', 'Characters so far'));
  if (characters.length) {
    const chips = el('div', 'story-chips');
    for (const { name, count } of characters) {
      const chip = el('span', 'story-chip');
      const bare = name.replace(/^(?:Mr|Mrs|Miss|Ms|Dr|Lady|Sir|Captain|Colonel)\.? /, '');
      const avatar = el('span', 'story-avatar', bare.charAt(0));
      avatar.setAttribute('aria-hidden', 'true');
      avatar.style.background = bookColors({ title: name, category: 'story' }).c1;
      chip.append(avatar, el('span', 'story-name', name), el('span', 'story-count', `${count}×`));
      chips.append(chip);
    }
    people.append(chips);
  } else {
    people.append(el('p', 'story-empty', 'Names show up here as they appear in the story.'));
  }
  const keys = el('div', 'story-block');
  keys.append(el('h4', '', 'Key moments'));
  if (moments.length) {
    const list = el('ol', 'story-moments');
    for (const note of moments) {
      const item = el('li');
      const text = String(note.edited ?? note.text ?? '').slice(0, 140);
      item.append(el('b', '', `p. ${note.page}`), document.createTextNode(` ${text}`));
      list.append(item);
    }
    keys.append(list);
  } else {
    keys.append(el('p', 'story-empty', 'As the story is told, its key moments are noted here.'));
  }
  panel.replaceChildren(head, left, people, keys);
}

// The reader syncs as it appears. The notes follow the page of a story book: the live page number
// changes with every new page, and 250 ms after the last change the notes are drawn again.
watchChooser($('visualOverlay'), () => syncStoryReader(), () => {});
new MutationObserver(() => {
  if (activeStudyBook === null || kindOf(activeStudyBook) !== 'fiction') return;
  clearTimeout(storyNotesTimer);
  storyNotesTimer = setTimeout(() => {
    if (activeStudyBook !== null && kindOf(activeStudyBook) === 'fiction') renderStoryNotes();
  }, 250);
}).observe($('pageNumber'), { childList: true, characterData: true, subtree: true });

// ---- Connecting study books --------------------------------------------------------------------

async function chooseRelatedStudyBooks(book) {
  if (!book) return;
  let saved;
  try {
    saved = await invoke('get_related_study_books', { bookId: book.id });
  } catch (err) {
    toast(errorText(err));
    return;
  }
  const savedIds = (Array.isArray(saved) ? saved : []).map(String);
  const overlay = dialogOverlay('question-quiz-overlay connect-overlay', 'Connect study books');
  const panel = el('div', 'question-quiz connect-panel');
  panel.append(el('h2', '', 'Connect study books'),
    el('p', 'connect-intro', 'Select the books to connect, then choose one primary book. Narration follows the primary book; the others are add-ons for questions and references.'));
  const books = recentBooksCache.filter((b) => kindOf(b.id) !== 'fiction');
  const rows = books.map((b) => {
    const row = el('div', 'connected-choice');
    const check = el('input');
    check.type = 'checkbox';
    check.checked = sameBook(b.id, book.id) || savedIds.includes(String(b.id));
    const title = el('label', 'cc-book');
    title.append(check, document.createTextNode(` ${bookTitleOf(b)}`));
    const radio = el('input');
    radio.type = 'radio';
    radio.name = 'connected-primary';
    radio.checked = sameBook(b.id, book.id);
    radio.disabled = !check.checked;
    const primary = el('label', 'cc-primary');
    primary.append(radio, document.createTextNode(' Primary'));
    row.append(title, primary);
    return { book: b, row, check, radio };
  });
  for (const entry of rows) {
    entry.check.addEventListener('change', () => {
      entry.radio.disabled = !entry.check.checked;
      if (!entry.check.checked && entry.radio.checked) {
        entry.radio.checked = false;
        const next = rows.find((other) => other !== entry && other.check.checked);
        if (next) next.radio.checked = true;
      }
    });
  }
  const list = el('div', 'connected-list');
  list.append(...rows.map((r) => r.row));
  if (rows.length < 2) list.append(el('p', 'connect-empty', 'Import another study book to link it here.'));
  const close = () => overlay.remove();
  const cancel = el('button', 'btn ghost', 'Cancel');
  cancel.type = 'button';
  cancel.addEventListener('click', close);
  const save = el('button', 'btn primary', 'Save connection');
  save.type = 'button';
  save.addEventListener('click', async () => {
    const primary = rows.find((r) => r.check.checked && r.radio.checked);
    if (!primary) {
      toast('Choose one primary book.');
      return;
    }
    const related = rows.filter((r) => r.check.checked && r !== primary).map((r) => r.book.id);
    save.disabled = true;
    try {
      await invoke('set_related_study_books', { bookId: primary.book.id, related });
      if (!sameBook(primary.book.id, book.id)) await invoke('set_related_study_books', { bookId: book.id, related: [] });
      await refreshConnectedBooks();
      cloudSyncSoon();
      close();
      toast(`${bookTitleOf(primary.book) || 'Book'} is primary.`);
      if (!sameBook(primary.book.id, book.id) && stageOpen()) {
        await closeOpenBook();
        openBookDetail(primary.book);
      }
    } catch (err) {
      toast(errorText(err));
    } finally {
      save.disabled = false;
    }
  });
  const actions = el('div', 'modal-actions');
  actions.append(cancel, save);
  panel.append(list, actions);
  overlay.append(panel);
  document.body.append(overlay);
}

$('relatedStudyBooks')?.addEventListener('click', () => {
  closeMoreMenu();
  chooseRelatedStudyBooks(currentBookInfo);
});
