// Where the reader says narration is inside a lesson of several pages, through the running study
// runtime: a "Learn naturally" lesson covers a whole chapter, and while its later pages are spoken
// (and once it has ended) the page box, the location line, the seek bar and the notes panel name
// the page the spoken sentence comes from, while the saved place stays the runtime's own; and a book
// heard to its end, resumed, starts again from the beginning and says so. The runtime's chat service
// is the stand-in; the books come in through the real import.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { openApp, pick, runtimeStarted } from './support/app.mjs';
import { cellPages } from './support/book-state.mjs';
import { installEventLog } from './support/e2e.mjs';
import { placeShown, rootsLesson, scriptLesson, startChapterTwo } from './support/lesson.mjs';
import { writePdf } from './support/pdf.mjs';
import { importFile } from './support/quiz.mjs';
import { sharedBackend } from './support/shared-page.mjs';

const backend = sharedBackend();

// The full-width layout's own notes are headed by the chapter, the book's by the page.
const onPage = (n, layout = 'book') => ({
  pageBox: String(n),
  foot: `Page ${n} of 6 · ${n === 6 ? 'last page of this chapter' : `${6 - n === 1 ? '1 page' : `${6 - n} pages`} left in this chapter`}`,
  seek: String(n),
  seekSpoken: `Page ${n} of 6`,
  myNotes: layout === 'book' ? `Page ${n}` : 'Chapter 2: Roots',
  notesScope: `Chapter 2: Roots · Page ${n}`,
  tutorNotes: true,
});

