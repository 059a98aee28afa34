// How the notes pane, the spine's menu, the style sheet and the settings rows fit the window at its
// three sizes: a note's "Read from this note" button kept below the pane's tab bar, an exercise's
// answer field and "Check my answer" kept in the pane's view while typed in (through a resize too),
// the spine menu's entries one row each, the style sheet's controls brought out from under its bar
// of buttons as the focus reaches them, and the theme note lined up with the chips it explains.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startBackend } from './support/harness.mjs';
import { openLibraryApp } from './support/library.mjs';
import { writePdf } from './support/pdf.mjs';
import { asIfStudying } from './support/study.mjs';
import { openBook, showPage } from './support/book.mjs';
import { fitSizes as sizes, libraryWithDoneBooks, shelfRows } from './support/fit.mjs';
import { focusSeenWhole } from './support/screens-fit.mjs';

let backend;

before(async () => {
  backend = await startBackend();
  backend.chat.respond(() => ({ text: 'A river begins at its source.' }));
});

after(async () => {
  await backend?.stop();
});

// A PDF of `pages` written as `name`, imported through the real import and shown on the shelf; answers its id.
async function importedOnShelf(page, name, pages) {
  const file = writePdf(path.join(backend.home, name), pages);
  return page.evaluate(async (f) => {
    const id = await invoke('import_document', { path: f });
    await loadRecent();
    return id;
  }, file);
}

// What of `selector` lies outside the pane's view under its tab bar, as "name top..bottom in top..bottom".
function outOfPaneView(selectors) {
  const pane = document.getElementById('mapPane');
  const box = pane.getBoundingClientRect();
  const bar = pane.querySelector(':scope > .map-tabs').getBoundingClientRect();
  const top = Math.max(box.top, bar.bottom);
  const bottom = box.top + pane.clientTop + pane.clientHeight;
  return selectors.flatMap((selector) => {
    const node = document.querySelector(selector);
    const r = node.getBoundingClientRect();
    return r.top >= top - 1 && r.bottom <= bottom + 1 ? [] : [`${selector} ${Math.round(r.top)}..${Math.round(r.bottom)} in ${Math.round(top)}..${Math.round(bottom)}`];
  });
}

test('a note\'s "Read from this note" button lies below the notes pane\'s tab bar, and each tab takes its own press, at every size', async () => {
  const lines = Array.from({ length: 30 }, (_, i) => `Line ${i + 1} tells how water moves through a plant's roots.`);
  const { page, close } = await openBook(backend, { scripts: { 2: lines } });
  try {
    await showPage(page, 2);
    await page.waitForFunction(() => document.querySelectorAll('#pageNotes li.pn').length > 4);
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      await page.mouse.move(1, 1);
      // A note half under the tab bar, the pointer on its part just below the bar.
      // The pane's scroll event, which puts the button away, is dispatched before the pointer comes.
      const point = await page.evaluate(async () => {
        setVisualFollowing(false);
        const pane = document.getElementById('mapPane');
        const bar = pane.querySelector(':scope > .map-tabs').getBoundingClientRect();
        const note = [...document.querySelectorAll('#pageNotes li.pn')][2];
        pane.scrollTop += note.getBoundingClientRect().top - (bar.bottom - 24);
        await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
        const r = note.getBoundingClientRect();
        return { x: Math.round(r.right - 40), y: Math.round(Math.max(r.top, bar.bottom) + 4) };
      });
      await page.mouse.move(point.x, point.y);
      await page.waitForSelector('#pageNotes li.pn.nav-sent-hover');
      const seen = await page.evaluate(() => {
        const bar = document.querySelector('#mapPane > .map-tabs').getBoundingClientRect();
        const play = document.querySelector('.nav-sent-play').getBoundingClientRect();
        // Each tab's middle and ends (the last one's near the page's turning edge), and the point of it
        // straight above the button, answer the tab.
        const taken = [...document.querySelectorAll('#mapPane .map-tab')].filter((tab) => {
          const r = tab.getBoundingClientRect();
          const y = r.top + r.height / 2;
          const x = play.left + play.width / 2;
          return [r.left + 2, r.left + r.width / 2, r.right - 2].some((at) => !tab.contains(document.elementFromPoint(at, y)))
            || (x > r.left && x < r.right && !tab.contains(document.elementFromPoint(x, y)));
        }).map((tab) => tab.textContent);
        return { shown: !document.querySelector('.nav-sent-play').classList.contains('hidden'), below: play.top >= bar.bottom, taken };
      });
      assert.deepEqual(seen, { shown: true, below: true, taken: [] }, `at ${width} x ${height}`);
    }
  } finally {
    await close();
  }
});

