// Keys and focus with the program's runtime running a three-page book: under a chapter check the
// runtime opened, Space and t leave narration paused; after the first style sheet is put away, or a
// quiz chosen there is closed, the focus is on Play; the style sheet the open book brought up and a
// book started from its book page leave the focus in the reader.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startBackend } from './support/harness.mjs';
import { runtimeStarted, waitUntil } from './support/app.mjs';
import { openLibraryApp } from './support/library.mjs';
import { scriptQuizModel } from './support/quiz.mjs';
import { callCount, callsSince, scriptThreePageBook, studyUntilStyleChooser, writeThreePageBook } from './support/study.mjs';
import { focusPlace, movingSince } from './support/modals.mjs';

// A running runtime with the three-page book imported and its lessons scripted: `run(page, id)`,
// then the program stops.
async function withThreePageBook(run) {
  const live = await startBackend();
  scriptThreePageBook(live.chat);
  const { page, close } = await openLibraryApp(live);
  try {
    await runtimeStarted(page);
    await run(page, await page.evaluate((path) => invoke('import_document', { path }), writeThreePageBook(live)));
  } finally {
    await close();
    await live.stop();
  }
}

test('with a running runtime: Space and t under an open chapter check leave narration paused and the Contents closed', async () => {
  const live = await startBackend();
  // The chat stand-in writes the lessons of the three-page book and the check's questions; page 2's
  // lesson waits until the end, so the study is still going when the check comes.
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  const scripts = [];
  const collect = { respond: (fn) => scripts.push(fn) };
  scriptThreePageBook(collect, { hold: { page: 2, until: released } });
  scriptQuizModel(collect);
  const [lessons, quiz] = scripts;
  live.chat.respond((request) => {
    const system = String(request?.messages?.find((m) => m.role === 'system')?.content ?? '');
    return /^Create exactly \d+ study questions|Give a score from 0 to 100/.test(system) ? quiz(request) : lessons(request);
  });
  const { page, close } = await openLibraryApp(live);
  try {
    await runtimeStarted(page);
    const id = await page.evaluate((path) => invoke('import_document', { path }), writeThreePageBook(live));
    await studyUntilStyleChooser(page, id, { layout: 'flat' });
    await page.click('#modalChoices .mode-choice:has-text("Detailed · understand why")');
    await page.waitForFunction(() => modeDraft && modeDraft.languageInfo);
    await page.click('#modeApplyContinue');
    await page.waitForFunction(() => quizPlayingStates.includes(currentState), null, { timeout: 120000 });
    // The runtime sends the check at a chapter's end; the quiz pauses narration as it opens.
    await live.control('queue_event', { event: { KnowledgeCheck: { book: id, start_page: 1, end_page: 2 } } });
    await page.waitForFunction(() => questionQuiz?.chapterCheck && questionQuiz.panel.classList.contains('is-question'), null, { timeout: 120000 });
    // The runtime has reported its state since `from`: a tick was answered and the page, which polls
    // again only once it has taken in an answer, has asked for the next.
    const ticked = async (from) => (await callsSince(live, from)).filter((c) => c.name === 'runtime_tick').length >= 2;
    let from = await callCount(live);
    await waitUntil(() => ticked(from), 'a tick after the pause');
    const record = () => page.evaluate(() => ({ state: currentState, navContents: Boolean(document.getElementById('navContents')) }));
    const before = await record();
    await page.click('.question-quiz-question');
    from = await callCount(live);
    await page.keyboard.press(' ');
    await page.keyboard.press('t');
    const keys = await callCount(live);
    await waitUntil(() => ticked(keys), 'a tick after the keys');
    const after = await record();
    console.log(`chapter check open: before Space and t ${JSON.stringify(before)}, after ${JSON.stringify(after)}`);
    assert.match(before.state, /^Paused/);
    assert.deepEqual(await movingSince(live, from), []);
    assert.deepEqual(after, before);
    await page.evaluate(() => closeQuestionQuiz());
  } finally {
    release();
    await close();
    await live.stop();
  }
});

