// Moving through a book: the jump (banner, pause, position with its spoken line, superseded jumps),
// the trail and the back list, the preview strip, the narrated share, the contents view with its
// detected lessons; spoken commands (number words, the command test, the rule table, the sentence
// search's thresholds) and starting at a paragraph. Without a study runtime the back end refuses
// `set_position`, so these tests end at the refusal; the road on with the runtime is in
// navigation-live.test.mjs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBackend, expectScreenshot } from './support/harness.mjs';
import { waitUntil } from './support/app.mjs';
import { openLibraryApp } from './support/library.mjs';
import { asIfStudying, callsSince, callCount } from './support/study.mjs';

let backend;

// The tests pretend the study themselves: no runtime runs here, so none of its ticks or library
// answers redraws their scene, and `set_position` is refused at once.
before(async () => {
  backend = await startBackend({ runtime: false });
});

after(async () => {
  await backend?.stop();
});

// The pages of a 40-page book in the navigation caches: page 4 opens a topic, the rest carry text.
function seedBook({ book = 7, pages = 40, texts = {}, scripts = {} } = {}) {
  const { NAV } = window.StudyNav;
  const textMap = new Map();
  const scriptMap = new Map();
  for (let p = 1; p <= pages; p += 1) {
    textMap.set(p, texts[p] ?? `Plain text of page ${p} with nothing special in it.`);
    scriptMap.set(p, scripts[p] ?? []);
  }
  NAV.texts.set(book, textMap);
  NAV.scripts.set(book, scriptMap);
}

const named = (calls, name) => calls.filter((c) => c.name === name);

test('spoken numbers, the command test and sentence queries', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const got = await page.evaluate(() => {
      const { normCmd, isNavCommand, sentenceQuery } = window.StudyNav;
      const phrases = ['Skip twenty five pages', 'go back a couple of pages', 'a hundred and five', 'please could you go to page forty',
        'skip a few pages', 'read a book', 'two hundred and thirty one', 'go back 3 pages', 'so a page ahead', 'ninety nine'];
      const commands = ['skip 5 pages', 'go to page 40', 'next chapter', 'next topic', 'what is a page', 'read from where it says osmosis',
        'go to', 'take me back', 'where we talked about enzymes', 'table of contents', 'why is the sky blue', 'start from the beginning',
        'jump to the part about cells'];
      return {
        norm: phrases.map(normCmd),
        nav: commands.map((c) => [c, isNavCommand(c)]),
        query: ['read from where it says the water moves', 'start reading from osmosis in plants', 'start from the beginning', 'play it again from the top']
          .map((c) => sentenceQuery(normCmd(c))),
      };
    });
    assert.deepEqual(got.norm, ['skip 25 pages', 'go back a 2 pages', '105', 'go to page 40', 'skip a 3 pages', 'read a book', '231',
      'go back 3 pages', '1 page ahead', '99']);
    assert.deepEqual(got.nav, [['skip 5 pages', true], ['go to page 40', true], ['next chapter', true], ['next topic', true],
      ['what is a page', false], ['read from where it says osmosis', true], ['go to', false], ['take me back', true],
      ['where we talked about enzymes', true], ['table of contents', true], ['why is the sky blue', false], ['start from the beginning', false],
      ['jump to the part about cells', true]]);
    assert.deepEqual(got.query, ['the water moves', 'osmosis in plants', '', '']);
  } finally {
    await close();
  }
});

