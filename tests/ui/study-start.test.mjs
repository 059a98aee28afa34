// Starting a study and watching the start: the start watch with its badge and Retry line on the
// page's clock, a start opening the book and Retry starting it again, the style chooser of a start
// without a style, and a finished analysis offering the styles. The page's own functions and events
// run on a back end without a runtime; the same road through the running runtime is
// study-runtime.test.mjs's.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBackend } from './support/harness.mjs';
import { openApp, observe, waitUntil } from './support/app.mjs';
import { asIfStudying, callsSince, callCount } from './support/study.mjs';

let backend;

// The page's own functions and events, around a runtime the tests only pretend: this back end
// starts none.
before(async () => {
  backend = await startBackend({ runtime: false });
});

after(async () => {
  await backend?.stop();
});

// ---- Starting a study and watching the start ---------------------------------------------------

// Each case: the start (page or none, cached playback), then steps of runtime states and clock
// advances, each followed by what the badge or the Retry line shows.
const watchCases = [
  {
    name: 'a start writing with the tutor counts its seconds and fails at 75 s',
    start: [null, false],
    steps: [
      { state: 'Generating' }, { run: 3000, badge: 'Getting your study ready…' },
      { run: 1000, badge: 'Getting your study ready · 4s' }, { run: 10000, badge: 'Getting your study ready · 14s' },
      // The runtime reports its state on every tick; the watch's text stays.
      { state: 'Generating', badge: 'Getting your study ready · 14s', pill: 'STARTING' },
      { run: 1000, badge: 'Writing your study with the tutor · 15s' }, { run: 59000, badge: 'Writing your study with the tutor · 74s' },
      { run: 1000, failed: 'Starting your study is taking much longer than it should.' },
    ],
  },
  {
    name: 'a start of page 3 that is not being written fails at 40 s',
    start: [3, false],
    steps: [
      { state: 'Loading' }, { run: 2000, badge: 'Getting page 3 ready…' }, { run: 37000, badge: 'Writing page 3 with the tutor · 39s' },
      { run: 1000, failed: 'Starting page 3 is taking much longer than it should.' },
    ],
  },
  {
    name: 'while a page is prepared the limit is 75 s',
    start: [3, false],
    steps: [{ progress: 'Preparing page 3' }, { run: 40000, badge: 'Writing page 3 with the tutor · 40s' }, { run: 35000, failed: 'Starting page 3 is taking much longer than it should.' }],
  },
  {
    name: 'analysing, waiting for a style and pausing never count',
    start: [null, false],
    steps: [
      { state: 'Analysing' }, { run: 300000, pending: true },
      { state: 'AwaitingMode' }, { run: 120000, pending: true }, { state: 'Paused(Generating)' }, { run: 120000, pending: true },
      { state: 'Generating' }, { run: 5000, badge: 'Getting your study ready · 5s' },
    ],
  },
  {
    name: 'saved narration opens with its own text',
    start: [null, true],
    steps: [{ state: 'Generating' }, { run: 3000, badge: 'Opening saved narration…' }, { run: 2000, badge: 'Opening saved narration · 5s' }],
  },
];

for (const c of watchCases) {
  test(`the start watch: ${c.name}`, async () => {
    const { page, close } = await openApp(backend);
    try {
      await page.evaluate(asIfStudying, { state: 'Idle', page: 0 });
      // The page's clock stands still from before the start: only the steps count.
      await page.clock.runFor(0);
      await page.evaluate(([p, cached]) => studyStart(p, 'Cells and Water', cached), c.start);
      for (const step of c.steps) {
        if (step.state) await page.evaluate((s) => showEvent({ State: s }), step.state);
        if (step.progress) await page.evaluate((phase) => showEvent({ Progress: { phase, active: true } }), step.progress);
        if (step.run) await page.clock.runFor(step.run);
        const shown = { ...(await page.evaluate(observe)), pending: await page.evaluate(() => studyPending !== null) };
        const what = JSON.stringify(step);
        if ('badge' in step) assert.equal(shown.badge, step.badge, what);
        if (step.pill) assert.equal(shown.statePill, step.pill, what);
        if (step.pending) assert.equal(shown.pending, true, what);
        if (step.failed) {
          assert.deepEqual([shown.studyRetry, shown.statePill, shown.pending, shown.status], [step.failed, 'NEEDS RETRY', false, 'Needs attention'], what);
        }
      }
    } finally {
      await close();
    }
  });
}

