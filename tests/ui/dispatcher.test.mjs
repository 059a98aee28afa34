// The runtime event dispatcher of the front end: its chain of handlers and the base reactions to
// each kind of event. The table of reactions runs twice: handed to the page's `showEvent` as the
// poll hands each event, and queued in the running study runtime's outbox (test:queue_event) so
// that the poll brings it. A probe at the outermost layer of the chain notes each event once the
// chain is done with it; in the runtime's run it also drops the runtime's own report of its idle
// state, which every tick appends.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBackend } from './support/harness.mjs';
import { openApp, observe, pick, waitsForRuntime, waitUntil, waitForDebugLine, debugLines } from './support/app.mjs';

let backend;

before(async () => {
  backend = await startBackend();
});

after(async () => {
  await backend?.stop();
});

const paused = { State: 'Paused(Narration)' };
const sentence = (page, index, text) => ({ PageSentenceStarted: { book: 3, page, sentence_index: index, text } });

// Each case: steps of events (or a clock advance), then what the page shows after the last step, or
// `unchanged`: the last step's events change nothing the page shows.
const cases = [
  {
    name: 'a narration pause enables Resume and "Resume here", not Pause',
    steps: [{ events: [paused] }],
    expect: { resume: true, playback: 'Resume here', pause: false, readerState: 'Paused', status: 'Paused', statusReady: true },
  },
  {
    name: 'any other pause enables only Resume',
    steps: [{ events: [{ State: 'Paused(Quiz)' }] }],
    expect: { resume: true, playback: null, pause: false },
  },
  {
    name: 'narrating enables Pause and "Stop narration"',
    steps: [{ events: [{ State: 'Narrating' }] }],
    expect: { pause: true, resume: false, playback: 'Stop narration', status: 'Narrating', statePill: 'NARRATING' },
  },
  {
    name: 'a sentence on page 7 shows "07" and its text',
    steps: [{ events: [sentence(7, 2, 'Cells divide to grow.')] }],
    expect: { pageNumber: '07', sentenceLabel: 'Cells divide to grow.' },
  },
  {
    name: 'a sentence without text shows its number',
    steps: [{ events: [sentence(12, 4, '')] }],
    expect: { pageNumber: '12', sentenceLabel: 'Sentence 5' },
  },
  {
    name: 'an empty final transcript asks to check the microphone and keeps the question',
    steps: [{ events: [{ TranscriptPartial: { turn: 2, text: '  Why is the sky blue? ' } }, { TranscriptFinal: { turn: 2, text: '' } }] }],
    expect: { transcript: 'No speech was recognized. Check your microphone and try again.', question: 'Why is the sky blue?' },
  },
  {
    name: 'an error ending in "Tap Retry to try again." shows the Retry line without that sentence',
    steps: [{ events: [{ Error: "Page 3 couldn't be prepared in time. Tap Retry to try again." }] }],
    expect: { studyRetry: "Page 3 couldn't be prepared in time.", statePill: 'NEEDS RETRY', status: 'Needs attention', toast: null },
  },
  {
    name: 'any other error is toasted and needs attention',
    steps: [{ events: [{ Error: 'The tutor could not be reached.' }] }],
    expect: { toast: 'The tutor could not be reached.', studyRetry: null, status: 'Needs attention', statusReady: false },
  },
  {
    name: 'progress shows the preparation badge with its phase, and its end hides it',
    steps: [{ events: [{ Progress: { phase: 'Preparing page 4', active: true } }] }],
    expect: { badge: 'Preparing page 4' },
  },
  {
    name: 'the end of the preparation hides the badge',
    steps: [{ events: [{ Progress: { phase: 'Preparing page 4', active: true } }, { Progress: { phase: '', active: false } }] }],
    expect: { badge: null },
  },
  {
    name: 'progress while paused changes nothing',
    steps: [{ events: [paused] }, { events: [{ Progress: { phase: 'Preparing page 4', active: true } }], unchanged: true }],
  },
  {
    name: 'analysing for 25 s shows "Still analyzing" with the seconds',
    steps: [{ events: [{ State: 'Analysing' }] }, { advance: 25000 }, { events: [{ State: 'Analysing' }] }],
    expect: { badge: /^Still analyzing all pages · (2[5-9])s\. Narration starts after analysis and style selection\.$/ },
  },
  {
    name: 'answer chunks fill the spoken answer',
    steps: [{ events: [{ AnswerChunk: 'Light scatters.' }, { AnswerChunk: 'Blue scatters most.' }] }],
    expect: { answer: { category: 'TUTOR ANSWER · STUDY MATERIAL', lines: ['Light scatters.', 'Blue scatters most.'] } },
  },
  {
    // The runtime reports its state on every tick; the answer must outlive those reports.
    name: 'the spoken answer empties when answering begins, not on each report of it',
    steps: [{ events: [{ AnswerChunk: 'Old answer.' }, { State: 'Answering' }, { AnswerChunk: 'Light scatters.' }, { State: 'Answering' }] }],
    expect: { answer: { category: 'TUTOR ANSWER · STUDY MATERIAL', lines: ['Light scatters.'] }, status: 'Answering' },
  },
  {
    name: 'the reader turns calm 4 s after narration begins, however often the runtime reports it',
    steps: [{ events: [{ State: 'Narrating' }] }, { advance: 3000 }, { events: [{ State: 'Narrating' }] }, { advance: 1500 }],
    expect: { calm: true },
  },
  {
    name: 'a text from the runtime is shown as text, never as markup',
    steps: [{ events: [{ Notice: '<img src="x" onerror="window.ran=1">Saved <b>notes</b>' }] }],
    expect: { toast: '<img src="x" onerror="window.ran=1">Saved <b>notes</b>' },
  },
  {
    name: 'a finished analysis opens the style chooser for the book',
    steps: [{ events: [{ ChooseMode: { book_id: 5, title: 'Cell Biology' } }] }],
    expect: {
      bookTitle: 'Cell Biology', bookMeta: 'Analysis complete · choose a study style to begin', status: 'Analysis complete',
      statusReady: true, chooser: true, reader: true,
    },
  },
  {
    name: 'an event of an unknown kind changes nothing',
    steps: [{ events: [{ Bogus: { page: 2 } }], unchanged: true }],
    log: 'Skipped a runtime event the page does not know: {"Bogus":{"page":2}}',
  },
  {
    name: 'events of no known shape change nothing and the poll goes on',
    steps: [{ events: [{ State: 'Narrating', Notice: 'two kinds' }, 42, null, [], 'Listening', { Notice: 'after them' }] }],
    expect: { toast: 'after them', statePill: 'IDLE' },
  },
];

