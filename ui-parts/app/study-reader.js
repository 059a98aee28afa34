// The study session view, second part: the live reader. The PDF pane shows the page text split
// into sentences with the passage that matches the narrated sentence highlighted word by word,
// beside the key idea and key terms of the moment and the question card; the pane follows the
// narration until the learner scrolls away. Every update takes a new revision, and an update that
// is no longer the newest, or finds the reader closed, stops before drawing.

// ---- The question card -----------------------------------------------------------------------

function renderVisualQuestion() {
  followStudiedBook();
  const card = $('visualQuestionCard');
  if (!visualQuestionText) {
    hideEl(card);
    return;
  }
  $('visualQuestionHeading').textContent = visualQuestionFocus
    ? 'YOUR QUESTION · ABOUT THE HIGHLIGHTED LINE'
    : 'YOUR LAST QUESTION';
  $('visualQuestion').textContent = visualQuestionText;
  $('visualAnswer').textContent = visualAnswerText || 'Listening to the tutor’s explanation…';
  showEl(card);
}

// ---- Narrated lines --------------------------------------------------------------------------

const questionRefersToLine = () => Boolean(visualQuestionText) && visualQuestionFocus;

function renderGeneratedLine(bookId, page, sentenceIndex, text) {
  if (visualGeneratedBook !== bookId) {
    visualGeneratedLines = [];
    visualGeneratedBook = bookId;
  }
  const key = `${page}:${sentenceIndex === null || sentenceIndex === undefined ? 'resume' : sentenceIndex}`;
  const line = visualGeneratedLines.find((l) => l.key === key);
  if (line) line.text = String(text ?? '');
  else visualGeneratedLines.push({ key, text: String(text ?? ''), page });
  visualGeneratedActive = key;
  visualGeneratedLines = visualGeneratedLines.slice(-8);
  renderGeneratedLines();
}

function renderGeneratedLines() {
  const host = $('visualGenerated');
  const key = JSON.stringify([visualGeneratedLines.map((line) => [line.key, line.text]), visualGeneratedActive,
    questionRefersToLine(), [...visualMatchedWords]]);
  if (drawnAs(host, key)) {
    notesKeepInView();
    return;
  }
  const lines = visualGeneratedLines.map((line) => {
    const p = document.createElement('p');
    p.className = 'generated-line';
    p.dataset.key = line.key;
    if (line.key === visualGeneratedActive) {
      p.classList.add('is-current');
      p.setAttribute('aria-current', 'true');
      if (questionRefersToLine()) p.classList.add('is-question-target');
      renderHighlightedText(p, line.text, visualMatchedWords);
    } else {
      p.textContent = line.text;
    }
    return p;
  });
  host.replaceChildren(...lines);
  noteDrawn(host, key);
  notesKeepInView();
}

// ---- Moving the reader to a narrated sentence ------------------------------------------------

function showNowStudyingButton() {
  const button = $('visualButton');
  setDisabled(button, false);
  showEl(button);
  button.classList.toggle('has-active-study', true);
}

function showOverview(bookId) {
  const overview = libraryRow(bookId)?.overview;
  setText($('visualOverview'), overview ? String(overview) : 'The document brief is not available yet.');
}

// The book and page whose source the reader last drew for narration.
let visualSourceShownAt = null;
// The source pages last read for the narrated page (its key: book, page and style), kept while
// narration stays on that page, so that a sentence asks the back end for nothing. An answer with a
// page without text is not kept: the text may still come (a page being recognised or synced).
let visualSourceRead = null;
function forgetSourceRead(bookId) {
  if (visualSourceRead && sameBook(visualSourceRead.book, bookId)) visualSourceRead = null;
}

