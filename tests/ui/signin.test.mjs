// The sign-in gate and the account, on the real back end with the hosted backend's loopback stand-in
// and the real client library: offline mode without backend settings; the browser sign-in handed to
// the opener and brought back by the deep link; the session kept in the keyring, never in local
// storage; returned errors and website hand-offs; this computer in the device list; another device
// revoking this one; the account card; signing out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomUUID } from 'node:crypto';
import zlib from 'node:zlib';
import { startBackend, openPage, fixedTime, expectScreenshot } from './support/harness.mjs';
import { startHostedBackend } from './support/hosted.mjs';
import { openApp, settled, pick, waitUntil, waitsForRuntime } from './support/app.mjs';

const shown = (id) => `!document.getElementById('${id}').classList.contains('hidden')`;

// A hosted backend stand-in and a back end that uses it, for `body`.
async function withHosted(body, { backendOptions = {}, hostedOptions = {} } = {}) {
  const hosted = await startHostedBackend({ startAt: fixedTime.getTime(), ...hostedOptions });
  const backend = await startBackend({ hosted, ...backendOptions });
  try {
    await body({ hosted, backend });
  } finally {
    await backend.stop();
    await hosted.close();
  }
}

// The page opened on `backend`, standing at the sign-in form. `init` runs before the page's scripts.
async function openSignedOut(backend, { init } = {}) {
  const opened = await openPage(backend);
  if (init) await opened.context.addInitScript(init);
  opened.page.on('dialog', (dialog) => dialog.accept());
  await opened.page.goto(`${backend.baseURL}/`);
  await opened.page.waitForFunction(() => document.getElementById('authScreen').dataset.state === 'form'
    && !document.getElementById('authScreen').classList.contains('hidden'));
  return opened;
}

// What the browser does with the address the page handed to the opener: where it sends it back.
async function browserReturn(backend, hosted, index = -1) {
  await waitUntil(async () => (await backend.control('shell_record')).opened.length > 0, 'an address for the opener');
  const { opened } = await backend.control('shell_record');
  return { opened: opened.at(index), back: await hosted.browse(opened.at(index)) };
}

const emitLink = (backend, url) => backend.control('emit', { event: 'deep-link://new-url', payload: [url] });

// Signs in through the Google button, the opener and the returned deep link; answers once the gate
// has opened and the start has come to rest (without a study runtime, on the launch screen).
async function signIn(backend, hosted, page) {
  await page.click('#authGoogle');
  const { back } = await browserReturn(backend, hosted);
  await emitLink(backend, back);
  await page.waitForFunction(() => document.getElementById('authScreen').classList.contains('hidden'));
  await settled(page);
}

const startArgs = async (backend) => (await backend.control('calls', { arguments: true })).filter((c) => c.name === 'start_runtime').map((c) => c.args);

function account() {
  const text = (id) => document.getElementById(id).textContent;
  return {
    acctName: text('acctName'), acctEmail: text('acctEmail'), acctAction: text('acctAction'),
    acctActionDisabled: document.getElementById('acctAction').disabled, profileName: text('profileName'),
    avatar: text('acctAvatar'), avatarImage: document.querySelector('#acctAvatar img')?.getAttribute('src') ?? null,
    devices: [...document.querySelectorAll('#devList .dev-row')].map((row) => ({
      me: row.classList.contains('is-me'),
      name: row.querySelector('strong').textContent,
      badge: row.querySelector('.dev-badge')?.textContent ?? null,
      line: row.querySelector('small').textContent,
      out: row.querySelector('.dev-out').disabled ? 'disabled' : 'enabled',
    })),
    note: document.getElementById('devNote').classList.contains('hidden') ? null : text('devNote'),
    others: document.getElementById('devLogoutOthers').disabled ? 'disabled' : 'enabled',
  };
}

// The settings view has no opener of its own yet: the tests show it in the workspace.
const openSettings = (page) => page.evaluate(() => {
  for (const id of ['launchScreen', 'welcome', 'recentCard']) document.getElementById(id).classList.add('hidden');
  for (const id of ['workspace', 'settingsView']) document.getElementById(id).classList.remove('hidden');
  document.getElementById('settingsTab').click();
});

