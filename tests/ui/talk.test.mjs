// Hold-to-talk on the page: the pointer path with its ordering of press and release, the key path
// on Linux and on a Windows desktop, the loss of focus, and changing the hold key. Without a
// runtime the back end refuses hold_down and its kin, but it logs every call with its moments, so
// the order and arguments of the calls show now; what the controls look like once the runtime
// answers waits for it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBackend } from './support/harness.mjs';
import { openApp, waitsForAnswers, waitUntil, withLiveApp } from './support/app.mjs';
import { voiceEnv } from './support/e2e.mjs';
import { asIfStudying, callsSince, callCount, writeThreePageBook, scriptThreePageBook } from './support/study.mjs';

let backend;

// The talk control and the hold key as the page handles them, around a runtime the tests only
// pretend: this back end starts none. The turns through a running runtime have back ends of their own.
before(async () => {
  backend = await startBackend({ runtime: false });
});

after(async () => {
  await backend?.stop();
});

const hold = ['hold_down', 'hold_up', 'platform_hotkey_event', 'quiz_hold', 'set_hotkey_capture', 'rebind_hotkey'];
const holdCalls = async (from) => (await callsSince(backend, from)).filter((c) => hold.includes(c.name));
const waitForCalls = (from, n, what) => waitUntil(async () => (await holdCalls(from)).length >= n, what);
const look = () => {
  const talk = document.getElementById('talkButton');
  return talk.classList.contains('listening') ? 'listening' : talk.classList.contains('thinking') ? 'thinking' : 'idle';
};

// ---- The pointer -----------------------------------------------------------------------------

test('a press and release faster than hold_down answers sends hold_up only after hold_down has answered', async () => {
  const { page, close } = await openApp(backend);
  try {
    await page.evaluate(asIfStudying, {});
    const from = await callCount(backend);
    await backend.control('delay_reply', { command: 'hold_down', ms: 500 });
    const box = await page.locator('#talkButton').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    const pressedLook = await page.evaluate(look);
    await page.mouse.up();
    const releasedLook = await page.evaluate(look);
    assert.deepEqual([pressedLook, releasedLook], ['listening', 'thinking']);
    await waitForCalls(from, 2, 'hold_up');
    const [down, up] = await holdCalls(from);
    assert.deepEqual([down.name, up.name], ['hold_down', 'hold_up']);
    assert.ok(down.answered < up.called, `hold_down answered at ${down.answered}, hold_up called at ${up.called}`);
  } finally {
    await close();
  }
});

test('a second pointer during a hold is ignored, and its release ends nothing', async () => {
  const { page, close } = await openApp(backend);
  try {
    await page.evaluate(asIfStudying, {});
    const from = await callCount(backend);
    await backend.control('delay_reply', { command: 'hold_down', ms: 5000 });
    const box = await page.locator('#talkButton').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    const second = await page.evaluate(() => {
      const talk = document.getElementById('talkButton');
      const options = { pointerId: 2, pointerType: 'touch', isPrimary: false, button: 0, bubbles: true, cancelable: true, composed: true };
      talk.dispatchEvent(new PointerEvent('pointerdown', options));
      talk.dispatchEvent(new PointerEvent('pointerup', options));
      return { look: (() => {
        const t = document.getElementById('talkButton');
        return t.classList.contains('listening') ? 'listening' : 'other';
      })(), pressed };
    });
    assert.deepEqual(second, { look: 'listening', pressed: true });
    // The press's call may still be on its way to the back end's log.
    await waitForCalls(from, 1, 'hold_down');
    assert.deepEqual((await holdCalls(from)).map((c) => c.name), ['hold_down']);
    await page.mouse.up();
    await waitForCalls(from, 2, 'hold_up');
    assert.deepEqual((await holdCalls(from)).map((c) => c.name), ['hold_down', 'hold_up']);
  } finally {
    await close();
  }
});

