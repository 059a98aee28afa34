// Screens as a learner meets them with a book whose title is long, each brought about by the page's
// own functions and read back as findings: a control outside the window or under something else, a
// box wider than its card, pages squeezed under what lies below them, a note squeezed into a narrow
// column, a toast over a control. Every screen function runs in the page and stands alone (the
// window's page gets it as text); each leaves the page as it found it, so one page visits them all.
import { callIn, readerInState } from './reader-layout.mjs';

import { fitSizes } from './fit.mjs';

export { fitSizes };

export const longTitle = 'The Complete Illustrated Guide to Cellular Biology, Plant Physiology, Photosynthesis and the Chemistry of Living Organisms, Volume 2';

// Book 7 (with the long title) and book 8 in the library, the library shown. Runs in the page.
export function longTitleLibrary(title) {
  runtimeReady = true;
  hideEl(document.getElementById('visualOverlay'));
  visualOpen = false;
  showWorkspace();
  showLibraryTab(false);
  showLibraryRows([
    { id: 7, title, category: 'Biology', mode: 'plain', page_count: 8, imported_at: '2026-02-01 10:00:00', source_sha256: 'ab'.repeat(32), overview: '' },
    { id: 8, title: 'Cells', category: 'Biology', mode: 'plain', page_count: 8, imported_at: '2026-02-01 10:00:00', source_sha256: 'cd'.repeat(32), overview: '' },
  ]);
  renderLibraryBooks();
  document.getElementById('toast').classList.remove('show');
}

// The study plan of book 7: its content within its card, Close inside the window and reached there.
export async function studyPlanScreen() {
  const found = [];
  await openStudyPlanModal(findBook(7));
  const card = document.getElementById('spForm');
  const close = document.getElementById('spClose').getBoundingClientRect();
  const select = document.getElementById('spBookSelect').getBoundingClientRect();
  const box = card.getBoundingClientRect();
  if (close.left < 0 || close.right > innerWidth) found.push(`spClose lies outside the window (${Math.round(close.left)}–${Math.round(close.right)})`);
  const hit = document.elementFromPoint(Math.min(innerWidth - 1, close.left + close.width / 2), close.top + close.height / 2);
  if (!document.getElementById('spClose').contains(hit)) found.push('spClose is not reached at its centre');
  if (card.scrollWidth > card.clientWidth + 1) found.push(`spForm scrolls sideways (${card.scrollWidth} in ${card.clientWidth})`);
  if (select.right > box.right + 0.5) found.push(`spBookSelect runs past its card (${Math.round(select.width)} px wide)`);
  closePlanDialog();
  return found;
}

