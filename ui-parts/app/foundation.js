'use strict';
// The page's foundation: the bridge to the back end, the debug log, account-scoped storage, the
// shared page state, the status line, the toast and the preparation badge, the profile menu, the
// start of the study runtime with its polling, log-out and the deletion of the local data.

// The shell puts its bridge into the page before any script runs; without it nothing here works.
const bridgeInvoke = window.__BRINDLEMOOR__.core.invoke;

// A count with its word, singular for one: "1 page", "3 pages".
const plural = (n, one, many = `${one}s`) => `${n} ${Number(n) === 1 ? one : many}`;
// A range of pages: "p. 6" when it is one page, else "pp. 6–9".
const pageSpan = (a, b) => (Number(a) === Number(b) ? `p. ${a}` : `pp. ${a}–${b}`);
// A finished session's pages as its history line names them.
const sessionPages = (a, b) => (Number(a) === Number(b) ? `page ${a}` : `pages ${a}–${b}`);

// Calls a back-end command. Any answer but the runtime's tick may change what the page shows, so
// the next tick reacts in full (see the polling below).
function invoke(cmd, args) {
  const answer = bridgeInvoke(cmd, args);
  return cmd === 'runtime_tick' ? answer : answer.finally(markPageTouched);
}

// Subscribes to a named back-end event. A page without the event facility keeps working: the
// failure is only a console warning. Answers the unsubscribe function, or null.
async function listen(event, handler) {
  try {
    return await window.__BRINDLEMOOR__?.event?.listen(event, (e) => {
      markPageTouched();
      return handler(e);
    });
  } catch (err) {
    console.warn(`Could not listen to ${event}:`, err);
    return null;
  }
}

// Lines reach the back end one after another, so its log keeps the page's order.
let dbgChain = Promise.resolve();
function dbg(message) {
  const text = typeof message === 'string' ? message : String(message);
  console.log('[BOOT]', text);
  try {
    dbgChain = dbgChain.then(() => invoke('debug_log', { msg: text })).catch(() => {});
  } catch (err) {
    // The log never fails its caller.
  }
}

const stackOf = (err) => (err && err.stack) || String(err);
window.addEventListener('error', (e) => dbg(`WINDOW_ERROR: ${e.error && e.error.stack ? e.error.stack : e.message}`));
window.addEventListener('unhandledrejection', (e) => dbg(`UNHANDLED_REJECTION: ${stackOf(e.reason)}`));
dbg('app.js loaded');

// A rejection of the bridge carries the command's error text; anything else is shown as text too.
function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

const isMacDesktop = /Macintosh|Mac OS X/.test(navigator.userAgent);
const isWindowsDesktop = /Windows/.test(navigator.userAgent);
// The program's own window on an X11 desktop, where the back end's keyboard hook holds the hold key
// back from the page while it may be used to ask (the window says so; a browser never does).
const isX11Desktop = window.__BRINDLEMOOR_X11__ === true;

const $ = (id) => document.getElementById(id);
// An element's text, written only when it differs: the runtime reports its state on every tick, and
// a text node replaced by the same words still makes the page lay itself out and paint again.
function setText(el, text) {
  const value = String(text ?? '');
  if (el && el.textContent !== value) el.textContent = value;
}

// The same for an attribute, and for a control's disabled state: setting either to the value it
// already has still counts as a change to the page.
// The titles a press put away until the pointer leaves (below): node -> { title, watch }.
const quietTitles = new Map();
function setAttr(el, name, value) {
  const text = String(value ?? '');
  // A title put away is given back as set meanwhile, not written and taken off again on every paint.
  const quiet = name === 'title' ? quietTitles.get(el) : null;
  if (quiet) quiet.title = text;
  else if (el && el.getAttribute(name) !== text) el.setAttribute(name, text);
}
function setDisabled(el, disabled) {
  if (el && el.disabled !== Boolean(disabled)) el.disabled = Boolean(disabled);
}

// Sets several classes of one element in one change to the page, and in none when each is already
// as asked; a class newly set goes after the others, as with classList.
function toggleClasses(el, wanted) {
  if (!el) return;
  const names = new Set(el.classList);
  for (const [name, on] of Object.entries(wanted)) {
    if (on) names.add(name);
    else names.delete(name);
  }
  const next = [...names].join(' ');
  if (next !== [...el.classList].join(' ')) el.setAttribute('class', next);
}

// A block drawn whole (its children replaced at once) is drawn again only when `key`, a cheap
// summary of what it shows, differs from the one it was drawn with, or when something else has
// since replaced its children.
const drawnBlocks = new WeakMap();
function drawnAs(host, key) {
  const drawn = drawnBlocks.get(host);
  return Boolean(drawn) && drawn.key === key && drawn.first === host.firstChild && drawn.last === host.lastChild &&
    drawn.count === host.childNodes.length;
}
function noteDrawn(host, key) {
  drawnBlocks.set(host, { key, first: host.firstChild, last: host.lastChild, count: host.childNodes.length });
}

function showEl(el, shown = true) {
  if (el) el.classList.toggle('hidden', !shown);
}
const hideEl = (el) => showEl(el, false);
const isShown = (el) => Boolean(el) && !el.classList.contains('hidden');

// ---- What is kept by book ----------------------------------------------------------------------

const bookKey = (bookId) => (bookId === null || bookId === undefined || bookId === '' ? null : String(bookId));

// A book's outline as the back end gave it, or none while it has not arrived.
function sectionsOfBook(bookId) {
  const key = bookKey(bookId);
  return (key !== null && bookSections.get(key)) || [];
}
function keepBookSections(bookId, sections) {
  const key = bookKey(bookId);
  const list = Array.isArray(sections) ? sections.filter((section) => section && typeof section === 'object') : [];
  if (key !== null) bookSections.set(key, list);
  return list;
}
// The outline of the book the reader shows: the one being studied, else the one chosen.
const studySections = () => sectionsOfBook(activeStudyBook ?? currentBook);

// What a book's pages are called: a text book has pages, not PDF pages. A book whose format is not
// known yet reads as a PDF, as most books are. `inSentence` gives the word as it reads after the
// first word of a sentence.
const isPdfBook = (bookId) => (bookFormats.get(bookKey(bookId)) ?? 'pdf') === 'pdf';
const pageNoun = (bookId, plural = false, inSentence = false) =>
  `${isPdfBook(bookId) ? 'PDF page' : inSentence ? 'page' : 'Page'}${plural ? 's' : ''}`;
// Learns the source format of each library row that names one.
function keepBookFormats(rows) {
  for (const row of Array.isArray(rows) ? rows : []) {
    const key = bookKey(row?.id);
    if (key !== null && typeof row.format === 'string' && row.format) bookFormats.set(key, row.format);
  }
}

// The book the page last drew for the one being studied. What the page shows of that book and does
// not keep by its id (the caption strip, a sticky note being written, the notes page) is put away
// or drawn again when another book is studied: each part that shows such a thing adds its step to
// `studiedBookTurns`, called with the book left and the book taken up.
let followedBook = null;
const studiedBookTurns = [];
function followStudiedBook() {
  if (bookKey(followedBook) === bookKey(activeStudyBook)) return;
  const away = followedBook;
  followedBook = activeStudyBook;
  for (const turn of studiedBookTurns) {
    try {
      turn(away, activeStudyBook);
    } catch (err) {
      console.warn('Could not follow the studied book:', err);
    }
  }
}

// The question last asked in a book and its answer: the question card's texts are those of the
// book being studied, and are put away with their book when another one is studied.
studiedBookTurns.push((away, next) => {
  if (bookKey(away) !== null) bookQuestions.set(bookKey(away), { question: visualQuestionText, answer: visualAnswerText });
  const kept = bookQuestions.get(bookKey(next)) || { question: '', answer: '' };
  visualQuestionText = kept.question;
  visualAnswerText = kept.answer;
  visualQuestionFocus = false;
});

