// Book materials, reflow and ribbons: every book gets a material and a colour that stay with it
// (resolved once from its hash, then frozen in storage), spines and covers are drawn in it, the
// learner can pick a library-wide style and a per-book look, the shown PDF page is laid out anew
// when the reading settings change, and the book's ribbons swing like cloth. Also the state pill's
// words and the product name in every toast and status text.

const BOOK_STYLES = [
  { id: 'mixed', label: 'Mixed', hint: 'A natural mix of hardcovers, leather and paperbacks' },
  { id: 'classic', label: 'Classic cloth', hint: 'Cloth hardcover, foil title, head bands' },
  { id: 'leather', label: 'Leather-bound', hint: 'Raised bands and gilt lettering' },
  { id: 'paperback', label: 'Paperback', hint: 'Matte printed spine with a simple graphic' },
  { id: 'vintage', label: 'Vintage', hint: 'Faded worn cloth, aged gilt' },
];

const BOOK_SWATCHES = {
  classic: [
    ['navy', 'Navy cloth', '#1E2B45', 'gold'], ['forest', 'Forest green cloth', '#22402F', 'gold'],
    ['burgundy', 'Burgundy cloth', '#5B1E25', 'gold'], ['slate', 'Slate blue cloth', '#3A4A5C', 'silver'],
    ['mustard', 'Mustard cloth', '#A47B2C', 'ink'], ['teal', 'Deep teal cloth', '#1D4A4F', 'gold'],
    ['charcoal', 'Charcoal cloth', '#2A2A2C', 'silver'], ['sand', 'Sand linen', '#B7A27C', 'ink'],
    ['rust', 'Rust cloth', '#843B22', 'gold'], ['olive', 'Olive cloth', '#545631', 'gold'],
    ['plum', 'Plum cloth', '#4A2A40', 'gold'], ['sky', 'Dusty blue cloth', '#5F7C93', 'ink'],
  ],
  leather: [
    ['oxblood', 'Oxblood leather', '#4A1516', 'gold'], ['tan', 'Tan leather', '#8A5A2E', 'gold'],
    ['black', 'Black leather', '#1D1B1A', 'gold'], ['green', 'Bottle-green leather', '#1F3A2B', 'gold'],
    ['chestnut', 'Chestnut leather', '#5C3320', 'gold'], ['navyl', 'Navy morocco', '#1A2440', 'gold'],
    ['cognac', 'Cognac leather', '#7A3E1C', 'gold'], ['mahogany', 'Mahogany calf', '#3E1D17', 'gold'],
  ],
  paperback: [
    ['cream', 'Cream paper', '#E8DFCB', 'ink'], ['white', 'White paper', '#F1EFE9', 'ink'],
    ['red', 'Signal red', '#B3352B', 'white'], ['ink', 'Ink blue', '#2E4D86', 'white'],
    ['sage', 'Sage', '#8EA087', 'ink'], ['orange', 'Penguin orange', '#D7772D', 'white'],
    ['noir', 'Black', '#232323', 'white'], ['yellow', 'Pale yellow', '#E4C65A', 'ink'],
    ['teal2', 'Teal', '#2C7A78', 'white'],
  ],
  vintage: [
    ['vgreen', 'Faded green', '#46553F', 'aged'], ['vred', 'Faded red', '#6E3830', 'aged'],
    ['vblue', 'Faded blue', '#3F4D60', 'aged'], ['vbrown', 'Worn brown', '#5A432C', 'aged'],
    ['vochre', 'Faded ochre', '#8A6C3A', 'aged'], ['vgrey', 'Dove grey', '#625E56', 'aged'],
    ['vplum', 'Faded plum', '#4E3644', 'aged'],
  ],
};
const SWATCH_INDEX = new Map(Object.entries(BOOK_SWATCHES).flatMap(([style, list]) =>
  list.map(([id, name, c, foil]) => [id, { style, id, name, c, foil }])));
const MATERIAL_STYLES = ['classic', 'leather', 'paperback', 'vintage'];

const lookCache = new Map();

// ---- Hashes and colours -------------------------------------------------------------------------

