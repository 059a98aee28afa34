// The cloud library sync: its rules in the page (source objects, cloud script modes, failures and
// back-off, merges, the account helpers), the transfer card and the arriving list, the page's
// client reaching the hosted backend stand-in over TLS, and (with a study runtime) two real back
// ends A and B signed in to one account keeping one library.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startBackend, openPage, fixedTime, expectScreenshot } from './support/harness.mjs';
import { startHostedBackend } from './support/hosted.mjs';
import { openApp, settled, waitUntil, waitsForRuntime, waitsForNarration, debugLines } from './support/app.mjs';
import { asIfStudying } from './support/study.mjs';

const hash = (c) => c.repeat(64);

// ---- Rules in the page --------------------------------------------------------------------------

test('the sync\'s own rules: source objects, cloud script modes, clean-up, failures and back-off', async () => {
  const backend = await startBackend();
  const app = await openApp(backend);
  try {
    const got = await app.page.evaluate(() => {
      const s = window.studyCloudSync;
      return {
        chunked: s.sourceParts('chunked:3:123456:u/h.pdf'),
        oldChunked: s.sourceParts('chunked:3:u/h.pdf'),
        single: s.sourceParts('u/h.pdf'),
        tombstone: s.sourceParts(''),
        modes: [
          { mode: 'exam', teaching_revision: 10, source_end: null, page_ordinal: 7 },
          { mode: 'brief_page_v3@fr', teaching_revision: 10, source_end: 14, page_ordinal: 12 },
          { mode: 'story_retelling_v2', teaching_revision: 10, source_end: 3, page_ordinal: 3 },
          { mode: 'deep', teaching_revision: 0, source_end: 9, page_ordinal: 9 },
        ].map(s.cloudScriptMode),
        readBack: ['exam@teach10:7', 'brief_page_v3@fr@teach10:14', 'story_retelling_v2', 'odd@teach1:2@teach10:5']
          .map((mode) => s.localCloudScript({ mode, page_ordinal: 7, script_text: 'T', sentences: ['a'] }))
          .map(({ mode, teaching_revision, source_end, updated_at }) => ({ mode, teaching_revision, source_end, updated_at })),
        clean: [s.cleanText('a\u0000b'), s.cleanText('x\ud800y'), s.cleanText('x\udc00y'), s.cleanText('ok \ud83d\ude00')],
        utc: [s.utcTime('2026-03-02 09:30:00'), s.utcTime('2026-03-02T09:30:00Z'), s.utcTime(''), s.utcTime(null)],
        fatal: ['ENOSPC: write failed', 'No space left on device', 'JWT expired', 'Invalid Refresh Token: gone',
          'permission denied for table study_books', 'Failed to fetch', 'Object not found'].map(s.isFatal),
        messages: [
          'Object not found', 'HTTP 404', 'The file is still being uploaded.',
          'Upload refused by https://storage.test:443/storage/v1/object/upload/sign/x?token=secret.',
          `${'x'.repeat(250)}.`,
        ].map(s.userMessage),
        delays: [1, 2, 3, 4, 5, 6, 7, 12].map(s.backoffDelay),
      };
    });
    assert.deepEqual(got.chunked, { parts: ['u/h.pdf.part0', 'u/h.pdf.part1', 'u/h.pdf.part2'], expectedTotal: 123456 });
    assert.deepEqual(got.oldChunked, { parts: ['u/h.pdf.part0', 'u/h.pdf.part1', 'u/h.pdf.part2'], expectedTotal: null });
    assert.deepEqual(got.single, { parts: ['u/h.pdf'], expectedTotal: null });
    assert.deepEqual(got.tombstone, { parts: [], expectedTotal: null });
    assert.deepEqual(got.modes, ['exam@teach10:7', 'brief_page_v3@fr@teach10:14', 'story_retelling_v2', 'deep']);
    assert.deepEqual(got.readBack, [
      { mode: 'exam', teaching_revision: 10, source_end: 7, updated_at: '' },
      { mode: 'brief_page_v3@fr', teaching_revision: 10, source_end: 14, updated_at: '' },
      { mode: 'story_retelling_v2', teaching_revision: 0, source_end: null, updated_at: '' },
      { mode: 'odd@teach1:2', teaching_revision: 10, source_end: 5, updated_at: '' },
    ]);
    assert.deepEqual(got.clean, ['ab', 'xy', 'xy', 'ok \ud83d\ude00']);
    assert.deepEqual(got.utc, ['2026-03-02T09:30:00Z', '2026-03-02T09:30:00Z', null, null]);
    assert.deepEqual(got.fatal, [true, true, true, true, true, false, false]);
    const uploading = 'The book is still uploading from your other device. Please keep Brindlemoor open there for a moment';
    assert.deepEqual(got.messages.slice(0, 3), [uploading, uploading, uploading]);
    assert.equal(got.messages[3], 'Upload refused by [link]');
    assert.equal(got.messages[4], 'x'.repeat(200));
    assert.deepEqual(got.delays, [30000, 60000, 120000, 240000, 480000, 960000, 960000, 960000]);
  } finally {
    await app.close();
    await backend.stop();
  }
});

