// Diagram cards on the tutor's notes page, against the real back end: the page entry loads with
// their reuse and read-ahead, answer diagrams arriving as runtime events, removing one, the text
// mode, live highlighting by the spoken words, web figures from a stand-in for the two figure
// services, the enlarged view with its page zoom, and the original PDF page viewer. The cards sit
// on the tutor's notes page, made from the page's script (`showNotesPage`).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';

import { startBackend } from './support/harness.mjs';
import { openApp, waitsForRuntime, waitUntil } from './support/app.mjs';
import { asIfStudying, callsSince, callCount } from './support/study.mjs';
import { showNotesPage, notesListOrder, startFigureServices } from './support/diagrams.mjs';

let backend;
let services;

before(async () => {
  services = await startFigureServices({
    neuron: { credit: '<b>A. Drawer</b>', link: 'https://commons.example/wiki/File:Neuron.png' },
    axon: { credit: 'B. Drawer', link: 'javascript:alert(1)' },
  });
  backend = await startBackend({ env: services.env });
});

after(async () => {
  await backend?.stop();
  await services?.close();
});

// Page 3's script: six sentences make three notes of two ("note 0" to "note 2").
const script = [
  'The heart pumps blood through the body.', 'It beats about seventy times a minute.',
  'Valves keep the blood flowing one way.', 'The mitral valve closes as the ventricle squeezes.',
  'The aortic valve opens.', 'Blood carries oxygen to every cell.',
];

// The app as if book 7 were studied at page 3, its notes page showing that page. `from` is the
// command log's length before the notes page first drew (and loaded the page's cards); `paused`
// stops the page's clock before that.
async function openNotesPage({ state = 'Narrating', sentences = script, paused = false } = {}) {
  const app = await openApp(backend);
  await app.page.evaluate(asIfStudying, { book: 7, page: 3, state, pages: 9 });
  if (paused) await pauseClock(app.page);
  const from = await callCount(backend);
  await app.page.evaluate(showNotesPage, { book: 7, page: 3, sentences });
  return { ...app, from };
}

const render = (page) => page.evaluate(() => pfRenderPageNotes());
// Stops the page's clock: its timers then fire only when the test runs it on.
const pauseClock = async (page) => page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
const diagramEvent = (fields) => ({
  Diagram: {
    book: 7, page: 3, id: 41, question: 'What do valves do?', answer: 'They keep blood flowing one way.',
    anchor: 'Valves keep the blood flowing one way.', spec: { type: 'flowchart', steps: ['Atrium fills', 'Valve opens', 'Ventricle squeezes'] },
    ...fields,
  },
});
const showDiagram = (page, fields) => page.evaluate((event) => showEvent(event), diagramEvent(fields));
const cardsShown = (page) => page.evaluate(() => document.querySelectorAll('#pageNotes > li.pn-dg').length);

// The calls of one command for a page since `from`.
async function pageCalls(from, name, page) {
  return (await callsSince(backend, from)).filter((c) => c.name === name && (c.args.startPage ?? c.args.page) === page);
}

test('page_diagrams, answer_diagrams and page_figures are called once per page within 15 s, and the next page is read ahead', async () => {
  const { page, close, from } = await openNotesPage({ paused: true });
  try {
    for (let i = 0; i < 4; i += 1) await render(page);
    await waitUntil(async () => (await pageCalls(from, 'page_figures', 3)).every((c) => c.answered), 'the page entry loaded');
    for (let i = 0; i < 3; i += 1) await render(page);
    for (const name of ['page_diagrams', 'answer_diagrams', 'page_figures']) {
      const calls = await pageCalls(from, name, 3);
      assert.equal(calls.length, 1, `${name} for page 3`);
      assert.deepEqual(calls[0].args, name === 'page_figures' ? { bookId: 7, page: 3 } : { bookId: 7, startPage: 3, endPage: 3 });
    }
    assert.equal((await pageCalls(from, 'page_diagrams', 4)).length, 0, 'no read-ahead before 900 ms');
    await page.clock.runFor(900);
    await waitUntil(async () => (await pageCalls(from, 'answer_diagrams', 4)).length === 1, 'the read-ahead of page 4');
    await render(page);
    assert.equal((await pageCalls(from, 'page_diagrams', 4)).length, 1);
    await page.clock.runFor(15000);
    await render(page);
    await waitUntil(async () => (await pageCalls(from, 'answer_diagrams', 3)).length === 2, 'page 3 loaded again after 15 s');
    assert.equal((await pageCalls(from, 'page_diagrams', 3)).length, 2);
  } finally {
    await close();
  }
});

