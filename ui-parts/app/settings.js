// Reading settings, voices, hotkeys and focus: the colour theme with its day and night switch, the
// reading font, text size and line spacing, the narrator voice's default and the reader's copy of
// the voice list, the "Aa" reading popover, the pause shortcut beside the hold-to-ask key, focus
// mode with its reading lamp, and the re-application of preferences that arrive from the cloud.
// The settings view and the popover edit the same stored values.

// ---- Stored preferences ------------------------------------------------------------------------

const READ_FONTS = [
  { id: 'book', label: 'Book serif', stack: "'Literata',Georgia,'Times New Roman',serif" },
  { id: 'modern', label: 'Modern serif', stack: "'Newsreader','Source Serif 4','Charter','Cambria',Georgia,serif" },
  { id: 'sans', label: 'Sans', stack: "'Inter','Segoe UI',system-ui,sans-serif" },
  { id: 'dyslexic', label: 'Easy-read', stack: "'OpenDyslexic','Lexend','Atkinson Hyperlegible','Verdana','Tahoma',sans-serif" },
  { id: 'system', label: 'System', stack: "system-ui,-apple-system,'Segoe UI',Roboto,sans-serif" },
];
const readFontOf = (id) => READ_FONTS.find((font) => font.id === id) || READ_FONTS[0];

const themeChoices = ['paper', 'sepia', 'night', 'auto'];
const darkScheme = window.matchMedia('(prefers-color-scheme: dark)');

// The reader's shared state: focus mode here; the range of the latest study start, which the chapter
// start records and the quiz reads; the book materials keep theirs here too.
const readUi = { focus: false, peekT: null, range: null };

// The pause shortcut: one key name, Space or F1..F12.
let pauseKeys = ['Space'];
const isPauseKeyName = (name) => /^(Space|F([1-9]|1[0-2]))$/.test(String(name));

function savedTheme() {
  const value = readStored(accountDataKey('quillstead.theme'));
  return themeChoices.includes(value) ? value : 'paper';
}

function savedFont() {
  const id = readStored(accountDataKey('quillstead.read-font'));
  return READ_FONTS.some((font) => font.id === id) ? id : 'book';
}

// A spacing that is not a number, or lies outside 1.3..2.1, never reaches the style sheet.
function savedLh() {
  const raw = readStored(accountDataKey('quillstead.read-lh'));
  const value = raw === null || String(raw).trim() === '' ? NaN : Number(raw);
  return Number.isFinite(value) && value >= 1.3 && value <= 2.1 ? value : 1.7;
}

// 16 when missing, zero or not a number; the stored size is otherwise taken as it is.
function storedSize() {
  const value = Number(readStored(accountDataKey('quillstead.read-size')));
  return Number.isFinite(value) && value !== 0 ? value : 16;
}

// A list of exactly one key, Space or F1..F12; anything else is replaced by ["Space"] as it is read.
function savedPauseKeys() {
  const key = accountDataKey('quillstead.pause-hotkey');
  const raw = readStored(key);
  try {
    const keys = JSON.parse(raw);
    if (Array.isArray(keys) && keys.length === 1 && isPauseKeyName(keys[0])) return [keys[0]];
  } catch (err) {
    // unreadable: the default below
  }
  if (raw !== null) writeStored(key, JSON.stringify(['Space']));
  return ['Space'];
}

// ---- Small helpers ---------------------------------------------------------------------------

// The learner is typing: the focused element takes text.
function typing() {
  const node = document.activeElement;
  if (!node) return false;
  return node.tagName === 'INPUT' || node.tagName === 'TEXTAREA' || node.tagName === 'SELECT' || node.isContentEditable;
}

function readerVisible() {
  return isShown($('visualOverlay'));
}

// The reader's own keys act only while no modal is open, no field takes the keys and the reading
// settings, which hold the focus over the reader, are closed.
function readerKeysFree() {
  return !topModal() && !readPopShown() && !isShown($('exportPop')) && !isShown($('pinPop')) && !typing();
}

const readPopShown = () => isShown($('readPop'));
const shelfPopOpen = () => Boolean(document.querySelector('.shelf-pop'));
const startChooserOpen = () => Boolean(document.querySelector('.start-pop:not(.hidden)'));

