// Titles, library search and the mini player: the title suggestions for a new book (from the file
// name, the first page and the back end's title), the dialog after a real import, the search
// shortcuts, the notes panel's skeleton while a study is prepared, and the mini player that takes
// over when the reader closes during narration.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { commandsSince, observe, openApp, runtimeStarted } from './support/app.mjs';
import {
  bookRow, drawLibrary, miniPlayerProblems, miniPlayerBoxes, narratingWithReaderClosed, openLibraryApp, showReaderOn,
} from './support/library.mjs';
import { viewport } from './support/harness.mjs';
import { writePdf } from './support/pdf.mjs';
import { sharedBackend } from './support/shared-page.mjs';

const backend = sharedBackend();

test('file titles, file-name checks, first-page headings, capitals and subjects', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const got = await page.evaluate(() => ({
      titles: ['NCERT_class10_science_jesc101.pdf', '/home/me/notes.md', 'C:\\Books\\Field Guide.MARKDOWN', 'plain.Text',
        'report.txt', 'cell-biology.notes (2).pdf', 'ORGANIC_CHEMISTRY.pdf', 'grade5 maths unit3.pdf']
        .map((p) => [p, cleanFileTitle(p)]),
      stems: ['a/b/notes.md', 'book.markdown', 'x.TEXT', 'story.epub'].map(fileStem),
      fileNames: [['kebo101', '/x/kebo101.pdf'], ['Notes.pdf', 'a.pdf'], ['my_book', 'b.pdf'], ['Averyveryverylongname', 'c.pdf'],
        ['Microsoft Word - thesis', 'd.pdf'], ['Cell Biology', 'e.pdf'], ['', 'f.pdf']].map(([t, p]) => looksLikeFileName(t, p)),
      caps: ['THE LIVING WORLD', 'HISTORY OF THE USA AND UK', 'PART II: DNA AND RNA', 'Already Mixed CASE'].map(smartCase),
      headings: [
        [{ text: 'NCERT\nCONTENTS\nwww.ncert.nic.in\n12\nCHEMICAL REACTIONS AND EQUATIONS\nCLASS X\nBody text.' }],
        [{ text: 'Chapter 3\nThese lines all end in a full stop.\n' }, { text: 'Plant Growth\nStandard 6\n' }],
        [{ text: 'a, b, c;\nPage 4\n' }],
      ].map(headingFromPages),
      subjects: [
        inferBookCategory({ title: 'Notes' }, [{ text: 'Photosynthesis in every species; genetics and ecology.' }], 'study'),
        inferBookCategory({ title: 'Notes' }, [{ text: 'Algebra and chemistry.' }], 'study'),
        inferBookCategory({ title: 'A tale' }, [], 'fiction'),
        inferBookCategory({ title: 'Cracking the job interview' }, [], 'study'),
      ],
    }));
    assert.deepEqual(got.titles, [
      ['NCERT_class10_science_jesc101.pdf', 'NCERT class 10 science'],
      ['/home/me/notes.md', 'Notes'],
      ['C:\\Books\\Field Guide.MARKDOWN', 'Field Guide'],
      ['plain.Text', 'Plain'],
      ['report.txt', 'Report'],
      ['cell-biology.notes (2).pdf', 'Cell Biology Notes'],
      ['ORGANIC_CHEMISTRY.pdf', 'Organic Chemistry'],
      ['grade5 maths unit3.pdf', 'Grade 5 Maths Unit 3'],
    ]);
    assert.deepEqual(got.stems, ['notes', 'book', 'x', 'story.epub']);
    assert.deepEqual(got.fileNames, [true, true, true, true, true, false, true]);
    assert.deepEqual(got.caps, ['The Living World', 'History of the USA and UK', 'Part II: DNA and RNA', 'Already Mixed CASE']);
    assert.deepEqual(got.headings, ['Chemical Reactions and Equations Class X', 'Plant Growth Standard 6', '']);
    assert.deepEqual(got.subjects, ['Biology', '', 'Fiction', 'Interview Preparation']);
  } finally {
    await close();
  }
});

async function readyApp() {
  const app = await openApp(backend);
  await runtimeStarted(app.page);
  return app;
}

const chips = () => [...document.querySelectorAll('#titleChips .ts-chip')].map((chip) => ({
  text: chip.querySelector('.ts-text').textContent, reason: chip.querySelector('.ts-why').textContent, on: chip.classList.contains('on'),
}));