test('an answer diagram arriving while the panel is off opens it on the notes tab, after the note it illustrates, new for 2.8 s', async () => {
  const { page, close, from } = await openNotesPage({ paused: true });
  try {
    await page.evaluate(() => {
      document.getElementById('visualOverlay').classList.add('panel-off');
      document.querySelectorAll('#mapPane .map-tab')[1].click();
    });
    await showDiagram(page);
    await waitUntil(async () => (await cardsShown(page)) === 1, 'the card');
    const shown = await page.evaluate(() => {
      const card = document.querySelector('#pageNotes > li.pn-dg');
      return {
        panelOff: document.getElementById('visualOverlay').classList.contains('panel-off'),
        notesTab: document.querySelector('#mapPane .map-tab').getAttribute('aria-selected'),
        classes: card.className,
        tag: card.querySelector('.dg-tag').textContent,
        title: card.querySelector('.dg-title').textContent,
        question: card.querySelector('.dg-q').textContent,
        tools: Array.from(card.querySelectorAll('.dg-tool')).map((b) => b.getAttribute('aria-label')),
        steps: card.querySelectorAll('.dg-body .dg-node').length,
        bodyTitle: card.querySelector('.dg-body').title,
      };
    });
    assert.deepEqual(shown, {
      panelOff: false, notesTab: 'true', classes: 'pn-dg dg-flowchart dg-new', tag: 'From your question', title: 'Process',
      question: '“What do valves do?”', tools: ['Show diagrams as text', 'Remove this diagram'], steps: 3, bodyTitle: 'Click to enlarge',
    });
    assert.deepEqual(await page.evaluate(notesListOrder), ['note 0', 'note 1', 'card Process', 'note 2']);
    // The page's entry is loaded from the back end; the event's diagram stays on the loaded one.
    await waitUntil(async () => (await pageCalls(from, 'answer_diagrams', 3)).some((c) => c.answered), 'the page entry loaded');
    await render(page);
    assert.deepEqual(await page.evaluate(notesListOrder), ['note 0', 'note 1', 'card Process', 'note 2']);
    await page.clock.runFor(2800);
    assert.equal(await page.evaluate(() => document.querySelector('#pageNotes > li.pn-dg').classList.contains('dg-new')), false);

    // A second answer for the same note goes after the first; one with no anchor goes to the end;
    // the same id again replaces the card; another page's diagram shows nothing here.
    await showDiagram(page, { id: 42, question: 'And the mitral valve?', spec: { type: 'equation', tex: 'Q = V / t' } });
    await showDiagram(page, { id: 43, question: 'Show me a cycle', anchor: null, spec: { type: 'cycle', steps: ['Rest', 'Fill', 'Pump'] } });
    await showDiagram(page, { id: 41, question: 'What do valves do?', spec: { type: 'flowchart', title: 'Valves', steps: ['Open', 'Close'] } });
    await showDiagram(page, { id: 44, page: 5, question: 'Elsewhere' });
    await waitUntil(async () => (await page.evaluate(notesListOrder)).length === 6, 'three cards');
    assert.deepEqual(await page.evaluate(notesListOrder), ['note 0', 'note 1', 'card Valves', 'card Key equation', 'note 2', 'card Cycle']);
  } finally {
    await close();
  }
});