// Every text the page keeps in local storage, joined.
const localStorageText = (page) => page.evaluate(() => Object.entries(localStorage).map(([k, v]) => `${k}=${v}`).join('\n'));

test('without backend settings there is no sign-in screen, the card reads "Offline mode" and start-up goes on', async () => {
  const backend = await startBackend();
  const { page, close } = await openApp(backend);
  try {
    assert.equal(await page.evaluate(`${shown('authScreen')}`), false);
    assert.deepEqual(await startArgs(backend), [{ accountId: null, accessToken: null, gatewayKey: null }]);
    await openSettings(page);
    await page.waitForFunction(() => document.querySelectorAll('#devList .dev-row').length === 1);
    assert.deepEqual(pick(await page.evaluate(account), ['acctName', 'acctEmail', 'acctAction', 'acctActionDisabled', 'profileName', 'note', 'devices', 'others']), {
      acctName: 'Offline mode',
      acctEmail: 'Sign-in isn’t set up in this build · your data stays on this PC',
      acctAction: 'Sign in',
      acctActionDisabled: true,
      profileName: 'Profile',
      note: 'Offline mode: sign-in isn’t set up in this build yet.',
      devices: [{ me: true, name: 'Linux computer', badge: 'This device', line: 'Linux · v0.1.77 · Signed in', out: 'disabled' }],
      others: 'disabled',
    });
    assert.equal(await page.getAttribute('#devList .dev-out', 'title'), 'Sign in to manage devices');
  } finally {
    await close();
    await backend.stop();
  }
});

test('signing in hands the authorize address to the opener, and the returned deep link opens the gate with the account', async () => {
  await withHosted(async ({ hosted, backend }) => {
    const { page, close } = await openSignedOut(backend);
    try {
      assert.deepEqual(await page.evaluate(() => ({
        heading: document.getElementById('authHeading').textContent,
        launch: !document.getElementById('launchScreen').classList.contains('hidden'),
        google: !document.getElementById('authGoogle').classList.contains('hidden'),
        email: !document.getElementById('authEmailBtn').classList.contains('hidden'),
        offline: !document.getElementById('authOffline').classList.contains('hidden'),
        card: document.getElementById('acctName').textContent,
      })), { heading: 'Sign in to Brindlemoor', launch: false, google: true, email: false, offline: false, card: 'Not signed in' });

      await page.click('#authGoogle');
      const { opened, back } = await browserReturn(backend, hosted);
      const authorize = new URL(opened);
      assert.equal(`${authorize.origin}${authorize.pathname}`, `${hosted.origin}/auth/v1/authorize`);
      assert.deepEqual(pick(Object.fromEntries(authorize.searchParams), ['provider', 'redirect_to', 'code_challenge_method', 'prompt']),
        { provider: 'google', redirect_to: 'quillstead://auth-callback', code_challenge_method: 's256', prompt: 'select_account' });
      assert.match(authorize.searchParams.get('code_challenge'), /^[A-Za-z0-9_-]{43}$/);
      // The browser is opened first, then the wait view painted.
      await page.waitForFunction(() => document.getElementById('authScreen').dataset.state === 'wait');
      assert.deepEqual(await page.evaluate(() => ({
        state: document.getElementById('authScreen').dataset.state,
        wait: document.getElementById('authScreen').dataset.wait,
        title: document.getElementById('authWaitTitle').textContent,
        status: document.getElementById('authWaitStatus').textContent,
        buttons: [document.getElementById('authResend').textContent, document.getElementById('authBack').textContent],
      })), { state: 'wait', wait: 'browser', title: 'Finish in your browser', status: 'Waiting for the browser…', buttons: ['Open the browser again', 'Back'] });
      // A second press while the browser is out changes nothing.
      assert.equal(await page.evaluate(() => { document.getElementById('authGoogle').click(); return 1; }), 1);

      assert.match(back, /^quillstead:\/\/auth-callback\?code=/);
      // The stand-in holds the code to its challenge: another verifier gets nothing.
      const code = new URL(back).searchParams.get('code');
      const stolen = await fetch(`${hosted.origin}/auth/v1/token?grant_type=pkce`, {
        method: 'POST', headers: { apikey: hosted.anonKey, 'Content-Type': 'application/json' },
        body: JSON.stringify({ auth_code: code, code_verifier: 'x'.repeat(56) }),
      });
      assert.deepEqual([stolen.status, (await stolen.json()).code], [400, 'bad_code_verifier']);
      await emitLink(backend, back);
      await page.waitForFunction(() => document.getElementById('authScreen').classList.contains('hidden'));
      await settled(page);

      const [user] = hosted.users.values();
      const [args] = await startArgs(backend);
      assert.equal(args.accountId, user.id);
      assert.equal(args.accountId.length, 36);
      const claims = JSON.parse(Buffer.from(args.accessToken.split('.')[1], 'base64url'));
      assert.deepEqual([claims.sub, claims.role], [user.id, 'authenticated']);
      assert.equal(args.gatewayKey, hosted.anonKey);

      await openSettings(page);
      await page.waitForFunction(() => document.querySelectorAll('#devList .dev-row').length === 1
        && document.getElementById('devLogoutOthers').disabled);
      assert.deepEqual(await page.evaluate(account), {
        acctName: 'Ada Lovelace', acctEmail: 'ada@example.com', acctAction: 'Log out', acctActionDisabled: false,
        profileName: 'Ada Lovelace', avatar: 'A', avatarImage: null,
        devices: [{ me: true, name: 'Linux computer', badge: 'This device', line: 'Linux · v0.1.77 · Signed in', out: 'enabled' }],
        note: null, others: 'disabled',
      });
      const row = hosted.tables.devices[0];
      assert.deepEqual(pick(row, ['user_id', 'name', 'os', 'app_version', 'session_id', 'revoked_at']),
        { user_id: user.id, name: 'Linux computer', os: 'Linux', app_version: '0.1.77', session_id: claims.session_id, revoked_at: null });
    } finally {
      await close();
    }
  });
});