async function importAndAsk(page, file) {
  await backend.control('file_dialog', { path: file });
  await page.click('#importButton');
  await page.waitForSelector('#titleOverlay:not(.hidden) #titleSkip');
  return page.evaluate(chips);
}

test('the title dialog after a real import: file name, first-page heading, Markdown and markup-like titles', async () => {
  const { page, close } = await readyApp();
  try {
    const ncert = writePdf(path.join(backend.home, 'NCERT_class10_science_jesc101.pdf'),
      [['CHEMICAL REACTIONS AND EQUATIONS'], ['A chemical reaction forms new molecules.']]);
    const offered = await importAndAsk(page, ncert);
    assert.deepEqual(offered, [
      { text: 'Chemical Reactions and Equations', reason: 'First page heading', on: true },
      { text: 'NCERT class 10 science', reason: 'From the file name', on: false },
    ]);
    assert.equal(await page.inputValue('#titleInput'), 'Chemical Reactions and Equations');
    assert.equal(await page.inputValue('#importCategory'), 'Chemistry');
    assert.match(await page.textContent('#titleFile'), /^NCERT_class10_science_jesc101 · 2 pages$/);
    // Typing marks the matching chip; "Keep suggested" still takes the suggestion.
    await page.fill('#titleInput', 'NCERT class 10 science');
    assert.deepEqual((await page.evaluate(chips)).map((c) => c.on), [false, true]);
    const mark = (await backend.control('calls')).length;
    await page.click('#titleSkip');
    await page.waitForFunction(() => !document.getElementById('sectionOverlay').classList.contains('hidden'));
    assert.equal(await page.isVisible('#titleOverlay'), false);
    assert.ok((await commandsSince(backend, mark)).includes('save_book_metadata'));
    assert.equal(await page.evaluate(() => findBook(currentBook).title), 'Chemical Reactions and Equations');
    await page.click('#cancelSection');

    const notes = path.join(backend.home, 'notes.md');
    fs.writeFileSync(notes, 'these are my notes, written quickly.\n\nmore notes follow here.\n');
    const fromMd = await importAndAsk(page, notes);
    assert.deepEqual(fromMd, [{ text: 'Notes', reason: 'From the file name', on: true }]);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('sectionOverlay').classList.contains('hidden'));
    await page.click('#cancelSection');

    const marked = writePdf(path.join(backend.home, 'marked.pdf'), [['The <b>Bold</b> Cell Guide'], ['Cells are small.']]);
    const fromText = await importAndAsk(page, marked);
    assert.equal(fromText[0].text, 'The <b>Bold</b> Cell Guide');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#titleOverlay b').length), 0);
    await page.fill('#titleInput', '  ');
    await page.click('#titleSave');
    assert.equal(await page.isVisible('#titleOverlay'), true, 'an empty title only refocuses the field');
    await page.fill('#titleInput', 'Cell Guide');
    await page.click('#titleSave');
    await page.waitForFunction(() => findBook(currentBook)?.title === 'Cell Guide');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'Saved as “Cell Guide”.');
  } finally {
    await close();
  }
});

test('a title as long as the naming dialog takes is typed whole into Rename, and a longer one the library holds is opened whole and kept, from a spine and from the open book', async () => {
  const { page, close } = await readyApp();
  // A title of `n` characters, as typed (or pasted) into a field.
  const longTitle = (word, n) => `${word} `.repeat(60).slice(0, n - 1) + '!';
  const typeInto = async (selector, text) => {
    await page.fill(selector, '');
    await page.keyboard.insertText(text);
    return page.inputValue(selector);
  };
  try {
    await importAndAsk(page, writePdf(path.join(backend.home, 'long-title.pdf'), [['Rivers and lakes'], ['Water flows downhill.']]));
    const named = longTitle('Rivers', 120);
    assert.equal(await typeInto('#titleInput', named), named);
    await page.click('#titleSave');
    await page.waitForFunction((t) => findBook(currentBook)?.title === t, named);
    await page.click('#cancelSection');
    const ways = [
      ['a spine', '.mf-input', () => renameBookPrompt(findBook(currentBook), null), '.mini-form button[type="submit"]'],
      ['the open book', '#renameInput', async () => {
        await openBookDetail(findBook(currentBook));
        document.getElementById('renameButton').click();
      }, '#renameForm button[type="submit"]'],
    ];
    for (const [where, field, open, submit] of ways) {
      await page.evaluate(open);
      await page.waitForSelector(`${field}:visible`);
      // Opened on the book's title, the field holds it whole and takes a new one as long.
      assert.equal(await page.inputValue(field), await page.evaluate(() => findBook(currentBook).title), where);
      const renamed = longTitle(where === 'a spine' ? 'Lakes' : 'Seas', 120);
      assert.equal(await typeInto(field, renamed), renamed, where);
      await page.click(submit);
      await page.waitForFunction((t) => findBook(currentBook)?.title === t, renamed);
    }
    // A longer title the library holds (a file name, another device's), opened in Rename and saved
    // unchanged, is kept whole.
    const stored = longTitle('Deltas', 190);
    await page.evaluate(async (t) => {
      const book = findBook(currentBook);
      await invoke('save_book_metadata', { bookId: book.id, title: t, category: String(book.category ?? '') });
      await loadRecent();
    }, stored);
    for (const [where, field, open, submit] of ways) {
      await page.evaluate(open);
      await page.waitForSelector(`${field}:visible`);
      assert.equal(await page.inputValue(field), stored, where);
      await page.click(submit);
      await page.waitForSelector(`${field}:visible`, { state: 'hidden' });
      assert.equal(await page.evaluate(() => findBook(currentBook)?.title), stored, where);
    }
  } finally {
    await close();
  }
});

