// The study plan and time estimate: a per-book plan kept on this computer (hours a day, a target
// date or a sprint, the practice share, the basics choice, skipped and known chapters), a rough
// estimate with a ±30 % range shown as three pills, and the "Study Plan & ETA" dialog.

const PLAN_DEFAULTS = Object.freeze({
  configured: true, madMax: false, hoursPerDay: 1, practicePercent: 30, fromZero: false,
  knownAction: 'skip', deadline: '', excluded: {}, known: {},
});
const planKey = (bookId) => accountDataKey(`quillstead.plan.${bookId}`);
const isPlainObject = (v) => Boolean(v) && typeof v === 'object' && !Array.isArray(v);

function loadBookPlan(bookId) {
  const plan = { ...PLAN_DEFAULTS, excluded: {}, known: {} };
  if (bookId === null || bookId === undefined) return plan;
  let stored = null;
  try {
    stored = JSON.parse(readStored(planKey(bookId)));
  } catch (err) {
    stored = null;
  }
  if (!isPlainObject(stored)) return plan;
  Object.assign(plan, stored);
  if (!isPlainObject(plan.excluded)) plan.excluded = {};
  if (!isPlainObject(plan.known)) plan.known = {};
  return plan;
}

// Writes to the back end go one after another; the chapter start waits on this chain.
let foundationWrites = Promise.resolve();

function saveBookPlan(bookId, plan) {
  writeStored(planKey(bookId), JSON.stringify(plan));
  const fromZero = Boolean(plan.fromZero);
  foundationWrites = foundationWrites.catch(() => {}).then(() => invoke('set_book_study_foundation', { bookId, fromZero }))
    .catch((err) => toast(`Could not save study settings: ${errorText(err)}`));
  return foundationWrites;
}

// The study view's names for the plan.
function studyPlanFor(bookId) {
  return loadBookPlan(bookId);
}

function refreshPlanDisplay(bookId, sections, page) {
  const book = findBook(bookId);
  if (book) refreshStudyPlanUi(book, sections, page);
}

// ---- Sections -----------------------------------------------------------------------------------

function junkSectionTitle(title) {
  const t = String(title ?? '').trim();
  return !t || /\.(pdf|indd|pmd|qxd)$/i.test(t) || /^[a-z]{2,6}\d{2,4}$/i.test(t) || /^\d+$/.test(t);
}

function filterRealSections(sections) {
  return (Array.isArray(sections) ? sections : []).filter((s) => s && !junkSectionTitle(s.title));
}

function planChapters(sections) {
  const real = filterRealSections(sections);
  const kind = (s) => String(s.kind ?? '').trim().toLowerCase();
  const chapters = real.filter((s) => kind(s) === 'chapter');
  if (chapters.length) return chapters;
  const larger = real.filter((s) => ['unit', 'part', 'module'].includes(kind(s)));
  return larger.length ? larger : real;
}

const chapterKey = (s) => `${Number(s.start_page)}-${Number(s.end_page)}`;

// ---- The estimate ---------------------------------------------------------------------------------

function minutesPerPage(mode, fromZero = false) {
  const m = String(mode || 'brief').toLowerCase();
  let rate = 2.6;
  if (m.includes('brief') || m === 'casual' || m === 'key_points') rate = 1.4;
  else if (m.includes('detailed') || m === 'deep') rate = 4.8;
  else if (m.includes('analogy') || m === 'example') rate = 3.0;
  else if (m.includes('revision') || m === 'exam' || m === 'plain') rate = 2.2;
  else if (m.includes('story')) rate = 2.8;
  if (fromZero) rate *= 1.35;
  const raw = readStored(accountDataKey('quillstead.speed'));
  const stored = raw === null || String(raw).trim() === '' ? NaN : Number(raw);
  const speed = Number.isFinite(stored) ? stored : 1;
  return rate / Math.max(0.7, speed);
}

function durationText(minutes) {
  const m = Math.max(0, Math.round(Number(minutes) || 0));
  if (m < 60) return `${m}m`;
  const h = Math.floor(m / 60);
  const rest = m % 60;
  return rest ? `${h}h ${rest}m` : `${h}h`;
}

const DAY_MS = 86400000;
function deadlineEnd(deadline) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(deadline ?? ''));
  if (!m) return null;
  return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 23, 59, 59).getTime();
}

