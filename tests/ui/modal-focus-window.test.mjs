// In the real program's own window under Xvfb (WebKitGTK, its real keyboard and pointer), at
// 820 x 620, 1080 x 760 and 1400 x 900: the modals opened over a book being studied take the focus
// as they open and give it back to the control they were opened from; the focus is seen on the
// study plan's date field; a toast and the reader's own scrollbar keep off a modal; Tab inside a
// modal shows the focus ring; the focus goes on in the reader when what held it is gone. With a book
// whose title is long: nothing behind a modal shows over it (the panes' scrollbars, a toast, the mini player).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { noDisplayReason } from './support/harness.mjs';
import { diagramEvent, heartScript, showNotesPage } from './support/diagrams.mjs';
import { writePdf } from './support/pdf.mjs';
import { scriptQuizModel, writeNumberedBook } from './support/quiz.mjs';
import { asIfStudying, scriptThreePageBook } from './support/study.mjs';
import { clickElement, inWindow, resizeWindow, screenBox, screenColour, screenShows, windowId, windowShows, xdotool } from './support/window.mjs';
import { modalEntry, shownScript, withBookInWindow } from './support/modals.mjs';

const noDisplay = await noDisplayReason();

test('in the window: the study plan, the style sheet, the chapter check and the contents chooser take the focus and give it back; the plan\'s date field shows its ring; a toast and the reader\'s scrollbar keep off the plan and the check', { skip: noDisplay }, async () => {
  await withBookInWindow(async (backend, book) => {
    const window = await windowId(backend);
    const press = (key) => xdotool(backend, 'key', '--clearmodifiers', key);
    const focusIn = (selector) => `document.querySelector(${JSON.stringify(selector)})?.contains(document.activeElement) === true`;
    const focusOn = (id) => `document.activeElement?.id === ${JSON.stringify(id)}`;
    for (const [width, height] of [[820, 620], [1080, 760], [1400, 900]]) {
      const at = `at ${width} x ${height}`;
      await resizeWindow(backend, width, height);
      await inWindow(backend, `(async () => {
        for (const node of document.querySelectorAll('dialog[open]')) node.close();
        (${asIfStudying})(${JSON.stringify({ book, pages: 6, state: 'Paused', title: 'Cell Biology' })});
        await loadRecent();
        document.getElementById('readerEtaPill').classList.remove('hidden');
        // A message shown before the plan opens.
        toast('Models warmed. Import a PDF or text file to begin.');
        return true;
      })()`);

      // The study plan from the Est. pill: the focus goes in, the toast keeps off its controls.
      await clickElement(backend, '#readerEtaPill');
      await windowShows(backend, focusIn('#studyPlanOverlay'), true, { what: `the plan has the focus ${at}` });
      const covered = await inWindow(backend, `(() => {
        const t = document.getElementById('toast').getBoundingClientRect();
        const plan = document.getElementById('studyPlanOverlay');
        const card = plan.querySelector('.sp-card').getBoundingClientRect();
        return [...plan.querySelectorAll('button, input, select, label')].filter((node) => {
          // What the card shows of it: a control scrolled out of the card's view is not seen there.
          const n = node.getBoundingClientRect();
          const r = { left: Math.max(n.left, card.left), right: Math.min(n.right, card.right), top: Math.max(n.top, card.top), bottom: Math.min(n.bottom, card.bottom) };
          return n.width > 0 && r.right > r.left && r.bottom > r.top && r.left < t.right && r.right > t.left && r.top < t.bottom && r.bottom > t.top;
        }).map((node) => node.id || node.textContent.trim().slice(0, 30));
      })()`);
      assert.deepEqual(covered, [], `the toast over the plan's controls ${at}`);
      // Tab reaches the date field, and its focus is seen.
      // Each press is read once it has moved the focus, so that no two presses are read as one.
      for (let i = 0; i < 10 && !(await inWindow(backend, focusOn('spDeadline'))); i += 1) {
        await inWindow(backend, '(window.tabbedFrom = document.activeElement, true)');
        await press('Tab');
        await windowShows(backend, 'document.activeElement !== window.tabbedFrom', true, { what: `a Tab moving the focus in the plan ${at}` });
      }
      const ring = await inWindow(backend, `(() => {
        const style = getComputedStyle(document.getElementById('spDeadline'));
        return { focused: document.activeElement.id, outline: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2 };
      })()`);
      assert.deepEqual(ring, { focused: 'spDeadline', outline: true }, `the date field's ring ${at}`);
      await press('Escape');
      await windowShows(backend, focusOn('readerEtaPill'), true, { what: `the focus back on the Est. pill ${at}` });

      // The style sheet from the style chip.
      await clickElement(backend, '#readerModeChip');
      await windowShows(backend, focusIn('#modeOverlay'), true, { what: `the style sheet has the focus ${at}` });
      await press('Escape');
      await windowShows(backend, focusOn('readerModeChip'), true, { what: `the focus back on the style chip ${at}` });

      // The chapter check over a long page scrolled partway: it takes the focus, and the page's
      // scrollbar is not drawn over it.
      await inWindow(backend, `(() => {
        const source = document.getElementById('visualSource');
        for (let i = 0; i < 60; i += 1) source.append(Object.assign(document.createElement('p'), { textContent: 'Cells are the basic units of life, and every living thing is made of them. ' + i }));
        return true;
      })()`);
      const entry = modalEntry('chapter check');
      await inWindow(backend, "(toast('Models warmed. Import a PDF or text file to begin.'), true)");
      await backend.control('queue_event', { event: entry.event(book) });
      await inWindow(backend, entry.open);
      await windowShows(backend, focusIn('.question-quiz-overlay'), true, { what: `the chapter check has the focus ${at}` });
      // The toast shown before the check, whose card grows as its question comes, lies off the card.
      await windowShows(backend, `(() => {
        const t = document.getElementById('toast').getBoundingClientRect();
        const card = document.querySelector('.question-quiz').getBoundingClientRect();
        return t.bottom <= card.top || t.top >= card.bottom;
      })()`, true, { what: `the toast off the check's card ${at}` });
      const spot = await inWindow(backend, `(() => {
        const source = document.getElementById('visualSource');
        const page = source.getBoundingClientRect();
        const card = document.querySelector('.question-quiz').getBoundingClientRect();
        const header = document.querySelector('.question-quiz .qz-head').getBoundingClientRect();
        // The thumb's middle at the header's: the page scrolled so that it lies there.
        const y = header.top + header.height / 2;
        const ch = source.clientHeight;
        const sh = source.scrollHeight;
        source.scrollTop = Math.max(0, Math.min(sh - ch, ((y - page.top) / ch) * sh - ch / 2));
        return { right: Math.floor(page.right), y: Math.round(y), inCard: page.right > card.left + 20 && page.right < card.right - 20, plain: Math.round(card.left + 8) };
      })()`);
      assert.equal(spot.inCard, true, `the page's edge under the check's card ${at}`);
      const card = await screenColour(backend, window, spot.plain, spot.y);
      // The page's overlay scrollbar shows while the page scrolls (as narration moves it) and
      // fades a moment later: each spot is read just after the page has moved by a pixel.
      const drawn = [];
      for (const dx of [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]) {
        await inWindow(backend, `new Promise((done) => {
          const source = document.getElementById('visualSource');
          source.scrollTop += source.scrollTop % 2 ? -1 : 1;
          requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
        })`);
        const colour = await screenColour(backend, window, spot.right - dx, spot.y);
        if (colour.some((v, i) => Math.abs(v - card[i]) > 12)) drawn.push({ dx, colour });
      }
      assert.deepEqual(drawn, [], `no scrollbar over the check's card ${at} (the card ${JSON.stringify(card)})`);
      await inWindow(backend, `(closeQuestionQuiz(), document.getElementById('visualSource').replaceChildren(), true)`);

      // The contents chooser after the naming dialog: Escape gives the focus back to the Import button.
      await inWindow(backend, '(closeVisual(), true)');
      await backend.control('file_dialog', { path: writeNumberedBook(backend, `Water ${width}`, 3) });
      await clickElement(backend, '#importButton');
      await windowShows(backend, "!document.getElementById('titleOverlay').classList.contains('hidden')", true, { what: `the naming dialog ${at}` });
      await clickElement(backend, '#titleSave');
      await windowShows(backend, focusIn('#sectionOverlay'), true, { what: `the chooser has the focus ${at}` });
      await press('Escape');
      await windowShows(backend, "document.getElementById('sectionOverlay').classList.contains('hidden')", true, { what: `the chooser closed ${at}` });
      await windowShows(backend, focusOn('importButton'), true, { what: `the focus back on the Import button ${at}` });
    }
  });
});

