// The main road's latencies and idle load, measured on the test build of the real program (not a
// test; `cmake --build build/test --target main_road_bench`, or run with node and the variables the
// target sets). The stand-in's fixed first-token delay and the stand-in voice's time are measured
// in the same run and taken off; what is left is the program's own time. The test build carries the
// sanitizers, which slow the program's own threads several times over: a build folder configured
// without them (`-DCMAKE_BUILD_TYPE=RelWithDebInfo`, the target built there) gives its cost as shipped.
//
// The program's clock and this one are tied by a round trip to "test:audio" (its midpoint), which the
// null output's level log and "test:key" answer on. A clip "queued" is seen as the first 10 ms
// buffer of the null output that plays it, so each figure includes up to one buffer (10 ms).
//
// MAIN_ROAD_ROUNDS rounds drive the page in the test's browser over the loopback transport; then
// MAIN_ROAD_WINDOW_ROUNDS rounds (as many by default) choose the style and pause in the program's
// own window, where the page reaches the program through the web view's message handler.
//
// Last, MAIN_ROAD_LOAD_ROUNDS rounds (1 by default) of the load in the program's window: the whole
// program's CPU and the page's DOM changes a second while a book narrates, once it is paused and in
// the library after the reader has closed, each over 10 s, with the web view's defaults and with its
// compositing turned off (WEBKIT_DISABLE_COMPOSITING_MODE=1), side by side with their ratios to the
// paused figure; each for a lesson paced as a teacher paces one (four sentences a page) and for the
// main road's script, whose every sentence turns the page. MAIN_ROAD_ROUNDS=0
// MAIN_ROAD_WINDOW_ROUNDS=0 runs only these.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { openApp, waitForDebugLine, waitUntil } from './support/app.mjs';
import { inWindow, resizeWindow, windowShows, windowStarted } from './support/window.mjs';
import { startBackend } from './support/harness.mjs';
import { writePdf } from './support/pdf.mjs';
import { bookPages, firstTokenDelayMs, installEventLog, installModels, question, scriptReplies, topics, voiceFloor } from './support/e2e.mjs';

const ALT = 18;
const POLL_MS = 50;
const TICKS = 100;  // clock ticks a second (USER_HZ on Linux)

// Offset to add to a time of this process (Date.now()) to get the program's steady clock.
async function clockOffset(backend) {
  let best = null;
  for (let i = 0; i < 5; i += 1) {
    const sent = Date.now();
    const { now_ms: now } = await backend.control('audio');
    const back = Date.now();
    if (!best || back - sent < best.rtt) best = { rtt: back - sent, offset: now - (sent + back) / 2 };
  }
  return best;
}

// The program's level log after `from` (program clock).
const levelsAfter = async (backend, from) => (await backend.control('audio')).changes.filter(([at]) => at >= from);

// How long the voice model ran for the first clip after `from` (program clock): its first run that
// began then; 0 when none did.
async function firstVoiceRunMs(backend, from) {
  const run = (await backend.control('voice')).runs.find(([started]) => started >= from);
  return run ? run[1] - run[0] : 0;
}

// CPU time (s) of every process in the group led by `pid`, by process name.
function groupCpuSeconds(pid) {
  const byName = {};
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue;
    }
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(fields[2]) !== pid) continue;  // pgrp
    const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    byName[name] = (byName[name] || 0) + (Number(fields[11]) + Number(fields[12])) / TICKS;  // utime + stime
  }
  return byName;
}

// CPU time (s) of the processes below `pid` whose name matches `name`.
function treeCpuSeconds(pid, name) {
  const stats = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      stats.set(Number(entry), { comm, parent: Number(fields[1]), cpu: (Number(fields[11]) + Number(fields[12])) / TICKS });
    } catch {
      // the process has ended
    }
  }
  const inTree = (p) => {
    for (let at = p; at > 1; at = stats.get(at)?.parent ?? 0) if (at === pid) return true;
    return false;
  };
  let total = 0;
  for (const [p, { comm, cpu }] of stats) if (p !== pid && name.test(comm) && inTree(p)) total += cpu;
  return total;
}