// The two-page book with captions on and the transcript open, after questions and an answer: its
// pages at least 200 px high, the control row inside the window.
export async function bookUnderCaptionsScreen() {
  const found = [];
  const frames = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  const record = notesLoad(7);
  const kept = record.transcript;
  record.transcript = [];
  for (let i = 0; i < 6; i++) {
    pushTranscript(record, { k: 'n', key: `fit-n${i}`, page: 1, si: i, text: `Narrated line ${i} about chloroplasts and the light they capture.`, at: Date.now() });
    pushTranscript(record, { k: 'q', key: `fit-q${i}`, page: 1, text: 'What do chloroplasts capture?', at: Date.now() });
    pushTranscript(record, { k: 'a', key: `fit-a${i}`, page: 1, text: 'Light energy, stored in sugar.', at: Date.now() });
  }
  const fold = document.getElementById('transcriptFold');
  fold.open = true;
  renderTranscript();
  // The bottom is measured a frame after it changes, and the book laid out again a frame later.
  for (let i = 0; i < 3; i++) await frames();
  const stage = document.querySelector('#visualOverlay > .reader-stage').getBoundingClientRect();
  const row = document.querySelector('#visualOverlay .controls').getBoundingClientRect();
  if (stage.height < 199.5) found.push(`the pages are ${Math.round(stage.height)} px high`);
  if (row.bottom > innerHeight + 0.5) found.push(`the control row runs below the window (${Math.round(row.bottom)})`);
  // The notes page's tabs and the layout hint keep to one row, and the answer reads from its start.
  const rows = (bar) => {
    const tops = [];
    for (const part of bar.children) {
      const r = part.getBoundingClientRect();
      if (r.height > 0 && !tops.some((t) => Math.abs(t - (r.top + r.bottom) / 2) < 6)) tops.push((r.top + r.bottom) / 2);
    }
    return tops.length;
  };
  const lines = (node) => {
    const range = document.createRange();
    range.selectNodeContents(node);
    return new Set([...range.getClientRects()].filter((r) => r.width > 1).map((r) => Math.round(r.top))).size;
  };
  const tabs = document.querySelector('#mapPane .map-tabs');
  if (rows(tabs) > 1) found.push(`the notes page's tabs take ${rows(tabs)} rows`);
  const hint = document.getElementById('layoutHint');
  if (hint.getClientRects().length && (rows(hint) > 1 || lines(hint.firstElementChild) > 1)) found.push('the layout hint takes more than one line');
  const log = document.getElementById('answerLog');
  const first = document.createRange();
  first.selectNodeContents(log.firstElementChild.firstChild);
  const line = first.getClientRects()[0];
  const view = log.getBoundingClientRect();
  if (!line || line.top < view.top - 1 || line.bottom > view.top + log.clientHeight + 1) found.push('the answer\'s first line is scrolled out of its strip');
  record.transcript = kept;
  fold.open = false;
  setCc(false);
  return found;
}

// The reading settings hold volume and speed, reached there, whether or not the control row shows
// its own; both move the row's controls.
export function volumeHomeScreen() {
  const found = [];
  const $ = (id) => document.getElementById(id);
  const rowHides = !$('readerVolume').getClientRects().length;
  readPopOpen();
  for (const id of ['rpVolume', 'rpSpeed']) {
    const node = $(id);
    const r = node?.getBoundingClientRect();
    if (!r || r.width < 1) {
      found.push(`the reading settings have no ${id}${rowHides ? ' while the control row hides its own' : ''}`);
      continue;
    }
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (r.bottom > innerHeight || !node.contains(hit)) found.push(`${id} is not reached in the reading settings`);
  }
  if ($('rpVolume')) {
    $('rpVolume').value = '40';
    $('rpVolume').dispatchEvent(new Event('input', { bubbles: true }));
    if ($('readerVolume').value !== '40') found.push(`rpVolume left readerVolume at ${$('readerVolume').value}`);
    $('rpSpeed').value = '1.25';
    $('rpSpeed').dispatchEvent(new Event('change', { bubbles: true }));
    if ($('readerSpeed').value !== '1.25') found.push(`rpSpeed left readerSpeed at ${$('readerSpeed').value}`);
    applyVolume(100);
    applySpeed(1);
  }
  readPopClose();
  $('toast').classList.remove('show');
  return found;
}

// The reading settings open over the reader whose notes pane holds more than it shows (a long last
// answer in it): no box under them scrolls, since the window's engine draws a scroller's overlay
// scrollbar over whatever lies above it.
export function readingSettingsOverPanesScreen() {
  const found = [];
  const $ = (id) => document.getElementById(id);
  showEl($('visualQuestionCard'));
  $('visualQuestion').textContent = 'Why do chloroplasts capture light energy, and how is it stored in sugar?';
  $('visualAnswer').textContent = 'Chloroplasts capture light energy and store it in sugar. '.repeat(24);
  const pane = $('mapPane');
  if (pane.scrollHeight <= pane.clientHeight) found.push(`the notes pane holds no more than it shows (${pane.scrollHeight} in ${pane.clientHeight})`);
  readPopOpen();
  const pop = $('readPop').getBoundingClientRect();
  for (const node of $('visualOverlay').querySelectorAll('*')) {
    if ($('readPop').contains(node) || node.scrollHeight <= node.clientHeight + 1) continue;
    if (!['auto', 'scroll'].includes(getComputedStyle(node).overflowY)) continue;
    const r = node.getBoundingClientRect();
    if (r.left < pop.right && pop.left < r.right && r.top < pop.bottom && pop.top < r.bottom) found.push(`${node.id || node.className} scrolls under the reading settings`);
  }
  readPopClose();
  hideEl($('visualQuestionCard'));
  return found;
}