test('a chapter\'s lesson names the page each spoken sentence comes from, also once it has ended; the saved place stays the runtime\'s', async () => {
  const { page, close } = await openApp(backend);
  try {
    await runtimeStarted(page);
    scriptLesson(backend.chat);
    const cells = await page.evaluate(importFile, writePdf(path.join(backend.home, 'Cell Biology.pdf'), cellPages));
    await startChapterTwo(page, cells);

    // The lesson, and with it the chapter, is heard to its end.
    await page.waitForFunction(() => window.e2eEvents.some((e) => /brief narration has finished/.test(e.Notice ?? '')), null, { timeout: 60000 });
    await page.waitForFunction(() => currentState === 'Idle');
    const spoken = await page.evaluate(() => window.e2eEvents.filter((e) => e.PageSentenceStarted).map((e) => e.PageSentenceStarted));
    // The runtime reports the lesson's place: its first page and the sentence's index in the lesson.
    assert.deepEqual(spoken.map((s) => [s.page, s.sentence_index]), [[4, 0], [4, 1], [4, 2]]);
    // The last sentence, made of page 6's words, was matched to that page's text.
    await page.waitForFunction(() => document.getElementById('visualPageLabel').textContent === 'PDF page 6 · matching words');
    assert.deepEqual(await page.evaluate(placeShown), onPage(6));
    const mapLine = () => document.getElementById('sessionMapProgress').textContent;
    assert.equal(await page.evaluate(mapLine), 'Page 6 of 6');
    // A question asked now is filed on the page being heard, its note and its line in the history.
    assert.deepEqual(await page.evaluate((bookId) => {
      showEvent({ TranscriptFinal: { text: 'why do root hairs take in minerals' } });
      const record = notesLoad(bookId);
      const asked = record.transcript.findLast((t) => t.k === 'q');
      return { line: asked?.page, note: findNote(record, asked?.key)?.page };
    }, cells), { line: 6, note: 6 });
    // The study map drawn again (as the book's outline arriving draws it) leaves the foot there.
    await page.evaluate((id) => loadSessionMap(id), cells);
    assert.deepEqual(await page.evaluate(placeShown), onPage(6));
    assert.equal(await page.evaluate(mapLine), 'Resuming at page 6 of 6');
    const saved = await page.evaluate((bookId) => invoke('book_progress', { bookId }), cells);
    assert.deepEqual([saved?.page, saved?.sentence_index], [4, 2]);

    // Each sentence again as the runtime reported it, one at a time, in both layouts: the reader
    // follows its page, and hearing the lesson again starts at its first page.
    for (const layout of ['book', 'flat']) {
      await page.evaluate((name) => setReaderLayout(name, false), layout);
      for (const [i, s] of spoken.entries()) {
        await page.evaluate((event) => showEvent({ PageSentenceStarted: event }), s);
        await page.waitForFunction((n) => document.getElementById('visualPageLabel').textContent === `PDF page ${n} · matching words`, 4 + i);
        assert.deepEqual(await page.evaluate(placeShown), onPage(4 + i, layout), `${layout}: ${s.text}`);
        // The study map names that page too.
        assert.equal(await page.evaluate(() => document.getElementById('sessionMapProgress').textContent), `Page ${4 + i} of 6`, `${layout}: ${s.text}`);
      }
    }
    // With the reader closed, the library's card names the page of the sentence it quotes, as each
    // sentence starts: the reader's page for an earlier sentence is not this one's.
    await page.evaluate(() => closeVisual());
    for (const [i, s] of spoken.entries()) {
      await page.evaluate(async ([bookId, event]) => {
        await invoke('set_position', { bookId, page: event.page, sentenceIndex: event.sentence_index, announce: null });
        showEvent({ PageSentenceStarted: event });
      }, [cells, s]);
      await page.waitForFunction((text) => document.querySelector('#continueCard .cc-quote')?.textContent === `“${text}”`, s.text);
      // The quote and the page are written together.
      assert.equal(await page.evaluate(() => document.querySelector('#continueCard .cc-meta').textContent.match(/page \d+ of 6/)?.[0]), `page ${4 + i} of 6`, s.text);
    }
    await page.evaluate(() => openReaderView());
    // Another style narrates the page it reports, whichever page's words its sentence shares.
    await page.evaluate((book) => {
      activeStudyMode = 'detailed';
      showEvent({ PageSentenceStarted: { book, page: 4, sentence_index: 2, text: 'Root hairs widen the surface that takes in water.' } });
    }, cells);
    await page.waitForFunction(() => document.getElementById('visualPageLabel').textContent === 'PDF page 5 · matching words');
    assert.deepEqual(pick(await page.evaluate(placeShown), ['pageBox', 'foot', 'seek']), pick(onPage(4), ['pageBox', 'foot', 'seek']));

    // Back in the lesson at its page 5, a jump away offers to go back to that page, not the lesson's first.
    await page.evaluate((event) => {
      activeStudyMode = 'brief';
      showEvent({ PageSentenceStarted: event });
    }, spoken[1]);
    await page.waitForFunction(() => document.getElementById('navPageInput').value === '5');
    assert.equal(await page.evaluate(() => navJump(2)), true);
    assert.equal(await page.textContent('#navUndo .nu-btn'), 'Undo — go back to p. 5');
  } finally {
    await page.evaluate(() => invoke('stop_runtime')).catch(() => null);
    await close();
  }
});

// The first sentence the runtime reports from now on. Runs in the page.
function nextSentence() {
  window.e2eEvents = [];
  return new Promise((resolve) => {
    onRuntimeEvent('navigation', (event, next) => {
      next();
      if (event?.PageSentenceStarted && window.e2eEvents.filter((e) => e.PageSentenceStarted).length === 1) resolve(event.PageSentenceStarted);
    });
  });
}

