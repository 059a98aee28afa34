// Covers, spines and reading-view controls: the look helpers that draw a book, the reading view's
// progress foot with its seek bar, the mode note, the voice grid, the theme and text-size switches,
// the small controls and the Escape key's order; screenshots of a shelf and of a cover.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBackend, expectScreenshot } from './support/harness.mjs';
import { observe, pick } from './support/app.mjs';
import { bookRow, drawLibrary, openLibraryApp, showReaderOn } from './support/library.mjs';
import { sharedPage } from './support/shared-page.mjs';

let backend;

// The page's own drawing around a runtime the tests only pretend: this back end starts none, so no
// tick's State overrides what a test sets.
before(async () => {
  backend = await startBackend({ runtime: false });
});

after(async () => {
  await backend?.stop();
});

// The look helpers' tests read what the page's functions answer, or draw into nodes of their own
// (the progress foot sets every value it reads): one page serves them all.
const helperPage = sharedPage(() => openLibraryApp(backend));

// 32-bit FNV-1a, one step per code point: the published vectors and two characters beyond ASCII.
const fnvStep = (hash, code) => Number((BigInt((hash ^ code) >>> 0) * 16777619n) % 4294967296n);

test('hashStr is FNV-1a over code points', async () => {
  const { page } = await helperPage();
  const hashes = await page.evaluate(() => ['', 'a', 'foobar', 'é', '🙂'].map((text) => hashStr(text)));
  assert.deepEqual(hashes, [0x811c9dc5, 0xe40c292c, 0xbf9cf968, fnvStep(0x811c9dc5, 0xe9), fnvStep(0x811c9dc5, 0x1f642)]);
});

const hueOf = (hsl) => Number(/^hsl\((-?\d+),/.exec(hsl)[1]);
const lightOf = (hsl) => Number(/(\d+)%\)$/.exec(hsl)[1]);

test('books of one subject share a base hue, each within 7 degrees of it, and a book without category is "Study", "Uncategorized"', async () => {
  const { page } = await helperPage();
  const colours = await page.evaluate(() => {
    const titles = ['Cell Biology', 'Plant Biology', 'Genetics Workbook', 'Ecology Field Notes', 'Microbes'];
    return {
      biology: titles.map((title) => bookColors({ title, category: 'Biology' })),
      law: ['Contracts', 'Torts'].map((title) => bookColors({ title, category: 'Law' })),
      lawBase: [150, 212, 6, 268, 36, 174, 222, 328, 82, 18, 196, 290][hashStr('law') % 12],
      none: bookColors({ title: 'Lecture Notes', category: '  ' }),
      uncategorized: bookColors({ title: 'Lecture Notes', category: 'Uncategorized' }),
      noneBase: [150, 212, 6, 268, 36, 174, 222, 328, 82, 18, 196, 290][hashStr('uncategorized') % 12],
    };
  });
  for (const { c1, c2, light } of colours.biology) {
    assert.ok(Math.abs(hueOf(c1) - 150) <= 7, c1);
    assert.equal(hueOf(c2), hueOf(c1));
    assert.equal(lightOf(c1) - lightOf(c2), 12);
    assert.equal(light, false);
  }
  assert.ok(new Set(colours.biology.map(({ c1 }) => c1)).size > 1, 'titles move the colour');
  for (const { c1 } of colours.law) assert.ok(Math.abs(hueOf(c1) - colours.lawBase) <= 7, c1);
  assert.deepEqual(colours.none, colours.uncategorized);
  assert.ok(Math.abs(hueOf(colours.none.c1) - colours.noneBase) <= 7);

  const drawn = await page.evaluate(() => {
    const book = { id: 12, title: 'Lecture Notes', category: '', page_count: 24, imported_at: '2026-02-01 10:00:00', last_studied_at: null };
    const cover = makeCover(book);
    const spine = makeSpine(book);
    const studied = makeSpine({ ...book, category: 'Chemistry', last_studied_at: '2026-02-27 08:00:00' });
    return {
      cover: [...cover.children].map((child) => [child.className, child.textContent]),
      coverTip: cover.querySelector('.cv-title').title,
      spine: [...spine.querySelector('.spine-tip').children].map((child) => child.textContent),
      label: spine.getAttribute('aria-label'),
      foot: [spine.querySelector('.sp-foot').textContent, studied.querySelector('.sp-foot').textContent],
      ribbon: [spine.querySelector('.sp-ribbon'), studied.querySelector('.sp-ribbon')?.title ?? null],
      studiedTip: studied.querySelector('.st-when').textContent,
    };
  });
  assert.deepEqual(drawn, {
    // The first child is the material's texture layer; the last the narrated-share badge, hidden until
    // the share is known.
    cover: [['rb-x rb-mat', ''], ['cv-orn', ''], ['cv-cat', 'Study'], ['cv-title', 'Lecture Notes'], ['cv-foot', '24 PAGES'], ['nav-pct on-cover hidden', '']],
    coverTip: 'Lecture Notes',
    spine: ['Lecture Notes', 'Uncategorized · 24 pages', 'Imported 1 Feb 2026 · not started', 'Click to open'],
    label: 'Lecture Notes, Uncategorized, 24 pages. Open book.',
    foot: ['', 'Che'],
    ribbon: [null, 'Studied'],
    studiedTip: 'Last studied 27 Feb 2026',
  });
});

