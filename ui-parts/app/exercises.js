// Printed exercises and chapter checks: the exercise sheet on the right page for a shown page that
// holds (or continues) a book's numbered exercises, answers by voice or typing checked by the
// tutor, the guided run that asks every question aloud, the repair of question numbers the page
// text left at the end of the previous passage, and the chapter-end offer and knowledge check.
// Printed questions, answers and tutor replies are set as text, never as markup.

let exerciseVoiceCapture = null;
let guidedExercise = null;
let chapterExerciseNext = null;
let exerciseRevision = 0;
let exerciseGuidedCarry = null;

const exerciseHeadingRe = /\b(?:exercises?|review questions|practice questions)\s*:?\s*(?=1[.)])/i;
const exerciseMarkerRe = /(^|\s)(\d{1,3})[.)]\s+(?=\S)/g;
const exerciseChapterStartRe = /^\s*(?:chapter|unit)\s+\S/i;
const exerciseTrailingMarkerRe = /(^|\s)(\d{1,3}[.)])\s*$/;

// The right page's notes tab the sheet lives in.
function exerciseNotesTab() {
  return $('mapPane');
}

function exerciseHost() {
  let host = $('pageExercises');
  if (host) return host;
  const tab = exerciseNotesTab();
  if (!tab) return null;
  host = el('section', 'page-exercises hidden');
  host.id = 'pageExercises';
  host.pageKey = '';
  host.exercise = { questions: [], opened: false, unavailable: false };
  const anchor = tab.querySelector('.map-tabs');
  if (anchor) anchor.after(host);
  else tab.prepend(host);
  return host;
}

// ---- Finding the questions ---------------------------------------------------------------------

// Where the questions after a heading begin, or -1 when the text has no heading.
function exerciseHeadingEnd(text) {
  const m = exerciseHeadingRe.exec(String(text ?? ''));
  return m ? m.index + m[0].length : -1;
}

// What narration reads of a page: its text before the printed exercises, which it never reads.
function textBeforeExercises(text) {
  const source = String(text ?? '');
  const m = exerciseHeadingRe.exec(source);
  return m ? source.slice(0, m.index) : source;
}

// A page of printed exercises with nothing before their heading: narration has nothing to say there.
function exercisesAlone(text) {
  const source = String(text ?? '');
  const before = textBeforeExercises(source);
  return before.length < source.length && !before.trim();
}

// How many of a page's sentences (sourceSentences) narration reads, those before its exercises.
const sentencesRead = (text) => sourceSentences(textBeforeExercises(text)).length;

const hasQuestionMarker = (text) => new RegExp(exerciseMarkerRe.source).test(String(text ?? ''));

// The questions numbered from `first` on, in order; each runs to the next marker of any number.
function parseExerciseQuestions(text, first, page) {
  const source = String(text ?? '');
  const markers = [...source.matchAll(new RegExp(exerciseMarkerRe.source, 'g'))]
    .map((m) => ({ number: Number(m[2]), at: m.index + m[1].length, body: m.index + m[0].length }));
  const out = [];
  let expected = first;
  markers.forEach((m, i) => {
    if (m.number !== expected) return;
    const end = i + 1 < markers.length ? markers[i + 1].at : source.length;
    const question = source.slice(m.body, end).replace(/\s+/g, ' ').trim();
    if (!question) return;
    out.push({ number: String(m.number), question, page });
    expected += 1;
  });
  return out;
}

async function exercisePageText(bookId, page) {
  const [one] = await pageTexts(bookId, page, page);
  return String(one?.text ?? '');
}

// The exercise of a page: {start, questions, unavailable}, or null. `stale()` ends it early.
async function findPageExercise(bookId, page, { pageCount = 0, sections = [], stale = () => false } = {}) {
  const text = await exercisePageText(bookId, page);
  if (stale()) return null;
  let start = page;
  let startText = text;
  if (exerciseHeadingEnd(text) < 0) {
    if (!hasQuestionMarker(text)) return null;
    const section = smallestSection(sections, page);
    const first = Math.max(1, Number(section?.start_page) || 1);
    start = null;
    for (let p = page - 1; p >= first; p -= 1) {
      let t;
      try {
        t = await exercisePageText(bookId, p);
      } catch (err) {
        break;
      }
      if (stale()) return null;
      if (exerciseHeadingEnd(t) >= 0) {
        start = p;
        startText = t;
        break;
      }
      if (!hasQuestionMarker(t) || exerciseChapterStartRe.test(t)) break;
    }
    if (start === null) return null;
  }
  const questions = parseExerciseQuestions(startText.slice(exerciseHeadingEnd(startText)), 1, start);
  if (!questions.length) return null;
  const section = smallestSection(sections, start);
  const count = Number(pageCount) || 0;
  const last = count > 0 ? Math.min(count, Number(section?.end_page) || count) : page;
  let unavailable = false;
  for (let p = start + 1; p <= last; p += 1) {
    let t;
    try {
      t = p === page ? text : await exercisePageText(bookId, p);
    } catch (err) {
      unavailable = true;
      break;
    }
    if (stale()) return null;
    if (exerciseChapterStartRe.test(t)) break;
    const more = parseExerciseQuestions(t, Number(questions[questions.length - 1].number) + 1, p);
    if (!more.length) break;
    questions.push(...more);
  }
  return { start, questions, unavailable };
}