test('"×" removes an answer card at once, even when delete_answer_diagram fails, and it stays removed', async () => {
  const { page, close } = await openNotesPage();
  try {
    await showDiagram(page);
    await page.waitForSelector('#pageNotes > li.pn-dg');
    await backend.control('fail_reply', { command: 'delete_answer_diagram', error: 'The library is locked.' });
    const from = await callCount(backend);
    await page.hover('#pageNotes > li.pn-dg');
    await page.click('#pageNotes > li.pn-dg .dg-remove');
    assert.equal(await cardsShown(page), 0);
    await waitUntil(async () => (await callsSince(backend, from)).some((c) => c.name === 'delete_answer_diagram' && c.answered), 'the failed deletion');
    assert.deepEqual((await callsSince(backend, from)).find((c) => c.name === 'delete_answer_diagram').args, { bookId: 7, id: 41 });
    await render(page);
    assert.equal(await cardsShown(page), 0);
  } finally {
    await close();
  }
});

test('"Aa" turns every card to its text view and back, and the choice is kept', async () => {
  const { page, close } = await openNotesPage();
  try {
    await showDiagram(page);
    await showDiagram(page, { id: 42, question: 'A table?', spec: { type: 'table', cols: ['Valve', 'Side'], rows: [['Mitral', 'Left']] } });
    await page.waitForFunction(() => document.querySelectorAll('#pageNotes > li.pn-dg').length === 2);
    const state = () => page.evaluate(() => ({
      texts: Array.from(document.querySelectorAll('#pageNotes .dg-body')).map((b) => b.querySelector('pre.dg-text')?.textContent ?? null),
      pressed: Array.from(document.querySelectorAll('#pageNotes .dg-aa')).map((b) => b.getAttribute('aria-pressed')),
      stored: localStorage.getItem('quillstead.diagram-text'),
    }));
    await page.hover('#pageNotes > li.pn-dg');
    await page.click('#pageNotes > li.pn-dg .dg-aa');
    assert.deepEqual(await state(), {
      texts: ['[ Atrium fills ]\n   ↓\n[ Valve opens ]\n   ↓\n[ Ventricle squeezes ]', '│ Valve  │ Side │\n├────────┼──────┤\n│ Mitral │ Left │'],
      pressed: ['true', 'true'],
      stored: 'on',
    });
    await page.click('#pageNotes > li.pn-dg .dg-aa');
    assert.deepEqual(await state(), { texts: [null, null], pressed: ['false', 'false'], stored: 'off' });
  } finally {
    await close();
  }
});

test('"All labels" labels every part of a template card and back, keeping its highlight', async () => {
  const { page, close } = await openNotesPage();
  try {
    await showDiagram(page, { question: 'The cell?', spec: { type: 'template', id: 'animal_cell', highlight: ['nucleus'] } });
    await page.waitForSelector('#pageNotes > li.dg-template .dg-call');
    const state = () => page.evaluate(() => {
      const li = document.querySelector('#pageNotes > li.dg-template');
      return {
        callouts: li.querySelectorAll('.dg-call').length,
        lit: Array.from(li.querySelectorAll('.dg-call.hl')).map((c) => c.dataset.part),
        pressed: li.querySelector('.dg-all').getAttribute('aria-pressed'),
        title: li.querySelector('.dg-title').textContent,
        credit: li.querySelector('.dg-credit').textContent,
      };
    });
    assert.deepEqual(await state(), { callouts: 1, lit: ['nucleus'], pressed: 'false', title: 'Animal cell', credit: 'Drawing: Brindlemoor project (drawn for this app) · CC0' });
    await page.hover('#pageNotes > li.dg-template');
    await page.click('#pageNotes > li.dg-template .dg-all');
    assert.deepEqual(await state(), { callouts: 18, lit: ['nucleus'], pressed: 'true', title: 'Animal cell', credit: 'Drawing: Brindlemoor project (drawn for this app) · CC0' });
    await page.click('#pageNotes > li.dg-template .dg-all');
    assert.equal((await state()).callouts, 1);
  } finally {
    await close();
  }
});