// The reader's title line and whether the reader and the style chooser show.
function readerView() {
  const el = (id) => document.getElementById(id);
  return {
    bookTitle: el('bookTitle').textContent,
    bookMeta: el('bookMeta').textContent,
    reader: !el('visualOverlay').classList.contains('hidden'),
    chooser: !el('modeOverlay').classList.contains('hidden'),
  };
}

// The probe at the outermost layer. Handing events to showEvent itself, the test drops what the
// poll brings; queueing them, it drops the runtime's own State "Idle" that each tick appends.
function installProbe(via) {
  window.seenEvents = 0;
  window.handingOver = false;
  onRuntimeEvent('navigation', (event, next) => {
    if (via === 'page' ? !window.handingOver : event && event.State === 'Idle') return;
    next();
    window.seenEvents += 1;
  });
}

const deliveries = {
  page: {
    skip: false,
    async deliver(page, events) {
      await page.evaluate((list) => {
        window.handingOver = true;
        list.forEach((event) => showEvent(event));
        window.handingOver = false;
      }, events);
    },
  },
  runtime: {
    skip: waitsForRuntime,
    async deliver(page, events) {
      for (const event of events) await backend.control('queue_event', { event });
    },
  },
};

const matches = (value, wanted) => (wanted instanceof RegExp ? typeof value === 'string' && wanted.test(value) : false);

