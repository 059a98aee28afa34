// The reader and the main column in the program's own window under Xvfb (WebKitGTK): the library
// scrolled by real wheel turns, the reader opened and closed by real clicks, Settings scrolled and
// left for the Library, and at the window's first size and its smallest (set through the X server)
// the reader's bars, the two-page book with captions on and the browsing pill, each state brought
// about by the page's own dispatcher. Scripts reach the window's page through the test build's
// window_eval control and answer through the debug log.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBackend, noDisplayReason } from './support/harness.mjs';
import { waitUntil, waitForDebugLine } from './support/app.mjs';
import {
  bookPlaceReport, jumpPillReport, libraryRows, libraryToScroll, readerBarsReport, readerBrowsing, readerInState, readerStates,
  readerStatusReport, windowSizes,
} from './support/reader-layout.mjs';
import { inWindow, restingCentre, windowId as findWindow, windowShows, windowStarted, xdotool } from './support/window.mjs';

const noDisplay = await noDisplayReason();

let backend;
let windowId;

before(async () => {
  if (noDisplay) return;
  backend = await startBackend({ blankWindow: false, runtime: false });
  await waitForDebugLine(backend, 'app.js loaded');
  await windowStarted(backend);
  windowId = await findWindow(backend);
  // Without a runtime the start comes to rest on the launch screen's error; the tests draw over it.
  await windowShows(backend, "!document.getElementById('launchRetry').classList.contains('hidden')", true, { what: 'the start-up' });
});

after(async () => {
  await backend?.stop();
});

const call = (fn, arg) => `(${fn})(${arg === undefined ? '' : JSON.stringify(arg)})`;
const framed = (script) => `(async () => {
  const value = await (${script});
  await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  return value;
})()`;
const columnScroll = () => inWindow(backend, "document.querySelector('.main').scrollTop");
const boxIn = (selector) => inWindow(backend, `(() => {
  const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
  return { left: Math.round(r.left), top: Math.round(r.top), right: Math.round(r.right), bottom: Math.round(r.bottom) };
})()`);
const clickOn = async (selector) => {
  const at = await restingCentre(backend, selector);
  await xdotool(backend, 'mousemove', '--window', windowId, at.x, at.y);
  await xdotool(backend, 'click', '1');
};

// The window at `width` x `height`, as the X server sets it and the page then sees it.
async function windowSize(width, height) {
  await xdotool(backend, 'windowsize', '--sync', windowId, String(width), String(height));
  await waitUntil(async () => (await inWindow(backend, '[innerWidth, innerHeight].join()')) === `${width},${height}`, `the window at ${width} x ${height}`);
}

test('in the window, eight wheel notches down the library, then "Return to study": the reader covers the window, and Close leaves the library where it was', { skip: noDisplay }, async () => {
  await windowSize(1080, 760);
  // One shelf: the library reaches a little below the window, so eight notches end at its foot with the card in view.
  await inWindow(backend, call(libraryToScroll, { rows: [...libraryRows, ...libraryRows.map((row) => ({ ...row, id: row.id + 30, last_studied_at: null, source_sha256: `9${row.source_sha256.slice(1)}` }))], shelves: false }));
  await xdotool(backend, 'windowfocus', '--sync', windowId);
  await xdotool(backend, 'mousemove', '--window', windowId, '640', '520');
  await xdotool(backend, 'click', '--repeat', '8', '--delay', '30', '5');
  let scrolled = 0;
  await waitUntil(async () => {
    const now = await columnScroll();
    const still = now > 0 && now === scrolled;
    scrolled = now;
    return still;
  }, 'the library to come to rest after the wheel');
  assert.ok(scrolled >= 100, `the wheel scrolled the library by ${scrolled} px`);

  await clickOn('.cc-actions .btn.primary');
  await windowShows(backend, "!document.getElementById('visualOverlay').classList.contains('hidden')", true, { what: 'the reader' });
  await inWindow(backend, framed('true'));
  assert.deepEqual({ reader: await boxIn('#visualOverlay'), close: (await boxIn('#closeVisual')).top >= 0, scroll: await columnScroll() },
    { reader: { left: 0, top: 0, right: 1080, bottom: 760 }, close: true, scroll: scrolled });

  await clickOn('#closeVisual');
  await windowShows(backend, "document.getElementById('visualOverlay').classList.contains('hidden')", true, { what: 'the reader closed' });
  assert.equal(await columnScroll(), scrolled);

  await inWindow(backend, framed('showSectionChooser(5)'));
  const sidebar = await boxIn('.sidebar');
  assert.deepEqual({ chooser: await boxIn('#sectionOverlay'), scroll: await columnScroll() },
    { chooser: { left: sidebar.right, top: 0, right: 1080, bottom: 760 }, scroll: scrolled });
  await clickOn('#cancelSection');
});

