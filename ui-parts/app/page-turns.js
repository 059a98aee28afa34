// Page turns, the page strip, pins and export: a cache of page texts, pins (bookmarks with a short
// label and a ribbon colour, per book on this device), the page turn whenever the shown page
// changes, browsing away from the narrated page and back, keyboard turns, the strip of
// thumbnails, and in the notes panel the select mode, copying a note, the export popover and the
// study-notes extraction, which is kept with the book's notes.

const PIN_COLORS = [
  { id: 'marigold', name: 'Marigold', color: '#E2A33C' },
  { id: 'clay', name: 'Clay', color: '#D0673C' },
  { id: 'rose', name: 'Rose', color: '#C95F7B' },
  { id: 'sage', name: 'Sage', color: '#7C9C68' },
  { id: 'lagoon', name: 'Lagoon', color: '#4A8E93' },
  { id: 'plum', name: 'Plum', color: '#8B6BA8' },
];
const PIN_LABEL_MAX = 40;
const pinsStore = new Map();
Object.assign(pagesUi, {
  shownBook: null, lastTurn: 0, emptyChecked: {}, pop: null, trayTimer: null, trayRange: '', ribbonSig: '',
});
const exportCtx = { from: 'notes', scope: 'chapter', fmt: 'pdf' };
const cut40 = (text) => [...String(text ?? '')].slice(0, PIN_LABEL_MAX).join('');

// ---- Page texts ------------------------------------------------------------------------------

function pagesTextsFor(bookId) {
  if (String(pagesUi.textsBook) !== String(bookId)) {
    pagesUi.texts = {};
    pagesUi.emptyChecked = {};
    pagesUi.textsBook = bookId;
  }
}

function cachePages(bookId, pages) {
  pagesTextsFor(bookId);
  for (const p of Array.isArray(pages) ? pages : []) {
    const page = Number(p?.page);
    if (!page) continue;
    const text = String(p.text ?? '');
    if (!text.trim()) {
      if (!String(pagesUi.texts[page] ?? '').trim()) pagesUi.texts[page] = '';
      pagesUi.emptyChecked[page] = Date.now();
    } else {
      pagesUi.texts[page] = text;
      delete pagesUi.emptyChecked[page];
    }
  }
}

// Every page of the range with its text, read with one call when any page is missing (or was
// blank more than 3 s ago).
async function pageTexts(bookId, from, to) {
  pagesTextsFor(bookId);
  const stale = (page) => !(page in pagesUi.texts)
    || (!String(pagesUi.texts[page]).trim() && Date.now() - (pagesUi.emptyChecked[page] || 0) > 3000);
  let missing = false;
  for (let page = from; page <= to; page += 1) if (stale(page)) missing = true;
  if (missing) {
    const pages = await invoke('source_pages', { bookId, startPage: from, endPage: to });
    const list = Array.isArray(pages) ? pages : [];
    const got = new Set(list.map((p) => Number(p?.page)));
    const blanks = [];
    for (let page = from; page <= to; page += 1) if (!got.has(page)) blanks.push({ page, text: '' });
    cachePages(bookId, [...list, ...blanks]);
  }
  const out = [];
  for (let page = from; page <= to; page += 1) out.push({ page, text: String(pagesUi.texts[page] ?? '') });
  return out;
}

// A numbered heading ("3.2 Title") or a chapter, unit or part line of a page's text.
function pageHeading(text) {
  const lines = String(text ?? '').split(/\r?\n/).map((l) => l.trim()).filter(Boolean);
  const numbered = lines.find((l) => /^\d+(?:\.\d+)+\s+\S/.test(l) && l.length < 60);
  if (numbered) return numbered;
  return lines.find((l) => /^(?:chapter|unit|part)\s+\S/i.test(l) && l.length < 70) || '';
}

function bookPageCount(bookId) {
  const row = notesRowOf(bookId);
  if (Number(row?.page_count) > 0) return Number(row.page_count);
  const kept = Number(bookPageCounts.get(String(bookId))) || 0;
  if (kept > 0) return kept;
  if (String(bookId) === String(activeStudyBook) && activeBookPageCount > 0) return activeBookPageCount;
  return 0;
}

// ---- Pins ------------------------------------------------------------------------------------

const pinsKey = (bookId) => accountDataKey(`quillstead.pins.${bookId}`);

function pinsLoad(bookId) {
  if (bookId === null || bookId === undefined || bookId === '') return null;
  const id = String(bookId);
  const fp = String(notesRowOf(bookId)?.imported_at ?? '');
  const cached = pinsStore.get(id);
  if (cached) {
    // Loaded before the library list arrived: the record takes the book's fingerprint now.
    if (!cached.fp && fp) cached.fp = fp;
    return cached;
  }
  let record = null;
  try {
    const stored = JSON.parse(readStored(pinsKey(bookId)));
    if (stored && stored.v === 1 && Array.isArray(stored.pins) && !(fp && stored.fp && stored.fp !== fp)) record = stored;
  } catch (err) {
    record = null;
  }
  if (!record) record = { v: 1, fp, pins: [] };
  record.pins = record.pins.filter((p) => p && Number(p.page) > 0);
  if (!record.fp && fp) record.fp = fp;
  pinsStore.set(id, record);
  return record;
}

// Writes the book's pins. A refused write (full storage) is said and answers false; the caller puts
// the pins back as they are stored, so none shows pinned that a restart would lose.
function pinsSave(bookId) {
  const record = pinsStore.get(String(bookId));
  if (!record) return false;
  try {
    window.localStorage.setItem(pinsKey(bookId), JSON.stringify(record));
  } catch (err) {
    toast('Pins could not be saved: local storage is full.');
    return false;
  }
  return true;
}

// Applies `change` to the book's pins record and stores it; a refused write puts the record back.
function pinsChange(bookId, change) {
  const record = pinsLoad(bookId);
  if (!record) return false;
  const before = JSON.stringify(record.pins);
  change(record);
  if (pinsSave(bookId)) return true;
  record.pins = JSON.parse(before);
  return false;
}

const pinsFor = (bookId) => [...(pinsLoad(bookId)?.pins || [])].sort((a, b) => a.page - b.page);
const pinAt = (bookId, page) => (pinsLoad(bookId)?.pins || []).find((p) => p.page === Number(page)) || null;
const pinColor = (id) => PIN_COLORS.find((c) => c.id === id) || PIN_COLORS[0];

function defaultPinLabel(bookId, page) {
  if (String(pagesUi.textsBook) === String(bookId)) {
    const heading = pageHeading(pagesUi.texts[page]);
    if (heading) return cut40(heading);
  }
  if (String(bookId) === String(activeStudyBook ?? currentBook)) {
    const starting = sectionsOfBook(bookId).filter((s) => Number(s?.start_page) === Number(page));
    const section = starting[starting.length - 1] || smallestSection(sectionsOfBook(bookId), page);
    if (section) {
      let label = sectionLabel(section);
      const colon = label.indexOf(':');
      if (colon >= 0) label = label.slice(colon + 1);
      label = cut40(label.trim()).trim();
      if (label) return label;
    }
  }
  return `Page ${page}`;
}

function addPin(bookId, page) {
  const record = pinsLoad(bookId);
  if (!record) return null;
  const existing = pinAt(bookId, page);
  if (existing) return existing;
  const used = new Set(record.pins.map((p) => p.color));
  const free = PIN_COLORS.find((c) => !used.has(c.id));
  const color = free ? free.id : PIN_COLORS[record.pins.length % PIN_COLORS.length].id;
  const pin = { page: Number(page), label: defaultPinLabel(bookId, page), color, at: Date.now() };
  const kept = pinsChange(bookId, (r) => r.pins.push(pin));
  renderPins();
  return kept ? pin : null;
}

// Answers whether the removal was stored.
function removePin(bookId, page) {
  const kept = pinsChange(bookId, (r) => {
    r.pins = r.pins.filter((p) => p.page !== Number(page));
  });
  renderPins();
  return kept;
}

function pinsForget(bookId) {
  pinsStore.delete(String(bookId));
  removeStored(pinsKey(bookId));
}

function pinsForgetAll() {
  pinsStore.clear();
  const prefix = accountDataKey('quillstead.pins.');
  const keys = [];
  try {
    for (let i = 0; i < window.localStorage.length; i += 1) keys.push(window.localStorage.key(i));
  } catch (err) {
    return;
  }
  for (const key of keys) if (typeof key === 'string' && key.startsWith(prefix)) removeStored(key);
}

function renderPins() {
  pagesUi.ribbonSig = '';
  renderRibbons();
  syncPinToggle();
  if (isShown($('psTray'))) renderStrip();
  if (stageOpen() && learnedShown) renderPinnedList(learnedShown.book);
}

// ---- Geometry and turns ----------------------------------------------------------------------

function placeOverlays() {
  const source = $('visualSource');
  const frame = source?.closest('.page-frame, .page-column');
  if (!frame || !source.offsetWidth) return;
  const a = frame.getBoundingClientRect();
  const b = source.getBoundingClientRect();
  frame.style.setProperty('--pl', `${b.left - a.left}px`);
  frame.style.setProperty('--pw', `${b.width}px`);
  frame.style.setProperty('--pt', `${b.top - a.top + frame.scrollTop}px`);
  frame.style.setProperty('--ph', `${b.height}px`);
}