const shownClosed = (selector) => `!(${shownScript(selector)})`;

// A modal opened by a press, then Tab: the control Tab moved to inside it shows the focus ring,
// on the screen too (the ring's colour just left of the control). `open` is pressed, `text` then
// pressed inside the modal (no control), and Tab pressed `tabs` times.
const ringRows = [
  { name: 'original page viewer', modal: '#dgZoom', open: '#viewOriginalPdf', ready: "Boolean(document.querySelector('#dgZoom img'))", tabs: 1 },
  { name: 'chapter check', modal: '.question-quiz-overlay', event: true, text: '.question-quiz-question', tabs: 1 },
  { name: 'quiz setup', modal: '.question-quiz-overlay', script: modalEntry('quiz setup').open, text: '.qz-setup-title', tabs: 1 },
  { name: 'style sheet', modal: '#modeOverlay', open: '#readerModeChip', ready: "document.activeElement?.classList.contains('mode-choice') === true", tabs: 1 },
  { name: 'study plan', modal: '#studyPlanOverlay', open: '#readerEtaPill', text: '#studyPlanOverlay h2', tabs: 1 },
];

test('in the window: Tab inside a modal opened by a press shows the focus ring on the control it reaches', { skip: noDisplay }, async () => {
  await withBookInWindow(async (backend, book) => {
    const window = await windowId(backend);
    for (const [width, height] of [[820, 620], [1080, 760], [1400, 900]]) {
      await resizeWindow(backend, width, height);
      for (const row of ringRows) {
        const at = `${row.name} at ${width} x ${height}`;
        await inWindow(backend, `(async () => {
          (${asIfStudying})(${JSON.stringify({ book, pages: 6, state: 'Narrating', title: 'Cell Biology' })});
          await loadRecent();
          document.getElementById('readerEtaPill').classList.remove('hidden');
          return true;
        })()`);
        if (row.open) await clickElement(backend, row.open);
        if (row.event) {
          const entry = modalEntry('chapter check');
          await backend.control('queue_event', { event: entry.event(book) });
          await inWindow(backend, entry.open);
        }
        if (row.script) await inWindow(backend, row.script);
        if (row.ready) await windowShows(backend, row.ready, true, { what: `${at} ready` });
        if (row.text) await clickElement(backend, row.text);
        for (let i = 0; i < row.tabs; i += 1) await xdotool(backend, 'key', '--clearmodifiers', 'Tab');
        const ring = await inWindow(backend, `(async () => {
          await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
          const node = document.activeElement;
          const style = getComputedStyle(node);
          const r = node.getBoundingClientRect();
          const inside = document.querySelector(${JSON.stringify(row.modal)}).contains(node) && node !== document.querySelector(${JSON.stringify(row.modal)});
          return { inside, drawn: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2, colour: style.outlineColor,
            x: Math.floor(r.left) - 3, y: Math.round(r.top + r.height / 2), name: node.className };
        })()`);
        assert.deepEqual({ inside: ring.inside, drawn: ring.drawn }, { inside: true, drawn: true }, `${at}: the ring on ${ring.name}`);
        const want = /(\d+), (\d+), (\d+)/.exec(ring.colour).slice(1).map(Number);
        await screenShows(backend, window, [[ring, (seen) => seen.every((v, i) => Math.abs(v - want[i]) <= 40)]],
          `${at}: the ring on the screen round ${ring.name} (${JSON.stringify(want)})`);
        await xdotool(backend, 'key', '--clearmodifiers', 'Escape');
        await windowShows(backend, shownClosed(row.modal), true, { what: `${at} closed` });
      }
    }
  });
});

