// The open book and the reading-app layer: the book stage, where a book lifts off its shelf as one
// 3-D object, turns to show its cover, swings open into a two-page spread and is carried into the
// reading view; closing runs the same motion backwards. Also the motion setting and the slide-up
// study-style sheet.

// ---- Motion --------------------------------------------------------------------------------------

const PERSPECTIVE = 1800;
const EASE = 'cubic-bezier(.22,.7,.2,1)';
const EASE_IO = 'cubic-bezier(.6,0,.25,1)';
const reducedMotionQuery = window.matchMedia('(prefers-reduced-motion: reduce)');

// The stored motion setting: "full", "reduced" or "system"; anything else reads as "full".
function motionPref() {
  try {
    const value = window.localStorage.getItem(accountDataKey('quillstead.motion'));
    return ['full', 'reduced', 'system'].includes(value) ? value : 'full';
  } catch (err) {
    return 'full';
  }
}

function motionReduced() {
  const pref = motionPref();
  return pref === 'reduced' || (pref === 'system' && reducedMotionQuery.matches);
}
const prefersReduced = motionReduced;

function applyMotionPref() {
  document.documentElement.classList.toggle('reduce-motion', motionReduced());
}
applyMotionPref();
reducedMotionQuery.addEventListener('change', applyMotionPref);

// A duration in ms, scaled by the window's `__animSlow` when that is set (tests shorten or stretch
// every movement with it; nothing in the page sets it).
function D(ms) {
  const slow = window.__animSlow;
  return ms * (typeof slow === 'number' && Number.isFinite(slow) && slow > 0 ? slow : 1);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, D(ms)));

// ---- The stage's state -----------------------------------------------------------------------------

const bs = {
  phase: 'hidden',
  token: 0,
  bookId: null,
  out: false,
  anims: [],
  facesFrame: 0,
  geo: null,
  zoomDone: null,
  settleWanted: false,
  morph: null,
  // The pose the stage stands in now, as numbers: every move starts from it.
  cur: null,
  stageOpacity: 1,
  // The main column's scroll where the learner left the library before the book came off its shelf
  // (finding the spine scrolls to it), or null; and the library's control the book came from.
  leftAt: null,
  leftFrom: null,
};
// The study-style sheet is sliding away.
let sheetLeaving = false;

const stageEl = () => $('detailOverlay');
const stageRight = () => stageEl().querySelector('.ob-right');

function stageOpen() {
  return isShown(stageEl());
}

// The book on its way back to its shelf from the reader or the open book: the library shows
// behind it.
function bookGoingBack() {
  return stageOpen() && (bs.phase === 'returning' || bs.phase === 'closing');
}

function setPhase(phase) {
  bs.phase = phase;
  stageEl().dataset.phase = phase;
  // The window may have changed size while the book was moving: it comes to rest open at the new size.
  if (phase === 'open' && bs.geo && (bs.geo.vw !== window.innerWidth || bs.geo.vh !== window.innerHeight)) placeOpenBook();
}

function setWorkspaceInert(inert) {
  $('workspace').inert = inert;
}

function clearPicked() {
  for (const picked of stageEl().querySelectorAll('.picked')) picked.classList.remove('picked');
}

// The book's spine on the shelves, the stage's own copy left out.
function spineOfBook(bookId) {
  if (bookId === null || bookId === undefined) return null;
  return [...document.querySelectorAll('.spine[data-book-id]:not(.stage-spine)')]
    .find((spine) => spine.dataset.bookId === String(bookId)) || null;
}

// The opened book takes the focus on its Resume button, unless the learner has already put it on
// something in the book (Rename pressed while it opened): typing must not go elsewhere. A book opened
// again as a dialog from it closes (the section chooser) gives the focus back to the dialog's opener.
let stageFocusOnOpen = null;
function focusResume() {
  const wanted = stageFocusOnOpen;
  stageFocusOnOpen = null;
  const active = document.activeElement;
  if (active && active !== document.body && stageEl().contains(active)) return;
  const node = wanted && stageEl().contains(wanted) ? wanted : $('resumeStudy');
  node.focus({ preventScroll: true });
  ringIfByKey(node);
}

// ---- Finding the spine ---------------------------------------------------------------------------

// The workspace's main column, which scrolls the library.
const libraryColumn = () => $('workspace').querySelector(':scope > .main');

