// The reader's bars and the statuses around them keep every control in the window and uncovered.
// - The top bar and the control row stay one line each. Where a bar is short of room its labels
//   shorten one step at a time, down to their icons; only after that do the controls with a second
//   home give way (volume and speed are in the reading settings, the page box has the page arrows
//   and Contents beside it). Each step is a class on the bar, which reader-bars.css turns into the
//   shortening; the steps are tried in order until the bar fits, whenever the bar's width or its
//   content changes (a longer talk label while an answer is prepared, "Follow live", a trail count).
// - The preparation badge and the Retry line get places of their own while the reader is shown:
//   the badge the progress foot's location line, the Retry line a row under the top bar (else the
//   head of the main column), so neither lies over a control or the reader's title.
// - The two-page book follows what lies above it: when the top bar, the Retry line, the study map
//   or the layout hint change height, the book's geometry is applied again (bookTop, book-spread.js).
// - The title, cut short with an ellipsis where the top bar is short of room, names the book whole
//   in its tooltip.

const READER_TOP_STEPS = ['fit-section', 'fit-share', 'fit-extract', 'fit-follow', 'fit-eta', 'fit-title', 'fit-tools', 'fit-mode'];
const READER_ROW_STEPS = ['fit-gaps', 'fit-hints', 'fit-page-label', 'fit-skip', 'fit-back', 'fit-cc', 'fit-contents', 'fit-continue',
  'fit-volume', 'fit-talk', 'fit-no-volume', 'fit-no-speed', 'fit-no-page-box', 'fit-small'];
// The room the title and its lines want before the top bar's labels shorten, unless the whole title
// is narrower; below it (step fit-title) the title takes what is left, at least its style's minimum.
const READER_TITLE_WANTS = 280;

const readerTopBar = () => $('visualOverlay').querySelector('.reader-top');
const readerControlRow = () => $('visualOverlay').querySelector('.controls');

function readerTitleNatural(title) {
  const width = (node) => (node && node.getClientRects().length ? node.scrollWidth : 0);
  const lines = width(title.querySelector('p')) + width($('navBookPct'));
  return Math.max(width(title.querySelector('h2')), lines + (parseFloat(getComputedStyle(title).columnGap) || 0));
}

// The title's share of the book and its chapter, cut or running out of the title's box. On a line of
// its own (step fit-share) its words need only their own width: the bar beside them gives way.
function readerShareCut(title) {
  const share = title?.querySelector('.nav-book-pct');
  const text = share?.querySelector('.nav-pct-text');
  if (!text || !text.getClientRects().length) return false;
  if (text.scrollWidth > text.clientWidth + 1 || share.getBoundingClientRect().right > title.getBoundingClientRect().right + 1) return true;
  return Boolean(share.closest('.fit-share')) && text.scrollWidth > share.clientWidth + 1;
}

// The share's bar on the share's own line: at a width that reads as a bar beside its words, or not
// shown. The class changes nothing else in the bar, so the bar's fit stands.
const SHARE_BAR_LEAST = 32;
function fitShareBar(bar) {
  const share = bar.querySelector('.reader-title .nav-book-pct');
  const text = share?.querySelector('.nav-pct-text');
  let room = Infinity;
  if (bar.classList.contains('fit-share') && text && text.getClientRects().length) {
    room = share.clientWidth - text.scrollWidth - (parseFloat(getComputedStyle(share).columnGap) || 0);
  }
  bar.classList.toggle('fit-no-share-bar', room < SHARE_BAR_LEAST);
}

function readerBarShort(bar, steps) {
  if (bar.scrollWidth > bar.clientWidth + 1) return true;
  if (steps !== READER_TOP_STEPS) return false;
  const title = bar.querySelector('.reader-title');
  if (readerShareCut(title)) return true;
  if (bar.classList.contains('fit-mode')) return false;
  if (bar.classList.contains('fit-title')) return readerShortTitleCut(title);
  return Boolean(title) && title.clientWidth + 1 < Math.min(READER_TITLE_WANTS, readerTitleNatural(title));
}

// A title no wider than the room a title wants, cut all the same: the steps after fit-title give it
// that room (the mode chip's label giving way last). A longer title may end in an ellipsis.
function readerShortTitleCut(title) {
  const heading = title?.querySelector('h2');
  return Boolean(heading) && heading.scrollWidth > heading.clientWidth + 1 && heading.scrollWidth <= READER_TITLE_WANTS;
}

