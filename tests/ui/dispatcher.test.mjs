// The runtime event dispatcher of the front end: its chain of handlers, the base reactions to each
// kind of event handed to the page's `showEvent` as the poll hands each event, the preparation
// badge, the toast and the concept-map snapshots. The same reactions to events the running runtime
// brings are in dispatcher-runtime.test.mjs. All tests share one page: each case of the table gets
// it back at rest, each other test reloaded.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pick, waitUntil, debugLines } from './support/app.mjs';
import { cases, runCase, tablePage } from './support/dispatcher.mjs';
import { sharedBackend } from './support/shared-page.mjs';

const backend = sharedBackend();

const shared = tablePage(() => backend, 'page');

for (const c of cases) {
  test(`${c.name} (through showEvent)`, async () => {
    await runCase(backend, await shared.atRest(), c, 'page');
  });
}

test('the chain passes each event inwards through the layers in their order, whatever the order of registration', async () => {
  const page = await shared.reloaded();
  const order = await page.evaluate(() => {
    const order = [];
    for (const layer of ['quiz', 'navigation', 'state-words', 'interview', 'diagrams', 'chapter-checks']) {
      onRuntimeEvent(layer, (event, next) => {
        order.push(`${layer} in`);
        next();
        order.push(`${layer} out:${document.getElementById('toast').textContent}`);
      });
    }
    showEvent({ Notice: 'Saved.' });
    return order;
  });
  assert.deepEqual(order, [
    'navigation in', 'diagrams in', 'interview in', 'chapter-checks in', 'state-words in', 'quiz in',
    'quiz out:Saved.', 'state-words out:Saved.', 'chapter-checks out:Saved.', 'interview out:Saved.',
    'diagrams out:Saved.', 'navigation out:Saved.',
  ]);
});

test('a handler that consumes an event keeps it from the inner layers; one that throws is logged and skipped', async () => {
  const page = await shared.reloaded();
  const result = await page.evaluate(() => {
    const quizSaw = [];
    onRuntimeEvent('chapter-checks', (event, next) => {
      if (event && 'KnowledgeCheck' in event) return;
      next();
    });
    // Only the two events shown here: the running runtime's own (its State on every tick) pass.
    onRuntimeEvent('diagrams', (event, next) => {
      if (event && ('KnowledgeCheck' in event || 'Notice' in event)) throw new Error('drawing failed');
      next();
    });
    onRuntimeEvent('quiz', (event, next) => {
      quizSaw.push(Object.keys(event)[0]);
      next();
    });
    showEvent({ KnowledgeCheck: { book: 3, start_page: 4, end_page: 9, next_page: 10 } });
    showEvent({ Notice: 'Still here.' });
    return { quizSaw, toast: document.getElementById('toast').textContent };
  });
  assert.deepEqual(result, { quizSaw: ['Notice'], toast: 'Still here.' });
  const failures = () => debugLines(backend).filter((line) => line.startsWith('The diagrams handler failed on a runtime event: Error: drawing failed'));
  await waitUntil(() => failures().length === 2, 'both failures in the log');
});

test('a turn that ends without an answer takes its words off the question card; an answered one keeps them', async () => {
  const page = await shared.reloaded();
  const heard = (text) => ({ TranscriptPartial: { turn: 4, text } });
  const final = (text) => ({ TranscriptFinal: { turn: 4, text } });
  const state = (name) => ({ State: name });
  // Each turn starts from narration, with the card of the turn before left as it was.
  const turns = [
    ['a command the runtime carried out', [state('Listening'), heard('I know this'), heard('I know this chapter'), state('Answering'), state('Paused(Narration)')], null],
    ['a command heard before the release', [state('Listening'), heard('yes please'), state('Paused(Narration)')], null],
    ['a question still being answered', [state('Listening'), heard('Why is the sky blue?'), final('Why is the sky blue?'), state('Answering')],
      ['YOUR LAST QUESTION', 'Why is the sky blue?', 'Listening to the tutor’s explanation…']],
    ['an answered question', [state('Listening'), heard('Why is the sky blue?'), final('Why is the sky blue?'), state('Answering'), { AnswerChunk: 'Light scatters.' }, state('Resuming'), state('Narrating')],
      ['YOUR LAST QUESTION', 'Why is the sky blue?', 'Light scatters.']],
    ['a question no answer came for', [state('Listening'), heard('Why is it cold?'), final('Why is it cold?'), state('Answering'), state('Narrating')], null],
  ];
  const seen = await page.evaluate((list) => list.map(([name, events]) => {
    showEvent({ State: 'Narrating' });
    for (const event of events) showEvent(event);
    const card = document.getElementById('visualQuestionCard');
    const text = (id) => document.getElementById(id).textContent;
    return [name, card.classList.contains('hidden') ? null : [text('visualQuestionHeading'), text('visualQuestion'), text('visualAnswer')]];
  }), turns);
  assert.deepEqual(seen, turns.map(([name, , card]) => [name, card]));
  assert.equal(await page.evaluate(() => document.getElementById('transcript').textContent), 'Why is it cold?', 'the caption keeps the words heard');
});

