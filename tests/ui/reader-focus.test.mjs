// Where the focus goes in the reader and the book page, against the real back end: a note's "Name
// note" form gives it back to its button when it is put away; a chapter check's result gives it to
// its first action, and Escape or a retry by its key leave it ringed; the page box keeps it after a
// jump, the next page typed replacing the last; the page strip's thumbnails are one Tab stop, the arrows going among them; the
// original page viewer takes the focus itself, so that the reader's keys, Space too, do nothing
// under it, and Escape gives it back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { waitUntil } from './support/app.mjs';
import { callCount } from './support/study.mjs';
import { cellBiologyReader, focusPlace, modalEntry, movingSince, readerKeys, readerRecord, shownScript } from './support/modals.mjs';

let backend;
let app;
let book;
let studying;

before(async () => {
  ({ backend, app, book, studying } = await cellBiologyReader());
});

after(async () => {
  await app?.close();
  await backend?.stop();
});

test('the book page\'s "Name note" form saved by Enter gives the focus to the note\'s new button, the page left where it was scrolled', async () => {
  const { page } = app;
  await studying(page, 'Paused');
  await page.evaluate((b) => {
    closeVisual();
    const notes = Array.from({ length: 12 }, (_, i) => ({ text: `Cells are the units of life, note ${i + 1}`, page: 2 }));
    localStorage.setItem(`quillstead.notes.${b}`, JSON.stringify({ v: 1, notes }));
  }, book);
  await page.click(`#shelves .spine[data-book-id="${book}"]`);
  await waitUntil(() => page.evaluate(() => document.getElementById('detailOverlay').dataset.phase === 'open'), 'the open book');
  // A note's button down the list, scrolled into the middle of its pane. Runs in the page.
  assert.ok(await page.evaluate(() => {
    const button = document.querySelectorAll('#detailLearned .learned-note .link-btn')[7];
    let pane = button.parentElement;
    while (pane && !(pane.scrollHeight > pane.clientHeight && /auto|scroll/.test(getComputedStyle(pane).overflowY))) pane = pane.parentElement;
    button.scrollIntoView({ block: 'center' });
    window.testPane = pane;
    return pane.scrollTop > 0;
  }), 'the pane scrolled');
  await page.evaluate(() => document.querySelectorAll('#detailLearned .learned-note .link-btn')[7].focus());
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Note name');
  // The form was brought whole into view as it opened: from there the pane stays put.
  const scrolled = await page.evaluate(() => window.testPane.scrollTop);
  await page.keyboard.type('Units of life');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => !document.querySelector('.mini-form'));
  assert.deepEqual(await page.evaluate(() => {
    const item = document.activeElement.closest('.learned-note');
    return [document.activeElement.textContent, item?.querySelector('.ln-title')?.textContent, window.testPane.isConnected && window.testPane.scrollTop];
  }), ['Name note', 'Units of life', scrolled]);
  await page.keyboard.press('Escape');
  await waitUntil(() => page.evaluate(() => document.getElementById('detailOverlay').dataset.phase === 'hidden'), 'the open book put away');
});

test('the book page\'s "Name note" form gives the focus back to its button when Escape or Cancel puts it away', async () => {
  const { page } = app;
  await studying(page, 'Paused');
  await page.evaluate((b) => {
    closeVisual();
    localStorage.setItem(`quillstead.notes.${b}`, JSON.stringify({ v: 1, notes: [{ text: 'Cells are the units of life', page: 2 }] }));
  }, book);
  await page.click(`#shelves .spine[data-book-id="${book}"]`);
  await waitUntil(() => page.evaluate(() => document.getElementById('detailOverlay').dataset.phase === 'open'), 'the open book');
  const opener = '#detailLearned .learned-note .link-btn';
  for (const close of ['Escape', '.mini-form .btn.ghost']) {
    await page.click(opener);
    await page.waitForFunction(() => document.activeElement?.closest('.mini-form')?.getAttribute('aria-label') === 'Name note');
    if (close === 'Escape') await page.keyboard.press('Escape');
    else await page.click(close);
    assert.deepEqual(await page.evaluate((sel) => [Boolean(document.querySelector('.mini-form')), document.activeElement === document.querySelector(sel)], opener),
      [false, true], `put away by ${close}`);
  }
  await page.keyboard.press('Escape');
  await waitUntil(() => page.evaluate(() => document.getElementById('detailOverlay').dataset.phase === 'hidden'), 'the open book put away');
});