test('the search icon opens the field; "/" and Ctrl+F open it outside fields; inside a field "/" types; an empty field folds away', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(drawLibrary, { rows: [bookRow(1, { title: 'Cell Biology' }), bookRow(2, { title: 'Optics' })] });
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press('/');
    await page.waitForFunction(() => document.activeElement?.id === 'librarySearch');
    assert.equal(await page.evaluate(() => document.querySelector('.search-box').classList.contains('open')), true);
    await page.keyboard.type('a/b');
    assert.equal(await page.inputValue('#librarySearch'), 'a/b');
    assert.equal(await page.evaluate(() => document.querySelector('.search-box').classList.contains('has-text')), true);
    // The clear button empties a field with text and keeps it open.
    await page.click('#librarySearchClear');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('librarySearch').value, document.activeElement.id,
      document.querySelector('.search-box').classList.contains('open')]), ['', 'librarySearch', true]);
    await page.keyboard.type('x');
    await page.keyboard.press('Escape');
    assert.equal(await page.inputValue('#librarySearch'), '');
    assert.deepEqual(await page.evaluate(() => [document.querySelector('.search-box').classList.contains('open'), document.activeElement.id,
      document.getElementById('librarySearch').tabIndex, document.getElementById('librarySearchToggle').getAttribute('aria-expanded')]),
    [false, 'librarySearchToggle', -1, 'false']);
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press('Control+f');
    await page.waitForFunction(() => document.activeElement?.id === 'librarySearch');
    // Left empty, the field folds back into the icon; the icon opens it again.
    await page.evaluate(() => document.activeElement?.blur());
    await page.waitForFunction(() => !document.querySelector('.search-box').classList.contains('open'));
    await page.click('#librarySearchToggle');
    await page.waitForFunction(() => document.activeElement?.id === 'librarySearch');
    assert.equal(await page.getAttribute('#librarySearchToggle', 'aria-expanded'), 'true');
    // A fold still pending from an earlier blur leaves a box opened again meanwhile alone.
    assert.equal(await page.evaluate(async () => {
      const field = document.getElementById('librarySearch');
      field.blur();
      // The toggle opens it again before the fold is due, and the field takes the focus only after it.
      await new Promise((resolve) => { setTimeout(resolve, 80); });
      openLibrarySearch();
      await new Promise((resolve) => { setTimeout(resolve, 400); });
      return document.querySelector('.search-box').classList.contains('open');
    }), true);
  } finally {
    await close();
  }
});

test('while a study is prepared the notes panel shows its skeleton saying what happens; narration hides it', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const book = bookRow(7, { title: 'Cell Biology' });
    await page.evaluate(drawLibrary, { rows: [book] });
    // The idle runtime's own state would otherwise come back with the next poll.
    await page.evaluate(() => stopPolling());
    await page.evaluate(showReaderOn, book.id);
    const skeleton = () => page.evaluate(() => {
      const skel = document.getElementById('notesSkel');
      return skel.checkVisibility() ? document.getElementById('notesSkelText').textContent : null;
    });
    const cases = [
      ['stored narration', true, 'Loading', 'Opening saved narration…'],
      ['analysing', false, 'Analysing', 'Reading the chapter and finding its key points…'],
      ['loading', false, 'Loading', 'Opening your book…'],
      ['generating', false, 'Generating', 'Preparing the narration and key points…'],
      ['narrating', false, 'Narrating', null],
    ];
    for (const [name, cached, state, said] of cases) {
      await page.evaluate(([c, s]) => {
        runtimeReady = true;
        studyPending = c ? { page: 3, at: Date.now(), title: null, cachedPlayback: true } : null;
        showEvent({ State: s });
      }, [cached, state]);
      assert.equal(await skeleton(), said, name);
    }
  } finally {
    await close();
  }
});

