// The quiz flow: a modal session of its own over chosen pages of one or more study books. The
// setup (scope, chapters, difficulty, format, marking, length, time limit, goal), batches of at most
// ten questions across the sources, answers by click, typing or voice, grading at the end, the
// result with practice marks and the comparable best, and the results kept per book.
// Questions, choices, feedback and heard answers come from the model or the book: they are always
// set as text.

let questionQuiz = null;
// One speech counter for the quiz, the exercises and the interview voices.
let quizSpeechCount = 0;

const quizLevels = [
  ['easy', 'Easy', 'Basic facts and definitions.'],
  ['medium', 'Medium', 'Understanding and relationships.'],
  ['hard', 'Hard', 'Applying ideas and distinguishing similar concepts.'],
  ['very_hard', 'Very hard', 'Challenging applications and inferences.'],
  ['max', 'Max', 'Detailed exceptions and demanding connections.'],
];
const quizFormats = [['open', 'Answer in your own words'], ['multiple_choice', 'Multiple choice'], ['true_false', 'True or false']];
const quizMarkings = [['standard', 'Standard · percentage'], ['neet', 'NEET-style · +4 / −1 / 0'], ['custom', 'Custom marks']];
const quizGoalFields = [
  ['studyGoal', 'goal', 'What exam or subject? · optional', 120, 'e.g. NEET, SAT, law exams'],
  ['studyLevel', 'level', 'Grade or qualification · optional', 150, 'e.g. Grade 12, medical student'],
  ['studyOutcome', 'outcome', 'What is your goal? · optional', 90, 'e.g. master the basics or prepare for admission'],
  ['studyRegion', 'region', 'Country or exam region · optional', 80, 'e.g. Russia, India, United States'],
  ['studyInstitution', 'institution', 'School, college or university · optional', 150, 'e.g. your college or school'],
];
const quizPlayingStates = ['Narrating', 'Resuming', 'Ducked', 'Listening', 'Answering', 'Generating', 'Analysing'];

// ---- Stored results and goal -------------------------------------------------------------------

function quizHistoryKey(bookId) {
  return accountDataKey(`quillstead.quiz-history.${bookId}`);
}

// The book's stored list, deletion markers included; newest first.
function readQuizHistoryRaw(bookId) {
  try {
    const list = JSON.parse(readStored(quizHistoryKey(bookId)));
    return Array.isArray(list) ? list.filter((r) => r && typeof r === 'object') : [];
  } catch (err) {
    return [];
  }
}

function readQuizHistory(bookId) {
  return readQuizHistoryRaw(bookId).filter((r) => !r.deleted);
}

// Unlike the preferences, a result the device cannot keep must be reported.
function writeQuizHistory(bookId, list) {
  window.localStorage.setItem(quizHistoryKey(bookId), JSON.stringify(list));
}

function storedQuizGoal() {
  try {
    const goal = JSON.parse(readStored(accountDataKey('quillstead.quiz-goal')));
    return goal && typeof goal === 'object' ? goal : {};
  } catch (err) {
    return {};
  }
}

function storeQuizGoal(q) {
  const goal = {};
  for (const [field, key] of quizGoalFields) goal[key] = q[field];
  writeStored(accountDataKey('quillstead.quiz-goal'), JSON.stringify(goal));
  cloudSyncSoon();
}

// ---- Answers -----------------------------------------------------------------------------------

function normAns(text) {
  return String(text ?? '').toLowerCase().replace(/[^a-z0-9 ]/g, ' ').replace(/ +/g, ' ').trim();
}

function quizAnswerCorrect(item, answer) {
  if (typeof answer === 'string') return Number(item?.grade?.score) >= 70;
  if (typeof answer === 'number') return answer === Number(item?.answer);
  return false;
}

const optionWords = { a: 0, 1: 0, one: 0, first: 0, b: 1, 2: 1, two: 1, second: 1, c: 2, 3: 2, three: 2, third: 2, d: 3, 4: 3, four: 3, fourth: 3 };
const namedOption = /\b(?:(?:option|answer|choice|number) *)?(a|b|c|d|1|2|3|4|one|two|three|four|first|second|third|fourth)\b/i;
const hasWord = (text, words) => new RegExp(`\\b(?:${words})\\b`, 'i').test(String(text ?? ''));
const contentWords = (text) => String(text ?? '').toLowerCase().split(/\W+/).filter((w) => w.length > 2);

// The choice a spoken answer names, or null; the first rule that gives an index wins.
function spokenChoice(text, item, format) {
  const choices = Array.isArray(item?.choices) ? item.choices.map((c) => String(c ?? '')) : [];
  const named = namedOption.exec(text);
  if (named) return optionWords[named[1].toLowerCase()];
  if (format === 'true_false' || choices.length === 2) {
    if (hasWord(text, 'true|yes|correct|right')) {
      const at = choices.findIndex((c) => hasWord(c, 'true|yes'));
      return at >= 0 ? at : 0;
    }
    if (hasWord(text, 'false|no|incorrect|wrong')) {
      const at = choices.findIndex((c) => hasWord(c, 'false|no'));
      return at >= 0 ? at : 1;
    }
  }
  const said = normAns(text);
  const same = choices.findIndex((c) => normAns(c) === said);
  if (same >= 0) return same;
  const spoken = contentWords(text);
  let best = null;
  let bestScore = 0;
  choices.forEach((choice, i) => {
    const own = new Set(contentWords(choice));
    const score = spoken.filter((w) => own.has(w)).length;
    if (score > bestScore) {
      best = i;
      bestScore = score;
    }
  });
  return best;
}

// A request to repeat or explain the question, not an answer: the interview view's test.
function asksToRepeat(text) {
  return Boolean(isInterviewCoachingQuery(text));
}

// ---- Speech ------------------------------------------------------------------------------------

// Practice speech (quizzes, interviews, exercises) has one lane. A stop is not awaited by its
// callers, and commands may be answered out of order, so speech waits until every stop sent before
// it has been answered: a late stop would silence the next question.
let practiceSpeechStops = Promise.resolve();

function stopPracticeSpeech() {
  const stopped = invoke('stop_quiz_speech').catch(() => {});
  practiceSpeechStops = practiceSpeechStops.then(() => stopped);
  return stopped;
}

const startPracticeSpeech = (text, speechId) =>
  practiceSpeechStops.then(() => invoke('quiz_speech', { text: String(text ?? ''), speechId }));


function sendQuizSpeech(text) {
  quizSpeechCount += 1;
  const speechId = quizSpeechCount;
  startPracticeSpeech(text, speechId).catch((err) => toast(`Voice unavailable: ${errorText(err)}`));
  return speechId;
}

function spokenQuestion(q, item) {
  if (q.format === 'open' || !Array.isArray(item?.choices)) return String(item?.question ?? '');
  const letters = item.choices.map((choice, i) => `Option ${String.fromCharCode(65 + i)}. ${choice}.`).join(' ');
  return `${item.question} ${letters}`;
}

function speakQuestion(q, textOnly = false) {
  const item = q.items[q.index];
  if (!item) return;
  q.speechId = sendQuizSpeech(textOnly ? String(item.question ?? '') : spokenQuestion(q, item));
}

const quizInput = (active) => invoke('set_quiz_input', { active });
const quietly = (promise) => promise.catch(() => {});

// ---- Sources -----------------------------------------------------------------------------------

const quizIsOpen = (q) => Boolean(q) && questionQuiz === q && !q.closed;
const bookTitleById = (id) => bookTitleOf(findBook(id)) || (sameBook(currentBookInfo?.id, id) ? bookTitleOf(currentBookInfo) : '') || 'Book';

function quizSelectedSources(q) {
  if (q.quizSources) return q.quizSources;
  let ranges;
  if (q.scope === 'all') ranges = [{ start: 1, end: q.total }];
  else if (q.scope === 'chapters') {
    ranges = [...q.chosenChapters].sort((a, b) => a - b).map((i) => ({ start: q.chapters[i].start_page, end: q.chapters[i].end_page }));
  } else ranges = [{ start: q.start, end: q.end }];
  return [{ bookId: q.bookId, ranges }, ...q.extraBooks];
}

function quizRecommendedCount(q) {
  const pages = new Set();
  for (const source of quizSelectedSources(q)) {
    for (const range of source.ranges || []) {
      for (let p = Number(range.start); p <= Number(range.end); p += 1) pages.add(`${source.bookId}:${p}`);
    }
  }
  return Math.min(20, Math.max(5, 5 + Math.ceil(Math.max(0, pages.size - 5) / 5)));
}

function quizScopeText(q) {
  if (q.quizSources) return `${q.quizSources.length} SELECTED BOOK(S)`;
  if (q.scope === 'all') return 'ENTIRE BOOK';
  if (q.scope === 'chapters') return `${q.chosenChapters.size} SELECTED ${q.chosenChapters.size === 1 ? 'CHAPTER' : 'CHAPTERS'}`;
  return `PAGES ${q.start}–${q.end}`;
}