test('jumping from page 12 to page 4: banner, pause, then the position with its spoken line', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(asIfStudying, { book: 7, page: 12, pages: 40 });
    await page.evaluate(seedBook, { texts: { 4: 'Osmosis <b>and</b> Diffusion\nWater moves across membranes by osmosis.' } });
    const from = await callCount(backend);
    await page.evaluate(() => { window.jumped = navJump(4); });
    await page.waitForFunction(() => document.getElementById('navBanner')?.classList.contains('show'));
    assert.deepEqual(await page.evaluate(() => ({
      msg: document.querySelector('#navBanner .nb-msg').textContent,
      sub: document.querySelector('#navBanner .nb-sub').textContent,
      bold: document.querySelectorAll('#navBanner b').length,
    })), { msg: 'Going back to page 4 — Osmosis <b>and</b> Diffusion', sub: 'Narration picks up here', bold: 0 });
    assert.equal(await page.evaluate(() => window.jumped), false);
    const calls = (await callsSince(backend, from)).filter((c) => ['pause', 'set_position', 'open_book'].includes(c.name));
    assert.deepEqual(calls.map((c) => [c.name, c.args]), [
      ['pause', {}],
      ['set_position', { bookId: 7, page: 4, sentenceIndex: 0, announce: 'Going back to page 4, Osmosis <b>and</b> Diffusion' }],
    ]);
    assert.ok(calls[1].called > calls[0].answered, 'the position waits for the pause');
    assert.match(await page.textContent('#toast'), /^Could not jump to page 4: ./);
    // Refused, the jump leaves the page box, the caption and the foot on the page narration is on.
    assert.equal(await page.evaluate(() => window.jumped), false);
    assert.deepEqual(await page.evaluate(() => ['navPageInput', 'pageNumber', 'locLeft'].map((id) => {
      const node = document.getElementById(id);
      return node instanceof HTMLInputElement ? node.value : node.textContent;
    })), ['12', '12', 'Page 12 of 40']);
    // The page left is a trail spot.
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('quillstead.trail.7')).map((s) => [s.page, s.kind])), [[12, 'jump']]);
  } finally {
    await close();
  }
});

test('Skip page while a start opens its page goes on from that page, not from the page narration left', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(asIfStudying, { book: 7, page: 12, pages: 40 });
    // A start at page 6 before its first sentence, while the page narration left is still the one known.
    await page.evaluate(() => {
      studyStart(6, 'Cells', false);
      activePage = 12;
    });
    const from = await callCount(backend);
    await page.click('#navSkipPage');
    await waitUntil(async () => (await callsSince(backend, from)).some((c) => c.name === 'set_position'), 'the jump');
    assert.equal((await callsSince(backend, from)).find((c) => c.name === 'set_position').args.page, 7);
  } finally {
    await close();
  }
});

test('two quick jumps: only the second decides where narration goes on', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(asIfStudying, { book: 7, page: 12, pages: 40 });
    await page.evaluate(seedBook, {});
    await backend.control('delay_reply', { command: 'pause', ms: 300 });
    const from = await callCount(backend);
    const results = await page.evaluate(() => Promise.all([navJump(20), navJump(30)]));
    assert.deepEqual(results, [false, false]);
    const positions = named(await callsSince(backend, from), 'set_position').map((c) => c.args.page);
    assert.deepEqual(positions, [30]);
    // A page beyond the book is its last page; the page box jumps with "Jumping to".
    const before = await callCount(backend);
    await page.fill('#navPageInput', '90');
    await page.press('#navPageInput', 'Enter');
    await waitUntil(async () => named(await callsSince(backend, before), 'set_position').length === 1, 'set_position');
    assert.equal(named(await callsSince(backend, before), 'set_position')[0].args.page, 40);
    assert.match(await page.textContent('#navBanner .nb-msg'), /^Jumping to page 40/);
    // A click into the box selects the page it shows, so what is typed replaces it.
    await page.waitForFunction(() => document.getElementById('navPageInput').value !== '');
    const clicked = await callCount(backend);
    await page.click('#navPageInput');
    await page.keyboard.type('25');
    await page.keyboard.press('Enter');
    await waitUntil(async () => named(await callsSince(backend, clicked), 'set_position').length === 1, 'set_position after a click');
    assert.equal(named(await callsSince(backend, clicked), 'set_position')[0].args.page, 25);
  } finally {
    await close();
  }
});