// The book's spine, made visible and scrolled into view, or null.
function findSpine(bookId) {
  if (bookId === null || bookId === undefined) return null;
  if (bs.phase !== 'returning' && bs.phase !== 'closing') {
    const libraryHidden = !isShown($('libraryPane')) || !isShown($('recentCard'));
    if (libraryHidden && !(isShown($('continuingPane')) && isShown($('recentCard')))) showLibraryTab(false);
    if (shelfUi.grid) closeShelfGrid(false);
  }
  // A book coming off its shelf: the library as the learner left it, before the spine is brought into view.
  if (bs.phase === 'hidden' && !bs.out) {
    bs.leftAt = libraryColumn().scrollTop;
    const from = focusOpener();
    bs.leftFrom = from && libraryColumn().contains(from) ? from : null;
  }
  const wanted = String(bookId);
  const inside = (root) => root
    ? [...root.querySelectorAll('.spine[data-book-id]:not(.stage-spine)')].find((spine) => spine.dataset.bookId === wanted) || null
    : null;
  const spine = inside($('shelves')) || inside($('recentBooks')) || inside($('libraryPane')) || inside(document);
  if (!spine) return null;
  const hidden = spine.parentElement?.closest('.hidden');
  if (hidden && hidden !== $('visualOverlay') && hidden !== stageEl()) hidden.classList.remove('hidden');
  const row = spine.closest('.su-row');
  if (row) {
    const r = row.getBoundingClientRect();
    const s = spine.getBoundingClientRect();
    if (s.left < r.left || s.right > r.right) row.scrollLeft += s.left + s.width / 2 - (r.left + r.width / 2);
  }
  spine.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  return spine;
}

// ---- Geometry and poses ---------------------------------------------------------------------------

// The add-on shelf stands beside the open book in windows at least this wide.
const ADDON_SHELF_MIN_WIDTH = 1000;

// The height of the add-on notice above the open book, or 0 without one. The stage may not be
// shown yet as the book is measured: a hidden copy at the window's width is measured instead.
function addonNoticeHeight() {
  const notice = stageEl().querySelector('.addon-notice');
  if (!notice) return 0;
  if (notice.offsetHeight) return notice.offsetHeight;
  const copy = notice.cloneNode(true);
  copy.removeAttribute('role');
  copy.style.visibility = 'hidden';
  document.body.append(copy);
  const height = copy.offsetHeight;
  copy.remove();
  return height;
}

function measureStage(spine) {
  const vw = window.innerWidth;
  const vh = window.innerHeight;
  let ph = Math.round(Math.min(0.85 * vh, Math.max(680, vh - 100)));
  let top = Math.round((vh - ph) / 2 + 8);
  // The add-on notice stands above the book: the book begins below it and keeps its gap at the foot.
  const notice = addonNoticeHeight();
  if (notice) {
    const below = vh - top - ph;
    const noticeTop = parseFloat(getComputedStyle(stageEl().querySelector('.addon-notice')).top) || 0;
    top = Math.max(top, Math.ceil(noticeTop + notice + 8));
    ph = Math.min(ph, vh - below - top);
  }
  let reserve = 0;
  // Room for the add-on shelf wherever it is shown, so that it never lies over the right page.
  if (stageEl().classList.contains('has-addons') && vw >= ADDON_SHELF_MIN_WIDTH) {
    const naturalPw = Math.round(Math.min(0.74 * ph, (vw - 96) / 2));
    const rightMargin = (vw - 2 * naturalPw) / 2;
    const shelfSpace = Math.min(380, Math.round(0.28 * vw));
    reserve = rightMargin < shelfSpace ? Math.round((shelfSpace - rightMargin) * 1.5) : 0;
  }
  const pw = Math.round(Math.min(0.74 * ph, (vw - 80 - reserve) / 2));
  const left = Math.round((vw - reserve - 2 * pw) / 2);
  // Layout sizes: the shelf's lean and hover lift are transforms and do not count.
  const spineW = spine ? spine.offsetWidth : 0;
  const spineH = spine ? spine.offsetHeight : 0;
  const withSpine = spineW > 0 && spineH > 0;
  const depth = withSpine ? Math.min(170, Math.max(16, (spineW * ph) / spineH)) : 30;

  const book = $('openBook');
  book.style.left = `${left}px`;
  book.style.top = `${top}px`;
  book.style.setProperty('--pw', `${pw}px`);
  book.style.setProperty('--ph', `${ph}px`);
  book.style.setProperty('--depth', `${depth}px`);
  book.style.setProperty('--spine-font', withSpine ? `${(13.5 * ph) / spineH}px` : '36px');

  const face = book.querySelector('.ob-spinef');
  face.querySelector('.stage-spine')?.remove();
  face.classList.toggle('has-shelf-spine', withSpine);
  if (withSpine) {
    const copy = spine.cloneNode(true);
    copy.removeAttribute('id');
    copy.classList.remove('is-out', 'dragging', 'is-preparing');
    copy.classList.add('stage-spine');
    copy.setAttribute('aria-hidden', 'true');
    copy.tabIndex = -1;
    copy.querySelector('.spine-tip')?.remove();
    // The shelf leans and lifts its spines about their bottom; the copy scales from its top left.
    Object.assign(copy.style, {
      width: `${spineW}px`, height: `${spineH}px`, margin: '0', transformOrigin: '0 0', transform: `scale(${ph / spineH})`,
    });
    face.append(copy);
  }
  bs.geo = { vw, vh, pw, ph, left, top, depth, ox: left + 1.5 * pw, oy: top + ph / 2 };
  return bs.geo;
}