// ---- Opening -----------------------------------------------------------------------------------

async function openQuestionQuiz(bookId, start, end) {
  if (bookId === null || bookId === undefined || !end) {
    toast('Choose a book and page range first.');
    return null;
  }
  if (quizPlayingStates.includes(currentState)) {
    try {
      await invoke('pause');
    } catch (err) {
      toast(`Could not pause narration: ${errorText(err)}`);
      return null;
    }
  }
  // A quiz opened over another one gives the focus back where the first was opened from.
  // A quiz chosen in the style sheet gives it back where the sheet was opened from.
  const opener = questionQuiz ? questionQuiz.opener : $('modeOverlay').contains(document.activeElement) ? sheetOpener : focusOpener();
  if (questionQuiz) closeQuestionQuiz();
  const overlay = dialogOverlay('question-quiz-overlay', 'Quiz');
  const panel = el('div', 'question-quiz');
  overlay.append(panel);
  const total = bookPages(findBook(bookId)) || (sameBook(currentBookInfo?.id, bookId) ? bookPages(currentBookInfo) : 0) || Number(end);
  const goal = storedQuizGoal();
  const history = readQuizHistory(bookId);
  const previous = history.slice().reverse().flatMap((r) => (Array.isArray(r.review) ? r.review : []).map((i) => String(i?.question ?? '')))
    .filter(Boolean).slice(-100);
  const q = {
    bookId, start: Number(start) || 1, end: Number(end), total, overlay, panel,
    level: 'medium', format: 'open', count: 10, countMode: 'recommended', continuous: false, choiceCount: 4, minutes: 0,
    speak: readStored(accountDataKey('quillstead.quiz-silent')) !== '1',
    marking: 'standard', markCorrect: 4, markWrong: -1, markSkipped: 0,
    scope: Number(start) === 1 && Number(end) === total ? 'all' : 'range',
    chapters: [], chosenChapters: new Set(), sectionsLoading: true, sectionError: '',
    quizSources: null, extraBooks: [], includeMain: true, preferredBookId: null, ranges: [],
    items: [], index: 0, selected: null, answers: [], loading: false, advancing: false, grading: false, finished: false,
    closed: false, timedOut: false, timer: null, deadline: 0, listening: false, heard: '', speechId: null, quizTotal: 0,
    resultSaved: false, savedResult: null, previousQuestions: previous, historyKey: quizHistoryKey(bookId), chapterCheck: null,
    picker: null, holdPress: null, holding: false, holdReleased: false, opener,
  };
  for (const [field, key, , limit] of quizGoalFields) q[field] = String(goal[key] ?? '').slice(0, limit);
  questionQuiz = q;
  document.body.append(overlay);
  renderQuestionQuizSetup(q);
  // It may open by itself at a chapter's end: a key meant for the reader presses nothing in it.
  focusIntoModal(overlay, { itself: true });
  try {
    const sections = await invoke('book_sections', { bookId });
    const whole = (v) => typeof v === 'number' && Number.isInteger(v);
    const kept = (Array.isArray(sections) ? sections : []).filter((s) => s && whole(s.start_page) && whole(s.end_page)
      && s.start_page >= 1 && s.start_page <= s.end_page && s.end_page <= q.total);
    const kind = (s) => String(s.kind ?? '').toLowerCase();
    let chapters = kept.filter((s) => kind(s).includes('chapter'));
    if (!chapters.length) chapters = kept.filter((s) => !['unit', 'part', 'module'].some((w) => kind(s).includes(w)));
    if (!chapters.length) chapters = kept;
    q.chapters = chapters;
    if (q.scope === 'range') {
      const at = chapters.findIndex((c) => c.start_page === q.start && c.end_page === q.end);
      if (at >= 0) {
        q.scope = 'chapters';
        q.chosenChapters = new Set([at]);
      }
    }
  } catch (err) {
    q.sectionError = 'Could not load chapter headings. You can still quiz the selected pages or entire book.';
  }
  q.sectionsLoading = false;
  if (quizIsOpen(q) && !q.loading && !q.items.length) renderQuestionQuizSetup(q);
  return q;
}

// ---- Drawing helpers ---------------------------------------------------------------------------

function quizButton(text, cls, onClick) {
  const button = el('button', cls || 'btn', text);
  button.type = 'button';
  if (onClick) button.addEventListener('click', onClick);
  return button;
}

function quizHeader(q, eyebrow, title) {
  const header = el('header', 'qz-head');
  header.id = 'questionQuizHeader';
  const close = quizButton('×', 'icon-btn qz-close', () => closeQuestionQuiz());
  close.setAttribute('aria-label', 'Close quiz');
  const text = el('div', 'qz-head-text');
  text.append(el('span', 'eyebrow qz-eyebrow', eyebrow), el('h2', 'qz-title', title));
  header.append(text, close);
  return header;
}

function labelled(text, control, cls = 'qz-field') {
  const label = el('label', cls);
  label.append(el('span', 'qz-label', text), control);
  return label;
}

function quizSelect(options, value, onChange) {
  const select = el('select', 'qz-select');
  for (const [v, text] of options) {
    const option = el('option', '', text);
    option.value = String(v);
    select.append(option);
  }
  select.value = String(value);
  select.addEventListener('change', () => onChange(select.value));
  return select;
}

function numberInput(value, { min, max, step } = {}, onInput) {
  const input = el('input', 'qz-number');
  input.type = 'number';
  if (min !== undefined) input.min = String(min);
  if (max !== undefined) input.max = String(max);
  if (step !== undefined) input.step = String(step);
  input.value = String(value);
  input.addEventListener('input', () => onInput(input.value));
  return input;
}

// ---- Setup -------------------------------------------------------------------------------------