const pageTurnOn = () => readStored(accountDataKey('quillstead.page-turn')) !== 'off';
// motionReduced (connected.js) answers for the system setting and the page's own switch.

function turnMode(dist) {
  if (!pageTurnOn()) return 'none';
  if (motionReduced()) return 'fade';
  const now = Date.now();
  const rapid = now - pagesUi.lastTurn < 520;
  pagesUi.lastTurn = now;
  if (rapid) return 'slide';
  return dist > 1 ? 'flutter' : 'curl';
}

// Starts the turn over the page as it is now; `play()` runs it once the new page is drawn.
function turnBegin(dir, dist) {
  if (bookMode() || !visualOpen) return { play() {} };
  return animateTurn(dir, dist);
}

function animateTurn(dir, dist) {
  const layer = $('turnLayer');
  const page = $('visualSource');
  for (const a of layer.getAnimations({ subtree: true })) a.cancel();
  layer.replaceChildren();
  layer.classList.remove('on');
  const mode = turnMode(Math.abs(dist));
  const none = { mode, play() {} };
  if (mode === 'none' || !page.childElementCount) return none;
  placeOverlays();
  const scroll = page.scrollTop;
  const s = dir > 0 ? -1 : 1;
  const sheets = [];
  const count = mode === 'flutter' ? 3 : 1;
  for (let i = 0; i < count; i += 1) {
    const sheet = el('div', 'turn-sheet pdfpage');
    if (i === 0) {
      const inner = el('div', 'ts-inner');
      inner.append(...[...page.childNodes].map((n) => n.cloneNode(true)));
      inner.style.transform = `translateY(${-scroll}px)`;
      sheet.append(inner);
    }
    sheet.append(el('div', 'ts-shade'));
    sheets.push(sheet);
  }
  const cast = el('div', 'ts-cast');
  if (mode === 'curl' || mode === 'flutter') layer.append(cast);
  layer.append(...[...sheets].reverse());
  layer.classList.add('on');
  layer.dataset.mode = mode;
  layer.dataset.dir = dir > 0 ? 'fwd' : 'back';
  let generation = (animateTurn.generation = (animateTurn.generation || 0) + 1);
  return {
    mode,
    play() {
      const runs = [];
      if (mode === 'curl' || mode === 'flutter') {
        const duration = mode === 'curl' ? 420 : 340;
        sheets.forEach((sheet, i) => {
          sheet.style.transformOrigin = s < 0 ? 'left center' : 'right center';
          const timing = { duration, delay: mode === 'flutter' ? i * 80 : 0, easing: 'cubic-bezier(.45,.05,.3,1)', fill: 'both' };
          runs.push(sheet.animate([
            { offset: 0, transform: 'perspective(3000px) rotateY(0deg)', opacity: 1, boxShadow: 'none' },
            { offset: 0.45, transform: `perspective(3000px) rotateY(${s * 30}deg) skewY(${-s * 1.2}deg)`, opacity: 1, boxShadow: `${s * 18}px 8px 30px rgba(0,0,0,.16)` },
            { offset: 0.94, opacity: 1 },
            { offset: 0.96, opacity: 0 },
            { offset: 1, transform: `perspective(3000px) rotateY(${s * 96}deg) skewY(${-s * 2}deg)`, opacity: 0, boxShadow: `${s * 30}px 10px 40px rgba(0,0,0,.10)` },
          ], timing));
          runs.push(sheet.querySelector('.ts-shade').animate([{ opacity: 0 }, { opacity: 0.55 }], { ...timing, easing: 'ease-in' }));
        });
        runs.push(cast.animate([{ opacity: 0.9 }, { opacity: 0 }], { duration: mode === 'curl' ? 420 : 520, easing: 'ease-out', fill: 'both' }));
      } else if (mode === 'slide') {
        runs.push(sheets[0].animate([{ transform: 'translateX(0)', opacity: 1 }, { transform: `translateX(${s * 46}px)`, opacity: 0 }], { duration: 200, easing: 'ease-out', fill: 'both' }));
        runs.push(page.animate([{ transform: `translateX(${-s * 30}px)`, opacity: 0.3 }, { transform: 'none', opacity: 1 }], { duration: 200, easing: 'ease-out' }));
      } else {
        runs.push(sheets[0].animate([{ opacity: 1 }, { opacity: 0 }], { duration: 160, easing: 'linear', fill: 'both' }));
      }
      Promise.all(runs.map((a) => a.finished.catch(() => null))).then(() => {
        if (generation !== animateTurn.generation) return;
        layer.replaceChildren();
        layer.classList.remove('on');
        generation = 0;
      });
    },
  };
}

// ---- Where the shown page is -----------------------------------------------------------------

function readerLocation(page) {
  const containing = studySections().filter((s) => page >= Number(s?.start_page) && page <= Number(s?.end_page));
  const kindIs = (s, kinds) => kinds.includes(String(s?.kind ?? '').toLowerCase());
  const chapter = smallestSection(containing.filter((s) => kindIs(s, ['chapter'])), page);
  const lesson = smallestSection(containing.filter((s) => kindIs(s, ['lesson', 'section', 'topic'])), page);
  return [chapter, lesson].filter(Boolean).map((s) => sectionLabel(s)).join(' · ');
}

function insertReaderLocation(page) {
  const pane = $('visualSource');
  const text = readerLocation(page);
  const label = text ? [...pane.querySelectorAll('.source-page-label')].find((l) => Number((l.textContent.match(/\d+$/) || [0])[0]) === Number(page)) : null;
  const next = label?.nextElementSibling;
  const kept = next?.classList.contains('reader-location') && next.dataset.page === String(page) && next.textContent === text ? next : null;
  for (const old of pane.querySelectorAll('.reader-location')) if (old !== kept) old.remove();
  if (!label || kept) return;
  const line = el('p', 'reader-location', text);
  line.dataset.page = String(page);
  label.after(line);
}

function afterPageChange() {
  placeOverlays();
  syncPinToggle();
  renderRibbons();
  updateStripBar();
  if (isShown($('psTray'))) renderStrip();
}

// The page narration is on, as the reader shows it: the page the spoken sentence comes from.
const livePage = () => (activeStudyBook !== null && activePage > 0 ? spokenPage() : null);

// The page the sentence `index` of the lesson the runtime reports at page `lesson` comes from: the
// page the reader last matched a sentence of that lesson to, from that sentence on, else the
// lesson's own page. A sentence before the matched one (the lesson heard again) or none at all (a
// new place) is at the lesson's page until it is matched.
function spokenPage(book = activeStudyBook, lesson = activePage, index = activeSentenceIndex) {
  const at = Number(lesson) || 0;
  const s = spokenSource;
  if (!s || !sameBook(s.book, book) || s.lesson !== at || !Number.isInteger(index) || index < s.index) return at;
  return String(activeStudyMode ?? '').startsWith('brief') ? s.page : at;
}

// The page the reader matched the spoken sentence to (its anchored passage), kept when it lies in
// the lesson being narrated: a "Learn naturally" lesson of several pages, whose range the back end
// gave. Every other style narrates the page it reports.
function keepSpokenSource(anchor) {
  const page = spokenSourcePage(Number(anchor?.dataset.page) || 0);
  if (page) spokenSource = { book: activeStudyBook, lesson: activePage, index: activeSentenceIndex, page };
}

// The page of a matched passage when it is kept as the page spoken (see keepSpokenSource), else 0.
function spokenSourcePage(page) {
  const lesson = String(activeStudyMode ?? '').startsWith('brief') ? visualTeachingRange : null;
  if (!page || !lesson || !sameBook(lesson.book, activeStudyBook) || Number(lesson.first) !== activePage) return 0;
  if (page < Number(lesson.first) || page > Number(lesson.last) || !Number.isInteger(activeSentenceIndex)) return 0;
  return page;
}

// ---- The page of a lesson's sentence --------------------------------------------------------

// The page of `pages` ([{ page, sentences }]) holding the sentence that shares the largest part of
// its words with `text`, the earlier page on a tie; null when no sentence shares a word. A page
// before `floor` (the page the lesson's earlier sentences came to) counts only for a strong match,
// as the reader places a spoken sentence (matchSource).
function pageOfWords(pages, text, floor = 0) {
  const words = wordSet(text);
  let best = null;
  for (const p of pages) {
    // Never one of the printed exercises, which narration does not read.
    for (const sentence of p.sentences.slice(0, p.read ?? p.sentences.length)) {
      const source = wordSet(sentence);
      const shared = countShared(source, words);
      const score = shared / Math.max(1, source.size + words.size - shared);
      if (p.page < floor && score < backMatch) continue;
      if (shared && (!best || score > best.score)) best = { page: p.page, score };
    }
  }
  return best ? best.page : null;
}

