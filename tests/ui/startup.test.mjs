// The front end's start: the first debug line, the configuration merge, the start decision and the
// start sequence with every command it calls in order, polling one tick at a time (a paused book's
// repeated ticks dropped at rest), and the launch screen's failure texts with "Try again". Each test starts its own back end when it reads the
// command log from the program's start.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startBackend, openPage } from './support/harness.mjs';
import {
  openApp, observe, pick, commandsSince, fromStartDecision, debugLines, waitsForRuntime, waitUntil, waitForDebugLine,
} from './support/app.mjs';

// Runs `body` with a fresh back end (its environment `env`) and the front end opened on it.
async function withApp(body, { env, init } = {}) {
  const backend = await startBackend({ env });
  let app;
  try {
    app = await openApp(backend, { init });
    await body({ backend, ...app });
  } finally {
    await app?.close();
    await backend.stop();
  }
}

const launchFields = ['screen', 'launchHeading', 'launchMessage', 'retryShown', 'status'];

test('the page\'s first line on the back end\'s standard error is "app.js loaded", and the policy refuses nothing it does', async () => {
  await withApp(async ({ backend, violations }) => {
    await waitForDebugLine(backend, 'checkStartup called');
    assert.equal(debugLines(backend)[0], 'app.js loaded');
    assert.deepEqual(violations, []);
  });
});

test('configuration the page holds before config.js wins over its defaults; the version defaults to the program\'s', async () => {
  await withApp(async ({ page, backend }) => {
    const config = await page.evaluate(() => ({ ...window.QUILLSTEAD_CONFIG }));
    assert.equal(config.APP_VERSION, await page.evaluate(() => window.__BRINDLEMOOR__.app.getVersion()));
    assert.deepEqual(pick(config, ['SUPABASE_URL', 'SUPABASE_ANON_KEY', 'AUTH_REDIRECT', 'AUTH_WEB_URL', 'AUTH_EMAIL']), {
      SUPABASE_URL: '', SUPABASE_ANON_KEY: '', AUTH_REDIRECT: 'quillstead://auth-callback', AUTH_WEB_URL: '', AUTH_EMAIL: false,
    });
    const start = (await backend.control('calls', { arguments: true })).find((c) => c.name === 'start_runtime');
    assert.deepEqual(start.args, { accountId: null, accessToken: null, gatewayKey: null });
  });
  await withApp(async ({ page, backend }) => {
    const config = await page.evaluate(() => ({ ...window.QUILLSTEAD_CONFIG }));
    assert.deepEqual(pick(config, ['SUPABASE_ANON_KEY', 'APP_VERSION', 'AUTH_EMAIL', 'AUTH_REDIRECT', 'DISTRIBUTION']), {
      SUPABASE_ANON_KEY: 'anon-key', APP_VERSION: '9.9.9', AUTH_EMAIL: true, AUTH_REDIRECT: 'quillstead://auth-callback',
      DISTRIBUTION: 'store',
    });
    const start = (await backend.control('calls', { arguments: true })).find((c) => c.name === 'start_runtime');
    assert.deepEqual(start.args, { accountId: null, accessToken: null, gatewayKey: 'anon-key' });
  }, { init: 'window.QUILLSTEAD_CONFIG = { SUPABASE_ANON_KEY: "anon-key", APP_VERSION: "9.9.9", AUTH_EMAIL: true, DISTRIBUTION: "store" };' });
});