// ---- The sheet ---------------------------------------------------------------------------------

const exerciseAnswerKey = (bookId, q) => accountDataKey(`quillstead.exercise.${bookId}.${q.page}.${q.number}`);
const exercisePrompt = (q) => `${q.number}. ${q.question}`;
function exerciseBookIsFiction(bookId) {
  try {
    return bookType(bookId) === 'fiction';
  } catch (err) {
    return false;
  }
}

function clearExerciseHost(host) {
  host.classList.toggle('hidden', true);
  host.replaceChildren();
  host.exercise = { questions: [], opened: false, unavailable: false };
  exerciseNotesTab()?.classList.toggle('exercise-spread', false);
}

async function renderPageExercises() {
  const revision = ++exerciseRevision;
  const host = exerciseHost();
  if (!host) return;
  const book = activeStudyBook;
  const page = pagesUi.shown;
  if (book === null || book === undefined || !page || !visualOpen || exerciseBookIsFiction(book)) {
    host.pageKey = '';
    clearExerciseHost(host);
    return;
  }
  const key = `${book}:${page}`;
  const known = host.exercise.questions.length > 0;
  if (known && guidedExercise && sameBook(guidedExercise.bookId, book)) {
    host.pageKey = key;
    updateExerciseSpread(host, page);
    return;
  }
  if (known && host.pageKey === key) {
    updateExerciseSpread(host, page);
    return;
  }
  // The key stays while this page, where the last look found nothing, is looked at again.
  if (known || host.pageKey !== key) host.pageKey = '';
  clearExerciseHost(host);
  const stale = () => revision !== exerciseRevision || !sameBook(activeStudyBook, book) || pagesUi.shown !== page;
  let found;
  try {
    found = await findPageExercise(book, page, { pageCount: bookPageCount(book), sections: sectionsOfBook(book), stale });
  } catch (err) {
    return;
  }
  if (stale()) return;
  host.pageKey = key;
  if (!found) {
    clearExerciseHost(host);
    return;
  }
  host.exercise = { questions: found.questions, opened: false, unavailable: found.unavailable };
  const refocus = buildExerciseSheet(host, book, page);
  // Moved numbers change the passages' heights: the book lays the page out again.
  if (normalizeExerciseNumbers($('visualSource')) && bookMode()) subRepaginate();
  updateExerciseSpread(host, page);
  if (refocus && giveFocusBack(host.exercise.controls.start)) ringIfByKey(host.exercise.controls.start);
}

// The shown page's book parts when the two-page book lays it over several: {idx, parts} with each
// part's text, else null.
function exerciseSplit(page) {
  const sub = readUi.sub;
  const inBook = bookMode();
  if (!inBook || !sub || Number(sub.page) !== Number(page) || !(Number(sub.count) > 1) || !Array.isArray(sub.texts)) return null;
  return { idx: Number(sub.idx) || 0, parts: sub.texts.map((texts) => Array.from(texts || []).join('\n')) };
}

function updateExerciseSpread(host, page) {
  const questions = host.exercise.questions;
  const split = exerciseSplit(page);
  const visible = (q) => q.page === page && (!split || exerciseBestPart(q.question, split.parts) === split.idx);
  let shows = questions.some(visible);
  if (split) {
    // On a split page the sheet starts with the part that holds the heading.
    const start = split.parts.findIndex((text) => exerciseHeadingEnd(text) >= 0);
    if (start >= 0) shows = split.idx >= start;
    for (const row of host.querySelectorAll('.exercise-question')) {
      const q = questions.find((one) => one.number === row.dataset.number && String(one.page) === row.dataset.page);
      row.classList.toggle('hidden', Boolean(q) && !visible(q));
    }
  } else {
    host.querySelectorAll('.exercise-question.hidden').forEach((row) => row.classList.remove('hidden'));
  }
  shows ||= Boolean(guidedExercise && guidedExercise.items.length);
  exerciseNotesTab()?.classList.toggle('exercise-spread', shows);
  showEl(host, shows);
  if (shows && !host.exercise.opened) {
    host.exercise.opened = true;
    const fold = host.querySelector('.exercise-sheet');
    if (fold) fold.open = true;
  }
}

// The quiz's button maker, with the sheet's quieter default look.
const exerciseButton = (text, cls, onClick) => quizButton(text, cls || 'btn ghost', onClick);