test('a press while no question may be asked says to wait and calls nothing', async () => {
  const { page, close } = await openApp(backend);
  try {
    await page.evaluate(asIfStudying, { state: 'Generating' });
    const from = await callCount(backend);
    await page.evaluate(() => {
      // The state keeps the button disabled; a press from the mini player's microphone takes the same path.
      holdStart({ button: 0, pointerId: 1 });
    });
    assert.equal(await page.evaluate(() => document.getElementById('toast').textContent), 'Wait for the study to be ready before asking a question.');
    assert.deepEqual(await holdCalls(from), []);
  } finally {
    await close();
  }
});

// ---- The key ---------------------------------------------------------------------------------

// Each case: the desktop, what the learner does, and the hold calls that follow (name and
// arguments, in order).
const keyCases = [
  {
    name: 'Alt held and let go on Linux is a hold of its own',
    agent: 'linux',
    act: async (page) => {
      await page.keyboard.down('Alt');
      await page.keyboard.up('Alt');
    },
    calls: [['hold_down', {}], ['hold_up', {}]],
  },
  {
    name: 'Alt held and let go on a Windows desktop is reported to the shared hold',
    agent: 'windows',
    act: async (page) => {
      await page.keyboard.down('Alt');
      await page.keyboard.up('Alt');
    },
    calls: [['platform_hotkey_event', { pressed: true }], ['platform_hotkey_event', { pressed: false }]],
  },
  {
    name: 'Alt held and let go in the window of an X11 desktop is reported to the shared hold',
    agent: 'linux',
    // What the program's window puts into its page on an X11 desktop.
    init: "Object.defineProperty(window, '__BRINDLEMOOR_X11__', { value: true })",
    act: async (page) => {
      await page.keyboard.down('Alt');
      await page.keyboard.up('Alt');
    },
    calls: [['platform_hotkey_event', { pressed: true }], ['platform_hotkey_event', { pressed: false }]],
  },
  {
    name: 'on Linux the window losing focus releases the held key',
    agent: 'linux',
    act: async (page) => {
      await page.keyboard.down('Alt');
      await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    },
    calls: [['hold_down', {}], ['hold_up', {}]],
  },
  {
    name: 'on a Windows desktop the window losing focus releases the held key',
    agent: 'windows',
    act: async (page) => {
      await page.keyboard.down('Alt');
      await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    },
    calls: [['platform_hotkey_event', { pressed: true }], ['platform_hotkey_event', { pressed: false }]],
  },
  {
    name: 'a release whose press the native hook took is still reported on a Windows desktop',
    agent: 'windows',
    act: async (page) => {
      await page.keyboard.up('Alt');
    },
    calls: [['platform_hotkey_event', { pressed: false }]],
  },
  {
    name: 'held repeats make no second hold',
    agent: 'linux',
    act: async (page) => {
      await page.keyboard.down('Alt');
      await page.keyboard.down('Alt');
      await page.keyboard.down('Alt');
      await page.keyboard.up('Alt');
    },
    calls: [['hold_down', {}], ['hold_up', {}]],
  },
];

for (const c of keyCases) {
  test(`the key: ${c.name}`, async () => {
    const { page, close } = await openApp(backend, { userAgent: c.agent, init: c.init });
    try {
      await page.evaluate(asIfStudying, {});
      const from = await callCount(backend);
      // The release waits for the press's answer, so the hold is still on when the key comes up.
      await backend.control('delay_reply', { command: 'hold_down', ms: 300 });
      await c.act(page);
      await waitForCalls(from, c.calls.length, c.calls.map(([n]) => n).join(', '));
      // Anything sent late would follow the answer of the last call.
      await page.waitForTimeout(200);
      const calls = await holdCalls(from);
      assert.deepEqual(calls.map((call) => [call.name, call.args]), c.calls);
      if (calls[0]?.name === 'hold_down') assert.ok(calls[0].answered < calls[1].called, 'hold_up waits for hold_down');
      if (c.agent === 'linux') assert.equal(await page.evaluate(() => fallbackKeyHeld), false);
    } finally {
      await close();
    }
  });
}