async function updateVisualStudy(bookId, page, sentence, sentenceIndex) {
  const bookChanged = bookId !== activeStudyBook;
  const revision = ++visualRevision;
  const at = Number(page) || 0;
  if (!pagesUi.browsing && !notesUi.pinned) {
    pagesUi.shown = spokenPage(bookId, at, sentenceIndex);
    pagesUi.shownBook = bookId;
    renderStrip();
  }
  activeStudyBook = bookId;
  if (bookChanged) offerOriginalPageView();
  activePage = at;
  activeSentence = String(sentence ?? '');
  activeSentenceIndex = sentenceIndex ?? null;
  if (bookChanged) {
    selectedHistoricalChartId = null;
    renderVisualChartHistory(bookId);
  }
  if (visualGeneratedBook !== bookId) {
    visualGeneratedLines = [];
    visualGeneratedBook = bookId;
  }
  if (activeSentence) {
    saveLiveVisualChart(bookId, at, activeSentence, activeSentenceIndex);
    notesCapture(bookId, at, activeSentenceIndex, activeSentence);
    // The page's source already shown: the line is drawn once, with the words it shares there, not
    // again when the source comes back the same.
    if (visualOpen && !notesUi.pinned && visualSourceDrawn && visualSourceShownAt === `${bookId}:${at}`) {
      const best = matchSource(visualSourceDrawn.split, wordSet(activeSentence));
      visualMatchedWords = new Set(best ? best.matches : []);
    }
    renderGeneratedLine(bookId, at, activeSentenceIndex, activeSentence);
  }
  renderVisualQuestion();
  showNowStudyingButton();

  try {
    if (bookChanged) await loadRecent();
    showOverview(bookId);
    refreshPlanDisplay(bookId, sectionsOfBook(bookId), planPageOf(bookId));
    const current = () => visualOpen && revision === visualRevision;
    if (!current() || notesUi.pinned) return;

    const readKey = JSON.stringify([bookId, at, activeStudyMode ?? null]);
    let pages = visualSourceRead && visualSourceRead.key === readKey ? visualSourceRead.pages : null;
    if (!pages) {
      let first = Math.max(1, at - 1);
      let last = Math.min(activeBookPageCount > 0 ? activeBookPageCount : at, at + 1);
      // The page already shown keeps its label while the next sentence's source is asked for.
      if (visualSourceShownAt !== `${bookId}:${at}`) setText($('visualPageLabel'), 'Loading source…');
      if (String(activeStudyMode ?? '').startsWith('brief')) {
        // The lesson's length too: a sentence that shares no word with its pages goes by its order.
        const [range] = await Promise.all([invoke('teaching_source_range', { bookId, page: at }), countLesson(bookId, at, activeStudyMode)]);
        if (!current()) return;
        if (Array.isArray(range) && range.length === 2) {
          first = Number(range[0]);
          last = Number(range[1]);
          visualTeachingRange = { book: bookId, first, last };
        }
      }
      const answer = await invoke('source_pages', { bookId, startPage: first, endPage: last });
      if (!current()) return;
      pages = Array.isArray(answer) ? answer : [];
      const whole = pages.length > 0 && pages.every((p) => String(p?.text ?? '').trim());
      visualSourceRead = whole ? { key: readKey, book: bookId, pages } : null;
    }
    renderVisualPages(pages, activeSentence);
    visualSourceShownAt = `${bookId}:${at}`;
  } catch (err) {
    if (revision !== visualRevision) return;
    visualSourceShownAt = null;
    $('visualPageLabel').textContent = 'Source text unavailable';
    $('visualStatus').textContent = `Could not open the study visual: ${errorText(err)}`;
  }
}

// ---- Opening and closing the reader ----------------------------------------------------------