const bookTransform = ({ tx, ty, s, ry }, depth) =>
  `translate3d(${tx}px, ${ty}px, 0px) scale3d(${s}, ${s}, ${s}) rotateY(${ry}deg) translateZ(${-depth}px)`;
const coverTransform = (angle, depth) => `translateZ(${depth}px) rotateY(${angle}deg)`;
const pageTransform = (sink, depth) => `translateZ(${depth - sink}px)`;

const pose = (book, opacity, cover, sink, veil) => ({ book, opacity, cover, sink, veil });

function poseCover() {
  return pose({ tx: -bs.geo.pw / 2, ty: 0, s: 1, ry: 0 }, 1, 0, 60, 0.94);
}
function poseOpen() {
  return pose({ tx: 0, ty: 0, s: 1, ry: 0 }, 1, -180, 1, 0.94);
}
function poseAway() {
  return pose({ tx: -bs.geo.pw / 2, ty: 26, s: 0.92, ry: 0 }, 0, 0, 60, 0);
}

// The closed book exactly over its spine, turned so that only the spine faces the eye.
function poseShelf(spine, lift = 0) {
  const { vw, vh, pw, ph, depth, ox, oy } = bs.geo;
  const P = PERSPECTIVE;
  const rect = spine.getBoundingClientRect();
  const H = spine.offsetHeight || rect.height;
  const cx = rect.left + rect.width / 2;
  const cy = rect.top + rect.height / 2 - lift;
  const ry = 90 + (Math.atan((vw / 2 - cx) / P) * 180) / Math.PI;
  const rad = (ry * Math.PI) / 180;
  const xx = -Math.cos(rad) * (pw / 2) - Math.sin(rad) * (depth / 2);
  const zz = Math.sin(rad) * (pw / 2) - Math.cos(rad) * (depth / 2);
  const s = (H * P) / (ph * P + H * zz);
  const f = P / (P - s * zz);
  const tx = vw / 2 + (cx - vw / 2) / f - ox - s * xx;
  const ty = vh / 2 + (cy - vh / 2) / f - oy;
  return pose({ tx, ty, s, ry }, 1, 0, 60, 0);
}

// The book carried so that `el` comes to the middle of the window at 2.3 times its size.
function poseZoom(el) {
  const { vw, vh, pw, ph, left, top, ox, oy } = bs.geo;
  const Z = 2.3;
  const right = stageRight();
  const page = el.closest('.ob-right, .ob-inside') || right;
  const pageLeft = page === right ? left + pw : left;
  const pr = page.getBoundingClientRect();
  const er = el.getBoundingClientRect();
  const fx = el === page || pr.width <= 0 ? 0.5 : (er.left + Math.min(er.width, 340) / 2 - pr.left) / pr.width;
  const fy = el === page || pr.height <= 0 ? 0.5 : (er.top + er.height / 2 - pr.top) / pr.height;
  const px = pageLeft + fx * pw - ox;
  const py = top + fy * ph - oy;
  return pose({ tx: vw / 2 - ox - Z * px, ty: vh / 2 - oy - Z * py, s: Z, ry: 0 }, 0, -180, 1, 1);
}

// ---- Moving between poses ------------------------------------------------------------------------

// The five moving parts of a pose and the stage's own opacity: the element, the property, and how
// a number (or the book's four numbers) is written.
const stageParts = {
  book: { node: () => $('openBook'), prop: 'transform', css: (v) => bookTransform(v, bs.geo.depth) },
  opacity: { node: () => $('obPersp'), prop: 'opacity', css: String },
  cover: { node: () => $('obCover'), prop: 'transform', css: (v) => coverTransform(v, bs.geo.depth) },
  sink: { node: stageRight, prop: 'transform', css: (v) => pageTransform(v, bs.geo.depth) },
  veil: { node: () => $('bsScrim'), prop: 'opacity', css: String },
  stage: { node: stageEl, prop: 'opacity', css: String },
};

function writePart(part, value) {
  const { node, prop, css } = stageParts[part];
  node().style[prop] = css(value);
  if (part === 'stage') bs.stageOpacity = value;
  else bs.cur = { ...bs.cur, [part]: value };
  if (part === 'book' || part === 'cover') showCoverFaces();
}