test('the session lives in the keyring: none of it reaches local storage, and a reload finds the learner signed in', async () => {
  await withHosted(async ({ hosted, backend }) => {
    const { page, close } = await openSignedOut(backend);
    try {
      await signIn(backend, hosted, page);
      const [{ accessToken }] = await startArgs(backend);
      const session = (await backend.control('calls', { arguments: true }))
        .filter((c) => c.name === 'write_session_secret' && c.args.key === 'quillstead.auth').at(-1).args.value;
      const refresh = JSON.parse(session).refresh_token;
      const stored = await localStorageText(page);
      for (const secret of [accessToken, refresh, 'quillstead.auth']) assert.equal(stored.includes(secret), false, secret);
      assert.equal((await page.evaluate(() => document.getElementById('toast').textContent)).includes('keyring'), false);

      await page.reload();
      await settled(page);
      assert.equal(await page.evaluate(`${shown('authScreen')}`), false);
      assert.equal((await startArgs(backend)).at(-1).accountId, [...hosted.users.values()][0].id);
      assert.equal(hosted.requests.filter((r) => r.path === '/auth/v1/authorize').length, 1);
    } finally {
      await close();
    }
  }, { backendOptions: { keyring: true } });
});

test('with the keyring refusing, sign-in still works, the learner is told once, and a reload asks to sign in again', async () => {
  await withHosted(async ({ hosted, backend }) => {
    const { page, close } = await openSignedOut(backend);
    try {
      // Every toast, through the page's own toast (later sections wrap it the same way).
      await page.evaluate(() => {
        window.toasts = [];
        const inner = window.toast;
        window.toast = (text) => {
          window.toasts.push(text);
          inner(text);
        };
      });
      await signIn(backend, hosted, page);
      assert.deepEqual((await page.evaluate(() => window.toasts)).filter((t) => t.includes('keyring')),
        ['This PC’s keyring isn’t available, so you’ll need to sign in again the next time Brindlemoor opens.']);
      const [{ accessToken }] = await startArgs(backend);
      const { refresh_token: refresh } = await page.evaluate(async () => (await authClient().auth.getSession()).data.session);
      for (const secret of [accessToken, refresh]) {
        assert.equal((await localStorageText(page)).includes(secret), false);
        assert.equal(backend.stderr().includes(secret), false);
      }
      assert.equal((await localStorageText(page)).includes('quillstead.auth'), false);

      await page.reload();
      await page.waitForFunction(() => document.getElementById('authScreen').dataset.state === 'form'
        && !document.getElementById('authScreen').classList.contains('hidden'));
      assert.equal((await startArgs(backend)).length, 1);
    } finally {
      await close();
    }
  });
});