test('the resume of a book heard to its end says it starts again from the beginning, does so and says so; one not yet at its end resumes', async () => {
  let opened = await openApp(backend);
  try {
    await runtimeStarted(opened.page);
    scriptLesson(backend.chat);
    // A book of two pages, one lesson, heard to its end.
    const id = await opened.page.evaluate(importFile, writePdf(path.join(backend.home, 'Root Basics.pdf'),
      [['Roots anchor a plant in the soil.'], ['Root hairs widen the surface that takes in water.']]));
    await opened.page.evaluate(installEventLog);
    await opened.page.evaluate(async (bookId) => {
      await loadRecent();
      await showSectionChooser(bookId);
    }, id);
    await opened.page.click('#wholeBookButton');
    await opened.page.click('#modalChoices .mode-choice[data-mode="brief"]');
    await opened.page.clock.resume();
    await opened.page.click('#modeApplyContinue');
    const ended = () => opened.page.waitForFunction(() => window.e2eEvents.some((e) => /brief narration has finished/.test(e.Notice ?? '')), null, { timeout: 60000 });
    await ended();
    await opened.page.waitForFunction(() => currentState === 'Idle');
    assert.deepEqual(await opened.page.evaluate((bookId) => invoke('book_progress', { bookId }), id),
      { page: 1, sentence_index: 2, sentence_text: 'Root hair cells take in minerals from the soil.' });
    const cardLabel = (page) => page.evaluate(async () => {
      await renderContinue();
      return document.querySelector('#continueCard .btn.primary').textContent;
    });
    // Still the book studied now, the reader closed: its card says what its page says and, pressed,
    // starts it again.
    await opened.page.click('#closeVisual');
    assert.equal(await cardLabel(opened.page), 'Start again from the beginning');
    const again = opened.page.evaluate(nextSentence);
    await opened.page.click('#continueCard .btn.primary');
    const heardAgain = await again;
    assert.deepEqual([heardAgain.page, heardAgain.sentence_index], [1, 0]);
    await ended();
    await opened.page.waitForFunction(() => currentState === 'Idle');

    const cases = [
      // The program started again: the Continue card's resume opens the book and resumes it.
      { name: 'the Continue card', resume: async (page) => page.click('#continueCard .btn.primary') },
      // The library's resume of a book not being studied.
      { name: 'the library', resume: async (page) => page.evaluate((bookId) => { resumeLibraryBook(findBook(bookId)); }, id) },
      // The open book's own button, the page opened from the library.
      { name: 'the open book', resume: async (page) => {
        await page.evaluate((bookId) => openBookDetail(findBook(bookId)), id);
        await page.click('#resumeStudy');
      } },
      // Not at its end: the lesson's second sentence of three.
      { name: 'a place before the end', place: 1, resume: async (page) => page.evaluate((bookId) => { resumeLibraryBook(findBook(bookId)); }, id),
        first: { page: 1, sentence_index: 1 }, over: false },
    ];
    for (const c of cases) {
      if (c.place !== undefined) await opened.page.evaluate(([bookId, index]) => invoke('set_position', { bookId, page: 1, sentenceIndex: index, announce: null }), [id, c.place]);
      await opened.close();
      opened = await openApp(backend);
      const { page } = opened;
      await runtimeStarted(page);
      await page.clock.resume();
      await page.evaluate(installEventLog);
      // Every toast shown from here on.
      await page.evaluate(() => {
        window.toasts = [];
        const host = document.getElementById('toast');
        new MutationObserver(() => window.toasts.push(host.textContent)).observe(host, { childList: true, characterData: true, subtree: true });
      });
      await page.waitForFunction((bookId) => document.getElementById('continueCard').dataset.bookId === String(bookId), id);
      // The open book's button says what it will do from that place.
      const label = await page.evaluate(async (bookId) => {
        await fillBook(findBook(bookId));
        return document.getElementById('resumeLabel').textContent;
      }, id);
      assert.equal(label, c.over === false ? 'Resume where you left off' : 'Start again from the beginning', c.name);
      assert.equal(await cardLabel(page), label, c.name);
      const first = page.evaluate(nextSentence);
      await c.resume(page);
      const heard = await first;
      assert.deepEqual([heard.page, heard.sentence_index], c.first ? [c.first.page, c.first.sentence_index] : [1, 0], c.name);
      const said = (await page.evaluate(() => window.toasts)).includes('Your place was at the end of this book, so it starts again from the beginning.');
      assert.equal(said, c.over !== false, c.name);
      // Heard to its end again before the next case.
      await ended();
      await page.waitForFunction(() => currentState === 'Idle');
    }
  } finally {
    await opened.page.evaluate(() => invoke('stop_runtime')).catch(() => null);
    await opened.close();
  }
});

// Chapter 2's lesson again, its second sentence in none of the chapter's words.
const wordlessLesson = 'Roots anchor a plant firmly in the soil. Then we move on, together, to what comes next. '
  + 'Root hair cells take in minerals from the soil.';

