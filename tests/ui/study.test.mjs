// The study session view's reader: the sentence splitter and the word rule, the live reader's
// matching of the narrated sentence to the source pages, what it does with markup, its narrated
// lines, and how it looks. It runs through the page's own functions on the real back end, without
// a runtime. Following the narration, the question card and the voice list are
// study-reader.test.mjs's; starting a study study-start.test.mjs's.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBackend, expectScreenshot } from './support/harness.mjs';
import { openApp } from './support/app.mjs';
import { asIfStudying, drawNarrated, threeSourcePages } from './support/study.mjs';

let backend;

// The page's own functions and events, around a runtime the tests only pretend: this back end
// starts none.
before(async () => {
  backend = await startBackend({ runtime: false });
});

after(async () => {
  await backend?.stop();
});

// ---- Sentences and words ---------------------------------------------------------------------

const sentenceCases = [
  ['Dr. Rao arrived. He sat.', ['Dr. Rao arrived.', 'He sat.']],
  ['B. R. Rao wrote it.', ['B. R. Rao wrote it.']],
  ['See Fig. 3 for the curve.', ['See Fig. 3 for the curve.']],
  ['See Art. IV of the act. Then stop.', ['See Art. IV of the act.', 'Then stop.']],
  ['He left at 5 p.m. Then he slept.', ['He left at 5 p.m.', 'Then he slept.']],
  ['He left at 5 p.m. and slept.', ['He left at 5 p.m. and slept.']],
  ['It costs 5 etc. and more.', ['It costs 5 etc. and more.']],
  ['It costs 5 etc. More follows.', ['It costs 5 etc.', 'More follows.']],
  ['The U.S.A. is large. So is Canada.', ['The U.S.A. is large.', 'So is Canada.']],
  ['Wait... what?', ['Wait... what?']],
  ['Wait... What?', ['Wait...', 'What?']],
  ['Is it? Yes! Fine.', ['Is it?', 'Yes!', 'Fine.']],
  ['He said "Stop." Then he left.', ['He said "Stop."', 'Then he left.']],
  ['(See the note.) Next one.', ['(See the note.)', 'Next one.']],
  ['राम घर गया। सीता आई॥ फिर वे गए।', ['राम घर गया।', 'सीता आई॥', 'फिर वे गए।']],
  ['राम घर गया।सीता आई।', ['राम घर गया।सीता आई।']],
  // A mark at a line's end ends the sentence by the line's end, once.
  ['It ends here.\nNext line.', ['It ends here.', 'Next line.']],
  ['It ends here. \r\n\r\n  Next line', ['It ends here.', 'Next line']],
  ['A line without a mark\ncarries on here.', ['A line without a mark', 'carries on here.']],
  ['   \n\n', []],
];

const wordCases = [
  ['studies', ['study']],
  ['matches', ['match']],
  ['books', ['book']],
  ['heroes wishes buzzes', ['hero', 'wish', 'buzz']],
  // Too short for their rules.
  ['boxes cats', ['boxe', 'cats']],
  ['class basis status', ['class', 'basis', 'status']],
  // Stop words and words of two letters never match.
  ['the are of to it an Is THE', []],
  ['about these things which would', ['thing']],
  ['The cells divide, the cells grow.', ['cell', 'divide', 'cell', 'grow']],
  ['H2O boils at 100 degrees', ['h2o', 'boil', '100', 'degree']],
  ['Café naïve cafe\u0301', ['café', 'naïve', 'cafe\u0301']],
  // Vowel signs are marks: they count and stay inside the word.
  ['कोशिका पानी जल', ['कोशिका', 'पानी']],
];

test('the sentence splitter and the word rule keep their edge cases', async () => {
  const { page, close } = await openApp(backend);
  try {
    const got = await page.evaluate(([sentences, words]) => ({
      sentences: sentences.map(([text]) => sourceSentences(text)),
      words: words.map(([text]) => visualWords(text)),
    }), [sentenceCases, wordCases]);
    sentenceCases.forEach(([text, want], i) => assert.deepEqual(got.sentences[i], want, `sentences of ${JSON.stringify(text)}`));
    wordCases.forEach(([text, want], i) => assert.deepEqual(got.words[i], want, `words of ${JSON.stringify(text)}`));
  } finally {
    await close();
  }
});