for (const [via, delivery] of Object.entries(deliveries)) {
  for (const c of cases) {
    test(`${c.name} (through ${via === 'page' ? 'showEvent' : 'the runtime'})`, { skip: delivery.skip }, async () => {
      const { page, close } = await openApp(backend);
      try {
        await page.evaluate(installProbe, via);
        // Lets the start's own toast run out first.
        await page.clock.fastForward(4000);
        let seen = 0;
        let before = null;
        for (const step of c.steps) {
          if (step.advance) {
            await page.clock.fastForward(step.advance);
            continue;
          }
          if (step.unchanged) before = { ...(await page.evaluate(observe)), ...(await page.evaluate(readerView)) };
          // Events of no known shape never reach the probe; they are followed by one that does.
          const known = step.events.filter((e) => e !== null && typeof e === 'object' && !Array.isArray(e) &&
            Object.keys(e).length === 1 && !('Bogus' in e));
          await delivery.deliver(page, step.events);
          seen += known.length;
          if (step.unchanged) await delivery.deliver(page, [{ Notice: '' }]);
          await page.waitForFunction((n) => window.seenEvents >= n, seen + (step.unchanged ? 1 : 0));
          if (step.unchanged) seen += 1;
        }
        const after = { ...(await page.evaluate(observe)), ...(await page.evaluate(readerView)) };
        if (before) {
          // The closing empty notice only touched the toast.
          assert.deepEqual({ ...after, toast: null }, { ...before, toast: null });
        }
        for (const [key, wanted] of Object.entries(c.expect || {})) {
          if (wanted instanceof RegExp) assert.ok(matches(after[key], wanted), `${key}: ${JSON.stringify(after[key])}`);
          else assert.deepEqual(after[key], wanted, key);
        }
        if (c.log) await waitForDebugLine(backend, c.log);
        assert.equal(await page.evaluate(() => window.ran), undefined);
      } finally {
        await close();
      }
    });
  }
}

test('the chain passes each event inwards through the layers in their order, whatever the order of registration', async () => {
  const { page, close } = await openApp(backend);
  try {
    const order = await page.evaluate(() => {
      const order = [];
      for (const layer of ['quiz', 'navigation', 'state-words', 'interview', 'diagrams', 'chapter-checks']) {
        onRuntimeEvent(layer, (event, next) => {
          order.push(`${layer} in`);
          next();
          order.push(`${layer} out:${document.getElementById('toast').textContent}`);
        });
      }
      showEvent({ Notice: 'Saved.' });
      return order;
    });
    assert.deepEqual(order, [
      'navigation in', 'diagrams in', 'interview in', 'chapter-checks in', 'state-words in', 'quiz in',
      'quiz out:Saved.', 'state-words out:Saved.', 'chapter-checks out:Saved.', 'interview out:Saved.',
      'diagrams out:Saved.', 'navigation out:Saved.',
    ]);
  } finally {
    await close();
  }
});

test('a handler that consumes an event keeps it from the inner layers; one that throws is logged and skipped', async () => {
  const { page, close } = await openApp(backend);
  try {
    const result = await page.evaluate(() => {
      const quizSaw = [];
      onRuntimeEvent('chapter-checks', (event, next) => {
        if (event && 'KnowledgeCheck' in event) return;
        next();
      });
      // Only the two events shown here: the running runtime's own (its State on every tick) pass.
      onRuntimeEvent('diagrams', (event, next) => {
        if (event && ('KnowledgeCheck' in event || 'Notice' in event)) throw new Error('drawing failed');
        next();
      });
      onRuntimeEvent('quiz', (event, next) => {
        quizSaw.push(Object.keys(event)[0]);
        next();
      });
      showEvent({ KnowledgeCheck: { book: 3, start_page: 4, end_page: 9, next_page: 10 } });
      showEvent({ Notice: 'Still here.' });
      return { quizSaw, toast: document.getElementById('toast').textContent };
    });
    assert.deepEqual(result, { quizSaw: ['Notice'], toast: 'Still here.' });
    const failures = () => debugLines(backend).filter((line) => line.startsWith('The diagrams handler failed on a runtime event: Error: drawing failed'));
    await waitUntil(() => failures().length === 2, 'both failures in the log');
  } finally {
    await close();
  }
});