// ---- Modals ----------------------------------------------------------------------------------
// Whatever is open as a modal takes the keys and the presses: nothing behind it acts. A modal is a
// dialog element shown as modal, an element marked aria-modal, or one of the sheets; the topmost is
// the browser's own top layer first, then the highest stacking, then the later in the page.
const modalSheets = ['modeOverlay', 'sectionOverlay'];
// Small layers that float over any modal and stay usable: menus and forms, toasts, tips.
const floatingLayers = '.shelf-pop, .toast, .undo-bar, .float-tip';

function isTopLayerDialog(node) {
  try {
    return node.tagName === 'DIALOG' && node.matches(':modal');
  } catch (err) {
    return node.tagName === 'DIALOG' && node.open;
  }
}

function openModals() {
  const candidates = new Set(document.querySelectorAll('dialog[open], [aria-modal="true"]'));
  for (const id of modalSheets) if ($(id)) candidates.add($(id));
  // The open book on its way out (fading into the reader, or back to its shelf) and the style sheet
  // sliding away once answered no longer hold the page: the reader they hand over to takes presses
  // and the focus at once.
  const leaving = (node) => node.dataset.phase === 'leaving' || node.dataset.phase === 'closing';
  const open = [...candidates].filter((node) => node.isConnected && !node.classList.contains('hidden') && !leaving(node)
    && (node.tagName !== 'DIALOG' || isTopLayerDialog(node)) && node.getClientRects().length > 0);
  const rank = (node) => [isTopLayerDialog(node) ? 1 : 0, Number.parseInt(getComputedStyle(node).zIndex, 10) || 0];
  return open.map((node) => ({ node, rank: rank(node) })).sort((a, b) => {
    if (a.rank[0] !== b.rank[0]) return a.rank[0] - b.rank[0];
    if (a.rank[1] !== b.rank[1]) return a.rank[1] - b.rank[1];
    return a.node.compareDocumentPosition(b.node) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1;
  }).map((entry) => entry.node);
}

// The modal on top, or null.
function topModal() {
  const open = openModals();
  return open.length ? open[open.length - 1] : null;
}

// The child of the page's body that holds `node`.
function bodyLayerOf(node) {
  let layer = node;
  while (layer && layer.parentElement !== document.body) layer = layer.parentElement;
  return layer;
}

// Whether `target` lies behind the topmost modal: not inside it, not in a floating layer, not in a
// pop-up added to the page after it (opened from it: a menu, a chooser), and not the page itself
// (where keys land after a press on a modal's plain text).
function behindTopModal(target, top = topModal()) {
  if (!top || !(target instanceof Node)) return false;
  if (top.contains(target)) return false;
  if (target === document || target === document.documentElement || target === document.body) return false;
  const node = target instanceof Element ? target : target.parentElement;
  if (!node || node.closest(floatingLayers)) return false;
  const layer = bodyLayerOf(node);
  const topLayer = bodyLayerOf(top);
  const later = layer && topLayer && layer !== topLayer && Boolean(topLayer.compareDocumentPosition(layer) & Node.DOCUMENT_POSITION_FOLLOWING);
  return !later || openModals().some((modal) => modal !== top && layer.contains(modal));
}

// The modal takes the focus itself, so that its own keys reach it and Tab starts inside it.
function focusModal(top) {
  if (!top || top.contains(document.activeElement)) return;
  if (!top.hasAttribute('tabindex')) top.setAttribute('tabindex', '-1');
  top.focus({ preventScroll: true });
}

// The control that opens a dialog gets the focus back when the dialog closes, if it is still there
// to take it: `focusOpener()` as the dialog opens, `giveFocusBack(node)` once it is closed.
function focusOpener() {
  const node = document.activeElement;
  return node instanceof HTMLElement && node !== document.body ? node : null;
}
// Answers whether the focus landed there: a control hidden, inert, covered by a modal or in the open
// book while it is not open (carried into the reader, fading out, going back to its shelf) takes none.
function giveFocusBack(node) {
  if (!node || !node.isConnected || !node.getClientRects().length || behindTopModal(node)) return false;
  if (node.closest('[data-phase]:not([data-phase="open"])')) return false;
  node.focus({ preventScroll: true });
  return document.activeElement === node;
}

// A control given the focus in a pane that scrolls is scrolled into the pane's view, as little as
// it takes, so that the learner sees where the keys now go.
function focusInView(node) {
  if (!node) return;
  node.focus({ preventScroll: true });
  if (document.activeElement !== node) return;
  ringIfByKey(node);
  // The notes pane brings it out from under its tab bar too.
  if ($('mapPane').contains(node)) mapPaneKeepInView(node);
  else node.scrollIntoView({ block: 'nearest', inline: 'nearest' });
}

// The focus goes on in the reader when what held it there is gone and no opener takes it back (a
// quiz or check closed, the style sheet put away): onto its live play control, else, and with
// `itself` (a chapter chosen in its contents, where the controls change as the book opens there),
// onto the reader itself, where its keys work and Tab goes on to its controls. Answers whether the
// focus landed there.
function focusReader({ itself = false } = {}) {
  const reader = $('visualOverlay');
  if (!isShown(reader)) return false;
  if (!itself && ['pauseButton', 'resumeButton'].some((id) => !$(id).disabled && giveFocusBack($(id)))) return true;
  if (!reader.hasAttribute('tabindex')) reader.setAttribute('tabindex', '-1');
  return giveFocusBack(reader);
}

// A modal opening takes the focus from what lies behind it: onto its first control, or, with
// `itself`, onto the modal (named by its label), where a key meant for the page must press nothing.
function focusIntoModal(modal, { itself = false } = {}) {
  if (!modal || modal.contains(document.activeElement)) return;
  const first = itself ? null : tabStops(modal)[0];
  if (first) first.focus({ preventScroll: true });
  else focusModal(modal);
}