test('a chapter check skipped to its end gives the focus to its result\'s score, at its top in view, Tab going on from there', async () => {
  const { page } = app;
  await studying(page, 'Paused');
  const entry = modalEntry('chapter check');
  await backend.control('queue_event', { event: entry.event(book) });
  await page.evaluate(entry.open);
  while (await page.evaluate(() => questionQuiz.panel.classList.contains('is-question'))) {
    const index = await page.evaluate(() => questionQuiz.index);
    await page.click('.question-quiz .qz-foot button:text-is("Skip")');
    await page.waitForFunction((i) => questionQuiz.index !== i || questionQuiz.panel.classList.contains('is-result'), index);
  }
  await page.waitForFunction(() => questionQuiz.panel.classList.contains('is-result'));
  assert.deepEqual(await page.evaluate(() => {
    const box = document.activeElement.getBoundingClientRect();
    const panel = questionQuiz.panel.getBoundingClientRect();
    return [document.activeElement.textContent, box.top >= panel.top && box.bottom <= Math.min(panel.bottom, window.innerHeight)];
  }), ['Your score: 0 / 100', true]);
  // Tab goes on from the score: to the quiz's close button beside it.
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Close quiz');
  await page.evaluate(() => closeQuestionQuiz());
});

test('from a chapter check\'s result, by the keys: Escape leaves the focus ringed in the reader, "Retry same questions" on the first question\'s heading', async () => {
  const { page } = app;
  // Where the focus is (a heading by its text) and whether its ring is drawn. Runs in the page.
  const ringed = () => page.evaluate(`[document.activeElement.classList.contains('qz-title') ? document.activeElement.textContent : (${focusPlace})(),
    getComputedStyle(document.activeElement).outlineStyle !== 'none']`);
  const cases = [
    { key: 'Escape', want: ['the reader', true] },
    // Finished at its first question, the check keeps that one.
    { button: 'Retry same questions', want: ['Question 1 of 1', true] },
  ];
  for (const { key, button, want } of cases) {
    await studying(page, 'Paused');
    const entry = modalEntry('chapter check');
    await backend.control('queue_event', { event: entry.event(book) });
    await page.evaluate(entry.open);
    await page.evaluate(() => finishQuestionQuiz(questionQuiz, false));
    await page.waitForFunction(() => questionQuiz?.panel.classList.contains('is-result'));
    if (button) await page.evaluate((text) => [...document.querySelectorAll('.question-quiz .qz-foot button')].find((b) => b.textContent === text).focus(), button);
    await page.keyboard.press(key || 'Enter');
    if (button) await page.waitForFunction(() => questionQuiz?.panel.classList.contains('is-question'));
    else await page.waitForFunction(() => !questionQuiz);
    assert.deepEqual(await ringed(), want, key || button);
    await page.evaluate(() => questionQuiz && closeQuestionQuiz());
  }
});

test('the page strip\'s thumbnails are one Tab stop, the current page\'s; the arrows and Home and End move among them without turning; Enter turns to the one focused', async () => {
  const { page } = app;
  // The thumbnails' pages that Tab stops on, the focused one, and the page shown. Runs in the page.
  const strip = () => page.evaluate(() => ({
    stops: tabStops(document.getElementById('psThumbs')).map((t) => t.dataset.page),
    focused: document.activeElement?.closest('#psThumbs') ? document.activeElement.dataset.page : document.activeElement?.id,
    shown: pagesUi.shown || activePage,
  }));
  for (const [key, want] of [['Enter', '6']]) {
    await studying(page, 'Paused');
    await page.evaluate(() => {
      activePage = 3;
      pagesUi.shown = null;
    });
    await page.focus('#psBar');
    await page.waitForFunction(() => isShown(document.getElementById('psTray')) && document.querySelector('#psThumbs .is-current'));
    assert.deepEqual(await strip(), { stops: ['3'], focused: 'psBar', shown: 3 }, 'the strip opened');
    await page.keyboard.press('Tab');
    const moves = [];
    for (const arrow of ['ArrowRight', 'ArrowRight', 'ArrowLeft', 'ArrowLeft', 'ArrowLeft', 'Home', 'End']) {
      await page.keyboard.press(arrow);
      moves.push((await strip()).focused);
    }
    // Held down, the arrow goes on among them and opens no preview of the pages behind.
    await page.keyboard.down('ArrowLeft');
    await page.keyboard.down('ArrowLeft');
    await page.keyboard.up('ArrowLeft');
    moves.push((await strip()).focused);
    await page.keyboard.press('End');
    assert.deepEqual(moves, ['4', '5', '4', '3', '2', '1', '6', '4'], 'the arrows');
    assert.deepEqual(await strip(), { stops: ['6'], focused: '6', shown: 3 }, 'after the arrows, no page turned');
    assert.equal(await page.evaluate(() => Boolean(document.getElementById('navStrip'))), false, 'no preview of the pages behind');
    if (want === '2') for (const arrow of ['Home', 'ArrowRight']) await page.keyboard.press(arrow);
    await page.keyboard.press(key);
    await page.waitForFunction((p) => pagesUi.shown === p, Number(want));
  }
});