async function openVisualStudy() {
  if (activeStudyBook === null) {
    toast('Open a book to start studying.');
    return;
  }
  resetReaderFollowing();
  settleStage();
  refreshNowStudying();
  visualOpen = true;
  visualFollowing = true;
  visualMatchedWords = new Set();
  renderVisualChartHistory(activeStudyBook);
  showFollowState();
  showEl($('visualOverlay'));
  $('workspace').inert = false;
  showStudyFailureAgain();
  // The mini player stands for the reader while it is closed; it goes as the reader shows.
  updatePlayerUi();
  // What opened it (the mini player's Open, a card in the library) goes out of sight: the reader
  // takes the focus, unless a modal over it has it.
  if (!topModal() && !$('visualOverlay').contains(document.activeElement)) focusReader();
  const book = activeStudyBook;
  $('visualHeading').textContent = libraryRow(book)?.title || 'Following the explanation';
  showOverview(book);
  if (activePage > 0) {
    await updateVisualStudy(book, activePage, activeSentence, activeSentenceIndex);
    return;
  }
  const revision = visualRevision;
  try {
    const saved = await invoke('book_progress', { bookId: book });
    if (!visualOpen || activeStudyBook !== book || revision !== visualRevision) return;
    await updateVisualStudy(book, Number(saved?.page) || 1, saved?.sentence_text ?? '', saved?.sentence_index ?? null);
  } catch (err) {
    toast(errorText(err));
  }
}

// Closes the book; narration keeps playing.
function closeVisual() {
  if (returnToShelf()) return;
  visualOpen = false;
  visualRevision += 1;
  hideEl($('visualOverlay'));
  hideEl($('sessionMap'));
  dismissStage();
  $('workspace').inert = false;
  refreshNowStudying();
  // The card was drawn when the study started; the place and share have moved on since.
  renderContinue();
}

// What the reader covers (the library's column and the settings under it) is no Tab stop and
// takes no key while the reader shows; the sidebar beside it stays usable.
const readerCovers = ['recentCard', 'settingsView'];
function coverUnderReader() {
  const shown = !$('visualOverlay').classList.contains('hidden');
  for (const id of readerCovers) if ($(id) && $(id).inert !== shown) $(id).inert = shown;
}
new MutationObserver(coverUnderReader).observe($('visualOverlay'), { attributes: true, attributeFilter: ['class'] });
coverUnderReader();

// ---- Matching the narrated sentence to the source --------------------------------------------

const countShared = (set, other) => {
  let n = 0;
  for (const word of set) if (other.has(word)) n += 1;
  return n;
};

// The pages the shown lesson covers, of those read: in the two-page book only the lesson's own page
// (a "Learn naturally" lesson's range) is on the left page, the neighbours being read for matching
// alone; the full-width page shows every page read.
function lessonSourcePages(split) {
  return bookMode() ? lessonPagesOf(split) : split;
}

// The pages of the lesson being heard, of the pages read around it.
function lessonPagesOf(split) {
  const teaching = visualTeachingRange && visualTeachingRange.book === activeStudyBook ? visualTeachingRange : null;
  return String(activeStudyMode ?? '').startsWith('brief') && teaching
    ? split.filter((p) => p.page >= activePage && p.page <= teaching.last)
    : split.filter((p) => p.page === activePage);
}

// The score a lesson's sentence needs to be placed on a page before the one its earlier sentences
// came to: half of the words of the two sentences shared.
const backMatch = 0.5;

