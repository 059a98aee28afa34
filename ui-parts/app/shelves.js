// Shelves. For now: reloading the shelf model, which the start of the runtime asks for once the
// library's scope is known, and the stored kind of a book, which the chapter start and the style
// chooser read and write; the shelves replace them with the guessing rules.

function shelvesLoad() {}

const bookTypeKey = (id) => accountDataKey(`quillstead.book-type.${id}`);
const storedBookTypes = ['study', 'fiction', 'interview', 'comic'];

// The kind stored for a book, or null.
function bookTypeStored(id) {
  const value = readStored(bookTypeKey(id));
  return storedBookTypes.includes(value) ? value : null;
}

// The kind of a book: "study", "fiction" or "interview".
function bookType(bookOrId) {
  const id = bookOrId && typeof bookOrId === 'object' ? bookOrId.id : bookOrId;
  if (id === null || id === undefined) return 'study';
  const stored = bookTypeStored(id);
  if (stored === 'comic') return 'fiction';
  return stored || 'study';
}

// Stores a book's kind; `user` marks it as the learner's choice. Raises "booktype".
function setBookType(id, type, { user = false } = {}) {
  writeStored(bookTypeKey(id), type);
  if (user) writeStored(accountDataKey(`quillstead.book-type.${id}.user`), '1');
  document.dispatchEvent(new CustomEvent('booktype', { detail: { id, type } }));
  if (typeof queueCloudSync === 'function') queueCloudSync();
}

// A guess of a book's kind: the stored kind for now, or nothing.
async function guessTypeForBook(book) {
  const stored = book ? bookTypeStored(book.id) : null;
  return stored ? { type: stored === 'comic' ? 'fiction' : stored, why: '' } : null;
}