// The notes panel of the two-page book with a long last question above its bodies: a tab click shows
// its body under the tab bar, from the pane's top and after the pane followed the spoken note down.
export function notesTabsScreen() {
  const found = [];
  const $ = (id) => document.getElementById(id);
  const pane = $('mapPane');
  const tabs = pane.querySelector('.map-tabs');
  showEl($('visualQuestionCard'));
  $('visualQuestion').textContent = 'Why do chloroplasts capture light energy, and how is it stored in sugar?';
  $('visualAnswer').textContent = 'Chloroplasts capture light energy and store it in sugar. '.repeat(12);
  $('visualSection').textContent = 'Chapter 1: Plant Cells and Tissues';
  const seen = (what) => {
    const p = pane.getBoundingClientRect();
    const t = tabs.getBoundingClientRect();
    if (t.top < p.top - 0.5 || t.bottom > p.bottom + 0.5) found.push(`${what}: the tab bar lies out of the pane's view (${Math.round(t.top)}–${Math.round(t.bottom)} in ${Math.round(p.top)}–${Math.round(p.bottom)})`);
    return { p, t };
  };
  for (const from of ['the top', 'the followed note']) {
    for (const name of ['maps', 'brief', 'notes']) {
      pane.querySelector('.map-tab[data-tab="notes"]').click();
      pane.scrollTop = from === 'the top' ? 0 : pane.scrollHeight;
      if (from !== 'the top') seen(`following the note, before ${name}`);
      pane.querySelector(`.map-tab[data-tab="${name}"]`).click();
      const { p, t } = seen(`after ${name} from ${from}`);
      const body = pane.querySelector(`.tab-body[data-body="${name}"]`).getBoundingClientRect();
      if (body.top > p.bottom - 24 || body.top < t.bottom - 0.5) found.push(`after ${name} from ${from}: its body begins at ${Math.round(body.top)}, out of the pane's view below the tab bar (${Math.round(t.bottom)}–${Math.round(p.bottom)})`);
    }
  }
  hideEl($('visualQuestionCard'));
  pane.querySelector('.map-tab[data-tab="notes"]').click();
  return found;
}

// The notes panel's filter row scrolled up under the tab bar a few pixels at a time, as the pane
// following the spoken note moves it: it goes under the bar a gap below the tabs, never showing cut
// flush against them as if it lay under them.
export function notesFilterUnderTabsScreen() {
  const found = [];
  const $ = (id) => document.getElementById(id);
  const pane = $('mapPane');
  pane.querySelector('.map-tab[data-tab="notes"]').click();
  // Lines enough below it that the pane scrolls the row all the way under the bar at any size.
  const filler = Array.from({ length: 60 }, (_, i) => Object.assign(document.createElement('p'), { className: 'test-filler', textContent: `Filler line ${i}` }));
  pane.append(...filler);
  const head = $('notesHead');
  const filter = head.querySelector('.notes-filter');
  pane.scrollTop = 0;
  const from = head.getBoundingClientRect().top - pane.getBoundingClientRect().top - 60;
  for (let top = Math.max(0, from); top < from + 120 && !found.length; top += 2) {
    pane.scrollTop = top;
    const tab = pane.querySelector('.map-tab').getBoundingClientRect();
    const f = filter.getBoundingClientRect();
    for (const dy of [1, 3, 5]) {
      const y = tab.bottom + dy;
      if (y <= f.top || y >= f.bottom) continue;
      const hit = document.elementFromPoint(f.left + 8, y);
      if (filter.contains(hit)) found.push(`the filter row shows ${dy} px below the tabs, cut against them (the pane at ${pane.scrollTop})`);
    }
  }
  for (const line of filler) line.remove();
  pane.scrollTop = 0;
  return found.slice(0, 1);
}