test('spine sizes follow the page count and the source hash; range bars place a section within its book', async () => {
  const { page } = await helperPage();
  const sizes = await page.evaluate(() => [
    spineSize({ id: 1, page_count: 1 }), spineSize({ id: 1, page_count: 0 }), spineSize({ id: 1, page_count: 100 }),
    spineSize({ id: 1, page_count: 1000 }), spineSize({ id: 2, source_sha256: 'f'.repeat(64), page_count: 100 }),
    spineSize({ id: 3, source_sha256: 'f'.repeat(64), page_count: 400 }),
  ]);
  // The shelves' sizes: 18 + 2.3 × √pages within 26..70 px wide; 184 px high, plus a tenth of the
  // pages up to 40, plus a share of the title and id's hash below 22.
  assert.deepEqual(sizes.map((s) => s.w), [26, 26, 41, 70, 41, 64]);
  const heights = await page.evaluate(() => [[1, 1], [1, 0], [1, 100], [1, 1000], [2, 100], [3, 400]]
    .map(([id, pages]) => Math.round(Math.min(246, 184 + Math.min(40, Math.max(1, pages) / 10) + (hashStr(String(id)) % 22)))));
  assert.deepEqual(sizes.map((s) => s.h), heights);
  const bars = await page.evaluate(() => [
    [{ start_page: 1, end_page: 10 }, 100], [{ start_page: 100, end_page: 100 }, 100], [{ start_page: 41, end_page: 60 }, 0],
    [{ start_page: 1, end_page: 400 }, 200],
  ].map(([section, total]) => {
    const fill = rangeBar(section, total).querySelector('.or-fill');
    return [fill.style.left, fill.style.width];
  }));
  assert.deepEqual(bars, [['0%', '10%'], ['97%', '3%'], ['66.6667%', '33.3333%'], ['0%', '100%']]);
});