test('closing the reader while narrating shows the mini player and the tip once; its stop button pauses and hides it', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const book = bookRow(7, { title: 'Cell Biology' });
    await page.evaluate(drawLibrary, { rows: [book] });
    // The idle runtime's own state would otherwise come back with the next poll.
    await page.evaluate(() => stopPolling());
    const closeWhileNarrating = async () => {
      await page.evaluate((b) => {
        runtimeReady = true;
      }, book);
      await page.evaluate(showReaderOn, book.id);
      await page.evaluate(() => {
        showEvent({ State: 'Narrating' });
        activeSentence = 'Cells are the basic units of life.';
      });
      await page.click('#closeVisual');
      await page.waitForFunction(() => !document.getElementById('miniPlayer').classList.contains('hidden'));
    };
    // Closed onto the book page, which covers the bar (shown from the start, under the book going
    // back), the tip waits for a close that shows the bar uncovered.
    await page.evaluate((id) => presentBook(findBook(id)), book.id);
    await page.waitForFunction(() => stageOpen());
    await page.evaluate(showReaderOn, book.id);
    // The reader drawn over the book page (the click is the page's: the stage holds the pointer).
    await page.evaluate(() => (showEvent({ State: 'Narrating' }), document.getElementById('closeVisual').click()));
    await page.clock.fastForward(1000);
    assert.deepEqual(await page.evaluate(() => [stageOpen(), isShown(document.getElementById('miniPlayer')), document.getElementById('toast').textContent.startsWith('Still playing'),
      localStorage.getItem('quillstead.mini-tip')]), [true, true, false, null]);
    await page.evaluate(() => dismissStage());
    await page.clock.resume();
    await closeWhileNarrating();
    const shown = await page.evaluate(() => ({
      caption: document.getElementById('miniCaption').textContent,
      chapter: document.getElementById('miniChapter').textContent,
      hasMini: document.body.classList.contains('has-mini'),
      play: document.getElementById('miniPlay').getAttribute('aria-label'),
    }));
    assert.deepEqual(shown, { caption: 'Cells are the basic units of life.', chapter: 'Cell Biology', hasMini: true, play: 'Pause narration' });
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'Still playing. Tap the bar at the bottom to go back to the page.');
    assert.equal(await page.evaluate(() => localStorage.getItem('quillstead.mini-tip')), '1');

    await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
    await closeWhileNarrating();
    await page.clock.fastForward(1000);
    assert.equal(await page.textContent('#toast'), '', 'the tip shows once per device');

    // Its Open brings the reader back with the focus in it: the button goes with the library.
    await page.clock.resume();
    await page.click('#miniOpen');
    await page.waitForFunction(() => readerVisible());
    assert.equal(await page.evaluate(() => document.getElementById('visualOverlay').contains(document.activeElement)), true);
    await closeWhileNarrating();

    const mark = (await backend.control('calls')).length;
    await page.click('#miniCancel');
    await page.waitForFunction(() => document.getElementById('miniPlayer').classList.contains('hidden'));
    const calls = await commandsSince(backend, mark);
    assert.ok(calls.includes('pause'));
    assert.ok(!calls.some((c) => /position|seek/.test(c)), `the saved place stays: ${calls}`);
    assert.equal((await page.evaluate(observe)).toast, 'Study stopped. Your place is saved in the library.');
  } finally {
    await close();
  }
});

test('the mini player\'s cover stays in its box beside the text, and the bar leaves the sidebar\'s profile line free', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const book = bookRow(7, { title: 'Cell Biology', category: 'Biology' });
    await page.evaluate(drawLibrary, { rows: [book] });
    await page.evaluate(narratingWithReaderClosed);
    for (const size of [viewport, { width: 820, height: 620 }]) {
      await page.setViewportSize(size);
      await page.evaluate(() => updatePlayerUi());
      await page.waitForFunction(() => !document.getElementById('miniPlayer').classList.contains('hidden'));
      assert.deepEqual(miniPlayerProblems(await page.evaluate(miniPlayerBoxes)), [], `${size.width} x ${size.height}`);
    }
  } finally {
    await page.setViewportSize(viewport);
    await close();
  }
});
