// Helpers for tests of the front end as the learner meets it: the page started on a back end, its
// start-up waited for, the command log read, and what the page shows read back in one record.
import { closeEach, openPage, startBackend } from './harness.mjs';

// Tests that need a running study runtime were skipped with this until it had a test configuration.
export const waitsForRuntime = false;
// Tests that took a book through the running runtime waited for its further parts; they have landed.
export const waitsForNarration = false;
export const waitsForAnswers = false;

// Opens the front end on `backend`, waits until the start-up chain has come to rest, and answers
// the browser parts. `init` runs in the page before its scripts (for example a configuration);
// `userAgent` is openPage's.
export async function openApp(backend, { init, userAgent } = {}) {
  const opened = await openPage(backend, { userAgent });
  try {
    if (init) await opened.context.addInitScript(init);
    await opened.page.goto(`${backend.baseURL}/`);
    await settled(opened.page);
  } catch (err) {
    await opened.close().catch(() => {});
    throw err;
  }
  return opened;
}

// The start-up has come to rest: the workspace is shown and the start has run to its end (the poll
// is its last step, after the library and history have loaded, which redraw the library), or the
// launch screen offers "Try again", or the welcome asks for a key.
export async function settled(page) {
  await page.waitForFunction(() => {
    const shown = (id) => !document.getElementById(id).classList.contains('hidden');
    return (shown('workspace') && pollingTimer !== null) || shown('launchRetry') || shown('welcome');
  }, null, { timeout: 60000 });
}

// The runtime has started for this page. The status line's "Ready" says it too, but only until the
// first tick reports the runtime's state, which an earlier test on the same back end may have left
// narrating or paused.
export const runtimeStarted = (page) => page.waitForFunction(() => runtimeReady);

// Program commands called since `from` (an index into the log), debug_log left out.
export async function commandsSince(backend, from = 0) {
  const calls = await backend.control('calls');
  return calls.slice(from).filter((name) => name !== 'debug_log');
}

// The commands from the start decision on (checkStartup's first has_saved_key): what the start-up
// gates ask before it (the voice setup's models_status, the update settings' app_channel, the
// sign-in's device and session calls) left out.
export const fromStartDecision = (calls) => calls.slice(Math.max(0, calls.indexOf('has_saved_key')));

// The front end's debug lines as the back end wrote them, in order.
export const debugLines = (backend) =>
  backend.stderr().split('\n').filter((line) => line.includes('[JS_LOG] ')).map((line) => line.slice(line.indexOf('[JS_LOG] ') + 9));

// Waits until `condition()` holds, checking every 50 ms. `ms` is only the verdict that it never came,
// so it leaves room for a machine busy with other tests.
export async function waitUntil(condition, what, ms = 60000) {
  for (const started = Date.now(); !(await condition());) {
    if (Date.now() - started > ms) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Waits until the back end has written the front end's debug line `line`.
export const waitForDebugLine = (backend, line) =>
  waitUntil(() => debugLines(backend).includes(line), `the debug line "${line}"`);

// What the page shows, as one record. Runs in the page.
export function observe() {
  const el = (id) => document.getElementById(id);
  const shown = (id) => Boolean(el(id)) && !el(id).classList.contains('hidden');
  const retry = el('studyRetry');
  return {
    screen: ['launchScreen', 'welcome', 'workspace'].filter(shown),
    launchHeading: el('launchHeading').textContent,
    launchMessage: el('launchMessage').textContent,
    retryShown: shown('launchRetry'),
    status: el('statusText').textContent,
    statusReady: el('statusDot').classList.contains('ready'),
    toast: el('toast').classList.contains('show') ? el('toast').textContent : null,
    pageNumber: el('pageNumber').textContent,
    sentenceLabel: el('sentenceLabel').textContent,
    transcript: el('transcript').textContent,
    statePill: el('statePill').textContent,
    readerState: el('visualOverlay').dataset.state,
    calm: el('visualOverlay').classList.contains('calm'),
    pause: !el('pauseButton').disabled,
    resume: !el('resumeButton').disabled,
    talk: !el('talkButton').disabled,
    playback: el('visualPlaybackButton').disabled ? null : el('visualPlaybackButton').textContent,
    badge: shown('activityProgress') ? el('activityText').textContent : null,
    studyRetry: retry && retry.classList.contains('show') ? retry.querySelector('.study-retry-text').textContent : null,
    answer: shown('spokenAnswer')
      ? { category: el('answerCategory').textContent, lines: [...el('answerLog').children].map((p) => p.textContent) }
      : null,
    question: typeof visualQuestionText === 'string' ? visualQuestionText : null,
  };
}

// Picks the named fields of a record.
export const pick = (record, keys) => Object.fromEntries(keys.map((key) => [key, record[key]]));

// Runs `body` with a back end whose study runtime runs (`env` adds to the program's environment)
// and the front end opened on it (`init` and `userAgent` as openApp's); both end afterwards.
export async function withLiveApp(body, { env, ...options } = {}) {
  const live = await startBackend({ env });
  let app;
  try {
    app = await openApp(live, options);
    await body({ live, ...app });
  } finally {
    await closeEach(() => app?.close(), () => live.stop());
  }
}