function buildExerciseSheet(host, bookId, page) {
  const sheet = el('details', 'exercise-sheet');
  sheet.append(el('summary', 'exercise-title', `Textbook exercises · ${pageNoun(bookId)} ${page}`),
    el('p', 'exercise-intro', 'Read the questions on the left. Choose a matching number below to answer, or practise them all one at a time.'));
  if (host.exercise.unavailable) sheet.append(el('p', 'exercise-note', 'Later exercise pages could not be loaded. The questions shown here are still available.'));
  const guided = el('div', 'exercise-guided');
  const start = exerciseButton('Start all questions · one at a time', 'btn primary exercise-guided-start', () => startGuidedExercise(host, bookId));
  const status = el('p', 'exercise-guided-status hidden');
  status.setAttribute('aria-live', 'polite');
  // A run started from the keys lands here, on what to do now, its controls next in Tab order.
  status.tabIndex = -1;
  const mic = exerciseButton('Hold to answer', 'btn exercise-guided-mic hidden');
  const skip = exerciseButton('Skip this question', 'btn ghost exercise-guided-skip hidden', () => skipGuidedExercise());
  const stop = exerciseButton('Stop exercise', 'btn ghost exercise-guided-stop hidden', () => stopGuidedExercise());
  wireExerciseHold(mic, () => (guidedExercise && guidedExercise.phase === 'awaiting' ? { guided: true, status, mic } : null));
  guided.append(start, status, mic, skip, stop);
  sheet.append(guided);
  host.exercise.controls = { start, status, mic, skip, stop };
  // The start button of the sheet a stopped run was stopped from takes the focus that sheet held:
  // answers whether it should, once the sheet is shown.
  let refocus = false;
  if (exerciseGuidedCarry) {
    refocus = exerciseGuidedCarry.focus && (!document.activeElement || document.activeElement === document.body);
    status.textContent = exerciseGuidedCarry.status;
    start.textContent = exerciseGuidedCarry.start;
    showEl(status);
    exerciseGuidedCarry = null;
  }
  for (const q of host.exercise.questions) sheet.append(exerciseRow(host, bookId, q));
  host.replaceChildren(sheet);
  return refocus;
}

function exerciseRow(host, bookId, q) {
  const row = el('details', 'exercise-question');
  row.dataset.number = q.number;
  row.dataset.page = String(q.page);
  const summary = el('summary', '', `Question ${q.number} · Answer`);
  summary.setAttribute('aria-label', `Answer question ${q.number}: ${q.question}`);
  row.append(summary);
  row.addEventListener('toggle', () => {
    if (row.open) highlightExerciseQuestion(q);
  });
  const content = el('div', 'exercise-content');
  const choices = el('div', 'exercise-choices');
  const work = el('div', 'exercise-work hidden');
  const status = el('p', 'exercise-status', 'Hold the configured talk key or the microphone button to answer.');
  status.setAttribute('aria-live', 'polite');
  const input = el('textarea', 'exercise-answer');
  input.rows = 3;
  input.placeholder = 'Write your answer';
  input.setAttribute('aria-label', `Your answer to exercise ${q.number} on ${pageNoun(bookId, false, true)} ${q.page}`);
  input.value = readStored(exerciseAnswerKey(bookId, q)) ?? '';
  const check = exerciseButton('Check my answer', 'btn primary exercise-check');
  const voiceStart = exerciseButton('Start voice answer', 'btn ghost exercise-voice-start hidden');
  const mic = exerciseButton('Hold to answer', 'btn exercise-mic hidden');
  const feedback = el('div', 'exercise-feedback hidden');
  feedback.setAttribute('aria-live', 'polite');
  const syncCheck = () => { check.disabled = !input.value.trim(); };
  input.addEventListener('input', () => {
    try {
      window.localStorage.setItem(exerciseAnswerKey(bookId, q), input.value);
    } catch (err) {
      toast('Could not save this answer on this device.');
    }
    syncCheck();
  });
  syncCheck();
  let mode = null;
  const rowCapture = () => ({ input, mic, status, submit: () => check.click() });
  const choose = async (chosen) => {
    try {
      await prepareExerciseAnswer();
      mode = chosen;
      markExerciseRowActive(row);
      highlightExerciseQuestion(q);
      showEl(work);
      showEl(voiceStart, chosen === 'voice');
      showEl(mic, chosen === 'voice');
      if (chosen === 'voice') work.prepend(status);
      else input.before(status);
      hideEl(feedback);
      status.textContent = chosen === 'voice'
        ? 'Listen to the question. When you’re ready, start voice answer and hold your talk key.'
        : 'Listen to the question, then enter your answer.';
      exerciseVoiceCapture = null;
      sendQuizSpeech(`Question ${exercisePrompt(q)}`);
      if (chosen === 'type') {
        input.focus({ preventScroll: true });
        exerciseWorkInView();
      }
    } catch (err) {
      toast(errorText(err));
    }
  };
  voiceStart.addEventListener('click', async () => {
    try {
      await invoke('set_quiz_input', { active: true });
      exerciseVoiceCapture = rowCapture();
      status.textContent = `Ready. Hold ${hotkeyKeys.join(' + ')} to answer, or hold the microphone button.`;
    } catch (err) {
      toast(errorText(err));
    }
  });
  wireExerciseHold(mic, () => (mode === 'voice' ? rowCapture() : null));
  check.addEventListener('click', async () => {
    const answer = input.value.trim();
    if (!answer) return;
    check.textContent = 'Checking…';
    showEl(feedback);
    feedback.textContent = 'Checking your answer against the book…';
    try {
      await stopPracticeSpeech();
      const reply = String(await invoke('answer_exercise', { bookId, page: q.page, question: exercisePrompt(q), learnerAnswer: answer }) ?? '');
      feedback.textContent = reply;
      sendQuizSpeech(`For question ${exercisePrompt(q)}, here’s the tutor’s feedback. ${reply}`);
    } catch (err) {
      feedback.textContent = errorText(err);
    } finally {
      check.textContent = 'Check my answer';
    }
  });
  const tutor = exerciseButton('Tutor reads and answers', 'btn ghost exercise-tutor');
  tutor.addEventListener('click', async () => {
    tutor.textContent = 'Preparing answer…';
    tutor.disabled = true;
    try {
      await prepareExerciseAnswer();
      markExerciseRowActive(row);
      highlightExerciseQuestion(q);
      const reply = String(await invoke('answer_exercise', { bookId, page: q.page, question: exercisePrompt(q), learnerAnswer: null }) ?? '');
      const block = el('div', 'exercise-feedback', reply);
      content.append(block);
      sendQuizSpeech(`For question ${exercisePrompt(q)}, here’s the answer. ${reply}`);
    } catch (err) {
      toast(errorText(err));
    } finally {
      tutor.textContent = 'Tutor reads and answers';
      tutor.disabled = false;
    }
  });
  choices.append(exerciseButton('I’ll answer by voice', 'btn ghost exercise-by-voice', () => choose('voice')),
    exerciseButton('I’ll type', 'btn ghost exercise-by-type', () => choose('type')), tutor);
  work.append(voiceStart, mic, input, check, feedback);
  content.append(choices, status, work);
  row.append(content);
  return row;
}