test('a failing book waits 30 s, then 1 min on the page clock, and its arriving row says why', async () => {
  const backend = await startBackend();
  const app = await openApp(backend);
  try {
    const { page } = app;
    const h = hash('c');
    const due = () => page.evaluate((x) => window.studyCloudSync.due(x), h);
    await page.evaluate((x) => {
      window.studyCloudSync.showArriving([{ source_sha256: x, title: 'Refused', ready: true }]);
      window.studyCloudSync.quietFailure(x, 'Cloud book could not be saved', new Error('Storage said 403 at https://storage.test/x?token=abc'), 'upload');
    }, h);
    assert.equal(await due(), false);
    assert.equal(await page.locator('#cloudPending li .cloud-pending-status').textContent(), 'Storage said 403 at [link]');
    // The log line names the failure without its address or token.
    await waitUntil(() => debugLines(backend).some((line) => line.includes('Cloud book could not be saved; retrying quietly')), 'the failure\'s log line');
    assert.equal(debugLines(backend).some((line) => line.includes('token=') || line.includes('storage.test')), false);
    // The page's clock also moves with real time between the steps, so each check keeps a margin.
    await page.clock.runFor(29000);
    assert.equal(await due(), false);
    await page.clock.runFor(1000);
    assert.equal(await due(), true);
    await page.evaluate((x) => window.studyCloudSync.quietFailure(x, 'Cloud book could not be saved', new Error('offline'), 'upload'), h);
    await page.clock.runFor(59000);
    assert.equal(await due(), false);
    await page.clock.runFor(1000);
    assert.equal(await due(), true);
  } finally {
    await app.close();
    await backend.stop();
  }
});

test('devices are kept once each and a book\'s origin is labelled by the account rules', async () => {
  const backend = await startBackend();
  const app = await openApp(backend);
  try {
    const got = await app.page.evaluate(() => {
      const policy = window.studyAccountPolicy;
      const devices = policy.dedupeDevices([
        { device_id: 'a', name: 'A1', last_active_at: '2026-03-01T10:00:00Z' },
        { device_id: '', name: 'none' },
        { name: 'missing' },
        { device_id: 'b', name: 'B1', last_active_at: 'not a time' },
        { device_id: 'a', name: 'A2', last_active_at: '2026-03-02T10:00:00Z' },
        { device_id: 'b', name: 'B2', last_active_at: 'also not' },
        { device_id: 'a', name: 'A3', last_active_at: '2026-03-02T10:00:00Z' },
      ]).map((row) => row.name);
      const now = Date.parse('2026-03-02T09:30:00Z');
      const ago = (t) => (t === '2026-03-02T08:30:00Z' ? '1 hour ago' : '');
      const labels = [
        { origin: 'Study laptop', name: 'Desk', created: '2026-03-01T10:00:00Z', updated: '2026-03-02T08:30:00Z' },
        { origin: 'Study laptop', name: 'Desk', created: '2026-02-27T09:29:00Z', updated: '2026-03-02T08:30:00Z' },
        { origin: 'Study laptop', name: 'Desk', created: '2026-03-03T10:00:00Z', updated: '2026-03-01T00:00:00Z' },
        { origin: 'Study laptop', name: '', created: 'never', updated: '' },
        { origin: '', name: 'Desk', created: '2026-03-02T09:00:00Z', updated: '' },
      ].map((origin) => policy.originLabel(origin, now, ago));
      return { devices, labels };
    });
    assert.deepEqual(got.devices, ['A2', 'B1']);
    assert.deepEqual(got.labels, ['New · from Study laptop', 'Updated from Desk · 1 hour ago', 'Updated from Desk', '', 'Updated from Desk']);
  } finally {
    await app.close();
    await backend.stop();
  }
});

