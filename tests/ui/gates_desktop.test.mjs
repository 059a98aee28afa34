// The start-up gates in the program's own window under Xvfb (WebKitGTK, the embedded page on its
// own scheme): the sign-in with the hosted backend's stand-in through the recorded opener and the
// deep link, a session that survives a restart of the program in a private keyring, the voice setup
// from the loopback model host, and the update pill from the loopback update host. The window's
// page reports through the debug log; scripts reach it through the test build's window_eval control.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startBackend, noDisplayReason } from './support/harness.mjs';
import { startHostedBackend } from './support/hosted.mjs';
import { startModelHost } from './support/models.mjs';
import { startUpdateHost } from './support/updates.mjs';
import { waitUntil, waitForDebugLine } from './support/app.mjs';
import { inWindow, windowShows } from './support/window.mjs';

const noDisplay = await noDisplayReason();

const screens = "['launchScreen', 'modelSetup', 'authScreen', 'welcome', 'workspace'].filter((id) => !document.getElementById(id).classList.contains('hidden')).join()";

test('in the window: sign-in through the opener and the deep link, and a session that survives a restart', { skip: noDisplay }, async () => {
  // The window's page keeps the real time, and so does the stand-in here.
  const hosted = await startHostedBackend();
  let backend = await startBackend({ blankWindow: false, hosted, keyring: true });
  const { home } = backend;
  try {
    await waitForDebugLine(backend, 'authGate: waiting for sign-in');
    await windowShows(backend, screens, 'authScreen', { ms: 60000 });
    await inWindow(backend, "document.getElementById('authGoogle').click()");
    await waitUntil(async () => (await backend.control('shell_record')).opened.length === 1, 'the authorize address');
    const [authorize] = (await backend.control('shell_record')).opened;
    assert.ok(authorize.startsWith(`${hosted.origin}/auth/v1/authorize?provider=google&`), authorize);
    await windowShows(backend, "document.getElementById('authWaitTitle').textContent", 'Finish in your browser', { ms: 60000 });

    await backend.control('emit', { event: 'deep-link://new-url', payload: [await hosted.browse(authorize)] });
    await waitForDebugLine(backend, 'authGate: signed in');
    await windowShows(backend, "document.getElementById('acctName').textContent", 'Ada Lovelace', { ms: 60000 });
    const user = [...hosted.users.values()][0];
    await waitUntil(async () => (await backend.control('calls', { arguments: true }))
      .some((c) => c.name === 'start_runtime' && c.args.accountId === user.id), 'the start with the account');
    await waitUntil(() => hosted.tables.devices.length === 1, 'this computer registered');

    // The program quits and starts again on the same folders and keyring.
    await backend.control('quit').catch((err) => {
      if (!/fetch failed|terminated/.test(err.message)) throw err;
    });
    await backend.exit;
    await backend.stop({ keepHome: true });
    backend = await startBackend({ blankWindow: false, hosted, keyring: true, home });
    await waitForDebugLine(backend, 'authGate: signed in, going on');
    await windowShows(backend, "document.getElementById('acctName').textContent", 'Ada Lovelace', { ms: 60000 });
    assert.equal(hosted.requests.filter((r) => r.path === '/auth/v1/authorize').length, 1);
  } finally {
    await backend.stop();
    await hosted.close();
  }
});

test('in the window: the voice setup downloads from the model host, then start-up goes on', { skip: noDisplay }, async () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlemoor-models-'));
  const host = await startModelHost(folder, [{ id: 'voice', label: 'Narrator voice', bytes: 30000 }, { id: 'ears', label: 'Speech recognition', bytes: 20000 }]);
  const release = host.hold('ears');
  const backend = await startBackend({ blankWindow: false, modelManifest: host.manifestFile });
  try {
    await waitForDebugLine(backend, 'modelSetupGate: voice setup needed');
    await windowShows(backend, "document.getElementById('msStats').textContent", 'Setting up Brindlemoor · 60%', { ms: 60000 });
    await windowShows(backend, screens, 'modelSetup', { ms: 60000 });
    release();
    await waitForDebugLine(backend, 'modelSetupGate: voice setup done');
    await waitForDebugLine(backend, 'checkStartup called');
    assert.ok(fs.existsSync(path.join(backend.folders.app, 'models', 'test', 'ears.bin')));
  } finally {
    await backend.stop();
    await host.close();
    fs.rmSync(folder, { recursive: true, force: true });
  }
});

test('in the window: a file that arrives damaged stops the setup with what was received and its problem', { skip: noDisplay }, async () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlemoor-models-'));
  const host = await startModelHost(folder, [{ id: 'voice', label: 'Narrator voice', bytes: 30000 }, { id: 'ears', label: 'Speech recognition', bytes: 20000 }]);
  host.damage('ears');
  const backend = await startBackend({ blankWindow: false, modelManifest: host.manifestFile });
  try {
    await waitForDebugLine(backend, 'modelSetupGate: voice setup needed');
    await windowShows(backend, "document.getElementById('modelSetup').dataset.state", 'error', { ms: 60000 });
    assert.deepEqual(await inWindow(backend, `[document.getElementById('msStats').textContent,
      document.getElementById('msProblemTitle').textContent, document.getElementById('msRetry').classList.contains('hidden')]`),
    ['Paused at 50 KB of 50 KB', 'A file arrived damaged', false]);
  } finally {
    await backend.stop();
    await host.close();
    fs.rmSync(folder, { recursive: true, force: true });
  }
});

test('in the window: an offered update shows its pill', { skip: noDisplay }, async () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlemoor-updates-'));
  const updates = await startUpdateHost(folder);
  updates.offer({ version: '0.1.78', notes: '- Calmer voice' });
  const backend = await startBackend({ blankWindow: false, updates });
  try {
    await waitForDebugLine(backend, 'checkStartup called');
    await windowShows(backend, "document.querySelector('[data-update-pill]').textContent", 'Update available · 0.1.78', { ms: 60000 });
    await windowShows(backend, "document.getElementById('aboutVersion').textContent", 'Version 0.1.77', { ms: 60000 });
  } finally {
    await backend.stop();
    await updates.close();
    fs.rmSync(folder, { recursive: true, force: true });
  }
});