// The cover's face turned away from the learner is hidden. A web view that draws 3-D transforms
// flattened (without compositing, as on a plain X server) ignores backface-visibility and draws
// both faces, the left page mirrored over the cover art while the cover turns; the faces follow the
// book's and the cover's turns instead, as the pose and the running moves give them.
function showCoverFaces() {
  const cover = $('obCover');
  if (!cover || !bs.cur) return;
  let { book, cover: angle } = bs.cur;
  for (const anim of bs.anims) {
    if (anim.stagePart !== 'book' && anim.stagePart !== 'cover') continue;
    const progress = anim.effect?.getComputedTiming?.().progress;
    if (typeof progress !== 'number') continue;
    if (anim.stagePart === 'book') book = valueAt(anim.stageFrames, progress);
    else angle = valueAt(anim.stageFrames, progress);
  }
  const turn = ((Number(book?.ry) || 0) + (Number(angle) || 0)) * (Math.PI / 180);
  const frontAway = Math.cos(turn) < 0;
  for (const face of cover.querySelectorAll(':scope > .ob-front, :scope > .ob-inside')) {
    const away = face.classList.contains('ob-front') ? frontAway : !frontAway;
    if (face.style.visibility !== (away ? 'hidden' : '')) face.style.visibility = away ? 'hidden' : '';
  }
}
// While the stage moves, the faces are set again each frame.
function followCoverFaces() {
  if (bs.facesFrame) return;
  const frame = () => {
    showCoverFaces();
    bs.facesFrame = bs.anims.length ? requestAnimationFrame(frame) : 0;
  };
  bs.facesFrame = requestAnimationFrame(frame);
}

const lerp = (a, b, t) => a + (b - a) * t;
function lerpValue(a, b, t) {
  if (typeof a === 'number') return lerp(a, b, t);
  return { tx: lerp(a.tx, b.tx, t), ty: lerp(a.ty, b.ty, t), s: lerp(a.s, b.s, t), ry: lerp(a.ry, b.ry, t) };
}

// The value of keyframes [{offset, value}] at progress p, as the browser draws it: the values are
// built alike, so each number moves on its own between two keyframes.
function valueAt(frames, p) {
  if (p <= frames[0].offset) return frames[0].value;
  for (let i = 1; i < frames.length; i += 1) {
    const a = frames[i - 1];
    const b = frames[i];
    if (p <= b.offset) return lerpValue(a.value, b.value, b.offset > a.offset ? (p - a.offset) / (b.offset - a.offset) : 1);
  }
  return frames[frames.length - 1].value;
}

function animatePart(part, frames, ms, easing) {
  const { node, prop, css } = stageParts[part];
  const keyframes = frames.map((frame) => ({ offset: frame.offset, [prop]: css(frame.value) }));
  const duration = D(ms);
  const anim = node().animate(keyframes, { duration, fill: 'forwards', easing });
  anim.stagePart = part;
  anim.stageFrames = frames;
  bs.anims.push(anim);
  if (part === 'book' || part === 'cover') followCoverFaces();
  // A web view that paints no frames (hidden, or without compositing) does not advance its
  // animations; the sequence must still end, so a timer finishes a move that overruns its time.
  const watchdog = setTimeout(() => {
    if (anim.playState === 'running' || anim.playState === 'paused') anim.finish();
  }, duration + 400);
  anim.finished.then(() => clearTimeout(watchdog), () => clearTimeout(watchdog));
  return anim;
}

// Every running stage animation stops where it stands: its current values become the inline style.
function freeze() {
  const anims = bs.anims;
  bs.anims = [];
  for (const anim of anims) {
    const timing = anim.effect?.getComputedTiming?.();
    const progress = timing && typeof timing.progress === 'number' ? timing.progress : anim.playState === 'finished' ? 1 : 0;
    writePart(anim.stagePart, valueAt(anim.stageFrames, progress));
    anim.cancel();
  }
}

// Stops the stage's animations and writes the pose at once.
function setPose(p) {
  for (const anim of bs.anims.splice(0)) anim.cancel();
  bs.cur = { ...p };
  for (const part of ['book', 'opacity', 'cover', 'sink', 'veil']) writePart(part, p[part]);
}

// Waits for the animations; true when all finished, false when any was cancelled. The final
// values are written inline and the animations removed.
async function settleAnimations(anims, finals) {
  try {
    await Promise.all(anims.map((anim) => anim.finished));
  } catch (err) {
    return false;
  }
  if (anims.some((anim) => !bs.anims.includes(anim))) return false;
  for (const [part, value] of finals) writePart(part, value);
  for (const anim of anims) anim.cancel();
  bs.anims = bs.anims.filter((anim) => !anims.includes(anim));
  return true;
}