// The fewest steps with which the bar fits, found from the steps it has: more while it is short,
// else one fewer at a time while it still fits, so that a bar whose fit holds changes little.
function fitReaderBar(bar, steps) {
  // The title's own width, up to the room a title wants: what the last step keeps for it (a pixel
  // more, as the width read is rounded and a title a fraction wider than its box is cut).
  const heading = steps === READER_TOP_STEPS ? bar.querySelector('.reader-title > h2') : null;
  if (heading) bar.style.setProperty('--title-whole', `${Math.min(heading.scrollWidth + 2, READER_TITLE_WANTS)}px`);
  let k = 0;
  while (k < steps.length && bar.classList.contains(steps[k])) k += 1;
  const stray = steps.slice(k).filter((step) => bar.classList.contains(step));
  if (stray.length) bar.classList.remove(...stray);
  // Not laid out: fitted again when it is shown (its size changes then).
  if (!bar.getClientRects().length) {
    if (k) bar.classList.remove(...steps.slice(0, k));
    return;
  }
  if (readerBarShort(bar, steps)) {
    for (; k < steps.length && readerBarShort(bar, steps); k += 1) bar.classList.add(steps[k]);
    return;
  }
  for (; k > 0; k -= 1) {
    bar.classList.remove(steps[k - 1]);
    if (readerBarShort(bar, steps)) {
      bar.classList.add(steps[k - 1]);
      return;
    }
  }
}

// What a bar's fit depends on, so that an unchanged bar is not fitted again on every runtime report.
// The reader's calm look only fades the top bar: it takes no room.
const readerFitSeen = new WeakMap();
function readerBarSignature(bar) {
  const own = [...bar.classList].filter((c) => !c.startsWith('fit-')).join(' ');
  const reader = [...$('visualOverlay').classList].filter((c) => c !== 'calm').join(' ');
  return [bar.clientWidth, reader, own, bar.textContent, bar.querySelectorAll('.hidden').length].join('|');
}

function fitReaderBars() {
  for (const [bar, steps] of [[readerTopBar(), READER_TOP_STEPS], [readerControlRow(), READER_ROW_STEPS]]) {
    if (!bar) continue;
    const signature = readerBarSignature(bar);
    if (readerFitSeen.get(bar) === signature) continue;
    fitReaderBar(bar, steps);
    if (steps === READER_TOP_STEPS) fitShareBar(bar);
    readerFitSeen.set(bar, readerBarSignature(bar));
  }
}

// ---- The book below what lies above it -------------------------------------------------------------

let readerTopApplied = null;
function followRowsAbove() {
  if (!readerVisible() || !bookMode()) return;
  const top = bookTop();
  if (top === readerTopApplied) return;
  readerTopApplied = top;
  applyBookGeometry();
  requestAnimationFrame(ccReplace);
}

const readerRowsAbove = typeof ResizeObserver === 'function' ? new ResizeObserver(followRowsAbove) : null;

// ---- Places of the badge and the Retry line ------------------------------------------------------

function placeReaderStatus() {
  const reader = $('visualOverlay');
  const shown = isShown(reader);
  const badge = $('activityProgress');
  const loc = reader.querySelector('.loc');
  const column = reader.closest('.main');
  if (shown && loc) {
    if (badge.parentElement !== loc) $('locRight').before(badge);
  } else if (column && badge.parentElement !== column) {
    column.append(badge);
  }
  const line = $('studyRetry');
  if (!line) return;
  readerRowsAbove?.observe(line);
  const top = readerTopBar();
  if (shown && top) {
    if (line.previousElementSibling !== top) top.after(line);
  } else if (line.nextElementSibling !== $('recentCard')) {
    $('recentCard').before(line);
  }
}

// ---- Start ----------------------------------------------------------------------------------------

function readerBarsStart() {
  const reader = $('visualOverlay');
  for (const part of [readerTopBar(), $('sessionMap'), $('layoutHint')]) if (part) readerRowsAbove?.observe(part);
  if (typeof ResizeObserver === 'function') {
    const sizes = new ResizeObserver(() => fitReaderBars());
    for (const bar of [readerTopBar(), readerControlRow()]) if (bar) sizes.observe(bar);
  }
  const contents = new MutationObserver(() => fitReaderBars());
  for (const bar of [readerTopBar(), readerControlRow()]) {
    if (bar) contents.observe(bar, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ['class', 'style'] });
  }
  new MutationObserver(() => {
    placeReaderStatus();
    readerTopApplied = null;
    fitReaderBars();
  }).observe(reader, { attributes: true, attributeFilter: ['class'] });
  placeReaderStatus();
  // A long title ends in an ellipsis in the top bar: the whole title is its tooltip, whoever wrote it.
  const title = $('bookTitle');
  const nameWhole = () => setAttr(title, 'title', title.textContent.trim());
  new MutationObserver(nameWhole).observe(title, { childList: true, characterData: true, subtree: true });
  nameWhole();
}

readerBarsStart();