test('a returned error is shown on the form as its text', async () => {
  await withHosted(async ({ backend }) => {
    const { page, close } = await openSignedOut(backend);
    try {
      const cases = [
        ['quillstead://auth-callback?error_description=Access+denied', 'Access denied'],
        ['quillstead://auth-callback#error=server_error', 'server_error'],
        ['quillstead://auth-callback?error_description=%3Cimg+src%3Dx+onerror%3D%22window.ran%3D1%22%3E', '<img src=x onerror="window.ran=1">'],
      ];
      for (const [link, text] of cases) {
        await emitLink(backend, link);
        await page.waitForFunction((t) => document.getElementById('authError').textContent === t, text);
        assert.deepEqual(await page.evaluate(() => ({
          state: document.getElementById('authScreen').dataset.state,
          shown: !document.getElementById('authError').classList.contains('hidden'),
          markup: document.querySelectorAll('#authError *').length,
          ran: window.ran === 1,
        })), { state: 'form', shown: true, markup: 0, ran: false }, link);
      }
      // Links of other schemes or hosts are not the page's.
      await emitLink(backend, 'https://auth-callback/?error_description=Elsewhere');
      await emitLink(backend, 'quillstead://other?error_description=Elsewhere');
      await emitLink(backend, 'quillstead://auth-callback?error_description=Last');
      await page.waitForFunction(() => document.getElementById('authError').textContent === 'Last');
    } finally {
      await close();
    }
  });
});

test('with a sign-in website, a hand-off is redeemed only by this window and only within 15 minutes', async () => {
  await withHosted(async ({ hosted, backend }) => {
    const { page, close } = await openSignedOut(backend, {
      init: `window.QUILLSTEAD_CONFIG = Object.assign(window.QUILLSTEAD_CONFIG || {}, { AUTH_WEB_URL: ${JSON.stringify(`${hosted.origin}/signin`)} });`,
    });
    try {
      const cases = [
        { name: 'another state', alter: (link) => link.replace(/state=[^&]*/, 'state=someone-else'),
          error: 'That sign-in link didn’t come from this window. Please try again.' },
        { name: 'older than 15 minutes', wait: 15 * 60 * 1000 + 1000, error: 'That sign-in expired. Please try again.' },
        { name: 'this window, in time' },
      ];
      for (const [i, c] of cases.entries()) {
        await page.click('#authGoogle');
        await waitUntil(async () => (await backend.control('shell_record')).opened.length === i + 1, `hand-off ${i + 1}`);
        const { opened, back } = await browserReturn(backend, hosted);
        const site = new URL(opened);
        const stored = await page.evaluate(() => JSON.parse(sessionStorage.getItem('quillstead.handoff')));
        assert.deepEqual(pick(Object.fromEntries(site.searchParams), ['via', 'client', 'return', 'state', 'code_challenge_method']),
          { via: 'google', client: 'desktop', return: 'quillstead://auth-callback', state: stored.state, code_challenge_method: 'S256' }, c.name);
        assert.equal(site.searchParams.get('code_challenge'),
          createHash('sha256').update(stored.verifier).digest('base64url'), c.name);
        if (c.wait) await page.clock.fastForward(c.wait);
        await emitLink(backend, c.alter ? c.alter(back) : back);
        if (c.error) {
          await page.waitForFunction((t) => document.getElementById('authError').textContent === t, c.error);
          assert.equal(hosted.requests.filter((r) => r.path === '/functions/v1/desktop-handoff').length, 0, c.name);
        }
        // A redeemed hand-off opens the gate in a timer of the page's, and the start goes on in more:
        // once the expiry has been stepped past, the page's clock runs in real time again.
        if (c.wait) await page.clock.resume();
      }
      await page.waitForFunction(() => document.getElementById('authScreen').classList.contains('hidden'));
      await settled(page);
      assert.equal((await startArgs(backend))[0].accountId, [...hosted.users.values()][0].id);
      assert.equal(await page.evaluate(() => sessionStorage.getItem('quillstead.handoff')), null);
    } finally {
      await close();
    }
  });
});

