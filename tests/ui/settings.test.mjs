// Reading settings, voices and keys, volume, speed and story music: the automatic theme by the page's
// clock, stored values that do not read, the first voice list's default, the pause key's capture and
// its Space rules, focus mode, the speed note, the stored volume and the music button of a study book
// and of a novel; the Animations line, the reading layout and synced preferences re-applied;
// screenshots of the reader in the sepia and night themes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBackend, expectScreenshot } from './support/harness.mjs';
import { settled, waitUntil, waitsForRuntime } from './support/app.mjs';
import { openLibraryApp } from './support/library.mjs';
import { asIfStudying, callsSince, callCount } from './support/study.mjs';

let backend;

// The tests pretend the study themselves: no runtime runs here, so none of its ticks redraws their
// scene. The tests with a running runtime have a back end of their own (below).
before(async () => {
  backend = await startBackend({ runtime: false });
});

after(async () => {
  await backend?.stop();
});

const themeOf = () => [...document.body.classList].filter((c) => c.startsWith('theme-'));

test('"auto" follows the page clock: Night until 6:30 AM and from 7:00 PM', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(() => localStorage.setItem('quillstead.theme', 'auto'));
    // The page's clock runs in UTC here.
    for (const [at, theme] of [['06:29', 'theme-night'], ['06:30', 'theme-paper'], ['18:59', 'theme-paper'], ['19:00', 'theme-night']]) {
      await page.clock.setSystemTime(new Date(`2026-03-02T${at}:00Z`));
      await page.evaluate(() => applySyncedPreferences());
      assert.deepEqual(await page.evaluate(themeOf), [theme], at);
      assert.equal(await page.evaluate((hm) => timeIsNight(new Date(`2026-03-02T${hm}:00Z`)), at), theme === 'theme-night', at);
    }
    // The minute check turns the theme by itself once the clock passes 7 PM: the minute passes in one
    // jump, and the check that falls due in it runs once.
    await page.clock.setSystemTime(new Date('2026-03-02T18:59:30Z'));
    await page.evaluate(() => applySyncedPreferences());
    await page.clock.fastForward(61000);
    assert.deepEqual(await page.evaluate(themeOf), ['theme-night']);
  } finally {
    await close();
  }
});

test('stored values that do not read fall back: spacing, font, size, pause keys, speed and volume', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const read = () => page.evaluate(() => {
      const root = document.documentElement.style;
      return {
        lh: root.getPropertyValue('--read-lh'),
        font: savedFont(),
        stack: root.getPropertyValue('--read-font'),
        dyslexic: document.body.classList.contains('read-dyslexic'),
        size: root.getPropertyValue('--read-size'),
        pause: localStorage.getItem('quillstead.pause-hotkey'),
        speedSelect: document.getElementById('readerSpeed').value,
        volume: document.getElementById('readerVolume').value,
      };
    });
    const cases = [
      { stored: { 'quillstead.read-lh': '2.2', 'quillstead.read-font': 'gothic', 'quillstead.read-size': 'big', 'quillstead.pause-hotkey': '["Ctrl","P"]' },
        expect: { lh: '1.7', font: 'book', dyslexic: false, size: '16px', pause: '["Space"]' } },
      { stored: { 'quillstead.read-lh': 'wide', 'quillstead.read-font': 'dyslexic', 'quillstead.read-size': '22', 'quillstead.pause-hotkey': '["F7"]' },
        expect: { lh: '1.7', font: 'dyslexic', dyslexic: true, size: '22px', pause: '["F7"]' } },
      { stored: { 'quillstead.read-lh': '1.3', 'quillstead.read-font': 'sans', 'quillstead.pause-hotkey': 'F13' },
        expect: { lh: '1.3', font: 'sans', size: '16px', pause: '["Space"]' } },
    ];
    for (const { stored, expect } of cases) {
      await page.evaluate((values) => {
        localStorage.clear();
        for (const [key, value] of Object.entries(values)) localStorage.setItem(key, value);
        applySyncedPreferences();
      }, stored);
      const got = await read();
      for (const [key, value] of Object.entries(expect)) assert.equal(got[key], value, `${JSON.stringify(stored)}: ${key}`);
      assert.ok(!got.stack.includes('NaN') && got.stack.length > 0);
    }
    // A speed or volume that is not a number never reaches a select, a slider or the mixer as NaN.
    const from = await callCount(backend);
    await page.evaluate(() => {
      localStorage.setItem('quillstead.speed', 'fast');
      localStorage.setItem('quillstead.volume', 'abc');
      runtimeReady = true;
      applySpeed(storedSpeed(), false);
      applyVolume(storedVolume());
    });
    const named = async (names) => (await callsSince(backend, from)).filter((c) => names.includes(c.name));
    await waitUntil(async () => new Set((await named(['set_speed', 'set_volume'])).map((c) => c.name)).size === 2, 'set_speed and set_volume');
    assert.deepEqual((await named(['set_speed', 'set_volume'])).map((c) => [c.name, c.args]).sort(), [['set_speed', { speed: 1 }], ['set_volume', { volume: 1 }]]);
    assert.deepEqual(pick2(await read()), { speedSelect: '1', volume: '100' });
    // Volumes outside 0..100 are clamped before they reach the mixer.
    const clampFrom = await callCount(backend);
    await page.evaluate(() => {
      applyVolume(150);
      applyVolume(-5);
    });
    await waitUntil(async () => (await callsSince(backend, clampFrom)).filter((c) => c.name === 'set_volume').length === 2, 'two set_volume');
    assert.deepEqual((await callsSince(backend, clampFrom)).filter((c) => c.name === 'set_volume').map((c) => c.args.volume).sort(), [0, 1]);
  } finally {
    await close();
  }
});

