// The study session view and hold-to-talk, first of three parts: its state, key names, the word
// rule and the sentence splitter, highlighting, starting a study and watching the start with its
// Retry line, the study-style chooser and the reader's voice list. study-reader.js holds the live
// reader, study-talk.js the talk controls and the wiring of every control.

let studyPending = null; // {page, at, title, cachedPlayback, taken: the runtime has begun on it, leftLesson: {book, page} narrated before}
let lastStudyArgs = null; // {book, startPage, endPage}
let requestedLibraryMode = null; // {bookId, mode, pausedPrevious}
let pendingStoryStart = null; // {bookId, startPage, endPage, pausedPrevious}
let selectedStoryAfterAnalysis = null; // {bookId, mode}
let modeSelectionSeq = 0;
let visualLastAnchor = null; // {book, page, idx, sentence}
let pressed = false;
let holdPointerId = null;
let holdStartPromise = null;
let holdReleasing = false;
// Let go and released, while the runtime may still listen for the last words: the button thinks.
let holdLetGo = false;
let fallbackKeyHeld = false;
let fallbackStart = null;
let fallbackQuizHeld = false;

// ---- Key names -------------------------------------------------------------------------------

function keyName(vk) {
  const code = Number(vk);
  if (code === 0x10) return 'Shift';
  if (code === 0x11) return 'Ctrl';
  if (code === 0x12) return isMacDesktop ? 'Option' : 'Alt';
  if (code === 0x5b || code === 0x5c) return isMacDesktop ? 'Command' : 'Win';
  if (code === 0x20) return 'Space';
  if (code >= 0x70 && code <= 0x87) return `F${code - 0x6f}`;
  if ((code >= 0x30 && code <= 0x39) || (code >= 0x41 && code <= 0x5a)) return String.fromCharCode(code);
  return `Key ${code}`;
}

// The Windows virtual-key code of a keyboard event, from the physical key where it can: the page
// and the back end's keyboard hook must name the same key whatever the layout.
function eventVk(event) {
  const code = String(event?.code ?? '');
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1].charCodeAt(0);
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1].charCodeAt(0);
  m = /^F([0-9]{1,2})$/.exec(code);
  if (m && Number(m[1]) >= 1 && Number(m[1]) <= 20) return 0x6f + Number(m[1]);
  const byKey = { ' ': 0x20, Control: 0x11, Shift: 0x10, Alt: 0x12, Meta: 0x5b };
  if (Object.prototype.hasOwnProperty.call(byKey, event?.key)) return byKey[event.key];
  return event?.keyCode;
}

// ---- Words -----------------------------------------------------------------------------------

const stopWords = new Set(
  ('about after again all also among and are because been being between both but can could did does doing each ' +
    'either for from had has have her here him his how into its itself may might more most much must neither not ' +
    'now off once only other our out over same she should since some such than that the their them then there ' +
    'these they this those through too under until very was were what when where which while who why will with ' +
    'would your you').split(' '),
);

// Content words of a text in order, repeats kept: lower-cased runs of letters, digits and marks,
// simple plurals folded, short words and stop words dropped.
function visualWords(text) {
  const words = String(text ?? '').toLowerCase().match(/[\p{L}\p{Nd}\p{M}]+/gu) || [];
  const out = [];
  for (let word of words) {
    const n = [...word].length;
    if (n > 5 && word.endsWith('ies')) word = `${word.slice(0, -3)}y`;
    else if (n > 5 && /(ches|shes|xes|zes|oes)$/.test(word)) word = word.slice(0, -2);
    else if (n > 4 && word.endsWith('s') && !/(ss|is|us)$/.test(word)) word = word.slice(0, -1);
    if ([...word].length > 2 && !stopWords.has(word)) out.push(word);
  }
  return out;
}

const wordSet = (text) => new Set(visualWords(text));

// The key ideas of a saved overview: the lines after a line "Key ideas", bullets stripped.
function savedIdeas(overview) {
  const lines = String(overview ?? '').split(/\r?\n/);
  const at = lines.findIndex((line) => line.trim().toLowerCase() === 'key ideas');
  if (at < 0) return [];
  return lines
    .slice(at + 1)
    .map((line) => line.trim().replace(/^[•*-]/, '').trim())
    .filter(Boolean);
}