test('spoken commands move by pages, clamp to the book and answer what they cannot do', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(asIfStudying, { book: 7, page: 12, pages: 30 });
    await page.evaluate(seedBook, { pages: 30 });
    const cases = [
      ['skip twenty five pages', 30],
      ['go back a couple of pages', 10],
      ['go to page 40', 30],
      ['jump to page a hundred and five', 30],
      ['go back five pages', 7],
      ['next page', 13],
    ];
    for (const [text, target] of cases) {
      const from = await callCount(backend);
      await page.evaluate((t) => showEvent({ NavCommand: { text: t } }), text);
      await waitUntil(async () => named(await callsSince(backend, from), 'set_position').length === 1, `set_position for "${text}"`);
      assert.equal(named(await callsSince(backend, from), 'set_position')[0].args.page, target, text);
    }
    // "skip twenty five pages" from page 2 of a 40-page book moves 25 ahead.
    // Narration on page 2, the reader following it.
    await page.evaluate(() => { activePage = 2; activeBookPageCount = 40; pagesUi.shown = null; });
    await page.evaluate(seedBook, {});
    let from = await callCount(backend);
    await page.evaluate(() => showEvent({ NavCommand: { text: 'skip twenty five pages' } }));
    await waitUntil(async () => named(await callsSince(backend, from), 'set_position').length === 1, 'set_position');
    assert.equal(named(await callsSince(backend, from), 'set_position')[0].args.page, 27);

    // Refusals are spoken and shown; nothing moves.
    for (const [text, said] of [
      ['next chapter', 'I could not find a next chapter in this book.'],
      ['go back', 'There is no earlier spot to go back to yet.'],
      ['what a lovely day', 'Try “skip 5 pages”, “go back 3 pages”, “go to page 40”, or “jump to” a topic.'],
    ]) {
      await page.evaluate(() => localStorage.removeItem('quillstead.trail.7'));
      from = await callCount(backend);
      await page.evaluate((t) => StudyNav.navVoice(t), text);
      await waitUntil(async () => named(await callsSince(backend, from), 'say_text').length > 0, `say_text for "${text}"`);
      const calls = await callsSince(backend, from);
      assert.deepEqual(named(calls, 'say_text').map((c) => c.args.text), [said], text);
      assert.equal(named(calls, 'set_position').length, 0, text);
      assert.equal(await page.textContent('#toast'), said);
    }
  } finally {
    await close();
  }
});

test('"where it says": the current page at 0.5, elsewhere one or two words at 0.99, three or more at 0.66', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(asIfStudying, { book: 7, page: 2, pages: 12 });
    await page.evaluate(seedBook, {
      pages: 12,
      scripts: {
        2: ['Cells divide by mitosis in growing tissue.'],
        6: ['Osmosis moves water through the membrane of a root hair.'],
        9: ['Enzymes speed reactions without being used up.'],
      },
    });
    const found = await page.evaluate(async () => {
      const search = (q) => StudyNav.sentenceSearch(7, q).then((r) => (r ? [r.page, Math.round(r.score * 100) / 100] : null));
      return {
        currentPageHalf: await search('mitosis meiosis'),
        twoWordsHalf: await search('osmosis meiosis'),
        twoWordsBoth: await search('osmosis membrane'),
        threeWordsTwo: await search('water membrane meiosis'),
        threeWordsOne: await search('enzymes meiosis plasmid'),
      };
    });
    assert.deepEqual(found.currentPageHalf, [2, 0.5]);
    assert.equal(found.twoWordsHalf, null);
    assert.equal(found.twoWordsBoth[0], 6);
    assert.ok(found.twoWordsBoth[1] >= 0.99);
    assert.equal(found.threeWordsTwo[0], 6);
    assert.equal(found.threeWordsOne, null);

    // A spoken query that finds nothing says so.
    const from = await callCount(backend);
    await page.evaluate(() => StudyNav.navVoice('read from where it says photosynthesis'));
    await waitUntil(async () => named(await callsSince(backend, from), 'say_text').length > 0, 'say_text');
    assert.deepEqual(named(await callsSince(backend, from), 'say_text').map((c) => c.args.text), ['I couldn\'t find where it says photosynthesis.']);
    assert.equal(await page.textContent('#toast'), 'Couldn\'t find “photosynthesis” in this book.');
  } finally {
    await close();
  }
});