test('a cold start calls the start-up commands in order, shows the ready workspace, then polls one tick at a time', { skip: waitsForRuntime }, async () => {
  await withApp(async ({ page, backend }) => {
    await page.waitForFunction(() => document.getElementById('statusText').textContent === 'Ready');
    // The ready toast follows the library's answer, which says whether the hint to import is needed.
    await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'));
    const shown = await page.evaluate(observe);
    assert.deepEqual(pick(shown, ['screen', 'status', 'statusReady', 'toast']),
      { screen: ['workspace'], status: 'Ready', statusReady: true, toast: 'Models warmed. Import a PDF or text file to begin.' });
    // The selected voice is stored once its answer has come back, which may follow "Ready".
    await page.waitForFunction(() => Object.keys(localStorage).some((k) => k.endsWith('quillstead.cloud.voice')));
    const controls = await page.evaluate(() => ({
      groups: [...document.querySelectorAll('#voiceSelect optgroup')].map((g) => g.label),
      voice: document.getElementById('voiceSelect').value,
      hint: document.getElementById('talkHint').textContent,
      rebind: document.getElementById('rebindButton').textContent,
      storedVoice: localStorage.getItem('quillstead.cloud.voice'),
      scopedVoice: Object.keys(localStorage).filter((k) => k.endsWith(':quillstead.cloud.voice')),
      talk: document.getElementById('talkButton').disabled,
    }));
    assert.deepEqual(controls.groups, ['American English · Female', 'American English · Male', 'British English · Female',
      'British English · Male', 'Hindi · Female', 'Hindi · Male', 'French', 'Spanish']);
    assert.equal(controls.hint, 'or hold Alt');
    assert.equal(controls.rebind, 'Alt Change keys');
    // A runtime started without an account reports the legacy library, whose keys carry no scope.
    assert.equal(controls.storedVoice, controls.voice);
    assert.deepEqual(controls.scopedVoice, []);
    assert.equal(controls.talk, true);

    // One tick's answer held back 300 ms: the next tick waits for it.
    const ticks = async () => (await backend.control('calls', { arguments: true })).filter((c) => c.name === 'runtime_tick');
    const earlier = (await ticks()).length;
    await backend.control('delay_reply', { command: 'runtime_tick', ms: 300 });
    await waitUntil(async () => (await ticks()).filter((t) => t.answered > 0).length >= earlier + 3, 'the held tick and two after it');
    const all = await ticks();
    for (let i = 1; i < all.length; ++i) assert.ok(all[i].called > all[i - 1].answered, `tick ${i} began before tick ${i - 1} ended`);

    const calls = fromStartDecision(await commandsSince(backend));
    const start = calls.slice(0, calls.indexOf('runtime_tick'));
    // Once the runtime is ready the stored speed and volume are handed to it; the two answers race.
    const mixer = ['set_speed', 'set_volume'];
    assert.deepEqual(start.filter((name) => !mixer.includes(name)), ['has_saved_key', 'start_runtime',
      'legacy_library_active', 'has_saved_key', 'voices', 'selected_voice', 'selected_hotkey', 'recent_books', 'recent_history',
      'study_under_way']);
    const applied = start.slice(start.indexOf('legacy_library_active') + 1, start.indexOf('voices'));
    assert.deepEqual(applied.filter((name) => mixer.includes(name)).sort(), mixer);
    const args = (await backend.control('calls', { arguments: true })).find((c) => c.name === 'start_runtime').args;
    assert.deepEqual(args, { accountId: null, accessToken: null, gatewayKey: null });
  });
});

// A book paused and left alone: the runtime answers its paused state alone on every tick. The
// ticks are answered here as such a runtime answers them, and the page's clock moves only as the
// steps say, one poll beat (50 ms) a tick. A probe at the outermost layer notes what reaches the chain.
test('a paused book at rest: a tick that repeats the paused state alone is dropped, anything new gets a full reaction', async () => {
  await withApp(async ({ page }) => {
    await page.waitForFunction(() => document.getElementById('statusText').textContent === 'Ready');
    const paused = { State: 'Paused(Narration)' };
    let answer = [paused];
    let answered = 0;
    await page.route('**/invoke/runtime_tick', (route) => {
      answered += 1;
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) });
    });
    await page.evaluate(() => {
      window.reached = [];
      onRuntimeEvent('navigation', (event, next) => {
        window.reached.push(Object.keys(event)[0]);
        next();
      });
    });
    await page.clock.runFor(0);
    // One poll beat, its tick answered here and the poll done; answers what reached the chain. A
    // poll still waiting for the program's own answer (asked before the answers were taken over)
    // holds the beat until it ends.
    const inFlight = () => page.evaluate(() => pollInFlight);
    const beat = async () => {
      const before = answered;
      await page.evaluate(() => { window.reached = []; });
      await waitUntil(async () => {
        if (answered > before) return !(await inFlight());
        if (!(await inFlight())) await page.clock.runFor(50);
        return false;
      }, 'a tick answered');
      return page.evaluate(() => window.reached);
    };
    // Until the paused state has been reacted to and the commands that entering it sends have answered.
    for (let i = 0; ; i += 1) {
      assert.ok(i < 100, 'the paused state never came to rest');
      if ((await beat()).length === 0) break;
    }

    const steps = [
      { name: 'nothing new', answer: [paused], reached: [] },
      { name: 'a notice beside the state', answer: [{ Notice: 'Saved.' }, paused], reached: ['Notice', 'State'], toast: 'Saved.' },
      { name: 'the first tick after one that brought more', answer: [paused], reached: ['State'] },
      { name: 'at rest again', answer: [paused], reached: [] },
      { name: 'after a key press', act: () => page.keyboard.press('Shift'), answer: [paused], reached: ['State'] },
      { name: 'at rest after the key press', answer: [paused], reached: [] },
      { name: 'after another command answered', act: () => page.evaluate(() => invoke('app_channel')), answer: [paused], reached: ['State'] },
      { name: 'at rest for less than a second', answer: [paused], beats: 15, reached: [] },
      { name: 'a second after the last full reaction', answer: [paused], beats: 10, reached: ['State'] },
      { name: 'a changed state', answer: [{ State: 'Narrating' }], reached: ['State'], pause: true },
      { name: 'a state other than paused, repeated', answer: [{ State: 'Narrating' }], reached: ['State'] },
      { name: 'back to the paused state', answer: [paused], reached: ['State'], pause: false },
    ];
    for (const step of steps) {
      if (step.act) await step.act();
      answer = step.answer;
      const reached = [];
      for (let i = 0; i < (step.beats || 1); i += 1) reached.push(...await beat());
      assert.deepEqual(reached, step.reached, step.name);
      const shown = await page.evaluate(observe);
      if (step.toast) assert.equal(shown.toast, step.toast, step.name);
      if (step.pause !== undefined) assert.equal(shown.pause, step.pause, step.name);
    }
  });
});

