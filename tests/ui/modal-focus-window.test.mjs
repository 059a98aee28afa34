// In the real program's own window under Xvfb (WebKitGTK, its real keyboard and pointer), at
// 820 x 620, 1080 x 760 and 1400 x 900: the modals opened over a book being studied take the focus
// as they open and give it back to the control they were opened from; Tab and Shift+Tab go round
// the reader's Contents; the focus is seen on the study plan's date field; a press reaches the
// reader's bar after the style sheet; a toast and the reader's own scrollbar keep off a modal; the
// focus goes on in the reader when what held it is gone, ringed when a style was applied by the keys.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { noDisplayReason } from './support/harness.mjs';
import { scriptQuizModel, writeNumberedBook } from './support/quiz.mjs';
import { asIfStudying, scriptThreePageBook } from './support/study.mjs';
import { clickElement, inWindow, resizeWindow, screenColour, windowId, windowShows, xdotool } from './support/window.mjs';
import { modalEntry, withBookInWindow } from './support/modals.mjs';
const noDisplay = await noDisplayReason();

test('in the window: the reader\'s Contents (Tab and Shift+Tab going round inside), the study plan, the style sheet, the chapter check and the contents chooser take the focus and give it back; the plan\'s date field shows its ring; a toast and the reader\'s scrollbar keep off the plan and the check', { skip: noDisplay }, async () => {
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

      // The reader's Contents from their button (pressed by its key): the focus goes in, Tab goes
      // round inside, and Escape gives it back to the button.
      await inWindow(backend, "(document.getElementById('navContentsBtn').focus(), true)");
      await press('Return');
      await windowShows(backend, focusIn('#navContents'), true, { what: `the Contents have the focus ${at}` });
      // One press more than it has controls: round from the last onto the first.
      const stops = await inWindow(backend, "tabStops(document.getElementById('navContents')).length");
      for (let i = 0; i <= stops; i += 1) {
        await inWindow(backend, '(window.tabbedFrom = document.activeElement, true)');
        await press('Tab');
        await windowShows(backend, `document.activeElement !== window.tabbedFrom && ${focusIn('#navContents')}`, true, { what: `Tab ${i + 1} staying in the Contents ${at}` });
      }
      // And back round with Shift+Tab, whose key the window names apart from Tab's.
      for (let i = 0; i <= stops; i += 1) {
        await inWindow(backend, '(window.tabbedFrom = document.activeElement, true)');
        await press('shift+Tab');
        await windowShows(backend, `document.activeElement !== window.tabbedFrom && ${focusIn('#navContents')}`, true, { what: `Shift+Tab ${i + 1} staying in the Contents ${at}` });
      }
      await press('Escape');
      await windowShows(backend, focusOn('navContentsBtn'), true, { what: `the focus back on the Contents button ${at}` });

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
      // The pointer reaches the reader's bar after it: a press on Contents opens them.
      await clickElement(backend, '#navContentsBtn');
      await windowShows(backend, focusIn('#navContents'), true, { what: `the Contents opened by a press after the style sheet ${at}` });
      await press('Escape');
      await windowShows(backend, "!document.getElementById('navContents')", true, { what: `the Contents closed again ${at}` });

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

      // The chooser opened from the open book by a press on "Choose a section" (a press leaves no focus
      // on a button here): Escape gives the focus back to that button as the book opens again.
      await inWindow(backend, `(async () => { await loadRecent(); openBookDetail(findBook(${JSON.stringify(book)})); return true; })()`);
      await windowShows(backend, "document.getElementById('detailOverlay').dataset.phase", 'open', { what: `the open book ${at}` });
      await clickElement(backend, '#studyAgain');
      await windowShows(backend, focusIn('#sectionOverlay'), true, { what: `the chooser from the open book ${at}` });
      await press('Escape');
      await windowShows(backend, `document.getElementById('detailOverlay').dataset.phase === 'open' && ${focusOn('studyAgain')}`, true,
        { what: `the focus back on "Choose a section" ${at}` });
      await press('Escape');
      await windowShows(backend, "document.getElementById('detailOverlay').dataset.phase", 'hidden', { what: `the open book put away ${at}` });
    }
  });
});

// The chat service writes the book's analysis and lessons, and the quiz's questions.
function answerLessonsAndQuiz(backend) {
  const scripts = [];
  const collect = { respond: (fn) => scripts.push(fn) };
  scriptThreePageBook(collect);
  scriptQuizModel(collect);
  const [lessons, quiz] = scripts;
  backend.chat.respond((request) => {
    const system = String(request?.messages?.find((m) => m.role === 'system')?.content ?? '');
    return /^Create exactly \d+ study questions|Give a score from 0 to 100/.test(system) ? quiz(request) : lessons(request);
  });
}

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
    answerLessonsAndQuiz(backend);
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

test('in the window: a style chosen on the book page\'s style sheet and applied by the keys keeps the focus on its card, then leaves it ringed in the reader', { skip: noDisplay }, async () => {
  await withBookInWindow(async (backend, book) => {
    answerLessonsAndQuiz(backend);
    const press = (key) => xdotool(backend, 'key', '--clearmodifiers', key);
    await resizeWindow(backend, 1080, 760);
    await inWindow(backend, "(setReaderLayout('flat', false), loadRecent().then(() => true))");
    await clickElement(backend, `#shelves .spine[data-book-id="${book}"]`);
    await windowShows(backend, "document.getElementById('detailOverlay').dataset.phase", 'open', { what: 'the open book' });
    await clickElement(backend, '#resumeStudy');
    await windowShows(backend, "currentState === 'AwaitingMode' && Boolean(modeDraft?.languageInfo) && document.activeElement?.classList.contains('mode-choice') === true", true, { what: 'the style sheet' });
    // Tab to the second style's card, Space chooses it; Tab on to "Apply and continue", Enter.
    const first = await inWindow(backend, 'document.activeElement.dataset.mode');
    for (let i = 0; i < 10 && await inWindow(backend, `!document.activeElement?.matches('.mode-choice:not([data-mode="${first}"])')`); i += 1) {
      await inWindow(backend, '(window.tabbedFrom = document.activeElement, true)');
      await press('Tab');
      await windowShows(backend, 'document.activeElement !== window.tabbedFrom', true, { what: `Tab ${i + 1} among the cards` });
    }
    const chosen = await inWindow(backend, 'document.activeElement.dataset.mode');
    await press('space');
    await windowShows(backend, "JSON.stringify([modeDraft?.mode, document.activeElement?.dataset.mode, document.activeElement?.getAttribute('aria-pressed')])",
      JSON.stringify([chosen, chosen, 'true']), { what: 'the card chosen keeping the focus' });
    for (let i = 0; i < 20 && await inWindow(backend, "document.activeElement?.id !== 'modeApplyContinue'"); i += 1) {
      await inWindow(backend, '(window.tabbedFrom = document.activeElement, true)');
      await press('Tab');
      await windowShows(backend, 'document.activeElement !== window.tabbedFrom', true, { what: `Tab ${i + 1} on to "Apply and continue"` });
    }
    await press('Return');
    await windowShows(backend, "document.getElementById('modeOverlay').classList.contains('hidden') && document.getElementById('detailOverlay').dataset.phase === 'hidden' && currentState !== 'AwaitingMode'",
      true, { what: 'the style applied, the reader open' });
    assert.deepEqual(await inWindow(backend, `[${focusPlace}, getComputedStyle(document.activeElement).outlineStyle]`), ['the reader', 'solid']);
  });
});
