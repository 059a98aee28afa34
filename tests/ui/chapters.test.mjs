// The chapter start and study or story books: the start chooser of a contents row with its scrubber
// and preview, the book's kind on its open page, the story characters and story notes, and the
// "Connect study books" dialog refusing without add-ons. The test draws from rows through the page's
// own functions and reads the calls the page makes from the back end's log. The style chooser is
// chapters-styles.test.mjs's; the road through the running runtime chapters-runtime.test.mjs's.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBackend } from './support/harness.mjs';
import { openApp, waitUntil } from './support/app.mjs';
import { cells, chapterSections, namesSince, novel, openBookWithContents, refusalOf } from './support/chapters.mjs';
import { openLibraryApp } from './support/library.mjs';
import { callsSince, callCount } from './support/study.mjs';
import { showLibrary } from './support/quiz.mjs';

let backend;

// The chooser and the open book around a runtime the tests only pretend: this back end starts none,
// so no tick of a running one answers in between.
before(async () => {
  backend = await startBackend({ runtime: false });
});

after(async () => {
  await backend?.stop();
});

function startPopView() {
  const pop = document.querySelector('.start-pop');
  if (!pop) return null;
  const text = (sel) => pop.querySelector(sel)?.textContent ?? null;
  return {
    label: pop.getAttribute('aria-label'),
    where: text('.sp-where'),
    cont: text('.sp-cont-label'),
    quote: text('.sp-quote'),
    begin: text('.sp-begin'),
    scrub: [pop.querySelector('.sp-scrub').min, pop.querySelector('.sp-scrub').max, pop.querySelector('.sp-scrub').value],
    here: pop.querySelector('.sp-here').style.left,
    at: text('.sp-label'),
    page: text('.sp-page'),
    go: text('.sp-go'),
    preview: text('.sp-prev'),
    loading: pop.querySelector('.sp-prev').classList.contains('loading'),
  };
}

test('the start chooser shows where the learner left off; the scrubber names its pages and previews only where it rested', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(openBookWithContents, { row: cells, sections: chapterSections });
    // The page's clock stands still from here, so the preview's 140 ms are counted exactly.
    await page.clock.runFor(0);
    const from = await callCount(backend);
    await page.evaluate(() => {
      const row = document.querySelectorAll('#detailOutline .toc-row')[1];
      openStartChooser(row, currentBookInfo, 10, 20, { page: 14, sentence_index: 2, sentence_text: '“Water crosses the membrane of every cell.”' });
    });
    assert.deepEqual(await page.evaluate(startPopView), {
      label: 'Where to start in Chapter: Membranes',
      where: 'Pages 10–20 · you’re on p. 14 (40% through)',
      cont: 'Continue from p. 14',
      quote: '“Water crosses the membrane of every cell.”',
      begin: 'Start the chapter from the beginning · p. 10',
      scrub: ['10', '20', '14'],
      here: '40%',
      at: 'Where you left off',
      page: 'p. 14',
      go: 'Start at p. 14',
      preview: '',
      loading: true,
    });
    await page.clock.runFor(30);
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('sp-cont')), true);

    // Each position of the scrubber, first matching label first.
    const labels = [[20, 'Near the end'], [10, 'Beginning'], [14, 'Where you left off'], [12, '20% into the chapter'], [19, '90% into the chapter']];
    for (const [at, label] of labels) {
      const view = await page.evaluate((value) => {
        const scrub = document.querySelector('.sp-scrub');
        scrub.value = String(value);
        scrub.dispatchEvent(new Event('input'));
        return [document.querySelector('.sp-label').textContent, document.querySelector('.sp-go').textContent];
      }, at);
      assert.deepEqual(view, [label, `Start at p. ${at}`], `page ${at}`);
    }
    // Only the last page the scrubber rested on is read, once, 140 ms after the last move.
    await page.clock.runFor(139);
    assert.deepEqual((await callsSince(backend, from)).filter((c) => c.name === 'source_pages'), []);
    await page.clock.runFor(1);
    await waitUntil(() => page.evaluate(() => !document.querySelector('.sp-prev').classList.contains('loading')), 'the preview');
    const reads = (await callsSince(backend, from)).filter((c) => c.name === 'source_pages').map((c) => c.args);
    assert.deepEqual(reads, [{ bookId: 4, startPage: 19, endPage: 19 }]);
    // Without the runtime the page has no text to show.
    assert.equal(await page.evaluate(() => document.querySelector('.sp-prev').textContent), 'This page has no extractable text.');

    await page.keyboard.press('Escape');
    assert.deepEqual(await page.evaluate(() => [Boolean(document.querySelector('.start-pop')), document.activeElement.getAttribute('aria-label'),
      document.getElementById('detailOverlay').classList.contains('hidden')]), [false, 'Chapter: Membranes, pages 10 to 20', false]);
  } finally {
    await close();
  }
});