// CPU time (s) of each thread of `pid`, by thread name; the main thread (the one whose id is the
// process's) under "main thread", apart from the unnamed threads that share its name.
function threadCpuSeconds(pid) {
  const byName = {};
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
    } catch {
      continue;
    }
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const name = Number(tid) === pid ? 'main thread' : stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    byName[name] = (byName[name] || 0) + (Number(fields[11]) + Number(fields[12])) / TICKS;
  }
  return byName;
}

// How many runtime_tick calls the program has seen.
const tickCount = async (backend) => (await backend.control('calls')).filter((name) => name === 'runtime_tick').length;

// The time covered by the union of the intervals [from, to].
function covered(intervals) {
  let total = 0;
  let end = -Infinity;
  for (const [from, to] of [...intervals].sort((a, b) => a[0] - b[0])) {
    if (to <= end) continue;
    total += to - Math.max(from, end);
    end = to;
  }
  return total;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

// The style choice's figure, `chosen` on the program's clock: the time to the first clip playing,
// less the model's share (the stand-in's hold of page 1's script request, the one the first clip
// waits for; the book analysis beside it and the next page asked ahead are not on that path) and
// the voice's run for the first sentence; with where the rest went and the program's commands
// from the choice to the request (`callsBefore`: the call count at the choice; `leaveOut`: names
// not listed).
async function firstClipFigure(backend, { arrivals, asked, offset, chosen, callsBefore, leaveOut = [] }) {
  const firstPlay = (await levelsAfter(backend, chosen)).find(([, level]) => level > 0);
  const total = firstPlay[0] - chosen;
  const before = arrivals.slice(asked).filter(({ at }) => at + offset < firstPlay[0]);
  const pageOne = before.find(({ what }) => what === '1');
  const modelMs = pageOne ? firstTokenDelayMs : covered(before.map(({ at }) => [at, at + firstTokenDelayMs]));
  const voiceMs = await firstVoiceRunMs(backend, pageOne ? pageOne.at + firstTokenDelayMs + offset : chosen);
  const since = (ms) => +(ms - chosen).toFixed(1);
  return {
    total, modelMs, voiceMs, own: total - modelMs - voiceMs,
    requests: before.map(({ at, what }) => ({ what: String(what).slice(0, 24), after: since(at + offset) })),
    // Ours before the request leaves, and from its reply to the first clip playing (the stream,
    // the sentence cut, the voice, the queue and up to one 10 ms buffer).
    toRequest: pageOne ? pageOne.at + offset - chosen : null,
    replyToClip: pageOne ? firstPlay[0] - (pageOne.at + firstTokenDelayMs + offset) : null,
    commands: (await backend.control('calls', { arguments: true })).slice(callsBefore)
      .filter((c) => !leaveOut.includes(c.name) && (!pageOne || c.called_ms - offset < pageOne.at))
      .map((c) => ({ name: c.name, called: since(c.called_ms), answered: c.answered_ms === null ? null : since(c.answered_ms) })),
  };
}

// The program's CPU over 10 s, and the parts of it by process and by thread, with `extra` for a
// share read beside it (the test browser's page). The polls counted are the runtime_tick calls in
// the same window (the count is read outside it); time per poll is the CPU time of the main thread,
// or of the web view's processes, over the window divided by that count.
async function cpuOverTenSeconds(backend, extra = () => 0) {
  const ticksFrom = await tickCount(backend);
  const extraFrom = extra();
  const cpuFrom = groupCpuSeconds(backend.pid);
  const threadsFrom = threadCpuSeconds(backend.pid);
  const wallFrom = Date.now();
  await sleep(10000);
  const cpuTo = groupCpuSeconds(backend.pid);
  const extraTo = extra();
  const threadsTo = threadCpuSeconds(backend.pid);
  const wall = (Date.now() - wallFrom) / 1000;
  const polls = (await tickCount(backend)) - ticksFrom;
  const share = (to, from) => Object.fromEntries(Object.entries(to).map(([name, s]) => [name, +((100 * (s - (from[name] || 0))) / wall).toFixed(2)])
    .filter(([, v]) => v > 0));
  const byName = share(cpuTo, cpuFrom);
  const threads = share(threadsTo, threadsFrom);
  // A share in percent of one core over `wall` seconds, as milliseconds per poll.
  const perPoll = (percent) => (polls > 0 ? +((10 * (percent || 0) * wall) / polls).toFixed(3) : null);
  return { total: +Object.values(byName).reduce((a, b) => a + b, 0).toFixed(2), byName, threads,
    extra: +((100 * (extraTo - extraFrom)) / wall).toFixed(2), polls,
    msPerPoll: { mainThread: perPoll(threads['main thread']), webView: perPoll(byName.WebKitWebProces) } };
}

// The style choice and the paused book in the program's own window (WebKitGTK under Xvfb), the
// page it ships with talking to the program through the web view's message handler; no test
// browser runs. The CPU figure is then the whole program's, its web view's processes included.
// Imports the book through the window's own Import, keeps its suggested title, chooses the whole
// book and the style whose card reads `style`, and waits for the style sheet's language check.
async function importWholeBook(backend, style) {
  const shown = (id) => `!document.getElementById('${id}').classList.contains('hidden')`;
  const file = writePdf(path.join(backend.home, 'Water in Living Things.pdf'), bookPages);
  await backend.control('file_dialog', { path: file });
  await inWindow(backend, `document.getElementById('importButton').click()`);
  await windowShows(backend, `Boolean(document.querySelector('#titleOverlay:not(.hidden) #titleSave'))`, true, { ms: 60000 });
  await inWindow(backend, `document.getElementById('titleSave').click()`);
  await windowShows(backend, shown('sectionOverlay'), true, { ms: 60000 });
  await inWindow(backend, `document.getElementById('wholeBookButton').click()`);
  await windowShows(backend, shown('modeOverlay'), true, { ms: 60000 });
  await inWindow(backend, `[...document.querySelectorAll('#modalChoices .mode-choice')]
    .find((b) => b.textContent.includes(${JSON.stringify(style)})).click()`);
  await windowShows(backend, `Boolean(modeDraft && modeDraft.languageInfo)`, true);
}

async function windowRound(results) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlemoor-ui-'));
  const backend = await startBackend({ home, modelManifest: installModels(home), voiceRuntimeStub: false, blankWindow: false });
  try {
    const arrivals = [];
    scriptReplies(backend.chat, arrivals);
    await waitForDebugLine(backend, 'app.js loaded');
    await windowStarted(backend);
    await windowShows(backend, `document.getElementById('statusText').textContent`, 'Ready', { ms: 60000 });
    await importWholeBook(backend, 'Detailed · understand why');
    await sleep(500);
    const { offset } = await clockOffset(backend);

    // The choice is marked by a call the click sends before the page's own handler runs: its
    // arrival is the choice on the program's clock, late by one way of a round trip (about 1 ms here).
    const mark = 'main road bench: style chosen';
    const callsBefore = (await backend.control('calls')).length;
    const asked = arrivals.length;
    await inWindow(backend, `(() => {
      const apply = document.getElementById('modeApplyContinue');
      apply.addEventListener('click', () => invoke('debug_log', { msg: ${JSON.stringify(mark)} }), { capture: true, once: true });
      apply.click();
    })()`);
    let chosen = null;
    await waitUntil(async () => {
      const call = (await backend.control('calls', { arguments: true })).slice(callsBefore).find((c) => c.args?.msg === mark);
      chosen = call ? call.called_ms : null;
      return chosen !== null;
    }, 'the style chosen in the window');
    await waitUntil(async () => (await levelsAfter(backend, chosen)).some(([, level]) => level > 0), 'the first clip playing', 120000);
    results.windowStyleToClip.push(await firstClipFigure(backend, { arrivals, asked, offset, chosen, callsBefore,
      leaveOut: ['debug_log', 'runtime_tick'] }));

    // The book open and paused, nothing but the window's page asking.
    await windowShows(backend, `currentState`, 'Narrating', { ms: 60000 });
    await inWindow(backend, `document.getElementById('pauseButton').click()`);
    await windowShows(backend, `/^Paused/.test(currentState)`, true, { ms: 20000 });
    await sleep(2000);
    // Under Xvfb the web view draws with software GL: the last page turn and the ribbons' swing
    // go on being drawn for some seconds after the pause. The second ten seconds are the book at rest.
    const afterPause = await cpuOverTenSeconds(backend);
    const atRest = await cpuOverTenSeconds(backend);
    results.windowCpuPercent.push({ afterPause, atRest });
  } finally {
    await backend.stop();
  }
}