function mixHash(h) {
  let x = h >>> 0;
  x ^= x >>> 16;
  x = Math.imul(x, 0x7feb352d);
  x ^= x >>> 15;
  x = Math.imul(x, 0x846ca68b);
  x ^= x >>> 16;
  return x >>> 0;
}

function hexChannels(hex) {
  const m = /^#?([0-9a-f]{6})$/i.exec(String(hex ?? '').trim());
  const n = m ? parseInt(m[1], 16) : 0;
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

function shade(hex, f) {
  const target = f > 0 ? 255 : 0;
  const a = Math.abs(f);
  const [r, g, b] = hexChannels(hex).map((c) => Math.round(c + (target - c) * a));
  return `rgb(${r} ${g} ${b})`;
}

function isLightHex(hex) {
  const [r, g, b] = hexChannels(hex);
  return 0.299 * r + 0.587 * g + 0.114 * b > 150;
}

// ---- Styles and looks ---------------------------------------------------------------------------

const styleDefaultKey = () => accountDataKey('quillstead.book-style-default');
const bookLookKey = (bookId) => accountDataKey(`quillstead.book-look.${bookId}`);

function libraryBookStyle() {
  const id = readStored(styleDefaultKey());
  return BOOK_STYLES.some((s) => s.id === id) ? id : 'mixed';
}

function bookLookOverride(bookId) {
  try {
    const value = JSON.parse(readStored(bookLookKey(bookId)));
    return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch (err) {
    return null;
  }
}

const isStoryBook = (book) => bookType(book) === 'fiction';

function autoStyleFor(book, hs) {
  const def = libraryBookStyle();
  if (def !== 'mixed') return def;
  const r = mixHash(hs) % 100;
  if (isStoryBook(book)) return r < 30 ? 'paperback' : r < 55 ? 'leather' : r < 75 ? 'vintage' : 'classic';
  return r < 70 ? 'classic' : r < 88 ? 'leather' : 'vintage';
}

function bookLook(book) {
  const id = book?.id;
  if (id === null || id === undefined) return null;
  const cacheKey = String(id);
  if (lookCache.has(cacheKey)) return lookCache.get(cacheKey);
  const hs = hashStr(`look:${book.source_sha256 || id}`);
  const o = bookLookOverride(id);
  let style = MATERIAL_STYLES.includes(o?.style) ? o.style : autoStyleFor(book, hs);
  let swatch = o?.swatch && SWATCH_INDEX.has(o.swatch) ? SWATCH_INDEX.get(o.swatch) : null;
  let auto = false;
  // Older automatic study books with a paperback colour keep it, bound in cloth.
  if (o && o.automatic !== false && swatch?.style === 'paperback' && (o.style === 'paperback' || o.style === 'classic') && !isStoryBook(book)) {
    style = 'classic';
  } else if (!swatch || swatch.style !== style) {
    const list = BOOK_SWATCHES[style];
    const [sid] = list[mixHash((hs ^ 0x9e3779b9) >>> 0) % list.length];
    swatch = SWATCH_INDEX.get(sid);
    auto = true;
  }
  if (!o || o.style !== style || o.swatch !== swatch.id) {
    const frozen = { style, swatch: swatch.id, automatic: !o || o.automatic !== false };
    if (o?.changed_at) frozen.changed_at = o.changed_at;
    writeStored(bookLookKey(id), JSON.stringify(frozen));
  }
  const look = { style, swatch: swatch.id, name: swatch.name, c: swatch.c, foil: swatch.foil, auto, user: Boolean(o) && o.automatic === false };
  lookCache.set(cacheKey, look);
  return look;
}

function setBookLook(bookId, look) {
  const value = look ? { style: look.style, swatch: look.swatch ?? null, automatic: false, changed_at: new Date().toISOString() }
    : { automatic: true, changed_at: new Date().toISOString() };
  try {
    window.localStorage.setItem(bookLookKey(bookId), JSON.stringify(value));
  } catch (err) {
    toast('Book colour could not be saved.');
  }
  lookCache.clear();
  queueCloudSync();
}

function setLibraryBookStyle(style) {
  writeStored(styleDefaultKey(), BOOK_STYLES.some((s) => s.id === style) ? style : 'mixed');
  lookCache.clear();
  renderLibraryBooks();
  renderContinue();
  syncBookStyleControls();
}

function syncBookStyleControls() {
  const current = libraryBookStyle();
  for (const node of document.querySelectorAll('[data-bstyle]')) {
    const on = node.dataset.bstyle === current;
    node.classList.toggle('on', on);
    node.setAttribute('aria-checked', String(on));
  }
}

// ---- Spines and covers --------------------------------------------------------------------------

const baseBookColors = bookColors;
bookColors = function lookColors(book) {
  const look = book && book.id !== null && book.id !== undefined ? bookLook(book) : null;
  if (!look) return baseBookColors(book);
  return { c1: shade(look.c, 0.08), c2: shade(look.c, -0.28), light: isLightHex(look.c) };
};

const SPINE_MATERIAL_CLASSES = ['real', 'cloth', 'leather', 'worn', 'band-0', 'band-1', 'band-2', 'light', 'lean-l', 'lean-r'];

function applySpineLook(spine, book, look = bookLook(book), { publisher = true } = {}) {
  if (!spine || !look) return;
  const hs = hashStr(`wear:${book?.source_sha256 || book?.id}`);
  for (const cls of [...spine.classList]) {
    if (SPINE_MATERIAL_CLASSES.includes(cls) || cls.startsWith('st-') || cls.startsWith('foil-')) spine.classList.remove(cls);
  }
  spine.classList.add('rb', `st-${look.style}`, `foil-${look.foil}`);
  if (isLightHex(look.c)) spine.classList.add('light');
  spine.style.setProperty('--bc', look.c);
  spine.style.setProperty('--bc-hi', shade(look.c, 0.16));
  spine.style.setProperty('--bc-lo', shade(look.c, -0.45));
  spine.style.setProperty('--tex-x', `${hs % 200}px`);
  spine.style.setProperty('--tex-y', `${(hs >>> 8) % 200}px`);
  spine.style.setProperty('--wear', String(look.style === 'vintage' ? 0.9 : ((hs >>> 4) % 10) / 22));
  const { w, h } = spineSize(book);
  const size = look.style === 'paperback' ? [Math.max(28, Math.round(w * 0.95)), Math.round(h * 0.9)]
    : look.style === 'leather' ? [Math.round(w * 1.06) + 2, Math.round(h * 1.03)] : [w + 2, h];
  spine.style.setProperty('--w', `${size[0]}px`);
  spine.style.setProperty('--h', `${size[1]}px`);
  for (const old of spine.querySelectorAll(':scope > .rb-x')) old.remove();
  const deco = (cls, text) => {
    const node = el('span', `rb-x ${cls}`, text);
    node.setAttribute('aria-hidden', 'true');
    return node;
  };
  const parts = [deco('rb-mat'), deco('rb-top'), deco('rb-cs')];
  if (look.style !== 'paperback') parts.push(deco('rb-head'), deco('rb-tail'));
  if (look.style === 'leather') parts.push(deco('rb-ribs'));
  parts.push(deco('rb-label'));
  if (look.style === 'paperback' && publisher) {
    const pub = bookCategory(book) || (isStoryBook(book) ? 'Fiction' : 'Study');
    parts.push(deco('rb-pub', pub.slice(0, 14)));
  }
  spine.prepend(...parts);
}

const baseMakeSpine = makeSpine;
makeSpine = function materialSpine(book) {
  const spine = baseMakeSpine(book);
  try {
    applySpineLook(spine, book);
  } catch (err) {
    console.warn('Could not draw the book\'s material:', err);
  }
  return spine;
};

const baseMakeCover = makeCover;
makeCover = function materialCover(book) {
  const cover = baseMakeCover(book);
  const look = book && book.id !== null && book.id !== undefined ? bookLook(book) : null;
  if (look) {
    cover.classList.add('rb-cover', `st-${look.style}`);
    if (isLightHex(look.c)) cover.classList.add('light');
    cover.style.setProperty('--bc', look.c);
    const mat = el('span', 'rb-x rb-mat');
    mat.setAttribute('aria-hidden', 'true');
    cover.prepend(mat);
  }
  return cover;
};

// ---- Leaning ------------------------------------------------------------------------------------

function leanShelves() {
  const rows = document.querySelectorAll('#libraryPane .su-row, #libraryPane .shelf-row, #recentBooks');
  for (const row of rows) {
    const spines = [...row.querySelectorAll('.spine')].filter((s) => !s.classList.contains('import-spine')
      && !s.classList.contains('ghost-spine') && findBook(s.dataset.bookId));
    for (const s of spines) s.classList.remove('lean-r');
    if (spines.length < 6) continue;
    const shelfId = row.dataset.shelf || row.id || 'shelf';
    const index = 2 + (hashStr(`lean:${shelfId}:${spines.length}`) % (spines.length - 3));
    spines[index].classList.add('lean-r');
  }
}

const baseRenderLibraryBooks = renderLibraryBooks;
renderLibraryBooks = function renderLibraryWithMaterials(...args) {
  const answer = baseRenderLibraryBooks(...args);
  try {
    leanShelves();
  } catch (err) {
    console.warn('Could not lean the shelf\'s books:', err);
  }
  return answer;
};

// ---- The look picker ----------------------------------------------------------------------------

function closeLookPicker(focusSpine = false) {
  const pop = document.querySelector('.look-pop');
  if (!pop) return;
  const spine = pop._spine;
  pop.remove();
  if (focusSpine && spine?.isConnected) spine.focus();
}

function openLookPicker(book, anchor, x, y) {
  closeLookPicker();
  closeShelfPops();
  const pop = el('div', 'shelf-pop look-pop');
  pop.setAttribute('role', 'dialog');
  pop.setAttribute('aria-label', `Style and colour for ${bookTitleOf(book)}`);
  pop._spine = anchor || null;
  pop.style.left = `${Math.min(Math.max(12, Number(x) || 12), Math.max(12, window.innerWidth - 482))}px`;
  pop.style.top = `${Math.min(Math.max(12, Number(y) || 12), Math.max(12, window.innerHeight - 352))}px`;
  const draw = () => {
    const look = bookLook(book);
    const preview = el('div', 'lk-preview');
    const spine = baseMakeSpine(book);
    applySpineLook(spine, book, look);
    spine.disabled = true;
    spine.tabIndex = -1;
    spine.querySelector('.spine-tip')?.remove();
    preview.append(spine);
    const side = el('div', 'lk-side');
    const styles = el('div', 'lk-styles');
    styles.setAttribute('role', 'radiogroup');
    styles.setAttribute('aria-label', 'Book style');
    for (const style of BOOK_STYLES.filter((s) => s.id !== 'mixed')) {
      const b = el('button', 'lk-style', style.label);
      b.type = 'button';
      b.setAttribute('role', 'radio');
      b.setAttribute('aria-checked', String(look.style === style.id));
      b.title = style.hint;
      b.dataset.style = style.id;
      b.addEventListener('click', () => {
        const keep = SWATCH_INDEX.get(look.swatch)?.style === style.id ? look.swatch : null;
        choose({ style: style.id, swatch: keep });
      });
      styles.append(b);
    }
    const name = el('p', 'lk-name', `${look.name}${look.user ? '' : ' · automatic'}`);
    const grid = el('div', 'lk-grid');
    for (const [id, swName, , foil] of BOOK_SWATCHES[look.style]) {
      const sw = el('button', `lk-sw rb-sample st-${look.style} foil-${foil}`);
      sw.type = 'button';
      sw.style.setProperty('--bc', SWATCH_INDEX.get(id).c);
      sw.title = swName;
      sw.setAttribute('aria-label', swName);
      sw.setAttribute('aria-pressed', String(look.swatch === id));
      sw.addEventListener('mouseenter', () => { name.textContent = swName; });
      sw.addEventListener('mouseleave', () => { name.textContent = `${look.name}${look.user ? '' : ' · automatic'}`; });
      sw.addEventListener('click', () => choose({ style: look.style, swatch: id }));
      grid.append(sw);
    }
    const foot = el('div', 'lk-foot');
    const auto = el('button', 'btn ghost', 'Back to automatic');
    auto.type = 'button';
    auto.addEventListener('click', () => choose(null));
    const done = el('button', 'btn primary', 'Done');
    done.type = 'button';
    done.addEventListener('click', () => closeLookPicker(true));
    foot.append(auto, done);
    side.append(styles, grid, name, foot);
    const head = el('div', 'lk-head');
    head.append(el('strong', null, 'Style & colour'), el('span', 'lk-title', bookTitleOf(book)));
    pop.replaceChildren(head, preview, side);
  };
  const choose = (look) => {
    setBookLook(book.id, look);
    draw();
    renderLibraryBooks();
    pop.querySelector('.lk-style[aria-checked="true"]')?.focus();
  };
  pop.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    event.stopPropagation();
    closeLookPicker(true);
  });
  keepTabInside(pop);
  draw();
  document.body.append(pop);
  setTimeout(() => pop.querySelector('.lk-style[aria-checked="true"]')?.focus(), 30);
  return pop;
}

