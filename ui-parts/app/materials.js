// Book materials, reflow and ribbons. For now: the cache of resolved book looks, which the start of
// the runtime clears so that looks come from the new library's scope.

const lookCache = new Map();