// The learner's presses on what lies behind the topmost modal (a bar or the mini player drawn above
// its backdrop) go nowhere; the page's own clicks on its controls still reach them.
for (const type of ['pointerdown', 'pointerup', 'mousedown', 'mouseup', 'click', 'dblclick', 'auxclick', 'contextmenu']) {
  window.addEventListener(type, (event) => {
    if (!event.isTrusted || !behindTopModal(event.target)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
  }, true);
}

// A press on what takes no focus (a heading, a disabled button) would leave the focus on the page
// itself: inside a dialog it goes to the dialog, or to the modal that holds the press, where the
// dialog's keys work and Tab goes on among its controls.
window.addEventListener('pointerdown', (event) => {
  const target = event.target instanceof Element ? event.target : null;
  if (!target || event.button !== 0) return;
  const top = topModal();
  let holder = target.closest('dialog, [role="dialog"], [role="alertdialog"]');
  if (top && top.contains(target) && !(holder && top.contains(holder))) holder = top;
  if (holder instanceof HTMLElement && !holder.hasAttribute('tabindex')) holder.setAttribute('tabindex', '-1');
}, true);

// A key that arrives from outside the topmost modal (the focus left on the page, or on a control
// behind it) is the modal's: the modal takes the focus, and Escape goes to it as if pressed there.
window.addEventListener('keydown', (event) => {
  const top = topModal();
  if (!top || top.contains(event.target)) return;
  if (event.target instanceof Element && event.target.closest(floatingLayers)) return;
  focusModal(top);
  if (event.key !== 'Escape' || isTopLayerDialog(top)) return;
  event.preventDefault();
  event.stopImmediatePropagation();
  top.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', code: 'Escape', bubbles: true, cancelable: true }));
}, true);

// Whether `node` lies in the folded part of a closed <details>: WebKit still gives it boxes there,
// though it is not shown and takes no focus. A closed details' own summary is shown.
function inClosedDetails(node) {
  for (let box = node.parentElement?.closest('details:not([open])'); box; box = box.parentElement?.closest('details:not([open])')) {
    const summary = box.querySelector(':scope > summary');
    if (!summary || !summary.contains(node)) return true;
  }
  return false;
}

// The controls of `root` that Tab stops on, in order: shown, enabled, not inert, and one radio button
// per group (the checked one, or the first).
const tabbable = 'a[href], button, input, select, textarea, summary, iframe, [tabindex], [contenteditable="true"], audio[controls], video[controls]';
function tabStops(root) {
  const groups = new Map();
  const stops = [];
  for (const node of root.querySelectorAll(tabbable)) {
    if (node.tabIndex < 0 || node.disabled || node.closest('[inert]') || !node.getClientRects().length || inClosedDetails(node)) continue;
    if (getComputedStyle(node).visibility === 'hidden' || (node.type === 'hidden' && node.tagName === 'INPUT')) continue;
    if (node.type === 'radio' && node.name) {
      const key = node.name;
      const seen = groups.get(key);
      if (seen === undefined) {
        groups.set(key, stops.length);
        stops.push(node);
      } else if (node.checked) stops[seen] = node;
      continue;
    }
    stops.push(node);
  }
  return stops;
}

// Tab, with or without Shift. WebKitGTK names the key Shift+Tab sends (ISO_Left_Tab) "Unidentified";
// the key pressed is still the Tab key.
function isTabKey(event) {
  return event.key === 'Tab' || (event.key === 'Unidentified' && event.code === 'Tab');
}

// A popover that stays drawn until it is put away keeps Tab and Shift+Tab among its own controls,
// going round from its last to its first and back, so that no key acts on what lies behind it.
function keepTabInside(node) {
  node.addEventListener('keydown', (e) => {
    if (!isTabKey(e) || e.ctrlKey || e.altKey || e.metaKey || e.defaultPrevented) return;
    const stops = tabStops(node);
    if (!stops.length) return;
    e.preventDefault();
    const at = stops.indexOf(/** @type {HTMLElement} */ (document.activeElement));
    const next = at === -1
      ? (e.shiftKey ? stops[stops.length - 1] : stops[0])
      : stops[(at + (e.shiftKey ? -1 : 1) + stops.length) % stops.length];
    focusByKey(next);
  });
}

// Tab and Shift+Tab go round the topmost modal's own controls, both ways: from its last control to
// its first and back, and from the modal itself (focused as it opened) onto its first or last.
window.addEventListener('keydown', (event) => {
  if (!isTabKey(event) || event.ctrlKey || event.altKey || event.metaKey || event.defaultPrevented) return;
  const top = topModal();
  const active = document.activeElement;
  if (!top || (active && !top.contains(active) && active !== document.body && !behindTopModal(active, top))) return;
  const stops = tabStops(top);
  event.preventDefault();
  if (!stops.length) {
    focusModal(top);
    return;
  }
  let at = stops.findIndex((stop) => stop === active || (active?.type === 'radio' && stop.type === 'radio' && stop.name === active.name && top.contains(active)));
  if (at === -1 && top.contains(active) && active !== top) {
    // Focus on something Tab does not stop on: go on from where it sits among the stops.
    const after = stops.findIndex((stop) => Boolean(active.compareDocumentPosition(stop) & Node.DOCUMENT_POSITION_FOLLOWING));
    at = after === -1 ? stops.length : after;
    if (!event.shiftKey) at -= 1;
  }
  const next = at === -1
    ? (event.shiftKey ? stops[stops.length - 1] : stops[0])
    : stops[(at + (event.shiftKey ? -1 : 1) + stops.length) % stops.length];
  focusByKey(next);
}, true);

// Tab past the page's last control (or Shift+Tab before its first) would leave the page for the
// window, which has no control of its own: the focus would rest on nothing for a press. It goes
// round to the first (or last) control instead. With the focus on the page itself (its control
// hidden, or a press on plain text), Tab goes on from where the focus or the press last was.
let tabFrom = null;
document.addEventListener('focusin', (event) => {
  if (event.target instanceof Element && event.target !== document.body) tabFrom = event.target;
}, true);
window.addEventListener('pointerdown', (event) => {
  if (event.target instanceof Element) tabFrom = event.target;
}, true);
window.addEventListener('keydown', (event) => {
  if (!isTabKey(event) || event.ctrlKey || event.altKey || event.metaKey || event.defaultPrevented || topModal()) return;
  const active = document.activeElement;
  const onPage = !active || active === document.body || (active === tabHolder && tabFrom !== tabHolder);
  const from = onPage ? tabFrom : active;
  if (!(from instanceof Element) || !from.isConnected) return;
  const stops = tabStops(document.body);
  if (!stops.length) return;
  const ahead = event.shiftKey ? Node.DOCUMENT_POSITION_PRECEDING : Node.DOCUMENT_POSITION_FOLLOWING;
  const beyond = stops.filter((stop) => stop !== from && Boolean(from.compareDocumentPosition(stop) & ahead) && !(onPage && stop.contains(from)));
  // From a control, the window's own Tab goes on; from the page itself, or the region holding the
  // place of a control that let the focus go, it goes on here from that place.
  if (beyond.length && !onPage) return;
  event.preventDefault();
  if (beyond.length) focusByKey(event.shiftKey ? beyond[beyond.length - 1] : beyond[0]);
  else focusByKey(event.shiftKey ? stops[stops.length - 1] : stops[0]);
});

// A control that lets the focus go without being pressed (Space on a button, the pause key) hands
// it to the reader around it, whose keys go on working, and Tab goes on from the control: in
// WebKitGTK a focus left on the page's body goes to the window, whose Tab starts again at the top.
let tabHolder = null;
function letFocusGo(node) {
  node.blur();
  const region = node.closest('#visualOverlay');
  if (region && isShown(region)) {
    if (!region.hasAttribute('tabindex')) region.setAttribute('tabindex', '-1');
    region.focus({ preventScroll: true });
    tabHolder = document.activeElement === region ? region : null;
  }
  tabFrom = node;
}

// WebKit counts a focus that a script moves as keyboard focus only when the focus it left was so:
// after a press on a modal, the controls Tab reaches there would show no ring. The control Tab
// moved to is marked, and the stylesheet rings it as it rings keyboard focus, until the focus
// leaves it or the pointer presses.
function focusByKey(node) {
  node.focus();
  ringFocus(node);
}
function ringFocus(node) {
  if (document.activeElement !== node || node.matches(':focus-visible')) return;
  node.setAttribute('data-key-focus', '');
  node.addEventListener('blur', () => node.removeAttribute('data-key-focus'), { once: true });
}
window.addEventListener('pointerdown', () => {
  for (const node of document.querySelectorAll('[data-key-focus]')) node.removeAttribute('data-key-focus');
}, true);

// A focus the page moves on after a key press (a run started by Enter, the result a key led to)
// shows its ring, as Tab's does: the learner at the keyboard sees where the next key goes. After a
// pointer press it shows none.
let pressedByKey = false;
window.addEventListener('keydown', (event) => {
  if (!['Shift', 'Control', 'Alt', 'Meta'].includes(event.key)) pressedByKey = true;
}, true);
window.addEventListener('pointerdown', () => {
  pressedByKey = false;
}, true);
function ringIfByKey(node) {
  if (node && pressedByKey) ringFocus(node);
}

// Focus that moves behind the topmost modal (Tab past its last control) comes back to it, once the
// running script is done, so that a modal's own closing may focus its opener first.
document.addEventListener('focusin', (event) => {
  if (!behindTopModal(event.target)) return;
  queueMicrotask(() => {
    const top = topModal();
    if (top && behindTopModal(document.activeElement, top)) focusModal(top);
  });
}, true);

// The window draws a control's title as its own tooltip, from what lay under the pointer when the
// pointer last moved, and keeps it until it moves again over the page: a modal opening under a
// resting pointer stays covered by its opener's tooltip, and the tooltip takes the next press there.
// The web view looks again at what lies under the pointer once the element it last found there
// has left the layout, so that element leaves it for a moment as a modal comes up over it.
function lookUnderPointer() {
  const hovered = document.querySelectorAll(':hover');
  const inner = hovered[hovered.length - 1];
  if (!(inner instanceof HTMLElement || inner instanceof SVGElement)) return;
  const display = inner.style.getPropertyValue('display');
  const priority = inner.style.getPropertyPriority('display');
  inner.style.setProperty('display', 'none', 'important');
  void getComputedStyle(inner).display;
  if (display) inner.style.setProperty('display', display, priority);
  else inner.style.removeProperty('display');
}
{
  const candidate = `dialog, [aria-modal="true"], ${modalSheets.map((id) => `#${id}`).join(', ')}`;
  const concerns = (node) => node instanceof Element && (node.matches(candidate) || Boolean(node.querySelector(candidate)));
  let shownTop = null;
  new MutationObserver((records) => {
    if (!records.some((r) => (r.type === 'attributes' ? r.target.matches(candidate) : [...r.addedNodes].some(concerns)))) return;
    const top = topModal();
    const hovered = document.querySelectorAll(':hover');
    if (top && top !== shownTop && behindTopModal(hovered[hovered.length - 1], top)) lookUnderPointer();
    shownTop = top;
  }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['class', 'open', 'aria-modal'] });
}

