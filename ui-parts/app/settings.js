// Reading settings, voices, hotkeys and focus. For now: re-applying the synced preferences, which
// the start of the runtime asks for once the library's scope is known.

function applySyncedPreferences() {}