// The page of each sentence of a lesson's `script` over its pages (lessonPages), as the reader
// places them spoken in order: by their words, else in the lesson's order, never before the page
// the sentence before came to on a weak match.
function scriptPages(lesson, script) {
  const pages = [];
  for (const [i, text] of script.entries()) {
    const floor = pages[i - 1] ?? 0;
    pages.push(pageOfWords(lesson.split, text, floor) ?? Math.max(floor, pageInOrder(lesson.first, lesson.last, i, script.length)));
  }
  return pages;
}

// The sentences of the stored script of the lesson at `page`, blank ones left out.
async function lessonScript(bookId, page, mode) {
  const answer = await readPageScript(bookId, page, mode || null);
  const item = (Array.isArray(answer) ? answer : []).find((x) => Number(x?.page) === Number(page));
  return (item?.sentences || []).map((x) => String(x ?? '').trim()).filter(Boolean);
}

// Where the words tell nothing, a lesson goes through its pages in order: sentence `index` of the
// `count` it holds is at the same share of the pages `first`..`last`.
function pageInOrder(first, last, index, count) {
  if (!(count > 0) || !(last > first) || !(index >= 0)) return first;
  // The last sentence ends the lesson, on its last page: a lesson heard to its end shows that page.
  if (index >= count - 1) return last;
  const pages = last - first + 1;
  return Math.min(last, first + Math.floor((Math.min(index, count - 1) * pages) / count));
}

// The sentences the stored script of the lesson at `page` holds in style `mode`, once read (0 while
// none is stored: a script still being written is asked for again).
const lessonLengthKey = (book, page, mode) => `${book}:${page}:${mode ?? ''}`;
async function countLesson(book, page, mode) {
  const key = lessonLengthKey(book, page, mode);
  if (lessonLengths.has(key)) return lessonLengths.get(key);
  try {
    const answer = await readPageScript(book, page, mode || null);
    const item = (Array.isArray(answer) ? answer : []).find((x) => Number(x?.page) === Number(page));
    const count = (item?.sentences || []).filter((x) => String(x ?? '').trim()).length;
    if (count) lessonLengths.set(key, count);
    return count;
  } catch (err) {
    return 0;
  }
}

// A spoken sentence of a lesson of several pages that shares no word with them: the page it comes
// in the lesson's order, never before the page an earlier sentence of the lesson was at.
function keepSpokenInOrder() {
  const page = spokenPageInOrder();
  if (!page) return false;
  const key = lessonLengthKey(activeStudyBook, activePage, activeStudyMode);
  if (!lessonLengths.has(key)) countLesson(activeStudyBook, activePage, activeStudyMode);
  spokenSource = { book: activeStudyBook, lesson: activePage, index: activeSentenceIndex, page };
  return true;
}

// The page keepSpokenInOrder places the spoken sentence at, or 0 when the lesson is not one of
// several pages.
function spokenPageInOrder() {
  const lesson = String(activeStudyMode ?? '').startsWith('brief') ? visualTeachingRange : null;
  if (!lesson || !sameBook(lesson.book, activeStudyBook) || Number(lesson.first) !== activePage) return 0;
  if (!(Number(lesson.last) > activePage) || !Number.isInteger(activeSentenceIndex)) return 0;
  const key = lessonLengthKey(activeStudyBook, activePage, activeStudyMode);
  let page = pageInOrder(activePage, Number(lesson.last), activeSentenceIndex, lessonLengths.get(key) || 0);
  const s = spokenSource;
  if (s && sameBook(s.book, activeStudyBook) && s.lesson === activePage && s.index <= activeSentenceIndex) page = Math.max(page, s.page);
  return page;
}

// The page a book's saved place is shown at: its own page, except for the place in a "Learn
// naturally" lesson of several pages (kept at the lesson's first page with the sentence's index in
// the lesson), which is at the page its sentence comes from, as the reader shows it while it is
// spoken: by the words it shares with the lesson's pages, else in the lesson's order, from the page
// the lesson's sentences before it came to (scriptPages).
async function placePage(bookId, place) {
  const page = Number(place?.page) || 0;
  const index = place?.sentence_index;
  const mode = styleOfRow(findBook(bookId)?.mode, null);
  const key = JSON.stringify([page, index, String(place?.sentence_text ?? '')]);
  if (!page || !Number.isInteger(index) || !String(mode ?? '').startsWith('brief')) {
    placePages.set(String(bookId), { key, from: page, page });
    return page;
  }
  // The reader's own page for this very sentence; an earlier sentence's page (the reader closed
  // while the lesson went on) is not this one's.
  const s = spokenSource;
  if (s && sameBook(s.book, bookId) && s.lesson === page && s.index === index) return s.page;
  const kept = placePages.get(String(bookId));
  if (kept?.key === key) return kept.page;
  let at = page;
  try {
    const lesson = await lessonPages(bookId, page);
    if (lesson) {
      // The sentence's page follows from those before it, as they were placed while spoken.
      const script = await lessonScript(bookId, page, mode);
      at = index < script.length ? scriptPages(lesson, script)[index]
        : pageOfWords(lesson.split, place.sentence_text) ?? pageInOrder(lesson.first, lesson.last, index, await countLesson(bookId, page, mode));
    }
  } catch (err) {
    return page;
  }
  placePages.set(String(bookId), { key, from: page, page: at });
  return at;
}

// The pages of the lesson of several pages whose script is at `page` ({ first, last, split: each
// page's sentences }), or null when the page's lesson is that page alone.
async function lessonPages(bookId, page) {
  const range = await invoke('teaching_source_range', { bookId: Number(bookId), page });
  const [first, last] = Array.isArray(range) ? range.map(Number) : [page, page];
  if (first !== page || !(last > page)) return null;
  const answer = await invoke('source_pages', { bookId: Number(bookId), startPage: first, endPage: last });
  const split = (Array.isArray(answer) ? answer : []).map((p) => ({ page: Number(p?.page), sentences: sourceSentences(p?.text), read: sentencesRead(p?.text) }))
    .filter((p) => p.page >= first && p.page <= last);
  return { first, last, split };
}

// The sentence of a book's saved place (0-based) counted on `at`, the page placePage shows it at: a
// lesson of several pages keeps the index of the sentence in the whole lesson, of which the
// sentences on the pages before are left out, each found at its page as placePage finds the place's.
async function placeSentence(bookId, place, at) {
  const page = Number(place?.page) || 0;
  const index = place?.sentence_index;
  if (!Number.isInteger(index) || !(Number(at) > page)) return Math.max(0, Number(index) || 0);
  try {
    const mode = styleOfRow(findBook(bookId)?.mode, null);
    const lesson = await lessonPages(bookId, page);
    const script = await lessonScript(bookId, page, mode);
    if (!lesson || index >= script.length) return index;
    const pages = scriptPages(lesson, script);
    let first = index;
    while (first > 0 && pages[first - 1] >= Number(at)) first -= 1;
    return index - first;
  } catch (err) {
    return index;
  }
}

// The page a book's plan and estimate count from: narration's page while the book is studied, else
// the page its saved place is shown at, as last read (the saved page itself when the place has
// moved since it was placed).
function planPageOf(bookId) {
  if (sameBook(bookId, activeStudyBook) && activePage > 0) return livePage() || activePage;
  const saved = bookPlaces.get(String(bookId));
  const kept = placePages.get(String(bookId));
  return (kept && (!saved || kept.from === saved) ? kept.page : saved) || 1;
}

// Narration turns the page: the live renderer's pages drawn with a turn when the page changed.
// While the learner browses, the live page moves nothing.
{
  const drawLive = renderVisualPages;
  renderVisualPages = function renderLivePages(pages, spoken) { // eslint-disable-line no-func-assign
    cachePages(activeStudyBook, pages);
    if (pagesUi.browsing) return;
    const next = livePage();
    const prev = String(pagesUi.shownBook) === String(activeStudyBook) ? pagesUi.shown : null;
    let turn = null;
    if (pagesUi.selectionPage !== null && pagesUi.selectionPage === next) pagesUi.selectionPage = null;
    else if (prev && next && prev !== next && visualOpen && !bookUi.turn) turn = turnBegin(Math.sign(next - prev), Math.abs(next - prev));
    drawLive(pages, spoken);
    const anchor = $('visualSource').querySelector('[data-visual-anchor="true"]');
    keepSpokenSource(anchor);
    // renderVisualPages has drawn and labelled the page in order already.
    if (!anchor && keepSpokenInOrder()) {
      const at = spokenSource.page;
      const label = [...$('visualSource').querySelectorAll('.source-page-label')].find((l) => Number((l.textContent.match(/\d+$/) || [0])[0]) === at);
      if (label && visualFollowing && !bookMode()) followVisual(label, 'visualSource');
    }
    // Inside a lesson of several pages the sentence may have come to another of its pages.
    const shown = livePage();
    if (shown) insertReaderLocation(shown);
    pagesUi.shown = shown ?? pagesUi.shown;
    pagesUi.shownBook = activeStudyBook;
    notesDecorateSource(anchor ? { page: Number(anchor.dataset.page), text: anchor.textContent } : null);
    // The caption names the page drawn also before its first sentence (a resumed place).
    if (shown) showCaptionPage(activeStudyBook, shown);
    if (shown && shown !== next) {
      renderProgressTicks(shown);
      markSessionMap(shown);
      renderNotes();
    }
    afterPageChange();
    turn?.play();
  };
  const drawPinned = renderPinnedPages;
  renderPinnedPages = function renderNotePages(pages, note) { // eslint-disable-line no-func-assign
    cachePages(notesPanelBook(), pages);
    const next = Number(note?.source?.page || note?.page) || null;
    const prev = pagesUi.shown;
    const turn = prev && next && prev !== next ? turnBegin(Math.sign(next - prev), Math.abs(next - prev)) : null;
    drawPinned(pages, note);
    pagesUi.shown = next;
    pagesUi.shownBook = notesPanelBook();
    afterPageChange();
    turn?.play();
  };
}

