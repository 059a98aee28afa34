// The runtime event dispatcher. Each poll hands the runtime's queued events, in order, to
// `showEvent`, which passes each one through a chain of handlers and ends in the base reactions
// below. The concept-map snapshot of each narrated sentence is taken here as well.

// ---- The chain -------------------------------------------------------------------------------
// The layers of the chain, outermost first. A script registers its handler at its layer with
// `onRuntimeEvent(layer, handler)`; `handler(event, next)` calls `next()` to pass the event inwards
// (and may work after it returns), or consumes the event by not calling it. A handler that throws
// is logged and skipped: the event goes on inwards as if it had passed.
const runtimeEventLayers = ['navigation', 'diagrams', 'interview', 'chapter-checks', 'state-words', 'quiz', 'base'];
const runtimeEventHandlers = new Map(runtimeEventLayers.map((layer) => [layer, []]));
let runtimeEventChain = [];

function onRuntimeEvent(layer, handler) {
  if (!runtimeEventHandlers.has(layer)) throw new Error(`No runtime event layer named ${layer}`);
  if (typeof handler !== 'function') throw new Error(`The ${layer} handler is not a function`);
  runtimeEventHandlers.get(layer).push(handler);
  runtimeEventChain = runtimeEventLayers.flatMap((name) => runtimeEventHandlers.get(name).map((fn) => ({ layer: name, fn })));
}

function passInwards(event, at) {
  const link = runtimeEventChain[at];
  if (!link) return;
  let passed = false;
  const next = () => {
    if (passed) return;
    passed = true;
    passInwards(event, at + 1);
  };
  try {
    link.fn(event, next);
  } catch (err) {
    dbg(`The ${link.layer} handler failed on a runtime event: ${stackOf(err)}`);
    next();
  }
}

// The 22 kinds the runtime sends. Each event is an object with exactly one of them as its key, or
// the bare text "QuizListening".
const runtimeEventKinds = new Set([
  'ChooseMode', 'TranscriptPartial', 'TranscriptFinal', 'QuizTranscript', 'QuizListening', 'KnowledgeCheck',
  'ExerciseOffer', 'ExerciseChoice', 'QuizSpeechFinished', 'QuizSpeechFailed', 'QuizInputError', 'Progress',
  'PageSentenceStarted', 'AnswerChunk', 'Diagram', 'PageDone', 'StoryFinished', 'NavCommand', 'SaveSpokenNote',
  'Notice', 'Error', 'State',
]);

// The kind of a runtime event, or null for anything that is not one.
function runtimeEventKind(event) {
  if (event === 'QuizListening') return 'QuizListening';
  if (event === null || typeof event !== 'object' || Array.isArray(event)) return null;
  const keys = Object.keys(event);
  return keys.length === 1 && runtimeEventKinds.has(keys[0]) ? keys[0] : null;
}

function describeEvent(event) {
  try {
    return JSON.stringify(event) ?? String(event);
  } catch (err) {
    return String(event);
  }
}

function showEvent(event) {
  if (runtimeEventKind(event) === null) {
    dbg(`Skipped a runtime event the page does not know: ${describeEvent(event).slice(0, 200)}`);
    return;
  }
  passInwards(event, 0);
}

// ---- Base reactions --------------------------------------------------------------------------

const textOf = (value) => (value === null || value === undefined ? '' : String(value));
const isPausedState = (s) => textOf(s).startsWith('Paused');
const isErrorState = (s) => textOf(s).startsWith('Error');
const sectionLabelAt = (page, book = activeStudyBook) => {
  const section = smallestSection(sectionsOfBook(book), page);
  return section ? sectionLabel(section) : '';
};

// The book whose style the runtime asked for; a style chosen for it flies the book into the reader.
let styleRequestBook = null;
// The book whose chooser enters with its animation.
let chooserEntranceBook = null;
let lastSessionRefreshAt = -Infinity;

