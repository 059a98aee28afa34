// The chapter start and the style chooser through the running study runtime: a saved place inside a
// chapter opening the start chooser or starting the chapter at once, "Apply and continue" applying
// the language and the basics before the start, the reader's voice list after it, and "Connect study
// books" making a primary with add-ons. The books are imported through the real commands.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startBackend } from './support/harness.mjs';
import { openApp, runtimeStarted } from './support/app.mjs';
import { installEventLog } from './support/e2e.mjs';
import { writePdf } from './support/pdf.mjs';
import { callsSince, callCount } from './support/study.mjs';
import { importFile, writeNumberedBook } from './support/quiz.mjs';

// The tests take books through a study runtime that runs.
let live;

before(async () => {
  live = await startBackend();
});

after(async () => {
  await live?.stop();
});

async function runtimeBook(page, name, pages, on = live) {
  await runtimeStarted(page);
  const id = await page.evaluate(importFile, writeNumberedBook(on, name, pages));
  await page.evaluate(() => loadRecent());
  return id;
}

test('a saved place inside a chapter opens the chooser; on its first page, before or after it the chapter starts at once', async () => {
  const { page, close } = await openApp(live);
  try {
    const id = await runtimeBook(page, 'chapters', 30);
    // Where the start goes is the test's, not how the book flies or the sheet rises: movements are short.
    await page.evaluate(() => { window.__animSlow = 0.05; });
    const cases = [
      { name: 'inside', saved: 14, chooser: 'Continue from p. 14' },
      { name: 'the last page', saved: 20, chooser: 'Continue from p. 20' },
      { name: 'the first page', saved: 10, start: 10 },
      { name: 'before', saved: 4, start: 10 },
      { name: 'after', saved: 25, start: 10 },
    ];
    for (const c of cases) {
      await page.evaluate(async ({ bookId, saved }) => {
        pendingStoryStart = null;
        await invoke('set_position', { bookId, page: saved, sentenceIndex: 0, announce: null });
        await openBookDetail(findBook(bookId));
        // The contents ask for the saved place only once the book has flown open.
        await new Promise((resolve) => {
          const check = () => (bs.phase === 'open' ? resolve() : setTimeout(check, 20));
          check();
        });
        drawContents(findBook(bookId), [{ kind: 'chapter', title: 'Membranes', start_page: 10, end_page: 20 }], saved);
        studyFromToc(document.querySelector('#detailOutline .toc-row'), 10, 20);
      }, { bookId: id, saved: c.saved });
      if (c.chooser) {
        await page.waitForSelector('.start-pop');
        assert.equal(await page.evaluate(() => document.querySelector('.sp-cont-label').textContent), c.chooser, c.name);
        await page.keyboard.press('Escape');
      } else {
        await page.waitForFunction(() => pendingStoryStart !== null);
        assert.deepEqual(await page.evaluate(() => [pendingStoryStart.startPage, Boolean(document.querySelector('.start-pop'))]), [c.start, false], c.name);
        await page.click('#closeMode');
      }
      await page.evaluate(() => dismissStage());
    }
  } finally {
    await close();
  }
});

test('"Apply and continue" applies the language and the basics, then starts the mode or the pending chapter; Quiz me opens the quiz', async () => {
  const { page, close } = await openApp(live);
  try {
    const id = await runtimeBook(page, 'apply', 12);
    const cases = [
      { name: 'a chapter start pending', start: [3, 9], mode: 'detailed', basics: true,
        calls: ['set_book_language', 'book_language', 'set_book_study_foundation', 'set_book_study_mode', 'open_book'] },
      { name: 'no start pending', start: null, mode: 'revision', basics: false,
        calls: ['set_book_language', 'book_language', 'set_book_study_mode', 'choose_mode'] },
    ];
    for (const c of cases) {
      await page.evaluate(async ({ bookId, start }) => {
        currentBook = bookId;
        if (start) await startStudy(start[0], start[1]);
        else document.getElementById('readerModeChip').click();
      }, { bookId: id, start: c.start });
      await page.waitForFunction(() => modeDraft && modeDraft.languageInfo);
      await page.click(`#modalChoices .mode-choice[data-mode="${c.mode}"]`);
      await page.selectOption('#modalChoices .ml-select', 'fr');
      if (c.basics) await page.check('#modeFromZero');
      const from = await callCount(live);
      await page.click('#modeApplyContinue');
      await page.waitForFunction(() => !modeApplying && document.getElementById('modeOverlay').classList.contains('hidden'));
      const calls = (await callsSince(live, from)).filter((x) => c.calls.includes(x.name) || x.name.startsWith('set_book'));
      // The language is read back for the cloud copy while the basics choice is stored: that pair
      // goes side by side, in either order.
      const settled = (names) => (c.basics ? [names[0], ...names.slice(1, 3).sort(), ...names.slice(3)] : names);
      assert.deepEqual(settled(calls.map((x) => x.name)), settled(c.calls), c.name);
      assert.deepEqual(calls[0].args, { bookId: id, language: 'fr' }, c.name);
      if (c.basics) assert.deepEqual(calls.find((x) => x.name === 'set_book_study_foundation').args, { bookId: id, fromZero: true }, c.name);
    }
    await page.evaluate(() => document.getElementById('readerModeChip').click());
    await page.waitForFunction(() => modeDraft && modeDraft.languageInfo);
    await page.click('#modalChoices .mode-choice[data-mode="quiz"]');
    await page.click('#modeApplyContinue');
    await page.waitForSelector('.question-quiz-overlay');
  } finally {
    await close();
  }
});

