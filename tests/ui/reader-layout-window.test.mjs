// The reader and the main column in the program's own window under Xvfb (WebKitGTK): the library
// scrolled by real wheel turns, the reader opened and closed by real clicks, Settings scrolled and
// left for the Library. Scripts reach the window's page through the test build's window_eval
// control and answer through the debug log.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { noDisplayReason } from './support/harness.mjs';
import { waitUntil } from './support/app.mjs';
import { callIn, framed, libraryRows, libraryToScroll, returnedFocusReport, startReaderWindow } from './support/reader-layout.mjs';
import { fitSizes, longTitle, longTitleLibrary, resizedUnderTip, screensFit } from './support/screens-fit.mjs';
import { clickElement, inWindow, resizeWindow, windowId as findWindow, windowShows, xdotool } from './support/window.mjs';
import { diagramCardReport, sidewaysBoxes } from './support/fit.mjs';
import { diagramEvent, heartScript, showNotesPage } from './support/diagrams.mjs';
import { asIfStudying } from './support/study.mjs';

const noDisplay = await noDisplayReason();

let backend;
let windowId;

before(async () => {
  if (noDisplay) return;
  backend = await startReaderWindow();
  windowId = await findWindow(backend);
});

after(async () => {
  await backend?.stop();
});

const columnScroll = () => inWindow(backend, "document.querySelector('.main').scrollTop");
const boxIn = (selector) => inWindow(backend, `(() => {
  const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
  return { left: Math.round(r.left), top: Math.round(r.top), right: Math.round(r.right), bottom: Math.round(r.bottom) };
})()`);
const clickOn = (selector) => clickElement(backend, selector);

test('in the window, eight wheel notches down the library, then "Return to study": the reader covers the window, and Close leaves the library where it was', { skip: noDisplay }, async () => {
  await resizeWindow(backend, 1080, 760);
  // One shelf: the library reaches a little below the window, so eight notches end at its foot with the card in view.
  await inWindow(backend, callIn(libraryToScroll, { rows: [...libraryRows, ...libraryRows.map((row) => ({ ...row, id: row.id + 30, last_studied_at: null, source_sha256: `9${row.source_sha256.slice(1)}` }))], shelves: false }));
  await xdotool(backend, 'windowfocus', '--sync', windowId);
  await xdotool(backend, 'mousemove', '--window', windowId, '640', '520');
  await xdotool(backend, 'click', '--repeat', '8', '--delay', '30', '5');
  // The notches outrun the library: the wheel has done its work once the column is at its foot and
  // its smooth scroll has come to rest there (the same place twice running).
  let scrolled = 0;
  await waitUntil(async () => {
    const [now, foot] = await inWindow(backend, "(({ scrollTop, scrollHeight, clientHeight }) => [scrollTop, scrollHeight - clientHeight])(document.querySelector('.main'))");
    const resting = now === scrolled;
    scrolled = now;
    return resting && now > 0 && now >= foot - 1;
  }, 'the wheel to bring the library to its foot');
  assert.ok(scrolled >= 100, `the wheel scrolled the library by ${scrolled} px`);

  await clickOn('.cc-actions .btn.primary');
  await windowShows(backend, "!document.getElementById('visualOverlay').classList.contains('hidden')", true, { what: 'the reader' });
  await inWindow(backend, framed('true'));
  assert.deepEqual({ reader: await boxIn('#visualOverlay'), close: (await boxIn('#closeVisual')).top >= 0, scroll: await columnScroll() },
    { reader: { left: 0, top: 0, right: 1080, bottom: 760 }, close: true, scroll: scrolled });

  await clickOn('#closeVisual');
  await windowShows(backend, "document.getElementById('visualOverlay').classList.contains('hidden')", true, { what: 'the reader closed' });
  assert.equal(await columnScroll(), scrolled);

  await inWindow(backend, framed('showSectionChooser(5)'));
  const sidebar = await boxIn('.sidebar');
  assert.deepEqual({ chooser: await boxIn('#sectionOverlay'), scroll: await columnScroll() },
    { chooser: { left: sidebar.right, top: 0, right: 1080, bottom: 760 }, scroll: scrolled });
  await clickOn('#cancelSection');
});

