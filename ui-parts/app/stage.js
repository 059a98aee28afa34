// The open book and the reading-app layer. For now: first versions of the calls the study
// session view makes; the open-book stage replaces them with the book on its stage and its flight
// into the reading view.

// When a book is being studied: the stage settles and the reading view opens.
function showReader() {
  if (activeStudyBook === null) return;
  settleStage();
  if (!visualOpen) openVisualStudy();
  updateModeNote();
}

// The stage is showing a book.
function stageOpen() {
  return false;
}

function settleStage() {}

// The book flies from its shelf into the reading view, for the given pages.
function animateBookIntoReader() {}

// With the stage in its open phase: zoom into the whole-book row, for the given pages.
function zoomStageIntoBook() {}

// Slides the study-style sheet away.
function hideSheet() {
  hideEl($('modeOverlay'));
}

// Answers true when the stage takes the closing book back to its shelf itself.
function returnToShelf() {
  return false;
}

function dismissStage() {}