// The spine's menu offers the picker after its second entry.
openSpineMenu = (function wrap(base) {
  return function (book, anchor, x, y) {
    const plainOpenMenu = openMenu;
    openMenu = (items, ...rest) => {
      const entry = { label: 'Style & colour…', icon: 'spark', run: () => openLookPicker(book, anchor, x, y) };
      const list = [...items];
      list.splice(Math.min(2, list.length), 0, entry);
      return plainOpenMenu(list, ...rest);
    };
    try {
      return base(book, anchor, x, y);
    } finally {
      openMenu = plainOpenMenu;
    }
  };
}(openSpineMenu));

// The shelf-theme popover also sets the library's book style.
openShelfThemePop = (function wrap(base) {
  return function (...args) {
    const answer = base(...args);
    const pop = document.querySelector('.theme-pop');
    if (pop && !pop.querySelector('.tp-styles')) {
      const list = el('div', 'tp-styles');
      list.setAttribute('role', 'radiogroup');
      list.setAttribute('aria-label', 'Book style');
      for (const style of BOOK_STYLES) {
        const item = el('button', 'tp-item tp-style');
        item.type = 'button';
        item.dataset.bstyle = style.id;
        item.setAttribute('role', 'radio');
        item.title = style.hint;
        const sample = el('span', `tp-bs bs-${style.id}`);
        sample.setAttribute('aria-hidden', 'true');
        item.append(sample, el('span', 'tp-name', style.label));
        item.addEventListener('click', () => setLibraryBookStyle(style.id));
        list.append(item);
      }
      pop.append(el('div', 'tp-head', 'Book style'), list);
      // A shelf theme's click marks every item of the popover; the styles keep their own mark.
      pop.addEventListener('click', () => syncBookStyleControls());
      syncBookStyleControls();
    }
    return answer;
  };
}(openShelfThemePop));

