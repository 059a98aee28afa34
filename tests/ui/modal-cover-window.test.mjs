// In the real program's own window under Xvfb, at 820 x 620, 1080 x 760 and 1400 x 900, with a
// book whose title is long: nothing behind a modal or the reading settings shows over it (the panes'
// scrollbars, a toast, the mini player).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { noDisplayReason } from './support/harness.mjs';
import { diagramEvent, heartScript, showNotesPage } from './support/diagrams.mjs';
import { writePdf } from './support/pdf.mjs';
import { asIfStudying } from './support/study.mjs';
import { clickElement, inWindow, resizeWindow, screenBox, screenColour, windowId, windowShows, xdotool } from './support/window.mjs';
import { withBookInWindow } from './support/modals.mjs';

const noDisplay = await noDisplayReason();

// A book of fourteen chapters whose title, from its file name, is 131 characters long (one book for
// each window size: equal files are one book).
const longTitle = (n) => `Cells, Tissues and the Water That Moves Through Them An Illustrated Introduction to Plant and Animal Biology for Students, Part ${n}`;
const chapterNames = ['Water', 'Osmosis', 'Membranes', 'Roots', 'Stems', 'Leaves', 'Tissues', 'Organs', 'Blood', 'The Heart', 'Lungs', 'Nerves', 'Muscles', 'Bones'];
const writeLongBook = (backend, n) => writePdf(path.join(backend.home, `${longTitle(n)}.pdf`),
  chapterNames.map((name, i) => [`Chapter ${i + 1}: ${name}`, `This page explains ${name.toLowerCase()} in book ${n}, and how ${name.toLowerCase()} work.`]));

// Whether the box `a` and the box `b` overlap. Runs in the page.
const overlap = (a, b) => `((a, b) => a.left < b.right && a.right > b.left && a.top < b.bottom && a.bottom > b.top)(${a}, ${b})`;
const box = (selector) => `document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect()`;

// The pane `pane` behind the card `card` of the modal on top, moved a pixel at a time as narration
// moves it (WebKit's overlay scrollbar shows for a moment after each move), with what the card holds
// hidden so that the card shows its own plain colour: the spots along the pane's edge, under the
// card, that show another colour. `under` is false where the pane's edge lies off the card.
async function barOverCard(backend, window, pane, card) {
  const strip = await inWindow(backend, `(() => {
    const pane = document.querySelector(${JSON.stringify(pane)});
    const card = document.querySelector(${JSON.stringify(card)});
    for (let i = 0; i < 80; i += 1) pane.append(Object.assign(document.createElement('p'), { className: 'test-filler', textContent: 'Cells are the basic units of life. ' + i }));
    for (const child of card.children) child.style.visibility = 'hidden';
    const p = pane.getBoundingClientRect();
    const c = card.getBoundingClientRect();
    const top = Math.max(p.top, c.top) + 8;
    const bottom = Math.min(p.bottom, c.bottom) - 8;
    return { x: Math.floor(p.right) - 14, y: Math.ceil(top), width: 14, height: Math.floor(bottom - top),
      under: p.right - 14 > c.left + 8 && p.right < c.right - 24 && bottom - top > 60, plain: [Math.round(c.left + 6), Math.round((top + bottom) / 2)],
      boxes: [p, c].map((r) => [r.left, r.top, r.right, r.bottom].map(Math.round)) };
  })()`);
  const drawn = [];
  if (strip.under) {
    const plain = await screenColour(backend, window, ...strip.plain);
    for (let i = 0; i < 3; i += 1) {
      await inWindow(backend, `new Promise((done) => {
        const pane = document.querySelector(${JSON.stringify(pane)});
        pane.scrollTop += pane.scrollTop % 2 ? -1 : 1;
        requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
      })`);
      for (const [x, y, colour] of await screenBox(backend, window, strip.x, strip.y, strip.width, strip.height)) {
        if (colour.some((v, k) => Math.abs(v - plain[k]) > 12)) drawn.push({ x, y, colour });
      }
    }
  }
  await inWindow(backend, `(() => {
    for (const child of document.querySelector(${JSON.stringify(card)}).children) child.style.visibility = '';
    for (const node of document.querySelectorAll(${JSON.stringify(pane)} + ' > .test-filler')) node.remove();
    return true;
  })()`);
  return { under: strip.under, boxes: strip.boxes, drawn: drawn.slice(0, 4) };
}