const pick2 = ({ speedSelect, volume }) => ({ speedSelect, volume });

test('the first voice list without a selected voice selects "af_heart" and tells the runtime', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const from = await callCount(backend);
    const chosen = await page.evaluate(() => {
      voiceDefaultChecked = false;
      fillVoiceSelect([{ id: 'bm_george', label: 'George' }, { id: 'af_heart', label: 'Heart' }, { id: 'af_bella', label: 'Bella' }]);
      document.getElementById('voiceSelect').value = '';
      buildVoiceGrid();
      return {
        value: document.getElementById('voiceSelect').value,
        popover: [...document.querySelectorAll('#rpVoice option')].map((o) => o.value),
        checked: document.querySelector('#voiceGrid .voice[aria-checked="true"]')?.dataset.voice ?? null,
      };
    });
    await waitUntil(async () => (await callsSince(backend, from)).some((c) => c.name === 'set_voice'), 'set_voice');
    assert.deepEqual((await callsSince(backend, from)).filter((c) => c.name === 'set_voice').map((c) => c.args), [{ voice: 'af_heart' }]);
    assert.equal(chosen.value, 'af_heart');
    assert.equal(chosen.checked, 'af_heart');
    // A later list with a valid selection keeps it.
    const later = await page.evaluate(() => {
      fillVoiceSelect([{ id: 'bm_george', label: 'George' }, { id: 'af_heart', label: 'Heart' }]);
      document.getElementById('voiceSelect').value = 'bm_george';
      buildVoiceGrid();
      return document.getElementById('voiceSelect').value;
    });
    assert.equal(later, 'bm_george');
  } finally {
    await close();
  }
});

