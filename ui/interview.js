'use strict';
// Interview Studio: a modal practice of job-interview questions generated from a candidate profile
// and, optionally, a library book. Answers by voice or in writing, graded by the back end (a mock
// interview only at the end), a coach on request, results per book with deletion markers, and a
// running practice that can be resumed. Everything from the learner, the resume or the model is set
// as text, never as markup.

const interviewModes = [
  ['voice', 'Interactive Voice Practice · Live Coaching (Hold to answer or ask follow-ups)'],
  ['study', 'Study Mode (Pre-made questions & model answers visible upfront for learning)'],
  ['mock', 'Real Mock Interview (Model answers hidden; questions you and records answers for final review)'],
  ['text', 'Written Practice (Type answers)'],
];
const interviewLevels = [
  ['mixed', 'Mixed · easy to hard'], ['easy', 'Easy'], ['medium', 'Medium'], ['hard', 'Hard'],
  ['very_hard', 'Very hard'], ['max', 'Max'], ['madman', 'Madman · extreme'],
];
const interviewCoachRequests = [
  ['💡 Layman explanation', 'Can you explain this question in simple layman terms with an analogy?'],
  ['🌟 Real-world example', 'Can you give a concrete real-world example of how this is used?'],
  ['❓ What if they ask follow-up?', 'What tricky follow-up questions might an interviewer ask about this, and how should I respond?'],
];
const interviewPausingStates = ['Narrating', 'Resuming', 'Ducked', 'Listening', 'Answering', 'Generating', 'Analysing'];
const interviewListeningPhases = ['awaiting', 'coaching-speaking', 'feedback'];
const interviewProfileLimit = 24000;
const interviewAnswerLimit = 4000;
const standAloneInterviewBook = () => ({ id: null, title: 'Resume & Experience', page_count: 0 });

// ---- Small helpers -------------------------------------------------------------------------------

// The main script's element and button makers (app.js loads first).
const ivNode = el;

const ivButton = quizButton;

const ivErr = (err) => errorText(err);
const ivQuiet = (promise) => Promise.resolve(promise).catch(() => {});
const ivLevelWord = (level) => String(level || 'mixed').replace(/_/g, ' ');
const ivKeys = () => (Array.isArray(hotkeyKeys) ? hotkeyKeys : ['Alt']).join(' + ');
const ivBookKey = (book) => (book && book.id !== null && book.id !== undefined ? String(book.id) : null);
const ivIsCurrent = (s) => Boolean(s) && interviewSession === s && !s.closed;
const ivCut = (text, n) => String(text ?? '').slice(0, n);
const ivLines = (list) => (Array.isArray(list) ? list.map((x) => String(x ?? '').trim()).filter(Boolean) : []);

function ivSyncSoon() {
  try {
    queueCloudSync();
  } catch (err) {
    // The sync reports its own failures.
  }
}

function ivReadJson(key) {
  try {
    return JSON.parse(window.localStorage.getItem(accountDataKey(key)));
  } catch (err) {
    return null;
  }
}

// Preferences and the running practice: storage failures are a comfort lost, never an error.
function ivWriteQuiet(key, value) {
  try {
    window.localStorage.setItem(accountDataKey(key), JSON.stringify(value));
    ivSyncSoon();
  } catch (err) {
    // swallowed
  }
}

// Results the learner will look for: a failure is the caller's to report.
function ivWriteStrict(key, value) {
  window.localStorage.setItem(accountDataKey(key), JSON.stringify(value));
  ivSyncSoon();
}

const interviewProfileKey = (bookId) => `quillstead.interview-profile.${bookId}`;
const interviewActiveKey = (bookId) => `quillstead.interview-active.${bookId ?? 'nobook'}`;
const interviewHistoryKey = (bookId) => `quillstead.interview-history.${bookId ?? 'null'}`;

function readInterviewHistoryRaw(bookId) {
  const list = ivReadJson(interviewHistoryKey(bookId));
  return Array.isArray(list) ? list.filter((r) => r && typeof r === 'object') : [];
}

function readInterviewHistory(bookId) {
  return readInterviewHistoryRaw(bookId).filter((r) => !r.deleted);
}

function readInterviewActive(bookId) {
  const saved = ivReadJson(interviewActiveKey(bookId));
  return saved && !saved.deleted && Array.isArray(saved.items) && saved.items.length > 0 ? saved : null;
}

function clearInterviewActive(bookId) {
  ivWriteQuiet(interviewActiveKey(bookId), { deleted: true, savedAt: new Date().toISOString() });
}

function storeInterviewProfile(s) {
  const id = ivBookKey(s.book);
  if (id === null) return;
  ivWriteQuiet(interviewProfileKey(id), {
    resumeText: s.resumeText, resumeFileName: s.resumeFileName, role: s.role, seniority: s.seniority,
    technologies: s.technologies, qualifications: s.qualifications, summary: s.summary,
    jobDescription: s.jobDescription, savedAt: new Date().toISOString(),
  });
}

function storeInterviewActive(s) {
  if (!Array.isArray(s.items) || s.items.length === 0 || s.finished) return;
  ivWriteQuiet(interviewActiveKey(ivBookKey(s.book)), {
    bookId: s.book?.id ?? null, role: s.role, seniority: s.seniority, difficulty: s.difficulty, mode: s.mode,
    count: s.count, profile: s.profile, items: s.items, index: s.index, results: s.results,
    coachingHistory: s.coachingHistory, savedAt: new Date().toISOString(),
  });
}

// ---- The coaching request test -----------------------------------------------------------------

