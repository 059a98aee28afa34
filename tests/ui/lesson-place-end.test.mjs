// Where the reader says narration is at the end of a "Learn naturally" lesson of several pages,
// through the running study runtime: a lesson of more pages than sentences, a page browsed to while
// narration goes on, a lesson's sentences beside printed exercises, and a chapter or book that ends on
// a page of printed exercises alone. The runtime's chat service is the stand-in; the books come in
// through the real import.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { openApp, pick, runtimeStarted } from './support/app.mjs';
import { cellPages, studyingAt } from './support/book-state.mjs';
import { placeShown, scriptLesson, startLearningNaturally } from './support/lesson.mjs';
import { writePdf } from './support/pdf.mjs';
import { importFile } from './support/quiz.mjs';
import { sharedBackend } from './support/shared-page.mjs';

const backend = sharedBackend();

test('a lesson of more pages than sentences, heard to its end, leaves the reader on its last page, where the book ends', async () => {
  const { page, close } = await openApp(backend);
  try {
    await runtimeStarted(page);
    scriptLesson(backend.chat);
    // One lesson of eight pages whose words the lesson's three sentences do not share: its pages
    // are placed by their order in the lesson.
    const pages = Array.from({ length: 8 }, (_, i) => [`Page ${i + 1} describes the weather of mountain valleys in spring number ${i + 1}.`]);
    const id = await page.evaluate(importFile, writePdf(path.join(backend.home, 'Mountain Valleys.pdf'), pages));
    await startLearningNaturally(page, id, '#wholeBookButton');
    await page.waitForFunction(() => window.e2eEvents.some((e) => /brief narration has finished/.test(e.Notice ?? '')), null, { timeout: 60000 });
    await page.waitForFunction(() => currentState === 'Idle' && document.getElementById('locRight').textContent === '100% done');
    // The last sentence is the lesson's end: the page box, the foot and the seek bar all name page 8.
    await page.waitForFunction(() => document.getElementById('visualPageLabel').textContent === 'PDF page 8');
    assert.deepEqual(pick(await page.evaluate(placeShown), ['pageBox', 'foot', 'seek', 'seekSpoken']),
      { pageBox: '8', foot: 'Page 8 of 8', seek: '8', seekSpoken: 'Page 8 of 8' });
  } finally {
    await page.evaluate(() => invoke('stop_runtime')).catch(() => null);
    await close();
  }
});

test('a page browsed to while narration goes on is headed by its own chapter; "Follow live" shows only while there is narration to follow', async () => {
  const { page, close } = await openApp(backend);
  try {
    await runtimeStarted(page);
    const id = await page.evaluate(importFile, writePdf(path.join(backend.home, 'Cells Browsed.pdf'), cellPages));
    // The page's clock stands still from here, so the runtime's own ticks (it narrates nothing) do
    // not report its state over the one the test gives.
    await page.clock.runFor(0);
    await page.waitForFunction(() => !pollInFlight);
    await page.evaluate(studyingAt, { id, at: 2, pages: 6 });
    await page.evaluate(() => showEvent({ State: 'Narrating' }));
    await page.waitForFunction(() => pagesUi.shown === 2 && document.getElementById('visualSection').textContent !== '');
    const shown = () => page.evaluate(() => ({
      heading: document.getElementById('visualSection').textContent,
      follow: !document.getElementById('visualFollowButton').classList.contains('hidden'),
    }));

    // Page 5, in Chapter 2, browsed to while page 2 of Chapter 1 is narrated.
    await page.evaluate(() => pagesGoTo(5));
    await page.waitForFunction(() => pagesUi.shown === 5 && /Browsing/.test(document.getElementById('visualStatus').textContent));
    assert.deepEqual(await shown(), { heading: 'Chapter 2: Roots', follow: true });

    for (const [state, follow] of [['Paused(Narration)', true], ['Generating', true], ['Narrating', true], ['Idle', false]]) {
      await page.evaluate((s) => showEvent({ State: s }), state);
      assert.equal((await shown()).follow, follow, state);
    }
  } finally {
    await close();
  }
});