function studyEstimate(book, sections, page, plan) {
  const chapters = planChapters(sections);
  const total = Math.max(1, Number(book?.page_count) || 0);
  const mode = book?.mode || activeStudyMode || 'casual';
  const full = minutesPerPage(mode, plan.fromZero);
  const brief = minutesPerPage('brief_page_v3', false);
  const p = Math.max(1, Number(page) || Number(book?.progress_page) || 1);
  // The share done is the book's narrated share wherever that is known, as every progress display shows it.
  const narrated = Number(donePctSync(book?.id));
  let listening = 0;
  // A book narrated to its end has nothing left to hear, wherever its saved place stands.
  if (narrated >= 100) listening = 0;
  else if (chapters.length) {
    for (const ch of chapters) {
      const key = chapterKey(ch);
      if (plan.excluded[key]) continue;
      const start = Number(ch.start_page);
      const end = Number(ch.end_page);
      const left = p > end ? 0 : p > start ? end - p + 1 : Math.max(1, end - start + 1);
      if (plan.known[key]) {
        if (plan.knownAction !== 'skip') listening += left * brief;
      } else listening += left * full;
    }
  } else listening = Math.max(0, total - p + 1) * full;
  const practice = Math.min(80, Math.max(0, Number.isFinite(Number(plan.practicePercent)) ? Number(plan.practicePercent) : 30));
  const R = listening / (1 - practice / 100);
  const hours = Number(plan.hoursPerDay);
  const hasHours = plan.hoursPerDay !== '' && Number.isFinite(hours) && hours > 0;
  const end = deadlineEnd(plan.deadline);
  const hasPlan = Boolean(plan.configured) && (Boolean(plan.madMax) || end !== null || hasHours);
  let D = 0;
  let revisionDays = 0;
  if (hasPlan && R > 0) {
    if (plan.madMax) D = Math.max(300, Math.round((hasHours ? hours : 5) * 60));
    else if (end !== null && !hasHours) {
      const daysLeft = Math.max(1, Math.ceil((end - Date.now()) / DAY_MS));
      const needed = Math.max(1, Math.ceil(R / 60));
      if (needed <= daysLeft) {
        D = 60;
        revisionDays = daysLeft - needed;
      } else D = Math.max(60, Math.ceil(R / daysLeft));
    } else D = Math.round(Math.min(14, Math.max(0.25, hasHours ? hours : 1)) * 60);
  }
  return {
    hasPlan,
    madMax: Boolean(plan.madMax),
    donePct: narrated >= 0 ? narrated : Math.min(100, Math.max(0, Math.round(((p - 1) / total) * 100))),
    estDaysAt1h: R <= 0 ? 0 : Math.max(1, Math.ceil(R / 60)),
    remainingMinutes: R,
    totalHoursText: durationText(R),
    dailyText: durationText(D),
    dailyMinutes: D,
    revisionDays,
    listeningMinutes: listening,
    practicePercent: practice,
    minDays: D ? Math.ceil((0.7 * R) / D) : 0,
    maxDays: D ? Math.ceil((1.3 * R) / D) : 0,
    deadlineDays: end === null ? null : Math.max(0, Math.ceil((end - Date.now()) / DAY_MS)),
  };
}

function pillText(est) {
  let text;
  if (!est.hasPlan) text = est.donePct > 0 ? `Set ETA · ${est.donePct}%` : 'Set ETA';
  else if (est.remainingMinutes <= 0) text = 'ETA · Done';
  else text = `Est. ${est.minDays === est.maxDays ? est.minDays : `${est.minDays}–${est.maxDays}`}d · ${est.dailyText}/day`;
  return est.madMax ? `⚡ ${text}` : text;
}

// The pill's text node, made when the markup has none.
function etaTextNode(pillId, textId) {
  const pill = $(pillId);
  if (!pill) return null;
  let text = $(textId);
  if (!text) {
    text = el('span', 'eta-text');
    text.id = textId;
    pill.replaceChildren(text);
  }
  return text;
}

// The book each pill shows the estimate of, the one its click opens the plan of: the open book's
// details, the reader's book, and the library's (the one studied, else the one chosen, else the first).
const etaPills = [
  ['detailEtaPill', 'detailEtaText', () => currentBookInfo?.id],
  ['readerEtaPill', 'readerEtaText', () => activeStudyBook ?? currentBookInfo?.id],
  ['libraryEtaPill', 'libraryEtaText', () => activeStudyBook ?? currentBook ?? recentBooksCache[0]?.id],
];

