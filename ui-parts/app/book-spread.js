// The two-page reading view: the book geometry, the layout switch and its small-window hint, the
// page zoom, one page on the left, the physical turn of the spread (shared with the contents
// pages of the open book), the study PDF, the contents paginated into real pages with search, the
// bookmark ribbons over the book with their search, and the open book turning into the spread.

Object.assign(bookUi, { zoom: false, written: new Set(), prepTimer: null });
const tocUi = { rows: [], pages: [], spread: 0, turn: null, q: '', rev: 0 };
const BOOK_TOP = 74;
const BOOK_MIN_BOTTOM = 198;

function readerLayout() {
  try {
    return window.localStorage.getItem(accountDataKey('quillstead.reader-layout.v2')) === 'flat' ? 'flat' : 'book';
  } catch (err) {
    return 'book';
  }
}

function bookShownPage() {
  return pagesUi.shown || livePage() || 0;
}

function bookBottom() {
  const stored = Number(readStored('quillstead.bk-bottom'));
  return Number.isFinite(stored) && stored > BOOK_MIN_BOTTOM ? stored : BOOK_MIN_BOTTOM;
}

// The book lies below what the reader shows above it (the top bar, the Retry line, the study map, the
// layout hint) as it really is: its top is measured whenever the reader is laid out in the book
// layout, and otherwise the last one measured counts (a bare 56 px header and 18 px before the first).
let bookTopSeen = BOOK_TOP;
function bookTop() {
  const reader = $('visualOverlay');
  const stage = reader.querySelector(':scope > .reader-stage');
  if (stage && bookMode() && reader.getClientRects().length) {
    bookTopSeen = Math.max(0, Math.round(stage.getBoundingClientRect().top - reader.getBoundingClientRect().top));
  }
  return bookTopSeen;
}

// The height the bottom bar's parts last measured, before the stored bottom's floor of 198 px.
let bookBottomParts = null;

function bookGeo() {
  const vw = window.innerWidth;
  const vh = window.innerHeight;
  const top = bookTop();
  const bottom = bookBottom();
  // The room above and below the book: at least the 74 px and the stored bottom bar, and at least
  // what the reader really shows there, so a taller top first takes the room the floor leaves free.
  const around = Math.max(BOOK_TOP + bottom, top + (bookBottomParts ?? bottom));
  const ph = Math.max(200, Math.round(vh - around - 22));
  // The width follows the window and the bottom bar alone: rows shown above the book (the study map,
  // the Retry line) make its pages shorter, not the book narrower, for the bars under it take the
  // book's width and a narrower row would give up its page box.
  const room = Math.max(200, Math.round(vh - BOOK_TOP - bottom - 22));
  const pw = Math.round(Math.max(220, Math.min((vw - 120) / 2, 0.88 * room)));
  const left = Math.round((vw - 2 * pw) / 2);
  return { vw, vh, pw, ph, left, top };
}

function applyBookGeo() {
  const g = bookGeo();
  const reader = $('visualOverlay');
  reader.style.setProperty('--bpw', `${g.pw}px`);
  reader.style.setProperty('--bph', `${g.ph}px`);
}

const bottomParts = () => ['.caption', '.controls', '.progress-foot']
  .map((sel) => $('visualOverlay').querySelector(sel))
  .filter(Boolean);

function bottomSum() {
  let sum = 0;
  for (const part of bottomParts()) {
    const style = getComputedStyle(part);
    sum += part.getBoundingClientRect().height + (parseFloat(style.marginTop) || 0) + (parseFloat(style.marginBottom) || 0);
  }
  return sum;
}

// The bar's own measure (`measureBookBottom`, with the captions and transcript in it) is the
// captions part's; after it has stored a new bottom, it re-applies the geometry through this name.
function applyBookGeometry() {
  applyBookGeo();
}

function measureBookBottomNow() {
  const reader = $('visualOverlay');
  const classes = reader.className;
  const visibility = reader.style.visibility;
  reader.style.visibility = 'hidden';
  reader.classList.remove('hidden');
  reader.classList.add('book-mode');
  const sum = bottomSum();
  if (sum > 80) {
    bookBottomParts = Math.round(sum);
    writeStored('quillstead.bk-bottom', String(Math.round(sum)));
  }
  reader.className = classes;
  reader.style.visibility = visibility;
  applyBookGeo();
}

// ---- The layout switch -----------------------------------------------------------------------

function layoutHintParts() {
  const hint = $('layoutHint');
  if (!hint.firstChild) {
    const keep = el('button', 'chip', 'Keep the book');
    keep.type = 'button';
    keep.id = 'layoutHintKeep';
    const flat = el('button', 'chip', 'Full-width page');
    flat.type = 'button';
    flat.id = 'layoutHintSwitch';
    hint.append(el('span', null, 'This window is a little small for the two-page book. Switch to the full-width page?'), flat, keep);
    flat.addEventListener('click', () => setReaderLayout('flat'));
    keep.addEventListener('click', () => {
      hideEl(hint);
      try {
        window.sessionStorage.setItem('quillstead.layout-hint', 'kept');
      } catch (err) {
        // a comfort only
      }
    });
  }
  return hint;
}

function hintKept() {
  try {
    return window.sessionStorage.getItem('quillstead.layout-hint') === 'kept';
  } catch (err) {
    return false;
  }
}

function maybeSuggestFlat() {
  const hint = layoutHintParts();
  const small = window.innerWidth < 1180 || window.innerHeight < 720;
  showEl(hint, bookMode() && isShown($('visualOverlay')) && small && !hintKept());
}

function setReaderLayout(layout, persist = true) {
  const book = layout !== 'flat';
  if (persist) writeStored(accountDataKey('quillstead.reader-layout.v2'), book ? 'book' : 'flat');
  const reader = $('visualOverlay');
  reader.classList.toggle('book-mode', book);
  if (!book) setPageZoom(false);
  const toggle = $('layoutToggle');
  toggle.setAttribute('aria-pressed', book ? 'true' : 'false');
  toggle.replaceChildren(iconNode(book ? 'layout' : 'spread'));
  const label = book ? 'Switch to the full-width page' : 'Switch to the two-page book';
  toggle.title = label;
  toggle.setAttribute('aria-label', label);
  for (const button of document.querySelectorAll('#layoutSeg [data-layout]')) {
    const on = (button.dataset.layout === 'flat') !== book;
    button.classList.toggle('on', on);
    button.setAttribute('aria-checked', on ? 'true' : 'false');
  }
  hideEl(layoutHintParts());
  applyBookGeo();
  if (visualOpen && activeStudyBook !== null) {
    if (!pagesUi.browsing && !notesUi.pinned && livePage()) {
      updateVisualStudy(activeStudyBook, activePage, activeSentence, activeSentenceIndex);
    } else if (book) {
      bookPrune(bookShownPage());
    }
  }
  renderNotes();
  requestAnimationFrame(() => {
    placeOverlays();
    renderBookRibbons();
    measureBookBottom();
  });
}

