// Connected study books: one primary book owns add-on books that the tutor uses for questions and
// references. The groups stay together on the shelves under a bracket, the open primary shows its
// add-ons on a small shelf of its own, an add-on's reference chapters are chosen there, a
// connection can be removed from the book's menu, and an add-on can take the primary's place.

// Primary book id (as text) → its add-on ids, for every book of the library list.
let connectedBooks = new Map();
let connectedRefreshSeq = 0;

const addOnsOf = (bookId) => connectedBooks.get(String(bookId)) || [];
const hasConnections = () => [...connectedBooks.values()].some((list) => list.length > 0);
// The primaries that list a book as an add-on, in library order.
const primariesOf = (bookId) => [...connectedBooks].filter(([primary, list]) => primary !== String(bookId)
  && list.some((id) => sameBook(id, bookId))).map(([primary]) => primary);
const smallSpineOf = (bookId) => [...document.querySelectorAll('.addon-shelf .addon-spine')].find((s) => sameBook(s.dataset.bookId, bookId)) || null;
const librarySpineOf = (bookId) => [...document.querySelectorAll('#libraryPane .spine[data-book-id]')].find((s) => sameBook(s.dataset.bookId, bookId)) || null;
const animationSpeed = () => Number(window.__animSlow) || 1;

async function refreshConnectedBooks() {
  const seq = ++connectedRefreshSeq;
  const books = recentBooksCache.slice();
  const lists = await Promise.all(books.map((book) => invoke('get_related_study_books', { bookId: book.id })
    .then((list) => (Array.isArray(list) ? list : []))
    .catch(() => [])));
  if (seq !== connectedRefreshSeq) return;
  connectedBooks = new Map(books.map((book, i) => [String(book.id), lists[i]]));
  renderLibraryBooks();
}

// The shelf order with every group together where its first member stood.
function orderConnectedShelfBooks(books) {
  if (!hasConnections()) return books;
  const inList = (id) => books.some((book) => sameBook(book.id, id));
  const placed = new Set();
  const out = [];
  const place = (book) => {
    placed.add(String(book.id));
    out.push(book);
  };
  for (const book of books) {
    if (placed.has(String(book.id))) continue;
    const primary = addOnsOf(book.id).length ? String(book.id) : primariesOf(book.id)[0] ?? null;
    if (primary === null || !inList(primary)) {
      place(book);
      continue;
    }
    const group = [primary, ...addOnsOf(primary).map(String)];
    const members = books.filter((b) => group.includes(String(b.id)));
    if (members.length < 2) {
      place(book);
      continue;
    }
    for (const member of members) if (!placed.has(String(member.id))) place(member);
  }
  return out;
}

// The book's group, primary first.
function connectedGroupIds(bookId) {
  if (addOnsOf(bookId).length) return [bookId, ...addOnsOf(bookId)];
  const primary = primariesOf(bookId)[0];
  if (primary !== undefined) return [findBook(primary)?.id ?? Number(primary), ...addOnsOf(primary)];
  return [bookId];
}

// ---- Shelf marks -------------------------------------------------------------------------------

function markConnectedShelves() {
  const addOnIds = new Set([...connectedBooks.values()].flat().map(String));
  for (const spine of document.querySelectorAll('#libraryPane .spine[data-book-id]')) {
    spine.classList.remove('connected-member', 'connected-member-primary', 'connected-member-addon');
    const id = spine.dataset.bookId;
    const primary = addOnsOf(id).length > 0;
    const addOn = addOnIds.has(String(id));
    if (primary || addOn) spine.classList.add('connected-member', primary ? 'connected-member-primary' : 'connected-member-addon');
  }
  for (const row of document.querySelectorAll('#libraryPane .shelf-row, #shelves .su-row')) {
    for (const marker of row.querySelectorAll('.shelf-connection')) marker.remove();
    for (const [primary, list] of connectedBooks) {
      if (!list.length) continue;
      const ids = [primary, ...list.map(String)];
      const spines = [...row.querySelectorAll('.spine[data-book-id]')].filter((s) => ids.includes(s.dataset.bookId));
      if (spines.length >= 2) row.append(shelfConnectionMarker(row, primary, spines));
    }
  }
}