test('another device revoking this one signs it out within one heartbeat', async () => {
  await withHosted(async ({ hosted, backend }) => {
    const { page, close } = await openSignedOut(backend);
    try {
      await signIn(backend, hosted, page);
      // Registered, and its heartbeat running.
      await page.waitForFunction(() => auth.heartbeat !== null);
      const me = hosted.tables.devices[0].device_id;
      const other = hosted.otherSession('ada@example.com');
      const touched = await hosted.call('POST', '/rest/v1/rpc/touch_device', {
        session: other,
        body: { p_device_id: 'other-laptop', p_name: 'Study laptop', p_os: 'Windows 11', p_app_version: '0.1.77', p_session_id: null },
      });
      assert.equal(touched.status, 204);
      assert.deepEqual(await hosted.call('POST', '/functions/v1/revoke-device', { session: other, body: { device_id: me } }),
        { status: 200, body: { ok: true } });

      await page.clock.fastForward(30000);
      await page.waitForFunction(() => document.getElementById('toast').textContent === 'This device was logged out from another device.');
      await page.waitForFunction(() => !document.getElementById('authScreen').classList.contains('hidden')
        && document.getElementById('authScreen').dataset.state === 'form');
      assert.equal(await page.evaluate(() => document.getElementById('acctName').textContent), 'Not signed in');
      // Without a ready runtime there is nothing to stop.
      assert.equal((await backend.control('calls')).includes('stop_runtime'), false);
    } finally {
      await close();
    }
  }, { backendOptions: { runtime: false } });
});

test('with narration running, a revoked device stops the runtime and reloads to the sign-in screen', async () => {
  await withHosted(async ({ hosted, backend }) => {
    const { page, close } = await openSignedOut(backend);
    try {
      await signIn(backend, hosted, page);
      await page.waitForFunction(() => document.getElementById('statusText').textContent === 'Ready');
      await page.waitForFunction(() => auth.heartbeat !== null);
      // A mark the reload wipes out (this page's navigation timing entry reads empty).
      await page.evaluate(() => { window.beforeReload = true; });
      const other = hosted.otherSession('ada@example.com');
      await hosted.call('POST', '/functions/v1/revoke-device', { session: other, body: { device_id: hosted.tables.devices[0].device_id } });
      await page.clock.fastForward(30000);
      // The heartbeat has signed this device out; the runtime is stopped in a timer set then, which the
      // paused clock runs only when stepped.
      await page.waitForFunction(() => document.getElementById('toast').textContent === 'This device was logged out from another device.');
      await page.clock.runFor(1);
      await waitUntil(async () => (await backend.control('calls')).includes('stop_runtime'), 'stop_runtime');
      await page.waitForFunction(() => window.beforeReload === undefined);
      await page.waitForFunction(() => !document.getElementById('authScreen').classList.contains('hidden'));
    } finally {
      await close();
    }
  });
});

