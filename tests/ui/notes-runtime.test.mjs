// The notes and the reader's browsing with the running study runtime: a question heard through its
// scripted transcriber kept with its answer in the book's notes record, and "Play from here" setting
// the position before the study of the browsed page starts. Each test has a back end of its own, so
// that no narration of another test moves the book's saved place.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { waitUntil, withLiveApp } from './support/app.mjs';
import { callsSince, callCount, writeThreePageBook, scriptThreePageBook } from './support/study.mjs';

// Imports the three-page book and starts it in "Simple explanations" from `start` (a page or null).
// The lesson of page 2 is never written, so narration stays on page 1 however long the test takes.
async function studyThreePageBook(page, backend, start) {
  scriptThreePageBook(backend.chat, { hold: { page: 2, until: new Promise(() => {}) } });
  await page.waitForFunction(() => document.getElementById('statusText').textContent === 'Ready');
  const book = await page.evaluate((path) => invoke('import_document', { path }), writeThreePageBook(backend));
  await page.evaluate(async ([id, from]) => {
    await loadRecent();
    currentBook = id;
    requestedLibraryMode = { bookId: id, mode: 'plain', pausedPrevious: false };
    await startStudy(from, null);
  }, [book, start]);
  return book;
}

test('a question asked by holding the talk button leaves it with its answer in the book\'s notes record', async () => {
  await withLiveApp(async ({ live, page }) => {
    const book = await studyThreePageBook(page, live, null);
    await page.waitForFunction(() => currentState === 'Narrating', null, { timeout: 60000 });
    await live.control('hear', { text: 'What does osmosis move?' });
    const box = await page.locator('#talkButton').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    // Held until the runtime listens: a tap while narration speaks only ducks it.
    await page.mouse.down();
    await page.waitForFunction(() => currentState === 'Listening', null, { timeout: 60000 });
    await page.mouse.up();
    await page.waitForFunction((id) => {
      const record = JSON.parse(localStorage.getItem(`quillstead.notes.${id}`) || 'null');
      return record && record.notes.some((n) => n.qa.some((x) => x.q === 'What does osmosis move?' && x.a && x.a !== '(No answer was given.)'));
    }, book, { timeout: 60000 });
  });
});

test('"Play from here" sets the position on the browsed page before the study of that page starts', async () => {
  await withLiveApp(async ({ live, page }) => {
    const book = await studyThreePageBook(page, live, 1);
    // Narration starts while the book still flies into the reader, whose opening ends any browsing:
    // the keys browse once the stage has given way.
    await page.waitForFunction(() => currentState === 'Narrating' && activePage === 1 && visualOpen && !stageOpen(), null, { timeout: 60000 });
    const from = await callCount(live);
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction(() => pagesUi.shown === 2 && !document.getElementById('jumpPill').classList.contains('hidden'));
    await page.click('#jumpPlayHere');
    await waitUntil(async () => (await callsSince(live, from)).some((c) => c.name === 'open_book'), 'the study of page 2');
    const calls = (await callsSince(live, from)).filter((c) => ['set_position', 'open_book'].includes(c.name));
    assert.deepEqual(calls.map((c) => [c.name, c.args]), [
      ['set_position', { bookId: book, page: 2, sentenceIndex: 0, announce: null }],
      ['open_book', { bookId: book, startPage: 2, endPage: 3 }],
    ]);
    assert.ok(calls[0].answered < calls[1].called, 'the position is set before the study starts');
  });
});

test('a page loaded again while a detailed study narrates opens that study in the reader, in its style, and keeps a question held across the reload', async () => {
  await withLiveApp(async ({ live, page }) => {
    scriptThreePageBook(live.chat, { hold: { page: 2, until: new Promise(() => {}) } });
    await page.waitForFunction(() => document.getElementById('statusText').textContent === 'Ready');
    const book = await page.evaluate((path) => invoke('import_document', { path }), writeThreePageBook(live));
    await page.evaluate(async (id) => {
      await loadRecent();
      currentBook = id;
      requestedLibraryMode = { bookId: id, mode: 'detailed', pausedPrevious: false };
      await startStudy(null, null);
    }, book);
    await page.waitForFunction(() => currentState === 'Narrating', null, { timeout: 60000 });
    const question = 'Why does water cross the membrane?';
    await live.control('hear', { text: question });
    const box = await page.locator('#talkButton').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.waitForFunction(() => currentState === 'Listening', null, { timeout: 60000 });
    // The old page never lets go: the new one, once loaded, ends the hold.
    await page.reload();
    await page.waitForFunction(() => runtimeReady, null, { timeout: 60000 });
    await page.evaluate(() => invoke('hold_up'));
    await page.waitForFunction((id) => visualOpen && activeStudyBook === id, book, { timeout: 60000 });
    assert.deepEqual(await page.evaluate(() => [activeStudyMode, document.getElementById('liveCategory').textContent]),
      ['detailed', 'Detailed · understand why']);
    await page.waitForFunction(() => document.getElementById('bookMeta').textContent.endsWith(' · Detailed · understand why'));
    await page.waitForFunction(([id, q]) => (notesLoad(id)?.transcript ?? []).some((line) => line.k === 'q' && line.text === q),
      [book, question], { timeout: 60000 });
  });
});