test('the preparation badge names the page, flashes its detail for 3 s on a new phase, and hides when preparation ends', async () => {
  const page = await shared.reloaded();
  const badge = () => page.evaluate(() => {
    const el = document.getElementById('activityProgress');
    return { shown: !el.classList.contains('hidden'), page: el.dataset.page, label: el.getAttribute('aria-label'),
      detail: el.classList.contains('show-detail') };
  });
  await page.evaluate(() => {
    showEvent({ PageSentenceStarted: { book: 3, page: 4, sentence_index: 1, text: 'Water moves by osmosis.' } });
    activeBookPageCount = 120;
    showEvent({ Progress: { phase: 'Preparing page 5', active: true } });
  });
  assert.deepEqual(await badge(), { shown: true, page: '4',
    label: 'Current page 4 of 120. Preparing page 5 Preparation percentage is not available.', detail: true });
  await page.clock.fastForward(3000);
  assert.equal((await badge()).detail, false);
  await page.evaluate(() => showEvent({ Progress: { phase: 'Preparing page 5', active: true } }));
  assert.equal((await badge()).detail, false, 'the same phase again flashes nothing');
  await page.evaluate(() => showEvent({ Progress: { phase: 'Preparing the next page while you listen', active: true } }));
  assert.equal((await badge()).detail, true);
  await page.evaluate(() => {
    showEvent({ Progress: { phase: '', active: false } });
    showEvent({ Progress: { phase: 'Background preparation complete', active: false } });
  });
  assert.deepEqual(pick(await badge(), ['shown', 'detail']), { shown: false, detail: false });
});

test('the toast shows one message for 3.8 s after the latest', async () => {
  const page = await shared.reloaded();
  const shown = () => page.evaluate(() => {
    const el = document.getElementById('toast');
    return el.classList.contains('show') ? el.textContent : null;
  });
  await page.evaluate(() => toast('First.'));
  await page.clock.fastForward(3000);
  await page.evaluate(() => toast('Second.'));
  await page.clock.fastForward(3000);
  assert.equal(await shown(), 'Second.');
  await page.clock.fastForward(1000);
  assert.equal(await shown(), null);
});

test('a narrated sentence leaves a concept-map snapshot titled by the key idea it shares most words with', async () => {
  const page = await shared.reloaded();
  // Snapshots are ordered by the page's time of saving: the paused clock moves a millisecond between
  // sentences, as real narration moves seconds. The book's overview and sections are set with each.
  const narrate = (page, sentence) => page.evaluate((started) => {
    recentBooksCache = [{ id: 4, overview: 'A book about plants.\nKey ideas\n- Cells divide by mitosis\n- Photosynthesis stores light energy' }];
    keepBookSections(4, [{ kind: 'chapter', title: 'Energy in plants', start_page: 10, end_page: 20 }]);
    showEvent({ PageSentenceStarted: started });
  }, sentence);
  for (const sentence of [
    { book: 4, page: 12, sentence_index: 3, text: 'Plants store light energy through photosynthesis.' },
    { book: 4, page: 12, sentence_index: 4, text: 'Leaves are broad and flat.' },
    { book: 4, page: 30, sentence_index: 0, text: 'The end of the book.' },
    { book: 4, page: 12, sentence_index: 3, text: 'Plants store light energy through photosynthesis.' },
  ]) {
    await narrate(page, sentence);
    await page.clock.runFor(1);
  }
  const history = await page.evaluate(() => readVisualChartHistory(4).map(({ id, page, title, terms }) => ({ id, page, title, terms })));
  assert.deepEqual(history, [
    { id: '12:4', page: 12, title: 'Chapter: Energy in plants', terms: ['leave', 'broad', 'flat'] },
    { id: '30:0', page: 30, title: 'The end of the book.', terms: ['end', 'book'] },
    { id: '12:3', page: 12, title: 'Photosynthesis stores light energy', terms: ['photosynthesis', 'store', 'light', 'energy'] },
  ]);
  const capped = await page.evaluate(() => {
    localStorage.setItem('quillstead.visual-charts.5', '{"not":"a list"}');
    const unreadable = readVisualChartHistory(5);
    for (let i = 0; i < 105; ++i) saveVisualChart(5, i + 1, 0, `Idea item${i}`, ['idea']);
    const kept = readVisualChartHistory(5);
    return { unreadable, length: kept.length, first: kept[0].title, last: kept[kept.length - 1].title };
  });
  assert.deepEqual(capped, { unreadable: [], length: 100, first: 'Idea item5', last: 'Idea item104' });
});