// ---- Browsing --------------------------------------------------------------------------------

function renderBrowsePage(page, text) {
  const pane = $('visualSource');
  const nodes = [el('div', 'source-page-label', `${pageNoun(pagesUi.shownBook).toUpperCase()} ${page}`)];
  const sentences = sourceSentences(text);
  for (const sentence of sentences) {
    const p = el('p', 'source-passage', sentence);
    p.dataset.page = String(page);
    nodes.push(p);
  }
  if (!sentences.length) {
    const syncing = cloudBookStillDownloading(pagesUi.shownBook);
    nodes.push(el('p', 'source-empty', syncing ? 'This page is still syncing. Try again shortly.' : 'This page has no extractable text.'));
  }
  pane.replaceChildren(...nodes);
  pane.scrollTop = 0;
  const pin = pinAt(pagesUi.shownBook, page);
  $('visualPageLabel').textContent = `${pageNoun(pagesUi.shownBook)} ${page}${pin ? ` · ${pin.label}` : ''}`;
  $('visualStatus').textContent = 'Browsing the book. Return to the live page to follow narration.';
  // The heading names the page shown, not the one narrated; the live page draws its own again.
  setText($('visualSection'), sectionLabelAt(page, pagesUi.shownBook) || 'Key ideas from this passage');
  decorateParagraphs();
}

async function pagesGoTo(target) {
  const book = activeStudyBook;
  if (book === null || book === undefined || !visualOpen) return;
  const count = bookPageCount(book);
  let page = Math.max(1, Math.round(Number(target) || 1));
  if (count > 0) page = Math.min(count, page);
  const from = pagesUi.shown || livePage();
  if (pagesUi.browsing && page === pagesUi.shown && String(pagesUi.shownBook) === String(book)) return;
  const seq = ++pagesUi.seq;
  if (!pagesUi.browsing) pagesUi.returnTo = livePage() ? { page: livePage() } : null;
  visualRevision += 1;
  pagesUi.browsing = true;
  notesUi.pinned = true;
  clearLinked();
  pauseVisualFollowing();
  let pages;
  try {
    pages = await pageTexts(book, page, page);
  } catch (err) {
    toast(errorText(err));
    return;
  }
  if (seq !== pagesUi.seq || !visualOpen) return;
  const turn = from && from !== page ? turnBegin(Math.sign(page - from), Math.abs(page - from)) : null;
  pagesUi.shown = page;
  pagesUi.shownBook = book;
  renderBrowsePage(page, pages[0]?.text ?? '');
  insertReaderLocation(page);
  renderNotes();
  showJumpPill();
  afterPageChange();
  turn?.play();
}

function jumpPillParts() {
  let pill = $('jumpPill');
  if (pill.tagName === 'DIV') return pill;
  const div = el('div', 'jump-pill hidden');
  div.id = 'jumpPill';
  div.setAttribute('role', 'group');
  div.setAttribute('aria-label', 'Browsing');
  const text = el('span', 'jp-text');
  text.id = 'jumpPillText';
  const back = el('button', 'jp-back');
  back.type = 'button';
  back.id = 'jumpBack';
  back.append(iconNode('back'), el('span', null, ''));
  back.lastChild.id = 'jumpBackLabel';
  back.addEventListener('click', () => pagesBackToLive());
  const here = el('button', 'jp-here', 'Play from here');
  here.type = 'button';
  here.id = 'jumpPlayHere';
  here.addEventListener('click', () => pagesPlayHere());
  div.append(text, back, here);
  pill.replaceWith(div);
  pill = div;
  return pill;
}

function showJumpPill() {
  const pill = jumpPillParts();
  if (bookUi.turn || !pagesUi.browsing) {
    hideEl(pill);
    return;
  }
  const live = livePage() || pagesUi.returnTo?.page || null;
  const shown = pagesUi.shown;
  $('jumpPillText').textContent = live
    ? `Page ${shown} · narration ${String(currentState).startsWith('Paused') ? 'paused' : 'on'} p. ${live}`
    : `Page ${shown}`;
  showEl($('jumpBack'), Boolean(live));
  $('jumpBackLabel').textContent = live ? `Back to live page ${live}` : '';
  showEl(pill);
}

function endBrowsing() {
  pagesUi.seq += 1;
  pagesUi.browsing = false;
  pagesUi.returnTo = null;
  hideEl(jumpPillParts());
}

function pagesBackToLive() {
  if (!pagesUi.browsing) return;
  endBrowsing();
  clearLinked();
  notesUnpin(false);
  pagesUi.shown = null;
  setVisualFollowing(true);
  if (visualOpen && activeStudyBook !== null && activePage) updateVisualStudy(activeStudyBook, activePage, activeSentence, activeSentenceIndex);
  renderNotes();
}

async function pagesPlayHere() {
  const book = activeStudyBook;
  const page = pagesUi.shown;
  if (book === null || book === undefined || !page) return;
  endBrowsing();
  notesUnpin(false);
  currentBook = book;
  chosenMode = activeStudyMode;
  toast(`Narration will start at the top of page ${page}.`);
  await invoke('set_position', { bookId: book, page, sentenceIndex: 0, announce: null });
  const section = smallestSection(sectionsOfBook(book), page);
  const end = section ? Number(section.end_page) : bookPageCount(book) || page;
  await startStudy(page, end, { skipStoryChooser: true });
}

function resetReaderFollowing() {
  pagesUi.seq += 1;
  visualRevision += 1;
  endBrowsing();
  pagesUi.shown = null;
  notesUnpin(false);
  clearLinked();
  visualFollowing = true;
}

// ---- Keyboard turns --------------------------------------------------------------------------

document.addEventListener('keydown', (e) => {
  const back = e.key === 'ArrowLeft' || e.key === 'PageUp';
  const forward = e.key === 'ArrowRight' || e.key === 'PageDown';
  if (!back && !forward) return;
  if (!visualOpen || !isShown($('visualOverlay')) || stageOpen() || rebinding || e.ctrlKey || e.altKey || e.metaKey || !readerKeysFree()) return;
  if (isShown($('pinPop')) || isShown($('exportPop'))) return;
  const from = pagesUi.shown || livePage();
  if (!from) return;
  e.preventDefault();
  pagesGoTo(from + (forward ? 1 : -1));
});

// ---- The page strip --------------------------------------------------------------------------

function stripRange() {
  const cur = pagesUi.shown || livePage() || startingPage() || 1;
  const max = bookPageCount(activeStudyBook) || cur || 1;
  let a = 1;
  let b = max;
  if (max > 48) {
    a = Math.max(1, cur - 24);
    b = Math.min(max, a + 48);
    if (b - a < 48) a = Math.max(1, b - 48);
  }
  // The tray is headed by the section only when the section holds all of its pages.
  const section = smallestSection(sectionsOfBook(activeStudyBook), cur);
  const holds = section && Number(section.start_page) <= a && Number(section.end_page) >= b;
  return { cur, max, a, b, section: holds ? section : null };
}

function stripParts() {
  const strip = $('pageStrip');
  if ($('psBar')) return strip;
  const bar = el('button', 'ps-bar');
  bar.type = 'button';
  bar.id = 'psBar';
  bar.setAttribute('aria-label', 'Pages');
  bar.append(el('span', 'ps-fill'));
  const tray = el('div', 'ps-tray hidden');
  tray.id = 'psTray';
  const range = el('p', 'ps-range');
  range.id = 'psRange';
  const thumbs = el('div', 'ps-thumbs');
  thumbs.id = 'psThumbs';
  thumbs.setAttribute('role', 'listbox');
  thumbs.setAttribute('aria-label', 'Pages');
  const preview = el('div', 'ps-preview hidden');
  preview.id = 'psPreview';
  tray.append(range, thumbs);
  strip.append(bar, tray, preview);
  // One Tab stop for the thumbnails: the arrows move among them, Enter turns to one.
  thumbs.addEventListener('keydown', (e) => {
    const from = e.target instanceof Element ? e.target.closest('.ps-thumb') : null;
    if (!from || e.ctrlKey || e.altKey || e.metaKey) return;
    const all = [...thumbs.children];
    const at = all.indexOf(from);
    const to = { ArrowRight: at + 1, ArrowDown: at + 1, ArrowLeft: at - 1, ArrowUp: at - 1, Home: 0, End: all.length - 1 }[e.key];
    if (to === undefined) return;
    e.preventDefault();
    e.stopPropagation();
    const next = all[Math.max(0, Math.min(all.length - 1, to))];
    rovingStop(thumbs, next);
    next.focus();
  });
  bar.addEventListener('click', () => openTray());
  strip.addEventListener('pointerenter', () => openTray());
  strip.addEventListener('focusin', () => openTray());
  strip.addEventListener('pointerleave', () => closeTray(false));
  strip.addEventListener('focusout', (e) => {
    if (!strip.contains(e.relatedTarget)) closeTray(false);
  });
  return strip;
}