// What a book's estimate is made from, each kept by the book's id: its row, its outline, the page
// it counts from (narration's page, else its saved place) and its narrated share (a book heard to
// its end has nothing left, wherever its place stands). What has not been read yet since the
// program started is read first: until then its pills keep what they showed.
const planInputsRead = new Map();
function planInputsKnown(bookId) {
  const key = bookKey(bookId);
  if (key === null || planInputsRead.get(key) === 'read') return true;
  const placeKnown = (sameBook(activeStudyBook, bookId) && activePage > 0) || bookPlaces.has(key);
  const shareKnown = donePctSync(bookId) >= 0;
  if (bookSections.has(key) && placeKnown && shareKnown) return true;
  if (!planInputsRead.has(key)) {
    planInputsRead.set(key, Promise.all([
      shareKnown ? null : donePct(bookId),
      bookSections.has(key) ? null : invoke('book_sections', { bookId: Number(bookId) }).then((answer) => {
        if (!bookSections.has(key)) keepBookSections(bookId, answer);
      }),
      placeKnown ? null : invoke('book_progress', { bookId: Number(bookId) }).then(async (place) => {
        if (Number(place?.page) > 0 && !bookPlaces.has(key)) {
          bookPlaces.set(key, Number(place.page));
          await placePage(bookId, place);
        }
      }),
    ]).catch((err) => console.warn('Could not read what the estimate counts from:', err)).then(() => {
      planInputsRead.set(key, 'read');
      refreshBookPlan(bookId);
    }));
  }
  return false;
}

// The estimate of a book on the pills that show it, from its own outline and page once they are known.
function refreshBookPlan(bookId) {
  const book = findBook(bookId);
  if (!book || !etaPills.some(([, , bookOfPill]) => sameBook(bookOfPill(), bookId))) return;
  if (planInputsKnown(bookId)) refreshStudyPlanUi(book, sectionsOfBook(bookId), planPageOf(bookId));
}

// Draws the estimate of `book` on the pills that show that book; the others keep their own book's.
// The book's own row (its style and page count) as the library last gave it, whichever copy is passed.
function refreshStudyPlanUi(book, sections, page) {
  if (!book) return;
  const plan = loadBookPlan(book.id);
  const est = studyEstimate(findBook(book.id) || book, sections, page, plan);
  const text = pillText(est);
  const title = `Rough planning range (±30%, not a statistical confidence interval) for this book, based on source pages and style. ${est.practicePercent}% of study time reserved for questions, notes and practice. Not a measure of mastery or exam readiness.`;
  for (const [pillId, textId, bookOfPill] of etaPills) {
    if (!sameBook(bookOfPill(), book.id)) continue;
    const node = etaTextNode(pillId, textId);
    if (!node) continue;
    setText(node, text);
    const pill = $(pillId);
    showEl(pill);
    pill.classList.toggle('is-madmax', est.madMax);
    setAttr(pill, 'title', title);
  }
  return est;
}

// ---- The dialog ------------------------------------------------------------------------------------

const planUi = { book: null, sections: [], page: 1, opener: null };

