// Changing the hold key: Escape restoring the old name, a key refused or taken as the desktop and
// the pause shortcut allow, and the back end's refusal of the new key shown. Without a runtime the
// back end refuses the capture and the key, but it logs every call with its arguments.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBackend } from './support/harness.mjs';
import { openApp, waitUntil } from './support/app.mjs';
import { asIfStudying, callCount } from './support/study.mjs';
import { holdCalls } from './support/talk.mjs';

let backend;

// The hold key as the settings change it, around a runtime the tests only pretend: this back end
// starts none, but it logs every call with its arguments.
before(async () => {
  backend = await startBackend({ runtime: false });
});

after(async () => {
  await backend?.stop();
});

const rebindLabel = () => document.getElementById('rebindButton').textContent;
// Starts capturing a hold key. Without a runtime the back end refuses the capture, and the page
// toasts the refusal once it hears it: the test waits for that toast, so that it cannot land on top
// of a toast the test looks for.
async function beginCapture(page) {
  await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
  await page.click('#rebindButton');
  await page.waitForFunction(() => document.getElementById('toast').textContent !== '');
}

// The settings view with the hold-key button, as its tab shows it.
const showSettings = () => {
  document.getElementById('visualOverlay').classList.add('hidden');
  document.getElementById('settingsView').classList.remove('hidden');
};

test('changing the hold key: Escape restores the old name, a letter is refused, F7 is taken', async () => {
  const { page, close } = await openApp(backend, { userAgent: 'linux' });
  try {
    await page.evaluate(asIfStudying, {});
    await page.evaluate(() => showHotkeys([18, 0]));
    await page.evaluate(showSettings);
    const from = await callCount(backend);
    await beginCapture(page);
    assert.equal(await page.evaluate(rebindLabel), 'Press one key… Esc cancels');
    await page.keyboard.press('Escape');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('rebindButton').textContent, rebinding]), ['Alt Change keys', false]);

    await beginCapture(page);
    await page.keyboard.press('KeyA');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('toast').textContent, rebinding]), ['Choose Alt, Ctrl, Shift, or an F key.', true]);
    await page.keyboard.press('F7');
    await waitUntil(async () => (await holdCalls(backend, from)).filter((c) => c.name === 'set_hotkey_capture').length === 4, 'the end of the capture');
    assert.deepEqual((await holdCalls(backend, from)).map((c) => [c.name, c.args]), [
      ['set_hotkey_capture', { capture: true }], ['set_hotkey_capture', { capture: false }],
      ['set_hotkey_capture', { capture: true }], ['rebind_hotkey', { firstVk: 118, secondVk: 0 }], ['set_hotkey_capture', { capture: false }],
    ]);
    // Without a runtime the back end refuses the key: its refusal is shown and the old key stays.
    const refusal = await page.evaluate(() => invoke('rebind_hotkey', { firstVk: 118, secondVk: 0 }).catch(errorText));
    assert.deepEqual(await page.evaluate(() => [document.getElementById('toast').textContent, rebinding, document.getElementById('talkHint').textContent]),
      [refusal, false, 'or hold Alt']);
  } finally {
    await close();
  }
});

// Each case: the desktop, the pause shortcut, the key pressed, and the toast or the code taken.
const captureCases = [
  { name: 'F5 is taken while the pause shortcut is Space', agent: 'linux', pause: null, key: 'F5', vk: 116 },
  { name: 'F5 is refused while it pauses', agent: 'linux', pause: '["F5"]', key: 'F5', toast: 'That key is already assigned to pause.' },
  { name: 'Shift is taken on Linux', agent: 'linux', pause: null, key: 'Shift', vk: 16 },
  { name: 'Space is refused on a Windows desktop', agent: 'windows', pause: null, key: 'Space', toast: 'Choose Alt, Ctrl, Shift, or an F key.' },
  { name: 'a letter is taken on a Mac', agent: 'mac', pause: null, key: 'KeyQ', vk: 81 },
  { name: 'Option is refused on a Mac', agent: 'mac', pause: null, key: 'Alt', toast: 'Choose one letter, number, or F key for hold to ask.' },
];

for (const c of captureCases) {
  test(`capturing a hold key: ${c.name}`, async () => {
    const { page, close } = await openApp(backend, { userAgent: c.agent });
    try {
      await page.evaluate(asIfStudying, {});
      await page.evaluate((pause) => {
        if (pause) localStorage.setItem('quillstead.pause-hotkey', pause);
        applySyncedPreferences();
      }, c.pause);
      await page.evaluate(showSettings);
      const from = await callCount(backend);
      await beginCapture(page);
      // The capture judges the press. (On a Mac or Windows desktop the release of the old hold key
      // would be reported to the back end, and its refusal toasted, without a runtime.)
      await page.keyboard.down(c.key);
      if (c.vk) {
        await waitUntil(async () => (await holdCalls(backend, from)).some((call) => call.name === 'rebind_hotkey'), 'rebind_hotkey');
        assert.deepEqual((await holdCalls(backend, from)).find((call) => call.name === 'rebind_hotkey').args, { firstVk: c.vk, secondVk: 0 });
      } else {
        assert.deepEqual(await page.evaluate(() => [document.getElementById('toast').textContent, rebinding]), [c.toast, true]);
        assert.equal((await holdCalls(backend, from)).some((call) => call.name === 'rebind_hotkey'), false);
      }
    } finally {
      await close();
    }
  });
}
