// Helpers for tests of the library views: library rows as the back end lists them, the shelf drawn
// from such rows by the page's own code, and what the library shows read back in one record.
import { openApp } from './app.mjs';

// Opens the front end once its start is over (openApp waits for that): a library drawn by the test
// after that stays as drawn.
export const openLibraryApp = (backend) => openApp(backend);

// A library row of `recent_books`; `over` replaces any field.
export const bookRow = (id, over = {}) => ({
  id,
  title: `Book ${id}`,
  category: '',
  mode: null,
  imported_at: '2026-02-01 10:00:00',
  last_studied_at: null,
  source_sha256: `${String(id).padStart(8, '0')}${'ab'.repeat(28)}`,
  page_count: 40,
  overview: '',
  ...over,
});

// Shows the workspace and draws everything the library list feeds, from `rows`. Runs in the page.
export function drawLibrary({ rows, query = '', category = '' }) {
  showWorkspace();
  showLibraryTab(false);
  document.getElementById('librarySearch').value = query;
  showLibraryRows(rows);
  if (category) {
    const select = document.getElementById('libraryCategory');
    select.value = category;
    select.dispatchEvent(new Event('change'));
  } else {
    renderLibraryBooks();
  }
}

// What the library shows. Runs in the page.
export function shelfView() {
  const el = (id) => document.getElementById(id);
  const shown = (node) => Boolean(node) && !node.classList.contains('hidden');
  const intent = el('recentBooks').querySelector('.shelf-intent');
  return {
    count: el('libraryCount').textContent,
    hint: el('libraryHint').textContent,
    shelfTitle: shown(el('shelfHead')) ? el('shelfTitle').textContent : null,
    shelfCount: el('shelfCount').textContent,
    spines: [...el('recentBooks').querySelectorAll('.spine .sp-title')].map((t) => t.textContent),
    importSpine: el('recentBooks').querySelector('.import-spine')?.getAttribute('aria-label') ?? null,
    intent: intent ? {
      heading: intent.querySelector('h3').textContent,
      text: intent.querySelector('p').textContent,
      noMatch: intent.classList.contains('no-match'),
      clear: intent.querySelector('button')?.textContent ?? null,
    } : null,
    more: shown(el('libraryMore')) ? el('libraryMore').textContent : null,
    empty: el('emptyShelfNote') ? el('emptyShelfNote').querySelector('h2').textContent : null,
    shelves: shown(el('shelves')) ? [...el('shelves').querySelectorAll('.shelf-unit')].map((unit) =>
      `${unit.querySelector('.su-name').textContent}: ${[...unit.querySelectorAll('.spine .sp-title')].map((t) => t.textContent).join(', ')}`) : [],
  };
}

// The reading view shown on `book` as the study view leaves it once open, without its own loading
// of the book's pages (which asks the back end). Runs in the page.
export function showReaderOn(book) {
  showWorkspace();
  activeStudyBook = book;
  visualOpen = true;
  document.getElementById('visualOverlay').classList.remove('hidden');
}

// After an import the banner's "Document imported!" stands 650 ms before the title dialog comes.
// The page's clock stands still in the import tests, so this steps it past them once it shows.
export async function pastImportedBanner(page) {
  await page.waitForFunction(() => !document.getElementById('importOverlay').classList.contains('hidden')
    && document.getElementById('importBannerTitle').textContent === 'Document imported!');
  await page.clock.fastForward(650);
}

// After an import the title dialog asks for the book's name: keeps the suggested one.
export async function keepSuggestedTitle(page) {
  await pastImportedBanner(page);
  await page.waitForSelector('#titleOverlay:not(.hidden) #titleSkip');
  await page.click('#titleSkip');
}

// Every key the page keeps for the book `id` in the library `scope` ('' for the library before
// accounts): what deleting that book must take, and what deleting another must leave.
export function bookKeys(id, scope) {
  const key = (name) => (scope ? `${scope}:${name}` : name);
  const families = ['trail', 'book-type', 'book-look', 'ui-mode', 'visual-charts', 'quiz-history', 'interview-history',
    'interview-active', 'interview-profile', 'plan', 'story-music', 'notes'];
  return [
    ...families.map((family) => key(`quillstead.${family}.${id}`)),
    key(`quillstead.book-type.${id}.user`),
    key(`quillstead.exercise.${id}.12.1`),
    key(`quillstead.exercise.${id}.3.2`),
  ];
}

// Brings in pages narrated to the end and a saved place of book `bookId`, as another computer's
// study arrives through the cloud sync: the book's own snapshot merged back with them. Runs in the
// page.
export async function narratedElsewhere({ bookId, pages, place }) {
  const snapshot = await invoke('cloud_book_snapshot', { bookId });
  await invoke('cloud_merge_book', {
    bookId,
    snapshot: { ...snapshot, narrated_pages: pages, position: { page: place, sentence_index: 0, updated_at: '2026-03-01 09:00:00' } },
  });
}

// Everything that shows book `bookId`'s narrated share: its spine's badge, the "Continue studying"
// card, the open book's saved place and, for the book being studied, the reader's header and
// progress foot at the active page. Runs in the page, once the shares have loaded.
export async function shareView(bookId) {
  const text = (node) => node?.textContent ?? null;
  await StudyNav.refreshProgress(bookId);
  const badge = document.querySelector(`#shelves .spine[data-book-id="${bookId}"] .nav-pct`);
  const card = document.getElementById('continueCard');
  const header = document.getElementById('navBookPct');
  renderProgressTicks(activePage);
  await fillBook(findBook(bookId));
  return {
    badge: [text(badge?.querySelector('.nav-pct-text') ?? badge), badge?.title ?? null],
    card: card.dataset.bookId === String(bookId)
      ? [text(card.querySelector('.cc-pct')), card.querySelector('.cc-pct').title, text(card.querySelector('.cc-meta'))] : null,
    place: text(document.querySelector('#detailProgress')),
    header: [text(header), header?.title ?? null],
    foot: [text(document.getElementById('locLeft')), text(document.getElementById('locRight'))],
  };
}