test('capturing the pause key: F13 and Shift+F5 are refused, F7 is taken; the hold key is not', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(() => {
      showWorkspace();
      document.getElementById('settingsTab').click();
    });
    const state = () => page.evaluate(() => ({
      label: document.getElementById('pauseKeyButton').textContent,
      capturing: document.getElementById('pauseKeyButton').classList.contains('capturing'),
      warn: document.getElementById('hotkeyWarn').classList.contains('hidden') ? null : document.getElementById('hotkeyWarn').textContent,
      note: document.getElementById('pauseKeyNote').textContent,
      stored: localStorage.getItem('quillstead.pause-hotkey'),
    }));
    await page.click('#pauseKeyButton');
    assert.deepEqual(await state(), { label: 'Press the new keys… Esc cancels', capturing: true, warn: null, note: 'Space works while Brindlemoor is focused.', stored: null });
    // F13 exists on some keyboards but not in the browser's driver: the page gets the press as the
    // web view hands it over.
    const pressSynthetic = (init) => page.evaluate((i) => document.body.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...i })), init);
    await pressSynthetic({ key: 'F13' });
    assert.deepEqual([(await state()).warn, (await state()).capturing], ['Choose Space or one F key.', true]);
    for (const key of ['Shift+F5', 'Control+A']) {
      await page.keyboard.press(key);
      const s = await state();
      assert.equal(s.warn, 'Choose Space or one F key.', key);
      assert.equal(s.capturing, true, key);
    }
    await page.keyboard.press('Shift');
    assert.equal((await state()).capturing, true, 'a lone modifier is ignored');
    await page.keyboard.press('F7');
    assert.deepEqual(await state(), { label: 'F7 Change keys', capturing: false, warn: null, note: 'F7 works while Brindlemoor is focused.', stored: '["F7"]' });
    assert.equal(await page.textContent('#toast'), 'Pause shortcut set to F7.');
    assert.equal(await page.evaluate(() => document.getElementById('pauseButton').title), 'Pause (Space or F7)');
    // The hold-to-ask key cannot also pause.
    await page.evaluate(() => showHotkeys([0x76]));
    await page.click('#pauseKeyButton');
    await page.keyboard.press('F7');
    assert.equal((await state()).warn, 'That’s already your hold-to-ask shortcut (F7).');
    await page.click('#pauseKeyButton');
    await page.keyboard.press('Escape');
    assert.deepEqual(await state(), { label: 'F7 Change keys', capturing: false, warn: null, note: 'F7 works while Brindlemoor is focused.', stored: '["F7"]' });
  } finally {
    await close();
  }
});

// While a question may be asked the hold-to-ask key starts a hold; while the pause key is being
// captured it is only a key the capture refuses, and the back end's hook leaves it to the page.
test('capturing the pause key while a question may be asked: the hold-to-ask key gets its warning and starts no hold', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(asIfStudying, { book: 7, page: 2, pages: 12, state: 'Idle' });
    await page.evaluate(() => {
      showHotkeys([0x78]);
      document.getElementById('visualOverlay').classList.add('hidden');
      document.getElementById('settingsView').classList.remove('hidden');
    });
    assert.equal(await page.evaluate(() => canAskQuestion()), true);
    const from = await callCount(backend);
    await page.click('#pauseKeyButton');
    await page.keyboard.press('F9');
    assert.deepEqual(await page.evaluate(() => ({
      label: document.getElementById('pauseKeyButton').textContent,
      capturing: document.getElementById('pauseKeyButton').classList.contains('capturing'),
      warn: document.getElementById('hotkeyWarn').classList.contains('hidden') ? null : document.getElementById('hotkeyWarn').textContent,
      stored: localStorage.getItem('quillstead.pause-hotkey'),
    })), { label: 'Space Change keys', capturing: false, warn: 'That’s already your hold-to-ask shortcut (F9).', stored: null });
    const holdNames = ['hold_down', 'hold_up', 'platform_hotkey_event', 'quiz_hold', 'set_hotkey_capture'];
    const holdCalls = async () => (await callsSince(backend, from)).filter((c) => holdNames.includes(c.name)).map((c) => [c.name, c.args]);
    await waitUntil(async () => (await holdCalls()).length >= 2, 'the capture begun and ended at the back end');
    assert.deepEqual(await holdCalls(), [['set_hotkey_capture', { capture: true }], ['set_hotkey_capture', { capture: false }]]);
  } finally {
    await close();
  }
});