test('the device list keeps this computer first; another device and all others can be logged out; the history is text', async () => {
  await withHosted(async ({ hosted, backend }) => {
    const { page, close } = await openSignedOut(backend);
    try {
      await signIn(backend, hosted, page);
      const other = hosted.otherSession('ada@example.com');
      for (const [id, name, os] of [['desk-1', 'Desk <b>PC</b>', 'Windows 11'], ['mac-1', 'Studio Mac', 'macOS']]) {
        await hosted.call('POST', '/rest/v1/rpc/touch_device', {
          session: other, body: { p_device_id: id, p_name: name, p_os: os, p_app_version: '0.1.76', p_session_id: randomUUID() },
        });
      }
      await openSettings(page);
      await page.waitForFunction(() => document.querySelectorAll('#devList .dev-row').length === 3);
      const listed = await page.evaluate(account);
      assert.deepEqual(listed.devices.map((d) => [d.me, d.name, d.badge, d.line]), [
        [true, 'Linux computer', 'This device', 'Linux · v0.1.77 · Signed in'],
        [false, 'Desk <b>PC</b>', null, 'Windows 11 · v0.1.76 · Signed in'],
        [false, 'Studio Mac', null, 'macOS · v0.1.76 · Signed in'],
      ]);
      assert.equal(listed.others, 'enabled');

      await page.click('#devList .dev-row:nth-child(3) .dev-out');
      await page.waitForFunction(() => document.getElementById('toast').textContent === 'Studio Mac was logged out.');
      await page.waitForFunction(() => document.querySelectorAll('#devList .dev-row').length === 2);
      assert.ok(hosted.tables.devices.find((d) => d.device_id === 'mac-1').revoked_at);

      await page.click('#devLogoutOthers');
      await page.waitForFunction(() => document.getElementById('toast').textContent === 'All other devices were logged out.');
      await page.waitForFunction(() => document.querySelectorAll('#devList .dev-row').length === 1);
      assert.ok(hosted.tables.devices.find((d) => d.device_id === 'desk-1').revoked_at);
      assert.equal(hosted.tables.devices.find((d) => d.device_id !== 'desk-1' && d.device_id !== 'mac-1').revoked_at, null);

      await page.click('#devHistoryOpen');
      await page.waitForFunction(() => document.querySelectorAll('#devHistoryList li').length === 4);
      const history = await page.evaluate(() => ({
        lines: [...document.querySelectorAll('#devHistoryList li')].map((li) => li.textContent.split(' · ').slice(0, 3).join(' · ')),
        markup: document.querySelectorAll('#devHistoryList li *').length,
      }));
      assert.deepEqual(history, {
        lines: ['Studio Mac · macOS · Logged out from another device', 'Studio Mac · macOS · Signed in',
          'Desk <b>PC</b> · Windows 11 · Signed in', 'Linux computer · Linux · Signed in'],
        markup: 0,
      });
    } finally {
      await close();
    }
  });
});

test('the account card shows the display name and a 96 x 96 picture; logging out forgets this device and shows the form', async () => {
  await withHosted(async ({ hosted, backend }) => {
    const { page, close } = await openSignedOut(backend);
    try {
      await signIn(backend, hosted, page);
      await openSettings(page);

      await page.evaluate(() => document.getElementById('profileRename').click());
      await page.fill('#profileNameInput', '   Countess of Lovelace   ');
      await page.click('#profileNameSave');
      await page.waitForFunction(() => document.getElementById('acctName').textContent === 'Countess of Lovelace');
      const user = [...hosted.users.values()][0];
      assert.equal(await page.evaluate((id) => localStorage.getItem(`quillstead.display-name.${id}`), user.id), 'Countess of Lovelace');

      await page.setInputFiles('#profilePictureInput', { name: 'portrait.png', mimeType: 'image/png', buffer: pngOf(300, 200) });
      await page.waitForFunction(() => document.getElementById('toast').textContent === 'Profile picture updated.');
      const picture = user.user_metadata.brindlemoor_avatar;
      assert.match(picture, /^data:image\/jpeg;base64,/);
      assert.deepEqual(await page.evaluate((src) => new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve([img.naturalWidth, img.naturalHeight]);
        img.src = src;
      }), picture), [96, 96]);
      assert.equal((await page.evaluate(account)).avatarImage, picture);
      await page.setInputFiles('#profilePictureInput', { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('not a picture') });
      await page.waitForFunction(() => document.getElementById('toast').textContent === 'Choose a JPG, PNG or WebP image under 10 MB.');

      await page.click('#acctAction');
      await page.waitForFunction(() => !document.getElementById('authScreen').classList.contains('hidden')
        && document.getElementById('authScreen').dataset.state === 'form');
      assert.deepEqual(hosted.tables.devices, []);
      // The client drops the local session (and the page shows the form) before it asks the server.
      await waitUntil(() => hosted.requests.some((r) => r.path === '/auth/v1/logout'), 'the logout request');
      assert.equal(hosted.requests.filter((r) => r.path === '/auth/v1/logout').map((r) => r.query.scope).join(), 'local');
      assert.equal(await page.evaluate(() => document.getElementById('acctName').textContent), 'Not signed in');
    } finally {
      await close();
    }
  });
});