// Where the focus is: "the reader" on the reader itself or on its play control that is live now,
// else the focused element's id. Runs in the page.
const focusPlace = `(() => {
  const node = document.activeElement;
  const play = ['pauseButton', 'resumeButton'].map((id) => document.getElementById(id)).find((button) => !button.disabled);
  if (node === document.getElementById('visualOverlay') || (play && node === play)) return 'the reader';
  return node?.id || node?.tagName;
})()`;

test('in the window: the focus goes on in the reader after "Not now" on the first style sheet, a quiz chosen there, a chapter check and a chapter chosen in the Contents; Play opens the style sheet while a style is awaited', { skip: noDisplay }, async () => {
  await withBookInWindow(async (backend, book) => {
    // The book's analysis and lessons written, and the quiz's questions.
    const scripts = [];
    const collect = { respond: (fn) => scripts.push(fn) };
    scriptThreePageBook(collect);
    scriptQuizModel(collect);
    const [lessons, quiz] = scripts;
    backend.chat.respond((request) => {
      const system = String(request?.messages?.find((m) => m.role === 'system')?.content ?? '');
      return /^Create exactly \d+ study questions|Give a score from 0 to 100/.test(system) ? quiz(request) : lessons(request);
    });
    const press = (key) => xdotool(backend, 'key', '--clearmodifiers', key);
    const sheet = "!document.getElementById('modeOverlay').classList.contains('hidden')";
    const reader = (state) => inWindow(backend, `(async () => {
      (${asIfStudying})(${JSON.stringify({ book, pages: 6, state, title: 'Cell Biology' })});
      await loadRecent();
      document.activeElement?.blur();
      return true;
    })()`);
    for (const [width, height] of [[820, 620], [1080, 760], [1400, 900]]) {
      const at = `at ${width} x ${height}`;
      await resizeWindow(backend, width, height);

      // The first style sheet, as the runtime asks for a style for the book it opened, put away.
      await inWindow(backend, `(async () => {
        setReaderLayout('flat', false);
        await loadRecent();
        currentBook = ${JSON.stringify(book)};
        await startStudy(null, null, { skipStoryChooser: true });
        return true;
      })()`);
      await windowShows(backend, "currentState === 'AwaitingMode'", true, { what: `the runtime waits for a style ${at}` });
      await windowShows(backend, "document.activeElement?.classList.contains('mode-choice') === true", true, { what: `the first sheet ${at}` });
      await clickElement(backend, '#closeMode');
      await windowShows(backend, sheet, false, { what: `the sheet put away ${at}` });
      await windowShows(backend, focusPlace, 'the reader', { what: `the focus in the reader after "Not now" ${at}` });
      await press('space');
      await windowShows(backend, sheet, true, { what: `Space opens the style sheet ${at}` });

      // A quiz chosen in it, closed.
      await windowShows(backend, "document.activeElement?.classList.contains('mode-choice') === true", true, { what: `the sheet again ${at}` });
      await clickElement(backend, '#modalChoices .mode-choice[data-mode="quiz"]');
      await windowShows(backend, 'Boolean(modeDraft?.languageInfo)', true, { what: `the sheet's languages ${at}` });
      await clickElement(backend, '#modeApplyContinue');
      await windowShows(backend, 'Boolean(questionQuiz) && !questionQuiz.sectionsLoading', true, { what: `the quiz ${at}` });
      await press('Escape');
      await windowShows(backend, `!questionQuiz && !(${sheet})`, true, { what: `the quiz and the sheet gone ${at}` });
      await windowShows(backend, focusPlace, 'the reader', { what: `the focus in the reader after the quiz ${at}` });
      await clickElement(backend, '#resumeButton');
      await windowShows(backend, sheet, true, { what: `Play opens the style sheet ${at}` });
      await press('Escape');
      await windowShows(backend, sheet, false, { what: `the sheet put away again ${at}` });

      // The chapter check the chapter's end opens, closed.
      await reader('Narrating');
      const entry = modalEntry('chapter check');
      await backend.control('queue_event', { event: entry.event(book) });
      await inWindow(backend, entry.open);
      await press('Escape');
      await windowShows(backend, '!questionQuiz', true, { what: `the check closed ${at}` });
      await windowShows(backend, focusPlace, 'the reader', { what: `the focus in the reader after the check ${at}` });

      // The Contents opened by its key from there and closed from its search field: the focus back
      // where it was; then a chapter chosen there.
      await press('t');
      await windowShows(backend, "Boolean(document.querySelector('#navContents .nc-lesson-name, #navContents .nc-unit-head'))", true, { what: `the Contents ${at}` });
      await clickElement(backend, '#navContents .nc-search');
      await press('Escape');
      await windowShows(backend, "!document.getElementById('navContents')", true, { what: `the Contents closed ${at}` });
      await windowShows(backend, focusPlace, 'the reader', { what: `the focus back in the reader ${at}` });
      await press('t');
      await windowShows(backend, "Boolean(document.querySelector('#navContents .nc-lesson-name, #navContents .nc-unit-head'))", true, { what: `the Contents again ${at}` });
      // Where the focus is as the Contents goes, before the book opening at the chosen page moves it.
      await inWindow(backend, `(window.testFocusAtClose = new Promise((resolve) => {
        new MutationObserver((changes, observer) => {
          if (document.getElementById('navContents')) return;
          observer.disconnect();
          resolve(${focusPlace});
        }).observe(document.body, { childList: true, subtree: true });
      }), true)`);
      await clickElement(backend, '#navContents .nc-lesson-name, #navContents .nc-unit-head');
      assert.equal(await inWindow(backend, 'window.testFocusAtClose'), 'the reader', `the focus in the reader after a chapter is chosen ${at}`);
      // The book opens there and asks for a style.
      await windowShows(backend, `currentState === 'AwaitingMode' && ${sheet}`, true, { what: `the style asked for ${at}` });
      await inWindow(backend, '(closeMode(), true)');
      await windowShows(backend, sheet, false, { what: `the sheet put away after the jump ${at}` });
    }
  });
});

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