function renderQuestionQuizSetup(q, message = '') {
  if (!quizIsOpen(q)) return;
  const off = q.loading;
  const panel = q.panel;
  const refreshEyebrow = () => {
    panel.querySelector('.qz-eyebrow').textContent = `QUIZ · ${quizScopeText(q)}`;
  };
  if (q.countMode === 'recommended' && !q.continuous) q.count = quizRecommendedCount(q);
  const parts = [quizHeader(q, `QUIZ · ${quizScopeText(q)}`, bookTitleById(q.bookId))];
  const intro = el('div', 'qz-intro');
  intro.append(el('h3', 'qz-setup-title', 'Set up your quiz'),
    el('p', 'qz-muted', 'Choose what to quiz and a difficulty. Questions are made from excerpts across your selection.'));
  parts.push(intro);

  const goals = el('div', 'qz-goals');
  for (const [field, , label, limit, placeholder] of quizGoalFields) {
    const input = el('input', 'qz-text');
    input.type = 'text';
    input.maxLength = limit;
    input.placeholder = placeholder;
    input.value = q[field];
    input.disabled = off;
    input.addEventListener('input', () => {
      q[field] = input.value.slice(0, limit);
      storeQuizGoal(q);
    });
    const row = labelled(label, input);
    // The field is at least as wide as its example (quiz.css), taking a row of its own when need be.
    row.style.setProperty('--example', String(placeholder.length));
    goals.append(row);
  }
  goals.append(el('p', 'qz-note', 'Questions use your selected material and adapt to your goal. Add syllabus or past papers as study material when relevant.'));
  parts.push(goals);

  const scope = el('div', 'qz-scope');
  const add = quizButton(`Add books and chapters${q.extraBooks.length ? ` · ${q.extraBooks.length} selected` : ''}`, 'btn ghost qz-add',
    () => chooseQuizBooks(q));
  add.disabled = off;
  scope.append(add);
  if (!q.quizSources) {
    const choices = el('div', 'qz-seg');
    const scopeButton = (value, text) => {
      const button = quizButton(text, value === q.scope ? 'btn primary' : 'btn ghost', () => {
        q.scope = value;
        renderQuestionQuizSetup(q);
      });
      button.setAttribute('aria-pressed', value === q.scope ? 'true' : 'false');
      button.disabled = off;
      return button;
    };
    choices.append(scopeButton('all', 'Entire book'));
    if (!(q.start === 1 && q.end === q.total)) choices.append(scopeButton('range', `Selected pages ${q.start}–${q.end}`));
    if (q.chapters.length) choices.append(scopeButton('chapters', 'Choose chapters'));
    scope.append(choices);
  } else {
    scope.append(el('p', 'qz-sources', q.quizSources.map((s) => `${bookTitleById(s.bookId)}: ${s.ranges.map((r) => `pages ${r.start}–${r.end}`).join(', ')}`).join(' · ')));
  }
  let sectionLine = '';
  if (q.sectionsLoading) sectionLine = 'Loading chapters…';
  else if (q.sectionError) sectionLine = q.sectionError;
  else if (!q.chapters.length) sectionLine = 'No chapter headings were detected in this book.';
  if (sectionLine) scope.append(el('p', 'qz-muted qz-section-line', sectionLine));
  parts.push(scope);

  const start = quizButton(q.loading ? 'Preparing questions…' : 'Start quiz', 'btn primary qz-start', () => prepareQuestionQuiz(q));
  const recommended = el('p', 'qz-recommended', `Recommended: ${plural(quizRecommendedCount(q), 'question')} for your selection.`);
  const countInput = numberInput(q.count, { min: 1, step: 1 }, (v) => {
    q.count = v;
  });
  const startAllowed = () => !q.loading && !q.sectionsLoading && (q.quizSources || q.scope !== 'chapters' || q.chosenChapters.size > 0);

  if (q.scope === 'chapters' && !q.quizSources) {
    const list = el('div', 'qz-chapters');
    q.chapters.forEach((chapter, i) => {
      const box = el('input');
      box.type = 'checkbox';
      box.checked = q.chosenChapters.has(i);
      box.disabled = off;
      box.addEventListener('change', () => {
        if (box.checked) q.chosenChapters.add(i);
        else q.chosenChapters.delete(i);
        if (q.countMode === 'recommended' && !q.continuous) {
          q.count = quizRecommendedCount(q);
          countInput.value = String(q.count);
        }
        recommended.textContent = `Recommended: ${plural(quizRecommendedCount(q), 'question')} for your selection.`;
        start.disabled = !startAllowed();
        refreshEyebrow();
      });
      const row = el('label', 'qz-chapter');
      const title = formatSectionTitle(String(chapter.title ?? '').trim()) || String(chapter.kind ?? '');
      row.append(box, el('span', 'qz-chapter-title', title), el('span', 'qz-chapter-pages', Number(chapter.start_page) === Number(chapter.end_page) ? `Page ${chapter.start_page}` : `Pages ${chapter.start_page}–${chapter.end_page}`));
      list.append(row);
    });
    parts.push(list);
  }

  const levels = el('div', 'qz-levels');
  const levelButtons = el('div', 'qz-seg');
  for (const [value, text] of quizLevels) {
    const button = quizButton(text, value === q.level ? 'btn primary' : 'btn ghost', () => {
      q.level = value;
      renderQuestionQuizSetup(q);
    });
    button.setAttribute('aria-pressed', value === q.level ? 'true' : 'false');
    button.disabled = off;
    levelButtons.append(button);
  }
  levels.append(el('span', 'qz-label', 'Difficulty'), levelButtons, el('p', 'qz-muted', quizLevels.find(([v]) => v === q.level)[2]));
  parts.push(levels);

  const options = el('div', 'qz-options');
  const sources = quizSelectedSources(q);
  if (sources.length > 1) {
    const preference = quizSelect([['', 'Balanced mix · no primary preference'], ...sources.map((s) => [String(s.bookId), `Prefer ${bookTitleById(s.bookId)}`])],
      q.preferredBookId === null ? '' : String(q.preferredBookId), (v) => {
        q.preferredBookId = v === '' ? null : sources.find((s) => String(s.bookId) === v)?.bookId ?? null;
      });
    preference.disabled = off;
    options.append(labelled('Book preference', preference),
      el('p', 'qz-note', 'Balanced mix gives books equal shares over successive batches. A preferred book gets twice the share of each other book. Question order is shuffled; short quizzes may not include every book.'));
  }
  const format = quizSelect(quizFormats, q.format, (v) => {
    q.format = v;
    renderQuestionQuizSetup(q);
  });
  format.disabled = off;
  options.append(labelled('Question type', format));
  const marking = quizSelect(quizMarkings, q.marking, (v) => {
    q.marking = v;
    if (v === 'neet') {
      q.markCorrect = 4;
      q.markWrong = -1;
      q.markSkipped = 0;
      q.format = 'multiple_choice';
      q.choiceCount = 4;
    }
    renderQuestionQuizSetup(q);
  });
  marking.disabled = off;
  options.append(labelled('Marking', marking));
  if (q.marking !== 'standard') {
    const marks = el('div', 'qz-marks');
    for (const [field, text] of [['markCorrect', 'Correct marks'], ['markWrong', 'Incorrect marks'], ['markSkipped', 'Unanswered marks']]) {
      const input = numberInput(q[field], { min: -100, max: 100, step: 'any' }, (v) => {
        q[field] = v;
      });
      input.disabled = off;
      marks.append(labelled(text, input));
    }
    options.append(marks, el('p', 'qz-note', 'Practice marking is editable. Check the current rules for your exam; this is not an official mock exam.'));
  }
  const continuous = el('input');
  continuous.type = 'checkbox';
  continuous.checked = q.continuous;
  continuous.disabled = off;
  continuous.addEventListener('change', () => {
    q.continuous = continuous.checked;
    renderQuestionQuizSetup(q);
  });
  const keepAsking = el('label', 'qz-check');
  keepAsking.append(continuous, document.createTextNode(' Keep asking until I finish'));
  options.append(keepAsking);
  const length = quizSelect([['recommended', 'Recommended'], ['custom', 'Choose my own']], q.countMode, (v) => {
    q.countMode = v;
    renderQuestionQuizSetup(q);
  });
  length.disabled = off;
  countInput.disabled = off || q.continuous || q.countMode === 'recommended';
  options.append(labelled('Quiz length', length), labelled('Number of questions', countInput));
  if (q.format === 'multiple_choice') {
    const choices = quizSelect([[2, '2 choices'], [3, '3 choices'], [4, '4 choices']], q.choiceCount, (v) => {
      q.choiceCount = Number(v);
    });
    choices.disabled = off;
    options.append(labelled('Answer choices per question', choices));
  }
  const minutes = numberInput(q.minutes, { min: 0, max: 360, step: 1 }, (v) => {
    q.minutes = v;
  });
  minutes.disabled = off;
  options.append(labelled('Time limit in minutes (0 = no limit)', minutes));
  parts.push(options);

  parts.push(recommended, el('p', 'qz-note', 'Questions sample the selected material. To practise with past papers or a syllabus, import and select them. Exam style is an approximation and rules can change.'));

  const aloud = el('input');
  aloud.type = 'checkbox';
  aloud.checked = q.speak;
  aloud.addEventListener('change', () => {
    q.speak = aloud.checked;
    writeStored(accountDataKey('quillstead.quiz-silent'), q.speak ? '0' : '1');
  });
  const aloudLabel = el('label', 'qz-check');
  aloudLabel.append(aloud, document.createTextNode(' Read questions aloud'));
  parts.push(aloudLabel, el('p', 'qz-muted', q.format === 'open'
    ? 'Hold your talk key to answer, or type your answer. Feedback appears at the end.'
    : 'Select an answer or hold your talk key and say an option. Feedback appears at the end.'));
  if (message) parts.push(el('p', 'question-quiz-error', message));
  start.disabled = !startAllowed();
  const foot = el('div', 'qz-foot');
  foot.append(start);
  parts.push(foot);
  panel.classList.remove('is-question', 'is-result');
  panel.classList.add('is-setup');
  // The focus stays in the quiz as the setup is drawn anew: after a message, on Start quiz below it.
  const hadFocus = q.overlay.contains(document.activeElement);
  panel.replaceChildren(...parts);
  if (!hadFocus) return;
  if (message && !start.disabled) start.focus({ preventScroll: true });
  else focusModal(q.overlay);
}

// ---- Preparing and fetching --------------------------------------------------------------------

const isWhole = (v) => v !== '' && v !== null && Number.isInteger(Number(v));

async function prepareQuestionQuiz(q) {
  if (!q || q.loading || q.closed || q.sectionsLoading) return;
  const sources = quizSelectedSources(q);
  if (!sources.length || sources.some((s) => !Array.isArray(s.ranges) || !s.ranges.length)) {
    renderQuestionQuizSetup(q, 'Choose at least one chapter for each included book.');
    return;
  }
  if (q.countMode === 'recommended' && !q.continuous) q.count = quizRecommendedCount(q);
  if (!q.continuous && !(isWhole(q.count) && Number(q.count) >= 1)) {
    renderQuestionQuizSetup(q, 'Enter a positive whole number of questions.');
    return;
  }
  if (!(isWhole(q.minutes) && Number(q.minutes) >= 0 && Number(q.minutes) <= 360)) {
    renderQuestionQuizSetup(q, 'Enter a whole number of minutes from 0 to 360.');
    return;
  }
  if (q.marking !== 'standard'
      && [q.markCorrect, q.markWrong, q.markSkipped].some((m) => m === '' || !Number.isFinite(Number(m)) || Math.abs(Number(m)) > 100)) {
    renderQuestionQuizSetup(q, 'Enter marks between −100 and 100 for each outcome.');
    return;
  }
  q.count = q.continuous ? 0 : Number(q.count);
  q.minutes = Number(q.minutes);
  for (const field of ['markCorrect', 'markWrong', 'markSkipped']) q[field] = Number(q[field]);
  q.ranges = sources.find((s) => sameBook(s.bookId, q.bookId))?.ranges || [];
  q.loading = true;
  renderQuestionQuizSetup(q);
  try {
    const batch = await fetchQuestionQuizBatch(q);
    if (q.closed || questionQuiz !== q) return;
    q.items = batch;
    q.answers = [];
    q.index = 0;
    q.selected = null;
    q.loading = false;
    await quizInput(true);
    if (q.closed || questionQuiz !== q) {
      quietly(quizInput(false));
      return;
    }
    startQuizTimer(q);
    renderQuestionQuizItem(q, true);
  } catch (err) {
    q.loading = false;
    if (quizIsOpen(q)) renderQuestionQuizSetup(q, errorText(err));
  }
}