// The spoken sentences are the page's script, as narration speaks it.
const spokenScript = ['The lens and the eye read the DNA.', 'Each vessel carries blood away.', 'The optic nerve carries signals.',
  'A nerve twitched.', 'The mitochondria release energy.', 'Blood vessels carry blood.'];

test('cards light up with the words being spoken', async () => {
  const { page, close } = await openNotesPage({ sentences: spokenScript });
  try {
    await showDiagram(page, { spec: { type: 'flowchart', steps: ['Lens', 'Eye', 'DNA', 'Optic nerve fibres', 'Blood vessels'] } });
    await showDiagram(page, { id: 42, question: 'The cell?', spec: { type: 'template', id: 'animal_cell', highlight: ['nucleus'] } });
    await page.waitForFunction(() => document.querySelectorAll('#pageNotes > li.pn-dg').length === 2);
    const speak = (text, extra = {}) => page.evaluate(async ([t, e]) => {
      showEvent({ PageSentenceStarted: { book: 7, page: 3, sentence_index: 4, text: t, ...e } });
      // The cards are placed again once the notes page has drawn.
      await new Promise((resolve) => setTimeout(resolve, 0));
      const [flow, cell] = document.querySelectorAll('#pageNotes > li.pn-dg');
      return {
        steps: Array.from(flow.querySelectorAll('.dg-node.speaking')).map((n) => n.dataset.t),
        cards: [flow.classList.contains('dg-speaking'), cell.classList.contains('dg-speaking')],
        callouts: Array.from(cell.querySelectorAll('.dg-call')).map((c) => `${c.dataset.part}${c.classList.contains('speaking') ? '*' : ''}`),
        spoken: pfNote.spoken && pfNote.spoken.text,
      };
    }, [text, extra]);
    const rows = [
      ['a one-word label of four letters is heard; three letters never; dna is', 'The lens and the eye read the DNA.', ['Lens', 'DNA'], []],
      ['two words: both heard, or one of five letters or more', 'Each vessel carries blood away.', ['Blood vessels'], []],
      ['three words: two heard, or a share of 0.35', 'The optic nerve carries signals.', ['Optic nerve fibres'], []],
      ['one word of three makes too small a share', 'A nerve twitched.', [], []],
      ['a template part is found by its alias and shown, lit', 'The mitochondria release energy.', [], ['mitochondrion*', 'nucleus']],
    ];
    for (const [name, text, steps, callouts] of rows) {
      const got = await speak(text);
      assert.deepEqual(got.steps, steps, `${name}: steps`);
      assert.equal(got.spoken, text, `${name}: the notes page's spoken sentence`);
      assert.deepEqual(got.cards, [steps.length > 0, callouts.length > 0], `${name}: cards`);
      if (callouts.length) assert.deepEqual(got.callouts, callouts, `${name}: callouts`);
      else assert.deepEqual(got.callouts, ['nucleus'], `${name}: the highlighted part alone`);
    }
    // While answering, the answer being spoken counts; a new narrated sentence clears it.
    const answering = await page.evaluate(() => {
      showEvent({ State: 'Answering' });
      showEvent({ AnswerChunk: 'Every lens bends light.' });
      return Array.from(document.querySelectorAll('#pageNotes .dg-node.speaking')).map((n) => n.dataset.t);
    });
    assert.deepEqual(answering, ['Lens']);
    assert.deepEqual((await speak('Blood vessels carry blood.')).steps, ['Blood vessels']);
  } finally {
    await close();
  }
});