test('with e-mail sign-in on, the link form checks the address, shows it as text while waiting, and the mailed link signs in', async () => {
  await withHosted(async ({ hosted, backend }) => {
    const { page, close } = await openSignedOut(backend, { init: 'window.QUILLSTEAD_CONFIG = Object.assign(window.QUILLSTEAD_CONFIG || {}, { AUTH_EMAIL: true });' });
    try {
      await page.click('#authEmailBtn');
      await page.waitForFunction(() => !document.getElementById('authLinkForm').classList.contains('hidden'));
      await page.waitForFunction(() => document.activeElement?.id === 'authEmail');
      await page.fill('#authEmail', 'ada at example');
      await page.click('#authLinkSend');
      assert.equal(await page.textContent('#authError'), 'Enter a valid email address.');
      assert.equal(hosted.mails.length, 0);

      const address = '<b>ada</b>@example.com';
      await page.fill('#authEmail', `  ${address} `);
      await page.click('#authLinkSend');
      await page.waitForFunction(() => document.getElementById('authScreen').dataset.wait === 'link');
      assert.deepEqual(await page.evaluate(() => ({
        title: document.getElementById('authWaitTitle').textContent,
        text: document.getElementById('authWaitText').textContent,
        bold: [...document.querySelectorAll('#authWaitText strong')].map((b) => b.textContent),
        markup: document.querySelectorAll('#authWaitText b').length,
        status: document.getElementById('authWaitStatus').textContent,
        buttons: [document.getElementById('authResend').textContent, document.getElementById('authBack').textContent],
      })), {
        title: 'Check your email',
        text: `We sent a sign-in link to ${address}. Open it on this PC and you’ll come right back to your shelf.`,
        bold: [address], markup: 0, status: 'Waiting for you to open the link…', buttons: ['Resend link', 'Use a different email'],
      });
      await page.click('#authResend');
      await page.waitForFunction((t) => document.getElementById('toast').textContent === t, `Sent again to ${address}.`);
      assert.deepEqual(hosted.mails.map((m) => m.to), [address, address]);

      await emitLink(backend, await hosted.browse(hosted.mails.at(-1).link));
      await page.waitForFunction(() => document.getElementById('authScreen').classList.contains('hidden'));
      await settled(page);
      assert.equal((await startArgs(backend))[0].accountId, hosted.users.values().next().value.id);
    } finally {
      await close();
    }
  });
});

test('a signed-in page refreshes its session every 15 minutes while visible, and on focus at most once in 5 minutes', async () => {
  await withHosted(async ({ hosted, backend }) => {
    const { page, close } = await openSignedOut(backend);
    try {
      await signIn(backend, hosted, page);
      const refreshes = () => hosted.requests.filter((r) => r.path === '/auth/v1/token' && r.query.grant_type === 'refresh_token').length;
      assert.equal(refreshes(), 0);
      await page.clock.fastForward(15 * 60 * 1000);
      await waitUntil(() => refreshes() === 1, 'the quarter-hourly refresh');
      await page.waitForFunction(() => tutorRefreshedAt > 0);
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      assert.equal(await page.evaluate(() => window.refreshTutorSession(false)), true);
      assert.equal(refreshes(), 1);
      await page.clock.fastForward(5 * 60 * 1000);
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await waitUntil(() => refreshes() === 2, 'the refresh on focus');
    } finally {
      await close();
    }
  });
});