test('after "Apply and continue" the reader\'s voice list shows the voice the runtime reads with', async () => {
  const { page, close } = await openApp(live);
  try {
    const id = await runtimeBook(page, 'voices', 6);
    const voice = await page.evaluate(() => invoke('selected_voice'));
    assert.match(String(voice), /^[a-z]{2}_[a-z]+$/, 'the runtime names its voice');
    const other = voice === 'bm_george' ? 'af_heart' : 'bm_george';
    // The lists show another voice than the runtime's, as after a change the runtime did not take.
    await page.evaluate(({ bookId, voices }) => {
      currentBook = bookId;
      fillVoiceSelect(voices.map((v) => ({ id: v, label: v })));
      document.getElementById('voiceSelect').value = voices[1];
      readPopOpen();
      readPopClose();
      document.getElementById('readerModeChip').click();
    }, { bookId: id, voices: [voice, other] });
    assert.equal(await page.evaluate(() => document.getElementById('rpVoice').value), other);
    await page.waitForFunction(() => modeDraft && modeDraft.languageInfo);
    await page.click('#modalChoices .mode-choice[data-mode="revision"]');
    await page.click('#modeApplyContinue');
    await page.waitForFunction(() => !modeApplying && document.getElementById('modeOverlay').classList.contains('hidden'));
    assert.deepEqual(await page.evaluate(() => [document.getElementById('voiceSelect').value, document.getElementById('rpVoice').value]),
      [voice, voice]);
  } finally {
    await close();
  }
});

test('"Connect study books" makes one primary with add-ons, and a second primary hands its group over', async () => {
  // A library of just these three books.
  const own = await startBackend();
  const { page, close } = await openApp(own);
  try {
    const a = await runtimeBook(page, 'alpha', 4, own);
    const b = await runtimeBook(page, 'beta', 4, own);
    await runtimeBook(page, 'gamma', 4, own);
    await page.evaluate((id) => chooseRelatedStudyBooks(findBook(id)), a);
    await page.waitForSelector('.connected-choice');
    assert.equal(await page.evaluate(() => document.querySelectorAll('.connected-choice').length), 3);
    // The rows follow the library, newest first: each is found by its book's title.
    const row = (title) => `.connected-choice:has-text("${title}")`;
    await page.check(`${row('beta')} input[type="checkbox"]`);
    await page.click('.connect-panel .btn.primary');
    await page.waitForFunction(() => !document.querySelector('.connect-overlay'));
    assert.equal(await page.evaluate(() => document.getElementById('toast').textContent), 'alpha is primary.');
    assert.deepEqual(await page.evaluate((id) => invoke('get_related_study_books', { bookId: id }), a), [b]);
    // Unticking the primary moves "Primary" to the first other ticked book.
    await page.evaluate((id) => chooseRelatedStudyBooks(findBook(id)), a);
    await page.waitForSelector('.connected-choice');
    await page.uncheck(`${row('alpha')} input[type="checkbox"]`);
    assert.equal(await page.isChecked(`${row('beta')} input[type="radio"]`), true);
    await page.click('.connect-panel .btn.primary');
    await page.waitForFunction(() => !document.querySelector('.connect-overlay'));
    assert.deepEqual(await page.evaluate(([x, y]) => Promise.all([invoke('get_related_study_books', { bookId: x }), invoke('get_related_study_books', { bookId: y })]), [a, b]), [[], []]);
  } finally {
    await close();
    await own.stop();
  }
});