// The one thumbnail of the strip that Tab stops on.
function rovingStop(thumbs, stop) {
  for (const t of thumbs.children) t.tabIndex = t === stop ? 0 : -1;
}

function updateStripBar() {
  stripParts();
  const { cur, a, b } = stripRange();
  const known = Boolean(pagesUi.shown || livePage() || startingPage());
  let pct = known && b > a ? ((cur - a) / (b - a)) * 100 : 0;
  pct = Math.min(100, Math.max(2, pct));
  $('psBar').querySelector('.ps-fill').style.width = `${pct}%`;
}

function renderStrip() {
  stripParts();
  updateStripBar();
  const tray = $('psTray');
  if (!isShown(tray)) return;
  const book = activeStudyBook;
  const { cur, a, b, section } = stripRange();
  const range = $('psRange');
  range.replaceChildren(el('b', null, section ? sectionLabel(section) : 'Pages'), document.createTextNode(` ${pageSpan(a, b)} · click a page to turn to it`));
  const thumbs = $('psThumbs');
  const key = `${book}:${a}-${b}`;
  if (pagesUi.trayRange !== key) {
    pagesUi.trayRange = key;
    const list = [];
    for (let i = a; i <= b; i += 1) {
      const t = el('button', 'ps-thumb');
      t.type = 'button';
      t.dataset.page = String(i);
      t.setAttribute('role', 'option');
      const spread = el('span', 'pt-spread');
      spread.append(el('span', 'pt-paper'), el('span', 'pt-notes'));
      t.append(spread, el('span', 'pt-num', String(i)));
      t.addEventListener('click', () => {
        // A thumbnail pressed by its key gives the focus to the strip's bar, before the tray hides it.
        if (document.activeElement === t && giveFocusBack($('psBar'))) ringIfByKey($('psBar'));
        closeTray(true);
        pagesGoTo(i);
      });
      t.addEventListener('pointerenter', () => showPreview(t, i));
      t.addEventListener('focus', () => showPreview(t, i));
      t.addEventListener('pointerleave', hidePreview);
      t.addEventListener('blur', hidePreview);
      list.push(t);
    }
    thumbs.replaceChildren(...list);
  }
  const record = notesLoad(book);
  const live = livePage();
  const missing = [];
  for (const t of thumbs.children) {
    const i = Number(t.dataset.page);
    const notes = (record?.notes || []).filter((n) => !n.deleted && n.page === i).length;
    const pin = pinAt(book, i);
    t.classList.toggle('is-current', i === cur);
    t.classList.toggle('is-live', i === live && live !== cur);
    t.classList.toggle('has-notes', notes > 0);
    t.classList.toggle('is-pinned', Boolean(pin));
    t.style.setProperty('--rc', pin ? pinColor(pin.color).color : 'transparent');
    t.style.setProperty('--nn', String(Math.min(6, notes)));
    t.setAttribute('aria-selected', i === cur ? 'true' : 'false');
    t.setAttribute('aria-label', `Page ${i}${i === cur ? ', current' : ''}${notes ? ', has notes' : ''}${pin ? `, pinned: ${pin.label}` : ''}`);
    const text = String(pagesUi.textsBook) === String(book) ? pagesUi.texts[i] : undefined;
    t.querySelector('.pt-paper').textContent = text ? text.slice(0, 420) : '';
    if (text === undefined) missing.push(i);
  }
  // Tab stops on the thumbnail the arrows left the focus on, else on the current page's.
  const focused = thumbs.contains(document.activeElement) ? document.activeElement : null;
  const stop = focused || thumbs.querySelector('.is-current') || thumbs.firstElementChild;
  if (stop) rovingStop(thumbs, stop);
  thumbs.querySelector('.is-current')?.scrollIntoView({ block: 'nearest', inline: 'center' });
  if (missing.length && book !== null) {
    pageTexts(book, Math.min(...missing), Math.max(...missing)).then(() => {
      if (isShown(tray) && pagesUi.trayRange === key) {
        for (const t of thumbs.children) t.querySelector('.pt-paper').textContent = String(pagesUi.texts[Number(t.dataset.page)] ?? '').slice(0, 420);
      }
    }).catch(() => {});
  }
}

function showPreview(thumb, page) {
  const preview = $('psPreview');
  const book = activeStudyBook;
  const text = String(pagesUi.textsBook) === String(book) ? pagesUi.texts[page] : undefined;
  const pin = pinAt(book, page);
  const head = el('div', 'pp-head', `Page ${page}`);
  if (pin) {
    const label = el('span', 'pp-pin', ` ${pin.label}`);
    label.style.color = pinColor(pin.color).color;
    head.append(label);
  }
  const nodes = [head];
  if (text === undefined) nodes.push(el('p', 'pp-excerpt', 'Loading page…'));
  else {
    const heading = pageHeading(text);
    if (heading) nodes.push(el('p', 'pp-heading', heading));
    const body = (heading ? text.replace(heading, '') : text).trim();
    nodes.push(el('p', 'pp-excerpt', body.length > 520 ? `${body.slice(0, 520)}…` : body));
  }
  const notes = (notesLoad(book)?.notes || []).filter((n) => !n.deleted && n.page === page);
  const facts = [];
  if (page === pagesUi.shown) facts.push('You are here');
  if (page === livePage()) facts.push('Narration is here');
  if (notes.length) facts.push(`${notes.length} ${notes.length === 1 ? 'note' : 'notes'}`);
  if (facts.length) nodes.push(el('p', 'pp-facts', facts.join(' · ')));
  if (bookMode()) for (const n of notes.slice(0, 3)) { const t = shownText(n); nodes.push(el('p', 'pp-note', t.length > 90 ? `${t.slice(0, 90)}…` : t)); }
  preview.replaceChildren(...nodes);
  showEl(preview);
  const frame = $('pageStrip').getBoundingClientRect();
  const r = thumb.getBoundingClientRect();
  const x = Math.min(frame.width - 268, Math.max(8, r.left + r.width / 2 - frame.left - 130));
  preview.style.left = `${x}px`;
  // Over the tray, its heading included, rather than over the heading.
  const tray = $('psTray').getBoundingClientRect();
  preview.style.bottom = tray.height ? `${Math.ceil(frame.bottom - tray.top + 6)}px` : '';
}

function hidePreview() {
  hideEl($('psPreview'));
}

function openTray() {
  stripParts();
  clearTimeout(pagesUi.trayTimer);
  if (!isShown($('psTray'))) {
    showEl($('psTray'));
    pagesUi.trayRange = '';
  }
  renderStrip();
}

function closeTray(now) {
  clearTimeout(pagesUi.trayTimer);
  const close = () => {
    hideEl($('psTray'));
    hidePreview();
  };
  if (now) close();
  else pagesUi.trayTimer = setTimeout(close, 320);
}

// ---- Pin toggle, ribbons, popover, pinned list -----------------------------------------------

const pinPage = () => pagesUi.shown || livePage();

function syncPinToggle() {
  const button = $('pinToggle');
  const book = activeStudyBook;
  const page = pinPage();
  const pin = page ? pinAt(book, page) : null;
  setDisabled(button, !page);
  button.classList.toggle('on', Boolean(pin));
  setAttr(button, 'aria-pressed', pin ? 'true' : 'false');
  button.style.setProperty('--rc', pin ? pinColor(pin.color).color : 'transparent');
  setAttr(button, 'title', pin ? `Pinned: ${pin.label} · click to unpin, right-click to edit` : `Pin page ${page || ''}`.trim());
  setAttr(button, 'aria-label', pin ? `Unpin page ${page}` : `Pin page ${page || ''}`.trim());
}

function pinAnchorFor(page) {
  return $('ribbonTabs').querySelector(`.ribbon[data-page="${Number(page)}"]`) || $('pinToggle');
}