function isInterviewCoachingQuery(text) {
  const t = String(text ?? '').trim().toLowerCase().replace(/’/g, "'");
  if (/^(?:(?:please|hey)[, ]+)?(?:(?:can|could|would) you (?:please )?)?(?:repeat|rephrase|clarify|explain|simplify|help me understand)\b/.test(t)) return true;
  if (/^(?:what do you mean|what does .*mean|i (?:still )?(?:don't|do not) understand (?:the|this|that) question|give me a hint|give me an example|show me an example|show me the answer)\b/.test(t)) return true;
  return /^(?:i don't know|i do not know|i have no idea|not sure)[.!?]*$/.test(t);
}

// "answer", "coach" or "clarify".
function interviewSpeechAction(mode, text) {
  if (mode === 'study' || mode === 'tutor') return 'coach';
  if (!isInterviewCoachingQuery(text)) return 'answer';
  return mode === 'mock' ? 'clarify' : 'coach';
}

// ---- Profile, count, repeat check --------------------------------------------------------------

const interviewRoleWords = /\b(?:coding|programming|developer|software|engineer|architect|lead|devops|sre|qa|automation)\b/i;

function startingInterviewCount(s) {
  const techs = ivLines(s.technologies).length;
  if (techs >= 6) return 8;
  if (techs >= 3) return 6;
  return interviewRoleWords.test(String(s.role ?? '')) ? 6 : 8;
}

function buildInterviewProfile(s) {
  const parts = [];
  const role = String(s.role ?? '').trim();
  const seniority = String(s.seniority ?? '').trim();
  const techs = ivLines(s.technologies);
  const quals = ivLines(s.qualifications);
  const summary = String(s.summary ?? '').trim();
  const job = String(s.jobDescription ?? '').trim();
  if (role) parts.push(`Target Role: ${role}`);
  if (seniority) parts.push(`Seniority Level: ${seniority}`);
  if (techs.length) parts.push(`Core Technologies & Skills: ${techs.join(', ')}`);
  if (quals.length) parts.push(`Qualifications / Education: ${quals.join(', ')}`);
  if (summary) parts.push(`Candidate Summary: ${summary}`);
  if (job) parts.push(`Target Job Description / Requirements:\n${job}`);
  const resume = String(s.resumeText ?? '').trim();
  const used = parts.join('\n\n').length + (parts.length ? 2 : 0);
  const room = interviewProfileLimit - used - 'Resume Excerpt:\n'.length;
  if (resume && room > 100) parts.push(`Resume Excerpt:\n${resume.slice(0, room)}`);
  return parts.join('\n\n');
}

function recommendationText(s) {
  return [s.role, s.seniority, ivLines(s.technologies).join(', '), ivLines(s.qualifications).join(', '), s.summary, s.jobDescription, s.resumeText]
    .map((p) => String(p ?? '').trim()).filter(Boolean).join('\n').slice(0, interviewProfileLimit);
}

// The question as the back end reads it, without the score and feedback the view adds.
const interviewQuestionFields = ['question', 'model_answer', 'layman_explanation', 'analogy', 'key_points', 'technologies', 'code_example', 'diagram_steps', 'page'];
const questionRecord = (item) => Object.fromEntries(interviewQuestionFields.filter((k) => item && item[k] !== undefined).map((k) => [k, item[k]]));

const ivNorm = (text) => String(text ?? '').toLowerCase().replace(/[^\p{L}\p{N}]+/gu, ' ').trim();

function interviewSetRepeats(items, previous) {
  const seen = new Set(previous.map(ivNorm));
  const answers = new Set();
  for (const item of items) {
    const q = ivNorm(item?.question);
    if (seen.has(q)) return true;
    seen.add(q);
    const a = ivNorm(item?.model_answer);
    if (a) {
      if (answers.has(a)) return true;
      answers.add(a);
    }
  }
  return false;
}

function previousInterviewQuestions(bookId) {
  return readInterviewHistory(bookId).slice(0, 10)
    .flatMap((r) => (Array.isArray(r.review) ? r.review : []).map((item) => String(item?.question ?? '')).filter(Boolean))
    .slice(0, 40);
}

// ---- Opening and closing -----------------------------------------------------------------------

async function resolveInterviewBook(book) {
  if (book === null || book === undefined) return standAloneInterviewBook();
  if (typeof book === 'object') return book;
  const look = () => findBook(book) || (sameBook(currentBookInfo?.id, book) ? currentBookInfo : null);
  let found = look();
  if (!found) {
    try {
      await loadRecent();
    } catch (err) {
      // The lookup below decides.
    }
    found = look();
  }
  return found || { id: book, title: 'Book', page_count: 0 };
}

// The control the studio was opened from takes the focus back as it closes: for the book options'
// entry, which goes with its menu, the options button.
function interviewOpener() {
  const from = focusOpener();
  return from?.closest('.more-menu') ? $('detailMore') : from;
}

async function openInterview(bookOrId) {
  const opener = interviewOpener();
  const book = await resolveInterviewBook(bookOrId);
  if (book.id !== null && book.id !== undefined && kindOfBook(book) === 'fiction') {
    toast('Choose a study book or resume for interview practice.');
    return;
  }
  if (interviewSession) closeInterview();
  if (questionQuiz) closeQuestionQuiz();
  stopGuidedExercise();
  if (interviewPausingStates.includes(currentState)) {
    try {
      await invoke('pause');
    } catch (err) {
      toast(`Could not pause narration: ${ivErr(err)}`);
      return;
    }
  }
  stopPracticeSpeech();
  const id = ivBookKey(book);
  const stored = id === null ? null : ivReadJson(interviewProfileKey(id));
  const profile = stored && typeof stored === 'object' ? stored : {};

  const overlay = dialogOverlay('question-quiz-overlay interview-overlay', 'Interview Studio');
  const panel = ivNode('div', 'question-quiz interview-panel');
  overlay.append(panel);
  document.body.append(overlay);
  const s = {
    book, overlay, panel, opener, phase: 'setup', mode: 'voice', difficulty: 'mixed', count: 8, customCount: false,
    resumeText: String(profile.resumeText ?? ''), resumeFileName: String(profile.resumeFileName ?? ''),
    role: String(profile.role ?? ''), seniority: String(profile.seniority ?? ''),
    technologies: ivLines(profile.technologies), qualifications: ivLines(profile.qualifications),
    summary: String(profile.summary ?? ''), jobDescription: String(profile.jobDescription ?? ''),
    profile: '', items: [], index: 0, results: [], coachingHistory: [], speechId: null,
    closed: false, finished: false, saved: false, savedId: null, hideSaved: false, timer: null,
    mic: null, message: null, setInterviewMic: null, work: null, coachArea: null,
    uploading: false, error: '', showPaste: false, showJob: Boolean(profile.jobDescription),
  };
  s.count = startingInterviewCount(s);
  interviewSession = s;
  renderInterviewSetup(s);
  closeMoreMenu();
  focusIntoModal(overlay);
}

function closeInterview() {
  const s = interviewSession;
  if (!s) return;
  s.closed = true;
  interviewSession = null;
  clearTimeout(s.timer);
  s.overlay?.remove();
  giveFocusBack(s.opener);
  hideListeningHud();
  stopPracticeSpeech();
  ivQuiet(invoke('set_quiz_input', { active: false }));
}

function interviewHeader(s, eyebrow, title) {
  const head = ivNode('header', 'qz-head');
  const words = ivNode('div', 'qz-head-text');
  if (eyebrow) words.append(ivNode('span', 'eyebrow qz-eyebrow', eyebrow));
  words.append(ivNode('h2', 'qz-title', title));
  const x = ivButton('×', 'icon-btn qz-close', () => closeInterview());
  x.setAttribute('aria-label', 'Close interview practice');
  head.append(words, x);
  return head;
}

// ---- Setup screen ------------------------------------------------------------------------------

function ivField(label, value, max, placeholder, onInput) {
  const wrap = ivNode('label', 'iv-field');
  wrap.append(ivNode('span', 'iv-label', label));
  const input = ivNode('input', 'qz-text');
  input.type = 'text';
  input.maxLength = max;
  input.placeholder = placeholder;
  input.value = value;
  input.addEventListener('input', () => onInput(input.value));
  wrap.append(input);
  return wrap;
}

// The panel shows one view at a time (the setup, a question, the check, the result); each new view
// opens at its top, not where the one before was scrolled to.
function ivView(panel, className, ...nodes) {
  if (className) panel.className = className;
  panel.replaceChildren(...nodes);
  panel.scrollTop = 0;
}

function renderInterviewSetup(s, error = s.error) {
  if (!ivIsCurrent(s)) return;
  s.error = error || '';
  const panel = s.panel;
  ivView(panel, 'question-quiz interview-panel is-setup');
  panel.append(interviewHeader(s, 'Interview Studio', bookTitleOf(s.book) || 'Resume & Experience'),
    ivNode('p', 'qz-muted', 'Upload your resume to generate realistic interview questions tailored to your technologies and qualifications. The tutor breaks down every concept in simple layman language with real-world analogies.'));
  const body = ivNode('div', 'iv-setup');

  const saved = s.hideSaved ? null : readInterviewActive(ivBookKey(s.book));
  if (saved) body.append(savedPracticeBanner(s, saved));

  body.append(resumeCard(s));

  const changed = () => storeInterviewProfile(s);
  const fields = ivNode('div', 'iv-fields');
  fields.append(
    ivField('Target Role / Title', s.role, 150, 'e.g. Senior Backend Engineer, React Developer', (v) => { s.role = v; changed(); refreshCountHint(); }),
    ivField('Seniority Level', s.seniority, 50, 'e.g. Senior, Mid-level, Lead, Entry-level', (v) => { s.seniority = v; changed(); }),
  );
  fields.append(techChips(s, () => { changed(); refreshCountHint(); }));
  fields.append(ivField('Qualifications & Education', s.qualifications.join(', '), 250, 'e.g. B.S. Computer Science, AWS Certified Solutions Architect',
    (v) => { s.qualifications = v.split(',').map((x) => x.trim()).filter(Boolean); changed(); }));
  const jobToggle = ivButton(s.showJob ? 'Hide Job Description' : (s.jobDescription.trim() ? '✓ Target Job Description included' : '+ Add Target Job Description (Optional)'), 'btn ghost iv-job-toggle', () => {
    s.showJob = !s.showJob;
    renderInterviewSetup(s);
  });
  fields.append(jobToggle);
  if (s.showJob) {
    const job = ivNode('textarea', 'qz-text iv-job');
    job.rows = 4;
    job.placeholder = 'Paste the job description or posting here to tailor questions to specific company requirements…';
    job.value = s.jobDescription;
    job.addEventListener('input', () => { s.jobDescription = job.value; changed(); });
    fields.append(job);
  }
  body.append(fields);

  const source = ivNode('details', 'iv-source');
  source.append(ivNode('summary', '', 'Or practice from a library study book'));
  const list = ivNode('div', 'iv-source-list');
  const choose = (book) => {
    s.book = book;
    renderInterviewSetup(s);
  };
  const def = ivButton('Use Resume & Tech Profile (Default)', 'btn ghost iv-source-book', () => choose(standAloneInterviewBook()));
  def.classList.toggle('selected', ivBookKey(s.book) === null);
  list.append(def);
  (Array.isArray(recentBooksCache) ? recentBooksCache : []).filter((b) => b && kindOfBook(b) !== 'fiction').forEach((b) => {
    const button = ivButton(bookTitleOf(b) || 'Book', 'btn ghost iv-source-book', () => choose(b));
    button.classList.toggle('selected', sameBook(b.id, s.book?.id));
    list.append(button);
  });
  source.append(list);
  body.append(source);

  const level = ivNode('label', 'iv-field');
  level.append(ivNode('span', 'iv-label', 'Difficulty'));
  const select = ivNode('select', 'qz-select iv-level');
  interviewLevels.forEach(([value, text]) => {
    const option = ivNode('option', '', text);
    option.value = value;
    select.append(option);
  });
  select.value = s.difficulty;
  select.addEventListener('change', () => { s.difficulty = select.value; });
  level.append(select);
  body.append(level);

  const countWrap = ivNode('div', 'iv-field iv-count');
  const countLabel = ivNode('label', 'iv-label', 'Questions');
  const count = ivNode('input', 'qz-number iv-count-input');
  count.type = 'number';
  count.min = '1';
  count.max = '15';
  count.value = String(s.count);
  countLabel.append(count);
  const hint = ivNode('p', 'qz-muted iv-count-hint');
  hint.setAttribute('aria-live', 'polite');
  const refreshCountHint = () => {
    if (s.customCount) return;
    s.count = startingInterviewCount(s);
    count.value = String(s.count);
    hint.textContent = `Suggested starting count: ${s.count}. Request a tailored recommendation below.`;
  };
  count.addEventListener('input', () => {
    s.count = count.value === '' ? NaN : Number(count.value);
    s.customCount = true;
    hint.textContent = 'Using your chosen count.';
  });
  if (s.customCount) hint.textContent = 'Using your chosen count.';
  else refreshCountHint();
  const recommend = ivButton('Recommend from my profile', 'btn ghost iv-recommend', async () => {
    recommend.disabled = true;
    try {
      const n = Number(await invoke('recommend_interview_count', { bookId: s.book?.id ?? null, profile: recommendationText(s) }));
      if (!ivIsCurrent(s)) return;
      s.count = n;
      s.customCount = true;
      count.value = String(n);
      hint.textContent = `Recommended ${plural(n, 'question')} for this session. You can change it.`;
    } catch (err) {
      if (ivIsCurrent(s)) hint.textContent = `Recommendation unavailable: ${ivErr(err)}. Choose your own count.`;
    } finally {
      recommend.disabled = false;
    }
  });
  countWrap.append(countLabel, hint, recommend);
  body.append(countWrap);

  const modes = ivNode('fieldset', 'iv-modes');
  modes.append(ivNode('legend', 'iv-label', 'Practice mode'));
  interviewModes.forEach(([value, text]) => {
    const row = ivNode('label', 'iv-mode');
    const radio = ivNode('input');
    radio.type = 'radio';
    radio.name = 'interviewMode';
    radio.value = value;
    radio.checked = (s.mode === 'tutor' ? 'study' : s.mode) === value;
    radio.addEventListener('change', () => { if (radio.checked) s.mode = value; });
    row.append(radio, ivNode('span', '', text));
    modes.append(row);
  });
  modes.append(ivNode('p', 'qz-muted', 'Questions are generated from your profile and selected material, not live internet research. Mock mode keeps model answers hidden until review; Study mode explains them upfront.'));
  body.append(modes);
  panel.append(body);

  const foot = ivNode('div', 'qz-foot');
  if (s.error) {
    const line = ivNode('p', 'question-quiz-error iv-error', s.error);
    line.setAttribute('role', 'alert');
    foot.append(line);
  }
  const start = ivButton(s.phase === 'loading' ? 'Preparing questions…' : 'Start Interview Studio', 'btn primary iv-start', () => startInterview(s));
  start.disabled = s.phase === 'loading';
  foot.append(start);
  panel.append(foot);
  if (s.error) foot.scrollIntoView?.({ block: 'nearest' });
}

function savedPracticeBanner(s, saved) {
  const n = saved.items.length;
  const i = Math.min(Math.max(0, Number(saved.index) || 0), n - 1) + 1;
  const box = ivNode('div', 'iv-saved');
  box.append(ivNode('span', 'iv-badge', 'In Progress'),
    ivNode('h3', 'iv-saved-title', saved.role ? `Resume your ${saved.role} interview` : 'Resume your interview'),
    ivNode('p', 'qz-muted', `${plural(n, 'question')} (${ivLevelWord(saved.difficulty)}) · Paused at Question ${i} of ${n}.`));
  const restore = (fromStart) => {
    Object.assign(s, {
      items: saved.items, index: fromStart ? 0 : i - 1,
      results: fromStart || !Array.isArray(saved.results) ? [] : saved.results,
      coachingHistory: fromStart || !Array.isArray(saved.coachingHistory) ? [] : saved.coachingHistory,
      difficulty: saved.difficulty || 'mixed', mode: saved.mode === 'tutor' ? 'study' : (saved.mode || 'voice'),
      profile: String(saved.profile ?? ''), role: String(saved.role ?? s.role), seniority: String(saved.seniority ?? s.seniority),
      count: Number(saved.count) || n, finished: false, saved: false,
    });
    if (fromStart) storeInterviewActive(s);
    showInterviewQuestion(s);
  };
  const actions = ivNode('div', 'iv-saved-actions');
  actions.append(
    ivButton(`▶ Continue (Question ${i} of ${n})`, 'btn primary iv-continue', () => restore(false)),
    ivButton('↺ Restart from Question 1', 'btn ghost iv-restart', () => restore(true)),
    ivButton('Prepare new questions…', 'btn ghost iv-new', () => { s.hideSaved = true; renderInterviewSetup(s); }),
    ivButton('Discard saved session', 'btn ghost iv-discard', () => {
      if (!window.confirm('Discard this saved interview session?')) return;
      clearInterviewActive(ivBookKey(s.book));
      renderInterviewSetup(s);
    }),
  );
  box.append(actions);
  return box;
}

function techChips(s, changed) {
  const wrap = ivNode('div', 'iv-field iv-techs');
  wrap.append(ivNode('span', 'iv-label', 'Technologies & tools to test:'));
  const chips = ivNode('div', 'iv-chips');
  const draw = () => {
    chips.replaceChildren();
    s.technologies.forEach((name, i) => {
      const chip = ivNode('span', 'iv-chip', name);
      const x = ivButton('×', 'iv-chip-x', () => {
        s.technologies.splice(i, 1);
        changed();
        draw();
      });
      x.setAttribute('aria-label', `Remove ${name}`);
      chip.append(x);
      chips.append(chip);
    });
    const add = ivNode('input', 'iv-chip-add');
    add.type = 'text';
    add.placeholder = '+ Add tech…';
    const commit = () => {
      const name = add.value.trim();
      if (!name || s.technologies.includes(name)) return;
      s.technologies.push(name);
      changed();
      draw();
      chips.querySelector('.iv-chip-add')?.focus();
    };
    add.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        commit();
      }
    });
    add.addEventListener('blur', commit);
    chips.append(add);
  };
  draw();
  wrap.append(chips);
  return wrap;
}

// ---- The resume --------------------------------------------------------------------------------

function applyResumeAnalysis(s, a) {
  if (!a || typeof a !== 'object') return;
  for (const key of ['role', 'seniority', 'summary']) {
    const v = String(a[key] ?? '').trim();
    if (v) s[key] = v;
  }
  for (const key of ['technologies', 'qualifications']) {
    const v = ivLines(a[key]);
    if (v.length) s[key] = v;
  }
}

function resumeCard(s) {
  const card = ivNode('div', 'iv-resume');
  const has = Boolean(s.resumeText.trim());
  card.append(ivNode('h3', 'iv-resume-title', has ? `✓ Resume: ${s.resumeFileName || 'Uploaded'}` : 'Resume / CV'));
  const status = ivNode('p', 'qz-muted iv-resume-status');
  status.setAttribute('aria-live', 'polite');
  const upload = ivButton(has ? 'Change resume' : 'Upload Resume (PDF or TXT)', 'btn iv-upload', () => uploadResume(s, upload, status));
  card.append(status, upload);
  if (!has) {
    card.append(ivButton(s.showPaste ? 'Hide paste box' : 'Or paste resume text', 'btn ghost iv-paste-toggle', () => {
      s.showPaste = !s.showPaste;
      renderInterviewSetup(s);
    }));
    if (s.showPaste) {
      const box = ivNode('textarea', 'qz-text iv-paste');
      box.rows = 6;
      box.placeholder = 'Paste your resume or CV text here…';
      const analyse = ivButton('Analyze pasted resume', 'btn iv-analyze', () => analysePastedResume(s, box.value, analyse));
      card.append(box, analyse);
    }
  }
  return card;
}

async function uploadResume(s, button, status) {
  if (s.uploading) return;
  s.uploading = true;
  const label = button.textContent;
  const set = (b, t) => {
    button.textContent = b;
    status.textContent = t;
  };
  try {
    set('Selecting file…', 'Choose your resume file…');
    const path = await invoke('choose_document');
    if (!path) {
      status.textContent = '';
      return;
    }
    const name = String(path).split(/[\\/]/).pop();
    set('Reading…', `Extracting text from ${name}…`);
    const text = await invoke('extract_document_text', { path });
    if (!text || String(text).trim().length < 20) {
      throw new Error('Could not extract readable text from this file. Ensure the PDF contains searchable text, or try a TXT file.');
    }
    set('Analyzing…', `Analyzing technologies and qualifications from ${name}…`);
    const analysis = await invoke('analyze_resume_text', { text: String(text) });
    if (!ivIsCurrent(s)) return;
    s.resumeText = String(text);
    s.resumeFileName = name;
    applyResumeAnalysis(s, analysis);
    status.textContent = 'Saving to your library…';
    try {
      const bookId = await invoke('import_document', { path });
      setBookType(bookId, 'interview', { user: true });
      const title = s.role.trim() ? `Resume · ${s.role.trim()}` : name.replace(/\.[^.]*$/, '');
      await ivQuiet(invoke('save_book_metadata', { bookId, title, category: 'Interviews', userTitle: true }));
      await ivQuiet(loadRecent());
      s.book = findBook(bookId) || { id: bookId, title, category: 'Interviews', page_count: 0 };
      storeInterviewProfile(s);
      toast(`Saved to your library: “${title}”`);
    } catch (err) {
      storeInterviewProfile(s);
      console.warn('Could not add the resume to the library:', err);
    }
    renderInterviewSetup(s);
  } catch (err) {
    const message = ivErr(err).replace(/^Error: /, '');
    status.textContent = `Failed: ${message}`;
    toast(`Could not process resume: ${message}`);
  } finally {
    s.uploading = false;
    if (button.isConnected) button.textContent = label;
  }
}

async function analysePastedResume(s, text, button) {
  const resume = String(text ?? '');
  if (resume.trim().length < 20) {
    toast('Please paste at least a paragraph of resume text.');
    return;
  }
  const label = button.textContent;
  button.textContent = 'Analyzing…';
  button.disabled = true;
  try {
    const analysis = await invoke('analyze_resume_text', { text: resume });
    if (!ivIsCurrent(s)) return;
    s.resumeText = resume;
    s.resumeFileName = 'Pasted Resume';
    applyResumeAnalysis(s, analysis);
    storeInterviewProfile(s);
    toast('Analyzed pasted resume');
    s.showPaste = false;
    renderInterviewSetup(s);
  } catch (err) {
    toast(`Could not analyze resume text: ${ivErr(err)}`);
    button.textContent = label;
    button.disabled = false;
  }
}

// ---- Starting ----------------------------------------------------------------------------------

async function startInterview(s) {
  if (!ivIsCurrent(s) || s.phase === 'loading') return;
  const count = Number(s.count);
  if (!Number.isInteger(count) || count < 1 || count > 15) {
    renderInterviewSetup(s, 'Choose between 1 and 15 questions.');
    return;
  }
  s.profile = buildInterviewProfile(s);
  const bookId = s.book?.id ?? null;
  if (bookId === null && !s.profile) {
    renderInterviewSetup(s, 'Please upload your resume, add your skills/technologies, or choose a book to start.');
    return;
  }
  s.phase = 'loading';
  renderInterviewSetup(s, '');
  try {
    const previous = previousInterviewQuestions(bookId);
    let sent = previous;
    let items = null;
    for (let attempt = 0; attempt < 2 && !items; attempt += 1) {
      const set = await invoke('generate_interview', { bookId, profile: s.profile, difficulty: s.difficulty, questionCount: count, previousQuestions: sent });
      const list = Array.isArray(set) ? set.filter((q) => q && typeof q === 'object') : [];
      if (!interviewSetRepeats(list, previous)) items = list;
      else sent = [...previous, ...list.map((q) => String(q.question ?? ''))];
    }
    if (!items) throw new Error('The tutor returned repeated questions or answers. Please try again.');
    if (!ivIsCurrent(s)) return;
    Object.assign(s, { items, index: 0, results: [], coachingHistory: [], finished: false, saved: false, savedId: null });
    storeInterviewActive(s);
    showInterviewQuestion(s);
  } catch (err) {
    if (!ivIsCurrent(s)) return;
    s.phase = 'setup';
    renderInterviewSetup(s, ivErr(err));
  }
}

// ---- Speech ------------------------------------------------------------------------------------

function speakInterview(s, text) {
  quizSpeechCount += 1;
  const speechId = quizSpeechCount;
  s.speechId = speechId;
  startPracticeSpeech(text, speechId).catch((err) => {
    if (!ivIsCurrent(s) || s.speechId !== speechId) return;
    toast(`Voice unavailable: ${ivErr(err)}`);
    if (s.phase === 'question-speaking') showAnswerControls(s);
    else if (s.phase === 'coaching-speaking') {
      s.phase = 'awaiting';
      setInterviewMessage(s, 'Hold to answer or ask another question.');
      s.setInterviewMic?.('idle', true);
      ivQuiet(invoke('set_quiz_input', { active: true }));
    } else if (s.phase === 'feedback' && s.work) {
      const last = s.index >= s.items.length - 1;
      s.work.append(ivButton(last ? 'See results' : 'Next question', 'btn primary iv-next', () => nextInterviewQuestion(s)));
    }
  });
  return speechId;
}

function setInterviewMessage(s, text) {
  if (s.message) s.message.textContent = String(text ?? '');
}

// ---- A question --------------------------------------------------------------------------------

function techBadges(item) {
  const row = ivNode('div', 'iv-techs-row');
  ivLines(item?.technologies).forEach((t) => row.append(ivNode('span', 'iv-tech', t)));
  return row;
}

function showInterviewQuestion(s) {
  if (!ivIsCurrent(s)) return;
  if (s.index >= s.items.length) {
    finishInterview(s);
    return;
  }
  ivQuiet(invoke('set_quiz_input', { active: false }));
  s.phase = 'question-speaking';
  const item = s.items[s.index];
  const n = s.items.length;
  const panel = s.panel;
  ivView(panel, 'question-quiz interview-panel is-question');
  panel.append(interviewHeader(s, 'Interview Studio', `Question ${s.index + 1} of ${n}`));
  const bar = ivNode('div', 'qz-bar');
  const fill = ivNode('span', 'qz-bar-fill');
  fill.style.width = `${Math.round((s.index / n) * 100)}%`;
  bar.append(fill);
  const source = `${item.page ? `Source: ${pageNoun(s.book?.id)} ${item.page} · ` : ''}${ivLevelWord(s.difficulty)}${s.role.trim() ? ` · ${s.role.trim()}` : ''}`;
  panel.append(bar, techBadges(item), ivNode('p', 'iv-question', item.question), ivNode('p', 'qz-muted iv-source-line', source));
  s.work = ivNode('div', 'iv-work');
  s.coachArea = null;
  s.mic = null;
  s.message = null;
  s.setInterviewMic = null;
  panel.append(s.work);
  const foot = ivNode('div', 'qz-foot');
  foot.append(ivButton('Skip', 'btn ghost iv-skip', () => skipInterviewQuestion(s)),
    ivButton(s.mode === 'study' ? 'Finish studying' : 'Finish and review', 'btn iv-finish', () => finishInterview(s)));
  panel.append(foot);
  storeInterviewActive(s);

  if (s.mode === 'study' || s.mode === 'tutor') {
    s.phase = 'awaiting';
    s.work.append(modelAnswerBlock(item, s.book?.id));
    s.results[s.index] = { ...item, tutor: true };
    s.coachArea = ivNode('div', 'iv-coach-area');
    s.work.append(s.coachArea, coachButtons(s), nextButton(s, true));
    addHoldButton(s, 'Hold to answer or coach');
    ivQuiet(invoke('set_quiz_input', { active: true }).then(() => s.setInterviewMic?.('idle', true)));
    let lesson = `Question ${s.index + 1}. ${item.question}. In layman terms: ${item.layman_explanation ?? ''}. `;
    if (String(item.analogy ?? '').trim()) lesson += `For example: ${item.analogy}. `;
    lesson += `Professional answer: ${item.model_answer ?? ''}`;
    speakInterview(s, lesson);
    return;
  }
  speakInterview(s, `Question ${s.index + 1}. ${item.question}`);
  const done = s.results[s.index];
  if (done && done.answer !== undefined && !done.skipped) {
    s.phase = 'feedback';
    if (s.mode === 'mock') showRecordedView(s);
    else showGradedView(s);
    return;
  }
  showAnswerControls(s);
}

function nextButton(s, study = false) {
  const last = s.index >= s.items.length - 1;
  const text = last ? (study ? 'See results' : 'Finish and review') : 'Next question →';
  return ivButton(text, 'btn primary iv-next', () => nextInterviewQuestion(s));
}

function coachButtons(s) {
  const row = ivNode('div', 'iv-coach-buttons');
  interviewCoachRequests.forEach(([label, request]) => row.append(ivButton(label, 'btn ghost iv-coach', () => interviewCoachingTurn(s, request))));
  return row;
}

// The hold button and the message line of the current view.
function addHoldButton(s, label, thinking = 'Coach is thinking…') {
  const message = ivNode('p', 'qz-muted iv-message');
  message.setAttribute('aria-live', 'polite');
  const mic = ivButton('', 'btn iv-mic');
  const text = ivNode('span', 'iv-mic-label', label);
  mic.append(ivNode('span', 'iv-mic-icon', '🎙'), text, ivNode('kbd', 'iv-key', ivKeys()));
  mic.disabled = true;
  let holding = false;
  let pressCall = null;
  s.setInterviewMic = (look, enabled) => {
    mic.dataset.look = look;
    text.textContent = look === 'listening' ? 'Listening… release to send' : look === 'thinking' ? thinking : label;
    if (enabled !== undefined) mic.disabled = !enabled;
  };
  const release = async () => {
    if (!holding) return;
    holding = false;
    setInterviewMessage(s, 'Recognizing what you said…');
    s.setInterviewMic('thinking');
    try {
      await pressCall;
      await invoke('quiz_hold', { down: false });
    } catch (err) {
      setInterviewMessage(s, ivErr(err));
      s.setInterviewMic('idle');
    }
  };
  mic.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 || holding || !interviewListeningPhases.includes(s.phase)) return;
    try {
      mic.setPointerCapture(e.pointerId);
    } catch (err) {
      // A pointer already gone still ends the hold through its release.
    }
    holding = true;
    s.setInterviewMic('listening');
    pressCall = invoke('quiz_hold', { down: true }).catch((err) => {
      holding = false;
      setInterviewMessage(s, ivErr(err));
      s.setInterviewMic('idle');
    });
  });
  mic.addEventListener('pointerup', release);
  mic.addEventListener('pointercancel', release);
  mic.addEventListener('lostpointercapture', release);
  s.mic = mic;
  s.message = message;
  s.work.append(message, mic);
}

