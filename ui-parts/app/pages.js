// Page turns, the page strip, pins and export. For now: the reader's page state the runtime event
// dispatcher reads, and the jump pill it refreshes while the learner browses pages.

const pagesUi = { shown: null, returnTo: null, browsing: false, pausedByUs: false, seq: 0, selectionPage: null, texts: {}, textsBook: null };

function showJumpPill() {}

// For the study session view: a new study or an opened reader follows the live page again, and the
// page strip shows the page the reader moved to.
function resetReaderFollowing() {
  pagesUi.browsing = false;
  pagesUi.returnTo = null;
}
function renderStrip() {}

// The texts of the pages from..to of a book, blank for a page without text. For now without a
// cache; the page turns keep one.
async function pageTexts(bookId, from, to) {
  const answer = await invoke('source_pages', { bookId, startPage: from, endPage: to });
  const byPage = new Map((Array.isArray(answer) ? answer : []).map((p) => [Number(p?.page), String(p?.text ?? '')]));
  const out = [];
  for (let page = from; page <= to; page += 1) out.push({ page, text: byPage.get(page) ?? '' });
  return out;
}