// The answer being typed and "Check my answer" under it stay in the notes pane's view while the
// field has the focus.
function exerciseWorkInView() {
  const active = document.activeElement;
  if (!(active instanceof Element)) return;
  const work = active.matches('.exercise-answer') ? active.closest('#mapPane .exercise-work') : null;
  if (work) mapPaneKeepInView(active, work.querySelector('.exercise-check') || active);
  // A guided run's focused control, pushed down as the run's status line above it grows.
  else if (active.closest('#mapPane .exercise-guided')) mapPaneKeepInView(active);
}

function markExerciseRowActive(row) {
  document.querySelectorAll('.exercise-question.is-active').forEach((r) => r.classList.remove('is-active'));
  row.classList.add('is-active');
  row.open = true;
}

// Marks the left page's passages that carry the question.
function highlightExerciseQuestion(q) {
  const words = [...new Set(visualWords(String(q.question).split('?')[0]))].filter((w) => w.length > 3);
  document.querySelectorAll('.exercise-linked').forEach((p) => p.classList.remove('exercise-linked'));
  for (const passage of $('visualSource')?.children || []) {
    if (passage.classList.contains('sub-hide')) continue;
    if (exerciseMatchScore(words, passage.textContent) >= 0.5) passage.classList.add('exercise-linked');
  }
}

function exerciseMatchScore(words, text) {
  if (!words.length) return 0;
  const own = new Set(visualWords(text));
  const m = words.filter((w) => own.has(w)).length;
  return m >= Math.min(2, words.length) ? m / words.length : 0;
}

// The book part whose text best matches a question, or -1.
function exerciseBestPart(question, parts) {
  const words = [...new Set(visualWords(String(question ?? '').split('?')[0]))].filter((w) => w.length > 3);
  let best = -1;
  let bestScore = 0;
  (Array.isArray(parts) ? parts : []).forEach((part, i) => {
    const score = exerciseMatchScore(words, typeof part === 'string' ? part : part?.textContent ?? '');
    if (score > bestScore) {
      best = i;
      bestScore = score;
    }
  });
  return best;
}

// ---- Hold to answer ----------------------------------------------------------------------------

