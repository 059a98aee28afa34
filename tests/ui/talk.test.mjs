// Hold-to-talk on the page: the pointer path with its ordering of press and release, the key path
// on Linux, on a Windows desktop and in the window of an X11 desktop, and the loss of focus. Without
// a runtime the back end refuses hold_down and its kin. Changing the hold key is
// talk-hold-key.test.mjs's; turns through a running runtime talk-runtime.test.mjs's.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBackend } from './support/harness.mjs';
import { openApp, waitUntil } from './support/app.mjs';
import { asIfStudying, callCount } from './support/study.mjs';
import { holdCalls, waitForHoldCalls } from './support/talk.mjs';

let backend;

// The talk control and the hold key as the page handles them, around a runtime the tests only
// pretend: this back end starts none, but it logs every call with its moments, so the order and
// arguments of the calls show.
before(async () => {
  backend = await startBackend({ runtime: false });
});

after(async () => {
  await backend?.stop();
});

const look = () => {
  const talk = document.getElementById('talkButton');
  return talk.classList.contains('listening') ? 'listening' : talk.classList.contains('thinking') ? 'thinking' : 'idle';
};

// The page hears hold_down's answer only once the test lets it through: the back end answers and logs
// the call at once, the answer waits in the page, so the press is still unanswered however long the
// test takes. `order()` gives the answer let through and each hold_up the page sends, as they came.
// The page's own fetch holds it: an intercepted request now and then went past the browser's routes.
async function holdPressAnswer(page) {
  await page.evaluate(() => {
    const send = window.fetch.bind(window);
    let letThrough;
    const through = new Promise((resolve) => { letThrough = resolve; });
    window.holdOrder = [];
    window.letHoldDownThrough = letThrough;
    window.fetch = async (url, options) => {
      const command = String(url).split('/invoke/')[1];
      if (command === 'hold_up') window.holdOrder.push('hold_up');
      if (command !== 'hold_down') return send(url, options);
      const response = await send(url, options);
      await through;
      window.holdOrder.push('hold_down answered');
      return response;
    };
  });
  return {
    order: () => page.evaluate(() => window.holdOrder),
    answer: () => page.evaluate(() => window.letHoldDownThrough()),
  };
}

// Every hold call since `from` has been answered and the page's hold has come to rest: anything the
// page sent late would follow one of those answers.
async function holdsSettled(page, from) {
  await waitUntil(async () => (await holdCalls(backend, from)).every((call) => call.answered > 0), 'the answers of the hold calls');
  await page.waitForFunction(() => !pressed && !holdReleasing && holdStartPromise === null && !fallbackKeyHeld && fallbackStart === null);
}

// ---- The pointer -----------------------------------------------------------------------------

test('a press and release faster than hold_down answers sends hold_up only after hold_down has answered', async () => {
  const { page, close } = await openApp(backend);
  try {
    await page.evaluate(asIfStudying, {});
    const from = await callCount(backend);
    const press = await holdPressAnswer(page);
    const box = await page.locator('#talkButton').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    const pressedLook = await page.evaluate(look);
    await page.mouse.up();
    const releasedLook = await page.evaluate(look);
    assert.deepEqual([pressedLook, releasedLook], ['listening', 'thinking']);
    await press.answer();
    await waitForHoldCalls(backend, from, 2, 'hold_up');
    const [down, up] = await holdCalls(backend, from);
    assert.deepEqual([down.name, up.name], ['hold_down', 'hold_up']);
    assert.deepEqual(await press.order(), ['hold_down answered', 'hold_up']);
  } finally {
    await close();
  }
});

test('a second pointer during a hold is ignored, and its release ends nothing', async () => {
  const { page, close } = await openApp(backend);
  try {
    await page.evaluate(asIfStudying, {});
    const from = await callCount(backend);
    const press = await holdPressAnswer(page);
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
    await waitForHoldCalls(backend, from, 1, 'hold_down');
    assert.deepEqual((await holdCalls(backend, from)).map((c) => c.name), ['hold_down']);
    await page.mouse.up();
    await press.answer();
    await waitForHoldCalls(backend, from, 2, 'hold_up');
    assert.deepEqual((await holdCalls(backend, from)).map((c) => c.name), ['hold_down', 'hold_up']);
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
    assert.deepEqual(await holdCalls(backend, from), []);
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
      // The press's answer comes once the learner is done, so the hold is still on when the key comes up.
      const press = await holdPressAnswer(page);
      await c.act(page);
      await press.answer();
      await waitForHoldCalls(backend, from, c.calls.length, c.calls.map(([n]) => n).join(', '));
      await holdsSettled(page, from);
      const calls = await holdCalls(backend, from);
      assert.deepEqual(calls.map((call) => [call.name, call.args]), c.calls);
      if (calls[0]?.name === 'hold_down') assert.deepEqual(await press.order(), ['hold_down answered', 'hold_up'], 'hold_up waits for hold_down');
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
    assert.deepEqual(await holdCalls(backend, from), []);
    assert.equal(await page.evaluate(() => window.altPrevented.some(Boolean)), false);
  } finally {
    await close();
  }
});