function renderRibbons() {
  const host = $('ribbonTabs');
  const book = activeStudyBook;
  const pins = book === null ? [] : pinsFor(book);
  const shown = pagesUi.shown;
  const sig = `${book}|${shown}|${pins.map((p) => `${p.page}:${p.label}:${p.color}`).join(',')}`;
  if (sig === pagesUi.ribbonSig) return;
  pagesUi.ribbonSig = sig;
  let drawn = pins;
  if (pins.length > 12) {
    const around = shown || 1;
    drawn = [...pins].sort((a, b) => Math.abs(a.page - around) - Math.abs(b.page - around) || a.page - b.page).slice(0, 12).sort((a, b) => a.page - b.page);
  }
  const tabs = drawn.map((pin, i) => {
    const tab = el('button', 'ribbon');
    tab.type = 'button';
    tab.dataset.page = String(pin.page);
    tab.classList.toggle('is-current', pin.page === shown);
    tab.style.setProperty('--rc', pinColor(pin.color).color);
    tab.style.setProperty('--i', String(i));
    tab.setAttribute('aria-label', `Go to page ${pin.page}: ${pin.label}`);
    tab.title = `p. ${pin.page} · ${pin.label}`;
    tab.append(el('b', null, `p. ${pin.page}`), el('span', 'rb-label', pin.label));
    const handle = el('span', 'rb-edit');
    handle.title = 'Edit label and colour';
    handle.setAttribute('role', 'button');
    handle.setAttribute('aria-label', `Edit pin on page ${pin.page}`);
    handle.append(iconNode('edit'));
    tab.append(handle);
    tab.addEventListener('click', (e) => {
      if (e.target.closest('.rb-edit')) openPinPop(book, pin.page, tab);
      else pagesGoTo(pin.page);
    });
    tab.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      openPinPop(book, pin.page, tab);
    });
    return tab;
  });
  if (pins.length > 12) {
    const all = el('button', 'ribbon-all', `All ${pins.length} bookmarks`);
    all.type = 'button';
    all.addEventListener('click', () => {
      openBookmarkSearch();
    });
    tabs.push(all);
  }
  host.classList.toggle('many', pins.length > 9);
  host.replaceChildren(...tabs);
}

function pinPopParts() {
  const pop = $('pinPop');
  if ($('pinLabel')) return pop;
  const head = el('div', 'pp-top');
  const swatch = el('span', 'pin-swatch');
  const title = el('strong', 'pin-title');
  const close = iconBtn('x', 'Close', 'icon-btn');
  close.addEventListener('click', () => closePinPop(true));
  head.append(swatch, title, close);
  const label = el('input', 'pin-label');
  label.id = 'pinLabel';
  label.type = 'text';
  label.maxLength = PIN_LABEL_MAX;
  label.placeholder = 'Short label';
  label.setAttribute('aria-label', 'Short label');
  label.addEventListener('input', () => {
    const ctx = pagesUi.pop;
    const pin = ctx && pinAt(ctx.book, ctx.page);
    const value = cut40(label.value);
    if (pin && value.trim() && pin.label !== value) {
      pinsChange(ctx.book, (r) => {
        r.pins.find((p) => p.page === pin.page).label = value;
      });
      pagesUi.ribbonSig = '';
      renderRibbons();
    }
  });
  label.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      closePinPop();
    }
  });
  const colors = el('div', 'pin-colors');
  colors.id = 'pinColors';
  colors.setAttribute('role', 'radiogroup');
  colors.setAttribute('aria-label', 'Ribbon colour');
  for (const c of PIN_COLORS) {
    const b = el('button', 'pin-color');
    b.type = 'button';
    b.dataset.color = c.id;
    b.setAttribute('role', 'radio');
    b.setAttribute('aria-label', c.name);
    b.title = c.name;
    b.style.setProperty('--rc', c.color);
    b.append(iconNode('check'));
    b.addEventListener('click', () => {
      const ctx = pagesUi.pop;
      const pin = ctx && pinAt(ctx.book, ctx.page);
      if (!pin) return;
      pinsChange(ctx.book, (r) => {
        r.pins.find((p) => p.page === pin.page).color = c.id;
      });
      syncPinPop();
      renderPins();
    });
    colors.append(b);
  }
  const foot = el('div', 'pin-foot');
  const remove = el('button', 'btn ghost', 'Remove pin');
  remove.type = 'button';
  remove.addEventListener('click', () => {
    const ctx = pagesUi.pop;
    hideEl(pop);
    pagesUi.pop = null;
    if (!ctx) return;
    if (removePin(ctx.book, ctx.page)) toast(`Unpinned page ${ctx.page}.`);
  });
  const done = el('button', 'btn primary', 'Done');
  done.type = 'button';
  done.addEventListener('click', () => closePinPop(true));
  foot.append(remove, done);
  pop.append(head, label, colors, foot);
  pop.addEventListener('focusout', (e) => {
    const to = e.relatedTarget;
    if (to instanceof Element && !pop.contains(to) && !to.closest(pinOpeners)) closePinPop();
  });
  pop.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.stopPropagation();
      closePinPop(true);
    }
  });
  return pop;
}

function syncPinPop() {
  const ctx = pagesUi.pop;
  const pin = ctx && pinAt(ctx.book, ctx.page);
  if (!pin) return;
  const color = pinColor(pin.color);
  const pop = $('pinPop');
  pop.querySelector('.pin-swatch').style.background = color.color;
  pop.querySelector('.pin-title').textContent = `Pinned · page ${pin.page}`;
  for (const b of $('pinColors').children) {
    const on = b.dataset.color === color.id;
    b.setAttribute('aria-checked', on ? 'true' : 'false');
    b.classList.toggle('on', on);
  }
}

function openPinPop(bookId, page, anchor) {
  const pin = pinAt(bookId, page);
  if (!pin) return;
  const pop = pinPopParts();
  pagesUi.pop = { book: bookId, page: pin.page, anchor, opener: focusOpener() };
  $('pinLabel').value = pin.label;
  syncPinPop();
  showEl(pop);
  const target = anchor && anchor.isConnected ? anchor : $('pinToggle');
  const r = target.getBoundingClientRect();
  const w = pop.offsetWidth || 280;
  const h = pop.offsetHeight || 220;
  let x = r.right + 10;
  if (x + w > window.innerWidth - 10) x = Math.max(10, r.left - w - 10);
  const y = Math.min(Math.max(10, r.top - 8), window.innerHeight - h - 10);
  pop.style.left = `${x}px`;
  pop.style.top = `${Math.max(10, y)}px`;
  setTimeout(() => {
    $('pinLabel').focus();
    $('pinLabel').select();
  }, 30);
}

// Put away by its own keys or buttons, it gives the focus back to what had it as it opened, else to
// the pin toggle.
function closePinPop(returnFocus = false) {
  const ctx = pagesUi.pop;
  const pop = $('pinPop');
  if (!ctx) {
    hideEl(pop);
    return;
  }
  const hadFocus = returnFocus && pop.contains(document.activeElement);
  pagesUi.pop = null;
  const pin = pinAt(ctx.book, ctx.page);
  if (pin) {
    const typed = cut40($('pinLabel').value.trim());
    const label = typed || defaultPinLabel(ctx.book, ctx.page);
    if (label !== pin.label) {
      pinsChange(ctx.book, (r) => {
        r.pins.find((p) => p.page === pin.page).label = label;
      });
      renderPins();
    }
  }
  hideEl(pop);
  if (hadFocus) ringIfByKey([ctx.opener, $('pinToggle')].find((node) => giveFocusBack(node)));
}

function renderPinnedList(book) {
  const host = $('pinnedList');
  if (!host) return;
  const bookId = typeof book === 'object' && book ? book.id : book;
  const pins = pinsFor(bookId);
  showEl(host, pins.length > 0);
  host.replaceChildren(...pins.map((pin) => {
    const item = el('button', 'pl-item');
    item.type = 'button';
    item.style.setProperty('--rc', pinColor(pin.color).color);
    item.title = `Open page ${pin.page} · right-click to edit`;
    item.append(iconNode('ribbon'), el('span', 'pl-label', pin.label), el('span', 'pl-page', `p. ${pin.page}`));
    item.addEventListener('click', () => openPinnedFromBook(book, pin.page, item));
    item.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      openPinPop(bookId, pin.page, item);
    });
    return item;
  }));
}

function openPinnedFromBook(book, page) {
  const row = typeof book === 'object' && book ? book : notesRowOf(book);
  const bookId = row?.id ?? book;
  if (String(bookId) === String(activeStudyBook) && playbackStates.includes(currentState)) {
    dismissStage();
    showReader();
    if (!visualOpen) openVisualStudy().then(() => pagesGoTo(page));
    else pagesGoTo(page);
    return;
  }
  if (!stageOpen()) return;
  const sections = learnedShown?.sections || sectionsOfBook(bookId);
  const section = smallestSection(sections, page);
  const end = section ? Number(section.end_page) : Number(row?.page_count) || page;
  studyFromToc(row, page, end);
}

const pinOpeners = '#ribbonTabs, #pinToggle, #pinnedList';
document.addEventListener('pointerdown', (e) => {
  if (isShown($('pinPop')) && !e.target.closest(`#pinPop, ${pinOpeners}`)) closePinPop();
});

$('pinToggle').addEventListener('click', () => {
  const book = activeStudyBook;
  const page = pinPage();
  if (book === null || !page) return;
  if (pinAt(book, page)) {
    if (removePin(book, page)) toast(`Unpinned page ${page}.`);
    return;
  }
  if (!addPin(book, page)) return;
  requestAnimationFrame(() => openPinPop(book, page, pinAnchorFor(page)));
});
$('pinToggle').addEventListener('contextmenu', (e) => {
  const page = pinPage();
  if (!page || !pinAt(activeStudyBook, page)) return;
  e.preventDefault();
  openPinPop(activeStudyBook, page, $('pinToggle'));
});

// ---- Select mode and copying -----------------------------------------------------------------

function notesSelecting() {
  return notesSelectMode;
}