function wireExerciseHold(button, captureFor) {
  let holding = false;
  let started = null;
  let hold = null;
  button.addEventListener('pointerdown', (event) => {
    if (event.button !== 0 || holding) return;
    const capture = captureFor();
    if (!capture) return;
    try {
      button.setPointerCapture(event.pointerId);
    } catch (err) {
      // Its release still ends the hold.
    }
    holding = true;
    hold = { ...capture, mic: button, released: false };
    exerciseVoiceCapture = hold;
    button.textContent = 'Listening… release to finish';
    started = (async () => {
      await invoke('set_quiz_input', { active: true });
      await invoke('quiz_hold', { down: true });
    })().catch((err) => {
      holding = false;
      if (exerciseVoiceCapture?.mic === button) exerciseVoiceCapture = null;
      button.textContent = 'Hold to answer';
      toast(`Voice input unavailable: ${errorText(err)}`);
    });
  });
  const release = async () => {
    if (!holding) return;
    holding = false;
    // A listening report already on its way belongs to this hold, which has ended.
    hold.released = true;
    button.textContent = 'Recognizing answer…';
    try {
      await started;
      await invoke('quiz_hold', { down: false });
    } catch (err) {
      button.textContent = 'Hold to answer';
    }
  };
  button.addEventListener('pointerup', release);
  button.addEventListener('pointercancel', release);
  button.addEventListener('lostpointercapture', release);
}

// ---- Preparing, the guided run -----------------------------------------------------------------

const exercisePlayingStates = ['Narrating', 'Resuming', 'Ducked', 'Listening', 'Answering', 'Paused(Narration)'];

async function prepareExerciseAnswer() {
  if (guidedExercise) {
    const controls = guidedExercise.controls;
    endGuidedExercise();
    controls.status.textContent = 'Guided exercise stopped because you chose another answer option.';
    showEl(controls.status);
    controls.start.textContent = 'Start guided exercise again';
  }
  if (exercisePlayingStates.includes(currentState) && currentState !== 'Paused(Narration)') await invoke('pause');
  exerciseVoiceCapture = null;
  // Awaited: a stop that landed after the next speech began would silence that speech.
  await Promise.all([stopPracticeSpeech(), invoke('set_quiz_input', { active: false }).catch(() => {})]);
}

function syncGuidedControls(controls, active) {
  const focused = document.activeElement;
  showEl(controls.start, !active);
  showEl(controls.skip, active);
  showEl(controls.stop, active);
  showEl(controls.mic, active);
  // A focused control put away hands the focus on: the run started from its start button goes to
  // its status line, which says what to do now (never to "Stop exercise", which the next Enter
  // would press), and the start button comes back as it ends.
  const held = [controls.start, controls.skip, controls.stop, controls.mic].includes(focused) && !isShown(focused);
  if (held) focusInView(active ? controls.status : controls.start);
}

function endGuidedExercise() {
  const run = guidedExercise;
  if (!run) return;
  guidedExercise = null;
  exerciseVoiceCapture = null;
  syncGuidedControls(run.controls, false);
}

async function startGuidedExercise(host, bookId) {
  try {
    await prepareExerciseAnswer();
    const controls = host.exercise.controls;
    const items = host.exercise.questions.map((q) => ({
      ...q, prompt: exercisePrompt(q), row: host.querySelector(`.exercise-question[data-number="${q.number}"][data-page="${q.page}"]`),
    }));
    guidedExercise = { bookId, page: pagesUi.shown, items, index: 0, current: null, phase: 'starting', controls, speechId: null, state: currentState };
    controls.start.textContent = 'Guided exercise running';
    showEl(controls.status);
    syncGuidedControls(controls, true);
    askGuidedExercise(guidedExercise);
  } catch (err) {
    toast(errorText(err));
  }
}

async function askGuidedExercise(run) {
  if (guidedExercise !== run) return;
  const { controls } = run;
  if (run.index >= run.items.length) {
    controls.status.textContent = 'You completed every question.';
    run.phase = 'finished';
    endGuidedExercise();
    showEl(controls.status);
    controls.start.textContent = 'Run guided exercise again';
    const next = chapterExerciseNext;
    if (next && sameBook(next.book, activeStudyBook)) {
      chapterExerciseNext = null;
      // After the exercises on the book's last page narration goes on, and the book ends.
      if (next.page === null) invoke('resume').catch((err) => toast(errorText(err)));
      else navJump(next.page, { say: 'The exercises are complete. Let’s continue to the next chapter.' });
    }
    return;
  }
  const item = run.items[run.index];
  run.current = item;
  run.phase = 'question-speaking';
  if (item.page !== pagesUi.shown) {
    const index = run.index;
    await pagesGoTo(item.page).catch((err) => console.warn('Could not open the exercise page', err));
    if (guidedExercise !== run || run.index !== index) return;
  }
  controls.mic.disabled = true;
  controls.skip.disabled = false;
  if (item.row) markExerciseRowActive(item.row);
  highlightExerciseQuestion(item);
  controls.status.textContent = `Question ${run.index + 1} of ${run.items.length}: listen, then hold your talk key to answer.`;
  run.speechId = sendQuizSpeech(`Question ${item.number}. ${item.question}`);
}