test('a resume at a page of printed exercises alone makes the exercise offer, page by page or in lessons; skipped, narration goes on at the next chapter', async () => {
  const { page, close } = await openApp(live);
  try {
    await runtimeStarted(page);
    live.chat.respond((request) => (/key_points/.test(JSON.stringify(request))
      ? { text: JSON.stringify({ overview: 'A short book about cells and roots.', key_points: ['Cells make up living things'] }) }
      : { text: 'Cells are small. Roots hold plants.' }));
    const modes = ['detailed', 'brief'];
    // Two books, told apart by a word: the same pages would be one book imported again.
    const books = [];
    for (const [i, mode] of modes.entries()) {
      books.push(await page.evaluate(importFile, writePdf(path.join(live.home, `Cells With Exercises ${mode}.pdf`), [
        ['Chapter 1: Cells', 'Cells are the basic units of life.'], ['Every living thing is made of one or more cells.'],
        ['Exercises', '1. Name the parts of a cell.', '2. Say why cells divide.'],
        ['Chapter 2: Roots', `Roots anchor a plant in the ${['soil', 'ground'][i]}.`], ['Root hairs widen the surface that takes in water.'],
      ])));
    }
    assert.notEqual(books[0], books[1]);
    await page.evaluate(installEventLog);
    for (const [i, mode] of modes.entries()) {
      const id = books[i];
      // Studied page by page or in lessons, the place saved on the exercise page.
      await page.evaluate(async ({ bookId, mode }) => {
        window.e2eEvents.length = 0;
        await invoke('set_book_study_mode', { bookId, mode, startPage: 1 });
        await invoke('set_position', { bookId, page: 3, sentenceIndex: 0, announce: null });
        await loadRecent();
        resumeLibraryBook(findBook(bookId));
      }, { bookId: id, mode });
      if (i === 0) await page.clock.resume();
      // The book's own events: the one before may still be heard of.
      const offered = (bookId) => ({
        offer: document.getElementById('chapterExerciseOffer')?.querySelector('h2')?.textContent ?? null,
        events: window.e2eEvents.filter((e) => e.ExerciseOffer || e.Error || e.PageSentenceStarted?.book === bookId),
      });
      await page.waitForFunction((bookId) => document.getElementById('chapterExerciseOffer')
        || window.e2eEvents.some((e) => e.Error || e.PageSentenceStarted?.book === bookId), id, { timeout: 60000 });
      assert.deepEqual(await page.evaluate(offered, id),
        { offer: 'Practise the chapter exercises?', events: [{ ExerciseOffer: { book: id, page: 3, next_page: 4 } }] }, mode);

      await page.click('#chapterExerciseOffer button:has-text("Skip exercises")');
      const heard = (bookId) => window.e2eEvents.find((e) => e.Error || e.PageSentenceStarted?.book === bookId);
      await page.waitForFunction(heard, id, { timeout: 60000 });
      assert.deepEqual(await page.evaluate(heard, id),
        { PageSentenceStarted: { book: id, page: 4, sentence_index: 0, text: 'Cells are small.' } }, mode);
      await page.evaluate(() => invoke('pause'));
    }
  } finally {
    await page.evaluate(() => invoke('stop_runtime')).catch(() => null);
    await close();
  }
});

