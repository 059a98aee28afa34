// Where a study comes to rest, through the running study runtime: a book heard to its end counts
// as wholly read in the reader's header and the library and leaves the status line at "Ready",
// there, in the library and once the book is deleted; and a lesson the chat service refuses to
// write leaves the notes panel's preparing state. The runtime's chat service is the stand-in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openApp, observe, pick, runtimeStarted, waitUntil } from './support/app.mjs';
import { installEventLog, scriptReplies } from './support/e2e.mjs';
import { keepSuggestedTitle } from './support/library.mjs';
import { sharedBackend } from './support/shared-page.mjs';

const backend = sharedBackend();

// A text book of two pages (a text's page holds 400 words) without a single heading: one lesson of
// the recommended style covers both pages.
const plantWords = ['roots', 'stems', 'leaves', 'flowers', 'seeds', 'fruits', 'buds', 'bark'];
function writeTwoPageBook(name) {
  const sentences = [];
  for (let i = 0; sentences.join(' ').split(' ').length < 560; i += 1) {
    sentences.push(`Plant ${plantWords[i % plantWords.length]} number ${i + 1} take in water and light to grow.`);
  }
  const file = path.join(backend.home, name);
  fs.writeFileSync(file, `${sentences.join(' ')}\n`);
  return file;
}

// Imports `file` through the import button, keeps its suggested title and starts the whole book in
// the recommended style, as a learner does; the page's clock runs in real time from then on.
async function studyWholeBook(page, file) {
  await backend.control('file_dialog', { path: file });
  await page.click('#importButton');
  await keepSuggestedTitle(page);
  await page.clock.resume();
  await page.waitForFunction(() => !document.getElementById('sectionOverlay').classList.contains('hidden'));
  const book = await page.evaluate(() => currentBook);
  await page.click('#wholeBookButton');
  await page.waitForFunction(() => !document.getElementById('modeOverlay').classList.contains('hidden'));
  await page.click('#modalChoices .mode-choice:has-text("Learn naturally · Recommended")');
  await page.waitForFunction(() => modeDraft && modeDraft.languageInfo);
  await page.click('#modeApplyContinue');
  return book;
}

const stateSeen = (page, state) => page.evaluate((s) => window.e2eEvents.some((e) => e.State === s), state);
const status = async (page) => pick(await page.evaluate(observe), ['status', 'statusReady']);

test('a two-page book heard to its end counts as read, and the status line rests at "Ready"', async () => {
  const { page, close } = await openApp(backend);
  try {
    await runtimeStarted(page);
    scriptReplies(backend.chat);
    await page.evaluate(installEventLog);
    const book = await studyWholeBook(page, writeTwoPageBook('Plant Basics.txt'));
    // The one lesson is written for both pages, plays its five sentences and ends the narration.
    await waitUntil(() => stateSeen(page, 'Narrating'), 'narration');
    await page.waitForFunction(() => currentState === 'Idle', null, { timeout: 120000 });
    const events = await page.evaluate(() => window.e2eEvents);
    assert.ok(events.some((e) => e.Notice === 'The brief narration has finished. You can still browse the original pages.'),
      JSON.stringify(events.filter((e) => !('State' in e))));
    assert.equal(events.filter((e) => 'PageSentenceStarted' in e).length, 5);

    assert.deepEqual(await page.evaluate((bookId) => invoke('narrated_pages', { bookId }), book), [1, 2]);
    await page.waitForFunction(() => document.querySelector('#navBookPct .nav-pct-text')?.textContent.startsWith('100% of the book'));
    assert.deepEqual(await status(page), { status: 'Ready', statusReady: true });

    // In the library the shelf's badge and the Continue card read the same share.
    await page.click('#closeVisual');
    await page.waitForFunction(() => document.getElementById('visualOverlay').classList.contains('hidden'));
    await page.waitForFunction((id) => document.querySelector(`.spine[data-book-id="${id}"] .nav-pct-text`)?.textContent === 'Done', book);
    assert.deepEqual(await status(page), { status: 'Ready', statusReady: true });

    // Once the book is deleted nothing narrates.
    await page.evaluate((id) => openBookDelete(recentBooksCache.find((b) => b.id === id)), book);
    await page.click('#confirmDeleteBook');
    await page.waitForFunction(() => !document.getElementById('deleteBookDialog').open);
    await page.waitForFunction(() => currentState === 'Idle');
    assert.deepEqual(await status(page), { status: 'Ready', statusReady: true });
  } finally {
    await close();
  }
});

