// A study started through the running study runtime: a three-page book through the style chooser
// and the start to narration of page 2 with its passage highlighted, and a start stalled after the
// analysis failing at 75 s of the page's clock while generating, then Retry. Each test has a back
// end of its own, its runtime answered by the chat-completions stand-in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { observe, waitsForNarration, waitUntil, withLiveApp } from './support/app.mjs';
import { callsSince, callCount, writeThreePageBook, scriptThreePageBook, stepUntil, studyUntilStyleChooser } from './support/study.mjs';

// Imports the three-page book through the real import command and answers its id.
async function importThreePageBook(page, live) {
  const file = writeThreePageBook(live);
  return page.evaluate((path) => invoke('import_document', { path }), file);
}

// The recommended style narrates a lesson at a time; the book's outline makes each page a lesson
// of its own, so that narration moves on to page 2. The lesson of page 3 is never written, so page 2
// stays on the screen however long the test takes to read it.
test('a three-page book: the style chooser, the start and narration reaching page 2', async () => {
  await withLiveApp(async ({ live: backend, page }) => {
    scriptThreePageBook(backend.chat, { chapters: true, hold: { page: 3, until: new Promise(() => {}) } });
    await page.waitForFunction(() => document.getElementById('statusText').textContent === 'Ready');
    const book = await importThreePageBook(page, backend);
    const from = await callCount(backend);
    await studyUntilStyleChooser(page, book);
    assert.equal(await page.evaluate(() => document.getElementById('bookMeta').textContent), 'Analysis complete · choose a study style to begin');

    await page.click('#modalChoices .mode-choice:has-text("Learn naturally · Recommended")');
    await page.waitForFunction(() => modeDraft && modeDraft.languageInfo);
    // The pill says STARTING until narration begins, which may be at once: every text it shows is kept.
    await page.evaluate(() => {
      const pill = document.getElementById('statePill');
      window.pillTexts = [];
      new MutationObserver(() => window.pillTexts.push(pill.textContent)).observe(pill, { childList: true, characterData: true, subtree: true });
    });
    await page.click('#modeApplyContinue');
    await page.waitForFunction(() => window.pillTexts.includes('STARTING'));
    await waitUntil(async () => (await callsSince(backend, from)).some((c) => c.name === 'choose_mode'), 'choose_mode');
    const names = (await callsSince(backend, from)).map((c) => c.name);
    assert.ok(names.indexOf('set_book_study_mode') >= 0 && names.indexOf('set_book_study_mode') < names.indexOf('choose_mode'), names.join(', '));

    await page.waitForFunction(() => document.getElementById('pageNumber').textContent === '02', null, { timeout: 120000 });
    await page.waitForFunction(() => document.getElementById('visualPageLabel').textContent === 'PDF page 2 · matching words');
    const anchor = await page.evaluate(() => {
      const p = document.querySelector('#visualSource [data-visual-anchor="true"]');
      return { page: p.dataset.page, marks: p.querySelectorAll('mark.visual-match').length };
    });
    assert.equal(anchor.page, '2');
    assert.ok(anchor.marks > 0);
  });
});

test('a start stalled after analysis fails at 75 s while generating, and Retry starts again', { skip: waitsForNarration }, async () => {
  await withLiveApp(async ({ live: backend, page }) => {
    scriptThreePageBook(backend.chat, { stallAfterAnalysis: true });
    await page.waitForFunction(() => document.getElementById('statusText').textContent === 'Ready');
    const book = await importThreePageBook(page, backend);
    // Analysing takes its time; the watch's clock stands still meanwhile.
    await studyUntilStyleChooser(page, book);
    await page.click('#modalChoices .mode-choice:has-text("Learn naturally · Recommended")');
    await page.waitForFunction(() => modeDraft && modeDraft.languageInfo);
    // From the choice on the page's clock moves only by the test's steps, the runtime's polls with it.
    // The watch counts from its last beat while the style was awaited: 74 s after that nothing shows.
    // It reads the time on each beat, so those seconds pass at one jump (every frame of them drawn
    // would cost seconds).
    await page.clock.runFor(0);
    await page.click('#modeApplyContinue');
    await stepUntil(page, () => currentState === 'Generating', null, 'generating');
    const counted = await page.evaluate(() => Date.now() - studyPending.at);
    await page.clock.fastForward(74000 - counted);
    assert.equal((await page.evaluate(observe)).studyRetry, null);
    await page.clock.runFor(1000);
    const shown = await page.evaluate(observe);
    // The watch the style choice begins names the page the runtime has shown, if any; the pill
    // follows the runtime's state again on its next tick, the title line keeps the failure.
    assert.match(shown.studyRetry, /^Starting (page 1|your study) is taking much longer than it should\.$/);
    assert.equal(await page.textContent('#bookMeta'), 'Narration didn’t start · tap Retry');
    const from = await callCount(backend);
    await page.click('#studyRetry .btn.primary');
    await waitUntil(async () => (await callsSince(backend, from)).some((c) => c.name === 'open_book'), 'open_book again');
    assert.equal(await page.evaluate(() => studyPending !== null), true);
  });
});
