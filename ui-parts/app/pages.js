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