// A book whose one lesson ends with a page of printed exercises alone, which narration never reads:
// each sentence the lesson speaks is on the page of the words it shares with what narration reads,
// never on the exercises, however many words it shares with them; the saved place too.
test('a lesson\'s sentence is shown at the page narration reads its words on, never at the printed exercises after them, which narration does not read', async () => {
  const { page, close } = await openApp(backend);
  try {
    await runtimeStarted(page);
    const lesson = ['Water moves across a membrane toward the stronger solution.', 'The weaker solution loses water.',
      'A cell in pure water takes water in.', 'It swells until its wall holds it.'];
    backend.chat.respond((request) => (/Source pages: /.test(JSON.stringify(request?.messages ?? request))
      ? { text: lesson.join(' ') }
      : { text: JSON.stringify({ overview: 'A short sheet about osmosis.', key_points: ['Water crosses membranes'] }) }));
    const id = await page.evaluate(importFile, writePdf(path.join(backend.home, 'Osmosis Sheet.pdf'), [
      ['Water moves across a membrane from the weaker solution to the stronger one.'],
      ['A cell in pure water takes water in and swells until its wall holds it.'],
      ['Exercises', '1. Explain osmosis.', '2. Why does a cell in pure water swell?'],
    ]));
    await startLearningNaturally(page, id, '#wholeBookButton');
    // The one lesson, of the three pages, is heard to its exercise offer.
    await page.waitForFunction(() => document.getElementById('chapterExerciseOffer') || window.e2eEvents.some((e) => e.Error), null, { timeout: 60000 });
    const spoken = await page.evaluate(() => window.e2eEvents.filter((e) => e.PageSentenceStarted).map((e) => e.PageSentenceStarted));
    assert.deepEqual(spoken.map((s) => [s.page, s.sentence_index, s.text]), lesson.map((text, i) => [1, i, text]));
    await page.click('#chapterExerciseOffer button:has-text("Skip exercises")');
    await page.waitForFunction(() => currentState === 'Idle' && window.e2eEvents.some((e) => /brief narration has finished/.test(e.Notice ?? '')));
    // The book's end is its exercise page, where the reader rests and the place is kept.
    await page.waitForFunction(() => document.getElementById('navPageInput').value === '3' && document.getElementById('locLeft').textContent === 'Page 3 of 3');
    const rest = await page.evaluate((bookId) => invoke('book_progress', { bookId }), id);
    assert.deepEqual([rest?.page, rest?.sentence_index], [3, 0]);

    // Each sentence again as the runtime reported it: the third shares most with the second
    // exercise's words, yet is page 2's.
    const pages = [1, 1, 2, 2];
    for (const [i, s] of spoken.entries()) {
      await page.evaluate((event) => showEvent({ PageSentenceStarted: event }), s);
      await page.waitForFunction((n) => document.getElementById('visualPageLabel').textContent === `PDF page ${n} · matching words`, pages[i]);
      assert.deepEqual(await page.evaluate(() => [document.getElementById('navPageInput').value, document.getElementById('locLeft').textContent]),
        [String(pages[i]), `Page ${pages[i]} of 3`], s.text);
    }
    // The saved place at the third sentence, read by a page started again.
    await page.evaluate((bookId) => invoke('set_position', { bookId, page: 1, sentenceIndex: 2, announce: null }), id);
    await close();
    const again = await openApp(backend);
    try {
      await runtimeStarted(again.page);
      assert.equal(await again.page.evaluate(async (bookId) => {
        await loadRecent();
        await renderContinue();
        return document.querySelector('#continueCard .cc-meta').textContent.match(/page \d+ of \d+/)?.[0] ?? null;
      }, id), 'page 2 of 3');
    } finally {
      await again.page.evaluate(() => invoke('stop_runtime')).catch(() => null);
      await again.close();
    }
  } catch (err) {
    await close().catch(() => null);
    throw err;
  }
});