// ---- Theme -----------------------------------------------------------------------------------

// Night from 7:00 PM, Light from 6:30 AM, by the page's local clock.
function timeIsNight(date = new Date()) {
  const m = date.getHours() * 60 + date.getMinutes();
  return m >= 1140 || m < 390;
}

function applyTheme(choice) {
  const wanted = themeChoices.includes(choice) ? choice : 'paper';
  const theme = wanted === 'auto' ? (timeIsNight() ? 'night' : 'paper') : wanted;
  for (const name of ['paper', 'sepia', 'night']) document.body.classList.toggle(`theme-${name}`, name === theme);
  for (const swatch of document.querySelectorAll('.swatch, .rp-page')) {
    swatch.setAttribute('aria-checked', swatch.dataset.theme === wanted ? 'true' : 'false');
  }
  const bg = getComputedStyle(document.body).getPropertyValue('--bg').trim();
  document.querySelector('meta[name="theme-color"]')?.setAttribute('content', bg || '#FBFAF7');
}

function setTheme(choice) {
  const wanted = themeChoices.includes(choice) ? choice : 'paper';
  writeStored(accountDataKey('quillstead.theme'), wanted);
  applyTheme(wanted);
  cloudSyncSoon();
}

// "Automatic" follows the clock: checked every minute, on return to the page and when the system's
// scheme changes.
function reapplyAutoTheme() {
  if (savedTheme() === 'auto') applyTheme('auto');
}
setInterval(reapplyAutoTheme, 60000);
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') reapplyAutoTheme();
});
darkScheme.addEventListener('change', reapplyAutoTheme);

// ---- Font, spacing, size ---------------------------------------------------------------------

let reflowTimer = null;
// The shown page is laid out again once the reading settings stop moving.
function reflowSoon() {
  clearTimeout(reflowTimer);
  reflowTimer = setTimeout(() => {
    reflowTimer = null;
    if (readerVisible() && bookMode()) subRepaginate();
  }, 120);
}

function markRadios(selector, attribute, value) {
  for (const button of document.querySelectorAll(selector)) {
    button.setAttribute('aria-checked', button.dataset[attribute] === value ? 'true' : 'false');
  }
}

function applyReadFont(id) {
  const font = readFontOf(id);
  document.documentElement.style.setProperty('--read-font', font.stack);
  document.body.classList.toggle('read-dyslexic', font.id === 'dyslexic');
  const select = $('fontFamilySel');
  if (select) select.value = font.id;
  markRadios('.rp-font', 'font', font.id);
}

function setReadFont(id) {
  const font = readFontOf(id);
  writeStored(accountDataKey('quillstead.read-font'), font.id);
  applyReadFont(font.id);
  reflowSoon();
}

function applyLh(value) {
  const n = Number(value);
  const lh = Number.isFinite(n) && n >= 1.3 && n <= 2.1 ? n : 1.7;
  document.documentElement.style.setProperty('--read-lh', String(lh));
  for (const id of ['lineSpacing', 'rpLh']) {
    const slider = $(id);
    if (slider) slider.value = String(lh);
  }
  return lh;
}

function setLh(value) {
  const lh = applyLh(value);
  writeStored(accountDataKey('quillstead.read-lh'), String(lh));
  reflowSoon();
}

function applySize(px) {
  const n = Number(px);
  const size = Number.isFinite(n) && n !== 0 ? n : 16;
  document.documentElement.style.setProperty('--read-size', `${size}px`);
  $('textSize').value = String(size);
  const slider = $('rpSize');
  if (slider) slider.value = String(size);
  const label = $('rpSizeValue');
  if (label) label.textContent = `${size}px`;
  reflowSoon();
}

function storeSize(px) {
  writeStored(accountDataKey('quillstead.read-size'), String(px));
}

// ---- Voices ----------------------------------------------------------------------------------

// The popover's voice select is a copy of the settings' list, with the same selection.
function syncRpVoice() {
  const target = $('rpVoice');
  if (!target) return;
  const source = $('voiceSelect');
  const groups = [];
  for (const group of source.querySelectorAll('optgroup')) {
    const options = [...group.querySelectorAll('option')];
    if (!options.length) continue;
    const copy = document.createElement('optgroup');
    copy.label = group.label;
    for (const option of options) {
      const item = document.createElement('option');
      item.value = option.value;
      item.textContent = option.textContent;
      copy.append(item);
    }
    groups.push(copy);
  }
  target.replaceChildren(...groups);
  target.value = source.value;
}