test('highlighting marks each word whose content word is wanted, apostrophes included, and keeps the rest as text', async () => {
  const { page, close } = await openApp(backend);
  try {
    const pieces = await page.evaluate(() => {
      const p = document.createElement('p');
      renderHighlightedText(p, "The cell's wall, two cells — and a Cellar's door.", new Set(['cell', 'door']));
      return [...p.childNodes].map((n) => [n.nodeName, n.textContent, n.className || '']);
    });
    assert.deepEqual(pieces, [
      ['#text', 'The ', ''],
      ['MARK', "cell's", 'visual-match'],
      ['#text', ' wall, two ', ''],
      ['MARK', 'cells', 'visual-match'],
      ['#text', " — and a Cellar's ", ''],
      ['MARK', 'door', 'visual-match'],
      ['#text', '.', ''],
    ]);
  } finally {
    await close();
  }
});

// ---- The reader ------------------------------------------------------------------------------

const brief = 'A short book about cells and water.\n\nKey ideas\n• Osmosis moves water across membranes\n• Cells are the units of life';

// What the reader shows. Runs in the page.
function readerShows() {
  const el = (id) => document.getElementById(id);
  const anchor = el('visualSource').querySelector('[data-visual-anchor="true"]');
  return {
    pageLabel: el('visualPageLabel').textContent,
    status: el('visualStatus').textContent,
    labels: [...el('visualSource').querySelectorAll('.source-page-label')].map((l) => l.textContent),
    passages: el('visualSource').querySelectorAll('.source-passage').length,
    anchor: anchor ? { page: anchor.dataset.page, text: anchor.textContent } : null,
    marks: anchor ? [...anchor.querySelectorAll('mark.visual-match')].map((m) => m.textContent) : [],
    allMarks: el('visualSource').querySelectorAll('mark').length,
    idea: el('visualSection').textContent,
    ideaMarks: [...el('visualSection').querySelectorAll('mark')].map((m) => m.textContent),
    terms: [...el('visualTerms').children].map((c) => (c.classList.contains('is-active') ? `*${c.textContent}` : c.textContent)),
    current: el('visualCurrent').textContent,
    line: el('visualGenerated').querySelector('.is-current')?.textContent ?? null,
    lineMarks: [...(el('visualGenerated').querySelector('.is-current')?.querySelectorAll('mark') ?? [])].map((m) => m.textContent),
    empty: el('visualSource').querySelector('.source-empty')?.textContent ?? null,
  };
}

test('a narrated sentence of page 2 anchors its passage on page 2 and highlights the shared words', async () => {
  const { page, close } = await openApp(backend);
  try {
    await page.evaluate(asIfStudying, { overview: brief });
    await page.evaluate(drawNarrated, [threeSourcePages, 'Osmosis moves water through the membrane of a cell.', 0]);
    assert.deepEqual(await page.evaluate(readerShows), {
      pageLabel: 'PDF page 2 · matching words',
      status: 'Only words shared with the live explanation are highlighted in the PDF reference.',
      labels: ['PDF PAGE 1', 'PDF PAGE 2', 'PDF PAGE 3'],
      passages: 7,
      anchor: { page: '2', text: 'Osmosis moves water across a membrane.' },
      marks: ['Osmosis', 'moves', 'water', 'membrane'],
      allMarks: 4,
      idea: 'Osmosis moves water across membranes',
      ideaMarks: ['Osmosis', 'moves', 'water', 'membranes'],
      terms: ['*osmosis', '*move', '*water', 'across', '*membrane'],
      current: 'Osmosis moves water through the membrane of a cell.',
      line: 'Osmosis moves water through the membrane of a cell.',
      lineMarks: ['Osmosis', 'moves', 'water', 'membrane'],
      empty: null,
    });
    // Reading moves forward: of two passages that share as much, the nearer one after the last anchor wins.
    await page.evaluate(drawNarrated, [threeSourcePages, 'Fresh water flows.', 1]);
    assert.deepEqual((await page.evaluate(readerShows)).anchor, { page: '2', text: 'Water flows toward the side with more solute.' });
  } finally {
    await close();
  }
});