// A press puts the titles under the pointer away until the pointer leaves them: the window would
// draw the pressed control's title again once the press changed it (a toggle's new title) or what
// lay under the pointer, over whatever the press opened or moved there, and keep it while the
// pointer rests. A title set meanwhile is the one given back.
function giveTitleBack(node) {
  const quiet = quietTitles.get(node);
  if (!quiet) return;
  quietTitles.delete(node);
  quiet.watch.disconnect();
  if (!node.hasAttribute('title')) node.setAttribute('title', quiet.title);
}
window.addEventListener('pointerdown', (event) => {
  if (!event.isTrusted) return;
  for (let node = event.target instanceof Element ? event.target : null; node; node = node.parentElement) {
    if (!node.hasAttribute('title') || quietTitles.has(node)) continue;
    const quiet = {
      title: node.getAttribute('title'),
      watch: new MutationObserver(() => {
        if (!node.hasAttribute('title')) return;
        quiet.title = node.getAttribute('title');
        node.removeAttribute('title');
      }),
    };
    quietTitles.set(node, quiet);
    node.removeAttribute('title');
    quiet.watch.observe(node, { attributes: true, attributeFilter: ['title'] });
  }
}, true);
// The pointer over something else, or out of the window.
document.addEventListener('pointerover', (event) => {
  for (const node of [...quietTitles.keys()]) {
    if (!(event.target instanceof Node && node.contains(event.target))) giveTitleBack(node);
  }
}, true);
document.documentElement.addEventListener('pointerleave', () => {
  for (const node of [...quietTitles.keys()]) giveTitleBack(node);
});

// ---- Local storage ---------------------------------------------------------------------------
// Quota and private-mode failures are swallowed: preferences are a comfort, never a reason to fail.
function readStored(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (err) {
    return null;
  }
}
function writeStored(key, value) {
  try {
    window.localStorage.setItem(key, String(value));
  } catch (err) {
    // swallowed
  }
}
function removeStored(key) {
  try {
    window.localStorage.removeItem(key);
  } catch (err) {
    // swallowed
  }
}

// The library whose data the page keeps: empty for the pre-account library, else "account." and the
// user id or "local". Set once per start of the runtime.
let activeLibraryScope = '';
function accountDataKey(key) {
  return activeLibraryScope ? `${activeLibraryScope}:${key}` : key;
}

// ---- Shared page state -----------------------------------------------------------------------
// config.js, loaded before this script, always sets it.
const QUILLSTEAD = window.QUILLSTEAD_CONFIG;
let runtimeReady = false;
let savedKeyPresent = false;
let currentState = 'Idle';
let currentBook = null;
let currentBookInfo = null;
let chosenMode = null;
let activeStudyBook = null;
let activeStudyMode = null;
let activePage = 0;
let activeSentence = '';
let activeSentenceIndex = null;
// The page of the book the sentence being spoken comes from, as the reader matched it to the pages'
// words: { book, lesson, index, page }. The runtime keeps and reports a lesson of several pages at
// its first page (activePage) with the sentence's index in the lesson; what shows the current page
// shows this one (spokenPage), while the place saved and sent stays the runtime's.
let spokenSource = null;
let activeBookPageCount = 0;
// What is derived from a book is kept by its id, and each view reads it by the id of the book it
// shows: an outline, a page count or a last question that arrives for one book never replaces
// another's. Keys are the ids as text (they arrive as numbers and as attribute text).
const bookSections = new Map();
const bookPageCounts = new Map();
const bookQuestions = new Map();
// Each book's saved place (its page) as the back end last gave it.
const bookPlaces = new Map();
// The page each book's saved place is shown at ({ key, from, page }, placePage in page-turns.js),
// and the sentences of each stored lesson script ("book:page:style" → count).
const placePages = new Map();
const lessonLengths = new Map();
// Each book's source format ("pdf", "txt"), once the back end has said it.
const bookFormats = new Map();
let recentBooksCache = [];
let hotkeyKeys = ['Alt'];
let rebinding = false;
// True while the settings capture a new pause key (settings.js); the hold key is then just a key.
let pauseCapturing = false;
let captureFirstVk = null;
let interviewSession = null;
let visualOpen = false;
let visualRevision = 0;
let visualTeachingRange = null;
let visualQuestionText = '';
let visualAnswerText = '';
let visualQuestionFocus = false;
let visualGeneratedBook = null;
let visualGeneratedLines = [];
let visualGeneratedActive = '';
let selectedHistoricalChartId = null;
let visualFollowing = true;
let visualProgrammaticScroll = false;
let visualScrollTimers = [];
let visualMatchedWords = new Set();
let visualFollowResumeTimer = null;
const metadataRefreshedBooks = new Set();
let pagePreparing = false;
let backgroundPrefetch = false;
let analysisStartedAt = 0;
let lastActivityPhase = '';
let sectionChooserReturnsToDetail = false;
let libraryVisibleLimit = 60;
let pollingTimer = null;
let toastTimer = null;
let toastAbout = null;

// The study styles the chooser offers; story styles are appended by the story books section.
const modeData = [
  {
    key: 'brief',
    label: 'Learn naturally · Recommended',
    desc: 'Understand new ideas step by step, in a friendly conversational lesson. Clear connections and helpful examples, with the essential facts kept intact.',
  },
  {
    key: 'detailed',
    label: 'Detailed · understand why',
    desc: 'Explore how and why ideas work, with mechanisms, worked steps, useful examples and important exceptions. Essential details without textbook repetition.',
  },
  {
    key: 'analogy',
    label: 'Story analogy · with breakdown',
    desc: 'Translates dense concepts into an intuitive story, followed by an exact factual breakdown.',
  },
  {
    key: 'revision',
    label: 'Revision · exam essentials',
    desc: 'Review definitions, rules, relationships, exceptions and useful examples for recall. No exam predictions; choose Quiz me to test yourself.',
  },
  { key: 'plain', label: 'Simple explanations', desc: 'Simple wording with technical terms explained.' },
  { key: 'quiz', label: 'Quiz me', desc: 'Answer questions one at a time and see your score.' },
];
const modeLabelOf = (key) => modeData.find((m) => m.key === key)?.label;

// ---- Toast, status line, preparation badge ---------------------------------------------------

// The back end's texts may still carry the program's old name.
const productName = (text) => String(text ?? '').replace(/Quillstead/g, 'Brindlemoor');

// One message at a time; a newer one replaces the text and restarts the timer. Set as text: it may
// come from the back end, a book or the model.
// `about`: the book whose study the toast is news of, or none for a toast about the program.
function toast(text, about = null) {
  const el = $('toast');
  el.textContent = productName(text);
  el.classList.add('show');
  toastAbout = about;
  placeToast();
  placeToastSoon();
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.remove('show'), 3800);
}

// A toast of one book's news goes when `gone(book)` says it no longer holds there (another book's
// page came in front, or its cause was answered).
function hideBookToast(gone) {
  if (toastAbout === null || !gone(toastAbout)) return;
  toastAbout = null;
  clearTimeout(toastTimer);
  $('toast').classList.remove('show');
}

