// Updates on the real back end and the shell's own updater, against a loopback update host whose
// packages are signed with minisign: the background checks, the pills and the sheet with its release
// notes, an install with its progress ending in a recorded relaunch, a package signed by another key,
// and the about line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startBackend, openPage } from './support/harness.mjs';
import { startUpdateHost } from './support/updates.mjs';
import { settled, waitUntil } from './support/app.mjs';

// An update host prepared by `prepare`, a back end using it, and the page settled on it.
async function withUpdates(body, prepare = () => {}) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlemoor-updates-'));
  const updates = await startUpdateHost(folder);
  const prepared = prepare(updates);
  const backend = await startBackend({ updates });
  const opened = await openPage(backend);
  try {
    await opened.page.goto(`${backend.baseURL}/`);
    await settled(opened.page);
    await body({ updates, backend, prepared, ...opened });
  } finally {
    await opened.close();
    await backend.stop();
    await updates.close();
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

const checks = (updates) => updates.requests.filter((r) => r === 'GET /api/updates').length;

// The settings view has no opener of its own yet: the tests show it in the workspace.
const openSettings = (page) => page.evaluate(() => {
  for (const id of ['launchScreen', 'recentCard']) document.getElementById(id).classList.add('hidden');
  for (const id of ['workspace', 'settingsView']) document.getElementById(id).classList.remove('hidden');
});

function pills() {
  return [...document.querySelectorAll('[data-update-pill]')].map((p) => ({
    shown: !p.classList.contains('hidden'), text: p.textContent, title: p.title, disabled: p.disabled, busy: p.classList.contains('is-busy'),
  }));
}

function sheet() {
  const text = (id) => document.getElementById(id).textContent;
  const hidden = (id) => document.getElementById(id).classList.contains('hidden');
  return {
    shown: !hidden('updateOverlay'),
    state: document.getElementById('updateOverlay').dataset.state,
    eyebrow: text('updEyebrow'),
    title: text('updTitle'),
    install: text('updInstall'),
    installDisabled: document.getElementById('updInstall').disabled,
    later: document.getElementById('updLater').disabled ? 'disabled' : 'enabled',
    stats: hidden('updProgress') ? null : text('updStats'),
    error: hidden('updError') ? null : [text('updErrTitle'), text('updErrText')],
  };
}

const twentyLines = ['## What’s new', ...Array.from({ length: 19 }, (_, i) => `- Change **${i + 1}**`)].join('\n');

test('an offered update shows the pills and the sheet, and installing it shows progress, then relaunches', async () => {
  await withUpdates(async ({ updates, backend, prepared, page }) => {
    await page.clock.fastForward(3000);
    await page.waitForFunction(() => !document.querySelector('[data-update-pill]').classList.contains('hidden'));
    const title = 'Brindlemoor 0.1.78 is ready. Click to update and restart.';
    assert.deepEqual(await page.evaluate(pills), [
      { shown: true, text: 'Update available · 0.1.78', title, disabled: false, busy: false },
      { shown: true, text: 'Update', title, disabled: false, busy: false },
    ]);
    assert.equal(await page.evaluate(() => document.getElementById('updCheckStatus').textContent), 'Brindlemoor 0.1.78 is ready to install.');
    assert.equal(await page.evaluate(() => document.getElementById('updCheckBtn').textContent), 'See what’s new');

    await openSettings(page);
    await page.click('#updCheckBtn');
    await page.waitForFunction(() => !document.getElementById('updateOverlay').classList.contains('hidden'));
    assert.deepEqual(await page.evaluate(sheet), {
      shown: true, state: 'ready', eyebrow: 'Update available', title: 'Brindlemoor 0.1.78', install: 'Install and restart',
      installDisabled: false, later: 'enabled', stats: null, error: null,
    });
    assert.equal(await page.evaluate(() => document.getElementById('updMeta').textContent), 'You have 0.1.77 · released 20 Feb 2026');
    const notes = await page.evaluate(() => [...document.querySelectorAll('#updNotes h3, #updNotes li')].map((el) => el.textContent));
    assert.deepEqual(notes, ['What’s new', ...Array.from({ length: 13 }, (_, i) => `Change ${i + 1}`)]);

    await page.click('#updInstall');
    await page.waitForFunction(() => document.getElementById('updStats').textContent === 'Downloading 150 KB of 300 KB');
    assert.deepEqual(await page.evaluate(sheet), {
      shown: true, state: 'installing', eyebrow: 'Update available', title: 'Brindlemoor 0.1.78', install: 'Installing…',
      installDisabled: true, later: 'disabled', stats: 'Downloading 150 KB of 300 KB', error: null,
    });
    assert.match(await page.evaluate(() => document.getElementById('updPct').textContent), /^50%/);
    assert.deepEqual((await page.evaluate(pills)).map((p) => [p.text, p.disabled, p.busy]), [['Updating 50%', true, true], ['Updating 50%', true, true]]);
    // Escape does not close the sheet while installing.
    await page.keyboard.press('Escape');
    assert.equal((await page.evaluate(sheet)).shown, true);

    prepared.release();
    await page.waitForFunction(() => document.getElementById('updStats').textContent === 'Installed. Restarting Brindlemoor…');
    assert.deepEqual(await page.evaluate(sheet), {
      shown: true, state: 'restarting', eyebrow: 'Almost done', title: 'Brindlemoor 0.1.78', install: 'Restarting…',
      installDisabled: true, later: 'disabled', stats: 'Installed. Restarting Brindlemoor…', error: null,
    });
    await waitUntil(async () => (await backend.control('shell_record')).restarts === 1, 'the relaunch');
    assert.deepEqual(fs.readFileSync(path.join(backend.home, 'installed-program')), prepared.bytes);
    assert.equal(checks(updates), 1);
  }, (updates) => updates.offer({ version: '0.1.78', notes: twentyLines, pubDate: '2026-02-20 10:00:00 +00:00', size: 300000, holdAt: 150000 }));
});

test('a package signed with another key is not verified; a failed quick install opens the sheet, and "Try again" checks again first', async () => {
  await withUpdates(async ({ updates, backend, page }) => {
    await page.clock.fastForward(3000);
    await page.waitForFunction(() => !document.querySelector('[data-update-pill]').classList.contains('hidden'));
    await page.evaluate(() => document.querySelector('[data-update-pill]').click());
    await page.waitForFunction(() => document.getElementById('updateOverlay').dataset.state === 'error');
    assert.deepEqual(await page.evaluate(sheet), {
      shown: true, state: 'error', eyebrow: 'Update paused', title: 'Brindlemoor 0.1.78', install: 'Try again', installDisabled: false,
      later: 'enabled', stats: null,
      error: ['This update couldn’t be verified',
        'For your safety it wasn’t installed. Try again later; if it keeps happening, download the latest version from the Brindlemoor website.'],
    });
    assert.equal(fs.existsSync(path.join(backend.home, 'installed-program')), false);
    assert.equal((await backend.control('shell_record')).restarts, 0);
    assert.deepEqual((await page.evaluate(pills)).map((p) => [p.shown, p.text, p.disabled]),
      [[true, 'Update available · 0.1.78', false], [true, 'Update', false]]);

    // Nothing is offered any more: "Try again" asks first, then forgets the update.
    updates.withdraw();
    const before = checks(updates);
    await page.click('#updInstall');
    await page.waitForFunction(() => document.getElementById('updateOverlay').classList.contains('hidden'));
    assert.equal(checks(updates), before + 1);
    assert.deepEqual(await page.evaluate(() => [document.getElementById('updCheckStatus').textContent, document.getElementById('updCheckBtn').textContent]),
      ['No update is currently available.', 'Check for updates']);
    assert.deepEqual((await page.evaluate(pills)).map((p) => p.shown), [false, false]);
  }, (updates) => updates.offer({ version: '0.1.78', otherKey: true }));
});

test('with nothing offered a manual check says so; automatic checks run 3 s after start and every 30 minutes until turned off', async () => {
  await withUpdates(async ({ updates, page }) => {
    assert.equal(await page.evaluate(() => document.getElementById('aboutVersion').textContent), 'Version 0.1.77');
    assert.equal(checks(updates), 0);
    await page.clock.fastForward(3000);
    await waitUntil(() => checks(updates) === 1, 'the first automatic check');
    // A check that is still out makes the next one step aside: the first one ends first.
    await page.waitForFunction(() => localStorage.getItem('quillstead.update-checked') !== null && !dist.checking);
    await page.clock.fastForward(30 * 60 * 1000);
    await waitUntil(() => checks(updates) === 2, 'the half-hourly check');

    await openSettings(page);
    await page.click('#updCheckBtn');
    await page.waitForFunction(() => document.getElementById('updCheckStatus').textContent.startsWith('You’re up to date.'));
    assert.match(await page.evaluate(() => document.getElementById('updCheckStatus').textContent), /^You’re up to date\. Checked \d{1,2}:\d{2}\.$/);
    assert.equal(await page.evaluate(() => document.getElementById('updCheckBtn').textContent), 'Check for updates');
    assert.equal(await page.evaluate(() => document.getElementById('updateOverlay').classList.contains('hidden')), true);

    await page.uncheck('#updAutoToggle');
    assert.equal(await page.evaluate(() => localStorage.getItem('quillstead.update-auto')), '0');
    const before = checks(updates);
    await page.clock.fastForward(61 * 60 * 1000);
    // A manual check still answers, and is the only one.
    await page.click('#updCheckBtn');
    await page.waitForFunction(() => document.getElementById('updCheckBtn').textContent === 'Check for updates' && !document.getElementById('updCheckBtn').disabled);
    await waitUntil(() => checks(updates) === before + 1, 'the manual check');
    assert.equal(checks(updates), before + 1);
  });
});

test('release notes keep 14 lines as headings, lists and paragraphs of plain text; update errors read as the sheet says them', async () => {
  const backend = await startBackend();
  const { page, close } = await openPage(backend);
  try {
    await page.goto(`${backend.baseURL}/`);
    await settled(page);
    const notes = await page.evaluate(() => {
      const draw = (body) => {
        renderReleaseNotes(body);
        return [...document.getElementById('updNotes').children].map((el) => (el.tagName === 'UL'
          ? ['ul', [...el.children].map((li) => li.textContent)] : [el.tagName.toLowerCase(), el.textContent]));
      };
      return {
        empty: draw('  \n\n '),
        mixed: draw('### Reading\n- **Faster** pages\n* Calmer voice\n•\tNew shelf\nPlain **bold** words\n- After a paragraph\n<img src=x onerror="window.ran=1">'),
        long: draw(Array.from({ length: 20 }, (_, i) => `Line ${i + 1}`).join('\n')).length,
        ran: window.ran === 1,
      };
    });
    assert.deepEqual(notes, {
      empty: [['p', 'Fixes and improvements.']],
      mixed: [['h3', 'Reading'], ['ul', ['Faster pages', 'Calmer voice', 'New shelf']], ['p', 'Plain bold words'],
        ['ul', ['After a paragraph']], ['p', '<img src=x onerror="window.ran=1">']],
      long: 14,
      ran: false,
    });
    const errors = await page.evaluate(() => ['Could not reach the update server.: Failed to connect to 127.0.0.1 port 9',
      'The update\'s signature is not valid.: The signature does not match.', 'Access is denied', 'The update download answered with status 500.', '']
      .map((m) => friendlyUpdateError(new Error(m))));
    assert.deepEqual(errors.map((e) => e.title), ['You’re offline', 'This update couldn’t be verified', 'Windows blocked the installer',
      'The update didn’t install', 'The update didn’t install']);
    assert.equal(errors[3].text, 'Try again in a moment. Your books and notes are safe. (The update download answered with status 500.)');
    assert.equal(errors[4].text, 'Try again in a moment. Your books and notes are safe.');
  } finally {
    await close();
    await backend.stop();
  }
});