test('a figure answer shows the web figure with its credit and source link, or says none was found', async () => {
  const { page, close } = await openNotesPage();
  try {
    const from = await callCount(backend);
    await showDiagram(page, { id: 51, question: 'Show a neuron', spec: { type: 'figure', query: 'Neuron' } });
    await showDiagram(page, { id: 52, question: 'Show an axon', spec: { type: 'figure', query: 'axon' } });
    await showDiagram(page, { id: 53, question: 'Show a unicorn', spec: { type: 'figure', query: 'unicorn' } });
    await page.waitForFunction(() => document.querySelectorAll('#pageNotes > li.pn-dg').length === 3 &&
      !document.querySelector('#pageNotes > li.dg-loading'), null, { timeout: 30000 });
    const cards = await page.evaluate(() => Array.from(document.querySelectorAll('#pageNotes > li.pn-dg')).map((li) => ({
      title: li.querySelector('.dg-title').textContent,
      img: li.querySelector('img')?.getAttribute('src').slice(0, 22) ?? null,
      credit: li.querySelector('.dg-credit')?.textContent ?? null,
      link: li.querySelector('a[data-ext]')?.getAttribute('href') ?? null,
      missing: li.querySelector('.dg-missing')?.textContent ?? null,
    })));
    assert.deepEqual(cards, [
      { title: 'Neuron', img: 'data:image/png;base64,', credit: 'A. Drawer · CC0 · source', link: 'https://commons.example/wiki/File:Neuron.png', missing: null },
      { title: 'Axon', img: 'data:image/png;base64,', credit: 'B. Drawer · CC0', link: null, missing: null },
      { title: 'Unicorn', img: null, credit: null, link: null, missing: 'Could not load an illustration for this answer.' },
    ]);
    // One search per query, shared by every card and render that asks for it.
    await render(page);
    const searches = (await callsSince(backend, from)).filter((c) => c.name === 'study_figure').map((c) => c.args.query);
    assert.deepEqual(searches.sort(), ['Neuron', 'axon', 'unicorn']);
    assert.equal(services.requests.filter((r) => r.startsWith('/img/')).length, 2);
  } finally {
    await close();
  }
});

// A pdf card of a 400 x 300 picture, made by `card`.
async function showPdfCard(page) {
  const src = `data:image/svg+xml,${encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" width="400" height="300"><rect width="400" height="300" fill="#ccc"/></svg>')}`;
  await page.evaluate((image) => {
    const li = StudyDiagrams.card({
      kind: 'pdf', book: 7, page: 3, spec: { type: 'figure' }, anchor: 'Figure 1: The chambers of the heart',
      figure: { src: image, width: 400, height: 300, caption: 'Figure 1: The chambers of the heart', file: 'p3_1.png' },
    });
    // A list of its own: the notes list is rebuilt by every decoration.
    const own = document.createElement('ol');
    own.id = 'pdfCards';
    document.getElementById('mapPane').prepend(own);
    own.append(li);
  }, src);
}

const zoomState = (page) => page.evaluate(() => {
  const z = document.getElementById('dgZoom');
  const button = (cls) => z.querySelector(cls);
  return {
    open: !z.classList.contains('hidden'),
    title: z.querySelector('.dg-zoom-title').textContent,
    tools: !z.querySelector('.dg-zoom-tools').classList.contains('hidden'),
    percent: button('.dg-zoom-reset').textContent,
    outDisabled: button('.dg-zoom-out').disabled,
    inDisabled: button('.dg-zoom-in').disabled,
    focused: document.activeElement === button('.dg-zoom-close'),
    note: z.querySelector('.dg-zoom-note')?.textContent ?? null,
  };
});