function showAnswerControls(s) {
  if (!ivIsCurrent(s)) return;
  if (s.phase === 'question-speaking') s.phase = 'awaiting';
  const work = s.work;
  work.replaceChildren();
  s.coachArea = ivNode('div', 'iv-coach-area');
  work.append(s.coachArea);
  if (s.mode === 'text') {
    const box = ivNode('textarea', 'qz-text iv-answer');
    box.rows = 5;
    box.maxLength = interviewAnswerLimit;
    box.placeholder = 'Type your answer, or ask the coach a question…';
    box.setAttribute('aria-label', 'Your interview answer');
    const row = ivNode('div', 'iv-answer-actions');
    row.append(
      ivButton('Submit answer', 'btn primary iv-submit', () => submitInterviewAnswer(s, box.value)),
      ivButton('Ask coach', 'btn ghost iv-ask', () => {
        if (!box.value.trim()) toast('Type your question first.');
        else interviewCoachingTurn(s, box.value.trim());
      }),
      ivButton('Explain in layman terms', 'btn ghost iv-explain', () => interviewCoachingTurn(s, interviewCoachRequests[0][1])),
    );
    work.append(box, row);
    box.focus();
    return;
  }
  const mock = s.mode === 'mock';
  const answered = s.results[s.index]?.answer !== undefined;
  addHoldButton(s, answered ? 'Hold to re-answer' : (mock ? 'Hold to record answer' : 'Hold to answer or coach'), mock ? 'Recording…' : 'Coach is thinking…');
  setInterviewMessage(s, mock
    ? `Hold ${ivKeys()} or the button to record your answer. Model answers are hidden until the final review.`
    : `Hold ${ivKeys()} or the button to answer. You can also ask: "What do you mean by that?" or "Explain simpler".`);
  if (!mock) work.append(coachButtons(s));
  invoke('set_quiz_input', { active: true }).then(() => {
    if (ivIsCurrent(s) && ['awaiting', 'feedback'].includes(s.phase)) s.setInterviewMic?.('idle', true);
  }, (err) => {
    if (ivIsCurrent(s)) setInterviewMessage(s, `Could not activate the microphone: ${ivErr(err)}`);
  });
}