document.addEventListener('pointerdown', (event) => {
  const pop = document.querySelector('.look-pop');
  if (pop && !pop.contains(event.target)) closeLookPicker();
});

// ---- The welcome screen's shelf ----------------------------------------------------------------

// Seven made-up books (title, style, swatch, height, width), the last one leaning.
const WELCOME_SPINES = [
  ['Poetry', 'classic', 'burgundy', 168, 26],
  ['World History', 'leather', 'tan', 188, 34],
  ['Physics', 'paperback', 'ink', 150, 24],
  ['Contract Law', 'classic', 'navy', 196, 38],
  ['Short Stories', 'vintage', 'vgreen', 160, 28],
  ['Anatomy', 'paperback', 'cream', 176, 30],
  ['Novels', 'leather', 'oxblood', 182, 32],
];

function decorateWelcomeShelves() {
  for (const row of document.querySelectorAll('.ws-real .ws-row')) {
    row.replaceChildren(...WELCOME_SPINES.map(([title, style, swatch, h, w], i) => {
      const sw = SWATCH_INDEX.get(swatch);
      const spine = el('span', 'spine ws-spine');
      spine.setAttribute('aria-hidden', 'true');
      spine.append(el('span', 'sp-title', title));
      applySpineLook(spine, { id: `welcome-${i}`, title }, { style, swatch, name: sw.name, c: sw.c, foil: sw.foil, auto: false, user: true },
        { publisher: false });
      spine.style.setProperty('--w', `${w}px`);
      spine.style.setProperty('--h', `${h}px`);
      if (i === WELCOME_SPINES.length - 1) spine.classList.add('lean-r');
      return spine;
    }));
  }
}
// Once the whole script has run: the spine rules it uses are defined further on.
queueMicrotask(() => {
  try {
    decorateWelcomeShelves();
  } catch (err) {
    console.warn('Could not draw the welcome shelf:', err);
  }
});