// How many questions of a batch of `wanted` each source writes: every source once in turn, and a
// preferred one of several sources twice.
function quizSourceCounts(q, sources, wanted) {
  const schedule = sources.map((_, i) => i);
  const preferred = q.preferredBookId === null ? -1 : sources.findIndex((s) => sameBook(s.bookId, q.preferredBookId));
  if (sources.length >= 2 && preferred >= 0) schedule.push(preferred);
  const counts = sources.map(() => 0);
  for (let k = 0; k < wanted; k += 1) counts[schedule[(q.items.length + k) % schedule.length]] += 1;
  return counts;
}

function shuffled(list) {
  const out = list.slice();
  for (let i = out.length - 1; i > 0; i -= 1) {
    const j = Math.floor(Math.random() * (i + 1));
    [out[i], out[j]] = [out[j], out[i]];
  }
  return out;
}

async function fetchQuestionQuizBatch(q) {
  const wanted = q.continuous ? 10 : Math.min(10, q.count - q.items.length);
  const sources = quizSelectedSources(q);
  const counts = quizSourceCounts(q, sources, wanted);
  const goal = [[q.studyGoal, 'Exam or subject: '], [q.studyOutcome, 'Goal: '], [q.studyRegion, 'Region: ']]
    .filter(([v]) => String(v).trim()).map(([v, label]) => `${label}${v}`).join(' | ');
  const previous = [...q.previousQuestions.slice(-100), ...q.items.map((i) => String(i.question ?? ''))];
  const batches = await Promise.all(sources.map(async (source, i) => {
    if (!counts[i]) return [];
    const questions = await invoke('generate_quiz', {
      bookId: source.bookId,
      ranges: source.ranges.map((r) => ({ start: Number(r.start), end: Number(r.end) })),
      difficulty: q.level,
      questionCount: counts[i],
      choiceCount: q.format === 'true_false' ? 2 : q.choiceCount,
      questionFormat: q.format,
      studyGoal: goal,
      studyLevel: q.studyLevel,
      studyInstitution: q.studyInstitution,
      previousQuestions: previous,
    });
    const title = bookTitleById(source.bookId);
    return (Array.isArray(questions) ? questions : []).map((question) => ({ ...question, sourceBook: title, sourceBookId: source.bookId }));
  }));
  return shuffled(batches.flat());
}

// ---- Timer -------------------------------------------------------------------------------------

function startQuizTimer(q) {
  clearInterval(q.timer);
  q.timer = null;
  q.deadline = 0;
  if (!q.minutes) return;
  q.deadline = Date.now() + q.minutes * 60000;
  q.timer = setInterval(() => updateQuestionQuizTimer(q), 250);
}

function stopQuizTimer(q) {
  clearInterval(q.timer);
  q.timer = null;
}

function updateQuestionQuizTimer(q) {
  if (!q.deadline || q.closed || q.finished) return;
  const left = Math.max(0, Math.ceil((q.deadline - Date.now()) / 1000));
  const line = q.panel.querySelector('.qz-time');
  if (line) line.textContent = `Time left: ${Math.floor(left / 60)}:${String(left % 60).padStart(2, '0')}`;
  if (left === 0) finishQuestionQuiz(q, true);
}

// ---- A question --------------------------------------------------------------------------------

function renderQuestionQuizItem(q, readAloud = false) {
  if (!quizIsOpen(q) || q.finished) return;
  const item = q.items[q.index];
  if (!item) {
    renderQuestionQuizResult(q);
    return;
  }
  const panel = q.panel;
  const title = q.continuous ? `Question ${q.index + 1}` : `Question ${q.index + 1} of ${q.count}`;
  const parts = [quizHeader(q, `QUIZ · ${quizScopeText(q)}`, title)];
  if (q.deadline) {
    const time = el('p', 'qz-time');
    time.setAttribute('aria-live', 'off');
    parts.push(time);
  }
  const bar = el('div', 'qz-bar');
  const fill = el('span', 'qz-bar-fill');
  fill.style.width = q.continuous || !q.count ? '0%' : `${Math.min(100, (q.index / q.count) * 100)}%`;
  bar.append(fill);
  parts.push(bar, el('p', 'question-quiz-question', String(item.question ?? '')));
  if (quizSelectedSources(q).length > 1) parts.push(el('p', 'qz-muted qz-source', `${item.sourceBook} · ${pageNoun(item.sourceBookId ?? q.bookId)} ${item.page}`));

  const next = quizButton(!q.continuous && q.index === q.count - 1 ? 'Finish quiz' : 'Next', 'btn primary qz-next');
  if (q.format === 'open') {
    const area = el('textarea', 'qz-answer');
    area.rows = 3;
    area.maxLength = 4000;
    area.placeholder = 'Or type your answer';
    area.setAttribute('aria-label', 'Type your quiz answer');
    if (typeof q.answers[q.index] === 'string') area.value = q.answers[q.index];
    // The answer is read as it is recorded, not as the button is pressed: keys typed just before the
    // press may reach the field after it, and the field keeps the focus through the press for them.
    const typed = async () => {
      await settledField(area);
      return area.value.trim();
    };
    // An empty field may yet be filled by keys on their way.
    const answerOr = async (hint) => {
      if (!area.value.trim() && !(await typed())) toast(hint);
      else advanceQuestionQuiz(q, typed);
    };
    const submit = quizButton('Submit typed answer', 'btn qz-submit', () => answerOr('Type an answer first.'));
    area.addEventListener('input', () => {
      next.disabled = !area.value.trim();
    });
    next.disabled = !area.value.trim();
    next.addEventListener('click', () => answerOr('Type an answer or hold to speak.'));
    for (const button of [submit, next]) {
      button.addEventListener('mousedown', (event) => {
        if (document.activeElement === area) event.preventDefault();
      });
    }
    parts.push(area, submit);
  } else {
    const choices = el('div', 'qz-choices');
    (Array.isArray(item.choices) ? item.choices : []).forEach((choice, i) => {
      const button = quizButton(`${String.fromCharCode(65 + i)}. ${choice}`, 'qz-choice', () => {
        q.selected = i;
        renderQuestionQuizItem(q, false);
      });
      button.classList.toggle('selected', q.selected === i);
      button.setAttribute('aria-pressed', q.selected === i ? 'true' : 'false');
      choices.append(button);
    });
    next.disabled = q.selected === null;
    next.addEventListener('click', () => {
      const chosen = q.selected;
      if (chosen !== null) advanceQuestionQuiz(q, () => chosen);
    });
    parts.push(choices);
  }

  const talk = quizButton(q.listening ? 'Listening… release to answer' : `Hold to answer · ${hotkeyKeys.join(' + ')}`, 'btn question-quiz-talk');
  wireQuizTalk(q, talk);
  parts.push(talk);
  if (q.heard) parts.push(el('p', 'qz-heard', q.heard));

  const foot = el('div', 'qz-foot');
  const aloud = el('input');
  aloud.type = 'checkbox';
  aloud.checked = q.speak;
  aloud.addEventListener('change', () => {
    q.speak = aloud.checked;
    if (!q.speak) stopPracticeSpeech();
    else speakQuestion(q);
  });
  const aloudLabel = el('label', 'qz-check');
  aloudLabel.append(aloud, document.createTextNode(' Read aloud'));
  foot.append(aloudLabel);
  if (q.index > 0) {
    foot.append(quizButton('Back', 'btn ghost', () => {
      q.index -= 1;
      const earlier = q.answers[q.index];
      q.selected = typeof earlier === 'number' ? earlier : null;
      q.heard = '';
      renderQuestionQuizItem(q, false);
    }));
  }
  foot.append(quizButton('Skip', 'btn ghost', () => advanceQuestionQuiz(q, () => null)));
  if (q.continuous) foot.append(quizButton('Finish and see results', 'btn ghost', () => finishQuestionQuiz(q, false)));
  foot.append(next);
  parts.push(foot);
  panel.classList.remove('is-setup', 'is-result');
  panel.classList.add('is-question');
  // The focus stays in the quiz as it is drawn anew: in the answer field when it was in the last
  // one, else on the question's heading (a retry or a skip by its key), ringed after a key, as the result's
  // score is: the quiz itself draws no ring.
  const focused = document.activeElement;
  const hadFocus = panel.contains(focused);
  const inAnswer = hadFocus && focused.classList.contains('qz-answer');
  panel.replaceChildren(...parts);
  const heading = panel.querySelector('.qz-title');
  if (inAnswer && panel.querySelector('.qz-answer')) panel.querySelector('.qz-answer').focus({ preventScroll: true });
  else if (hadFocus && heading instanceof HTMLElement) {
    heading.tabIndex = -1;
    heading.focus({ preventScroll: true });
    ringIfByKey(heading);
  } else if (hadFocus) focusModal(q.overlay);
  if (q.deadline) updateQuestionQuizTimer(q);
  if (readAloud && q.speak && quizIsOpen(q) && !q.finished) speakQuestion(q);
}