test('in the window, a book opened from its spine at 1080 x 760 and its reader made 820 x 620: closing the reader gives the focus to the spine, whole in view above the mini player', { skip: noDisplay }, async () => {
  await resizeWindow(backend, 1080, 760);
  await inWindow(backend, callIn(libraryToScroll, { rows: libraryRows }));
  // The library moves at once: where it comes to rest is what counts here.
  await inWindow(backend, `(localStorage.setItem(accountDataKey('quillstead.motion'), 'reduced'),
    document.querySelector('.main').scrollTop = 150, activeStudyBook = 1, currentBook = 1, showEvent({ State: 'Narrating' }), updatePlayerUi(), true)`);
  try {
    await clickOn('#shelves .spine[data-book-id="1"]');
    await windowShows(backend, "document.getElementById('detailOverlay').dataset.phase === 'open'", true, { what: 'the open book' });
    await clickOn('#resumeStudy');
    await windowShows(backend, "!document.getElementById('visualOverlay').classList.contains('hidden') && document.getElementById('detailOverlay').dataset.phase === 'hidden'", true, { what: 'the reader' });
    await resizeWindow(backend, 820, 620);
    await clickOn('#closeVisual');
    await windowShows(backend, "document.getElementById('visualOverlay').classList.contains('hidden') && document.getElementById('detailOverlay').dataset.phase === 'hidden'", true, { what: 'the book back on its shelf' });
    const seen = await inWindow(backend, framed(callIn(returnedFocusReport, { bookId: 1 })));
    assert.deepEqual({ ...seen, scroll: undefined }, { focus: 'the spine', inView: true, reached: true, scroll: undefined });
  } finally {
    await inWindow(backend, "(localStorage.removeItem(accountDataKey('quillstead.motion')), showEvent({ State: 'Idle' }), activeStudyBook = null, updatePlayerUi(), true)");
    await resizeWindow(backend, 1080, 760);
  }
});

test('in the window, Settings scrolled down three notches, then "Library": the heading, Import and Interview Studio are in view', { skip: noDisplay }, async () => {
  await resizeWindow(backend, 1080, 760);
  await inWindow(backend, callIn(libraryToScroll, { rows: libraryRows }));
  await clickOn('#profileButton');
  await clickOn('#settingsTab');
  await xdotool(backend, 'mousemove', '--window', windowId, '640', '520');
  await xdotool(backend, 'click', '--repeat', '3', '--delay', '30', '5');
  // Three notches take Settings well past 100 px; it is left once it has come to rest there.
  let before = 0;
  await waitUntil(async () => {
    const now = await columnScroll();
    const still = now > 100 && now === before;
    before = now;
    return still;
  }, 'Settings to come to rest after the wheel');
  await clickOn('#libraryTab');
  const shown = await inWindow(backend, `(() => {
    const top = (id) => Math.round(document.getElementById(id).getBoundingClientRect().top);
    return { scroll: document.querySelector('.main').scrollTop, heading: top('libraryPanelHeading'), importTop: top('importButton') >= 0, interviewTop: top('interviewWithoutBook') >= 0 };
  })()`);
  assert.ok(before > 100, `Settings was scrolled by ${before} px`);
  assert.deepEqual({ ...shown, heading: shown.heading >= 0 && shown.heading < 80 }, { scroll: 0, heading: true, importTop: true, interviewTop: true });
});