test('the hold key keeps its ordinary meaning in a text field and while no question may be asked', async () => {
  const { page, close } = await openApp(backend, { userAgent: 'linux' });
  try {
    await page.evaluate(asIfStudying, {});
    const from = await callCount(backend);
    const typed = await page.evaluate(() => {
      const input = document.createElement('input');
      input.id = 'probeField';
      document.body.append(input);
      input.focus();
      window.altPrevented = [];
      window.addEventListener('keydown', (e) => window.altPrevented.push(e.defaultPrevented));
      return document.activeElement === input;
    });
    assert.equal(typed, true);
    await page.keyboard.down('Alt');
    await page.keyboard.up('Alt');
    await page.keyboard.type('Alt');
    assert.equal(await page.evaluate(() => document.getElementById('probeField').value), 'Alt');
    // Outside the field, with the study still preparing.
    await page.evaluate(() => {
      document.getElementById('probeField').blur();
      showEvent({ State: 'Generating' });
    });
    await page.keyboard.down('Alt');
    await page.keyboard.up('Alt');
    assert.deepEqual(await holdCalls(from), []);
    assert.equal(await page.evaluate(() => window.altPrevented.some(Boolean)), false);
  } finally {
    await close();
  }
});

// ---- Changing the hold key -------------------------------------------------------------------

const rebindLabel = () => document.getElementById('rebindButton').textContent;
// Without a runtime the back end refuses the capture; its refusal is toasted once answered, so the
// test waits for that answer before it looks at a toast of its own.
const captureAnswered = (from, n) =>
  waitUntil(async () => (await holdCalls(from)).filter((c) => c.name === 'set_hotkey_capture' && c.answered > 0).length >= n, 'the capture');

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
    await page.click('#rebindButton');
    assert.equal(await page.evaluate(rebindLabel), 'Press one key… Esc cancels');
    await page.keyboard.press('Escape');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('rebindButton').textContent, rebinding]), ['Alt Change keys', false]);

    // The page shows the capture's refusal a moment after the back end logs its answer: wait for it,
    // so that it cannot land on top of the letter's toast.
    await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
    await page.click('#rebindButton');
    await captureAnswered(from, 3);
    await waitUntil(() => page.evaluate(() => document.getElementById('toast').textContent !== ''), 'the capture\'s refusal');
    await page.keyboard.press('KeyA');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('toast').textContent, rebinding]), ['Choose Alt, Ctrl, Shift, or an F key.', true]);
    await page.keyboard.press('F7');
    await waitUntil(async () => (await holdCalls(from)).filter((c) => c.name === 'set_hotkey_capture').length === 4, 'the end of the capture');
    assert.deepEqual((await holdCalls(from)).map((c) => [c.name, c.args]), [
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
      await page.click('#rebindButton');
      await captureAnswered(from, 1);
      // The capture judges the press. (On a Mac or Windows desktop the release of the old hold key
      // would be reported to the back end, and its refusal toasted, without a runtime.)
      await page.keyboard.down(c.key);
      if (c.vk) {
        await waitUntil(async () => (await holdCalls(from)).some((call) => call.name === 'rebind_hotkey'), 'rebind_hotkey');
        assert.deepEqual((await holdCalls(from)).find((call) => call.name === 'rebind_hotkey').args, { firstVk: c.vk, secondVk: 0 });
      } else {
        assert.deepEqual(await page.evaluate(() => [document.getElementById('toast').textContent, rebinding]), [c.toast, true]);
        assert.equal((await holdCalls(from)).some((call) => call.name === 'rebind_hotkey'), false);
      }
    } finally {
      await close();
    }
  });
}

// ---- With the running study runtime ------------------------------------------------------------

