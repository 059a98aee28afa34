// The page writes only what changed: a MutationObserver over the whole document counts every change
// while the runtime reports a state that changes nothing (the library with the mini player), and
// while it narrates (the reader's changes bounded by the words the voice speaks). The runtime's
// ticks are answered here as the runtime answers them, one poll beat (50 ms) of the page's paused
// clock a tick.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';

import { startBackend } from './support/harness.mjs';
import { openBook, pageTexts } from './support/book.mjs';
import { openApp, waitUntil } from './support/app.mjs';
import { asIfStudying, drawNarrated } from './support/study.mjs';

const backend = await startBackend();
after(() => backend.stop());

// Opens book 7 as if narrated at page 2, the program's answers to the runtime's tick and to the
// source pages taken over; answers the page and `beat(answer)`, which runs one poll beat whose tick
// answers `answer` and waits until that poll is done.
async function takeOverTicks() {
  const app = await openBook(backend, { page: 2 });
  const { page } = app;
  let answer = [];
  let answered = 0;
  const sourceAsks = [];
  await page.route('**/invoke/runtime_tick', (route) => {
    answered += 1;
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) });
  });
  await page.route('**/invoke/source_pages', (route) => {
    const { startPage, endPage } = route.request().postDataJSON();
    sourceAsks.push([startPage, endPage]);
    const pages = Object.entries(pageTexts).map(([n, text]) => ({ page: Number(n), text })).filter((p) => p.page >= startPage && p.page <= endPage);
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(pages) });
  });
  await page.clock.runFor(0);
  const beat = async (events) => {
    answer = events;
    const before = answered;
    await waitUntil(async () => {
      if (answered > before) return !(await page.evaluate(() => pollInFlight));
      if (!(await page.evaluate(() => pollInFlight))) await page.clock.runFor(50);
      return false;
    }, 'a tick answered');
  };
  return { ...app, beat, sourceAsks };
}