function setPageZoom(on) {
  const zoom = Boolean(on) && bookMode();
  const was = bookUi.zoom;
  bookUi.zoom = zoom;
  $('visualOverlay').classList.toggle('zoom-left', zoom);
  const button = $('pageZoom');
  button.setAttribute('aria-pressed', zoom ? 'true' : 'false');
  const label = zoom ? 'Back to the two-page spread' : `Zoom the ${pageNoun(activeStudyBook, false, true)}`;
  button.setAttribute('aria-label', label);
  button.title = label;
  if (zoom && !was && !motionReduced()) {
    $('visualOverlay').querySelector('.page-column')?.animate(
      [{ transform: 'scale(.94)', opacity: 0.6 }, { transform: 'none', opacity: 1 }],
      { duration: 220, easing: 'ease-out' },
    );
  }
  requestAnimationFrame(() => {
    placeOverlays();
    renderBookRibbons();
  });
}

// ---- One page on the left --------------------------------------------------------------------

function bookPrune(page) {
  let chosen = Number(page) || 0;
  if (!chosen) return undefined;
  const pane = $('visualSource');
  if (String(activeStudyMode ?? '').startsWith('brief') && !pagesUi.browsing) {
    const range = visualTeachingRange && String(visualTeachingRange.book) === String(activeStudyBook)
      ? visualTeachingRange : null;
    const end = Math.max(chosen, Number(range?.last) || chosen);
    const inRange = (p) => p >= chosen && p <= end;
    // The page the spoken sentence was placed at comes first: the last matched passage may be of
    // another sentence, when this one shares no word with the pages.
    const s = spokenSource;
    const spoken = s && sameBook(s.book, activeStudyBook) && s.lesson === activePage && s.index === activeSentenceIndex ? Number(s.page) : 0;
    const last = visualLastAnchor && String(visualLastAnchor.book) === String(activeStudyBook) ? Number(visualLastAnchor.page) : 0;
    if (spoken && inRange(spoken) && pane.querySelector(`.source-passage[data-page="${spoken}"]`)) chosen = spoken;
    else if (last && inRange(last) && pane.querySelector(`.source-passage[data-page="${last}"]`)) chosen = last;
    else {
      const first = [...pane.querySelectorAll('.source-passage')].find((p) => inRange(Number(p.dataset.page)) && p.textContent.trim());
      if (first) chosen = Number(first.dataset.page);
    }
  }
  let running = 0;
  const keep = [];
  const drop = [];
  for (const child of [...pane.children]) {
    if (child.classList.contains('source-page-label')) running = Number((child.textContent.match(/\d+/) || [0])[0]);
    else if (child.dataset.page) running = Number(child.dataset.page);
    (running === chosen ? keep : drop).push(child);
  }
  if (!keep.length) return undefined;
  if (drop.length) pane.replaceChildren(...keep);
  for (const node of [pane, $('visualOverlay').querySelector('.page-column'), $('mapPane')]) {
    if (node) setAttr(node, 'data-folio', String(chosen));
  }
  return chosen;
}

// The fresh note is no longer written in word by word: the tutor's notes are made ahead.
function writeIn() {}

// ---- The turn of the spread ------------------------------------------------------------------

function rectIn(node, stage) {
  const a = node.getBoundingClientRect();
  const b = stage.getBoundingClientRect();
  return { x: a.left - b.left, y: a.top - b.top, w: a.width, h: a.height };
}

// A frozen copy of a pane: what is hidden stays hidden, ids move aside, nothing is live.
function snapshotEl(pane) {
  const copy = pane.cloneNode(true);
  const from = [pane, ...pane.querySelectorAll('*')];
  const to = [copy, ...copy.querySelectorAll('*')];
  from.forEach((node, i) => {
    const twin = to[i];
    if (!twin) return;
    if (i > 0 && getComputedStyle(node).display === 'none') twin.style.display = 'none';
    if (twin.id) {
      twin.dataset.snapId = twin.id;
      twin.removeAttribute('id');
    }
    twin.removeAttribute('aria-live');
    twin.removeAttribute('tabindex');
  });
  for (const note of copy.querySelectorAll('.writing')) {
    note.classList.remove('writing');
    for (const w of note.querySelectorAll('span.w')) w.replaceWith(document.createTextNode(w.textContent));
  }
  copy.classList.add('snap', pane.id === 'mapPane' ? 'snap-right' : 'snap-left');
  copy.setAttribute('aria-hidden', 'true');
  return { node: copy, scroll: pane.scrollTop, w: pane.clientWidth || pane.offsetWidth, h: pane.clientHeight || pane.offsetHeight };
}

// A page view: the snapshot at its scroll offset inside a rectangle, or a blank ruled sheet.
function pageView(snap, rect) {
  const view = el('div', snap ? 'pv' : 'pv blank');
  view.style.width = `${rect.w}px`;
  view.style.height = `${rect.h}px`;
  if (snap) {
    const copy = snap.node.cloneNode(true);
    copy.style.position = 'absolute';
    copy.style.left = '0';
    copy.style.top = `${-snap.scroll}px`;
    copy.style.width = `${snap.w}px`;
    copy.style.height = `${snap.h + snap.scroll}px`;
    copy.style.overflow = 'hidden';
    view.append(copy);
  }
  return view;
}

const LEAF_EASE = 'cubic-bezier(.42,.08,.3,1)';
const LEAF_STEPS = [[0, 0], [0.24, 26], [0.55, 100], [0.84, 170], [1, 180]];

