// Reading settings, voices, hotkeys and focus. For now: re-applying the synced preferences, which
// the start of the runtime asks for once the library's scope is known, and first versions of what
// the study session view uses: the pause shortcut, the name-to-code rule of keys, the typing test
// and the pause toggle. The reading settings replace them.

// The pause shortcut: one key name, Space or F1..F12; anything else reads as Space.
let pauseKeys = ['Space'];

function savedPauseKeys() {
  try {
    const keys = JSON.parse(readStored(accountDataKey('quillstead.pause-hotkey')));
    if (Array.isArray(keys) && keys.length === 1 && /^(Space|F([1-9]|1[0-2]))$/.test(keys[0])) return keys;
  } catch (err) {
    // unreadable: the default
  }
  return ['Space'];
}

function applySyncedPreferences() {
  pauseKeys = savedPauseKeys();
}

// The Windows virtual-key code of a key name; 0 for a name without one.
function comboVk(name) {
  const key = String(name ?? '');
  const named = { Ctrl: 0x11, Shift: 0x10, Alt: 0x12, Win: 0x5b, Space: 0x20 };
  if (Object.prototype.hasOwnProperty.call(named, key)) return named[key];
  const f = /^F([0-9]{1,2})$/.exec(key);
  if (f) return 0x6f + Number(f[1]);
  if (/^[A-Z0-9]$/.test(key)) return key.charCodeAt(0);
  return 0;
}

// The learner is typing: the focused element takes text.
function typing() {
  const el = document.activeElement;
  if (!el) return false;
  return el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT' || el.isContentEditable;
}

let pauseToggleInFlight = false;
async function pauseToggle() {
  if (activeStudyBook === null || pauseToggleInFlight) return;
  pauseToggleInFlight = true;
  try {
    const state = await invoke('toggle_pause');
    if (state) showEvent({ State: String(state) });
  } catch (err) {
    toast(`Playback could not change: ${errorText(err)}`);
  } finally {
    pauseToggleInFlight = false;
  }
}

// The reader's shared state. For now: the range of the latest study start, which the chapter start
// records and the quiz reads.
const readUi = { range: null };
