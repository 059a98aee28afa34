// The browser-test harness: each test file starts its own back end (the test build of the program
// under its own Xvfb, with its own data, configuration and runtime folders, its study runtime in the
// test configuration talking to a loopback chat-completions stand-in) and drives headless Chromium
// against the back end's loopback transport. The bridge goes in through an init script, so it
// exists before any script of the page runs. The program's own window stays blank unless a test
// asks for it, so that the test's page is the only one driving the back end.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { chromium, chromiumFlags, vendorModule } from './browser.mjs';
import { startChatStandIn } from './chat.mjs';
import { writeEmptyManifest } from './models.mjs';
import { startUpdateHost } from './updates.mjs';

const program = process.env.BRINDLEMOOR_UI_TEST_APP;
if (!program) throw new Error('BRINDLEMOOR_UI_TEST_APP must be set (ctest sets it)');
export const viewport = { width: 1080, height: 760 };
// The page's clock in every test: a fixed instant, so dates and timers draw the same each run.
export const fixedTime = new Date('2026-03-02T09:30:00Z');

// Why the window tests cannot run here, or false where an X server starts (always in CI).
export async function noDisplayReason() {
  try {
    const probe = await startXvfb();
    probe.stop();
    return false;
  } catch (err) {
    return `no X server can start here: ${err.message}`;
  }
}

// The screen holds the program's window at the largest size the window tests give it, 1400 x 900:
// the pointer cannot reach past the screen's edge, so a press on a control there would land
// elsewhere. With no window manager the keys go to the window under the pointer, which starts in
// the screen's middle: inside the window at its smallest, 820 x 620, too.
export async function startXvfb() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '1400x900x24', '-noreset'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    xvfb.on('exit', (code) => reject(new Error(`Xvfb ended with ${code} before giving a display`)));
    xvfb.on('error', reject);
  });
  return { display, stop: () => xvfb.kill('SIGTERM') };
}

