// Shelves. For now: reloading the shelf model, which the start of the runtime asks for once the
// library's scope is known.

function shelvesLoad() {}
