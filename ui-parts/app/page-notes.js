// The right page of the open book: the tutor's notes for the shown page, made ahead from the
// stored lesson script (or from the page text until one exists) and only lit by narration; the
// learner's sticky notes under them; concept maps without repeats and the trees drawn from a
// page's text; the page edges that turn the book; the Animations setting.

const pfNote = { spoken: null, cache: new Map(), seq: 0, lastIdx: new Map() };
const PF_CACHE_MAX = 80;
const PF_STALE_MS = 2000;
const pfModeWord = () => activeStudyMode || 'default';
const pfKey = (book, page) => `${book}:${pfModeWord()}:${page}`;
const pfNorm = (text) => String(text ?? '').toLowerCase().replace(/[^\p{L}\p{N}\p{M}\s]/gu, ' ').replace(/\s+/g, ' ').trim();
const pfCards = (items) => (items || []).filter((item) => item.kind === 's');
const pfReduced = () => (motionReduced());

function pfClearCache() {
  pfNote.cache.clear();
}

function pfCachePut(key, entry) {
  pfNote.cache.delete(key);
  pfNote.cache.set(key, entry);
  while (pfNote.cache.size > PF_CACHE_MAX) pfNote.cache.delete(pfNote.cache.keys().next().value);
}

function pfNotesPage() {
  return Number(pagesUi.shown) || Number(activePage) || 0;
}

const pfBook = () => activeStudyBook ?? notesPanelBook() ?? null;

// ---- Cards -----------------------------------------------------------------------------------

const roundHalfUp = (x) => Math.floor(x + 0.5);

function pfScriptCards(sentences) {
  const list = (sentences || []).map((s) => String(s ?? '').trim()).filter(Boolean);
  const n = list.length;
  const count = Math.max(Math.min(3, n), Math.min(8, roundHalfUp(n / 2.5)));
  const cards = [];
  let at = 0;
  for (let c = 0; c < count; c += 1) {
    const take = roundHalfUp((n - at) / (count - c));
    const sents = list.slice(at, at + take);
    at += take;
    if (!sents.length) continue;
    const text = sents.join(' ');
    cards.push({ kind: 's', script: true, sents, text, src: sents[0], words: wordSet(text) });
  }
  return cards;
}

const wordCount = (text) => String(text ?? '').trim().split(/\s+/).filter(Boolean).length;

function pfIsHeading(line) {
  if (/^\d+(?:\.\d+)+\s+\S/.test(line) && line.length < 70) return true;
  if (/^(?:chapter|unit|part)\s+\S/i.test(line) && line.length < 70) return true;
  return line.length < 48 && !/[.!?]$/.test(line) && wordCount(line) <= 7;
}

