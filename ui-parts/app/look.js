// Covers, spines and reading-view controls. For now: the calls the runtime event dispatcher and
// the start of the runtime make, with first versions of the section label and the calm timer; the
// reading-view controls replace them.

// "{Kind}: {Title}", or the title alone when it already begins with its kind.
function sectionLabel(section) {
  const title = String(section?.title ?? '').trim();
  const kind = String(section?.kind ?? '').trim();
  if (!kind) return title;
  const Kind = kind.charAt(0).toUpperCase() + kind.slice(1);
  return title.toLowerCase().startsWith(kind.toLowerCase()) ? title : `${Kind}: ${title}`;
}

// The book beside the study style chooser.
function renderModeBook() {}

// The reading view's progress foot at a page.
function renderProgressTicks() {}

function updateModeNote() {}

// The voice cards, after the voice list is loaded.
function buildVoiceGrid() {}

// The reader turns calm after 4 s of narration without pointer movement.
let calmTimer = null;
function scheduleCalm() {
  const reader = $('visualOverlay');
  reader.classList.remove('calm');
  clearTimeout(calmTimer);
  calmTimer = setTimeout(() => {
    if (currentState === 'Narrating') reader.classList.add('calm');
  }, 4000);
}

// The sprite icon of a study style.
function modeIconFor(mode) {
  switch (mode) {
    case 'brief': return 'walk';
    case 'casual':
    case 'detailed': return 'books';
    case 'analogy': return 'spark';
    case 'exam': return 'target';
    case 'plain': return 'aa';
    case 'quiz': return 'quiz';
    default: return 'books';
  }
}

// The sidebar's "Now studying" button after the reader opened or closed.
function refreshNowStudying() {}