test('a library damaged with no usable backup leaves the launch screen with the restore advice', { skip: waitsForRuntime }, async () => {
  const backend = await startBackend();
  try {
    fs.mkdirSync(backend.folders.app, { recursive: true });
    fs.writeFileSync(path.join(backend.folders.app, 'study.sqlite3'), Buffer.alloc(8192, 0x5a));
    const { page, close } = await openApp(backend);
    try {
      assert.deepEqual(pick(await page.evaluate(observe), launchFields), {
        screen: ['launchScreen'],
        launchHeading: 'Could not open your study space',
        launchMessage: 'Your library needs to be restored. Sign in and connect to the internet, then try again.',
        retryShown: true,
        status: 'Connection needs attention',
      });
    } finally {
      await close();
    }
  } finally {
    await backend.stop();
  }
});

test('a failed start shows its error on the launch screen, or the restore advice for a damaged library; "Try again" starts over', async () => {
  const failures = [
    ['The voice runtime is not installed for this computer. Complete voice setup and try again.',
      'The voice runtime is not installed for this computer. Complete voice setup and try again.'],
    ['Could not open the library: database disk image is malformed', 'Your library needs to be restored. Sign in and connect to the internet, then try again.'],
    ['Local Database Integrity check failed.', 'Your library needs to be restored. Sign in and connect to the internet, then try again.'],
    ['Import failed: THE LOCAL LIBRARY IS DAMAGED.', 'Your library needs to be restored. Sign in and connect to the internet, then try again.'],
  ];
  const backend = await startBackend();
  try {
    for (const [error] of failures) await backend.control('fail_reply', { command: 'start_runtime', error });
    const { page, close } = await openApp(backend);
    try {
      for (const [i, [error, message]] of failures.entries()) {
        if (i > 0) {
          await page.click('#launchRetry');
          await page.waitForFunction((n) => document.getElementById('launchMessage').textContent === n, message);
          await page.waitForFunction(() => !document.getElementById('launchRetry').classList.contains('hidden'));
        }
        assert.deepEqual(pick(await page.evaluate(observe), launchFields), {
          screen: ['launchScreen'],
          launchHeading: 'Could not open your study space',
          launchMessage: message,
          retryShown: true,
          status: 'Connection needs attention',
        }, error);
        assert.equal((await commandsSince(backend)).filter((name) => name === 'start_runtime').length, i + 1);
      }
    } finally {
      await close();
    }
  } finally {
    await backend.stop();
  }
});

test('a failing check for a saved key shows "Could not check your saved connection" with the error', async () => {
  const backend = await startBackend();
  try {
    await backend.control('fail_reply', { command: 'has_saved_key', error: 'The key store is locked.' });
    const { page, close } = await openApp(backend);
    try {
      assert.deepEqual(pick(await page.evaluate(observe), launchFields), {
        screen: ['launchScreen'],
        launchHeading: 'Could not check your saved connection',
        launchMessage: 'The key store is locked.',
        retryShown: true,
        status: 'Connection needs attention',
      });
      assert.deepEqual(fromStartDecision(await commandsSince(backend)), ['has_saved_key']);
      await waitForDebugLine(backend, 'checkStartup ERROR: The key store is locked.');
    } finally {
      await close();
    }
  } finally {
    await backend.stop();
  }
});

test('a start that takes over 30 s says so on the launch screen and goes on', async () => {
  const backend = await startBackend();
  try {
    await backend.control('delay_reply', { command: 'start_runtime', ms: 20000 });
    const { page, close } = await openPage(backend);
    try {
      await page.goto(`${backend.baseURL}/`);
      await waitUntil(async () => (await commandsSince(backend)).includes('start_runtime'), 'the call of start_runtime');
      assert.equal(await page.evaluate(() => document.getElementById('launchMessage').textContent),
        'Loading voice models, audio, and your study library…');
      await page.clock.fastForward(30000);
      assert.deepEqual(pick(await page.evaluate(observe), ['launchHeading', 'launchMessage', 'retryShown', 'status']), {
        launchHeading: 'Opening your study space…',
        launchMessage: 'Loading voice models, audio, and your study library… This is taking longer than expected. ' +
          'Check your connection and microphone permission; if it does not continue, quit and reopen Brindlemoor.',
        retryShown: false,
        status: 'Loading local voice models…',
      });
    } finally {
      await close();
    }
  } finally {
    await backend.stop();
  }
});