// ---- The settings segment -----------------------------------------------------------------------

function bookStyleSegment() {
  if ($('bookStyleSeg')) return;
  const anchor = $('textSize')?.closest('.setting-row');
  if (!anchor) return;
  const row = el('div', 'setting-row');
  const label = el('span', null, 'Book style');
  label.id = 'bookStyleLabel';
  const seg = el('div', 'speed-seg');
  seg.id = 'bookStyleSeg';
  seg.setAttribute('role', 'radiogroup');
  seg.setAttribute('aria-labelledby', 'bookStyleLabel');
  for (const [id, text] of [['mixed', 'Mixed'], ['classic', 'Cloth'], ['leather', 'Leather'], ['paperback', 'Paperback'], ['vintage', 'Vintage']]) {
    const b = el('button', 'seg', text);
    b.type = 'button';
    b.setAttribute('role', 'radio');
    b.dataset.bstyle = id;
    b.title = BOOK_STYLES.find((s) => s.id === id).hint;
    b.addEventListener('click', () => setLibraryBookStyle(id));
    seg.append(b);
  }
  row.append(label, seg);
  anchor.before(row);
  syncBookStyleControls();
}
bookStyleSegment();

// ---- Page layout --------------------------------------------------------------------------------

readUi.sub = { page: 0, idx: 0, count: 1, texts: [] };

