// Signing in by the other roads and keeping the session, on the real back end with the hosted
// backend's loopback stand-in and the real client library: the sign-in website's hand-off; the
// mailed link; the session kept in the keyring, never in local storage, or in memory when the keyring
// refuses; the session refreshed while the page is open.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { settled, pick, waitUntil } from './support/app.mjs';
import { withHosted, openSignedOut, browserReturn, emitLink, signIn, startArgs, shown } from './support/signin.mjs';

// Every text the page keeps in local storage, joined.
const localStorageText = (page) => page.evaluate(() => Object.entries(localStorage).map(([k, v]) => `${k}=${v}`).join('\n'));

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