test('Space toggles the pause without pressing a focused button, types in a text field, and does nothing in the library', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(asIfStudying, { book: 7, page: 2, pages: 12 });
    const toggles = async (from) => (await callsSince(backend, from)).filter((c) => c.name === 'toggle_pause').length;
    await page.evaluate(() => {
      window.clicks = 0;
      document.getElementById('closeVisual').addEventListener('click', () => { window.clicks += 1; }, { capture: true });
    });

    let from = await callCount(backend);
    await page.focus('#focusToggle');
    await page.keyboard.press('Space');
    await waitUntil(async () => (await toggles(from)) === 1, 'toggle_pause');
    assert.equal(await page.evaluate(() => document.body.classList.contains('focus-mode')), false, 'the focused button was not pressed');
    // The focus it let go rests on the reader around it.
    assert.equal(await page.evaluate(() => document.activeElement.id), 'visualOverlay');

    await page.evaluate(() => {
      const field = document.createElement('input');
      field.id = 'scratchField';
      document.getElementById('visualOverlay').append(field);
    });
    from = await callCount(backend);
    await page.focus('#scratchField');
    await page.keyboard.press('Space');
    await page.keyboard.type('a');
    assert.equal(await page.inputValue('#scratchField'), ' a');
    await page.evaluate(() => document.activeElement.blur());

    // "f" toggles focus mode in the reader; Escape leaves it.
    await page.keyboard.press('f');
    assert.deepEqual(await page.evaluate(() => [document.body.classList.contains('focus-mode'), document.getElementById('focusToggle').title]),
      [true, 'Leave focus mode (F or Esc)']);
    assert.equal(await page.textContent('#focusHint'), 'Focus mode. Move the mouse to see controls; press F or Esc to leave.');
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.body.classList.contains('focus-mode')), false);
    await page.keyboard.press('f');
    assert.equal(await page.evaluate(() => document.body.classList.contains('focus-mode')), true);
    await page.screenshot();

    // In the library, with the mini player hidden, Space does nothing; the F-key shortcut still works.
    await page.evaluate(() => {
      document.getElementById('visualOverlay').classList.add('hidden');
      localStorage.setItem('quillstead.pause-hotkey', '["F8"]');
      applySyncedPreferences();
    });
    assert.equal(await page.evaluate(() => document.body.classList.contains('focus-mode')), false, 'focus mode ends with the reader');
    from = await callCount(backend);
    // The commands the page sends, in the order it sends them.
    const sent = [];
    page.on('request', (request) => {
      const command = /\/invoke\/([^/?]+)$/.exec(request.url());
      if (command) sent.push(decodeURIComponent(command[1]));
    });
    await page.keyboard.press('Space');
    // A command called after the key press has been handled: a toggle from Space would be sent first.
    await page.evaluate(() => invoke('selected_voice').catch(() => null));
    assert.deepEqual(sent.slice(0, sent.indexOf('selected_voice')).filter((name) => name === 'toggle_pause'), []);
    assert.equal(await toggles(from), 0);
    await page.keyboard.press('F8');
    await waitUntil(async () => (await toggles(from)) === 1, 'toggle_pause by F8');
  } finally {
    await close();
  }
});

test('speed: 1.25 is sent as 1.25 and marked on every control; a refused change is written into the note', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(() => {
      runtimeReady = true;
      showWorkspace();
      document.getElementById('settingsTab').click();
    });
    const from = await callCount(backend);
    await page.click('#speedSeg [data-speed="1.25"]');
    await waitUntil(async () => (await callsSince(backend, from)).some((c) => c.name === 'set_speed'), 'set_speed');
    const call = (await callsSince(backend, from)).find((c) => c.name === 'set_speed');
    assert.deepEqual(call.args, { speed: 1.25 });
    // Without a study runtime the mixer refuses, and the note says so.
    await page.waitForFunction(() => document.getElementById('speedNote').textContent !== '');
    assert.match(await page.textContent('#speedNote'), /^Could not change playback speed: ./);
    assert.deepEqual(await page.evaluate(() => ({
      on: [...document.querySelectorAll('#speedSeg .on')].map((b) => b.dataset.speed),
      select: document.getElementById('readerSpeed').value,
      stored: localStorage.getItem('quillstead.speed'),
    })), { on: ['1.25'], select: '1.25', stored: '1.25' });
  } finally {
    await close();
  }
});