// ---- Sentences -------------------------------------------------------------------------------

const alwaysAbbreviations = new Set(
  ('mr mrs ms dr prof sr jr st vs v e.g i.e cf viz approx ca al hon shri smt sh col gen lt capt rev mt ft govt dept ' +
    'jan feb apr aug sept sep oct nov dec').split(' '),
);
const capitalBreakAbbreviations = new Set('etc inc ltd co a.m p.m u.s u.k u.n'.split(' '));
const numberedAbbreviations = new Set(
  'no nos art arts sec secs fig figs eq eqs ch chap vol pp p para paras cl sch reg rule order'.split(' '),
);

// Whether a full stop ends a sentence, given the text of the sentence up to and including that
// stop and the text after its run of marks.
function sentenceBreakOk(before, after) {
  const token = String(before ?? '').trim().split(/\s+/).pop() || '';
  const raw = token.replace(/^[([{"'“”‘’]+/u, '').replace(/[.!?]+$/u, '');
  const w = raw.toLowerCase();
  const next = [...String(after ?? '').trimStart()][0];
  if (next === undefined) return true;
  if (/^\p{Lu}$/u.test(raw)) return false;
  if (alwaysAbbreviations.has(w)) return false;
  if (capitalBreakAbbreviations.has(w)) return /^\p{Lu}$/u.test(next);
  if (numberedAbbreviations.has(w) && /^[\p{Nd}(IVXivx]$/u.test(next)) return false;
  if (/^(?:\p{L}\.){1,3}\p{L}$/u.test(raw)) return false;
  if (/^\p{Ll}$/u.test(next)) return false;
  return true;
}

// The sentences of a page's text, line by line. A run of marks breaks only when white space
// follows it; a run at a line's end is left to the line's end, so it never breaks twice.
function sourceSentences(text) {
  const out = [];
  for (const line of String(text ?? '').split(/[\r\n]+/)) {
    const marks = /([.!?।॥])[.!?।॥]*["”’)\]]*(?=\s)/gu;
    let start = 0;
    for (let m = marks.exec(line); m; m = marks.exec(line)) {
      const end = m.index + m[0].length;
      if (m[1] === '.' && !sentenceBreakOk(line.slice(start, m.index + 1), line.slice(end))) continue;
      const sentence = line.slice(start, end).trim();
      if (sentence) out.push(sentence);
      start = end;
    }
    const rest = line.slice(start).trim();
    if (rest) out.push(rest);
  }
  return out;
}

// ---- Highlighting ----------------------------------------------------------------------------

// Appends `text` to `container` piece by piece: each word (a run of letters, digits and marks,
// carried across one apostrophe) whose first content word is in `words` becomes a mark, the rest
// plain text. Book text is never parsed as markup.
function renderHighlightedText(container, text, words) {
  const set = words instanceof Set ? words : new Set(words || []);
  const source = String(text ?? '');
  const pieces = /[\p{L}\p{Nd}\p{M}]+(?:['’][\p{L}\p{Nd}\p{M}]+)*/gu;
  let plain = '';
  let at = 0;
  const flush = () => {
    if (plain) container.append(document.createTextNode(plain));
    plain = '';
  };
  for (let m = pieces.exec(source); m; m = pieces.exec(source)) {
    plain += source.slice(at, m.index);
    at = m.index + m[0].length;
    const first = visualWords(m[0])[0];
    if (first !== undefined && set.has(first)) {
      flush();
      const mark = document.createElement('mark');
      mark.className = 'visual-match';
      mark.textContent = m[0];
      container.append(mark);
    } else {
      plain += m[0];
    }
  }
  plain += source.slice(at);
  flush();
  return container;
}

// An icon of the page's sprite, built as elements.
function spriteIcon(name) {
  const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.setAttribute('class', 'i');
  svg.setAttribute('aria-hidden', 'true');
  const use = document.createElementNS('http://www.w3.org/2000/svg', 'use');
  use.setAttribute('href', `#i-${name}`);
  svg.append(use);
  return svg;
}

const libraryRow = (bookId) => recentBooksCache.find((b) => b && b.id === bookId) || null;
// The book the chooser and the reader work on.
const knownBook = () => currentBook ?? activeStudyBook ?? currentBookInfo?.id ?? null;
// Stored style keys read as the styles they became.
const studyModeOf = (mode) => (mode === 'live_tutor_v1' ? 'brief' : mode === 'quiz' ? 'plain' : mode);
const requestCloudUpload = () => {
  queueCloudSync();
};
// Account features are configured and a session exists: the tutor session can be refreshed.
const tutorSessionRefreshable = () => authConfigured && Boolean(signedInSession()) && runtimeReady;

// ---- Starting a study ------------------------------------------------------------------------

// Starts a study of the current book: the saved place or the whole book with no pages, else the
// range. Without a requested style and without `skipStoryChooser` it opens the style chooser
// instead. Resolves true when a start or the chooser was begun.
async function startStudy(startPage = null, endPage = null, options = {}) {
  const { skipStoryChooser = false, cachedPlayback = false } = options || {};
  try {
    if (tutorSessionRefreshable() && !(await refreshTutorSession(false))) {
      throw new Error('Your session could not be refreshed. Please sign in again and retry.');
    }
    hideEl($('sectionOverlay'));
    hideNowStudying();

    const book = currentBook;
    const row = libraryRow(book);
    const requested = requestedLibraryMode && requestedLibraryMode.bookId === book ? requestedLibraryMode.mode : null;
    letStoryMusicStart(book, requested);

    if (!requested && !skipStoryChooser) {
      let pausedPrevious = false;
      if (activeStudyBook !== null && ['Narrating', 'Resuming', 'Ducked', 'Listening', 'Answering'].includes(currentState)) {
        await invoke('pause');
        pausedPrevious = true;
      }
      pendingStoryStart = { bookId: book, startPage, endPage, pausedPrevious };
      hideActivity();
      renderModeBook(book);
      buildModes($('modalChoices'));
      showEl($('modeOverlay'));
      setStatus(bookType(book) === 'fiction' ? 'Choose how to read' : 'Choose how to study', true);
      return true;
    }

    await ensureCloudBookReady(book);

    // The book opens while the reader is drawn: drawing it measures the page again and again, and
    // the request need not wait for that. Events of the opening arrive with later polls.
    let opening = null;
    const openBook = () => {
      const call = invoke('open_book', { bookId: book, startPage: startPage ?? null, endPage: endPage ?? null });
      call.catch(() => {});  // answered where it is awaited below
      return call;
    };
    if (requested) {
      selectedStoryAfterAnalysis = { bookId: book, mode: requested };
      await invoke('set_book_study_mode', { bookId: book, mode: requested, startPage: startPage || 1 });
      opening = openBook();
      chosenMode = requested === 'story' ? 'story_retelling_v2' : requested;
      writeStored(accountDataKey(`quillstead.ui-mode.${book}`), requested);
      requestCloudUpload();
      requestedLibraryMode = null;
      if (row) {
        if (!stageOpen()) animateBookIntoReader(book, startPage, endPage);
        else zoomStageIntoBook(startPage, endPage);
      }
    }

    lastStudyArgs = { book, startPage, endPage };
    const leftLesson = activeStudyBook !== null && Number(activePage) > 0 ? { book: activeStudyBook, page: Number(activePage) } : null;
    studyStart(startPage ?? null, row ? row.title : null, cachedPlayback);
    studyPending.leftLesson = leftLesson;

    resetReaderFollowing();
    // The study map and the foot still show this book when it stays the one studied.
    const stays = sameBook(activeStudyBook, book);
    activePage = 0;
    activeSentence = '';
    activeSentenceIndex = null;
    activeStudyBook = book;
    activeStudyMode = studyModeOf(chosenMode || uiModeFor(book) || row?.mode || activeStudyMode);
    if (row) notePageCountOf(book, Number(row.page_count) || 0);
    if (stays) nameReaderPlace(book, startPage);

    if (!opening) opening = openBook();
    showReader();
    await opening;

    Promise.resolve()
      .then(() => loadRecent())
      .catch(() => {});
    Promise.resolve()
      .then(() => loadSessionMap(book))
      .catch(() => {});
    return true;
  } catch (err) {
    hideActivity();
    studyFailed(errorText(err));
    return false;
  }
}

// ---- Watching a study start ------------------------------------------------------------------

let studyTicker = null;
// What the last failed start of the studied book said: a reader shown again while the runtime
// still waits for a Retry says it again.
let studyFailure = null;

function studyStart(page, title, cachedPlayback = false) {
  studyPending = { page: page || null, at: Date.now(), title: title || null, cachedPlayback: Boolean(cachedPlayback), taken: false };
  studyFailure = null;
  $('studyRetry')?.classList.remove('show');
  if (title) $('bookTitle').textContent = String(title);
  const cached = studyPending.cachedPlayback;
  $('bookMeta').textContent = cached ? 'Opening saved narration…' : page ? `Starting page ${page}…` : 'Starting…';
  showActivity(cached ? 'Opening saved narration…' : page ? `Getting page ${page} ready…` : 'Getting your study ready…');
  $('statePill').textContent = 'STARTING';
  setStatus('Starting', true);
  // The caption strip names the page starting at once, not the line heard before it; the question
  // and answer of the earlier narration stay with it.
  clearCaptionQa();
  if (page) {
    showCaptionPage(captionBook, Number(page));
    setText($('sentenceLabel'), 'Your narration will appear here.');
  }
  clearInterval(studyTicker);
  studyTicker = setInterval(studyTick, 1000);
}

// Analysing a new book, waiting for a style and being paused are never the tutor's fault: the
// clock of the start stands still meanwhile.
function studyTick() {
  const pending = studyPending;
  if (!pending) {
    clearInterval(studyTicker);
    studyTicker = null;
    return;
  }
  const now = Date.now();
  if (currentState === 'Analysing' || currentState === 'AwaitingMode' || String(currentState).startsWith('Paused')) {
    pending.at = now;
    return;
  }
  const s = Math.floor((now - pending.at) / 1000);
  const where = pending.page ? `page ${pending.page}` : 'your study';
  const limit = currentState === 'Generating' || currentState === 'Resuming' || pagePreparing ? 75 : 40;
  if (s >= limit) {
    studyFailed(`Starting ${where} is taking much longer than it should.`);
    return;
  }
  let text;
  if (pending.cachedPlayback) text = s >= 4 ? `Opening saved narration · ${s}s` : 'Opening saved narration…';
  else if (s < 4) text = `Getting ${where} ready…`;
  else if (s < 15) text = `Getting ${where} ready · ${s}s`;
  else text = `Writing ${where} with the tutor · ${s}s`;
  showActivity(text);
}

function studyDone() {
  if (!studyPending) return;
  const book = activeStudyBook;
  studyPending = null;
  clearInterval(studyTicker);
  studyTicker = null;
  $('studyRetry')?.classList.remove('show');
  if (!pagePreparing && !backgroundPrefetch) hideActivity();
  if (book !== null) refreshBookTitleLine(book);
}

// The page a start is opening while no sentence has come: the page asked for, else the book's saved
// place as the back end gave it. A start over before its first sentence (paused while the tutor
// writes, or narrating before the sentence is reported) leaves the reader standing there.
function startingPage() {
  if (activeStudyBook === null) return 0;
  const asked = studyPending ? studyPending.page : sameBook(lastStudyArgs?.book, activeStudyBook) ? lastStudyArgs.startPage : null;
  return Number(asked) || Number(bookPlaces.get(String(activeStudyBook))) || 0;
}

// The page the reader stands on, named by the caption, the progress foot with its seek bar, the
// study map and the page box at once: a jump's or a start's page as soon as it is shown, not once the
// runtime has answered or its first sentence has come.
function nameReaderPlace(book, page) {
  if (!(Number(page) > 0) || !sameBook(book, activeStudyBook)) return;
  showCaptionPage(book, Number(page));
  renderProgressTicks(Number(page));
  // A map without sections names the place narration resumes at, as it was loaded.
  if ($('sessionMapItems').childElementCount) markSessionMap(Number(page));
  else if (activeBookPageCount > 0) setText($('sessionMapProgress'), `Resuming at page ${page} of ${activeBookPageCount}`);
  StudyNav.paintDock();
}

function studyRetryLine() {
  let line = $('studyRetry');
  if (line) return line;
  line = document.createElement('div');
  line.id = 'studyRetry';
  line.className = 'study-retry';
  line.setAttribute('role', 'alert');
  const text = document.createElement('span');
  text.className = 'study-retry-text';
  const retry = document.createElement('button');
  retry.type = 'button';
  retry.className = 'btn primary';
  retry.textContent = 'Retry';
  retry.addEventListener('click', () => retryStudy());
  const dismiss = document.createElement('button');
  dismiss.type = 'button';
  dismiss.className = 'btn ghost';
  dismiss.textContent = '✕';
  dismiss.setAttribute('aria-label', 'Dismiss');
  dismiss.addEventListener('click', () => line.classList.remove('show'));
  line.append(text, retry, dismiss);
  document.body.append(line);
  return line;
}

function studyFailed(message) {
  const startPage = Number(studyPending?.page) || 0;
  studyFailure = { book: activeStudyBook, message: String(message ?? '') };
  studyPending = null;
  clearInterval(studyTicker);
  studyTicker = null;
  hideActivity();
  const line = studyRetryLine();
  line.querySelector('.study-retry-text').textContent = String(message ?? '');
  line.classList.add('show');
  $('bookMeta').textContent = 'Narration didn’t start · tap Retry';
  $('statePill').textContent = 'NEEDS RETRY';
  setStatus('Needs attention');
  showFailedStartPlace(startPage);
  // The Retry line goes where the reader or the library shows it.
  placeReaderStatus();
}

// The reader shown while its book's study is in error: the failure and its Retry show again, for
// Play and the talk key wait for that Retry.
function showStudyFailureAgain() {
  if (!isErrorState(currentState) || activeStudyBook === null) return;
  const known = studyFailure && sameBook(studyFailure.book, activeStudyBook) ? studyFailure.message : '';
  const line = studyRetryLine();
  setText(line.querySelector('.study-retry-text'), known || 'Narration couldn’t start.');
  line.classList.add('show');
  setText($('bookMeta'), 'Narration didn’t start · tap Retry');
  setText($('statePill'), 'NEEDS RETRY');
  placeReaderStatus();
}

// A start that failed before a sentence of its book was heard leaves the reader on that book's
// start page, not on whatever the book studied before it last showed.
function showFailedStartPlace(startPage) {
  const book = activeStudyBook;
  if (book === null || activePage > 0 || !sameBook(lastStudyArgs?.book, book)) return;
  const page = startPage || Number(lastStudyArgs.startPage) || 1;
  // The place is taken at once; the page's text is drawn when it has come.
  const drawn = updateVisualStudy(book, page, '', null);
  renderProgressTicks(page);
  paintBookProgress(book);
  renderNotes();
  Promise.resolve(drawn).catch((err) => console.warn('Could not show the start page:', err));
}

async function retryStudy() {
  $('studyRetry')?.classList.remove('show');
  if (!lastStudyArgs) return;
  if (tutorSessionRefreshable()) {
    let refreshed = false;
    try {
      refreshed = Boolean(await refreshTutorSession(true));
    } catch (err) {
      refreshed = false;
    }
    if (!refreshed) {
      studyFailed('Your session could not be refreshed. Please sign in again and retry.');
      return;
    }
  }
  currentBook = lastStudyArgs.book;
  chosenMode = activeStudyMode;
  await startStudy(lastStudyArgs.startPage, lastStudyArgs.endPage, { skipStoryChooser: true });
}

// ---- The style chooser -----------------------------------------------------------------------

function buildModes(container) {
  if (!container) return;
  const fromZero = $('modeFromZero');
  const book = knownBook();
  if (fromZero && book !== null) fromZero.checked = Boolean(studyPlanFor(book).fromZero);
  const buttons = modeData.map((mode) => {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = mode.key === 'plain' ? 'mode-choice wide' : 'mode-choice';
    button.dataset.mode = mode.key;
    const mark = document.createElement('span');
    mark.className = 'mi';
    mark.append(spriteIcon(modeIconFor(mode.key)));
    const label = document.createElement('strong');
    label.textContent = mode.label;
    const desc = document.createElement('small');
    desc.textContent = mode.desc;
    button.append(mark, label, desc);
    button.addEventListener('click', () => chooseMode(mode.key, activePage || null));
    return button;
  });
  container.replaceChildren(...buttons);
}

// Applies a style to the current book and starts narration with it. A choice that is no longer
// the latest stops before its next command. Resolves false when it stopped or failed.
async function chooseMode(id, startPage) {
  const seq = ++modeSelectionSeq;
  const page = startPage || activePage || 1;
  chosenMode = id;
  activeStudyMode = id;
  const book = knownBook();
  try {
    if (book !== null) {
      if (String(id).includes('story')) letStoryMusicStart(book, id);
      writeStored(accountDataKey(`quillstead.ui-mode.${book}`), id);
      await invoke('set_book_study_mode', { bookId: book, mode: id, startPage: page });
      if (seq !== modeSelectionSeq) return false;
      const row = libraryRow(book);
      if (row) row.mode = id;
    }
    requestCloudUpload();
    pfClearCache();

    const label = modeLabelOf(id) || 'your study';
    showActivity(`Getting ${label.toLowerCase()} ready…`);
    $('statePill').textContent = 'GENERATING';
    setStatus('Preparing narration', true);
    hideSheet();
    hideEl($('modeCard'));
    hideEl($('modeOverlay'));
    $('bookMeta').textContent = `${label} · preparing narration`;
    $('liveCategory').textContent = label;
    updateModeNote();

    if (book !== null && styleRequestBook === book) {
      styleRequestBook = null;
      animateBookIntoReader(book, lastStudyArgs?.startPage ?? null, lastStudyArgs?.endPage ?? null);
    }
    showReader();
    studyStart(startShownFor(book, startPage), libraryRow(activeStudyBook ?? currentBook)?.title ?? null, false);
    renderNotes();

    if (seq !== modeSelectionSeq) return false;
    await invoke('choose_mode', { mode: id, startPage: startPage || (activePage > 1 ? activePage : null) });
    return true;
  } catch (err) {
    hideActivity();
    studyFailed(`Could not start this style: ${errorText(err)}`);
    return false;
  }
}

// The page a style's start names. A runtime awaiting the style keeps its own place unless given a
// page from 2 on: a resumed book's saved place (else the first lesson, which it finds itself).
function startShownFor(book, startPage) {
  const given = Number(startPage) || 0;
  if (given > 1 || currentState !== 'AwaitingMode') return given || activePage || null;
  const saved = Number(bookPlaces.get(String(book))) || 0;
  return saved > 1 ? saved : null;
}

// "Not now" on the style sheet.
function closeMode() {
  const pending = pendingStoryStart;
  hideSheet();
  hideEl($('modeOverlay'));
  hideActivity();
  if (pending) {
    if (pending.pausedPrevious) invoke('resume').catch(() => {});
    pendingStoryStart = null;
    setStatus('Ready', true);
    return;
  }
  hideEl($('modeCard'));
  if (activeStudyBook === null) setStatus('Choose a style', true);
}

// ---- Voice -----------------------------------------------------------------------------------

async function changeVoice() {
  const select = $('voiceSelect');
  const voice = select.value;
  const name = select.selectedOptions[0]?.textContent ?? voice;
  buildVoiceGrid();
  try {
    await invoke('set_voice', { voice });
    writeStored(accountDataKey('quillstead.cloud.voice'), voice);
    requestCloudUpload();
    toast(`Voice changed to ${name}.`);
  } catch (err) {
    toast(errorText(err));
  }
}

async function previewVoice() {
  try {
    await invoke('preview_voice');
  } catch (err) {
    toast(errorText(err));
  }
}