test('"I\'ll type" brings the answer field and "Check my answer" into the notes pane\'s view, and a resize keeps them there', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const file = writePdf(path.join(backend.home, 'rivers.pdf'), [
      ['Rivers', 'A river begins at a spring in the hills.'],
      ['Deltas', 'A river slows near the sea and drops its load.'],
      ['Exercises', '1. What is the source of a river?', '2. Where does a delta form and why does the river slow there near the sea?',
        '3. Name the material that settles to build a delta.', '4. Explain in your own words how a river changes between its source and its mouth over many years.'],
    ]);
    const book = await page.evaluate((f) => invoke('import_document', { path: f }), file);
    await page.evaluate(asIfStudying, { book, page: 2, pages: 3, state: 'Paused', title: 'Rivers', layout: 'book' });
    await page.evaluate(() => setCc(true));
    for (const [index, [width, height]] of sizes.entries()) {
      await page.setViewportSize({ width, height });
      await page.evaluate(async () => {
        await pagesGoTo(3);
        await renderPageExercises();
      });
      await page.waitForSelector('#pageExercises .exercise-question >> nth=3');
      // The questions above open, so the last one's field lies far down the pane.
      await page.evaluate(() => {
        document.querySelectorAll('#pageExercises .exercise-question').forEach((row) => { row.open = true; });
        document.getElementById('mapPane').scrollTop = 0;
      });
      await page.click('#pageExercises .exercise-question >> nth=3 >> .exercise-by-type');
      await page.waitForFunction(() => document.activeElement?.matches('.exercise-question.is-active .exercise-answer'));
      const parts = ['.exercise-question.is-active .exercise-answer', '.exercise-question.is-active .exercise-check'];
      const settled = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      await settled();
      assert.deepEqual(await page.evaluate(outOfPaneView, parts), [], `opened at ${width} x ${height}`);
      const [w, h] = sizes[(index + sizes.length - 1) % sizes.length];
      await page.setViewportSize({ width: w, height: h });
      await settled();
      assert.deepEqual(await page.evaluate(outOfPaneView, parts), [], `opened at ${width} x ${height}, then resized to ${w} x ${h}`);
      await page.evaluate(() => document.activeElement?.blur());
    }
  } finally {
    await close();
  }
});

test('the spine\'s menu draws each entry\'s icon and label on one row, at every size', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(libraryWithDoneBooks, shelfRows);
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      const rows = await page.evaluate(() => {
        const book = recentBooksCache[0];
        openSpineMenu(book, document.querySelector(`#shelves .spine[data-book-id="${book.id}"]`), 300, 20);
        const items = [...document.querySelectorAll('.pop-menu .pm-item')];
        const crooked = items.filter((item) => {
          const mark = item.firstElementChild.getBoundingClientRect();
          const label = item.querySelector('.pm-label').getBoundingClientRect();
          const middle = mark.top + mark.height / 2;
          return middle < label.top || middle > label.bottom || mark.right > label.left;
        }).map((item) => `${item.textContent} ${Math.round(item.getBoundingClientRect().height)} px`);
        const count = items.length;
        closeShelfPops();
        return { count: count > 0, crooked };
      });
      assert.deepEqual(rows, { count: true, crooked: [] }, `at ${width} x ${height}`);
    }
  } finally {
    await close();
  }
});

test('each control of the style sheet the focus goes to, its language choice too, is brought out from under the sheet\'s bar of buttons, at every size', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const book = await importedOnShelf(page, 'Water in plants.pdf', [['Roots', 'Roots take water from the soil.'], ['Leaves lose water through their stomata.']]);
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      await page.evaluate((id) => { currentBook = id; return startStudy(null, null); }, book);
      // The sheet come to rest, and drawn again with the book's languages, which the choice waits for.
      await page.waitForFunction(() => !document.getElementById('modeOverlay').classList.contains('hidden') && !sheetAnim
        && document.querySelector('#modeOverlay .ml-select')?.disabled === false);
      assert.deepEqual(await page.evaluate(focusSeenWhole, { card: '#modeOverlay .mode-wrap', foot: '.mode-actions' }), [], `at ${width} x ${height}`);
      await page.click('#closeMode');
      await page.waitForFunction(() => document.getElementById('modeOverlay').classList.contains('hidden'));
    }
  } finally {
    await close();
  }
});

test('the theme note in settings begins under the theme chips it explains, at every size', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(() => document.getElementById('settingsTab').click());
    await page.waitForSelector('#settingsView:not(.hidden)');
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      const seen = await page.evaluate(() => {
        const row = document.querySelector('#settingsView .swatches').closest('.setting-row');
        const chips = row.querySelector('.swatches').getBoundingClientRect();
        const note = row.querySelector('.setting-note').getBoundingClientRect();
        return { left: Math.round(note.left - chips.left), below: note.top >= chips.bottom };
      });
      assert.deepEqual(seen, { left: 0, below: true }, `at ${width} x ${height}`);
    }
  } finally {
    await close();
  }
});