// The on-screen talk button: press to record, release to answer.
function wireQuizTalk(q, talk) {
  const release = async () => {
    if (!q.holding) return;
    q.holding = false;
    q.listening = false;
    // A listening report already on its way belongs to this hold, which has ended.
    q.holdReleased = true;
    talk.textContent = 'Recognizing your answer…';
    await q.holdPress;
    invoke('quiz_hold', { down: false }).catch((err) => toast(errorText(err)));
  };
  talk.addEventListener('pointerdown', (event) => {
    if (event.button !== 0 || q.holding) return;
    try {
      talk.setPointerCapture(event.pointerId);
    } catch (err) {
      // A synthetic press has no pointer to capture.
    }
    q.holding = true;
    q.holdReleased = false;
    q.listening = true;
    talk.textContent = 'Listening… release to answer';
    q.holdPress = invoke('quiz_hold', { down: true }).catch((err) => {
      q.holding = false;
      q.listening = false;
      toast(errorText(err));
    });
  });
  for (const type of ['pointerup', 'pointercancel', 'lostpointercapture']) talk.addEventListener(type, release);
}

// ---- Advancing ---------------------------------------------------------------------------------

const quizStale = (q) => q.closed || q.finished || questionQuiz !== q;

// Keys typed just before a press may reach their field after it (the input method hands them on
// one by one, late): the field is read once no key is held on it and a quarter second and two frames
// have gone by with no key or input on it, within a bound; a frame that does not come (a window out
// of sight) is not waited for.
const fieldQuietMs = 250;
const fieldSettleBoundMs = 6000;
async function settledField(field) {
  let last = performance.now();
  let down = 0;
  const seen = (event) => {
    last = performance.now();
    if (event.type === 'keydown' && !event.repeat) down += 1;
    if (event.type === 'keyup') down = Math.max(0, down - 1);
  };
  const types = ['keydown', 'keyup', 'input'];
  for (const type of types) field.addEventListener(type, seen, true);
  const start = performance.now();
  try {
    let frames = 0;
    while (performance.now() - start < fieldSettleBoundMs) {
      await new Promise((done) => {
        requestAnimationFrame(() => done());
        setTimeout(done, 100);
      });
      frames += 1;
      if (frames >= 2 && !down && performance.now() - last >= fieldQuietMs) break;
    }
  } finally {
    for (const type of types) field.removeEventListener(type, seen, true);
  }
}

// `readAnswer` gives the answer to record once the quiz has stopped listening: a typed answer is
// read then, with the keys that reached its field after the press.
async function advanceQuestionQuiz(q, readAnswer) {
  if (q.closed || q.finished || q.advancing) return;
  q.advancing = true;
  try {
    stopPracticeSpeech();
    await quizInput(false).catch(() => {});
    if (quizStale(q)) return;
    const recorded = await readAnswer();
    if (quizStale(q)) return;
    q.answers[q.index] = recorded;
    q.index += 1;
    q.selected = null;
    q.heard = '';
    q.listening = false;
    if (q.index >= q.items.length && (q.continuous || q.index < q.count)) {
      renderQuizMore(q);
      try {
        const batch = await fetchQuestionQuizBatch(q);
        if (quizStale(q)) return;
        q.items.push(...batch);
      } catch (err) {
        if (!quizStale(q)) renderQuizMore(q, errorText(err));
        return;
      }
    }
    if (q.index < q.items.length) await quizInput(true).catch((err) => toast(errorText(err)));
  } finally {
    q.advancing = false;
  }
  if (quizStale(q)) {
    quietly(quizInput(false));
    return;
  }
  if (q.index >= q.items.length) finishQuestionQuiz(q, false);
  else renderQuestionQuizItem(q, true);
}

// "Preparing more questions…", with the error and "Try again" after a failed batch.
function renderQuizMore(q, error = '') {
  if (!quizIsOpen(q)) return;
  const parts = [quizHeader(q, `QUIZ · ${quizScopeText(q)}`, 'Preparing more questions…'),
    el('p', 'qz-muted', 'Your answers are saved in this quiz while the next questions are prepared.')];
  if (error) {
    parts.push(el('p', 'question-quiz-error', error), quizButton('Try again', 'btn primary', async () => {
      if (q.advancing || quizStale(q)) return;
      q.advancing = true;
      renderQuizMore(q);
      let failure = null;
      try {
        const batch = await fetchQuestionQuizBatch(q);
        if (quizStale(q)) return;
        q.items.push(...batch);
        await quizInput(true);
      } catch (err) {
        failure = errorText(err);
      } finally {
        q.advancing = false;
      }
      if (quizStale(q)) return;
      if (failure !== null) {
        toast(failure);
        renderQuizMore(q, failure);
      } else if (q.items[q.index]) {
        renderQuestionQuizItem(q, true);
      }
    }));
  }
  parts.push(quizButton('Finish and see results', 'btn ghost', () => finishQuestionQuiz(q, false)));
  q.panel.replaceChildren(...parts);
}

// ---- Voice answers -----------------------------------------------------------------------------

function quizVoiceEvent(q, kind, value) {
  const item = q.items[q.index];
  if (kind === 'QuizListening') {
    if (q.holdReleased) return;
    q.listening = true;
    q.heard = '';
    const talk = q.panel.querySelector('.question-quiz-talk');
    if (talk) talk.textContent = 'Listening… release to answer';
    const heard = q.panel.querySelector('.qz-heard');
    if (heard) heard.remove();
    return;
  }
  // The released hold's end: a later hold by the talk key shows its listening again.
  q.holdReleased = false;
  if (kind === 'QuizInputError') {
    q.listening = false;
    q.heard = String(value ?? '');
    renderQuestionQuizItem(q, false);
    return;
  }
  if (kind !== 'QuizTranscript' || !item || q.advancing) return;
  q.listening = false;
  const text = String(value?.text ?? '').trim();
  if (text && asksToRepeat(text)) {
    q.heard = 'Question repeated. Your answer has not been submitted. Answer when ready, or use Skip; explanations appear in the review.';
    renderQuestionQuizItem(q, false);
    if (q.speak) speakQuestion(q, true);
    return;
  }
  if (q.format === 'open') {
    if (text) {
      const area = q.panel.querySelector('.qz-answer');
      if (area) area.value = text;
      advanceQuestionQuiz(q, () => text);
    } else {
      q.heard = 'No answer was heard. Hold the key and try again, or type your answer.';
      renderQuestionQuizItem(q, false);
    }
    return;
  }
  const index = text ? spokenChoice(text, item, q.format) : null;
  if (index !== null && index >= 0 && index < (item.choices || []).length) {
    q.selected = index;
    advanceQuestionQuiz(q, () => index);
    return;
  }
  q.heard = text
    ? `Heard: "${text}". Could not match an option. Tap your choice or hold to try again.`
    : 'No answer was heard. Hold the key and try again, or tap a choice.';
  renderQuestionQuizItem(q, false);
}

const quizInputKinds = new Set(['QuizListening', 'QuizTranscript', 'QuizInputError']);

function quizEventHandler(event, next) {
  const q = questionQuiz;
  const kind = runtimeEventKind(event);
  if (!q || q.closed || q.finished) {
    next();
    return;
  }
  if (quizInputKinds.has(kind)) {
    quizVoiceEvent(q, kind, kind === 'QuizListening' ? null : event[kind]);
    return;
  }
  if (kind === 'QuizSpeechFinished' && q.chapterCheck && Number(event.QuizSpeechFinished?.speech_id) === q.speechId) {
    quizInput(true).catch((err) => toast(errorText(err)));
    return;
  }
  next();
}
// The dispatcher's chain exists once every part of the script has run.
Promise.resolve().then(() => onRuntimeEvent('quiz', quizEventHandler));

