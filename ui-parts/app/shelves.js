// Shelves. For now: reloading the shelf model, which the start of the runtime asks for once the
// library's scope is known.

function shelvesLoad() {}

// The kind of a book: "study", "fiction" or "interview".
function bookType() {
  return 'study';
}
