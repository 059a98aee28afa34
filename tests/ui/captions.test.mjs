// Captions and transcript under the book: off for a new account, switched by the "Transcript"
// button, the settings switch and the C key (but not while typing, re-binding, or with a talk key
// starting with C), the room under the book measured again with the ribbons and overlays following
// it, and narrated lines that do not jump.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { bookRow, drawLibrary, openLibraryApp, showReaderOn } from './support/library.mjs';
import { sharedBackend } from './support/shared-page.mjs';

const backend = sharedBackend();

const ccView = () => {
  const reader = document.getElementById('visualOverlay');
  const shown = (node) => Boolean(node) && getComputedStyle(node).display !== 'none';
  return {
    classes: ['cc-on', 'cc-off'].filter((c) => reader.classList.contains(c)),
    caption: shown(reader.querySelector('.caption')),
    transcript: shown(document.getElementById('transcriptFold')),
    underCaption: reader.querySelector('.caption').nextElementSibling?.id ?? null,
    title: document.getElementById('ccToggle').title,
    pressed: document.getElementById('ccToggle').getAttribute('aria-pressed'),
    setting: document.getElementById('ccSetting').checked,
  };
};

async function readerApp() {
  const app = await openLibraryApp(backend);
  const book = bookRow(3, { title: 'Cell Biology' });
  await app.page.evaluate(drawLibrary, { rows: [book] });
  await app.page.evaluate(showReaderOn, book.id);
  await app.page.evaluate(() => document.activeElement?.blur());
  return app;
}

test('a new account shows neither caption nor transcript; "Transcript", the settings switch and C switch both', async () => {
  const { page, close } = await readerApp();
  try {
    assert.deepEqual(await page.evaluate(ccView), { classes: ['cc-off'], caption: false, transcript: false, underCaption: 'transcriptFold',
      title: 'Show captions and transcript (C)', pressed: 'false', setting: false });
    await page.evaluate(() => document.getElementById('ccToggle').click());
    assert.deepEqual(await page.evaluate(ccView), { classes: ['cc-on'], caption: true, transcript: true, underCaption: 'transcriptFold',
      title: 'Hide captions and transcript (C)', pressed: 'true', setting: true });
    assert.equal(await page.evaluate(() => localStorage.getItem(accountDataKey('quillstead.captions'))), 'on');
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press('c');
    assert.deepEqual((await page.evaluate(ccView)).classes, ['cc-off']);
    await page.keyboard.press('Shift+C');
    assert.deepEqual((await page.evaluate(ccView)).classes, ['cc-on']);
    await page.evaluate(() => {
      const box = document.getElementById('ccSetting');
      box.checked = false;
      box.dispatchEvent(new Event('change'));
    });
    assert.deepEqual((await page.evaluate(ccView)).classes, ['cc-off']);
  } finally {
    await close();
  }
});

test('C does nothing while typing in a note, while re-binding the talk key, or when the talk key starts with C', async () => {
  const { page, close } = await readerApp();
  try {
    const cases = [
      ['typing in a field', () => {
        const field = document.createElement('textarea');
        field.id = 'ccProbe';
        document.getElementById('visualOverlay').append(field);
        field.focus();
      }, () => document.getElementById('ccProbe').remove()],
      ['re-binding the talk key', () => { rebinding = true; }, () => { rebinding = false; }],
      ['a talk key starting with C', () => { hotkeyKeys = ['C', 'Shift']; }, () => { hotkeyKeys = ['Alt']; }],
    ];
    for (const [name, arrange, undo] of cases) {
      await page.evaluate(arrange);
      await page.keyboard.press('c');
      assert.deepEqual((await page.evaluate(ccView)).classes, ['cc-off'], name);
      await page.evaluate(undo);
    }
    await page.keyboard.press('c');
    assert.deepEqual((await page.evaluate(ccView)).classes, ['cc-on'], 'and C works again afterwards');
  } finally {
    await close();
  }
});

test('in the two-page view captions take room under the book; the stored bottom never falls below 198', async () => {
  const { page, close } = await readerApp();
  try {
    const bottom = () => page.evaluate(() => Number(localStorage.getItem('quillstead.bk-bottom')));
    await page.evaluate(() => {
      localStorage.setItem('quillstead.bk-bottom', '40');
      document.getElementById('visualOverlay').classList.add('book-mode');
      measureBookBottom();
    });
    const off = await bottom();
    assert.ok(off >= 198, `off: ${off}`);
    await page.evaluate(() => {
      document.getElementById('sentenceLabel').textContent = 'A long narrated sentence. '.repeat(30);
      setCc(true);
    });
    await page.waitForFunction((before) => Number(localStorage.getItem('quillstead.bk-bottom')) > before, off);
    const on = await bottom();
    await page.evaluate(() => setCc(false));
    await page.waitForFunction((was) => Number(localStorage.getItem('quillstead.bk-bottom')) < was, on);
    assert.ok(await bottom() >= 198);
  } finally {
    await close();
  }
});