// Counts, in the window's page, every DOM change (one mutation record each) by where it lands (the
// nearest element with an id, and the changed element's tag and first class below it), and the
// words of each new sentence the voice starts.
const countDomChanges = `(() => {
  if (window.__benchDom) return true;
  const m = window.__benchDom = { records: 0, by: {}, words: 0, sentences: 0, last: null };
  const where = (node) => {
    const own = node.nodeType === 1 ? node : node.parentElement;
    let named = own;
    while (named && !named.id) named = named.parentElement;
    const below = own && own !== named ? ' ' + own.tagName.toLowerCase() + (own.classList.length ? '.' + own.classList[0] : '') : '';
    return (named ? '#' + named.id : '(none)') + below;
  };
  new MutationObserver((records) => {
    for (const r of records) {
      m.records += 1;
      const key = where(r.target) + ' ' + r.type + (r.attributeName ? ':' + r.attributeName : '');
      m.by[key] = (m.by[key] || 0) + 1;
    }
  }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  onRuntimeEvent('navigation', (event, next) => {
    const s = event && event.PageSentenceStarted;
    const key = s && [s.book, s.page, s.sentence_index, s.text].join('|');
    if (s && key !== m.last) {
      m.last = key;
      m.sentences += 1;
      m.words += String(s.text || '').split(/\\s+/).filter(Boolean).length;
    }
    next();
  });
  return true;
})()`;
const domSnapshot = (backend) => inWindow(backend, `(({ records, by, words, sentences }) => ({ records, by: { ...by }, words, sentences }))(window.__benchDom)`);