test('a narrated sentence that shares no word with the page highlights nothing and says the wording differs', async () => {
  const { page, close } = await openApp(backend);
  try {
    await page.evaluate(asIfStudying, {});
    await page.evaluate(() => {
      keepBookSections(7, [{ kind: 'chapter', title: 'Water in cells', start_page: 1, end_page: 3 }]);
    });
    await page.evaluate(drawNarrated, [threeSourcePages, 'Let us think about this for a moment.', 3]);
    const shown = await page.evaluate(readerShows);
    assert.deepEqual(
      { pageLabel: shown.pageLabel, status: shown.status, anchor: shown.anchor, allMarks: shown.allMarks, idea: shown.idea, lineMarks: shown.lineMarks },
      {
        pageLabel: 'PDF pages 1–3',
        status: 'Showing the relevant PDF pages. This explanation uses different wording, so there are no exact words to highlight yet.',
        anchor: null,
        allMarks: 0,
        idea: 'Chapter: Water in cells',
        lineMarks: [],
      },
    );
    // A lesson of one page is named as one page.
    await page.evaluate(drawNarrated, [threeSourcePages.slice(1, 2), 'Let us think about this for a moment.', 4]);
    assert.equal((await page.evaluate(readerShows)).pageLabel, 'PDF page 2');
    // While a question refers to the line, the status says the excerpt is its context.
    await page.evaluate(() => {
      visualQuestionText = 'Why?';
      visualQuestionFocus = true;
    });
    await page.evaluate(drawNarrated, [threeSourcePages, 'Let us think about this for a moment.', 3]);
    assert.equal((await page.evaluate(readerShows)).status,
      'The highlighted narration line is the context for your question; this PDF excerpt uses different wording.');
    // No pages at all.
    await page.evaluate(drawNarrated, [[], 'Osmosis moves water.', 4]);
    const none = await page.evaluate(readerShows);
    assert.deepEqual([none.pageLabel, none.empty], ['Source text unavailable', 'The imported source text is unavailable for this page.']);
  } finally {
    await close();
  }
});

test('page text and narrated lines that look like markup are shown as text: no element is made, no handler runs', async () => {
  const { page, close } = await openApp(backend);
  try {
    await page.evaluate(asIfStudying, {});
    const markup = '<img src="x" onerror="window.ran=1"> Osmosis <b>moves</b> water.';
    await page.evaluate(drawNarrated, [[{ page: 2, text: markup }], `Osmosis ${markup}`, 0]);
    // An image that failed to load would have run its handler by the next frames.
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    const seen = await page.evaluate(() => ({
      source: document.getElementById('visualSource').querySelector('.source-passage').textContent,
      line: document.getElementById('visualGenerated').querySelector('.is-current').textContent,
      elements: [...document.querySelectorAll('#visualSource *, #visualGenerated *, #visualSection *')].map((e) => e.tagName.toLowerCase()),
      ran: window.ran,
    }));
    assert.equal(seen.source, markup);
    assert.equal(seen.line, `Osmosis ${markup}`);
    assert.deepEqual([...new Set(seen.elements)].sort(), ['div', 'mark', 'p']);
    assert.equal(seen.ran, undefined);
  } finally {
    await close();
  }
});

test('more than eight narrated lines keep the last eight, the current one marked', async () => {
  const { page, close } = await openApp(backend);
  try {
    await page.evaluate(asIfStudying, {});
    const lines = await page.evaluate(() => {
      for (let i = 0; i < 10; i += 1) renderGeneratedLine(7, 2, i, `Line ${i}.`);
      // The same key again updates its line in place.
      renderGeneratedLine(7, 2, 5, 'Line five again.');
      return [...document.querySelectorAll('#visualGenerated .generated-line')].map((p) =>
        (p.getAttribute('aria-current') === 'true' ? `>${p.textContent}` : p.textContent));
    });
    assert.deepEqual(lines, ['Line 2.', 'Line 3.', 'Line 4.', '>Line five again.', 'Line 6.', 'Line 7.', 'Line 8.', 'Line 9.']);
    // Another book starts a new list.
    assert.deepEqual(await page.evaluate(() => {
      renderGeneratedLine(8, 1, null, 'Elsewhere.');
      return visualGeneratedLines.map((l) => l.key);
    }), ['1:resume']);
  } finally {
    await close();
  }
});

test('the reader with a highlighted passage looks as it did', async () => {
  const { page, close } = await openApp(backend);
  try {
    await page.evaluate(asIfStudying, { overview: brief });
    await page.evaluate(() => {
      document.getElementById('bookTitle').textContent = 'Cells and Water';
      document.getElementById('bookMeta').textContent = 'Biology · 3 pages · Simple explanations';
      document.getElementById('pageNumber').textContent = '02';
      document.getElementById('sentenceLabel').textContent = 'Osmosis moves water through the membrane of a cell.';
      document.getElementById('talkButton').disabled = false;
    });
    await page.evaluate(drawNarrated, [threeSourcePages, 'Osmosis moves water through the membrane of a cell.', 0]);
    await page.evaluate(() => document.fonts.ready);
    await expectScreenshot(page, 'reader-highlighted');
  } finally {
    await close();
  }
});

// The page's smooth scroll has come to rest below the top.