test('histories join by id with deletion marks kept; notes of two computers on one page are both kept, Q&A in time order', async () => {
  const backend = await startBackend();
  const app = await openApp(backend);
  try {
    const got = await app.page.evaluate(() => {
      const s = window.studyCloudSync;
      const local = [
        { id: 'q1', at: '2026-03-01T10:00:00Z', score: 3, deleted: true },
        { id: 'q2', at: '2026-03-01T11:00:00Z', score: 1 },
        { at: '2026-03-01T12:00:00Z', score: 9 },
      ];
      const cloud = [
        { id: 'q1', at: '2026-03-01T10:00:00Z', score: 3 },
        { id: 'q2', at: '2026-03-01T11:00:00Z', score: 2 },
        { id: 'q3', at: '2026-03-02T08:00:00Z', score: 5 },
      ];
      const notesA = {
        notes: [{ key: 'p3', rev: 1, text: 'A', qa: [{ at: '2026-03-01T10:00:00Z', q: 'Why?', a: 'Because.' }] }],
        transcript: [{ k: 'q', key: 'p3', at: '2026-03-01T10:00:00Z', text: 'Why?' }],
      };
      const notesB = {
        notes: [
          { key: 'p3', rev: 1, text: 'B', qa: [{ at: '2026-03-01T09:00:00Z', q: 'What?', a: 'This.' }] },
          { key: 'p4', rev: 2, text: 'B4', qa: [] },
        ],
        transcript: [{ k: 'q', key: 'p3', at: '2026-03-01T09:00:00Z', text: 'What?' }],
      };
      const higher = { notes: [{ key: 'p3', rev: 5, text: 'newer', qa: [] }] };
      return {
        results: JSON.parse(s.mergeResults(JSON.stringify(local), JSON.stringify(cloud))),
        unreadable: s.mergeResults('not json', '[]'),
        notes: JSON.parse(s.mergeNotes(JSON.stringify(notesA), JSON.stringify(notesB))),
        newer: JSON.parse(s.mergeNotes(JSON.stringify(notesA), JSON.stringify(higher))).notes[0].text,
        noList: s.mergeNotes('{"notes":1}', JSON.stringify(notesB)),
      };
    });
    assert.deepEqual(got.results, [
      { id: 'q3', at: '2026-03-02T08:00:00Z', score: 5 },
      { id: 'q2', at: '2026-03-01T11:00:00Z', score: 2 },
      { id: 'q1', at: '2026-03-01T10:00:00Z', score: 3, deleted: true },
    ]);
    assert.equal(got.unreadable, null);
    assert.deepEqual(got.notes.notes.map((n) => [n.key, n.text]), [['p3', 'A'], ['p4', 'B4']]);
    assert.deepEqual(got.notes.notes[0].qa.map((q) => q.q), ['What?', 'Why?']);
    assert.deepEqual(got.notes.transcript.map((t) => t.text), ['What?', 'Why?']);
    assert.equal(got.newer, 'newer');
    assert.equal(got.noList, null);
  } finally {
    await app.close();
    await backend.stop();
  }
});

// ---- Transfer card and arriving list ---------------------------------------------------------------

// Shows the workspace with an empty library, as the sync's card and list sit over it. Runs in the page.
function emptyLibrary() {
  showWorkspace();
  showLibraryTab(false);
  showLibraryRows([]);
}

const cardView = () => {
  const bar = document.getElementById('cloudSyncBar');
  return {
    hidden: bar.classList.contains('hidden'),
    error: bar.classList.contains('is-error'),
    complete: bar.classList.contains('is-complete'),
    label: document.getElementById('cloudSyncLabel')?.textContent ?? null,
    percent: document.getElementById('cloudSyncPercent')?.textContent ?? null,
    detail: document.getElementById('cloudSyncDetail')?.textContent ?? null,
    offset: Number(document.getElementById('cloudSyncProgress')?.getAttribute('stroke-dashoffset')),
    status: document.getElementById('profileSyncStatus').textContent,
  };
};