test('in the window, diagram cards keep their title, tools and labels whole at 820 x 620, 1080 x 760 and 1400 x 900, and the enlarged view draws larger', { skip: noDisplay }, async () => {
  const heart = diagramEvent({ question: 'The heart?', spec: { type: 'template', id: 'heart', highlight: ['superior vena cava', 'chordae tendineae', 'left ventricle'] } });
  const flow = diagramEvent({ id: 52, question: 'The steps?', spec: { type: 'flowchart', title: 'Water uptake', steps: ['Root hairs take in water', 'Water moves by osmosis', 'Xylem carries it up', 'Leaves lose it'] } });
  await inWindow(backend, `(async () => {
    (${asIfStudying})(${JSON.stringify({ book: 7, page: 3, pages: 9 })});
    await (${showNotesPage})(${JSON.stringify({ book: 7, page: 3, sentences: heartScript })});
    showEvent(${JSON.stringify(heart)});
    showEvent(${JSON.stringify(flow)});
    return true;
  })()`);
  await windowShows(backend, "document.querySelectorAll('#pageNotes > li.dg-template .dg-call').length > 0 && Boolean(document.querySelector('#pageNotes > li.dg-flowchart svg'))", true, { what: 'the two cards' });
  await inWindow(backend, "(document.querySelector('#pageNotes > li.dg-template .dg-all').click(), true)");
  await windowShows(backend, "document.querySelectorAll('#pageNotes > li.dg-template .dg-call').length > 10", true, { what: 'every label of the heart' });
  const whole = { titleWidth: true, labelsOut: [], labelsSmall: [], toolsWrapped: [], outside: [], enlarged: true };
  for (const [width, height] of fitSizes) {
    await resizeWindow(backend, width, height);
    for (const kind of ['template', 'flowchart']) {
      assert.deepEqual(await inWindow(backend, framed(`(${diagramCardReport})(${JSON.stringify(kind)})`)), whole, `the ${kind} card at ${width} x ${height}`);
    }
  }
  // On the two-page book's right page, the cards and the "Sticky note" chip scroll nothing sideways.
  await inWindow(backend, "(setReaderLayout('book', false), true)");
  for (const [width, height] of fitSizes) {
    await resizeWindow(backend, width, height);
    // The book takes its size for the window a frame or two after the window's; then nothing is wider.
    let seen = null;
    await waitUntil(async () => (seen = await inWindow(backend, framed(`(${sidewaysBoxes})('#visualOverlay')`))).length === 0, 'the two-page book laid out', 20000)
      .catch(() => assert.deepEqual(seen, [], `the two-page book at ${width} x ${height}`));
  }
});

test('in the window at 820 x 620, 1080 x 760 and 1400 x 900, with a long title: the study plan, the two-page book under captions, the reading settings, the notes tabs, settings, toasts, the mini player under sheets and the naming dialog all fit', { skip: noDisplay }, async () => {
  const found = [];
  try {
    for (const [width, height] of fitSizes) {
      await resizeWindow(backend, width, height);
      found.push(...await screensFit((script) => inWindow(backend, script), width, height));
    }
  } finally {
    await resizeWindow(backend, 1080, 760);
  }
  assert.deepEqual(found, []);
});

test('in the window, made smaller under the mini player\'s tip, from 1400 x 900 to 1080 x 760 and on to 820 x 620: at no frame does the toast lie over a control', { skip: noDisplay }, async () => {
  let found;
  try {
    found = await resizedUnderTip((script) => inWindow(backend, script), (width, height) => resizeWindow(backend, width, height),
      () => inWindow(backend, callIn(libraryToScroll, { rows: libraryRows })));
  } finally {
    await resizeWindow(backend, 1080, 760);
  }
  assert.deepEqual(found, []);
});