test('a start from the chooser starts at the chosen page without asking again; a press outside closes it', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(openBookWithContents, { row: cells, sections: chapterSections });
    const open = () => page.evaluate(() => {
      const row = document.querySelectorAll('#detailOutline .toc-row')[1];
      openStartChooser(row, currentBookInfo, 10, 20, { page: 16, sentence_index: 0, sentence_text: '' });
    });
    await open();
    assert.equal(await page.evaluate(() => document.querySelector('.sp-quote')), null);
    await page.mouse.click(5, 5);
    assert.equal(await page.evaluate(() => Boolean(document.querySelector('.start-pop'))), false);

    await open();
    const from = await callCount(backend);
    await page.click('.start-pop .sp-cont');
    await page.waitForFunction(() => pendingStoryStart !== null);
    assert.deepEqual(await page.evaluate(() => [pendingStoryStart, readUi.range, startBypass, Boolean(document.querySelector('.start-pop'))]), [
      { bookId: 4, startPage: 16, endPage: 20, pausedPrevious: false }, { book: 4, s: 16, e: 20 }, false, false,
    ]);
    assert.equal((await namesSince(backend, from)).includes('book_progress'), false);
  } finally {
    await close();
  }
});

test('a contents row asks for the saved place; the whole book and a row without a saved place start at once', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const cases = [
      { name: 'the whole book', pick: '#tocWhole', progress: false, start: { bookId: 4, startPage: null, endPage: null } },
      // Without the runtime the saved place cannot be read, which counts as none.
      { name: 'a row with no readable saved place', pick: 1, progress: true, start: { bookId: 4, startPage: 10, endPage: 20 } },
    ];
    for (const c of cases) {
      await page.evaluate(openBookWithContents, { row: cells, sections: chapterSections });
      await page.evaluate(() => {
        pendingStoryStart = null;
      });
      const from = await callCount(backend);
      await page.evaluate((pick) => {
        const row = typeof pick === 'number' ? document.querySelectorAll('#detailOutline .toc-row')[pick] : document.querySelector(pick);
        const pages = typeof pick === 'number' ? chapterPages(row) : [null, null];
        studyFromToc(row, pages[0], pages[1]);
        function chapterPages(r) {
          return r.querySelector('.tr-pp').textContent.split('–').map(Number);
        }
      }, c.pick);
      await page.waitForFunction(() => pendingStoryStart !== null);
      assert.deepEqual(await page.evaluate(() => [pendingStoryStart.bookId, pendingStoryStart.startPage, pendingStoryStart.endPage,
        Boolean(document.querySelector('.start-pop'))]), [c.start.bookId, c.start.startPage, c.start.endPage, false], c.name);
      assert.equal((await namesSince(backend, from)).includes('book_progress'), c.progress, c.name);
      await page.evaluate(() => {
        hideEl(document.getElementById('modeOverlay'));
        dismissStage();
      });
    }
  } finally {
    await close();
  }
});

// The style chooser as the sheet shows it. Runs in the page.

test('the open book names its kind; choosing Story stores it as the learner\'s and hides the study-only items', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(openBookWithContents, { row: cells, sections: chapterSections });
    const seg = () => page.evaluate(() => ({
      on: [...document.querySelectorAll('#bookTypeSeg [data-type]')].filter((b) => b.classList.contains('on')).map((b) => [b.textContent, b.getAttribute('aria-checked')]),
      interview: !document.getElementById('interviewPractice').classList.contains('hidden'),
      addOns: !document.getElementById('relatedStudyBooks').classList.contains('hidden'),
      stored: [localStorage.getItem('quillstead.book-type.4'), localStorage.getItem('quillstead.book-type.4.user')],
    }));
    // The guessed kind is stored, not as the learner's choice.
    await page.waitForFunction(() => localStorage.getItem('quillstead.book-type.4') !== null);
    assert.deepEqual(await seg(), { on: [['Study', 'true']], interview: true, addOns: true, stored: ['study', null] });
    await page.click('#bookTypeSeg [data-type="fiction"]');
    assert.deepEqual(await seg(), { on: [['Story', 'true']], interview: false, addOns: false, stored: ['fiction', '1'] });
    assert.equal(await page.evaluate(() => document.getElementById('toast').textContent), 'Story book: Storytelling mode and Page by page.');
    await page.click('#bookTypeSeg [data-type="study"]');
    assert.deepEqual(await seg(), { on: [['Study', 'true']], interview: true, addOns: true, stored: ['study', '1'] });
    assert.equal(await page.evaluate(() => document.getElementById('toast').textContent),
      'Study book: Learn naturally, Detailed, Story analogy, Revision and Quiz.');
  } finally {
    await close();
  }
});