function armGuidedExerciseAnswer(message) {
  const run = guidedExercise;
  if (!run) return;
  run.phase = 'awaiting';
  run.controls.mic.disabled = false;
  run.controls.skip.disabled = false;
  run.controls.mic.textContent = 'Hold to answer';
  run.controls.status.textContent = message || `Hold ${hotkeyKeys.join(' + ')} to answer. Take your time, or skip this question.`;
  if (document.activeElement && /^(INPUT|TEXTAREA)$/.test(document.activeElement.tagName)) document.activeElement.blur();
  exerciseVoiceCapture = { guided: true, status: run.controls.status, mic: run.controls.mic };
  invoke('set_quiz_input', { active: true }).catch((err) => {
    if (exerciseVoiceCapture?.guided) exerciseVoiceCapture = null;
    run.controls.status.textContent = `Voice input is unavailable: ${errorText(err)}`;
  });
}

function onGuidedExerciseSpeechFinished() {
  const run = guidedExercise;
  if (!run) return;
  if (run.phase === 'question-speaking') armGuidedExerciseAnswer();
  else if (run.phase === 'feedback-speaking') {
    run.index += 1;
    askGuidedExercise(run);
  }
}

async function submitGuidedExerciseAnswer(text) {
  const run = guidedExercise;
  if (!run || run.phase !== 'awaiting') return;
  const item = run.current;
  const answer = String(text ?? '').trim();
  run.phase = 'checking';
  run.controls.skip.disabled = true;
  run.controls.mic.disabled = true;
  // The hold is over: the button stays idle until the next question is armed.
  run.controls.mic.textContent = 'Hold to answer';
  invoke('set_quiz_input', { active: false }).catch(() => {});
  exerciseVoiceCapture = null;
  run.controls.status.textContent = 'Checking your answer against the book…';
  try {
    const reply = String(await invoke('answer_exercise', { bookId: run.bookId, page: item.page, question: item.prompt, learnerAnswer: answer }) ?? '');
    if (guidedExercise !== run) return;
    const block = el('div', 'exercise-feedback', `You said: ${answer}\n\n${reply}`);
    item.row?.querySelector('.exercise-content')?.append(block);
    run.phase = 'feedback-speaking';
    run.controls.status.textContent = `Tutor feedback for question ${run.index + 1}…`;
    run.speechId = sendQuizSpeech(`You answered: ${answer}. For question ${item.number}, here's the tutor's feedback. ${reply}`);
  } catch (err) {
    if (guidedExercise !== run) return;
    run.controls.status.textContent = `The answer could not be checked: ${errorText(err)}`;
    armGuidedExerciseAnswer('Please try this question again, or skip it when you’re ready.');
  }
}

async function skipGuidedExercise() {
  const run = guidedExercise;
  if (!run || run.phase === 'checking' || run.phase === 'feedback-speaking' || run.phase === 'skipping') return;
  run.phase = 'skipping';
  exerciseVoiceCapture = null;
  run.controls.status.textContent = `Skipping question ${run.index + 1}.`;
  // The next question is spoken only once the stop has landed.
  await Promise.all([invoke('set_quiz_input', { active: false }).catch(() => {}), stopPracticeSpeech()]);
  if (guidedExercise !== run) return;
  run.index += 1;
  askGuidedExercise(run);
}

function stopGuidedExercise() {
  const run = guidedExercise;
  if (!run) return;
  chapterExerciseNext = null;
  endGuidedExercise();
  document.querySelectorAll('.exercise-linked').forEach((p) => p.classList.remove('exercise-linked'));
  invoke('set_quiz_input', { active: false }).catch(() => {});
  stopPracticeSpeech();
  run.controls.status.textContent = 'Guided exercise stopped. Your progress here is not submitted.';
  run.controls.start.textContent = 'Start guided exercise again';
  const host = $('pageExercises');
  if (host) {
    // The rebuilt sheet keeps saying that the run stopped.
    exerciseGuidedCarry = {
      status: run.controls.status.textContent, start: run.controls.start.textContent, focus: document.activeElement === run.controls.start,
    };
    host.pageKey = '';
    host.exercise.questions = [];
    renderPageExercises().catch((err) => console.warn('Could not rebuild the exercise sheet', err));
  }
}

// ---- Detached question numbers -----------------------------------------------------------------

// Moves a question number left at the end of a passage to the start of the next one. Only text
// nodes and a `span.exercise-number` change: the passage's own markup stays as it is.
function normalizeExerciseNumbers(pane) {
  if (!pane || exerciseBookIsFiction(activeStudyBook)) return false;
  const passages = [...pane.children].filter((p) => p.classList.contains('source-passage'));
  // What the pane last held once mended: a page drawn again from its sentences differs from it.
  const drawn = () => passages.filter((p) => p.parentNode === pane).map((p) => p.textContent).join('\n');
  if (!passages.length || pane.dataset.exerciseRepaired === drawn()) return false;
  const host = $('pageExercises');
  const known = host && host.exercise.questions.some((q) => q.page === pagesUi.shown);
  let inside = Boolean(known);
  let entered = inside;
  let changed = false;
  passages.forEach((p, i) => {
    const text = p.textContent;
    const next = passages[i + 1];
    if (exerciseHeadingEnd(text) >= 0 || (/^\s*(?:exercises?|review questions|practice questions)\s*:?\s*$/i.test(text) && next && /^\s*1[.)]/.test(next.textContent))) {
      inside = true;
      entered = true;
    }
    if (!inside || !next) return;
    const m = exerciseTrailingMarkerRe.exec(text);
    if (!m || /^\s*\d{1,3}[.)]/.test(next.textContent)) return;
    trimPassageEnd(p, text.length - m.index);
    const number = el('span', 'exercise-number', `${m[2]} `);
    next.prepend(number);
    if (!p.textContent.trim()) p.remove();
    changed = true;
  });
  if (entered) pane.dataset.exerciseRepaired = drawn();
  return changed;
}