test('in the window at 820 x 620, 1080 x 760 and 1400 x 900: "Name note" at the foot of the book page opens its form whole in view', { skip: noDisplay }, async () => {
  const found = [];
  try {
    for (const [width, height] of fitSizes) {
      await resizeWindow(backend, width, height);
      await inWindow(backend, callIn(longTitleLibrary, longTitle));
      await inWindow(backend, `(() => {
        const notes = Array.from({ length: 12 }, (_, i) => ({ text: 'Note ' + (i + 1) + ': cells are the units of life.', page: 200 + i }));
        localStorage.setItem(accountDataKey('quillstead.notes.8'), JSON.stringify({ v: 1, notes }));
        document.querySelector('#shelves .spine[data-book-id="8"]').click();
        return true;
      })()`);
      await windowShows(backend, "document.getElementById('detailOverlay').dataset.phase", 'open', { what: `the book page at ${width} x ${height}` });
      // The last note's button at the page's foot, as a learner scrolling down to it leaves it.
      const last = '#detailLearned .learned-note:last-child .link-btn';
      await inWindow(backend, framed(`(() => {
        const button = document.querySelector(${JSON.stringify(last)});
        const scroller = button.closest('.ob-inside');
        const scale = scroller.getBoundingClientRect().height / scroller.offsetHeight || 1;
        scroller.scrollTop += (button.getBoundingClientRect().bottom - scroller.getBoundingClientRect().bottom) / scale + 1;
        return true;
      })()`));
      await clickElement(backend, last);
      await windowShows(backend, "Boolean(document.activeElement?.closest('#detailLearned .mini-form'))", true, { what: `the form at ${width} x ${height}` });
      const boxes = await inWindow(backend, framed(`(() => {
        const form = document.querySelector('#detailLearned .mini-form');
        const r = form.getBoundingClientRect();
        const p = form.closest('.ob-inside').getBoundingClientRect();
        return { inside: r.top >= p.top - 0.5 && r.bottom <= p.bottom + 0.5, form: [r.top, r.bottom].map(Math.round), page: [p.top, p.bottom].map(Math.round) };
      })()`));
      if (!boxes.inside) found.push(`${width}x${height}: the form ${boxes.form} in the page ${boxes.page}`);
      await inWindow(backend, "(document.querySelector('#detailLearned .mini-form .btn.ghost').click(), closeOpenBook(), true)");
      await windowShows(backend, "document.getElementById('detailOverlay').dataset.phase", 'hidden', { what: `the book put back at ${width} x ${height}` });
    }
  } finally {
    await resizeWindow(backend, 1080, 760);
  }
  assert.deepEqual(found, []);
});

test('in the window, the open book resized while it opens comes to rest as it opens at the new size', { skip: noDisplay }, async () => {
  const bookBoxes = `(() => {
    const box = (node) => {
      const r = node.getBoundingClientRect();
      return [r.left, r.top, r.right, r.bottom].map(Math.round);
    };
    return { book: box(document.getElementById('openBook')), right: box(document.querySelector('#openBook .ob-right')) };
  })()`;
  const opened = (size) => `(async () => {
    await Promise.all(document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity).map((a) => a.finished.catch(() => null)));
    return { size: [innerWidth, innerHeight], ...${bookBoxes} };
  })()`;
  const openNow = async () => {
    await inWindow(backend, 'openBookDetail(findBook(7))');
    await windowShows(backend, "bs.phase === 'open'", true, { what: 'the open book' });
  };
  try {
    await inWindow(backend, callIn(longTitleLibrary, longTitle));
    const seen = [];
    for (const [from, to] of [[[1400, 900], [820, 620]], [[820, 620], [1400, 900]], [[1080, 760], [820, 620]]]) {
      // Where the book opens at the new size, opened there.
      await resizeWindow(backend, ...to);
      await openNow();
      const direct = await inWindow(backend, opened());
      await inWindow(backend, 'dismissStage()');
      // Opened at the old size, slowed so that the window's new size comes while it moves.
      await resizeWindow(backend, ...from);
      await inWindow(backend, '(window.__animSlow = 60, openBookDetail(findBook(7)), true)');
      await windowShows(backend, "bs.phase === 'opening'", true, { what: 'the book opening' });
      await resizeWindow(backend, ...to);
      const moving = await inWindow(backend, 'bs.phase');
      await inWindow(backend, '(window.__animSlow = undefined, true)');
      await windowShows(backend, "(bs.anims.forEach((a) => a.finish()), bs.phase === 'open')", true, { what: 'the book open' });
      const resized = await inWindow(backend, opened());
      await inWindow(backend, 'dismissStage()');
      seen.push({ from, moving, resized, direct });
    }
    assert.deepEqual(seen.map(({ from, resized }) => ({ from, ...resized })), seen.map(({ from, direct }) => ({ from, ...direct })));
    assert.deepEqual(seen.map((s) => s.moving), ['opening', 'opening', 'opening']);
  } finally {
    await inWindow(backend, '(window.__animSlow = undefined, dismissStage(), true)');
    await resizeWindow(backend, 1080, 760);
  }
});
