// Covers, spines and reading-view controls: the look helpers every view uses to draw a book, the
// library home's cards, the reading view's progress foot and mode note, the voice grid, and the
// small controls with the Escape key's order.

// ---- Icons and labels ------------------------------------------------------------------------

// Markup of a sprite icon; the name comes from the page's own code, never from data.
function icon(name) {
  const safe = String(name ?? '').replace(/[^a-z0-9-]/gi, '');
  return `<svg class="i" aria-hidden="true"><use href="#i-${safe}"/></svg>`;
}

// The same icon as a node, for building elements without markup.
function iconNode(name) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('class', 'i');
  svg.setAttribute('aria-hidden', 'true');
  const use = document.createElementNS(ns, 'use');
  use.setAttribute('href', `#i-${String(name ?? '').replace(/[^a-z0-9-]/gi, '')}`);
  svg.append(use);
  return svg;
}

function modeIconFor(mode) {
  const icons = { brief: 'walk', casual: 'books', detailed: 'books', analogy: 'spark', exam: 'target', plain: 'aa', quiz: 'quiz' };
  return icons[mode] || 'books';
}

const modeLabels = new Map([
  ...['story', 'story_retelling_v1', 'story_retelling_v2'].map((id) => [id, 'Storytelling mode']),
  ['pages', 'Page by page'],
  ...['brief_document_v1', 'brief_page_v3', 'brief', 'casual'].map((id) => [id, 'Learn naturally']),
  ...['detailed_page_v1', 'detailed'].map((id) => [id, 'Detailed · understand why']),
  ...['analogy_breakdown_v1', 'analogy', 'story_analogy'].map((id) => [id, 'Story analogy · with breakdown']),
  ...['revision_v1', 'revision'].map((id) => [id, 'Revision · exam essentials']),
  ['exam', 'Exam revision · narrated'],
  ['plain', 'Simple explanations'],
  ['quiz', 'Quiz me'],
]);

// The label of a style. Callers drawing a book's line name the book too: a story book's modes read
// as story modes.
function modeLabel(mode, bookId) {
  return storyModeLabel(mode, bookId) ?? (modeLabels.get(mode) || modeLabelOf(mode) || '');
}