// The reader's top bar with the book and its chapter narrated to their end: the share reads whole.
export async function readerShareScreen() {
  const found = [];
  const frames = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  StudyNav.NAV.narrated.set(7, new Set(Array.from({ length: pageCountOf(7) || 3 }, (_, i) => i + 1)));
  await StudyNav.refreshProgress(7);
  await frames();
  fitReaderBars();
  await frames();
  const text = document.querySelector('#navBookPct .nav-pct-text');
  if (!text || !text.getClientRects().length) return ['no share in the top bar'];
  if (text.scrollWidth > text.clientWidth + 1) found.push(`"${text.textContent}" needs ${text.scrollWidth} px and gets ${text.clientWidth}`);
  const bar = text.closest('.reader-top');
  if (bar.scrollWidth > bar.clientWidth + 1) found.push(`the top bar needs ${bar.scrollWidth} px in ${bar.clientWidth}`);
  return found;
}

// Settings: every setting's note at least two fifths of its row wide, and every button's label on
// one line.
export function settingsNotesScreen() {
  const found = [];
  document.getElementById('settingsTab').click();
  for (const button of document.querySelectorAll('#settingsView button')) {
    const texts = document.createTreeWalker(button, NodeFilter.SHOW_TEXT);
    for (let text = texts.nextNode(); text; text = texts.nextNode()) {
      const range = document.createRange();
      range.selectNodeContents(text);
      if (new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size > 1) found.push(`"${button.textContent.trim()}" wraps its label`);
    }
  }
  for (const note of document.querySelectorAll('.setting-row .setting-note')) {
    const r = note.getBoundingClientRect();
    if (!note.textContent.trim() || r.width < 1) continue;
    const row = note.closest('.setting-row').getBoundingClientRect();
    if (r.width < row.width * 0.4) found.push(`"${note.textContent.trim().slice(0, 30)}…" is ${Math.round(r.width)} px wide in a ${Math.round(row.width)} px row`);
  }
  document.getElementById('libraryTab').click();
  return found;
}

// A toast `text` shown over the page as it is (null: the toast on show): the controls it lies over,
// by name; the reader's row and foot and the mini player count under a modal's backdrop too.
export function toastCovers(text) {
  const node = document.getElementById('toast');
  if (text === null) text = node.textContent;
  else toast(text);
  if (!node.classList.contains('show')) return [`"${text}" is not shown`];
  // Held out of sight until it has a place, it covers nothing.
  if (getComputedStyle(node).visibility === 'hidden') {
    node.classList.remove('show');
    return [];
  }
  const t = node.getBoundingClientRect();
  const found = [];
  // A long text is shortened to two lines rather than growing over the page.
  const style = getComputedStyle(node);
  const lines = Math.round((node.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom)) / parseFloat(style.lineHeight));
  if (lines > 2) found.push(`"${text.slice(0, 30)}…" takes ${lines} lines, ${Math.round(t.height)} px`);
  // Under a modal it lies over none of the modal's card.
  const modal = topModal();
  for (const card of modal ? (modal.tagName === 'DIALOG' ? [modal] : [...modal.children]) : []) {
    const r = card.getBoundingClientRect();
    if (r.width >= 1 && r.left < t.right && t.left < r.right && r.top < t.bottom && t.top < r.bottom) found.push(`"${text.slice(0, 30)}…" lies over the card of ${modal.id || modal.className}`);
  }
  // A control's centre scrolled out of the view of a box around it is not shown (the backdrop around
  // that box answers for it there).
  const scrolledAway = (control, x, y) => {
    for (let at = control.parentElement; at && at !== document.body && getComputedStyle(control).position !== 'fixed'; at = at.parentElement) {
      const cs = getComputedStyle(at);
      const b = at.getBoundingClientRect();
      if ((cs.overflowX !== 'visible' || cs.overflowY !== 'visible') && (x < b.left || x > b.right || y < b.top || y > b.bottom)) return true;
      if (cs.position === 'fixed') break;
    }
    return false;
  };
  for (const control of document.querySelectorAll('button, input, select, .loc > span, .mini-player')) {
    const r = control.getBoundingClientRect();
    if (r.width < 1 || r.height < 1) continue;
    if (scrolledAway(control, r.left + r.width / 2, r.top + r.height / 2)) continue;
    const hit = document.elementFromPoint(Math.min(innerWidth - 1, r.left + r.width / 2), Math.min(innerHeight - 1, r.top + r.height / 2));
    const dimmed = hit && modal && modal.tagName !== 'DIALOG' && hit === modal && control.closest('#visualOverlay > .reader-bottom, .mini-player');
    if (!hit || !(control.contains(hit) || hit.contains(control) || dimmed)) continue;
    if (r.left < t.right && t.left < r.right && r.top < t.bottom && t.top < r.bottom) found.push(`"${text}" covers ${control.id || control.className || control.tagName}${dimmed ? ' under the backdrop' : ''}`);
  }
  node.classList.remove('show');
  return found;
}