test('a navigation utterance is only shown; a question becomes a trail spot', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(asIfStudying, { book: 7, page: 2, pages: 12 });
    const seen = await page.evaluate(() => {
      visualQuestionText = '';
      showEvent({ TranscriptFinal: { turn: 1, text: 'go to page 5' } });
      const afterNav = { transcript: document.getElementById('transcript').textContent, question: visualQuestionText, trail: localStorage.getItem('quillstead.trail.7') };
      showEvent({ TranscriptFinal: { turn: 2, text: 'Why does water move toward salt?' } });
      return { afterNav, question: visualQuestionText, trail: JSON.parse(localStorage.getItem('quillstead.trail.7')).map((s) => [s.page, s.kind, s.text]) };
    });
    assert.deepEqual(seen.afterNav, { transcript: 'go to page 5', question: '', trail: null });
    assert.equal(seen.question, 'Why does water move toward salt?');
    assert.deepEqual(seen.trail, [[2, 'qa', 'Why does water move toward salt?']]);
  } finally {
    await close();
  }
});

test('the trail and the back list; holding › opens the strip, on the last page it toasts', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(asIfStudying, { book: 7, page: 5, pages: 12 });
    await page.evaluate(seedBook, { pages: 12 });
    const spots = await page.evaluate(() => {
      const now = Date.now();
      localStorage.setItem('quillstead.trail.7', JSON.stringify([
        { page: 3, kind: 'stop', text: 'Cells divide.', at: now - 3600000 },
        { page: 8, kind: 'qa', text: 'What is <i>turgor</i>?', at: now - 600000 },
        { page: 8, kind: 'qa', text: 'And plasmolysis?', at: now - 300000 },
        { page: 5, kind: 'jump', text: '', at: now - 1000 },
      ]));
      StudyNav.paintDock();
      const back = document.getElementById('navBackBtn').textContent;
      StudyNav.openBack();
      const pop = document.getElementById('navBackPop');
      return {
        back,
        steps: [...pop.querySelectorAll('.np-step')].map((b) => [b.textContent, b.disabled]),
        rows: [...pop.querySelectorAll('.np-spot')].map((b) => [b.querySelector('.np-page').textContent, b.querySelector('.np-desc').textContent, b.querySelector('.np-when').textContent]),
        markup: pop.querySelectorAll('i').length,
      };
    });
    assert.deepEqual(spots, {
      back: 'Back · 3',
      steps: [['−10', true], ['−5', true], ['−2', false], ['+2', false], ['+5', false], ['+10', true]],
      rows: [['Page 8', 'You asked “And plasmolysis?”', '5 min ago'], ['Page 3', 'Paused at “Cells divide.”', '1 h ago']],
      markup: 0,
    });
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.getElementById('navBackPop')), null);

    // Holding › for 330 ms opens the strip of pages ahead; releasing jumps to the selected one.
    const box = await page.locator('#navNext').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.clock.runFor(340);
    await page.waitForSelector('#navStrip');
    assert.deepEqual(await page.evaluate(() => ({
      label: document.getElementById('navStrip').getAttribute('aria-label'),
      head: document.querySelector('#navStrip .ns-head strong').textContent,
      cards: [...document.querySelectorAll('#navStrip .ns-num')].map((n) => n.textContent),
    })), { label: 'Pages ahead', head: 'Pages ahead of p. 5', cards: ['p. 6 · +1', 'p. 7 · +2', 'p. 8 · +3', 'p. 9 · +4', 'p. 10 · +5', 'p. 11 · +6', 'p. 12 · +7'] });
    const from = await callCount(backend);
    await page.mouse.up();
    await waitUntil(async () => named(await callsSince(backend, from), 'set_position').length === 1, 'set_position');
    assert.equal(named(await callsSince(backend, from), 'set_position')[0].args.page, 6);

    // The back end without a runtime refuses the jump, and the reader stays on page 5.
    await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('Could not jump to page 6:'));

    // On the last page nothing opens and the learner is told. The reader follows narration there.
    await page.evaluate(() => { activePage = 12; pagesUi.shown = null; });
    await page.mouse.down();
    await page.clock.runFor(340);
    await page.mouse.up();
    assert.equal(await page.textContent('#toast'), 'This is the last page.');
    assert.equal(await page.evaluate(() => document.getElementById('navStrip')), null);
  } finally {
    await close();
  }
});