test('the original page viewer takes the focus itself as it opens: the reader\'s keys, Space first, leave it open and change nothing; Escape gives the focus back', async () => {
  const { page } = app;
  for (const state of ['Narrating', 'Paused']) {
    await studying(page, state);
    await page.focus('#ccToggle');
    await page.evaluate(modalEntry('original page viewer').open);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'dgZoom', `${state}: the viewer has the focus`);
    const before = await page.evaluate(readerRecord);
    const from = await callCount(backend);
    for (const { key } of readerKeys) await page.keyboard.press(key);
    assert.deepEqual(await page.evaluate(readerRecord), before, state);
    assert.deepEqual(await movingSince(backend, from), [], state);
    assert.equal(await page.evaluate(shownScript('#dgZoom')), true, `${state}: still open`);
    await page.keyboard.press('Escape');
    assert.deepEqual(await page.evaluate(() => [isShown(document.getElementById('dgZoom')), document.activeElement.id]), [false, 'ccToggle'], `${state}: Escape`);
  }
});

test('Space on a focused reader button pauses without pressing it, and Tab goes on from that button; "Skip exercises" over the library gives the focus to the studied book\'s spine', async () => {
  const { page } = app;
  await studying(page, 'Narrating');
  await page.focus('#ccToggle');
  await page.evaluate(() => {
    const stops = tabStops(document.body);
    window.testNextStop = stops[stops.indexOf(document.getElementById('ccToggle')) + 1];
  });
  const from = await callCount(backend);
  await page.keyboard.press('Space');
  await waitUntil(async () => (await movingSince(backend, from)).length > 0, 'the pause');
  assert.deepEqual([await movingSince(backend, from), await page.evaluate(() => document.activeElement.id)], [['toggle_pause'], 'visualOverlay']);
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement === window.testNextStop), true,
    await page.evaluate(() => document.activeElement.id || document.activeElement.tagName));

  await page.evaluate(() => closeVisual());
  await backend.control('queue_event', { event: { ExerciseOffer: { book, page: 2, next_page: null } } });
  await page.waitForFunction(() => document.activeElement?.textContent === 'Practise questions');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Skip exercises');
  await page.keyboard.press('Enter');
  await backend.control('queue_event', { event: { ExerciseChoice: { book, page: 2, accept: false } } });
  await page.waitForFunction(() => !document.getElementById('chapterExerciseOffer'));
  assert.deepEqual(await page.evaluate(() => [document.activeElement.dataset.bookId, getComputedStyle(document.activeElement).outlineStyle]), [String(book), 'solid']);
});

test('the reader closed by its back arrow while narrating gives the focus to the book going back and shows the mini player at once; the spine takes the focus as it lands', async () => {
  const { page } = app;
  await studying(page, 'Idle');
  await page.evaluate(() => closeVisual());
  await page.click(`#shelves .spine[data-book-id="${book}"]`);
  await page.waitForFunction(() => document.getElementById('detailOverlay').dataset.phase === 'open');
  await page.evaluate((b) => {
    stopPolling();
    activeStudyBook = b;
    activeStudyMode = 'plain';
    activePage = 2;
    zoomIntoBook(document.getElementById('tocWhole'), b, null, null);
  }, book);
  await page.waitForFunction(() => document.getElementById('detailOverlay').dataset.phase === 'zoom');
  await page.evaluate(() => {
    showEvent({ State: 'Narrating' });
    showReader();
  });
  await page.waitForFunction(() => isShown(document.getElementById('visualOverlay')) && document.getElementById('detailOverlay').dataset.phase === 'hidden');
  await page.evaluate(() => {
    const reader = document.getElementById('visualOverlay');
    const watch = new MutationObserver(() => {
      if (isShown(reader)) return;
      watch.disconnect();
      window.testAsClosed = [document.activeElement?.id || document.activeElement?.tagName, isShown(document.getElementById('miniPlayer'))];
    });
    watch.observe(reader, { attributes: true, attributeFilter: ['class'] });
  });
  await page.click('#closeVisual');
  await page.waitForFunction(() => window.testAsClosed);
  assert.deepEqual(await page.evaluate(() => window.testAsClosed), ['detailOverlay', true]);
  await page.waitForFunction((b) => document.activeElement?.dataset?.bookId === String(b) && document.getElementById('detailOverlay').dataset.phase === 'hidden', book);
  await page.evaluate(() => showEvent({ State: 'Idle' }));
});