test('the preparation badge names the page, flashes its detail for 3 s on a new phase, and hides when preparation ends', async () => {
  const { page, close } = await openApp(backend);
  try {
    const badge = () => page.evaluate(() => {
      const el = document.getElementById('activityProgress');
      return { shown: !el.classList.contains('hidden'), page: el.dataset.page, label: el.getAttribute('aria-label'),
        detail: el.classList.contains('show-detail') };
    });
    await page.evaluate(() => {
      showEvent({ PageSentenceStarted: { book: 3, page: 4, sentence_index: 1, text: 'Water moves by osmosis.' } });
      activeBookPageCount = 120;
      showEvent({ Progress: { phase: 'Preparing page 5', active: true } });
    });
    assert.deepEqual(await badge(), { shown: true, page: '4',
      label: 'Current page 4 of 120. Preparing page 5 Preparation percentage is not available.', detail: true });
    await page.clock.fastForward(3000);
    assert.equal((await badge()).detail, false);
    await page.evaluate(() => showEvent({ Progress: { phase: 'Preparing page 5', active: true } }));
    assert.equal((await badge()).detail, false, 'the same phase again flashes nothing');
    await page.evaluate(() => showEvent({ Progress: { phase: 'Preparing the next page while you listen', active: true } }));
    assert.equal((await badge()).detail, true);
    await page.evaluate(() => {
      showEvent({ Progress: { phase: '', active: false } });
      showEvent({ Progress: { phase: 'Background preparation complete', active: false } });
    });
    assert.deepEqual(pick(await badge(), ['shown', 'detail']), { shown: false, detail: false });
  } finally {
    await close();
  }
});

test('the toast shows one message for 3.8 s after the latest', async () => {
  const { page, close } = await openApp(backend);
  try {
    const shown = () => page.evaluate(() => {
      const el = document.getElementById('toast');
      return el.classList.contains('show') ? el.textContent : null;
    });
    await page.evaluate(() => toast('First.'));
    await page.clock.fastForward(3000);
    await page.evaluate(() => toast('Second.'));
    await page.clock.fastForward(3000);
    assert.equal(await shown(), 'Second.');
    await page.clock.fastForward(1000);
    assert.equal(await shown(), null);
  } finally {
    await close();
  }
});

test('a narrated sentence leaves a concept-map snapshot titled by the key idea it shares most words with', async () => {
  const { page, close } = await openApp(backend);
  try {
    const history = await page.evaluate(() => {
      recentBooksCache = [{ id: 4, overview: 'A book about plants.\nKey ideas\n- Cells divide by mitosis\n- Photosynthesis stores light energy' }];
      currentSections = [{ kind: 'chapter', title: 'Energy in plants', start_page: 10, end_page: 20 }];
      showEvent({ PageSentenceStarted: { book: 4, page: 12, sentence_index: 3, text: 'Plants store light energy through photosynthesis.' } });
      showEvent({ PageSentenceStarted: { book: 4, page: 12, sentence_index: 4, text: 'Leaves are broad and flat.' } });
      showEvent({ PageSentenceStarted: { book: 4, page: 30, sentence_index: 0, text: 'The end of the book.' } });
      showEvent({ PageSentenceStarted: { book: 4, page: 12, sentence_index: 3, text: 'Plants store light energy through photosynthesis.' } });
      return readVisualChartHistory(4).map(({ id, page, title, terms }) => ({ id, page, title, terms }));
    });
    assert.deepEqual(history, [
      { id: '12:4', page: 12, title: 'Chapter: Energy in plants', terms: ['leave', 'broad', 'flat'] },
      { id: '30:0', page: 30, title: 'The end of the book.', terms: ['end', 'book'] },
      { id: '12:3', page: 12, title: 'Photosynthesis stores light energy', terms: ['photosynthesis', 'store', 'light', 'energy'] },
    ]);
    const capped = await page.evaluate(() => {
      localStorage.setItem('quillstead.visual-charts.5', '{"not":"a list"}');
      const unreadable = readVisualChartHistory(5);
      for (let i = 0; i < 105; ++i) saveVisualChart(5, i + 1, 0, `Idea item${i}`, ['idea']);
      const kept = readVisualChartHistory(5);
      return { unreadable, length: kept.length, first: kept[0].title, last: kept[kept.length - 1].title };
    });
    assert.deepEqual(capped, { unreadable: [], length: 100, first: 'Idea item5', last: 'Idea item104' });
  } finally {
    await close();
  }
});