// The candidate sentences of the pages, each scored against the spoken sentence, and the best one
// with at least one shared word.
function matchSource(split, spokenWords) {
  const note = pfCurrentNoteText(activeStudyBook, activePage, activeSentence);
  const context = note ? wordSet(note) : null;
  const last = visualLastAnchor && visualLastAnchor.book === activeStudyBook ? visualLastAnchor : null;
  const candidatePages = lessonSourcePages(split);
  const candidates = [];
  for (const p of candidatePages) {
    // A spoken sentence is never one of the printed exercises, which narration does not read.
    p.sentences.slice(0, p.read ?? p.sentences.length).forEach((sentence, at) => {
      const idx = candidates.length;
      const source = wordSet(sentence);
      const matches = [...source].filter((w) => spokenWords.has(w));
      let score = matches.length / Math.max(1, spokenWords.size + source.size - matches.length);
      if (context) {
        const c = countShared(source, context);
        score += (0.3 * c) / Math.max(1, context.size + source.size - c);
      }
      let dist = 0;
      if (last && last.page === p.page) {
        dist = idx - last.idx;
        // Reading moves forward: a little credit for the next lines, a penalty for going back.
        if (score > 0) score += dist >= 0 ? 0.03 - 0.002 * Math.min(dist, 12) : -0.05;
      }
      candidates.push({ page: p.page, pageEntry: p, at, sentence, idx, score, matches, dist });
    });
  }
  const ordered = [...candidates].sort(
    (a, b) => b.score - a.score || b.matches.length - a.matches.length || Math.abs(a.dist) - Math.abs(b.dist),
  );
  // A lesson's text goes forward through its pages: once its sentences have come to a page, a later
  // sentence goes back to an earlier page only when it says much of what a sentence there says, not
  // on a word or two (a tie, a heading's words), which leave it on the pages from there on.
  const floor = spokenFloor();
  const forward = (c) => c.page >= floor || c.score >= backMatch;
  return ordered.find((c) => c.matches.length > 0 && forward(c)) || null;
}

// The page the spoken lesson's sentences came to before this one (0 for none): only while the
// lesson goes on, not when it is heard again from an earlier sentence.
function spokenFloor() {
  const s = spokenSource;
  if (!String(activeStudyMode ?? '').startsWith('brief') || !s || !sameBook(s.book, activeStudyBook) || s.lesson !== activePage) return 0;
  return Number.isInteger(activeSentenceIndex) && s.index <= activeSentenceIndex ? s.page : 0;
}

// The idea shown for the moment: the best key idea of the book's brief, else the section of the
// page, else the matched sentence.
function keyIdea(spokenWords, best) {
  let active = null;
  let bestScore = 0;
  for (const idea of savedIdeas(libraryRow(activeStudyBook)?.overview)) {
    const ideaWords = wordSet(idea);
    const shared = countShared(ideaWords, spokenWords);
    const score = shared / Math.max(1, new Set([...ideaWords, ...spokenWords]).size);
    if (score > bestScore) {
      active = idea;
      bestScore = score;
    }
  }
  const shown = active || sectionLabelAt(best ? best.page : activePage) || best?.sentence || 'Key ideas from this passage';
  return { active, shown };
}

function renderVisualTerms(words, spokenWords) {
  const chips = words.map((word) => {
    const chip = document.createElement('span');
    chip.className = 'visual-term';
    chip.textContent = word;
    if (spokenWords.has(word)) {
      chip.classList.add('is-active');
      chip.setAttribute('aria-current', 'true');
    }
    return chip;
  });
  if (chips.length === 0) {
    const chip = document.createElement('span');
    chip.className = 'visual-term muted';
    chip.textContent = 'Related concepts appear as the source text is matched';
    chips.push(chip);
  }
  const host = $('visualTerms');
  const key = JSON.stringify(words.map((word) => [word, spokenWords.has(word)]));
  if (drawnAs(host, key)) return;
  host.replaceChildren(...chips);
  noteDrawn(host, key);
}

// What the source pane was last drawn with here: its key (the pages' sentences), the pages split into
// sentences, every node put there, and each passage by page and sentence.
let visualSourceDrawn = null;
// The matched words each anchored passage was last drawn with.
const passageHighlights = new WeakMap();

// Marks the anchored passage and draws its sentence with the matched words, in one change.
function anchorPassage(passage, sentence, focus) {
  setAttr(passage, 'data-visual-anchor', 'true');
  passage.classList.toggle('is-question-target', Boolean(focus));
  const key = [...visualMatchedWords].join(' ');
  if (passageHighlights.get(passage) === key) return;
  const marked = document.createDocumentFragment();
  renderHighlightedText(marked, sentence, visualMatchedWords);
  passage.replaceChildren(marked);
  passageHighlights.set(passage, key);
}

