// The reader's bars in the program's own window under Xvfb (WebKitGTK), at the window's first size
// and its smallest (set through the X server): both layouts in every state, the two-page book with
// captions on, and the browsing pill, each state brought about by the page's own dispatcher.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { noDisplayReason } from './support/harness.mjs';
import {
  barsCase, barsProblems, bookPlaceReport, callIn, framed, jumpPillReport, painted, readerBarsReport, readerBrowsing,
  readerInState, readerStates, readerStatusReport, startReaderWindow, windowSizes,
} from './support/reader-layout.mjs';
import { inWindow, resizeWindow, windowShows } from './support/window.mjs';

const noDisplay = await noDisplayReason();

let backend;

before(async () => {
  if (!noDisplay) backend = await startReaderWindow();
});

after(async () => {
  await backend?.stop();
});

const windowSize = (width, height) => resizeWindow(backend, width, height);

test('in the window at 1080 x 760 and 820 x 620, both layouts and every state: the bars keep every control inside, on one line, uncovered', { skip: noDisplay }, async () => {
  const results = [];
  await inWindow(backend, "document.querySelector('.main').scrollTop = 0");
  try {
    for (const [width, height] of windowSizes) {
      await windowSize(width, height);
      for (const layout of ['book', 'flat']) {
        for (const state of readerStates) {
          await inWindow(backend, framed(callIn(readerInState, { layout, ...state })));
          const bars = await inWindow(backend, painted(callIn(readerBarsReport)));
          const status = await inWindow(backend, painted(callIn(readerStatusReport)));
          results.push(barsCase(`${width}x${height} ${layout} ${state.name}`, width, bars, status));
        }
      }
    }
  } finally {
    await windowSize(1080, 760);
  }
  assert.deepEqual(barsProblems(results), []);
});

test('in the window with captions on, the two-page book lies between what is above it and the caption, and the paused pill beside the page\'s text', { skip: noDisplay }, async () => {
  const places = [];
  const pills = {};
  await inWindow(backend, "document.querySelector('.main').scrollTop = 0");
  try {
    for (const [width, height] of windowSizes) {
      await windowSize(width, height);
      for (const [name, set] of [
        ['browsing', 'setVisualFollowing(false)'],
        ['the Retry line', "showEvent({ Error: 'Couldn’t prepare page 1: LLM HTTP 500: upstream failure. Tap Retry to try again.' })"],
        ['an answer in the caption', "(showEvent({ State: 'Answering' }), showEvent({ AnswerChunk: 'Chloroplasts capture light. '.repeat(12) }))"],
        ['the Retry line over the open study map', `(document.getElementById('sessionMap').dataset.available = '1', showEl(document.getElementById('sessionMap')),
          showEvent({ Error: 'Couldn’t prepare page 1: LLM HTTP 500: upstream failure. Tap Retry to try again.' }))`],
      ]) {
        await inWindow(backend, framed(`(${callIn(readerInState, { layout: 'book', state: 'Paused(Narration)' })}, setCc(true), ${set})`));
        await inWindow(backend, framed('true'));
        const place = await inWindow(backend, painted(callIn(bookPlaceReport)));
        const { found: covers } = await inWindow(backend, painted(callIn(readerStatusReport)));
        places.push({ at: `${width}x${height} ${name}`, belowTop: place.stageTop >= place.aboveBottom, aboveCaption: place.captionTop !== null && place.stageBottom <= place.captionTop, covers, place });
        await inWindow(backend, "hideEl(document.getElementById('sessionMap'))");
      }
      for (const layout of ['book', 'flat']) {
        await inWindow(backend, framed(`(${callIn(readerInState, { layout, state: 'Paused(Narration)', pages: 9 })}, ${callIn(readerBrowsing)})`));
        await windowShows(backend, "pagesUi.shown === 6 && !document.getElementById('jumpPill').classList.contains('hidden')", true, { what: 'the browsing pill' });
        await inWindow(backend, framed('true'));
        pills[`${width}x${height} ${layout}`] = await inWindow(backend, painted(callIn(jumpPillReport)));
      }
    }
  } finally {
    await inWindow(backend, 'setCc(false)');
    await windowSize(1080, 760);
  }
  assert.deepEqual(places.filter((p) => !p.belowTop || !p.aboveCaption || p.covers.length), []);
  const want = {
    shown: true, overText: false, insidePage: true,
    labels: [['Page 6 · narration paused p. 4', 1], ['Back to live page 4', 1], ['Play from here', 1]],
  };
  assert.deepEqual(pills, Object.fromEntries(Object.keys(pills).map((at) => [at, want])));
});