// The whole program's CPU over 10 s (cpuOverTenSeconds) with the page's DOM changes and the words
// spoken over the same time, a second.
async function loadOverTenSeconds(backend) {
  const from = await domSnapshot(backend);
  const cpu = await cpuOverTenSeconds(backend);
  const to = await domSnapshot(backend);
  const by = Object.entries(to.by).map(([k, n]) => [k, n - (from.by[k] || 0)]).filter(([, n]) => n > 0)
    .sort((a, b) => b[1] - a[1]).slice(0, 12).map(([k, n]) => [k, +(n / 10).toFixed(1)]);
  return {
    cpu: cpu.total, byProcess: cpu.byName, threads: cpu.threads,
    domPerSecond: +((to.records - from.records) / 10).toFixed(1),
    wordsPerSecond: +((to.words - from.words) / 10).toFixed(1),
    sentences: to.sentences - from.sentences,
    where: by,
  };
}

// A lesson as a teacher paces it: four sentences of a dozen words or more on each page of the
// request, in page order, so that the reader turns the page every fourth sentence. The main road's
// own script (scriptReplies) names another page's topic in every short sentence: a page turned for
// each one, the most a lesson can cost.
function pacedLesson(chat) {
  let scripted = null;
  scriptReplies({ respond: (fn) => { scripted = fn; } });
  chat.respond((request) => {
    const user = (request?.messages ?? []).find((m) => m.role === 'user');
    const unit = /^Document: [^\n]*\n(?:Section: [^\n]*\n)?Source pages: pages? (\d+)(?:\u2013(\d+))?\n/
      .exec(typeof user?.content === 'string' ? user.content : '');
    if (!unit) return scripted(request);
    const sentences = [];
    for (let page = Number(unit[1]); page <= Number(unit[2] || unit[1]); page += 1) {
      const topic = topics[page - 1];
      sentences.push(`Here we turn to ${topic} and how they work in living things, one step at a time.`,
        `Scientists study ${topic} with care and patience, looking closely at every part of them.`,
        `The story of ${topic} explains a great deal about living things and the way they grow.`,
        `Keep ${topic} in mind as a building block for the ideas that come after this page.`);
    }
    return { text: sentences.join(' '), holdMs: firstTokenDelayMs };
  });
}