// A PDF page is shown whole; a taller text scrolls inside its book page.
function subPaginate(page) {
  const shown = Number(page) || 0;
  const pageEl = document.querySelector('.bk-page.is-shown');
  if (pageEl) {
    for (const p of pageEl.querySelectorAll('.sub-hide')) p.classList.remove('sub-hide');
    pageEl.classList.remove('sub-paged');
    pageEl.dataset.folio = String(shown);
    pageEl.closest('.page-frame, .visual-page')?.setAttribute('data-folio', String(shown));
  }
  // The page's label stays as its page's drawing wrote it: a whole page has no part to name.
  readUi.sub = { page: shown, idx: 0, count: 1, texts: [] };
}

function subRepaginate() {
  subPaginate(readUi.sub.page || activePage);
  renderNotes();
  placeOverlays();
}

// ---- Cloth ribbons ------------------------------------------------------------------------------

const cloth = new Map();
readUi.clothRaf = 0;
readUi.kickPage = null;
readUi.prevShown = null;
readUi.lastTurnDir = 1;
let clothLast = 0;
const CLOTH = { gut: { k: 60, g: 26, kr: 0, c: 2.6, kick: 1.2 }, top: { k: 120, g: 0, kr: 30, c: 4.2, kick: 1.8 } };
const reducedMotion = () => Boolean(prefersReduced());

function clothDefs() {
  if ($('ribFoldDefs')) return;
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.id = 'ribFoldDefs';
  svg.setAttribute('width', '0');
  svg.setAttribute('height', '0');
  svg.setAttribute('aria-hidden', 'true');
  svg.style.position = 'absolute';
  const grad = document.createElementNS(ns, 'linearGradient');
  grad.id = 'ribFold';
  for (const [offset, color, opacity] of [[0, '#000', 0.22], [0.3, '#000', 0], [0.5, '#fff', 0.22], [0.72, '#000', 0], [1, '#000', 0.22]]) {
    const stop = document.createElementNS(ns, 'stop');
    stop.setAttribute('offset', String(offset));
    stop.setAttribute('stop-color', color);
    stop.setAttribute('stop-opacity', String(opacity));
    grad.append(stop);
  }
  const defs = document.createElementNS(ns, 'defs');
  defs.append(grad);
  svg.append(defs);
  document.body.append(svg);
}

