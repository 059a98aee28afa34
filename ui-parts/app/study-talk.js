// The study session view, third part: hold-to-talk. The talk controls and their three looks, the
// pointer path, the key path that shares the hold with the back end's keyboard hook, and changing
// the hold key. Then the wiring of every control of the study session view.

// ---- The talk controls -----------------------------------------------------------------------

function canAskQuestion() {
  if (['Narrating', 'Answering', 'Paused(Narration)'].includes(currentState)) return true;
  return currentState === 'Idle' && activeStudyBook !== null && activePage > 0;
}

// The look of the talk controls: "listening", "thinking", or idle for anything else. Called on every
// state report, so classes and texts are only changed when they differ.
function setTalkButtonState(look, label) {
  const talk = $('talkButton');
  const compact = $('visualInterruptButton');
  for (const el of [talk, compact]) {
    el.classList.toggle('active', look === 'listening');
    el.classList.toggle('listening', look === 'listening');
    el.classList.toggle('thinking', look === 'thinking');
  }
  if (look === 'listening') {
    setText($('talkLabel'), label || 'Listening…');
    setText(compact, 'Listening… release to ask');
  } else if (look === 'thinking') {
    setText($('talkLabel'), label || 'Preparing answer…');
    setText(compact, 'Preparing answer…');
  } else {
    const answering = currentState === 'Answering';
    setText($('talkLabel'), answering ? 'Hold to interrupt' : 'Hold to ask');
    setText(compact, answering ? 'Hold to interrupt answer' : 'Hold to interrupt narration');
  }
}

function showListeningHud(title, hint, mode) {
  setTalkButtonState(mode === 'thinking' ? 'thinking' : 'listening', title);
}

function hideListeningHud() {
  setTalkButtonState('idle');
}

// The interview practice, the quizzes and the exercises use the same controls.
window.setTalkButtonState = setTalkButtonState;
window.showListeningHud = showListeningHud;
window.hideListeningHud = hideListeningHud;

// ---- Hold-to-talk with the pointer -----------------------------------------------------------

// Starts a hold from a pointer press, or a pointer-less one from the key path ({button: 0}).
// Answers whether a hold began.
function holdStart(event) {
  if (!runtimeReady || pressed || holdReleasing || !event || event.button !== 0) return false;
  if (!canAskQuestion()) {
    toast('Wait for the study to be ready before asking a question.');
    return false;
  }
  holdPointerId = event.pointerId ?? null;
  const control = event.currentTarget;
  if (holdPointerId !== null && control instanceof Element) {
    try {
      control.setPointerCapture(holdPointerId);
    } catch (err) {
      // A pointer that is already gone cannot be captured; its release still reaches the window.
    }
  }
  pressed = true;
  holdLetGo = false;
  setTalkButtonState('listening');
  $('transcript').textContent = 'Listening…';
  holdStartPromise = invoke('hold_down').then(
    () => true,
    (err) => {
      pressed = false;
      holdPointerId = null;
      setTalkButtonState('idle');
      toast(errorText(err));
      return false;
    },
  );
  return true;
}

// Ends the hold on a release or cancel of its pointer, or with no event for any hold. The release
// is never sent before the press has been answered.
async function holdEnd(event) {
  if (!pressed) return;
  if (event && event.pointerId !== holdPointerId) return;
  pressed = false;
  setTalkButtonState('thinking');
  holdPointerId = null;
  holdReleasing = true;
  try {
    await holdStartPromise;
    await invoke('hold_up');
    holdLetGo = true;
  } catch (err) {
    setTalkButtonState('idle');
    toast(errorText(err));
  } finally {
    holdStartPromise = null;
    holdReleasing = false;
  }
}

// ---- Hold-to-talk with the key ---------------------------------------------------------------

// Where the back end's hook sees the key first, the page reports what reaches it to the hook's shared
// hold; elsewhere (Linux without X11, a browser) the page's own hold is the key's.
const desktopHookMerges = () => isWindowsDesktop || isMacDesktop || isX11Desktop;
const isHoldKey = (event) => eventVk(event) === comboVk(hotkeyKeys[0]);

// Whether the hold key belongs to a practice that waits for a spoken answer. The quiz and exercise
// views wrap this with their own waits.
function holdKeyBelongsToQuiz() {
  const s = interviewSession;
  return Boolean(s) && ['awaiting', 'coaching-speaking', 'feedback'].includes(s.phase) && ['voice', 'mock', 'study', 'tutor'].includes(s.mode);
}

function onHoldKeyDown(event) {
  if (rebinding || pauseCapturing || !runtimeReady || typing() || !isHoldKey(event)) return;
  const quiz = holdKeyBelongsToQuiz();
  // Not a moment to ask: the key keeps its ordinary meaning.
  if (!quiz && !canAskQuestion()) return;
  event.preventDefault();
  event.stopImmediatePropagation();
  if (event.repeat || fallbackKeyHeld) return;
  fallbackKeyHeld = true;
  if (desktopHookMerges()) {
    fallbackStart = invoke('platform_hotkey_event', { pressed: true }).catch((err) => toast(errorText(err)));
  } else if (quiz) {
    fallbackQuizHeld = true;
    fallbackStart = invoke('quiz_hold', { down: true }).catch((err) => toast(errorText(err)));
  } else {
    fallbackStart = holdStart({ button: 0 }) ? holdStartPromise : null;
  }
}

function onHoldKeyUp(event) {
  if (!isHoldKey(event)) return;
  if (!fallbackKeyHeld) {
    // The native hook may have taken the press while the release still reaches the page; the
    // back end ignores a release it has already seen.
    if (desktopHookMerges() && runtimeReady) {
      invoke('platform_hotkey_event', { pressed: false }).catch((err) => toast(errorText(err)));
    }
    return;
  }
  event.preventDefault();
  event.stopImmediatePropagation();
  releaseFallbackKey();
}