// What the library shows of a book's saved place: the Continue card, the open book's "Your saved
// place" and its study plan, opened from the open book's pill. Runs in the page.
async function savedPlaceShown(bookId) {
  await loadRecent();
  await renderContinue();
  const book = findBook(bookId);
  await openBookDetail(book);
  await fillBook(book);
  const pill = document.getElementById('detailEtaText').textContent;
  document.getElementById('detailEtaPill').click();
  await new Promise((resolve) => {
    const wait = () => (!document.getElementById('studyPlanOverlay').classList.contains('hidden') && planUi.book ? resolve() : setTimeout(wait, 20));
    wait();
  });
  const shown = {
    card: document.querySelector('#continueCard .cc-meta').textContent.match(/page \d+ of \d+/)?.[0] ?? null,
    quote: document.querySelector('#continueCard .cc-quote')?.textContent ?? null,
    detail: document.querySelector('#detailProgress .dp-line').textContent.match(/^Page \d+ of \d+ · sentence \d+/)?.[0] ?? null,
    plan: document.getElementById('spBookTitle').textContent.match(/^Current position: \d+\/\d+/)?.[0] ?? null,
    // The estimate the plan gives is the one the pill just clicked showed.
    samePill: pillText(studyEstimate(planUi.book, planUi.sections, planUi.page, loadBookPlan(bookId))) === pill,
  };
  closePlanDialog();
  return shown;
}

test('a chapter\'s sentence that shares no word with its pages is shown at its page in the lesson\'s order; a saved place in the chapter is shown at its sentence\'s page, after a restart too', async () => {
  let opened = await openApp(backend);
  try {
    await runtimeStarted(opened.page);
    backend.chat.respond((request) => (/Source pages: /.test(JSON.stringify(request?.messages ?? request))
      ? { text: wordlessLesson }
      : { text: JSON.stringify({ overview: 'A short book about cells and roots.', key_points: ['Roots take in water and minerals'] }) }));
    const cells = await opened.page.evaluate(importFile, writePdf(path.join(backend.home, 'Root Chapter.pdf'),
      // Another book than the first test's, which has its own lesson.
      cellPages.map((lines, i) => (i === 0 ? [...lines, 'A second edition.'] : lines))));
    await opened.page.evaluate(installEventLog);
    await opened.page.evaluate(async (id) => {
      await loadRecent();
      await showSectionChooser(id);
    }, cells);
    await opened.page.click('#sectionChoices .section-choice:has-text("Chapter 2")');
    await opened.page.click('#modalChoices .mode-choice[data-mode="brief"]');
    await opened.page.clock.resume();
    await opened.page.click('#modeApplyContinue');
    await opened.page.waitForFunction(() => window.e2eEvents.some((e) => /brief narration has finished/.test(e.Notice ?? '')), null, { timeout: 60000 });
    await opened.page.waitForFunction(() => currentState === 'Idle');
    const spoken = await opened.page.evaluate(() => window.e2eEvents.filter((e) => e.PageSentenceStarted).map((e) => e.PageSentenceStarted));
    assert.deepEqual(spoken.map((s) => [s.page, s.sentence_index]), [[4, 0], [4, 1], [4, 2]]);

    // Each sentence again, as the runtime reported it: the wordless one is on page 5, between the
    // pages of its neighbours, and its label claims no matching words.
    const labels = { 0: 'PDF page 4 · matching words', 1: 'PDF page 5', 2: 'PDF page 6 · matching words' };
    for (const layout of ['book', 'flat']) {
      await opened.page.evaluate((name) => setReaderLayout(name, false), layout);
      for (const [i, s] of spoken.entries()) {
        await opened.page.evaluate((event) => showEvent({ PageSentenceStarted: event }), s);
        await opened.page.waitForFunction((label) => document.getElementById('visualPageLabel').textContent === label, labels[i]);
        assert.deepEqual(pick(await opened.page.evaluate(placeShown), ['pageBox', 'foot', 'seek']), pick(onPage(4 + i), ['pageBox', 'foot', 'seek']), `${layout}: ${s.text}`);
        // The book's left page is the page named.
        if (layout === 'book') {
          assert.deepEqual(await opened.page.evaluate(() => [...document.querySelectorAll('#visualSource .source-page-label')].map((label) => label.textContent)),
            [`PDF PAGE ${4 + i}`], `${layout}: ${s.text}`);
        }
      }
      // The wordless sentence heard again after the lesson's last: its own page, not the last one matched.
      await opened.page.evaluate((event) => showEvent({ PageSentenceStarted: event }), spoken[1]);
      await opened.page.waitForFunction(() => document.getElementById('visualPageLabel').textContent === 'PDF page 5');
      assert.deepEqual(await opened.page.evaluate(() => [document.getElementById('navPageInput').value,
        ...(bookMode() ? [...document.querySelectorAll('#visualSource .source-page-label')].map((label) => label.textContent) : [])]),
      layout === 'book' ? ['5', 'PDF PAGE 5'] : ['5'], layout);
    }

    // The saved place at each sentence of the lesson, read by a page started again.
    const cases = [
      { index: 2, page: 6, quote: '“Root hair cells take in minerals from the soil.”' },
      { index: 1, page: 5, quote: '“Then we move on, together, to what comes next.”' },
      { index: 0, page: 4, quote: '“Roots anchor a plant firmly in the soil.”' },
    ];
    for (const c of cases) {
      await opened.page.evaluate(([bookId, index]) => invoke('set_position', { bookId, page: 4, sentenceIndex: index, announce: null }), [cells, c.index]);
      await opened.close();
      opened = await openApp(backend);
      await runtimeStarted(opened.page);
      assert.deepEqual(await opened.page.evaluate(savedPlaceShown, cells),
        // Each page has one sentence of the lesson: the place is that page's first.
        { card: `page ${c.page} of 6`, quote: c.quote, detail: `Page ${c.page} of 6 · sentence 1`, plan: `Current position: ${c.page}/6`, samePill: true }, `sentence ${c.index + 1}`);
    }
  } finally {
    await opened.page.evaluate(() => invoke('stop_runtime')).catch(() => null);
    await opened.close();
  }
});