// The hold key answers a question that waits for an answer.
const holdKeyOfOtherPractice = holdKeyBelongsToQuiz;
holdKeyBelongsToQuiz = function holdKeyForQuizOrPractice() {
  const q = questionQuiz;
  const waiting = Boolean(q) && !q.closed && !q.finished && !q.loading && !q.grading && Boolean(q.items[q.index]);
  return waiting || holdKeyOfOtherPractice();
};

// ---- Closing -----------------------------------------------------------------------------------

function closeQuestionQuiz() {
  const q = questionQuiz;
  if (!q) return;
  const answered = q.answers.some((a) => a !== null && a !== undefined);
  if (!q.finished && !q.grading && (answered || q.selected !== null)) finishQuestionQuiz(q, false);
  q.closed = true;
  stopQuizTimer(q);
  q.picker?.remove();
  questionQuiz = null;
  q.overlay.remove();
  // Opened from what is gone by now (a menu, the contents chooser) and with no reader behind it,
  // the focus goes to the quizzed book's spine.
  if (!giveFocusBack(q.opener) && !focusReader()) giveFocusBack(spineOfBook(q.bookId));
  stopPracticeSpeech();
  quietly(quizInput(false));
}

document.addEventListener('keydown', (event) => {
  const q = questionQuiz;
  if (!q || event.key !== 'Escape') return;
  // A dialog opened over the quiz closes first.
  const top = topModal();
  if (top && top !== q.overlay && top !== q.picker) return;
  event.preventDefault();
  event.stopImmediatePropagation();
  if (q.picker) {
    closeQuizBooks(q, q.picker);
    return;
  }
  closeQuestionQuiz();
}, true);

// ---- Finishing ---------------------------------------------------------------------------------

async function finishQuestionQuiz(q, timedOut) {
  if (q.closed || q.finished || q.grading) return;
  q.grading = true;
  stopQuizTimer(q);
  q.deadline = 0;
  q.timedOut = Boolean(timedOut);
  const reached = Math.min(q.items.length, q.index + (q.items[q.index] ? 1 : 0));
  if (q.continuous || (!timedOut && reached < q.count)) q.items = q.items.slice(0, reached);
  if (q.selected !== null && q.items[q.index] && (q.answers[q.index] === undefined || q.answers[q.index] === null)) {
    q.answers[q.index] = q.selected;
  }
  q.quizTotal = !q.continuous && timedOut ? q.count : q.items.length;
  stopPracticeSpeech();
  quietly(quizInput(false));
  const toGrade = q.items.map((item, i) => [item, q.answers[i]]).filter(([item, answer]) => typeof answer === 'string' && !item.grade);
  if (toGrade.length) {
    if (quizIsOpen(q)) {
      q.panel.replaceChildren(quizHeader(q, `QUIZ · ${quizScopeText(q)}`, 'Preparing your review'),
        el('p', 'qz-muted', 'Checking your answers against the selected material…'));
    }
    for (const [item, answer] of toGrade) {
      try {
        const question = { question: item.question, choices: item.choices, answer: item.answer, explanation: item.explanation, page: item.page };
        const grade = await invoke('evaluate_quiz_answer', { bookId: item.sourceBookId ?? q.bookId, question, answer });
        item.grade = { score: Number(grade?.score) || 0, feedback: String(grade?.feedback ?? '') };
      } catch (err) {
        q.grading = false;
        if (quizIsOpen(q)) {
          q.panel.replaceChildren(quizHeader(q, `QUIZ · ${quizScopeText(q)}`, 'Preparing your review'),
            el('p', 'question-quiz-error', `Could not prepare your review: ${errorText(err)}`),
            quizButton('Try again', 'btn primary', () => finishQuestionQuiz(q, timedOut)));
        } else {
          toast('Could not save quiz review. Please try again.');
        }
        return;
      }
    }
  }
  q.grading = false;
  q.finished = true;
  if (q.items.length) saveQuestionQuizResult(q);
  if (quizIsOpen(q)) renderQuestionQuizResult(q);
}

function quizTally(q) {
  let correct = 0;
  let wrong = 0;
  q.items.forEach((item, i) => {
    const answer = q.answers[i];
    if (answer === null || answer === undefined) return;
    if (quizAnswerCorrect(item, answer)) correct += 1;
    else wrong += 1;
  });
  const total = q.quizTotal;
  const skipped = total - correct - wrong;
  const score = total ? Math.round((correct / total) * 100) : 0;
  const marks = Math.round((correct * q.markCorrect + wrong * q.markWrong + skipped * q.markSkipped) * 100) / 100;
  return { correct, wrong, skipped, total, score, marks };
}

function quizScopeLabel(q) {
  if (q.quizSources) {
    return q.quizSources.map((s) => `${bookTitleById(s.bookId)}: ${s.ranges.map((r) => `${r.start}–${r.end}`).join(', ')}`).join(' · ');
  }
  let label;
  if (q.scope === 'all') label = 'Entire book';
  else if (q.scope === 'chapters') {
    label = [...q.chosenChapters].sort((a, b) => a - b).map((i) => String(q.chapters[i]?.title ?? '').trim() || 'Chapter').join(', ');
  } else label = `Pages ${q.start}–${q.end}`;
  return q.extraBooks.length ? `${label} · plus ${q.extraBooks.length} other books` : label;
}

function quizComparisonSources(q) {
  return quizSelectedSources(q)
    .map((s) => ({
      bookId: String(s.bookId),
      ranges: s.ranges.map((r) => [Number(r.start), Number(r.end)]).sort((a, b) => a[0] - b[0] || a[1] - b[1]),
    }))
    .sort((a, b) => (a.bookId < b.bookId ? -1 : a.bookId > b.bookId ? 1 : 0));
}

function quizComparisonKey(result) {
  const text = (v) => String(v ?? '').trim().toLowerCase();
  const mark = (v) => (v === undefined ? null : v);
  return JSON.stringify([
    ...['scopeLabel', 'level', 'studyGoal', 'studyLevel', 'studyOutcome', 'studyRegion', 'studyInstitution', 'format', 'marking'].map((k) => text(result?.[k])),
    result?.comparisonSources ?? null, result?.total ?? null, mark(result?.markCorrect), mark(result?.markWrong), mark(result?.markSkipped),
  ]);
}

function saveQuestionQuizResult(q) {
  const tally = quizTally(q);
  const row = findBook(q.bookId);
  const result = {
    comparisonSources: quizComparisonSources(q),
    marks: q.marking === 'standard' ? null : tally.marks,
    marking: q.marking,
    markCorrect: q.markCorrect,
    markWrong: q.markWrong,
    markSkipped: q.markSkipped,
    format: q.format,
    studyGoal: q.studyGoal,
    studyLevel: q.studyLevel,
    studyOutcome: q.studyOutcome,
    studyRegion: q.studyRegion,
    studyInstitution: q.studyInstitution,
    id: crypto.randomUUID(),
    at: new Date().toISOString(),
    bookTitle: bookTitleById(q.bookId),
    category: bookCategory(row) || 'Uncategorized',
    level: q.level,
    scopeLabel: quizScopeLabel(q),
    score: tally.score,
    total: tally.total,
    correct: tally.correct,
    skipped: tally.skipped,
    wrong: tally.wrong,
    review: q.items.map((item, i) => ({ ...item, selected: q.answers[i] ?? null })),
  };
  const earlier = readQuizHistory(q.bookId);
  try {
    writeQuizHistory(q.bookId, [result, ...readQuizHistoryRaw(q.bookId)]);
  } catch (err) {
    q.resultSaved = false;
    toast('Could not save this quiz result on this device.');
    return;
  }
  const key = quizComparisonKey(result);
  const scores = earlier.filter((r) => Number.isFinite(r.score) && quizComparisonKey(r) === key).map((r) => r.score);
  q.previousBest = scores.length ? Math.max(...scores) : null;
  q.resultSaved = true;
  q.savedResult = result;
  cloudSyncSoon();
}

// ---- The result --------------------------------------------------------------------------------

const twoDecimals = (n) => (Math.round(Number(n) * 100) / 100).toFixed(2);
const choiceText = (item, i) => (Number.isInteger(i) && Array.isArray(item?.choices) ? String(item.choices[i] ?? '') : '');