function shelfConnectionMarker(row, primary, spines) {
  const box = row.getBoundingClientRect();
  const spots = spines.map((spine) => {
    const r = spine.getBoundingClientRect();
    return { spine, x: r.left - box.left + row.scrollLeft + r.width / 2, top: r.top - box.top + row.scrollTop };
  });
  const xs = spots.map((s) => s.x);
  const left = Math.max(0, Math.min(...xs));
  const width = Math.max(2, Math.max(...xs) - Math.min(...xs));
  const marker = el('div', 'shelf-connection');
  marker.setAttribute('role', 'img');
  marker.setAttribute('aria-label', `Connected books. Primary: ${bookTitleOf(findBook(primary)) || 'Primary book'}.`);
  marker.style.left = `${left}px`;
  marker.style.width = `${width}px`;
  const bracket = el('span', 'shelf-connection-bracket');
  bracket.setAttribute('aria-hidden', 'true');
  marker.append(el('span', 'shelf-connection-label', 'INTERCONNECTED'), bracket);
  for (const spot of spots) {
    const isPrimary = spot.spine.dataset.bookId === String(primary);
    const arrow = el('span', `shelf-connection-arrow${isPrimary ? ' is-primary' : ''}`);
    arrow.style.left = `${spot.x - left}px`;
    arrow.style.height = `${Math.max(2, spot.top - 36)}px`;
    marker.append(arrow);
    if (isPrimary) {
      const label = el('span', 'shelf-connection-primary', 'PRIMARY');
      label.style.left = `${spot.x - left}px`;
      // Just above the primary's spine, where its guide line ends: inside the row, which clips what
      // lies above it.
      label.style.top = `${Math.max(22, spot.top - 14)}px`;
      marker.append(label);
    }
  }
  return marker;
}

// ---- Removing a connection ---------------------------------------------------------------------

async function removeConnection(primary, bookId) {
  try {
    await invoke('set_related_study_books', { bookId: Number(primary), related: addOnsOf(primary).filter((id) => !sameBook(id, bookId)) });
    await refreshConnectedBooks();
    cloudSyncSoon();
    toast('Book connection removed.');
  } catch (err) {
    toast(errorText(err));
  }
}

// The book menu's items for removing the book's connections; a group whose primary left the
// library offers none.
function connectedRemovalItems(book) {
  if (!book) return [];
  const items = [];
  if (findBook(book.id)) {
    for (const addOn of addOnsOf(book.id)) {
      const row = findBook(addOn);
      if (!row) continue;
      items.push({ icon: 'books', label: `Remove ${bookTitleOf(row)} as add-on`, run: () => removeConnection(book.id, addOn) });
    }
  }
  for (const primary of primariesOf(book.id)) {
    const row = findBook(primary);
    if (!row) continue;
    items.push({ icon: 'books', label: `Remove from ${bookTitleOf(row)}`, run: () => removeConnection(primary, book.id) });
  }
  return items;
}

// ---- The open primary's add-on shelf -----------------------------------------------------------

function addonBookend(side) {
  const end = el('span', `bookend ${side}`);
  end.setAttribute('aria-hidden', 'true');
  return end;
}

function smallAddonSpine(primary, addOn) {
  // A copy of the library's spine without its handlers: a click chooses reference chapters.
  const spine = makeSpine(addOn).cloneNode(true);
  spine.classList.add('addon-spine');
  spine.classList.remove('is-out', 'is-active');
  const title = bookTitleOf(addOn);
  spine.setAttribute('aria-label', `Secondary add-on book: ${title}. Choose reference chapters`);
  spine.title = `Secondary add-on book · ${title}`;
  spine.addEventListener('click', (event) => {
    event.preventDefault();
    openReferenceChapters(primary, addOn);
  });
  return spine;
}

function addonCluster(category) {
  const cluster = el('div', 'addon-cluster');
  cluster.dataset.category = category;
  cluster.append(el('span', 'addon-cluster-name', category));
  return cluster;
}

let addonShelfSeq = 0;