test('in the two-page book a turn inside a chapter\'s lesson draws the page turned to alone, labels it once and keeps the notes\' rows', async () => {
  const opened = await openApp(backend);
  const { page } = opened;
  try {
    await runtimeStarted(page);
    backend.chat.respond((request) => (/Source pages: /.test(JSON.stringify(request?.messages ?? request))
      ? { text: wordlessLesson }
      : { text: JSON.stringify({ overview: 'A short book about cells and roots.', key_points: ['Roots take in water and minerals'] }) }));
    const book = await page.evaluate(importFile, writePdf(path.join(backend.home, 'Root Pages.pdf'),
      cellPages.map((lines, i) => (i === 0 ? [...lines, 'A third edition.'] : lines))));
    await page.evaluate((name) => setReaderLayout(name, false), 'book');
    await startChapterTwo(page, book);
    await page.waitForFunction(() => window.e2eEvents.some((e) => /brief narration has finished/.test(e.Notice ?? '')), null, { timeout: 60000 });
    await page.waitForFunction(() => currentState === 'Idle');
    const spoken = await page.evaluate(() => window.e2eEvents.filter((e) => e.PageSentenceStarted).map((e) => e.PageSentenceStarted));
    assert.deepEqual(spoken.map((s) => [s.page, s.sentence_index]), [[4, 0], [4, 1], [4, 2]]);

    // Each sentence again, from page 4: the wordless one turns to page 5 in the lesson's order, the
    // last to page 6 by its words, the wordless one back to page 5.
    const show = async (s, label) => {
      await page.evaluate((event) => showEvent({ PageSentenceStarted: event }), s);
      await page.waitForFunction((want) => document.getElementById('visualPageLabel').textContent === want, label);
      await page.evaluate(() => pfRenderPageNotes());
    };
    await show(spoken[0], 'PDF page 4 · matching words');
    await page.evaluate(() => {
      window.turns = { drawn: [], labels: [], rows: 0 };
      new MutationObserver((records) => {
        for (const r of records) {
          for (const node of r.addedNodes) if (node.classList?.contains('source-passage')) window.turns.drawn.push(Number(node.dataset.page));
        }
      }).observe(document.getElementById('visualSource'), { childList: true });
      // Every text the label is given, each write apart.
      new MutationObserver((records) => {
        for (const r of records) window.turns.labels.push(r.type === 'characterData' ? r.target.data : [...r.addedNodes].map((n) => n.textContent).join(''));
      }).observe(document.getElementById('visualPageLabel'), { childList: true, characterData: true, subtree: true });
      new MutationObserver((records) => {
        window.turns.rows += records.length;
      }).observe(document.getElementById('pageNotes'), { childList: true });
    });
    const seen = [];
    for (const [s, label, at] of [[spoken[1], 'PDF page 5', 5], [spoken[2], 'PDF page 6 · matching words', 6], [spoken[1], 'PDF page 5', 5]]) {
      await show(s, label);
      const turn = await page.evaluate(() => {
        const { drawn, labels, rows } = window.turns;
        window.turns = { drawn: [], labels: [], rows: 0 };
        return { drawn: [...new Set(drawn)], labels, rows,
          shown: [...document.querySelectorAll('#visualSource .source-page-label')].map((l) => l.textContent) };
      });
      seen.push(turn);
      // The pages of the lesson share its script: the tutor's notes stay as they are.
      assert.deepEqual(turn, { drawn: [at], labels: [label], rows: 0, shown: [`PDF PAGE ${at}`] }, `${s.text}: ${JSON.stringify(seen)}`);
    }
  } finally {
    await page.evaluate(() => invoke('stop_runtime')).catch(() => null);
    await opened.close();
  }
});