test('in the window, Settings scrolled down three notches, then "Library": the heading, Import and Interview Studio are in view', { skip: noDisplay }, async () => {
  await windowSize(1080, 760);
  await inWindow(backend, call(libraryToScroll, { rows: libraryRows }));
  await clickOn('#profileButton');
  await clickOn('#settingsTab');
  await xdotool(backend, 'mousemove', '--window', windowId, '640', '520');
  await xdotool(backend, 'click', '--repeat', '3', '--delay', '30', '5');
  let before = 0;
  await waitUntil(async () => {
    const now = await columnScroll();
    const still = now > 0 && now === before;
    before = now;
    return still;
  }, 'Settings to come to rest after the wheel');
  await clickOn('#libraryTab');
  const shown = await inWindow(backend, `(() => {
    const top = (id) => Math.round(document.getElementById(id).getBoundingClientRect().top);
    return { scroll: document.querySelector('.main').scrollTop, heading: top('libraryPanelHeading'), importTop: top('importButton') >= 0, interviewTop: top('interviewWithoutBook') >= 0 };
  })()`);
  assert.ok(before > 100, `Settings was scrolled by ${before} px`);
  assert.deepEqual({ ...shown, heading: shown.heading >= 0 && shown.heading < 80 }, { scroll: 0, heading: true, importTop: true, interviewTop: true });
});

test('in the window at 1080 x 760 and 820 x 620, both layouts and every state: the bars keep every control inside, on one line, uncovered', { skip: noDisplay }, async () => {
  const results = [];
  await inWindow(backend, "document.querySelector('.main').scrollTop = 0");
  try {
    for (const [width, height] of windowSizes) {
      await windowSize(width, height);
      for (const layout of ['book', 'flat']) {
        for (const state of readerStates) {
          await inWindow(backend, framed(call(readerInState, { layout, ...state })));
          const bars = await inWindow(backend, call(readerBarsReport));
          const status = await inWindow(backend, call(readerStatusReport));
          results.push({
            at: `${width}x${height} ${layout} ${state.name}`,
            found: [...bars.found, ...status.found],
            transcript: Boolean(bars.transcript),
            contentsInside: bars.contentsRight !== null && bars.contentsRight <= width,
            headerLines: bars.headerLines,
          });
        }
      }
    }
  } finally {
    await windowSize(1080, 760);
  }
  assert.deepEqual(results.filter((r) => r.found.length || !r.transcript || !r.contentsInside || r.headerLines !== 1), []);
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
        await inWindow(backend, framed(`(${call(readerInState, { layout: 'book', state: 'Paused(Narration)' })}, setCc(true), ${set})`));
        await inWindow(backend, framed('true'));
        const place = await inWindow(backend, call(bookPlaceReport));
        const { found: covers } = await inWindow(backend, call(readerStatusReport));
        places.push({ at: `${width}x${height} ${name}`, belowTop: place.stageTop >= place.aboveBottom, aboveCaption: place.captionTop !== null && place.stageBottom <= place.captionTop, covers, place });
        await inWindow(backend, "hideEl(document.getElementById('sessionMap'))");
      }
      for (const layout of ['book', 'flat']) {
        await inWindow(backend, framed(`(${call(readerInState, { layout, state: 'Paused(Narration)', pages: 9 })}, ${call(readerBrowsing)})`));
        await windowShows(backend, "pagesUi.shown === 6 && !document.getElementById('jumpPill').classList.contains('hidden')", true, { what: 'the browsing pill' });
        await inWindow(backend, framed('true'));
        pills[`${width}x${height} ${layout}`] = await inWindow(backend, call(jumpPillReport));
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