test('the enlarged view of a PDF figure zooms from 50 % to 400 % about its centre, and closes on Escape', async () => {
  const { page, close } = await openNotesPage();
  try {
    await showPdfCard(page);
    await page.click('#pdfCards > li.dg-pdf .dg-body');
    assert.deepEqual(await zoomState(page), {
      open: true, title: 'Figure 1: The chambers of the heart', tools: true, percent: '100%', outDisabled: false, inDisabled: false, focused: true, note: null,
    });
    await page.click('#dgZoom .dg-zoom-out');
    await page.click('#dgZoom .dg-zoom-out');
    assert.deepEqual(Object.values(await page.evaluate(() => ({
      p: document.querySelector('#dgZoom .dg-zoom-reset').textContent,
      d: document.querySelector('#dgZoom .dg-zoom-out').disabled,
    }))), ['50%', true]);
    await page.click('#dgZoom .dg-zoom-reset');
    let kept = null;
    for (let i = 0; i < 12; i += 1) {
      const centre = await page.evaluate(() => {
        const body = document.querySelector('#dgZoom .dg-zoom-body');
        const inner = document.querySelector('#dgZoom .dg-zoom-inner');
        return [(body.scrollLeft + body.clientWidth / 2 - inner.offsetLeft) / inner.offsetWidth,
          (body.scrollTop + body.clientHeight / 2 - inner.offsetTop) / inner.offsetHeight];
      });
      // Once the page overflows the view both ways, the point at the centre stays where it is.
      if (i === 4) kept = centre;
      if (i > 4) centre.forEach((c, k) => assert.ok(Math.abs(c - kept[k]) < 0.005, `the centre stays: ${centre} against ${kept}`));
      await page.click('#dgZoom .dg-zoom-in');
    }
    const most = await zoomState(page);
    assert.deepEqual([most.percent, most.inDisabled, most.outDisabled], ['400%', true, false]);
    await page.keyboard.press('Escape');
    assert.equal((await zoomState(page)).open, false);

    // A drawn card opens without the zoom buttons; a card still loading does not open.
    await showDiagram(page);
    await page.click('#pageNotes > li.dg-flowchart .dg-body');
    assert.deepEqual(Object.values(await zoomState(page)).slice(0, 3), [true, 'Process', false]);
    await page.mouse.click(5, 5);
    assert.equal((await zoomState(page)).open, false);
    await page.evaluate(() => document.querySelector('#pageNotes > li.dg-flowchart').classList.add('dg-loading'));
    await page.click('#pageNotes > li.dg-flowchart .dg-body');
    assert.equal((await zoomState(page)).open, false);
  } finally {
    await close();
  }
});

test('opening the original page twice quickly shows only the second answer', async () => {
  const { page, close } = await openNotesPage();
  try {
    await backend.control('delay_reply', { command: 'original_pdf_page', ms: 1500 });
    await backend.control('fail_reply', { command: 'original_pdf_page', error: 'first refusal' });
    await backend.control('fail_reply', { command: 'original_pdf_page', error: 'second refusal' });
    const from = await callCount(backend);
    await page.evaluate(() => {
      StudyDiagrams.openPdfPage(7, 3);
    });
    await waitUntil(async () => (await callsSince(backend, from)).some((c) => c.name === 'original_pdf_page'), 'the first request');
    await page.evaluate(() => {
      StudyDiagrams.openPdfPage(7, 4);
    });
    const opening = await zoomState(page);
    assert.deepEqual([opening.title, opening.tools], ['PDF page 4', false]);
    await waitUntil(async () => (await callsSince(backend, from)).filter((c) => c.name === 'original_pdf_page' && c.answered).length === 2,
      'both answers');
    const calls = (await callsSince(backend, from)).filter((c) => c.name === 'original_pdf_page');
    assert.deepEqual(calls.map((c) => c.args), [{ bookId: 7, page: 3 }, { bookId: 7, page: 4 }]);
    assert.ok(calls[0].answered > calls[1].answered, 'the first answer came last');
    await waitUntil(async () => (await zoomState(page)).note !== 'Loading the original PDF page…', 'the answer shown');
    const shown = await zoomState(page);
    assert.deepEqual([shown.title, shown.note], ['PDF page 4', 'Could not open this PDF page: second refusal']);

    // A late answer after the view has closed writes nothing.
    await backend.control('delay_reply', { command: 'original_pdf_page', ms: 800 });
    await backend.control('fail_reply', { command: 'original_pdf_page', error: 'too late' });
    const late = await callCount(backend);
    await page.evaluate(() => StudyDiagrams.openPdfPage(7, 5));
    await page.keyboard.press('Escape');
    await waitUntil(async () => (await callsSince(backend, late)).some((c) => c.name === 'original_pdf_page' && c.answered), 'the late answer');
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    assert.deepEqual([(await zoomState(page)).open, (await zoomState(page)).note], [false, null]);
  } finally {
    await close();
  }
});