function paperTurnBegin({ mode, dir, layer, owner, getL, getR, gl, gr, layerClass }) {
  owner.turn?.cancel();
  closeTray(true);
  hidePreview();
  const oldL = getL() ? snapshotEl(getL()) : null;
  const oldR = getR() ? snapshotEl(getR()) : null;
  layer.className = `${layerClass} on m-${mode} ${dir > 0 ? 'fwd' : 'bwd'}`;
  layer.replaceChildren();
  const cover = (side, snap, rect) => {
    const c = el('div', `bt-cover ${side}`);
    Object.assign(c.style, { left: `${rect.x}px`, top: `${rect.y}px`, width: `${rect.w}px`, height: `${rect.h}px` });
    c.append(pageView(snap, rect));
    layer.append(c);
    return c;
  };
  const coverL = cover('l', oldL, gl);
  const coverR = cover('r', oldR, gr);
  const runs = [];
  let timer = null;
  let done = false;
  let cancelled = false;
  const cleanUp = () => {
    if (done) return;
    done = true;
    clearTimeout(timer);
    if (cancelled || owner.turn !== handle) return;
    layer.replaceChildren();
    layer.className = layerClass;
    owner.turn = null;
    showJumpPill();
    if (owner === bookUi && visualOpen && visualFollowing) {
      requestAnimationFrame(() => {
        followVisual($('visualSource').querySelector('[data-visual-anchor="true"]'), 'visualSource');
        notesKeepInView();
      });
    }
  };
  const finish = (expected = 700) => {
    timer = setTimeout(cleanUp, expected + 80);
    Promise.all(runs.map((a) => a.finished.catch(() => null))).then(cleanUp);
  };
  const handle = {
    mode,
    cancel() {
      cancelled = true;
      clearTimeout(timer);
      for (const a of runs) a.cancel();
      layer.replaceChildren();
      layer.className = layerClass;
      if (owner.turn === handle) owner.turn = null;
      showJumpPill();
    },
    play() {
      if (cancelled) return;
      const newL = getL() ? snapshotEl(getL()) : null;
      const newR = getR() ? snapshotEl(getR()) : null;
      if (mode === 'fade') {
        for (const c of [coverL, coverR]) runs.push(c.animate([{ opacity: 1 }, { opacity: 0 }], { duration: 180, easing: 'linear', fill: 'both' }));
        finish(180);
        return;
      }
      if (mode === 'slide') {
        const s = dir > 0 ? -1 : 1;
        const timing = { duration: 210, easing: 'ease-out', fill: 'both' };
        for (const c of [coverL, coverR]) runs.push(c.animate([{ transform: 'none', opacity: 1 }, { transform: `translateX(${s * 40}px)`, opacity: 0 }], timing));
        for (const pane of [getL(), getR()].filter(Boolean)) {
          runs.push(pane.animate([{ transform: `translateX(${-s * 26}px)`, opacity: 0.35 }, { transform: 'none', opacity: 1 }], { duration: 210, easing: 'ease-out' }));
        }
        finish(210);
        return;
      }
      const fwd = dir > 0;
      const g = fwd ? gr : gl;
      const land = fwd ? gl : gr;
      const turning = fwd ? { old: oldR, dest: newR } : { old: oldL, dest: newL };
      const landing = fwd ? newL : newR;
      (fwd ? coverR : coverL).remove();
      const kept = fwd ? coverL : coverR;
      const count = mode === 'flutter' ? 3 : 1;
      const duration = mode === 'flutter' ? 430 : 660;
      const total = duration + (count - 1) * 95;
      const shadow = (cls, rect, origin) => {
        const s = el('div', cls);
        Object.assign(s.style, { left: `${rect.x}px`, top: `${rect.y}px`, width: `${rect.w}px`, height: `${rect.h}px`, transformOrigin: origin });
        layer.append(s);
        return s;
      };
      const cast = shadow('bt-cast', g, fwd ? 'left center' : 'right center');
      const landShadow = shadow('bt-land', land, fwd ? 'left center' : 'right center');
      const leafTiming = { duration: total, easing: LEAF_EASE, fill: 'both' };
      runs.push(cast.animate([
        { offset: 0, transform: 'scaleX(1)', opacity: 0 }, { offset: 0.22, transform: 'scaleX(.96)', opacity: 0.75 },
        { offset: 0.48, transform: 'scaleX(.55)', opacity: 0.6 }, { offset: 0.62, transform: 'scaleX(.12)', opacity: 0.25 },
        { offset: 1, transform: 'scaleX(0)', opacity: 0 },
      ], leafTiming));
      runs.push(landShadow.animate([
        { offset: 0, transform: 'scaleX(0)', opacity: 0 }, { offset: 0.5, transform: 'scaleX(.05)', opacity: 0 },
        { offset: 0.68, transform: 'scaleX(.55)', opacity: 0.7 }, { offset: 0.88, transform: 'scaleX(.95)', opacity: 0.45 },
        { offset: 1, transform: 'scaleX(1)', opacity: 0 },
      ], leafTiming));
      runs.push(kept.animate([{ offset: 0, opacity: 1 }, { offset: 0.99, opacity: 1 }, { offset: 1, opacity: 0 }], { duration: total, fill: 'both' }));
      const sign = fwd ? -1 : 1;
      const frontShade = (d) => (d >= 90 ? 0.6 : Number((0.62 * Math.sin((d * Math.PI) / 180) ** 1.4).toFixed(3)));
      const backShade = (d) => (d <= 90 ? 0.5 : Number((0.5 * Math.sin((d * Math.PI) / 180) ** 1.2).toFixed(3)));
      for (let i = 0; i < count; i += 1) {
        const leaf = el('div', 'bt-leaf');
        Object.assign(leaf.style, {
          left: `${g.x}px`, top: `${g.y}px`, width: `${(g.w + 0.5).toFixed(2)}px`, height: `${g.h}px`,
          transformOrigin: fwd ? 'left center' : 'right center', zIndex: String(10 - i),
        });
        const face = (cls, snap, rect) => {
          const f = el('div', `lf ${cls}`);
          f.append(pageView(snap, rect), el('div', 'lf-sh'));
          leaf.append(f);
          return f;
        };
        const front = face('front', i === 0 ? turning.old : turning.dest, g);
        const back = face('back', landing, land);
        layer.append(leaf);
        const timing = { duration, delay: i * 95, easing: LEAF_EASE, fill: 'both' };
        const frames = LEAF_STEPS.map(([offset, d]) => ({ offset, transform: `translateZ(1px) rotateY(${sign * d}deg)` }));
        if (mode === 'flutter') {
          frames.forEach((f) => { f.zIndex = f.offset < 0.5 ? String(10 - i) : String(20 + i); });
        }
        runs.push(leaf.animate(frames, timing));
        runs.push(front.querySelector('.lf-sh').animate(LEAF_STEPS.map(([offset, d]) => ({ offset, opacity: frontShade(d) })), timing));
        runs.push(back.querySelector('.lf-sh').animate(LEAF_STEPS.map(([offset, d]) => ({ offset, opacity: backShade(d) })), timing));
        runs.push(front.animate([{ offset: 0, opacity: 1 }, { offset: 0.5071, opacity: 1 }, { offset: 0.5091, opacity: 0 }, { offset: 1, opacity: 0 }], timing));
        runs.push(back.animate([{ offset: 0, opacity: 0 }, { offset: 0.5071, opacity: 0 }, { offset: 0.5091, opacity: 1 }, { offset: 1, opacity: 1 }], timing));
      }
      finish(total);
    },
  };
  owner.turn = handle;
  return handle;
}

function bookTurnLayer() {
  let layer = $('bookTurn');
  if (!layer) {
    layer = el('div', 'book-turn');
    layer.id = 'bookTurn';
    layer.setAttribute('aria-hidden', 'true');
    $('visualOverlay').querySelector('.reader-stage').append(layer);
  }
  return layer;
}