test('the transfer card follows "cloud:progress" with its ring, finishes, and shows a fatal failure once', async () => {
  const backend = await startBackend();
  const app = await openApp(backend);
  try {
    const { page } = app;
    const h = hash('a');
    await page.evaluate(emptyLibrary);
    await page.evaluate((x) => {
      window.studyCloudSync.startTransfer(x, 'upload', 'Organic Chemistry');
      window.studyCloudSync.updateTransfer(x, 'upload', 15, 'Uploading source file…');
    }, h);
    await backend.control('emit', { event: 'cloud:progress', payload: { hash: h, direction: 'upload', transferred: 2621440, total: 5242880 } });
    await page.waitForFunction(() => document.getElementById('cloudSyncPercent').textContent === '35%');
    const ring = 2 * Math.PI * 15.5;
    let seen = await page.evaluate(cardView);
    assert.equal(seen.label, 'Uploading “Organic Chemistry”');
    assert.equal(seen.detail, '2.5 of 5.0 MB');
    assert.ok(Math.abs(seen.offset - ring * 0.65) < 1e-6);
    assert.equal(seen.status, 'Organic Chemistry · 35%');
    await expectScreenshot(page, 'cloud-transfer-card', { mask: ['#toast'] });

    // Another book's events and a lower percent leave the card as it is.
    await backend.control('emit', { event: 'cloud:progress', payload: { hash: hash('b'), direction: 'upload', transferred: 5, total: 5 } });
    await page.evaluate((x) => window.studyCloudSync.updateTransfer(x, 'upload', 20, 'lower'), h);
    assert.equal((await page.evaluate(cardView)).percent, '35%');

    await backend.control('emit', { event: 'cloud:progress', payload: { hash: h, direction: 'upload', transferred: 5242880, total: 5242880 } });
    await page.waitForFunction(() => document.getElementById('cloudSyncDetail').textContent === 'Saving to your account…');
    assert.equal((await page.evaluate(cardView)).percent, '70%');
    await page.evaluate((x) => window.studyCloudSync.finishTransfer(x, 'upload', 'Synced “Organic Chemistry”', 'Ready on your other devices'), h);
    seen = await page.evaluate(cardView);
    assert.deepEqual([seen.label, seen.detail, seen.percent, seen.complete, seen.hidden],
      ['Synced “Organic Chemistry”', 'Ready on your other devices', '✓', true, false]);
    await page.clock.runFor(1500);
    assert.equal((await page.evaluate(cardView)).hidden, true);

    // The first fatal failure shows its card; a second one only hides it.
    await page.evaluate((x) => {
      window.studyCloudSync.startTransfer(x, 'upload', 'Organic Chemistry');
      window.studyCloudSync.failTransfer(x, 'upload', 'JWT expired');
    }, h);
    seen = await page.evaluate(cardView);
    assert.deepEqual([seen.label, seen.detail, seen.percent, seen.error, seen.hidden],
      ['Sign in again to keep syncing', 'Your books on this device are safe', '!', true, false]);
    await page.clock.runFor(6000);
    assert.equal((await page.evaluate(cardView)).hidden, true);
    await page.evaluate((x) => {
      window.studyCloudSync.startTransfer(x, 'upload', 'Organic Chemistry');
      window.studyCloudSync.failTransfer(x, 'upload', 'No space left on device');
    }, h);
    assert.equal((await page.evaluate(cardView)).hidden, true);

    // A title is shown as its text.
    await page.evaluate((x) => window.studyCloudSync.startTransfer(x, 'download', '<img src=x onerror="window.ran=1">Optics'), h);
    seen = await page.evaluate(cardView);
    assert.equal(seen.label, 'Downloading “<img src=x onerror="window.ran=1">Optics”');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#cloudSyncBar img').length + (window.ran || 0)), 0);
  } finally {
    await app.close();
    await backend.stop();
  }
});

test('an empty page of a book whose file is still downloading says it is syncing; of any other book, that it has no text', async () => {
  const backend = await startBackend({ runtime: false });
  const app = await openApp(backend);
  try {
    const { page } = app;
    await page.evaluate(asIfStudying, { book: 7, page: 2, pages: 12 });
    const cases = [
      ['still downloading', true, 'This page is still syncing. Try again shortly.'],
      ['on this computer', false, 'This page has no extractable text.'],
    ];
    for (const [name, waiting, said] of cases) {
      const shown = await page.evaluate(async ({ waiting: w, sha }) => {
        recentBooksCache[0].source_sha256 = sha;
        const waitingHashes = window.studyCloudSync.state.waitingHashes;
        if (w) waitingHashes.add(sha);
        else waitingHashes.delete(sha);
        cachePages(7, [{ page: 9, text: '' }]);
        pagesUi.shown = 0;
        await pagesGoTo(9);
        return document.querySelector('#visualSource .source-empty')?.textContent ?? null;
      }, { waiting, sha: hash('7') });
      assert.equal(shown, said, name);
    }
  } finally {
    await app.close();
    await backend.stop();
  }
});