// What a toast must leave uncovered: anything a learner presses or reads to find their place (the
// mini player is pressed anywhere on it, a box's label too).
const TOAST_KEEPS_CLEAR = 'button, input, select, textarea, summary, label, a[href], [role="button"], [role="tab"], .loc > span, .mini-player';

// The bars a learner goes back to the moment a modal closes: the reader's row and foot and the mini
// player are drawn under a modal's backdrop, so a toast keeps clear of them there too.
const TOAST_BARS = '#visualOverlay > .reader-bottom, .mini-player';

// The toast lies at the window's foot unless a control is there: then it moves up past each
// control it would lie over (the reader's row and foot, the mini player, a dialog's buttons); with
// no free place on the way up it is held out of sight (below). Only what is on top counts, not what
// a sheet covers, but for the bars under a modal's backdrop.
// Under a modal it keeps off the modal's card too, on the backdrop below or above it, where the
// window has room; a card as tall as the window lets it makes room for it at the window's foot above
// the bars there, else at its top (a modal that can: its card then ends short of the toast and
// scrolls the rest), but never so much that the card is left too short to use; else it lies clear of
// the card's controls.
// A modal's card may grow after it opens (the quiz's questions arriving): the toast follows it.
const toastCards = { nodes: [], watch: new ResizeObserver(() => placeToast()), roomy: null };
function followCards(nodes) {
  if (nodes.length === toastCards.nodes.length && nodes.every((n, i) => n === toastCards.nodes[i])) return;
  toastCards.watch.disconnect();
  toastCards.nodes = nodes;
  for (const card of nodes) toastCards.watch.observe(card);
}
// The room `modal` keeps free for the toast at the window's foot or top (`end` 'top'), in px (0:
// none); one modal at a time.
function toastRoom(modal, px, end = 'foot') {
  const names = ['--toast-room', '--toast-room-top'];
  if (toastCards.roomy && toastCards.roomy !== modal) for (const name of names) toastCards.roomy.style.removeProperty(name);
  toastCards.roomy = px > 0 ? modal : null;
  if (!modal) return;
  for (const name of names) modal.style.removeProperty(name);
  if (px > 0) modal.style.setProperty(end === 'top' ? names[1] : names[0], `${Math.ceil(px)}px`);
}
// A card made room for keeps at least this share of the height it has without it: below that its
// fields give way to the toast, which is the less useful of the two.
const TOAST_ROOM_KEEPS = 0.75;

// The part of `node`'s box that the boxes around it which clip it let show, or null (a box fixed to
// the window is clipped by none of those around it).
function shownPart(node) {
  let { left, top, right, bottom } = node.getBoundingClientRect();
  let fixed = getComputedStyle(node).position === 'fixed';
  for (let at = node.parentElement; at && at !== document.body && !fixed; at = at.parentElement) {
    const cs = getComputedStyle(at);
    fixed = cs.position === 'fixed';
    if (cs.overflowX === 'visible' && cs.overflowY === 'visible') continue;
    const r = at.getBoundingClientRect();
    left = Math.max(left, r.left);
    top = Math.max(top, r.top);
    right = Math.min(right, r.right);
    bottom = Math.min(bottom, r.bottom);
  }
  return right - left >= 1 && bottom - top >= 1 ? new DOMRect(left, top, right - left, bottom - top) : null;
}

// The stylesheet's distance of the toast from the window's foot, read while no place of ours
// overrides it: placed again every frame while layers move, the toast's style is written only when
// its place changes.
let toastFoot = null;
function placeToast() {
  const node = $('toast');
  const placeAt = (value) => {
    if (node.style.bottom !== value) node.style.bottom = value;
  };
  if (!node.style.bottom || toastFoot === null) {
    placeAt('');
    toastFoot = parseFloat(getComputedStyle(node).bottom) || 0;
  }
  watchToastLayers(node.classList.contains('show'));
  // (A class list written, even unchanged, counts as a change to the observers of the toast's class.)
  const held = (on) => {
    if (node.classList.contains('held') !== on) node.classList.toggle('held', on);
  };
  if (!node.classList.contains('show')) {
    placeAt('');
    held(false);
    followCards([]);
    toastRoom(null, 0);
    return;
  }
  const foot = toastFoot;
  const width = node.offsetWidth;
  const height = node.offsetHeight;
  const left = (window.innerWidth - width) / 2;
  const right = left + width;
  const gap = 8;
  const across = (r) => r.width >= 1 && r.height >= 1 && r.right > left && r.left < right && r.bottom > 0 && r.top < window.innerHeight;
  const modal = topModal();
  const cardNodes = modal ? (modal.tagName === 'DIALOG' ? [modal] : [...modal.children]) : [];
  // A point on the modal's backdrop: the modal itself answers there, outside its cards.
  const onBackdrop = (hit, x, y) => {
    if (!modal || hit !== modal) return false;
    if (modal.tagName !== 'DIALOG') return true;
    const r = modal.getBoundingClientRect();
    return x < r.left || x > r.right || y < r.top || y > r.bottom;
  };
  // The controls' boxes, and those of them in the bars.
  const controlBoxes = () => {
    const boxes = [];
    boxes.bars = [];
    for (const control of document.querySelectorAll(TOAST_KEEPS_CLEAR)) {
      if (!across(control.getBoundingClientRect())) continue;
      // What its box lets show of it: a control scrolled out of its box's view is not there to cover.
      const r = shownPart(control);
      if (!r || !across(r)) continue;
      // Its centre or a corner that answers for it: a bar partly under another (the undo bar over the
      // mini player) is still there around it.
      const bar = Boolean(control.closest(TOAST_BARS));
      const answers = ([fx, fy]) => {
        const x = Math.min(Math.max(r.left + r.width * fx, 0), window.innerWidth - 1);
        const y = Math.min(Math.max(r.top + r.height * fy, 0), window.innerHeight - 1);
        const hit = document.elementFromPoint(x, y);
        return Boolean(hit) && (control.contains(hit) || hit.contains(control) || (bar && onBackdrop(hit, x, y)));
      };
      if (![[0.5, 0.5], [0.1, 0.1], [0.9, 0.1], [0.1, 0.9], [0.9, 0.9]].some(answers)) continue;
      boxes.push(r);
      if (bar) boxes.bars.push(r);
    }
    return boxes;
  };
  // The lowest place clear of `boxes`, as the toast's distance from the window's foot; null if none.
  const clearOf = (boxes) => {
    let bottom = foot;
    for (;;) {
      const top = window.innerHeight - bottom - height;
      const under = boxes.filter((r) => r.top < window.innerHeight - bottom + gap && r.bottom > top - gap);
      if (!under.length) return bottom;
      bottom = window.innerHeight - Math.min(...under.map((r) => r.top)) + gap;
      if (bottom + height > window.innerHeight - gap) return null;
    }
  };
  followCards(cardNodes);
  const cards = () => cardNodes.map((c) => c.getBoundingClientRect()).filter(across);
  // Room the modal keeps for this toast already is kept while the toast fits it (the focus moving
  // inside the modal). Else each place is measured with the modal as it stands without room first;
  // its card keeps its scroll through that (a card at its foot would be pulled up while it is taller).
  const kept = cardNodes.map((c) => c.scrollTop);
  let controls = controlBoxes();
  let bottom = modal && toastCards.roomy === modal ? clearOf([...controls, ...cards()]) : null;
  if (bottom === null && toastCards.roomy) {
    toastRoom(modal, 0);
    controls = controlBoxes();
  }
  if (bottom === null && cardNodes.length) bottom = clearOf([...controls, ...cards()]);
  if (bottom === null && cardNodes.length) {
    // At the foot the room reaches up to where the toast lies clear of the bars (above the mini
    // player), which the card may cover before it makes room; at the top no bar lies.
    const bars = [...document.querySelectorAll(TOAST_BARS)].map((bar) => bar.getBoundingClientRect()).filter(across);
    const tallest = () => Math.max(0, ...cardNodes.map((c) => c.getBoundingClientRect().height));
    const alone = tallest();
    const ends = [['foot', (clearOf(bars) ?? foot) + height + gap], ['top', height + gap]];
    for (const [end, px] of ends) {
      toastRoom(modal, px, end);
      controls = controlBoxes();
      bottom = tallest() >= alone * TOAST_ROOM_KEEPS ? clearOf([...controls, ...cards()]) : null;
      if (bottom !== null) break;
    }
    if (bottom === null) {
      toastRoom(modal, 0);
      controls = controlBoxes();
    }
  }
  cardNodes.forEach((c, i) => {
    if (c.scrollTop !== kept[i]) c.scrollTop = kept[i];
  });
  bottom ??= clearOf(controls);
  // With no place clear of every control the toast is held out of sight (its text still told to
  // assistive technology) until the page about it changes and leaves it one.
  held(bottom === null);
  placeAt(bottom !== null && bottom !== foot ? `${Math.round(bottom)}px` : '');
}
window.addEventListener('resize', () => {
  placeToast();
  placeToastSoon();
});
// What lies under a toast on show changes as layers come and go (the reader closing onto the mini
// player, a modal opening or closing, a sheet sliding in): it finds its place again once they are
// laid out, and as they come to rest.
// While they move it finds its place each frame, so that at no frame it lies over what comes in.
let toastPlaceFrame = 0;
const layersMoving = () => document.getAnimations().some((a) => a.playState === 'running'
  && !(a.effect?.target instanceof Element && $('toast').contains(a.effect.target))
  && a.effect?.getComputedTiming().iterations !== Infinity);