// Animates to a pose; true when it completes, false when it was interrupted. `via` adds book
// keyframes ({offset, book}); `opacityHold` keeps the opacity until that offset; `opacityBy`
// reaches the target opacity at that offset.
function go(target, ms, { easing = EASE, via = [], opacityHold, opacityBy } = {}) {
  freeze();
  const from = bs.cur || target;
  const bookFrames = [{ offset: 0, value: from.book }, ...via.map((v) => ({ offset: v.offset, value: v.book })),
    { offset: 1, value: target.book }];
  let opacityFrames = [{ offset: 0, value: from.opacity }, { offset: 1, value: target.opacity }];
  if (typeof opacityHold === 'number') {
    opacityFrames = [{ offset: 0, value: from.opacity }, { offset: opacityHold, value: from.opacity }, { offset: 1, value: target.opacity }];
  } else if (typeof opacityBy === 'number') {
    opacityFrames = [{ offset: 0, value: from.opacity }, { offset: opacityBy, value: target.opacity }, { offset: 1, value: target.opacity }];
  }
  const anims = [
    animatePart('book', bookFrames, ms, easing),
    animatePart('opacity', opacityFrames, ms, 'linear'),
    animatePart('cover', [{ offset: 0, value: from.cover }, { offset: 1, value: target.cover }], ms, easing),
    animatePart('sink', [{ offset: 0, value: from.sink }, { offset: 1, value: target.sink }], ms, easing),
    animatePart('veil', [{ offset: 0, value: from.veil }, { offset: 1, value: target.veil }], ms, 'linear'),
  ];
  return settleAnimations(anims, ['book', 'opacity', 'cover', 'sink', 'veil'].map((part) => [part, target[part]]));
}

// Animates the whole stage's opacity; resolves like `go`.
function fadeStage(from, to, ms) {
  freeze();
  const anim = animatePart('stage', [{ offset: 0, value: from }, { offset: 1, value: to }], ms, 'linear');
  return settleAnimations([anim], [['stage', to]]);
}

// ---- Showing and resetting -----------------------------------------------------------------------

function showStage() {
  const stage = stageEl();
  stage.style.opacity = '';
  bs.stageOpacity = 1;
  showEl(stage);
  setWorkspaceInert(true);
  bs.settleWanted = false;
}

function resetStage(focusSpine = false) {
  freeze();
  const bookId = bs.bookId;
  // Reset once already (the book closed, then the return that closed it ends): the library and the
  // focus stay where that left them.
  const again = bs.phase === 'hidden' && !bs.out;
  setPhase('hidden');
  const stage = stageEl();
  stage.classList.remove('shelf-landing', 'primary-handoff');
  hideEl(stage);
  stage.style.opacity = '';
  bs.stageOpacity = 1;
  setWorkspaceInert(false);
  clearPicked();
  $('bsPreparing').classList.remove('show');
  bs.settleWanted = false;
  closeMoreMenu();
  bs.out = false;
  bs.bookId = null;
  for (const spine of document.querySelectorAll('.spine.is-out')) spine.classList.remove('is-out');
  // The mini player first: the library's column ends above it.
  updatePlayerUi();
  if (focusSpine && !again) backToLeftLibrary(spineOfBook(bookId));
}

// The book is back on its shelf: the library goes back to where the learner left it, and the focus
// to its spine. A spine out of the column's view there (the column ends above the mini player)
// leaves the focus to the library's control the book came from, when that is in view there, its
// centre at least (the Continue card's); else the spine is brought whole into view, the library
// moving no further than that needs.
function backToLeftLibrary(spine) {
  const column = libraryColumn();
  let top = bs.leftAt ?? column.scrollTop;
  // The control, or the same one drawn again since (the Continue card is redrawn as the study goes on).
  const kept = bs.leftFrom;
  const from = kept && !kept.isConnected
    ? [...column.querySelectorAll(kept.tagName)].find((node) => node.className === kept.className && node.textContent === kept.textContent)
    : kept;
  bs.leftAt = null;
  bs.leftFrom = null;
  const gap = 12;
  const place = (node) => {
    const r = node.getBoundingClientRect();
    return { at: r.top - column.getBoundingClientRect().top + column.scrollTop, height: r.height };
  };
  const seen = ({ at, height }) => at >= top && at + height <= top + column.clientHeight;
  const centreSeen = ({ at, height }) => seen({ at: at + height / 2, height: 0 });
  let focus = spine;
  if (spine?.getClientRects().length && !seen(place(spine))) {
    if (from && from !== spine && from.getClientRects().length && centreSeen(place(from))) {
      focus = from;
    } else {
      const { at, height } = place(spine);
      if (at + height + gap > top + column.clientHeight) top = at + height + gap - column.clientHeight;
      if (at - gap < top) top = at - gap;
      top = Math.max(0, Math.min(top, column.scrollHeight - column.clientHeight));
    }
  }
  focus?.focus({ preventScroll: true });
  if (Math.abs(column.scrollTop - top) < 1) return;
  // At once, as the reader goes: the library shows where it comes back to, not a glide on the way.
  column.scrollTo({ top, behavior: 'auto' });
}

function dismissStage() {
  if (!stageOpen() && !bs.out) return;
  bs.token += 1;
  resetStage(false);
  bs.leftAt = null;
  bs.leftFrom = null;
}

// ---- Opening and closing -------------------------------------------------------------------------