function bookTurnBegin(dir, dist) {
  const mode = turnMode(Math.abs(dist));
  if (mode === 'none' || bookUi.zoom) return null;
  const left = $('visualSource');
  const right = $('mapPane');
  if (!left.offsetWidth || !right.offsetWidth) return null;
  const stage = $('visualOverlay').querySelector('.reader-stage');
  const frame = $('visualOverlay').querySelector('.page-column') || left;
  const gl = rectIn(frame, stage);
  const gr = rectIn(right, stage);
  gl.h = gr.h = Math.max(gl.h, gr.h);
  for (const pane of [left, right]) pane.scrollTo({ top: pane.scrollTop });
  return paperTurnBegin({
    mode, dir, layer: bookTurnLayer(), owner: bookUi, getL: () => frame, getR: () => right, gl, gr, layerClass: 'book-turn',
  });
}

{
  const flatTurnBegin = turnBegin;
  turnBegin = function bookOrFlatTurnBegin(dir, dist) { // eslint-disable-line no-func-assign
    if (!bookMode()) return flatTurnBegin(dir, dist);
    if (!visualOpen) return { play() {} };
    return bookTurnBegin(dir, dist) || { play() {} };
  };
}

// In the book layout the reader keeps one page and the notes follow it.
{
  const afterPage = afterPageChange;
  afterPageChange = function afterSpreadPageChange() { // eslint-disable-line no-func-assign
    if (bookMode()) bookPrune(bookShownPage());
    afterPage();
  };
}

// ---- Study PDF -------------------------------------------------------------------------------

// The texts of pages first..last as the back end stores them.
function readSourcePages(bookId, first, last) {
  return invoke('source_pages', { bookId: Number(bookId), startPage: first, endPage: last });
}

async function studyPdf(book, groups, scope) {
  const notes = (groups || []).flatMap((g) => g.notes || []);
  if (!notes.length) return;
  const row = learnedBookOf(book);
  let pages = [...new Set(notes.map((n) => Number(n.page)).filter((p) => p > 0))].sort((a, b) => a - b);
  if (pages.length > 150) {
    toast('The study PDF is limited to 150 pages. Pick a chapter or starred notes for a shorter one.');
    pages = pages.slice(0, 150);
  }
  toast('Preparing your study PDF…');
  const texts = new Map();
  try {
    for (let i = 0; i < pages.length;) {
      const first = pages[i];
      let j = i;
      while (j + 1 < pages.length && pages[j + 1] - first < 30) j += 1;
      const got = await readSourcePages(row.id, first, pages[j]);
      for (const p of Array.isArray(got) ? got : []) texts.set(Number(p.page), String(p.text ?? ''));
      i = j + 1;
    }
  } catch (err) {
    toast(`Could not read the ${pageNoun(row.id, true, true)}: ${errorText(err)}`);
    return;
  }
  const sections = (groups || []).map((g) => g.section).filter(Boolean);
  const html = studyPdfHtml(row, pages, notes, texts, sections.length ? sections : studySections(), scope);
  const frame = document.createElement('iframe');
  frame.className = 'print-frame';
  frame.setAttribute('sandbox', 'allow-same-origin allow-modals');
  frame.setAttribute('aria-hidden', 'true');
  frame.tabIndex = -1;
  frame.srcdoc = html;
  document.body.append(frame);
  setTimeout(() => {
    try {
      frame.contentWindow.focus();
      frame.contentWindow.print();
    } catch (err) {
      toast(errorText(err));
    }
  }, 160);
  setTimeout(() => frame.remove(), 60000);
  toast('Choose “Save as PDF” in the print dialog.');
}

function studyPdfHtml(book, pages, notes, texts, sections, scope) {
  const title = escHtml(book.title || 'Notes');
  const sheets = pages.map((p) => {
    const sentences = sourceSentences(texts.get(p) || '');
    const onPage = notes.filter((n) => Number(n.page) === p).sort(noteOrder);
    const marks = new Map();
    onPage.forEach((note, i) => {
      let at = -1;
      if (note.source && Number(note.source.page) === p) at = sentences.findIndex((s) => s === note.source.text);
      if (at < 0 && sentences.length) {
        const best = bestSourceMatch([{ page: p, text: texts.get(p) || '' }], shownText(note));
        if (best) at = sentences.indexOf(best.text);
      }
      if (at >= 0) marks.set(at, [...(marks.get(at) || []), i + 1]);
    });
    const left = sentences.length
      ? sentences.map((s, i) => (marks.has(i)
        ? `<p><mark>${escHtml(s)}</mark><sup>${marks.get(i).join(',')}</sup></p>`
        : `<p>${escHtml(s)}</p>`)).join('')
      : '<p class="none">This page has no extractable text.</p>';
    const right = onPage.map((note) => {
      const qa = (note.qa || []).map((x) => `<div class="qa"><b>Q</b> ${escHtml(x.q)}<br><b>A</b> ${escHtml(x.a)}</div>`).join('');
      return `<li>${note.starred ? '<span class="star">★ </span>' : ''}${escHtml(shownText(note))}${note.own ? ' <i>my note</i>' : ''}${qa}</li>`;
    }).join('');
    const section = smallestSection(sections, p);
    const foot = `${title}${section ? ` · ${escHtml(sectionLabel(section))}` : ''}`;
    return `<section class="sheet"><div class="pg l"><header>${pageNoun(book.id)} ${p}</header>${left}<footer>${foot}</footer></div>`
      + `<div class="pg r"><header>Notes · page ${p}</header><ol>${right}</ol><footer>${p}</footer></div></section>`;
  }).join('');
  const count = `${pages.length} ${pages.length === 1 ? 'page' : 'pages'}`;
  const style = '@page{size:A4 landscape;margin:10mm}body{font:10.5pt/1.55 Georgia,serif;margin:0;color:#222}'
    + '.cover{height:180mm;display:flex;flex-direction:column;justify-content:center}.cover h1{font-size:28pt}'
    + '.sheet{display:grid;grid-template-columns:1fr 1fr;height:186mm;page-break-before:always}'
    + '.pg{position:relative;padding:12mm 13mm 14mm}.l{background:#fff;box-shadow:inset -8px 0 12px -10px rgba(0,0,0,.3)}'
    + '.r{background:#fbf8f1;box-shadow:inset 8px 0 12px -10px rgba(0,0,0,.3)}'
    + 'header{font-size:8pt;text-transform:uppercase;letter-spacing:.18em;color:#888}'
    + 'footer{position:absolute;bottom:6mm;left:0;right:0;text-align:center;font-size:8pt;color:#888}'
    + 'mark{background:#fbd9b8}sup,li::marker{font-weight:bold;color:#E07A2F}.star{color:#E0A12F}.qa{background:#f1ece1;padding:4px 6px;margin:4px 0}';
  return `<!doctype html><html><head><meta charset="utf-8"><meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'">`
    + `<title>${title} — study PDF</title><style>${style}</style></head><body>`
    + `<section class="cover"><h1>${title}</h1><p>Study PDF · ${escHtml(scope || 'Notes')} · ${count} · exported ${escHtml(exportDate())} from Brindlemoor</p></section>`
    + `${sheets}</body></html>`;
}