test('section titles, section labels, mode labels and the brief', async () => {
  const { page } = await helperPage();
  const labels = await page.evaluate(() => ({
    titles: ['unit 3: cells', '  CHAPTER 2 Tissues', 'part', 'lesson–one', 'Lessons learned', 'chapterhouse'].map(formatSectionTitle),
    sections: [
      { kind: 'chapter', title: 'CHAPTER 2 Tissues' }, { kind: 'lesson', title: 'Stomata' }, { kind: 'unit', title: 'unit 1' },
      { kind: '', title: 'Preface' },
    ].map(sectionLabel),
    modes: ['story_retelling_v2', 'pages', 'casual', 'detailed_page_v1', 'story_analogy', 'revision', 'exam', 'plain', 'quiz',
      'analogy', 'no-such-mode'].map(modeLabel),
    icons: ['brief', 'casual', 'analogy', 'exam', 'plain', 'quiz', 'story'].map(modeIconFor),
  }));
  assert.deepEqual(labels, {
    titles: ['Unit 3: cells', '  Chapter 2 Tissues', 'Part', 'Lesson–one', 'Lessons learned', 'chapterhouse'],
    sections: ['Chapter 2 Tissues', 'Lesson: Stomata', 'Unit 1', 'Preface'],
    modes: ['Storytelling mode', 'Page by page', 'Learn naturally', 'Detailed · understand why', 'Story analogy · with breakdown',
      'Revision · exam essentials', 'Exam revision · narrated', 'Simple explanations', 'Quiz me', 'Story analogy · with breakdown', ''],
    icons: ['walk', 'books', 'spark', 'target', 'aa', 'quiz', 'books'],
  });
  const brief = await page.evaluate(() => {
    const host = document.createElement('div');
    renderBrief(host, 'Cells are the units of life.\nKEY IDEAS\n- Cells divide\n- Membranes <b>guard</b>');
    const first = [...host.children].map((child) => [child.tagName, child.className, child.textContent]);
    renderBrief(host, '   ');
    return { first, empty: host.textContent };
  });
  assert.deepEqual(brief, {
    first: [['P', 'brief-text', 'Cells are the units of life.'], ['UL', 'ideas', 'Cells divideMembranes <b>guard</b>']],
    empty: 'A learning summary will appear here after the first study session.',
  });
});

// The progress foot as the learner sees it. Runs in the page.
function foot() {
  const el = (id) => document.getElementById(id);
  return {
    fill: el('progressFill').style.width,
    knob: el('progressKnob').style.left,
    value: el('progressSeek').value,
    max: el('progressSeek').max,
    disabled: el('progressSeek').disabled,
    spoken: el('progressSeek').getAttribute('aria-valuetext'),
    ticks: [...el('progressTicks').querySelectorAll('.progress-tick')].map((tick) => tick.style.left),
    left: el('locLeft').textContent,
    mid: el('locMid').textContent,
    right: el('locRight').textContent,
  };
}

const outline = [
  { kind: 'unit', title: 'Unit 1: Plants', start_page: 1, end_page: 60 },
  { kind: 'chapter', title: 'Leaves', start_page: 1, end_page: 40 },
  { kind: 'Lesson', title: 'Stomata', start_page: 25, end_page: 39 },
  { kind: 'Part', title: 'Part B', start_page: 61, end_page: 120 },
  { kind: 'chapter', title: 'Roots', start_page: 61, end_page: 120 },
];

test('the progress foot: fill, ticks, seek bar and location line', async () => {
  const { page } = await helperPage();
  const cases = [
    {
      name: 'page 30 of 120 inside a lesson',
      state: { book: 3, count: 120, sections: outline, page: 30 },
      expect: { fill: '24%', knob: 'calc(24% - 8px)', value: '30', max: '120', disabled: false, spoken: 'Page 30 of 120',
        ticks: ['0%', '20%', '50%'], left: 'Page 30 of 120 · 9 pages left in this lesson', mid: 'Lesson: Stomata', right: '' },
    },
    {
      name: 'the last page of a lesson',
      state: { book: 3, count: 120, sections: outline, page: 39 },
      expect: { left: 'Page 39 of 120 · last page of this lesson', mid: 'Lesson: Stomata' },
    },
    {
      name: 'a book of one page at page 1',
      state: { book: 3, count: 1, sections: [], page: 1 },
      expect: { fill: '0%', value: '1', max: '1', disabled: false, left: 'Page 1 of 1', mid: '', ticks: [] },
    },
    {
      name: 'no page yet',
      state: { book: 3, count: 120, sections: [], page: 0 },
      expect: { fill: '0%', value: '1', left: '120 pages', spoken: 'Page 1 of 120' },
    },
    {
      name: 'no page count and no book being studied',
      state: { book: null, count: 0, sections: outline, page: 0 },
      expect: { disabled: true, left: 'Page —', ticks: [], max: '1', spoken: 'Page 1 of 1' },
    },
  ];
  for (const c of cases) {
    await page.evaluate((state) => {
      activeStudyBook = state.book;
      activeBookPageCount = state.count;
      keepBookSections(state.book, state.sections);
      renderProgressTicks(state.page);
    }, c.state);
    assert.deepEqual(pick(await page.evaluate(foot), Object.keys(c.expect)), c.expect, c.name);
  }
});

