// Leaving the study space: logging out without an account, and deleting the local data with the
// keys of the deleted library's scope. The profile menu opens them from the sidebar.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startBackend } from './support/harness.mjs';
import { openApp, observe, pick, commandsSince, waitsForRuntime, waitUntil } from './support/app.mjs';

let backend;

// Logging out and deleting remove the saved key: the back end gets a keyring of its own.
before(async () => {
  backend = await startBackend({ keyring: true });
});

after(async () => {
  await backend?.stop();
});

// The ready workspace, and the requests the page makes from here on, in the order it makes them.
// `init` runs in the page before its scripts.
async function readyApp({ init } = {}) {
  const app = await openApp(backend, { init });
  await app.page.waitForFunction(() => document.getElementById('statusText').textContent === 'Ready');
  const requests = [];
  app.page.on('request', (request) => {
    const at = request.url().indexOf('/invoke/');
    if (at >= 0) requests.push(decodeURIComponent(request.url().slice(at + 8)));
  });
  return { ...app, requests };
}

async function openProfileItem(page, id) {
  await page.click('#profileButton');
  assert.equal(await page.getAttribute('#profileButton', 'aria-expanded'), 'true');
  await page.click(`#${id}`);
}

test('logging out without an account forgets the key, stops polling and shows the welcome; "Start studying" twice starts once', { skip: waitsForRuntime }, async () => {
  // No automatic update check: the one due 3 s after the start is no tick, and on a slow run its
  // request would fall in the second of the page's clock the test watches.
  const { page, close, requests } = await readyApp({ init: () => localStorage.setItem('quillstead.update-auto', '0') });
  try {
    await openProfileItem(page, 'profileLogout');
    await page.waitForFunction(() => document.getElementById('statusText').textContent === 'Logged out');
    assert.deepEqual(pick(await page.evaluate(observe), ['screen', 'status', 'toast', 'talk', 'pause', 'resume']), {
      screen: ['welcome'], status: 'Logged out', toast: 'Logged out. Your library and saved progress remain on this PC.',
      talk: false, pause: false, resume: false,
    });
    assert.ok(requests.includes('forget_saved_key'));
    // Polling has stopped: a second of the page's clock brings no tick before a later request.
    const from = requests.length;
    await page.clock.fastForward(1000);
    await page.evaluate(() => window.__BRINDLEMOOR__.core.invoke('app_channel'));
    await waitUntil(() => requests.slice(from).includes('app_channel'), 'the marker request');
    assert.deepEqual(requests.slice(from).filter((name) => name !== 'debug_log'), ['app_channel']);

    const mark = (await backend.control('calls')).length;
    await page.dblclick('#saveKey');
    await page.waitForFunction(() => document.getElementById('statusText').textContent === 'Ready');
    assert.equal((await commandsSince(backend, mark)).filter((name) => name === 'start_runtime').length, 1);
  } finally {
    await close();
  }
});

test('a failed start from "Start studying" is toasted and leaves the welcome ready to try again', { skip: waitsForRuntime }, async () => {
  const { page, close } = await readyApp();
  try {
    await openProfileItem(page, 'profileLogout');
    await page.waitForFunction(() => document.getElementById('statusText').textContent === 'Logged out');
    await backend.control('fail_reply', { command: 'start_runtime', error: 'The voice runtime is not installed for this computer. Complete voice setup and try again.' });
    await page.click('#saveKey');
    await page.waitForFunction(() => document.getElementById('statusText').textContent === 'Setup needed');
    assert.deepEqual(pick(await page.evaluate(observe), ['screen', 'status', 'toast']), {
      screen: ['welcome'], status: 'Setup needed',
      toast: 'The voice runtime is not installed for this computer. Complete voice setup and try again.',
    });
    assert.deepEqual(await page.evaluate(() => [document.getElementById('saveKey').disabled, document.getElementById('saveKey').textContent]),
      [false, 'Start studying']);
  } finally {
    await close();
  }
});

test('a failed log-out is toasted and changes nothing', { skip: waitsForRuntime }, async () => {
  const { page, close } = await readyApp();
  try {
    await backend.control('fail_reply', { command: 'forget_saved_key', error: 'The key store is locked.' });
    await openProfileItem(page, 'profileLogout');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'The key store is locked.');
    assert.deepEqual(pick(await page.evaluate(observe), ['screen', 'status']), { screen: ['workspace'], status: 'Ready' });
    assert.equal(await page.evaluate(() => runtimeReady), true);
  } finally {
    await close();
  }
});