// One load round in the program's window at 1080 x 760: a book studied whole in "Learn naturally",
// measured narrating, paused, and in the library after the reader's Close. `paced`: the lesson of
// pacedLesson, else the main road's script.
async function loadRound({ compositingOff, paced }) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlemoor-ui-'));
  const backend = await startBackend({ home, modelManifest: installModels(home), voiceRuntimeStub: false, blankWindow: false,
    env: compositingOff ? { WEBKIT_DISABLE_COMPOSITING_MODE: '1' } : {} });
  try {
    if (paced) pacedLesson(backend.chat);
    else scriptReplies(backend.chat);
    const shown = (id) => `!document.getElementById('${id}').classList.contains('hidden')`;
    await waitForDebugLine(backend, 'app.js loaded');
    await windowStarted(backend);
    await resizeWindow(backend, 1080, 760);
    await windowShows(backend, `document.getElementById('statusText').textContent`, 'Ready', { ms: 60000 });
    await inWindow(backend, countDomChanges);
    await importWholeBook(backend, 'Learn naturally');
    await inWindow(backend, `document.getElementById('modeApplyContinue').click()`);
    await windowShows(backend, `currentState === 'Narrating' && window.__benchDom.sentences >= 2`, true, { ms: 120000 });
    const narrating = await loadOverTenSeconds(backend);
    narrating.stillNarrating = await inWindow(backend, `currentState`);

    await inWindow(backend, `document.getElementById('pauseButton').click()`);
    await windowShows(backend, `/^Paused/.test(currentState)`, true, { ms: 20000 });
    await sleep(2000);
    const paused = await loadOverTenSeconds(backend);

    await inWindow(backend, `document.getElementById('closeVisual').click()`);
    await windowShows(backend, `!${shown('visualOverlay')} && document.getElementById('detailOverlay').dataset.phase === 'hidden'`, true, { ms: 20000 });
    await sleep(2000);
    const library = await loadOverTenSeconds(backend);
    return { narrating, paused, library };
  } finally {
    await backend.stop();
  }
}

// The load rounds' medians side by side, each state's CPU also as a ratio to the paused figure.
function loadTable(rounds) {
  const rows = [];
  const med = (list, state, key) => median(list.map((r) => r[state][key]));
  for (const state of ['narrating', 'paused', 'library']) {
    const row = { state };
    for (const [column, list] of [['default', rounds.default], ['compositing off', rounds.compositingOff]]) {
      if (!list.length) continue;
      const cpu = med(list, state, 'cpu');
      const pausedCpu = med(list, 'paused', 'cpu');
      row[`${column}: CPU % of one core`] = cpu;
      row[`${column}: ratio to paused`] = pausedCpu > 0 ? +(cpu / pausedCpu).toFixed(2) : null;
      row[`${column}: DOM changes/s`] = med(list, state, 'domPerSecond');
      row[`${column}: words spoken/s`] = med(list, state, 'wordsPerSecond');
    }
    rows.push(row);
  }
  return rows;
}

