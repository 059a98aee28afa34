// The library and import views. For now: first versions of the two lists the start of the runtime
// loads, keeping their answers; the library views replace them and draw the lists.

let recentHistoryCache = [];

async function loadRecent() {
  const books = await invoke('recent_books');
  recentBooksCache = Array.isArray(books) ? books : [];
  $('libraryCount').textContent = String(recentBooksCache.length);
}

async function loadHistory() {
  const entries = await invoke('recent_history');
  recentHistoryCache = Array.isArray(entries) ? entries : [];
}

// The reader's study map of a book.
async function loadSessionMap() {}