// Starts the back end. `env` adds environment variables for the program; `home` reuses the folders
// of an earlier back end (stopped with keepHome), as a restart of the program would; `blankWindow`
// false lets the program's window load the front end. `hosted` is a hosted backend stand-in
// (support/hosted.mjs) the program and its page use in place of the build's; `updates` an update
// host stand-in (support/updates.mjs; by default one that offers nothing); `modelManifest` the file
// of a test model manifest (by default one without assets, so the voice setup has nothing to do);
// `keyring` runs the program with a private session bus and keyring of its own, kept in its data
// folder, instead of none; `runtime` false makes every start_runtime fail as in a build without a
// study runtime, for tests of the page around a runtime it only pretends; `voiceRuntimeStub` false
// leaves out the empty voice runtime below, for tests that install the real one.
export async function startBackend({
  env = {}, home: earlierHome, blankWindow = true, hosted = null, updates = null, modelManifest = null, keyring = false,
  runtime = true, voiceRuntimeStub = true,
} = {}) {
  const home = earlierHome || fs.mkdtempSync(path.join(os.tmpdir(), 'brindlemoor-ui-'));
  const folders = {};
  for (const name of ['runtime', 'data', 'config', 'cache']) {
    folders[name] = path.join(home, name);
    fs.mkdirSync(folders[name], { recursive: true, mode: 0o700 });
  }
  // Where the program keeps its library and files (the application identifier under XDG_DATA_HOME).
  folders.app = path.join(folders.data, 'com.quillstead.app');
  // start_runtime looks for the voice runtime before it starts the study runtime, also in the working
  // folder; the test runtime speaks with a stand-in voice and never loads it, so an empty file serves.
  if (voiceRuntimeStub) {
    const voiceRuntime = path.join(home, 'models', 'onnxruntime-1.24.4', 'runtimes', 'linux-x64', 'native');
    fs.mkdirSync(voiceRuntime, { recursive: true });
    fs.writeFileSync(path.join(voiceRuntime, 'libonnxruntime.so'), '');
  }
  const xvfb = await startXvfb();
  const chat = await startChatStandIn();
  const ownUpdates = updates ? null : await startUpdateHost(path.join(home, 'update-host'));
  const updateHost = updates || ownUpdates;
  const infoFile = path.join(home, 'loopback.json');
  fs.rmSync(infoFile, { force: true });
  const stderr = [];
  const args = [`--test-loopback-info=${infoFile}`];
  // The keyring daemon is unlocked with a throwaway password inside a session bus of its own.
  const command = keyring ? ['dbus-run-session', ['--', 'sh', '-c',
    'eval "$(printf throwaway | gnome-keyring-daemon --unlock --components=secrets)"; export GNOME_KEYRING_CONTROL; exec "$@"',
    'sh', program, ...args]] : [program, args];
  const baseEnv = { ...process.env };
  delete baseEnv.DBUS_SESSION_BUS_ADDRESS;
  delete baseEnv.GNOME_KEYRING_CONTROL;
  const child = spawn(command[0], command[1], {
    cwd: home,
    env: {
      ...baseEnv,
      DISPLAY: xvfb.display,
      HOME: home,
      XDG_RUNTIME_DIR: folders.runtime,
      XDG_DATA_HOME: folders.data,
      XDG_CONFIG_HOME: folders.config,
      XDG_CACHE_HOME: folders.cache,
      NO_AT_BRIDGE: '1',
      // No session bus (unless a private one is asked for): the key store never reaches a keyring
      // of the user's.
      ...(keyring ? {} : { DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(home, 'no-bus')}` }),
      MESA_SHADER_CACHE_DISABLE: 'true',
      // API-key mode without an account: a key for the loopback stand-in, which checks none.
      OPENAI_API_KEY: 'test-key',
      BRINDLEMOOR_TEST_RUNTIME: runtime ? '1' : '0',
      BRINDLEMOOR_TEST_CHAT_URL: chat.url,
      // The web figure search asks a closed local port unless a test gives it a stand-in.
      BRINDLEMOOR_TEST_FIGURE_COMMONS: 'http://127.0.0.1:1',
      BRINDLEMOOR_TEST_FIGURE_OPENVERSE: 'http://127.0.0.1:1',
      ...(blankWindow ? { BRINDLEMOOR_TEST_BLANK_WINDOW: '1' } : {}),
      // Updates come from the loopback host and install into the home, never over the program.
      BRINDLEMOOR_TEST_UPDATE_ENDPOINT: updateHost.endpoint,
      BRINDLEMOOR_TEST_UPDATE_PUBKEY: updateHost.pubkey,
      BRINDLEMOOR_TEST_UPDATE_INSTALL_PATH: path.join(home, 'installed-program'),
      BRINDLEMOOR_TEST_MODEL_MANIFEST: modelManifest || writeEmptyManifest(path.join(home, 'no-models.json')),
      ...(hosted ? { BRINDLEMOOR_TEST_HOSTED_BACKEND_ORIGIN: hosted.origin, BRINDLEMOOR_TEST_HOSTED_BACKEND_ANON_KEY: hosted.anonKey } : {}),
      // A stand-in served over TLS is trusted through its test CA and reached by its test host name.
      ...(hosted?.tls ? { BRINDLEMOOR_TEST_STORAGE_CA_FILE: hosted.tls.caFile, BRINDLEMOOR_TEST_STORAGE_RESOLVE: hosted.tls.resolve } : {}),
      ...env,
    },
    stdio: ['ignore', 'ignore', 'pipe'],
    // Its own process group, so that stopping it also ends the web view's helper processes.
    detached: true,
  });
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => stderr.push(chunk));
  let exited = null;
  const exit = new Promise((resolve) => child.on('exit', (code, signal) => {
    exited = { code, signal };
    resolve(exited);
  }));

  const signalGroup = (signal) => {
    try {
      process.kill(-child.pid, signal);
    } catch (err) {
      // the group has ended
    }
  };
  const stop = async ({ keepHome = false } = {}) => {
    if (!exited) {
      signalGroup('SIGTERM');
      for (let i = 0; i < 100 && !exited; ++i) await sleep(50);
    }
    // What is left of the group (the program after a stuck exit, or helpers outliving it) goes too.
    signalGroup('SIGKILL');
    xvfb.stop();
    await chat.close();
    await ownUpdates?.close();
    // The web view's helper processes may still be writing their caches as they end.
    if (!keepHome) fs.rmSync(home, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  };

  for (let waited = 0; !fs.existsSync(infoFile); waited += 50) {
    if (exited || waited > 60000) {
      await stop();
      throw new Error(`the back end did not start (${JSON.stringify(exited)}):\n${stderr.join('')}`);
    }
    await sleep(50);
  }
  const { port, token, init_script: initScript } = JSON.parse(fs.readFileSync(infoFile, 'utf8'));
  const baseURL = `http://127.0.0.1:${port}`;
  const headers = { 'X-Brindlemoor-Token': token };

  // The test controls of the program's test build (app/testing/test_main.cpp).
  const control = async (name, body = {}) => {
    const res = await fetch(`${baseURL}/invoke/${encodeURIComponent(`test:${name}`)}`, {
      method: 'POST',
      headers: { ...headers, 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`test control ${name}: ${res.status} ${text}`);
    return JSON.parse(text);
  };

  return {
    baseURL, token, headers, initScript, home, folders, display: xvfb.display, chat, updates: updateHost, hosted, control, pid: child.pid,
    stderr: () => stderr.join(''), exit, stop,
  };
}

// Runs every closer in order, even when one throws (then the first error is thrown after all have
// run): a back end or stand-in left open by a failing test keeps the file's process alive.
export async function closeEach(...closers) {
  let failed = null;
  for (const close of closers) {
    try {
      await close?.();
    } catch (err) {
      failed ??= err;
    }
  }
  if (failed) throw failed;
}

// Under the test runner, one browser serves every page of a test file, each page in a context of its
// own: launching a browser for each page cost more than many tests themselves. It closes once the
// file's tests are done. Elsewhere (the benchmark) each page has a browser of its own.
const sharedBrowsers = new Map();
const testRunner = Boolean(process.env.NODE_TEST_CONTEXT);
if (testRunner) {
  const { after } = await import('node:test');
  // Each browser closes whatever became of the others: one left open (or still launching) keeps the
  // file's process alive after its last test.
  after(async () => {
    for (const launched of sharedBrowsers.values()) await launched.then((browser) => browser.close()).catch(() => {});
    sharedBrowsers.clear();
  });
}

async function browserFor(args) {
  const launch = () => chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
  if (!testRunner) return { browser: await launch(), owned: true };
  const key = args.join('\n');
  let launched = sharedBrowsers.get(key);
  if (!launched || !(await launched.catch(() => null))?.isConnected()) {
    launched = launch();
    sharedBrowsers.set(key, launched);
  }
  return { browser: await launched, owned: false };
}

// User-agent texts of the desktops the page tells apart (it reads "Windows" and "Macintosh").
export const userAgents = {
  linux: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Brindlemoor',
  windows: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Brindlemoor',
  mac: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4) AppleWebKit/605.1.15 (KHTML, like Gecko) Brindlemoor',
};

// A browser page on the back end, its bridge in place before the page's own scripts. The context
// is fixed (size, reduced motion, en-GB, UTC); `userAgent` (a text, or a key of `userAgents`)
// makes the page believe it runs on another desktop. `beforeBridge` scripts run before the bridge's,
// for a test that stands between the page and the transport.
export async function openPage(backend, { userAgent, beforeBridge = [] } = {}) {
  // A hosted backend stand-in served over TLS is reached by its test host and trusted by its key.
  const args = [...chromiumFlags, ...(backend.hosted?.tls?.chromiumArgs || [])];
  const { browser, owned } = await browserFor(args);
  const context = await browser.newContext({
    viewport,
    deviceScaleFactor: 1,
    extraHTTPHeaders: backend.headers,
    reducedMotion: 'reduce',
    locale: 'en-GB',
    timezoneId: 'UTC',
    ...(userAgent ? { userAgent: userAgents[userAgent] || userAgent } : {}),
  });
  // Waits end on what they wait for; their time limit is only the verdict that it never came, and
  // leaves room for a machine busy with other tests.
  context.setDefaultTimeout(60000);
  for (const content of beforeBridge) await context.addInitScript({ content });
  await context.addInitScript({ content: backend.initScript });
  const page = await context.newPage();
  await page.clock.install({ time: fixedTime });
  pauseBeforeSteps(page);
  const violations = [];
  page.on('console', (message) => {
    if (message.type() === 'error' && /Content Security Policy/.test(message.text())) violations.push(message.text());
  });
  return { browser, context, page, violations, close: () => (owned ? browser.close() : context.close()) };
}

// Pauses the page's clock a moment after its present time: the clock refuses to be paused at a time it
// has already passed, and real time runs on between reading the time and pausing.
async function pauseNearNow(page, pauseAt) {
  for (let margin = 20; ; margin *= 2) {
    try {
      await pauseAt(await page.evaluate((ms) => Date.now() + ms, margin));
      return;
    } catch (err) {
      if (margin > 5000 || !/fast-forward to the past/.test(String(err))) throw err;
    }
  }
}

// The page's clock runs in real time until a test first steps it; from then on it is paused, so the
// steps alone move it and the time a busy machine takes between two steps never shows. A test that
// needs the page's own timers in real time again says so with page.clock.resume().
function pauseBeforeSteps(page) {
  const { clock } = page;
  const pauseAt = clock.pauseAt.bind(clock);
  const resume = clock.resume.bind(clock);
  let paused = false;
  for (const step of ['runFor', 'fastForward']) {
    const original = clock[step].bind(clock);
    clock[step] = async (...args) => {
      if (!paused) await pauseNearNow(page, pauseAt);
      paused = true;
      return original(...args);
    };
  }
  // A test that pauses "a moment from now" may find that moment passed on a busy machine: it is
  // paused at the nearest moment still to come instead.
  clock.pauseAt = async (time) => {
    try {
      await pauseAt(time);
    } catch (err) {
      if (!/fast-forward to the past/.test(String(err))) throw err;
      await pauseNearNow(page, pauseAt);
    }
    paused = true;
  };
  clock.resume = async () => {
    paused = false;
    return resume();
  };
}

// A browser page on the back end's front end once its bridge is ready, the start-up not waited for.
export async function openBridgePage(backend, options) {
  const opened = await openPage(backend, options);
  await opened.page.goto(`${backend.baseURL}/`);
  await opened.page.evaluate(() => window.__BRINDLEMOOR_IPC__.ready);
  return opened;
}

// Runs an invoke in the page and settles it into { value } or { error }.
export const settleInvoke = (page, key, args) => page.evaluate(([k, a]) => window.__BRINDLEMOOR__.core.invoke(k, a)
  .then((value) => ({ value }), (error) => ({ error: String(error) })), [key, args]);

// Compares a screenshot of the page with tests/ui/baselines/NAME.png. With
// BRINDLEMOOR_UPDATE_BASELINES=1 a missing or different baseline is written instead. `mask` lists
// selectors of parts whose text depends on timing (painted over in the screenshot); `clip`, a
// selector, keeps only the part of the window that element covers.
export async function expectScreenshot(page, name, { threshold = 0.1, maxDiffPixels = 0, mask = [], clip = null } = {}) {
  const { default: pixelmatch } = await vendorModule('pixelmatch-7.2.0', 'index.js');
  const pngjs = await vendorModule('pngjs-7.0.0', 'lib/png.js');
  const PNG = pngjs.PNG || pngjs.default.PNG;
  const region = clip ? await page.locator(clip).evaluate((node) => {
    const r = node.getBoundingClientRect();
    const left = Math.max(0, Math.floor(r.left));
    const top = Math.max(0, Math.floor(r.top));
    return { x: left, y: top, width: Math.min(innerWidth, Math.ceil(r.right)) - left, height: Math.min(innerHeight, Math.ceil(r.bottom)) - top };
  }) : undefined;
  const actual = await page.screenshot({
    animations: 'disabled', caret: 'hide', fullPage: false, mask: mask.map((selector) => page.locator(selector)), clip: region,
  });
  const baseline = path.join(path.dirname(new URL(import.meta.url).pathname), '..', 'baselines', `${name}.png`);
  const update = process.env.BRINDLEMOOR_UPDATE_BASELINES === '1';
  if (!fs.existsSync(baseline)) {
    if (!update) throw new Error(`no baseline ${baseline}; run with BRINDLEMOOR_UPDATE_BASELINES=1 to write it`);
    fs.writeFileSync(baseline, actual);
    return;
  }
  const want = PNG.sync.read(fs.readFileSync(baseline));
  const got = PNG.sync.read(actual);
  if (want.width !== got.width || want.height !== got.height) {
    if (update) return fs.writeFileSync(baseline, actual);
    throw new Error(`${name}: ${got.width}x${got.height}, baseline ${want.width}x${want.height}`);
  }
  const diff = new PNG({ width: got.width, height: got.height });
  const different = pixelmatch(want.data, got.data, diff.data, got.width, got.height, { threshold });
  if (different > maxDiffPixels) {
    if (update) return fs.writeFileSync(baseline, actual);
    const out = path.join(os.tmpdir(), `${name}-diff-${process.pid}.png`);
    fs.writeFileSync(out, PNG.sync.write(diff));
    throw new Error(`${name}: ${different} pixels differ from the baseline; difference in ${out}`);
  }
}
