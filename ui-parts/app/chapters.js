// Chapter start and study or story books. For now: reading back the style last chosen for a book
// on this device; the chapter start replaces it.

function uiModeFor(bookId) {
  const stored = readStored(accountDataKey(`quillstead.ui-mode.${bookId}`));
  if (!stored) return null;
  return stored === 'live_tutor_v1' || stored === 'casual' ? 'brief' : stored;
}
