// Captions and transcript: the caption block and the conversation transcript under the book, shown
// and hidden together by one per-account preference. They take room under the book, so switching
// them measures the book's bottom again. Also the one progress share the rest of the page shows.

const ccKey = () => accountDataKey('quillstead.captions');
const BOOK_BOTTOM_KEY = 'quillstead.bk-bottom';
const BOOK_BOTTOM_MIN = 198;

function ccOn() {
  return readStored(ccKey()) === 'on';
}

function setCc(on) {
  writeStored(ccKey(), on ? 'on' : 'off');
  pfApplyCc();
}

function ccRelayout() {
  applyBookGeometry();
  requestAnimationFrame(() => {
    measureBookBottom();
    ccReplace();
  });
}

// The book changed size: the overlays over the page, the ribbons and the page edges follow it.
function ccReplace() {
  placeOverlays();
  renderBookRibbons();
  pfPlaceEdges();
}

function pfApplyCc() {
  const on = ccOn();
  const reader = $('visualOverlay');
  reader.classList.toggle('cc-on', on);
  reader.classList.toggle('cc-off', !on);
  const button = $('ccToggle');
  if (button) {
    const label = on ? 'Hide captions and transcript (C)' : 'Show captions and transcript (C)';
    button.setAttribute('aria-pressed', String(on));
    button.title = label;
    button.setAttribute('aria-label', label);
  }
  const setting = $('ccSetting');
  if (setting) setting.checked = on;
  ccRelayout();
}

function storedBookBottom() {
  const value = Number(readStored(BOOK_BOTTOM_KEY));
  return Number.isFinite(value) && value > 0 ? value : null;
}

// The room under the book: caption, transcript, controls and progress foot as displayed.
function measureBookBottom() {
  const reader = $('visualOverlay');
  if (!readerVisible() || !bookMode()) return;
  let sum = 0;
  for (const node of reader.querySelectorAll('.caption, .cap-transcript, .controls, .progress-foot')) {
    const style = getComputedStyle(node);
    if (style.display === 'none') continue;
    sum += node.getBoundingClientRect().height + (parseFloat(style.marginTop) || 0) + (parseFloat(style.marginBottom) || 0);
  }
  // The parts themselves count too where the top bar is taller than its 56 px (bookGeo).
  const parts = Math.round(sum);
  const partsMoved = bookBottomParts === null || Math.abs(parts - bookBottomParts) > 2;
  bookBottomParts = parts;
  const target = Math.max(BOOK_BOTTOM_MIN, parts);
  const stored = storedBookBottom();
  const kept = stored !== null && Math.abs(target - stored) <= 2;
  if (kept && !partsMoved) return;
  if (!kept) {
    writeStored(BOOK_BOTTOM_KEY, target);
    reader.style.setProperty('--bk-bottom', `${target}px`);
  }
  applyBookGeometry();
  requestAnimationFrame(ccReplace);
}

// The share of a book narrated to the end, from the navigation trail; -1 when unknown.
function donePctSync(bookId) {
  if (bookId === null || bookId === undefined) return -1;
  try {
    const pct = Number(navBookPct(bookId));
    return Number.isFinite(pct) && pct >= 0 ? Math.min(100, Math.round(pct)) : -1;
  } catch (err) {
    return -1;
  }
}

async function donePct(bookId) {
  if (bookId === null || bookId === undefined) return -1;
  try {
    const pct = Number(await navDonePct(bookId));
    return Number.isFinite(pct) && pct >= 0 ? Math.min(100, Math.round(pct)) : -1;
  } catch (err) {
    return -1;
  }
}

// Narrated lines in the moved transcript are read-only: copies without the jump to their note.
const ccBaseRenderTranscript = renderTranscript;
renderTranscript = function renderTranscriptUnderBook() {
  ccBaseRenderTranscript();
  const body = $('transcriptLines');
  if (!body) return;
  for (const row of body.querySelectorAll('.tl-n')) row.replaceWith(row.cloneNode(true));
  if ($('transcriptFold')?.open) body.scrollTop = body.scrollHeight;
};

function ccSettingRow() {
  if ($('ccSetting')) return;
  const anchor = $('lineSpacing')?.closest('.setting-row');
  if (!anchor) return;
  const row = el('label', 'setting-row cc-row');
  const words = el('span', 'cc-words');
  words.append(el('span', null, 'Captions & transcript'),
    el('small', 'setting-note', 'Show the sentence being read, your questions and the tutor’s answers under the book. Off by default; the Transcript button in the reader switches it too.'));
  const box = document.createElement('input');
  box.type = 'checkbox';
  box.id = 'ccSetting';
  row.append(words, box);
  anchor.after(row);
  box.addEventListener('change', () => setCc(box.checked));
}

function ccStart() {
  const fold = $('transcriptFold');
  const caption = $('visualOverlay').querySelector('.caption');
  if (fold && caption) {
    fold.classList.add('cap-transcript');
    caption.after(fold);
    fold.classList.remove('tab-body', 'hidden');
    delete fold.dataset.body;
    const summaryText = fold.querySelector('summary > span:not(.transcript-count)') || fold.querySelector('summary');
    summaryText?.replaceChildren(iconNode('cc'), document.createTextNode(' Conversation transcript'));
    fold.addEventListener('toggle', () => {
      applyBookGeometry();
      requestAnimationFrame(() => {
        measureBookBottom();
        const list = $('transcriptLines');
        if (fold.open && list) list.scrollTop = list.scrollHeight;
      });
    });
  }
  $('ccToggle')?.addEventListener('click', () => setCc(!ccOn()));
  ccSettingRow();
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'c' && event.key !== 'C') return;
    if (event.repeat || event.ctrlKey || event.altKey || event.metaKey || rebinding) return;
    if (String(hotkeyKeys?.[0] ?? '').toUpperCase() === 'C' || !readerVisible() || !readerKeysFree()) return;
    event.preventDefault();
    setCc(!ccOn());
  });
  pfApplyCc();
}

ccStart();
