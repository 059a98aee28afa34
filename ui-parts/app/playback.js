// Playback volume, speed and story music. For now: the appliers the start of the runtime calls and
// the music refresh the runtime state calls; the playback section replaces them.

function applySpeed() {}

function applyVolume() {}

function updateStoryMusic() {}

// Lets the story music start by itself for a book and a requested style, when it should.
function letStoryMusicStart() {}