test('holding the right arrow key opens the strip and steps through it; the tutor’s "continue" prompt shows the Continue button', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(asIfStudying, { book: 7, page: 5, pages: 12 });
    await page.evaluate(seedBook, { pages: 12 });
    // The strip also steps on its own every 700 ms: with the page's clock stopped, only the key's
    // repeats move it, however slowly the machine runs.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    await page.keyboard.down('ArrowRight');
    assert.equal(await page.evaluate(() => document.getElementById('navStrip')), null, 'a single press is a page turn');
    await page.keyboard.down('ArrowRight');
    await page.waitForSelector('#navStrip');
    for (let i = 0; i < 2; i += 1) {
      await page.clock.runFor(250);
      await page.keyboard.down('ArrowRight');
    }
    assert.equal(await page.evaluate(() => document.querySelector('#navStrip .ns-card.is-selected').dataset.page), '8');
    assert.deepEqual(await page.evaluate(() => [...document.querySelector('#navStrip .ns-line').children].map((c) => c.textContent)),
      ['Release to jump to', 'page 8 — Plain text of page 8 with nothing special in it.', '3 pages ahead']);
    const from = await callCount(backend);
    await page.keyboard.up('ArrowRight');
    await waitUntil(async () => named(await callsSince(backend, from), 'set_position').length === 1, 'set_position');
    assert.equal(named(await callsSince(backend, from), 'set_position')[0].args.page, 8);

    const shown = () => page.evaluate(() => !document.getElementById('navTutorContinue').classList.contains('hidden'));
    await page.evaluate(() => showEvent({ Notice: "Say 'continue' when you're ready." }));
    assert.equal(await shown(), true);
    await page.evaluate(() => showEvent({ State: 'Answering' }));
    assert.equal(await shown(), true);
    await page.evaluate(() => showEvent({ State: 'Narrating' }));
    assert.equal(await shown(), false);
  } finally {
    await close();
  }
});

test('a book whose narrated pages cannot be read shows no badges and 0% in the reader\'s header', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(asIfStudying, { book: 7, page: 2, pages: 12 });
    await backend.control('fail_reply', { command: 'narrated_pages', error: 'The library could not be read.' });
    const seen = await page.evaluate(async () => {
      const cover = makeCover({ id: 7, title: 'Cells and Water', category: 'Biology', page_count: 12 });
      const spine = makeSpine({ id: 7, title: 'Cells and Water', category: 'Biology', page_count: 12 });
      document.body.append(cover, spine);
      await StudyNav.refreshProgress(7, true);
      const badges = [cover, spine].map((b) => b.querySelector('.nav-pct'));
      return {
        badges: badges.map((b) => [b.dataset.navPct, b.classList.contains('hidden'), b.classList.contains('is-new')]),
        header: document.getElementById('navBookPct').textContent,
        share: navBookPct(7),
      };
    });
    assert.deepEqual(seen, { badges: [['7', true, true], ['7', true, true]], header: '0% of the book', share: 0 });
    // A finished page arrives: the share and the badges follow.
    const after = await page.evaluate(async () => {
      showEvent({ PageDone: { book: 7, page: 2 } });
      showEvent({ PageDone: { book: 7, page: 3 } });
      // Painted once, after the events of the poll that brought them.
      await new Promise(queueMicrotask);
      const b = document.querySelector('.cover-face .nav-pct');
      return { header: document.getElementById('navBookPct').textContent, badge: [b.textContent, b.classList.contains('hidden'), b.title] };
    });
    assert.deepEqual(after, { header: '17% of the book', badge: ['17%', false, '17% of this book narrated'] });
  } finally {
    await close();
  }
});

