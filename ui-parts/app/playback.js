// Playback volume, speed and story music. Volume and speed are kept per library scope and handed to
// the back end's mixer; the music is a short loop the page renders itself (no audio file ships),
// heard quietly under the narrator and only while the narrator speaks.

// ---- Volume ----------------------------------------------------------------------------------

// A value that is not a finite number counts as 100, so no NaN ever reaches the mixer.
function clampVolume(value) {
  const n = value === null || value === undefined || String(value).trim() === '' ? NaN : Number(value);
  if (!Number.isFinite(n)) return 100;
  return Math.min(100, Math.max(0, n));
}

function applyVolume(value) {
  const volume = clampVolume(value);
  for (const id of ['readerVolume', 'rpVolume']) {
    const slider = $(id);
    if (slider) slider.value = String(volume);
  }
  writeStored(accountDataKey('quillstead.volume'), String(volume));
  if (!runtimeReady) return;
  invoke('set_volume', { volume: volume / 100 }).catch((err) => toast(errorText(err)));
}

// ---- Speed -----------------------------------------------------------------------------------

// The speed factor of `value`; anything that is not a positive number is 1×, so no NaN ever
// reaches the mixer or the controls.
function speedOf(value) {
  const n = value === null || value === undefined || String(value).trim() === '' ? NaN : Number(value);
  return Number.isFinite(n) && n > 0 ? n : 1;
}

let speedRevision = 0;
async function applySpeed(value, announce = false) {
  const speed = speedOf(value);
  for (const button of document.querySelectorAll('#speedSeg [data-speed]')) {
    const on = Number(button.dataset.speed) === speed;
    button.classList.toggle('on', on);
    button.setAttribute('aria-checked', on ? 'true' : 'false');
  }
  for (const id of ['readerSpeed', 'miniSpeed', 'rpSpeed']) {
    const select = $(id);
    if (select) select.value = String(speed);
  }
  writeStored(accountDataKey('quillstead.speed'), String(speed));
  if (!runtimeReady) return;
  const revision = ++speedRevision;
  const note = $('speedNote');
  try {
    await invoke('set_speed', { speed });
    if (revision !== speedRevision) return;
    if (note) note.textContent = speed === 1 ? '' : 'Playback speed also changes voice pitch.';
    if (announce) toast(`Narration speed ${speed}×.`);
  } catch (err) {
    if (revision === speedRevision && note) note.textContent = `Could not change playback speed: ${errorText(err)}`;
  }
}

// ---- Story music -----------------------------------------------------------------------------

const musicKey = (bookId) => accountDataKey(`quillstead.story-music.${bookId}`);
const fictionCategory = /\b(comic|manga|graphic novel|novels?|story|stories|fiction|literature|poetry|romance|fantasy|thriller|mystery)\b/i;

// The stored type of a book ("comic" reads as fiction), else the shelves' own answer.
function musicBookType(bookId) {
  const stored = readStored(accountDataKey(`quillstead.book-type.${bookId}`));
  if (stored === 'comic') return 'fiction';
  if (['study', 'fiction', 'interview'].includes(stored)) return stored;
  try {
    return bookType(libraryRow(bookId) || { id: bookId });
  } catch (err) {
    return 'study';
  }
}

// Fiction sure enough to play music by itself: chosen by hand, named so by its category, or
// guessed from its title and category (no stored type).
function confidentFiction(bookId) {
  if (musicBookType(bookId) !== 'fiction') return false;
  const typeKey = accountDataKey(`quillstead.book-type.${bookId}`);
  if (readStored(`${typeKey}.user`) === '1') return true;
  if (fictionCategory.test(String(libraryRow(bookId)?.category ?? ''))) return true;
  return readStored(typeKey) === null;
}

function musicWanted(bookId) {
  if (bookId === null || bookId === undefined) return false;
  const stored = readStored(musicKey(bookId));
  if (stored === '1') return true;
  if (stored === '0') return false;
  return confidentFiction(bookId);
}

const music = { ctx: null, gain: null, starting: null };

// A linear congruential generator, so the tick sounds the same on every start.
function lcgNoise(length, seed = 9137) {
  const out = new Float32Array(length);
  let s = seed >>> 0;
  for (let i = 0; i < length; i += 1) {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    out[i] = s / 2147483648 - 1;
  }
  return out;
}