function baseShowEvent(event) {
  followStudiedBook();
  for (const [name, handler] of [['notes panel', notesOnEvent], ['mini player', playerOnEvent]]) {
    try {
      handler(event);
    } catch (err) {
      console.warn(`The ${name} could not take a runtime event:`, err);
    }
  }
  const kind = runtimeEventKind(event);
  const value = kind === 'QuizListening' ? null : event[kind];
  const reaction = baseReactions[kind];
  if (reaction) reaction(value ?? {});
}

function showQuestionTarget(on) {
  $('visualGenerated').querySelector('.is-current')?.classList.toggle('is-question-target', on);
  $('visualSource').querySelector('[data-visual-anchor="true"]')?.classList.toggle('is-question-target', on);
}

function showTranscript(value, emptyText) {
  const text = textOf(value.text).trim();
  $('transcript').textContent = text || emptyText;
  if (!text) return;
  visualQuestionText = text;
  visualAnswerText = '';
  visualQuestionFocus = activeSentenceIndex !== null;
  renderVisualQuestion();
  showQuestionTarget(visualQuestionFocus);
}

async function chooseModeAfterAnalysis(value) {
  const bookId = value.book_id;
  currentBook = bookId;
  activeStudyBook = bookId;
  followStudiedBook();
  $('bookTitle').textContent = textOf(value.title);
  chosenMode = null;
  activeStudyMode = null;
  activePage = 0;
  activeSentence = '';
  activeSentenceIndex = null;
  visualQuestionText = '';
  visualAnswerText = '';
  renderVisualQuestion();
  if (selectedStoryAfterAnalysis && selectedStoryAfterAnalysis.bookId === bookId) {
    const mode = selectedStoryAfterAnalysis.mode;
    selectedStoryAfterAnalysis = null;
    showReader();
    chooseMode(mode, null);
    return;
  }
  styleRequestBook = bookId;
  chooserEntranceBook = bookId;
  const button = $('visualButton');
  button.disabled = false;
  showEl(button);
  button.classList.add('has-active-study');
  hideActivity();
  $('visualHeading').textContent = textOf(value.title);
  $('visualOverview').textContent = 'Loading the full-document summary and key ideas…';
  $('bookMeta').textContent = 'Analysis complete · choose a study style to begin';
  showReader();
  renderModeBook(bookId);
  showEl($('modeOverlay'));
  hideEl($('modeCard'));
  setStatus('Analysis complete', true);
  await loadRecent();
  const row = recentBooksCache.find((b) => b && b.id === bookId);
  if (row && row.overview) $('visualOverview').textContent = textOf(row.overview);
}

function markSessionMap(page) {
  for (const item of $('sessionMapItems').querySelectorAll('.session-map-item')) {
    const inside = page >= Number(item.dataset.start) && page <= Number(item.dataset.end);
    item.classList.toggle('active', inside);
    if (inside) setText($('sessionMapProgress'), `Page ${page} of ${activeBookPageCount}`);
  }
}

// The book whose narrated line the caption strip shows. The strip holds one book's line, question
// and answer: another book studied starts with it blank, as the page first showed it, and the line
// of that book's own first sentence stays.
let captionBook = null;
let captionPage = 0;
studiedBookTurns.push((away, next) => {
  if (bookKey(away) === null) return;
  if (bookKey(captionBook) !== bookKey(next)) {
    captionBook = null;
    captionPage = 0;
    setText($('pageNumber'), '—');
    setText($('sentenceLabel'), 'Your narration will appear here.');
  }
  clearCaptionQa();
});

function clearCaptionQa() {
  setText($('transcript'), '');
  hideEl($('spokenAnswer'));
  $('answerLog').replaceChildren();
}