// The reader draws the shown page from its sentences again when its layout changes (captions, the
// window's size) without looking up the sheet again: the numbers of a page with questions are
// joined to them again.
new MutationObserver(() => {
  if (!$('pageExercises')?.exercise.questions.length) return;
  if (normalizeExerciseNumbers($('visualSource')) && bookMode()) subRepaginate();
}).observe($('visualSource'), { childList: true });

// Removes `count` characters from the end of an element's text, walking its text nodes backwards.
function trimPassageEnd(node, count) {
  const texts = [];
  const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
  while (walker.nextNode()) texts.push(walker.currentNode);
  let left = count;
  for (let i = texts.length - 1; i >= 0 && left > 0; i -= 1) {
    const t = texts[i];
    const cut = Math.min(left, t.data.length);
    t.data = t.data.slice(0, t.data.length - cut);
    left -= cut;
  }
}

// ---- Runtime events ----------------------------------------------------------------------------

// An offer of the book being studied made while another book's page is in front: it would read as
// that book's and take the press meant for it, so it waits until its own book or the library is in
// front, as long as narration rests on it.
let heldExerciseOffer = null;

function showChapterExerciseOffer(offer) {
  heldExerciseOffer = null;
  // The offer of a study that has given way to another is no longer made.
  if (!sameBook(offer?.book, studiedBook())) return;
  if (!inFrontOrNone(offer.book)) {
    heldExerciseOffer = offer;
    return;
  }
  // An offer that a start makes before anything is narrated (a start on a page of exercises alone)
  // is made where the study came to rest: that page is the reader's, as its page box shows.
  if (sameBook(offer?.book, activeStudyBook) && !(Number(activePage) > 0) && Number(offer?.page) > 0) {
    activePage = Number(offer.page);
    activeSentence = '';
    activeSentenceIndex = null;
    StudyNav.paintDock();
  }
  $('chapterExerciseOffer')?.remove();
  const overlay = dialogOverlay('question-quiz-overlay chapter-exercise-overlay', 'Chapter exercises');
  overlay.id = 'chapterExerciseOffer';
  overlay.dataset.book = String(offer.book);
  const panel = el('div', 'question-quiz chapter-exercise-panel');
  const choose = (accept) => invoke('choose_chapter_exercise', { accept }).catch((err) => toast(errorText(err)));
  const practise = exerciseButton('Practise questions', 'btn primary', () => choose(true));
  const foot = el('div', 'qz-foot');
  foot.append(exerciseButton('Skip exercises', 'btn ghost', () => choose(false)), practise);
  panel.append(el('h2', 'qz-title', 'Practise the chapter exercises?'),
    el('p', 'qz-muted', 'Choose to answer the book’s questions one at a time, or continue to the next chapter.'), foot);
  overlay.append(panel);
  document.body.append(overlay);
  practise.focus();
}

async function onExerciseChoice(choice) {
  const offer = $('chapterExerciseOffer');
  // The offer's button that had the focus goes with it: the focus stays in the reader.
  const held = Boolean(offer?.contains(document.activeElement));
  offer?.remove();
  heldExerciseOffer = null;
  // Over the library, its own place takes it: the studied book's spine.
  if (held && !focusReader({ itself: true }) && giveFocusBack(spineOfBook(activeStudyBook))) ringIfByKey(document.activeElement);
  // The offer's spoken question, toasted with it, is answered.
  hideBookToast((about) => sameBook(about, choice?.book));
  if (!sameBook(choice?.book, activeStudyBook)) return;
  if (!choice.accept) {
    if (choice.next_page) navJump(choice.next_page, { say: 'Skipping the exercises. Let’s go to the next chapter.' });
    else toast('No later chapter was detected.');
    return;
  }
  const lastPage = bookPageCount(choice.book);
  chapterExerciseNext = choice.next_page ? { book: choice.book, page: choice.next_page }
    : (lastPage > 0 && Number(choice.page) >= lastPage ? { book: choice.book, page: null } : null);
  try {
    // Accepted while the reader is closed (the offer comes over the library or a book page): the
    // exercises are practised in the reader.
    if (!readerVisible()) await openVisualStudy();
    await pagesGoTo(choice.page);
    await renderPageExercises();
  } catch (err) {
    // The check below tells the learner.
  }
  const host = $('pageExercises');
  const start = host?.querySelector('.exercise-guided-start');
  if (!start) {
    chapterExerciseNext = null;
    toast('The printed questions could not be opened. Use Contents to choose the next chapter.');
    return;
  }
  host.querySelector('.exercise-sheet').open = true;
  // Started from the offer's button, the run's own controls take the focus, as a press on Start gives them.
  if (held) start.focus({ preventScroll: true });
  start.click();
}

