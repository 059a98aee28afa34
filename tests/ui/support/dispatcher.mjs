// The table of the dispatcher's base reactions, run against one page per test file: how each case's
// events reach the page, the page brought back to rest between cases, and one case run and checked.
import assert from 'node:assert/strict';
import { isDeepStrictEqual } from 'node:util';
import { openApp, observe, settled, waitUntil, debugLines } from './app.mjs';
import { sharedPage } from './shared-page.mjs';

const paused = { State: 'Paused(Narration)' };
const sentence = (page, index, text) => ({ PageSentenceStarted: { book: 3, page, sentence_index: index, text } });

// Each case: steps of events (or a clock advance), then what the page shows after the last step, or
// `unchanged`: the last step's events change nothing the page shows.
export const cases = [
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

// What the reactions keep out of sight: the state they read, and the texts of hidden parts that a
// later reaction may show without writing them again (the toast writes its text as it shows; the
// start's own differs when the runtime was already running).
function hiddenState() {
  const el = (id) => document.getElementById(id);
  return {
    currentState, pagePreparing, backgroundPrefetch, lastActivityPhase, studyPending, activeStudyBook, currentBook, activePage,
    activeSentence, activeSentenceIndex, visualQuestionText, visualAnswerText, styleRequestBook, analysisStartedAt,
    activity: [el('activityText').textContent, el('activityProgress').getAttribute('aria-label'), el('activityProgress').className],
    answer: [el('spokenAnswer').className, el('answerCategory').textContent, el('answerLog').textContent],
    ran: window.ran ?? null,
  };
}

const view = async (page) => ({ ...(await page.evaluate(observe)), ...(await page.evaluate(readerView)) });
const record = async (page) => ({ ...(await view(page)), hidden: await page.evaluate(hiddenState) });

// The probe at the outermost layer. Handing events to showEvent itself, the test drops what the
// poll brings; queueing them, it drops the runtime's own State "Idle" that each tick appends. What
// the test sends to bring the page back to rest passes uncounted.
function installProbe(via) {
  window.seenEvents = 0;
  window.handingOver = false;
  window.resetting = false;
  onRuntimeEvent('navigation', (event, next) => {
    if (window.resetting) return next();
    if (via === 'page' ? !window.handingOver : event && event.State === 'Idle') return;
    next();
    window.seenEvents += 1;
  });
}

// The events that put the page back at rest: the runtime's state at rest and the end of both kinds
// of preparation.
function showRest() {
  window.resetting = true;
  try {
    for (const event of [{ State: 'Idle' }, { Progress: { phase: '', active: false } },
      { Progress: { phase: 'Background preparation complete', active: false } }]) showEvent(event);
  } finally {
    window.resetting = false;
  }
}

// The tick in flight, if any, has been answered and its events handled.
const tickAnswered = (page) => page.waitForFunction(() => !pollInFlight);

// Reloads the page with empty storage, as a new page would start, and waits for the start's end.
// The page's clock stays where it was paused.
async function reloadPage(page) {
  await page.evaluate(() => {
    localStorage.clear();
    sessionStorage.clear();
  });
  await page.reload();
  await settled(page);
}

// How the events reach the page: handed to showEvent, or queued in the runtime's outbox and brought
// by the poll. The clock is paused, so the poll runs only as the test steps it: one step of its
// 50 ms, once no tick is in flight, gives one tick, which answers all that was queued.
const deliveries = {
  page: async (backend, page, events) => {
    await page.evaluate((list) => {
      window.handingOver = true;
      list.forEach((event) => showEvent(event));
      window.handingOver = false;
    }, events);
  },
  runtime: async (backend, page, events) => {
    for (const event of events) await backend.control('queue_event', { event });
    await tickAnswered(page);
    await page.clock.runFor(50);
  },
};

// The one page of a file. Each case of the table gets it at rest as the first page was after its
// start (`atRest`): the rest events and the page's timers run out bring it back where they can;
// where the page still differs (a text no event writes back, a reader opened), it is reloaded.
// Either way it must then match the first page, in what it shows and in the state its reactions
// read. A test of its own gets it reloaded (`reloaded`), without the probe.
export function tablePage(backendOf, via) {
  let rest = null;
  let used = false;
  let probed = false;
  const settle = async (page) => {
    await page.evaluate(installProbe, via);
    probed = true;
    // Lets the start's own toast run out first.
    await page.clock.fastForward(4000);
    await tickAnswered(page);
  };
  const opened = sharedPage(() => openApp(backendOf()));
  const atRest = async () => {
    const { page } = await opened();
    if (!rest) {
      if (used) await reloadPage(page);
      await settle(page);
      rest = await record(page);
    } else if (used) {
      if (probed) {
        await page.evaluate(showRest);
        await page.clock.fastForward(4000);
        // The step's tick also brings whatever a failed case left queued.
        await tickAnswered(page);
      }
      if (!probed || !isDeepStrictEqual(await record(page), rest)) {
        await reloadPage(page);
        await settle(page);
        assert.deepEqual(await record(page), rest, 'the reloaded page is at rest as the first was');
      }
    }
    used = true;
    await page.evaluate(() => {
      window.seenEvents = 0;
    });
    return page;
  };
  const reloaded = async () => {
    const { page } = await opened();
    if (used) await reloadPage(page);
    used = true;
    probed = false;
    return page;
  };
  return { atRest, reloaded };
}

const matches = (value, wanted) => (wanted instanceof RegExp ? typeof value === 'string' && wanted.test(value) : false);

// Runs case `c` on `page`, its events delivered `via` the page or the runtime of `backend`.
export async function runCase(backend, page, c, via) {
  const deliver = (events) => deliveries[via](backend, page, events);
  const logged = c.log ? debugLines(backend).filter((line) => line === c.log).length : 0;
  let seen = 0;
  let before = null;
  for (const step of c.steps) {
    if (step.advance) {
      await page.clock.fastForward(step.advance);
      continue;
    }
    if (step.unchanged) before = await view(page);
    // Events of no known shape never reach the probe; they are followed by one that does.
    const known = step.events.filter((e) => e !== null && typeof e === 'object' && !Array.isArray(e) &&
      Object.keys(e).length === 1 && !('Bogus' in e));
    seen += known.length;
    if (step.unchanged) seen += 1;
    await deliver(step.unchanged ? [...step.events, { Notice: '' }] : step.events);
    await page.waitForFunction((n) => window.seenEvents >= n, seen);
  }
  const after = await view(page);
  if (before) {
    // The closing empty notice only touched the toast.
    assert.deepEqual({ ...after, toast: null }, { ...before, toast: null });
  }
  for (const [key, wanted] of Object.entries(c.expect || {})) {
    if (wanted instanceof RegExp) assert.ok(matches(after[key], wanted), `${key}: ${JSON.stringify(after[key])}`);
    else assert.deepEqual(after[key], wanted, key);
  }
  // Counted, since the back end's log holds the lines of every case before.
  if (c.log) await waitUntil(() => debugLines(backend).filter((line) => line === c.log).length > logged, `the debug line "${c.log}"`);
  assert.equal(await page.evaluate(() => window.ran), undefined);
}