test('dragging the seek bar to page 30 seeks there; narration does not move the knob meanwhile; a failed seek is a failed start', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(showReaderOn, 3);
    await page.evaluate((sections) => {
      activeBookPageCount = 120;
      keepBookSections(3, sections);
      recentBooksCache = [{ id: 3, title: 'Plant Biology', page_count: 120 }];
      renderProgressTicks(10);
    }, outline);
    // The seek bar's thumb is 16 px wide: the value runs from its half width to the other end.
    const box = await page.locator('#progressSeek').boundingBox();
    const xOf = (p) => box.x + 8 + ((p - 1) / 119) * (box.width - 16);
    const y = box.y + box.height / 2;
    await page.mouse.move(xOf(10), y);
    await page.mouse.down();
    await page.mouse.move(xOf(50), y, { steps: 4 });
    await page.evaluate(() => renderProgressTicks(11));
    assert.deepEqual(pick(await page.evaluate(foot), ['fill', 'value', 'spoken']), { fill: '41%', value: '50', spoken: 'Page 50 of 120' });
    assert.equal(await page.textContent('#progressTip'), 'Page 50 of 120');
    await page.mouse.move(xOf(30), y, { steps: 4 });
    await backend.control('fail_reply', { command: 'seek_book_page', error: 'The page could not be reached.' });
    const mark = (await backend.control('calls')).length;
    await page.mouse.up();
    await page.waitForFunction(() => document.getElementById('studyRetry')?.classList.contains('show'));
    const calls = (await backend.control('calls', { arguments: true })).slice(mark).filter((call) => call.name === 'seek_book_page');
    assert.deepEqual(calls.map((call) => call.args), [{ page: 30 }]);
    assert.deepEqual(pick(await page.evaluate(observe), ['studyRetry', 'statePill']), { studyRetry: 'The page could not be reached.', statePill: 'NEEDS RETRY' });
    assert.equal(await page.evaluate(() => document.getElementById('progressSeek').disabled), false);
  } finally {
    await close();
  }
});

test('the mode note names the style and the talk keys, and follows the hint under the talk button', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const note = (mode) => page.evaluate((m) => {
      activeStudyMode = m;
      updateModeNote();
      const el = document.getElementById('modeNote');
      const reader = document.getElementById('visualOverlay');
      return {
        shown: !el.classList.contains('hidden'), text: el.textContent, bold: el.querySelector('b')?.textContent ?? null,
        icon: el.querySelector('use')?.getAttribute('href') ?? null,
        modes: [...reader.classList].filter((c) => c.startsWith('mode-')), chip: document.getElementById('liveCategory').textContent,
      };
    }, mode);
    assert.deepEqual(await note('quiz'), { shown: true, text: 'Quiz me. Hold Alt or the button to answer. Review feedback after the quiz.',
      bold: 'Quiz me.', icon: '#i-quiz', modes: ['mode-quiz'], chip: 'Quiz me' });
    assert.deepEqual(await note('exam'), { shown: true, text: 'Exam revision · narrated. The tutor reviews key concepts and definitions aloud.',
      bold: 'Exam revision · narrated.', icon: '#i-target', modes: ['mode-exam'], chip: 'Exam revision · narrated' });
    assert.deepEqual(await note('plain'), { shown: true, text: 'Simple explanations. Simple wording, with technical terms explained as they come up.',
      bold: 'Simple explanations.', icon: '#i-aa', modes: ['mode-plain'], chip: 'Simple explanations' });
    assert.deepEqual(await note('brief'), { shown: false, text: '', bold: null, icon: null, modes: ['mode-brief'], chip: 'Learn naturally' });
    assert.deepEqual(pick(await note('a-style-without-label'), ['modes', 'chip']), { modes: [], chip: 'Learn naturally' });
    await note('quiz');
    await page.evaluate(() => showHotkeys([0x11, 0x76]));
    await page.waitForFunction(() => document.getElementById('modeNote').textContent.includes('Ctrl + F7'));
    assert.equal(await page.textContent('#modeNote'), 'Quiz me. Hold Ctrl + F7 or the button to answer. Review feedback after the quiz.');
  } finally {
    await close();
  }
});