// Keys seeded before deleting: the running library's (the legacy one, no scope), another account's
// library, this computer's own, and session storage.
const seeded = {
  'quillstead.speed': '1.25',
  'quillstead.ui-mode.1': 'brief',
  'quillstead.visual-charts.1': '[]',
  'quillstead.cloud.deleted-books': '[{"id":"abc","deleted":true}]',
  'account.6b1f0c9e-2d4a-4c1e-9f3b-1a2b3c4d5e6f:quillstead.speed': '1.5',
  'account.6b1f0c9e-2d4a-4c1e-9f3b-1a2b3c4d5e6f:quillstead.ui-mode.1': 'plain',
  'quillstead.device-id': '0d9c2f4e-7a1b-4c3d-8e5f-6a7b8c9d0e1f',
  'quillstead.display-name.local': 'Asha',
  'quillstead.auth': '{"access_token":"t"}',
  'quillstead.cloud.signatures.6b1f0c9e-2d4a-4c1e-9f3b-1a2b3c4d5e6f': '{}',
  'quillstead.mini-tip': '1',
  'quillstead.bk-bottom': '220',
  'quillstead.update-checked': '1767225600000',
  'other.app.key': 'kept',
};
const removedOnDelete = ['quillstead.speed', 'quillstead.ui-mode.1', 'quillstead.visual-charts.1'];

test('deleting the local data removes the library and its scope\'s keys, keeps the rest, and shows the welcome', { skip: waitsForRuntime }, async () => {
  const { page, close } = await readyApp();
  try {
    // The page's clock stands still from here: the update check due 3 s after the start cannot write
    // its time over the seeded one, however long the deletion takes.
    await page.clock.runFor(0);
    await page.evaluate((keys) => {
      for (const [key, value] of Object.entries(keys)) localStorage.setItem(key, value);
      sessionStorage.setItem('quillstead.offline', '1');
    }, seeded);
    assert.ok(fs.existsSync(path.join(backend.folders.app, 'study.sqlite3')));
    await openProfileItem(page, 'profileDelete');
    assert.equal(await page.isVisible('#deleteProfileOverlay'), true);
    await page.click('#confirmDeleteProfile');
    await page.waitForFunction(() => document.getElementById('statusText').textContent === 'Local data deleted');
    assert.deepEqual(pick(await page.evaluate(observe), ['screen', 'toast', 'pageNumber', 'sentenceLabel']), {
      screen: ['welcome'], toast: 'Local profile data deleted. Downloaded voice models remain installed.',
      pageNumber: '—', sentenceLabel: 'Your narration will appear here.',
    });
    assert.equal(await page.isVisible('#deleteProfileOverlay'), false);
    assert.equal(fs.existsSync(path.join(backend.folders.app, 'study.sqlite3')), false);
    const left = await page.evaluate(() => ({ local: { ...localStorage }, session: { ...sessionStorage } }));
    const wanted = { ...seeded };
    for (const key of removedOnDelete) delete wanted[key];
    assert.deepEqual(Object.fromEntries(Object.entries(left.local).filter(([key]) => key in seeded)), wanted);
    assert.deepEqual(left.session, { 'quillstead.offline': '1' });
  } finally {
    await close();
  }
});

test('a failed deletion is toasted, keeps the confirmation open and restores its button', { skip: waitsForRuntime }, async () => {
  const { page, close } = await readyApp();
  try {
    await backend.control('fail_reply', { command: 'delete_local_profile', error: 'Could not remove the library.' });
    await openProfileItem(page, 'profileDelete');
    await page.click('#confirmDeleteProfile');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'Could not remove the library.');
    assert.equal(await page.isVisible('#deleteProfileOverlay'), true);
    assert.deepEqual(await page.evaluate(() => {
      const button = document.getElementById('confirmDeleteProfile');
      return [button.disabled, button.textContent, runtimeReady];
    }), [false, 'Delete local data', true]);
    await page.click('#cancelDeleteProfile');
    assert.equal(await page.isVisible('#deleteProfileOverlay'), false);
  } finally {
    await close();
  }
});

test('the keys a deletion removes are those of the deleted library\'s scope only', async () => {
  const { page, close } = await openApp(backend);
  try {
    const account = 'account.6b1f0c9e-2d4a-4c1e-9f3b-1a2b3c4d5e6f';
    const left = await page.evaluate(({ keys, scope }) => {
      const run = (s) => {
        localStorage.clear();
        for (const [key, value] of Object.entries(keys)) localStorage.setItem(key, value);
        localStorage.setItem(`${scope}:quillstead.cloud.reimported-books`, '[]');
        forgetDeletedLibraryKeys(s);
        return Object.keys(localStorage).sort();
      };
      return { legacy: run(''), account: run(scope) };
    }, { keys: seeded, scope: account });
    const all = [...Object.keys(seeded), `${account}:quillstead.cloud.reimported-books`];
    assert.deepEqual(left.legacy, all.filter((key) => !removedOnDelete.includes(key)).sort());
    assert.deepEqual(left.account, all.filter((key) => !key.startsWith(`${account}:quillstead.`) ||
      key.endsWith(':quillstead.cloud.reimported-books')).sort());
  } finally {
    await close();
  }
});