test('in the window, with a book whose title is long: no pane behind a modal draws its scrollbar over it, a toast under the naming dialog or the study plan shows whole and off the card, and the mini player leaves the contents chooser\'s foot clear', { skip: noDisplay }, async () => {
  await withBookInWindow(async (backend, book) => {
    const window = await windowId(backend);
    const press = (key) => xdotool(backend, 'key', '--clearmodifiers', key);
    const shown = (selector) => `(() => { const n = document.querySelector(${JSON.stringify(selector)}); return Boolean(n) && n.getClientRects().length > 0 && !n.closest('.hidden'); })()`;
    const noToast = "(document.getElementById('toast').classList.remove('show'), true)";
    for (const [width, height] of [[820, 620], [1080, 760], [1400, 900]]) {
      const at = `at ${width} x ${height}`;
      await resizeWindow(backend, width, height);
      // Another book narrates with its reader closed: the mini player stands for it.
      await inWindow(backend, `(async () => {
        for (const node of document.querySelectorAll('dialog[open]')) node.close();
        hideEl(document.getElementById('visualOverlay'));
        visualOpen = false;
        stopPolling();
        showWorkspace();
        showLibraryTab(false);
        await loadRecent();
        activeStudyBook = ${book};
        activeStudyMode = 'plain';
        activePage = 2;
        showEvent({ State: 'Narrating' });
        updatePlayerUi();
        return true;
      })()`);
      await windowShows(backend, shown('#miniPlayer'), true, { what: `the mini player ${at}` });

      // The naming dialog, with the import's toast: whole (no line of it cut), and off the card,
      // which gives the toast room at the window's foot and takes it back once the toast has gone.
      await backend.control('file_dialog', { path: writeLongBook(backend, width) });
      await clickElement(backend, '#importButton');
      await windowShows(backend, shown('#titleOverlay'), true, { what: `the naming dialog ${at}` });
      await inWindow(backend, noToast);
      const alone = await inWindow(backend, `${box('#titleOverlay .title-card')}.bottom`);
      await inWindow(backend, `(toast('Imported “' + cleanFileTitle(${JSON.stringify(`${longTitle(width)}.pdf`)}) + '”.'), clearTimeout(toastTimer), true)`);
      const named = await inWindow(backend, `new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => {
        const toast = document.getElementById('toast');
        const t = toast.getBoundingClientRect();
        const range = document.createRange();
        range.selectNodeContents(toast);
        const tops = [...new Set([...range.getClientRects()].filter((r) => r.width > 1).map((r) => Math.round(r.top)))].sort((a, b) => a - b);
        const second = [...range.getClientRects()].filter((r) => Math.round(r.top) === tops[1]);
        done({ covers: ${overlap('t', box('#titleOverlay .title-card'))}, lines: tops.length, below: second.length ? Math.ceil(Math.max(...second.map((r) => r.bottom))) : null,
          box: { left: Math.round(t.left), right: Math.round(t.right), bottom: Math.floor(t.bottom) } });
      })))`);
      assert.equal(named.covers, false, `the toast off the naming dialog's card ${at}`);
      assert.ok(named.lines >= 2 && named.below !== null, `the long title's toast wraps ${at}`);
      // Below its second line the toast shows its own dark colour only: no part of a third line.
      const band = await screenBox(backend, window, named.box.left + 20, named.below + 1, named.box.right - named.box.left - 40, named.box.bottom - named.below - 3);
      const glyphs = band.filter(([, , c]) => c[0] + c[1] + c[2] > 3 * 128);
      assert.deepEqual(glyphs.slice(0, 3), [], `nothing of a third line under the toast's second ${at}`);
      await inWindow(backend, noToast);
      assert.equal(await inWindow(backend, `${box('#titleOverlay .title-card')}.bottom`), alone, `the naming dialog's card as tall again once the toast has gone ${at}`);

      // Named as its file is, then the contents chooser of its fourteen chapters, scrolled to its foot:
      // Cancel is not under the mini player.
      await inWindow(backend, `(() => {
        const input = document.getElementById('titleInput');
        input.value = cleanFileTitle(${JSON.stringify(`${longTitle(width)}.pdf`)});
        input.dispatchEvent(new Event('input', { bubbles: true }));
        return true;
      })()`);
      await clickElement(backend, '#titleSave');
      await windowShows(backend, `${shown('#sectionOverlay')} && document.querySelectorAll('#sectionChoices .section-choice').length === ${chapterNames.length}`, true, { what: `the chooser's chapters ${at}` });
      // (The import may draw the chooser again as it ends: it is scrolled to its foot until it stays.)
      await windowShows(backend, `new Promise((done) => {
        const chooser = document.getElementById('sectionOverlay');
        chooser.scrollTop = chooser.scrollHeight;
        requestAnimationFrame(() => requestAnimationFrame(() => {
          const cancel = document.getElementById('cancelSection');
          const r = cancel.getBoundingClientRect();
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          done(chooser.scrollTop > 0 && Boolean(hit) && cancel.contains(hit));
        }));
      })`, true, { what: `the chooser's Cancel at its foot taking the press ${at}`, ms: 30000 });
      const long = await inWindow(backend, 'currentBook');
      await press('Escape');
      await windowShows(backend, "document.getElementById('sectionOverlay').classList.contains('hidden')", true, { what: `the chooser closed ${at}` });

      // The study plan, filling the window with the long title, and the chapter's toast as the
      // narration reaches the next chapter: off the plan's card.
      await inWindow(backend, `(async () => (${noToast}, await openStudyPlanModal(findBook(${long})), true))()`);
      await windowShows(backend, shown('#studyPlanOverlay .sp-card'), true, { what: `the study plan ${at}` });
      await inWindow(backend, "(showEvent({ Notice: 'That chapter is complete. Next, Osmosis.' }), clearTimeout(toastTimer), true)");
      const plan = await inWindow(backend, `(() => {
        const rect = (r) => [r.left, r.top, r.right, r.bottom].map(Math.round);
        return { covers: ${overlap(box('#toast'), box('#studyPlanOverlay .sp-card'))}, toast: rect(${box('#toast')}), card: rect(${box('#studyPlanOverlay .sp-card')}) };
      })()`);
      assert.equal(plan.covers, false, `the chapter's toast ${JSON.stringify(plan.toast)} off the study plan ${JSON.stringify(plan.card)} ${at}`);
      await inWindow(backend, noToast);
      await press('Escape');
      await windowShows(backend, "document.getElementById('studyPlanOverlay').classList.contains('hidden')", true, { what: `the plan closed ${at}` });

      // The panes behind a modal: the open book's under its study plan (from its Est. pill) and
      // Interview Studio; the two-page reader's notes pane under the style sheet and the enlarged view.
      const bars = {};
      await inWindow(backend, `(openBookDetail(findBook(${long})), true)`);
      await windowShows(backend, "document.getElementById('detailOverlay').dataset.phase === 'open'", true, { what: `the open book ${at}` });
      await clickElement(backend, '#detailEtaPill');
      await windowShows(backend, shown('#studyPlanOverlay .sp-card'), true, { what: `the plan from the open book ${at}` });
      bars['the study plan over the open book'] = await barOverCard(backend, window, '#detailOverlay .ob-inside', '#studyPlanOverlay .sp-card');
      await press('Escape');
      await windowShows(backend, "document.getElementById('studyPlanOverlay').classList.contains('hidden')", true, { what: `the plan closed ${at}` });
      await inWindow(backend, `(async () => (await openInterview(findBook(${long})), true))()`);
      await windowShows(backend, shown('.interview-overlay'), true, { what: `Interview Studio ${at}` });
      bars['Interview Studio over the open book'] = await barOverCard(backend, window, '#detailOverlay .ob-inside', '.interview-overlay > *');
      await inWindow(backend, '(closeInterview(), closeOpenBook(), true)');
      await windowShows(backend, "document.getElementById('detailOverlay').dataset.phase === 'hidden'", true, { what: `the open book closed ${at}` });

      await inWindow(backend, `((${asIfStudying})(${JSON.stringify({ book: long, pages: 6, state: 'Paused(Narration)', layout: 'book' })}), true)`);
      await clickElement(backend, '#readerModeChip');
      // It takes the focus once it has come up.
      await windowShows(backend, "document.getElementById('modeOverlay').contains(document.activeElement)", true, { what: `the style sheet up ${at}` });
      bars['the style sheet over the two-page reader'] = await barOverCard(backend, window, '#mapPane', '#modeOverlay .mode-wrap');
      await press('Escape');
      await windowShows(backend, "document.getElementById('modeOverlay').classList.contains('hidden')", true, { what: `the style sheet closed ${at}` });
      // The heart's card in the notes pane, enlarged with a click.
      await inWindow(backend, `(async () => {
        await (${showNotesPage})({ book: ${long}, page: 2, sentences: ${JSON.stringify(heartScript)} });
        showEvent({ Diagram: { ...${JSON.stringify(diagramEvent({ page: 2, question: 'The heart?', spec: { type: 'template', id: 'heart', highlight: [] } }).Diagram)}, book: ${long} } });
        return true;
      })()`);
      await windowShows(backend, shown('#pageNotes > li.dg-template .dg-body'), true, { what: `the heart's card ${at}` });
      await clickElement(backend, '#pageNotes > li.dg-template .dg-body');
      await windowShows(backend, shown('#dgZoom .dg-zoom-card'), true, { what: `the enlarged diagram ${at}` });
      bars['the enlarged diagram over the two-page reader'] = await barOverCard(backend, window, '#mapPane', '#dgZoom .dg-zoom-card');
      await inWindow(backend, "(document.querySelector('#dgZoom .dg-zoom-close').click(), closeVisual(), true)");

      // At the smallest size each pane's edge lies under the card; larger windows may move it off.
      const found = Object.entries(bars).flatMap(([name, { under, boxes, drawn }]) => [
        ...(width === 820 && !under ? [`the pane's edge off ${name} (the pane and the card ${JSON.stringify(boxes)})`] : []),
        ...(drawn.length ? [`a scrollbar over ${name}: ${JSON.stringify(drawn[0])}`] : []),
      ]);
      assert.deepEqual(found, [], `the panes behind the modals ${at}`);
    }
  });
});