const LIST_WORDS = /\b(?:because|therefore|hence|responsible for|function|consists? of|composed of|divided into|classified into|types?|kinds?|includes?|such as|example|produce|form)\b|(?:^|\s)e\.g\./i;
const NEGATIVE_START = /^(?:you have|let us|let's|see |figure|fig\.|read |in this chapter|in this section|look at|try )/i;

function pfScore(sentence) {
  const w = wordCount(sentence);
  let score = 0;
  if (/\b(?:is|are|was|were)\s+(?:called|known as|termed|named|defined as)\b/i.test(sentence)
    || /\b(?:refers? to|defined as|means?)\b/i.test(sentence)) score += 3;
  if (/\b(?:is|are)\s+(?:a|an|the)\b/i.test(sentence)) score += 1.6;
  if (LIST_WORDS.test(sentence)) score += 1.4;
  if (/\d/.test(sentence)) score += 0.6;
  if (/ \p{Lu}\p{Ll}{3,}/u.test(sentence.slice(1))) score += 0.6;
  if (NEGATIVE_START.test(sentence)) score -= 3;
  if (w > 46) score -= 1;
  if (w < 7) score -= 1.5;
  return score;
}

const CONNECTIVE = /^(?:however|hence|thus|therefore|also|in addition|moreover|further|furthermore|so|now|similarly|in fact|as a result),?\s+/i;

function pfCondense(sentence) {
  let text = String(sentence ?? '').trim().replace(CONNECTIVE, '');
  text = text.charAt(0).toUpperCase() + text.slice(1);
  if (wordCount(text) <= 34) return text;
  const clause = /,\s+(?:which|where|while|whereas|although|and this)\b|;\s/i.exec(text);
  if (clause && clause.index > 40) return `${text.slice(0, clause.index)}.`;
  return `${text.split(/\s+/).slice(0, 32).join(' ').replace(/[,;:]$/, '')}…`;
}

function pfTextCards(text) {
  const items = [];
  for (const raw of String(text ?? '').split(/\r?\n/)) {
    const line = raw.trim();
    if (!line) continue;
    if (pfIsHeading(line)) {
      items.push({ kind: 'h', text: line });
      continue;
    }
    for (const sentence of sourceSentences(line)) {
      if (wordCount(sentence) < 4) continue;
      items.push({ kind: 's', src: sentence, text: pfCondense(sentence), score: pfScore(sentence), words: wordSet(sentence) });
    }
  }
  const cards = pfCards(items);
  const keep = Math.max(Math.min(3, cards.length), Math.min(8, Math.ceil(0.66 * cards.length)));
  const kept = new Set([...cards].map((c, i) => [c, i]).sort((a, b) => b[0].score - a[0].score || a[1] - b[1]).slice(0, keep).map(([c]) => c));
  const out = items.filter((item) => item.kind === 'h' || kept.has(item));
  while (out.length > 1 && out[out.length - 1].kind === 'h' && pfCards(out).length) out.pop();
  return out;
}

// The bold lead of a card's first sentence: "Osmosis is …" → "Osmosis".
function pfLead(sentence) {
  const m = /^(.{2,48}?)\s+(?:is|are|was|were|form|forms|consist|consists|refer|refers|mean|means|contain|contains|has|have)\b/.exec(sentence);
  return m && wordCount(m[1]) <= 6 ? m[1] : '';
}

// ---- Loading ahead ---------------------------------------------------------------------------

// The stored lesson script of one page in a mode.
function readPageScript(book, page, mode) {
  return invoke('page_script', { bookId: Number(book), startPage: page, endPage: page, mode });
}

async function pfLoadPageNotes(book, page) {
  const mode = activeStudyMode || null;
  try {
    const answer = await readPageScript(book, page, mode);
    const item = (Array.isArray(answer) ? answer : []).find((x) => Number(x?.page) === Number(page));
    const sentences = (item?.sentences || []).map((s) => String(s ?? '').trim()).filter(Boolean);
    if (sentences.length) {
      // The start's page is ready: the start is done, and the title line is the book's again.
      if (studyPending && Number(studyPending.page) === Number(page)) studyDone();
      return { src: 'script', mode: mode || item.mode || 'default', items: pfScriptCards(sentences), at: Date.now() };
    }
    // A later page of a lesson of several pages: the lesson's script is kept at its first page.
    const lesson = await invoke('cached_passage_script', { bookId: Number(book), page, ...(mode ? { mode } : {}) });
    const covering = Number(lesson?.page) < Number(page) && Number(lesson?.end_page) >= Number(page)
      ? (lesson.sentences || []).map((s) => String(s ?? '').trim()).filter(Boolean) : [];
    if (covering.length) return { src: 'script', mode: mode || item?.mode || 'default', items: pfScriptCards(covering), at: Date.now() };
  } catch (err) {
    // the page text stands in
  }
  let text = '';
  try {
    const pages = await pageTexts(book, page, page);
    text = pages.find((p) => Number(p.page) === Number(page))?.text ?? pages[0]?.text ?? '';
  } catch (err) {
    text = '';
  }
  return { src: 'pdf', mode: pfModeWord(), items: pfTextCards(text), at: Date.now() };
}

// ---- Matching the narrated sentence ----------------------------------------------------------

const overlap = (a, b) => {
  let shared = 0;
  for (const k of a) if (b.has(k)) shared += 1;
  return shared / Math.max(1, a.size + b.size - shared) * (a.size && b.size ? 1 : 0);
};

function pfSpokenIn(cards, text) {
  const none = { idx: -1, sent: -1, matches: new Set() };
  const spoken = pfNorm(text);
  if (!spoken || !Array.isArray(cards)) return none;
  const scripted = cards.map((c, i) => [c, i]).filter(([c]) => c && c.script);
  for (const [card, i] of scripted) {
    const at = card.sents.findIndex((s) => pfNorm(s) === spoken);
    if (at >= 0) return { idx: i, sent: at, matches: new Set() };
  }
  if (spoken.length > 24) {
    const head = spoken.slice(0, 60);
    for (const [card, i] of scripted) {
      const at = card.sents.findIndex((s) => {
        const n = pfNorm(s);
        return n.startsWith(head) || spoken.startsWith(n.slice(0, 60));
      });
      if (at >= 0) return { idx: i, sent: at, matches: new Set() };
    }
  }
  const keys = wordSet(text);
  if (scripted.length) {
    let best = null;
    for (const [card, i] of scripted) {
      card.sents.forEach((s, at) => {
        const score = overlap(wordSet(s), keys);
        if (!best || score > best.score) best = { idx: i, sent: at, score };
      });
    }
    if (best && best.score >= 0.3) return { idx: best.idx, sent: best.sent, matches: new Set() };
  }
  let best = null;
  cards.forEach((card, i) => {
    const words = card?.words instanceof Set ? card.words : wordSet(card?.text);
    const m = new Set([...words].filter((k) => keys.has(k)));
    const score = m.size / Math.max(1, Math.min(words.size, keys.size) + 0.35 * Math.abs(words.size - keys.size));
    if (!best || score > best.score) best = { idx: i, matches: m, score };
  });
  return best && best.score >= 0.22 ? { idx: best.idx, sent: -1, matches: best.matches } : none;
}

// The card a left-page passage belongs to.
function pfPassageCard(cards, passage) {
  const n = pfNorm(passage);
  const own = cards.findIndex((c) => pfNorm(c.src) === n);
  if (own >= 0) return own;
  if (!cards.some((c) => c.script)) return -1;
  const keys = wordSet(passage);
  let best = -1;
  let bestScore = 0;
  cards.forEach((card, i) => {
    const m = [...card.words].filter((k) => keys.has(k)).length;
    const score = m / Math.max(1, Math.min(card.words.size, keys.size) + 0.35 * Math.abs(card.words.size - keys.size));
    if (score > bestScore) {
      best = i;
      bestScore = score;
    }
  });
  return bestScore >= 0.22 ? best : -1;
}

function pfCurrentNoteText(book, page, spoken) {
  const entry = pfNote.cache.get(pfKey(book, page)) || pfNote.cache.get(`${book}:${page}`);
  if (!entry) return '';
  const cards = pfCards(entry.items);
  const hit = pfSpokenIn(cards, spoken);
  return hit.idx >= 0 ? cards[hit.idx].text : '';
}

// ---- Rendering and lighting up ---------------------------------------------------------------

function pfParts() {
  if ($('pageNotes')) return;
  const list = el('ol', 'page-notes tab-body');
  list.id = 'pageNotes';
  list.dataset.body = 'notes';
  list.setAttribute('aria-label', 'Tutor’s notes for this page');
  $('notesList').before(list);
  list.addEventListener('click', (e) => {
    const row = e.target.closest('li.pn');
    if (row?.card) pfShowOnPage(row.card);
  });
}

function pfShowOnPage(card) {
  const keys = card.words instanceof Set ? card.words : wordSet(card.text);
  let best = null;
  let bestShare = 0;
  for (const passage of document.querySelectorAll('#visualSource .source-passage')) {
    const words = visualWords(passage.textContent);
    if (!words.length) continue;
    const share = words.filter((w) => keys.has(w)).length / words.length;
    if (share > bestShare) {
      best = passage;
      bestShare = share;
    }
  }
  if (!best || bestShare <= 0.2) return;
  best.scrollIntoView({ block: 'center', behavior: pfReduced() ? 'auto' : 'smooth' });
  best.classList.remove('pn-flash');
  void best.offsetWidth; // restarts the flash
  best.classList.add('pn-flash');
  setTimeout(() => best.classList.remove('pn-flash'), 1200);
}

// The lines narrated on this page so far, as cards: the page while its script still streams.
function pfLiveEntry(book, page) {
  const record = notesLoad(book);
  const words = new Set([`${pfModeWord()}|`, `${activeStudyMode || 'study'}|`]);
  const lines = new Map();
  for (const t of record?.transcript || []) {
    if (t.k !== 'n' || Number(t.page) !== Number(page) || ![...words].some((w) => String(t.key).startsWith(w))) continue;
    lines.set(t.key, t.text);
  }
  const spoken = pfNote.spoken;
  lines.set(`${activeStudyMode || 'study'}|${page}|${spoken.sentenceIndex ?? 'r'}`, spoken.text);
  const sentences = [...lines.values()].filter((s) => String(s ?? '').trim());
  return { src: 'live', mode: pfModeWord(), items: pfScriptCards(sentences), at: Date.now(), displayKey: `${pfKey(book, page)}:live:${JSON.stringify(sentences)}` };
}

function pfSourceLine(entry, book) {
  if (entry.src === 'live') return 'Live tutor explanation · preparing the rest';
  if (entry.src === 'script') {
    const label = entry.mode && entry.mode !== 'default' ? modeLabel(entry.mode) : '';
    return `From the tutor’s script${label ? ` · ${label}` : ''}`;
  }
  return `From the ${pageNoun(book, false, true)} · the tutor’s script for this page isn’t ready yet`;
}

// What each row's text was last drawn with (kept beside the row, not on it: no change to the page).
const pfRowSigs = new WeakMap();
function pfRowText(row, card, lit) {
  const host = row.querySelector('.pn-text');
  const sig = lit ? `${lit.sent}|${[...lit.matches].join(',')}` : '-';
  if (pfRowSigs.get(host) === sig) return;
  pfRowSigs.set(host, sig);
  // Drawn apart and put in at once: one change to the page.
  const text = document.createDocumentFragment();
  const withLead = (into, sentence, matches) => {
    const lead = pfLead(sentence);
    if (lead) into.append(el('b', 'pn-lead', lead));
    const rest = lead ? sentence.slice(lead.length) : sentence;
    if (matches && matches.size) renderHighlightedText(into, rest, matches);
    else into.append(document.createTextNode(rest));
  };
  if (card.script) {
    card.sents.forEach((sentence, i) => {
      const span = el('span', 'pn-s');
      if (lit && lit.sent >= 0) {
        if (i === lit.sent) span.classList.add('now');
        else if (i < lit.sent) span.classList.add('said');
      }
      if (i === 0) withLead(span, sentence, null);
      else span.textContent = sentence;
      if (i > 0) text.append(document.createTextNode(' '));
      text.append(span);
    });
  } else withLead(text, card.text, lit ? lit.matches : null);
  host.replaceChildren(text);
}

// The page whose rows the list shows, and what they were drawn from (kept here, not on the list:
// no change to the page a sentence).
let pfRowsPage = '';
let pfRowsDrawn = '';
// What the rows shown say: the pages of a lesson of several pages share its script, and a turn to
// another of them keeps the rows.
let pfRowsContent = '';

async function pfRenderPageNotes() {
  pfParts();
  const seq = ++pfNote.seq;
  const list = $('pageNotes');
  const book = pfBook();
  const page = pfNotesPage();
  if (book === null || book === undefined || !page) {
    list.dataset.ck = '';
    pfRowsDrawn = '';
    pfRowsContent = '';
    list.replaceChildren(el('li', 'pn-empty', 'Open a chapter to see the tutor’s notes for each page.'));
    pfRowsPage = '';
    return;
  }
  const ck = pfKey(book, page);
  // Another page's rows stay until this page's are ready and replace them in one change: a list
  // emptied first shrinks the pane, and WebKit draws its scrollbar anew (shown, then faded) as it
  // fills again.
  if (list.dataset.ck !== ck) {
    list.dataset.ck = ck;
    pfRowsDrawn = '';
  }
  let entry = pfNote.cache.get(ck);
  const stale = entry && (entry.src === 'pdf' || entry.mode !== pfModeWord()) && Date.now() - entry.at > PF_STALE_MS;
  if (!entry || stale) {
    const fresh = await pfLoadPageNotes(book, page);
    if (seq !== pfNote.seq || String(pfBook()) !== String(book) || pfNotesPage() !== page) return;
    const cached = pfNote.cache.get(ck);
    if (!cached || fresh.src === 'script' || cached.src === 'pdf') {
      fresh.rev = (cached?.rev || 0) + 1;
      pfCachePut(ck, fresh);
    } else cached.at = Date.now();
    entry = pfNote.cache.get(ck);
  }
  const spoken = pfNote.spoken;
  const spokenHere = spoken && String(spoken.book) === String(book) && Number(spoken.page) === page;
  const holdsSpoken = entry.src === 'script' && spokenHere
    && pfCards(entry.items).some((c) => c.sents.some((s) => pfNorm(s) === pfNorm(spoken.text)));
  let shown = entry;
  if (!holdsSpoken && !pagesUi.browsing && spokenHere) shown = pfLiveEntry(book, page);
  const dk = shown.displayKey || `${ck}:${shown.src}:${shown.rev || 0}`;
  const cards = pfCards(shown.items);
  // Fresh rows are lit and filled before they go in, so the list changes once.
  let freshRows = null;
  let keptRows = false;
  if (pfRowsDrawn !== dk || !list.isConnected || list.querySelector(':scope > li') === null) {
    pfRowsDrawn = dk;
    const content = JSON.stringify([String(book), pfSourceLine(shown, book),
      shown.items.map((item) => (item.kind === 'h' ? ['h', item.text] : [item.kind, item.script ? item.sents : item.text]))]);
    keptRows = content === pfRowsContent && list.isConnected && list.querySelector(':scope > li') !== null;
    pfRowsContent = content;
    if (keptRows) {
      for (const row of list.querySelectorAll(':scope > li.pn')) row.card = cards[Number(row.dataset.i)];
    } else {
      const rows = [el('li', 'pn-src', pfSourceLine(shown, book))];
      let n = 0;
      for (const item of shown.items) {
        if (item.kind === 'h') {
          rows.push(el('li', 'pn-h', item.text));
          continue;
        }
        n += 1;
        const row = el('li', 'pn');
        row.dataset.i = String(cards.indexOf(item));
        row.card = item;
        row.title = `Show this on the ${pageNoun(book, false, true)}`;
        row.append(el('span', 'pn-n', String(n)), el('span', 'pn-text'));
        rows.push(row);
      }
      if (!cards.length) rows.push(el('li', 'pn-empty', 'This page has no text to make notes from.'));
      freshRows = rows;
    }
  }
  // The lit card.
  let pos = pfNote.lastIdx.get(ck) || { idx: -1, sent: -1, matches: new Set() };
  if (spokenHere) {
    let hit = pfSpokenIn(cards, spoken.text);
    if (shown.src === 'script' && Number.isInteger(spoken.sentenceIndex)) {
      let left = spoken.sentenceIndex;
      for (let c = 0; c < cards.length && left >= 0; c += 1) {
        if (left < cards[c].sents.length) {
          if (pfNorm(cards[c].sents[left]) === pfNorm(spoken.text)) hit = { idx: c, sent: left, matches: new Set() };
          break;
        }
        left -= cards[c].sents.length;
      }
    }
    if ((hit.idx < 0 || (shown.src !== 'pdf' && hit.sent < 0)) && visualLastAnchor
      && String(visualLastAnchor.book) === String(book) && Number(visualLastAnchor.page) === page) {
      const at = pfPassageCard(cards, visualLastAnchor.sentence);
      if (at >= 0) hit = { idx: at, sent: -1, matches: at === hit.idx ? hit.matches : wordSet(spoken.text) };
    }
    if (hit.idx >= 0) pos = hit;
  }
  pfNote.lastIdx.set(ck, pos);
  let current = null;
  for (const row of freshRows ? freshRows.filter((r) => r.matches('li.pn')) : list.querySelectorAll('li.pn')) {
    const i = Number(row.dataset.i);
    const lit = i === pos.idx;
    toggleClasses(row, { 'is-current': lit, 'is-read': pos.idx >= 0 && i < pos.idx });
    if (lit) {
      setAttr(row, 'aria-current', 'true');
      current = row;
    } else row.removeAttribute('aria-current');
    pfRowText(row, row.card, lit ? pos : null);
  }
  if (freshRows) list.replaceChildren(...freshRows);
  if (freshRows || keptRows) {
    const newPage = pfRowsPage !== ck;
    pfRowsPage = ck;
    // A new page's notes start at their top, as an emptied list would leave them.
    const pane = $('mapPane');
    if (newPage && pane && pane.scrollTop > 0 && isShown(list) && list.getClientRects().length) pane.scrollTop = 0;
  }
  if (current && spokenHere) followVisual(current.querySelector('.pn-s.now') || current, 'mapPane');
}

// ---- The replaced notes operations -----------------------------------------------------------

const ownNotesInScope = notesInScope;

// Narrated lines, questions and answers stay off the right page; nothing is badged from notes.
notesInScope = function noNoteCards() { // eslint-disable-line no-func-assign
  return [];
};

// A narrated line goes to the transcript and lights the tutor's notes; it makes no note.
notesCapture = function captureNarratedLine(bookId, page, sentenceIndex, text) { // eslint-disable-line no-func-assign
  const record = notesLoad(bookId);
  if (!record) return;
  if (String(notesUi.book) !== String(bookId)) {
    notesUi.book = bookId;
    notesUi.linked = null;
  }
  const line = String(text ?? '').trim();
  if (!line) return;
  const si = Number.isInteger(sentenceIndex) ? sentenceIndex : null;
  const key = `${activeStudyMode || 'study'}|${page}|${si ?? 'r'}`;
  const last = record.transcript[record.transcript.length - 1];
  if (!last || last.key !== key || last.text !== line) {
    record.transcript.push({ k: 'n', key, page: Number(page), si, text: line, at: Date.now() });
    if (record.transcript.length > NOTES_TRANSCRIPT_KEEP) record.transcript.splice(0, record.transcript.length - NOTES_TRANSCRIPT_KEEP);
    if (notesSave(bookId)) queueCloudSync();
  }
  notesUi.current = null;
  pfNote.spoken = { book: bookId, page: Number(page), sentenceIndex: si, text: line, at: Date.now() };
  renderNotes();
};

// The tutor's notes write the panel's scope line and keep its empty line hidden (below).
notesHeadDrawnElsewhere = true;

{
  const renderNotesBefore = renderNotes;
  renderNotes = function renderTutorNotes() { // eslint-disable-line no-func-assign
    renderNotesBefore();
    pfChrome();
    setText($('notesEyebrow'), 'Tutor’s notes');
    const page = pfNotesPage();
    const where = page ? readerLocation(page) : '';
    setText($('notesScope'), !page ? notesScopeText() : where ? `${where} · Page ${page}` : `Page ${page}`);
    hideEl($('notesEmpty'));
    renderStickies();
    Promise.resolve(pfRenderPageNotes()).catch((err) => console.warn('Could not draw the tutor’s notes:', err));
    const tree = $('pageTree');
    tree.replaceChildren();
    hideEl(tree);
    pfFollowConceptTab();
  };
}

// ---- Sticky notes ----------------------------------------------------------------------------

const stickyUi = { sig: null, editing: null };
const STICKY_HUES = ['#FFF1A6', '#FFD9E1', '#DDF3CF', '#D7ECFF'];

function stickyTilt(key) {
  let h = 0;
  for (const c of String(key)) h = (Math.imul(h, 31) + c.charCodeAt(0)) | 0;
  return ((h % 7) - 3) * 0.55;
}
const stickyHue = (key) => Math.floor((Math.abs(stickyTilt(`${key}h`)) * 10) % 4);

function pfChrome() {
  if ($('myNotes')) return;
  const head = $('notesHead');
  const eyebrow = el('span', 'eyebrow notes-eyebrow');
  eyebrow.id = 'notesEyebrow';
  head.prepend(eyebrow);
  const tree = el('div', 'page-tree hidden');
  tree.id = 'pageTree';
  const mine = el('section', 'my-notes tab-body');
  mine.id = 'myNotes';
  mine.dataset.body = 'notes';
  mine.setAttribute('aria-label', 'My notes');
  const bar = el('div', 'my-notes-head');
  const scope = el('span', 'my-notes-scope');
  scope.id = 'myNotesScope';
  const add = el('button', 'chip', 'Sticky note');
  add.type = 'button';
  add.id = 'myNoteNew';
  add.prepend(iconNode('plus'));
  bar.append(el('span', 'eyebrow', 'My notes'), scope, add);
  const board = el('div', 'sticky-board');
  board.id = 'myNotesBoard';
  const empty = el('p', 'my-notes-empty', 'Your own notes go here as sticky notes. They stay on this page and never replace the tutor’s notes.');
  empty.id = 'myNotesEmpty';
  const form = $('noteAdd');
  form.classList.remove('tab-body');
  form.classList.add('sticky-compose', 'hidden');
  const old = $('noteAddInput');
  const area = document.createElement('textarea');
  area.id = 'noteAddInput';
  area.className = 'note-add-input';
  area.maxLength = 600;
  area.rows = 3;
  area.placeholder = 'Write a sticky note…';
  area.setAttribute('aria-label', 'Write a sticky note');
  old.replaceWith(area);
  const submit = form.querySelector('button[type="submit"]');
  submit.id = 'noteAddButton';
  submit.textContent = 'Stick it';
  const cancel = el('button', 'btn ghost', 'Cancel');
  cancel.type = 'button';
  cancel.id = 'noteAddCancel';
  submit.before(cancel);
  const close = () => {
    const held = form.contains(document.activeElement);
    area.value = '';
    setNoteQuote(null);
    pfCloseCompose();
    if (held) giveFocusBack(add);
  };
  cancel.addEventListener('click', close);
  area.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      form.requestSubmit();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      close();
    }
  });
  // Stuck, the note's form goes as Cancel puts it away: the focus back on its button.
  form.addEventListener('submit', () => {
    const held = form.contains(document.activeElement);
    setTimeout(() => {
      pfCloseCompose();
      if (held) giveFocusBack(add);
    }, 0);
  });
  mine.append(bar, board, form, empty);
  $('notesList').after(tree, mine);
  add.addEventListener('click', pfOpenCompose);
}