// Watches the toast on show frame by frame, as a learner's eye would while layers come and go: after
// each frame is laid out, the controls it lies over (as `toastCovers` counts them) are kept by name under
// `window.__toastSeen`. `toastWatchEnd` stops it, once the page's animations have ended, and answers
// the names. Run in the page.
export function toastWatch() {
  const seen = new Set();
  window.__toastSeen = seen;
  const node = document.getElementById('toast');
  // A size the page has not yet had its resize event for is no frame it draws (reading a box there
  // lays the page out before its own handlers ran).
  let sized = [innerWidth, innerHeight];
  addEventListener('resize', () => {
    sized = [innerWidth, innerHeight];
  });
  const look = () => {
    if (window.__toastSeen !== seen) return;
    if (node.classList.contains('show') && getComputedStyle(node).visibility !== 'hidden' && innerWidth === sized[0] && innerHeight === sized[1]) {
      const t = node.getBoundingClientRect();
      const modal = topModal();
      for (const control of document.querySelectorAll('button, input, select, .loc > span, .mini-player')) {
        const r = control.getBoundingClientRect();
        if (r.width < 1 || r.height < 1 || !(r.left < t.right && t.left < r.right && r.top < t.bottom && t.top < r.bottom)) continue;
        // Any spot of it that answers for it: a bar partly under another still shows there.
        const spots = [[0.5, 0.5], [0.1, 0.1], [0.9, 0.1], [0.1, 0.9], [0.9, 0.9]].map(([fx, fy]) => [r.left + r.width * fx, r.top + r.height * fy])
          .filter(([x, y]) => x >= 0 && y >= 0 && x < innerWidth && y < innerHeight && x > t.left && x < t.right && y > t.top && y < t.bottom);
        for (const [x, y] of spots) {
          node.style.visibility = 'hidden';
          const hit = document.elementFromPoint(x, y);
          node.style.visibility = '';
          const dimmed = hit && modal && modal.tagName !== 'DIALOG' && hit === modal && control.closest('#visualOverlay > .reader-bottom, .mini-player');
          if (hit && (control.contains(hit) || hit.contains(control) || dimmed)) {
            seen.add(`"${node.textContent.slice(0, 40)}" over ${control.id || control.getAttribute('aria-label') || control.textContent.trim().slice(0, 30) || control.className}`);
            break;
          }
        }
      }
    }
    requestAnimationFrame(() => setTimeout(look));
  };
  requestAnimationFrame(() => setTimeout(look));
  return true;
}
export async function toastWatchEnd() {
  const ending = document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity);
  await Promise.all(ending.map((a) => a.finished.catch(() => null)));
  await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  const seen = [...(window.__toastSeen || [])];
  window.__toastSeen = null;
  return seen;
}