// Counts every change to the document from now on, by where it lands, and the events that reach
// the dispatcher. Runs in the page.
function countChanges() {
  window.changes = [];
  window.reached = 0;
  const where = (node) => {
    let named = node.nodeType === 1 ? node : node.parentElement;
    while (named && !named.id) named = named.parentElement;
    return named ? named.id : '(detached)';
  };
  // What lands in the library's column, which the open reader covers.
  window.underReader = [];
  const library = document.getElementById('recentCard');
  new MutationObserver((records) => {
    for (const r of records) {
      const change = `#${where(r.target)} ${r.type}${r.attributeName ? `:${r.attributeName}` : ''}`;
      window.changes.push(change);
      if (library.contains(r.target)) window.underReader.push(change);
    }
  }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  onRuntimeEvent('navigation', (event, next) => {
    window.reached += 1;
    next();
  });
  // The panes the page scrolls, by pane, as each sentence is drawn.
  window.scrolls = [];
  for (const name of ['scrollTo', 'scrollBy', 'scrollIntoView']) {
    const own = Element.prototype[name];
    Element.prototype[name] = function counted(...args) {
      const pane = name === 'scrollIntoView' ? this.closest('[id]') : this;
      window.scrolls.push(pane?.id || '(none)');
      return own.apply(this, args);
    };
  }
}

// What changed, grouped: { "where type": count }.
const changesSeen = (page) => page.evaluate(() => {
  const seen = {};
  for (const c of window.changes) seen[c] = (seen[c] || 0) + 1;
  return { total: window.changes.length, seen, reached: window.reached };
});

// Two seconds of polls reporting `state` alone (a paused book's repeated ticks get a full reaction
// once a second) reach the page and change nothing on it.
async function noChangeWhileOnly(page, beat, state) {
  await page.evaluate(countChanges);
  for (let i = 0; i < 40; i += 1) await beat([{ State: state }]);
  const { total, seen, reached } = await changesSeen(page);
  assert.ok(reached >= 2, `${state}: the ticks reached the page (${reached})`);
  assert.equal(total, 0, `${state}: ${JSON.stringify(seen)}`);
}

test('the library with the mini player makes no change to the page while the runtime reports nothing new', async () => {
  for (const state of ['Narrating', 'Paused(Narration)']) {
    const { page, close, beat } = await takeOverTicks();
    try {
      // The reader closed: the library with the mini player.
      await page.evaluate(() => {
        visualOpen = false;
        hideEl(document.getElementById('visualOverlay'));
        updatePlayerUi();
      });
      // The page's own timers run out first (the toast, the reader's calm turn).
      for (let i = 0; i < 120; i += 1) await beat([{ State: state }]);
      assert.ok(await page.evaluate(() => isShown(document.getElementById('miniPlayer'))), `${state}: the mini player is shown`);
      await noChangeWhileOnly(page, beat, state);
    } finally {
      await close();
    }
  }
});

test('a toast placed again where it already lies writes nothing: its place is written only when it changes', async () => {
  const { page, close, beat } = await takeOverTicks();
  try {
    await page.evaluate(() => {
      visualOpen = false;
      hideEl(document.getElementById('visualOverlay'));
      updatePlayerUi();
    });
    await beat([{ State: 'Narrating' }]);
    // Over the library the toast lies above the mini player: a place of its own.
    const raised = await page.evaluate(() => {
      toast('Your study recap was saved to the library.');
      return document.getElementById('toast').style.bottom;
    });
    assert.notEqual(raised, '', 'the toast is raised above the mini player');
    await page.evaluate(countChanges);
    await page.evaluate(() => {
      for (let i = 0; i < 3; i += 1) placeToast();
    });
    const { seen } = await changesSeen(page);
    assert.deepEqual(Object.keys(seen).filter((where) => where.startsWith('#toast')), []);
    assert.equal(await page.evaluate(() => document.getElementById('toast').style.bottom), raised);
  } finally {
    await close();
  }
});

test('the open reader makes no change while the runtime reports its state alone, a failed start\'s Retry line kept and an answer awaited', async () => {
  for (const state of ['Narrating', 'Answering']) {
    const { page, close, beat } = await takeOverTicks();
    try {
      await beat([{ PageSentenceStarted: { book: 7, page: 2, sentence_index: 0, text: 'Osmosis is the movement of water across a membrane.' } }, { State: 'Narrating' }]);
      // A start that failed earlier left its Retry line, hidden since narration plays.
      await page.evaluate(() => studyRetryLine());
      for (let i = 0; i < 121; i += 1) await beat([{ State: state }]);
      await noChangeWhileOnly(page, beat, state);
    } finally {
      await close();
    }
  }
});

test('while the reader narrates, the page changes at most about twice a word spoken, and the highlight follows the voice', async () => {
  const sentences = [
    'Osmosis is the movement of water across a membrane.',
    'Water flows toward the side with more solute.',
    'Plant cells swell in fresh water because water enters them.',
    'Osmosis moves water across the membrane.',
    'More solute draws water toward that side.',
    'Fresh water enters plant cells and they swell.',
  ];
  const { page, close, beat, sourceAsks } = await takeOverTicks();
  try {
    // The library holds the book narrated, so that its share shows on its covers.
    const row = await page.evaluate(() => recentBooksCache.find((b) => b.id === 7));
    await page.route('**/invoke/recent_books', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify([row]) }));
    // `before`: what the runtime reports in the poll that starts the sentence; `polls`: how long the
    // voice speaks it.
    const say = async (i, { before = [], polls = 10 } = {}) => {
      await beat([...before, { PageSentenceStarted: { book: 7, page: 2, sentence_index: i, text: sentences[i] } }, { State: 'Narrating' }]);
      await waitUntil(() => page.evaluate((text) => document.getElementById('visualCurrent').textContent === text, sentences[i]), `sentence ${i + 1} drawn`);
      // The voice speaks it: the runtime reports its state alone, poll after poll.
      for (let k = 0; k < polls; k += 1) await beat([{ State: 'Narrating' }]);
    };
    // The first sentence draws the page; the page's own timers run out while it is spoken (the
    // toast, the update check).
    await say(0, { polls: 120 });
    // The learner's pointer wakes the reader (moved over it, not left on a control); it turns calm
    // again while a later sentence is spoken.
    await page.evaluate(() => document.getElementById('visualOverlay').dispatchEvent(new PointerEvent('pointermove', { bubbles: true })));
    assert.ok(await page.evaluate(() => !document.getElementById('visualOverlay').classList.contains('calm')), 'the reader woke');
    await page.evaluate(countChanges);
    const sourceAsked = sourceAsks.length;
    const anchors = [];
    const notesScrolls = [];
    let words = 0;
    for (let i = 1; i < sentences.length; i += 1) {
      const scrolled = await page.evaluate(() => window.scrolls.length);
      // The lesson before ended with the previous sentence: its pages are reported done at once.
      // One sentence lasts long enough for the reader to turn calm (4 s without the pointer).
      await say(i, { before: i === 3 ? [1, 2, 3].map((p) => ({ PageDone: { book: 7, page: p } })) : [], polls: i === 4 ? 100 : 10 });
      words += sentences[i].split(/\s+/).length;
      anchors.push(await page.evaluate(() => document.querySelector('#visualSource [data-visual-anchor="true"]')?.textContent ?? null));
      notesScrolls.push(await page.evaluate((from) => window.scrolls.slice(from).filter((id) => id === 'mapPane').length, scrolled));
    }
    // The page's source was read for the first sentence; the next ones on that page ask for nothing.
    assert.deepEqual(sourceAsks.slice(sourceAsked), [], 'the source read again for a sentence on the same page');
    // The notes pane moves at most once a sentence, and not while its narrated item is in view.
    assert.ok(notesScrolls.every((n) => n <= 1), `the notes pane scrolled ${JSON.stringify(notesScrolls)} times a sentence`);
    // The highlight moved with each sentence to the passage that shares its words.
    assert.deepEqual(anchors, [
      'Water flows toward the side with more solute.',
      'Plant cells swell in fresh water because water enters them.',
      'Osmosis is the movement of water across a membrane.',
      'Water flows toward the side with more solute.',
      'Plant cells swell in fresh water because water enters them.',
    ]);
    assert.ok(await page.evaluate(() => document.getElementById('visualOverlay').classList.contains('calm')), 'the reader turned calm');
    assert.equal(await page.evaluate(() => document.getElementById('navBookPct').title), '3 of 40 pages narrated');
    const { total, seen } = await changesSeen(page);
    assert.ok(total <= 2 * words, `${total} changes for ${words} words spoken: ${JSON.stringify(seen)}`);
    // The notes list changes once a sentence, its rows: what it was drawn from is kept off the page.
    const onList = Object.entries(seen).filter(([where]) => where.startsWith('#pageNotes ')).reduce((n, [, k]) => n + k, 0);
    assert.ok(onList <= sentences.length - 1, `the notes list changed ${onList} times for ${sentences.length - 1} sentences: ${JSON.stringify(seen)}`);
    // The library under the reader waits: its covers' shares and the Continue card are drawn as
    // the reader goes, the shelf's share turning on in one change of its classes.
    assert.deepEqual(await page.evaluate(() => window.underReader), [], 'the library changed under the reader');
    await page.evaluate(() => {
      window.changes = [];
      closeVisual();
    });
    const share = () => page.evaluate(() => [...document.querySelectorAll('#recentCard .nav-pct[data-nav-pct="7"]')].map((b) => b.title).join(' / '));
    await waitUntil(async () => (await share()) === '8% of this book narrated', 'the shelf\'s share drawn as the reader closed');
    const { seen: onClose } = await changesSeen(page);
    assert.ok((onClose['#shelves attributes:class'] || 0) <= 1, `the shelf's share: ${JSON.stringify(onClose)}`);
  } finally {
    await close();
  }
});