test('the arriving list shows each book still coming with its state; titles and devices stay text', async () => {
  const backend = await startBackend();
  const app = await openApp(backend);
  try {
    const { page } = app;
    await page.evaluate(emptyLibrary);
    const rows = [
      { source_sha256: hash('1'), title: 'Linear Algebra', ready: true, updated_device_name: 'Study laptop' },
      { source_sha256: hash('2'), title: 'Cell <i>Biology</i>', ready: false, origin_device_name: '<b>Desk</b>' },
      { source_sha256: hash('3'), title: '', ready: false },
      { source_sha256: hash('4'), title: 'World History', ready: true },
    ];
    await page.evaluate(({ rows: given, h }) => {
      window.studyCloudSync.showArriving(given, 'Checking which books are already on this device.');
      window.studyCloudSync.startTransfer(h, 'download', 'World History');
      window.studyCloudSync.onProgress({ payload: { hash: h, direction: 'download', transferred: 1048576, total: 2097152 } });
      window.studyCloudSync.showArriving(null);
    }, { rows, h: hash('4') });
    const seen = await page.evaluate(() => ({
      heading: document.querySelector('#cloudPending h3').textContent,
      items: [...document.querySelectorAll('#cloudPending li')].map((li) => [li.querySelector('strong').textContent,
        li.querySelector('.cloud-pending-status').textContent, li.querySelector('progress').value]),
      markup: document.querySelectorAll('#cloudPending b, #cloudPending i').length,
    }));
    assert.equal(seen.heading, 'Syncing from your other devices');
    assert.deepEqual(seen.items, [
      ['Linear Algebra', 'Last updated on Study laptop · Checking cloud…', 0],
      ['Cell <i>Biology</i>', 'Waiting for <b>Desk</b> to finish uploading…', 0],
      ['Untitled book', 'Waiting for other device to finish uploading…', 0],
      ['World History', 'Downloading… 45%', 45],
    ]);
    assert.equal(seen.markup, 0);
    await expectScreenshot(page, 'cloud-arriving-list', { mask: ['#cloudSyncBar', '#toast'] });

    // A book that is in the library is no longer listed; with none left the list hides.
    await page.evaluate((h) => {
      recentBooksCache = [1, 2, 3, 4].map((n) => ({ id: n, source_sha256: h[n - 1] }));
      window.studyCloudSync.showArriving(null);
    }, [hash('1'), hash('2'), hash('3'), hash('4')]);
    assert.equal(await page.evaluate(() => document.getElementById('cloudPending').classList.contains('hidden')), true);
  } finally {
    await app.close();
    await backend.stop();
  }
});

// ---- The hosted backend over TLS ------------------------------------------------------------------------

const emitLink = (backend, url) => backend.control('emit', { event: 'deep-link://new-url', payload: [url] });

// Opens the page on `backend` and signs in through the Google button, the opener and the deep link.
async function openSignedIn(backend, hosted) {
  const opened = await openPage(backend);
  opened.page.on('dialog', (dialog) => dialog.accept());
  await opened.page.goto(`${backend.baseURL}/`);
  await opened.page.waitForFunction(() => document.getElementById('authScreen').dataset.state === 'form'
    && !document.getElementById('authScreen').classList.contains('hidden'));
  const before = (await backend.control('shell_record')).opened.length;
  await opened.page.click('#authGoogle');
  await waitUntil(async () => (await backend.control('shell_record')).opened.length > before, 'an address for the opener');
  const { opened: addresses } = await backend.control('shell_record');
  await emitLink(backend, await hosted.browse(addresses.at(-1)));
  await opened.page.waitForFunction(() => document.getElementById('authScreen').classList.contains('hidden'));
  await settled(opened.page);
  return opened;
}

test('over TLS with certificate checks on, the page reads the study tables and storage signs only its own objects', async () => {
  const hosted = await startHostedBackend({ startAt: fixedTime.getTime(), tls: {} });
  const backend = await startBackend({ hosted });
  let app = null;
  try {
    assert.match(hosted.origin, /^https:\/\/storage\.test:\d+$/);
    app = await openSignedIn(backend, hosted);
    const got = await app.page.evaluate(async () => {
      const db = authClient();
      const user = auth.session.user.id;
      const books = await db.from('study_books').select('*').eq('user_id', user).range(0, 499);
      const upload = await db.storage.from('study-sources').createSignedUploadUrl(`${user}/${'d'.repeat(64)}.pdf`, { upsert: true });
      const foreign = await db.storage.from('study-sources').createSignedUploadUrl(`someone-else/${'d'.repeat(64)}.pdf`, { upsert: true });
      return {
        books: books.error ? books.error.message : books.data,
        signed: upload.error ? upload.error.message : new URL(upload.data.signedUrl).pathname,
        foreign: foreign.error ? 'refused' : 'signed',
      };
    });
    assert.deepEqual(got.books, []);
    assert.match(got.signed, /^\/storage\/v1\/object\/upload\/sign\/study-sources\/[0-9a-f-]{36}\/d{64}\.pdf$/);
    assert.equal(got.foreign, 'refused');
    assert.deepEqual(app.violations, []);
  } finally {
    await app?.close();
    await backend.stop();
    await hosted.close();
  }
});