function setSelectMode(on) {
  notesSelectMode = Boolean(on);
  if (!notesSelectMode) notesSel = new Set();
  notesChrome();
  $('notesList').classList.toggle('selecting', notesSelectMode);
  showEl($('selectBar'), notesSelectMode);
  $('notesSelect').setAttribute('aria-pressed', notesSelectMode ? 'true' : 'false');
  $('notesSelect').classList.toggle('on', notesSelectMode);
  for (const card of $('notesList').querySelectorAll('.note')) {
    const pick = card.querySelector('.note-pick');
    if (pick) pick.checked = notesSel.has(card.dataset.key);
  }
  syncSelection();
}

function notesToggleSelect(key, on) {
  if (on) {
    notesSel.add(key);
    if (!notesSelectMode) setSelectMode(true);
  } else {
    notesSel.delete(key);
  }
  const pick = notesUi.els.get(key)?.querySelector('.note-pick');
  if (pick) pick.checked = notesSel.has(key);
  syncSelection();
}

function syncSelection() {
  if (!$('selectCount')) return;
  const n = notesSel.size;
  setText($('selectCount'), `${n} selected`);
  setDisabled($('exportSelected'), n === 0);
  for (const [key, card] of notesUi.els) card.classList.toggle('is-selected', notesSel.has(key));
  const count = $('epSelCount');
  if (count) count.textContent = n ? String(n) : '';
}

function noteCopyText(note) {
  const lines = [`${shownText(note)} (p. ${note.page})`];
  if (note.own && note.source && note.source.text) lines.push(`> ${note.source.text}`);
  for (const x of note.qa) lines.push(`Q: ${x.q}`, `A: ${x.a}`);
  return lines.join('\n');
}

async function notesCopyOne(note, button) {
  const text = noteCopyText(note);
  let ok = false;
  try {
    await navigator.clipboard.writeText(text);
    ok = true;
  } catch (err) {
    const area = el('textarea', 'visually-hidden');
    area.value = text;
    document.body.append(area);
    area.select();
    try {
      ok = document.execCommand('copy');
    } catch (e) {
      ok = false;
    }
    area.remove();
  }
  toast(ok ? 'Note copied.' : 'Copy isn’t available here.');
  if (ok && button) {
    button.classList.add('copied');
    setTimeout(() => button.classList.remove('copied'), 1400);
  }
}

{
  notesChrome();
  $('notesSelect').addEventListener('click', () => setSelectMode(!notesSelectMode));
  $('selectDone').addEventListener('click', () => setSelectMode(false));
  $('selectAll').addEventListener('click', () => {
    for (const card of $('notesList').querySelectorAll('.note')) notesSel.add(card.dataset.key);
    setSelectMode(true);
  });
  $('exportSelected').addEventListener('click', (e) => openExportPop('notes', 'selected', e.currentTarget));
  $('notesExport').addEventListener('click', (e) => openExportPop('notes', exportCtx.scope, e.currentTarget));
  $('extractNotesHeader').addEventListener('click', (e) => openExportPop('notes', 'chapter', e.currentTarget));
}

// ---- The export popover ----------------------------------------------------------------------

function exportBook() {
  if (exportCtx.from === 'learned') return learnedShown ? (typeof learnedShown.book === 'object' ? learnedShown.book : notesRowOf(learnedShown.book)) : null;
  return notesRowOf(notesUi.book) || notesRowOf(activeStudyBook) || null;
}

function exportSections() {
  return exportCtx.from === 'learned' ? learnedShown?.sections || [] : studySections();
}

function exportChapter() {
  const book = exportBook();
  let page = null;
  if (exportCtx.from === 'learned') page = book && String(book.id) === String(activeStudyBook) ? livePage() : null;
  else page = pagesUi.shown || livePage();
  if (!page) return null;
  const sections = exportSections();
  const chapters = sections.filter((s) => String(s?.kind ?? '').toLowerCase() === 'chapter');
  return smallestSection(chapters, page) || smallestSection(sections, page);
}

function exportFilter(scope) {
  if (scope === 'selected') return (n) => notesSel.has(n.key);
  if (scope === 'starred') return (n) => n.starred;
  if (scope === 'chapter') {
    const ch = exportChapter();
    return ch ? (n) => n.page >= Number(ch.start_page) && n.page <= Number(ch.end_page) : () => false;
  }
  return () => true;
}

function exportScopeLabel(scope) {
  if (scope === 'selected') return 'Selected notes';
  if (scope === 'starred') return 'Starred notes';
  if (scope === 'chapter') {
    const ch = exportChapter();
    return ch ? sectionLabel(ch) : 'This chapter';
  }
  return 'Whole book';
}

const exportScopes = [['selected', 'Selected'], ['starred', 'Starred only'], ['chapter', 'This chapter'], ['book', 'Whole book']];
const exportFormats = [['pdf', 'PDF'], ['md', 'Markdown'], ['study', 'Study PDF']];

function exportPopParts() {
  const pop = $('exportPop');
  if ($('exportGo')) return pop;
  const head = el('div', 'ep-head');
  const close = iconBtn('x', 'Close', 'icon-btn');
  close.addEventListener('click', () => closeExportPop(true));
  head.append(el('strong', null, 'Export notes'), close);
  const scopes = el('div', 'ep-seg');
  scopes.setAttribute('role', 'radiogroup');
  scopes.setAttribute('aria-label', 'Notes');
  for (const [id, label] of exportScopes) {
    const b = el('button', 'seg', label);
    b.type = 'button';
    b.dataset.scope = id;
    b.setAttribute('role', 'radio');
    if (id === 'selected') {
      const n = el('span', 'count');
      n.id = 'epSelCount';
      b.append(' ', n);
    }
    b.addEventListener('click', () => {
      exportCtx.scope = id;
      syncExportPop();
    });
    scopes.append(b);
  }
  const formats = el('div', 'ep-seg');
  formats.setAttribute('role', 'radiogroup');
  formats.setAttribute('aria-label', 'Format');
  for (const [id, label] of exportFormats) {
    const b = el('button', 'seg', label);
    b.type = 'button';
    b.dataset.fmt = id;
    b.setAttribute('role', 'radio');
    b.addEventListener('click', () => {
      exportCtx.fmt = id;
      syncExportPop();
    });
    formats.append(b);
  }
  const summary = el('p', 'ep-summary');
  summary.id = 'exportSummary';
  const go = el('button', 'btn primary', 'Export existing notes');
  go.type = 'button';
  go.id = 'exportGo';
  go.addEventListener('click', () => exportGo());
  const extract = el('button', 'btn ghost', 'Create study notes');
  extract.type = 'button';
  extract.id = 'extractStudyNotes';
  extract.addEventListener('click', () => extractStudyNotes());
  const hint = el('p', 'ep-hint', 'Create study notes uses AI to organize the lesson and answers. Saved results are reused when the material has not changed.');
  pop.append(head, el('p', 'ep-label', 'Notes'), scopes, el('p', 'ep-label', 'Format'), formats, summary, go, extract, hint);
  // The focus gone elsewhere (a modal opened, Shift+Tab out of it) puts it away, as a press outside does.
  pop.addEventListener('focusout', (e) => {
    const to = e.relatedTarget;
    if (to instanceof Element && !pop.contains(to) && !to.closest(exportOpeners)) closeExportPop();
  });
  pop.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.stopPropagation();
      closeExportPop(true);
    }
  });
  return pop;
}

function syncExportPop() {
  const pop = exportPopParts();
  const book = exportBook();
  const chapter = exportChapter();
  const available = {
    selected: exportCtx.from === 'notes' && notesSel.size > 0,
    starred: true,
    chapter: Boolean(chapter),
    book: true,
  };
  if (!available[exportCtx.scope]) exportCtx.scope = available.chapter ? 'chapter' : 'book';
  for (const b of pop.querySelectorAll('[data-scope]')) {
    const id = b.dataset.scope;
    b.disabled = !available[id];
    b.classList.toggle('on', id === exportCtx.scope);
    b.setAttribute('aria-checked', id === exportCtx.scope ? 'true' : 'false');
    if (id === 'selected') showEl(b, exportCtx.from === 'notes');
  }
  for (const b of pop.querySelectorAll('[data-fmt]')) {
    b.classList.toggle('on', b.dataset.fmt === exportCtx.fmt);
    b.setAttribute('aria-checked', b.dataset.fmt === exportCtx.fmt ? 'true' : 'false');
  }
  const count = $('epSelCount');
  if (count) count.textContent = notesSel.size ? String(notesSel.size) : '';
  const groups = book ? groupNotes(book, exportSections(), exportFilter(exportCtx.scope)) : [];
  const n = groups.reduce((sum, g) => sum + g.notes.length, 0);
  const q = groups.reduce((sum, g) => sum + g.notes.reduce((s, note) => s + note.qa.length, 0), 0);
  $('exportSummary').textContent = n
    ? `${exportScopeLabel(exportCtx.scope)} · ${plural(n, 'note')}${q ? ` · ${q} Q&A` : ''}${groups.length > 1 ? ` across ${groups.length} chapters` : ''}`
    : 'No notes in this selection yet.';
  $('exportGo').disabled = n === 0;
  const record = book ? notesLoad(book.id) : null;
  const extract = $('extractStudyNotes');
  if (!extract.dataset.busy) {
    extract.disabled = !(book && ['chapter', 'book'].includes(exportCtx.scope) && record && (record.transcript.length || record.notes.length));
  }
}