// The passage that had the highlight, back to its plain sentence.
function unanchorPassage(passage) {
  passage.removeAttribute('data-visual-anchor');
  passage.classList.toggle('is-question-target', false);
  if (passage.firstElementChild) passage.textContent = passage.textContent;
  passageHighlights.delete(passage);
}

// With the same pages still shown as drawn, the highlight moves from the passage that had it to the
// new one and the rest of the pane is left alone; answers the new anchor (null for none). Answers
// undefined when the pane must be drawn again: other pages, the pane drawn by someone else, or the
// passage to anchor on a page the book layout has put away.
function moveSourceAnchor(pane, key, best, focus) {
  const drawn = visualSourceDrawn;
  if (!drawn || drawn.key !== key || !pane.children.length) return undefined;
  if (![...pane.children].every((child) => drawn.nodes.has(child) || child.classList.contains('reader-location'))) return undefined;
  // The full-width page shows every page read: one the two-page book put away is drawn again.
  if (!bookMode() && [...drawn.nodes].some((node) => !node.isConnected)) return undefined;
  const target = best ? drawn.passages.get(`${best.page}:${best.at}`) : null;
  if (target === undefined || (target && !target.isConnected)) return undefined;
  for (const old of pane.querySelectorAll('[data-visual-anchor="true"]')) if (old !== target) unanchorPassage(old);
  if (target) anchorPassage(target, best.sentence, focus);
  return target;
}

// Draws the pages of `split`, or only page `only` of them; what is drawn is remembered against all
// of `split`, so that another of its pages is drawn when it is needed.
function drawSourcePages(pane, key, split, best, focus, only = null) {
  let anchor = null;
  const nodes = [];
  const passages = new Map();
  for (const p of only === null ? split : split.filter((entry) => entry.page === only)) {
    const label = document.createElement('div');
    label.className = 'source-page-label';
    label.dataset.page = String(p.page);
    label.textContent = `${pageNoun(activeStudyBook).toUpperCase()} ${p.page}`;
    nodes.push(label);
    p.sentences.forEach((sentence, at) => {
      const passage = document.createElement('p');
      passage.className = 'source-passage';
      passage.dataset.page = String(p.page);
      passage.textContent = sentence;
      if (best && best.pageEntry === p && best.at === at) {
        anchor = passage;
        anchorPassage(passage, sentence, focus);
      }
      passages.set(`${p.page}:${at}`, passage);
      nodes.push(passage);
    });
  }
  if (split.length === 0) {
    const empty = document.createElement('p');
    empty.className = 'source-empty';
    empty.textContent = 'The imported source text is unavailable for this page.';
    nodes.push(empty);
  }
  pane.replaceChildren(...nodes);
  visualSourceDrawn = { key, split, nodes: new Set(nodes), passages };
  return anchor;
}

