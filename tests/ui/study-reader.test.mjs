// The study reader as narration goes on: the learner scrolling away from the narration until
// "Follow live", the question card with the answer as it arrives, "Now studying" without a book and
// the voice list, and a reader update overtaken by a newer one. It runs through the page's own
// functions and events on the real back end, without a runtime.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBackend } from './support/harness.mjs';
import { openApp, waitUntil } from './support/app.mjs';
import { asIfStudying, callsSince, callCount, drawNarrated, threeSourcePages } from './support/study.mjs';

let backend;

// The page's own functions and events, around a runtime the tests only pretend: this back end
// starts none.
before(async () => {
  backend = await startBackend({ runtime: false });
});

after(async () => {
  await backend?.stop();
});

const scrolledDown = (page) => page.waitForFunction(() => {
  const top = document.getElementById('visualSource').scrollTop;
  const was = window.lastScrollTop;
  window.lastScrollTop = top;
  return top > 0 && was === top;
}, null, { polling: 100 });

test('the learner scrolling the page stops following the narration until "Follow live"', async () => {
  const { page, close } = await openApp(backend);
  try {
    await page.evaluate(asIfStudying, {});
    // The page's clock stands still from here: the scroll bars shown while a pane scrolls stay until
    // the test steps past their second, however long the scrolling takes to be seen.
    await page.clock.runFor(0);
    // Twenty pages, the narrated sentence on the last: the pane scrolls down to it.
    const pages = Array.from({ length: 20 }, (_, i) => ({ page: i + 1, text: `Filler line ${i + 1} here.\nAnother filler line.` }));
    pages[19].text = 'Osmosis moves water across a membrane.';
    await page.evaluate(drawNarrated, [pages, 'Osmosis moves water.', 0]);
    await scrolledDown(page);
    assert.deepEqual(await page.evaluate(() => [visualFollowing, document.getElementById('visualFollowButton').classList.contains('hidden')]), [true, true]);

    const box = await page.locator('#visualSource').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, -4000);
    await page.waitForFunction(() => document.getElementById('visualSource').scrollTop === 0);
    const away = await page.evaluate(() => ({
      following: visualFollowing,
      button: !document.getElementById('visualFollowButton').classList.contains('hidden'),
      pressed: document.getElementById('visualFollowButton').getAttribute('aria-pressed'),
      scrolling: document.getElementById('visualSource').classList.contains('is-scrolling'),
    }));
    assert.deepEqual(away, { following: false, button: true, pressed: 'false', scrolling: true });
    // A new sentence while away leaves the page where the learner put it.
    await page.evaluate(drawNarrated, [pages, 'Osmosis moves water again.', 1]);
    assert.equal(await page.evaluate(() => document.getElementById('visualSource').scrollTop), 0);
    // The arrow keys over the page scroll it too. (Their scroll is animated, so the page's place is
    // read after the wheel's, which ends at the top.)
    await page.click('#visualFollowButton');
    await scrolledDown(page);
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.keyboard.press('ArrowUp');
    assert.equal(await page.evaluate(() => visualFollowing), false);

    await page.click('#visualFollowButton');
    await scrolledDown(page);
    assert.deepEqual(await page.evaluate(() => [visualFollowing, document.getElementById('visualFollowButton').getAttribute('aria-pressed')]), [true, 'true']);
    await page.clock.runFor(1100);
    assert.equal(await page.evaluate(() => document.getElementById('visualSource').classList.contains('is-scrolling')), false);
  } finally {
    await close();
  }
});

