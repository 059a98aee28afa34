// Playback volume, speed and story music. For now: the appliers the start of the runtime calls and
// the music refresh the runtime state calls; the playback section replaces them.

function applySpeed() {}

function applyVolume() {}

function updateStoryMusic() {}
