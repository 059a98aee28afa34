// The notes panel and two-way highlighting. For now: the calls the runtime event dispatcher and
// the deletion of the local data make; the notes panel replaces them.

// Every runtime event, before the mini player.
function notesOnEvent() {}

// Forgets every notebook of the current account kept in memory.
function notesForgetAll() {}

// The section containing the page with the fewest pages (the first in list order on ties), or null.
function smallestSection(sections, page) {
  let best = null;
  for (const section of Array.isArray(sections) ? sections : []) {
    const start = Number(section?.start_page);
    const end = Number(section?.end_page);
    if (!(page >= start && page <= end)) continue;
    if (!best || end - start < Number(best.end_page) - Number(best.start_page)) best = section;
  }
  return best;
}
