// Diagram cards on the tutor's notes page, against the real back end: the page entry loads with
// their reuse and read-ahead, answer diagrams arriving as runtime events, removing one, the text
// mode, live highlighting by the spoken words and web figures from a stand-in for the two figure
// services. The cards sit on the tutor's notes page, made from the page's script (`showNotesPage`);
// the enlarged view and the PDF's own pages and figures are in diagram-cards-pdf.test.mjs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startBackend } from './support/harness.mjs';
import { waitsForRuntime, waitUntil } from './support/app.mjs';
import { callsSince, callCount } from './support/study.mjs';
import { diagramEvent, notesListOrder, openNotesPage as openNotes, showDiagram, startFigureServices } from './support/diagrams.mjs';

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

const openNotesPage = (options) => openNotes(backend, options);
const render = (page) => page.evaluate(() => pfRenderPageNotes());
const cardsShown = (page) => page.evaluate(() => document.querySelectorAll('#pageNotes > li.pn-dg').length);

// The calls of one command for a page since `from`.
async function pageCalls(from, name, page) {
  return (await callsSince(backend, from)).filter((c) => c.name === name && (c.args.startPage ?? c.args.page) === page);
}

test('page_diagrams, answer_diagrams and page_figures are called once per page within 15 s, and the next page is read ahead', async () => {
  const { page, close, from } = await openNotesPage({ paused: true });
  // Every call of `names` for page `p` has reached the back end and been answered, n of each.
  const loaded = async (p, n, names = ['page_diagrams', 'answer_diagrams']) => (await Promise.all(names.map((name) => pageCalls(from, name, p))))
    .every((calls) => calls.length === n && calls.every((c) => c.answered));
  try {
    for (let i = 0; i < 4; i += 1) await render(page);
    await waitUntil(() => loaded(3, 1, ['page_diagrams', 'answer_diagrams', 'page_figures']), 'the page entry loaded');
    for (let i = 0; i < 3; i += 1) await render(page);
    for (const name of ['page_diagrams', 'answer_diagrams', 'page_figures']) {
      const calls = await pageCalls(from, name, 3);
      assert.equal(calls.length, 1, `${name} for page 3`);
      assert.deepEqual(calls[0].args, name === 'page_figures' ? { bookId: 7, page: 3 } : { bookId: 7, startPage: 3, endPage: 3 });
    }
    assert.equal((await pageCalls(from, 'page_diagrams', 4)).length, 0, 'no read-ahead before 900 ms');
    await page.clock.runFor(900);
    await waitUntil(() => loaded(4, 1), 'the read-ahead of page 4');
    await render(page);
    assert.equal((await pageCalls(from, 'page_diagrams', 4)).length, 1);
    // The entry's 15 s pass in one jump: its age is read from the clock.
    await page.clock.fastForward(15000);
    await render(page);
    await waitUntil(() => loaded(3, 2), 'page 3 loaded again after 15 s');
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

test('an answer diagram arriving while its page\'s cards load again stays when they have loaded', async () => {
  const { page, close, from } = await openNotesPage({ paused: true });
  const answered = async (n) => (await pageCalls(from, 'answer_diagrams', 3)).filter((c) => c.answered).length >= n;
  try {
    await waitUntil(() => answered(1), 'the page entry loaded');
    // Its 15 s over, a draw loads the page again, and the answer's card comes before that load ends.
    await page.clock.fastForward(16000);
    await page.evaluate((event) => pfRenderPageNotes().then(() => showEvent(event)), diagramEvent({}));
    await waitUntil(() => answered(2), 'the page entry loaded again');
    await render(page);
    assert.deepEqual(await page.evaluate(notesListOrder), ['note 0', 'note 1', 'card Process', 'note 2']);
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