// The caption strip's page. Its question and answer were asked on the page it showed: narration come
// to another page of the book leaves them behind, unless the learner is asking or hearing the
// answer just now.
function showCaptionPage(book, page) {
  // A page of another book drawn before the page follows the turn to it: the strip is that book's
  // from here on, without the line, question and answer of the book before.
  if (bookKey(book) !== null && bookKey(captionBook) !== bookKey(book)) {
    if (bookKey(captionBook) !== null) {
      setText($('sentenceLabel'), 'Your narration will appear here.');
      clearCaptionQa();
    }
    captionBook = book;
    captionPage = 0;
  }
  const moved = captionPage > 0 && page !== captionPage && bookKey(captionBook) === bookKey(book);
  captionPage = page;
  setText($('pageNumber'), page > 0 ? String(page).padStart(2, '0') : '—');
  if (moved && !['Listening', 'Ducked', 'Answering'].includes(String(currentState))) clearCaptionQa();
}

// Past the end of the range a study started with, the runtime narrates on to the end of the book
// as if that had been the range: so does the study's range, which the style sheet's quiz covers.
function followStudyRange(book, page) {
  const range = readUi.range;
  if (!range || !sameBook(range.book, book) || !(page > Number(range.e))) return;
  readUi.range = { book: range.book, s: Number(range.e) + 1, e: Math.max(page, pageCountOf(book) || 0) };
}

function sentenceStarted(value) {
  const book = value.book;
  const page = Number(value.page) || 0;
  followStudyRange(book, page);
  const index = value.sentence_index ?? null;
  const text = textOf(value.text);
  if (book === activeStudyBook && page === activePage && index === activeSentenceIndex && text === activeSentence) return;
  // A sentence of the lesson a start at another page left behind, come with a later poll: the start
  // still waits for its own first sentence.
  const left = studyPending?.leftLesson;
  if (left && studyPending.page && sameBook(left.book, book) && page === left.page && page !== Number(studyPending.page)) return;
  if (studyPending) {
    metadataRefreshedBooks.add(book);
    studyDone();
  } else if (!metadataRefreshedBooks.has(book)) {
    metadataRefreshedBooks.add(book);
    refreshBookTitleLine(book);
  }
  // The page its lesson's sentences last came to, until the reader has matched this one.
  const shownPage = spokenPage(book, page, index);
  showCaptionPage(book, shownPage);
  setText($('sentenceLabel'), text || `Sentence ${(Number(index) || 0) + 1}`);
  captionBook = book;
  // The style note below puts its own label there when it has one: written once, not twice.
  setText($('liveCategory'), modeLabel(activeStudyMode) || modeLabelOf(activeStudyMode) || 'NARRATION');
  const label = sectionLabelAt(page);
  setText($('liveSection'), label ? `· ${label}` : '');
  renderProgressTicks(shownPage);
  updateModeNote();
  visualQuestionFocus = false;
  updateVisualStudy(book, page, text, index);
  if (pagesUi.browsing) showJumpPill();
  if (pagePreparing || backgroundPrefetch) updateActivityBadge(lastActivityPhase, true);
  if (Number(index) === 0 && sectionsOfBook(book).length === 0) Promise.resolve(loadSessionMap(book)).catch(() => {});
  // The reader may have matched the sentence to another page of its lesson since.
  markSessionMap(spokenPage(book, page, index));
  if (!visualOpen) Promise.resolve(followContinuePlace(book)).catch(() => {});
}

function answerChunk(value) {
  const chunk = textOf(value);
  const panel = $('spokenAnswer');
  const log = $('answerLog');
  if (!isShown(panel)) {
    showEl(panel);
    log.replaceChildren();
    const label = sectionLabelAt(activePage);
    $('answerCategory').textContent = label ? `ANSWER · ${label}` : 'TUTOR ANSWER · STUDY MATERIAL';
  }
  const paragraph = document.createElement('p');
  paragraph.textContent = chunk;
  log.append(paragraph);
  // To its end, but a part taller than the log is read from its first line.
  const start = paragraph.getBoundingClientRect().top - log.getBoundingClientRect().top + log.scrollTop;
  log.scrollTop = paragraph.offsetHeight > log.clientHeight ? start : log.scrollHeight;
  const begun = !visualAnswerText;
  visualAnswerText = visualAnswerText ? `${visualAnswerText} ${chunk}` : chunk;
  setTalkButtonState('idle');
  renderVisualQuestion();
  answerIntoView(begun);
}