test('the music button: a study book waits for "Start music", a novel plays as narration begins', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const music = () => page.evaluate(() => ({
      shown: !document.getElementById('readerMusic').classList.contains('hidden'),
      label: document.getElementById('readerMusic').getAttribute('aria-label'),
      pressed: document.getElementById('readerMusic').getAttribute('aria-pressed'),
      running: Boolean(music.ctx) || Boolean(music.starting),
    }));
    await page.evaluate(asIfStudying, { book: 7, page: 2, pages: 12 });
    await page.evaluate(() => letStoryMusicStart(7, 'brief'));
    assert.deepEqual(await music(), { shown: true, label: 'Start music', pressed: 'false', running: false });
    await page.click('#readerMusic');
    assert.deepEqual(await music(), { shown: true, label: 'Music on', pressed: 'true', running: true });
    assert.equal(await page.evaluate(() => localStorage.getItem('quillstead.story-music.7')), '1');

    // A novel: a fiction category, so its music starts with the chosen style and is heard while narrating.
    await page.evaluate(() => {
      recentBooksCache.push({ id: 9, title: 'The Long Tide', category: 'Novel', page_count: 30 });
      localStorage.setItem('quillstead.book-type.9', 'fiction');
      activeStudyBook = 9;
      showEvent({ State: 'Narrating' });
    });
    assert.deepEqual(await music(), { shown: true, label: 'Music on', pressed: 'true', running: true });
    await page.waitForFunction(() => music.gain !== null);
    // Heard only while narrating: the level glides to 0.30, to 0 while paused, and back.
    await page.waitForFunction(() => music.gain.gain.value > 0.29, null, { polling: 50, timeout: 60000 });
    await page.evaluate(() => showEvent({ State: 'Paused(Narration)' }));
    await page.waitForFunction(() => music.gain.gain.value < 0.01, null, { polling: 50, timeout: 60000 });
    await page.evaluate(() => showEvent({ State: 'Listening' }));
    assert.ok(await page.evaluate(() => music.gain.gain.value < 0.01));
    await page.evaluate(() => showEvent({ State: 'Narrating' }));
    await page.waitForFunction(() => music.gain.gain.value > 0.29, null, { polling: 50, timeout: 60000 });
    // A reader turned off: that book stays silent from now on.
    await page.click('#readerMusic');
    assert.deepEqual((await music()).label, 'Start music');
    assert.equal(await page.evaluate(() => localStorage.getItem('quillstead.story-music.9')), '0');
  } finally {
    await close();
  }
});

// The Animations line of the reading settings as the learner sees it.
const motionLine = () => {
  const select = document.getElementById('motionSel');
  const row = select?.closest('.setting-row');
  return select ? {
    words: [...row.querySelectorAll('label, .setting-note')].map((node) => node.textContent),
    options: [...select.options].map((o) => [o.value, o.textContent]),
    value: select.value,
    after: row.previousElementSibling.querySelector('#lineSpacing, #ccSetting')?.id ?? null,
  } : null;
};

test('the Animations line: three choices from the stored value; a change is stored, applied at once and told', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(() => showWorkspace());
    await page.click('#profileButton');
    await page.click('#settingsTab');
    assert.deepEqual(await page.evaluate(motionLine), {
      words: ['Animations', 'Page turns, book lifts and transitions. “Match system” follows the system animation-effects setting.'],
      options: [['full', 'Full'], ['reduced', 'Reduced (quick fades)'], ['system', 'Match system']],
      value: 'full',
      after: 'ccSetting',
    });
    // The desktop asks for reduced motion: "system" follows it, "full" plays every movement anyway.
    await page.emulateMedia({ reducedMotion: 'reduce' });
    const cases = [
      ['reduced', 'Reduced animations: pages change with a quick fade.', true],
      ['system', 'Animations now follow your system setting.', true],
      ['full', 'Full animations on: real page turns and book lifts.', false],
    ];
    for (const [value, told, reduced] of cases) {
      await page.selectOption('#motionSel', value);
      assert.deepEqual(await page.evaluate(() => [localStorage.getItem(accountDataKey('quillstead.motion')),
        document.getElementById('toast').textContent, document.documentElement.classList.contains('reduce-motion')]), [value, told, reduced], value);
    }
    // The next start shows the stored choice.
    await page.selectOption('#motionSel', 'system');
    await page.reload();
    await settled(page);
    assert.equal((await page.evaluate(motionLine)).value, 'system');
  } finally {
    await close();
  }
});