function placeToastSoon() {
  if (toastPlaceFrame || !$('toast').classList.contains('show')) return;
  toastPlaceFrame = requestAnimationFrame(() => {
    toastPlaceFrame = 0;
    placeToast();
    if (layersMoving()) placeToastSoon();
  });
}
// The main boxes changing size (the window's size changed, and what the page lays out again after
// it, the shelves, the two-page book): the toast finds its place again before that frame is drawn.
const toastFrames = new ResizeObserver(() => {
  if ($('toast').classList.contains('show')) placeToast();
  placeToastSoon();
});
for (const id of ['workspace', 'visualOverlay', 'miniPlayer', 'recentCard']) if ($(id)) toastFrames.observe($(id));
// A box scrolled under the toast brings other controls there (and may leave room for a held one).
document.addEventListener('scroll', placeToastSoon, true);
const hiddenChanged = (record) => record.attributeName !== 'class'
  || (record.oldValue ?? '').split(/\s+/).includes('hidden') !== record.target.classList.contains('hidden');
const toastShown = new MutationObserver((records) => {
  if (records.some((r) => !$('toast').contains(r.target) && hiddenChanged(r))) placeToastSoon();
});
// A layer added to the page or taken out of it (a dialog of its own).
const toastLayers = new MutationObserver(placeToastSoon);
let watchingToastLayers = false;
function watchToastLayers(on) {
  if (on === watchingToastLayers) return;
  watchingToastLayers = on;
  toastShown.disconnect();
  toastLayers.disconnect();
  if (!on) return;
  toastShown.observe(document.body, { subtree: true, attributes: true, attributeOldValue: true, attributeFilter: ['class', 'hidden', 'open', 'data-phase'] });
  toastLayers.observe(document.body, { childList: true });
}
// A class taken away as its animation ends may cancel it instead (the mini player coming in).
for (const type of ['animationstart', 'animationend', 'animationcancel', 'transitionrun', 'transitionend', 'transitioncancel']) {
  document.addEventListener(type, (event) => {
    if (event.target instanceof Element && !$('toast').contains(event.target)) placeToastSoon();
  }, true);
}
// A modal opening or closing moves the focus: a toast on show finds its place again.
document.addEventListener('focusin', () => {
  if ($('toast').classList.contains('show')) placeToast();
});
// A toast gone gives back the room a modal kept for it.
new MutationObserver(() => {
  if (!$('toast').classList.contains('show')) placeToast();
}).observe($('toast'), { attributes: true, attributeFilter: ['class'] });

function setStatus(text, ready = false) {
  setText($('statusText'), productName(text));
  $('statusDot').classList.toggle('ready', Boolean(ready));
}

let activityDetailTimer = null;
function updateActivityBadge(phase, active) {
  const badge = $('activityProgress');
  if (!active) {
    clearTimeout(activityDetailTimer);
    activityDetailTimer = null;
    badge.classList.toggle('show-detail', false);
    lastActivityPhase = '';
    return;
  }
  setAttr(badge, 'data-page', activePage > 0 ? String(activePage) : '…');
  const where = activePage > 0 && activeBookPageCount > 0 ? `Current page ${activePage} of ${activeBookPageCount}. ` : '';
  const label = `${where}${phase} Preparation percentage is not available.`;
  setAttr(badge, 'title', label);
  setAttr(badge, 'aria-label', label);
  if (phase !== lastActivityPhase) {
    lastActivityPhase = phase;
    badge.classList.add('show-detail');
    clearTimeout(activityDetailTimer);
    activityDetailTimer = setTimeout(() => {
      activityDetailTimer = null;
      badge.classList.remove('show-detail');
    }, 3000);
  }
}

// Shows the badge with a text, or hides it.
function showActivity(text) {
  setText($('activityText'), text);
  setAttr($('activityProgress'), 'aria-valuetext', text);
  showEl($('activityProgress'));
}
const hideActivity = () => hideEl($('activityProgress'));

// ---- Profile ---------------------------------------------------------------------------------

const signedInSession = () => auth.session || null;

function updateProfileState() {
  $('profileLogout').disabled = !(signedInSession() || savedKeyPresent);
  // "Connected" names an account's connection; a key of the learner's own connects to nothing.
  $('profileDescription').textContent = runtimeReady && signedInSession()
    ? 'Connected · your study data stays on this PC.'
    : savedKeyPresent
      ? 'A key is saved on this PC.'
      : 'Your study data stays on this PC.';
}

function setProfileMenu(open) {
  // The entry that had the focus is put away with the menu: the menu's button takes it.
  if (!open && $('profileMenu').contains(document.activeElement)) $('profileButton').focus({ preventScroll: true });
  showEl($('profileMenu'), open);
  $('profileButton').setAttribute('aria-expanded', open ? 'true' : 'false');
}
const closeProfileMenu = () => setProfileMenu(false);

// ---- Screens ---------------------------------------------------------------------------------

function showWorkspace() {
  hideEl($('launchScreen'));
  hideEl($('welcome'));
  showEl($('workspace'));
}

function showWelcome() {
  hideEl($('workspace'));
  hideEl($('launchScreen'));
  showEl($('welcome'));
}

function setTalkControlsEnabled(enabled) {
  for (const id of ['talkButton', 'pauseButton', 'resumeButton']) $(id).disabled = !enabled;
}

function hideNowStudying() {
  const button = $('visualButton');
  hideEl(button);
  button.disabled = true;
}

// ---- Start-up --------------------------------------------------------------------------------

async function checkStartup() {
  dbg('checkStartup called');
  showEl($('launchScreen'));
  hideEl($('welcome'));
  try {
    savedKeyPresent = Boolean(await invoke('has_saved_key'));
    updateProfileState();
    const session = signedInSession();
    dbg(`checkStartup: has_saved_key=${savedKeyPresent}, auth.session=${Boolean(session)}`);
    if (savedKeyPresent || session) {
      dbg('checkStartup: starting runtime...');
      await startRuntime(true);
      dbg('checkStartup: startRuntime finished');
      return;
    }
    dbg('checkStartup: no key/session, showing welcome');
    hideEl($('launchScreen'));
    showEl($('welcome'));
    setStatus('Setup needed');
  } catch (err) {
    dbg(`checkStartup ERROR: ${stackOf(err)}`);
    $('launchHeading').textContent = 'Could not check your saved connection';
    $('launchMessage').textContent = errorText(err);
    showEl($('launchRetry'));
    setStatus('Connection needs attention');
  }
}

// A library that needs a restore from the cloud says so in one of these words.
const damagedLibrary = /database disk image|local database integrity|local library is damaged/i;