test('in the window at 820 x 620, 1080 x 760 and 1400 x 900: the reading settings, opened with Aa over the two-page reader, show none of the notes pane\'s scrollbar', { skip: noDisplay }, async () => {
  await withBookInWindow(async (backend, book) => {
    const window = await windowId(backend);
    const found = [];
    for (const [width, height] of [[820, 620], [1080, 760], [1400, 900]]) {
      await resizeWindow(backend, width, height);
      await inWindow(backend, `((${asIfStudying})(${JSON.stringify({ book, pages: 6, state: 'Paused(Narration)', layout: 'book' })}), true)`);
      await clickElement(backend, '#themeCycle');
      await windowShows(backend, "document.getElementById('readPop')?.contains(document.activeElement)", true, { what: `the reading settings at ${width} x ${height}` });
      const { under, boxes, drawn } = await barOverCard(backend, window, '#mapPane', '#readPop');
      if (!under) found.push(`at ${width} x ${height} the pane's edge lies off the reading settings (the pane and the settings ${JSON.stringify(boxes)})`);
      if (drawn.length) found.push(`at ${width} x ${height} a scrollbar over the reading settings: ${JSON.stringify(drawn[0])}`);
      await inWindow(backend, '(readPopClose(), closeVisual(), true)');
    }
    assert.deepEqual(found, []);
  });
});

