// Tutor's notes, concept maps and the notes page. For now: what the study session view asks of
// them; the tutor's notes replace these.

// The text of the tutor's note that matches the spoken text on a page, or "".
function pfCurrentNoteText() {
  return '';
}

// Forgets the cached tutor's notes (a new style writes new ones).
function pfClearCache() {}