const storedSpeed = () => {
  const v = Number(readStored(accountDataKey('quillstead.speed')));
  return Number.isFinite(v) && v !== 0 ? v : 1;
};
const storedVolume = () => {
  const raw = readStored(accountDataKey('quillstead.volume'));
  const v = raw === null ? 100 : Number(raw);
  return Number.isFinite(v) ? v : 100;
};

// Names of the voice groups of `voiceSelect`, by the first two letters of a voice id.
const voiceGroups = [
  ['af', 'American English · Female'],
  ['am', 'American English · Male'],
  ['bf', 'British English · Female'],
  ['bm', 'British English · Male'],
  ['hf', 'Hindi · Female'],
  ['hm', 'Hindi · Male'],
  ['ff', 'French'],
  ['em', 'Spanish'],
];

function fillVoiceSelect(voices) {
  const select = $('voiceSelect');
  select.replaceChildren();
  const list = Array.isArray(voices) ? voices : [];
  for (const [prefix, name] of voiceGroups) {
    const group = document.createElement('optgroup');
    group.label = name;
    for (const voice of list) {
      if (typeof voice?.id !== 'string' || !voice.id.startsWith(prefix)) continue;
      const option = document.createElement('option');
      option.value = voice.id;
      option.textContent = String(voice.label ?? voice.id);
      group.append(option);
    }
    select.append(group);
  }
}

function isOneCodeList(text) {
  try {
    const value = JSON.parse(text);
    return Array.isArray(value) && value.length === 1;
  } catch (err) {
    return false;
  }
}

function showHotkeys(codes) {
  const list = Array.isArray(codes) ? codes : [];
  hotkeyKeys = list.filter((code) => Number(code) !== 0).map((code) => keyName(Number(code)));
  const key = accountDataKey('quillstead.cloud.ask-shortcut');
  if (!isOneCodeList(readStored(key)) && list.length > 0) writeStored(key, JSON.stringify([Number(list[0])]));
  const joined = hotkeyKeys.join(' + ');
  const change = document.createElement('span');
  change.textContent = 'Change keys';
  $('rebindButton').replaceChildren(document.createTextNode(`${joined} `), change);
  $('talkHint').textContent = `or hold ${joined}`;
}

// `fromStartup`: called by the start decision or "Try again", not by the learner's click.
let startHintTimer = null;
async function startRuntime(fromStartup = false) {
  const saveKey = $('saveKey');
  dbg(`startRuntime called, fromStartup=${fromStartup}, runtimeReady=${runtimeReady}, saveKeyDisabled=${saveKey.disabled}`);
  if (runtimeReady) {
    showWorkspace();
    return;
  }
  if (saveKey.disabled) return;
  const oldLabel = saveKey.textContent;
  saveKey.disabled = true;
  saveKey.textContent = fromStartup ? 'Loading…' : 'Connecting…';
  const launchMessage = $('launchMessage');
  let readyHere = false;
  try {
    if (fromStartup) {
      $('launchHeading').textContent = 'Opening your study space…';
      launchMessage.textContent = 'Connecting to your saved tutor and loading the local voice.';
    }
    setStatus(fromStartup ? 'Loading your saved connection…' : 'Connecting your tutor…', false);
    clearTimeout(startHintTimer);
    if (fromStartup) {
      startHintTimer = setTimeout(() => {
        if (!runtimeReady) {
          launchMessage.textContent += ' This is taking longer than expected. Check your connection and microphone permission; if it does not continue, quit and reopen Brindlemoor.';
        }
      }, 30000);
    }
    setStatus('Loading local voice models…');
    if (fromStartup) launchMessage.textContent = 'Loading voice models, audio, and your study library…';

    dbg('startRuntime: invoking start_runtime...');
    const session = signedInSession();
    const readyMessage = await invoke('start_runtime', {
      accountId: session?.user?.id ?? null,
      accessToken: session?.access_token ?? null,
      gatewayKey: QUILLSTEAD.SUPABASE_ANON_KEY || null,
    });
    dbg(`startRuntime: start_runtime returned: ${readyMessage}`);
    if (fromStartup) launchMessage.textContent = 'Finishing your study space…';
    if (session?.access_token) {
      dbg('startRuntime: refreshing tutor token...');
      await invoke('refresh_tutor_token', { accessToken: session.access_token });
    }
    dbg('startRuntime: checking legacy library...');
    const legacy = await invoke('legacy_library_active');
    dbg(`startRuntime: legacy active=${legacy}`);
    activeLibraryScope = legacy === true ? '' : `account.${session?.user?.id || 'local'}`;
    shelvesLoad();
    lookCache.clear();
    applySyncedPreferences();

    runtimeReady = true;
    readyHere = true;
    applySpeed(storedSpeed(), false);
    applyVolume(storedVolume());
    savedKeyPresent = Boolean(await invoke('has_saved_key'));
    updateProfileState();

    dbg('startRuntime: HIDING launchScreen and SHOWING workspace!');
    showWorkspace();
    setTalkControlsEnabled(false);
    setStatus('Ready', true);

    fillVoiceSelect(await invoke('voices'));
    const voice = await invoke('selected_voice');
    $('voiceSelect').value = String(voice ?? '');
    if (readStored(accountDataKey('quillstead.cloud.voice')) === null) writeStored(accountDataKey('quillstead.cloud.voice'), voice);
    buildVoiceGrid();
    showHotkeys(await invoke('selected_hotkey'));

    await loadRecent();
    // The hint to import is for an empty library; with books in it the first sentence is enough.
    const readyText = String(readyMessage ?? '');
    toast(recentBooksCache.length ? readyText.split(/(?<=\.)\s+/)[0] : readyText);
    await loadHistory();
    // Before the first tick, so that what the runtime reports next finds its study.
    await resumeStudyUnderWay();
    startCloudSync();

    clearInterval(pollingTimer);
    pollingTimer = setInterval(poll, 50);
  } catch (err) {
    const text = errorText(err);
    // A start that failed after the runtime was reported ready is not ready: polling never began,
    // so the next attempt must run the whole sequence again.
    if (readyHere) {
      runtimeReady = false;
      updateProfileState();
    }
    if (fromStartup) {
      console.error('Could not open study space:', err);
      if (readyHere) {
        hideEl($('workspace'));
        showEl($('launchScreen'));
      }
      $('launchHeading').textContent = 'Could not open your study space';
      launchMessage.textContent = damagedLibrary.test(text)
        ? 'Your library needs to be restored. Sign in and connect to the internet, then try again.'
        : text;
      showEl($('launchRetry'));
      setStatus('Connection needs attention');
    } else {
      if (readyHere) showWelcome();
      setStatus('Setup needed');
      toast(text);
    }
  } finally {
    clearTimeout(startHintTimer);
    startHintTimer = null;
    saveKey.disabled = false;
    saveKey.textContent = oldLabel;
  }
}

// ---- Polling ---------------------------------------------------------------------------------

// A book paused and left alone: every tick answers the same paused state and nothing else, 20
// times a second. Such a tick, when the tick before it answered the same and the page reacted to
// it, and nothing happened on the page since (the learner's input, another command's answer, a
// named event), is dropped before any page work. A full reaction still runs at least once a second,
// for what the page's own timers change.
const fullReactionEveryMs = 1000;
let pageTouched = true;
let lastBareState = null;  // the state of the last tick that answered it alone, or null
let lastFullReactionAt = -Infinity;
function markPageTouched() {
  pageTouched = true;
}
for (const type of ['pointerdown', 'pointerup', 'click', 'keydown', 'keyup', 'input', 'change', 'focusin', 'wheel']) {
  window.addEventListener(type, markPageTouched, { capture: true, passive: true });
}

// Whether a tick's answer changes nothing on the page (above); otherwise it is noted as the one
// reacted to.
function tickAtRest(events) {
  const only = Array.isArray(events) && events.length === 1 ? events[0] : null;
  const state = only !== null && runtimeEventKind(only) === 'State' ? String(only.State) : null;
  const now = performance.now();
  if (state !== null && state === lastBareState && state === currentState && state.startsWith('Paused') && !pageTouched &&
      now - lastFullReactionAt < fullReactionEveryMs) return true;
  lastBareState = state;
  pageTouched = false;
  lastFullReactionAt = now;
  return false;
}