// A sticky note being written belongs to the book it was begun in: another book studied puts it
// away with that book, closed, and the notes page is drawn for the book taken up. The draft comes
// back when a sticky note is begun again in its own book.
const stickyDrafts = new Map();
studiedBookTurns.push((away, next) => {
  // The first book since the page loaded follows none: nothing shown belongs to another.
  if (bookKey(away) === null) return;
  const input = $('noteAddInput');
  const form = $('noteAdd');
  if (input && form && $('myNotes')) {
    const text = input.value;
    if (text.trim() || notesUi.quote) stickyDrafts.set(bookKey(away), { text, quote: notesUi.quote });
    input.value = '';
    setNoteQuote(null);
    hideEl(form);
  }
  Promise.resolve().then(() => {
    if (bookKey(activeStudyBook) === bookKey(next)) renderNotes();
  }).catch((err) => console.warn('Could not draw the notes page:', err));
});

function pfOpenCompose() {
  pfChrome();
  const kept = stickyDrafts.get(bookKey(notesPanelBook()));
  if (kept) {
    stickyDrafts.delete(bookKey(notesPanelBook()));
    if (!$('noteAddInput').value) $('noteAddInput').value = kept.text;
    if (kept.quote && !notesUi.quote) setNoteQuote(kept.quote);
  }
  const form = $('noteAdd');
  showEl(form);
  form.style.setProperty('--tilt', `${(Math.random() * 2 - 1).toFixed(2)}deg`);
  hideEl($('myNotesEmpty'));
  $('noteAddInput').focus({ preventScroll: true });
  scrollWithin('mapPane', form);
}