// Draws the pages with the spoken sentence: every page given, its sentences as passages, the best
// match anchored and highlighted; then the page label, the status, the key idea and the terms. The
// same pages as before are not drawn again: only the highlight moves.
function renderVisualPages(pages, spoken) {
  const split = (Array.isArray(pages) ? pages : [])
    .filter((p) => p && Number.isFinite(Number(p.page)))
    .map((p) => ({ page: Number(p.page), sentences: sourceSentences(p.text), read: sentencesRead(p.text) }));
  const spokenWords = wordSet(spoken);
  const best = matchSource(split, spokenWords);
  if (best) visualLastAnchor = { book: activeStudyBook, page: best.page, idx: best.idx, sentence: best.sentence };
  visualMatchedWords = new Set(best ? best.matches : []);
  renderGeneratedLines();

  const pane = $('visualSource');
  const focus = questionRefersToLine();
  const key = JSON.stringify(split.map((p) => [p.page, p.sentences]));
  // A sentence of a lesson of several pages that shares no word with them is shown at its page in
  // the lesson's order; the two-page book keeps only the page shown, so only that page is drawn.
  const inOrder = best ? 0 : spokenPageInOrder();
  const kept = best ? spokenSourcePage(best.page) : inOrder;
  const only = bookMode() && kept && split.some((p) => p.page === kept && p.sentences.length) ? kept : null;
  let anchor = moveSourceAnchor(pane, key, best, focus);
  if (anchor === null && inOrder && !pane.querySelector(`.source-passage[data-page="${inOrder}"]`)) anchor = undefined;
  if (anchor === undefined) anchor = drawSourcePages(pane, key, split, best, focus, only);

  if (best) {
    setText($('visualPageLabel'), `${pageNoun(activeStudyBook)} ${best.page} · matching words`);
    setText($('visualStatus'), focus
      ? 'Your question is anchored to the highlighted narration line and its matching PDF passage.'
      : 'Only words shared with the live explanation are highlighted in the PDF reference.');
    // The page moves only when the highlighted passage is no longer all in view, and then by a
    // whole step (to a third of the way down): each scroll makes WebKit show and fade the pane's
    // overlay scroll bar, repainting it for seconds.
    if (visualFollowing && anchor && !shownInPane(anchor, pane)) followVisual(anchor, 'visualSource');
  } else {
    const lesson = lessonSourcePages(split);
    const numbers = (lesson.length ? lesson : split).map((p) => p.page);
    // The full-width page shows the neighbours read to match the sentence too: the lesson's first
    // page comes to the top of the pane, not the page before it.
    const own = bookMode() ? [] : lessonPagesOf(split);
    const start = own.length ? pane.querySelector(`.source-page-label[data-page="${own[0].page}"]`) : null;
    if (visualFollowing && start) scrollToFollow(pane, start, 0);
    const [lo, hi] = [Math.min(...numbers), Math.max(...numbers)];
    setText($('visualPageLabel'), inOrder ? `${pageNoun(activeStudyBook)} ${inOrder}` : !numbers.length ? 'Source text unavailable'
      : lo === hi ? `${pageNoun(activeStudyBook)} ${lo}` : `${pageNoun(activeStudyBook, true)} ${lo}–${hi}`);
    setText($('visualStatus'), focus
      ? 'The highlighted narration line is the context for your question; this PDF excerpt uses different wording.'
      : `Showing the relevant ${pageNoun(activeStudyBook, true, true)}. This explanation uses different wording, so there are no exact words to highlight yet.`);
  }
  decorateParagraphs();
  setText($('visualCurrent'), spoken ? String(spoken) : 'Waiting for narration…');

  const idea = keyIdea(spokenWords, best);
  const section = $('visualSection');
  const sectionKey = JSON.stringify([idea.shown, [...spokenWords]]);
  if (!drawnAs(section, sectionKey)) {
    const shown = document.createDocumentFragment();
    renderHighlightedText(shown, idea.shown, spokenWords);
    section.replaceChildren(shown);
    noteDrawn(section, sectionKey);
  }
  const termsFrom = idea.active || best?.sentence || spoken;
  const terms = [...new Set(visualWords(termsFrom))].slice(0, 5);
  renderVisualTerms(terms, spokenWords);
  saveVisualChart(activeStudyBook, best ? best.page : activePage, activeSentenceIndex, idea.shown, terms);
}

// ---- Following the narration -----------------------------------------------------------------

// The notes pane's following (followNotesLater): the sentence it last scrolled for and the item it
// scrolled to, the item asked for since and the frame that will follow it.
// `answerFor` is the sentence during which an answer arrived: the pane keeps the answer in view
// instead until the narration moves on.
let notesFollowed = { sentence: null, target: null, asked: null, frame: 0, answerFor: null };
const followedSentence = () => JSON.stringify([activeStudyBook, activePage, activeSentenceIndex, activeSentence]);