// A chapter whose last page holds printed exercises alone: the lesson's closing sentence shares two
// words with the chapter's heading on its first page, and one with the page the lesson came to,
// where the reader stays at the offer rather than going back to the chapter's first page.
test('a lesson\'s closing sentence that shares a word or two with an earlier page keeps the page the lesson came to, at the chapter\'s exercise offer', async () => {
  const { page, close } = await openApp(backend);
  try {
    await runtimeStarted(page);
    const lesson = ['Cells are the basic units of life.', 'Every living thing is made of one or more cells.', 'A short note on cells closes this chapter.'];
    backend.chat.respond((request) => (/Source pages: /.test(JSON.stringify(request?.messages ?? request))
      ? { text: lesson.join(' ') }
      : { text: JSON.stringify({ overview: 'A short book about cells and roots.', key_points: ['Cells make up living things'] }) }));
    const pages = cellPages.map((lines, i) => (i === 2 ? ['Exercises', '1. Name the parts of a cell.', '2. Say why cells divide.'] : lines));
    const id = await page.evaluate(importFile, writePdf(path.join(backend.home, 'Cells Exercised.pdf'), pages));
    await startLearningNaturally(page, id, '#sectionChoices .section-choice:has-text("Chapter 1")');
    await page.waitForFunction(() => document.getElementById('chapterExerciseOffer') || window.e2eEvents.some((e) => e.Error), null, { timeout: 60000 });
    const spoken = await page.evaluate(() => window.e2eEvents.filter((e) => e.PageSentenceStarted).map((e) => e.PageSentenceStarted));
    assert.deepEqual(spoken.map((s) => [s.page, s.sentence_index]), [[1, 0], [1, 1], [1, 2]]);
    // Each sentence again as the runtime reported it, one at a time (a busy machine may report two
    // in one poll, of which the reader draws the later): the first two on their own pages, the
    // closing one where the second was.
    const pagesOf = [1, 2, 2];
    for (const [i, s] of spoken.entries()) {
      await page.evaluate((event) => showEvent({ PageSentenceStarted: event }), s);
      // The label is written with the sentence.
      await page.waitForFunction((text) => document.getElementById('visualCurrent').textContent === text, s.text);
      assert.equal(await page.evaluate(() => document.getElementById('visualPageLabel').textContent), `PDF page ${pagesOf[i]} · matching words`, s.text);
    }
    assert.deepEqual(await page.evaluate(() => [document.getElementById('navPageInput').value, document.getElementById('locLeft').textContent]),
      ['2', 'Page 2 of 6 · 1 page left in this chapter']);
    const saved = await page.evaluate((bookId) => invoke('book_progress', { bookId }), id);
    assert.deepEqual([saved?.page, saved?.sentence_index], [1, 2]);
  } finally {
    await page.evaluate(() => invoke('stop_runtime')).catch(() => null);
    await close();
  }
  // The saved place, read by a page started again, is on that page too.
  const again = await openApp(backend);
  try {
    await runtimeStarted(again.page);
    assert.deepEqual(await again.page.evaluate(async () => {
      await loadRecent();
      await renderContinue();
      const book = findBook(Number(document.getElementById('continueCard').dataset.bookId));
      await fillBook(book);
      return [document.querySelector('#continueCard .cc-meta').textContent.match(/page \d+ of \d+/)?.[0] ?? null,
        document.querySelector('#detailProgress .dp-line').textContent.match(/^Page \d+ of \d+ · sentence \d+/)?.[0] ?? null];
    }), ['page 2 of 6', 'Page 2 of 6 · sentence 2']);
  } finally {
    await again.page.evaluate(() => invoke('stop_runtime')).catch(() => null);
    await again.close();
  }
});

// A book whose last page holds printed exercises alone, practised after its lesson and the guided
// run stopped: narration is paused there, and the library's card returns to it; Play then ends the
// book, and the card says what its button does now, at the book's end, its exercise page.
test('the exercises of a book\'s last page practised and stopped leave its study paused; Play ends the book and its card then starts it again from its exercise page', async () => {
  const { page, close } = await openApp(backend);
  try {
    await runtimeStarted(page);
    backend.chat.respond((request) => (/Source pages: /.test(JSON.stringify(request?.messages ?? request))
      ? { text: 'Cells are small. Cells divide.' }
      : { text: JSON.stringify({ overview: 'A short sheet about cells.', key_points: ['Cells divide'] }) }));
    const id = await page.evaluate(importFile, writePdf(path.join(backend.home, 'Exercise Sheet.pdf'), [
      ['Cells are the basic units of life.'], ['Every living thing is made of one or more cells.'],
      ['Exercises', '1. Name the parts of a cell.', '2. Say why cells divide.', '3. What is a tissue?', '4. How do cells grow?'],
    ]));
    await startLearningNaturally(page, id, '#wholeBookButton');
    await page.waitForFunction(() => document.getElementById('chapterExerciseOffer') || window.e2eEvents.some((e) => e.Error), null, { timeout: 60000 });
    await page.click('#chapterExerciseOffer button:has-text("Practise questions")');
    await page.click('#pageExercises .exercise-guided-stop:not(.hidden)');
    await page.waitForFunction(() => /Guided exercise stopped/.test(document.getElementById('pageExercises').textContent));
    assert.equal(await page.evaluate(() => currentState), 'Paused(Narration)');
    const card = () => page.evaluate(() => [document.querySelector('#continueCard .btn.primary')?.textContent,
      document.querySelector('#continueCard .cc-meta')?.textContent.match(/page \d+ of \d+/)?.[0]].join(' · '));
    await page.click('#closeVisual');
    await page.waitForFunction(() => /^Return to study/.test(document.querySelector('#continueCard .btn.primary')?.textContent ?? ''));

    // The mini player's Play.
    await page.evaluate(() => pauseToggle());
    await page.waitForFunction(() => currentState === 'Idle' && window.e2eEvents.some((e) => /brief narration has finished/.test(e.Notice ?? '')));
    await page.waitForFunction(() => /^Start again from the beginning/.test(document.querySelector('#continueCard .btn.primary')?.textContent ?? ''));
    assert.equal(await card(), 'Start again from the beginning · page 3 of 3');
  } finally {
    await page.evaluate(() => invoke('stop_runtime')).catch(() => null);
    await close();
  }
});