// ---- Coaching ----------------------------------------------------------------------------------

async function interviewCoachingTurn(s, request) {
  if (!ivIsCurrent(s)) return;
  const index = s.index;
  const item = s.items[index];
  const mock = s.mode === 'mock';
  s.phase = 'coaching-thinking';
  stopPracticeSpeech();
  s.setInterviewMic?.('thinking', false);
  setInterviewMessage(s, 'Coach is thinking…');
  if (!s.coachArea) {
    s.coachArea = ivNode('div', 'iv-coach-area');
    s.work.prepend(s.coachArea);
  }
  let bubble = s.coachArea.querySelector('.iv-bubble');
  if (!bubble) {
    bubble = ivNode('div', 'iv-bubble');
    s.coachArea.prepend(bubble);
  }
  const reply = ivNode('p', 'iv-bubble-reply', mock ? 'Repeating the question without revealing the answer…' : 'Thinking of a clear layman explanation…');
  bubble.replaceChildren(ivNode('p', 'iv-bubble-head', 'Interview Coach'), ivNode('p', 'iv-bubble-query', `“${request}”`), reply);
  const turns = Array.isArray(s.coachingHistory[index]) ? s.coachingHistory[index] : [];
  const context = turns.slice(-3).map((t) => `Learner: ${t.query}\nCoach: ${t.reply}`).join('\n');
  const query = context ? `Earlier discussion:\n${context.slice(-1200)}\n\nCurrent request: ${request}`.slice(0, 2000) : request;
  try {
    const text = String(await invoke('coach_interview', { question: questionRecord(item), query, profile: s.profile, assessmentOnly: mock }) ?? '');
    if (!ivIsCurrent(s) || s.index !== index) return;
    reply.textContent = mock ? `${text} No answer submitted. Hold the key to answer, or skip this question.` : text;
    s.coachingHistory[index] = [...turns, { query: ivCut(request, 500), reply: ivCut(text, 1000) }];
    storeInterviewActive(s);
    s.phase = 'coaching-speaking';
    setInterviewMessage(s, mock ? 'Listen to the question, then hold to answer.' : 'Coach is explaining…');
    speakInterview(s, text);
  } catch (err) {
    if (!ivIsCurrent(s) || s.index !== index) return;
    reply.textContent = `Could not get coaching: ${ivErr(err)}`;
    s.phase = 'awaiting';
    setInterviewMessage(s, `Error: ${ivErr(err)}. Hold to try again.`);
    s.setInterviewMic?.('idle', true);
    ivQuiet(invoke('set_quiz_input', { active: true }));
  }
}

