// Helpers for the tests of the reader's layout in the browser and in the program's own window: the
// reader brought to a runtime state with the bars as a learner meets them (a real title, its share
// read, the time estimate, the style chip with its chapter, a trail), and what the page shows of its
// bars, the book and the browsing pill, read back as findings and a few numbers. The reports and
// set-ups run in the page and stand alone (the window's page gets them as text); the last few run
// in the test.
import { startBackend } from './harness.mjs';
import { waitForDebugLine } from './app.mjs';
import { windowShows, windowStarted } from './window.mjs';

// The sizes the window opens at and the smallest it allows.
export const windowSizes = [[1080, 760], [820, 620]];

// The runtime states of the reader's layout cases: a name, the runtime state, and what goes with it.
export const readerStates = [
  { name: 'narrating', state: 'Narrating' },
  { name: 'paused', state: 'Paused(Narration)' },
  { name: 'paused, scrolled away', state: 'Paused(Narration)', following: false },
  { name: 'preparing an answer', state: 'Answering' },
  { name: 'answering', state: 'Answering', answer: 'Chloroplasts capture light energy.' },
  { name: 'answering, offering to continue', state: 'Answering', answer: 'Chloroplasts capture light energy.', notice: 'Say \'continue\' when you\'re ready.' },
  {
    name: 'answering under captions, offering to continue', state: 'Answering', captions: true, notice: 'Say \'continue\' when you\'re ready.',
    answer: 'Chloroplasts capture light energy and store it in sugar. '.repeat(6),
  },
  { name: 'preparing a page', state: 'Generating' },
  { name: 'error', state: 'Error(PreparationFailed)', error: 'Couldn’t prepare page 1: LLM HTTP 500: upstream failure while preparing the page. Tap Retry to try again.' },
];

// Book 7, "Plant Biology" (or `book`), studied in `layout` at page 1 of `pages` in runtime state `state`, its bars
// as a learner meets them; `answer` is the tutor's answer so far, `error` a runtime error, `following`
// false as after the learner scrolled away, `notice` a runtime notice, `captions` the caption block
// shown under the book with the answer in it. Runs in the page.
export function readerInState({
  layout = 'book', state = 'Narrating', answer = '', error = null, notice = null, following = true, pages = 3, captions = false,
  book = { id: 7, title: 'Plant Biology' },
}) {
  const $ = (id) => document.getElementById(id);
  runtimeReady = true;
  setReaderLayout(layout, false);
  setCc(false);
  showWorkspace();
  $('studyRetry')?.classList.remove('show');
  studyPending = null;
  recentBooksCache = [{ id: book.id, title: book.title, category: 'Biology', mode: 'plain', page_count: pages, overview: null }];
  keepBookSections(book.id, [
    { kind: 'chapter', title: 'Chapter 1: Plant Cells and Tissues', start_page: 1, end_page: 2 },
    { kind: 'chapter', title: 'Chapter 2: Roots', start_page: 3, end_page: 3 },
  ]);
  currentBook = book.id;
  activeStudyBook = book.id;
  activeStudyMode = 'plain';
  activeBookPageCount = pages;
  activePage = 1;
  visualOpen = true;
  endBrowsing();
  showEl($('visualOverlay'));
  hideEl($('spokenAnswer'));
  hideEl($('sessionMap'));
  $('answerLog').replaceChildren();
  $('pageNumber').textContent = '01';
  $('sentenceLabel').textContent = 'Chloroplasts capture the energy of sunlight and store it in sugar.';
  $('transcript').textContent = '';
  $('bookTitle').textContent = book.title;
  $('bookMeta').textContent = `Biology · ${pages} pages · Learn naturally`;
  $('liveCategory').textContent = 'LEARN NATURALLY';
  $('liveSection').textContent = '· Chapter 1: Plant Cells and Tissues';
  refreshStudyPlanUi(recentBooksCache[0], sectionsOfBook(book.id), 1);
  StudyNav.NAV.narrated.set(book.id, new Set());
  for (const page of [2, 3]) StudyNav.trailAdd(page, 'jump', 'A spot left earlier');
  StudyNav.refreshProgress(book.id);
  visualAnswerText = '';
  showEvent({ State: state });
  if (answer && captions) showEvent({ AnswerChunk: answer });
  visualAnswerText = answer;
  if (state === 'Answering') setTalkButtonState(answer ? 'idle' : 'thinking');
  if (captions) setCc(true);
  if (error) showEvent({ Error: error });
  if (notice) showEvent({ Notice: notice });
  setVisualFollowing(following);
  // The toast of the start is a passing message, not part of the bars.
  $('toast').classList.remove('show');
}