function openExportPop(from, scope, anchor) {
  exportCtx.from = from === 'learned' ? 'learned' : 'notes';
  if (scope) exportCtx.scope = scope;
  const pop = exportPopParts();
  const opener = focusOpener();
  if (!pop.contains(opener)) pagesUi.exportOpener = opener;
  pop.dataset.from = exportCtx.from;
  syncExportPop();
  showEl(pop);
  pagesUi.exportAnchor = anchor || null;
  const r = (anchor && anchor.isConnected ? anchor : $('notesExport')).getBoundingClientRect();
  const w = pop.offsetWidth || 320;
  const h = pop.offsetHeight || 300;
  const x = Math.min(window.innerWidth - w - 12, Math.max(12, r.right - w));
  let y = r.bottom + 8;
  if (y + h > window.innerHeight - 12) y = Math.max(12, r.top - h - 8);
  pop.style.left = `${x}px`;
  pop.style.top = `${y}px`;
  pop.querySelector(`[data-scope="${exportCtx.scope}"]`)?.focus({ preventScroll: true });
}

// Put away by its own keys or close button, it gives the focus back to the button that opened it.
function closeExportPop(returnFocus = false) {
  hideEl($('exportPop'));
  if (returnFocus) giveFocusBack(pagesUi.exportOpener || pagesUi.exportAnchor);
  pagesUi.exportOpener = null;
}

const exportOpeners = '#notesExport, #extractNotesHeader, #exportSelected, #learnedExport';
document.addEventListener('pointerdown', (e) => {
  if (!isShown($('exportPop'))) return;
  if (e.target.closest(`#exportPop, ${exportOpeners}`)) return;
  closeExportPop();
});

function exportGo() {
  const book = exportBook();
  if (!book) return;
  const groups = groupNotes(book, exportSections(), exportFilter(exportCtx.scope));
  const label = exportScopeLabel(exportCtx.scope);
  closeExportPop();
  if (exportCtx.fmt === 'md') notesDownloadMd(book, groups, label);
  else if (exportCtx.fmt === 'study') studyPdf(book, groups, label);
  else notesPrintPdf(book, groups, label);
}

// ---- Study-notes extraction ------------------------------------------------------------------

async function sha256Hex(text) {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

// What one section sends: its transcript lines without repeats, then the learner's saved notes.
function studyMaterial(record, lo, hi) {
  const seen = new Set();
  const lines = [];
  for (const t of record.transcript) {
    if (!(t.page >= lo && t.page <= hi) || !String(t.text ?? '').trim()) continue;
    const id = JSON.stringify([t.k, t.page, t.key, t.text]);
    if (seen.has(id)) continue;
    seen.add(id);
    const label = t.k === 'n' ? 'Lesson' : t.k === 'q' ? 'Learner question' : 'Tutor answer';
    lines.push(`${label} (page ${t.page}): ${t.text}`);
  }
  for (const note of record.notes) {
    if (!note.own || note.deleted || !(note.page >= lo && note.page <= hi) || /^Question on page \d+$/.test(note.text)) continue;
    let line = `Saved note (page ${note.page}): ${shownText(note)}`;
    for (const x of note.qa) line += `\nLearner question: ${x.q}\nTutor answer: ${x.a}`;
    lines.push(line);
  }
  return lines.join('\n');
}

async function extractStudyNotes() {
  const book = exportBook();
  const scope = exportCtx.scope;
  const chapter = scope === 'chapter' ? exportChapter() : null;
  const record = book ? notesLoad(book.id) : null;
  let range = null;
  if (scope === 'chapter') range = chapter ? [Number(chapter.start_page), Number(chapter.end_page)] : null;
  else range = [1, bookPageCount(book?.id) || Number(book?.page_count) || 1];
  if (!range || !record) return;
  let sections;
  if (scope === 'chapter') sections = [chapter];
  else {
    sections = exportSections()
      .filter((s) => String(s?.kind ?? '').toLowerCase() === 'chapter' && Number(s.end_page) >= range[0] && Number(s.start_page) <= range[1])
      .sort((a, b) => Number(a.start_page) - Number(b.start_page));
    if (!sections.length) sections = [{ title: 'Studied material', start_page: range[0], end_page: range[1] }];
  }
  const button = $('extractStudyNotes');
  button.disabled = true;
  button.dataset.busy = '1';
  button.textContent = 'Preparing study notes…';
  try {
    const parts = [];
    for (const section of sections) {
      const lo = Math.max(range[0], Number(section.start_page));
      const hi = Math.min(range[1], Number(section.end_page));
      const material = studyMaterial(record, lo, hi);
      if (!material.trim()) continue;
      const signature = await sha256Hex(material);
      const key = `${lo}-${hi}`;
      const heading = String(section.title ?? '').trim() || `Pages ${lo}–${hi}`;
      const saved = record.extractions?.[key];
      let text;
      if (saved && saved.signature === signature) text = saved.text;
      else {
        const answer = await invoke('extract_study_notes', { bookId: book.id, scope: heading, material });
        text = String(answer ?? '');
        if (!text.trim()) throw new Error('The tutor returned empty notes. Please retry.');
        const current = notesLoad(book.id);
        current.extractions = current.extractions && typeof current.extractions === 'object' ? current.extractions : {};
        current.extractions[key] = { signature, text, updatedAt: Date.now() };
        if (!notesSave(book.id)) throw new Error('The notes could not be saved on this device.');
      }
      parts.push(`# ${heading}\n\n${text}`);
    }
    if (!parts.length) {
      toast('No studied material or answered questions are saved in this selection yet.');
      return;
    }
    const text = `# ${bookTitleOf(book)} — study notes\n\n${parts.join('\n\n')}`;
    closeExportPop();
    showStudyNotes(book, text);
  } catch (err) {
    toast(`Could not extract study notes: ${errorText(err)}`);
  } finally {
    delete button.dataset.busy;
    button.textContent = 'Create study notes';
    syncExportPop();
  }
}

function showStudyNotes(book, text) {
  document.querySelector('.study-notes-dialog')?.remove();
  const overlay = dialogOverlay('modal study-notes-dialog', 'Extracted study notes');
  const card = el('div', 'modal-card');
  const body = el('pre', 'sn-text', text);
  const actions = el('div', 'modal-actions');
  const download = el('button', 'btn ghost', 'Download notes');
  download.type = 'button';
  download.addEventListener('click', () => downloadText(`${safeName(bookTitleOf(book))} - study notes.md`, text, 'text/markdown'));
  const close = el('button', 'btn primary', 'Close');
  close.type = 'button';
  close.addEventListener('click', () => overlay.remove());
  overlay.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.stopPropagation();
      overlay.remove();
    }
  });
  actions.append(download, close);
  card.append(el('h2', null, 'Extracted study notes'), body, actions);
  overlay.append(card);
  document.body.append(overlay);
  close.focus();
}

// ---- The page-turn setting and keeping in step -----------------------------------------------

function pageTurnSetting() {
  let box = $('pageTurnToggle');
  if (box) return box;
  const host = $('settingsView');
  if (!host) return null;
  const row = el('div', 'setting-row');
  const label = el('label', null, 'Page turn animation');
  label.htmlFor = 'pageTurnToggle';
  box = el('input');
  box.type = 'checkbox';
  box.id = 'pageTurnToggle';
  row.append(label, box);
  host.append(row);
  box.addEventListener('change', () => {
    writeStored(accountDataKey('quillstead.page-turn'), box.checked ? 'on' : 'off');
    toast(box.checked ? 'Page turns on.' : 'Page turns off. Pages change instantly.');
  });
  return box;
}

function syncPageTurnSetting() {
  const box = pageTurnSetting();
  if (box) box.checked = pageTurnOn();
}

{
  syncPageTurnSetting();
  $('settingsTab').addEventListener('click', () => syncPageTurnSetting());
  const reader = $('visualOverlay');
  new MutationObserver(() => {
    if (!isShown(reader)) return;
    placeOverlays();
    pagesUi.ribbonSig = '';
    renderRibbons();
    syncPinToggle();
    updateStripBar();
  }).observe(reader, { attributes: true, attributeFilter: ['class'] });
  if (typeof ResizeObserver === 'function') new ResizeObserver(() => placeOverlays()).observe($('visualSource'));
  window.addEventListener('resize', () => placeOverlays());
  $('closeVisual').addEventListener('click', () => {
    endBrowsing();
    pagesUi.shown = null;
    closePinPop();
    closeExportPop();
    closeTray(true);
  });
  stripParts();
  jumpPillParts();
  // The strip gives way at once to the reader's controls.
  for (const controls of document.querySelectorAll('#visualOverlay .reader-bottom, #visualOverlay .page-tools')) {
    controls.addEventListener('pointerenter', () => {
      if (isShown($('psTray'))) closeTray(true);
    });
  }
  renderNotes();
}
