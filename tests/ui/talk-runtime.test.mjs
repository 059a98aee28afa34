// Hold-to-talk through the running study runtime: a held talk button listening, thinking once let
// go and returning to idle with the first answer, and one physical press being one turn whether the
// native hook or the page reports it first. Each test, and each order, has a back end of its own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitsForAnswers, withLiveApp } from './support/app.mjs';
import { writeThreePageBook, scriptThreePageBook } from './support/study.mjs';

// Imports the three-page book, starts it in "Simple explanations" and waits for narration. The
// lesson of page 2 is never written, so narration is still on whenever the test asks.
async function narrateThreePageBook(page, backend) {
  scriptThreePageBook(backend.chat, { hold: { page: 2, until: new Promise(() => {}) } });
  await page.waitForFunction(() => document.getElementById('statusText').textContent === 'Ready');
  const book = await page.evaluate((path) => invoke('import_document', { path }), writeThreePageBook(backend));
  await page.evaluate(async (id) => {
    await loadRecent();
    currentBook = id;
    requestedLibraryMode = { bookId: id, mode: 'plain', pausedPrevious: false };
    await startStudy(null, null);
  }, book);
  await page.waitForFunction(() => currentState === 'Narrating', null, { timeout: 120000 });
}

test('a held talk button listens, thinks once let go, and returns to idle with the first answer', { skip: waitsForAnswers }, async () => {
  await withLiveApp(async ({ live: backend, page }) => {
    await narrateThreePageBook(page, backend);
    await backend.control('hear', { text: 'What does osmosis move?' });
    await backend.control('delay_reply', { command: 'hold_down', ms: 500 });
    // Every tick re-applies the look, so the record starts from the look at rest and keeps changes only.
    const looks = await page.evaluate(() => {
      const talk = document.getElementById('talkButton');
      const look = () => (talk.classList.contains('listening') ? 'listening' : talk.classList.contains('thinking') ? 'thinking' : 'idle');
      window.looks = [look()];
      const note = () => {
        const now = look();
        if (window.looks[window.looks.length - 1] !== now) window.looks.push(now);
      };
      new MutationObserver(note).observe(talk, { attributes: true, attributeFilter: ['class'] });
      return window.looks;
    });
    assert.deepEqual(looks, ['idle']);
    const box = await page.locator('#talkButton').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.up();
    await page.waitForFunction(() => document.getElementById('answerLog').children.length > 0, null, { timeout: 60000 });
    assert.deepEqual((await page.evaluate(() => window.looks)).slice(0, 4), ['idle', 'listening', 'thinking', 'idle']);
  });
});

// Each order has a back end of its own, so that its press is the first of the study: a press within
// 400 ms of an answer's end is refused, and nothing the page shows tells when that time is over.
test('one physical press is one turn: the native hook and the page report the same hold, in either order', async () => {
  for (const order of [['hook', 'page'], ['page', 'hook']]) {
    await withLiveApp(async ({ live: backend, page }) => {
      await narrateThreePageBook(page, backend);
      const asked = backend.chat.requests.length;
      await backend.control('hear', { text: 'What does osmosis move?' });
      for (const side of order) {
        if (side === 'hook') await backend.control('key', { vk: 18, down: true });
        else await page.keyboard.down('Alt');
      }
      await page.waitForFunction(() => currentState === 'Listening', null, { timeout: 60000 });
      for (const side of [...order].reverse()) {
        if (side === 'hook') await backend.control('key', { vk: 18, down: false });
        else await page.keyboard.up('Alt');
      }
      await page.waitForFunction(() => currentState === 'Narrating', null, { timeout: 60000 });
      const questions = backend.chat.requests.slice(asked).filter((r) => JSON.stringify(r).includes('What does osmosis move?'));
      assert.equal(questions.length, 1, `${order.join(' then ')}: one turn`);
    }, { userAgent: 'linux' });
  }
});

test('"I know this chapter" said on a held talk button pauses narration and leaves no question card waiting for an answer', async () => {
  await withLiveApp(async ({ live: backend, page }) => {
    await narrateThreePageBook(page, backend);
    await backend.control('hear', { text: 'I know this chapter' });
    const box = await page.locator('#talkButton').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    // Held until the runtime has heard the words: while it listens they show as the question.
    await page.waitForFunction(() => currentState === 'Listening' && visualQuestionText === 'I know this chapter'
      && !document.getElementById('visualQuestionCard').classList.contains('hidden'), null, { timeout: 60000 });
    await page.mouse.up();
    // The runtime takes the words as a command: it pauses and offers a check, and no answer comes.
    await page.waitForFunction(() => currentState.startsWith('Paused'), null, { timeout: 60000 });
    assert.deepEqual(await page.evaluate(() => ({
      card: !document.getElementById('visualQuestionCard').classList.contains('hidden'),
      words: document.getElementById('transcript').textContent,
    })), { card: false, words: 'I know this chapter' });
  });
});