function showFollowState() {
  const button = $('visualFollowButton');
  button.setAttribute('aria-pressed', visualFollowing ? 'true' : 'false');
  // "Follow live" offers itself once the learner has scrolled away, and only while there is a
  // narration to follow: not at rest, nor at a book's end.
  showEl(button, !visualFollowing && narrationUnderWay(currentState));
}

function setVisualFollowing(on) {
  clearTimeout(visualFollowResumeTimer);
  visualFollowResumeTimer = null;
  visualFollowing = Boolean(on);
  notesFollowed.sentence = null;
  notesFollowed.target = null;
  notesFollowed.answerFor = null;
  showFollowState();
  if (!visualFollowing) return;
  followVisual($('visualSource').querySelector('[data-visual-anchor="true"]'), 'visualSource');
  notesKeepInView();
}

const pauseVisualFollowing = () => setVisualFollowing(false);

// Whether all of the target shows in the pane (its scroll margin counted, for what the pane keeps
// over its top).
function shownInPane(target, pane) {
  const t = target.getBoundingClientRect();
  const p = pane.getBoundingClientRect();
  // The notes pane's tab bar stays over its top: what lies under it is not in view.
  const bar = pane.querySelector(':scope > .map-tabs');
  const paneTop = p.top + pane.clientTop;
  const top = Math.max(paneTop, bar ? bar.getBoundingClientRect().bottom : -Infinity);
  const margin = Number.parseFloat(getComputedStyle(target).scrollMarginTop) || 0;
  return t.height > 0 && t.top - margin >= top && t.bottom <= paneTop + pane.clientHeight;
}

// Scrolls a pane so that the target sits about a third of the way down, unless it nearly does.
// The notes pane follows in the next frame, to the last item asked for by then (see below).
function followVisual(target, paneId) {
  if (!visualOpen || !visualFollowing || !target || bookUi.turn) return;
  const pane = $(paneId);
  if (!pane) return;
  if (paneId === 'mapPane') {
    followNotesLater(target);
    return;
  }
  scrollToFollow(pane, target);
}

// `above`: the share of the pane left above the target (a third, for a passage to read on to).
function scrollToFollow(pane, target, above = 0.34) {
  const paneTop = pane.getBoundingClientRect().top + pane.clientTop;
  const place = target.getBoundingClientRect();
  const offset = pane.scrollTop + (place.top - paneTop);
  let wanted = offset - Math.min(pane.clientHeight * above, 150);
  // The notes pane's tab bar stays over its top: the card of the target lands below the bar, as
  // long as the target itself stays in view.
  const bar = pane.querySelector(':scope > .map-tabs');
  if (bar) {
    const card = target.closest('#pageNotes > li') || target;
    const cardOffset = pane.scrollTop + (card.getBoundingClientRect().top - paneTop);
    const covered = bar.getBoundingClientRect().bottom - paneTop + 8;
    wanted = Math.max(Math.min(wanted, cardOffset - covered), offset + place.height - pane.clientHeight);
  }
  if (Math.abs(wanted - pane.scrollTop) < 28) return;
  // A target near the end asks for more than is left to scroll: a pane already at its end has
  // nowhere to go.
  if (wanted > pane.scrollTop && pane.scrollTop >= pane.scrollHeight - pane.clientHeight - 1) return;
  visualProgrammaticScroll = true;
  pane.scrollTo({ top: Math.max(0, wanted), behavior: 'smooth' });
  for (const timer of visualScrollTimers) clearTimeout(timer);
  visualScrollTimers = [
    setTimeout(() => {
      visualProgrammaticScroll = false;
      visualScrollTimers = [];
    }, 650),
  ];
}