test('a narrated line in the transcript is not clickable; questions stay as written', async () => {
  const { page, close } = await readerApp();
  try {
    const focused = await page.evaluate(() => {
      setCc(true);
      const record = notesLoad(activeStudyBook);
      record.transcript.push({ k: 'n', key: 'n1', page: 1, si: 0, text: 'Cells are small.', at: Date.now() });
      record.transcript.push({ k: 'q', key: 'q1', page: 1, text: 'Why <i>small</i>?', at: Date.now() });
      window.jumped = [];
      notesFocus = (key) => window.jumped.push(key);
      document.getElementById('transcriptFold').open = true;
      renderTranscript();
      document.querySelector('#transcriptLines .tl-n').click();
      return { jumped: window.jumped, rows: [...document.querySelectorAll('#transcriptLines .tl')].map((r) => r.textContent.replace(/^\S+\s/, '')),
        markup: document.querySelectorAll('#transcriptLines i').length };
    });
    assert.deepEqual(focused, { jumped: [], rows: ['Cells are small.', 'You: Why <i>small</i>?'], markup: 0 });
  } finally {
    await close();
  }
});

test('when the room under the book changes, the next frame redraws the book ribbons and re-places the page overlays', async () => {
  const { page, close } = await readerApp();
  try {
    const frames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 30)))));
    await page.evaluate(() => {
      setReaderLayout('book', false);
      setCc(true);
      const record = notesLoad(activeStudyBook);
      for (let i = 0; i < 6; i += 1) record.transcript.push({ k: 'n', key: `n${i}`, page: 1, si: i, text: `Narrated line ${i}.`, at: Date.now() });
      renderTranscript();
    });
    await frames();
    // A bookmark the ribbons do not show yet; opening the transcript takes room under the book.
    const ribbons = () => page.evaluate(() => [...document.querySelectorAll('#bookRibbons .bk-rib')].map((r) => r.dataset.page));
    await page.evaluate(() => pinsLoad(activeStudyBook).pins.push({ page: 9, label: 'Mark', color: PIN_COLORS[0].id, at: Date.now() }));
    assert.deepEqual(await ribbons(), []);
    const bottom = await page.evaluate(() => localStorage.getItem('quillstead.bk-bottom'));
    await page.evaluate(() => { document.getElementById('transcriptFold').open = true; });
    await page.waitForFunction((was) => localStorage.getItem('quillstead.bk-bottom') !== was, bottom);
    await frames();
    assert.deepEqual(await ribbons(), ['9']);
    const [placed, height] = await page.evaluate(() => {
      const source = document.getElementById('visualSource');
      return [source.closest('.page-frame, .page-column').style.getPropertyValue('--ph'), `${source.getBoundingClientRect().height}px`];
    });
    assert.equal(placed, height);
  } finally {
    await close();
  }
});

test('the progress share comes from the navigation trail, -1 when unknown', async () => {
  const { page, close } = await readerApp();
  try {
    const got = await page.evaluate(async () => {
      const saved = [window.navBookPct, window.navDonePct];
      window.navBookPct = (id) => (id === 3 ? 42.4 : -1);
      window.navDonePct = async (id) => (id === 3 ? 120 : -1);
      const out = [donePctSync(3), donePctSync(4), donePctSync(null), await donePct(3), await donePct(4)];
      window.navBookPct = () => { throw new Error('no'); };
      out.push(donePctSync(3));
      [window.navBookPct, window.navDonePct] = saved;
      return out;
    });
    assert.deepEqual(got, [42, -1, -1, 100, -1, -1]);
  } finally {
    await close();
  }
});

test('the caption\'s question and answer stay with the page they were asked on: narration come to a later page leaves them behind', async () => {
  const { page, close } = await readerApp();
  try {
    const caption = () => ({
      page: document.getElementById('pageNumber').textContent,
      line: document.getElementById('sentenceLabel').textContent,
      asked: document.getElementById('transcript').textContent,
      answer: document.getElementById('spokenAnswer').classList.contains('hidden') ? null : document.getElementById('answerLog').textContent,
    });
    const steps = [
      { events: [{ PageSentenceStarted: { book: 3, page: 4, sentence_index: 0, text: 'Roots anchor a plant.' } }, { TranscriptFinal: { text: 'why do roots matter' } },
        { State: 'Answering' }, { AnswerChunk: 'They hold the plant.' }, { State: 'Narrating' }],
      shown: { page: '04', line: 'Roots anchor a plant.', asked: 'why do roots matter', answer: 'They hold the plant.' } },
      // Narration goes on on the same page: the question and its answer stay under it.
      { events: [{ PageSentenceStarted: { book: 3, page: 4, sentence_index: 1, text: 'Roots take in water.' } }],
        shown: { page: '04', line: 'Roots take in water.', asked: 'why do roots matter', answer: 'They hold the plant.' } },
      { events: [{ PageSentenceStarted: { book: 3, page: 5, sentence_index: 0, text: 'Root hairs widen the surface.' } }],
        shown: { page: '05', line: 'Root hairs widen the surface.', asked: '', answer: null } },
    ];
    await page.evaluate(() => setCc(true));
    for (const [i, step] of steps.entries()) {
      const shown = await page.evaluate(([events, read]) => {
        for (const event of events) showEvent(event);
        return (0, eval)(`(${read})`)();
      }, [step.events, caption.toString()]);
      assert.deepEqual(shown, step.shown, `step ${i + 1}`);
    }
  } finally {
    await close();
  }
});