test('the voice grid: one column per group with voices, a click switches the selector, the selected voice is checked and named', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const grid = () => page.evaluate(() => ({
      columns: [...document.querySelectorAll('#voiceGrid .vg')].map((column) => [column.getAttribute('aria-label'),
        ...[...column.querySelectorAll('.voice')].map((voice) => `${voice.textContent}${voice.getAttribute('aria-checked') === 'true' ? ' *' : ''}`)]),
      name: document.getElementById('voiceName').textContent,
    }));
    await page.evaluate(() => {
      showWorkspace();
      // The first list's default voice belongs to the reading settings' tests.
      voiceDefaultChecked = true;
      fillVoiceSelect([{ id: 'af_heart', label: 'Heart' }, { id: 'bm_george', label: 'George' }, { id: 'af_bella', label: 'Bella' }]);
      document.getElementById('voiceSelect').value = '';
      buildVoiceGrid();
      window.changes = [];
      document.getElementById('voiceSelect').addEventListener('change', (e) => window.changes.push(e.target.value));
    });
    assert.deepEqual(await grid(), { columns: [['American English · Female', 'Heart', 'Bella'], ['British English · Male', 'George']], name: 'Voice' });
    await page.evaluate(() => document.getElementById('settingsTab').click());
    await page.click('.voice[data-voice="bm_george"]');
    await page.click('.voice[data-voice="bm_george"]');
    assert.deepEqual(await grid(), { columns: [['American English · Female', 'Heart', 'Bella'], ['British English · Male', 'George *']], name: 'George' });
    assert.deepEqual(await page.evaluate(() => window.changes), ['bm_george']);
  } finally {
    await close();
  }
});

test('themes and text size: stored choices apply at load and the swatches store them', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const look = () => page.evaluate(() => ({
      themes: [...document.body.classList].filter((c) => c.startsWith('theme-')),
      checked: [...document.querySelectorAll('.swatch[aria-checked="true"]')].map((s) => s.dataset.theme),
      meta: document.querySelector('meta[name="theme-color"]').content,
      stored: localStorage.getItem('quillstead.theme'),
      size: document.documentElement.style.getPropertyValue('--read-size'),
      slider: document.getElementById('textSize').value,
    }));
    await page.evaluate(() => {
      localStorage.setItem('quillstead.theme', 'sepia');
      localStorage.setItem('quillstead.read-size', '20');
    });
    await page.reload();
    assert.deepEqual(await look(), { themes: ['theme-sepia'], checked: ['sepia'], meta: '#F1E7D0', stored: 'sepia', size: '20px', slider: '20' });
    await page.evaluate(() => {
      showWorkspace();
      document.getElementById('settingsTab').click();
    });
    await page.click('.swatch[data-theme="night"]');
    assert.deepEqual(pick(await look(), ['themes', 'checked', 'meta', 'stored']), { themes: ['theme-night'], checked: ['night'], meta: '#111111', stored: 'night' });
    // "Automatic" follows the page's clock (9:30 AM here); the reader's theme button opens the
    // reading settings instead of stepping through the themes.
    await page.click('.swatch[data-theme="auto"]');
    assert.deepEqual(pick(await look(), ['themes', 'checked', 'stored']), { themes: ['theme-paper'], checked: ['auto'], stored: 'auto' });
    await page.evaluate(() => document.getElementById('themeCycle').click());
    assert.deepEqual(pick(await look(), ['themes', 'stored']), { themes: ['theme-paper'], stored: 'auto' });
    assert.equal(await page.evaluate(() => document.getElementById('themeCycle').getAttribute('aria-expanded')), 'true');
    await page.locator('#textSize').fill('24');
    assert.deepEqual(pick(await look(), ['size', 'slider']), { size: '24px', slider: '24' });
    assert.equal(await page.evaluate(() => localStorage.getItem('quillstead.read-size')), '24');
    for (const [stored, size] of [['0', '16px'], ['large', '16px'], [null, '16px']]) {
      await page.evaluate((value) => (value === null ? localStorage.removeItem('quillstead.read-size') : localStorage.setItem('quillstead.read-size', value)), stored);
      await page.reload();
      assert.equal((await look()).size, size, String(stored));
    }
  } finally {
    await close();
  }
});