test('in the window: the library under the open reader draws no scrollbar over it', { skip: noDisplay }, async () => {
  await withBookInWindow(async (backend, book) => {
    const window = await windowId(backend);
    for (const [width, height] of [[820, 620], [1080, 760]]) {
      await resizeWindow(backend, width, height);
      // A library long enough to scroll, then the reader opened over it.
      const strip = await inWindow(backend, `(async () => {
        showLibraryTab(false);
        const main = document.querySelector('.main');
        for (let i = 0; i < 80; i += 1) main.append(Object.assign(document.createElement('p'), { className: 'test-filler', textContent: 'Shelf line ' + i }));
        (${asIfStudying})(${JSON.stringify({ book, pages: 6, state: 'Paused(Narration)', title: 'Cell Biology' })});
        await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
        const reader = document.getElementById('visualOverlay');
        for (const child of reader.children) child.style.visibility = 'hidden';
        const r = reader.getBoundingClientRect();
        return { x: Math.floor(r.right) - 14, y: Math.ceil(r.top) + 40, width: 12, height: Math.floor(r.height) - 80,
          plain: [Math.floor(r.right) - 40, Math.round(r.top + r.height / 2)], scrolls: main.scrollHeight > main.clientHeight };
      })()`);
      assert.equal(strip.scrolls, true, `the library scrolls at ${width} x ${height}`);
      const plain = await screenColour(backend, window, ...strip.plain);
      const drawn = [];
      for (let i = 0; i < 3; i += 1) {
        await inWindow(backend, `new Promise((done) => {
          const main = document.querySelector('.main');
          main.scrollTop += main.scrollTop % 2 ? -1 : 1;
          requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
        })`);
        for (const [x, y, colour] of await screenBox(backend, window, strip.x, strip.y, strip.width, strip.height)) {
          if (colour.some((v, k) => Math.abs(v - plain[k]) > 12)) drawn.push({ x, y, colour });
        }
      }
      await inWindow(backend, `(() => {
        for (const child of document.getElementById('visualOverlay').children) child.style.visibility = '';
        for (const node of document.querySelectorAll('.main > .test-filler')) node.remove();
        closeVisual();
        return true;
      })()`);
      assert.deepEqual(drawn.slice(0, 4), [], `the library's scrollbar over the reader at ${width} x ${height}`);
    }
  });
});