test('lessons are found from headings, or the book is cut into groups of ten pages; key sentences of a page', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(asIfStudying, { book: 7, page: 2, pages: 24 });
    const detect = () => page.evaluate(() => StudyNav.detectLessons(7).map((l) => [l.kind, l.title, l.start_page, l.end_page]));
    await page.evaluate(seedBook, { pages: 24, texts: { 1: 'Chapter 1\nLiving Cells\nCells are small.', 9: 'CHAPTER 2: Water in plants\nText.', 17: '3 Enzymes at work\nText.' } });
    assert.deepEqual(await detect(), [['Lesson', 'Chapter 1: Living Cells', 1, 8], ['Lesson', 'CHAPTER 2: Water in plants', 9, 16], ['Lesson', '3 Enzymes at work', 17, 24]]);
    await page.evaluate(seedBook, { pages: 24, texts: { 12: 'Chapter 4\nOnly One Heading Here' } });
    assert.deepEqual(await detect(), [['Pages', 'Pages 1–10', 1, 10], ['Pages', 'Pages 11–20: Only One Heading Here', 11, 20], ['Pages', 'Pages 21–24', 21, 24]]);

    // Key sentences: six of a longer script, evenly spread, with their indices; else sentences of the
    // page text with at least five words, with their places on the page.
    const script = Array.from({ length: 10 }, (_, i) => `Sentence number ${i} of the script.`);
    await page.evaluate(seedBook, { pages: 24, scripts: { 3: script }, texts: { 4: 'Short one. This sentence has exactly six words. Tiny. Another sentence with at least five words.' } });
    const keys = await page.evaluate(async () => ({
      scripted: (await StudyNav.keySentences(7, 3)).map((k) => k.index),
      text: (await StudyNav.keySentences(7, 4)).map((k) => [k.text, k.rel]),
    }));
    assert.deepEqual(keys, {
      scripted: [0, 2, 4, 5, 7, 9],
      text: [['This sentence has exactly six words.', 1 / 3], ['Another sentence with at least five words.', 1]],
    });
  } finally {
    await close();
  }
});

test('the contents view shows progress per unit and lesson and looks as it did', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(asIfStudying, { book: 7, page: 6, pages: 30, state: 'Paused(Narration)' });
    await page.evaluate(seedBook, { pages: 30, texts: { 5: '2.1 Turgor pressure\nCells swell.', 7: '2.2 Plasmolysis\nCells shrink.' } });
    await backend.control('fail_reply', { command: 'narrated_pages', error: 'unavailable' });
    await page.evaluate(() => {
      StudyNav.NAV.narrated.set(7, new Set([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]));
      keepBookSections(7, [
        { kind: 'unit', title: 'Unit 1: Plant Cells', start_page: 1, end_page: 20 },
        { kind: 'lesson', title: 'Lesson 1: The Cell Wall', start_page: 1, end_page: 4 },
        { kind: 'lesson', title: 'Lesson 2: Water and Pressure', start_page: 5, end_page: 12 },
        { kind: 'lesson', title: 'Lesson 3: Transport', start_page: 13, end_page: 20 },
        { kind: 'chapter', title: 'Chapter 2 Roots', start_page: 21, end_page: 30 },
      ]);
    });
    await page.evaluate(() => StudyNav.openContents());
    await page.waitForFunction(() => document.querySelector('#navContents .nc-topic'));
    const view = await page.evaluate(() => ({
      pct: document.getElementById('ncBookPct').textContent,
      units: [...document.querySelectorAll('#navContents .nc-unit-head')].map((h) => [h.querySelector('.nc-name').textContent, h.querySelector('.nc-meta').textContent, h.querySelector('.nc-pct').textContent]),
      lessons: [...document.querySelectorAll('#navContents .nc-lesson')].map((l) => [l.querySelector('.nc-name').textContent, l.classList.contains('is-here'), l.querySelector('.nc-pct').textContent]),
      topics: [...document.querySelectorAll('#navContents .nc-topic')].map((t) => [t.querySelector('.nc-topic-page').textContent, t.querySelector('.nc-topic-title').textContent, t.classList.contains('is-read')]),
    }));
    assert.deepEqual(view, {
      pct: '40% of the book narrated · 12 of 30 pages',
      units: [['Plant Cells', '3 lessons · pp. 1–20 · you are here', '60%'], ['Roots', '0 lessons · pp. 21–30', '0%']],
      lessons: [['The Cell Wall', false, '100%'], ['Water and Pressure', true, '100%'], ['Transport', false, '0%']],
      topics: [['p. 5', 'Turgor pressure', true], ['p. 7', 'Plasmolysis', true]],
    });
    await expectScreenshot(page, 'contents-progress', { maxDiffPixels: 200 });
    // A search hides lessons that do not match; a page number out of range is refused.
    await page.fill('#navContents .nc-search', 'transport');
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#navContents .nc-lesson:not(.hidden) .nc-name')].map((n) => n.textContent)), ['Transport']);
    await page.fill('#navContents .nc-search', '31');
    await page.press('#navContents .nc-search', 'Enter');
    assert.equal(await page.textContent('#toast'), 'Enter a page from 1 to 30.');
  } finally {
    await close();
  }
});