function clothAttach() {
  clothDefs();
  const ns = 'http://www.w3.org/2000/svg';
  for (const rib of document.querySelectorAll('#bookRibbons .bk-rib')) {
    const gut = !rib.classList.contains('top') && !rib.classList.contains('bk-rib-top');
    const page = rib.dataset.page ?? '';
    const key = `${gut ? 'g' : 't'}${page}`;
    const n = gut ? 12 : 4;
    let st = cloth.get(key);
    if (!st || st.n !== n) {
      st = { n, th: new Float32Array(n), om: new Float32Array(n), gut };
      cloth.set(key, st);
    }
    st.el = rib;
    let svg = rib.querySelector('svg.rib-cloth');
    if (!svg) {
      svg = document.createElementNS(ns, 'svg');
      svg.setAttribute('class', 'rib-cloth');
      svg.setAttribute('aria-hidden', 'true');
      const base = document.createElementNS(ns, 'path');
      base.setAttribute('class', 'rc-base');
      const fold = document.createElementNS(ns, 'path');
      fold.setAttribute('class', 'rc-fold');
      fold.setAttribute('fill', 'url(#ribFold)');
      const sh = document.createElementNS(ns, 'g');
      sh.setAttribute('class', 'rc-sh');
      svg.append(base, fold, sh);
      rib.prepend(svg);
      rib.classList.add('cloth');
      rib.addEventListener('pointerenter', () => {
        const rec = [...cloth.values()].find((r) => r.el === rib);
        if (rec) clothKickOne(rec, (Math.random() < 0.5 ? -1 : 1) * (0.55 + 0.35 * Math.random()));
      });
    }
    st.svg = svg;
    clothPaint(st);
  }
}

function clothPaint(st) {
  const box = st.el.getBoundingClientRect();
  const W = box.width;
  const H = box.height;
  if (!W || !H || !st.svg) return;
  st.svg.setAttribute('viewBox', `0 0 ${W} ${H}`);
  st.svg.setAttribute('width', String(W));
  st.svg.setAttribute('height', String(H));
  const hw = W / 2;
  let x = W / 2;
  const left = [];
  const right = [];
  let y;
  let dir;
  let len;
  if (st.gut) {
    y = 0;
    dir = 1;
    len = H / st.n;
  } else {
    const stub = Math.min(12, H * 0.25);
    y = H - stub;
    dir = -1;
    len = (H - stub) / st.n;
    left.push([x - hw, H]);
    right.push([x + hw, H]);
  }
  left.push([x - hw, y]);
  right.push([x + hw, y]);
  let t = 0;
  for (let i = 0; i < st.n; i += 1) {
    t = st.th[i];
    x += Math.sin(t) * len;
    y += Math.cos(t) * len * dir;
    const nx = Math.cos(t);
    const ny = -Math.sin(t) * dir;
    left.push([x - hw * nx, y - hw * ny]);
    right.push([x + hw * nx, y + hw * ny]);
  }
  const depth = Math.min(9, 0.9 * len);
  const notch = [x - Math.sin(t) * depth, y - Math.cos(t) * depth * dir];
  const pt = ([px, py]) => `${px.toFixed(2)} ${py.toFixed(2)}`;
  const d = `M${[...left, notch, ...right.slice().reverse()].map(pt).join(' L')} Z`;
  const [base, fold, sh] = st.svg.children;
  base.setAttribute('d', d);
  base.setAttribute('fill', 'var(--rc)');
  fold.setAttribute('d', d);
  const ns = 'http://www.w3.org/2000/svg';
  const quads = [];
  const off = st.gut ? 0 : 1;
  for (let i = 1; i < st.n; i += 1) {
    const bend = st.th[i] - st.th[i - 1];
    const a = Math.min(0.3, 1.6 * Math.abs(bend));
    if (a < 0.015) continue;
    const q = document.createElementNS(ns, 'path');
    const a0 = left[i + off];
    const a1 = left[i + 1 + off];
    const b1 = right[i + 1 + off];
    const b0 = right[i + off];
    q.setAttribute('d', `M${[a0, a1, b1, b0].map(pt).join(' L')} Z`);
    q.setAttribute('fill', bend > 0 ? '#000' : '#fff');
    q.setAttribute('fill-opacity', (bend > 0 ? a : 0.6 * a).toFixed(3));
    quads.push(q);
  }
  sh.replaceChildren(...quads);
}