// What the reader's two bars show: findings (a control off the window or its bar, one covered at its
// centre or its text, a text on more than one line, the order of shortening broken, the header's
// progress bar squeezed to a stub) and numbers (the
// right edge of "Contents", the lines of the header's share, the "Transcript" button's box). Runs in
// the page.
export function readerBarsReport() {
  const reader = document.getElementById('visualOverlay');
  const top = reader.querySelector('.reader-top');
  const row = reader.querySelector('.controls');
  const found = [];
  const rect = (node) => node.getBoundingClientRect();
  const shown = (node) => Boolean(node) && node.getClientRects().length > 0 && rect(node).width > 1;
  const nameOf = (node) => node.id || node.className?.baseVal || node.className || node.tagName;
  const box = (node) => {
    const r = rect(node);
    return { left: Math.round(r.left), top: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) };
  };
  const within = (inner, outer) => inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5 && inner.top >= outer.top - 0.5 && inner.bottom <= outer.bottom + 0.5;
  const groups = (bar) => [...bar.children].flatMap((child) => (child.matches('.tools, .nav-dock') ? [...child.children] : [child]));
  for (const bar of [top, row]) {
    const barBox = rect(bar);
    for (const control of groups(bar).filter(shown)) {
      const r = rect(control);
      const name = nameOf(control);
      if (r.left < -0.5 || r.right > window.innerWidth + 0.5) found.push(`${name} lies outside the window (${Math.round(r.left)}–${Math.round(r.right)})`);
      else if (!within(r, barBox)) found.push(`${name} lies outside its bar`);
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      if (hit && !control.contains(hit) && !hit.contains(control)) found.push(`${name} is covered by ${nameOf(hit)}`);
    }
    // Every text of the bar on one line, and not under anything else.
    const walker = document.createTreeWalker(bar, NodeFilter.SHOW_TEXT);
    for (let text = walker.nextNode(); text; text = walker.nextNode()) {
      const owner = text.parentElement;
      if (!text.textContent.trim() || !shown(owner) || owner.closest('select')) continue;
      const range = document.createRange();
      range.selectNodeContents(text);
      const lines = [...range.getClientRects()].filter((r) => r.width > 1);
      if (new Set(lines.map((r) => Math.round(r.top))).size > 1) found.push(`"${text.textContent.trim()}" wraps onto ${lines.length} lines`);
      // An ellipsis ends a text inside its box: only the part the box shows counts.
      const clip = rect(owner);
      for (const line of lines) {
        const left = Math.max(line.left, clip.left);
        const right = Math.min(line.right, clip.right);
        if (right - left < 1) continue;
        const hit = document.elementFromPoint((left + right) / 2, line.top + line.height / 2);
        if (hit && !owner.contains(hit) && !hit.contains(owner)) found.push(`"${text.textContent.trim()}" is covered by ${nameOf(hit)}`);
      }
    }
  }
  // Labels shorten to their icons before any control of the row gives way.
  const gone = ['.volume', '#readerSpeed', '.nav-page-box'].filter((sel) => !shown(row.querySelector(sel)));
  const labelled = ['#navSkipPage .fit-label', '#navBackBtn .fit-label', '#ccToggle .fit-label', '#navContentsBtn .fit-label', '#navTutorContinue .fit-label', '#talkLabel']
    .filter((sel) => shown(row.querySelector(sel)));
  if (gone.length && labelled.length) found.push(`${gone.join(', ')} gave way while ${labelled.join(', ')} kept a label`);
  // The header's progress bar beside its share's words: wide enough to read as a bar, or not shown.
  const pctBar = document.querySelector('#navBookPct .nav-bar');
  if (shown(pctBar) && rect(pctBar).width < 32) found.push(`the header's progress bar is a ${Math.round(rect(pctBar).width)} px stub`);
  const pct = document.querySelector('#navBookPct .nav-pct-text');
  const pctRange = document.createRange();
  if (pct) pctRange.selectNodeContents(pct);
  const contents = document.getElementById('navContentsBtn');
  const cc = document.getElementById('ccToggle');
  return {
    found,
    contentsRight: shown(contents) ? Math.round(rect(contents).right) : null,
    headerLines: pct && shown(pct) ? new Set([...pctRange.getClientRects()].filter((r) => r.width > 1).map((r) => Math.round(r.top))).size : 0,
    transcript: shown(cc) ? box(cc) : null,
  };
}