function pfCloseCompose() {
  hideEl($('noteAdd'));
  renderNotes();
}

// The pane keeps its scroll offset when it or what it holds changes size (the window resized, the
// caption taking room, the notes above drawn again for the new width), so a block being typed in
// (the sticky note, an exercise's answer) would drift out of it: while it has the focus it is
// brought back under the tab bar (from `block`'s top to `last`'s bottom), its top first when the
// pane cannot show it whole.
function mapPaneKeepInView(block, last = block) {
  const pane = $('mapPane');
  if (!block || !pane || !pane.contains(block) || !block.getClientRects().length || !last.getClientRects().length) return;
  const from = block.getBoundingClientRect().top;
  const to = last.getBoundingClientRect().bottom;
  const box = { top: from, bottom: to, height: to - from };
  const paneBox = pane.getBoundingClientRect();
  const bar = pane.querySelector(':scope > .map-tabs');
  const top = (bar && bar.getClientRects().length ? bar.getBoundingClientRect().bottom : paneBox.top + pane.clientTop) + 8;
  const bottom = paneBox.top + pane.clientTop + pane.clientHeight - 8;
  let by = 0;
  if (box.top < top || box.height > bottom - top) by = box.top - top;
  else if (box.bottom > bottom) by = box.bottom - bottom;
  if (Math.abs(by) >= 1) pane.scrollTop += by;
}
function pfComposeInView() {
  const form = $('noteAdd');
  if (form && isShown(form) && form.contains(document.activeElement)) mapPaneKeepInView(form);
}
{
  const pane = $('mapPane');
  const composeSizes = new ResizeObserver(() => {
    pfComposeInView();
    exerciseWorkInView();
  });
  const watchPane = () => {
    composeSizes.disconnect();
    for (const node of [pane, ...pane.children]) composeSizes.observe(node);
  };
  watchPane();
  new MutationObserver(watchPane).observe(pane, { childList: true });
}