// ---- Contents in real pages ------------------------------------------------------------------

function tocParts() {
  if ($('tocSearchWrap')) return;
  const wrap = el('div', 'toc-search hidden');
  wrap.id = 'tocSearchWrap';
  const input = el('input', 'toc-search-input');
  input.id = 'tocSearch';
  input.type = 'search';
  input.placeholder = 'Find a chapter';
  input.setAttribute('aria-label', 'Find a chapter');
  input.autocomplete = 'off';
  const count = el('span', 'toc-search-count');
  count.id = 'tocSearchCount';
  wrap.append(input, count);
  $('tocWhole').before(wrap);
  const right = $('detailOutline').parentElement;
  const folioR = el('span', 'toc-folio r');
  folioR.id = 'tocFolioR';
  const next = el('button', 'link-btn toc-next hidden', 'Contents continued');
  next.type = 'button';
  next.id = 'tocNext';
  right.append(next, folioR);
  const left = el('section', 'toc-left hidden');
  left.id = 'tocLeft';
  left.setAttribute('aria-hidden', 'true');
  left.setAttribute('aria-label', 'Contents, continued');
  const prev = el('button', 'link-btn toc-prev', 'Back');
  prev.type = 'button';
  prev.id = 'tocPrev';
  const rows = el('div', 'toc');
  rows.id = 'tocLeftRows';
  rows.setAttribute('role', 'list');
  const folioL = el('span', 'toc-folio l');
  folioL.id = 'tocFolioL';
  left.append(prev, rows, folioL);
  // On the inside of the cover, just above its own page: the open book is drawn in 3-D.
  $('obCover').append(left);
  next.addEventListener('click', () => tocGo(tocUi.spread + 1));
  prev.addEventListener('click', () => tocGo(tocUi.spread - 1));
  input.addEventListener('input', () => tocSearch(input.value));
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && input.value) {
      e.preventDefault();
      e.stopPropagation();
      input.value = '';
      tocSearch('');
    } else if (e.key === 'ArrowDown') {
      e.preventDefault();
      $('detailOutline').querySelector('.toc-row')?.focus();
    } else if (e.key === 'Enter') {
      e.preventDefault();
      tocSearchEnter();
    }
  });
}

const tocRight = () => $('detailOutline').parentElement;
const tocSpreads = () => (tocUi.pages.length ? 1 + Math.ceil((tocUi.pages.length - 1) / 2) : 1);
const rowStart = (row) => Number((row.querySelector('.tr-pp')?.textContent.match(/\d+/) || [0])[0]);
const rowTitle = (row) => (row.querySelector('.tr-title')?.firstChild?.textContent || '').trim();

function tocReset() {
  tocParts();
  tocUi.rev += 1;
  tocUi.rows = [];
  tocUi.pages = [];
  tocUi.spread = 0;
  tocUi.q = '';
  tocUi.turn?.cancel();
  $('tocSearch').value = '';
  $('tocSearchCount').textContent = '';
  hideEl($('tocSearchWrap'));
  hideEl($('tocLeft'));
  hideEl($('tocNext'));
  tocRight().classList.remove('cont');
  $('tocFolioR').textContent = '';
  $('detailOutline').classList.remove('searching');
}

function tocAdopt() {
  tocParts();
  const outline = $('detailOutline');
  const rows = [...outline.children].filter((n) => n.classList.contains('toc-row'));
  if (!rows.length) return;
  rows.sort((a, b) => rowStart(a) - rowStart(b) || Number(b.classList.contains('is-unit')) - Number(a.classList.contains('is-unit')));
  tocUi.rows = rows;
  const units = rows.some((r) => r.classList.contains('is-unit'));
  outline.classList.toggle('has-units', units);
  $('tocLeftRows').classList.toggle('has-units', units);
  const summary = $('detailOutlineSummary');
  const rank = (part) => (/chapter|lesson/i.test(part) ? 0 : /unit|part|module/i.test(part) ? 1 : 2);
  summary.textContent = summary.textContent.split(' · ').map((part, i) => [part, i])
    .sort((a, b) => rank(a[0]) - rank(b[0]) || a[1] - b[1]).map(([part]) => part).join(' · ');
  showEl($('tocSearchWrap'), rows.length >= 8);
  tocPaginate(0);
}

const overflows = (host) => host.scrollHeight - host.clientHeight > 1;

function tocPack(host, from, index, max) {
  host.replaceChildren();
  const rows = tocUi.rows;
  if (index > 0 && rows[from] && !rows[from].classList.contains('is-unit')) host.append(el('div', 'toc-cont'));
  const taken = [];
  for (let i = from; i < rows.length && taken.length < max; i += 1) {
    host.append(rows[i]);
    if (overflows(host) && taken.length) {
      rows[i].remove();
      break;
    }
    taken.push(i);
  }
  if (taken.length > 1 && rows[taken[taken.length - 1]].classList.contains('is-unit') && taken[taken.length - 1] < rows.length - 1) {
    rows[taken.pop()].remove();
  }
  return taken;
}

function tocPackAll(max) {
  const pages = [tocPack($('detailOutline'), 0, 0, Infinity)];
  let from = pages[0].length;
  while (from < tocUi.rows.length) {
    const page = tocPack($('tocLeftRows'), from, pages.length, max);
    if (!page.length) break;
    pages.push(page);
    from += page.length;
  }
  return pages;
}

function tocPaginate(tries = 0) {
  const rev = tocUi.rev;
  const outline = $('detailOutline');
  if (!outline.clientHeight) {
    if (tries < 60) requestAnimationFrame(() => { if (rev === tocUi.rev) tocPaginate(tries + 1); });
    return;
  }
  const right = tocRight();
  const wasCont = right.classList.contains('cont');
  const left = $('tocLeft');
  const leftShown = isShown(left);
  right.classList.remove('cont');
  showEl(left);
  let pages = tocPackAll(Infinity);
  if (pages.length > 2) {
    const rest = tocUi.rows.length - pages[0].length;
    const again = tocPackAll(Math.ceil(rest / (pages.length - 1)));
    if (again.length === pages.length) pages = again;
  }
  outline.replaceChildren();
  $('tocLeftRows').replaceChildren();
  right.classList.toggle('cont', wasCont);
  showEl(left, leftShown);
  tocUi.pages = pages;
  tocUi.spread = Math.min(tocUi.spread, tocSpreads() - 1);
  tocRender();
}