test('a style chosen while a book is resumed names the saved page as the one starting, the page narration starts at', async () => {
  let opened = await openApp(backend);
  try {
    await runtimeStarted(opened.page);
    scriptLesson(backend.chat);
    // A book studied before, its place saved at chapter 2's start, page 4, its style not yet chosen.
    const id = await opened.page.evaluate(importFile, writePdf(path.join(backend.home, 'Roots Resumed.pdf'),
      cellPages.map((lines, i) => (i === 1 ? [...lines, 'A resumed edition.'] : lines))));
    await opened.page.evaluate((bookId) => invoke('set_position', { bookId, page: 4, sentenceIndex: 0, announce: null }), id);
    await opened.close();
    opened = await openApp(backend);
    const { page } = opened;
    await runtimeStarted(page);
    await page.clock.resume();
    await page.evaluate(installEventLog);
    const first = page.evaluate(nextSentence);
    first.catch(() => null);  // a failure below is the one to report
    // Every start line the header and the activity badge show from the resume on.
    await page.evaluate(async (bookId) => {
      await loadRecent();
      window.startLines = [];
      const watch = new MutationObserver(() => {
        for (const line of [document.getElementById('bookMeta').textContent, document.getElementById('activityText').textContent])
          if (/^(Starting|Getting)/.test(line) && window.startLines.at(-1) !== line) window.startLines.push(line);
      });
      for (const host of ['bookMeta', 'activityText']) watch.observe(document.getElementById(host), { childList: true, characterData: true, subtree: true });
      resumeLibraryBook(findBook(bookId));
    }, id);
    await page.waitForFunction(() => currentState === 'AwaitingMode' && isShown(document.getElementById('modeOverlay')));
    // A question and its answer in the caption strip, as the page shows them, before the style.
    await page.evaluate(() => {
      showEvent({ TranscriptFinal: { text: 'what will this book cover' } });
      showEvent({ AnswerChunk: 'Cells and roots.' });
    });
    await page.click('#modalChoices .mode-choice[data-mode="brief"]');
    await page.click('#modeApplyContinue');
    // The new style's narration starts without them.
    await page.waitForFunction(() => window.startLines.includes('Starting page 4…'));
    assert.deepEqual(await page.evaluate(() => [document.getElementById('transcript').textContent, isShown(document.getElementById('spokenAnswer'))]), ['', false]);
    const heard = await first;
    assert.equal(heard.page, 4);
    const lines = await page.evaluate(() => window.startLines);
    assert.ok(lines.includes('Starting page 4…'), JSON.stringify(lines));
    assert.deepEqual(lines.filter((line) => /page \d/.test(line) && !/page 4\b/.test(line)), []);
  } finally {
    await opened.page.evaluate(() => invoke('stop_runtime')).catch(() => null);
    await opened.close();
  }
});