test('the question card shows the question, then the answer as it arrives', async () => {
  const { page, close } = await openApp(backend);
  try {
    await page.evaluate(asIfStudying, {});
    await page.evaluate(drawNarrated, [threeSourcePages, 'Osmosis moves water through the membrane of a cell.', 0]);
    const card = () => {
      const el = (id) => document.getElementById(id);
      return {
        shown: !el('visualQuestionCard').classList.contains('hidden'),
        heading: el('visualQuestionHeading').textContent,
        question: el('visualQuestion').textContent,
        answer: el('visualAnswer').textContent,
        target: document.querySelectorAll('#visualGenerated .is-question-target, #visualSource .is-question-target').length,
      };
    };
    assert.equal((await page.evaluate(card)).shown, false);
    await page.evaluate(() => showEvent({ TranscriptFinal: { turn: 1, text: 'Why does water move?' } }));
    assert.deepEqual(await page.evaluate(card), {
      shown: true, heading: 'YOUR QUESTION · ABOUT THE HIGHLIGHTED LINE', question: 'Why does water move?',
      answer: 'Listening to the tutor’s explanation…', target: 2,
    });
    await page.evaluate(() => {
      showEvent({ AnswerChunk: 'Water moves toward more solute.' });
      showEvent({ AnswerChunk: 'That is osmosis.' });
    });
    assert.equal((await page.evaluate(card)).answer, 'Water moves toward more solute. That is osmosis.');
    // The next narrated sentence no longer refers to the question.
    await page.evaluate(() => showEvent({ PageSentenceStarted: { book: 7, page: 2, sentence_index: 1, text: 'Plant cells swell.' } }));
    assert.equal((await page.evaluate(card)).heading, 'YOUR LAST QUESTION');
  } finally {
    await close();
  }
});

test('"Now studying" without a book asks to open one; the voice list and its preview show the back end\'s answer', async () => {
  const { page, close } = await openApp(backend);
  try {
    await page.evaluate(() => {
      showWorkspace();
      fillVoiceSelect([{ id: 'af_heart', label: 'Heart' }, { id: 'bf_isabella', label: 'Isabella' }]);
      openVisualStudy();
    });
    assert.equal(await page.evaluate(() => document.getElementById('toast').textContent), 'Open a book to start studying.');
    const from = await callCount(backend);
    await page.evaluate(() => {
      document.getElementById('settingsView').classList.remove('hidden');
    });
    await page.selectOption('#voiceSelect', 'bf_isabella').catch(() => page.evaluate(() => {
      const select = document.getElementById('voiceSelect');
      select.value = 'bf_isabella';
      select.dispatchEvent(new Event('change'));
    }));
    await page.click('#previewButton');
    await waitUntil(async () => (await callsSince(backend, from)).filter((c) => ['set_voice', 'preview_voice'].includes(c.name) && c.answered).length === 2, 'the voice calls');
    const calls = (await callsSince(backend, from)).filter((c) => ['set_voice', 'preview_voice'].includes(c.name));
    assert.deepEqual(calls.map((c) => [c.name, c.args]), [['set_voice', { voice: 'bf_isabella' }], ['preview_voice', {}]]);
    // Without a runtime both are refused: the refusal is shown and the choice is not stored.
    const refusal = await page.evaluate(() => invoke('preview_voice').catch(errorText));
    await page.waitForFunction((text) => document.getElementById('toast').textContent === text, refusal);
    assert.equal(await page.evaluate(() => localStorage.getItem('quillstead.cloud.voice')), null);
  } finally {
    await close();
  }
});

test('a reader update that is no longer the newest draws nothing; the newest shows why the source is missing', async () => {
  const { page, close } = await openApp(backend);
  try {
    await page.evaluate(asIfStudying, {});
    // Closed while its pages are being read: nothing is drawn, nothing is said.
    await backend.control('delay_reply', { command: 'source_pages', ms: 400 });
    await page.evaluate(async () => {
      const update = updateVisualStudy(7, 2, 'Osmosis moves water.', 0);
      closeVisual();
      await update;
    });
    assert.deepEqual(await page.evaluate(() => [
      document.getElementById('visualOverlay').classList.contains('hidden'), document.getElementById('visualStatus').textContent,
    ]), [true, '']);
    // Open again: the back end's refusal (no runtime) is the newest update's to show.
    await page.evaluate(() => openVisualStudy());
    const refusal = await page.evaluate(() => invoke('source_pages', { bookId: 7, startPage: 1, endPage: 3 }).catch(errorText));
    await page.waitForFunction((text) => document.getElementById('visualStatus').textContent === text, `Could not open the study visual: ${refusal}`);
    assert.equal(await page.evaluate(() => document.getElementById('visualOverlay').classList.contains('hidden')), false);
  } finally {
    await close();
  }
});