async function presentBook(book) {
  if (bs.phase === 'closing' || bs.phase === 'leaving') resetStage(false);
  if (stageOpen()) return;
  bs.token += 1;
  // Finding the spine may switch the library's tab, which dismisses whatever was out; the
  // sequence's own token is taken after it.
  const spine = findSpine(book?.id);
  const token = ++bs.token;
  measureStage(spine);
  bs.bookId = book?.id ?? null;
  bs.out = true;
  showStage();
  if (motionReduced()) {
    setPose(poseOpen());
    setPhase('open');
    spine?.classList.add('is-out');
    if (!(await fadeStage(0, 1, 200)) || token !== bs.token) return;
    focusResume();
    return;
  }
  setPhase('opening');
  if (spine) {
    const lifted = poseShelf(spine, 46).book;
    setPose(poseShelf(spine));
    spine.classList.add('is-out');
    const ok = await go(poseCover(), 420, { via: [{ offset: 0.3, book: lifted }], easing: 'cubic-bezier(.3,.55,.25,1)' });
    if (!ok || token !== bs.token) return;
  } else {
    setPose(poseAway());
    if (!(await go(poseCover(), 340)) || token !== bs.token) return;
  }
  if (!(await go(poseOpen(), 460, { easing: EASE_IO })) || token !== bs.token) return;
  setPhase('open');
  focusResume();
}

// A sequence overtaken by a newer one leaves the workspace to it while that one shows the stage;
// otherwise the page must never stay blocked behind a stage that is gone.
function endOvertaken() {
  if (!stageOpen()) setWorkspaceInert(false);
}

async function closeOpenBook() {
  if (!stageOpen()) return;
  const token = ++bs.token;
  closeMoreMenu();
  hideEl($('editPanel'));
  clearPicked();
  setPhase('closing');
  const spine = findSpine(bs.bookId);
  try {
    if (motionReduced()) {
      await fadeStage(1, 0, 120);
    } else if ((await go(poseCover(), 340, { easing: EASE_IO })) && token === bs.token) {
      if (spine) {
        await go(poseShelf(spine), 400, { via: [{ offset: 0.7, book: poseShelf(spine, 46).book }], easing: 'cubic-bezier(.45,0,.3,1)' });
      } else {
        await go(poseAway(), 280);
      }
    }
  } catch (err) {
    console.warn('Could not close the book smoothly', err);
  } finally {
    if (token === bs.token) resetStage(true);
    else endOvertaken();
  }
}

// A press on the book while it closes or returns keeps it open.
async function grabBook() {
  if (bs.phase !== 'closing' && bs.phase !== 'returning') return;
  const token = ++bs.token;
  stageEl().classList.remove('shelf-landing');
  setWorkspaceInert(true);
  setPhase('opening');
  if ((await go(poseOpen(), 340)) && token === bs.token) setPhase('open');
}
$('openBook').addEventListener('pointerdown', () => grabBook());

// ---- Into the reading view and back --------------------------------------------------------------

// The texts of the preparing panel for a zoom target.
function zoomTexts(target, start, end) {
  const range = Boolean(start && end);
  let title = 'Your saved place';
  if (target.classList.contains('toc-row')) title = target.querySelector('.tr-title')?.firstChild?.textContent ?? '';
  else if (target.id === 'tocWhole') title = range ? 'Selected pages' : 'The whole book';
  return {
    title: `Opening ${title}`,
    meta: range ? `Pages ${start}–${end} · getting your study ready` : `${String(currentBookInfo?.title ?? '')} · getting your study ready`,
  };
}

// Carries the open book into the reading view, towards `target`; answers whether it started.
function zoomIntoBook(target, book, start, end) {
  if (!stageOpen() || bs.phase !== 'open' || !target) return false;
  const token = ++bs.token;
  clearPicked();
  target.classList.add('picked');
  const texts = zoomTexts(target, start, end);
  $('bsPrepTitle').textContent = texts.title;
  $('bsPrepMeta').textContent = texts.meta;
  setPhase('zooming');
  bs.zoomDone = runZoom(token, target, start, end);
  return true;
}

async function runZoom(token, target, start, end) {
  const reduced = motionReduced();
  const spread = !reduced && readerLayout() === 'book';
  await sleep(reduced ? 0 : spread ? 120 : 170);
  if (token !== bs.token) return false;
  let ok;
  if (reduced) ok = await go({ ...poseOpen(), opacity: 0, veil: 1 }, 220);
  else if (spread) ok = await morphIntoSpread(target, start, end);
  else ok = await go(poseZoom(target), 580, { easing: 'cubic-bezier(.55,0,.2,1)', opacityHold: 0.55 });
  if (!ok || token !== bs.token) return false;
  setPhase('zoom');
  if (!spread) $('bsPreparing').classList.add('show');
  if (bs.settleWanted) settleStage();
  return true;
}

async function studyFromToc(row, start, end) {
  if (bs.phase !== 'open') return;
  const book = currentBookInfo;
  if (!book) return;
  currentBook = book.id;
  notePageCountOf(book.id, Number(book.page_count) || 0);
  chosenMode = book.mode === 'quiz' ? 'plain' : book.mode === 'live_tutor_v1' ? 'brief' : book.mode || null;
  const started = await startStudy(start ?? null, end ?? null);
  if (!started) restoreOpenBook();
}

