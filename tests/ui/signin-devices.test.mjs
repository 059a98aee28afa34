// The signed-in account, on the real back end with the hosted backend's loopback stand-in and the
// real client library: another device revoking this one, with and without a running runtime; this
// computer first in the device list, the others logged out from it, and the sign-in history; the
// account card's name and picture; logging out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import zlib from 'node:zlib';
import { waitUntil } from './support/app.mjs';
import { withHosted, openSignedOut, signIn, account, openSettings } from './support/signin.mjs';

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

test('with narration running, a revoked device stops the runtime and reloads to the sign-in screen, which says why', async () => {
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
      await page.waitForFunction(() => !document.getElementById('authScreen').classList.contains('hidden')
        && document.getElementById('authScreen').dataset.state === 'form');
      // The reload ended the toast; the sign-in screen shows it again as it opens, and only this once.
      assert.deepEqual(await page.evaluate(() => ({
        shown: document.getElementById('toast').classList.contains('show'),
        text: document.getElementById('toast').textContent,
        kept: sessionStorage.getItem('quillstead.signed-out-notice'),
      })), { shown: true, text: 'This device was logged out from another device.', kept: null });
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