function tocFill(host, index) {
  host.replaceChildren();
  const page = tocUi.pages[index];
  if (!page) {
    host.append(el('p', 'toc-end', 'End of contents'));
    return;
  }
  const first = tocUi.rows[page[0]];
  if (index > 0 && first && !first.classList.contains('is-unit')) {
    const unit = tocUi.rows.slice(0, page[0]).reverse().find((r) => r.classList.contains('is-unit'));
    if (unit) host.append(el('div', 'toc-cont', `${rowTitle(unit).split(':')[0]} · continued`));
  }
  for (const i of page) host.append(tocUi.rows[i]);
}

function tocRender() {
  if (tocUi.q) {
    tocRenderSearch();
    return;
  }
  const s = tocUi.spread;
  const count = tocUi.pages.length;
  tocRight().classList.toggle('cont', s > 0);
  $('detailOutlineSummary').classList.toggle('cont', s > 0);
  const left = $('tocLeft');
  showEl(left, s > 0);
  left.setAttribute('aria-hidden', s > 0 ? 'false' : 'true');
  if (s > 0) {
    tocFill($('tocLeftRows'), 2 * s - 1);
    $('tocFolioL').textContent = `Contents ${2 * s} of ${count}`;
  }
  const index = s > 0 ? 2 * s : 0;
  tocFill($('detailOutline'), index);
  $('tocFolioR').textContent = count > 1 && index < count ? `Contents ${index + 1} of ${count}` : '';
  showEl($('tocNext'), index + 1 < count);
}

function tocGo(target, instant = false) {
  if (!tocUi.pages.length || tocUi.q) return false;
  const s = Math.max(0, Math.min(tocSpreads() - 1, Number(target) || 0));
  if (s === tocUi.spread) return false;
  const dir = Math.sign(s - tocUi.spread);
  const dist = Math.abs(s - tocUi.spread);
  const mode = instant ? 'none' : turnMode(dist);
  let turn = null;
  if (mode !== 'none') {
    let layer = $('tocTurn');
    if (!layer) {
      layer = el('div', 'book-turn ob-turn');
      layer.id = 'tocTurn';
      layer.setAttribute('aria-hidden', 'true');
      $('openBook').append(layer);
    }
    const book = $('openBook').getBoundingClientRect();
    const pw = book.width / 2;
    const leftPage = () => (tocUi.spread > 0 ? $('tocLeft') : $('openBook').querySelector('.ob-inside'));
    turn = paperTurnBegin({
      mode, dir, layer, owner: tocUi, getL: leftPage, getR: tocRight,
      gl: { x: 0, y: 0, w: pw, h: book.height }, gr: { x: pw, y: 0, w: pw, h: book.height }, layerClass: 'book-turn ob-turn',
    });
  }
  tocUi.spread = s;
  tocRender();
  turn?.play();
  return true;
}

const tocMatches = (row, words) => {
  const hay = `${rowTitle(row)} ${row.querySelector('.tr-pp')?.textContent || ''}`.toLowerCase();
  return words.every((w) => hay.includes(w));
};

function tocSearch(text) {
  const q = String(text ?? '').trim();
  if (q && tocUi.spread > 0) {
    tocUi.q = '';
    tocGo(0, true);
  }
  tocUi.q = q;
  if (!q) $('tocSearchCount').textContent = '';
  tocRender();
}

function tocRenderSearch() {
  const words = tocUi.q.toLowerCase().split(/\s+/).filter(Boolean);
  const found = tocUi.rows.filter((r) => tocMatches(r, words));
  const outline = $('detailOutline');
  outline.classList.add('searching');
  hideEl($('tocNext'));
  $('tocFolioR').textContent = '';
  $('tocSearchCount').textContent = found.length ? `${found.length} found` : 'none';
  if (found.length) outline.replaceChildren(...found);
  else outline.replaceChildren(el('p', 'toc-none', `Nothing in the contents matches “${tocUi.q}”.`));
}

function tocSearchEnter() {
  const words = tocUi.q.toLowerCase().split(/\s+/).filter(Boolean);
  const row = tocUi.q ? tocUi.rows.find((r) => tocMatches(r, words)) : null;
  if (!row) return;
  const index = tocUi.rows.indexOf(row);
  const p = tocUi.pages.findIndex((page) => page.includes(index));
  $('tocSearch').value = '';
  tocUi.q = '';
  $('tocSearchCount').textContent = '';
  $('detailOutline').classList.remove('searching');
  if (!tocGo(p <= 0 ? 0 : Math.ceil(p / 2))) tocRender();
  row.classList.remove('toc-flash');
  void row.offsetWidth; // restarts the flash
  row.classList.add('toc-flash');
  row.focus({ preventScroll: true });
}

{
  const fillBookBefore = fillBook;
  fillBook = async function fillBookPaginated(row) { // eslint-disable-line no-func-assign
    tocReset();
    const rev = tocUi.rev;
    const filled = await fillBookBefore(row);
    if (rev === tocUi.rev) tocAdopt();
    return filled;
  };
}

// ---- Bookmark ribbons over the book ------------------------------------------------------------

const bookRibbonUi = { sig: '' };
const RIBBON_GAP = 30;

// Spreads the pins' pages over the band [a, b] of the book's width: in page order, never closer
// than one ribbon's gap, pulled back inside the band when the last one runs past its end.
function ribbonPlaces(list, a, b, total, W) {
  const xs = list.map((pin) => (total > 1 ? a + ((b - a) * (pin.page - 1)) / (total - 1) : (a + b) / 2));
  const gap = RIBBON_GAP / W;
  for (let i = 1; i < xs.length; i += 1) xs[i] = Math.max(xs[i], xs[i - 1] + gap);
  const over = xs.length ? xs[xs.length - 1] - b : 0;
  return xs.map((x) => Math.max(a - 0.02, over > 0 ? x - over : x));
}

function bookRibbon(book, pin, x, gutter) {
  const rib = el('button', `bk-rib${gutter ? ' in-gutter' : ''}`);
  rib.type = 'button';
  rib.dataset.page = String(pin.page);
  rib.style.setProperty('--rc', pinColor(pin.color).color);
  rib.style.left = `${(x * 100).toFixed(3)}%`;
  const tag = el('span', 'rib-tag');
  tag.append(el('b', null, `p. ${pin.page}`), document.createTextNode(` ${pin.label}`));
  rib.append(el('span', 'rib-body'), tag);
  rib.setAttribute('aria-label', gutter ? `Bookmark on this page: ${pin.label}. Click to edit` : `Turn to page ${pin.page}: ${pin.label}`);
  rib.addEventListener('click', () => {
    if (gutter) openPinPop(book, pin.page, rib);
    else pagesGoTo(pin.page);
  });
  rib.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    openPinPop(book, pin.page, rib);
  });
  return rib;
}