// One tick in flight at a time. A stop raises the epoch, so a tick already under way when polling
// stopped dispatches nothing.
let pollInFlight = false;
let pollEpoch = 0;
async function poll() {
  if (!runtimeReady || pollInFlight) return;
  pollInFlight = true;
  const epoch = pollEpoch;
  try {
    const events = await invoke('runtime_tick');
    if (epoch !== pollEpoch || !runtimeReady || tickAtRest(events)) return;
    for (const event of Array.isArray(events) ? events : []) {
      try {
        showEvent(event);
      } catch (err) {
        dbg(`Runtime event failed: ${stackOf(err)}`);
      }
    }
  } catch (err) {
    if (epoch === pollEpoch && runtimeReady) toast(errorText(err));
  } finally {
    pollInFlight = false;
  }
}

function stopPolling() {
  clearInterval(pollingTimer);
  pollingTimer = null;
  pollEpoch += 1;
  lastBareState = null;
}

// ---- Log out and delete local data -------------------------------------------------------------

const settleWithin = (promise, ms) =>
  new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    Promise.resolve(promise).then(
      (value) => {
        clearTimeout(timer);
        resolve(value !== false);
      },
      () => {
        clearTimeout(timer);
        resolve(false);
      },
    );
  });

// Back on the welcome screen with no runtime: what log-out and deletion share.
function leaveStudySpace() {
  runtimeReady = false;
  savedKeyPresent = false;
  stopPolling();
  closeProfileMenu();
  showWelcome();
  setTalkControlsEnabled(false);
  hideNowStudying();
}

async function logOut() {
  const session = signedInSession();
  try {
    if (session) {
      const flushed = await settleWithin(flushCloudSync(), 12000);
      if (!flushed) toast('Some changes remain on this PC and will sync when you sign back in.');
      await markCurrentDeviceLoggedOut();
      await signOutLocally();
      closeProfileMenu();
      return;
    }
    if (!savedKeyPresent) return;
    await invoke('forget_saved_key');
    leaveStudySpace();
    updateProfileState();
    setStatus('Logged out');
    toast('Logged out. Your library and saved progress remain on this PC.');
  } catch (err) {
    toast(errorText(err));
  }
}

// Keys the deletion keeps under the deleted library's scope: the cloud still owes these queues
// their work.
const keptLibraryKeys = ['quillstead.cloud.deleted-books', 'quillstead.cloud.reimported-books'];
// Keys that belong to this computer rather than to any library; they carry no scope, so the
// pre-account library's unprefixed keys must be told apart from them.
const deviceKeys = [
  'quillstead.device-id',
  'quillstead.mini-tip',
  'quillstead.notes-panel',
  'quillstead.bk-bottom',
  'quillstead.diagram-text',
  'quillstead.update-auto',
  'quillstead.update-checked',
];
const deviceKeyPrefixes = [
  'quillstead.display-name.',
  'quillstead.auth',
  'quillstead.cloud.signatures.',
  'quillstead.cloud.remote-versions.',
  'quillstead.cloud.last-active-seen.',
];

// The back end deleted only the running library, so only its scope's keys go; book ids start
// again, and a new book must not inherit the per-book keys of a deleted one.
function forgetDeletedLibraryKeys(scope) {
  let keys = [];
  try {
    for (let i = 0; i < window.localStorage.length; i += 1) keys.push(window.localStorage.key(i));
  } catch (err) {
    keys = [];
  }
  for (const key of keys) {
    if (typeof key !== 'string') continue;
    let name = key;
    if (scope) {
      if (!key.startsWith(`${scope}:`)) continue;
      name = key.slice(scope.length + 1);
    } else if (deviceKeys.includes(key) || deviceKeyPrefixes.some((prefix) => key.startsWith(prefix))) {
      continue;
    }
    if (!name.startsWith('quillstead.') || keptLibraryKeys.includes(name)) continue;
    removeStored(key);
  }
}

function closeDeleteProfile() {
  if (!isShown($('deleteProfileOverlay'))) return;
  hideEl($('deleteProfileOverlay'));
  // The menu it was opened from is gone: its button takes the focus back.
  giveFocusBack($('profileButton'));
}

async function confirmDeleteProfile() {
  const button = $('confirmDeleteProfile');
  button.disabled = true;
  button.textContent = 'Deleting…';
  try {
    await invoke('delete_local_profile');
    forgetDeletedLibraryKeys(activeLibraryScope);
    notesForgetAll();
    leaveStudySpace();
    recentBooksCache = [];
    activeStudyBook = null;
    activeStudyMode = null;
    activePage = 0;
    activeSentence = '';
    bookSections.clear();
    bookPageCounts.clear();
    bookQuestions.clear();
    bookPlaces.clear();
    placePages.clear();
    lessonLengths.clear();
    bookFormats.clear();
    followedBook = null;
    visualQuestionText = '';
    visualAnswerText = '';
    currentBook = null;
    currentBookInfo = null;
    currentState = 'Idle';
    $('recentBooks').replaceChildren();
    $('recentHistory').replaceChildren();
    hideEl($('recentCard'));
    $('answerLog').replaceChildren();
    hideEl($('spokenAnswer'));
    hideEl($('sessionMap'));
    $('pageNumber').textContent = '—';
    $('sentenceLabel').textContent = 'Your narration will appear here.';
    $('bookTitle').textContent = 'Ready when you are';
    $('bookMeta').textContent = 'Import a document to begin.';
    closeDeleteProfile();
    updateProfileState();
    setStatus('Local data deleted');
    toast('Local profile data deleted. Downloaded voice models remain installed.');
  } catch (err) {
    toast(errorText(err));
  } finally {
    button.disabled = false;
    button.textContent = 'Delete local data';
  }
}

// ---- Controls --------------------------------------------------------------------------------

$('saveKey').addEventListener('click', () => startRuntime(false));
$('launchRetry').addEventListener('click', () => {
  hideEl($('launchRetry'));
  $('launchHeading').textContent = 'Opening your study space…';
  $('launchMessage').textContent = 'Loading your local voice and study library.';
  startRuntime(true);
});
$('profileButton').addEventListener('click', () => setProfileMenu(!isShown($('profileMenu'))));
document.addEventListener('pointerdown', (e) => {
  if (isShown($('profileMenu')) && !e.target.closest('.profile')) closeProfileMenu();
});
// Escape closes the menu as it closes the others, and its button takes the focus back.
document.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape' || e.defaultPrevented || !isShown($('profileMenu')) || topModal()) return;
  e.preventDefault();
  e.stopPropagation();
  const inMenu = $('profileMenu').contains(document.activeElement) || document.activeElement === $('profileButton');
  closeProfileMenu();
  if (inMenu) $('profileButton').focus({ preventScroll: true });
}, true);
$('syncNow').addEventListener('click', () => {
  closeProfileMenu();
  requestCloudSync();
});
$('profileLogout').addEventListener('click', () => logOut());
$('profileDelete').addEventListener('click', () => {
  closeProfileMenu();
  showEl($('deleteProfileOverlay'));
  $('cancelDeleteProfile').focus({ preventScroll: true });
});
// Escape closes it, except while the deletion runs.
$('deleteProfileOverlay').addEventListener('keydown', (e) => {
  if (e.key !== 'Escape') return;
  e.preventDefault();
  e.stopPropagation();
  if (!$('confirmDeleteProfile').disabled) closeDeleteProfile();
});
$('closeDeleteProfile').addEventListener('click', closeDeleteProfile);
$('cancelDeleteProfile').addEventListener('click', closeDeleteProfile);
$('deleteProfileOverlay').addEventListener('click', (e) => {
  if (e.target === e.currentTarget) closeDeleteProfile();
});
$('confirmDeleteProfile').addEventListener('click', () => confirmDeleteProfile());