// After a failed study start: the book comes back to its open spread.
async function restoreOpenBook() {
  const token = ++bs.token;
  bs.settleWanted = false;
  $('bsPreparing').classList.remove('show');
  setWorkspaceInert(true);
  setPhase('opening');
  const ok = bs.morph ? await morphOutOfSpread() : await go(poseOpen(), 420);
  if (!ok || token !== bs.token) return;
  setPhase('open');
  clearPicked();
}

// The reading view has opened: the stage gives way, keeping the studied book off its shelf.
async function settleStage() {
  if (!stageOpen()) return;
  setWorkspaceInert(false);
  if (bs.phase === 'zooming') {
    bs.settleWanted = true;
    return;
  }
  if (bs.phase === 'leaving') return;
  const token = ++bs.token;
  const keepOut = sameBook(bs.bookId, activeStudyBook);
  const bookId = bs.bookId;
  setPhase('leaving');
  const stage = stageEl();
  const handoff = stage.classList.contains('spread-ready');
  if (handoff) {
    $('visualOverlay').classList.add('from-book');
    for (let waited = 0; waited < 700 && !$('visualSource').firstElementChild; waited += 50) await wait(50);
    if (token !== bs.token) return;
  } else if (!(await fadeStage(1, 0, 300)) || token !== bs.token) {
    return;
  }
  resetStage(false);
  if (handoff && !motionReduced()) {
    const reader = $('visualOverlay');
    reader.classList.remove('controls-enter');
    void reader.offsetWidth;
    reader.classList.add('controls-enter');
    setTimeout(() => reader.classList.remove('controls-enter'), 800);
  }
  if (keepOut) {
    bs.out = true;
    bs.bookId = bookId;
    spineOfBook(bookId)?.classList.add('is-out');
  }
  // What had the focus went with the book (a sheet put away while it was carried in, or the button
  // that started it, hidden with it but still holding the focus until the window drops it): the
  // reader it handed over to takes it.
  const active = document.activeElement;
  if (!active || active === document.body || stage.contains(active)) focusReader();
}

// The reading view is closed for the return: hidden with its study map, its pending updates
// dropped, and the sidebar back, so that the shelves stand where the book will land.
function markReaderClosed() {
  const reader = $('visualOverlay');
  visualOpen = false;
  visualRevision += 1;
  hideEl(reader);
  hideEl($('sessionMap'));
  reader.classList.remove('from-book');
  $('workspace').classList.remove('reading');
  refreshNowStudying();
  // The card was drawn when the study started; the place and share have moved on since.
  renderContinue();
}

// The reading view closes: the book flies back onto its open spread and then to its shelf.
// Answers whether it animates.
let returnStarting = false;
function returnToShelf() {
  if (returnStarting) return true;
  if (!bs.out) return false;
  const bookId = bs.bookId ?? activeStudyBook;
  const book = findBook(bookId);
  if (!book || !isShown($('visualOverlay'))) {
    dismissStage();
    bs.out = false;
    bs.bookId = null;
    setWorkspaceInert(false);
    return false;
  }
  runReturn(book);
  return true;
}

async function runReturn(book) {
  let token;
  try {
    returnStarting = true;
    freeze();
    if (isShown($('modeOverlay'))) hideSheet();
    fillBook(book);
    // Everything up to the first wait happens in one frame, so the order below never shows.
    markReaderClosed();
    const spine = findSpine(book.id);
    token = ++bs.token;
    measureStage(spine);
    bs.bookId = book.id;
    bs.out = true;
    spine?.classList.add('is-out');
    showStage();
    // The focus the reader held waits on the book going back, not on the page's body, until its
    // spine takes it as it lands; the mini player stands for the reader from the start.
    focusModal(stageEl());
    const reduced = motionReduced();
    if (!reduced && readerLayout() === 'book') {
      setPose(poseOpen());
      ensureBoard();
      stageEl().classList.add('morphing');
      const spreadRect = $('visualOverlay').querySelector('.book-spread')?.getBoundingClientRect();
      const to = spreadRect && spreadRect.width > 0
        ? { left: spreadRect.left, top: spreadRect.top, pw: spreadRect.width / 2, ph: spreadRect.height }
        : bookGeo();
      bs.morph = { from: { ...bs.geo }, to };
      morphPaint(1);
      stageEl().style.opacity = '1';
      setPhase('returning');
      updatePlayerUi();
      returnStarting = false;
      if (!(await morphOutOfSpread()) || token !== bs.token) return;
      await sleep(120);
    } else {
      setPose(poseZoom(stageRight()));
      setPhase('returning');
      updatePlayerUi();
      returnStarting = false;
      const ok = reduced ? await go(poseOpen(), 200) : await go(poseOpen(), 520, { opacityBy: 0.4 });
      if (!ok || token !== bs.token) return;
      await sleep(reduced ? 0 : 140);
    }
    if (token !== bs.token) return;
    setPhase('open');
    await closeOpenBook();
  } catch (err) {
    console.warn('Could not return the book to its shelf smoothly', err);
  } finally {
    returnStarting = false;
    if (token === bs.token || !stageOpen()) resetStage(true);
    else endOvertaken();
  }
}

