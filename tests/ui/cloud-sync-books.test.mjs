// The library carried between two computers A and B signed in to one account on the hosted backend
// stand-in (over TLS, each with a real back end and study runtime): a book imported on A uploaded
// with its ring and restored on B, a deletion on A reaching B and a re-import on B reviving the
// row, and a refused upload retried after 30 s and 1 min, with "jwt expired" shown on the card.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { debugLines, waitsForRuntime } from './support/app.mjs';
import { cardView, cycle, cycleOnPausedClock, importBook, twoComputers } from './support/cloud.mjs';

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
    // From the first cycle on only the steps move the page's clock, so the upload's failure and the
    // waits after it are counted exactly.
    await cycleOnPausedClock(appA);
    const puts = () => hosted.requests.filter((r) => r.method === 'PUT' && r.path.includes('/object/upload/sign/')).length;
    assert.equal(puts(), 1);
    // A book that could not be saved is not reported as synced.
    assert.equal(await appA.page.textContent('#profileSyncStatus'), 'Syncing your library…');
    await appA.page.clock.runFor(29000);
    await cycleOnPausedClock(appA);
    assert.equal(puts(), 1);
    await appA.page.clock.runFor(1000);
    await cycleOnPausedClock(appA);
    assert.equal(puts(), 2);
    await appA.page.clock.runFor(60000);
    await cycleOnPausedClock(appA);
    assert.equal(puts(), 3);
    assert.ok(hosted.tables.study_books.find((r) => r.source_sha256 === book.source_sha256).ready);

    hosted.failWith(({ path: p }) => p === '/rest/v1/study_books', 401, { code: 'PGRST301', message: 'JWT expired' }, 1);
    await cycleOnPausedClock(appA);
    const card = await appA.page.evaluate(cardView);
    assert.equal(card.label, 'Sign in again to keep syncing');
    assert.equal(card.status, 'Cloud sync needs attention');
  });
});