test('with a running runtime: after "Not now" on the first style sheet, and after a "Quiz me" quiz chosen there is closed, the focus is on Play, and Play opens the style sheet; a page chosen in the Contents leaves the focus in the reader', async () => {
  await withThreePageBook(async (page, id) => {
    const sheetShown = () => page.evaluate(() => !document.getElementById('modeOverlay').classList.contains('hidden'));
    await studyUntilStyleChooser(page, id, { layout: 'flat' });
    await page.waitForFunction(() => currentState === 'AwaitingMode');
    for (const how of ['Not now', 'a quiz closed']) {
      await page.waitForFunction(() => document.activeElement?.classList.contains('mode-choice'));
      if (how === 'Not now') await page.click('#closeMode');
      else {
        await page.click('#modalChoices .mode-choice[data-mode="quiz"]');
        await page.waitForFunction(() => modeDraft && modeDraft.languageInfo);
        await page.click('#modeApplyContinue');
        await page.waitForFunction(() => questionQuiz && !questionQuiz.sectionsLoading);
        await page.keyboard.press('Escape');
      }
      await waitUntil(async () => !(await sheetShown()) && !(await page.evaluate(() => Boolean(questionQuiz))), `${how}: the sheet and the quiz gone`);
      await waitUntil(() => page.evaluate(() => document.activeElement?.id === 'resumeButton'), `${how}: the focus on Play`);
      assert.deepEqual(await page.evaluate(() => ({ state: currentState, play: !document.getElementById('resumeButton').disabled })),
        { state: 'AwaitingMode', play: true }, how);
      await page.keyboard.press(' ');
      await waitUntil(sheetShown, `${how}: Space opens the style sheet`);
    }
    // From the button too, and the sheet gives the focus back to it.
    await page.click('#closeMode');
    await waitUntil(() => page.evaluate(() => document.activeElement?.id === 'resumeButton'), 'the focus on Play again');
    await page.click('#resumeButton');
    await waitUntil(sheetShown, 'Play opens the style sheet');
    await page.click('#closeMode');
    await waitUntil(async () => !(await sheetShown()), 'the sheet put away again');

    // A page chosen in the Contents (its search field takes a page number): the focus goes on in
    // the reader itself as the Contents go, before the book opening there moves anything.
    await page.click('#navContentsBtn');
    await page.click('#navContents .nc-search');
    await page.keyboard.type('2');
    await page.evaluate(() => {
      window.testFocusAtClose = new Promise((resolve) => {
        new MutationObserver((changes, observer) => {
          if (document.getElementById('navContents')) return;
          observer.disconnect();
          resolve(document.activeElement?.id || document.activeElement?.tagName);
        }).observe(document.body, { childList: true, subtree: true });
      });
    });
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => window.testFocusAtClose), 'visualOverlay', 'a page chosen in the Contents');
  });
});

test('with a running runtime: the style sheet the book page\'s "Start from the beginning" brings up leaves the focus in the reader, applied or put away; a style chosen and applied by the keys keeps the focus on its card, then leaves it ringed in the reader', async () => {
  for (const how of ['Apply and continue', 'Escape', 'keys']) {
    await withThreePageBook(async (page, id) => {
      await page.evaluate(() => loadRecent());
      await page.click(`#shelves .spine[data-book-id="${id}"]`);
      await waitUntil(() => page.evaluate(() => document.getElementById('detailOverlay').dataset.phase === 'open'), 'the open book');
      await page.click('#resumeStudy');
      await page.waitForFunction(() => currentState === 'AwaitingMode' && modeDraft?.languageInfo
        && !document.getElementById('modeOverlay').classList.contains('hidden'));
      if (how === 'Escape') await page.keyboard.press('Escape');
      else if (how === 'keys') {
        // Tab to the second style's card and choose it by Space; then on to "Apply and continue".
        await page.waitForFunction(() => document.activeElement?.classList.contains('mode-choice'));
        const first = await page.evaluate(() => document.activeElement.dataset.mode);
        for (let i = 0; i < 10 && await page.evaluate((m) => !document.activeElement?.matches(`.mode-choice:not([data-mode="${m}"])`), first); i += 1) await page.keyboard.press('Tab');
        const chosen = await page.evaluate(() => document.activeElement.dataset.mode);
        await page.keyboard.press(' ');
        assert.deepEqual(await page.evaluate(() => [document.activeElement?.dataset.mode, document.activeElement?.getAttribute('aria-pressed'), modeDraft?.mode]),
          [chosen, 'true', chosen], 'the card chosen keeps the focus');
        for (let i = 0; i < 20 && await page.evaluate(() => document.activeElement?.id !== 'modeApplyContinue'); i += 1) await page.keyboard.press('Tab');
        await page.keyboard.press('Enter');
      } else await page.click('#modeApplyContinue');
      // The sheet gone, the open book gone from behind it, and the study begun where it was applied.
      await page.waitForFunction((applied) => document.getElementById('modeOverlay').classList.contains('hidden')
        && document.getElementById('detailOverlay').dataset.phase === 'hidden' && (!applied || currentState !== 'AwaitingMode'), how !== 'Escape');
      assert.equal(await page.evaluate(focusPlace), 'the reader', `${how}: the focus in the reader (state ${await page.evaluate(() => currentState)})`);
      if (how === 'keys') assert.equal(await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), 'solid', 'ringed after the keys');
    });
  }
});

test('with a running runtime: a book whose style is chosen, started from its book page, leaves the focus in the reader', async () => {
  await withThreePageBook(async (page, id) => {
    await page.evaluate((b) => invoke('set_book_study_mode', { bookId: b, mode: 'plain', startPage: 1 }), id);
    await page.evaluate(() => loadRecent());
    await page.click(`#shelves .spine[data-book-id="${id}"]`);
    await waitUntil(() => page.evaluate(() => document.getElementById('detailOverlay').dataset.phase === 'open'), 'the open book');
    await page.click('#resumeStudy');
    // The book page is put away and the reader shown in one go.
    await page.waitForFunction(() => document.getElementById('detailOverlay').dataset.phase === 'hidden');
    assert.equal(await page.evaluate(focusPlace), 'the reader');
  });
});