test('forgetBook drops the cached pages of a deleted book, so they load again', async () => {
  const { page, close, from } = await openNotesPage();
  try {
    await render(page);
    await waitUntil(async () => (await pageCalls(from, 'answer_diagrams', 3)).some((c) => c.answered), 'the page entry loaded');
    await render(page);
    assert.equal((await pageCalls(from, 'answer_diagrams', 3)).length, 1);
    await page.evaluate(() => StudyDiagrams.forgetBook(7));
    await render(page);
    await waitUntil(async () => (await pageCalls(from, 'answer_diagrams', 3)).length === 2, 'page 3 loaded again');
  } finally {
    await close();
  }
});

// ---- With the study runtime ------------------------------------------------------------------

const testPdf = (name) => {
  const file = path.join(backend.home, name);
  execFileSync(process.env.BRINDLEMOOR_UI_TEST_PDF, [file]);
  return file;
};

test('a Diagram event from the runtime reaches the notes page as a new card', { skip: waitsForRuntime }, async () => {
  const { page, close } = await openNotesPage();
  try {
    await backend.control('queue_event', { event: diagramEvent({}) });
    await page.waitForSelector('#pageNotes > li.pn-dg.dg-new');
    assert.deepEqual(await page.evaluate(notesListOrder), ['note 0', 'note 1', 'card Process', 'note 2']);
  } finally {
    await close();
  }
});

test('the original page of an imported PDF opens in the viewer and zooms', async () => {
  const { page, close } = await openNotesPage();
  try {
    const bookId = await page.evaluate((file) => window.__BRINDLEMOOR__.core.invoke('import_document', { path: file }), testPdf('heart.pdf'));
    await page.evaluate((id) => StudyDiagrams.openPdfPage(id, 2), bookId);
    await page.waitForSelector('#dgZoom .dg-original-page img');
    const shown = await zoomState(page);
    assert.deepEqual([shown.title, shown.tools, shown.percent], ['PDF page 2', true, '100%']);
    assert.match(await page.getAttribute('#dgZoom .dg-original-page img', 'src'), /^data:image\/png;base64,/);
    // Two steps of 25 reach the 50 % limit, where zooming out stops.
    for (let i = 0; i < 2; i += 1) await page.click('#dgZoom .dg-zoom-out');
    const smallest = await zoomState(page);
    assert.deepEqual([smallest.percent, smallest.outDisabled, smallest.inDisabled], ['50%', true, false]);
  } finally {
    await close();
  }
});

test('the figures of an imported PDF page become "Figure from this page" cards', { skip: waitsForRuntime }, async () => {
  const { page, close } = await openNotesPage();
  try {
    const bookId = await page.evaluate((file) => window.__BRINDLEMOOR__.core.invoke('import_document', { path: file }), testPdf('figures.pdf'));
    await page.evaluate(asIfStudying, { book: bookId, page: 2, state: 'Narrating', pages: 3 });
    await page.evaluate(showNotesPage, { book: bookId, page: 2, sentences: script });
    await render(page);
    await page.waitForSelector('#pageNotes > li.dg-pdf');
    const card = await page.evaluate(() => {
      const li = document.querySelector('#pageNotes > li.dg-pdf');
      return { tag: li.querySelector('.dg-tag').textContent, img: li.querySelector('img').getAttribute('src').slice(0, 11) };
    });
    assert.deepEqual(card, { tag: 'Figure from this page', img: 'data:image/' });
  } finally {
    await close();
  }
});