// The 12 s loop: four soft chords and a quiet tick every 0.75 s, rendered off the main thread.
async function renderMusicLoop(sampleRate) {
  const seconds = 12;
  const offline = new OfflineAudioContext(1, Math.round(seconds * sampleRate), sampleRate);
  const master = offline.createGain();
  master.gain.value = 0.055;
  master.connect(offline.destination);
  const chords = [[130.81, 155.56, 196], [116.54, 146.83, 174.61], [103.83, 130.81, 155.56], [98, 123.47, 146.83]];
  chords.forEach((notes, k) => {
    const start = k * 3;
    const env = offline.createGain();
    env.gain.setValueAtTime(0, start);
    env.gain.linearRampToValueAtTime(1, start + 0.25);
    env.gain.setValueAtTime(1, start + 2.5);
    env.gain.linearRampToValueAtTime(0, start + 3);
    env.connect(master);
    for (const freq of notes) {
      for (const [f, amp] of [[freq, 1], [freq * 2, 0.16]]) {
        const osc = offline.createOscillator();
        osc.type = 'sine';
        osc.frequency.value = f;
        const level = offline.createGain();
        level.gain.value = amp;
        osc.connect(level).connect(env);
        osc.start(start);
        osc.stop(start + 3);
      }
    }
  });
  const tickLength = Math.round(0.12 * sampleRate);
  const tick = offline.createBuffer(1, tickLength, sampleRate);
  const noise = lcgNoise(tickLength);
  const data = tick.getChannelData(0);
  for (let i = 0; i < tickLength; i += 1) data[i] = noise[i] * Math.exp((-45 * i) / sampleRate) * 0.012;
  for (let t = 0; t < seconds; t += 0.75) {
    const source = offline.createBufferSource();
    source.buffer = tick;
    source.connect(offline.destination);
    source.start(t);
  }
  return offline.startRendering();
}

function musicLevel() {
  if (!music.ctx || !music.gain) return;
  const on = musicWanted(activeStudyBook) && currentState === 'Narrating';
  music.gain.gain.setTargetAtTime(on ? 0.3 : 0, music.ctx.currentTime, 0.12);
}

async function startStoryMusic() {
  if (music.ctx) {
    await music.ctx.resume().catch(() => {});
    musicLevel();
    return;
  }
  if (music.starting) return music.starting;
  music.starting = (async () => {
    const Context = window.AudioContext || window.webkitAudioContext;
    if (!Context || typeof OfflineAudioContext !== 'function') throw new Error('This device does not support local background audio.');
    const ctx = new Context();
    const loop = await renderMusicLoop(ctx.sampleRate);
    const gain = ctx.createGain();
    gain.gain.value = 0;
    gain.connect(ctx.destination);
    const source = ctx.createBufferSource();
    source.buffer = loop;
    source.loop = true;
    source.connect(gain);
    source.start();
    music.ctx = ctx;
    music.gain = gain;
    await ctx.resume().catch(() => {});
    musicLevel();
  })();
  try {
    await music.starting;
  } finally {
    music.starting = null;
  }
}

const musicRunning = () => Boolean(music.ctx) || Boolean(music.starting);

function updateStoryMusic() {
  const book = activeStudyBook;
  const shown = book !== null && musicBookType(book) !== 'interview';
  const wanted = shown && musicWanted(book);
  for (const id of ['readerMusic', 'miniMusic']) {
    const button = $(id);
    if (!button) continue;
    showEl(button, shown);
    setAttr(button, 'aria-pressed', wanted ? 'true' : 'false');
    const label = wanted ? 'Music on' : 'Start music';
    setAttr(button, 'aria-label', label);
    setAttr(button, 'title', label);
    setAttr(button, 'data-label', label);
  }
  musicLevel();
}

function toggleStoryMusic(forceOn = false) {
  const book = activeStudyBook;
  if (book === null) return;
  const on = forceOn === true || !musicWanted(book);
  writeStored(musicKey(book), on ? '1' : '0');
  updateStoryMusic();
  if (on) startStoryMusic().catch((err) => console.warn('Background music unavailable', err));
}

// When a study style is chosen: the music starts by itself for a book that wants it.
function maybeAutoStartMusic(bookId, storytelling) {
  if (bookId === null || bookId === undefined || musicRunning()) return;
  const stored = readStored(musicKey(bookId));
  const auto = stored === '1' || (stored !== '0' && (confidentFiction(bookId) || (storytelling && musicBookType(bookId) === 'fiction')));
  if (auto) startStoryMusic().catch((err) => console.warn('Background music unavailable', err));
}

// The study session's hook: a requested style names the storytelling styles by "story".
function letStoryMusicStart(bookId, mode) {
  maybeAutoStartMusic(bookId, String(mode ?? '').includes('story'));
}

// ---- Wiring ----------------------------------------------------------------------------------

$('readerVolume').addEventListener('input', () => applyVolume($('readerVolume').value));
for (const button of document.querySelectorAll('#speedSeg [data-speed]')) {
  button.addEventListener('click', () => applySpeed(button.dataset.speed, true));
}
// The mini player draws its controls later, so its select and button are reached through the page.
document.addEventListener('change', (e) => {
  if (['readerSpeed', 'miniSpeed', 'rpSpeed'].includes(e.target?.id)) applySpeed(e.target.value, true);
});
document.addEventListener('click', (e) => {
  if (e.target?.closest?.('#readerMusic, #miniMusic')) toggleStoryMusic();
});
applySpeed(storedSpeed(), false);