// The first list of voices without a valid selection selects "af_heart" (else the first voice) and
// tells the runtime. The start-up code fills the list, asks the runtime for its voice and then draws
// the voice grid; the check waits for that drawing, so the runtime's own choice is seen first.
let voiceDefaultChecked = false;
function checkDefaultVoice() {
  const select = $('voiceSelect');
  const values = [...select.options].map((option) => option.value);
  if (values.length === 0) return;
  voiceDefaultChecked = true;
  if (!select.value || !values.includes(select.value)) {
    select.value = values.includes('af_heart') ? 'af_heart' : values[0];
    syncVoiceGrid();
    invoke('set_voice', { voice: select.value }).catch(() => {});
  }
  syncRpVoice();
}
{
  const drawGrid = buildVoiceGrid;
  buildVoiceGrid = function buildVoiceGridThenDefault(...args) {
    const result = drawGrid(...args);
    try {
      if (!voiceDefaultChecked) checkDefaultVoice();
    } catch (err) {
      console.warn('Could not choose the default voice:', err);
    }
    return result;
  };
}
new MutationObserver(() => syncRpVoice()).observe($('voiceSelect'), { childList: true, subtree: true });
$('voiceSelect').addEventListener('change', syncRpVoice);

// ---- Keys ------------------------------------------------------------------------------------

// The keys of a press as names, modifiers first; null for a lone modifier.
function comboFromEvent(event) {
  const key = String(event?.key ?? '');
  if (['Control', 'Shift', 'Alt', 'Meta'].includes(key)) return null;
  const combo = [];
  if (event.ctrlKey) combo.push('Ctrl');
  if (event.altKey) combo.push('Alt');
  if (event.shiftKey) combo.push('Shift');
  if (event.metaKey) combo.push('Win');
  if (key === ' ' || key === 'Spacebar') combo.push('Space');
  else if (/^F[0-9]{1,2}$/.test(key)) combo.push(key);
  else if ([...key].length === 1) combo.push(key.toUpperCase());
  else combo.push(key);
  return combo;
}