// ---- Answers -----------------------------------------------------------------------------------

async function submitInterviewAnswer(s, text) {
  const answer = String(text ?? '').trim();
  if (answer && interviewSpeechAction(s.mode, answer) !== 'answer') {
    interviewCoachingTurn(s, answer);
    return;
  }
  if (!ivIsCurrent(s) || !interviewListeningPhases.includes(s.phase)) return;
  if (!answer) {
    toast('Say or type an answer first.');
    return;
  }
  if (answer.length > interviewAnswerLimit) {
    toast('Keep your answer under 4,000 characters.');
    return;
  }
  const index = s.index;
  const item = s.items[index];
  if (s.mode === 'mock') {
    s.results[index] = { ...item, answer };
    s.phase = 'feedback';
    storeInterviewActive(s);
    showRecordedView(s);
    speakInterview(s, 'Answer recorded.');
    return;
  }
  s.phase = 'checking';
  stopPracticeSpeech();
  s.setInterviewMic?.('thinking', false);
  if (s.mic) s.mic.querySelector('.iv-mic-label').textContent = 'Evaluating your answer…';
  setInterviewMessage(s, 'Evaluating your answer against key concepts…');
  try {
    const grade = await invoke('evaluate_interview', { bookId: s.book?.id ?? null, profile: s.profile, difficulty: s.difficulty, question: questionRecord(item), answer });
    if (!ivIsCurrent(s)) return;
    const score = Number(grade?.score);
    const feedback = String(grade?.feedback ?? '');
    s.items[index] = { ...item, score, feedback };
    s.results[index] = { ...item, answer, score, feedback };
    s.phase = 'feedback';
    storeInterviewActive(s);
    if (s.index === index) showGradedView(s);
    speakInterview(s, `Score: ${score} out of 100. ${feedback}`);
  } catch (err) {
    if (!ivIsCurrent(s)) return;
    toast(`Could not evaluate answer: ${ivErr(err)}`);
    s.results[index] = { ...item, answer, feedback: 'Saved answer for review.' };
    s.phase = 'feedback';
    storeInterviewActive(s);
    if (s.index === index) showGradedView(s);
  }
}

