// The first-launch voice setup on the real back end, its models folder empty and its test manifest
// pointing at a loopback model host: the lead with the download size, live progress that never shows
// 100 before the end, a damaged file and a stopped host with "Try again", and the start that follows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startBackend, openPage, expectScreenshot } from './support/harness.mjs';
import { startModelHost } from './support/models.mjs';
import { settled, commandsSince, waitUntil } from './support/app.mjs';

const assets = [
  { id: 'voice', label: 'Narrator voice', bytes: 40000 },
  { id: 'engine', label: 'Voice engine', bytes: 50000 },
  { id: 'ears', label: 'Speech recognition', bytes: 10000 },
];

// Every text the setup's progress line shows, in order, kept from the page's first paint.
const recordProgressLine = `document.addEventListener('DOMContentLoaded', () => {
  window.setupTexts = [];
  const line = document.getElementById('msStats');
  new MutationObserver(() => {
    if (window.setupTexts.at(-1) !== line.textContent) window.setupTexts.push(line.textContent);
  }).observe(line, { childList: true, characterData: true, subtree: true });
});`;

// The "models:progress" records the back end sends, held back from the page until the test lets
// them go: the answer of a command and the events come by different connections, so a failure's
// answer can come before the progress that preceded it.
const holdProgressRecords = `(() => {
  const Real = window.EventSource;
  window.holdingProgress = true;
  window.heldProgress = [];
  window.EventSource = class extends Real {
    set onmessage(handler) {
      super.onmessage = (m) => {
        if (window.holdingProgress && JSON.parse(m.data).event === 'models:progress') window.heldProgress.push(() => handler(m));
        else handler(m);
      };
    }
  };
})();`;

// A model host, a back end whose manifest points at it, and the page opened on it, `beforeBridge`
// scripts standing between the page and the transport.
async function withSetup(body, prepare = () => {}, beforeBridge = []) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlemoor-models-'));
  const host = await startModelHost(folder, assets);
  await prepare(host);
  const backend = await startBackend({ modelManifest: host.manifestFile });
  const opened = await openPage(backend, { beforeBridge });
  try {
    await opened.context.addInitScript(recordProgressLine);
    await opened.page.goto(`${backend.baseURL}/`);
    await opened.page.waitForFunction(() => !document.getElementById('modelSetup').classList.contains('hidden'));
    await body({ host, backend, ...opened });
  } finally {
    await opened.close();
    await backend.stop();
    await host.close();
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

function setupScreen() {
  const text = (id) => document.getElementById(id).textContent;
  const hidden = (id) => document.getElementById(id).classList.contains('hidden');
  return {
    state: document.getElementById('modelSetup').dataset.state,
    heading: text('msHeading'),
    stats: text('msStats'),
    problem: hidden('msProblem') ? null : { icon: document.getElementById('msProblemIcon').getAttribute('href'), title: text('msProblemTitle'), text: text('msProblemText') },
    retry: !hidden('msRetry'),
    launch: !hidden('launchScreen'),
  };
}

// The setup ends with "Brindlemoor is ready", the screen goes, and the start decision follows.
async function expectReadyAndStart(backend, page) {
  await page.waitForFunction(() => document.getElementById('msHeading').textContent === 'Brindlemoor is ready');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('msStats').textContent, document.getElementById('msBar').getAttribute('aria-valuenow')]),
    ['Setup complete.', '100']);
  await settled(page);
  assert.equal(await page.evaluate(() => document.getElementById('modelSetup').classList.contains('hidden')), true);
  const calls = await commandsSince(backend);
  assert.ok(calls.lastIndexOf('download_models') < calls.indexOf('has_saved_key'), calls.join());
  for (const asset of assets) assert.ok(fs.existsSync(path.join(backend.folders.app, 'models', 'test', `${asset.id}.bin`)), asset.id);
}