test('story characters: names seen twice, six at most, sentence starts and stop words left out unless titled', async () => {
  const { page, close } = await openApp(backend);
  try {
    const cases = [
      { name: 'a name twice and once', texts: ['Anna walked in. She saw Anna Karenina and Boris.', 'Later, Boris left.'],
        want: [['Boris', 2]] },
      { name: 'a capital at a sentence start is no name', texts: ['It rained. Rain fell on Tom. Rain hit Tom again! Tom ran.'], want: [['Tom', 2]] },
      { name: 'a titled name counts even at a sentence start', texts: ['He left. Mr. Darcy bowed. "Mrs Bennet smiled." Mr. Darcy spoke to Mrs Bennet.'],
        want: [['Mr. Darcy', 2], ['Mrs Bennet', 2]] },
      // The title test is a plain prefix test, so Drake passes it even at a sentence start.
      { name: 'Drake counts at a sentence start', texts: ['They met Drake. Drake laughed. We saw Drake there.'], want: [['Drake', 3]] },
      { name: 'stop words never count', texts: ['and The Chapter The Chapter Which Which'], want: [] },
      { name: 'the six most frequent, first met first on ties',
        texts: ['we met Alma, Bert, Cora, Dirk, Emil, Fynn, Gwen and Gwen; then Alma, Bert, Cora, Dirk, Emil, Fynn, Gwen.'],
        want: [['Gwen', 3], ['Alma', 2], ['Bert', 2], ['Cora', 2], ['Dirk', 2], ['Emil', 2]] },
    ];
    for (const c of cases) {
      const got = await page.evaluate((texts) => storyCharacters(texts).map(({ name, count }) => [name, count]), c.texts);
      assert.deepEqual(got, c.want, c.name);
    }
  } finally {
    await close();
  }
});

test('the story notes show where the learner left off and one key moment per page, oldest first; notes are text', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate((row) => {
      localStorage.setItem(`quillstead.book-type.${row.id}`, 'fiction');
      localStorage.setItem(`quillstead.ui-mode.${row.id}`, 'story');
      const note = (page, at, text, more = {}) => ({ key: `story|${page}|${at}`, page, at, text, own: false, deleted: false, ...more });
      localStorage.setItem(`quillstead.notes.${row.id}`, JSON.stringify({ v: 1, fp: '', notes: [
        note(2, 1, 'The ship leaves port.'), note(3, 1, 'A storm rises.'), note(3, 2, 'The mast breaks.'),
        note(4, 1, '<img src=x onerror="window.ran=1">An island appears.'), note(5, 1, 'A learner note.', { own: true }),
        note(6, 1, 'Rescue.'), note(7, 1, 'Deleted.', { deleted: true }), note(9, 1, 'Past the page.'),
      ], transcript: [] }));
      showWorkspace();
      showLibraryRows([row]);
      activeStudyBook = row.id;
      currentBook = row.id;
      activePage = 7;
      activeSentence = '“The sea was calm at last.”';
      visualOpen = true;
      showEl(document.getElementById('visualOverlay'));
    }, novel);
    await page.waitForFunction(() => document.querySelector('#storyPanel .story-moments'));
    const panel = await page.evaluate(() => {
      const p = document.getElementById('storyPanel');
      return {
        label: p.getAttribute('aria-label'),
        head: p.querySelector('.story-head').textContent,
        left: p.querySelector('.story-left').textContent,
        characters: p.querySelectorAll('.story-block')[1].textContent,
        moments: [...p.querySelectorAll('.story-moments li')].map((li) => li.textContent),
        reader: ['story-book', 'mode-story'].filter((c) => document.getElementById('visualOverlay').classList.contains(c)),
        images: p.querySelectorAll('img').length,
        ran: window.ran ?? null,
      };
    });
    assert.deepEqual(panel, {
      label: 'Story notes',
      head: 'Story notesup to p. 7',
      left: 'p. 7 · “The sea was calm at last.”',
      characters: 'Characters so farNames show up here as they appear in the story.',
      // Page 3's newer note, the learner's own and the deleted note left out, none past page 7.
      moments: ['p. 2 The ship leaves port.', 'p. 3 The mast breaks.', 'p. 4 <img src=x onerror="window.ran=1">An island appears.', 'p. 6 Rescue.'],
      reader: ['story-book', 'mode-story'],
      images: 0,
      ran: null,
    });
  } finally {
    await close();
  }
});

test('"Connect study books" toasts the back end\'s text when the add-ons cannot be read', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(showLibrary, [cells]);
    const refusal = await refusalOf(page, 'get_related_study_books', { bookId: 4 });
    await page.evaluate((row) => chooseRelatedStudyBooks(row), cells);
    assert.deepEqual(await page.evaluate(() => [document.getElementById('toast').textContent, Boolean(document.querySelector('.connect-overlay'))]), [refusal, false]);
  } finally {
    await close();
  }
});