function stickyNotes() {
  const book = notesPanelBook();
  const record = notesLoad(book);
  if (!record) return [];
  let notes = record.notes.filter((n) => !n.deleted && n.own);
  if (bookMode()) notes = notes.filter((n) => Number(n.page) === pfNotesPage());
  else {
    const inScope = new Set(ownNotesInScope(record));
    notes = notes.filter((n) => inScope.has(n));
  }
  const answering = notesUi.qa ? notesUi.qa.key : null;
  return notes.filter((n) => !(n.qa && n.qa.length) && n.key !== answering && !/^Question on page \d+$/.test(String(n.text ?? '').trim()))
    .sort(noteOrder);
}

function stickyEl(note) {
  const card = el('article', 'sticky');
  card.dataset.key = note.key;
  const hue = stickyHue(note.key);
  card.dataset.hue = String(hue);
  card.style.setProperty('--tilt', `${stickyTilt(note.key).toFixed(2)}deg`);
  card.style.setProperty('--sticky', STICKY_HUES[hue]);
  if (note.title) card.append(el('h4', 'sticky-title', note.title));
  const quote = String(note.source?.text ?? '');
  if (quote) card.append(el('p', 'sticky-quote', `“${quote.length > 110 ? `${quote.slice(0, 108)}…` : quote}”`));
  const text = el('p', 'sticky-text', shownText(note));
  card.append(text);
  const foot = el('div', 'sticky-foot');
  const time = new Date(Number(note.at) || Date.now());
  foot.append(el('span', null, `p. ${note.page} · ${time.getHours()}:${String(time.getMinutes()).padStart(2, '0')}`));
  const edit = iconBtn('edit', 'Edit sticky note', 'icon-btn sticky-edit');
  const remove = iconBtn('x', 'Remove sticky note', 'icon-btn sticky-remove');
  foot.append(edit, remove);
  card.append(foot);
  edit.addEventListener('click', () => stickyEdit(card, text));
  text.addEventListener('dblclick', () => stickyEdit(card, text));
  remove.addEventListener('click', () => {
    const book = notesPanelBook();
    const found = findNote(notesLoad(book), note.key);
    if (!found) return;
    // Not stored as removed: the sticky note stays on the board.
    if (!noteChanged(book, found, (n) => { n.deleted = true; })) return;
    toast('Sticky note removed.');
  });
  return card;
}

// `before` is the text that Escape gives back: the stored one.
function stickyEdit(card, text, before = text.textContent, focus = true) {
  if (stickyUi.editing) return;
  const key = card.dataset.key;
  stickyUi.editing = key;
  text.contentEditable = 'true';
  if (focus) {
    text.focus();
    const range = document.createRange();
    range.selectNodeContents(text);
    range.collapse(false);
    const sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
  }
  let ended = false;
  const end = (e) => {
    if (ended) return;
    ended = true;
    text.removeEventListener('keydown', onKey);
    text.removeEventListener('blur', end);
    text.contentEditable = 'false';
    stickyUi.editing = null;
    const book = notesPanelBook();
    const note = findNote(notesLoad(book), key);
    if (!note) return;
    const value = text.textContent.trim();
    const kept = noteChanged(book, note, (n) => {
      if (!value) n.deleted = true;
      else if (value !== shownText(n)) {
        n.text = value;
        n.edited = value;
      }
    });
    // Not stored: the card goes on being edited, with the text typed, until it is stored or
    // Escape gives back the stored text.
    if (!kept && value && value !== shownText(note)) stickyEdit(card, text, shownText(note), e?.type !== 'blur');
    else if (!kept) text.textContent = shownText(note);
  };
  const onKey = (e) => {
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      end(e);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      text.textContent = before;
      end(e);
    }
  };
  text.addEventListener('keydown', onKey);
  text.addEventListener('blur', end);
}

function renderStickies() {
  pfChrome();
  const notes = stickyNotes();
  const page = pfNotesPage();
  setText($('myNotesScope'), bookMode() && page ? `Page ${page}` : (notesScopeSection() ? sectionLabel(notesScopeSection()) : ''));
  const sig = notes.map((n) => `${n.key}:${n.rev}`).join('|');
  if (sig !== stickyUi.sig && !stickyUi.editing) {
    stickyUi.sig = sig;
    $('myNotesBoard').replaceChildren(...notes.map(stickyEl));
  }
  showEl($('myNotesEmpty'), !notes.length && !isShown($('noteAdd')));
}