// The library of `libraryToScroll` scrolled half way, its book narrating under the mini player, an
// undo bar and the mini player's tip on show, held there. Runs in the page.
export function libraryUnderTip() {
  showEvent({ State: 'Narrating' });
  updatePlayerUi();
  const column = document.querySelector('.main');
  column.scrollTop = (column.scrollHeight - column.clientHeight) / 2;
  undoToast('Book moved to History.', () => {});
  toast('Still playing. Tap the bar at the bottom to go back to the page.');
  clearTimeout(toastTimer);
  return true;
}

// The library drawn (`draw`), then the window made smaller step by step (`resize(width, height)` by
// the harness) under the tip of `libraryUnderTip`, the toast watched all the while: the controls it
// was seen over.
export async function resizedUnderTip(run, resize, draw) {
  const found = [];
  await draw();
  for (const [[w0, h0], [w1, h1]] of [[fitSizes[2], fitSizes[1]], [fitSizes[1], fitSizes[0]]]) {
    await resize(w0, h0);
    await run(callIn(libraryUnderTip));
    await run(callIn(toastWatch));
    await resize(w1, h1);
    found.push(...(await run(callIn(toastWatchEnd))).map((f) => `${w0}x${h0} to ${w1}x${h1}: ${f}`));
    await run("(document.getElementById('toast').classList.remove('show'), document.querySelector('.undo-bar')?.remove(), true)");
  }
  return found;
}

// A toast `text` over the modal on top whose card fills the window: the card is left at least three
// quarters of its height for the room it makes. Leaves the toast on show for `toastCovers`.
export async function toastBesideCard(text) {
  const modal = topModal();
  const card = modal.tagName === 'DIALOG' ? modal : modal.firstElementChild;
  const alone = card.getBoundingClientRect().height;
  toast(text);
  await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  const found = [];
  const shown = card.getBoundingClientRect().height;
  if (shown < alone * 0.75) found.push(`${modal.id || modal.className}'s card is squeezed from ${Math.round(alone)} to ${Math.round(shown)} px for "${text.slice(0, 30)}…"`);
  return found;
}

// The reader's chapter offer as the runtime brings it, its question told first; once the toast and
// the offer have come to rest, a frame later.
export async function exerciseOfferToast(question) {
  toast(question);
  showChapterExerciseOffer({ book: activeStudyBook, page: 2, next_page: 3 });
  const toastNode = document.getElementById('toast');
  await Promise.all(document.getAnimations().filter((a) => toastNode.contains(a.effect?.target)).map((a) => a.finished.catch(() => {})));
  await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  return true;
}

// A toast shown in the reader, which then closes onto the mini player while the book plays on; once
// the toast and the bar have come to rest, a frame later.
export async function readerClosedUnderToast(text) {
  toast(text);
  // Held on show for as long as the bar takes to come in.
  clearTimeout(toastTimer);
  closeVisual();
  updatePlayerUi();
  const moving = [document.getElementById('toast'), document.getElementById('miniPlayer')];
  await Promise.all(document.getAnimations().filter((a) => moving.some((n) => n.contains(a.effect?.target))).map((a) => a.finished.catch(() => {})));
  await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  return true;
}

// The mini player of book 7, narrating with the reader closed. Runs in the page.
export function miniPlayerShown() {
  activeStudyBook = 7;
  activeStudyMode = 'plain';
  currentBook = 7;
  hideEl(document.getElementById('visualOverlay'));
  visualOpen = false;
  showEvent({ State: 'Narrating' });
  updatePlayerUi();
  return !document.getElementById('miniPlayer').classList.contains('hidden');
}