test('addresses open only through the opener, and only web ones; a refusal shows on the form', async () => {
  await withHosted(async ({ backend }) => {
    const { page, close } = await openSignedOut(backend, { init: 'window.open = () => { window.openedInPage = true; return null; };' });
    try {
      await backend.control('refuse_open', { error: 'no browser is set up' });
      await page.click('#authGoogle');
      await page.waitForFunction(() => document.getElementById('authError').textContent !== '');
      assert.deepEqual(await page.evaluate(() => ({
        error: document.getElementById('authError').textContent,
        state: document.getElementById('authScreen').dataset.state,
        busy: document.getElementById('authScreen').classList.contains('busy'),
        google: document.getElementById('authGoogle').disabled,
      })), { error: 'Could not open the link.: no browser is set up', state: 'form', busy: false, google: false });
      const refused = await page.evaluate(async () => {
        const out = [];
        for (const url of ['javascript:alert(1)', 'file:///etc/passwd', 'quillstead://auth-callback', 'not an address']) {
          out.push(await openExternal(url).then(() => 'opened', (e) => e.message));
        }
        return out;
      });
      assert.deepEqual(refused, Array(4).fill('That address can’t be opened.'));
      assert.equal(await page.evaluate(() => window.openedInPage === true), false);
      assert.deepEqual((await backend.control('shell_record')).opened, []);
    } finally {
      await close();
    }
  });
});

test('friendly sign-in errors and the time-ago labels', async () => {
  const backend = await startBackend();
  const { page, close } = await openApp(backend);
  try {
    const errors = await page.evaluate(() => [
      'Request rate limit reached', 'Too many requests', 'state mismatch', 'invalid flow state, no valid flow state found',
      'expired handoff', 'invalid handoff', 'Invalid auth code given', 'Failed to fetch', 'NetworkError when attempting to fetch resource.',
      'Access denied', '', null,
    ].map((message) => friendlyAuthError(message === null ? {} : new Error(message))));
    assert.deepEqual(errors, [
      'Too many attempts. Wait a minute, then try again.', 'Too many attempts. Wait a minute, then try again.',
      'That sign-in link didn’t come from this window. Please try again.', 'That sign-in link didn’t come from this window. Please try again.',
      'That sign-in expired. Please try again.', 'That sign-in expired. Please try again.', 'That sign-in expired. Please try again.',
      'Can’t reach the sign-in server. Check your internet connection.', 'Can’t reach the sign-in server. Check your internet connection.',
      'Access denied', 'Something went wrong. Please try again.', 'Something went wrong. Please try again.',
    ]);
    const minute = 60000;
    const ago = await page.evaluate((m) => [0, 1.4 * m, 2 * m, 59 * m, 90 * m, 23 * 60 * m, 36 * 60 * m, 72 * 60 * m, 29 * 24 * 60 * m]
      .map((back) => agoLabel(new Date(Date.now() - back).toISOString())).concat(agoLabel('not a time'), agoLabel(null)), minute);
    assert.deepEqual(ago, ['Active now', 'Active now', '2 min ago', '59 min ago', '2 h ago', '23 h ago', '2 days ago', '3 days ago',
      '29 days ago', '', '']);
  } finally {
    await close();
    await backend.stop();
  }
});

test('the sign-in form matches its baseline', async () => {
  await withHosted(async ({ backend }) => {
    const { page, close } = await openSignedOut(backend);
    try {
      await page.evaluate(() => document.fonts.ready);
      await expectScreenshot(page, 'sign-in-form');
    } finally {
      await close();
    }
  });
});

// A PNG of `width` x `height` in two colours (left half orange, right half blue).
function pngOf(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(type, 4, 'ascii');
    data.copy(out, 8);
    out.writeUInt32BE(crc(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
  };
  const head = Buffer.alloc(13);
  head.writeUInt32BE(width, 0);
  head.writeUInt32BE(height, 4);
  head[8] = 8;
  head[9] = 2;
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const at = y * (width * 3 + 1) + 1 + x * 3;
      const left = x < width / 2;
      rows[at] = left ? 224 : 40;
      rows[at + 1] = left ? 122 : 90;
      rows[at + 2] = left ? 47 : 200;
    }
  }
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', head), chunk('IDAT', zlib.deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}