function planDialog() {
  const overlay = $('studyPlanOverlay');
  if ($('spForm')) return overlay;
  const card = el('div', 'modal-card sp-card');
  card.id = 'spForm';
  const field = (tag, id, attrs = {}) => {
    const node = document.createElement(tag);
    node.id = id;
    for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
    return node;
  };
  const button = (id, text, cls = 'btn ghost') => {
    const b = el('button', cls, text);
    if (id) b.id = id;
    b.type = 'button';
    return b;
  };
  const close = button('spClose', '', 'icon-btn sp-close');
  close.setAttribute('aria-label', 'Close study plan');
  close.append(iconNode('x'));
  const head = el('header', 'sp-head');
  head.append(el('small', 'eyebrow', 'ETA'), el('h2', null, 'Study Plan & ETA'), close);
  const picker = field('select', 'spBookSelect', { 'aria-label': 'Book' });
  const position = el('p', 'sp-position');
  position.id = 'spBookTitle';
  const hero = el('div', 'sp-hero');
  const days = el('strong', 'sp-days', 'Estimated study time');
  days.id = 'spEtaDays';
  const date = el('p', 'sp-date', 'Pick a deadline, hours/day, or Mad Max sprint below.');
  date.id = 'spEtaDate';
  hero.append(days, date);
  const deadlineRow = el('div', 'sp-row');
  const deadline = field('input', 'spDeadline', { type: 'date' });
  deadlineRow.append(el('label', 'sp-label', 'Target deadline'), deadline);
  for (const [text, n] of [['14d', 14], ['30d', 30], ['3m', 90]]) {
    const b = button(null, text, 'chip sp-quick');
    b.dataset.days = String(n);
    deadlineRow.append(b);
  }
  const hoursRow = el('div', 'sp-row');
  const hours = field('input', 'spHours', { type: 'number', min: '0.25', max: '14', step: '0.25', placeholder: 'e.g. 1.5' });
  hoursRow.append(el('label', 'sp-label', 'Study hours per day'), hours);
  const practiceRow = el('div', 'sp-row');
  const practice = field('input', 'spPractice', { type: 'number', min: '0', max: '80', step: '5', value: '30' });
  practiceRow.append(el('label', 'sp-label', 'Time for questions, notes and practice (%)'), practice,
    el('small', 'sp-note', 'Planning estimate for this book. Listening time alone does not measure understanding or exam readiness.'));
  const knownRow = el('div', 'sp-row');
  const known = field('select', 'spKnownAction', { 'aria-label': 'Known chapters' });
  known.append(new Option('Skip known', 'skip'), new Option('Fast Brief only', 'brief'));
  knownRow.append(el('label', 'sp-label', 'Known chapters'), known);
  const zeroCard = el('label', 'sp-check');
  const zero = field('input', 'spFromZero', { type: 'checkbox' });
  const zeroWords = el('span');
  zeroWords.append(el('strong', null, 'Start from zero (No basics needed)'), el('small', null, 'Skips scientist/history fluff & explains every basic term and detail from scratch.'));
  zeroCard.append(zero, zeroWords);
  const mad = button('spMadMaxBtn', '', 'sp-madmax');
  mad.setAttribute('aria-pressed', 'false');
  mad.append(el('strong', null, '⚡ Mad Max Mode (5h/day)'), el('small', null, 'Intensive sprint from zero to finish in days instead of months'));
  const chapterHead = el('div', 'sp-row sp-ch-head');
  chapterHead.append(el('span', 'sp-label', 'Chapters to include'), button('spSelectAll', 'Include all', 'chip'), button('spClearKnown', 'Reset known', 'chip'));
  const chapters = el('div', 'sp-chapters');
  chapters.id = 'spChapters';
  const actions = el('div', 'modal-actions');
  actions.append(button('spClearDeadline', 'No ETA'), button('spDone', 'Done'), button('spStartBtn', 'Start studying', 'btn primary'));
  card.append(head, picker, position, hero, deadlineRow, hoursRow, practiceRow, knownRow, zeroCard, mad, chapterHead, chapters, actions);
  overlay.replaceChildren(card);

  const change = (edit) => {
    if (!planUi.book) return;
    const plan = loadBookPlan(planUi.book.id);
    edit(plan);
    saveBookPlan(planUi.book.id, plan);
    renderPlanDialog();
    refreshStudyPlanUi(planUi.book, planUi.sections, planUi.page);
  };
  zero.addEventListener('change', () => change((p) => { p.fromZero = zero.checked; }));
  mad.addEventListener('click', () => change((p) => {
    p.madMax = !p.madMax;
    if (p.madMax) Object.assign(p, { fromZero: true, deadline: '', hoursPerDay: 5, configured: true });
    else Object.assign(p, { hoursPerDay: '', configured: Boolean(p.deadline) });
  }));
  for (const b of deadlineRow.querySelectorAll('.sp-quick')) {
    b.addEventListener('click', () => change((p) => {
      p.deadline = new Date(Date.now() + Number(b.dataset.days) * DAY_MS).toISOString().slice(0, 10);
      p.madMax = false;
      p.configured = true;
    }));
  }
  deadline.addEventListener('change', () => change((p) => {
    p.deadline = deadline.value || '';
    if (p.deadline) Object.assign(p, { madMax: false, configured: true });
    else p.configured = p.hoursPerDay !== '' && Number(p.hoursPerDay) > 0;
  }));
  hours.addEventListener('input', () => change((p) => {
    const v = hours.value.trim();
    const n = Number(v);
    p.hoursPerDay = v === '' || !Number.isFinite(n) ? 1 : Math.min(14, Math.max(0.25, n));
    p.madMax = false;
    p.configured = true;
  }));
  practice.addEventListener('change', () => change((p) => {
    const n = Number(practice.value);
    p.practicePercent = Number.isFinite(n) ? Math.min(80, Math.max(0, n)) : 0;
  }));
  known.addEventListener('change', () => change((p) => { p.knownAction = known.value === 'brief' ? 'brief' : 'skip'; }));
  $('spSelectAll').addEventListener('click', () => change((p) => { p.excluded = {}; }));
  $('spClearKnown').addEventListener('click', () => change((p) => { p.known = {}; }));
  $('spClearDeadline').addEventListener('click', () => change((p) => Object.assign(p, { deadline: '', hoursPerDay: '', madMax: false, configured: false })));
  chapters.addEventListener('change', (event) => {
    const key = event.target.closest('.sp-ch-row')?.dataset.key;
    if (key) change((p) => { if (p.excluded[key]) delete p.excluded[key]; else p.excluded[key] = true; });
  });
  chapters.addEventListener('click', (event) => {
    const key = event.target.closest('.toc-know') && event.target.closest('.sp-ch-row')?.dataset.key;
    if (key) change((p) => { if (p.known[key]) delete p.known[key]; else p.known[key] = true; });
  });
  picker.addEventListener('change', async () => {
    const book = findBook(picker.value);
    if (book) await planOpenFor(book);
  });
  $('spClose').addEventListener('click', closePlanDialog);
  $('spDone').addEventListener('click', closePlanDialog);
  overlay.addEventListener('click', (event) => {
    if (event.target === overlay) closePlanDialog();
  });
  overlay.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    event.stopPropagation();
    closePlanDialog();
  });
  $('spStartBtn').addEventListener('click', startFromPlan);
  return overlay;
}

