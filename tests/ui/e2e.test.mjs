// The main road as a learner meets it, in the test build of the real program: cold start, import a
// book, hear its first page taught, hold the talk key and ask, pause and move on, close and start
// again on the saved place, and import a scanned book. Only what cannot be reached here stands in:
// the chat-completions service (the loopback stand-in, with scripted replies after a fixed delay),
// the voice (the stand-in voice) and recognition (the scripted transcriber). The steps share one
// back end and run in order; a step that fails leaves the later ones to fail with it.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { openApp, waitUntil } from './support/app.mjs';
import { startBackend } from './support/harness.mjs';
import { writePdf } from './support/pdf.mjs';
import { bookPages, classify, installEventLog, scriptReplies, makeOcrFolder, unexpectedErrorLines, unitHolds, voiceEnv } from './support/e2e.mjs';

// No X server, no scenario (CI always has Xvfb, so there it never skips).
const noXvfb = spawnSync('sh', ['-c', 'command -v Xvfb']).status !== 0;
const skip = noXvfb && !process.env.CI ? 'Xvfb is not installed' : false;

const ALT = 18;  // the default talk key

test('the main road: import, narration, a spoken question, playback controls, restart, a scanned book', { skip, timeout: 600000 }, async (t) => {
  const ocrFolder = makeOcrFolder();
  const env = { ...voiceEnv, ...(ocrFolder ? { BRINDLEMOOR_TEST_OCR_DIR: ocrFolder } : {}) };
  let backend = await startBackend({ env });
  let earlierStderr = '';
  let app = null;
  const requests = [];  // every request the stand-in saw, over both runs of the program
  const seen = () => [...requests, ...backend.chat.requests];
  const events = (kind) => app.page.evaluate((k) => window.e2eEvents.filter((e) => k in e).map((e) => e[k]), kind);
  const lastEvent = async (kind) => (await events(kind)).at(-1);
  const state = () => app.page.evaluate(() => currentState);
  let bookId = null;
  let heldAt = null;   // {page, sentence} when the talk key went down
  let stopOk = true;

  try {
    await t.test('1. cold start reaches "Ready"', async () => {
      scriptReplies(backend.chat);
      app = await openApp(backend);
      await app.page.evaluate(installEventLog);
      await app.page.waitForFunction(() => document.getElementById('statusText').textContent === 'Ready', null, { timeout: 60000 });
      assert.equal(await app.page.evaluate(() => document.getElementById('statusDot').classList.contains('ready')), true);
    });

    await t.test('2. importing a 12-page PDF through the file dialog shows it with its chapters', async () => {
      const file = writePdf(path.join(backend.home, 'Water in Living Things.pdf'), bookPages);
      await backend.control('file_dialog', { path: file });
      await app.page.click('#importButton');
      await app.page.waitForFunction(() => !document.getElementById('sectionOverlay').classList.contains('hidden'), null, { timeout: 60000 });
      await app.page.waitForFunction(() => /chapters?/.test(document.getElementById('sectionSummary').textContent), null, { timeout: 60000 });
      bookId = await app.page.evaluate(() => currentBook);
      const shown = await app.page.evaluate((id) => ({
        title: findBook(id)?.title,
        pages: findBook(id)?.page_count,
        summary: document.getElementById('sectionSummary').textContent,
        sections: [...document.querySelectorAll('#sectionChoices button')].map((b) => b.textContent),
      }), bookId);
      assert.equal(shown.title, 'Water in Living Things');
      assert.equal(shown.pages, 12);
      assert.match(shown.summary, /3 chapters/);
      for (const name of ['Cells', 'Osmosis', 'Energy']) assert.ok(shown.sections.some((s) => s.includes(name)), `${name} in ${shown.sections}`);
    });

    await t.test('3. opening it in a study style streams the first page, plays it and follows it on the caption line', async () => {
      await app.page.click('#wholeBookButton');
      await app.page.waitForFunction(() => !document.getElementById('modeOverlay').classList.contains('hidden'), null, { timeout: 60000 });
      await app.page.click('#modalChoices .mode-choice:has-text("Detailed · understand why")');
      await app.page.waitForFunction(() => modeDraft && modeDraft.languageInfo);
      await app.page.click('#modeApplyContinue');
      await app.page.waitForFunction(() => window.e2eEvents.some((e) => e.PageSentenceStarted && e.PageSentenceStarted.page === 1), null, { timeout: 120000 });
      const first = (await events('PageSentenceStarted')).find((e) => e.page === 1);
      await app.page.waitForFunction(() => document.getElementById('pageNumber').textContent === '01');
      // The caption line shows the sentence being spoken (it may have moved on by now).
      const caption = await app.page.textContent('#sentenceLabel');
      const spoken = (await events('PageSentenceStarted')).filter((e) => e.page === 1).map((e) => e.text);
      assert.ok(spoken.includes(caption), `caption "${caption}" among ${JSON.stringify(spoken)}`);
      assert.match(first.text, /\S/);
      // One script request for the lesson unit that holds page 1.
      assert.equal(classify(seen()).scripts.filter((unit) => unitHolds(unit, 1)).length, 1, JSON.stringify(classify(seen()).scripts));
    });

    await t.test('4. holding the talk key during sentence 3 asks; the answer plays and narration resumes at the held sentence', async () => {
      await app.page.waitForFunction(() => window.e2eEvents.some((e) => e.PageSentenceStarted && e.PageSentenceStarted.sentence_index >= 2), null, { timeout: 60000 });
      await backend.control('hear', { text: 'what is osmosis' });
      const before = await app.page.evaluate(() => window.e2eEvents.length);
      await backend.control('key', { vk: ALT, down: true });
      await app.page.waitForFunction(() => currentState === 'Listening', null, { timeout: 20000 });
      await backend.control('key', { vk: ALT, down: false });
      await app.page.waitForFunction(() => document.getElementById('answerLog').children.length > 0, null, { timeout: 60000 });
      // Back to narrating after the answer, and the next sentence started.
      await app.page.waitForFunction((from) => {
        const after = window.e2eEvents.slice(from);
        const answered = after.findLastIndex((e) => e.AnswerChunk !== undefined);
        return answered >= 0 && after.slice(answered).some((e) => e.PageSentenceStarted);
      }, before, { timeout: 60000 });
      const all = await app.page.evaluate(() => window.e2eEvents);
      const listening = all.findIndex((e, i) => i >= before && e.State === 'Listening');
      const held = all.slice(0, listening).findLast((e) => e.PageSentenceStarted).PageSentenceStarted;
      heldAt = { page: held.page, sentence: held.sentence_index };
      const after = all.slice(listening);
      const states = after.filter((e) => e.State).map((e) => e.State);
      assert.ok(states.lastIndexOf('Narrating') > 0, states.join(' → '));
      const answer = after.filter((e) => e.AnswerChunk !== undefined).map((e) => e.AnswerChunk).join(' ');
      assert.match(answer, /Osmosis is the movement of water/);
      // Narration picks up at the sentence the key held.
      // The held clip plays on from where it stopped (no new sentence starts while it does), and
      // the sentence after it follows: nothing skipped, nothing started over.
      const answered = after.findLastIndex((e) => e.AnswerChunk !== undefined);
      const tail = after.slice(answered);
      const next = tail.findIndex((e) => e.PageSentenceStarted);
      const resumed = tail[next].PageSentenceStarted;
      const trace = JSON.stringify(all.slice(Math.max(0, listening - 4)).filter((e) => e.State !== 'Answering')
        .map((e) => (e.PageSentenceStarted ? { S: e.PageSentenceStarted.sentence_index } : e)));
      assert.deepEqual({ page: resumed.page, sentence: resumed.sentence_index }, { page: heldAt.page, sentence: heldAt.sentence + 1 }, trace);
      assert.ok(tail.slice(0, next).filter((e) => e.State === 'Narrating').length >= 2, trace);
      assert.ok(heldAt.sentence >= 2, `held at sentence ${heldAt.sentence + 1}`);
      // One answer request, carrying the question and the current page's text.
      const asked = classify(seen()).answers;
      assert.equal(asked.length, 1);
      assert.match(asked[0], /Student: what is osmosis/);
      assert.match(asked[0], /\[Page 1 [^\]]*current\][^[]*This page is about cells/);
    });

    await t.test('5. pause and resume, the next page, speed 1.25 and volume', async () => {
      await app.page.click('#pauseButton');
      await app.page.waitForFunction(() => /^Paused/.test(currentState), null, { timeout: 20000 });
      assert.equal(await app.page.isEnabled('#resumeButton'), true);
      await app.page.click('#resumeButton');
      await app.page.waitForFunction(() => ['Narrating', 'Resuming'].includes(currentState), null, { timeout: 20000 });

      const from = await app.page.evaluate(() => window.e2eEvents.length);
      await app.page.evaluate(() => {
        const seek = document.getElementById('progressSeek');
        seek.value = '2';
        seek.dispatchEvent(new Event('change'));
      });
      await app.page.waitForFunction((f) => window.e2eEvents.slice(f).some((e) => e.PageSentenceStarted && e.PageSentenceStarted.page === 2), from, { timeout: 120000 });
      await app.page.waitForFunction(() => document.getElementById('pageNumber').textContent === '02');

      // The reader's speed and volume controls, as the learner sets them; narration goes on.
      const mark = (await backend.control('calls')).length;
      await app.page.selectOption('#readerSpeed', '1.25');
      await app.page.evaluate(() => {
        const volume = document.getElementById('readerVolume');
        volume.value = '60';
        volume.dispatchEvent(new Event('input'));
        volume.dispatchEvent(new Event('change'));
      });
      await waitUntil(async () => {
        const calls = (await backend.control('calls', { arguments: true })).slice(mark);
        return calls.some((c) => c.name === 'set_speed' && c.args?.speed === 1.25 && c.answered)
          && calls.some((c) => c.name === 'set_volume' && Math.abs(c.args?.volume - 0.6) < 1e-9 && c.answered);
      }, 'set_speed 1.25 and set_volume 0.6 from the reader controls', 10000);
      assert.match(await app.page.evaluate(() => currentState), /Narrating|Resuming/);
      const count = await app.page.evaluate(() => window.e2eEvents.filter((e) => e.PageSentenceStarted).length);
      await app.page.waitForFunction((n) => window.e2eEvents.filter((e) => e.PageSentenceStarted).length > n, count, { timeout: 30000 });
    });

    await t.test('6. closed through the close hook and started again, the book reopens at its place without asking the model again', async () => {
      const narrated = classify(seen()).scripts;
      const place = await lastEvent('PageSentenceStarted');
      await backend.control('emit', { event: 'study:window-closing' });
      await app.page.waitForFunction(() => /^Paused/.test(currentState), null, { timeout: 20000 });
      await app.close();
      app = null;
      requests.push(...backend.chat.requests);
      const home = backend.home;
      await backend.stop({ keepHome: true });
      if (process.env.E2E_KEEP) spawnSync('sqlite3', [path.join(backend.folders.app, 'study.sqlite3'), '.backup /tmp/e2e-restart.sqlite3']);
      earlierStderr = backend.stderr();
      backend = await startBackend({ home, env });
      scriptReplies(backend.chat);
      app = await openApp(backend);
      await app.page.evaluate(installEventLog);
      await app.page.waitForFunction(() => document.getElementById('statusText').textContent === 'Ready', null, { timeout: 60000 });

      await app.page.click('#continuingTab');
      await app.page.click('#continuingList .continuing-item button.btn.primary');
      await app.page.waitForFunction(() => window.e2eEvents.some((e) => e.PageSentenceStarted), null, { timeout: 120000 });
      const reopened = (await events('PageSentenceStarted'))[0];
      assert.deepEqual({ page: reopened.page, sentence: reopened.sentence_index }, { page: place.page, sentence: place.sentence_index });
      // The page came from the library and the audio cache: no script request for it.
      assert.deepEqual(classify(backend.chat.requests).scripts.filter((unit) => unitHolds(unit, place.page)), []);
      assert.ok(narrated.some((unit) => unitHolds(unit, place.page)), JSON.stringify(narrated));
      // Over both runs, no page's script was asked for twice.
      const scripts = classify(seen()).scripts;
      assert.equal(new Set(scripts).size, scripts.length, JSON.stringify(scripts));
    });

    await t.test('7. a 3-page scanned PDF is recognised in the background and becomes readable', async (st) => {
      if (!ocrFolder) {
        st.skip('tesseract and its English data are not installed');
        return;
      }
      const scanned = path.join(backend.home, 'Scanned Notes.pdf');
      const made = spawnSync(process.env.BRINDLEMOOR_E2E_SCANNED_PDF_MAKER, [scanned], { encoding: 'utf8' });
      assert.equal(made.status, 0, made.stderr);
      await app.page.evaluate(() => {
        window.e2eOcr = [];
        subscribe('book:ocr-progress', (p) => window.e2eOcr.push(p));
        subscribe('book:ocr-ready', (p) => window.e2eOcr.push({ ready: p }));
      });
      await app.page.click('#closeVisual');
      await app.page.click('#libraryTab');
      await backend.control('file_dialog', { path: scanned });
      await app.page.click('#importButton');
      await app.page.waitForFunction(() => !document.getElementById('sectionOverlay').classList.contains('hidden'), null, { timeout: 60000 });
      const id = await app.page.evaluate(() => currentBook);
      // Progress page by page, to the last, and the book's text is ready after it.
      await app.page.waitForFunction(() => window.e2eOcr.some((p) => p.total === 3 && p.done === 3), null, { timeout: 180000 });
      await app.page.waitForFunction(() => {
        const last = window.e2eOcr.findIndex((p) => p.total === 3 && p.done === 3);
        return window.e2eOcr.slice(last).some((p) => p.ready !== undefined);
      }, null, { timeout: 60000 });
      const progress = await app.page.evaluate(() => window.e2eOcr);
      const counts = progress.filter((p) => p.total === 3).map((p) => p.done);
      assert.deepEqual(counts.at(-1), 3, JSON.stringify(progress));
      assert.ok(counts.every((n, i) => i === 0 || n >= counts[i - 1]), JSON.stringify(counts));
      const texts = await app.page.evaluate((book) => pageTexts(book, 1, 3), id);
      assert.match(texts[0].text, /Roots/i);
      assert.match(texts[2].text, /Stems/i);
    });
  } finally {
    const stderr = earlierStderr + backend.stderr();
    if (ocrFolder) fs.rmSync(ocrFolder, { recursive: true, force: true });
    await app?.close();
    await backend.stop({ keepHome: Boolean(process.env.E2E_KEEP) });
    if (process.env.E2E_KEEP) console.log(`kept ${backend.home}`);
    // The tray warns that it has no session bus: the harness runs the program without one.
    const bad = unexpectedErrorLines(stderr, [/Unable to get (the )?session bus/]);
    if (bad.length) {
      stopOk = false;
      console.log(`unexpected error lines:\n${bad.join('\n')}`);
    }
    requests.push(...backend.chat.requests);
    const all = requests;
    const read = classify(all);
    console.log(`page-script requests: ${JSON.stringify(read.scripts)}; answers: ${read.answers.length}; other: ${JSON.stringify(read.other)}`);
    if (process.env.E2E_DUMP) fs.writeFileSync(process.env.E2E_DUMP, JSON.stringify(all, null, 1));
  }
  assert.ok(stopOk, 'the program wrote error lines the scenario did not provoke');
  // Over the whole scenario the stand-in saw each page's script asked for once, one question, and
  // besides them only the import's outline and the book's analysis.
  const read = classify(requests);
  assert.equal(new Set(read.scripts).size, read.scripts.length, JSON.stringify(read.scripts));
  assert.equal(read.answers.length, 1);
  for (const other of read.other) assert.match(other, /Identify chapter and lesson starts|Analyze the complete book/);
});