function answerCard(result, recorded) {
  const card = ivNode('div', 'iv-answer-card');
  const head = ivNode('div', 'iv-answer-head');
  head.append(ivNode('span', 'iv-label', 'Your recorded answer:'));
  if (recorded) head.append(ivNode('span', 'iv-pill', '✓ Recorded'));
  else if (Number.isFinite(result.score)) head.append(ivNode('span', 'iv-pill iv-score', `${result.score} / 100`));
  card.append(head, ivNode('p', 'iv-answer-text', `“${result.answer ?? ''}”`));
  if (recorded) card.append(ivNode('p', 'qz-muted', 'Answer saved. Model answers and full scores will be revealed in the final review.'));
  else if (result.feedback) card.append(ivNode('p', 'iv-feedback', `Coach Feedback: ${result.feedback}`));
  return card;
}

function showGradedView(s) {
  const result = s.results[s.index] || {};
  const item = s.items[s.index];
  const work = s.work;
  work.replaceChildren(answerCard(result, false), modelAnswerBlock(item, s.book?.id));
  s.coachArea = null;
  const last = s.index >= s.items.length - 1;
  if (s.mode === 'text') {
    const box = ivNode('textarea', 'qz-text iv-answer');
    box.rows = 4;
    box.maxLength = interviewAnswerLimit;
    box.value = String(result.answer ?? '');
    box.setAttribute('aria-label', 'Revise your answer');
    const row = ivNode('div', 'iv-answer-actions');
    row.append(ivButton('Submit revised answer', 'btn iv-submit', () => submitInterviewAnswer(s, box.value)),
      ivButton(last ? 'Finish and review' : 'Next question', 'btn primary iv-next', () => nextInterviewQuestion(s)));
    work.append(box, row);
    return;
  }
  s.coachArea = ivNode('div', 'iv-coach-area');
  work.append(s.coachArea);
  addHoldButton(s, 'Hold to re-answer or coach');
  setInterviewMessage(s, `Satisfied with your answer? Click Next Question. Or hold ${ivKeys()} (or the button) to re-answer or ask a follow-up.`);
  s.setInterviewMic('idle', true);
  work.append(coachButtons(s), ivButton(last ? 'Finish and review' : 'Next question →', 'btn primary iv-next', () => nextInterviewQuestion(s)));
  ivQuiet(invoke('set_quiz_input', { active: true }));
}

function showRecordedView(s) {
  const result = s.results[s.index] || {};
  const work = s.work;
  work.replaceChildren(answerCard(result, true));
  s.coachArea = ivNode('div', 'iv-coach-area');
  work.append(s.coachArea);
  addHoldButton(s, 'Hold to re-record answer', 'Recording…');
  setInterviewMessage(s, `Ready for next question? Click Next Question. Or hold ${ivKeys()} (or the button) to re-record your answer.`);
  s.setInterviewMic('idle', true);
  const last = s.index >= s.items.length - 1;
  work.append(ivButton(last ? 'Finish and review' : 'Next question →', 'btn primary iv-next', () => nextInterviewQuestion(s)));
  ivQuiet(invoke('set_quiz_input', { active: true }));
}

function modelAnswerBlock(item, bookId) {
  const block = ivNode('div', 'iv-model');
  const lay = String(item?.layman_explanation ?? '').trim();
  const analogy = String(item?.analogy ?? '').trim();
  if (lay || analogy) {
    const box = ivNode('div', 'iv-layman');
    box.append(ivNode('h4', '', 'Layman Breakdown (Plain English)'));
    if (lay) box.append(ivNode('p', '', lay));
    if (analogy) box.append(ivNode('p', 'iv-analogy', `Real-World Analogy: ${analogy}`));
    const points = Array.isArray(item.key_points) ? item.key_points.filter((p) => typeof p === 'string') : [];
    if (points.length) {
      box.append(ivNode('p', 'iv-label', 'Key Concepts:'));
      const ul = ivNode('ul', 'iv-points');
      points.forEach((p) => ul.append(ivNode('li', '', p)));
      box.append(ul);
    }
    block.append(box);
  }
  block.append(techBadges(item), ivNode('h4', '', 'Professional Model Answer'), ivNode('p', 'iv-model-answer', item?.model_answer ?? ''));
  const code = String(item?.code_example ?? '');
  if (code.trim()) block.append(ivNode('h4', '', 'Illustrative Code Example'), ivNode('pre', 'iv-code', code));
  const steps = Array.isArray(item?.diagram_steps) ? item.diagram_steps : [];
  if (steps.length >= 2 && steps.length <= 6) {
    const kept = steps.map((x) => String(x ?? '').trim()).filter(Boolean).map((x) => x.slice(0, 100));
    if (kept.length >= 2) {
      block.append(ivNode('h4', '', 'Steps'));
      const ol = ivNode('ol', 'iv-steps');
      ol.setAttribute('aria-label', 'Steps in the explanation');
      kept.forEach((text) => {
        const li = ivNode('li', 'iv-step', text);
        li.addEventListener('click', () => {
          ol.querySelectorAll('.iv-step').forEach((x) => x.classList.toggle('current', x === li));
        });
        ol.append(li);
      });
      block.append(ol);
    }
  }
  block.append(ivNode('p', 'qz-muted iv-footnote', item?.page ? `Based on ${pageNoun(bookId, false, true)} ${item.page}.` : 'Tailored to your resume technologies and qualifications.'));
  return block;
}