// The book's last page holds printed exercises alone: skipped, or practised to the last question,
// the book ends as reaching its last page does.
test('the exercises on the last page of a book, skipped or practised, end the book: the closing line, 100 % and "ETA · Done", at rest and never in error', async () => {
  const { page, close } = await openApp(live);
  try {
    await runtimeStarted(page);
    live.chat.respond((request) => (/key_points/.test(JSON.stringify(request))
      ? { text: JSON.stringify({ overview: 'A short sheet about cells.', key_points: ['Cells make up living things'] }) }
      : { text: 'Cells are small. Cells divide.' }));
    await page.evaluate(installEventLog);
    await page.clock.resume();
    const cases = [
      { name: 'Skip', choose: 'Skip exercises' },
      { name: 'Practise', choose: 'Practise questions' },
    ];
    for (const c of cases) {
      const id = await page.evaluate(importFile, writePdf(path.join(live.home, `${c.name} Sheet.pdf`), [
        ['Cells are the basic units of life.'], ['Every living thing is made of one or more cells.'],
        ['Exercises', '1. Name the parts of a cell.', '2. Say why cells divide.', '3. What is a tissue?', '4. How do cells grow?'],
      ]));
      await page.evaluate(async (bookId) => {
        window.e2eEvents.length = 0;
        await invoke('set_book_study_mode', { bookId, mode: 'revision', startPage: 1 });
        await invoke('set_position', { bookId, page: 1, sentenceIndex: 0, announce: null });
        await loadRecent();
        resumeLibraryBook(findBook(bookId));
      }, id);
      await page.waitForFunction(() => document.getElementById('chapterExerciseOffer')
        || window.e2eEvents.some((e) => e.Error), null, { timeout: 60000 });
      assert.deepEqual(await page.evaluate(() => window.e2eEvents.filter((e) => e.ExerciseOffer || e.Error)),
        [{ ExerciseOffer: { book: id, page: 3, next_page: null } }], c.name);

      await page.click(`#chapterExerciseOffer button:has-text("${c.choose}")`);
      if (c.choose === 'Practise questions') {
        // Each question skipped once it has been asked.
        for (let asked = 1; asked <= 4; asked += 1) {
          await page.waitForFunction(() => {
            const skip = document.querySelector('#pageExercises .exercise-guided-skip');
            return skip && !skip.disabled && !skip.classList.contains('hidden') && guidedExercise?.phase === 'awaiting';
          }, null, { timeout: 30000 });
          await page.click('#pageExercises .exercise-guided-skip');
        }
        await page.waitForFunction(() => document.querySelector('#pageExercises .exercise-guided-status')?.textContent
          === 'You completed every question.', null, { timeout: 30000 });
      }
      const closing = 'Narration has finished at the end of the book.';
      await page.waitForFunction((line) => window.e2eEvents.some((e) => e.Notice === line || e.Error), closing, { timeout: 60000 });
      assert.deepEqual(await page.evaluate((line) => window.e2eEvents.filter((e) => e.Notice === line || e.Error || e.ExerciseOffer),
        closing), [{ ExerciseOffer: { book: id, page: 3, next_page: null } }, { Notice: closing }], c.name);
      await page.waitForFunction(() => document.querySelector('#navBookPct .nav-pct-text')?.textContent === '100% of the book'
        && document.getElementById('readerEtaText')?.textContent === 'ETA · Done', null, { timeout: 30000 });
      // The exercise page counts as covered, and the place is there, at the book's end: the reader's
      // foot and page box stand on it, and the Continue card offers to start the book again.
      assert.deepEqual(await page.evaluate((bookId) => invoke('narrated_pages', { bookId }), id), [1, 2, 3], c.name);
      assert.deepEqual(await page.evaluate(async (bookId) => {
        const place = await invoke('book_progress', { bookId });
        return [place.page, place.sentence_index];
      }, id), [3, 0], c.name);
      await page.waitForFunction(() => document.getElementById('locLeft').textContent.startsWith('Page 3 of 3')
        && document.getElementById('navPageInput').value === '3', null, { timeout: 30000 });
      // At rest as any book heard to its end: idle, never an error state, the same exercises not offered again.
      await page.waitForFunction(() => window.e2eEvents.some((e) => e.State === 'Idle'), null, { timeout: 30000 });
      assert.deepEqual(await page.evaluate(() => ({
        errors: window.e2eEvents.filter((e) => e.Error || (e.State && e.State.startsWith('Error'))),
        offers: window.e2eEvents.filter((e) => e.ExerciseOffer).length,
        state: window.e2eEvents.filter((e) => e.State).at(-1),
      })), { errors: [], offers: 1, state: { State: 'Idle' } }, c.name);
      await page.click('#closeVisual');
      await page.waitForFunction((bookId) => document.getElementById('continueCard').dataset.bookId === String(bookId)
        && document.querySelector('#continueCard .btn.primary')?.textContent === 'Start again from the beginning', id, { timeout: 30000 });
      assert.match(await page.textContent('#continueCard .cc-meta'), /page 3 of 3/, c.name);
    }
  } finally {
    await page.evaluate(() => invoke('stop_runtime')).catch(() => null);
    await close();
  }
});