// 32-bit FNV-1a over the text's code points, unsigned.
function hashStr(text) {
  let hash = 0x811c9dc5;
  for (const ch of String(text ?? '')) {
    hash ^= ch.codePointAt(0);
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return hash >>> 0;
}

// "unit 3: cells" → "Unit 3: cells": the leading kind word gets one capital.
function formatSectionTitle(title) {
  return String(title ?? '').replace(/^(\s*)(unit|chapter|part|module|lesson)(?=\s|\d|[:.\-–—]|$)/i,
    (all, space, word) => space + word.charAt(0).toUpperCase() + word.slice(1).toLowerCase());
}

// "{Kind}: {Title}", or the title alone when it already begins with its kind.
function sectionLabel(section) {
  const title = formatSectionTitle(String(section?.title ?? '').trim());
  const kind = String(section?.kind ?? '').trim();
  if (!kind) return title;
  const Kind = kind.charAt(0).toUpperCase() + kind.slice(1);
  return title.toLowerCase().startsWith(Kind.toLowerCase()) ? title : `${Kind}: ${title}`;
}

// The brief as a paragraph, then its key ideas as a list.
function renderBrief(host, overview) {
  if (!host) return;
  const text = String(overview ?? '').trim();
  host.replaceChildren();
  if (!text) {
    host.append(el('p', 'brief-empty', 'A learning summary will appear here after the first study session.'));
    return;
  }
  const lines = text.split(/\r?\n/);
  const at = lines.findIndex((line) => /^\W*key ideas\W*$/i.test(line.trim()));
  const intro = (at < 0 ? lines : lines.slice(0, at)).join('\n').trim();
  if (intro) host.append(el('p', 'brief-text', intro));
  const ideas = savedIdeas(text);
  if (ideas.length) {
    const list = el('ul', 'ideas');
    for (const idea of ideas) list.append(el('li', '', idea));
    host.append(list);
  }
}

// ---- Colours, covers and spines --------------------------------------------------------------

const subjectHues = [
  [/bio|botany|zoology|life|ecology/, 150],
  [/chem/, 212],
  [/phys/, 4],
  [/math|algebra|calculus|statistic/, 36],
  [/english|literature|language|hornbill/, 285],
  [/history|civics|politic|social|econom/, 22],
  [/geo/, 174],
  [/computer|program|code/, 222],
];
const fallbackHues = [150, 212, 6, 268, 36, 174, 222, 328, 82, 18, 196, 290];

// Books of one subject share a base hue; the title moves it a little and sets the lightness.
function bookColors(book) {
  const cat = String(book?.category ?? '').trim().toLowerCase() || 'uncategorized';
  const catHash = hashStr(cat);
  const titleHash = hashStr(String(book?.title ?? ''));
  const subject = subjectHues.find(([pattern]) => pattern.test(cat));
  const base = subject ? subject[1] : fallbackHues[catHash % 12];
  const hue = base + (titleHash % 15) - 7;
  const light = 27 + ((titleHash >>> 4) % 13);
  const sat = 34 + ((catHash >>> 3) % 14);
  return { c1: `hsl(${hue}, ${sat}%, ${light + 7}%)`, c2: `hsl(${hue}, ${sat}%, ${light - 5}%)`, light: false };
}

function paintBook(node, book) {
  const { c1, c2 } = bookColors(book);
  node.style.setProperty('--c1', c1);
  node.style.setProperty('--c2', c2);
}

const bookPages = (book) => Number(book?.page_count) || 0;
const bookCategory = (book) => String(book?.category ?? '').trim();
const bookTitleOf = (book) => String(book?.title ?? '');

function makeCover(book) {
  const cover = el('div', 'cover-face');
  paintBook(cover, book);
  const orn = el('span', 'cv-orn');
  orn.setAttribute('aria-hidden', 'true');
  const title = el('span', 'cv-title', bookTitleOf(book));
  title.title = bookTitleOf(book);
  cover.append(orn, el('span', 'cv-cat', bookCategory(book) || 'Study'), title, el('span', 'cv-foot', plural(bookPages(book), 'PAGE', 'PAGES')));
  return cover;
}

function spineSize(book) {
  const pages = Math.max(1, bookPages(book));
  const w = Math.min(68, Math.max(30, Math.round(22 + 2.2 * Math.sqrt(pages))));
  const h = 232 + (hashStr(book?.source_sha256 || `book:${book?.id}`) % 52);
  return { w, h };
}

// The cloud sync's word on where a book came from.
function spineOriginLabel(book) {
  try {
    const origin = book?.source_sha256 ? studyOrigins[book.source_sha256] : null;
    if (!origin) return '';
    return String(studyAccountPolicy.originLabel(origin, Date.now(), agoLabel) || '');
  } catch (err) {
    return '';
  }
}

function makeSpine(book) {
  const spine = el('button', 'spine');
  spine.type = 'button';
  spine.setAttribute('role', 'listitem');
  spine.dataset.bookId = String(book?.id);
  paintBook(spine, book);
  const { w, h } = spineSize(book);
  spine.style.setProperty('--w', `${w}px`);
  spine.style.setProperty('--h', `${h}px`);
  if (activeStudyBook !== null && sameBook(activeStudyBook, book?.id)) spine.classList.add('is-active');
  if (bs.out && sameBook(bs.bookId, book?.id)) spine.classList.add('is-out');
  const category = bookCategory(book) || 'Uncategorized';
  const pages = bookPages(book);
  spine.setAttribute('aria-label', `${bookTitleOf(book)}, ${category}, ${plural(pages, 'page')}. Open book.`);
  spine.append(el('span', 'sp-title', bookTitleOf(book)), el('span', 'sp-foot', bookCategory(book).slice(0, 3)));
  if (book?.last_studied_at) {
    const ribbon = el('span', 'sp-ribbon');
    ribbon.title = 'Studied';
    spine.append(ribbon);
  }
  const tip = el('span', 'spine-tip');
  tip.setAttribute('aria-hidden', 'true');
  const when = book?.last_studied_at ? `Last studied ${formatDate(book.last_studied_at)}` : `Imported ${formatDate(book?.imported_at)} · not started`;
  tip.append(
    el('b', 'st-title', bookTitleOf(book)),
    el('span', 'st-meta', `${category} · ${plural(pages, 'page')}`),
    el('span', 'st-when', [spineOriginLabel(book), when].filter(Boolean).join(' · ')),
    el('span', 'st-open', 'Click to open'),
  );
  spine.append(tip);
  spine.addEventListener('click', () => openBookDetail(book));
  return spine;
}

// A page range as a bar within the book.
function rangeBar(section, total) {
  const start = Number(section?.start_page) || 1;
  const end = Number(section?.end_page) || start;
  const pages = Math.max(1, Number(total) || end);
  const bar = el('span', 'outline-range');
  bar.setAttribute('aria-hidden', 'true');
  const fill = el('span', 'or-fill');
  fill.style.left = `${Math.min(97, ((start - 1) / pages) * 100)}%`;
  fill.style.width = `${Math.max(3, Math.min(100, ((end - start + 1) / pages) * 100))}%`;
  bar.append(fill);
  return bar;
}

// ---- Library home cards ----------------------------------------------------------------------

function renderCollections(categories) {
  const nav = $('collectionNav');
  if (!categories.length) {
    nav.replaceChildren(el('p', 'collection-empty', recentBooksCache.length
      ? 'Add categories to your books to group them here.'
      : 'Collections appear when you add books.'));
    return;
  }
  const selected = $('libraryCategory').value;
  nav.replaceChildren(...categories.map((category) => {
    const item = el('button', 'nav-item');
    item.type = 'button';
    item.dataset.category = category;
    item.classList.toggle('active', category === selected);
    const dot = el('span', 'nav-dot');
    dot.setAttribute('aria-hidden', 'true');
    dot.style.background = bookColors({ title: '', category }).c1;
    const count = recentBooksCache.filter((book) => bookCategory(book) === category).length;
    item.append(dot, el('span', 'nav-name', category), el('span', 'count', String(count)));
    item.addEventListener('click', () => {
      showLibraryTab(false);
      const select = $('libraryCategory');
      select.value = select.value === category ? '' : category;
      select.dispatchEvent(new Event('change'));
    });
    return item;
  }));
}

// The card of the most recently studied book.
let continueRevision = 0;
async function renderContinue() {
  const revision = ++continueRevision;
  const card = $('continueCard');
  const book = studiedBooksInOrder()[0];
  if (!book) {
    hideEl(card);
    card.replaceChildren();
    delete card.dataset.bookId;
    return;
  }
  const [progress, done] = await Promise.all([
    invoke('book_progress', { bookId: book.id }).catch(() => null),
    completionPct(book.id),
  ]);
  const placed = progress ? await placePage(book.id, progress) : 0;
  // A book heard to its end starts again from the beginning, as its own page says; a book playing
  // is never at its end, so the redraws narration brings ask nothing more.
  const over = Boolean(progress) && !isPlayingBook(book) && (await placeAtBookEnd(book, progress));
  if (revision !== continueRevision) return;
  const pct = Math.max(0, done);
  const studying = sameBook(activeStudyBook, book.id);
  const pages = bookPages(book);
  const cover = makeCover(book);
  cover.classList.add('cc-cover');
  const body = el('div', 'cc-body');
  const line = [
    bookCategory(book),
    modeLabel(book.mode, book.id),
    progress ? `page ${placed} of ${pages}` : plural(pages, 'page'),
    `last studied ${formatDate(book.last_studied_at)}`,
  ].filter(Boolean).join(' · ');
  body.append(el('span', 'eyebrow', studying ? 'Studying now' : 'Continue studying'), el('h3', 'cc-title', bookTitleOf(book)),
    el('p', 'cc-meta', line));
  if (progress?.sentence_text) body.append(el('p', 'cc-quote', `“${progress.sentence_text}”`));
  const go = el('button', 'btn primary');
  go.type = 'button';
  let label = studying ? 'Return to study' : 'Resume where you left off';
  if (over) label = 'Start again from the beginning';
  go.append(iconNode('play'), document.createTextNode(label));
  go.addEventListener('click', () => continueFromCard(book));
  const open = el('button', 'btn ghost', 'Open book');
  open.type = 'button';
  open.addEventListener('click', () => openBookDetail(book));
  const actions = el('div', 'cc-actions');
  actions.append(go, open);
  const bar = el('span', 'cc-bar');
  const fill = el('span', 'cc-fill');
  fill.style.width = `${pct}%`;
  bar.append(fill);
  const progressLine = el('div', 'cc-progress');
  progressLine.append(el('span', 'cc-pct', `${pct}% done`), bar);
  body.append(actions, progressLine);
  card.replaceChildren(cover, body);
  card.dataset.bookId = String(book.id);
  showEl(card);
}

// While the book being studied narrates with the reader closed, its card follows the place the
// runtime keeps as each sentence starts: the page and the sentence quoted.
let continuePlaceRevision = 0;
async function followContinuePlace(bookId) {
  const card = $('continueCard');
  if (visualOpen || card.dataset.bookId !== String(bookId)) return;
  const revision = ++continuePlaceRevision;
  const place = await invoke('book_progress', { bookId }).catch(() => null);
  const placed = place ? await placePage(bookId, place) : 0;
  if (!place || revision !== continuePlaceRevision || card.dataset.bookId !== String(bookId)) return;
  const meta = card.querySelector('.cc-meta');
  if (meta) setText(meta, meta.textContent.replace(/\bpage \d+ of /, `page ${placed} of `));
  const sentence = String(place.sentence_text ?? '');
  let quote = card.querySelector('.cc-quote');
  if (!sentence) {
    quote?.remove();
    return;
  }
  if (!quote) {
    quote = el('p', 'cc-quote');
    meta?.after(quote);
  }
  setText(quote, /^["“”‘’'«»]|["“”‘’'«»]$/.test(sentence) ? sentence : `“${sentence}”`);
}

async function continueFromCard(book) {
  // The book studied last, heard to its end, starts again from its page as a book not studied does.
  const over = !isPlayingBook(book) && (await placeAtBookEnd(book));
  if (sameBook(activeStudyBook, book.id) && !over) {
    openReaderView();
    return;
  }
  if (stageOpen()) dismissStage();
  fillBook(book);
  await presentBook(book);
  if (stageOpen() && bs.phase === 'open' && sameBook(currentBookInfo?.id, book.id)) $('resumeStudy').click();
}

// The study view asks for this after the reader opened or closed.
function refreshNowStudying() {
  updateNowStudying();
}

function updateNowStudying() {
  const book = findBook(activeStudyBook);
  if (activeStudyBook === null || !book) return;
  $('nowStudyingTitle').textContent = bookTitleOf(book);
  const { c1, c2 } = bookColors(book);
  $('nowStudyingCover').style.background = `linear-gradient(160deg, ${c1}, ${c2})`;
}

// The book beside the study styles, made the first time it is needed.
async function renderModeBook(bookId) {
  let book = findBook(bookId);
  if (!book) {
    await loadRecent();
    book = findBook(bookId);
  }
  if (!book) return;
  let host = $('modeBook');
  if (!host) {
    host = el('div', 'mode-book');
    host.id = 'modeBook';
    $('modeOverlay').querySelector('.sheet')?.prepend(host);
  }
  const cover = makeCover(book);
  cover.classList.add('mb-cover');
  const text = el('div', 'mb-text');
  const brief = el('div', 'mb-brief');
  renderBrief(brief, book.overview || 'The book brief appears here once analysis has saved it.');
  text.append(el('strong', 'mb-title', bookTitleOf(book)), el('span', 'mb-meta', `${bookCategory(book) || 'Uncategorized'} · ${plural(bookPages(book), 'page')}`), brief);
  host.replaceChildren(cover, text);
}

function renderBookHistory(entries) {
  const host = $('detailHistory');
  const list = Array.isArray(entries) ? entries : [];
  if (!list.length) {
    host.replaceChildren(el('p', 'empty-note', 'Finished sessions for this book will appear here.'));
    return;
  }
  host.replaceChildren(...list.slice(0, 12).map((entry) => {
    const item = el('div', 'bh-item');
    const range = sessionPages(entry.start_page, entry.end_page);
    const category = String(entry.category ?? '').trim();
    item.append(el('b', 'bh-date', formatDate(entry.completed_at)), el('span', 'bh-range', category ? `${range} · ${category}` : range),
      el('p', 'bh-summary', String(entry.summary ?? '')));
    return item;
  }));
}

// ---- The reading view's progress foot ----------------------------------------------------------

let seekDragging = false;

function seekTotal() {
  return (activeStudyBook !== null && bookPageCount(activeStudyBook)) || Number(activeBookPageCount) || 0;
}

// Fill, knob and spoken value at a page of the book being studied.
function showSeekAt(page) {
  const total = seekTotal();
  const pct = total > 1 && page ? Math.round(((page - 1) / (total - 1)) * 100) : 0;
  $('progressFill').style.width = `${pct}%`;
  $('progressKnob').style.left = `calc(${pct}% - 8px)`;
  setAttr($('progressSeek'), 'aria-valuetext', `Page ${Math.max(1, page || 1)} of ${Math.max(1, total)}`);
}

// The page the progress foot was last drawn at, for redrawing its share alone.
let progressFootPage = 0;

function renderProgressTicks(page) {
  progressFootPage = Number(page) || 0;
  const total = seekTotal();
  const host = $('progressTicks');
  const starts = total > 0 ? studySections().filter((section) => !/unit|part/i.test(String(section?.kind ?? '')))
    .map((section) => Number(section.start_page)) : [];
  const ticksKey = `${total}|${starts.join(',')}`;
  if (!drawnAs(host, ticksKey)) {
    for (const tick of host.querySelectorAll('.progress-tick')) tick.remove();
    for (const start of starts) {
      const tick = el('span', 'progress-tick');
      tick.setAttribute('aria-hidden', 'true');
      tick.style.left = `${Math.min(99.5, ((start - 1) / total) * 100)}%`;
      host.insertBefore(tick, $('progressSeek'));
    }
    noteDrawn(host, ticksKey);
  }
  const p = Number(page) || 0;
  const seek = $('progressSeek');
  setAttr(seek, 'max', String(Math.max(1, total)));
  if (!seekDragging) {
    seek.value = String(Math.max(1, p));
    showSeekAt(p);
  }
  setDisabled(seek, !total || activeStudyBook === null);
  const section = p ? smallestSection(studySections(), p) : null;
  let left;
  if (p) {
    left = `Page ${p}${total ? ` of ${total}` : ''}`;
    if (section) {
      const kind = String(section.kind ?? '').toLowerCase();
      const n = Math.max(0, Number(section.end_page) - p);
      left += n ? ` · ${plural(n, 'page')} left in this ${kind}` : ` · last page of this ${kind}`;
    }
  } else {
    left = total ? plural(total, 'page') : 'Page —';
  }
  setText($('locLeft'), left);
  setText($('locMid'), section ? sectionLabel(section) : '');
  paintFootShare();
}

function paintFootShare() {
  const done = activeStudyBook !== null ? Number(donePctSync(activeStudyBook)) : -1;
  const right = $('locRight');
  setText(right, done >= 0 ? `${done}% done` : '');
  setAttr(right, 'title', 'Pages narrated to the end');
}

// The Continue card's share of its book, from the same count as every other share.
function paintContinueShare() {
  const card = $('continueCard');
  const id = card?.dataset.bookId;
  // Under the open reader the card waits: closing the reader draws it again.
  if (!id || isShown($('visualOverlay'))) return;
  const pct = Number(donePctSync(id));
  if (pct < 0) return;
  const label = card.querySelector('.cc-pct');
  if (label) {
    setText(label, `${pct}% complete`);
    setAttr(label, 'title', `${StudyNav.narratedCount(id)} of ${plural(bookPageCount(id), 'page')} narrated`);
  }
  const fill = card.querySelector('.cc-fill');
  if (fill && fill.style.width !== `${pct}%`) fill.style.width = `${pct}%`;
}

// Every place that shows a book's progress, drawn again from the one count of its narrated pages
// (StudyNav's): the reader's header, the cover and spine badges (the mini player's cover among
// them), the Continue card, the progress foot, the ETA pills and the mini player. Called by what
// changes that count or what it is set against: a page narrated to its end, the share loaded, the
// book changing, its outline arriving.
function paintBookProgress(bookId) {
  if (bookId === null || bookId === undefined) return;
  StudyNav.paintProgress(bookId);
  paintContinueShare();
  refreshOpenBookPlace(bookId);
  // A book not being studied is still on the library's pill or the open book's.
  if (!sameBook(activeStudyBook, bookId)) {
    refreshBookPlan(bookId);
    return;
  }
  paintFootShare();
  refreshPlanDisplay(bookId, sectionsOfBook(bookId), planPageOf(bookId));
  updatePlayerUi();
}

function seekPageAt(clientX) {
  const rect = $('progressSeek').getBoundingClientRect();
  const x = rect.width > 0 ? Math.min(1, Math.max(0, (clientX - rect.left) / rect.width)) : 0;
  return { x, page: Math.round(x * (seekTotal() - 1)) + 1 };
}

function showSeekTip(page, x) {
  const tip = $('progressTip');
  tip.textContent = `Page ${page} of ${seekTotal()}`;
  tip.style.left = `${Math.min(97, Math.max(3, x * 100))}%`;
  showEl(tip);
}

async function seekToPage(page) {
  const seek = $('progressSeek');
  seek.disabled = true;
  hideEl($('progressTip'));
  try {
    if (pagesUi.browsing) {
      endBrowsing();
      pagesUi.pausedByUs = false;
      clearLinked();
      notesUnpin();
    }
    visualRevision += 1;
    const book = findBook(activeStudyBook);
    studyStart(page, book ? bookTitleOf(book) : null, false);
    await invoke('seek_book_page', { page });
    activePage = page;
    activeSentence = '';
    activeSentenceIndex = null;
    renderProgressTicks(page);
  } catch (err) {
    studyFailed(errorText(err));
  } finally {
    seekDragging = false;
    seek.disabled = false;
  }
}

{
  const seek = $('progressSeek');
  seek.addEventListener('pointermove', (e) => {
    if (seek.disabled || seekDragging) return;
    const { x, page } = seekPageAt(e.clientX);
    showSeekTip(page, x);
  });
  seek.addEventListener('pointerleave', () => {
    if (!seekDragging) hideEl($('progressTip'));
  });
  seek.addEventListener('pointerdown', () => {
    seekDragging = true;
  });
  for (const type of ['pointerup', 'pointercancel']) seek.addEventListener(type, () => {
    seekDragging = false;
  });
  seek.addEventListener('input', () => {
    seekDragging = true;
    const page = Number(seek.value) || 1;
    const total = seekTotal();
    showSeekAt(page);
    showSeekTip(page, total > 1 ? (page - 1) / (total - 1) : 0);
  });
  seek.addEventListener('change', () => seekToPage(Number(seek.value) || 1));
}

// ---- Mode note, voice grid ---------------------------------------------------------------------

function updateModeNote() {
  const mode = activeStudyMode;
  const keys = hotkeyKeys.join(' + ');
  const notes = {
    quiz: ['quiz', 'Quiz me.', ` Hold ${keys} or the button to answer. Review feedback after the quiz.`],
    exam: ['target', 'Exam revision · narrated.', ' The tutor reviews key concepts and definitions aloud.'],
    plain: ['aa', 'Simple explanations.', ' Simple wording, with technical terms explained as they come up.'],
  };
  const note = $('modeNote');
  const entry = notes[mode];
  const noteKey = entry ? entry.join('|') : '';
  if (!drawnAs(note, noteKey)) {
    if (entry) note.replaceChildren(iconNode(entry[0]), el('b', '', entry[1]), document.createTextNode(entry[2]));
    else note.replaceChildren();
    noteDrawn(note, noteKey);
  }
  setAttr(note, 'title', entry ? note.textContent : '');
  showEl(note, Boolean(entry));
  const reader = $('visualOverlay');
  for (const known of ['brief', 'casual', 'exam', 'plain', 'quiz']) reader.classList.toggle(`mode-${known}`, known === mode);
  const label = modeLabel(mode);
  if (label) setText($('liveCategory'), label);
}

function buildVoiceGrid() {
  const select = $('voiceSelect');
  const grid = $('voiceGrid');
  grid.replaceChildren();
  for (const group of select.querySelectorAll('optgroup')) {
    const options = [...group.querySelectorAll('option')];
    if (!options.length) continue;
    const column = el('div', 'vg');
    column.setAttribute('role', 'radiogroup');
    column.setAttribute('aria-label', group.label);
    column.append(el('span', 'vg-label', group.label));
    for (const option of options) {
      const voice = el('button', 'voice');
      voice.type = 'button';
      voice.setAttribute('role', 'radio');
      voice.dataset.voice = option.value;
      const check = el('span', 'voice-check');
      check.append(iconNode('check'));
      voice.append(check, el('span', 'voice-label', option.textContent));
      voice.addEventListener('click', () => {
        if (select.value === option.value) return;
        select.value = option.value;
        select.dispatchEvent(new Event('change'));
      });
      column.append(voice);
    }
    grid.append(column);
  }
  syncVoiceGrid();
}

function syncVoiceGrid() {
  const select = $('voiceSelect');
  for (const voice of $('voiceGrid').querySelectorAll('.voice')) {
    voice.setAttribute('aria-checked', voice.dataset.voice === select.value ? 'true' : 'false');
  }
  const option = select.selectedIndex >= 0 ? select.options[select.selectedIndex] : null;
  $('voiceName').textContent = option && select.value ? option.textContent : 'Voice';
}
$('voiceSelect').addEventListener('change', syncVoiceGrid);

// ---- Theme and text size -----------------------------------------------------------------------
// The theme and text-size switches live with the reading settings (settings.js), which extend them
// with the time of day, fonts and line spacing.

// ---- Small controls ----------------------------------------------------------------------------

function closeLayers() {
  if (isShown($('visualOverlay'))) $('closeVisual').click();
  dismissStage();
  if (isShown($('sectionOverlay'))) {
    hideEl($('sectionOverlay'));
    setStatus('Ready', true);
  }
  if (isShown($('modeOverlay'))) $('closeMode').click();
}

function closeMoreMenu() {
  for (const menu of document.querySelectorAll('.more-menu')) hideEl(menu);
  $('detailMore').setAttribute('aria-expanded', 'false');
}

$('settingsTab').addEventListener('click', () => {
  closeProfileMenu();
  closeLayers();
  hideEl($('recentCard'));
  showEl($('settingsView'));
  for (const id of ['libraryTab', 'continuingTab', 'historyTab', 'notesTab']) markTab($(id), false);
  for (const item of $('collectionNav').querySelectorAll('.nav-item')) item.classList.remove('active');
  $('settingsTab').classList.add('active');
  mainColumnToTop();
});

$('voiceLink').addEventListener('click', () => {
  readPopOpen();
});

$('contentsToggle').addEventListener('click', () => {
  const map = $('sessionMap');
  if (!map.dataset.available) {
    toast('The study map appears once a book is open.');
    return;
  }
  const open = !isShown(map);
  showEl(map, open);
  $('contentsToggle').setAttribute('aria-expanded', open ? 'true' : 'false');
});

function chooseMapTab(tab) {
  for (const other of document.querySelectorAll('#mapPane .seg')) {
    other.classList.toggle('on', other === tab);
    other.setAttribute('aria-selected', other === tab ? 'true' : 'false');
  }
  $('mapPane').dataset.tab = tab.dataset.tab;
  if (tab.dataset.tab === 'maps' && activeStudyBook !== null) renderVisualChartHistory(activeStudyBook);
  mapTabShown(tab.dataset.tab);
}

for (const tab of document.querySelectorAll('#mapPane .seg')) tab.addEventListener('click', () => chooseMapTab(tab));

// A note begun from the page is written on the notes tab, so it is seen whichever tab was chosen.
function showMapNotesTab() {
  if ($('mapPane').dataset.tab !== 'notes') chooseMapTab(document.querySelector('#mapPane .seg[data-tab="notes"]'));
}

// A tab opens its pane at the top; a body that then begins out of sight, under what the pane holds
// above it, is brought up under the tab bar, so a click always shows what it chose.
function mapTabShown(name) {
  const pane = $('mapPane');
  pane.scrollTop = 0;
  const bringUp = () => {
    const body = pane.querySelector(`.tab-body[data-body="${name}"]`);
    if (!body || !body.getClientRects().length) return;
    const top = body.getBoundingClientRect().top;
    if (top < pane.getBoundingClientRect().bottom - 64) return;
    pane.scrollTop += top - pane.querySelector('.map-tabs').getBoundingClientRect().bottom - 8;
  };
  bringUp();
  // The reader's bars may fit themselves to the window in the next frame and shorten the pane.
  const at = pane.scrollTop;
  requestAnimationFrame(() => {
    if (pane.dataset.tab === name && pane.scrollTop === at) bringUp();
  });
}

for (const tab of document.querySelectorAll('.lp-tabs [data-lp]')) {
  tab.addEventListener('click', () => {
    for (const other of document.querySelectorAll('.lp-tabs [data-lp]')) {
      other.classList.toggle('on', other === tab);
      other.setAttribute('aria-selected', other === tab ? 'true' : 'false');
    }
    for (const block of document.querySelectorAll('[data-lpb]')) showEl(block, block.dataset.lpb === tab.dataset.lp);
  });
}

$('detailMore').addEventListener('click', () => {
  const menu = $('detailMoreMenu');
  const open = !isShown(menu);
  showEl(menu, open);
  $('detailMore').setAttribute('aria-expanded', open ? 'true' : 'false');
});
$('editDetailToggle').addEventListener('click', () => {
  showEl($('editPanel'));
  closeMoreMenu();
  $('detailTitle').focus();
});
$('cancelEdit').addEventListener('click', () => hideEl($('editPanel')));
document.addEventListener('pointerdown', (e) => {
  const menu = document.querySelector('.more-menu:not(.hidden)');
  if (menu && !menu.contains(e.target) && !e.target.closest('#detailMore')) closeMoreMenu();
});

// Calm reading: pointer movement wakes the top bar while narrating.
$('visualOverlay').addEventListener('pointermove', () => {
  if (currentState === 'Narrating') scheduleCalm();
});
let calmTimer = null;
function scheduleCalm() {
  const reader = $('visualOverlay');
  reader.classList.remove('calm');
  clearTimeout(calmTimer);
  calmTimer = setTimeout(() => {
    if (currentState === 'Narrating') reader.classList.add('calm');
  }, 4000);
}

// The sidebar gives way to the reading view.
new MutationObserver(() => {
  $('workspace').classList.toggle('reading', isShown($('visualOverlay')));
}).observe($('visualOverlay'), { attributes: true, attributeFilter: ['class'] });

// The mode note names the talk key, so it follows the hint under the talk button.
new MutationObserver(() => updateModeNote()).observe($('talkHint'), { childList: true, characterData: true, subtree: true });

// Escape: the first matching rule wins.
document.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape' || rebinding) return;
  // Only the topmost modal closes; the others here have their own Escape.
  const top = topModal();
  if (top && !['modeOverlay', 'detailOverlay', 'sectionOverlay'].includes(top.id)) return;
  if ($('deleteBookDialog').open || $('deleteShelfDialog').open || isShown($('deleteProfileOverlay'))) return;
  // The reading settings lie over the reader: Escape closes them alone, wherever the focus went.
  if (readPopShown()) {
    readPopClose(document.activeElement === document.body || !document.activeElement);
    return;
  }
  // So do the page strip's tray and the reader's pop-ups: the reader stays.
  if (isShown($('psTray'))) {
    closeTray(true);
    return;
  }
  if (isShown($('exportPop'))) {
    closeExportPop(true);
    return;
  }
  if (isShown($('pinPop'))) {
    closePinPop(true);
    return;
  }
  if (document.querySelector('.more-menu:not(.hidden)')) {
    closeMoreMenu();
    return;
  }
  if (stageOpen() && isShown($('editPanel'))) {
    hideEl($('editPanel'));
    return;
  }
  if (isShown($('modeOverlay')) && !sheetLeaving) {
    $('closeMode').click();
    return;
  }
  if (stageOpen()) {
    if (['open', 'opening', 'returning'].includes(bs.phase)) closeOpenBook();
    return;
  }
  if (isShown($('sectionOverlay'))) {
    $('cancelSection').click();
    return;
  }
  if (isShown($('sessionMap'))) {
    hideEl($('sessionMap'));
    $('contentsToggle').setAttribute('aria-expanded', 'false');
    return;
  }
  if (isShown($('visualOverlay'))) $('closeVisual').click();
});