function renderBookRibbons() {
  const host = $('bookRibbons');
  const book = activeStudyBook;
  const active = bookMode() && book !== null && book !== undefined && isShown($('visualOverlay'));
  if (!active) {
    if (bookRibbonUi.sig !== '') host.replaceChildren();
    bookRibbonUi.sig = '';
    return;
  }
  const pins = pinsFor(book);
  const cur = bookShownPage();
  const total = Math.max(bookPageCount(book) || 1, cur || 1, ...pins.map((pin) => pin.page));
  const W = Math.max(1, host.clientWidth);
  const sig = JSON.stringify([cur, W, bookUi.zoom, pins.map((pin) => [pin.page, pin.label, pin.color])]);
  if (sig === bookRibbonUi.sig) return;
  bookRibbonUi.sig = sig;
  const limit = Math.max(1, Math.min(6, Math.floor((W * 0.34) / RIBBON_GAP)));
  const before = pins.filter((pin) => pin.page < cur);
  const after = pins.filter((pin) => pin.page > cur);
  const here = pins.find((pin) => pin.page === cur) || null;
  const left = before.slice(-limit);
  const right = after.slice(0, limit);
  const ribbons = [
    ...ribbonPlaces(left, 0.08, 0.44, total, W).map((x, i) => bookRibbon(book, left[i], x, false)),
    ...ribbonPlaces(right, 0.56, 0.92, total, W).map((x, i) => bookRibbon(book, right[i], x, false)),
  ];
  if (here) ribbons.push(bookRibbon(book, here, 0.5, true));
  if (left.length + right.length + (here ? 1 : 0) < pins.length) {
    const all = el('button', 'bk-all', `All ${pins.length}`);
    all.type = 'button';
    all.setAttribute('aria-label', `Search all ${pins.length} bookmarks`);
    all.addEventListener('click', () => showAllBookPins(book));
    ribbons.push(all);
  }
  host.replaceChildren(...ribbons);
}

// The element a pin's popover hangs from.
function pinAnchorFor(page) {
  const n = Number(page);
  return (bookMode() && $('bookRibbons').querySelector(`.bk-rib[data-page="${n}"]`))
    || $('ribbonTabs').querySelector(`.ribbon[data-page="${n}"]`) || $('pinToggle');
}

{
  const renderRibbonsBefore = renderRibbons;
  renderRibbons = function renderRibbonsAndBook() { // eslint-disable-line no-func-assign
    renderRibbonsBefore();
    renderBookRibbons();
  };
}

// ---- Bookmark search ---------------------------------------------------------------------------

function showAllBookPins(bookId) {
  $('allBookPins')?.remove();
  const pins = pinsFor(bookId);
  const overlay = dialogOverlay('modal all-pins', 'Search bookmarks');
  overlay.id = 'allBookPins';
  const card = el('div', 'modal-card all-pins-card');
  const search = el('input', 'all-pins-search');
  search.type = 'search';
  search.placeholder = 'Search labels or page numbers';
  search.setAttribute('aria-label', 'Search labels or page numbers');
  const list = el('div', 'all-pins-list');
  const close = el('button', 'btn ghost', 'Close');
  close.type = 'button';
  card.append(el('h2', null, 'Bookmarks'), search, list, close);
  overlay.append(card);
  const done = () => overlay.remove();
  const fill = () => {
    const term = search.value.trim().toLowerCase();
    const found = pins.filter((pin) => !term || String(pin.page).includes(term) || String(pin.label ?? '').toLowerCase().includes(term));
    list.replaceChildren(...(found.length ? found.map((pin) => {
      const item = el('button', 'all-pins-item', `Page ${pin.page} · ${pin.label}`);
      item.type = 'button';
      item.style.setProperty('--rc', pinColor(pin.color).color);
      item.addEventListener('click', () => {
        done();
        pagesGoTo(pin.page);
      });
      return item;
    }) : [el('p', 'all-pins-none', 'No bookmarks match.')]));
  };
  search.addEventListener('input', fill);
  close.addEventListener('click', done);
  overlay.addEventListener('click', (e) => {
    if (e.target === overlay) done();
  });
  overlay.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      done();
    }
  });
  fill();
  document.body.append(overlay);
  search.focus();
}

// The flat ribbon tabs' "All … bookmarks" opens the same search.
function openBookmarkSearch() {
  if (activeStudyBook !== null && activeStudyBook !== undefined) showAllBookPins(activeStudyBook);
}

// ---- View PDF ----------------------------------------------------------------------------------

function viewOriginalPdf() {
  const book = activeStudyBook;
  const page = bookShownPage();
  if (book === null || book === undefined || !page) {
    toast('Open a PDF page first.');
    return;
  }
  // A text book has no original page to show.
  if (!isPdfBook(book)) return;
  StudyDiagrams.openPdfPage(book, page);
}

// ---- The chapter pick: the open book becomes the reading spread --------------------------------

const MORPH_MS = 680;

// cubic-bezier(.45, 0, .25, 1), solved for x by Newton's method.
function morphEase(progress) {
  const [x1, y1, x2, y2] = [0.45, 0, 0.25, 1];
  const curve = (t, a, b) => 3 * a * t * (1 - t) ** 2 + 3 * b * t * t * (1 - t) + t ** 3;
  const slope = (t, a, b) => 3 * a * (1 - t) ** 2 + 6 * (b - a) * t * (1 - t) + 3 * (1 - b) * t * t;
  let t = progress;
  for (let i = 0; i < 8; i += 1) {
    const dx = curve(t, x1, x2) - progress;
    if (Math.abs(dx) < 0.00001) break;
    const d = slope(t, x1, x2);
    if (Math.abs(d) < 0.000001) break;
    t -= dx / d;
  }
  return curve(Math.min(1, Math.max(0, t)), y1, y2);
}

const morphPages = () => [...$('openBook').querySelectorAll('.ob-right, .ob-cover')];

function ensureBoard() {
  const book = $('openBook');
  let board = book.querySelector('.ob-board');
  if (!board) {
    board = el('div', 'ob-board');
    board.setAttribute('aria-hidden', 'true');
    board.append(el('div', 'ob-block'));
    book.prepend(board);
  }
  return board;
}

function setMorphBox(box) {
  const book = $('openBook');
  book.style.left = `${box.left}px`;
  book.style.top = `${box.top}px`;
  book.style.setProperty('--pw', `${box.pw}px`);
  book.style.setProperty('--ph', `${box.ph}px`);
  if (bs.geo) Object.assign(bs.geo, { pw: box.pw, ph: box.ph, left: box.left, top: box.top, ox: box.left + 1.5 * box.pw, oy: box.top + box.ph / 2 });
}

