// The account's other data on the hosted backend stand-in: the page's own client reaching it over
// TLS with certificate checks on; with two computers A and B signed in to one account (each with a
// real back end and study runtime), preferences, quiz results and notes kept by both, and B resuming
// at A's page and sentence once A's script has arrived; and the stand-in's own study functions.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fixedTime } from './support/harness.mjs';
import { startHostedBackend } from './support/hosted.mjs';
import { waitsForRuntime } from './support/app.mjs';
import { cycle, hash, importBook, openSignedIn, twoComputers, withHosted } from './support/cloud.mjs';

test('over TLS with certificate checks on, the page reads the study tables and storage signs only its own objects', async () => {
  await withHosted(1, async ({ hosted, backends: [backend], closeLater }) => {
    assert.match(hosted.origin, /^https:\/\/storage\.test:\d+$/);
    const app = await openSignedIn(backend, hosted);
    closeLater(() => app.close());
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