// Findings about what covers what around the reader's bars: the preparation badge and the Retry line
// over a control of the bars, the title, the state pill, the study map, the layout hint, the book or
// the progress foot's location line; and the rows above the book sharing a row or not lying across
// the reader. Runs in the page.
export function readerStatusReport() {
  const reader = document.getElementById('visualOverlay');
  const found = [];
  const rect = (node) => node.getBoundingClientRect();
  const shown = (node) => Boolean(node) && node.getClientRects().length > 0 && rect(node).width > 1;
  const meets = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
  const badge = document.getElementById('activityProgress');
  const line = document.getElementById('studyRetry');
  const others = [...reader.querySelectorAll(':scope > .reader-top > *, :scope > #sessionMap, :scope > #layoutHint, :scope > .reader-stage, .controls button, .controls select, .controls .volume, .controls .nav-page-box, .loc > span')]
    .filter((node) => shown(node) && node !== badge && !node.contains(badge));
  for (const [status, name] of [[badge, 'the preparation badge'], [line, 'the Retry line']]) {
    if (!shown(status) || (status === line && !line.classList.contains('show'))) continue;
    for (const other of others) {
      if (meets(rect(status), rect(other))) found.push(`${name} covers ${other.id || other.className}`);
    }
  }
  // The rows above the book lie one under another, each across the reader.
  const rows = [...reader.querySelectorAll(':scope > .reader-top, :scope > .study-retry.show, :scope > #sessionMap, :scope > #layoutHint')].filter(shown);
  const width = rect(reader).width;
  for (const [i, row] of rows.entries()) {
    const r = rect(row);
    const across = row.matches('.study-retry') ? r.left >= rect(reader).left && r.right <= rect(reader).right : Math.abs(r.width - width) < 1;
    if (!across) found.push(`${row.id || row.className} does not lie across the reader`);
    for (const other of rows.slice(i + 1)) {
      if (r.top < rect(other).bottom - 0.5 && rect(other).top < r.bottom - 0.5) found.push(`${row.id || row.className} shares its row with ${other.id || other.className}`);
    }
  }
  return {
    found,
    badge: shown(badge) ? badge.parentElement.className || badge.parentElement.id : null,
    line: line?.classList.contains('show') ? line.parentElement.id || line.parentElement.className : null,
  };
}

// Where the two-page book lies against what is above it and the caption under it. Runs in the page.
export function bookPlaceReport() {
  const reader = document.getElementById('visualOverlay');
  const rect = (node) => node.getBoundingClientRect();
  const shown = (node) => Boolean(node) && node.getClientRects().length > 0 && rect(node).height > 0;
  const stage = rect(reader.querySelector(':scope > .reader-stage'));
  const above = [...reader.querySelectorAll(':scope > .reader-top, :scope > .study-retry.show, :scope > #sessionMap, :scope > #layoutHint')]
    .filter(shown).map((node) => rect(node).bottom);
  const caption = reader.querySelector('.caption');
  return {
    aboveBottom: Math.round(Math.max(...above)),
    stageTop: Math.round(stage.top),
    stageBottom: Math.round(stage.bottom),
    captionTop: shown(caption) ? Math.round(rect(caption).top) : null,
  };
}

// The browsing pill against the page's text: whether it lies over the text pane, and the lines of
// each of its labels. Runs in the page.
export function jumpPillReport() {
  const pill = document.getElementById('jumpPill');
  const source = document.getElementById('visualSource').getBoundingClientRect();
  const column = pill.closest('.page-column').getBoundingClientRect();
  const p = pill.getBoundingClientRect();
  const lines = (node) => {
    const range = document.createRange();
    range.selectNodeContents(node);
    return new Set([...range.getClientRects()].filter((r) => r.width > 1).map((r) => Math.round(r.top))).size;
  };
  return {
    shown: !pill.classList.contains('hidden') && p.width > 0,
    overText: p.left < source.right && source.left < p.right && p.top < source.bottom && source.top < p.bottom,
    insidePage: p.left >= column.left - 0.5 && p.right <= column.right + 0.5 && p.bottom <= column.bottom + 0.5,
    labels: ['jumpPillText', 'jumpBackLabel', 'jumpPlayHere'].map((id) => [document.getElementById(id).textContent, lines(document.getElementById(id))]),
  };
}

// A library of 30 books on three shelves, the "Continue studying" card above them, reaching well
// below the window: book 3, the last studied, is being studied with its reader closed.
export const libraryRows = Array.from({ length: 30 }, (_, i) => ({
  id: i + 1,
  title: `${['Cell', 'Organic', 'Modern'][i % 3]} Studies ${i + 1}`,
  category: ['Biology', 'Chemistry', 'History'][i % 3],
  mode: 'plain',
  imported_at: '2026-02-01 10:00:00',
  last_studied_at: i === 2 ? '2026-03-01 08:00:00' : null,
  source_sha256: `${String(i + 1).padStart(8, '0')}${'ab'.repeat(28)}`,
  page_count: 40,
  overview: '',
}));