// The release is sent once the press's call has been answered. A pointer-less hold ends at once:
// holdEnd itself waits for hold_down, and the talk control shows the release meanwhile.
async function releaseFallbackKey() {
  if (!fallbackKeyHeld) return;
  fallbackKeyHeld = false;
  const quiz = fallbackQuizHeld;
  fallbackQuizHeld = false;
  const start = fallbackStart;
  fallbackStart = null;
  if (!desktopHookMerges() && !quiz) {
    if (start && holdPointerId === null) holdEnd();
    return;
  }
  await start;
  if (desktopHookMerges()) invoke('platform_hotkey_event', { pressed: false }).catch((err) => toast(errorText(err)));
  else invoke('quiz_hold', { down: false }).catch(() => {});
}

// A hold never outlives the window's focus.
function releaseOnBlur() {
  if (fallbackKeyHeld) releaseFallbackKey();
  if (pressed) holdEnd();
}

// ---- Changing the hold key -------------------------------------------------------------------

function showRebindLabel(text, small) {
  const note = document.createElement('span');
  note.textContent = small;
  $('rebindButton').replaceChildren(document.createTextNode(`${text} `), note);
}

function endHotkeyCapture() {
  rebinding = false;
  captureFirstVk = null;
  invoke('set_hotkey_capture', { capture: false }).catch((err) => console.warn('Could not end the key capture:', err));
}

async function beginHotkeyCapture() {
  if (rebinding) return;
  rebinding = true;
  captureFirstVk = null;
  showRebindLabel('Press one key…', 'Esc cancels');
  try {
    await invoke('set_hotkey_capture', { capture: true });
  } catch (err) {
    toast(errorText(err));
  }
}

const holdKeyAllowed = (vk) =>
  isMacDesktop
    ? (vk >= 0x41 && vk <= 0x5a) || (vk >= 0x30 && vk <= 0x39) || (vk >= 0x70 && vk <= 0x7b)
    : vk === 0x10 || vk === 0x11 || vk === 0x12 || (vk >= 0x70 && vk <= 0x7b);

function onCaptureKey(event) {
  if (!rebinding) return;
  event.preventDefault();
  event.stopImmediatePropagation();
  // A key already taken is being applied.
  if (event.repeat || captureFirstVk !== null) return;
  if (event.key === 'Escape') {
    endHotkeyCapture();
    showRebindLabel(hotkeyKeys.join(' + '), 'Change keys');
    return;
  }
  const vk = Number(eventVk(event));
  if (!vk) return;
  if (!holdKeyAllowed(vk)) {
    toast(isMacDesktop ? 'Choose one letter, number, or F key for hold to ask.' : 'Choose Alt, Ctrl, Shift, or an F key.');
    return;
  }
  if (pauseKeys.length === 1 && comboVk(pauseKeys[0]) === vk) {
    toast('That key is already assigned to pause.');
    return;
  }
  applyHoldKey(vk, keyName(vk));
}

async function applyHoldKey(vk, name) {
  captureFirstVk = vk;
  try {
    await invoke('rebind_hotkey', { firstVk: vk, secondVk: 0 });
    writeStored(accountDataKey('quillstead.cloud.ask-shortcut'), JSON.stringify([vk]));
    requestCloudUpload();
    hotkeyKeys = [name];
    showRebindLabel(name, 'Change keys');
    $('talkHint').textContent = `or hold ${name}`;
    updateModeNote();
    toast(`Hold ${name} to ask.`);
  } catch (err) {
    showRebindLabel(hotkeyKeys.join(' + '), 'Change keys');
    toast(errorText(err));
  } finally {
    endHotkeyCapture();
  }
}

// ---- Wiring ----------------------------------------------------------------------------------

// Capture phase on the window: before every other key handler, the capture of a new hold key
// first.
window.addEventListener('keydown', onCaptureKey, true);
window.addEventListener('keydown', onHoldKeyDown, true);
window.addEventListener('keyup', onHoldKeyUp, true);
window.addEventListener('blur', releaseOnBlur);

for (const id of ['talkButton', 'visualInterruptButton']) $(id).addEventListener('pointerdown', holdStart);
window.addEventListener('pointerup', holdEnd);
window.addEventListener('pointercancel', holdEnd);
// The mini player's microphone comes later; a lost capture of any of the three ends the hold.
document.addEventListener(
  'lostpointercapture',
  (e) => {
    if (['talkButton', 'visualInterruptButton', 'miniMic'].includes(e.target?.id)) holdEnd(e);
  },
  true,
);

$('visualButton').addEventListener('click', () => openVisualStudy());
$('closeVisual').addEventListener('click', () => closeVisual());
$('visualFollowButton').addEventListener('click', () => setVisualFollowing(true));
$('visualPlaybackButton').addEventListener('click', () => invoke('toggle_pause').catch((err) => toast(errorText(err))));
$('pauseButton').addEventListener('click', () => pauseToggle());
$('resumeButton').addEventListener('click', () => pauseToggle());
$('closeMode').addEventListener('click', () => closeMode());
$('voiceSelect').addEventListener('change', () => changeVoice());
$('previewButton').addEventListener('click', () => previewVoice());
$('rebindButton').addEventListener('click', () => beginHotkeyCapture());

watchLearnerScrolling($('visualSource'));
watchLearnerScrolling($('mapPane'));
document.addEventListener('keydown', pauseFollowingOnScrollKeys);
document.addEventListener('scroll', markScrolling, true);

buildModes($('modeChoices'));
buildModes($('modalChoices'));