// Each modal sheet and the open book over the mini player take the press aimed at its Play button,
// and the reader opened from the sidebar's "Now studying" hides it at once.
export function miniUnderSheetsScreen() {
  const found = [];
  const play = document.getElementById('miniPlay').getBoundingClientRect();
  for (const id of ['updateOverlay', 'deleteProfileOverlay', 'detailOverlay']) {
    showEl(document.getElementById(id));
    const hit = document.elementFromPoint(play.left + play.width / 2, play.top + play.height / 2);
    if (document.getElementById('miniPlayer').contains(hit)) found.push(`miniPlay takes presses under #${id}`);
    hideEl(document.getElementById(id));
  }
  const now = document.getElementById('visualButton');
  setDisabled(now, false);
  showEl(now);
  now.click();
  const mini = document.getElementById('miniPlayer').getBoundingClientRect();
  const hit = mini.width > 0 && document.elementFromPoint(play.left + play.width / 2, play.top + play.height / 2);
  if (hit && document.getElementById('miniPlayer').contains(hit)) found.push('the mini player lies over the reader opened from "Now studying"');
  closeVisual();
  return found;
}

// The naming dialog of book 7: the card inside the window, scrolling to its buttons, and its cover
// showing the suggested title with whole labels. Leaves the dialog open for a toast over it.
export async function namingDialogScreen(title) {
  const found = [];
  const frames = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  askBookTitle(7, `/home/learner/${title}.pdf`);
  // The dialog opens once the book's first pages are read; a cover left from an earlier ask is not it.
  while (!titleAsk || !document.querySelector('#titleCover .cv-title')) await frames();
  await frames();
  const card = document.getElementById('titleForm');
  const box = card.getBoundingClientRect();
  if (box.top < -0.5 || box.bottom > innerHeight + 0.5) found.push(`titleForm runs out of the window (${Math.round(box.top)}–${Math.round(box.bottom)})`);
  // Its buttons are in view as it opens, the card scrolled or not.
  for (const top of [0, card.scrollHeight]) {
    card.scrollTop = top;
    for (const id of ['titleSkip', 'titleSave']) {
      const r = document.getElementById(id).getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      if (!document.getElementById(id).contains(hit) || r.bottom > Math.min(innerHeight, card.getBoundingClientRect().bottom) + 0.5) {
        found.push(`${id} (${Math.round(r.top)}–${Math.round(r.bottom)}) is out of view with the card at ${card.scrollTop}`);
      }
    }
  }
  card.scrollTop = 0;
  const cover = document.getElementById('titleCover');
  const shownTitle = cover.querySelector('.cv-title');
  const t = shownTitle.getBoundingClientRect();
  if (t.width < 20 || t.height < 8) found.push(`the cover's title is ${Math.round(t.width)} × ${Math.round(t.height)} px`);
  if (shownTitle.textContent !== titleAsk?.suggestion) found.push(`the cover shows "${shownTitle.textContent}"`);
  for (const label of cover.querySelectorAll('.cv-cat, .cv-foot')) {
    if (label.scrollWidth > label.clientWidth + 1) found.push(`the cover's label "${label.textContent}" is cut (${label.scrollWidth} in ${label.clientWidth})`);
  }
  return found;
}

// Each control of the card `card` that the focus goes to is brought out from under the buttons kept
// at the card's foot (`foot`), as Tab brings it: seen at its middle.
export async function focusSeenWhole({ card, foot }) {
  const found = [];
  const frames = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  const box = document.querySelector(card);
  for (const control of box.querySelectorAll('input, select, button:not(:disabled)')) {
    if (!control.getClientRects().length || control.closest(foot)) continue;
    control.focus();
    await frames();
    const r = control.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    // A list is named by its label, not by all its options.
    const name = control.getAttribute('aria-label') || (control.tagName !== 'SELECT' && control.textContent.trim()) || control.name || control.id;
    if (!control.contains(hit)) found.push(`focused "${name}" lies under ${hit?.className || hit?.tagName}`);
  }
  document.activeElement?.blur();
  box.scrollTop = 0;
  return found;
}