async function onKnowledgeCheck(check) {
  try {
    const q = await openQuestionQuiz(check.book, check.start_page, check.end_page);
    if (!q || !sameBook(q.bookId, check.book)) return;
    Object.assign(q, { chapterCheck: check, count: 5, countMode: 'custom', scope: 'range' });
    await prepareQuestionQuiz(q);
  } catch (err) {
    toast(errorText(err));
  }
}

// Narration going on again (Play, the pause key, the mini player) leaves a guided run: it stops and
// its sheet says so, rather than asking its questions over the book, or coming back at the next offer.
function leaveGuidedRunOnNarration(state) {
  const run = guidedExercise;
  if (!run) return;
  const narrating = (s) => s === 'Narrating' || s === 'Resuming';
  const was = run.state;
  run.state = state;
  if (!narrating(state) || narrating(was)) return;
  const held = $('pageExercises')?.contains(document.activeElement);
  stopGuidedExercise();
  // The view follows narration to its live page, as narration going on always leads it there; the
  // focus the sheet held goes on in the reader.
  if (!pagesUi.browsing) return;
  pagesBackToLive();
  if (held) focusReader({ itself: true });
}

// Each report of the state settles the offer: a held one is made once its book (or the library) is
// in front, and either goes once narration no longer rests on it or its study has given way to
// another book's.
function settleExerciseOffer(state) {
  const shown = $('chapterExerciseOffer');
  if (shown && !sameBook(shown.dataset.book, studiedBook())) {
    shown.remove();
    hideBookToast((about) => sameBook(about, shown.dataset.book));
  }
  const held = heldExerciseOffer;
  if (!held) return;
  if (state !== 'Paused(Narration)' || !sameBook(held.book, studiedBook())) heldExerciseOffer = null;
  else if (inFrontOrNone(held.book)) showChapterExerciseOffer(held);
}

function exerciseEventHandler(event, next) {
  const kind = runtimeEventKind(event);
  if (kind === 'State') {
    leaveGuidedRunOnNarration(String(event.State));
    settleExerciseOffer(String(event.State));
  }
  if (kind === 'ExerciseOffer') return showChapterExerciseOffer(event.ExerciseOffer);
  if (kind === 'ExerciseChoice') return void onExerciseChoice(event.ExerciseChoice);
  if (kind === 'KnowledgeCheck') return void onKnowledgeCheck(event.KnowledgeCheck);
  if (kind === 'QuizSpeechFinished' && guidedExercise && Number(event.QuizSpeechFinished?.speech_id) === guidedExercise.speechId) {
    return onGuidedExerciseSpeechFinished();
  }
  const capture = exerciseVoiceCapture;
  if (capture && ['QuizListening', 'QuizTranscript', 'QuizInputError'].includes(kind)) {
    if (kind === 'QuizListening') {
      if (capture.mic && !capture.released) capture.mic.textContent = 'Listening… release to finish';
      return undefined;
    }
    // The released hold's end: a later hold by the talk key shows its listening again.
    capture.released = false;
    const text = kind === 'QuizTranscript' ? String(event.QuizTranscript?.text ?? '').trim() : '';
    if (capture.guided) {
      if (text) submitGuidedExerciseAnswer(text);
      else armGuidedExerciseAnswer(kind === 'QuizInputError' ? String(event.QuizInputError ?? '') : 'I didn’t catch that. Hold your talk key and try again.');
      return undefined;
    }
    if (capture.mic) capture.mic.textContent = 'Hold to answer';
    if (kind === 'QuizInputError') {
      capture.status.textContent = String(event.QuizInputError ?? '');
      return undefined;
    }
    capture.input.value = text;
    capture.input.dispatchEvent(new Event('input'));
    if (text) capture.submit();
    return undefined;
  }
  return next();
}

Promise.resolve().then(() => onRuntimeEvent('chapter-checks', exerciseEventHandler));

// A present capture makes the hold key a quiz key.
{
  const otherPractice = holdKeyBelongsToQuiz;
  holdKeyBelongsToQuiz = function holdKeyForExercises() { // eslint-disable-line no-func-assign
    return Boolean(exerciseVoiceCapture) || otherPractice();
  };
}

// Every page change looks for an exercise on the shown page.
{
  const before = afterPageChange;
  afterPageChange = function afterPageChangeWithExercises() { // eslint-disable-line no-func-assign
    before();
    renderPageExercises().catch((err) => console.warn('Could not look for exercises', err));
  };
}