function sameCombo(a, b) {
  const x = Array.isArray(a) ? a : [];
  const y = Array.isArray(b) ? b : [];
  return x.length === y.length && x.every((name) => y.includes(name));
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

const keysText = (keys) => keys.join(' + ');

function kbd(text) {
  const node = el('kbd', 'kbd', text);
  return node;
}

function syncHotkeyHints() {
  const hold = keysText(hotkeyKeys);
  $('talkHint').textContent = `or hold ${hold}`;
  const space = pauseKeys.length === 1 && pauseKeys[0] === 'Space';
  const hint = space ? 'Space' : `Space or ${keysText(pauseKeys)}`;
  $('pauseButton').title = `Pause (${hint})`;
  $('resumeButton').title = `Resume (${hint})`;
  const mini = $('miniPlay');
  if (mini) mini.title = `Pause / resume (${hint})`;
  let line = document.querySelector('.controls .pause-hint');
  if (!line) {
    line = el('span', 'pause-hint');
    line.setAttribute('aria-hidden', 'true');
    document.querySelector('.reader .controls').append(line);
  }
  if (space) line.replaceChildren(kbd('Space'), document.createTextNode(' pause / resume'));
  else line.replaceChildren(kbd('Space'), document.createTextNode(' or '), ...pauseKeys.map(kbd), document.createTextNode(' pause / resume'));
}

function showPauseKeyLabel(text, small) {
  const note = el('small', '', small);
  $('pauseKeyButton').replaceChildren(document.createTextNode(`${text} `), note);
}

function showPauseKeys() {
  showPauseKeyLabel(keysText(pauseKeys), 'Change keys');
  $('pauseKeyNote').textContent = `${keysText(pauseKeys)} works while Brindlemoor is focused.`;
}

function warnHotkey(text) {
  const warn = $('hotkeyWarn');
  warn.textContent = String(text ?? '');
  showEl(warn, Boolean(text));
}

// ---- Capturing the pause key -----------------------------------------------------------------

// While capturing, the back end's hook leaves the hold-to-ask key to the page too, so that choosing it
// gets its warning instead of a question.
function beginPauseCapture() {
  if (pauseCapturing || rebinding) return;
  pauseCapturing = true;
  $('pauseKeyButton').classList.add('capturing');
  showPauseKeyLabel('Press the new keys…', 'Esc cancels');
  warnHotkey('');
  invoke('set_hotkey_capture', { capture: true }).catch((err) => console.warn('Could not begin the key capture:', err));
}

function endPauseCapture() {
  pauseCapturing = false;
  $('pauseKeyButton').classList.remove('capturing');
  showPauseKeys();
  invoke('set_hotkey_capture', { capture: false }).catch((err) => console.warn('Could not end the key capture:', err));
}

// While capturing, every key press belongs to the capture.
function onPauseCaptureKey(event) {
  if (!pauseCapturing) return;
  event.preventDefault();
  event.stopImmediatePropagation();
  if (event.key === 'Escape') {
    endPauseCapture();
    return;
  }
  const combo = comboFromEvent(event);
  if (!combo) return;
  if (combo.length !== 1 || !isPauseKeyName(combo[0])) {
    warnHotkey('Choose Space or one F key.');
    return;
  }
  endPauseCapture();
  if (sameCombo(combo, hotkeyKeys)) {
    warnHotkey(`That’s already your hold-to-ask shortcut (${keysText(hotkeyKeys)}).`);
    return;
  }
  pauseKeys = combo;
  writeStored(accountDataKey('quillstead.pause-hotkey'), JSON.stringify(combo));
  cloudSyncSoon();
  warnHotkey('');
  showPauseKeys();
  syncHotkeyHints();
  toast(`Pause shortcut set to ${keysText(combo)}.`);
}

// The hold-to-ask label changes when that key is rebound or synced: the two shortcuts must differ.
function watchShortcutCollision() {
  if (rebinding) return;
  if (sameCombo(hotkeyKeys, pauseKeys)) warnHotkey(`Hold-to-ask and pause both use ${keysText(pauseKeys)}. Change one of them.`);
  else warnHotkey('');
  syncHotkeyHints();
}

// ---- Pause and resume by key -----------------------------------------------------------------

function spaceMayPause() {
  if (!(readerVisible() || isShown($('miniPlayer')))) return false;
  if (!readerKeysFree()) return false;
  // The reader's Contents panel lies over the reader: Space toggles playback only with nothing over it.
  if ($('navContents')) return false;
  return !shelfPopOpen() && !readPopShown() && !startChooserOpen();
}

function onPauseKey(event) {
  if (rebinding || pauseCapturing || event.repeat) return;
  const combo = comboFromEvent(event);
  if (!combo) return;
  const space = combo.length === 1 && combo[0] === 'Space';
  if (!space && !sameCombo(combo, pauseKeys)) return;
  if (typing()) return;
  if (space) {
    if (!spaceMayPause()) return;
    const focused = document.activeElement;
    const role = focused?.getAttribute?.('role');
    if (['slider', 'radio', 'checkbox', 'switch'].includes(role)) return;
    if (focused && (focused.tagName === 'BUTTON' || focused.tagName === 'A')) letFocusGo(focused);
  }
  event.preventDefault();
  event.stopPropagation();
  pauseToggle();
}

let pauseToggleInFlight = false;
async function pauseToggle() {
  if (activeStudyBook === null || pauseToggleInFlight) return;
  // Nothing plays until a style is chosen: the style sheet opens to choose one.
  if (currentState === 'AwaitingMode') {
    $('readerModeChip').click();
    return;
  }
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

// ---- Focus mode ------------------------------------------------------------------------------

let quietTimer = null;
function toastQuiet(text) {
  let hint = $('focusHint');
  if (!hint) {
    hint = el('div', 'focus-hint');
    hint.id = 'focusHint';
    hint.setAttribute('role', 'status');
    $('visualOverlay').append(hint);
  }
  hint.textContent = String(text ?? '');
  hint.classList.add('show');
  clearTimeout(quietTimer);
  quietTimer = setTimeout(() => hint.classList.remove('show'), 2600);
}

function focusLayers() {
  const reader = $('visualOverlay');
  if (!reader.querySelector(':scope > .focus-dim')) {
    const dim = el('div', 'focus-dim');
    dim.setAttribute('aria-hidden', 'true');
    reader.prepend(dim);
  }
  const stage = reader.querySelector('.reader-stage');
  if (stage && !stage.querySelector(':scope > .focus-lamp')) {
    const lamp = el('div', 'focus-lamp');
    lamp.setAttribute('aria-hidden', 'true');
    stage.append(lamp);
  }
}

function clearPeek() {
  clearTimeout(readUi.peekT);
  readUi.peekT = null;
  $('visualOverlay').classList.remove('focus-peek');
}

function setFocus(on) {
  readUi.focus = Boolean(on);
  focusLayers();
  $('visualOverlay').classList.toggle('focus-on', readUi.focus);
  document.body.classList.toggle('focus-mode', readUi.focus);
  const button = $('focusToggle');
  button.setAttribute('aria-pressed', readUi.focus ? 'true' : 'false');
  button.title = readUi.focus ? 'Leave focus mode (F or Esc)' : 'Focus mode (F)';
  clearPeek();
  if (readUi.focus) toastQuiet('Focus mode. Move the mouse to see controls; press F or Esc to leave.');
  requestAnimationFrame(() => {
    renderBookRibbons();
  });
}

function onFocusKey(event) {
  if (!readerVisible() || rebinding || pauseCapturing || !readerKeysFree() || event.ctrlKey || event.altKey || event.metaKey) return;
  if ((event.key === 'f' || event.key === 'F') && !event.repeat) {
    event.preventDefault();
    setFocus(!readUi.focus);
    return;
  }
  if (event.key === 'Escape' && readUi.focus) {
    if (readPopShown() || startChooserOpen() || shelfPopOpen() || isShown($('pinPop'))) return;
    // The navigation pop-ups and the preview strip take Escape first.
    if (document.querySelector('#navBackPop, #navContents, #navStrip')) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    setFocus(false);
  }
}

// ---- The reading popover ---------------------------------------------------------------------

function rpRow(title, ...children) {
  const row = el('div', 'rp-row');
  const head = el('div', 'rp-head');
  head.append(el('span', 'rp-label', title));
  row.append(head, ...children);
  return { row, head };
}

function rpRadioGroup(label, cls) {
  const group = el('div', cls);
  group.setAttribute('role', 'radiogroup');
  group.setAttribute('aria-label', label);
  return group;
}

function rpRadio(cls, text) {
  const button = el('button', cls);
  button.type = 'button';
  button.setAttribute('role', 'radio');
  button.setAttribute('aria-checked', 'false');
  if (text !== undefined) button.textContent = text;
  return button;
}

function rpSlider(id, min, max, step, label) {
  const input = document.createElement('input');
  input.type = 'range';
  input.id = id;
  input.min = String(min);
  input.max = String(max);
  input.step = String(step);
  input.setAttribute('aria-label', label);
  return input;
}

function buildReadPop() {
  const pop = el('div', 'read-pop hidden');
  pop.id = 'readPop';
  pop.setAttribute('role', 'dialog');
  pop.setAttribute('aria-label', 'Reading settings');
  // A press on its plain text keeps the focus in it, so that Escape still reaches it.
  pop.tabIndex = -1;

  const top = el('div', 'rp-top');
  const close = iconBtn('x', 'Close', 'icon-btn rp-close');
  close.addEventListener('click', () => readPopClose(true));
  top.append(el('strong', 'rp-title', 'Reading'), close);

  const fonts = rpRadioGroup('Font', 'rp-fonts');
  for (const font of READ_FONTS) {
    const button = rpRadio('rp-font');
    button.dataset.font = font.id;
    const sample = el('span', 'rp-sample', 'Aa');
    sample.style.fontFamily = font.stack;
    button.append(sample, el('span', 'rp-font-name', font.label));
    button.addEventListener('click', () => setReadFont(font.id));
    fonts.append(button);
  }

  const size = rpSlider('rpSize', 14, 28, 1, 'Text size');
  size.addEventListener('input', () => {
    const px = Number(size.value) || 16;
    applySize(px);
    storeSize(px);
  });
  const sizeRow = rpRow('Text size');
  const sizeValue = el('span', 'rp-value', '16px');
  sizeValue.id = 'rpSizeValue';
  sizeRow.head.append(sizeValue);
  const sizeLine = el('div', 'rp-slider');
  sizeLine.append(el('span', 'rp-a small', 'A'), size, el('span', 'rp-a large', 'A'));
  sizeRow.row.append(sizeLine);

  const lh = rpSlider('rpLh', 1.3, 2.1, 0.1, 'Line spacing');
  lh.addEventListener('input', () => setLh(lh.value));
  const lhLine = el('div', 'rp-slider');
  lhLine.append(el('span', 'rp-a', '≡'), lh, el('span', 'rp-a', '☰'));

  const pages = rpRadioGroup('Page colour', 'rp-pages');
  for (const [theme, name] of [['paper', 'Light'], ['sepia', 'Sepia'], ['night', 'Night'], ['auto', 'Auto']]) {
    const button = rpRadio(`rp-page rp-${theme}`);
    button.dataset.theme = theme;
    button.setAttribute('aria-label', name);
    button.title = name;
    if (theme === 'auto') button.append(el('span', 'rp-auto-label', 'Auto'));
    button.addEventListener('click', () => setTheme(theme));
    pages.append(button);
  }

  const voice = document.createElement('select');
  voice.id = 'rpVoice';
  voice.setAttribute('aria-label', 'Narrator voice');
  voice.addEventListener('change', () => {
    const select = $('voiceSelect');
    select.value = voice.value;
    select.dispatchEvent(new Event('change'));
  });
  const preview = el('button', 'btn ghost rp-preview', 'Preview');
  preview.type = 'button';
  preview.addEventListener('click', () => $('previewButton').click());
  const voiceLine = el('div', 'rp-voice');
  voiceLine.append(voice, preview);

  // Volume and speed live here too: the control row lets them go where it is short of room.
  const volume = rpSlider('rpVolume', 0, 100, 1, 'Volume');
  volume.addEventListener('input', () => applyVolume(volume.value));
  const speed = document.createElement('select');
  speed.id = 'rpSpeed';
  speed.setAttribute('aria-label', 'Speed');
  for (const option of $('readerSpeed').options) speed.append(new Option(option.textContent, option.value));
  const playLine = el('div', 'rp-slider rp-playback');
  playLine.append(iconNode('speaker'), volume, speed);

  pop.append(
    top,
    rpRow('Font', fonts).row,
    sizeRow.row,
    rpRow('Line spacing', lhLine).row,
    rpRow('Page', pages).row,
    rpRow('Voice', voiceLine).row,
    rpRow('Volume and speed', playLine).row,
  );
  pop.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    e.stopPropagation();
    readPopClose(true);
  });
  keepTabInside(pop);
  $('visualOverlay').append(pop);
  return pop;
}