test('the setup shows its size and live progress that never reaches 100 before the end, then start-up goes on', async () => {
  let release;
  await withSetup(async ({ backend, page }) => {
    assert.equal(await page.evaluate(() => document.querySelector('.setup-lead').textContent),
      'Installing the files Brindlemoor needs. This one-time setup downloads about 100 KB.');
    await page.waitForFunction(() => document.getElementById('msStats').textContent === 'Setting up Brindlemoor · 40%');
    assert.deepEqual(await page.evaluate(setupScreen), {
      state: 'running', heading: 'Setting up Brindlemoor…', stats: 'Setting up Brindlemoor · 40%', problem: null, retry: false, launch: false,
    });
    assert.equal(await page.evaluate(() => document.getElementById('msBar').getAttribute('aria-valuenow')), '40');
    await page.evaluate(() => document.fonts.ready);
    // The time left depends on how fast the loopback host was; it is painted over.
    await expectScreenshot(page, 'voice-setup-mid-progress', { mask: ['#msEta'] });

    release();
    await expectReadyAndStart(backend, page);
    const texts = await page.evaluate(() => window.setupTexts);
    assert.equal(texts.at(-1), 'Setup complete.');
    const percents = texts.map((t) => /· (\d+)%$/.exec(t)).filter(Boolean).map((m) => Number(m[1]));
    assert.ok(percents.includes(40), texts.join(' | '));
    assert.ok(percents.every((p, i) => p <= 99 && (i === 0 || p >= percents[i - 1])), texts.join(' | '));
  }, (host) => {
    release = host.hold('engine');
  });
});

// The screen once the engine file arrived damaged after 90 KB of the 100 KB.
const damagedScreen = {
  state: 'error',
  heading: 'Setting up Brindlemoor…',
  stats: 'Paused at 90 KB of 100 KB',
  problem: { icon: '#i-alert', title: 'A file arrived damaged', text: 'It was thrown away and nothing was installed. Try again and it downloads a fresh copy.' },
  retry: true,
  launch: false,
};

test('a file that arrives damaged is named as such, and "Try again" fetches a fresh copy', async () => {
  await withSetup(async ({ host, backend, page }) => {
    await page.waitForFunction(() => document.getElementById('modelSetup').dataset.state === 'error');
    assert.deepEqual(await page.evaluate(setupScreen), damagedScreen);
    assert.equal(fs.existsSync(path.join(backend.folders.app, 'models', 'test', 'engine.bin')), false);
    host.mend('engine');
    await page.click('#msRetry');
    await expectReadyAndStart(backend, page);
  }, (host) => host.damage('engine'));
});

test('a failure whose answer comes before the last progress records still shows what was received', async () => {
  await withSetup(async ({ page }) => {
    await page.waitForFunction(() => document.getElementById('modelSetup').dataset.state === 'error');
    assert.ok(await page.evaluate(() => window.heldProgress.length > 0), 'no progress record was held back');
    assert.deepEqual(await page.evaluate(setupScreen), damagedScreen);
    // The records that come late change nothing.
    await page.evaluate(() => {
      window.holdingProgress = false;
      for (const deliver of window.heldProgress.splice(0)) deliver();
    });
    assert.deepEqual(await page.evaluate(setupScreen), damagedScreen);
  }, (host) => host.damage('engine'), [holdProgressRecords]);
});

test('a host that cannot be reached shows "You’re offline", and "Try again" carries on once it is back', async () => {
  await withSetup(async ({ host, backend, page }) => {
    await page.waitForFunction(() => document.getElementById('modelSetup').dataset.state === 'error');
    assert.deepEqual(await page.evaluate(setupScreen), {
      state: 'error',
      heading: 'Waiting for the internet…',
      stats: 'Paused',
      problem: {
        icon: '#i-wifioff',
        title: 'You’re offline',
        text: 'Connect to the internet and Brindlemoor carries on from where it stopped. Nothing downloaded so far is lost.',
      },
      retry: true,
      launch: false,
    });
    await host.start();
    await page.click('#msRetry');
    await expectReadyAndStart(backend, page);
  }, (host) => host.stop());
});

