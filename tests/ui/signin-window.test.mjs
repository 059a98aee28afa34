// The signed-in account in the real program's own window under Xvfb (WebKitGTK, not Chromium), on
// the hosted backend's loopback stand-in: logging another device out asks in a dialog of the
// window's own, titled with the product's name and set over the window, and its Cancel and OK answer
// the page. The window's page is driven through the test build's window_eval control; the dialog
// through the X server, as the learner's keys reach it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { fixedTime, noDisplayReason, startBackend, closeEach } from './support/harness.mjs';
import { startHostedBackend } from './support/hosted.mjs';
import { waitForDebugLine, waitUntil } from './support/app.mjs';
import { browserReturn, emitLink, shown } from './support/signin.mjs';
import { inWindow, windowId, windowShows, xdotool } from './support/window.mjs';

const noDisplay = await noDisplayReason();
const run = promisify(execFile);

// The shown X windows set over (transient for) the window `over`, with their titles.
async function dialogsOver(backend, over) {
  let ids = [];
  try {
    ids = (await xdotool(backend, 'search', '--onlyvisible', '--name', '')).split('\n').filter(Boolean);
  } catch (err) {
    return []; // xdotool answers 1 while nothing matches
  }
  const env = { ...process.env, DISPLAY: backend.display };
  const over10 = String(Number(over));
  const found = [];
  for (const id of ids) {
    const { stdout } = await run('xprop', ['-id', id, 'WM_TRANSIENT_FOR', '_NET_WM_NAME'], { env });
    const parent = /WM_TRANSIENT_FOR\(WINDOW\): window id # (0x[0-9a-f]+)/.exec(stdout)?.[1];
    if (parent && String(Number(parent)) === over10) found.push({ id, title: /_NET_WM_NAME\(UTF8_STRING\) = "(.*)"/.exec(stdout)?.[1] ?? null });
  }
  return found;
}

test('logging another device out asks in the window\'s own dialog titled "Brindlemoor"; Cancel keeps it, OK logs it out', { skip: noDisplay }, async () => {
  let hosted = null;
  let backend = null;
  try {
    hosted = await startHostedBackend({ startAt: fixedTime.getTime() });
    backend = await startBackend({ hosted, blankWindow: false });
    await waitForDebugLine(backend, 'app.js loaded');
    await windowShows(backend, `document.getElementById('authScreen').dataset.state === 'form' && ${shown('authScreen')}`, true, { what: 'the sign-in form' });
    await inWindow(backend, `(document.getElementById('authGoogle').click(), true)`);
    const { back } = await browserReturn(backend, hosted);
    await emitLink(backend, back);
    await windowShows(backend, `document.getElementById('authScreen').classList.contains('hidden')`, true, { what: 'the signed-in window' });
    const other = hosted.otherSession('ada@example.com');
    await hosted.call('POST', '/rest/v1/rpc/touch_device', {
      session: other, body: { p_device_id: 'laptop-1', p_name: 'Study Laptop', p_os: 'Windows 11', p_app_version: '0.1.76', p_session_id: null },
    });
    await inWindow(backend, `(() => {
      for (const id of ['launchScreen', 'welcome', 'recentCard']) document.getElementById(id).classList.add('hidden');
      for (const id of ['workspace', 'settingsView']) document.getElementById(id).classList.remove('hidden');
      document.getElementById('settingsTab').click();
      return true;
    })()`);
    await windowShows(backend, `document.querySelectorAll('#devList .dev-row').length`, 2, { what: 'the two devices' });
    const main = await windowId(backend);
    const button = `document.querySelector('#devList .dev-row:not(.is-me) .dev-out')`;

    // The click's confirm holds the page until it is answered: nothing waits for the click's end.
    const askAndAnswer = async (key) => {
      await backend.control('window_eval', { script: `${button}.click();` });
      let dialogs = [];
      await waitUntil(async () => (dialogs = await dialogsOver(backend, main)).length > 0, 'a dialog over the window');
      assert.deepEqual(dialogs.map((d) => d.title), ['Brindlemoor']);
      await xdotool(backend, 'windowfocus', '--sync', dialogs[0].id);
      await xdotool(backend, 'key', '--clearmodifiers', key);
      await waitUntil(async () => (await dialogsOver(backend, main)).length === 0, 'the dialog to close');
    };

    await askAndAnswer('Escape');
    // The page answers again only once its confirm has returned: Cancel left the button as it was.
    assert.deepEqual(await inWindow(backend, `[${button}.textContent, ${button}.disabled]`), ['Log out', false]);
    assert.equal(hosted.tables.devices.find((d) => d.device_id === 'laptop-1').revoked_at, null);

    await askAndAnswer('Return');
    await windowShows(backend, `document.getElementById('toast').textContent`, 'Study Laptop was logged out.', { what: 'the logged-out toast' });
    assert.ok(hosted.tables.devices.find((d) => d.device_id === 'laptop-1').revoked_at);
  } finally {
    await closeEach(() => backend?.stop(), () => hosted?.close());
  }
});