// What breaks a choice of a few drawn as one track (`selector`): the track not a rounded box, a
// segment not a borderless pill, on two lines or outside the track, one not chosen drawn as the
// chosen one, the track past its row. Runs in the page.
function segmentReport(selector) {
  const group = document.querySelector(selector);
  const found = [];
  const style = (node) => getComputedStyle(node);
  const g = group.getBoundingClientRect();
  const within = (r, box) => r.left >= box.left - 0.5 && r.right <= box.right + 0.5 && r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
  if (style(group).borderTopStyle === 'none' || parseFloat(style(group).borderTopLeftRadius) < 10) found.push('the track is no rounded box');
  const buttons = [...group.querySelectorAll(':scope > button')];
  const chosen = style(buttons.find((b) => b.classList.contains('on')));
  for (const button of buttons) {
    const cs = style(button);
    const r = button.getBoundingClientRect();
    const name = button.textContent.trim();
    if (cs.borderTopStyle !== 'none' || parseFloat(cs.borderTopLeftRadius) < 10) found.push(`"${name}" is no borderless pill`);
    if (!button.classList.contains('on') && cs.backgroundColor === chosen.backgroundColor) found.push(`"${name}" is drawn as the chosen one`);
    if (!within(r, g)) found.push(`"${name}" lies outside the track`);
    const range = document.createRange();
    range.selectNodeContents(button);
    if (new Set([...range.getClientRects()].filter((l) => l.width > 1).map((l) => Math.round(l.top))).size > 1) found.push(`"${name}" takes two lines`);
  }
  const row = group.parentElement.getBoundingClientRect();
  if (g.right > row.right + 0.5 || g.right > innerWidth) found.push(`the track runs to ${Math.round(g.right)}, past its row's ${Math.round(row.right)}`);
  return found;
}

// What of the buttons `selectors` names is not drawn as the app's buttons: a rounded pill with a
// border. Runs in the page.
function buttonReport(selectors) {
  return selectors.filter((selector) => {
    const cs = getComputedStyle(document.querySelector(selector));
    return parseFloat(cs.borderTopLeftRadius) < 10 || cs.borderTopStyle !== 'solid';
  });
}

test('each choice of a few (the shelf\'s sort, the reading layout, the shelf theme, the naming dialog\'s kind) is one rounded track of pill segments inside its row, and the naming and rename buttons are the app\'s, at every size', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const book = await importedOnShelf(page, 'Cells and tissues.pdf', [['Cells', 'A cell is the unit of life.'], ['Tissues join into organs.']]);
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      const seen = {};
      await page.evaluate(async (id) => {
        await loadRecent();
        askBookTitle(id, 'Cells and tissues.pdf');
      }, book);
      await page.waitForSelector('#titleOverlay:not(.hidden) #titleSkip');
      seen.kind = await page.evaluate(segmentReport, '#importType');
      seen.buttons = await page.evaluate(buttonReport, ['#titleSkip', '#titleSave']);
      await page.click('#titleSkip');
      await page.waitForSelector('#titleOverlay', { state: 'hidden' });
      await page.evaluate(async (id) => {
        await openBookDetail(findBook(id));
        document.getElementById('renameButton').click();
      }, book);
      await page.waitForSelector('#renameInput:visible');
      seen.buttons.push(...await page.evaluate(buttonReport, ['#renameForm button[type="submit"]', '#renameCancel']));
      await page.click('#renameCancel');
      await page.evaluate(() => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
      await page.waitForFunction(() => document.getElementById('detailOverlay').dataset.phase === 'hidden');
      await page.evaluate(libraryWithDoneBooks, shelfRows);
      await page.evaluate(() => openShelfGrid(shelfData.shelves[0].id));
      seen.sort = await page.evaluate(segmentReport, '#sgSort');
      await page.evaluate(() => closeShelfGrid(false));
      await page.evaluate(() => document.getElementById('settingsTab').click());
      await page.waitForSelector('#settingsView:not(.hidden)');
      seen.layout = await page.evaluate(segmentReport, '#layoutSeg');
      seen.shelfTheme = await page.evaluate(segmentReport, '#shelfThemeSeg');
      assert.deepEqual(seen, { kind: [], buttons: [], sort: [], layout: [], shelfTheme: [] }, `at ${width} x ${height}`);
    }
  } finally {
    await close();
  }
});