test('double-clicking a paragraph starts the page there; a double-click ending a drag does not jump', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(asIfStudying, { book: 7, page: 2, pages: 3 });
    await page.evaluate(() => {
      document.getElementById('visualSource').replaceChildren(...['Osmosis moves water across a membrane.',
        'Water flows toward the side with more solute.', 'Plant cells swell in fresh water.'].map((text) => {
        const p = document.createElement('p');
        p.className = 'source-passage';
        p.dataset.page = '3';
        p.textContent = text;
        return p;
      }));
    });
    // The tutor's notes of the narrated page are read ahead (its page_script) before the double-click.
    await page.evaluate(() => pfRenderPageNotes());
    const para = page.locator('#visualSource .source-passage').nth(1);
    let from = await callCount(backend);
    await para.dblclick();
    await waitUntil(async () => named(await callsSince(backend, from), 'set_position').length === 1, 'set_position');
    const calls = await callsSince(backend, from);
    assert.deepEqual(calls.filter((c) => ['pause', 'cached_passage_script', 'page_script', 'set_position'].includes(c.name)).map((c) => c.name),
      ['pause', 'cached_passage_script', 'page_script', 'pause', 'set_position']);
    // The page has no script here, so narration starts at its top, with no spoken line.
    assert.deepEqual(named(calls, 'set_position')[0].args, { bookId: 7, page: 3, sentenceIndex: 0 });

    // The "Read from here" button beside the paragraph under the pointer plays from it.
    const first = page.locator('#visualSource .source-passage').first();
    await first.hover();
    await page.waitForSelector('.nav-sent-play:not(.hidden)');
    assert.equal(await page.getAttribute('.nav-sent-play', 'title'), 'Read from this sentence · or double-click it');
    assert.equal(await first.evaluate((p) => p.classList.contains('nav-sent-hover')), true);
    from = await callCount(backend);
    await page.click('.nav-sent-play');
    await waitUntil(async () => named(await callsSince(backend, from), 'set_position').length === 1, 'set_position from the button');
    assert.equal(named(await callsSince(backend, from), 'set_position')[0].args.page, 3);

    // A drag that ends in a double-click selects text and does not jump: once the double-click has
    // reached the page, no new start is under way (a jump counts one at once, before any call).
    from = await callCount(backend);
    const starts = await page.evaluate(() => {
      window.doubleClicks = 0;
      document.addEventListener('dblclick', () => { window.doubleClicks += 1; });
      return StudyNav.NAV.selectionRequest;
    });
    const box = await para.boundingBox();
    await page.mouse.click(box.x + 4, box.y + 6);
    await page.mouse.down({ clickCount: 2 });
    await page.mouse.move(box.x + 120, box.y + 6, { steps: 4 });
    await page.mouse.up({ clickCount: 2 });
    await page.waitForFunction(() => window.doubleClicks === 1);
    assert.deepEqual(await page.evaluate(() => [StudyNav.NAV.selectionRequest, String(window.getSelection()).length > 0]), [starts, true]);
    assert.equal(named(await callsSince(backend, from), 'set_position').length, 0);
  } finally {
    await close();
  }
});