function renderPlanDialog() {
  const book = planUi.book;
  const plan = loadBookPlan(book.id);
  const est = studyEstimate(book, planUi.sections, planUi.page, plan);
  const picker = $('spBookSelect');
  const books = recentBooksCache.length ? recentBooksCache : [book];
  picker.replaceChildren(...books.map((b) => new Option(bookTitleOf(b), String(b.id), false, sameBook(b.id, book.id))));
  $('spBookTitle').textContent = `Current position: ${Math.max(1, Number(planUi.page) || 1)}/${Number(book.page_count) || 0} source pages · position is not mastery`;
  $('spFromZero').checked = Boolean(plan.fromZero);
  $('spMadMaxBtn').setAttribute('aria-pressed', String(Boolean(plan.madMax)));
  if (document.activeElement !== $('spHours')) $('spHours').value = plan.hoursPerDay === '' || Number(plan.hoursPerDay) === 0 ? '' : String(plan.hoursPerDay);
  $('spPractice').value = String(est.practicePercent);
  $('spDeadline').value = plan.deadline || '';
  $('spKnownAction').value = plan.knownAction === 'brief' ? 'brief' : 'skip';
  let days;
  let date;
  if (!est.hasPlan) {
    days = est.remainingMinutes > 0 ? `Est. ${est.totalHoursText} left (~${est.estDaysAt1h}d at 1h/day)` : 'Completed (100%)';
    date = `${est.donePct}% done · Pick a deadline, daily hours, or Mad Max sprint below.`;
  } else if (est.remainingMinutes <= 0) {
    days = 'All selected chapters covered';
    date = 'Include chapters below to calculate a new ETA.';
  } else {
    days = `${est.dailyText}/day · approximately ${est.minDays === est.maxDays ? plural(est.minDays, 'day') : `${est.minDays}–${est.maxDays} days`}${est.revisionDays ? ` + ${est.revisionDays}d revision` : ''}`;
    date = `Rough estimate for this book: ${durationText(est.listeningMinutes)} listening, with ${est.practicePercent}% of study time reserved for questions, notes and practice. Recalculate as you progress.`;
    if (est.deadlineDays !== null) {
      date += est.maxDays > est.deadlineDays ? ' Your target date may need more study time.' : ' Current estimate fits your target date.';
    }
  }
  $('spEtaDays').textContent = days;
  $('spEtaDate').textContent = date;
  const chapters = planChapters(planUi.sections);
  const list = $('spChapters');
  if (!chapters.length) {
    list.replaceChildren(el('p', 'sp-ch-row', `Full book (${plural(Number(book.page_count) || 0, 'page')}) — no separate chapters detected.`));
  } else {
    list.replaceChildren(...chapters.map((ch) => {
      const key = chapterKey(ch);
      const row = el('div', `sp-ch-row${plan.excluded[key] ? ' is-excluded' : ''}`);
      row.dataset.key = key;
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.checked = !plan.excluded[key];
      const label = el('label', 'sp-ch-label');
      label.append(box, el('span', 'sp-ch-title', sectionLabel(ch)));
      const know = el('button', `toc-know${plan.known[key] ? ' is-known' : ''}`, plan.known[key] ? 'Known ✓' : 'Know');
      know.type = 'button';
      row.append(label, el('small', 'sp-ch-pages', pageSpan(ch.start_page, ch.end_page)), know);
      return row;
    }));
  }
}