// The notice shows at once from the known connections; the shelf follows once the book's add-ons
// are read. Answers whether the read changed the room the stage keeps for the shelf.
async function buildAddonShelf(book, { noAddonAnimation = false } = {}) {
  if (!book) return;
  const seq = ++addonShelfSeq;
  const stage = stageEl();
  for (const old of stage.querySelectorAll('.addon-shelf, .addon-notice')) old.remove();
  // The stage measures the book as it begins to present it, before the add-ons are read: the known
  // connections give the room for the shelf now, and the read corrects them below.
  const wide = window.innerWidth >= ADDON_SHELF_MIN_WIDTH;
  const knownAddOns = addOnsOf(book.id).some((id) => findBook(id));
  stage.classList.toggle('has-addons', knownAddOns && wide);
  const primaries = primariesOf(book.id).map((id) => findBook(id)).filter(Boolean);
  if (primaries.length) {
    const notice = el('div', 'addon-notice');
    notice.setAttribute('role', 'status');
    notice.append(el('strong', '', 'Connected as an add-on'),
      el('p', '', `Part of ${primaries.map(bookTitleOf).join(', ')}. You can study this book on its own; its other book’s add-ons do not automatically follow it.`));
    stage.append(notice);
  }
  let ids = [];
  try {
    const list = await invoke('get_related_study_books', { bookId: book.id });
    ids = Array.isArray(list) ? list : [];
  } catch (err) {
    ids = [];
  }
  if (seq !== addonShelfSeq) return;
  const addOns = ids.map((id) => findBook(id)).filter(Boolean);
  const roomChanged = stage.classList.toggle('has-addons', addOns.length > 0 && wide) !== (knownAddOns && wide);
  if (!addOns.length || !wide) return roomChanged;

  const aside = el('aside', 'addon-shelf');
  aside.setAttribute('aria-label', `Connected add-on books for primary book ${bookTitleOf(book)}`);
  const quiz = el('button', 'btn ghost small addon-quiz', 'Quiz me · choose books');
  quiz.type = 'button';
  quiz.addEventListener('click', async () => {
    await closeOpenBook();
    const q = await openQuestionQuiz(book.id, 1, bookPages(book) || 1);
    if (q) chooseQuizBooks(q);
  });
  aside.append(el('span', 'eyebrow', 'PRIMARY BOOK'), el('strong', 'addon-primary-title', bookTitleOf(book)),
    el('span', 'eyebrow', 'CONNECTED ADD-ONS'), quiz);
  const row = el('div', 'addon-row');
  row.tabIndex = 0;
  row.setAttribute('aria-label', 'Connected add-on books; use the mouse wheel or arrow keys to browse');
  row.append(addonBookend('left'));
  const clusters = new Map();
  for (const addOn of addOns) {
    const category = bookCategory(addOn) || 'Uncategorized';
    if (!clusters.has(category)) {
      clusters.set(category, addonCluster(category));
      row.append(clusters.get(category));
    }
    clusters.get(category).append(smallAddonSpine(book, addOn));
  }
  row.append(addonBookend('right'));
  row.addEventListener('wheel', (event) => {
    if (row.scrollWidth <= row.clientWidth) return;
    event.preventDefault();
    row.scrollLeft += Math.abs(event.deltaX) > Math.abs(event.deltaY) ? event.deltaX : event.deltaY;
  }, { passive: false });
  row.addEventListener('keydown', (event) => {
    if (event.key === 'ArrowRight') row.scrollLeft += 60;
    else if (event.key === 'ArrowLeft') row.scrollLeft -= 60;
  });
  const plank = el('div', 'addon-plank');
  plank.setAttribute('aria-hidden', 'true');
  aside.append(row, plank);
  stage.append(aside);

  if (noAddonAnimation || motionReduced()) return roomChanged;
  requestAnimationFrame(() => {
    for (const spine of aside.querySelectorAll('.addon-spine')) {
      const from = librarySpineOf(spine.dataset.bookId);
      if (!from) continue;
      const a = from.getBoundingClientRect();
      const b = spine.getBoundingClientRect();
      spine.animate([{ transform: `translate(${a.left - b.left}px, ${a.top - b.top}px)` }, { transform: 'none' }],
        { duration: 850, easing: 'cubic-bezier(.3,.55,.25,1)' });
    }
  });
  return roomChanged;
}