// One article of the review; `saved` for a stored result, whose text answers name the suggested one.
function quizReviewItem(item, n, answer, format, saved) {
  const answered = answer !== null && answer !== undefined;
  const state = !answered ? 'unanswered' : quizAnswerCorrect(item, answer) ? 'correct' : 'incorrect';
  const article = el('article', `question-quiz-review-item is-${state}`);
  article.append(el('h4', 'qr-question', `${n}. ${item.question ?? ''}`),
    el('span', 'qr-state', state === 'correct' ? 'Correct' : state === 'incorrect' ? 'Incorrect' : 'Unanswered'));
  if (!answered) article.append(el('p', 'qr-answer', saved ? 'Unanswered' : 'Skipped'));
  else article.append(el('p', 'qr-answer', `Your answer: ${typeof answer === 'string' ? answer : choiceText(item, answer)}`));
  const model = choiceText(item, Number(item.answer));
  const textAnswer = saved ? typeof answer === 'string' : format === 'open';
  article.append(el('p', 'qr-model', `${textAnswer ? 'Suggested answer' : 'Correct answer'}: ${model}`));
  if (item.grade) article.append(el('p', 'qr-grade', `Score: ${item.grade.score} / 100 · ${item.grade.feedback}`));
  article.append(el('p', 'qr-explain', `${item.explanation ?? ''} · ${item.sourceBook || 'Book'} · Page ${item.page}`));
  return article;
}

function scoreBar(score) {
  const bar = el('div', 'quiz-score-bar');
  const value = Math.max(0, Math.min(100, Number(score) || 0));
  bar.setAttribute('role', 'progressbar');
  bar.setAttribute('aria-label', 'Quiz score');
  bar.setAttribute('aria-valuemin', '0');
  bar.setAttribute('aria-valuemax', '100');
  bar.setAttribute('aria-valuenow', String(value));
  const fill = el('span', 'qsb-fill');
  fill.style.width = `${value}%`;
  bar.append(fill);
  return bar;
}

function renderQuestionQuizResult(q) {
  if (!quizIsOpen(q)) return;
  const tally = quizTally(q);
  const parts = [quizHeader(q, `QUIZ · ${quizScopeText(q)}`, `Your score: ${tally.score} / 100`), scoreBar(tally.score)];
  if (q.resultSaved) {
    if (q.previousBest === null || q.previousBest === undefined) {
      parts.push(el('p', 'qz-best', 'Your first result for this quiz setup. Future results can be compared here.'));
    } else {
      const diff = q.previousBest - tally.score;
      const verdict = diff < 0 ? 'New best!' : diff === 0 ? 'Matched your best.' : `${diff} points below your best.`;
      parts.push(el('p', 'qz-best', `Previous best on comparable quizzes: ${q.previousBest} / 100 · ${verdict}`));
    }
  }
  parts.push(el('p', 'qz-muted', `${q.timedOut ? 'Time is up. ' : ''}Review your answers and explanations below.`),
    el('p', 'qz-tally', `${tally.correct} correct · ${tally.wrong} incorrect · ${tally.skipped} unanswered · ${plural(tally.total, 'question')} · ${q.level.replace(/_/g, ' ')} difficulty`));
  if (q.marking !== 'standard') {
    parts.push(el('p', 'qz-marks-line', `Practice marks: ${tally.marks} / ${twoDecimals(tally.total * q.markCorrect)} · correct ${q.markCorrect}, incorrect ${q.markWrong}, unanswered ${q.markSkipped}`));
  }
  const revisit = new Map();
  q.items.forEach((item, i) => {
    if (quizAnswerCorrect(item, q.answers[i])) return;
    const book = item.sourceBook || 'Book';
    const label = `${book} · page ${item.page}`;
    const seen = revisit.get(label);
    revisit.set(label, { book, page: item.page, n: (seen?.n || 0) + 1 });
  });
  if (revisit.size) {
    // Each page whole on a line of its own; a long book title is cut short before its page (its
    // whole title in the tooltip), so that it is not read five times over.
    const line = el('p', 'qz-revisit', 'Pages to revisit from missed or skipped questions: ');
    [...revisit.values()].sort((a, b) => b.n - a.n).slice(0, 5).forEach((entry, i) => {
      if (i) line.append(el('span', 'qz-rv-sep', ' · '));
      const title = el('span', 'qz-rv-book', entry.book);
      title.title = entry.book;
      const spot = el('span', 'qz-rv');
      spot.append(title, el('span', 'qz-rv-page', ` · page ${entry.page} (${entry.n})`));
      line.append(spot);
    });
    parts.push(line);
  }
  if (q.format === 'open') {
    parts.push(el('p', 'qz-muted', 'Answers scored 70 or higher count as correct.'),
      el('p', 'qz-muted', q.resultSaved ? 'Saved to Study history → Quiz results.' : 'This result has not been saved.'));
  }
  const unprepared = q.quizTotal - q.items.length;
  if (unprepared > 0) parts.push(el('p', 'qz-muted', `${unprepared === 1 ? '1 question was' : `${unprepared} questions were`} not prepared before time ran out and count as unanswered.`));
  const review = el('div', 'question-quiz-review');
  q.items.forEach((item, i) => review.append(quizReviewItem(item, i + 1, q.answers[i], q.format, false)));
  parts.push(review);

  const actions = el('div', 'qz-foot');
  if (q.chapterCheck) {
    const missed = q.items.findIndex((item, i) => sameBook(item.sourceBookId ?? q.bookId, q.bookId) && !quizAnswerCorrect(item, q.answers[i]));
    if (missed >= 0) {
      const page = q.items[missed].page;
      actions.append(quizButton(`Learn the missed material · page ${page}`, 'btn ghost', () => {
        closeQuestionQuiz();
        navJump(page, { say: 'Let’s revisit the material from this question.' });
      }));
    }
    const nextPage = q.chapterCheck.next_page;
    if (nextPage) {
      actions.append(quizButton('Go to next chapter', 'btn ghost', () => {
        closeQuestionQuiz();
        navJump(nextPage, { say: 'Let’s move on to the next chapter.' });
      }));
    }
  }
  if (q.items.length) {
    actions.append(quizButton('Retry same questions', 'btn ghost', () => retryQuestionQuiz(q)),
      quizButton('Generate different questions', 'btn ghost', () => regenerateQuestionQuiz(q)));
  }
  if (q.resultSaved) {
    actions.append(quizButton('View study history', 'btn ghost', () => {
      closeQuestionQuiz();
      showLibraryTab(true);
    }));
  }
  actions.append(quizButton('Done', 'btn primary', () => closeQuestionQuiz()));
  parts.push(actions);
  q.panel.classList.remove('is-setup', 'is-question');
  q.panel.classList.add('is-result');
  // The focus held by the quiz (or lost with the question it was on) goes to the result's score,
  // its heading, in view at its top (its actions lie below the review, out of a short window's
  // view); Tab goes on from there.
  const focused = document.activeElement;
  const hadFocus = !focused || focused === document.body || q.overlay.contains(focused);
  q.panel.replaceChildren(...parts);
  const score = q.panel.querySelector('.qz-title');
  if (hadFocus && topModal() === q.overlay && score) {
    score.tabIndex = -1;
    score.focus({ preventScroll: true });
    ringIfByKey(score);
  }
}

async function retryQuestionQuiz(q) {
  for (const item of q.items) delete item.grade;
  q.count = q.items.length;
  q.continuous = false;
  q.countMode = 'custom';
  try {
    await quizInput(true);
    if (q.closed || questionQuiz !== q) {
      quietly(quizInput(false));
      return;
    }
    Object.assign(q, {
      answers: [], index: 0, selected: null, heard: '', listening: false, finished: false, timedOut: false,
      resultSaved: false, savedResult: null, quizTotal: 0,
    });
    startQuizTimer(q);
    renderQuestionQuizItem(q, true);
  } catch (err) {
    stopQuizTimer(q);
    toast(errorText(err));
  }
}

function regenerateQuestionQuiz(q) {
  q.previousQuestions = [...q.previousQuestions, ...q.items.map((i) => String(i.question ?? ''))].slice(-100);
  Object.assign(q, {
    items: [], answers: [], index: 0, selected: null, heard: '', finished: false, timedOut: false, resultSaved: false,
    savedResult: null, quizTotal: 0,
  });
  prepareQuestionQuiz(q);
}

// ---- Choosing books and chapters ---------------------------------------------------------------

// The chooser goes and the focus is back on the setup's "Add books and chapters", drawn anew or not.
function closeQuizBooks(q, picker) {
  picker.remove();
  if (q.picker === picker) q.picker = null;
  if (quizIsOpen(q) && !q.picker) giveFocusBack(q.panel.querySelector('.qz-add'));
}