async function planOpenFor(book) {
  let sections = [];
  const studied = sameBook(activeStudyBook, book.id);
  if (filterRealSections(sectionsOfBook(book.id)).length) sections = filterRealSections(sectionsOfBook(book.id));
  else {
    try {
      const answer = await invoke('book_sections', { bookId: book.id });
      sections = filterRealSections(keepBookSections(book.id, answer));
    } catch (err) {
      sections = [];
    }
  }
  planUi.book = book;
  planUi.sections = sections;
  // A book not being studied counts from its saved place, read now, as its pills do.
  if (!studied) {
    const place = await invoke('book_progress', { bookId: book.id }).catch(() => undefined);
    if (place === null) {
      bookPlaces.delete(String(book.id));
      placePages.delete(String(book.id));
    } else if (place) {
      if (Number(place.page) > 0) bookPlaces.set(String(book.id), Number(place.page));
      await placePage(book.id, place);
    }
  }
  planUi.page = planPageOf(book.id);
  planDialog();
  renderPlanDialog();
  // The book's pills show the estimate the dialog shows.
  refreshStudyPlanUi(book, planUi.sections, planUi.page);
}

async function openStudyPlanModal(book) {
  const chosen = book || currentBookInfo || findBook(activeStudyBook) || findBook(currentBook) || recentBooksCache[0];
  if (!chosen) {
    toast('Import or select a book first to set an ETA.');
    return;
  }
  const from = focusOpener();
  await planOpenFor(findBook(chosen.id) || chosen);
  const opening = !isShown($('studyPlanOverlay'));
  if (opening) planUi.opener = from;
  showEl($('studyPlanOverlay'));
  // Each opening starts at the plan's top, where its book and Close are.
  if (opening) $('spForm').scrollTop = 0;
  focusIntoModal($('studyPlanOverlay'));
}

function closePlanDialog() {
  hideEl($('studyPlanOverlay'));
  giveFocusBack(planUi.opener);
  planUi.opener = null;
  if (planUi.book && currentBookInfo && sameBook(currentBookInfo.id, planUi.book.id)) {
    Promise.resolve(fillBook(currentBookInfo)).catch(() => {});
  }
}

async function startFromPlan() {
  const book = planUi.book;
  if (!book) return;
  const plan = loadBookPlan(book.id);
  saveBookPlan(book.id, plan);
  hideEl($('studyPlanOverlay'));
  const first = planUi.sections.find((s) => {
    const key = chapterKey(s);
    return !plan.excluded[key] && !(plan.known[key] && plan.knownAction === 'skip');
  });
  currentBook = book.id;
  if (first) await startStudy(Number(first.start_page), Number(first.end_page));
  else await startStudy(null, null);
}

$('libraryEtaPill')?.addEventListener('click', () => openStudyPlanModal(findBook(activeStudyBook) || findBook(currentBook) || recentBooksCache[0]));
$('readerEtaPill')?.addEventListener('click', () => openStudyPlanModal(findBook(activeStudyBook) || currentBookInfo));

// The open book's pill, beside its details.
(function detailPill() {
  const meta = $('detailMeta');
  if (!meta || $('detailEtaPill')) return;
  const pill = el('button', 'pill eta-pill detail-eta');
  pill.id = 'detailEtaPill';
  pill.type = 'button';
  const text = el('span', 'eta-text', 'Study Plan · ETA');
  text.id = 'detailEtaText';
  pill.append(text);
  meta.after(pill);
  pill.addEventListener('click', () => openStudyPlanModal(currentBookInfo));
}());
