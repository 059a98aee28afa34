// Moving through a book while narration keeps pace: a trail of recent spots per book, the dock in
// the reader's controls (previous and next page, a page box, "Skip page", "Back", "Contents"), the
// strip that previews pages while an arrow is held, the contents view with reading progress, the
// narrated share on covers, spines and in the reader's header; and starting narration at one
// sentence, by a click, a double-click, a key sentence, or a navigation command spoken while the
// talk key is held. Everything quoted from a book or from the learner is set as text.
//
// The script wraps functions of the main script (covers, spines, the reader, the library list, the
// continue card, the page-change hook); each wrapper calls the wrapped function first and keeps its
// own failures to itself. Runtime events come in at the "navigation" layer of the event chain.

// What the other scripts call, declared as globals of the page so that their names are known to
// every script; this script sets them on the window once it has made them. StudyNav is the object
// the script answers, so that the checker knows its members.
var navBookPct, navDonePct, navOpenContents, navJump, navIsCommand, navSearch, navVoice;

var StudyNav = (() => {
  'use strict';

  const NAV = {
    narrated: new Map(),
    loading: new Map(),
    texts: new Map(),
    scripts: new Map(),
    hold: null,
    lastState: '',
    open: null,
    opener: null,
    selectionRequest: 0,
    jumpQueue: Promise.resolve(),
    pendingMatch: null,
    // The page box holds a number being typed, which the page shown does not overwrite.
    pageTyped: false,
  };
  const outlineAsked = new Set();
  const MAX_PAGES = 1500;

  const warn = (what, err) => console.warn(`Navigation: ${what}`, err);
  // Runs `fn`, logging instead of throwing: navigation never breaks what it wraps.
  const guard = (what, fn) => {
    try {
      return fn();
    } catch (err) {
      warn(what, err);
      return undefined;
    }
  };
  const node = (tag, cls, text) => el(tag, cls, text);
  const button = (cls, text, label) => {
    const b = node('button', cls, text);
    b.type = 'button';
    if (label) {
      b.setAttribute('aria-label', label);
      b.title = label;
    }
    return b;
  };
  const num = (v) => {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  };
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // ---- Book facts ----------------------------------------------------------------------------

  const bookRowOf = (book) => findBook(book);
  function pageCountOf(book) {
    return book === null || book === undefined ? 0 : num(bookPageCount(book)) || num(bookRowOf(book)?.page_count);
  }
  const shownPage = () => num(pagesUi?.shown) || 0;
  // A start that has not said its first sentence yet (after a jump, a resume) stands on its own page.
  const curPage = () => shownPage() || num(activePage) || num(startingPage()) || 1;
  const sectionsOf = () => sectionsOfBook(activeStudyBook);
  const kindOf = (s) => String(s?.kind ?? '').toLowerCase();
  const sectionLabelOf = (s) => sectionLabel(s);
  const smallest = (sections, page) => smallestSection(sections, page);

  // ---- Page texts and scripts ------------------------------------------------------------------

  function cacheOf(map, book) {
    if (!map.has(book)) map.set(book, new Map());
    return map.get(book);
  }

  async function fillRange(map, book, from, to, block, fetch) {
    const cache = cacheOf(map, book);
    const last = Math.max(from, to);
    for (let a = Math.max(1, from); a <= last; a += block) {
      const z = Math.min(last, a + block - 1);
      let missing = false;
      for (let p = a; p <= z; p += 1) if (!cache.has(p)) missing = true;
      if (!missing) continue;
      try {
        const rows = await fetch(a, z);
        for (const row of Array.isArray(rows) ? rows : []) {
          const page = num(row?.page ?? row?.ordinal);
          if (page > 0) cache.set(page, row.value);
        }
      } catch (err) {
        // A page that could not be read reads as empty.
      }
      for (let p = a; p <= z; p += 1) if (!cache.has(p)) cache.set(p, map === NAV.texts ? '' : []);
    }
    return cache;
  }

  async function navTexts(book, from, to) {
    const cache = await fillRange(NAV.texts, book, from, to, 50, async (a, z) => {
      const rows = await invoke('source_pages', { bookId: book, startPage: a, endPage: z });
      return (Array.isArray(rows) ? rows : []).map((r) => ({ page: r?.page ?? r?.ordinal, value: String(r?.text ?? '') }));
    });
    if (pagesUi && String(pagesUi.textsBook) === String(book) && pagesUi.texts) {
      for (let p = from; p <= to; p += 1) if (cache.has(p) && !(p in pagesUi.texts)) pagesUi.texts[p] = cache.get(p);
    }
    return cache;
  }

  async function navScripts(book, from, to) {
    return fillRange(NAV.scripts, book, from, to, 60, async (a, z) => {
      const rows = await invoke('page_script', { bookId: book, startPage: a, endPage: z });
      return (Array.isArray(rows) ? rows : []).map((r) => ({
        page: r?.page ?? r?.ordinal,
        value: (Array.isArray(r?.sentences) ? r.sentences : []).map((s) => String(s?.text ?? s ?? '').trim()).filter(Boolean),
      }));
    });
  }

  const textOfPage = (book, page) => String(NAV.texts.get(book)?.get(page) ?? '');
  const scriptOfPage = (book, page) => NAV.scripts.get(book)?.get(page) || [];

  // ---- Headings and short lines ---------------------------------------------------------------

  const sectionWord = /^(chapter|unit|part|lesson|section)\s+([0-9]+|[ivxlcdm]+)\b\s*[:.\-–]?\s*/i;
  function cleanHeading(text) {
    return String(text ?? '').trim().replace(sectionWord, '').replace(/^\d+(\.\d+)+\.?\s+/, '').trim();
  }

  function headingLike(line) {
    const text = String(line ?? '').trim();
    if (text.length < 3 || text.length > 70) return false;
    const numbered = /^\d+(\.\d+)*\.?\s+\S/.test(text);
    if (/[.;,]$/.test(text) && !/^\d+(\.\d+)+\s/.test(text)) return false;
    if (numbered) return true;
    if (/^(chapter|unit|part|lesson|section|module)\s+\S/i.test(text)) return true;
    const words = text.split(/\s+/);
    if (words.length > 9) return false;
    const capital = words.filter((w) => /^[A-Z0-9(]/.test(w)).length;
    return capital / words.length >= 0.6 && !/[.!?]\s/.test(text);
  }

  const linesOf = (text) => String(text ?? '').split(/\n/).map((l) => l.trim()).filter(Boolean);

  function pageHeadingOf(text) {
    const lines = linesOf(text);
    const numbered = lines.find((l) => /^\d+(\.\d+)+\s+\S/.test(l) && l.length < 60);
    if (numbered) return numbered;
    const chapter = lines.find((l) => /^(chapter|unit|part)\s+\S/i.test(l) && l.length < 70);
    if (chapter) return chapter;
    return lines.slice(0, 2).find(headingLike) || '';
  }

  function shortLine(text, n = 72) {
    const flat = String(text ?? '').replace(/\s+/g, ' ').trim();
    if (flat.length <= n) return flat;
    let cut = flat.slice(0, n);
    const marks = [', ', ': ', ' — '].map((m) => cut.lastIndexOf(m)).filter((i) => i > n * 0.55);
    if (marks.length) cut = cut.slice(0, Math.max(...marks));
    else if (cut.lastIndexOf(' ') > 20) cut = cut.slice(0, cut.lastIndexOf(' '));
    return `${cut.replace(/[,:;\s]+$/, '')}…`;
  }

  const firstLine = (text) => linesOf(text).find((l) => l.length > 2 && !/^\d+$/.test(l)) || '';

  function savedNotes(book, page) {
    try {
      const record = notesLoad(book);
      const notes = Array.isArray(record?.notes) ? record.notes : Array.isArray(record) ? record : [];
      return notes.filter((n) => n && !n.deleted && num(n.page) === num(page) && String(n.text ?? '').trim()
        && !String(n.text).startsWith('Question on page'));
    } catch (err) {
      return [];
    }
  }

  function topicOf(book, page) {
    const text = textOfPage(book, page);
    const script = scriptOfPage(book, page);
    const heading = pageHeadingOf(text);
    const notes = savedNotes(book, page);
    const note = String(notes[0]?.text ?? script[0] ?? '');
    const first = firstLine(text);
    const title = cleanHeading(heading) || (first ? shortLine(first, 60) : '') || (note ? shortLine(note, 60) : '') || `Page ${page}`;
    let line = '';
    if (note && shortLine(note, 90) !== title) line = shortLine(note, 90);
    else if (heading) {
      const rest = text.replace(heading, '').trim();
      const sentence = sourceSentences(rest)[0] || '';
      line = sentence ? shortLine(sentence, 90) : '';
    }
    const source = notes.length ? 'notes' : script.length ? 'script' : heading ? 'heading' : 'text';
    return { page, title, line, heading, scripted: script.length > 0, source };
  }

  async function navTopic(book, page) {
    await Promise.all([navTexts(book, page, page), navScripts(book, page, page)]);
    return topicOf(book, page);
  }

  // ---- Narrated share -------------------------------------------------------------------------

  function narratedSet(book, fresh = false) {
    if (book === null || book === undefined) return Promise.resolve(new Set());
    if (!fresh && NAV.narrated.has(book)) return Promise.resolve(NAV.narrated.get(book));
    if (NAV.loading.has(book)) return NAV.loading.get(book);
    const request = invoke('narrated_pages', { bookId: book })
      .then((pages) => new Set((Array.isArray(pages) ? pages : []).map(num).filter((p) => p > 0)))
      .catch(() => NAV.narrated.get(book) || new Set())
      .then((set) => {
        NAV.narrated.set(book, set);
        return set;
      })
      .finally(() => NAV.loading.delete(book));
    NAV.loading.set(book, request);
    return request;
  }

  function pctOf(set, a, z) {
    if (!(z >= a)) return 0;
    let n = 0;
    for (let p = a; p <= z; p += 1) if (set.has(p)) n += 1;
    return Math.round((n / (z - a + 1)) * 100);
  }
  const countIn = (set, a, z) => {
    let n = 0;
    for (let p = a; p <= z; p += 1) if (set.has(p)) n += 1;
    return n;
  };

  // A book's narrated pages, whether its id came as a number or as text.
  function narratedOf(book) {
    if (NAV.narrated.has(book)) return NAV.narrated.get(book);
    const key = [...NAV.narrated.keys()].find((k) => String(k) === String(book));
    return key === undefined ? undefined : NAV.narrated.get(key);
  }
  const narratedCount = (book) => narratedOf(book)?.size ?? 0;

  // The one share of a book narrated to the end that every progress display reads.
  function bookPct(book) {
    const set = narratedOf(book);
    if (!set) return -1;
    const count = pageCountOf(book);
    if (!count) return 0;
    return Math.min(100, Math.round((set.size / count) * 100));
  }

  function lessonOf(page) {
    const inside = sectionsOf().filter((s) => page >= num(s.start_page) && page <= num(s.end_page));
    return inside.find((s) => !/unit|part|module/.test(kindOf(s))) || smallest(sectionsOf(), page);
  }

  function paintHeaderPct() {
    const title = document.querySelector('#visualOverlay .reader-title');
    if (!title) return;
    let box = document.getElementById('navBookPct');
    if (!box) {
      box = node('div', 'nav-book-pct');
      box.id = 'navBookPct';
      title.append(box);
    }
    const book = activeStudyBook;
    const pct = book === null ? -1 : bookPct(book);
    if (pct < 0) {
      box.replaceChildren();
      box.removeAttribute('title');
      return;
    }
    const set = narratedOf(book);
    let text = `${pct}% of the book`;
    const page = shownPage() || num(activePage);
    const lesson = page ? lessonOf(page) : null;
    if (lesson) {
      const name = sectionLabelOf(lesson).split(':')[0].trim();
      text += ` · ${name} ${pctOf(set, num(lesson.start_page), num(lesson.end_page))}%`;
    }
    setAttr(box, 'title', `${set.size} of ${plural(pageCountOf(book), 'page')} narrated`);
    if (drawnAs(box, `${pct}|${text}`)) return;
    const bar = node('span', 'nav-bar');
    const fill = node('span', 'nav-fill');
    fill.style.width = `${pct}%`;
    bar.append(fill);
    box.replaceChildren(bar, node('span', 'nav-pct-text', text));
    noteDrawn(box, `${pct}|${text}`);
  }

  function badge(book, where) {
    const b = node('span', `nav-pct on-${where} hidden`);
    b.dataset.navPct = String(book?.id ?? '');
    paintBadge(b);
    return b;
  }

  function paintBadge(b) {
    const book = b.dataset.navPct;
    const pct = narratedOf(book) === undefined ? -1 : bookPct(book);
    const insideReader = Boolean(b.closest('#visualOverlay')) && b.classList.contains('on-cover');
    toggleClasses(b, { 'is-done': pct >= 100, 'is-new': pct === 0, hidden: pct <= 0 || insideReader });
    if (pct < 0) return;
    setAttr(b, 'title', `${pct}% of this book narrated`);
    if (drawnAs(b, String(pct))) return;
    const bar = node('span', 'nav-bar');
    const fill = node('span', 'nav-fill');
    fill.style.width = `${pct}%`;
    bar.append(fill);
    b.replaceChildren(node('span', 'nav-pct-text', pct >= 100 ? 'Done' : `${pct}%`), bar);
    noteDrawn(b, String(pct));
  }

  // The library's column under the open reader is not painted: nobody sees it, and each change
  // there is painted again under the reader. It is painted as the reader goes (below).
  let libraryDue = false;
  const underReader = (el) => readerShown() && Boolean(el.closest('#recentCard'));

  function paintBadges() {
    for (const b of document.querySelectorAll('.nav-pct[data-nav-pct]')) {
      if (underReader(b)) libraryDue = true;
      else guard('badge', () => paintBadge(b));
    }
  }

  function paintProgress(book) {
    paintBadges();
    if (String(book) === String(activeStudyBook)) {
      paintHeaderPct();
      if (NAV.open === 'contents') guard('contents progress', paintContentsProgress);
    }
  }

  // A lesson that ends reports each of its pages done in one poll: the shares are painted once, with
  // the last, after the poll's events.
  const progressDue = new Set();
  function paintProgressSoon(book) {
    if (!progressDue.size) {
      queueMicrotask(() => {
        const books = [...progressDue];
        progressDue.clear();
        for (const due of books) guard('page done', () => paintBookProgress(due));
        // The card's saved place moved on with the pages too.
        const card = document.getElementById('continueCard');
        if (card && underReader(card)) libraryDue = true;
        else guard('page done', () => renderContinue());
      });
    }
    progressDue.add(book);
  }

  async function refreshProgress(book, fresh = false) {
    await narratedSet(book, fresh);
    paintBookProgress(book);
  }

  // ---- Trail ----------------------------------------------------------------------------------

  const trailKey = (book) => accountDataKey(`quillstead.trail.${book}`);
  function trailLoad(book) {
    try {
      const list = JSON.parse(readStored(trailKey(book)) || '[]');
      return Array.isArray(list) ? list.filter((s) => s && num(s.page) > 0) : [];
    } catch (err) {
      return [];
    }
  }

  function trailAdd(page, kind, text) {
    const book = activeStudyBook;
    if (book === null || !(num(page) > 0)) return;
    const list = trailLoad(book);
    const spot = { page: num(page), kind, text: String(text ?? '').slice(0, 220), at: Date.now() };
    const last = list[list.length - 1];
    if (last && last.page === spot.page && (last.kind === kind || spot.at - num(last.at) < 20000) && kind !== 'qa') list[list.length - 1] = spot;
    else list.push(spot);
    writeStored(trailKey(book), JSON.stringify(list.slice(-40)));
    guard('sync', () => queueCloudSync());
    paintDock();
  }

  function timeAgo(at) {
    const s = Math.max(1, Math.round((Date.now() - num(at)) / 1000));
    if (s < 60) return 'just now';
    const m = Math.round(s / 60);
    if (m < 60) return `${m} min ago`;
    const h = Math.round(m / 60);
    if (h < 24) return `${h} h ago`;
    return `${Math.round(h / 24)} d ago`;
  }

  // ---- Banner and undo ------------------------------------------------------------------------

  const stageHost = () => document.querySelector('#visualOverlay .reader-stage') || document.body;
  let bannerTimer = null;
  function navBanner(msg, sub) {
    let banner = document.getElementById('navBanner');
    if (!banner) {
      banner = node('div', 'nav-banner');
      banner.id = 'navBanner';
      banner.setAttribute('role', 'status');
      banner.setAttribute('aria-live', 'assertive');
    }
    if (banner.parentNode !== stageHost()) stageHost().append(banner);
    const body = node('div', 'nb-body');
    body.append(node('strong', 'nb-msg', msg), node('small', 'nb-sub', sub));
    banner.replaceChildren(iconNode('jump'), body);
    banner.classList.remove('show');
    void banner.offsetWidth;
    banner.classList.add('show');
    clearTimeout(bannerTimer);
    bannerTimer = setTimeout(() => banner.classList.remove('show'), 3200);
  }

  let undoTimer = null;
  function hideUndo() {
    clearTimeout(undoTimer);
    document.getElementById('navUndo')?.classList.remove('show');
  }
  function showUndo(target) {
    let box = document.getElementById('navUndo');
    if (!box) {
      box = node('div', 'nav-undo');
      box.id = 'navUndo';
      box.setAttribute('role', 'status');
      document.body.append(box);
    }
    const go = button('nu-btn', `Undo — go back to p. ${target.page}`);
    go.addEventListener('click', () => {
      hideUndo();
      navJump(target.page, { undo: true, sentence: target.sentence, verb: 'Going back to', sub: 'Back where you were' });
    });
    const bar = node('span', 'nu-bar');
    box.replaceChildren(node('span', 'nu-text', 'Jumped.'), go, bar);
    box.classList.add('show');
    clearTimeout(undoTimer);
    undoTimer = setTimeout(hideUndo, 5200);
  }

  // ---- Jumping --------------------------------------------------------------------------------

  const speakable = (text) => String(text ?? '').replace(/\s*[—–]\s*/g, ', ').replace(/…/g, '').replace(/\s+/g, ' ').trim();

  async function navJump(page, options = {}) {
    const o = options || {};
    if (activeStudyBook === null) {
      toast('Open a book first.');
      return false;
    }
    const request = o.request ?? ++NAV.selectionRequest;
    if (o.request !== undefined && o.request > NAV.selectionRequest) NAV.selectionRequest = o.request;
    const book = activeStudyBook;
    const paused = invoke('pause').catch(() => {});
    const stale = () => request !== NAV.selectionRequest || String(book) !== String(activeStudyBook);
    const run = NAV.jumpQueue.then(() => paused).then(async () => {
      if (stale()) return false;
      return jumpStep(book, page, o, request, stale);
    });
    NAV.jumpQueue = run.catch(() => false);
    return run;
  }

  // The reader back on the page it browsed before a refused jump, else back with narration.
  function turnBack(browsed) {
    if (browsed) return pagesGoTo(browsed);
    if (!pagesUi) return undefined;
    pagesUi.shown = null;
    setVisualFollowing(true);
    if (visualOpen && activeStudyBook !== null && num(activePage) > 0)
      updateVisualStudy(activeStudyBook, activePage, activeSentence, activeSentenceIndex);
    renderNotes();
    return undefined;
  }

  async function jumpStep(book, page, o, request, stale) {
    const count = pageCountOf(book);
    let P = Math.max(1, Math.round(num(page)) || 1);
    if (count > 0) P = Math.min(P, count);
    // The page left is the one the reader shows narration on: in a lesson of several pages, the page
    // its sentence came to, gone back to at its start.
    const from = num(pagesUi?.returnTo) || num(livePage()) || num(activePage) || P;
    const undoTarget = { page: from, sentence: from === num(activePage) ? num(activeSentenceIndex) : 0 };
    if (!o.quiet && from !== P) trailAdd(from, 'jump', activeSentence);
    closeAll({ chosen: true });
    let title = '';
    if (!o.quiet) title = await navTopic(book, P).then((t) => t.title).catch(() => '');
    if (stale()) return false;
    const verb = o.verb || (P < from ? 'Going back to' : 'Jumping to');
    const msg = `${verb} page ${P}${title && title !== `Page ${P}` ? ` — ${title}` : ''}`;
    const sub = o.sub || (o.quote ? `From “${shortLine(o.quote, 80)}”` : 'Narration picks up here');
    if (!o.quiet) navBanner(msg, sub);

    const sections = sectionsOf();
    const chapters = sections.filter((s) => kindOf(s) === 'chapter');
    const section = o.withinChapter ? smallest(chapters, P) : smallest(sections, P);

    // Where the reader stood, so that a jump narration refuses leaves it there.
    const before = pagesUi?.browsing ? shownPage() : null;
    let turned = false;
    if (visualOpen && shownPage() !== P) {
      turned = true;
      await Promise.resolve(guard('turn', () => pagesGoTo(P))).catch(() => {});
      if (stale()) return false;
    }
    guard('reader reset', () => {
      if (pagesUi) {
        pagesUi.seq = num(pagesUi.seq) + 1;
        if (pagesUi.browsing) endBrowsing();
        pagesUi.browsing = false;
        pagesUi.returnTo = null;
        pagesUi.pausedByUs = false;
      }
      clearLinked();
      notesUnpin();
      visualRevision += 1;
      visualLastAnchor = null;
      setVisualFollowing(true);
    });
    guard('place', () => nameReaderPlace(book, P));

    currentBook = book;
    chosenMode = activeStudyMode;
    const sentence = Math.max(0, Math.round(num(o.sentence)));
    if (o.request !== undefined && pagesUi) pagesUi.selectionPage = P;
    const args = { bookId: book, page: P, sentenceIndex: sentence };
    if (!o.quiet) args.announce = speakable(o.say || msg);
    try {
      await invoke('set_position', args);
    } catch (err) {
      toast(`Could not jump to page ${P}: ${errorText(err)}`);
      if (turned) await Promise.resolve(guard('turn back', () => turnBack(before))).catch(() => {});
      guard('place back', () => nameReaderPlace(book, num(livePage()) || num(startingPage())));
      return false;
    }
    if (stale()) return false;
    NAV.pendingMatch = o.matchText ? { book, page: P, text: String(o.matchText), rel: o.rel ?? null, request, until: Date.now() + 180000 } : null;
    const end = Math.max(num(section?.end_page) || count || P, num(o.cachedEnd) || P);
    const started = await startStudy(P, end, { skipStoryChooser: true, cachedPlayback: Boolean(o.cachedPlayback) });
    if (started && !o.quiet && !stale()) {
      navBanner(msg, sub);
      if (!o.undo && (undoTarget.page !== P || undoTarget.sentence !== sentence)) showUndo(undoTarget);
    }
    paintDock();
    return Boolean(started);
  }

  // ---- Dock -----------------------------------------------------------------------------------

  function buildDock() {
    if (document.getElementById('navDock')) return;
    const controls = document.querySelector('#visualOverlay .controls');
    if (!controls) return;
    const dock = node('div', 'nav-dock');
    dock.id = 'navDock';
    dock.setAttribute('role', 'group');
    dock.setAttribute('aria-label', 'Move through the book');

    const prev = button('icon-btn nav-arrow', '', 'Previous page. Hold to preview earlier pages');
    prev.id = 'navPrev';
    prev.title = 'Previous page · hold to preview earlier pages';
    prev.append(iconNode('left'));
    const next = button('icon-btn nav-arrow', '', 'Next page. Hold to preview the next pages');
    next.id = 'navNext';
    next.title = 'Next page · hold to preview the next pages';
    next.append(iconNode('right'));

    const box = node('label', 'nav-page-box');
    const input = document.createElement('input');
    input.id = 'navPageInput';
    input.type = 'text';
    input.inputMode = 'numeric';
    input.setAttribute('aria-label', 'Go to page');
    input.title = 'Type a page number and press Enter';
    const total = node('span', 'nav-total', '/ —');
    total.id = 'navPageTotal';
    box.append(node('span', 'nav-p', 'p.'), input, total);
    input.addEventListener('focus', () => input.select());
    input.addEventListener('blur', () => { NAV.pageTyped = false; });
    // The click that gives it the focus would put the caret where it landed, undoing that selection:
    // the page typed then joined the page shown ("2" after "1" was 21). So would a click into it
    // while it keeps the focus after a jump, showing the page jumped to.
    let focusingClick = false;
    input.addEventListener('mousedown', () => { focusingClick = document.activeElement !== input || !NAV.pageTyped; });
    input.addEventListener('mouseup', (e) => {
      if (!focusingClick) return;
      focusingClick = false;
      e.preventDefault();
      input.select();
    });
    // It takes a page number: whatever else is typed or pasted is left out as it comes.
    input.addEventListener('input', () => {
      NAV.pageTyped = true;
      const digits = input.value.replace(/\D/g, '');
      if (digits === input.value) return;
      const caret = input.value.slice(0, input.selectionStart ?? input.value.length).replace(/\D/g, '').length;
      input.value = digits;
      input.setSelectionRange(caret, caret);
    });
    input.addEventListener('keydown', (e) => {
      e.stopPropagation();
      if (e.key === 'Enter') {
        const n = Number(String(input.value).replace(/\D/g, ''));
        if (n > 0) navJump(n, { verb: 'Jumping to' });
        // The focus stays in the box, on the page jumped to, chosen, so the next page typed replaces it.
        NAV.pageTyped = false;
        input.select();
      } else if (e.key === 'Escape') {
        input.value = String(curPage());
        // Put away, the box hands the focus to the reader, whose keys work again and whose Tab goes on
        // from the box; blurred, it fell to the page's body.
        letFocusGo(input);
        ringIfByKey(document.activeElement);
      }
    });
    input.addEventListener('keyup', (e) => e.stopPropagation());

    // A chip of the dock with an icon, shown alone where the controls row is short of room.
    const iconChip = (cls, icon, text, label) => {
      const chip = button(cls, '', label);
      const mark = iconNode(icon);
      mark.classList.add('fit-icon');
      chip.append(mark, node('span', 'fit-label', text));
      return chip;
    };
    const cont = iconChip('chip nav-continue hidden', 'play', 'Continue', 'Continue the lesson');
    cont.id = 'navTutorContinue';
    cont.addEventListener('click', () => invoke('resume').catch((err) => toast(errorText(err))));
    const skip = iconChip('chip', 'next', 'Skip page', 'Skip the rest of this PDF page');
    skip.id = 'navSkipPage';
    skip.addEventListener('click', () => {
      // A start opening its page goes on from there, whatever page narration last reported.
      const from = (studyPending ? num(startingPage()) : 0) || num(activePage) || shownPage() || num(startingPage()) || 1;
      const count = pageCountOf(activeStudyBook);
      if (count && from >= count) {
        toast('You are on the last page.');
        return;
      }
      navJump(from + 1, { verb: 'Skipping to', sub: 'Skipped the rest of the current page', withinChapter: true });
    });
    const back = iconChip('chip nav-back', 'back', 'Back', 'Recent spots and jump back or ahead');
    back.id = 'navBackBtn';
    back.addEventListener('click', () => (NAV.open === 'back' ? closeAll() : openBack()));
    const contents = iconChip('chip', 'list', 'Contents', 'Contents and progress');
    contents.id = 'navContentsBtn';
    contents.addEventListener('click', () => (NAV.open === 'contents' ? closeAll() : openContents()));

    dock.append(prev, box, next, cont, skip, back, contents);
    controls.append(dock);
    for (const [arrow, dir] of [[prev, -1], [next, 1]]) wireHold(arrow, dir);

    const observer = new ResizeObserver(() => {
      const width = controls.getBoundingClientRect().width;
      controls.classList.toggle('is-compact', width < 1060);
      controls.classList.toggle('is-tight', width < 750);
      requestAnimationFrame(() => {
        guard('measure', measureBookBottom);
      });
    });
    observer.observe(controls);
    paintDock();
  }

  function paintDock() {
    guard('dock', () => {
      const input = document.getElementById('navPageInput');
      if (!input) return;
      const page = shownPage() || num(activePage) || num(startingPage());
      const shown = page ? String(page) : '';
      const typing = document.activeElement === input && NAV.pageTyped;
      if (!typing && input.value !== shown) {
        input.value = shown;
        if (document.activeElement === input) input.select();
      }
      const count = pageCountOf(activeStudyBook);
      // Painted on every state report: texts are replaced only when they change, or the page would
      // lay itself out again each time.
      const total = document.getElementById('navPageTotal');
      const totalText = count ? `/ ${count}` : '/ —';
      if (total.textContent !== totalText) total.textContent = totalText;
      const cur = curPage();
      const n = activeStudyBook === null ? 0 : trailLoad(activeStudyBook).filter((s) => s.page !== cur).length;
      const back = document.getElementById('navBackBtn');
      back.classList.toggle('has-trail', n > 0);
      const backText = n > 0 ? `Back · ${Math.min(n, 9)}` : 'Back';
      const backLabel = back.querySelector('.fit-label');
      if (backLabel && backLabel.textContent !== backText) backLabel.textContent = backText;
    });
  }

  // ---- Pop-ups ----------------------------------------------------------------------------------

  // With the focus inside the pop-up as it goes, the focus goes back to what opened it, or, after a
  // place was chosen there (`chosen`), on in the reader.
  function closeAll({ chosen = false } = {}) {
    const held = [document.getElementById('navBackPop'), document.getElementById('navContents')].some((pop) => pop?.contains(document.activeElement));
    document.getElementById('navBackPop')?.remove();
    document.getElementById('navContents')?.remove();
    NAV.open = null;
    const opener = NAV.opener;
    NAV.opener = null;
    if (held && (chosen || !giveFocusBack(opener))) focusReader({ itself: chosen });
  }

  function spotRows(book) {
    const cur = curPage();
    const list = trailLoad(book).slice().reverse();
    if (list[0] && list[0].page === cur) list.shift();
    const seen = new Set();
    const rows = [];
    for (const spot of list) {
      const key = `${spot.page}:${spot.kind}`;
      if (seen.has(key)) continue;
      seen.add(key);
      rows.push(spot);
      if (rows.length >= 12) break;
    }
    return rows;
  }

  function spotText(spot) {
    const text = String(spot.text ?? '').trim();
    if (spot.kind === 'qa') return `You asked “${shortLine(text, 70)}”`;
    if (spot.kind === 'stop') return text ? `Paused at “${shortLine(text, 64)}”` : 'Paused here';
    return text ? `Left from “${shortLine(text, 64)}”` : 'Jumped away from here';
  }

  function openBack() {
    closeAll();
    const book = activeStudyBook;
    if (book === null) {
      toast('Open a book first.');
      return;
    }
    NAV.opener = focusOpener();
    const anchor = document.getElementById('navBackBtn');
    const pop = node('div', 'nav-pop nav-back-pop');
    pop.id = 'navBackPop';
    pop.setAttribute('role', 'dialog');
    pop.setAttribute('aria-label', 'Jump back or ahead');
    const cur = curPage();
    const count = pageCountOf(book);
    pop.append(node('h3', 'np-head', 'Jump back or ahead'));
    const steps = node('div', 'np-steps');
    for (const d of [-10, -5, -2, 2, 5, 10]) {
      const t = cur + d;
      const b = button('chip np-step', `${d < 0 ? '−' : '+'}${Math.abs(d)}`);
      b.title = `${d < 0 ? 'Back' : 'Ahead'} ${plural(Math.abs(d), 'page')} · page ${t}`;
      b.disabled = t < 1 || (count > 0 && t > count);
      b.addEventListener('click', () => navJump(t));
      steps.append(b);
    }
    pop.append(steps, node('p', 'np-tip', 'Tip: hold ‹ or › to preview pages first, or hold to ask “skip 5 pages”.'));
    pop.append(node('h3', 'np-head', 'Recent spots'));
    const list = node('ol', 'np-spots');
    const rows = spotRows(book);
    if (!rows.length) list.append(node('li', 'np-empty', 'Places where you pause, ask a question or jump away show up here automatically.'));
    for (const spot of rows) {
      const item = node('li');
      const b = button('np-spot');
      b.append(iconNode(spot.kind === 'qa' ? 'mic' : spot.kind === 'stop' ? 'pause' : 'jump'));
      const body = node('span', 'np-body');
      body.append(node('strong', 'np-page', `Page ${spot.page}`), node('span', 'np-desc', spotText(spot)));
      b.append(body, node('small', 'np-when', timeAgo(spot.at)));
      b.addEventListener('click', () => navJump(spot.page, { verb: 'Going back to' }));
      item.append(b);
      list.append(item);
    }
    pop.append(list);
    document.body.append(pop);
    const r = anchor?.getBoundingClientRect();
    if (r) {
      pop.style.left = `${Math.max(12, Math.min(window.innerWidth - 372, r.left - 40))}px`;
      pop.style.bottom = `${window.innerHeight - r.top + 10}px`;
    }
    NAV.open = 'back';
  }

  // ---- Hold to preview ----------------------------------------------------------------------------

  function holdPages(h) {
    const count = pageCountOf(activeStudyBook);
    const pages = [];
    for (let k = 1; k <= h.limit; k += 1) {
      const p = h.base + h.dir * k;
      if (p < 1 || (count > 0 && p > count)) break;
      pages.push(p);
    }
    return pages;
  }

  function holdStart(dir, source) {
    if (activeStudyBook === null || NAV.hold) return null;
    const base = curPage();
    NAV.hold = { dir, base, source, opened: false, index: 0, pages: [], manual: false, timers: [], limit: 8, lastKey: 0, cancel: false };
    return NAV.hold;
  }

  function holdOpenFor(dir) {
    const h = NAV.hold || holdStart(dir, null);
    if (!h) return;
    closeAll();
    h.pages = holdPages(h);
    if (!h.pages.length) {
      toast(dir > 0 ? 'This is the last page.' : 'This is the first page.');
      NAV.hold = null;
      return;
    }
    h.opened = true;
    const strip = node('div', 'nav-strip');
    strip.id = 'navStrip';
    strip.setAttribute('role', 'listbox');
    strip.setAttribute('aria-label', dir > 0 ? 'Pages ahead' : 'Pages behind');
    const head = node('div', 'ns-head');
    head.append(node('strong', '', dir > 0 ? `Pages ahead of p. ${h.base}` : `Pages before p. ${h.base}`),
      node('small', '', 'Keep holding to go further · slide onto a page · release to jump'));
    const cancel = node('div', 'ns-cancel', 'Slide here to cancel');
    cancel.addEventListener('pointerenter', () => {
      h.cancel = true;
      strip.classList.add('is-cancel');
    });
    cancel.addEventListener('pointerleave', () => {
      h.cancel = false;
      strip.classList.remove('is-cancel');
    });
    const row = node('div', 'ns-row');
    const line = node('div', 'ns-line');
    strip.append(head, cancel, row, line);
    stageHost().append(strip);
    h.strip = strip;
    renderCards(h);
    holdSelect(0);
    const tick = () => {
      if (!NAV.hold || NAV.hold !== h || h.manual) return;
      if (h.index >= h.pages.length - 1) extendHold(h);
      holdSelect(Math.min(h.index + 1, h.pages.length - 1));
      h.timers.push(setTimeout(tick, 700));
    };
    h.timers.push(setTimeout(tick, 700));
  }

  function extendHold(h) {
    if (h.limit >= 40) return;
    h.limit = Math.min(40, h.limit + 4);
    const more = holdPages(h);
    if (more.length > h.pages.length) {
      h.pages = more;
      renderCards(h);
    }
  }

  function renderCards(h) {
    const row = h.strip.querySelector('.ns-row');
    const cards = new Map([...row.children].map((c) => [num(c.dataset.page), c]));
    const ordered = h.dir > 0 ? h.pages : h.pages.slice().reverse();
    const set = NAV.narrated.get(activeStudyBook) || new Set();
    const list = ordered.map((p) => {
      let card = cards.get(p);
      if (!card) {
        card = makeCard(h, p);
        card.addEventListener('pointerenter', () => {
          if (!NAV.hold) return;
          h.manual = true;
          holdSelect(h.pages.indexOf(p));
        });
        card.addEventListener('click', () => {
          if (!NAV.hold) navJump(p);
        });
      }
      card.classList.toggle('is-read', set.has(p));
      return card;
    });
    row.replaceChildren(...list);
  }

  function makeCard(h, p) {
    const k = Math.abs(p - h.base);
    const card = node('div', 'ns-card');
    card.dataset.page = String(p);
    card.setAttribute('role', 'option');
    const thumb = node('div', 'ns-thumb');
    const title = node('strong', 'ns-title', `Page ${p}`);
    const sub = node('small', 'ns-sub', '');
    card.append(node('span', 'ns-num', `p. ${p} · ${h.dir > 0 ? '+' : '−'}${k}`), thumb, title, sub);
    const book = activeStudyBook;
    navTopic(book, p).then((t) => {
      title.textContent = t.title;
      sub.textContent = t.line || (!t.scripted ? 'Not narrated yet · topic from the page' : '');
      sketch(thumb, p, textOfPage(book, p).length);
    }).catch(() => sketch(thumb, p, 0));
    invoke('page_diagrams', { bookId: book, startPage: p, endPage: p }).then((rows) => {
      const spec = (Array.isArray(rows) ? rows : []).map((r) => r?.spec ?? r).find((s) => s && String(s.type ?? '') !== 'figure');
      if (!spec) return;
      const markup = StudyDiagrams.drawSpec(typeof spec === 'string' ? JSON.parse(spec) : spec, { small: true });
      if (typeof markup !== 'string' || !markup) return;
      const holder = node('div', 'ns-diagram');
      holder.innerHTML = markup; // the diagram drawer's own escaped markup
      thumb.replaceChildren(holder);
      thumb.title = 'Tutor’s diagram for this page';
    }).catch(() => {});
    return card;
  }

  function sketch(thumb, page, length) {
    if (thumb.querySelector('.ns-diagram')) return;
    const lines = Math.min(9, Math.max(3, Math.round(length / 120)));
    const parts = [node('span', 'sk-head')];
    for (let line = 0; line < lines; line += 1) {
      const bar = node('span', 'sk-line');
      bar.style.width = `${55 + ((page * 7 + line * 13) % 40)}%`;
      parts.push(bar);
    }
    thumb.replaceChildren(...parts);
  }

  function holdSelect(index) {
    const h = NAV.hold;
    if (!h || !h.strip || index < 0 || index >= h.pages.length) return;
    h.index = index;
    const p = h.pages[index];
    for (const card of h.strip.querySelectorAll('.ns-card')) {
      const on = num(card.dataset.page) === p;
      card.classList.toggle('is-selected', on);
      card.setAttribute('aria-selected', on ? 'true' : 'false');
      if (on) card.scrollIntoView({ block: 'nearest', inline: 'center' });
    }
    const k = Math.abs(p - h.base);
    const title = h.strip.querySelector(`.ns-card[data-page="${p}"] .ns-title`)?.textContent || `Page ${p}`;
    const line = h.strip.querySelector('.ns-line');
    line.replaceChildren(node('span', '', 'Release to jump to'), node('strong', '', `page ${p} — ${title}`),
      node('span', '', `${plural(k, 'page')} ${h.dir > 0 ? 'ahead' : 'back'}`));
  }

  function holdEnd(jump = true) {
    const h = NAV.hold;
    NAV.hold = null;
    if (!h) return;
    for (const t of h.timers) clearTimeout(t);
    if (!h.opened) return;
    const strip = h.strip;
    strip?.classList.add('leaving');
    setTimeout(() => strip?.remove(), 180);
    if (!jump || h.cancel) return;
    const p = h.pages[h.index];
    const k = Math.abs(p - h.base);
    navJump(p, { sub: `${plural(k, 'page')} ${h.dir > 0 ? 'ahead' : 'back'} · narration picks up here` });
  }

  // A plain page turn of the reader, when it offers one.
  function turnOne(dir) {
    guard('turn', () => pagesGoTo(curPage() + dir));
  }

  function wireHold(arrow, dir) {
    arrow.addEventListener('pointerdown', (e) => {
      if (e.button !== 0 || activeStudyBook === null || !curPage()) return;
      const h = holdStart(dir, arrow);
      if (!h) return;
      guard('capture', () => arrow.setPointerCapture(e.pointerId));
      h.timers.push(setTimeout(() => {
        if (NAV.hold === h) holdOpenFor(dir);
      }, 330));
    });
    arrow.addEventListener('pointerup', (e) => {
      const h = NAV.hold;
      if (!h || h.source !== arrow) return;
      if (!h.opened) {
        holdEnd(false);
        turnOne(dir);
        return;
      }
      const over = document.elementFromPoint(e.clientX, e.clientY);
      if (over?.closest('.ns-cancel')) h.cancel = true;
      const card = over?.closest('.ns-card');
      if (card && h.pages.includes(num(card.dataset.page))) h.index = h.pages.indexOf(num(card.dataset.page));
      holdEnd(true);
    });
    arrow.addEventListener('pointermove', (e) => {
      const h = NAV.hold;
      if (!h || !h.opened || h.source !== arrow) return;
      const over = document.elementFromPoint(e.clientX, e.clientY);
      const onCancel = Boolean(over?.closest('.ns-cancel'));
      h.cancel = onCancel;
      h.strip.classList.toggle('is-cancel', onCancel);
      const card = over?.closest('.ns-card');
      if (card) {
        h.manual = true;
        holdSelect(h.pages.indexOf(num(card.dataset.page)));
      }
    });
    arrow.addEventListener('pointercancel', () => {
      if (NAV.hold?.source === arrow) holdEnd(false);
    });
    // A keyboard press of the button turns one page.
    arrow.addEventListener('click', (e) => {
      if (e.detail === 0) turnOne(dir);
    });
  }

  // ---- Contents view -------------------------------------------------------------------------------

  function detectLessons(book) {
    const count = Math.min(pageCountOf(book) || 0, MAX_PAGES);
    const found = [];
    for (let p = 1; p <= count; p += 1) {
      const lines = linesOf(textOfPage(book, p)).slice(0, 3);
      let heading = '';
      let at = -1;
      lines.some((l, i) => {
        if (/^(chapter|lesson|unit|part)\s+([0-9]+|[ivxlcdm]+)\b/i.test(l) && l.length < 80) {
          heading = l;
          at = i;
          return true;
        }
        return false;
      });
      if (!heading) {
        const i = lines.findIndex((l) => /^\d{1,2} [A-Z][^.]{2,60}$/.test(l));
        if (i >= 0) {
          heading = lines[i];
          at = i;
        }
      }
      if (!heading) continue;
      if (/^(chapter|lesson|unit|part)\s+([0-9]+|[ivxlcdm]+)$/i.test(heading) && lines[at + 1] && headingLike(lines[at + 1])) heading = `${heading}: ${lines[at + 1]}`;
      found.push({ page: p, heading });
    }
    if (found.length >= 2) {
      return found.map((f, i) => ({ kind: 'Lesson', title: f.heading, start_page: f.page, end_page: i + 1 < found.length ? Math.max(f.page, found[i + 1].page - 1) : count }));
    }
    const groups = [];
    for (let a = 1; a <= count; a += 10) {
      const z = Math.min(count, a + 9);
      const inGroup = found.find((f) => f.page >= a && f.page <= z);
      const heading = inGroup ? cleanHeading(inGroup.heading) : '';
      groups.push({ kind: 'Pages', title: heading ? `Pages ${a}–${z}: ${heading}` : `Pages ${a}–${z}`, start_page: a, end_page: z });
    }
    return groups;
  }

  async function lessonTopics(book, lesson) {
    const a = num(lesson.start_page);
    const z = Math.min(num(lesson.end_page), a + 150);
    await Promise.all([navTexts(book, a, z), navScripts(book, a, z)]);
    const seen = new Set();
    const own = cleanHeading(lesson.title).toLowerCase();
    const topics = [];
    let lastTopic = -Infinity;
    for (let p = a; p <= z; p += 1) {
      const heading = cleanHeading(pageHeadingOf(textOfPage(book, p)));
      if (heading) {
        const key = heading.toLowerCase();
        if (!seen.has(key) && key !== own) {
          seen.add(key);
          topics.push({ page: p, title: heading, kind: 'heading' });
          lastTopic = p;
        }
        continue;
      }
      if (p - lastTopic < 2) continue;
      const text = String(savedNotes(book, p)[0]?.text ?? scriptOfPage(book, p)[0] ?? '').trim();
      if (!text) continue;
      const title = shortLine(text, 64);
      if (seen.has(title.toLowerCase())) continue;
      seen.add(title.toLowerCase());
      topics.push({ page: p, title, kind: 'note' });
      lastTopic = p;
    }
    return topics;
  }

  function progressBlock(a, z) {
    const block = node('span', 'nc-prog');
    block.dataset.a = String(a);
    block.dataset.z = String(z);
    paintBlock(block);
    return block;
  }

  function paintBlock(block) {
    const set = NAV.narrated.get(activeStudyBook) || new Set();
    const a = num(block.dataset.a);
    const z = num(block.dataset.z);
    const p = pctOf(set, a, z);
    const bar = node('span', 'nav-bar');
    const fill = node('span', 'nav-fill');
    fill.style.width = `${p}%`;
    bar.append(fill);
    block.replaceChildren(bar, node('span', 'nc-pct', p >= 100 ? '100%' : `${p}%`));
    block.classList.toggle('is-done', p >= 100);
    block.classList.toggle('is-zero', p === 0);
    block.title = `${p}% narrated (${countIn(set, a, z)} of ${plural(z - a + 1, 'page')})`;
  }

  function paintContentsProgress() {
    const panel = document.getElementById('navContents');
    if (!panel) return;
    const book = activeStudyBook;
    const set = NAV.narrated.get(book);
    const line = panel.querySelector('#ncBookPct');
    if (set && line) line.textContent = `${bookPct(book)}% of the book narrated · ${set.size} of ${plural(pageCountOf(book), 'page')}`;
    for (const block of panel.querySelectorAll('.nc-prog')) paintBlock(block);
    for (const topic of panel.querySelectorAll('.nc-topic[data-page]')) topic.classList.toggle('is-read', Boolean(set?.has(num(topic.dataset.page))));
  }

  let contentsRevision = 0;
  async function openContents() {
    const book = activeStudyBook;
    if (book === null) {
      toast('Open a book first.');
      return;
    }
    const revision = ++contentsRevision;
    if (!outlineAsked.has(book)) {
      outlineAsked.add(book);
      invoke('refresh_source_outline', { bookId: book }).then((ok) => {
        if (ok === false) outlineAsked.delete(book);
      }).catch(() => outlineAsked.delete(book));
    }
    closeAll();
    NAV.opener = focusOpener();
    const panel = node('div', 'nav-contents');
    panel.id = 'navContents';
    panel.setAttribute('role', 'dialog');
    panel.setAttribute('aria-label', 'Contents');
    const head = node('div', 'nc-top');
    const close = button('icon-btn nc-close', '', 'Close contents');
    close.append(iconNode('x'));
    close.addEventListener('click', closeAll);
    const titles = node('div', 'nc-titles');
    titles.append(node('span', 'eyebrow', 'Contents'), node('h2', 'nc-title', String(bookRowOf(book)?.title || 'This book')),
      node('p', 'nc-line', 'Built from your book’s outline and the tutor’s notes · click any lesson or topic to jump there'));
    head.append(titles, close);
    const pct = node('p', 'nc-book-pct', 'Reading progress…');
    pct.id = 'ncBookPct';
    const search = document.createElement('input');
    search.type = 'search';
    search.className = 'nc-search';
    search.setAttribute('aria-label', 'Search contents or jump to a page');
    search.placeholder = 'Search chapters or enter a page number';
    const body = node('div', 'nc-body', 'Reading the outline…');
    panel.append(head, pct, search, body);
    (document.getElementById('visualOverlay') || document.body).append(panel);
    NAV.open = 'contents';
    // The panel holds the keys while it is open: the focus moves into it, so Space cannot press its
    // button again, and Tab goes round its own controls rather than the reader's bar behind it.
    panel.addEventListener('keydown', (e) => {
      if (!isTabKey(e) || e.ctrlKey || e.altKey || e.metaKey) return;
      const stops = tabStops(panel);
      const at = stops.indexOf(document.activeElement);
      e.preventDefault();
      e.stopPropagation();
      if (!stops.length) return;
      const next = e.shiftKey ? (at <= 0 ? stops.length - 1 : at - 1) : (at < 0 || at === stops.length - 1 ? 0 : at + 1);
      stops[next].focus({ preventScroll: true });
    }, true);
    focusIntoModal(panel, { itself: true });

    search.addEventListener('keydown', (e) => {
      e.stopPropagation();
      if (e.key !== 'Enter') return;
      const q = search.value.trim();
      if (!/^\d+$/.test(q)) return;
      const n = Number(q);
      const count = pageCountOf(book);
      if (n >= 1 && (!count || n <= count)) navJump(n, { verb: 'Jumping to' });
      else toast(`Enter a page from 1 to ${count}.`);
    });
    search.addEventListener('input', () => filterContents(body, search.value));

    await narratedSet(book, true);
    if (revision !== contentsRevision || !panel.isConnected) return;
    paintContentsProgress();
    let sections = sectionsOf().filter((s) => num(s.start_page) > 0);
    let detected = false;
    if (!sections.length) {
      await navTexts(book, 1, Math.min(pageCountOf(book), MAX_PAGES));
      if (revision !== contentsRevision || !panel.isConnected) return;
      sections = detectLessons(book);
      detected = true;
    }
    if (!sections.length) {
      body.textContent = 'This document has no pages to list yet.';
      return;
    }
    if (detected) panel.querySelector('.nc-line').textContent = 'No outline in this PDF, so lessons come from the headings found on its pages · click to jump';
    renderContents(book, body, sections);
  }

  const isUnit = (s) => /unit|part|module|book|chapter/.test(kindOf(s));

  function renderContents(book, body, sections) {
    const here = curPage();
    const rows = [];
    let unit = null;
    let here$ = null;
    for (const s of sections) {
      const a = num(s.start_page);
      const z = Math.max(a, num(s.end_page));
      const title = cleanHeading(s.title) || String(s.title ?? '');
      const inside = here >= a && here <= z;
      if (isUnit(s)) {
        const lessons = sections.filter((x) => !isUnit(x) && num(x.start_page) >= a && num(x.end_page) <= z && /lesson/.test(kindOf(x))).length;
        const group = node('div', 'nc-unit');
        group.dataset.title = title.toLowerCase();
        const head = button('nc-unit-head');
        head.append(node('span', 'nc-kind', String(s.kind ?? '')), node('strong', 'nc-name', title),
          node('small', 'nc-meta', `${plural(lessons, 'lesson')} · ${pageSpan(a, z)}${inside ? ' · you are here' : ''}`), progressBlock(a, z));
        head.addEventListener('click', () => navJump(a, { verb: 'Jumping to', sub: `Start of ${title}` }));
        group.append(head);
        rows.push(group);
        unit = { node: group, a, z };
        continue;
      }
      const row = node('div', `nc-lesson${inside ? ' is-here' : ''}`);
      row.dataset.title = title.toLowerCase();
      const arrow = button('icon-btn nc-arrow', '', `Show topics in ${title}`);
      arrow.append(iconNode('right'));
      arrow.setAttribute('aria-expanded', 'false');
      const name = button('nc-lesson-name');
      name.append(node('strong', 'nc-name', title), node('small', 'nc-meta', `${s.kind || 'Lesson'} · ${pageSpan(a, z)}${inside ? ' · you are here' : ''}`));
      name.addEventListener('click', () => navJump(a, { verb: 'Jumping to', sub: `Start of ${title}` }));
      const line = node('div', 'nc-row');
      line.append(arrow, name, progressBlock(a, z));
      const topics = node('div', 'nc-topics hidden');
      row.append(line, topics);
      arrow.addEventListener('click', () => toggleTopics(book, s, title, arrow, topics));
      if (unit && a >= unit.a && z <= unit.z) unit.node.append(row);
      else {
        unit = null;
        rows.push(row);
      }
      if (inside && !here$) here$ = { arrow, topics, s, title, row };
    }
    body.replaceChildren(...rows);
    if (here$) {
      toggleTopics(book, here$.s, here$.title, here$.arrow, here$.topics);
      here$.row.scrollIntoView({ block: 'center' });
    }
    paintContentsProgress();
  }

  function filterContents(body, value) {
    const q = String(value ?? '').trim().toLowerCase();
    const numeric = /^\d+$/.test(q);
    for (const unit of body.querySelectorAll('.nc-unit')) {
      const unitMatch = !q || numeric || unit.dataset.title.includes(q);
      let anyLesson = false;
      for (const lesson of unit.querySelectorAll('.nc-lesson')) {
        const show = unitMatch || lesson.dataset.title.includes(q);
        lesson.classList.toggle('hidden', !show);
        anyLesson ||= show;
      }
      unit.classList.toggle('hidden', !(unitMatch || anyLesson));
    }
    for (const lesson of body.querySelectorAll(':scope > .nc-lesson')) {
      lesson.classList.toggle('hidden', !(!q || numeric || lesson.dataset.title.includes(q)));
    }
  }

  async function toggleTopics(book, lesson, title, arrow, host) {
    const open = host.classList.contains('hidden');
    host.classList.toggle('hidden', !open);
    arrow.setAttribute('aria-expanded', open ? 'true' : 'false');
    if (!open || host.dataset.loaded) return;
    host.dataset.loaded = '1';
    host.replaceChildren(node('p', 'nc-wait', 'Finding topics…'));
    const a = num(lesson.start_page);
    const z = num(lesson.end_page);
    const [topics, points] = await Promise.all([
      lessonTopics(book, lesson).catch(() => []),
      invoke('lesson_key_points', { bookId: book, startPage: a, endPage: z }).then((r) => ({ ok: true, list: Array.isArray(r) ? r : [] }), () => ({ ok: false, list: [] })),
    ]);
    const parts = [];
    if (points.list.length) {
      parts.push(node('h4', 'nc-sub', 'Key points'));
      const ul = node('ul', 'nc-points');
      for (const point of points.list) ul.append(node('li', '', String(point?.text ?? point ?? '')));
      parts.push(ul);
    } else if (!points.ok) parts.push(node('p', 'nc-wait', 'Key points are unavailable right now.'));
    if (!topics.length && !points.list.length && points.ok) parts.push(node('p', 'nc-wait', 'No headings on these pages yet. Click the lesson to start it.'));
    const set = NAV.narrated.get(book) || new Set();
    const here = curPage();
    for (const topic of topics.slice(0, 18)) {
      const item = node('div', 'nc-topic');
      item.dataset.page = String(topic.page);
      item.classList.toggle('is-read', set.has(topic.page));
      item.classList.toggle('is-here', topic.page === here);
      const go = button('nc-topic-go');
      const name = node(topic.kind === 'note' ? 'em' : 'span', 'nc-topic-title', topic.title);
      if (topic.kind === 'note') name.title = 'From the tutor’s notes for this page';
      go.append(node('small', 'nc-topic-page', `p. ${topic.page}`), name);
      go.addEventListener('click', () => navJump(topic.page, { verb: 'Jumping to' }));
      const more = button('chip nc-sent-btn', 'Show the key sentences');
      const sentences = node('div', 'nc-sents hidden');
      more.addEventListener('click', async () => {
        sentences.classList.toggle('hidden');
        if (sentences.dataset.loaded) return;
        sentences.dataset.loaded = '1';
        sentences.replaceChildren(node('p', 'nc-wait', 'Finding sentences…'));
        const list = await keySentences(book, topic.page).catch(() => []);
        sentences.replaceChildren(...(list.length ? list.map((k) => sentenceRow(topic.page, k)) : [node('p', 'nc-wait', 'No sentences on this page.')]));
      });
      item.append(go, more, sentences);
      parts.push(item);
    }
    if (topics.length > 18) parts.push(node('p', 'nc-more', `+ ${topics.length - 18} more topics in this lesson`));
    host.replaceChildren(...parts);
  }

  // ---- Starting at a sentence ----------------------------------------------------------------------

  const STOP = new Set(('the a an of to and or in on at for with about from where we you i was were is are be been talked talking '
    + 'discussed spoke explained explain that this those these it its go back jump skip take me part section page bit thing stuff '
    + 'called please one').split(' '));

  function stem(w) {
    let s = w;
    if (/ies$/.test(s)) s = s.replace(/ies$/, 'y');
    else if (/sses$/.test(s)) s = s.replace(/sses$/, 'ss');
    else if (/[a-rt-z]s$/.test(s)) s = s.slice(0, -1);
    return s.replace(/(ing|ed)$/, '');
  }

  const toks = (text) => String(text ?? '').toLowerCase().replace(/[^a-z0-9]+/g, ' ').split(' ')
    .filter((w) => w.length >= 2 && !STOP.has(w)).map(stem).filter(Boolean);
  const wordsOf = (text) => visualWords(text);
  const flat = (t) => String(t ?? '').replace(/\s+/g, ' ').trim().toLowerCase();

  function matchScriptIndex(text, sentences, rel = null) {
    const list = Array.isArray(sentences) ? sentences : [];
    const exact = list.findIndex((s) => flat(s) === flat(text));
    if (exact >= 0) return exact;
    const mine = new Set(wordsOf(text));
    let best = 0;
    let bestScore = 0;
    const n = list.length;
    list.forEach((s, i) => {
      const theirs = new Set(wordsOf(s));
      let shared = 0;
      for (const w of theirs) if (mine.has(w)) shared += 1;
      const union = theirs.size + mine.size - shared;
      let score = union > 0 ? shared / union : 0;
      if (rel !== null && rel !== undefined && n > 1) score += 0.18 * (1 - Math.abs(rel - i / (n - 1)));
      if (score > bestScore) {
        bestScore = score;
        best = i;
      }
    });
    return best;
  }

  const newer = (request) => request !== undefined && request !== NAV.selectionRequest;

  async function startAtText(page, text, options = {}) {
    const o = options || {};
    const book = activeStudyBook;
    if (book === null) return false;
    const passage = await invoke('cached_passage_script', { bookId: book, page, ...(activeStudyMode ? { mode: String(activeStudyMode) } : {}) }).catch(() => null);
    if (newer(o.request)) return false;
    const sentences = (Array.isArray(passage?.sentences) ? passage.sentences : []).map((s) => String(s?.text ?? s ?? '')).filter(Boolean);
    if (sentences.length) {
      const i = matchScriptIndex(text, sentences, o.rel);
      return navJump(num(passage.page) || page, {
        verb: 'Reading from', ...o, cachedPlayback: true, cachedEnd: num(passage.end_page) || page, sentence: i, quote: sentences[i],
      });
    }
    NAV.scripts.get(book)?.delete(page);
    await navScripts(book, page, page);
    if (newer(o.request)) return false;
    const script = scriptOfPage(book, page);
    if (script.length) {
      const i = matchScriptIndex(text, script, o.rel);
      return navJump(page, { verb: 'Reading from', ...o, sentence: i, quote: script[i] });
    }
    return navJump(page, {
      sub: `From “${shortLine(text, 70)}” · the tutor prepares this page first`, ...o, sentence: 0, matchText: text, quote: text,
    });
  }

  function startAtSentence(page, index, quote, options = {}) {
    return navJump(page, { verb: 'Reading from', ...options, sentence: index, quote });
  }

  // Every PageSentenceStarted while a match is pending: once the page's script exists, narration
  // moves on to the sentence the learner picked.
  async function checkPendingMatch(value) {
    const m = NAV.pendingMatch;
    if (!m || String(value?.book) !== String(m.book) || num(value?.page) !== m.page) return;
    if (Date.now() > m.until) {
      NAV.pendingMatch = null;
      return;
    }
    NAV.scripts.get(m.book)?.delete(m.page);
    await navScripts(m.book, m.page, m.page);
    if (NAV.pendingMatch !== m || m.request !== NAV.selectionRequest) return;
    const script = scriptOfPage(m.book, m.page);
    if (!script.length) return;
    NAV.pendingMatch = null;
    const i = matchScriptIndex(m.text, script, m.rel);
    if (i > num(value?.sentence_index)) {
      toast('Skipping to the sentence you picked…');
      navJump(m.page, { quiet: true, sentence: i, request: m.request });
    }
  }

  let selectionChain = Promise.resolve();
  function runSelection(start) {
    const request = ++NAV.selectionRequest;
    NAV.pendingMatch = null;
    const book = activeStudyBook;
    const paused = invoke('pause').catch(() => {});
    const run = selectionChain.then(() => paused).then(async () => {
      if (request !== NAV.selectionRequest || String(book) !== String(activeStudyBook)) return false;
      return start(request);
    }).catch((err) => {
      toast(`Could not start from that passage: ${errorText(err)}`);
      return false;
    });
    selectionChain = run;
    return run;
  }

  function passageOf(target) {
    const para = target?.closest?.('#visualSource .source-passage');
    if (para) {
      const page = num(para.dataset.page) || shownPage() || num(activePage);
      const siblings = [...document.querySelectorAll('#visualSource .source-passage')].filter((p) => (num(p.dataset.page) || page) === page);
      const i = siblings.indexOf(para);
      return { kind: 'para', el: para, page, text: para.textContent, rel: siblings.length > 1 ? i / (siblings.length - 1) : 0 };
    }
    const note = target?.closest?.('#pageNotes li.pn');
    if (note) {
      const page = num(pfNotesPage());
      const item = note.__item || null;
      const text = String(item?.script?.[0] ?? item?.source ?? item?.text ?? note.textContent ?? '');
      return { kind: 'note', el: note, page, text, rel: null };
    }
    return null;
  }

  function goFrom(target) {
    const p = passageOf(target);
    if (!p || !p.page || !String(p.text).trim()) return Promise.resolve(false);
    return runSelection((request) => startAtText(p.page, p.text, { request, rel: p.rel, quiet: true }));
  }

  // The floating "Read from here" button.
  let playBtn = null;
  let playFor = null;
  let playHideTimer = null;
  let pointerDown = null;
  function ensurePlayBtn() {
    if (playBtn) return playBtn;
    playBtn = button('nav-sent-play hidden', '', 'Read from here');
    playBtn.append(iconNode('play'));
    playBtn.addEventListener('click', () => {
      const target = playFor;
      hidePlay();
      if (target) goFrom(target);
    });
    playBtn.addEventListener('pointerenter', () => clearTimeout(playHideTimer));
    document.body.append(playBtn);
    return playBtn;
  }
  function hidePlay() {
    clearTimeout(playHideTimer);
    playBtn?.classList.add('hidden');
    playFor?.classList.remove('nav-sent-hover');
    playFor = null;
  }
  function showPlayFor(target, e) {
    const b = ensurePlayBtn();
    const pane = target.closest('#mapPane, #visualSource, .page-column') || target.parentElement;
    const box = pane.getBoundingClientRect();
    const r = target.getBoundingClientRect();
    const para = target.matches('.source-passage');
    let x = para ? r.left - 30 : r.right - 34;
    let y = para ? r.top + Math.min(2, r.height / 2 - 12) : r.top + 8;
    // The notes pane's tab bar stays at its top over the notes scrolled under it: the button keeps
    // below it, so a press on a tab is never taken by a note's button.
    const bar = pane.matches('#mapPane') ? pane.querySelector(':scope > .map-tabs') : null;
    const top = bar && bar.getClientRects().length ? Math.max(box.top, bar.getBoundingClientRect().bottom) : box.top;
    if (box.width < 32 || box.bottom - top < 32 || e.clientX < box.left || e.clientX > box.right || e.clientY < top || e.clientY > box.bottom) {
      hidePlay();
      return;
    }
    x = Math.min(box.right - 28, Math.max(box.left + 4, x));
    y = Math.min(box.bottom - 28, Math.max(top + 4, y));
    b.style.left = `${x}px`;
    b.style.top = `${y}px`;
    b.title = para ? 'Read from this sentence · or double-click it' : 'Read from this note · or double-click the note';
    if (playFor !== target) {
      playFor?.classList.remove('nav-sent-hover');
      playFor = target;
      target.classList.add('nav-sent-hover');
    }
    clearTimeout(playHideTimer);
    b.classList.remove('hidden');
  }

  function onPointerOver(e) {
    if (e.target === playBtn || playBtn?.contains(e.target)) return;
    const target = e.target?.closest?.('#visualSource .source-passage, #pageNotes li.pn');
    const ok = target && readerShown() && activeStudyBook !== null && !e.buttons && !NAV.hold
      && !String(window.getSelection?.() ?? '').trim() && !target.closest('.turn-layer, #turnLayer');
    if (ok) {
      showPlayFor(target, e);
      return;
    }
    if (playFor) {
      clearTimeout(playHideTimer);
      playHideTimer = setTimeout(hidePlay, 220);
    }
  }

  const readerShown = () => {
    const reader = document.getElementById('visualOverlay');
    return Boolean(reader) && !reader.classList.contains('hidden');
  };

  function onDoubleClick(e) {
    const target = e.target?.closest?.('#visualSource .source-passage, #pageNotes li.pn');
    if (!target || activeStudyBook === null) return;
    if (pointerDown && Math.hypot(e.clientX - pointerDown.x, e.clientY - pointerDown.y) > 6) return;
    guard('selection', () => window.getSelection()?.removeAllRanges());
    guard('quote box', () => {
      setNoteQuote(null);
      pfCloseCompose();
      clearLinked();
    });
    hidePlay();
    goFrom(target);
  }

  // Key sentences of a page for the contents view.
  async function keySentences(book, page) {
    await Promise.all([navTexts(book, page, page), navScripts(book, page, page)]);
    const spread = (list) => {
      if (list.length <= 6) return list.map((s, i) => ({ s, i }));
      return [0, 1, 2, 3, 4, 5].map((k) => {
        const i = Math.round((k * (list.length - 1)) / 5);
        return { s: list[i], i };
      });
    };
    const script = scriptOfPage(book, page);
    if (script.length) return spread(script).map(({ s, i }) => ({ text: s, index: i }));
    const notes = savedNotes(book, page).slice(0, 6);
    if (notes.length) return notes.map((n) => ({ text: String(n.text) }));
    const split = sourceSentences(textOfPage(book, page));
    const long = split.map((s, i) => ({ s, i })).filter(({ s }) => String(s).split(/\s+/).length >= 5);
    const picked = long.length <= 6 ? long : [0, 1, 2, 3, 4, 5].map((k) => long[Math.round((k * (long.length - 1)) / 5)]);
    return picked.map(({ s, i }) => ({ text: s, rel: split.length > 1 ? i / (split.length - 1) : 0 }));
  }

  function sentenceRow(page, k) {
    const row = node('div', 'nc-sent');
    const play = button('icon-btn nc-sent-play', '', `Read from: ${shortLine(k.text, 60)}`);
    play.title = 'Read from this sentence';
    play.append(iconNode('play'));
    const text = node('span', 'nc-sent-text', shortLine(k.text, 130));
    text.title = 'Double-click to read from here';
    const go = () => runSelection((request) => (k.index !== undefined
      ? startAtSentence(page, k.index, k.text, { request })
      : startAtText(page, k.text, { request, rel: k.rel ?? null })));
    play.addEventListener('click', go);
    text.addEventListener('dblclick', go);
    row.append(play, text);
    return row;
  }

  // ---- Spoken commands ------------------------------------------------------------------------------

  const NUMW = { a: 1, an: 1, one: 1, two: 2, couple: 2, three: 3, few: 3, four: 4, five: 5, six: 6, seven: 7, eight: 8, nine: 9, ten: 10,
    eleven: 11, twelve: 12, thirteen: 13, fourteen: 14, fifteen: 15, sixteen: 16, seventeen: 17, eighteen: 18, nineteen: 19,
    twenty: 20, thirty: 30, forty: 40, fifty: 50, sixty: 60, seventy: 70, eighty: 80, ninety: 90 };
  const isDigits = (w) => /^\d+$/.test(String(w ?? ''));
  const isNumWord = (w) => Object.prototype.hasOwnProperty.call(NUMW, w ?? '');
  const needsFollower = new Set(['a', 'an', 'couple', 'few']);

  function numberAt(words, i) {
    let v = null;
    let j = i;
    let last = null; // "ten", "unit", "hundred", "digits"
    while (j < words.length) {
      const w = words[j];
      if (w === 'hundred' && (v !== null || j === i)) {
        v = (v || 1) * 100;
        last = 'hundred';
        j += 1;
        if (words[j] === 'and' && (isNumWord(words[j + 1]) || isDigits(words[j + 1]))) j += 1;
        continue;
      }
      if (isDigits(w) && v === null) {
        v = Number(w);
        last = 'digits';
        j += 1;
        continue;
      }
      if (!isNumWord(w)) break;
      if (needsFollower.has(w) && !['page', 'pages', 'hundred', 'of'].includes(words[j + 1])) break;
      if ((w === 'couple' || w === 'few') && v === null) {
        v = NUMW[w];
        j += 1;
        if (words[j] === 'of') j += 1;
        last = 'unit';
        break;
      }
      if (needsFollower.has(w) && v !== null) break;
      const val = NUMW[w];
      if (v === null) {
        v = val;
        last = val >= 20 && val % 10 === 0 ? 'ten' : 'unit';
        j += 1;
        continue;
      }
      if (last === 'ten' && val < 10) {
        v += val;
        j += 1;
        break;
      }
      if (last === 'hundred' && val < 100) {
        v += val;
        last = val >= 20 && val % 10 === 0 ? 'ten' : 'unit';
        j += 1;
        continue;
      }
      break;
    }
    return v === null ? null : { value: v, next: j };
  }

  function normCmd(text) {
    let s = String(text ?? '').toLowerCase().replace(/[^a-z0-9' ]+/g, ' ').replace(/\s+/g, ' ').trim();
    s = s.replace(/^(please|can you|could you|hey|okay|ok|um|uh|so|then)\s+/, '');
    s = s.replace(/^(please|can you|could you)\s+/, '');
    const words = s ? s.split(' ') : [];
    const out = [];
    for (let i = 0; i < words.length;) {
      const n = numberAt(words, i);
      if (n && n.next > i) {
        out.push(String(n.value));
        i = n.next;
      } else {
        out.push(words[i]);
        i += 1;
      }
    }
    return out.join(' ');
  }

  const SENT_MARK = ['where it says', 'where it said', 'where it talks about', 'where it mentions', 'where it explains', 'where they say',
    'the sentence about', 'the sentence that says', 'the sentence with', 'the line about', 'the line that says', 'the line with',
    'the part that says', 'the bit that says'];
  const MOVE = ['skip', 'jump', 'go', 'move', 'turn', 'flip', 'forward', 'ahead', 'back', 'backward', 'backwards', 'next', 'previous',
    'last', 'preceding', 'take', 'open', 'show'];
  const STARTS = ['skip to', 'jump to', 'go to', 'go back to', 'take me to', 'take me back', 'turn to', 'flip to', 'back to where',
    'go back where', 'skip ahead to', 'jump ahead to', 'jump back to', 'skip forward to'];

  function sentenceQuery(cmd) {
    const c = ` ${cmd} `;
    for (const mark of SENT_MARK) {
      const at = c.indexOf(` ${mark} `);
      if (at >= 0) return c.slice(at + mark.length + 2).trim();
    }
    const m = /^(read|start reading|start|play|begin|continue|resume|go on|carry on)( it| again)? from( the)? (.+)$/.exec(cmd);
    if (m && !/^(page|top|beginning|start|here|there|this|that)\b/.test(m[4])) return m[4].trim();
    return '';
  }

  function isNavCommand(text) {
    const cmd = normCmd(text);
    if (!cmd) return false;
    const words = new Set(cmd.split(' '));
    const has = (list) => list.some((w) => words.has(w));
    const target = has(['page', 'pages', 'chapter']) || (has(['topic', 'section', 'lesson']) && has(['next', 'skip']));
    if (target && has(MOVE)) return true;
    if (sentenceQuery(cmd)) return true;
    if (/\bcontents\b|where we talked about|where we were talking about|where we discussed|where you explained/.test(cmd)) return true;
    return STARTS.some((s) => cmd === s || cmd.startsWith(`${s} `)) && !['go to', 'jump to', 'skip to'].includes(cmd);
  }

  async function sentenceSearch(book, query) {
    const q = [...new Set(toks(query))];
    if (!q.length) return null;
    const cur = curPage();
    const count = pageCountOf(book) || cur;
    const phrase = String(query ?? '').toLowerCase().replace(/[^a-z0-9\s]/g, '').replace(/\s+/g, ' ').trim();
    const lesson = lessonOf(cur);
    const scopes = [
      [cur, cur, 0.5],
      lesson ? [num(lesson.start_page), num(lesson.end_page), null] : [Math.max(1, cur - 10), Math.min(count, cur + 10), null],
      [1, Math.min(count, MAX_PAGES), null],
    ];
    const scoreOf = (s) => {
      const terms = new Set(toks(s));
      const found = q.filter((t) => terms.has(t)).length;
      const words = String(s).split(/\s+/).length;
      return found / q.length + (phrase.length > 3 && String(s).toLowerCase().includes(phrase) ? 0.6 : 0) - 0.002 * Math.max(0, words - 30);
    };
    for (const [a, z, floor] of scopes) {
      await Promise.all([navTexts(book, a, z), navScripts(book, a, z)]);
      let best = null;
      for (let p = a; p <= z; p += 1) {
        scriptOfPage(book, p).forEach((s, i) => {
          const score = scoreOf(s);
          if (!best || score > best.score) best = { page: p, index: i, text: s, score };
        });
        const split = sourceSentences(textOfPage(book, p));
        split.forEach((s, i) => {
          const score = scoreOf(s) - 0.01;
          if (!best || score > best.score) best = { page: p, text: s, rel: split.length > 1 ? i / (split.length - 1) : 0, score };
        });
      }
      const need = floor ?? (q.length <= 2 ? 0.99 : 0.66);
      if (best && best.score >= need) return best;
    }
    return null;
  }

  function say(text) {
    invoke('say_text', { text }).catch(() => {});
    toast(text);
  }

  async function navSentenceVoice(text) {
    const book = activeStudyBook;
    const query = sentenceQuery(normCmd(text));
    if (book === null || !query) return false;
    const found = await sentenceSearch(book, query);
    if (!found) {
      invoke('say_text', { text: `I couldn't find where it says ${query}.` }).catch(() => {});
      toast(`Couldn't find “${query}” in this book.`);
      return true;
    }
    const spoken = `Reading from page ${found.page}, where it says ${query}.`;
    await runSelection((request) => (found.index !== undefined
      ? startAtSentence(found.page, found.index, found.text, { request, say: spoken })
      : startAtText(found.page, found.text, { request, rel: found.rel, say: spoken })));
    return true;
  }

  async function navSearch(book, query, options = {}) {
    const q = [...new Set(toks(query))];
    if (!q.length || book === null) return null;
    const count = Math.min(pageCountOf(book), MAX_PAGES);
    if (!count) return null;
    await Promise.all([navTexts(book, 1, count), navScripts(book, 1, count)]);
    const cur = curPage();
    const phrase = String(query ?? '').toLowerCase().replace(/[^a-z0-9\s]/g, '').replace(/\s+/g, ' ').trim();
    const trail = trailLoad(book);
    const weights = new Map();
    const contains = new Map(q.map((t) => [t, 0]));
    for (let p = 1; p <= count; p += 1) {
      const w = new Map();
      const add = (text, weight) => {
        const terms = new Set(toks(text));
        for (const t of q) if (terms.has(t)) w.set(t, Math.max(w.get(t) || 0, weight));
      };
      const text = textOfPage(book, p);
      add(text, 1);
      add(pageHeadingOf(text), 3);
      for (const s of scriptOfPage(book, p)) add(s, 1.6);
      for (const n of savedNotes(book, p)) add(n.text, 2);
      for (const s of sectionsOf()) if (num(s.start_page) === p) add(s.title, 3.2);
      for (const spot of trail) {
        if (spot.page !== p) continue;
        if (options.talked) add(spot.text, 3);
        else if (spot.kind === 'qa') add(spot.text, 2);
      }
      if (w.size) {
        weights.set(p, w);
        for (const t of w.keys()) contains.set(t, contains.get(t) + 1);
      }
    }
    const N = weights.size;
    const idf = new Map(q.map((t) => [t, Math.log(1 + N / (1 + contains.get(t)))]));
    const total = q.reduce((sum, t) => sum + idf.get(t), 0) * 1.35;
    let best = null;
    for (const [p, w] of weights) {
      let score = 0;
      for (const [t, weight] of w) score += idf.get(t) * Math.min(1, weight / 3) + 0.35 * idf.get(t);
      score = total > 0 ? score / total : 0;
      const heading = pageHeadingOf(textOfPage(book, p)).toLowerCase();
      const titles = sectionsOf().filter((s) => num(s.start_page) === p).map((s) => String(s.title).toLowerCase());
      if (phrase.length > 3 && (heading.includes(phrase) || titles.some((t) => t.includes(phrase)))) score += 0.5;
      else if (phrase.length > 3 && textOfPage(book, p).toLowerCase().includes(phrase)) score += 0.2;
      if (options.behind && p <= cur) score += 0.06;
      if (!best || score > best.score + 1e-6 || (Math.abs(score - best.score) <= 1e-6 && Math.abs(p - cur) < Math.abs(best.page - cur))) best = { page: p, score };
    }
    return best && best.score >= 0.42 ? best : null;
  }

  const chaptersOf = () => sectionsOf().filter((s) => /chapter/.test(kindOf(s))).sort((a, b) => num(a.start_page) - num(b.start_page));

  async function navVoice(text) {
    const cmd = normCmd(text);
    const cur = curPage();
    const words = new Set(cmd.split(' '));
    const has = (...list) => list.some((w) => words.has(w));
    const book = activeStudyBook;
    if (book === null) {
      toast('Open a book first.');
      return;
    }

    if (/^(skip (this |the )?(topic|section|lesson)|next (topic|section|lesson))\b/.test(cmd) || /\bnext (topic|section|lesson)\b/.test(cmd)) {
      const chapter = smallest(sectionsOf().filter((s) => kindOf(s) === 'chapter'), cur);
      const lessons = sectionsOf().filter((s) => /lesson|section|topic/.test(kindOf(s))
        && (!chapter || (num(s.start_page) >= num(chapter.start_page) && num(s.end_page) <= num(chapter.end_page))))
        .sort((a, b) => num(a.start_page) - num(b.start_page));
      const holding = lessons.filter((s) => cur >= num(s.start_page) && cur <= num(s.end_page));
      const startingHere = lessons.filter((s) => num(s.start_page) === cur);
      if (holding.length > 1 || startingHere.length > 1) return say('There are multiple topics on this page. Please choose the next one in Contents.');
      const next = lessons.find((s) => num(s.start_page) > cur);
      if (!next) return say('I cannot locate the next topic in this chapter. Please choose it in Contents.');
      const label = sectionLabelOf(next);
      return navJump(num(next.start_page), { say: `Moving to ${label}.`, sub: label });
    }
    if (/\b(previous|last|preceding) chapter\b/.test(cmd)) {
      const holding = smallest(chaptersOf(), cur);
      const before = holding ? num(holding.start_page) : cur;
      const earlier = chaptersOf().filter((s) => num(s.start_page) < before).pop();
      if (!earlier) return say('I could not find an earlier chapter in this book.');
      const label = sectionLabelOf(earlier);
      return navJump(num(earlier.start_page), { verb: 'Going back to', say: `Going back to ${label}.`, sub: label });
    }
    if (/\bnext chapter\b|\bskip (this |the )?chapter\b/.test(cmd)) {
      const next = chaptersOf().find((s) => num(s.start_page) > cur);
      if (!next) return say('I could not find a next chapter in this book.');
      const label = sectionLabelOf(next);
      return navJump(num(next.start_page), { say: `Skipping to ${label}.`, sub: label });
    }
    if (sentenceQuery(cmd)) return navSentenceVoice(text);
    if (/\b(table of )?contents\b/.test(cmd)) {
      openContents();
      invoke('say_text', { text: 'Here are the contents.' }).catch(() => {});
      return;
    }
    const pageN = /\bpage (number )?(\d+)\b/.exec(cmd);
    if (pageN && !has('pages') && has('go', 'jump', 'turn', 'flip', 'open', 'take', 'skip', 'move', 'show')) {
      return navJump(Number(pageN[2]), { verb: 'Jumping to' });
    }
    const pagesN = /\b(\d+) (more )?pages?\b/.exec(cmd);
    if (pagesN) {
      const n = Number(pagesN[1]);
      const backward = has('back', 'backward', 'backwards', 'before', 'earlier', 'previous', 'behind', 'rewind');
      return navJump(backward ? cur - n : cur + n, { sub: `${plural(n, 'page')} ${backward ? 'back' : 'ahead'} · narration picks up here` });
    }
    if (/\b(next page|page forward|forward a page)\b|\bskip (the |this )?page\b/.test(cmd)) return navJump(cur + 1);
    if (/\b(previous page|last page|page back|back a page)\b/.test(cmd)) return navJump(cur - 1);
    const talked = /\bwhere (we |you |i )?(were |was )?(talked|talking|discussed|discussing|spoke|speaking|explained|explaining|covered|learned|read) about (.+)$/.exec(cmd)
      || /\bwhere (you|we) (explained|discussed|covered) (.+)$/.exec(cmd);
    if (talked) {
      const topic = talked[talked.length - 1].trim();
      const found = await navSearch(book, topic, { behind: true, talked: true });
      if (!found) return say(`I couldn't find where we talked about ${topic} in this book.`);
      return navJump(found.page, { verb: 'Going back to', say: `Going back to page ${found.page}, where we talked about ${topic}.`, sub: `Where we talked about “${topic}”` });
    }
    const goBack = /^(go back|take me back|back to where i was|go back to where i was)\b/.test(cmd) && !/ to (?!where\b)/.test(` ${cmd}`);
    if (goBack) {
      const spot = trailLoad(book).slice().reverse().find((s) => s.page !== cur);
      if (!spot) return say('There is no earlier spot to go back to yet.');
      return navJump(spot.page, { verb: 'Going back to' });
    }
    const toX = /^(skip|jump|go|take me|turn|flip|move|head)( (back|ahead|forward|straight|right))? to( the)?( (part|section|chapter|topic|bit))?( (about|on|where|with))? (.+)$/.exec(cmd);
    if (toX) {
      const x = toX[9].replace(/\b(please|now|again)\b/g, ' ').replace(/\s+/g, ' ').trim();
      const back = toX[3] === 'back';
      if (toX[6] === 'chapter' || words.has('chapter')) {
        const plain = (t) => String(t ?? '').toLowerCase().replace(/[^a-z0-9]+/g, ' ').replace(/\b(chapter|the)\b/g, ' ').replace(/\s+/g, ' ').trim();
        const want = plain(x);
        const matches = chaptersOf().filter((s) => {
          const name = plain(s.title);
          const lead = /^(\d+)\b/.exec(name)?.[1];
          const rest = name.replace(/^\d+\s*/, '');
          return name === want || rest === want || (lead && want === lead) || (want.length >= 4 && rest.includes(want));
        });
        if (matches.length === 1) {
          const label = sectionLabelOf(matches[0]);
          const p = num(matches[0].start_page);
          return navJump(p, { verb: p < cur ? 'Going back to' : 'Jumping to', say: `Going to ${label}.`, sub: label });
        }
        if (matches.length > 1) return say(`There are several chapters matching ${x}. Please choose one in Contents.`);
        return say(`I couldn't find a chapter called ${x}. Please choose one in Contents.`);
      }
      const found = await navSearch(book, x, { behind: back });
      if (!found) return say(`I couldn't find ${x} in this book.`);
      return navJump(found.page, { sub: `Found “${x}” on page ${found.page}` });
    }
    return say('Try “skip 5 pages”, “go back 3 pages”, “go to page 40”, or “jump to” a topic.');
  }

  // ---- Runtime events -------------------------------------------------------------------------------

  function onEvent(event, next) {
    const kind = event && typeof event === 'object' ? Object.keys(event)[0] : null;
    const value = kind ? event[kind] : null;
    if (kind === 'NavCommand') {
      guard('spoken command', () => navVoice(String(value?.text ?? '')).catch((err) => warn('spoken command', err)));
      return;
    }
    if (kind === 'PageDone') {
      guard('page done', () => {
        const book = value?.book;
        const set = narratedOf(book) || new Set();
        set.add(num(value?.page));
        if (!narratedOf(book)) NAV.narrated.set(book, set);
        paintProgressSoon(book);
      });
      return;
    }
    if (kind === 'Notice' && String(value ?? '').includes("Say 'continue' when you're ready")) {
      document.getElementById('navTutorContinue')?.classList.remove('hidden');
    }
    if ((kind === 'State' && String(value) !== 'Answering') || kind === 'TranscriptFinal') {
      document.getElementById('navTutorContinue')?.classList.toggle('hidden', true);
    }
    if (kind === 'TranscriptFinal') {
      const text = String(value?.text ?? '').trim();
      if (text && isNavCommand(text)) {
        document.getElementById('transcript').textContent = text;
        return;
      }
    }
    const before = NAV.lastState;
    next();
    guard('after event', () => {
      if (kind === 'State') {
        const s = String(value ?? '');
        NAV.lastState = s;
        if (s.startsWith('Paused') && !before.startsWith('Paused') && num(activePage) > 0 && !pagesUi?.browsing) trailAdd(activePage, 'stop', activeSentence);
        paintDock();
      } else if (kind === 'TranscriptFinal') {
        const text = String(value?.text ?? '').trim();
        if (text) trailAdd(activePage, 'qa', text);
      } else if (kind === 'PageSentenceStarted') {
        paintDock();
        paintHeaderPct();
        if (NAV.pendingMatch) checkPendingMatch(value).catch((err) => warn('pending match', err));
      }
    });
  }

  // ---- Keys -----------------------------------------------------------------------------------------

  function onKeyDown(e) {
    // Keys being captured for a new shortcut belong to the capture.
    if (rebinding || pauseCapturing) return;
    // A modal open above the reader takes every key, Escape too.
    if (topModal()) return;
    if (e.key === 'Escape' && (NAV.hold || NAV.open)) {
      e.preventDefault();
      e.stopImmediatePropagation();
      if (NAV.hold) holdEnd(false);
      else closeAll();
      return;
    }
    if (!readerShown() || e.ctrlKey || e.altKey || e.metaKey || !readerKeysFree()) return;
    // The page strip's thumbnails with the focus take the arrows themselves.
    if ((e.key === 'ArrowLeft' || e.key === 'ArrowRight') && e.target instanceof Element && e.target.closest('#psThumbs')) return;
    if ((e.key === 'ArrowLeft' || e.key === 'ArrowRight') && e.repeat) {
      const dir = e.key === 'ArrowRight' ? 1 : -1;
      e.preventDefault();
      const h = NAV.hold;
      if (!h) {
        const started = holdStart(dir, e.key);
        if (started) holdOpenFor(dir);
        return;
      }
      if (h.source !== 'ArrowLeft' && h.source !== 'ArrowRight') return;
      const now = Date.now();
      if (now - h.lastKey < 240 || !h.opened) return;
      h.lastKey = now;
      h.manual = true;
      const forward = dir === h.dir;
      if (forward && h.index >= h.pages.length - 1) extendHold(h);
      holdSelect(Math.max(0, Math.min(h.pages.length - 1, h.index + (forward ? 1 : -1))));
      return;
    }
    if (e.repeat) return;
    if (e.key === 't' || e.key === 'T') {
      e.preventDefault();
      if (NAV.open === 'contents') closeAll();
      else openContents();
    } else if (e.key === 'g' || e.key === 'G') {
      const input = document.getElementById('navPageInput');
      if (input) {
        e.preventDefault();
        input.focus();
      }
    }
  }

  function onKeyUp(e) {
    const h = NAV.hold;
    if (h && h.source === e.key) holdEnd(true);
  }

  // ---- Wrappers ---------------------------------------------------------------------------------------

  // The wrapper of the main script's function `inner` (named `name` in failures): `after` sees its
  // result and arguments.
  function wrap(name, inner, after) {
    return function wrapped(...args) {
      const result = inner.apply(this, args);
      guard(name, () => after(result, args));
      return result;
    };
  }

  makeCover = wrap('makeCover', makeCover, (cover, [book]) => { // eslint-disable-line no-func-assign
    if (cover instanceof Element && book) cover.append(badge(book, 'cover'));
  });
  makeSpine = wrap('makeSpine', makeSpine, (spine, [book]) => { // eslint-disable-line no-func-assign
    if (spine instanceof Element && book) spine.append(badge(book, 'spine'));
  });
  showReader = wrap('showReader', showReader, () => { // eslint-disable-line no-func-assign
    buildDock();
    paintDock();
    if (activeStudyBook !== null) refreshProgress(activeStudyBook, true).catch(() => {});
  });
  afterPageChange = wrap('afterPageChange', afterPageChange, () => { // eslint-disable-line no-func-assign
    paintDock();
    paintHeaderPct();
  });
  loadRecent = wrap('loadRecent', loadRecent, (result) => { // eslint-disable-line no-func-assign
    Promise.resolve(result).then(() => {
      for (const book of Array.isArray(recentBooksCache) ? recentBooksCache : []) if (book?.id !== undefined) refreshProgress(book.id, true).catch(() => {});
    }).catch(() => {});
  });
  renderContinue = wrap('renderContinue', renderContinue, (result) => { // eslint-disable-line no-func-assign
    Promise.resolve(result).then(async () => {
      const card = document.getElementById('continueCard');
      const id = card?.dataset.bookId;
      if (!id) return;
      const book = (recentBooksCache || []).find((b) => String(b?.id) === id)?.id;
      if (book === undefined) return;
      await narratedSet(book);
      if (card.dataset.bookId === id) paintContinueShare();
    }).catch(() => {});
  });

  // The shelf's and the reader's shares read this script's count.
  window.navBookPct = (book) => bookPct(book);
  window.navDonePct = async (book) => {
    await narratedSet(book);
    return bookPct(book);
  };
  window.navOpenContents = openContents;
  window.navJump = navJump;
  window.navIsCommand = isNavCommand;
  window.navSearch = navSearch;
  window.navVoice = navVoice;

  function forgetBook(book) {
    for (const map of [NAV.narrated, NAV.texts, NAV.scripts, NAV.loading]) {
      for (const key of [...map.keys()]) if (String(key) === String(book)) map.delete(key);
    }
  }

  const api = {
    NAV, navJump, openContents, openBack, refreshProgress, paintProgress, narratedCount, trailAdd, forgetBook, holdOpenFor, holdSelect, holdEnd,
    startAtText, startAtSentence, sentenceSearch, navSentenceVoice, keySentences, navVoice, navSearch, isNavCommand, normCmd,
    matchScriptIndex, sentenceQuery, detectLessons, lessonTopics, cleanHeading, headingLike, pageHeadingOf, shortLine, topicOf,
    navTopic, navTexts, navScripts, savedNotes, lessonOf, timeAgo, closeAll, paintDock, paintHeaderPct, goFrom,
  };

  // ---- Wiring -----------------------------------------------------------------------------------------

  onRuntimeEvent('navigation', onEvent);
  window.addEventListener('keydown', onKeyDown, true);
  window.addEventListener('keyup', onKeyUp, true);
  document.addEventListener('pointerdown', (e) => {
    pointerDown = { x: e.clientX, y: e.clientY };
    if (playBtn && e.target !== playBtn && !playBtn.contains(e.target)) hidePlay();
    if (!NAV.open) return;
    if (e.target.closest('#navBackPop, #navContents, #navBackBtn, #navContentsBtn')) return;
    closeAll();
  }, true);
  document.addEventListener('pointerover', onPointerOver);
  document.addEventListener('dblclick', onDoubleClick);
  document.addEventListener('scroll', hidePlay, true);
  window.addEventListener('resize', hidePlay);
  buildDock();
  const reader = document.getElementById('visualOverlay');
  if (reader) {
    new MutationObserver(() => {
      if (readerShown()) return;
      guard('library shown', paintBadges);
      if (!libraryDue) return;
      libraryDue = false;
      guard('library shown', () => renderContinue());
    }).observe(reader, { attributes: true, attributeFilter: ['class'] });
  }
  // Books already listed get their badges and shares now.
  if (Array.isArray(recentBooksCache) && recentBooksCache.length) {
    guard('first draw', () => {
      renderLibraryBooks();
      renderContinue();
    });
    for (const book of recentBooksCache) if (book?.id !== undefined) refreshProgress(book.id, true).catch(() => {});
  }
  return api;
})();
