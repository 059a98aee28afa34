// Moving through a book with the running study runtime: the jump that opens the book with its undo,
// a NavCommand event from the runtime, and a double-click on a page whose script is written only once
// it is asked for.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBackend } from './support/harness.mjs';
import { waitUntil, waitsForRuntime, runtimeStarted } from './support/app.mjs';
import { openLibraryApp } from './support/library.mjs';
import { asIfStudying, callsSince, callCount, scriptThreePageBook, studyUntilStyleChooser, writeThreePageBook } from './support/study.mjs';
import { importFile, writeNumberedBook } from './support/quiz.mjs';

let live;

before(async () => {
  live = await startBackend();
});

after(async () => {
  await live?.stop();
});

const named = (calls, name) => calls.filter((c) => c.name === name);

test('with a running runtime: the jump opens the book and offers the undo for 5.2 s', async () => {
  const { page, close } = await openLibraryApp(live);
  try {
    await runtimeStarted(page);
    // A book the runtime knows: narration may only be placed in a book of the library.
    const book = await page.evaluate(importFile, writeNumberedBook(live, 'jumped', 12));
    await page.evaluate(asIfStudying, { book, page: 12, pages: 12 });
    const from = await callCount(live);
    assert.equal(await page.evaluate(() => navJump(4)), true);
    const names = (await callsSince(live, from)).map((c) => c.name).filter((n) => ['pause', 'set_position', 'open_book'].includes(n));
    assert.deepEqual(names, ['pause', 'set_position', 'open_book']);
    assert.equal(await page.textContent('#navUndo .nu-btn'), 'Undo — go back to p. 12');
    await page.clock.runFor(5300);
    assert.equal(await page.evaluate(() => document.getElementById('navUndo').classList.contains('show')), false);
  } finally {
    await close();
  }
});

test('with a running runtime: a NavCommand from the runtime moves narration 25 pages ahead', { skip: waitsForRuntime }, async () => {
  const { page, close } = await openLibraryApp(live);
  try {
    await page.evaluate(asIfStudying, { book: 7, page: 2, pages: 40 });
    const from = await callCount(live);
    await live.control('queue_event', { event: { NavCommand: { text: 'skip twenty five pages' } } });
    await waitUntil(async () => named(await callsSince(live, from), 'set_position').length === 1, 'set_position');
    assert.equal(named(await callsSince(live, from), 'set_position')[0].args.page, 27);
  } finally {
    await close();
  }
});

test('with a running runtime: a double-click on a page without a script skips forward once the script exists', async () => {
  // Page 3's lesson is written only once the double-click has asked for it. It is stored when its
  // stream ends, which on a busy machine can be just after its first sentence starts; the pick is the
  // lesson's last sentence, so the skip comes at whichever sentence start first finds it stored.
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  const lesson = 'Cells are the basic units of every living thing. They are tiny. Water moves in and out of them. '
    + 'Particles spread out over time. Temperature speeds diffusion up.';
  scriptThreePageBook(live.chat, { hold: { page: 3, until: released, text: lesson } });
  const { page, close } = await openLibraryApp(live);
  try {
    await runtimeStarted(page);
    const book = await page.evaluate((path) => invoke('import_document', { path }), writeThreePageBook(live));
    // The full-width page shows the passages of every narrated page; the two-page book keeps one.
    await studyUntilStyleChooser(page, book, { layout: 'flat' });
    // A style that explains page by page: a brief explanation may cover the whole short book from page 1.
    await page.click('#modalChoices .mode-choice:has-text("Detailed · understand why")');
    await page.waitForFunction(() => modeDraft && modeDraft.languageInfo);
    await page.click('#modeApplyContinue');
    await page.waitForFunction(() => document.getElementById('pageNumber').textContent === '01', null, { timeout: 120000 });
    await page.evaluate(() => {
      window.toastsSeen = [];
      const toast = document.getElementById('toast');
      new MutationObserver(() => window.toastsSeen.push(toast.textContent)).observe(toast, { childList: true, characterData: true, subtree: true });
    });
    const from = await callCount(live);
    await page.locator('#visualSource .source-passage[data-page="3"]').last().dblclick();
    await waitUntil(async () => named(await callsSince(live, from), 'set_position').length === 1, 'set_position');
    release();
    await waitUntil(async () => named(await callsSince(live, from), 'set_position').length === 2, 'the second set_position', 120000);
    // The toast may already have given way to the next one (the short book ends soon after).
    assert.ok((await page.evaluate(() => window.toastsSeen)).includes('Skipping to the sentence you picked…'));
    const positions = named(await callsSince(live, from), 'set_position').map((c) => [c.args.page, c.args.sentenceIndex]);
    assert.deepEqual(positions, [[3, 0], [3, 4]]);
  } finally {
    release();
    await close();
  }
});
