// The runtime event dispatcher of the front end: its chain of handlers and the base reactions to
// each kind of event. The table of reactions runs twice: handed to the page's `showEvent` as the
// poll hands each event, and queued in the running study runtime's outbox (test:queue_event) so
// that the poll brings it. A probe at the outermost layer of the chain notes each event once the
// chain is done with it; in the runtime's run it also drops the runtime's own report of its idle
// state, which every tick appends.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBackend } from './support/harness.mjs';
import { openApp, observe, debugLines, waitsForRuntime, waitUntil, waitForDebugLine } from './support/app.mjs';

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

// The probe at the outermost layer; `dropIdle` drops the runtime's own State "Idle".
function installProbe(dropIdle) {
  window.seenEvents = 0;
  onRuntimeEvent('navigation', (event, next) => {
    if (dropIdle && event && event.State === 'Idle') return;
    next();
    window.seenEvents += 1;
  });
}

const deliveries = {
  page: {
    skip: false,
    async deliver(page, events) {
      await page.evaluate((list) => list.forEach((event) => showEvent(event)), events);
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
        await page.evaluate(installProbe, via === 'runtime');
        // Lets the start's own toast run out first.
        await page.clock.fastForward(4000);
        let seen = 0;
        let before = null;
        for (const step of c.steps) {
          if (step.advance) {
            await page.clock.fastForward(step.advance);
            continue;
          }
          if (step.unchanged) before = await page.evaluate(observe);
          // Events of no known shape never reach the probe; they are followed by one that does.
          const known = step.events.filter((e) => e !== null && typeof e === 'object' && !Array.isArray(e) &&
            Object.keys(e).length === 1 && !('Bogus' in e));
          await delivery.deliver(page, step.events);
          seen += known.length;
          if (step.unchanged) await delivery.deliver(page, [{ Notice: '' }]);
          await page.waitForFunction((n) => window.seenEvents >= n, seen + (step.unchanged ? 1 : 0));
          if (step.unchanged) seen += 1;
        }
        const after = await page.evaluate(observe);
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
      onRuntimeEvent('diagrams', () => {
        throw new Error('drawing failed');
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