// ---- Two computers on one account (with a study runtime) ---------------------------------------------

// Two back ends A and B with folders of their own on one stand-in, both signed in to one account.
async function twoComputers(body) {
  const hosted = await startHostedBackend({ startAt: fixedTime.getTime(), tls: {} });
  const a = await startBackend({ hosted });
  const b = await startBackend({ hosted });
  const pages = [];
  try {
    const appA = await openSignedIn(a, hosted);
    pages.push(appA);
    const appB = await openSignedIn(b, hosted);
    pages.push(appB);
    await body({ hosted, a, b, appA, appB });
  } finally {
    for (const opened of pages) await opened.close();
    await a.stop();
    await b.stop();
    await hosted.close();
  }
}

// Imports a three-page text book titled `title` on `backend` through the library's import, and
// answers its row.
async function importBook(backend, app, title) {
  const file = path.join(backend.home, `${title}.txt`);
  fs.writeFileSync(file, [1, 2, 3].map((n) => `${title}, page ${n}. It has two sentences here.`).join('\f'));
  const before = await app.page.evaluate(() => recentBooksCache.map((b) => b.id));
  await backend.control('file_dialog', { path: file });
  await app.page.click('#importButton');
  await app.page.waitForFunction((ids) => recentBooksCache.some((b) => !ids.includes(b.id)), before, { timeout: 60000 });
  const book = await app.page.evaluate((ids) => recentBooksCache.find((b) => !ids.includes(b.id)), before);
  // The import queues the book for the cloud (and moves the sync's epoch) just after the list shows it.
  await app.page.waitForFunction((hash) => (readStored(accountDataKey('quillstead.cloud.reimported-books')) || '').includes(hash), book.source_sha256);
  return book;
}

// One whole cycle of the page's sync, after any cycle already running (its timer or a queued one).
const cycle = (app) => app.page.evaluate(async () => {
  while (window.studyCloudSync.state.busy) await new Promise((resolve) => setTimeout(resolve, 20));
  await window.studyCloudSync.run();
});

test('a book imported on A is uploaded with its ring and restored on B with the same fingerprint', { skip: waitsForRuntime }, async () => {
  await twoComputers(async ({ hosted, a, appA, appB }) => {
    const book = await importBook(a, appA, 'Optics');
    await cycle(appA);
    const row = hosted.tables.study_books.find((r) => r.source_sha256 === book.source_sha256);
    assert.ok(row && row.ready, debugLines(a).filter((l) => l.includes('[cloud]')).join('\n'));
    const calls = await a.control('calls');
    assert.ok(calls.includes('cloud_prepare_upload') && calls.includes('cloud_upload_signed'));
    await appA.page.waitForFunction(() => document.getElementById('cloudSyncLabel')?.textContent.startsWith('Synced “'));
    assert.equal(await appA.page.locator('#cloudSyncDetail').textContent(), 'Ready on your other devices');

    const restoring = cycle(appB);
    await appB.page.waitForFunction(() => document.querySelector('#cloudPending h3')?.textContent === 'Syncing from your other devices');
    await restoring;
    await appB.page.waitForFunction(() => document.getElementById('cloudSyncLabel')?.textContent.startsWith('Saved “'));
    assert.equal(await appB.page.locator('#cloudSyncDetail').textContent(), 'Ready to study');
    const restored = await appB.page.evaluate(() => recentBooksCache.map((b) => b.source_sha256));
    assert.deepEqual(restored, [book.source_sha256]);
  });
});

test('a book deleted on A leaves B on B\'s next cycle; a re-import on B revives the row', { skip: waitsForRuntime }, async () => {
  await twoComputers(async ({ hosted, a, b, appA, appB }) => {
    const book = await importBook(a, appA, 'Acoustics');
    await cycle(appA);
    await cycle(appB);
    await appA.page.evaluate((row) => removeLibraryBook(row), book);
    await cycle(appA);
    const row = hosted.tables.study_books.find((r) => r.source_sha256 === book.source_sha256);
    assert.equal(row.title, 'Deleted book');
    assert.ok(row.deleted_at);
    await cycle(appB);
    await appB.page.waitForFunction(() => document.getElementById('toast').textContent
      === 'A book deleted on another device was removed from this library.');
    assert.deepEqual(await appB.page.evaluate(() => recentBooksCache.length), 0);

    // Re-imported on B: B's upload revives the row instead of removing B's copy.
    const again = await importBook(b, appB, 'Acoustics');
    await appB.page.evaluate((id) => queueCloudReimport(id), again.id);
    await cycle(appB);
    assert.equal(hosted.tables.study_books.find((r) => r.source_sha256 === book.source_sha256).deleted_at, null);
  });
});