test('Escape closes the innermost layer first: menu, edit panel, style sheet, open book, chooser, study map, reader', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    // The book's flights shortened: the test is of the layers, not of the movement.
    await page.evaluate(() => { window.__animSlow = 0.05; });
    const book = bookRow(3, { title: 'Plant Biology', category: 'Biology' });
    await page.evaluate(drawLibrary, { rows: [book] });
    await page.evaluate(showReaderOn, 3);
    await page.evaluate(() => {
      const map = document.getElementById('sessionMap');
      map.dataset.available = '1';
      document.getElementById('contentsToggle').click();
      // The style sheet's own close button belongs to the study view; here it only notes the press.
      window.sheetClosed = 0;
      document.getElementById('closeMode').addEventListener('click', () => { window.sheetClosed += 1; });
    });
    await page.evaluate((row) => openBookDetail(row), book);
    await page.evaluate(() => {
      document.getElementById('sectionOverlay').classList.remove('hidden');
      document.getElementById('modeOverlay').classList.remove('hidden');
      document.getElementById('editDetailToggle').click();
      document.getElementById('detailMore').click();
    });
    const layers = () => page.evaluate(() => {
      const shown = (id) => !document.getElementById(id).classList.contains('hidden');
      return {
        menu: shown('detailMoreMenu'), edit: shown('editPanel'), sheetPresses: window.sheetClosed, book: shown('detailOverlay'),
        chooser: shown('sectionOverlay'), map: shown('sessionMap'), reader: shown('visualOverlay'),
        expanded: document.getElementById('contentsToggle').getAttribute('aria-expanded'),
      };
    });
    assert.deepEqual(await layers(), { menu: true, edit: true, sheetPresses: 0, book: true, chooser: true, map: true, reader: true, expanded: 'true' });
    await page.keyboard.press('Escape');
    assert.deepEqual(pick(await layers(), ['menu', 'edit']), { menu: false, edit: true });
    await page.keyboard.press('Escape');
    assert.deepEqual(pick(await layers(), ['edit', 'sheetPresses', 'book']), { edit: false, sheetPresses: 0, book: true });
    await page.keyboard.press('Escape');
    assert.deepEqual(pick(await layers(), ['sheetPresses', 'book']), { sheetPresses: 1, book: true });
    await page.evaluate(() => document.getElementById('modeOverlay').classList.add('hidden'));
    await page.keyboard.press('Escape');
    // The book flies back to its shelf before the stage hides.
    await page.waitForFunction(() => document.getElementById('detailOverlay').classList.contains('hidden'));
    assert.deepEqual(pick(await layers(), ['book', 'chooser']), { book: false, chooser: true });
    await page.keyboard.press('Escape');
    assert.deepEqual(pick(await layers(), ['chooser', 'map']), { chooser: false, map: true });
    await page.keyboard.press('Escape');
    assert.deepEqual(pick(await layers(), ['map', 'expanded', 'reader']), { map: false, expanded: 'false', reader: true });
  } finally {
    await close();
  }
});

test('the contents button before any book toasts; once a book is open it shows and hides the study map', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(showReaderOn, 3);
    // The page's clock stands still, so the toast stays up however long the reading takes.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    await page.click('#contentsToggle');
    assert.equal((await page.evaluate(observe)).toast, 'The study map appears once a book is open.');
    assert.equal(await page.isVisible('#sessionMap'), false);
    await page.evaluate(() => { document.getElementById('sessionMap').dataset.available = '1'; });
    await page.click('#contentsToggle');
    assert.deepEqual([await page.isVisible('#sessionMap'), await page.getAttribute('#contentsToggle', 'aria-expanded')], [true, 'true']);
    await page.click('#contentsToggle');
    assert.deepEqual([await page.isVisible('#sessionMap'), await page.getAttribute('#contentsToggle', 'aria-expanded')], [false, 'false']);
    // The sidebar gives way to the reading view.
    assert.equal(await page.evaluate(() => document.getElementById('workspace').classList.contains('reading')), true);
  } finally {
    await close();
  }
});