test('a lesson the chat service refuses to write leaves the notes panel\'s preparing state', async () => {
  const { page, close } = await openApp(backend);
  try {
    await runtimeStarted(page);
    // The book's brief comes through; every lesson is refused.
    backend.chat.respond((request) => (/Source pages: /.test(JSON.stringify(request?.messages ?? request))
      ? { status: 500 }
      : { text: JSON.stringify({ overview: 'A short book about plants.', key_points: ['Plants take in water and light'] }) }));
    await page.evaluate(installEventLog);
    // Whether the notes panel showed its preparing state at all.
    await page.evaluate(() => {
      const skel = document.getElementById('notesSkel');
      window.skelShown = false;
      new MutationObserver(() => { window.skelShown ||= !skel.classList.contains('hidden'); }).observe(skel, { attributes: true });
    });
    await studyWholeBook(page, writeTwoPageBook('Refused Plants.txt'));
    await page.waitForFunction(() => currentState === 'Error(PreparationFailed)', null, { timeout: 120000 });
    assert.equal(await page.evaluate(() => window.skelShown), true);
    assert.match((await page.evaluate(observe)).studyRetry, /^Couldn't prepare page 1: the chat service answered with an error \(HTTP 500\)/);
    // The next report of the state, handled in full once a later one comes, finds nothing being
    // prepared.
    const reports = await page.evaluate(() => window.e2eEvents.filter((e) => 'State' in e).length);
    await page.waitForFunction((n) => window.e2eEvents.filter((e) => 'State' in e).length >= n + 2, reports);
    assert.deepEqual(await page.evaluate(() => ({
      preparing: !document.getElementById('notesSkel').classList.contains('hidden'),
      generating: document.body.classList.contains('is-generating'),
      notes: document.getElementById('pageNotes').textContent,
    })), { preparing: false, generating: false, notes: 'Open a chapter to see the tutor’s notes for each page.' });
  } finally {
    await close();
  }
});

// The runtime reports its state on every tick: only arriving at rest puts "Ready" back, so a text the
// page shows while the runtime stays at rest, and the start under way, keep theirs.
test('the status line reads "Ready" on coming to rest, and the rest of every tick leaves other texts', async () => {
  const { page, close } = await openApp(backend);
  try {
    await runtimeStarted(page);
    const rows = [
      { name: 'narration ends', steps: [{ state: 'Narrating' }, { state: 'Idle' }], status: 'Ready', ready: true },
      { name: 'a paused narration ends', steps: [{ state: 'Paused(Narration)' }, { state: 'Idle' }], status: 'Ready', ready: true },
      { name: 'an import while at rest', steps: [{ state: 'Idle' }, { status: 'Importing document…' }, { state: 'Idle' }],
        status: 'Importing document…', ready: false },
      { name: 'a start passing through rest', steps: [{ state: 'Narrating' }, { start: true }, { state: 'Idle' }], status: 'Starting', ready: true },
    ];
    for (const row of rows) {
      // Each row's steps run at once, between two of the page's polls.
      const shown = await page.evaluate((steps) => {
        for (const step of steps) {
          if (step.state) showEvent({ State: step.state });
          if (step.status) setStatus(step.status);
          if (step.start) studyStart(null, 'Plant Basics');
        }
        const seen = { status: document.getElementById('statusText').textContent, ready: document.getElementById('statusDot').classList.contains('ready') };
        studyPending = null;
        clearInterval(studyTicker);
        return seen;
      }, row.steps);
      assert.deepEqual(shown, { status: row.status, ready: row.ready }, row.name);
    }
  } finally {
    await close();
  }
});