test('the reading layout in the settings switches the reader between the two-page book and the full-width page', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(() => showWorkspace());
    await page.click('#profileButton');
    await page.click('#settingsTab');
    const seen = () => page.evaluate(() => ({
      stored: localStorage.getItem(accountDataKey('quillstead.reader-layout.v2')),
      book: document.getElementById('visualOverlay').classList.contains('book-mode'),
      marked: [...document.querySelectorAll('#layoutSeg [data-layout]')].map((b) => [b.textContent, b.getAttribute('aria-checked'), b.classList.contains('on')]),
    }));
    await page.click('#layoutSeg [data-layout="flat"]');
    assert.deepEqual(await seen(), { stored: 'flat', book: false, marked: [['Two-page book', 'false', false], ['Full-width page', 'true', true]] });
    await page.click('#layoutSeg [data-layout="book"]');
    assert.deepEqual(await seen(), { stored: 'book', book: true, marked: [['Two-page book', 'true', true], ['Full-width page', 'false', false]] });
  } finally {
    await close();
  }
});

test('synced preferences re-apply captions and motion: reader, Transcript button, settings switch and select', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const shown = () => page.evaluate(() => ({
      reader: ['cc-on', 'cc-off'].filter((c) => document.getElementById('visualOverlay').classList.contains(c)),
      pressed: document.getElementById('ccToggle').getAttribute('aria-pressed'),
      setting: document.getElementById('ccSetting').checked,
      motion: document.getElementById('motionSel').value,
      reduced: document.documentElement.classList.contains('reduce-motion'),
    }));
    for (const [captions, motion, expected] of [
      ['on', 'reduced', { reader: ['cc-on'], pressed: 'true', setting: true, motion: 'reduced', reduced: true }],
      ['off', 'full', { reader: ['cc-off'], pressed: 'false', setting: false, motion: 'full', reduced: false }],
    ]) {
      await page.evaluate(([c, m]) => {
        localStorage.setItem(accountDataKey('quillstead.captions'), c);
        localStorage.setItem(accountDataKey('quillstead.motion'), m);
        applySyncedPreferences();
      }, [captions, motion]);
      assert.deepEqual(await shown(), expected, `${captions}, ${motion}`);
    }
  } finally {
    await close();
  }
});

test('the reader in the sepia and night themes looks as it did', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(asIfStudying, { book: 7, page: 2, pages: 12, state: 'Paused(Narration)' });
    await page.evaluate(() => {
      document.getElementById('visualSource').replaceChildren(...['Osmosis moves water across a membrane.',
        'Water flows toward the side with more solute.', 'Plant cells swell in fresh water.'].map((text) => {
        const p = document.createElement('p');
        p.className = 'source-passage';
        p.dataset.page = '2';
        p.textContent = text;
        return p;
      }));
      document.getElementById('pageNumber').textContent = '02';
      document.getElementById('sentenceLabel').textContent = 'Osmosis moves water across a membrane.';
    });
    for (const theme of ['sepia', 'night']) {
      await page.evaluate((t) => setTheme(t), theme);
      await page.evaluate(() => readPopOpen());
      await expectScreenshot(page, `reader-${theme}`, { maxDiffPixels: 200 });
      await page.evaluate(() => readPopClose());
    }
  } finally {
    await close();
  }
});

let live;

before(async () => {
  live = await startBackend();
});

after(async () => {
  await live?.stop();
});

test('speed with a running runtime: 1.25 shows the pitch note, 1× empties it', { skip: waitsForRuntime }, async () => {
  const { page, close } = await openLibraryApp(live);
  try {
    await page.evaluate(() => {
      showWorkspace();
      document.getElementById('settingsTab').click();
    });
    await page.click('#speedSeg [data-speed="1.25"]');
    await page.waitForFunction(() => document.getElementById('speedNote').textContent === 'Playback speed also changes voice pitch.');
    assert.equal(await page.textContent('#toast'), 'Narration speed 1.25×.');
    await page.click('#speedSeg [data-speed="1"]');
    await page.waitForFunction(() => document.getElementById('speedNote').textContent === '');
  } finally {
    await close();
  }
});