// In the book a sticky goes on the page its board shows, which the learner may have browsed to
// away from the narrated page; the narrated line is kept only when that is the page shown.
{
  const spotBefore = ownNoteSpot;
  ownNoteSpot = function stickySpot(record, quote) { // eslint-disable-line no-func-assign
    const spot = spotBefore(record, quote);
    const shown = pfNotesPage();
    if (quote || !bookMode() || !shown || shown === Number(spot.page)) return spot;
    return { page: shown, si: shown === Number(activePage) ? activeSentenceIndex : null };
  };
}

{
  const setQuoteBefore = setNoteQuote;
  setNoteQuote = function setQuoteAndCompose(quote) { // eslint-disable-line no-func-assign
    setQuoteBefore(quote);
    if (notesUi.quote) pfOpenCompose();
  };
}

// ---- Concept maps without repeats ------------------------------------------------------------

function chartSimilarity(a, b) {
  const x = pfNorm(a);
  const y = pfNorm(b);
  if (!x || !y) return 0;
  if (x === y) return 1;
  const [short, long] = x.length <= y.length ? [x, y] : [y, x];
  if ((long.length > 24 && short.startsWith(long.slice(0, Math.min(long.length, 60))))
    || (short.length > 24 && long.startsWith(short.slice(0, Math.min(short.length, 60))))) return 0.95;
  const A = wordSet(a);
  const B = wordSet(b);
  if (!A.size || !B.size) return 0;
  return overlap(A, B);
}

function dedupeCharts(list) {
  const kept = [];
  for (const rec of Array.isArray(list) ? list : []) {
    if (!rec || !String(rec.title ?? '').trim()) continue;
    const pages = (Array.isArray(rec.pages) ? rec.pages : [rec.page]).map(Number).filter((p) => p > 0);
    const terms = Array.isArray(rec.terms) ? rec.terms.map(String) : [];
    const into = kept.find((k) => chartSimilarity(k.title, rec.title) >= 0.72);
    if (into) {
      into.pages = [...new Set([...into.pages, ...pages])].sort((a, b) => a - b);
      into.terms = [...new Set([...into.terms, ...terms])].slice(0, 8);
      if ((Number(rec.savedAt) || 0) >= (Number(into.savedAt) || 0)) {
        into.savedAt = rec.savedAt;
        into.page = rec.page;
      }
      continue;
    }
    kept.push({ ...rec, pages: [...new Set(pages)].sort((a, b) => a - b), terms: [...new Set(terms)] });
  }
  return kept.sort((a, b) => (Number(a.savedAt) || 0) - (Number(b.savedAt) || 0));
}

function chartPagesLabel(pages) {
  const list = [...new Set((pages || []).map(Number))].sort((a, b) => a - b);
  const runs = [];
  for (const p of list) {
    const last = runs[runs.length - 1];
    if (last && p === last[1] + 1) last[1] = p;
    else runs.push([p, p]);
  }
  const text = runs.map(([a, b]) => (a === b ? String(a) : `${a}–${b}`)).join(', ');
  return `${list.length > 1 ? 'Pages' : 'Page'} ${text}`;
}

saveVisualChart = function saveChartOnce(bookId, page, sentenceIndex, title, terms) { // eslint-disable-line no-func-assign
  const list = Array.isArray(terms) ? terms.map(String) : [];
  if (bookId === null || bookId === undefined || (!title && !list.length)) return;
  const id = sentenceIndex === null || sentenceIndex === undefined ? `${page}:${list.join('-')}` : `${page}:${sentenceIndex}`;
  const history = dedupeCharts([...readVisualChartHistory(bookId), { id, page, pages: [page], title: String(title ?? ''), terms: list, savedAt: Date.now() }]).slice(-100);
  writeStored(visualChartKey(bookId), JSON.stringify(history));
  selectedHistoricalChartId = null;
  const tab = document.querySelector('#mapPane .map-tab[data-tab="maps"]');
  if (visualOpen && tab && tab.getAttribute('aria-selected') === 'true') renderVisualChartHistory(bookId);
};

renderVisualChartHistory = function renderChartHistory(bookId = activeStudyBook) { // eslint-disable-line no-func-assign
  const host = $('visualChartHistory');
  let tree = $('conceptTree');
  if (!tree) {
    tree = el('div', 'concept-tree hidden');
    tree.id = 'conceptTree';
  }
  const stored = readVisualChartHistory(bookId);
  const list = dedupeCharts(stored);
  if (list.length < stored.length) writeStored(visualChartKey(bookId), JSON.stringify(list));
  const nodes = [];
  if (!list.length) nodes.push(el('p', 'chart-empty', 'Concept maps are saved here as the lesson advances.'));
  else {
    nodes.push(el('h3', 'eyebrow', 'Ideas so far'));
    for (const rec of [...list].reverse()) {
      const card = el('button', `visual-history-card${rec.id === selectedHistoricalChartId ? ' is-selected' : ''}`);
      card.type = 'button';
      card.append(el('strong', null, rec.title), el('span', null, `${chartPagesLabel(rec.pages)}${rec.terms.length ? ` · ${rec.terms.join(' · ')}` : ''}`));
      card.addEventListener('click', () => {
        selectedHistoricalChartId = rec.id;
        renderVisualChartHistory(bookId);
        tree.scrollIntoView({ block: 'nearest', behavior: pfReduced() ? 'auto' : 'smooth' });
      });
      nodes.push(card);
    }
  }
  host.replaceChildren(...nodes, tree);
  tree.dataset.shownPage = String(pfNotesPage());
  drawConceptTree(tree, bookId, list.find((r) => r.id === selectedHistoricalChartId) || null, list);
};

// The open Concept maps tab follows the page the notes are drawn for: another page, browsed or
// narrated, draws that page's tree, and a map picked from the history for the page left gives way.
function pfFollowConceptTab() {
  const tab = document.querySelector('#mapPane .map-tab[data-tab="maps"]');
  if (!visualOpen || activeStudyBook === null || tab?.getAttribute('aria-selected') !== 'true') return;
  if ($('conceptTree')?.dataset.shownPage === String(pfNotesPage())) return;
  selectedHistoricalChartId = null;
  renderVisualChartHistory(activeStudyBook);
}

// ---- Trees from the page text ----------------------------------------------------------------

const shorten = (text, n) => {
  const t = String(text ?? '').replace(/\s+/g, ' ').trim();
  if (t.length <= n) return t;
  return `${t.slice(0, n - 1).replace(/\s+\S*$/, '')}…`;
};

const RANKS = [['kingdom'], ['phylum', 'division'], ['class'], ['order'], ['family'], ['genus', 'genera'], ['species']];
const rankAlt = (names) => `(?:${names.map((n) => `${n}(?:s|es)?`).join('|')})`;