// ---- Reference chapters of an add-on -----------------------------------------------------------

async function openReferenceChapters(primary, addOn) {
  let sections;
  let saved;
  try {
    [sections, saved] = await Promise.all([
      invoke('book_sections', { bookId: addOn.id }),
      invoke('related_book_ranges', { bookId: primary.id, relatedId: addOn.id, ranges: null }),
    ]);
  } catch (err) {
    toast(errorText(err));
    return;
  }
  const pages = bookPages(addOn);
  const savedRanges = Array.isArray(saved) ? saved : [];
  const chapters = (Array.isArray(sections) ? sections : []).filter((s) => s && Number(s.start_page) >= 1
    && Number(s.start_page) <= Number(s.end_page) && Number(s.end_page) <= pages);
  document.querySelector('.reference-overlay')?.remove();
  const overlay = dialogOverlay('question-quiz-overlay reference-overlay', `Reference chapters from ${bookTitleOf(addOn)}`);
  const panel = el('div', 'question-quiz reference-panel');
  const close = () => overlay.remove();
  const whole = el('input');
  whole.type = 'checkbox';
  whole.checked = savedRanges.length === 0;
  const wholeLabel = el('label', 'qz-check');
  wholeLabel.append(whole, document.createTextNode(' Use the entire book'));
  const ticks = chapters.map((section) => {
    const box = el('input');
    box.type = 'checkbox';
    box.checked = savedRanges.some((r) => Number(r?.start) === Number(section.start_page) && Number(r?.end) === Number(section.end_page));
    box.addEventListener('change', () => {
      if (box.checked) whole.checked = false;
    });
    const label = el('label', 'qz-check');
    label.append(box, document.createTextNode(` ${String(section.title ?? '').trim()} · pages ${section.start_page}–${section.end_page}`));
    return { box, label, section };
  });
  whole.addEventListener('change', () => {
    if (whole.checked) for (const tick of ticks) tick.box.checked = false;
  });
  const all = el('button', 'btn ghost small', 'Select all chapters');
  all.type = 'button';
  all.addEventListener('click', () => {
    whole.checked = false;
    for (const tick of ticks) tick.box.checked = true;
  });
  const list = el('div', 'reference-list');
  if (ticks.length) list.append(...ticks.map((t) => t.label));
  else list.append(el('p', 'qz-muted', 'No chapters were detected; the whole book will be used.'));
  const cancel = el('button', 'btn ghost', 'Cancel');
  cancel.type = 'button';
  cancel.addEventListener('click', close);
  const use = el('button', 'btn primary', 'Use selection');
  use.type = 'button';
  use.addEventListener('click', async () => {
    const chosen = ticks.filter((t) => t.box.checked);
    if (!whole.checked && !chosen.length && ticks.length) {
      toast('Choose the whole book or at least one chapter.');
      return;
    }
    const ranges = whole.checked ? [] : chosen.map((t) => ({ start: Number(t.section.start_page), end: Number(t.section.end_page) }));
    try {
      await invoke('related_book_ranges', { bookId: primary.id, relatedId: addOn.id, ranges });
      close();
      toast(ranges.length ? 'Reference chapters saved on this device.' : 'The entire book will be used as a reference.');
    } catch (err) {
      toast(errorText(err));
    }
  });
  const promote = el('button', 'btn ghost', 'Make primary');
  promote.type = 'button';
  promote.addEventListener('click', () => makeAddonPrimary(primary, addOn, close));
  const actions = el('div', 'modal-actions');
  actions.append(promote, cancel, use);
  panel.append(el('h2', '', bookTitleOf(addOn)),
    el('p', 'qz-muted', `Add-on for ${bookTitleOf(primary)}. Choose the entire book or select chapters to use as references.`),
    wholeLabel, all, list, actions);
  overlay.append(panel);
  document.body.append(overlay);
}

// ---- Make primary ------------------------------------------------------------------------------