// Several parts ask the notes pane to keep the narrated item in view as a sentence is drawn, some
// before the item has moved to the new line. The pane follows once, a frame later, to the item
// asked for last; and only when that item is not all in view, and not again for the same sentence
// and item (a smooth scroll under way leaves it out of view a while).
function followNotesLater(target) {
  notesFollowed.asked = target;
  if (notesFollowed.frame) return;
  notesFollowed.frame = requestAnimationFrame(() => {
    notesFollowed.frame = 0;
    const item = notesFollowed.asked;
    notesFollowed.asked = null;
    const pane = $('mapPane');
    if (!visualOpen || !visualFollowing || bookUi.turn || !pane || !item || !item.isConnected) return;
    const sentence = followedSentence();
    if (notesFollowed.answerFor === sentence) return;
    const before = notesFollowed.target;
    const same = before && before.isConnected && (before === item || before.contains(item) || item.contains(before));
    if ((notesFollowed.sentence === sentence && same) || shownInPane(item, pane)) return;
    notesFollowed.sentence = sentence;
    notesFollowed.target = item;
    scrollToFollow(pane, item);
  });
}

// An answer beginning in the question card is brought into the notes pane's view: the whole card
// below the tab bar when it fits, else the answer from its first line. Its later parts leave the
// pane where the learner reads, and the spoken note's follow leaves it until the next sentence.
function answerIntoView(begun) {
  const pane = $('mapPane');
  const card = $('visualQuestionCard');
  const answer = $('visualAnswer');
  if (!visualOpen || !pane || !visualAnswerText || !isShown(card)) return;
  notesFollowed.answerFor = followedSentence();
  if (notesFollowed.frame) {
    cancelAnimationFrame(notesFollowed.frame);
    notesFollowed.frame = 0;
    notesFollowed.asked = null;
  }
  if (!begun || shownInPane(card, pane)) return;
  const paneTop = pane.getBoundingClientRect().top + pane.clientTop;
  const bar = pane.querySelector(':scope > .map-tabs');
  const covered = (bar ? bar.getBoundingClientRect().bottom - paneTop : 0) + 8;
  const fits = card.offsetHeight <= pane.clientHeight - covered;
  const from = (fits ? card : answer).getBoundingClientRect().top - paneTop;
  // At once: a smooth scroll still under way would undo a tab's own scroll chosen meanwhile.
  pane.scrollTop = Math.max(0, pane.scrollTop + from - covered);
}

const followKeys = new Set(['ArrowUp', 'ArrowDown', 'PageUp', 'PageDown', 'Home', 'End', ' ']);

// The learner's own scrolling of the PDF pane or the notes pane turns following off.
function watchLearnerScrolling(pane) {
  pane.addEventListener('wheel', pauseVisualFollowing, { passive: true });
  pane.addEventListener('touchmove', pauseVisualFollowing, { passive: true });
  pane.addEventListener('pointerdown', (e) => {
    const onScrollBar = pane.scrollHeight > pane.clientHeight && e.clientX - pane.getBoundingClientRect().left > pane.clientLeft + pane.clientWidth;
    if (onScrollBar) pauseVisualFollowing();
  });
}

// Keys scroll the pane that has the focus or the pointer; they reach the page, not the pane.
function pauseFollowingOnScrollKeys(e) {
  if (!followKeys.has(e.key) || !readerKeysFree()) return;
  const scrolled = ['visualSource', 'mapPane'].some((id) => {
    const pane = $(id);
    return pane.contains(document.activeElement) || pane.matches(':hover');
  });
  if (scrolled) pauseVisualFollowing();
}

// Panes and pages show their scroll bars while they scroll.
const scrollingTimers = new WeakMap();
function markScrolling(e) {
  const el = e.target;
  if (!(el instanceof Element)) return;
  if (!(el.id === 'visualSource' || el.id === 'mapPane' || el.classList.contains('ob-page') || el.classList.contains('pdfpage'))) return;
  el.classList.toggle('is-scrolling', true);
  clearTimeout(scrollingTimers.get(el));
  scrollingTimers.set(el, setTimeout(() => el.classList.remove('is-scrolling'), 1000));
}