test('a new page\'s notes take the last page\'s place in one change, the list never emptied between, and the exercise section keeps its page off the page', async () => {
  const { page, close, beat } = await takeOverTicks();
  try {
    const say = async (p, i, text) => {
      await beat([{ PageSentenceStarted: { book: 7, page: p, sentence_index: i, text } }, { State: 'Narrating' }]);
      await waitUntil(() => page.evaluate(([n, t]) => document.getElementById('visualCurrent').textContent === t
        && document.getElementById('pageNotes').dataset.ck.endsWith(`:${n}`)
        && [...document.querySelectorAll('#pageNotes li.pn')].some((li) => li.classList.contains('is-current')), [p, text]), `page ${p} noted`);
    };
    await say(2, 0, 'Osmosis is the movement of water across a membrane.');
    const before = await page.evaluate(() => document.querySelector('#pageNotes li.pn').textContent);
    await page.evaluate(() => {
      window.listChanges = [];
      new MutationObserver((records) => {
        for (const r of records) window.listChanges.push([r.removedNodes.length, r.addedNodes.length]);
      }).observe(document.getElementById('pageNotes'), { childList: true });
      // The exercise section keeps the page it looked at off the page.
      window.exerciseAttributes = [];
      new MutationObserver((records) => {
        for (const r of records) window.exerciseAttributes.push(r.attributeName);
      }).observe(document.getElementById('pageExercises'), { attributes: true });
    });
    await say(3, 0, 'Diffusion spreads particles evenly.');
    const after = await page.evaluate(() => document.querySelector('#pageNotes li.pn').textContent);
    assert.notEqual(after, before, 'the notes are page 3\'s');
    // Each change puts rows in: an emptied list shrinks the pane, whose scrollbar is then drawn anew.
    const changes = await page.evaluate(() => window.listChanges);
    assert.ok(changes.length > 0 && changes.every(([, added]) => added > 0), `the list's changes (removed, added): ${JSON.stringify(changes)}`);
    assert.deepEqual(await page.evaluate(() => window.exerciseAttributes.filter((name) => name !== 'class')), []);
  } finally {
    await close();
  }
});