const readPopButtonTitle = 'Reading settings: font, size, spacing, voice';
// Either Aa button opens it: the focus goes back to the one that did.
let readPopOpener = null;
function readPopOpen() {
  const pop = $('readPop') || buildReadPop();
  const opener = focusOpener();
  if (!pop.contains(opener)) readPopOpener = [$('themeCycle'), $('voiceLink')].includes(opener) ? opener : null;
  applySize(Number($('textSize').value) || storedSize());
  applyLh(savedLh());
  applyReadFont(savedFont());
  applyTheme(savedTheme());
  syncRpVoice();
  $('rpVolume').value = $('readerVolume').value;
  $('rpSpeed').value = $('readerSpeed').value;
  showEl(pop);
  $('themeCycle').setAttribute('aria-expanded', 'true');
  // Its button's title, drawn by the window as a tooltip where the pointer rests, would lie over it.
  $('themeCycle').removeAttribute('title');
  lookUnderPointer();
  (pop.querySelector('.rp-font[aria-checked="true"]') || pop.querySelector('button'))?.focus({ preventScroll: true });
}

function readPopClose(returnFocus = false) {
  const pop = $('readPop');
  if (!pop || !isShown(pop)) return;
  hideEl(pop);
  $('themeCycle').setAttribute('aria-expanded', 'false');
  $('themeCycle').title = readPopButtonTitle;
  if (returnFocus && !giveFocusBack(readPopOpener)) $('themeCycle').focus({ preventScroll: true });
  readPopOpener = null;
}
window.readPopOpen = readPopOpen;
window.readPopClose = readPopClose;