function progress(value) {
  const phase = textOf(value.phase);
  const active = value.active === true;
  if (isPausedState(currentState) && active) return;
  if (phase === 'Study preparation paused') {
    pagePreparing = false;
    backgroundPrefetch = false;
  } else if (phase === 'Background preparation complete') {
    backgroundPrefetch = false;
  } else if (phase.includes('while you listen')) {
    backgroundPrefetch = active;
  } else {
    pagePreparing = active;
  }
  const busy = pagePreparing || backgroundPrefetch;
  if (active) {
    $('activityText').textContent = phase;
    $('activityProgress').setAttribute('aria-valuetext', phase);
  }
  showEl($('activityProgress'), busy);
  updateActivityBadge(phase, busy);
}

// A start fails with the error less its closing "Tap Retry" sentence.
const withoutRetryHint = (text) => text.replace(/\s*Tap Retry to try again\.?\s*$/i, '');

// A chat service's refusal as the back end passes it on, "LLM HTTP {status}: {body}" with the body
// cut at 300 characters, in words: the status, and the service's own message when its body has one.
function readableServiceError(text) {
  return String(text ?? '').replace(/LLM HTTP (\d+): ([\s\S]*)$/, (_, status, body, at) => {
    const said = serviceMessage(body);
    return `${at ? 'the' : 'The'} chat service answered with an error (HTTP ${status})${said ? `: ${said.replace(/[\s.]+$/, '')}.` : '.'}`;
  });
}

