// The cloud library sync's own rules and what it draws, in pages that are not signed in: source
// objects, cloud script modes, clean-up, failures and back-off on the page's clock, the account
// helpers, the merges of histories and notes, the transfer card following "cloud:progress", the
// syncing text of an empty page and the list of books arriving from other devices. Two computers
// through the hosted backend stand-in are in cloud-sync-books and cloud-sync-account.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { closeEach, expectScreenshot, startBackend } from './support/harness.mjs';
import { openApp, debugLines, waitUntil } from './support/app.mjs';
import { cardView, hash } from './support/cloud.mjs';
import { sharedPage } from './support/shared-page.mjs';
import { asIfStudying } from './support/study.mjs';

let backend;

// The page's rules around a runtime the tests only pretend: this back end starts none, so no tick's
// State overrides what a test sets.
before(async () => {
  backend = await startBackend({ runtime: false });
});

after(async () => {
  await backend?.stop();
});

// The rules' tests read what the sync's functions answer; the last of them (the back-off) steps
// the page's clock and leaves a failed book in the list, which none before it reads.
const rulesPage = sharedPage(() => openApp(backend));

// Runs `body` with the front end opened on a back end of its own, with its runtime. The screenshots
// are of a back end's first start: the toast they mask says that start's text, and has its size.
async function withOwnApp(body) {
  const own = await startBackend();
  let app = null;
  try {
    app = await openApp(own);
    await body({ backend: own, page: app.page });
  } finally {
    await closeEach(() => app?.close(), () => own.stop());
  }
}

// ---- Rules in the page --------------------------------------------------------------------------

test('the sync\'s own rules: source objects, cloud script modes, clean-up, failures and back-off', async () => {
  const app = await rulesPage();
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
});

test('devices are kept once each and a book\'s origin is labelled by the account rules', async () => {
  const app = await rulesPage();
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
});

test('histories join by id with deletion marks kept; notes of two computers on one page are both kept, Q&A in time order', async () => {
  const app = await rulesPage();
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
});

test('a failing book waits 30 s, then 1 min on the page clock, and its arriving row says why', async () => {
  const app = await rulesPage();
  const { page } = app;
  const h = hash('c');
  const due = () => page.evaluate((x) => window.studyCloudSync.due(x), h);
  // The page's clock stands still from before the failure, so the waits are counted exactly.
  await page.clock.runFor(0);
  await page.evaluate((x) => {
    window.studyCloudSync.showArriving([{ source_sha256: x, title: 'Refused', ready: true }]);
    window.studyCloudSync.quietFailure(x, 'Cloud book could not be saved', new Error('Storage said 403 at https://storage.test/x?token=abc'), 'upload');
  }, h);
  assert.equal(await due(), false);
  assert.equal(await page.locator('#cloudPending li .cloud-pending-status').textContent(), 'Storage said 403 at [link]');
  // The log line names the failure without its address or token.
  await waitUntil(() => debugLines(backend).some((line) => line.includes('Cloud book could not be saved; retrying quietly')), 'the failure\'s log line');
  assert.equal(debugLines(backend).some((line) => line.includes('token=') || line.includes('storage.test')), false);
  await page.clock.runFor(29000);
  assert.equal(await due(), false);
  await page.clock.runFor(1000);
  assert.equal(await due(), true);
  await page.evaluate((x) => window.studyCloudSync.quietFailure(x, 'Cloud book could not be saved', new Error('offline'), 'upload'), h);
  await page.clock.runFor(59000);
  assert.equal(await due(), false);
  await page.clock.runFor(1000);
  assert.equal(await due(), true);
});

// ---- Transfer card and arriving list ---------------------------------------------------------------

// Shows the workspace with an empty library, as the sync's card and list sit over it. Runs in the page.
function emptyLibrary() {
  showWorkspace();
  showLibraryTab(false);
  showLibraryRows([]);
}

test('the transfer card follows "cloud:progress" with its ring, finishes, and shows a fatal failure once', async () => {
  await withOwnApp(async ({ backend, page }) => {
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

    // Another book's events and a lower percent leave the card as it is. A listener of the test's
    // own, which runs after the page's, shows when the other book's event has been handled.
    await page.evaluate(() => window.__BRINDLEMOOR__.event.listen('cloud:progress', (e) => { window.lastProgressSeen = e.payload.hash; }).then(() => null));
    await backend.control('emit', { event: 'cloud:progress', payload: { hash: hash('b'), direction: 'upload', transferred: 5, total: 5 } });
    await page.waitForFunction((other) => window.lastProgressSeen === other, hash('b'));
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
  });
});

test('an empty page of a book whose file is still downloading says it is syncing; of any other book, that it has no text', async () => {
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
  }
});

test('the arriving list shows each book still coming with its state; titles and devices stay text', async () => {
  await withOwnApp(async ({ backend, page }) => {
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
    // Drawing the library again (as each new list of books does) leaves the list where it is.
    const top = () => page.evaluate(() => document.getElementById('cloudPending').getBoundingClientRect().top);
    const placed = await top();
    await page.evaluate(() => showLibraryRows([]));
    assert.equal(await top(), placed);

    // A book that is in the library is no longer listed; with none left the list hides.
    await page.evaluate((h) => {
      recentBooksCache = [1, 2, 3, 4].map((n) => ({ id: n, source_sha256: h[n - 1] }));
      window.studyCloudSync.showArriving(null);
    }, [hash('1'), hash('2'), hash('3'), hash('4')]);
    assert.equal(await page.evaluate(() => document.getElementById('cloudPending').classList.contains('hidden')), true);
  });
});