// ---- Skip, next, finish ------------------------------------------------------------------------

function skipInterviewQuestion(s) {
  if (!ivIsCurrent(s) || s.phase === 'checking' || s.advancing) return;
  const done = s.results[s.index];
  if (!(done && done.answer !== undefined)) {
    s.results[s.index] = { ...s.items[s.index], skipped: true };
    storeInterviewActive(s);
  }
  nextInterviewQuestion(s);
}

async function nextInterviewQuestion(s) {
  if (!ivIsCurrent(s) || s.advancing) return;
  clearTimeout(s.timer);
  s.advancing = true;
  s.index += 1;
  storeInterviewActive(s);
  // The next question is spoken once the stop has landed: a later stop would silence it.
  await Promise.all([stopPracticeSpeech(), ivQuiet(invoke('set_quiz_input', { active: false }))]);
  s.advancing = false;
  showInterviewQuestion(s);
}

// The mean over the recorded results; skipped and ungraded ones count 0. Null when none was graded.
function interviewScore(results, mode) {
  const list = results.filter(Boolean);
  const graded = list.filter((r) => Number.isFinite(r.score));
  if (mode === 'study' || mode === 'tutor' || graded.length === 0) return null;
  return Math.round(list.reduce((sum, r) => sum + (Number.isFinite(r.score) ? r.score : 0), 0) / list.length);
}

function storeInterviewResult(s) {
  if (s.saved) return null;
  const results = s.results.filter(Boolean);
  if (results.length === 0) return null;
  const bookId = s.book?.id ?? null;
  const record = {
    id: crypto.randomUUID(), at: new Date().toISOString(),
    bookTitle: bookId === null ? (s.role.trim() ? `${s.role.trim()} Interview` : 'Interview Studio') : (bookTitleOf(s.book) || 'Book'),
    role: s.role, difficulty: s.difficulty, mode: s.mode, score: interviewScore(results, s.mode),
    answered: results.filter((r) => Number.isFinite(r.score)).length, skipped: results.filter((r) => r.skipped).length, review: results,
  };
  s.saved = true;
  try {
    ivWriteStrict(interviewHistoryKey(bookId), [record, ...readInterviewHistoryRaw(bookId)]);
    s.savedId = record.id;
  } catch (err) {
    toast('Could not save this interview result on this device.');
  }
  return record;
}

async function finishInterview(s) {
  if (!ivIsCurrent(s) || s.finished || s.phase === 'checking') return;
  clearTimeout(s.timer);
  if (s.mode !== 'study' && s.mode !== 'tutor') {
    s.phase = 'checking';
    stopPracticeSpeech();
    ivQuiet(invoke('set_quiz_input', { active: false }));
    ivView(s.panel, '', interviewHeader(s, 'Interview Studio', 'Preparing your review'), ivNode('p', 'qz-muted', 'Checking your answers…'));
    try {
      for (let i = 0; i < s.results.length; i += 1) {
        const r = s.results[i];
        if (!r || r.answer === undefined || Number.isFinite(r.score)) continue;
        const grade = await invoke('evaluate_interview', { bookId: s.book?.id ?? null, profile: s.profile, difficulty: s.difficulty, question: questionRecord(s.items[i]), answer: r.answer });
        if (!ivIsCurrent(s)) return;
        s.results[i] = { ...r, score: Number(grade?.score), feedback: String(grade?.feedback ?? '') };
        storeInterviewActive(s);
      }
    } catch (err) {
      if (!ivIsCurrent(s)) return;
      s.phase = 'review-error';
      ivView(s.panel, '', interviewHeader(s, 'Interview Studio', 'Preparing your review'),
        ivNode('p', 'question-quiz-error iv-error', `Could not prepare your review: ${ivErr(err)}`),
        ivButton('Try again', 'btn primary iv-retry', () => finishInterview(s)));
      return;
    }
  }
  s.finished = true;
  s.phase = 'finished';
  stopPracticeSpeech();
  ivQuiet(invoke('set_quiz_input', { active: false }));
  clearInterviewActive(ivBookKey(s.book));
  const bookId = s.book?.id ?? null;
  const earlier = readInterviewHistory(bookId);
  const record = storeInterviewResult(s);
  const study = s.mode === 'study' || s.mode === 'tutor';
  const score = record ? record.score : null;
  const panel = s.panel;
  ivView(panel, 'question-quiz interview-panel is-result', interviewHeader(s, 'Interview Studio', study ? 'Finished studying' : (Number.isFinite(score) ? `Your score: ${score} / 100` : 'Interview practice complete')));
  if (study) panel.append(ivNode('p', 'qz-muted', 'You reviewed the questions, layman breakdowns, analogies, and model answers.'));
  else if (record) {
    const role = ivNorm(s.role);
    const scores = earlier.filter((r) => ivNorm(r.role) === role && Number.isFinite(r.score)).map((r) => r.score);
    if (Number.isFinite(score) && scores.length) {
      const best = Math.max(...scores);
      const d = score - best;
      const verdict = d > 0 ? 'New personal best!' : d === 0 ? 'You matched your best.' : 'Keep practising; you can improve on your next attempt.';
      panel.append(ivNode('p', 'iv-best', `Previous best: ${best} / 100 · ${d > 0 ? '+' : ''}${d} points. ${verdict}`));
    }
    panel.append(interviewReview(record, s.book?.id));
  } else panel.append(ivNode('p', 'qz-muted', 'No questions were completed.'));
  const foot = ivNode('div', 'qz-foot');
  if (s.items.length) {
    foot.append(ivButton('↺ Practice these questions again', 'btn ghost iv-again', () => {
      Object.assign(s, { results: [], index: 0, finished: false, saved: false, savedId: null, coachingHistory: [] });
      storeInterviewActive(s);
      showInterviewQuestion(s);
    }));
  }
  foot.append(ivButton('⚡ New batch / Max questions', 'btn ghost iv-new-batch', () => {
    Object.assign(s, { items: [], results: [], coachingHistory: [], index: 0, finished: false, saved: false, savedId: null, phase: 'setup', hideSaved: true });
    renderInterviewSetup(s, '');
  }), ivButton('Done', 'btn primary iv-done', () => closeInterview()));
  panel.append(foot);
}

// ---- Reviews and history -----------------------------------------------------------------------

const ivWhen = (at) => {
  const d = new Date(at);
  return Number.isNaN(d.getTime()) ? String(at ?? '') : d.toLocaleString();
};

function interviewReview(record, bookId) {
  const box = ivNode('div', 'iv-review');
  box.append(ivNode('p', 'qz-muted', `${record.bookTitle || 'Interview Studio'} · ${ivLevelWord(record.difficulty)} · ${ivWhen(record.at)}`));
  if (Number.isFinite(record.score)) box.append(ivNode('p', 'qz-tally', `${record.answered} answered · ${record.skipped} skipped · Skipped questions count as zero.`));
  (Array.isArray(record.review) ? record.review : []).forEach((item, i) => {
    const row = ivNode('div', 'iv-review-item');
    row.append(ivNode('p', 'iv-review-q', `${i + 1}. ${item?.question ?? ''}`));
    if (item?.skipped) row.append(ivNode('p', 'qz-muted', 'Skipped'));
    else if (item?.answer !== undefined) {
      row.append(ivNode('p', 'iv-review-answer', `Your answer: ${item.answer}`),
        ivNode('p', 'iv-review-score', `Score: ${Number.isFinite(item.score) ? item.score : '—'} / 100 · ${item.feedback ?? ''}`));
    }
    row.append(modelAnswerBlock(item, bookId));
    box.append(row);
  });
  return box;
}

function showInterviewReview(record, bookId) {
  const dialog = resultDialog({
    overlayClass: 'interview-review-overlay', panelClass: 'question-quiz interview-panel', label: 'Interview result',
    closeLabel: 'Close interview result', title: Number.isFinite(record.score) ? `Score: ${record.score} / 100` : 'Practice review',
  });
  dialog.show(interviewReview(record, bookId));
}