// The message of an error body: the "message" of its JSON (whole or cut short), else a short plain
// text; nothing for markup or JSON without one.
function serviceMessage(body) {
  const raw = String(body ?? '').trim();
  try {
    const value = JSON.parse(raw);
    const said = value?.error?.message ?? value?.message ?? (typeof value?.error === 'string' ? value.error : '');
    return typeof said === 'string' ? said.trim() : '';
  } catch (err) {
    // not whole JSON
  }
  const field = /"message"\s*:\s*"((?:[^"\\]|\\.)*)"/.exec(raw);
  if (field) {
    try {
      return String(JSON.parse(`"${field[1]}"`)).trim();
    } catch (err) {
      return field[1].trim();
    }
  }
  return /^[{[<]/.test(raw) ? '' : raw;
}

function runtimeError(value) {
  const text = readableServiceError(textOf(value));
  const failOrToast = () => {
    if (studyPending || /Tap Retry/.test(text)) studyFailed(withoutRetryHint(text));
    else toast(text);
  };
  const now = Date.now();
  if (/HTTP 401|session expired/i.test(text) && now - lastSessionRefreshAt >= 15000) {
    lastSessionRefreshAt = now;
    Promise.resolve(refreshTutorSession(true))
      .then((ok) => {
        if (ok && lastStudyArgs) retryStudy();
        else failOrToast();
      })
      .catch(() => failOrToast());
    return;
  }
  failOrToast();
  setStatus('Needs attention');
}

const pausableStates = ['Narrating', 'Resuming', 'Ducked', 'Listening', 'Answering', 'Generating', 'Analysing'];
const playbackStates = ['Narrating', 'Resuming', 'Ducked', 'Listening', 'Answering', 'Paused(Narration)'];
const studyShownStates = ['AwaitingMode', 'Generating', 'Narrating', 'Resuming', 'Paused(Narration)'];

// The state pill's words where the state's own name would read oddly.
// A lesson being narrated, paused or taking a question, or its next part being prepared.
const narrationUnderWay = (s) => playbackStates.includes(s) || s === 'Generating';
const STATE_WORDS = { 'Paused(Narration)': 'PAUSED', Ducked: 'LISTENING', Resuming: 'RESUMING', AwaitingMode: 'READY' };

function activityLabel(s) {
  if (studyPending && (s === 'Generating' || s === 'Loading')) return '';
  if (s === 'Loading') return 'Opening your document…';
  if (s === 'Analysing') {
    const pages = activeBookPageCount > 0 ? plural(activeBookPageCount, 'page') : 'all pages';
    const seconds = Math.max(0, Math.floor((Date.now() - analysisStartedAt) / 1000));
    return seconds < 20
      ? `Reading ${pages} and building the summary and key ideas · ${seconds}s`
      : `Still analyzing ${pages} · ${seconds}s. Narration starts after analysis and style selection.`;
  }
  if (s === 'Generating') return studyPending?.page ? `Getting page ${studyPending.page} ready…` : 'Getting the next part ready…';
  if (s === 'Answering') return 'Preparing your answer…';
  return '';
}

function stateChanged(value) {
  const s = textOf(value);
  const p = currentState;
  const entered = s !== p;
  currentState = s;
  if (isPausedState(s) && !isPausedState(p)) {
    pushLastActiveNow();
    queueCloudSync();
    // The runtime keeps the place as it pauses: the card shows that place.
    renderContinue();
  }

  if (pagesUi.browsing) showJumpPill();
  updateStoryMusic();

  // The runtime reports its state on every tick: the reader's attributes are written only when they
  // change, since each write wakes the reader's observers (overlay geometry, ribbons, strip).
  const reader = $('visualOverlay');
  const shownState = s.replace(/\(.*$/, '');
  if (reader.dataset.state !== shownState) reader.dataset.state = shownState;
  reader.classList.toggle('answering', s === 'Answering');
  if (s === 'Narrating') {
    // The runtime reports its state on every tick: only entering Narrating restarts the calm timer,
    // or the reader would never turn calm.
    if (entered) scheduleCalm();
    if (studyPending && Date.now() - studyPending.at > 2000) studyDone();
  } else {
    reader.classList.toggle('calm', false);
  }

  const askable = canAskQuestion() || s === 'Listening' || s === 'Ducked';
  setDisabled($('talkButton'), !askable);
  setDisabled($('visualInterruptButton'), !askable);
  // The play control that has the focus and goes out with this state hands it on (to the other
  // one, else to the reader) rather than dropping it, ringed if the learner is at the keys.
  const heldPlay = [$('pauseButton'), $('resumeButton')].find((button) => button === document.activeElement);
  setDisabled($('pauseButton'), !pausableStates.includes(s));
  // While the runtime waits for a style, Play opens the style sheet.
  setDisabled($('resumeButton'), !isPausedState(s) && s !== 'AwaitingMode');
  if (heldPlay?.disabled && focusReader()) ringIfByKey(document.activeElement);
  const playback = $('visualPlaybackButton');
  setDisabled(playback, !playbackStates.includes(s));
  setText(playback, s === 'Paused(Narration)' ? 'Resume here' : 'Stop narration');
  if (entered) showFollowState();

  if (activeStudyBook !== null && studyShownStates.includes(s)) {
    const button = $('visualButton');
    setDisabled(button, false);
    showEl(button);
    button.classList.toggle('has-active-study', true);
  }
  if (s === 'Analysing' && p !== 'Analysing') analysisStartedAt = Date.now();
  // A start the runtime took up and then came to rest from (a book already heard to its end, or
  // paused at once at an exercise offer) is over: its "Starting" and "Resuming" texts give way to
  // the book's own line and the state at rest below.
  if (studyPending && entered && ['Loading', 'Generating', 'Resuming', 'Narrating'].includes(s)) studyPending.taken = true;
  if (studyPending?.taken && entered && (s === 'Idle' || isPausedState(s))) studyDone();
  // The open book's place and resume button, drawn while it played, name where it came to rest.
  if (entered && (s === 'Idle' || (isPausedState(s) && !isPausedState(p)))) refreshOpenBookPlace(activeStudyBook);
  if (entered && s === 'Idle') followRestingPlace(activeStudyBook).catch((err) => console.warn('Could not show where narration stopped:', err));

  setText($('statePill'), studyPending && ['Generating', 'Loading', 'Idle'].includes(s) ? 'STARTING' : STATE_WORDS[s] || (isErrorState(s) ? 'NEEDS RETRY' : s.toUpperCase()));

  const listening = s === 'Listening' || s === 'Ducked';
  if (!listening) holdLetGo = false;
  if (listening) {
    // Let go already: the runtime still listens until the release reaches it and its last words
    // are heard, the button thinks.
    if (!holdReleasing && !holdLetGo) setTalkButtonState('listening');
  } else if (s === 'Answering') setTalkButtonState(visualAnswerText ? 'idle' : 'thinking');
  else if (!(pressed || fallbackKeyHeld) && !interviewSession) setTalkButtonState('idle');

  // A preparation that failed prepares nothing any more: its page no longer counts as being prepared
  // (the notes panel and the badge follow that flag).
  if (isErrorState(s)) pagePreparing = false;

  // A turn that ends without an answer was a command the runtime carried out (or a question nobody
  // answered): its words leave the question card instead of waiting there for an explanation.
  if (visualQuestionText && !visualAnswerText && !listening && s !== 'Answering') {
    visualQuestionText = '';
    visualQuestionFocus = false;
    renderVisualQuestion();
    showQuestionTarget(false);
  }

  const label = activityLabel(s);
  if (label) {
    showActivity(label);
    updateActivityBadge(label, true);
  } else if (studyPending && (s === 'Generating' || s === 'Loading')) {
    // The watch of the pending start writes the badge; the runtime reports its state on every
    // tick, and hiding the badge here would blank the watch's text between its seconds.
  } else if (!pagePreparing && !backgroundPrefetch) {
    hideActivity();
    updateActivityBadge('', false);
  }

  if (s === 'Narrating') {
    setStatus('Narrating', true);
    // Narration plays: whatever start failed before, its Retry line is answered. On every tick, so
    // the class is written only when it is set.
    $('studyRetry')?.classList.toggle('show', false);
  }
  else if (s === 'Answering') {
    setStatus('Answering', true);
    showEl($('spokenAnswer'));
    // Only on entering: the answer's chunks arrive while the state stays Answering.
    if (entered) $('answerLog').replaceChildren();
  } else if (s === 'Generating') setStatus(studyPending ? 'Starting' : 'Preparing narration', true);
  else if (s === 'Analysing') setStatus('Analyzing', true);
  else if (s === 'AwaitingMode') setStatus('Analysis complete', true);
  // The runtime at rest reads as it did at the start; only on arriving there, since the runtime
  // reports Idle on every tick while other texts (an import, the style chooser) are showing.
  else if (s === 'Idle' && entered && !studyPending) setStatus('Ready', true);
  // Only on arriving there: the state a failed start left is reported on every tick until a new
  // start (a Retry) moves the runtime, and that start is not a failure.
  else if (isErrorState(s) && entered && studyPending) studyFailed('Narration couldn’t start.');
  else if (isPausedState(s)) {
    pagePreparing = false;
    backgroundPrefetch = false;
    hideActivity();
    updateActivityBadge('', false);
    setStatus('Paused', true);
  }
}

// A place the runtime moved on from the page narrated without a sentence to say there (onto a
// covered page of printed exercises, the book's end when it is the last page) is where the reader
// stands once narration comes to rest: its page, foot and page box.
async function followRestingPlace(bookId) {
  const narrated = Number(activePage) || 0;
  if (bookId === null || !narrated) return;
  const place = await invoke('book_progress', { bookId });
  const page = Number(place?.page) || 0;
  if (!sameBook(bookId, activeStudyBook) || currentState !== 'Idle' || activePage !== narrated || page <= narrated) return;
  if (!pagesUi.browsing) await updateVisualStudy(bookId, page, '', null);
  renderProgressTicks(page);
  StudyNav.paintDock();
}

const baseReactions = {
  ChooseMode: (value) => {
    chooseModeAfterAnalysis(value).catch((err) => console.warn('The style chooser could not open:', err));
  },
  TranscriptPartial: (value) => showTranscript(value, 'Listening…'),
  TranscriptFinal: (value) => showTranscript(value, 'No speech was recognized. Check your microphone and try again.'),
  StoryFinished: (value) => {
    if (value.book !== activeStudyBook) return;
    if (!pagesUi.browsing) updateVisualStudy(value.book, value.page, '', null);
    renderProgressTicks(value.page);
  },
  PageSentenceStarted: sentenceStarted,
  AnswerChunk: answerChunk,
  Progress: progress,
  // News of the study going on behind another book's page would read as that book's.
  Notice: (value) => {
    const book = studiedBook() ?? null;
    if (book === null || inFrontOrNone(book)) toast(textOf(value), book);
  },
  Error: runtimeError,
  State: stateChanged,
};

onRuntimeEvent('base', (event) => baseShowEvent(event));

// ---- The title line --------------------------------------------------------------------------

async function refreshBookTitleLine(bookId) {
  try {
    const books = await invoke('recent_books');
    recentBooksCache = Array.isArray(books) ? books : [];
    const row = recentBooksCache.find((b) => b && b.id === bookId);
    if (!row || bookId !== activeStudyBook) return;
    $('bookTitle').textContent = textOf(row.title);
    // A book without a subject has no first part: only the parts present are joined.
    $('bookMeta').textContent = [textOf(row.category).trim(), plural(textOf(row.page_count), 'page'), modeLabelOf(activeStudyMode) || 'Study session']
      .filter(Boolean).join(' · ');
    await loadRecent();
  } catch (err) {
    console.warn('Could not refresh the title line:', err);
  }
}

// ---- Concept-map snapshots -------------------------------------------------------------------

const visualChartKey = (bookId) => accountDataKey(`quillstead.visual-charts.${bookId}`);

function readVisualChartHistory(bookId) {
  try {
    const list = JSON.parse(readStored(visualChartKey(bookId)));
    return Array.isArray(list) ? list : [];
  } catch (err) {
    return [];
  }
}

// First versions; the notes page replaces both and draws the history.
function saveVisualChart(bookId, page, sentenceIndex, title, terms) {
  if (bookId === null || bookId === undefined || (!title && !(terms && terms.length))) return;
  const id = sentenceIndex === null || sentenceIndex === undefined ? terms.join('-') : `${page}:${sentenceIndex}`;
  const history = readVisualChartHistory(bookId).filter((chart) => chart && chart.id !== id);
  history.push({ id, page, title, terms, savedAt: new Date().toISOString() });
  writeStored(visualChartKey(bookId), JSON.stringify(history.slice(-100)));
  renderVisualChartHistory(bookId);
}
function renderVisualChartHistory() {}

function saveLiveVisualChart(bookId, page, sentence, sentenceIndex) {
  const words = visualWords(sentence);
  const sentenceSet = new Set(words);
  const row = recentBooksCache.find((b) => b && b.id === bookId);
  let best = null;
  let bestScore = 0;
  for (const idea of savedIdeas(row?.overview)) {
    const ideaSet = new Set(visualWords(idea));
    let shared = 0;
    for (const word of ideaSet) if (sentenceSet.has(word)) shared += 1;
    const union = new Set([...ideaSet, ...sentenceSet]).size;
    const score = shared / Math.max(1, union);
    if (score > bestScore) {
      best = idea;
      bestScore = score;
    }
  }
  const title = best || sectionLabelAt(page, bookId) || String(sentence ?? '');
  const terms = [...new Set(best ? visualWords(best) : words)].slice(0, 5);
  saveVisualChart(bookId, page, sentenceIndex, title, terms);
}
