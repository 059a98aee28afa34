// The hold key in the program's own window under Xvfb (WebKitGTK), where the study runtime watches
// the X keyboard as the program does: while the key may be used, its hook holds the key back from
// the window, so a question, a quiz answer and an exercise answer by the key reach the runtime and
// the page sees no key and calls nothing; while it may not, the key reaches the page and keeps its
// ordinary meaning. Keys go through the X server (xdotool), as a keyboard's do; the window's page
// reports through the debug log.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startBackend, noDisplayReason } from './support/harness.mjs';
import { waitUntil, waitForDebugLine } from './support/app.mjs';
import { voiceEnv } from './support/e2e.mjs';
import { writePdf } from './support/pdf.mjs';
import { quizAt, quizQuestions } from './support/quiz.mjs';
import { asIfStudying, callCount, callsSince, scriptThreePageBook, writeThreePageBook } from './support/study.mjs';
import { inWindow, windowId as findWindow, windowShows, xdotool, windowStarted } from './support/window.mjs';

const noDisplay = await noDisplayReason();

let backend;

before(async () => {
  if (noDisplay) return;
  // Sentences with a spoken length, so that a question asked during narration finds it still going.
  backend = await startBackend({ blankWindow: false, env: voiceEnv });
  await waitForDebugLine(backend, 'app.js loaded');
  // The window's own start has come to rest before the test sets state over it.
  await windowStarted(backend);
  const windowId = await findWindow(backend);
  await windowShows(backend, 'runtimeReady && pollingTimer !== null', true, { what: 'the runtime the window starts', ms: 60000 });
  await xdotool(backend, 'windowfocus', '--sync', windowId);
  // Every key the page's handlers leave to the rest of the page.
  await inWindow(backend, `(window.keysSeen = [], ['keydown', 'keyup'].forEach((type) =>
    window.addEventListener(type, (e) => keysSeen.push(type + ' ' + e.key), true)), true)`);
});

after(async () => {
  await backend?.stop();
});

const talkCommands = ['hold_down', 'hold_up', 'platform_hotkey_event', 'quiz_hold'];
const talkCalls = async (from) => (await callsSince(backend, from)).filter((c) => talkCommands.includes(c.name)).map((c) => c.name);
const keysSeen = () => inWindow(backend, 'keysSeen.splice(0)');

// Holds Alt through the X server until `held` (a script) answers true in the window, then lets go.
async function holdAlt(held, what) {
  await xdotool(backend, 'keydown', 'alt');
  try {
    await windowShows(backend, held, true, { what, ms: 30000 });
  } finally {
    await xdotool(backend, 'keyup', 'alt');
  }
}

test('in the window, while no question may be asked, Alt reaches the page and starts no hold', { skip: noDisplay }, async () => {
  const from = await callCount(backend);
  await keysSeen();
  await xdotool(backend, 'keydown', 'alt');
  await xdotool(backend, 'keyup', 'alt');
  await waitUntil(async () => (await inWindow(backend, 'keysSeen.length')) === 2, 'Alt in the page');
  assert.deepEqual(await keysSeen(), ['keydown Alt', 'keyup Alt']);
  // The page leaves the press alone and reports the release to the hook, which has no hold to end.
  await waitUntil(async () => (await talkCalls(from)).length > 0, 'the release reported');
  assert.deepEqual((await callsSince(backend, from)).filter((c) => talkCommands.includes(c.name)).map((c) => [c.name, c.args]),
    [['platform_hotkey_event', { pressed: false }]]);
  assert.equal(await inWindow(backend, 'currentState'), 'Idle');
});

test('in the window, an exercise answered by holding Alt: the runtime hears it and the page never sees the key', { skip: noDisplay }, async () => {
  const file = writePdf(path.join(backend.home, 'exercises.pdf'), [['Cells and their parts.', 'Exercises', '1. What is a cell?', '2. Name two organelles.']]);
  const book = await inWindow(backend, `invoke('import_document', { path: ${JSON.stringify(file)} })`);
  await inWindow(backend, `(async () => {
    (${asIfStudying.toString()})({ book: ${book}, pages: 1, state: 'Idle', title: 'Cells' });
    await pagesGoTo(1);
    await renderPageExercises();
    const row = document.querySelectorAll('#pageExercises .exercise-question')[1];
    row.open = true;
    row.querySelector('.exercise-by-voice').click();
    return true;
  })()`);
  await windowShows(backend, "!document.querySelectorAll('#pageExercises .exercise-question')[1].querySelector('.exercise-voice-start').classList.contains('hidden')",
    true, { what: 'the voice answer offered' });
  await inWindow(backend, "(document.querySelectorAll('#pageExercises .exercise-question')[1].querySelector('.exercise-voice-start').click(), true)");
  await windowShows(backend, 'exerciseVoiceCapture !== null', true, { what: 'the voice answer started' });
  const from = await callCount(backend);
  await backend.control('hear', { text: 'Mitochondria and ribosomes' });
  await keysSeen();
  await holdAlt("document.querySelectorAll('#pageExercises .exercise-question')[1].querySelector('.exercise-mic').textContent === 'Listening… release to finish'",
    'the exercise listening');
  await waitUntil(async () => (await callsSince(backend, from)).some((c) => c.name === 'answer_exercise'), 'the spoken answer checked', 60000);
  assert.deepEqual((await callsSince(backend, from)).filter((c) => c.name === 'answer_exercise').map((c) => c.args.learnerAnswer), ['Mitochondria and ribosomes']);
  assert.deepEqual(await keysSeen(), []);
  assert.deepEqual(await talkCalls(from), []);
  await inWindow(backend, "(async () => { exerciseVoiceCapture = null; await invoke('set_quiz_input', { active: false }); return true; })()");
});