// The reader's theme button becomes the popover's button: a copy, so the old cycling goes with it.
{
  const old = $('themeCycle');
  const button = old.cloneNode(false);
  button.setAttribute('aria-label', 'Reading settings');
  button.title = readPopButtonTitle;
  button.setAttribute('aria-haspopup', 'dialog');
  button.setAttribute('aria-expanded', 'false');
  button.append(iconNode('aa'));
  old.replaceWith(button);
  button.addEventListener('click', () => (readPopShown() ? readPopClose() : readPopOpen()));
  document.addEventListener('pointerdown', (e) => {
    if (!readPopShown()) return;
    if (e.target.closest('#readPop') || e.target.closest('#themeCycle')) return;
    readPopClose();
  });
}

// ---- Re-applying preferences -----------------------------------------------------------------

function syncSettingsControls() {
  try {
    if ($('pageTurnToggle')) $('pageTurnToggle').checked = Boolean(pageTurnOn());
    $('motionSel').value = motionPref();
    pfApplyCc();
  } catch (err) {
    console.warn('Could not refresh the settings controls:', err);
  }
}

// After the runtime starts and after the cloud brought preferences: everything stored is shown.
function applySyncedPreferences() {
  applyTheme(savedTheme());
  applySize(storedSize());
  applyMotionPref();
  applyShelfTheme(savedShelfTheme());
  applyReadFont(savedFont());
  applyLh(savedLh());
  pauseKeys = savedPauseKeys();
  if (runtimeReady) applySpeed(storedSpeed(), false);
  updateStoryMusic();
  if (!pauseCapturing) showPauseKeys();
  syncHotkeyHints();
  syncBookStyleControls();
  syncSettingsControls();
}