// When a book is being studied: the stage settles and the reading view opens.
function showReader() {
  if (activeStudyBook === null) return;
  settleStage();
  if (!visualOpen) openVisualStudy();
  updateModeNote();
}

// A study that begins from outside the open book: the book is presented and carried into the
// reading view for the given pages.
async function animateBookIntoReader(bookId, start, end) {
  if (stageOpen()) return;
  const book = findBook(bookId);
  if (!book) return;
  fillBook(book);
  await presentBook(book);
  if (stageOpen() && bs.phase === 'open') zoomIntoBook($('tocWhole'), book.id, start, end);
}

// With the stage in its open phase: zoom into the whole-book row, for the given pages.
function zoomStageIntoBook(start, end) {
  if (bs.phase === 'open') zoomIntoBook($('tocWhole'), currentBookInfo?.id, start, end);
}

// The open book measured again for the window and placed at once, its contents laid out again on
// its new pages a frame later.
function placeOpenBook() {
  measureStage(spineOfBook(bs.bookId));
  setPose(poseOpen());
  if (tocUi.rows.length) requestAnimationFrame(() => tocPaginate(0));
}

// A new window size places the open book again; while it moves, it is placed as it comes to rest.
window.addEventListener('resize', () => {
  if (bs.phase !== 'open' || !stageOpen()) return;
  placeOpenBook();
});

// ---- The study-style sheet -----------------------------------------------------------------------

let sheetAnim = null;
// The control the sheet was opened from, which has the focus back as it goes.
let sheetOpener = null;

function sheetPanel() {
  return $('modeOverlay').querySelector('.mode-wrap');
}

function onSheetClass() {
  const overlay = $('modeOverlay');
  const panel = sheetPanel();
  if (isShown(overlay)) {
    if (overlay.dataset.shown) return;
    overlay.dataset.shown = '1';
    // The reader itself holds the focus only until a control of it can: put away, the sheet hands
    // it on to the reader's play control instead.
    sheetOpener = document.activeElement === $('visualOverlay') ? null : focusOpener();
    sheetAnim?.cancel();
    sheetLeaving = false;
    delete overlay.dataset.phase;
    document.body.classList.add('sheet-up');
    if (!panel) return;
    // Every showing starts at the sheet's heading, not where the last one was left.
    panel.scrollTop = 0;
    const anim = motionReduced()
      ? panel.animate([{ opacity: 0 }, { opacity: 1 }], { duration: D(160), easing: 'linear' })
      : panel.animate([{ transform: 'translateY(105%)' }, { transform: 'translateY(0)' }], { duration: D(500), delay: D(120), easing: EASE, fill: 'backwards' });
    sheetAnim = anim;
    anim.finished.then(() => {
      if (sheetAnim === anim) sheetAnim = null;
      overlay.querySelector('.mode-choice')?.focus({ preventScroll: true });
    }, () => {});
  } else {
    delete overlay.dataset.shown;
    document.body.classList.remove('sheet-up');
    // Unless what closed it has put the focus somewhere already.
    const active = document.activeElement;
    if ((!active || active === document.body || overlay.contains(active)) && !giveFocusBack(sheetOpener)) focusReader();
    sheetOpener = null;
  }
}
new MutationObserver(onSheetClass).observe($('modeOverlay'), { attributes: true, attributeFilter: ['class'] });

// Slides the study-style sheet away.
function hideSheet() {
  const overlay = $('modeOverlay');
  const panel = sheetPanel();
  if (!isShown(overlay)) return;
  sheetAnim?.cancel();
  if (!panel) {
    hideEl(overlay);
    return;
  }
  sheetLeaving = true;
  overlay.dataset.phase = 'leaving';
  const anim = motionReduced()
    ? panel.animate([{ opacity: 1 }, { opacity: 0 }], { duration: D(160), easing: 'cubic-bezier(.4,0,1,1)', fill: 'forwards' })
    : panel.animate([{ transform: 'translateY(0)' }, { transform: 'translateY(105%)' }], { duration: D(340), easing: 'cubic-bezier(.4,0,1,1)', fill: 'forwards' });
  sheetAnim = anim;
  anim.finished.then(() => {
    hideEl(overlay);
    anim.cancel();
  }, () => {}).finally(() => {
    if (sheetAnim === anim) sheetAnim = null;
    sheetLeaving = false;
    delete overlay.dataset.phase;
  });
}