// The add-on B takes the primary P's place: the group moves to B with P's saved ranges, and P
// keeps no add-ons.
async function makeAddonPrimary(primary, addOn, closeDialog) {
  try {
    const [pList, bList] = await Promise.all([
      invoke('get_related_study_books', { bookId: primary.id }),
      invoke('get_related_study_books', { bookId: addOn.id }),
    ]);
    const others = (Array.isArray(pList) ? pList : []).filter((id) => !sameBook(id, addOn.id));
    const group = [];
    for (const id of [primary.id, ...others, ...(Array.isArray(bList) ? bList : [])]) {
      if (!sameBook(id, addOn.id) && !group.some((g) => sameBook(g, id))) group.push(id);
    }
    if (group.length > 20) {
      toast('This group has more than 20 add-on books. Remove some first.');
      return;
    }
    const ranges = await Promise.all(others.map((id) => invoke('related_book_ranges', { bookId: primary.id, relatedId: id, ranges: null })));
    await invoke('set_related_study_books', { bookId: addOn.id, related: group });
    for (let i = 0; i < others.length; i += 1) {
      await invoke('related_book_ranges', { bookId: addOn.id, relatedId: others[i], ranges: Array.isArray(ranges[i]) ? ranges[i] : [] });
    }
    await invoke('set_related_study_books', { bookId: primary.id, related: [] });
    cloudSyncSoon();
    closeDialog?.();
    if (stageOpen() && sameBook(bs.bookId, primary.id) && smallSpineOf(addOn.id)) {
      if (!(await primaryHandover(primary, addOn))) toast('Could not finish the primary-book handoff. The current book is still open; try again.');
      return;
    }
    await refreshConnectedBooks();
    await closeOpenBook();
    openBookDetail(addOn);
  } catch (err) {
    toast(errorText(err));
  }
}

// ---- The hand-over in the open book ------------------------------------------------------------

const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
const handoffEase = 'cubic-bezier(.45,0,.3,1)';

// Moves the open book from where it stands onto a rectangle, through a point above it.
function moveBookOnto(book, target, ms, easing, { lift, opacity, reverse = false }) {
  const from = book.getBoundingClientRect();
  const sx = target.width / Math.max(1, from.width);
  const sy = target.height / Math.max(1, from.height);
  const dx = target.left - from.left;
  const dy = target.top - from.top;
  const at = `translate(${dx}px, ${dy}px) scale(${sx}, ${sy})`;
  const above = `translate(${dx}px, ${dy - lift}px) scale(${sx}, ${sy})`;
  const frames = [{ transform: 'none', opacity: 1 }, { transform: above, opacity, offset: 0.6 }, { transform: at, opacity }];
  return book.animate(reverse ? frames.slice().reverse() : frames, { duration: ms * animationSpeed(), easing, fill: 'forwards' }).finished;
}