test('the reader\'s popovers and page strip leave the focus on what opened them after their keys', async () => {
  const { page } = app;
  // The control focused, the keys pressed there, and what must be put away by them.
  const cases = [
    { opener: 'extractNotesHeader', keys: ['Enter', 'Escape'], gone: 'exportPop' },
    { opener: 'voiceLink', keys: ['Enter', 'Escape'], gone: 'readPop' },
    { opener: 'psBar', keys: ['Tab', 'ArrowRight', 'Enter'], gone: 'psTray' },
  ];
  const focused = [];
  for (const { opener, keys, gone } of cases) {
    await studying(page, 'Paused');
    await page.evaluate(() => {
      activePage = 3;
      pagesUi.shown = null;
    });
    await page.focus(`#${opener}`);
    for (const key of keys) await page.keyboard.press(key);
    if (gone) await page.waitForFunction((id) => !isShown(document.getElementById(id)), gone);
    focused.push(await page.evaluate(() => document.activeElement.id || document.activeElement.tagName));
  }
  assert.deepEqual(focused, cases.map((c) => c.opener));
});

test('the page box keeps the focus after Enter, ringed, on the page jumped to and chosen: the next page typed replaces it; Escape gives it to the reader, Tab going on from the box', async () => {
  const { page } = app;
  await studying(page, 'Paused');
  await page.evaluate(() => {
    activePage = 3;
    pagesUi.shown = null;
  });
  // The box's value, whether all of it is chosen, and whether the focus and its ring are there. Runs in the page.
  const box = () => page.evaluate(() => {
    const input = document.getElementById('navPageInput');
    return { value: input.value, chosen: input.selectionStart === 0 && input.selectionEnd === input.value.length,
      focused: document.activeElement === input, ringed: getComputedStyle(input.closest('.nav-page-box')).outlineStyle !== 'none' };
  });
  await page.focus('#navPageInput');
  // Beyond the book: its last page, shown in the box once the jump lands there.
  await page.keyboard.type('9');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => pagesUi.shown === 6 && document.getElementById('navPageInput').value === '6');
  assert.deepEqual(await box(), { value: '6', chosen: true, focused: true, ringed: true }, 'after a page beyond the book');
  await page.keyboard.type('2');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => pagesUi.shown === 2);
  assert.deepEqual(await box(), { value: '2', chosen: true, focused: true, ringed: true }, 'after the next page typed');
  // Escape puts it away: the reader has the focus, ringed, and Tab goes on from the box.
  await page.keyboard.type('5');
  await page.keyboard.press('Escape');
  assert.deepEqual(await page.evaluate(() => [document.activeElement.id, getComputedStyle(document.activeElement).outlineStyle]),
    ['visualOverlay', 'solid'], 'after Escape');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'navNext', 'Tab after Escape');
});

test('the book page\'s title rename gives the focus back to its pencil when Escape or Enter puts it away', async () => {
  const { page } = app;
  await studying(page, 'Paused');
  await page.evaluate(() => closeVisual());
  await page.click(`#shelves .spine[data-book-id="${book}"]`);
  await waitUntil(() => page.evaluate(() => document.getElementById('detailOverlay').dataset.phase === 'open'), 'the open book');
  for (const key of ['Escape', 'Enter']) {
    await page.focus('#renameButton');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.activeElement?.id === 'renameInput');
    await page.keyboard.press(key);
    await page.waitForFunction(() => !isShown(document.getElementById('renameForm')));
    assert.equal(await page.evaluate(() => document.activeElement.id || document.activeElement.tagName), 'renameButton', key);
  }
  await page.keyboard.press('Escape');
  await waitUntil(() => page.evaluate(() => document.getElementById('detailOverlay').dataset.phase === 'hidden'), 'the open book put away');
});
