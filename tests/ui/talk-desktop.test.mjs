// The hold key in the program's own window under Xvfb (WebKitGTK), where the study runtime watches
// the X keyboard as the program does: while the key may be used, its hook holds the key back from
// the window, so a question, a quiz answer and an exercise answer by the key reach the runtime and
// the page sees no key and calls nothing; while it may not, the key reaches the page and keeps its
// ordinary meaning, and the window keeps its focus. Keys go through the X server (xdotool), as a keyboard's do; the window's page
// reports through the debug log.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { promisify } from 'node:util';
import path from 'node:path';
import { startBackend, noDisplayReason } from './support/harness.mjs';
import { debugLines, waitUntil, waitForDebugLine } from './support/app.mjs';
import { voiceEnv } from './support/e2e.mjs';
import { writePdf } from './support/pdf.mjs';
import { quizAt, quizQuestions } from './support/quiz.mjs';
import { asIfStudying, callCount, callsSince, scriptThreePageBook, threePages, writeThreePageBook } from './support/study.mjs';
import { inWindow, windowId as findWindow, windowShows, xdotool, windowStarted } from './support/window.mjs';

const noDisplay = await noDisplayReason();
const run = promisify(execFile);

let backend;
let windowId;

before(async () => {
  if (noDisplay) return;
  // Sentences with a spoken length, so that a question asked during narration finds it still going.
  backend = await startBackend({ blankWindow: false, env: voiceEnv });
  await waitForDebugLine(backend, 'app.js loaded');
  // The window's own start has come to rest before the test sets state over it.
  await windowStarted(backend);
  windowId = await findWindow(backend);
  await windowShows(backend, 'runtimeReady && pollingTimer !== null', true, { what: 'the runtime the window starts', ms: 60000 });
  await xdotool(backend, 'windowfocus', '--sync', windowId);
  // Every key the page's handlers leave to the rest of the page, and every time the page loses or
  // regains the focus.
  await inWindow(backend, `(window.keysSeen = [], ['keydown', 'keyup'].forEach((type) =>
    window.addEventListener(type, (e) => keysSeen.push(type + ' ' + e.key), true)),
    window.focusSeen = [], ['blur', 'focus'].forEach((type) => window.addEventListener(type, () => focusSeen.push(type))), true)`);
});

after(async () => {
  await backend?.stop();
});

const talkCommands = ['hold_down', 'hold_up', 'platform_hotkey_event', 'quiz_hold'];
const talkCalls = async (from) => (await callsSince(backend, from)).filter((c) => talkCommands.includes(c.name)).map((c) => c.name);
const keysSeen = () => inWindow(backend, 'keysSeen.splice(0)');
const focusSeen = () => inWindow(backend, 'focusSeen.splice(0)');

// Holds Alt through the X server until `held` (a script) answers true in the window, then lets go.
async function holdAlt(held, what) {
  await xdotool(backend, 'keydown', 'alt');
  try {
    await windowShows(backend, held, true, { what, ms: 30000 });
  } finally {
    await xdotool(backend, 'keyup', 'alt');
  }
}

// What the X server tells the program's window of its focus, as xev prints it: a keyboard grab takes
// the focus from the window in front for as long as the grabbing program takes to pass the key on,
// which the window's toolkit takes for losing the focus. (The window's keys go to GTK's XInput2
// selection alone, so xev sees none.) A property of the test's own, set on the window under a new
// name each time, marks the point up to which xev has printed.
async function watchWindow() {
  const env = { ...process.env, DISPLAY: backend.display };
  const watcher = spawn('xev', ['-id', windowId, '-event', 'focus', '-event', 'property'], { env });
  let printed = '';
  let marks = 0;
  watcher.stdout.on('data', (chunk) => { printed += chunk; });
  const setMark = async () => {
    marks += 1;
    const name = `BRINDLEMOOR_TEST_MARK_${marks}`;
    await run('xprop', ['-id', windowId, '-f', name, '8s', '-set', name, 'mark'], { env });
    return `(${name})`;
  };
  // Everything the window had before the mark, once xev has printed it.
  const upToMark = async () => {
    const mark = await setMark();
    await waitUntil(() => printed.includes(mark), `xev printing ${mark}`);
    return printed.indexOf(mark);
  };
  try {
    // The marks set before xev watched the window never come; the first that comes starts the watch.
    const tried = [];
    let start = -1;
    await waitUntil(async () => {
      tried.push(await setMark());
      start = Math.min(...tried.map((mark) => printed.indexOf(mark)).filter((at) => at >= 0));
      return Number.isFinite(start);
    }, 'xev watching the window');
    return {
      // The focus changes the window has had since the watch began, up to a fresh mark.
      focusChanges: async () => (printed.slice(start, await upToMark()).match(/Focus(In|Out) event[^]*?mode \w+/g) ?? [])
        .map((e) => e.replace(/ event[^]*mode /, ' ')),
      stop: () => watcher.kill(),
    };
  } catch (err) {
    watcher.kill();
    throw err;
  }
}