test('a page typed in the page box is the caption strip\'s page at once, while its lesson is written, also while the style sheet still slides away; the earlier question and answer stay behind', async () => {
  const { page, close } = await openApp(backend);
  // The page's movements stand still from the style's Continue on, so that the style sheet is still
  // on its way out while the page is typed, as on a slow machine.
  const devtools = await page.context().newCDPSession(page);
  try {
    await runtimeStarted(page);
    scriptLesson(backend.chat);
    const cells = await page.evaluate(importFile, writePdf(path.join(backend.home, 'Roots Jumped.pdf'),
      cellPages.map((lines, i) => (i === 2 ? [...lines, 'A jumped edition.'] : lines))));
    await devtools.send('Animation.enable');
    await startChapterTwo(page, cells, { beforeContinue: () => devtools.send('Animation.setPlaybackRate', { playbackRate: 0 }) });
    await page.waitForFunction(() => sheetLeaving);
    await page.waitForFunction(() => window.e2eEvents.some((e) => e.PageSentenceStarted));
    // The title line the first sentence refreshes is back, so that it does not come after the start below.
    await page.waitForFunction(() => /\d+ pages · Learn naturally/.test(document.getElementById('bookMeta').textContent));
    // The lesson from page 5 waits for the tutor until the caption strip has been read.
    let release;
    const written = new Promise((resolve) => { release = resolve; });
    backend.chat.respond((request) => (/Source pages: /.test(JSON.stringify(request?.messages ?? request))
      ? { text: rootsLesson, until: written }
      : { text: JSON.stringify({ overview: 'A short book about cells and roots.', key_points: ['Roots take in water and minerals'] }) }));
    await page.evaluate(() => {
      showEvent({ TranscriptFinal: { text: 'why do roots matter' } });
      showEvent({ AnswerChunk: 'They hold the plant.' });
    });
    await page.fill('#navPageInput', '5');
    // The sheet going away holds neither the focus nor the page typed.
    assert.deepEqual(await page.evaluate(() => ({ focus: document.activeElement?.id, typed: document.getElementById('navPageInput').value })),
      { focus: 'navPageInput', typed: '5' });
    await page.press('#navPageInput', 'Enter');
    await page.waitForFunction(() => document.getElementById('bookMeta').textContent === 'Starting page 5…');
    // A sentence of the lesson left behind, come with a later poll, is not the start of page 5.
    await page.evaluate((book) => showEvent({ PageSentenceStarted: { book, page: 4, sentence_index: 2, text: 'Root hair cells take in minerals from the soil.' } }), cells);
    try {
      assert.deepEqual(await page.evaluate(() => ({
        page: document.getElementById('pageNumber').textContent,
        line: document.getElementById('sentenceLabel').textContent,
        asked: document.getElementById('transcript').textContent,
        answer: isShown(document.getElementById('spokenAnswer')),
        header: document.getElementById('bookMeta').textContent,
      })), { page: '05', line: 'Your narration will appear here.', asked: '', answer: false, header: 'Starting page 5…' });
    } finally {
      release();
    }
  } finally {
    await devtools.send('Animation.setPlaybackRate', { playbackRate: 1 }).catch(() => null);
    await page.evaluate(() => invoke('stop_runtime')).catch(() => null);
    await close();
  }
});

// The three estimate pills of a book. Runs in the page.
const pillTexts = () => ({
  library: isShown(document.getElementById('libraryEtaPill')) ? document.getElementById('libraryEtaText').textContent : null,
  detail: document.getElementById('detailEtaText')?.textContent ?? null,
});