test('a build without the packager\'s model sources fetches nothing and says, in what the screen shows, where to set them, with "Try again"', async (t) => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlemoor-models-'));
  const host = await startModelHost(folder, assets);
  // A plain build's manifest: the voice on the reserved ".invalid" host, and no asset with a digest.
  const manifest = JSON.parse(fs.readFileSync(host.manifestFile, 'utf8'));
  for (const asset of manifest.assets) asset.sha256 = '0'.repeat(64);
  manifest.assets[0].url = 'https://models.invalid/velmora/velmora_int8.onnx';
  const manifestFile = path.join(folder, 'plain-build.manifest.json');
  fs.writeFileSync(manifestFile, JSON.stringify(manifest));
  const backend = await startBackend({ modelManifest: manifestFile });
  const opened = await openPage(backend);
  try {
    await opened.page.goto(`${backend.baseURL}/`);
    await opened.page.waitForFunction(() => document.getElementById('modelSetup').dataset.state === 'error', null, { timeout: 30000 });
    // The screen shows the first 140 characters of the refusal: they are its whole meaning.
    const shown = 'This build has no download addresses for its speech models: set BRINDLEMOOR_MODEL_URL_* and '
      + 'BRINDLEMOOR_MODEL_SHA256_* as README.md details.';
    assert.equal(shown.length, 140);
    const screen = await opened.page.evaluate(setupScreen);
    t.diagnostic(`shown: ${screen.problem.text}`);
    assert.deepEqual(screen, {
      state: 'error',
      heading: 'Setting up Brindlemoor…',
      stats: 'Paused',
      problem: {
        icon: '#i-alert',
        title: 'The download stopped',
        text: `Try again in a moment. If it keeps happening, check your internet connection or firewall. (${shown})`,
      },
      retry: true,
      launch: false,
    });
    await opened.page.click('#msRetry');
    await opened.page.waitForFunction(() => document.getElementById('modelSetup').dataset.state === 'error');
    assert.equal((await commandsSince(backend)).filter((name) => name === 'download_models').length, 2);
    assert.deepEqual(host.requests, []);
  } finally {
    await opened.close();
    await backend.stop();
    await host.close();
    fs.rmSync(folder, { recursive: true, force: true });
  }
});

test('sizes, times left and failure kinds read as the setup says them', async () => {
  const backend = await startBackend();
  const { page, close } = await openPage(backend);
  try {
    await page.goto(`${backend.baseURL}/`);
    await settled(page);
    const shown = await page.evaluate(() => ({
      sizes: [1500000000, 999999999, 250000000, 99999999, 5500000, 1000000, 999999, 999, 0, -5].map(distMB),
      times: [40, 49.9, 50, 600, 3570, 5400, 0, -1, NaN].map(distEta),
      kinds: ['OFFLINE: Could not connect to server', 'HTTP 500 Internal Server Error for https://x', 'DNS lookup failed',
        'Connection timed out', 'DISK: No space left on device', 'os error 112', 'CHECKSUM: sha256 mismatch for voice',
        'the hash did not match', 'Could not unpack voice: bad archive',
        'This build has no download addresses for its speech models: set BRINDLEMOOR_MODEL_URL_* and BRINDLEMOOR_MODEL_SHA256_* as '
          + 'README.md details. Not set: BRINDLEMOOR_MODEL_SHA256_VAD.'].map(msFailureKind),
    }));
    assert.deepEqual(shown, {
      sizes: ['1.50 GB', '1000 MB', '250 MB', '100.0 MB', '5.5 MB', '1.0 MB', '1000 KB', '1 KB', '0 KB', '0 KB'],
      times: ['less than a minute left', 'less than a minute left', 'about 1 min left', 'about 10 min left', 'about 1 h left',
        'about 1.5 h left', '', '', ''],
      kinds: ['offline', 'other', 'offline', 'offline', 'disk', 'disk', 'checksum', 'checksum', 'other', 'other'],
    });
  } finally {
    await close();
    await backend.stop();
  }
});

test('when the models status cannot be read, start-up goes on at once', async () => {
  const backend = await startBackend();
  try {
    await backend.control('fail_reply', { command: 'models_status', error: 'The models folder could not be read.' });
    const { page, close } = await openPage(backend);
    try {
      await page.goto(`${backend.baseURL}/`);
      await settled(page);
      assert.equal(await page.evaluate(() => document.getElementById('modelSetup').classList.contains('hidden')), true);
      await waitUntil(async () => (await commandsSince(backend)).includes('start_runtime'), 'the start');
      assert.equal((await commandsSince(backend)).includes('download_models'), false);
    } finally {
      await close();
    }
  } finally {
    await backend.stop();
  }
});
