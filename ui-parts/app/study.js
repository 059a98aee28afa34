// The study session view and hold-to-talk. For now: its state, the key names, the word rule and
// the key-idea reader, the talk-control test, the watch of a study start with its Retry line, and
// first versions of the reader calls the runtime event dispatcher makes. The study view replaces
// the first versions.

let studyPending = null; // {page, at, title, cachedPlayback}
let lastStudyArgs = null; // {book, startPage, endPage}
let requestedLibraryMode = null;
let pendingStoryStart = null;
let selectedStoryAfterAnalysis = null; // {bookId, mode}
let modeSelectionSeq = 0;
let visualLastAnchor = null;
let pressed = false;
let holdPointerId = null;
let holdStartPromise = null;
let holdReleasing = false;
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

// ---- Words and key ideas ---------------------------------------------------------------------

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
  const words = String(text ?? '').toLowerCase().match(/[\p{L}\p{N}\p{M}]+/gu) || [];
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

// The key ideas of a saved overview: the lines after a line "Key ideas", bullets stripped.
function savedIdeas(overview) {
  const lines = String(overview ?? '').split(/\r?\n/);
  const at = lines.findIndex((line) => /^\W*key ideas\W*$/i.test(line.trim()));
  if (at < 0) return [];
  return lines
    .slice(at + 1)
    .map((line) => line.trim().replace(/^([-*•·]|\d+[.)])\s*/, '').trim())
    .filter(Boolean);
}

// ---- Talk control ----------------------------------------------------------------------------

function canAskQuestion() {
  if (['Narrating', 'Answering', 'Paused(Narration)'].includes(currentState)) return true;
  return currentState === 'Idle' && activeStudyBook !== null && activePage > 0;
}

// The look of the talk controls: "listening", "thinking", or idle for anything else.
function setTalkButtonState(look) {
  const value = look === 'listening' || look === 'thinking' ? look : 'idle';
  $('talkButton').dataset.look = value;
}
window.setTalkButtonState = setTalkButtonState;

// ---- The reader's first versions -------------------------------------------------------------

function renderVisualQuestion() {}

// Moves the reader to a narrated sentence: the active position, the concept-map snapshot and the
// "Now studying" button.
function updateVisualStudy(bookId, page, sentence, sentenceIndex) {
  visualRevision += 1;
  activeStudyBook = bookId;
  activePage = Number(page) || 0;
  activeSentence = String(sentence ?? '');
  activeSentenceIndex = sentenceIndex ?? null;
  if (activeSentence) saveLiveVisualChart(bookId, activePage, activeSentence, activeSentenceIndex);
  renderVisualQuestion();
  const button = $('visualButton');
  button.disabled = false;
  showEl(button);
  button.classList.add('has-active-study');
}

async function startStudy() {
  return false;
}

async function chooseMode() {
  return false;
}

// ---- Watching a study start ------------------------------------------------------------------

let studyTicker = null;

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
}

async function retryStudy() {
  $('studyRetry')?.classList.remove('show');
  if (!lastStudyArgs) return;
  if (typeof window.refreshTutorSession === 'function' && signedInSession() && runtimeReady) {
    if (!(await window.refreshTutorSession(true))) {
      studyFailed('Your session could not be refreshed. Please sign in again and retry.');
      return;
    }
  }
  currentBook = lastStudyArgs.book;
  chosenMode = activeStudyMode;
  await startStudy(lastStudyArgs.startPage, lastStudyArgs.endPage, { skipStoryChooser: true });
}