test('in the window, a guided exercise answered by holding Alt: once heard, its hold button is idle and disabled through the check and the spoken feedback', { skip: noDisplay }, async () => {
  const guidedMic = "document.querySelector('#pageExercises .exercise-guided-mic')";
  const started = await callCount(backend);
  await inWindow(backend, `(async () => {
    await pagesGoTo(1);
    await renderPageExercises();
    document.querySelector('#pageExercises .exercise-guided-start').click();
    return true;
  })()`);
  await windowShows(backend, "guidedExercise?.phase === 'awaiting'", true, { what: 'the first question asked' });
  await waitUntil(async () => {
    const last = (await callsSince(backend, started)).filter((c) => c.name === 'set_quiz_input').pop();
    return last?.args.active === true && last.answered > 0;
  }, 'quiz input on');
  // Every look of the button from now on, a repeat left out.
  await inWindow(backend, `(() => {
    const button = ${guidedMic};
    window.micLooks = [];
    new MutationObserver(() => {
      const look = [button.textContent, button.disabled];
      const last = micLooks[micLooks.length - 1];
      if (!last || last[0] !== look[0] || last[1] !== look[1]) micLooks.push(look);
    }).observe(button, { attributes: true, childList: true, characterData: true, subtree: true });
    return true;
  })()`);
  try {
    await backend.control('hear', { text: 'The smallest unit of life' });
    await holdAlt(`${guidedMic}.textContent === 'Listening… release to finish'`, 'the guided exercise listening');
    await windowShows(backend, "guidedExercise?.index === 1 && guidedExercise.phase === 'awaiting'", true, { what: 'the second question asked' });
    assert.deepEqual(await inWindow(backend, 'micLooks'), [['Listening… release to finish', false], ['Hold to answer', true], ['Hold to answer', false]]);
    assert.deepEqual((await callsSince(backend, started)).filter((c) => c.name === 'answer_exercise').map((c) => c.args.learnerAnswer), ['The smallest unit of life']);
  } finally {
    // The tests after this one find no run and a transcriber that hears nothing.
    await backend.control('hear', { text: '' });
    await inWindow(backend, '(stopGuidedExercise(), true)');
  }
});

test('in the window, a quiz question answered by holding Alt: the runtime hears it and the page never sees the key', { skip: noDisplay }, async () => {
  const book = await inWindow(backend, 'currentBook');
  await inWindow(backend, `(async () => {
    await (${quizAt.toString()})({ book: ${book}, start: 1, end: 1, items: ${JSON.stringify(quizQuestions(2))} });
    await quizInput(true);
    return true;
  })()`);
  const from = await callCount(backend);
  await backend.control('hear', { text: 'option B' });
  await keysSeen();
  await holdAlt('questionQuiz.listening === true', 'the quiz listening');
  await windowShows(backend, 'questionQuiz.index', 1, { what: 'the spoken answer taken', ms: 60000 });
  assert.deepEqual(await inWindow(backend, 'questionQuiz.answers'), [1]);
  assert.deepEqual(await keysSeen(), []);
  assert.deepEqual(await talkCalls(from), []);
  await inWindow(backend, '(closeQuestionQuiz(), true)');
});

test('in the window, Alt held during narration is one turn, and the page never sees the key', { skip: noDisplay }, async () => {
  scriptThreePageBook(backend.chat);
  const file = writeThreePageBook(backend);
  const book = await inWindow(backend, `invoke('import_document', { path: ${JSON.stringify(file)} })`);
  // The start is watched by the state it reaches, not awaited in the window: on a busy machine the
  // book's analysis outlasts an answer's wait.
  await inWindow(backend, `(async () => {
    await loadRecent();
    currentBook = ${book};
    requestedLibraryMode = { bookId: ${book}, mode: 'plain', pausedPrevious: false };
    startStudy(null, null);
    return true;
  })()`);
  await windowShows(backend, 'currentState', 'Narrating', { what: 'narration', ms: 120000 });
  const asked = backend.chat.requests.length;
  const from = await callCount(backend);
  await backend.control('hear', { text: 'What does osmosis move?' });
  await keysSeen();
  await holdAlt("currentState === 'Listening'", 'the runtime listening');
  await windowShows(backend, 'currentState', 'Narrating', { what: 'narration after the answer', ms: 60000 });
  const questions = backend.chat.requests.slice(asked).filter((r) => JSON.stringify(r).includes('What does osmosis move?'));
  assert.equal(questions.length, 1, `questions asked; the calls since the hold: ${(await callsSince(backend, from)).map((c) => c.name).join(', ')}`);
  assert.deepEqual(await keysSeen(), []);
  assert.deepEqual(await talkCalls(from), []);
});