test('storage refusing one upload retries after 30 s and 1 min; "jwt expired" shows its card once', { skip: waitsForRuntime }, async () => {
  await twoComputers(async ({ hosted, a, appA }) => {
    hosted.failWith(({ method, path: p }) => method === 'PUT' && p.includes('/object/upload/sign/'), 403, { statusCode: '403', error: 'Unauthorized', message: 'refused' }, 2);
    const book = await importBook(a, appA, 'Refused');
    await cycle(appA);
    const puts = () => hosted.requests.filter((r) => r.method === 'PUT' && r.path.includes('/object/upload/sign/')).length;
    assert.equal(puts(), 1);
    // A book that could not be saved is not reported as synced.
    assert.equal(await appA.page.textContent('#profileSyncStatus'), 'Syncing your library…');
    await appA.page.clock.runFor(29000);
    await cycle(appA);
    assert.equal(puts(), 1);
    await appA.page.clock.runFor(1000);
    await cycle(appA);
    assert.equal(puts(), 2);
    await appA.page.clock.runFor(60000);
    await cycle(appA);
    assert.equal(puts(), 3);
    assert.ok(hosted.tables.study_books.find((r) => r.source_sha256 === book.source_sha256).ready);

    hosted.failWith(({ path: p }) => p === '/rest/v1/study_books', 401, { code: 'PGRST301', message: 'JWT expired' }, 1);
    await cycle(appA);
    const card = await appA.page.evaluate(cardView);
    assert.equal(card.label, 'Sign in again to keep syncing');
    assert.equal(card.status, 'Cloud sync needs attention');
  });
});

test('preferences: a never-synced item goes up at 1970; a quiz result deleted on A stays deleted; notes of both computers are kept', { skip: waitsForRuntime }, async () => {
  await twoComputers(async ({ hosted, a, appA, appB }) => {
    await appA.page.evaluate(() => writeStored(accountDataKey('quillstead.theme'), 'dark'));
    await cycle(appA);
    const theme = hosted.tables.study_preferences.find((r) => r.key === 'setting:quillstead.theme');
    assert.deepEqual([theme.value, theme.updated_at], ['dark', '1970-01-01T00:00:00.000Z']);

    const book = await importBook(a, appA, 'Quizzed');
    await cycle(appA);
    await cycle(appB);
    const idB = await appB.page.evaluate(() => recentBooksCache[0].id);
    const result = { id: 'r1', at: '2026-03-02T09:00:00Z', score: 4 };
    await appA.page.evaluate(({ id, r }) => writeStored(accountDataKey(`quillstead.quiz-history.${id}`), JSON.stringify([{ ...r, deleted: true }])), { id: book.id, r: result });
    await appB.page.evaluate(({ id, r }) => writeStored(accountDataKey(`quillstead.quiz-history.${id}`), JSON.stringify([r])), { id: idB, r: result });
    const note = (key, at, q) => ({ notes: [{ key, page: 1, rev: 1, qa: [{ at, q, a: `${q}!` }] }] });
    await appA.page.evaluate(({ id, v }) => writeStored(accountDataKey(`quillstead.notes.${id}`), JSON.stringify(v)), { id: book.id, v: note('n-a', '2026-03-02T09:10:00Z', 'Why?') });
    await appB.page.evaluate(({ id, v }) => writeStored(accountDataKey(`quillstead.notes.${id}`), JSON.stringify(v)), { id: idB, v: note('n-b', '2026-03-02T09:05:00Z', 'What?') });
    await cycle(appA);
    await cycle(appB);
    await cycle(appA);
    for (const [app, id] of [[appA, book.id], [appB, idB]]) {
      const stored = JSON.parse(await app.page.evaluate((k) => readStored(accountDataKey(`quillstead.quiz-history.${k}`)), id));
      assert.equal(stored[0].deleted, true);
      const notes = JSON.parse(await app.page.evaluate((k) => readStored(accountDataKey(`quillstead.notes.${k}`)), id)).notes;
      assert.deepEqual(notes.map((n) => n.key).sort(), ['n-a', 'n-b']);
      assert.deepEqual(notes.flatMap((n) => n.qa).sort((x, y) => x.at.localeCompare(y.at)).map((q) => q.q), ['What?', 'Why?']);
    }
  });
});