// Replaces the results matched by `which` with deletion markers; answers whether any was written.
function markInterviewResultsDeleted(bookId, which) {
  const list = readInterviewHistoryRaw(bookId);
  if (!list.some((r) => !r.deleted && which(r))) return false;
  ivWriteStrict(interviewHistoryKey(bookId), list.map((r) => (!r.deleted && which(r) ? { id: r.id, at: r.at, deleted: true } : r)));
  return true;
}

function allInterviewResults() {
  const rows = readInterviewHistory(null).map((r) => ({ bookId: null, title: r.bookTitle, r }));
  (Array.isArray(recentBooksCache) ? recentBooksCache : []).forEach((b) => {
    if (b) readInterviewHistory(b.id).forEach((r) => rows.push({ bookId: b.id, title: bookTitleOf(b) || r.bookTitle, r }));
  });
  return rows.sort((a, b) => String(b.r.at).localeCompare(String(a.r.at)));
}

function interviewHistorySection() {
  const section = ivNode('section', 'history-section interview-history');
  const head = ivNode('div', 'history-section-head');
  head.append(ivNode('h3', '', 'Interview practice'));
  const redraw = () => section.replaceWith(interviewHistorySection());
  head.append(ivButton('Clear interview history', 'btn ghost iv-clear-all', () => {
    if (!window.confirm('Delete all saved interview results? You will no longer be able to review or compare them.')) return;
    try {
      markInterviewResultsDeleted(null, () => true);
      (Array.isArray(recentBooksCache) ? recentBooksCache : []).forEach((b) => b && markInterviewResultsDeleted(b.id, () => true));
    } catch (err) {
      toast('Could not clear interview history on this device.');
    }
    redraw();
  }));
  section.append(head);
  const rows = allInterviewResults();
  if (rows.length === 0) {
    section.append(ivNode('p', 'qz-muted', 'No completed interview results yet.'));
    return section;
  }
  const list = ivNode('div', 'iv-history-list');
  rows.forEach(({ bookId, title, r }) => {
    const row = ivNode('div', 'iv-history-row');
    const label = `${r.role ? `${r.role} · ` : ''}${title || 'Interview Studio'} · ${Number.isFinite(r.score) ? `${r.score} / 100` : 'Practice review'} · ${ivWhen(r.at)}`;
    const del = ivButton('Delete', 'btn ghost iv-delete', () => {
      if (!window.confirm('Delete this interview result?')) return;
      try {
        markInterviewResultsDeleted(bookId, (x) => x.id === r.id);
      } catch (err) {
        toast('Could not delete this interview result.');
      }
      redraw();
    });
    del.setAttribute('aria-label', `Delete interview result from ${ivWhen(r.at)}`);
    row.append(ivButton(label, 'btn ghost iv-history-open', () => showInterviewReview(r, bookId)), del);
    list.append(row);
  });
  section.append(list);
  return section;
}

// The quiz and interview results of one book.
function showBookAssessmentHistory(book) {
  const title = bookTitleOf(book) || 'Book';
  const quizzes = [];
  (Array.isArray(recentBooksCache) ? recentBooksCache : []).forEach((b) => {
    if (!b) return;
    readQuizHistory(b.id).forEach((r) => {
      const mine = sameBook(b.id, book.id) || (Array.isArray(r.review) && r.review.some((q) => sameBook(q?.bookId ?? q?.book_id, book.id)));
      if (mine && !quizzes.some((x) => x.r.id === r.id)) quizzes.push({ owner: b.id, r });
    });
  });
  const rows = [...quizzes.map((x) => ({ kind: 'Quiz', ...x })), ...readInterviewHistory(book.id).map((r) => ({ kind: 'Interview', owner: book.id, r }))]
    .sort((a, b) => String(b.r.at).localeCompare(String(a.r.at)));
  const overlay = dialogOverlay('question-quiz-overlay assessment-history-overlay', `Results for ${title}`);
  const panel = ivNode('div', 'question-quiz is-result');
  const from = focusOpener();
  const close = () => {
    overlay.remove();
    if (!giveFocusBack(from)) giveFocusBack(spineOfBook(book.id));
  };
  overlay.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    event.stopPropagation();
    close();
  });
  panel.append(ivNode('h2', 'qz-title', `${title} · history`));
  const list = ivNode('div', 'iv-history-list');
  if (rows.length === 0) list.append(ivNode('p', 'qz-muted', 'No quiz or interview results for this book yet.'));
  rows.forEach(({ kind, r }) => {
    const score = Number.isFinite(r.score) ? `${r.score} / 100` : 'Listening practice';
    list.append(ivButton(`${kind} · ${score} · ${ivWhen(r.at)}`, 'btn ghost iv-history-open', () => (kind === 'Quiz' ? showQuizHistoryReview(r) : showInterviewReview(r, book.id))));
  });
  const foot = ivNode('div', 'qz-foot');
  const clear = ivButton('Clear this book’s history', 'btn ghost', () => {
    if (!window.confirm(`Clear all quiz and interview history for “${title}”? Combined quiz results will also disappear from the other books in those quizzes. This cannot be undone.`)) return;
    try {
      quizzes.forEach(({ owner, r }) => {
        writeQuizHistory(owner, readQuizHistoryRaw(owner).map((x) => (x.id === r.id && !x.deleted ? { id: x.id, at: x.at, deleted: true } : x)));
      });
      markInterviewResultsDeleted(book.id, () => true);
      ivSyncSoon();
    } catch (err) {
      toast('Could not clear this book’s history.');
    }
    close();
    showBookAssessmentHistory(book);
  });
  clear.disabled = rows.length === 0;
  foot.append(clear, ivButton('Done', 'btn primary', close));
  panel.append(list, foot);
  overlay.append(panel);
  document.body.append(overlay);
  focusIntoModal(overlay, { itself: true });
}

// ---- Runtime events and keys -------------------------------------------------------------------

function interviewRuntimeEvent(event, next) {
  const s = interviewSession;
  const kind = runtimeEventKind(event);
  if (!s || s.closed) return next();
  if (kind === 'QuizSpeechFinished' || kind === 'QuizSpeechFailed') {
    const body = event[kind] || {};
    if (Number(body.speech_id) !== s.speechId) return next();
    if (kind === 'QuizSpeechFailed') toast(`Voice unavailable: ${body.error ?? body.message ?? ''}`);
    if (s.phase === 'coaching-speaking' || s.phase === 'feedback') {
      s.setInterviewMic?.('idle', true);
      ivQuiet(invoke('set_quiz_input', { active: true }));
    } else if (s.phase === 'question-speaking') showAnswerControls(s);
    return undefined;
  }
  if (!['QuizListening', 'QuizTranscript', 'QuizInputError'].includes(kind)) return next();
  if (!interviewListeningPhases.includes(s.phase) || s.mode === 'text') return next();
  if (kind === 'QuizListening') {
    setInterviewMessage(s, 'Listening… release to finish.');
    s.setInterviewMic?.('listening');
  } else if (kind === 'QuizTranscript') {
    s.setInterviewMic?.('idle');
    const body = event.QuizTranscript;
    const text = String((body && typeof body === 'object' ? body.text : body) ?? '').trim();
    if (!text) setInterviewMessage(s, 'I didn’t catch that. Hold the key and try again.');
    else if (interviewSpeechAction(s.mode, text) === 'answer') submitInterviewAnswer(s, text);
    else interviewCoachingTurn(s, text);
  } else {
    s.setInterviewMic?.('idle');
    const body = event.QuizInputError;
    setInterviewMessage(s, String((body && typeof body === 'object' ? body.error ?? body.message : body) ?? ''));
  }
  return undefined;
}

onRuntimeEvent('interview', interviewRuntimeEvent);

document.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape' || !interviewSession) return;
  e.preventDefault();
  e.stopImmediatePropagation();
  closeInterview();
}, true);

$('interviewWithoutBook')?.addEventListener('click', () => openInterview(null));
$('interviewPractice')?.addEventListener('click', () => openInterview(currentBookInfo || currentBook));

window.openInterview = openInterview;
window.closeInterview = closeInterview;
window.isInterviewCoachingQuery = isInterviewCoachingQuery;
window.showBookAssessmentHistory = showBookAssessmentHistory;
window.interviewHistorySection = interviewHistorySection;
window.readInterviewHistory = readInterviewHistory;