function taxonomyTree(text) {
  const sep = '[\\s,;:→>/-]+';
  const forward = RANKS.map((g) => rankAlt(g)).join(sep);
  const backward = [...RANKS].reverse().map((g) => rankAlt(g)).join(sep);
  if (!new RegExp(`\\b(?:${forward}|${backward})\\b`, 'i').test(text)) return null;
  const ranks = [];
  for (const group of RANKS) {
    const name = group.find((n) => new RegExp(`\\b${n}(?:s|es)?\\b`, 'i').test(text));
    if (!name) continue;
    let label = name.charAt(0).toUpperCase() + name.slice(1);
    if (label === 'Genera') label = 'Genus';
    let sub;
    for (const n of group) {
      const m = new RegExp(`\\b${n}\\s*[:=–-]\\s*([\\p{L}]{3,})`, 'iu').exec(text);
      if (m) {
        sub = m[1];
        break;
      }
    }
    ranks.push({ label, sub, children: [] });
  }
  const root = { label: /hierarch|categor/i.test(text) ? 'Taxonomic hierarchy' : 'Classification', sub: 'broadest → most specific', children: [] };
  let at = root;
  for (const rank of ranks) {
    at.children.push(rank);
    at = rank;
  }
  return { tree: root, kind: 'Hierarchy' };
}

function sectionsTree(text, title) {
  const heads = String(text ?? '').split(/\r?\n/).map((l) => l.trim())
    .map((l) => /^(\d+(?:\.\d+)+)\s+(.{2,60})$/.exec(l)).filter(Boolean);
  if (heads.length < 2) return null;
  const root = { label: shorten(title, 46) || 'This page', children: [] };
  const stack = [];
  for (const [, num, rest] of heads) {
    const node = { label: `${num} ${rest}`, depth: num.split('.').length, children: [] };
    while (stack.length && stack[stack.length - 1].depth >= node.depth) stack.pop();
    (stack.length ? stack[stack.length - 1] : root).children.push(node);
    stack.push(node);
  }
  const tree = root.children.length === 1 && root.children[0].children.length ? root.children[0] : root;
  return { tree, kind: 'Sections' };
}

const REL_VERB = /\s+(?:(?:is|are|can be)\s+(?:classified|divided|grouped|categori[sz]ed|separated)\s+into|consists?\s+of|comprises?|(?:is|are)\s+of\s+(?:two|three|four|five|several)\s+(?:types|kinds)[:,-]?|includes?)\s*:?\s*([^.;\n]{4,220})/i;

function relationsTree(text, title) {
  const branches = [];
  for (const sentence of sourceSentences(text)) {
    if (branches.length >= 4) break;
    const tail = REL_VERB.exec(sentence);
    if (!tail) continue;
    const before = sentence.slice(0, tail.index);
    // The subject runs back to the last full stop, semicolon or colon; the dot of a section number
    // such as 1.3 joined to the sentence is none.
    const subjectRaw = before.replace(/^.*(?:[;:\n]|(?<!\d)\.|\.(?!\d))/s, '').trim();
    if (subjectRaw.length < 3 || subjectRaw.length > 80) continue;
    if (/\b(?:for example|for instance|e\.g|such as|like)\b/i.test(`${before} ${tail[1]}`)) continue;
    if (/\b(?:we|you|i|us|our|they|one)\b/i.test(subjectRaw)) continue;
    let subject = subjectRaw.replace(/^\d+(?:\.\d+)+\s+/, '').replace(/^(?:the|a|an|these|this|they|it)\s+/i, '')
      .split(/,|\bwhich\b|\bthat\b/i)[0].trim();
    subject = shorten(subject.split(/\s+/).slice(-5).join(' '), 40);
    if (/^(?:this|that|it|which|these|those)$/i.test(subject)) continue;
    const items = tail[1].split(/,|\band\b|\bor\b|;/i).map((s) => s.trim().replace(/^(?:and|or|the|a|an)\s+/i, '').replace(/\([^)]*\)/g, '').trim())
      .filter((s) => s && wordCount(s) <= 6 && s.length <= 48);
    if (items.length < 2 || items.length > 8) continue;
    branches.push({ label: subject.charAt(0).toUpperCase() + subject.slice(1), children: items.map((label) => ({ label, children: [] })) });
  }
  if (!branches.length) return null;
  if (branches.length === 1) return { tree: branches[0], kind: 'Concept map' };
  return { tree: { label: shorten(title, 46) || 'This page', children: branches }, kind: 'Concept map' };
}

function pageTree(text, title, terms) {
  return taxonomyTree(text) || sectionsTree(text, title) || relationsTree(text, title)
    || (title && (terms || []).length >= 2
      ? { tree: { label: shorten(title, 60), children: terms.slice(0, 6).map((t) => ({ label: t, children: [] })) }, kind: 'Key terms' }
      : null);
}

let measureCanvas = null;
function textWidth(text, font) {
  measureCanvas = measureCanvas || document.createElement('canvas');
  const ctx = measureCanvas.getContext('2d');
  ctx.font = font;
  return ctx.measureText(text).width;
}

const SVG_NS = 'http://www.w3.org/2000/svg';
function svgEl(tag, attrs, text) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, String(v));
  if (text !== undefined) node.textContent = text;
  return node;
}

function drawTree(tree, W) {
  const rows = [];
  const walk = (node, depth, parent) => {
    const row = { node, depth, parent };
    rows.push(row);
    for (const child of node.children || []) walk(child, depth + 1, row);
  };
  walk(tree, 0, null);
  const deepest = Math.max(...rows.map((r) => r.depth));
  const indent = Math.max(14, Math.min(26, Math.floor((W - 160) / Math.max(1, deepest))));
  const fontL = '600 13px Inter, "Segoe UI", system-ui, sans-serif';
  const fontS = '500 11px Inter, "Segoe UI", system-ui, sans-serif';
  const svg = svgEl('svg', { class: 'cm-tree', width: W, height: rows.length * 44 + 6, viewBox: `0 0 ${W} ${rows.length * 44 + 6}`, role: 'img' });
  svg.setAttribute('aria-label', rows.map((r) => `${'  '.repeat(r.depth)}${r.node.label}${r.node.sub ? ` (${r.node.sub})` : ''}`).join(', '));
  rows.forEach((r, i) => {
    r.x = 6 + r.depth * indent;
    r.y = 6 + i * 44;
  });
  for (const r of rows) {
    if (!r.parent) continue;
    const px = r.parent.x + 12;
    const mid = r.y + 16;
    svg.append(svgEl('path', { class: 'cm-link', d: `M${px} ${r.parent.y + 32} V${mid - 8} Q${px} ${mid} ${px + 8} ${mid} H${r.x}`, fill: 'none' }));
  }
  for (const r of rows) {
    const room = W - r.x - 6;
    let label = String(r.node.label ?? '');
    while (label.length > 4 && textWidth(label, fontL) + 24 > room) label = `${label.replace(/…$/, '').slice(0, -2).trimEnd()}…`;
    const sub = r.node.sub ? shorten(r.node.sub, 30) : '';
    const lw = textWidth(label, fontL);
    const w = Math.min(room, Math.max(lw + 24 + (sub ? textWidth(sub, fontS) + 12 : 0), 64));
    const g = svgEl('g', { class: `cm-node d${Math.min(3, r.depth)}${r.depth === 0 ? ' root' : ''}` });
    g.append(svgEl('rect', { x: r.x, y: r.y, width: w.toFixed(1), height: 32, rx: 9 }));
    g.append(svgEl('text', { class: 'cm-l', x: r.x + 12, y: r.y + 16 + 4.5 }, label));
    if (sub) g.append(svgEl('text', { class: 'cm-s', x: (r.x + 12 + lw + 10).toFixed(1), y: r.y + 16 + 4 }, sub));
    svg.append(g);
  }
  return svg;
}