// Imports the three-page book, starts it in "Simple explanations" and waits for narration.
async function narrateThreePageBook(page, backend) {
  scriptThreePageBook(backend.chat);
  await page.waitForFunction(() => document.getElementById('statusText').textContent === 'Ready');
  const book = await page.evaluate((path) => invoke('import_document', { path }), writeThreePageBook(backend));
  await page.evaluate(async (id) => {
    await loadRecent();
    currentBook = id;
    requestedLibraryMode = { bookId: id, mode: 'plain', pausedPrevious: false };
    await startStudy(null, null);
  }, book);
  await page.waitForFunction(() => currentState === 'Narrating', null, { timeout: 120000 });
}

test('a held talk button listens, thinks once let go, and returns to idle with the first answer', { skip: waitsForAnswers }, async () => {
  await withLiveApp(async ({ live: backend, page }) => {
    await narrateThreePageBook(page, backend);
    await backend.control('hear', { text: 'What does osmosis move?' });
    await backend.control('delay_reply', { command: 'hold_down', ms: 500 });
    // Every tick re-applies the look, so the record starts from the look at rest and keeps changes only.
    const looks = await page.evaluate(() => {
      const talk = document.getElementById('talkButton');
      const look = () => (talk.classList.contains('listening') ? 'listening' : talk.classList.contains('thinking') ? 'thinking' : 'idle');
      window.looks = [look()];
      const note = () => {
        const now = look();
        if (window.looks[window.looks.length - 1] !== now) window.looks.push(now);
      };
      new MutationObserver(note).observe(talk, { attributes: true, attributeFilter: ['class'] });
      return window.looks;
    });
    assert.deepEqual(looks, ['idle']);
    const box = await page.locator('#talkButton').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.waitForTimeout(50);
    await page.mouse.up();
    await page.waitForFunction(() => document.getElementById('answerLog').children.length > 0, null, { timeout: 60000 });
    assert.deepEqual((await page.evaluate(() => window.looks)).slice(0, 4), ['idle', 'listening', 'thinking', 'idle']);
  });
});

// Each turn asks during narration and waits for narration to come back, so the sentences are given
// a spoken length: at the stand-in voice's shortest the book is over before the first answer.
test('one physical press is one turn: the native hook and the page report the same hold, in either order', async () => {
  await withLiveApp(async ({ live: backend, page }) => {
    await narrateThreePageBook(page, backend);
    for (const order of [['hook', 'page'], ['page', 'hook']]) {
      if (order[0] === 'page') {
        // The talk key is refused for 400 ms after an answer ends, and a refused press is no turn: the
        // second turn waits until narration has moved on from the sentence it came back to.
        const before = await page.evaluate(() => ['pageNumber', 'sentenceLabel'].map((id) => document.getElementById(id).textContent).join(' '));
        await page.waitForFunction((was) => ['pageNumber', 'sentenceLabel'].map((id) => document.getElementById(id).textContent).join(' ') !== was,
          before, { timeout: 60000 });
      }
      const asked = backend.chat.requests.length;
      await backend.control('hear', { text: 'What does osmosis move?' });
      for (const side of order) {
        if (side === 'hook') await backend.control('key', { vk: 18, down: true });
        else await page.keyboard.down('Alt');
      }
      await page.waitForFunction(() => currentState === 'Listening');
      for (const side of order.reverse()) {
        if (side === 'hook') await backend.control('key', { vk: 18, down: false });
        else await page.keyboard.up('Alt');
      }
      await page.waitForFunction(() => currentState === 'Narrating', null, { timeout: 60000 });
      const questions = backend.chat.requests.slice(asked).filter((r) => JSON.stringify(r).includes('What does osmosis move?'));
      assert.equal(questions.length, 1, `${order.join(' then ')}: one turn`);
    }
  }, { userAgent: 'linux', env: voiceEnv });
});