test('the page pane follows the voice by whole steps: it scrolls only for a passage that is not all in view', async () => {
  const { page, close } = await openApp(backend);
  try {
    await page.evaluate(asIfStudying, {});
    // One long page, each sentence its own words, narrated in order.
    const topics = ['cells', 'membranes', 'nuclei', 'tissues', 'osmosis', 'solutes', 'roots', 'leaves', 'energy', 'sugar',
      'mitochondria', 'respiration', 'enzymes', 'proteins', 'genes', 'chromosomes', 'bacteria', 'fungi', 'algae', 'mosses'];
    const sentences = topics.map((t, i) => `Lesson line ${i + 1} explains ${t} with careful plain examples for the learner.`);
    const pages = [{ page: 2, text: sentences.join('\n') }];
    await page.evaluate(drawNarrated, [pages, sentences[0], 0]);
    await page.evaluate(() => {
      window.sourceScrolls = 0;
      const pane = document.getElementById('visualSource');
      for (const name of ['scrollTo', 'scrollBy', 'scrollIntoView']) {
        const own = pane[name];
        pane[name] = function counted(...args) {
          window.sourceScrolls += 1;
          return own.apply(this, args);
        };
      }
    });
    // The pane at rest with the highlighted passage in view (a smooth scroll may not have begun yet).
    const settled = () => waitUntil(() => page.evaluate(() => {
      const pane = document.getElementById('visualSource');
      const passage = pane.querySelector('[data-visual-anchor="true"]');
      const was = window.lastSourceTop;
      window.lastSourceTop = pane.scrollTop;
      return was === pane.scrollTop && Boolean(passage) && shownInPane(passage, pane);
    }), 'the page pane at rest, the highlight in view');
    const seen = [];
    for (let i = 1; i < sentences.length; i += 1) {
      // Whether the passage about to be highlighted shows whole before its sentence is spoken.
      const inView = await page.evaluate((at) => shownInPane(document.querySelectorAll('#visualSource .source-passage')[at],
        document.getElementById('visualSource')), i);
      const before = await page.evaluate(() => window.sourceScrolls);
      await page.evaluate(drawNarrated, [pages, sentences[i], i]);
      const scrolled = (await page.evaluate(() => window.sourceScrolls)) > before;
      await settled();
      const text = await page.evaluate(() => document.querySelector('#visualSource [data-visual-anchor="true"]')?.textContent ?? null);
      seen.push({ i, inView, scrolled, text });
    }
    // The highlight is on each sentence's passage (and in view once the pane is at rest, above).
    assert.deepEqual(seen.map((s) => s.text), sentences.slice(1));
    // The pane moved for the passages that were leaving view, and only for those; both kinds came.
    assert.deepEqual(seen.filter((s) => s.scrolled === s.inView), [], `the pane's scrolls: ${JSON.stringify(seen)}`);
    assert.ok(seen.some((s) => s.scrolled) && seen.some((s) => !s.scrolled), JSON.stringify(seen));
  } finally {
    await close();
  }
});

test('the highlight moving from passage to passage fades its bar without a box-shadow in transition', async () => {
  const { page, close } = await openApp(backend);
  try {
    await page.evaluate(asIfStudying, {});
    const sentences = ['Osmosis is the movement of water across a membrane.', 'Water flows toward the side with more solute.',
      'Plant cells swell in fresh water because water enters them.'];
    const pages = [{ page: 2, text: sentences.join('\n') }];
    await page.evaluate(drawNarrated, [pages, sentences[0], 0]);
    await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => null))));
    // The bar of the highlighted passage, at rest, and of the others.
    const bars = () => page.evaluate(() => [...document.querySelectorAll('#visualSource .source-passage')].map((p) => {
      const own = getComputedStyle(p);
      const bar = getComputedStyle(p, '::before');
      return { text: p.textContent, shadow: own.boxShadow, bar: bar.opacity === '1' ? bar.boxShadow : 'none' };
    }));
    const accentBar = (await bars())[0].bar;
    assert.match(accentBar, /^rgb\(\d+, \d+, \d+\) 3px 0px 0px 0px inset$/);
    await page.evaluate(drawNarrated, [pages, sentences[1], 1]);
    // What the move set running: no box-shadow in transition (WebKit lays out and repaints the page
    // for each of its frames); the bars fade on the passages' own layers.
    const running = await page.evaluate(() => document.getAnimations().map((a) => `${a.effect.pseudoElement || ''} ${a.transitionProperty}`.trim()).sort());
    assert.ok(!running.some((name) => name.includes('box-shadow')), JSON.stringify(running));
    assert.deepEqual(running.filter((name) => name.startsWith('::before')), ['::before opacity', '::before opacity']);
    await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => null))));
    assert.deepEqual(await bars(), sentences.map((text, i) => ({ text, shadow: 'none', bar: i === 1 ? accentBar : 'none' })));
  } finally {
    await close();
  }
});
