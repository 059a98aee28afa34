// The sign-in gate, on the real back end with the hosted backend's loopback stand-in and the real
// client library: offline mode without backend settings; the browser sign-in handed to the opener and
// brought back by the deep link; returned errors; addresses opened only through the opener; the
// friendly error texts and time-ago labels; the form's look.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startBackend, expectScreenshot } from './support/harness.mjs';
import { openApp, settled, pick } from './support/app.mjs';
import { sharedPage } from './support/shared-page.mjs';
import { withHosted, openSignedOut, browserReturn, emitLink, startArgs, account, openSettings, shown } from './support/signin.mjs';

// The tests without backend settings read what the page shows and what its functions answer: one
// back end and page serve them.
const offlineApp = sharedPage(async () => {
  const backend = await startBackend();
  try {
    const app = await openApp(backend);
    const close = async () => {
      await app.close();
      await backend.stop();
    };
    return { ...app, backend, close };
  } catch (err) {
    await backend.stop();
    throw err;
  }
});

test('without backend settings there is no sign-in screen, the card reads "Offline mode" and start-up goes on', async () => {
  const { page, backend } = await offlineApp();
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
    devices: [{ me: true, name: 'Linux computer', badge: 'This device', line: 'Linux · v0.1.77', out: 'disabled' }],
    others: 'disabled',
  });
  assert.equal(await page.getAttribute('#devList .dev-out', 'title'), 'Sign in to manage devices');
});

test('friendly sign-in errors and the time-ago labels', async () => {
  const { page } = await offlineApp();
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