test('a book\'s estimate is the one its outline, plan and saved place give on every pill, also in the library just after the program starts again', async () => {
  let opened = await openApp(backend);
  try {
    await runtimeStarted(opened.page);
    // Two chapters of thirty pages, the second left out of the plan, the place saved on page 10:
    // twenty-one pages are left to hear.
    const pages = Array.from({ length: 60 }, (_, i) => [...(i % 30 === 0 ? [`Chapter ${i / 30 + 1}: ${i ? 'Leaves' : 'Roots'}`] : []),
      `Page ${i + 1} tells how plants grow roots and leaves.`]);
    const id = await opened.page.evaluate(importFile, writePdf(path.join(backend.home, 'Sixty Pages.pdf'), pages));
    await opened.page.evaluate(async (bookId) => {
      await invoke('set_book_study_mode', { bookId, mode: 'brief', startPage: 1 });
      await invoke('set_position', { bookId, page: 10, sentenceIndex: 0, announce: null });
      const outline = await invoke('book_sections', { bookId });
      const left = outline.find((s) => Number(s.start_page) === 31);
      saveBookPlan(bookId, { ...loadBookPlan(bookId), excluded: { [`${left.start_page}-${left.end_page}`]: true } });
      currentBook = bookId;
      await loadRecent();
      const book = findBook(bookId);
      await openBookDetail(book);
      await fillBook(book);
    }, id);
    const before = await opened.page.evaluate(pillTexts);
    // 21 pages at 1.4 minutes, with 30 % of the time for practice: 42 minutes, a day at an hour a day.
    assert.equal(before.detail, 'Est. 1d · 1h/day');
    assert.equal(before.library, before.detail);

    // The program started again keeps what its page stored, the plan among it.
    const stored = await opened.page.evaluate(() => JSON.stringify(Object.entries(localStorage)));
    await opened.close();
    opened = await openApp(backend, { init: `for (const [k, v] of ${stored}) localStorage.setItem(k, v);` });
    await runtimeStarted(opened.page);
    await opened.page.evaluate(async (bookId) => {
      currentBook = bookId;
      await loadRecent();
    }, id);
    await opened.page.waitForFunction(() => isShown(document.getElementById('libraryEtaPill')));
    assert.equal((await opened.page.evaluate(pillTexts)).library, before.detail);
  } finally {
    await opened.close();
  }
});

test('a book heard to its end reads done on the library\'s pill after the program starts again, though its saved place is its last lesson\'s first page', async () => {
  let opened = await openApp(backend);
  try {
    await runtimeStarted(opened.page);
    const id = await opened.page.evaluate(importFile, writePdf(path.join(backend.home, 'Heard Through.pdf'),
      [['Roots anchor a plant in the soil.'], ['Root hairs take in water from the soil.']]));
    // Both pages narrated to their end; the place kept is the lesson's first page, at its last sentence.
    await opened.page.evaluate(async (bookId) => {
      const snapshot = await invoke('cloud_book_snapshot', { bookId });
      await invoke('cloud_merge_book', {
        bookId, snapshot: { ...snapshot, narrated_pages: [1, 2], position: { page: 1, sentence_index: 1, updated_at: '2026-03-01 09:00:00' } },
      });
    }, id);
    await opened.close();
    opened = await openApp(backend);
    await runtimeStarted(opened.page);
    await opened.page.evaluate(async (bookId) => {
      currentBook = bookId;
      await loadRecent();
    }, id);
    await opened.page.waitForFunction((bookId) => donePctSync(bookId) >= 0 && planInputsKnown(bookId), id);
    // As the program's start can have it: the book's narrated pages come after its outline and place.
    await backend.control('delay_reply', { command: 'narrated_pages', ms: 1500 });
    await opened.page.evaluate((bookId) => {
      StudyNav.forgetBook(bookId);
      planInputsRead.delete(bookKey(bookId));
      refreshBookPlan(bookId);
      StudyNav.refreshProgress(bookId, true);
    }, id);
    // Once what the estimate counts from is known for the book, its pill says nothing is left.
    await opened.page.waitForFunction((bookId) => donePctSync(bookId) >= 0 && planInputsKnown(bookId)
      && isShown(document.getElementById('libraryEtaPill')), id);
    assert.equal((await opened.page.evaluate(pillTexts)).library, 'ETA · Done');
  } finally {
    await opened.close();
  }
});