// Every screen at the window's size as findings named by the screen; `run` runs a script in the page
// (the browser's page or the window's) and answers its value.
export async function screensFit(run, width, height) {
  const found = [];
  const at = (screen, list) => found.push(...(list?.failed ? [list.failed] : list).map((f) => `${width}x${height} ${screen}: ${f}`));
  await run(callIn(longTitleLibrary, longTitle));
  at('study plan', await run(callIn(studyPlanScreen)));
  await run(callIn(readerInState, { layout: 'book', state: 'Answering', captions: true, answer: 'Chloroplasts capture light energy and store it in sugar. '.repeat(6) }));
  at('two-page book with captions and transcript', await run(callIn(bookUnderCaptionsScreen)));
  await run(callIn(readerInState, { layout: 'book', state: 'Narrating' }));
  at('reader', await run(callIn(toastCovers, 'That chapter is complete. Next, Energy.')));
  // The style sheet opening and closing under a toast: at no frame over the sheet's choices.
  const held = (text) => `(toast(${JSON.stringify(text)}), clearTimeout(toastTimer), true)`;
  await run(held('Saved as “Plant Life”.'));
  await run(callIn(toastWatch));
  await run("(document.getElementById('readerModeChip').click(), true)");
  at('style sheet opening under a toast', await run(callIn(toastWatchEnd)));
  await run(callIn(toastWatch));
  await run('(hideSheet(), true)');
  at('style sheet closing under a toast', await run(callIn(toastWatchEnd)));
  await run("(document.getElementById('toast').classList.remove('show'), true)");
  await run(callIn(exerciseOfferToast, 'Would you like to practise the chapter exercises, or skip them?'));
  at('reader under the chapter offer', await run(callIn(toastCovers, null)));
  await run("(document.getElementById('chapterExerciseOffer').remove(), true)");
  at('reader\'s share', await run(callIn(readerShareScreen)));
  at('reading settings', await run(callIn(volumeHomeScreen)));
  at('reading settings over the notes pane', await run(callIn(readingSettingsOverPanesScreen)));
  at('notes panel', await run(callIn(notesTabsScreen)));
  at('notes panel scrolled under its tabs', await run(callIn(notesFilterUnderTabsScreen)));
  await run(callIn(readerClosedUnderToast, 'That chapter is complete. Next, Energy.'));
  at('reader closed onto the mini player', await run(callIn(toastCovers, null)));
  await run("(showEvent({ State: 'Idle' }), updatePlayerUi(), true)");
  await run(callIn(longTitleLibrary, longTitle));
  at('settings', await run(callIn(settingsNotesScreen)));
  await run(callIn(miniPlayerShown));
  at('mini player', await run(callIn(toastCovers, 'Still playing. Tap the bar at the bottom to go back to the page.')));
  at('naming dialog over the mini player', await run(callIn(namingDialogScreen, longTitle)));
  at('naming dialog over the mini player', await run(callIn(focusSeenWhole, { card: '#titleForm', foot: '.modal-actions' })));
  for (const text of [`Imported “${longTitle}”.`, 'The brief narration has finished. You can still browse the original pages.']) {
    at('naming dialog over the mini player', await run(callIn(toastBesideCard, text)));
    at('naming dialog over the mini player', await run(callIn(toastCovers, null)));
  }
  await run('finishTitle(null)');
  at('mini player under sheets', await run(callIn(miniUnderSheetsScreen)));
  // The narration ending under its toast, the mini player going away.
  await run(callIn(miniPlayerShown));
  await run(held('The brief narration has finished. You can still browse the original pages.'));
  await run(callIn(toastWatch));
  await run("(activeStudyBook = null, showEvent({ State: 'Idle' }), updatePlayerUi(), true)");
  at('mini player going away under a toast', await run(callIn(toastWatchEnd)));
  await run("(document.getElementById('toast').classList.remove('show'), true)");
  at('naming dialog', await run(callIn(namingDialogScreen, longTitle)));
  at('naming dialog', await run(callIn(toastCovers, 'Imported “Cells”.')));
  at('naming dialog', await run(callIn(toastCovers, `Saved as “${longTitle}”.`)));
  await run('finishTitle(null)');
  return found;
}