async function main() {
  const rounds = Number(process.env.MAIN_ROAD_ROUNDS || 3);
  const results = { styleToClip: [], keyToMute: [], questionToAnswerClip: [], cpuPercent: [], windowStyleToClip: [], windowCpuPercent: [] };
  for (let round = 0; round < rounds; round += 1) {
    // The scenario's models, installed in the program's own folder: its voice runs in ONNX Runtime.
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlemoor-ui-'));
    const backend = await startBackend({ home, modelManifest: installModels(home), voiceRuntimeStub: false });
    let app = null;
    try {
      const arrivals = [];
      scriptReplies(backend.chat, arrivals);
      app = await openApp(backend);
      await app.page.evaluate(installEventLog);
      await app.page.waitForFunction(() => document.getElementById('statusText').textContent === 'Ready', null, { timeout: 60000 });
      const file = writePdf(path.join(backend.home, 'Water in Living Things.pdf'), bookPages);
      await backend.control('file_dialog', { path: file });
      await app.page.click('#importButton');
      await app.page.waitForSelector('#titleOverlay:not(.hidden) #titleSave', { timeout: 60000 });
      await app.page.click('#titleSave');
      await app.page.waitForFunction(() => !document.getElementById('sectionOverlay').classList.contains('hidden'), null, { timeout: 60000 });
      await app.page.click('#wholeBookButton');
      await app.page.waitForFunction(() => !document.getElementById('modeOverlay').classList.contains('hidden'), null, { timeout: 60000 });
      await app.page.click('#modalChoices .mode-choice:has-text("Detailed · understand why")');
      await app.page.waitForFunction(() => modeDraft && modeDraft.languageInfo);
      // Everything before the style choice is done asking the model.
      await sleep(500);
      const { offset } = await clockOffset(backend);

      // 1. The style chosen to the first sentence clip playing.
      // The choice is the moment the button receives the click, not when the browser driver is
      // asked to click it. The page's clock is the harness's fixed one, tied to this process's by
      // the shortest round trip.
      const pageNow = () => app.page.evaluate(() => Date.now());
      let pageOffset = null;
      for (let i = 0; i < 5; i += 1) {
        const sent = Date.now();
        const now = await pageNow();
        const back = Date.now();
        if (!pageOffset || back - sent < pageOffset.rtt) pageOffset = { rtt: back - sent, offset: now - (sent + back) / 2 };
      }
      await app.page.evaluate(() => $('modeApplyContinue').addEventListener('click', () => {
        window.e2eChosenAt = Date.now();
      }, { capture: true, once: true }));
      const asked = arrivals.length;
      const callsBefore = (await backend.control('calls')).length;
      const clicked = Date.now();
      await app.page.click('#modeApplyContinue');
      const chosen = (await app.page.evaluate(() => window.e2eChosenAt)) - pageOffset.offset;
      await app.page.waitForFunction(() => window.e2eEvents.some((e) => e.PageSentenceStarted), null, { timeout: 120000 });
      results.styleToClip.push({
        ...await firstClipFigure(backend, { arrivals, asked, offset, chosen: chosen + offset, callsBefore }),
        driverClickMs: chosen - clicked,
      });

      // 2. The talk key down to the narration lane muted: the first buffer after the press that is
      // silent (every sample the stand-in voice speaks is at least voiceFloor loud).
      await app.page.waitForFunction(() => window.e2eEvents.filter((e) => e.PageSentenceStarted).length >= 2, null, { timeout: 60000 });
      const narrationLevel = (await backend.control('audio')).changes.at(-1)[1];
      await backend.control('hear', { text: question });
      const { at_ms: down } = await backend.control('key', { vk: ALT, down: true });
      await app.page.waitForFunction(() => currentState === 'Listening', null, { timeout: 20000 });
      await sleep(300);
      const muted = (await levelsAfter(backend, down)).find(([, level]) => level < voiceFloor / 2);
      results.keyToMute.push({ total: muted ? muted[0] - down : null, narrationLevel });

      // 3. Key up (the transcript is final at once) to the first answer clip playing.
      const beforeUp = (await backend.control('audio')).changes.at(-1);
      const { at_ms: up } = await backend.control('key', { vk: ALT, down: false });
      await app.page.waitForFunction(() => document.getElementById('answerLog').children.length > 0, null, { timeout: 60000 });
      const audible = ([, level]) => level >= voiceFloor / 2;
      await waitUntil(async () => (await levelsAfter(backend, up)).some(audible), 'the answer playing', 20000);
      const answerPlay = (await levelsAfter(backend, up)).find(audible);
      const answerAsked = arrivals.filter(({ at }) => at + offset > up).length;
      const totalAnswer = answerPlay[0] - up;
      const answerVoiceMs = await firstVoiceRunMs(backend, up);
      results.questionToAnswerClip.push({ total: totalAnswer, modelMs: answerAsked ? firstTokenDelayMs : 0, voiceMs: answerVoiceMs, pollMs: POLL_MS,
        own: totalAnswer - (answerAsked ? firstTokenDelayMs : 0) - answerVoiceMs - POLL_MS, levelBeforeUp: beforeUp?.[1] });

      // 4. A book open and paused, the page polling: the program's CPU over 10 s.
      await app.page.waitForFunction(() => currentState === 'Narrating', null, { timeout: 60000 });
      await app.page.click('#pauseButton');
      await app.page.waitForFunction(() => /^Paused/.test(currentState), null, { timeout: 20000 });
      await sleep(2000);
      // The page runs in the test's headless Chromium, not in the program's web view: its share is
      // read apart, for where the time goes.
      const { extra: pageChromium, ...cpu } = await cpuOverTenSeconds(backend, () => treeCpuSeconds(process.pid, /chrom/i));
      results.cpuPercent.push({ ...cpu, pageChromium });
    } finally {
      await app?.close();
      await backend.stop();
    }
  }
  const windowRounds = Number(process.env.MAIN_ROAD_WINDOW_ROUNDS || rounds);
  for (let round = 0; round < windowRounds; round += 1) await windowRound(results);
  const loadRounds = Number(process.env.MAIN_ROAD_LOAD_ROUNDS || 1);
  const load = { paced: { default: [], compositingOff: [] }, turning: { default: [], compositingOff: [] } };
  for (let round = 0; round < loadRounds; round += 1) {
    for (const [lesson, paced] of [['paced', true], ['turning', false]]) {
      load[lesson].default.push(await loadRound({ compositingOff: false, paced }));
      load[lesson].compositingOff.push(await loadRound({ compositingOff: true, paced }));
    }
  }
  const summary = {
    'style chosen → first sentence clip playing, beyond the model and the voice (goal < 50 ms)': median(results.styleToClip.map((r) => r.own)),
    'talk key down → narration muted (goal ≤ 55 ms)': median(results.keyToMute.map((r) => r.total)),
    'key up → first answer clip playing, beyond the model, the voice and one poll (goal < 50 ms)': median(results.questionToAnswerClip.map((r) => r.own)),
    'program CPU, book open and paused, page polling (goal < 2 % of one core)': median(results.cpuPercent.map((r) => r.total)),
    'in the program\'s own window: style chosen → first sentence clip playing, beyond the model and the voice (goal < 50 ms)':
      median(results.windowStyleToClip.map((r) => r.own)),
    'in the program\'s own window: the whole program\'s CPU, web view included, 2-12 s after the pause (goal < 2 % of one core)':
      median(results.windowCpuPercent.map((r) => r.afterPause.total)),
    'in the program\'s own window: the same, 12-22 s after the pause, the book at rest (goal ≤ 2.5 % of one core)':
      median(results.windowCpuPercent.map((r) => r.atRest.total)),
    'in the program\'s own window, the book at rest: the main thread\'s CPU time per poll, ms (goal ≤ 0.2)':
      median(results.windowCpuPercent.map((r) => r.atRest.msPerPoll.mainThread)),
    'in the program\'s own window, the book at rest: the web view\'s CPU time per poll, ms (goal ≤ 0.4)':
      median(results.windowCpuPercent.map((r) => r.atRest.msPerPoll.webView)),
  };
  console.log(JSON.stringify({ rounds: results, median: summary, load, firstTokenDelayMs, program: process.env.BRINDLEMOOR_UI_TEST_APP }, null, 2));
  if (loadRounds > 0) {
    console.log('In the program\'s own window at 1080 x 760, the whole program (web view included), 10 s in each state (goals: narrating ≤ 25 %, '
      + 'the library within 5 points of paused; DOM changes narrating ≤ about twice the words spoken, none in the library).');
    console.log('A lesson of four sentences a page:');
    console.table(loadTable(load.paced));
    console.log('The main road\'s script, every short sentence on another page:');
    console.table(loadTable(load.turning));
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