test('reading on A: B\'s Resume waits for A\'s script, then continues at A\'s page and sentence; A never applies its own', async () => {
  await twoComputers(async ({ hosted, a, b, appA, appB }) => {
    // Lessons of two sentences, so that narration moves past the first.
    a.chat.respond(() => ({ text: 'Sound travels as a wave through the air. It moves faster in water.' }));
    const book = await importBook(a, appA, 'Resumed');
    await cycle(appA);
    await cycle(appB);
    await appA.page.evaluate((id) => resumeLibraryBook(findBook(id)), book.id);
    // A book without a style asks for one once it is analysed.
    await appA.page.waitForFunction(() => !document.getElementById('modeOverlay').classList.contains('hidden'), null, { timeout: 60000 });
    await appA.page.click('#modalChoices .mode-choice:has-text("Learn naturally · Recommended")');
    await appA.page.waitForFunction(() => modeDraft && modeDraft.languageInfo);
    await appA.page.click('#modeApplyContinue');
    await appA.page.waitForFunction(() => activeSentenceIndex !== null && activeSentenceIndex >= 1, null, { timeout: 60000 });
    await appA.page.evaluate(() => pushLastActiveNow());
    const last = hosted.tables.study_last_active[0];
    assert.ok(last);
    // The resume item names a script B has not got yet.
    const resume = hosted.tables.study_preferences.find((r) => r.key === `book:${book.source_sha256}:resume`);
    const keep = hosted.tables.study_scripts.slice();
    hosted.tables.study_scripts.length = 0;
    await appB.page.evaluate(() => resumeLibraryBook(recentBooksCache[0]));
    await appB.page.waitForFunction(() => document.getElementById('toast').textContent
      === 'Could not open book: Your saved narration is still syncing. Try Resume again in a moment.');
    hosted.tables.study_scripts.push(...keep);
    await appB.page.evaluate(() => resumeLibraryBook(recentBooksCache[0]));
    const applied = (await b.control('calls', { arguments: true })).filter((c) => c.name === 'cloud_apply_last_active').at(-1);
    assert.deepEqual([applied.args.page, applied.args.sentenceIndex], [last.page_ordinal, last.sentence_index]);
    assert.ok(resume);
    await appA.page.evaluate(() => window.studyCloudSync.pullPosition(true));
    assert.equal((await a.control('calls')).includes('cloud_apply_last_active'), false);
  });
});

test('the stand-in\'s study functions keep their keys', async () => {
  const hosted = await startHostedBackend({ startAt: fixedTime.getTime() });
  try {
    const session = hosted.otherSession('ada@example.com');
    const user = session.user.id;
    const upsert = (table, keys, body, headers = { Prefer: 'resolution=merge-duplicates' }) =>
      hosted.call('POST', `/rest/v1/${table}?on_conflict=${keys}`, { session, body, headers });
    await upsert('study_books', 'user_id,source_sha256', { id: 'b1', source_sha256: hash('e'), title: 'One' });
    const duplicate = await upsert('study_books', 'user_id,source_sha256', { id: 'b1', source_sha256: hash('e'), title: 'Dup' }, {});
    await upsert('study_books', 'user_id,source_sha256', { id: 'b1', source_sha256: hash('e'), title: 'Two' });
    await upsert('study_books', 'user_id,source_sha256', { id: 'b1', source_sha256: hash('e'), title: 'Ignored' }, { Prefer: 'resolution=ignore-duplicates' });
    const save = (key, value) => hosted.call('POST', '/rest/v1/rpc/study_save_preferences', {
      session, body: { p_preferences: [{ key, value, updated_at: '2026-03-02T09:00:00Z' }], p_device_id: 'd', p_device_name: 'Desk' },
    });
    await save('shelves', 'a');
    await save('shelves', 'b');
    const rows = [];
    for (let i = 0; i < 501; i += 1) rows.push({ book_id: 'b1', ordinal: i + 1, source_text: `p${i + 1}` });
    await upsert('study_pages', 'user_id,book_id,ordinal', rows);
    const second = await hosted.call('GET', `/rest/v1/study_pages?select=ordinal&user_id=eq.${user}&book_id=eq.b1&order=ordinal.asc&offset=500&limit=500`, { session });
    assert.equal(duplicate.status, 409);
    assert.deepEqual(hosted.tables.study_books.map((r) => r.title), ['Two']);
    assert.deepEqual(hosted.tables.study_preferences.map((r) => r.value), ['b']);
    assert.deepEqual(second.body, [{ ordinal: 501 }]);
    const other = hosted.otherSession('bob@example.com');
    const theirs = await hosted.call('GET', '/rest/v1/study_books?select=*', { session: other });
    assert.deepEqual(theirs.body, []);
  } finally {
    await hosted.close();
  }
});