// p = 0: the open book with its contents; p = 1: the blank reading spread. The stage may also
// paint the morph it remembers with p alone.
function morphPaint(from, to, p) {
  if (typeof from === 'number') {
    if (!bs.morph) return;
    return morphPaint(bs.morph.from, bs.morph.to, from);
  }
  const e = morphEase(p);
  const at = (k) => from[k] + (to[k] - from[k]) * e;
  setMorphBox({ left: at('left'), top: at('top'), pw: at('pw'), ph: at('ph') });
  for (const page of morphPages()) page.style.opacity = String(Math.max(0, 1 - p / 0.45));
  ensureBoard().style.opacity = String(e);
  $('openBook').style.setProperty('--morph', e.toFixed(3));
  $('bsScrim').style.opacity = String(0.94 + 0.06 * e);
}

function morphRun(from, to, duration, token, reverse) {
  return new Promise((resolve) => {
    const started = performance.now();
    const frame = (now) => {
      if (token !== bs.token) {
        resolve(false);
        return;
      }
      const p = Math.min(1, Math.max(0, (now - started) / duration));
      morphPaint(from, to, reverse ? 1 - p : p);
      if (p >= 1) resolve(true);
      else requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });
}

const morphTokenOf = (token) => (typeof token === 'number' ? token : bs.token);
// The stage's own duration scale (tests shorten every movement of the stage with it).
const morphMs = (ms) => D(ms);

async function morphIntoSpread(token) {
  const mine = morphTokenOf(token);
  measureBookBottomNow();
  ensureBoard();
  const g = bs.geo || bookGeo();
  const from = { left: g.left, top: g.top, pw: g.pw, ph: g.ph };
  const stage = isShown($('visualOverlay')) ? $('visualOverlay').querySelector('.reader-stage')?.getBoundingClientRect() : null;
  const to = stage && stage.width > 0 && stage.height > 0
    ? { left: stage.left, top: stage.top, pw: stage.width / 2, ph: stage.height }
    : bookGeo();
  bs.morph = { from, to };
  setPose(poseOpen());
  stageEl().classList.add('morphing');
  const ended = await morphRun(from, to, morphMs(MORPH_MS), mine, false);
  if (!ended) return false;
  stageEl().classList.add('spread-ready');
  const prep = $('bsPreparing');
  prep.style.setProperty('--px', `${to.left + 1.5 * to.pw}px`);
  prep.style.setProperty('--py', `${to.top + 0.42 * to.ph}px`);
  clearTimeout(bookUi.prepTimer);
  bookUi.prepTimer = setTimeout(() => {
    if (mine === bs.token && bs.phase === 'zoom') prep.classList.add('show');
  }, morphMs(700));
  return true;
}

async function morphOutOfSpread(token) {
  const morph = bs.morph;
  if (!morph) return true;
  const mine = morphTokenOf(token);
  ensureBoard();
  stageEl().classList.add('morphing');
  const ended = await morphRun(morph.from, morph.to, morphMs(MORPH_MS), mine, true);
  if (!ended) return false;
  morphClear();
  bs.morph = null;
  return true;
}

function morphClear() {
  for (const page of morphPages()) page.style.opacity = '';
  const board = $('openBook').querySelector('.ob-board');
  if (board) board.style.opacity = '';
  $('openBook').style.removeProperty('--morph');
  stageEl().classList.remove('morphing', 'spread-ready');
  $('bsPreparing').style.removeProperty('--px');
  $('bsPreparing').style.removeProperty('--py');
  clearTimeout(bookUi.prepTimer);
  bookUi.prepTimer = null;
}

{
  const resetStageBefore = resetStage;
  resetStage = function resetStageAndMorph(...args) { // eslint-disable-line no-func-assign
    morphClear();
    bs.morph = null;
    return resetStageBefore(...args);
  };
}

// The reader takes the open book's cover colours.
function bookCoverColors() {
  const book = findBook(activeStudyBook);
  if (!book) return;
  const { c1, c2 } = bookColors(book);
  const reader = $('visualOverlay');
  reader.style.setProperty('--c1', c1);
  reader.style.setProperty('--c2', c2);
}

// ---- Start-up --------------------------------------------------------------------------------

function bookSpreadStart() {
  $('mapPane').classList.add('bk-right');
  setReaderLayout(readerLayout(), false);
  $('layoutToggle').addEventListener('click', () => setReaderLayout(bookMode() ? 'flat' : 'book'));
  for (const button of document.querySelectorAll('#layoutSeg [data-layout]')) {
    button.addEventListener('click', () => setReaderLayout(button.dataset.layout));
  }
  $('pageZoom').addEventListener('click', () => setPageZoom(!bookUi.zoom));
  $('visualSource').addEventListener('dblclick', () => {
    if (!bookMode()) return;
    window.getSelection()?.removeAllRanges();
    setPageZoom(!bookUi.zoom);
  });
  // Before every other Escape handler of the page.
  window.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && bookUi.zoom && isShown($('visualOverlay')) && !topModal()) {
      e.preventDefault();
      e.stopImmediatePropagation();
      setPageZoom(false);
    }
  }, true);
  window.addEventListener('keydown', (e) => {
    if (topModal() !== $('detailOverlay') || $('detailOverlay').dataset.phase !== 'open' || !tocUi.pages.length) return;
    if (e.ctrlKey || e.altKey || e.metaKey || e.target?.closest?.('input, textarea, select, [role="listbox"]')) return;
    const dir = e.key === 'ArrowRight' || e.key === 'PageDown' ? 1 : e.key === 'ArrowLeft' || e.key === 'PageUp' ? -1 : 0;
    if (!dir) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    tocGo(tocUi.spread + dir);
  }, true);
  new MutationObserver(() => {
    const reader = $('visualOverlay');
    if (!isShown(reader)) {
      if (bookUi.zoom) setPageZoom(false);
      // Only when present: removing a missing class still writes the attribute and wakes this observer.
      if (reader.classList.contains('from-book')) reader.classList.remove('from-book');
      return;
    }
    bookCoverColors();
    applyBookGeo();
    requestAnimationFrame(() => {
      measureBookBottom();
      renderBookRibbons();
      maybeSuggestFlat();
    });
  }).observe($('visualOverlay'), { attributes: true, attributeFilter: ['class'] });
  $('viewOriginalPdf').addEventListener('click', viewOriginalPdf);
  window.addEventListener('resize', () => {
    applyBookGeo();
    maybeSuggestFlat();
    requestAnimationFrame(renderBookRibbons);
  });
}

bookSpreadStart();