test('the reader\'s panel tabs, the open book\'s page tabs and "Voice & settings" each show one view', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    // The book's flights shortened: the test is of the layers, not of the movement.
    await page.evaluate(() => { window.__animSlow = 0.05; });
    const book = bookRow(3, { title: 'Plant Biology' });
    await page.evaluate(drawLibrary, { rows: [book] });
    await page.click('#profileButton');
    await page.click('#settingsTab');
    const view = await page.evaluate(() => ({
      settings: !document.getElementById('settingsView').classList.contains('hidden'),
      library: !document.getElementById('recentCard').classList.contains('hidden'),
      menu: !document.getElementById('profileMenu').classList.contains('hidden'),
      active: [...document.querySelectorAll('.tab.active, #settingsTab.active, .nav-item.active')].map((el) => el.id || el.dataset.category),
    }));
    assert.deepEqual(view, { settings: true, library: false, menu: false, active: ['settingsTab'] });

    await page.evaluate(showReaderOn, 3);
    await page.click('#mapPane .seg[data-tab="brief"]');
    const tabs = await page.evaluate(() => ({
      on: [...document.querySelectorAll('#mapPane .seg.on')].map((tab) => tab.dataset.tab),
      bodies: [...document.querySelectorAll('#mapPane .tab-body')].filter((b) => b.checkVisibility()).map((b) => b.dataset.body),
    }));
    assert.deepEqual(tabs, { on: ['brief'], bodies: ['brief'] });
    await page.evaluate((row) => openBookDetail(row), book);
    await page.click('.lp-tabs [data-lp="history"]');
    const left = await page.evaluate(() => ({
      selected: [...document.querySelectorAll('.lp-tabs [aria-selected="true"]')].map((tab) => tab.dataset.lp),
      shown: [...document.querySelectorAll('[data-lpb]')].filter((b) => !b.classList.contains('hidden')).map((b) => b.dataset.lpb),
    }));
    assert.deepEqual(left, { selected: ['history'], shown: ['history'] });
  } finally {
    await close();
  }
});

const sixBooks = [
  bookRow(1, { title: 'Cell Biology', category: 'Biology', page_count: 240, last_studied_at: '2026-02-28 08:00:00' }),
  bookRow(2, { title: 'Organic Chemistry', category: 'Chemistry', page_count: 410 }),
  bookRow(3, { title: 'Plant Biology', category: 'Biology', page_count: 96 }),
  bookRow(4, { title: 'Calculus Made Plain', category: 'Mathematics', page_count: 620 }),
  bookRow(5, { title: 'A History of Trade', category: 'History', page_count: 180 }),
  bookRow(6, { title: 'Lecture Notes', category: '', page_count: 24 }),
];

test('a shelf of six books and a cover look as they did', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(drawLibrary, { rows: sixBooks });
    await page.evaluate(() => setStatus('Ready', true));
    await page.waitForFunction(() => !document.getElementById('continueCard').classList.contains('hidden'));
    // The navigation script has written the card's narrated share.
    await page.waitForFunction(() => document.querySelector('#continueCard .cc-pct')?.textContent.endsWith('complete'));
    // Any toast of the start has run out.
    await page.clock.fastForward(5000);
    await page.evaluate(() => document.fonts.ready);
    await expectScreenshot(page, 'shelf-six-books');
    await page.evaluate(() => {
      const stage = document.createElement('div');
      stage.id = 'coverStage';
      stage.style.cssText = 'position:fixed;inset:0;z-index:100;display:grid;place-items:center;background:#FBFAF7';
      const cover = makeCover({ id: 2, title: 'Organic Chemistry: Reactions and Mechanisms', category: 'Chemistry', page_count: 410 });
      cover.style.width = '240px';
      cover.style.fontSize = '12px';
      stage.append(cover);
      document.body.append(stage);
    });
    await expectScreenshot(page, 'cover');
  } finally {
    await close();
  }
});