// Where the open book's pages, its heading and the add-on shelf beside it lie, rounded. Runs in the
// page.
export function openBookBoxes() {
  const box = (node) => {
    if (!node) return null;
    const r = node.getBoundingClientRect();
    return { left: Math.round(r.left), right: Math.round(r.right), top: Math.round(r.top), bottom: Math.round(r.bottom) };
  };
  const shelf = document.querySelector('#detailOverlay .addon-shelf');
  return {
    window: [innerWidth, innerHeight],
    heading: box(document.getElementById('detailHeading')),
    left: box(document.querySelector('#openBook .ob-inside')),
    right: box(document.querySelector('#openBook .ob-right')),
    shelf: shelf && getComputedStyle(shelf).display !== 'none' ? box(shelf) : null,
  };
}

// What is wrong with `seen` (openBookBoxes): a part of the open book cut by the window's edges, an
// add-on shelf over the right page or outside the window, or one shown or missing against `shelf`.
export function bookFitProblems(seen, { shelf }) {
  const [width, height] = seen.window;
  const inside = (b) => Boolean(b) && b.left >= 0 && b.top >= 0 && b.right <= width && b.bottom <= height;
  const problems = ['heading', 'left', 'right'].filter((part) => !inside(seen[part]))
    .map((part) => `${part} ${JSON.stringify(seen[part])} cut by the ${width} x ${height} window`);
  if (!shelf) {
    if (seen.shelf) problems.push(`an add-on shelf ${JSON.stringify(seen.shelf)} shown`);
    return problems;
  }
  if (!seen.shelf) return [...problems, 'no add-on shelf shown'];
  if (!inside(seen.shelf)) problems.push(`the add-on shelf ${JSON.stringify(seen.shelf)} cut by the ${width} x ${height} window`);
  if (seen.shelf.left < seen.right.right) problems.push(`the add-on shelf ${JSON.stringify(seen.shelf)} over the right page ${JSON.stringify(seen.right)}`);
  return problems;
}

// Book 7 of the library drawn narrating lesson 2.1 with the reader closed (the mini player's case),
// the runtime's own polls stopped and the sidebar's profile line showing a sync. Runs in the page.
export async function narratingWithReaderClosed() {
  stopPolling();
  runtimeReady = true;
  activeStudyBook = 7;
  activeStudyMode = 'brief';
  activePage = 3;
  keepBookSections(7, [{ kind: 'lesson', title: 'Lesson: 2.1 Roots', start_page: 1, end_page: 9 }]);
  activeSentence = 'Roots hold the plant in the soil and take up water.';
  document.getElementById('profileSyncStatus').textContent = 'Syncing your library';
  showEvent({ State: 'Narrating' });
  updatePlayerUi();
  // A share known for the book: its badge belongs to the library's covers only.
  StudyNav.NAV.narrated.set(7, new Set([1, 2, 3, 4]));
  await StudyNav.refreshProgress(7);
  return true;
}

// Where the mini player's cover, its words and the bar lie, the sidebar's profile line, and the
// library's last line with the main column scrolled to its end, rounded. Runs in the page.
export function miniPlayerBoxes() {
  const box = (node) => {
    const r = node.getBoundingClientRect();
    return { left: Math.round(r.left), right: Math.round(r.right), top: Math.round(r.top), bottom: Math.round(r.bottom) };
  };
  const main = document.querySelector('.main');
  main.scrollTop = main.scrollHeight;
  const card = document.getElementById('recentCard');
  const badge = document.querySelector('#miniCover .nav-pct');
  return {
    window: [innerWidth, innerHeight],
    bar: box(document.getElementById('miniPlayer')),
    cover: box(document.getElementById('miniCover')),
    face: box(document.querySelector('#miniCover .cover-face')),
    words: box(document.querySelector('#miniPlayer .mini-words')),
    profile: box(document.getElementById('profileButton')),
    sidebar: box(document.querySelector('.sidebar')),
    libraryEnd: Math.round(card.getBoundingClientRect().bottom - parseFloat(getComputedStyle(card).paddingBottom)),
    badge: Boolean(badge && badge.getClientRects().length),
  };
}

// What is wrong with `seen` (miniPlayerBoxes): a cover face larger than its box or with a badge on
// it, words under the cover, a bar outside the window, over the sidebar's profile line or over the
// library's last line, a sidebar cut short for it.
export function miniPlayerProblems(seen) {
  const [width, height] = seen.window;
  const problems = [];
  const text = JSON.stringify(seen);
  const within = (a, b) => a.left >= b.left && a.right <= b.right && a.top >= b.top && a.bottom <= b.bottom;
  const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  if (!within(seen.face, seen.cover)) problems.push('the cover face spills out of its box');
  if (seen.words.left < Math.max(seen.cover.right, seen.face.right)) problems.push('the words start under the cover');
  if (!within(seen.bar, { left: 0, top: 0, right: width, bottom: height })) problems.push(`the bar leaves the ${width} x ${height} window`);
  if (overlap(seen.bar, seen.profile)) problems.push('the bar lies over the sidebar\'s profile line');
  if (seen.libraryEnd > seen.bar.top) problems.push('the library\'s last line stays under the bar');
  if (seen.badge) problems.push('a narrated-share badge on the cover');
  if (seen.sidebar.bottom < height) problems.push('the sidebar stops short of the window\'s bottom');
  return problems.length ? [...problems, text] : [];
}