async function primaryHandover(primary, addOn) {
  const stage = stageEl();
  const book = $('openBook');
  const bSpine = smallSpineOf(addOn.id);
  if (!stageOpen() || !sameBook(bs.bookId, primary.id) || !bSpine) return false;
  const spines = [...stage.querySelectorAll('.addon-spine')];
  const before = new Map(spines.map((s) => [s, s.getBoundingClientRect()]));
  const cluster = bSpine.closest('.addon-cluster');
  const category = bookCategory(primary) || 'Uncategorized';
  const pSpine = smallAddonSpine(addOn, primary);
  pSpine.style.visibility = 'hidden';
  if (cluster && cluster.dataset.category === category) cluster.insertBefore(pSpine, bSpine);
  else {
    const row = stage.querySelector('.addon-row');
    const rightEnd = row?.querySelector('.bookend.right');
    if (!row || !rightEnd) return false;
    const own = [...row.querySelectorAll('.addon-cluster')].find((c) => c.dataset.category === category) || addonCluster(category);
    if (!own.isConnected) row.insertBefore(own, rightEnd);
    own.append(pSpine);
  }
  const token = ++bs.token;
  const current = () => bs.token === token;
  stage.classList.add('primary-handoff');
  setPhase('closing');
  let completed = false;
  try {
    if (motionReduced()) {
      pSpine.style.visibility = '';
      bSpine.style.visibility = 'hidden';
      const filling = fillBook(addOn);
      bs.bookId = addOn.id;
      bs.out = true;
      setPhase('open');
      await filling;
      if (!current()) return false;
      await refreshConnectedBooks();
      if (!current()) return false;
      librarySpineOf(primary.id)?.classList.remove('is-out');
      librarySpineOf(addOn.id)?.classList.add('is-out');
      await presentBook(addOn, { noAddonAnimation: true });
      completed = current();
      return completed;
    }
    const speed = animationSpeed();
    await Promise.all(spines.map((spine) => {
      const was = before.get(spine);
      const now = spine.getBoundingClientRect();
      if (!was || (was.left === now.left && was.top === now.top)) return null;
      return spine.animate([{ transform: `translate(${was.left - now.left}px, ${was.top - now.top}px)` }, { transform: 'none' }],
        { duration: 300 * speed, easing: 'cubic-bezier(.2,.7,.2,1)' }).finished;
    }));
    if (!current()) return false;
    await book.animate([{ transform: 'none' }, { transform: 'scale(.52)' }], { duration: 420 * speed, easing: 'ease-in-out', fill: 'forwards' }).finished;
    if (!current()) return false;
    await moveBookOnto(book, pSpine.getBoundingClientRect(), 500, handoffEase, { lift: 46, opacity: 0.7 });
    if (!current()) return false;
    pSpine.style.visibility = '';
    pSpine.classList.add('handoff-parked');
    await nextFrame();
    await nextFrame();
    await wait(80);
    if (!current()) return false;
    const filling = fillBook(addOn);
    bs.bookId = addOn.id;
    bs.out = true;
    bSpine.style.visibility = 'hidden';
    librarySpineOf(addOn.id)?.classList.add('is-out');
    setPhase('opening');
    for (const animation of book.getAnimations()) animation.cancel();
    await moveBookOnto(book, bSpine.getBoundingClientRect(), 500, 'cubic-bezier(.3,.55,.25,1)', { lift: 46, opacity: 0.3, reverse: true });
    if (!current()) return false;
    await book.animate([{ transform: 'scale(.52)' }, { transform: 'none' }], { duration: 560 * speed, easing: 'ease-in-out' }).finished;
    for (const animation of book.getAnimations()) animation.cancel();
    if (!current()) return false;
    setPhase('open');
    focusResume();
    await filling;
    if (!current()) return false;
    await refreshConnectedBooks();
    if (!current()) return false;
    librarySpineOf(primary.id)?.classList.remove('is-out');
    librarySpineOf(addOn.id)?.classList.add('is-out');
    await presentBook(addOn, { noAddonAnimation: true });
    completed = current();
    return completed;
  } finally {
    for (const animation of book.getAnimations()) animation.cancel();
    stage.classList.remove('primary-handoff', 'shelf-landing');
    const b = smallSpineOf(addOn.id);
    if (b) b.style.visibility = '';
    pSpine.classList.remove('handoff-parked');
    if (!completed) pSpine.remove();
  }
}

// ---- Wrapped library and stage operations -------------------------------------------------------

const loadRecentOfLibrary = loadRecent;
loadRecent = async function loadRecentWithConnections(...args) {
  const loaded = await loadRecentOfLibrary(...args);
  refreshConnectedBooks().catch(() => {});
  return loaded;
};

const renderLibraryBooksOfLibrary = renderLibraryBooks;
renderLibraryBooks = function renderLibraryBooksWithConnections(...args) {
  const drawn = renderLibraryBooksOfLibrary(...args);
  markConnectedShelves();
  return drawn;
};

const presentBookOfStage = presentBook;
// The book is presented at once; its add-on shelf joins it when the add-ons are known.
presentBook = function presentBookWithAddons(book, options = {}) {
  const building = buildAddonShelf(book, options);
  const presenting = presentBookOfStage(book, options);
  return Promise.all([building, presenting]).then(([roomChanged, presented]) => {
    // The add-ons as read gave the shelf more or less room than the book was measured with.
    if (roomChanged && bs.phase === 'open' && sameBook(bs.bookId, book?.id)) {
      measureStage(spineOfBook(bs.bookId));
      setPose(poseOpen());
    }
    return presented;
  });
};