test('a start opens the book with its pages, and Retry starts it again the same way', async () => {
  const { page, close } = await openApp(backend);
  try {
    await page.evaluate(asIfStudying, { state: 'Idle', page: 0 });
    const from = await callCount(backend);
    const started = await page.evaluate(() => {
      currentBook = 7;
      return startStudy(2, 3, { skipStoryChooser: true });
    });
    // Without a runtime the back end refuses the book; the refusal is the Retry line.
    assert.equal(started, false);
    const shown = await page.evaluate(observe);
    assert.equal(shown.studyRetry, 'Start the runtime first.');
    assert.deepEqual(await page.evaluate(() => lastStudyArgs), { book: 7, startPage: 2, endPage: 3 });
    await page.click('#studyRetry .btn.primary');
    await waitUntil(async () => (await callsSince(backend, from)).filter((c) => c.name === 'open_book').length === 2, 'the second open_book');
    const opens = (await callsSince(backend, from)).filter((c) => c.name === 'open_book').map((c) => c.args);
    assert.deepEqual(opens, [{ bookId: 7, startPage: 2, endPage: 3 }, { bookId: 7, startPage: 2, endPage: 3 }]);
  } finally {
    await close();
  }
});

test('a start without a style shows the chooser and opens nothing; "Not now" puts it away', async () => {
  const { page, close } = await openApp(backend);
  try {
    await page.evaluate(asIfStudying, { state: 'Idle', page: 0 });
    const from = await callCount(backend);
    assert.equal(await page.evaluate(() => {
      currentBook = 7;
      return startStudy(null, null);
    }), true);
    const chooser = await page.evaluate(() => ({
      shown: !document.getElementById('modeOverlay').classList.contains('hidden'),
      choices: [...document.querySelectorAll('#modalChoices .mode-choice')].map((b) => [b.querySelector('strong').textContent, b.classList.contains('wide')]),
      pending: pendingStoryStart,
      status: document.getElementById('statusText').textContent,
    }));
    assert.deepEqual(chooser, {
      shown: true,
      // The chooser of a study book: its five modes, none of them wide.
      choices: [
        ['Learn naturally · Recommended', false], ['Detailed · understand why', false], ['Story analogy · with breakdown', false],
        ['Revision · exam essentials', false], ['Quiz me', false],
      ],
      pending: { bookId: 7, startPage: null, endPage: null, pausedPrevious: false },
      status: 'Choose how to study',
    });
    await page.click('#closeMode');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('modeOverlay').classList.contains('hidden'), pendingStoryStart]), [true, null]);
    assert.deepEqual((await callsSince(backend, from)).map((c) => c.name).filter((n) => n === 'open_book'), []);
  } finally {
    await close();
  }
});

test('a finished analysis offers the styles; a style that cannot be applied says so on the Retry line', async () => {
  const { page, close } = await openApp(backend);
  try {
    await page.evaluate(asIfStudying, { state: 'Analysing', page: 0 });
    const from = await callCount(backend);
    await page.evaluate(() => showEvent({ ChooseMode: { book_id: 7, title: 'Cells and Water' } }));
    assert.deepEqual(await page.evaluate(() => [
      !document.getElementById('modeOverlay').classList.contains('hidden'), document.getElementById('bookMeta').textContent,
    ]), [true, 'Analysis complete · choose a study style to begin']);
    // Choosing only selects; every chooser path ends in chooseMode, which starts the style.
    await page.click('#modalChoices .mode-choice:has-text("Learn naturally · Recommended")');
    assert.deepEqual((await callsSince(backend, from)).filter((c) => ['set_book_study_mode', 'choose_mode'].includes(c.name)), []);
    await page.evaluate(() => chooseMode(modeDraft.mode, null));
    await page.waitForFunction(() => document.getElementById('studyRetry')?.classList.contains('show'));
    const calls = (await callsSince(backend, from)).filter((c) => ['set_book_study_mode', 'choose_mode'].includes(c.name));
    assert.deepEqual(calls.map((c) => [c.name, c.args]), [['set_book_study_mode', { bookId: 7, mode: 'brief', startPage: 1 }]]);
    const refusal = await page.evaluate(() => invoke('set_book_study_mode', { bookId: 7, mode: 'brief', startPage: 1 }).catch(errorText));
    assert.equal((await page.evaluate(observe)).studyRetry, `Could not start this style: ${refusal}`);
    assert.equal(await page.evaluate(() => localStorage.getItem('quillstead.ui-mode.7')), 'brief');
  } finally {
    await close();
  }
});