async function chooseQuizBooks(q) {
  if (!quizIsOpen(q) || q.loading) return;
  const picker = dialogOverlay('question-quiz-overlay quiz-books-overlay', 'Choose books and chapters');
  const panel = el('div', 'question-quiz quiz-books');
  panel.append(el('h2', '', 'Choose books and chapters'), el('p', 'qz-muted', 'Select any books and chapters for this quiz.'));
  q.picker?.remove();
  q.picker = picker;
  picker.append(panel);
  document.body.append(picker);
  // Keys go to it while its books are read; its first control has the focus once they are drawn.
  focusIntoModal(picker, { itself: true });
  const current = quizSelectedSources(q);
  const books = recentBooksCache.filter((b) => kindOfBook(b) !== 'fiction');
  const sections = await Promise.all(books.map((b) => invoke('book_sections', { bookId: b.id }).catch(() => [])));
  if (q.picker !== picker) return;
  const entries = books.map((book, i) => {
    const pages = bookPages(book);
    const source = current.find((s) => sameBook(s.bookId, book.id));
    const ranges = source?.ranges || [];
    const fit = (Array.isArray(sections[i]) ? sections[i] : []).filter((s) => s && Number(s.start_page) >= 1
      && Number(s.start_page) <= Number(s.end_page) && Number(s.end_page) <= pages);
    const entry = { book, pages, include: null, whole: !ranges.length || (ranges.length === 1 && Number(ranges[0].start) === 1 && Number(ranges[0].end) === pages),
      unchanged: source ? ranges : null, ticks: [] };
    const set = el('fieldset', 'qb-book');
    set.append(el('legend', '', bookTitleOf(book)));
    const include = el('input');
    include.type = 'checkbox';
    include.checked = Boolean(source);
    entry.include = include;
    const includeLabel = el('label', 'qz-check');
    includeLabel.append(include, document.createTextNode(' Include this book'));
    const whole = quizButton('Entire book', 'btn ghost small', () => {
      include.checked = true;
      entry.whole = true;
      entry.unchanged = null;
      for (const tick of entry.ticks) tick.box.checked = false;
    });
    include.addEventListener('change', () => {
      entry.unchanged = null;
    });
    set.append(includeLabel, whole);
    for (const section of fit) {
      const box = el('input');
      box.type = 'checkbox';
      box.checked = ranges.some((r) => Number(r.start) === Number(section.start_page) && Number(r.end) === Number(section.end_page));
      box.addEventListener('change', () => {
        include.checked = true;
        entry.whole = false;
        entry.unchanged = null;
      });
      const label = el('label', 'qz-check');
      label.append(box, document.createTextNode(` ${formatSectionTitle(String(section.title ?? '').trim())} · pages ${section.start_page}–${section.end_page}`));
      set.append(label);
      entry.ticks.push({ box, section });
    }
    entry.set = set;
    return entry;
  });
  const list = el('div', 'qb-list');
  if (entries.length) list.append(...entries.map((e) => e.set));
  else list.append(el('p', 'qz-muted', 'Import another study book to combine it with this quiz.'));
  const all = quizButton('Select all books', 'btn ghost', () => {
    for (const entry of entries) {
      entry.include.checked = true;
      entry.whole = true;
      entry.unchanged = null;
      for (const tick of entry.ticks) tick.box.checked = false;
    }
  });
  const cancel = quizButton('Cancel', 'btn ghost', () => closeQuizBooks(q, picker));
  const use = quizButton('Use selection', 'btn primary', () => {
    const chosen = entries.filter((e) => e.include.checked).map((e) => {
      let ranges;
      if (e.unchanged && e.unchanged.length) ranges = e.unchanged;
      else if (e.whole) ranges = [{ start: 1, end: e.pages }];
      else ranges = e.ticks.filter((t) => t.box.checked).map((t) => ({ start: Number(t.section.start_page), end: Number(t.section.end_page) }));
      return { bookId: e.book.id, ranges };
    });
    if (!chosen.length) {
      toast('Select at least one book.');
      return;
    }
    if (chosen.some((s) => !s.ranges.length)) {
      toast('Choose chapters or Entire book for every included book.');
      return;
    }
    q.quizSources = chosen;
    if (q.preferredBookId !== null && !chosen.some((s) => sameBook(s.bookId, q.preferredBookId))) q.preferredBookId = null;
    q.includeMain = chosen.some((s) => sameBook(s.bookId, q.bookId));
    q.extraBooks = chosen.filter((s) => !sameBook(s.bookId, q.bookId));
    renderQuestionQuizSetup(q);
    closeQuizBooks(q, picker);
  });
  const actions = el('div', 'modal-actions');
  actions.append(cancel, use);
  panel.append(all, list, actions);
  if (document.activeElement === picker) tabStops(picker)[0]?.focus({ preventScroll: true });
}

// ---- Quiz results in the study history ---------------------------------------------------------

let quizHistoryPeriod = 'all';

function quizHistorySection() {
  const section = el('section', 'quiz-history');
  const head = el('div', 'qh-head');
  const clear = quizButton('Clear quiz history', 'btn ghost small', () => {
    if (!window.confirm('Clear all quiz history for every book? This cannot be undone.')) return;
    try {
      const at = new Date().toISOString();
      for (const book of recentBooksCache) {
        const raw = readQuizHistoryRaw(book.id);
        if (!raw.length) continue;
        writeQuizHistory(book.id, raw.map((r) => (r.deleted ? r : { id: r.id, at, deleted: true })));
      }
      cloudSyncSoon();
      section.replaceWith(quizHistorySection());
    } catch (err) {
      toast('Could not clear quiz history.');
    }
  });
  const filter = quizSelect([['all', 'All time'], ['7', 'Last 7 days'], ['30', 'Last 30 days']], quizHistoryPeriod, (v) => {
    quizHistoryPeriod = v;
    section.replaceWith(quizHistorySection());
  });
  filter.setAttribute('aria-label', 'Quiz results period');
  head.append(el('h3', '', 'Quiz results'), filter, clear);
  section.append(head);
  const since = quizHistoryPeriod === 'all' ? -Infinity : Date.now() - Number(quizHistoryPeriod) * 86400000;
  const results = recentBooksCache.flatMap((book) => readQuizHistory(book.id).map((result) => ({ book, result })))
    .filter(({ result }) => Date.parse(result.at) >= since || quizHistoryPeriod === 'all')
    .sort((a, b) => (Date.parse(b.result.at) || 0) - (Date.parse(a.result.at) || 0));
  if (!results.length) {
    section.append(el('p', 'empty-note', 'No quiz results in this period.'));
    return section;
  }
  const list = el('div', 'qh-list');
  for (const { book, result } of results) {
    const card = el('button', 'qh-card');
    card.type = 'button';
    const total = Number(result.total) || 0;
    const correct = Number(result.correct) || 0;
    card.append(el('strong', 'qh-title', `${bookTitleOf(book)} · ${result.score} / 100`),
      el('span', 'qh-meta', `${bookCategory(book) || 'Uncategorized'} · ${result.level} · ${formatDate(result.at)} · ${result.scopeLabel}`),
      el('span', 'qh-line', `${correct} / ${total} correct · ${total - correct} missed · View answers`));
    card.addEventListener('click', () => showQuizHistoryReview({ ...result, bookTitle: bookTitleOf(book), category: bookCategory(book) || 'Uncategorized' }));
    list.append(card);
  }
  section.append(list);
  return section;
}

// A past result shown over the page: the panel with its closing header; `show(...parts)` adds the
// parts and the Done button and puts it on the page. Quiz and interview results share it.
function resultDialog({ overlayClass, panelClass, label, closeLabel, title }) {
  const overlay = dialogOverlay(`question-quiz-overlay ${overlayClass}`, label);
  const panel = el('div', `${panelClass} is-result`);
  const from = focusOpener();
  const close = () => {
    overlay.remove();
    giveFocusBack(from);
  };
  overlay.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    event.stopPropagation();
    close();
  });
  const head = el('header', 'qz-head');
  const x = quizButton('×', 'icon-btn qz-close', close);
  x.setAttribute('aria-label', closeLabel);
  head.append(el('h2', 'qz-title', title), x);
  const show = (...parts) => {
    const foot = el('div', 'qz-foot');
    foot.append(quizButton('Done', 'btn primary', close));
    panel.append(head, ...parts, foot);
    overlay.append(panel);
    document.body.append(overlay);
    focusIntoModal(overlay, { itself: true });
  };
  return { show };
}

function showQuizHistoryReview(result) {
  const dialog = resultDialog({
    overlayClass: 'quiz-review-overlay', panelClass: 'question-quiz', label: 'Quiz result',
    closeLabel: 'Close quiz result', title: `Score: ${result.score} / 100`,
  });
  const when = new Date(result.at);
  const at = Number.isNaN(when.getTime()) ? String(result.at ?? '') : when.toLocaleString();
  const parts = [
    el('p', 'qz-muted', `${result.bookTitle || 'Book'} · ${result.category || 'Uncategorized'} · ${result.level} · ${at} · ${result.scopeLabel}`),
    el('p', 'qz-tally', `${result.correct} correct · ${result.wrong} incorrect · ${result.skipped} unanswered`), scoreBar(result.score)];
  if (result.marks !== null && result.marks !== undefined) parts.push(el('p', 'qz-marks-line', `Practice marks: ${result.marks}`));
  const review = el('div', 'question-quiz-review');
  (Array.isArray(result.review) ? result.review : []).forEach((item, i) => review.append(quizReviewItem(item, i + 1, item.selected, result.format, true)));
  dialog.show(...parts, review);
}