function clothStep(st, dt) {
  const p = st.gut ? CLOTH.gut : CLOTH.top;
  const { th, om, n } = st;
  for (let i = 0; i < n; i += 1) {
    const parent = i > 0 ? th[i - 1] : 0;
    const child = i < n - 1 ? th[i + 1] : th[i];
    const acc = -p.k * (th[i] - parent) + 0.5 * p.k * (child - th[i]) - p.g * Math.sin(th[i]) - p.kr * th[i] - p.c * om[i];
    om[i] += acc * dt;
  }
  let energy = 0;
  for (let i = 0; i < n; i += 1) {
    th[i] = Math.min(1.1, Math.max(-1.1, th[i] + om[i] * dt));
    energy += th[i] * th[i] + 0.02 * om[i] * om[i];
  }
  return energy;
}

function clothLoop(now) {
  const dt = clothLast ? Math.min(0.05, (now - clothLast) / 1000) : 1 / 60;
  clothLast = now;
  let moving = false;
  for (const [key, st] of cloth) {
    if (!st.el?.isConnected) {
      cloth.delete(key);
      continue;
    }
    const steps = Math.max(1, Math.round(dt * 240));
    let energy = 0;
    for (let s = 0; s < steps; s += 1) energy = clothStep(st, dt / steps);
    if (energy < 2e-6) {
      st.th.fill(0);
      st.om.fill(0);
    } else moving = true;
    clothPaint(st);
  }
  if (moving) readUi.clothRaf = requestAnimationFrame(clothLoop);
  else {
    readUi.clothRaf = 0;
    clothLast = 0;
  }
}

function clothKickOne(st, amount) {
  if (reducedMotion()) return;
  const scale = st.gut ? CLOTH.gut.kick : CLOTH.top.kick;
  for (let i = 0; i < st.n; i += 1) st.om[i] += amount * scale * ((i + 1) / st.n) * (0.8 + 0.4 * Math.random());
  if (!readUi.clothRaf) readUi.clothRaf = requestAnimationFrame(clothLoop);
}

function clothKick(dir, strength = 1) {
  if (reducedMotion()) return;
  const shown = readUi.prevShown;
  if (strength <= 1) {
    if (readUi.kickPage === shown) return;
    readUi.kickPage = shown;
  }
  for (const st of cloth.values()) clothKickOne(st, -dir * strength * (0.9 + 0.3 * Math.random()));
}

// A page change swings the ribbons against the turn; landing on the same page does not.
function clothOnPage(page) {
  const shown = Number(page) || 0;
  if (!shown) return;
  if (readUi.prevShown !== null && shown !== readUi.prevShown) readUi.lastTurnDir = shown > readUi.prevShown ? 1 : -1;
  readUi.prevShown = shown;
  clothKick(readUi.lastTurnDir, 1);
}

{
  const baseRenderBookRibbons = renderBookRibbons;
  renderBookRibbons = function clothRibbons(...args) {
    const answer = baseRenderBookRibbons(...args);
    clothAttach();
    return answer;
  };
}
window.addEventListener('resize', () => {
  for (const st of cloth.values()) if (st.el?.isConnected) clothPaint(st);
});
let clothReaderShown = false;
new MutationObserver(() => {
  const shown = readerVisible();
  if (shown && !clothReaderShown) {
    clothAttach();
    clothKick(1, 1.4);
  }
  clothReaderShown = shown;
}).observe($('visualOverlay'), { attributes: true, attributeFilter: ['class'] });
new MutationObserver(() => clothOnPage(activePage)).observe($('pageNumber'), { childList: true, characterData: true, subtree: true });

// ---- State words and the product name -------------------------------------------------------------

// The state report already writes these words (events.js), so this layer finds them in place and
// the pill is not rewritten twice on every tick.
Promise.resolve().then(() => onRuntimeEvent('state-words', (event, next) => {
  next();
  const state = event && typeof event === 'object' && 'State' in event ? String(event.State) : null;
  if (state && STATE_WORDS[state]) setText($('statePill'), STATE_WORDS[state]);
}));