// ---- Wiring ----------------------------------------------------------------------------------

{
  const select = $('fontFamilySel');
  select.replaceChildren(...READ_FONTS.map((font) => {
    const option = el('option', '', font.id === 'dyslexic' ? 'Easy-read (dyslexia-friendly)' : font.label);
    option.value = font.id;
    return option;
  }));
  select.addEventListener('change', () => setReadFont(select.value));
  $('lineSpacing').addEventListener('input', () => setLh($('lineSpacing').value));
  for (const swatch of document.querySelectorAll('.swatch')) swatch.addEventListener('click', () => setTheme(swatch.dataset.theme));
  $('textSize').addEventListener('input', () => {
    const px = Number($('textSize').value) || 16;
    applySize(px);
    storeSize(px);
    cloudSyncSoon();
  });
  if (isMacDesktop) $('shortcutsText').textContent = 'Choose a letter, number, or F key to hold while asking. On some Macs, hold Fn to use an F key.';
  $('pauseKeyButton').addEventListener('click', beginPauseCapture);
  new MutationObserver(watchShortcutCollision).observe($('rebindButton'), { childList: true, characterData: true, subtree: true });
  $('focusToggle').addEventListener('click', () => setFocus(!readUi.focus));
  $('visualOverlay').addEventListener('pointermove', () => {
    if (!readUi.focus) return;
    $('visualOverlay').classList.add('focus-peek');
    clearTimeout(readUi.peekT);
    readUi.peekT = setTimeout(() => $('visualOverlay').classList.remove('focus-peek'), 2200);
  });
  // Focus mode ends with the reader.
  new MutationObserver(() => {
    if (readUi.focus && !readerVisible()) setFocus(false);
  }).observe($('visualOverlay'), { attributes: true, attributeFilter: ['class'] });
  window.addEventListener('resize', reflowSoon);
  // Capture phase on the window: the capture of a new pause key first, then the pause key, before
  // any other key handler of the page.
  window.addEventListener('keydown', onPauseCaptureKey, true);
  window.addEventListener('keydown', onPauseKey, true);
  window.addEventListener('keydown', onFocusKey, true);

  pauseKeys = savedPauseKeys();
  applyTheme(savedTheme());
  applySize(storedSize());
  applyReadFont(savedFont());
  applyLh(savedLh());
  showPauseKeys();
  syncHotkeyHints();
}