// Draws `rows`, on a shelf per category when `shelves`, else all on one, and the card of the book
// being studied. Runs in the page.
export async function libraryToScroll({ rows, shelves = true }) {
  runtimeReady = true;
  showWorkspace();
  showLibraryTab(false);
  showLibraryRows(rows);
  if (shelves) {
    shelfData.shelves.push({ id: 'shelf-chemistry', name: 'Chemistry' }, { id: 'shelf-history', name: 'History' });
    for (const row of rows) {
      if (row.category !== 'Biology') shelfData.assign[String(row.id)] = `shelf-${row.category.toLowerCase()}`;
    }
  }
  renderLibraryBooks();
  activeStudyBook = 3;
  activeStudyMode = 'plain';
  activeBookPageCount = 40;
  activePage = 2;
  await renderContinue();
  document.getElementById('toast').classList.remove('show');
}

// The focus once a book is back on its shelf: what holds it (the book's spine, or the library's
// control named by `from`), whether that lies whole in the library's column (which ends above the
// mini player) and is reached there, and the column's scroll. Runs in the page.
export function returnedFocusReport({ bookId, from = null }) {
  const spine = document.querySelector(`#shelves .spine[data-book-id="${bookId}"]`);
  const focused = document.activeElement;
  const r = focused.getBoundingClientRect();
  const column = document.querySelector('.main');
  const view = column.getBoundingClientRect();
  const reached = [r.top + 4, r.bottom - 4].every((y) => focused.contains(document.elementFromPoint(r.left + r.width / 2, y)));
  return {
    focus: focused === spine ? 'the spine' : from && focused.matches(from) ? from : focused.id || focused.className || focused.tagName,
    inView: r.top >= view.top && r.bottom <= view.bottom, reached, scroll: Math.round(column.scrollTop),
  };
}

// The learner browsing from narrated page 4 to page 6 of book 7 (or `bookId`) as readerInState left it (nine pages,
// paused); each page holds fourteen printed questions. Runs in the page.
export function readerBrowsing(bookId = 7) {
  const questions = (page) => Array.from({ length: 14 }, (_, i) => `${i + 1}. What do chloroplasts capture on page ${page}, question ${i + 1}?`).join('\n');
  const texts = Array.from({ length: 9 }, (_, i) => ({ page: i + 1, text: questions(i + 1) }));
  cachePages(bookId, texts);
  activePage = 4;
  activeSentence = 'What do chloroplasts capture on page 4, question 1?';
  renderVisualPages([texts[3]], activeSentence);
  pagesGoTo(6);
}

// A call of `fn` with `arg`, as a script for the window's page.
export const callIn = (fn, arg) => `(${fn})(${arg === undefined ? '' : JSON.stringify(arg)})`;
// `script`'s value as the next frame paints it: measured in a resize observer of its own, which runs
// after the page's observers have fitted the bars to that frame's layout. Measured in a task of its
// own instead, it can fall between a change of layout and the fitting that follows it before paint.
export const painted = (script) => `new Promise((done) => {
  const watch = new ResizeObserver(() => {
    watch.disconnect();
    done(${script});
  });
  watch.observe(document.documentElement);
})`;
// `script`'s value once two frames have been laid out after it.
export const framed = (script) => `(async () => {
  const value = await (${script});
  await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  return value;
})()`;

// The program's window, its start come to rest: without a runtime that is the launch screen's
// error, which the tests draw over; with the runtime (`runtime` true), the library it polls.
export async function startReaderWindow({ runtime = false } = {}) {
  const backend = await startBackend({ blankWindow: false, runtime });
  await waitForDebugLine(backend, 'app.js loaded');
  await windowStarted(backend);
  const rest = runtime ? 'pollingTimer !== null' : "!document.getElementById('launchRetry').classList.contains('hidden')";
  await windowShows(backend, rest, true, { what: 'the start-up' });
  return backend;
}

// One layout case's findings (readerBarsReport, readerStatusReport) at a window `width` wide, and
// the cases among `results` that break a rule: something found, no Transcript button, Contents
// outside the window, or a header of more than one line.
export const barsCase = (at, width, bars, status) => ({
  at,
  found: [...bars.found, ...status.found],
  transcript: Boolean(bars.transcript),
  contentsInside: bars.contentsRight !== null && bars.contentsRight <= width,
  headerLines: bars.headerLines,
});
export const barsProblems = (results) => results.filter((r) => r.found.length || !r.transcript || !r.contentsInside || r.headerLines !== 1);