const treeSeq = new WeakMap();

async function drawConceptTree(host, bookId, record, list) {
  const seq = (treeSeq.get(host) || 0) + 1;
  treeSeq.set(host, seq);
  const page = Number(record?.page) || pfNotesPage();
  if (bookId === null || bookId === undefined || !page) {
    host.replaceChildren();
    hideEl(host);
    return;
  }
  let text = '';
  try {
    text = (await pageTexts(bookId, page, page))[0]?.text ?? '';
  } catch (err) {
    text = '';
  }
  if (treeSeq.get(host) !== seq) return;
  const hint = record || [...(list || [])].reverse().find((r) => (r.pages || [r.page]).includes(page)) || null;
  const title = hint?.title || pageHeading(text);
  const result = pageTree(text, title, hint?.terms || []);
  if (!result) {
    host.replaceChildren();
    hideEl(host);
    return;
  }
  showEl(host);
  const width = Math.max(160, host.clientWidth || $('visualChartHistory').clientWidth || 360);
  const head = el('div', 'ct-head');
  head.append(el('span', 'eyebrow', result.kind), el('span', null, `${pageNoun(bookId)} ${page}`));
  host.replaceChildren(head, drawTree(result.tree, width));
}

// ---- Page edges ------------------------------------------------------------------------------

function pfEdges() {
  let edges = document.querySelectorAll('#visualOverlay .pg-edge');
  if (edges.length) return edges;
  const stage = $('visualOverlay').querySelector('.reader-stage');
  for (const [cls, label, d] of [['prev', 'Previous page', -1], ['next', 'Next page', 1]]) {
    const button = el('button', `pg-edge ${cls} hidden`);
    button.type = 'button';
    button.title = label;
    button.setAttribute('aria-label', label);
    button.append(el('span', 'pe-peel'));
    button.addEventListener('click', (e) => {
      e.stopPropagation();
      pfTurnBy(d);
    });
    stage.append(button);
  }
  edges = document.querySelectorAll('#visualOverlay .pg-edge');
  return edges;
}

function pfCurrentPage() {
  return Number(pagesUi.shown) || Number(activePage) || 0;
}

function pfPlaceEdges() {
  const [prev, next] = pfEdges();
  const reader = $('visualOverlay');
  const left = $('visualSource');
  const right = $('mapPane');
  const on = bookMode() && !bookUi.zoom && isShown(reader);
  if (!on) {
    hideEl(prev);
    hideEl(next);
    return;
  }
  if (!left.offsetWidth || !right.offsetWidth) return;
  const stage = reader.querySelector('.reader-stage');
  const frame = reader.querySelector('.page-column') || left;
  const l = rectIn(frame, stage);
  const r = rectIn(right, stage);
  const page = pfCurrentPage();
  const count = activeStudyBook !== null ? bookPageCount(activeStudyBook) : 0;
  const place = (button, x, rect, shown) => {
    Object.assign(button.style, { left: `${x}px`, top: `${rect.y}px`, width: '34px', height: `${rect.h}px` });
    setDisabled(button, !shown);
    showEl(button, shown);
  };
  // The right page's edge begins under the pane's tab bar, whose last tab reaches near the page's edge.
  const tabs = right.querySelector(':scope > .map-tabs');
  const below = tabs && isShown(tabs) ? Math.max(0, Math.min(r.h, tabs.getBoundingClientRect().bottom - right.getBoundingClientRect().top)) : 0;
  // Inside the book's edges: a page edge past them would widen the spread.
  place(prev, l.x, l, page > 1);
  place(next, r.x + r.w - 34, { y: r.y + below, h: r.h - below }, page > 0 && !(count > 0 && page >= count));
}

function pfTurnBy(d) {
  if (!visualOpen || bookUi.turn) return;
  const page = pfCurrentPage();
  if (!page) return;
  const count = activeStudyBook !== null ? bookPageCount(activeStudyBook) : 0;
  const target = page + d;
  if (target < 1 || (count > 0 && target > count)) return;
  pagesGoTo(target);
}

const pfPlaceSoon = () => requestAnimationFrame(pfPlaceEdges);

{
  const afterPage = afterPageChange;
  afterPageChange = function afterPageChangeEdges() { // eslint-disable-line no-func-assign
    afterPage();
    pfPlaceSoon();
  };
  const setLayout = setReaderLayout;
  setReaderLayout = function setReaderLayoutEdges(layout, persist = true) { // eslint-disable-line no-func-assign
    setLayout(layout, persist);
    pfPlaceSoon();
  };
  const setZoom = setPageZoom;
  setPageZoom = function setPageZoomEdges(on) { // eslint-disable-line no-func-assign
    setZoom(on);
    pfPlaceSoon();
  };
  window.addEventListener('resize', pfPlaceSoon);
  new MutationObserver(pfPlaceSoon).observe($('visualOverlay'), { attributes: true, attributeFilter: ['class'] });
  // The pages also change size after the window's last resize (the bars refit, captions take room):
  // the edges follow the pages themselves.
  const pages = new ResizeObserver(() => pfPlaceEdges());
  for (const node of [$('visualOverlay').querySelector('.reader-stage'), $('visualSource'), $('mapPane'), $('mapPane').querySelector(':scope > .map-tabs')]) {
    if (node) pages.observe(node);
  }
}

// ---- The Animations setting ------------------------------------------------------------------

// The line sits in the reading settings after the line spacing; its select keeps the stored value
// and says what the change means.
function motionSetting() {
  if ($('motionSel')) return;
  const anchor = $('lineSpacing').closest('.setting-row');
  const row = el('div', 'setting-row motion-row');
  const words = el('span', 'motion-words');
  const label = el('label', null, 'Animations');
  label.htmlFor = 'motionSel';
  words.append(label, el('small', 'setting-note',
    'Page turns, book lifts and transitions. “Match system” follows the system animation-effects setting.'));
  const select = el('select');
  select.id = 'motionSel';
  for (const [value, text] of [['full', 'Full'], ['reduced', 'Reduced (quick fades)'], ['system', 'Match system']]) {
    const option = el('option', null, text);
    option.value = value;
    select.append(option);
  }
  select.value = motionPref();
  row.append(words, select);
  anchor.after(row);
  select.addEventListener('change', () => {
    writeStored(accountDataKey('quillstead.motion'), select.value);
    applyMotionPref();
    toast(select.value === 'full' ? 'Full animations on: real page turns and book lifts.'
      : select.value === 'reduced' ? 'Reduced animations: pages change with a quick fade.' : 'Animations now follow your system setting.');
  });
}

motionSetting();
