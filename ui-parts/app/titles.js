// Titles, library search and the mini player. For now: the mini player's share of every runtime
// event, which the mini player replaces.

function playerOnEvent() {}