test('in the window, while no question may be asked, Alt reaches the page, starts no hold and takes no focus away', { skip: noDisplay }, async () => {
  const watcher = await watchWindow();
  try {
    const from = await callCount(backend);
    await keysSeen();
    await focusSeen();
    await xdotool(backend, 'keydown', 'alt');
    await xdotool(backend, 'keyup', 'alt');
    await waitUntil(async () => (await inWindow(backend, 'keysSeen.length')) === 2, 'Alt in the page');
    assert.deepEqual(await keysSeen(), ['keydown Alt', 'keyup Alt']);
    // A grab would have sent its focus changes before the window had the key.
    assert.deepEqual(await watcher.focusChanges(), []);
    assert.deepEqual(await focusSeen(), []);
    // The page leaves the press alone and reports the release to the hook, which has no hold to end.
    await waitUntil(async () => (await talkCalls(from)).length > 0, 'the release reported');
    assert.deepEqual((await callsSince(backend, from)).filter((c) => talkCommands.includes(c.name)).map((c) => [c.name, c.args]),
      [['platform_hotkey_event', { pressed: false }]]);
    assert.equal(await inWindow(backend, 'currentState'), 'Idle');
  } finally {
    watcher.stop();
  }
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

test('in the window, choosing the hold key as the pause key while a question may be asked gives its warning', { skip: noDisplay }, async () => {
  // F9 holds to ask (as the settings' own change of key would set it), and the study is where the
  // hook holds it back.
  await inWindow(backend, `(async () => {
    await invoke('rebind_hotkey', { firstVk: 0x78, secondVk: 0 });
    showHotkeys([0x78]);
    document.getElementById('visualOverlay').classList.add('hidden');
    document.getElementById('settingsView').classList.remove('hidden');
    return true;
  })()`);
  try {
    await windowShows(backend, 'canAskQuestion()', true, { what: 'a moment to ask', ms: 60000 });
    const from = await callCount(backend);
    await inWindow(backend, "(document.getElementById('pauseKeyButton').click(), document.getElementById('pauseKeyButton').classList.contains('capturing'))");
    // What the click asked of the back end was asked before the window answered the test; the key
    // comes once all of it has been answered.
    await waitUntil(async () => (await callsSince(backend, from)).every((c) => c.answered), 'the capture begun at the back end');
    await xdotool(backend, 'key', 'F9');
    await windowShows(backend, "document.getElementById('hotkeyWarn').textContent", 'That’s already your hold-to-ask shortcut (F9).',
      { what: 'the warning' });
    assert.deepEqual(await inWindow(backend, `[document.getElementById('pauseKeyButton').textContent,
      document.getElementById('hotkeyWarn').classList.contains('hidden')]`), ['Space Change keys', false]);
    await waitUntil(async () => (await callsSince(backend, from)).some((c) => c.name === 'set_hotkey_capture' && c.args.capture === false),
      'the capture ended at the back end');
    // No hold began: neither the hook nor the page took the key for a question.
    const holds = (await callsSince(backend, from)).filter((c) => ['hold_down', 'quiz_hold'].includes(c.name)
      || (c.name === 'platform_hotkey_event' && c.args.pressed === true));
    assert.deepEqual(holds, []);
  } finally {
    await inWindow(backend, `(async () => {
      await invoke('rebind_hotkey', { firstVk: 18, secondVk: 0 });
      showHotkeys([18]);
      document.getElementById('settingsView').classList.add('hidden');
      return true;
    })()`);
  }
});

// A window of another program, in front of the program's own: what xev prints of it, the keys it
// receives and the focus changes a keyboard grab gives it, read up to a fresh mark as the program's
// window is read above.
async function otherWindow() {
  const env = { ...process.env, DISPLAY: backend.display };
  const name = `brindlemoor-test-other-${process.pid}`;
  const watcher = spawn('xev', ['-name', name, '-event', 'keyboard', '-event', 'focus', '-event', 'property'], { env });
  let printed = '';
  watcher.stdout.on('data', (chunk) => { printed += chunk; });
  try {
    let id = null;
    await waitUntil(async () => {
      try {
        id = (await xdotool(backend, 'search', '--onlyvisible', '--name', `^${name}$`)).split('\n')[0];
      } catch (err) {
        id = null; // xdotool answers 1 while nothing matches
      }
      return Boolean(id);
    }, 'the other window');
    let marks = 0;
    const upToMark = async () => {
      marks += 1;
      const mark = `BRINDLEMOOR_TEST_MARK_${marks}`;
      await run('xprop', ['-id', id, '-f', mark, '8s', '-set', mark, 'mark'], { env });
      await waitUntil(() => printed.includes(`(${mark})`), `xev printing ${mark}`);
      return printed.indexOf(`(${mark})`);
    };
    let from = await upToMark();
    const received = async () => {
      const to = await upToMark();
      const text = printed.slice(from, to);
      from = to;
      return [...text.matchAll(/(KeyPress|KeyRelease) event[^]*?keysym 0x[0-9a-f]+, (\w+)\)|(FocusIn|FocusOut) event[^]*?mode (\w+)/g)]
        .map((m) => (m[1] ? `${m[1]} ${m[2]}` : `${m[3]} ${m[4]}`));
    };
    return {
      // Gives it the focus; what it received so far is left behind.
      focus: async () => {
        await xdotool(backend, 'windowfocus', '--sync', id);
        await received();
      },
      received,
      // Holds Alt until `held` answers true, then lets go and waits for `ended` to answer true;
      // answers what the window received meanwhile.
      holdAlt: async (held, ended) => {
        await xdotool(backend, 'keydown', 'alt');
        try {
          await waitUntil(held, 'the hold under way');
        } catch (err) {
          await xdotool(backend, 'keyup', 'alt');
          err.message += `; the window received ${JSON.stringify(await received())}`;
          throw err;
        }
        await xdotool(backend, 'keyup', 'alt');
        await waitUntil(ended, 'the hold ended');
        return received();
      },
      seen: () => printed.slice(from),
      stop: () => watcher.kill(),
    };
  } catch (err) {
    watcher.kill();
    throw err;
  }
}

// Whether a runtime_tick called after the call numbered `after` has been answered, `count` times.
const ticksAnswered = async (after, count = 1) => {
  const calls = await backend.control('calls', { arguments: true });
  return calls.filter((c) => c.name === 'runtime_tick' && c.called > after && c.answered > 0).length >= count;
};
const moment = async () => Math.max(0, ...(await backend.control('calls', { arguments: true })).flatMap((c) => [c.called, c.answered]));

// Alt held in the window in front until the runtime has polled the key twice with it down (enough
// to start a turn): that window gets it whole, and the runtime polls twice after the release.
async function altPassesOn(other) {
  let pressed = 0;
  const got = await other.holdAlt(async () => {
    if (!pressed && other.seen().includes('KeyPress event')) pressed = await moment();
    return pressed > 0 && ticksAnswered(pressed, 2);
  }, () => other.seen().includes('KeyRelease event'));
  assert.deepEqual(got, passedOn);
  const released = await moment();
  await waitUntil(() => ticksAnswered(released, 2), 'the runtime polled after the release');
}

// The state of each tick the page reacts to, from now on.
const recordStates = () => inWindow(backend, `(window.statesSeen = [], onRuntimeEvent('navigation', (event, next) => {
  if (runtimeEventKind(event) === 'State') statesSeen.push(String(event.State));
  next();
}), true)`);

const grabbed = ['FocusOut NotifyGrab', 'FocusIn NotifyUngrab'];
const passedOn = ['KeyPress Alt_L', 'KeyRelease Alt_L'];

test('in the window, closed to the tray, Alt reaches the window in front whole and starts no listening; shown again, the key is held back again', { skip: noDisplay }, async () => {
  await windowShows(backend, 'canAskQuestion()', true, { what: 'a moment to ask', ms: 60000 });
  const other = await otherWindow();
  try {
    await backend.control('hear', { text: 'What does osmosis move?' });
    const asked = backend.chat.requests.length;
    await backend.control('emit', { event: 'study:window-closing' });
    await waitUntil(async () => {
      try {
        await xdotool(backend, 'search', '--onlyvisible', '--name', '^Brindlemoor$');
        return false;
      } catch (err) {
        return true;
      }
    }, 'the window hidden');
    // Paused by the close, or left at rest by narration's end.
    let state = null;
    await waitUntil(async () => ['Paused(Narration)', 'Idle'].includes(state = await inWindow(backend, 'currentState')), 'the session at rest');
    await recordStates();
    await other.focus();
    await altPassesOn(other);
    assert.deepEqual([...new Set(await inWindow(backend, 'statesSeen'))], [state]);
    assert.deepEqual(backend.chat.requests.slice(asked).filter((r) => JSON.stringify(r).includes('What does osmosis move?')), []);

    // The tray's Open: the key is held back from the window in front again.
    await backend.control('hear', { text: '' });
    await backend.control('open');
    await findWindow(backend);
    await other.focus();
    assert.deepEqual(await other.holdAlt(async () => other.seen().includes('FocusOut'), () => other.seen().includes('FocusIn')), grabbed);
    await windowShows(backend, 'currentState', state, { what: 'the tap ended' });
  } finally {
    other.stop();
    await backend.control('hear', { text: '' });
  }
});

// What minimising does at the X level: the window is unmapped, the toolkit still takes it as shown.
const unmapped = () => inWindow(backend, "document.visibilityState === 'hidden'");

test('in the window, unmapped by another client, a hold under way ends unheard, Alt reaches the window in front whole and starts no listening; mapped again, the key is held back again', { skip: noDisplay }, async () => {
  await windowShows(backend, 'canAskQuestion()', true, { what: 'a moment to ask', ms: 60000 });
  const other = await otherWindow();
  try {
    await backend.control('hear', { text: 'What does osmosis move?' });
    const asked = backend.chat.requests.length;
    const question = () => backend.chat.requests.slice(asked).filter((r) => JSON.stringify(r).includes('What does osmosis move?'));
    await recordStates();

    // Listening when the window goes: the hold ends there, and its release asks nothing.
    await xdotool(backend, 'keydown', 'alt');
    try {
      await windowShows(backend, 'currentState', 'Listening', { what: 'the runtime listening' });
      await xdotool(backend, 'windowunmap', '--sync', windowId);
      await waitUntil(unmapped, 'the page told it is hidden');
      await windowShows(backend, 'currentState', 'Paused(Narration)', { what: 'the hold ended by the unmap' });
    } finally {
      await xdotool(backend, 'keyup', 'alt');
    }
    const released = await moment();
    await waitUntil(() => ticksAnswered(released, 2), 'the runtime polled after the release');
    assert.deepEqual(await inWindow(backend, 'statesSeen.filter((s) => s.startsWith("Answering"))'), []);
    assert.equal(await inWindow(backend, 'currentState'), 'Paused(Narration)');

    // Pressed while it is unmapped: the key is the window in front's.
    await inWindow(backend, '(statesSeen.length = 0, true)');
    await other.focus();
    await altPassesOn(other);
    assert.deepEqual([...new Set(await inWindow(backend, 'statesSeen'))], ['Paused(Narration)']);
    assert.deepEqual(question(), []);

    // Mapped again: the key is held back from the window in front again.
    await backend.control('hear', { text: '' });
    await xdotool(backend, 'windowmap', '--sync', windowId);
    await waitUntil(async () => !(await unmapped()), 'the page told it is shown');
    await other.focus();
    assert.deepEqual(await other.holdAlt(async () => other.seen().includes('FocusOut'), () => other.seen().includes('FocusIn')), grabbed);
    await windowShows(backend, 'currentState', 'Paused(Narration)', { what: 'the tap ended' });
  } finally {
    other.stop();
    await xdotool(backend, 'windowmap', '--sync', windowId).catch(() => null);
    await backend.control('hear', { text: '' });
  }
});

// The WebKit page processes among the program's own children.
async function pageProcesses() {
  const { stdout } = await run('ps', ['-e', '-o', 'pid=,ppid=,comm=']);
  const rows = stdout.trim().split('\n').map((line) => line.trim().split(/\s+/)).map(([pid, ppid, comm]) => ({ pid: Number(pid), ppid: Number(ppid), comm }));
  const ours = new Set([backend.pid]);
  for (let grown = true; grown;) {
    grown = false;
    for (const row of rows) {
      if (!ours.has(row.pid) && ours.has(row.ppid)) {
        ours.add(row.pid);
        grown = true;
      }
    }
  }
  return rows.filter((row) => ours.has(row.pid) && row.comm.startsWith('WebKitWebProces')).map((row) => row.pid);
}

// Ends the window's page process as a crash would, and waits until the page is loaded again.
async function endThePage() {
  const [page] = await pageProcesses();
  assert.ok(page, 'a page process');
  const loads = () => debugLines(backend).filter((line) => line === 'app.js loaded').length;
  const loaded = loads();
  const ends = () => backend.stderr().split('The window\'s page stopped (it crashed); loading it again.').length;
  const ended = ends();
  const endedAt = (await backend.control('audio')).now_ms;
  process.kill(page, 'SIGKILL');
  await waitUntil(() => ends() > ended, 'the end of the page logged');
  // Every call of the old page came before its end was told.
  const from = await callCount(backend);
  // Scripts sent to the window before the new page has loaded are lost with the old one.
  await waitUntil(() => loads() > loaded, 'the page loaded again');
  return { from, endedAt };
}

// The first poll of the runtime answered since the call numbered `from`.
async function firstPoll(from) {
  let tick = null;
  await waitUntil(async () => {
    tick = (await callsSince(backend, from)).find((c) => c.name === 'runtime_tick' && c.answered > 0);
    return Boolean(tick);
  }, 'the new page polling');
  return tick;
}

test('in the window, when the page\'s process ends, the key is let go at once, the page is loaded again and polls the session on, and the key is held back again from its first poll', { skip: noDisplay }, async (t) => {
  await windowShows(backend, 'canAskQuestion()', true, { what: 'a moment to ask', ms: 60000 });
  const state = await inWindow(backend, 'currentState');
  const other = await otherWindow();
  try {
    // The new page waits at its start, polling nothing, until the test lets it go on.
    await backend.control('fail_reply', { command: 'start_runtime', error: 'Held back by the test.' });
    const held = await endThePage();
    await windowShows(backend, "!document.getElementById('launchRetry').classList.contains('hidden')", true, { what: 'the new page held at its start' });
    await other.focus();
    assert.deepEqual(await other.holdAlt(async () => other.seen().includes('KeyPress event'), () => other.seen().includes('KeyRelease event')), passedOn);
    assert.deepEqual((await callsSince(backend, held.from)).filter((c) => c.name === 'runtime_tick'), []);
    await inWindow(backend, "(document.getElementById('launchRetry').click(), true)");
    await firstPoll(held.from);
    await windowShows(backend, 'currentState', state, { what: 'the session the back end kept' });
    await other.focus();
    assert.deepEqual(await other.holdAlt(async () => other.seen().includes('FocusOut'), () => other.seen().includes('FocusIn')), grabbed);
    await windowShows(backend, 'currentState', state, { what: 'the tap ended' });

    // Left to itself, the new page starts and polls on its own.
    const ended = await endThePage();
    const tick = await firstPoll(ended.from);
    t.diagnostic(`from the end of the page to its next poll: ${Math.round(tick.called_ms - ended.endedAt)} ms`);
    await windowShows(backend, 'currentState', state, { what: 'the session the back end kept' });
  } finally {
    other.stop();
  }
});

test('in the window, a page loaded again while a detailed study narrates shows that study in the reader, in its style, and keeps the question held across the end', { skip: noDisplay }, async () => {
  scriptThreePageBook(backend.chat);
  const file = writePdf(path.join(backend.home, 'detailed.pdf'), threePages);
  const book = await inWindow(backend, `invoke('import_document', { path: ${JSON.stringify(file)} })`);
  await inWindow(backend, `(async () => {
    await loadRecent();
    currentBook = ${book};
    requestedLibraryMode = { bookId: ${book}, mode: 'detailed', pausedPrevious: false };
    startStudy(null, null);
    return true;
  })()`);
  await windowShows(backend, `currentState === 'Narrating' && activeStudyBook === ${book}`, true, { what: 'detailed narration', ms: 120000 });
  const question = 'Why does water cross the membrane?';
  await backend.control('hear', { text: question });
  try {
    // Held while the page ends, let go once the new page has loaded.
    await xdotool(backend, 'keydown', 'alt');
    try {
      await windowShows(backend, 'currentState', 'Listening', { what: 'the runtime listening' });
      await endThePage();
    } finally {
      await xdotool(backend, 'keyup', 'alt');
    }
    await windowShows(backend, `visualOpen && activeStudyBook === ${book}`, true, { what: 'the reader of the study under way' });
    assert.equal(await inWindow(backend, 'activeStudyMode'), 'detailed');
    await windowShows(backend, "document.getElementById('liveCategory').textContent", 'Detailed · understand why', { what: 'the style chip' });
    await windowShows(backend, "document.getElementById('bookMeta').textContent.endsWith(' · Detailed · understand why')", true, { what: 'the header naming the style' });
    await windowShows(backend, `(notesLoad(${book})?.transcript ?? []).some((line) => line.k === 'q' && line.text === ${JSON.stringify(question)})`, true,
      { what: 'the question in the notebook' });
  } finally {
    await backend.control('hear', { text: '' });
  }
});
