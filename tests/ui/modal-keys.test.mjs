// Keys, focus and presses go to what the learner is looking at: under every modal opened over a
// book being studied, the reader's own keys change nothing behind it and Escape closes the modal
// where it may; a typed quiz answer is read whole; nothing behind a modal takes a press; focus comes
// back to the control a dialog or viewer was opened from (the quiz's book chooser, a form or dialog
// chosen from a menu, the sticky note composer) and goes
// into a chooser as it opens; a spine's rename form, its book menu and the reading settings keep Tab
// inside; hidden controls are no Tab stops; the spines' floating tip goes with its spine; disabled
// chips look disabled.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { waitUntil } from './support/app.mjs';
import { holdCalls } from './support/held.mjs';
import { writeNumberedBook } from './support/quiz.mjs';
import { callCount, callsSince } from './support/study.mjs';
import { cellBiologyReader, focusPlace, modalOpen, movingSince, modalTable, modalEntry, moreModals, readerKeys, readerRecord, shownScript } from './support/modals.mjs';

let backend;
let app;
let book;
let studying;

before(async () => {
  ({ backend, app, book, studying } = await cellBiologyReader());
});

after(async () => {
  await app?.close();
  await backend?.stop();
});

async function openModal(page, entry) {
  if (entry.event) await backend.control('queue_event', { event: entry.event(book) });
  await page.evaluate(entry.open);
}

test('under each modal, narrating or paused behind it, the reader\'s keys change nothing; Escape closes it where it may', async () => {
  const { page } = app;
  for (const entry of modalTable) {
    for (const state of ['Narrating', 'Paused']) {
      const what = `${entry.name}, ${state} behind it`;
      await studying(page, 'Paused');
      await openModal(page, entry);
      // Narration behind it as the runtime reports it: the quiz paused it, a tick may say otherwise.
      await page.evaluate((s) => showEvent({ State: s }), state);
      await page.click(entry.text);
      const before = await page.evaluate(readerRecord);
      const from = await callCount(backend);
      for (const { key } of readerKeys) await page.keyboard.press(key);
      assert.deepEqual(await page.evaluate(readerRecord), before, what);
      assert.deepEqual(await movingSince(backend, from), [], what);
      assert.equal(await page.evaluate(modalOpen(entry.name)), true, `${what}: still open after the reader's keys`);
      await page.keyboard.press('Escape');
      assert.equal(await page.evaluate(modalOpen(entry.name)), !entry.escape, `${what}: Escape`);
      assert.deepEqual(await page.evaluate(readerRecord), before, `${what}: after Escape`);
      if (!entry.escape) await page.evaluate(entry.shut);
      await page.evaluate(() => closeQuestionQuiz());
    }
  }
});

test('a typed answer is read whole when it is recorded, with the keys that reached the field after the press', async () => {
  const { page } = app;
  await studying(page, 'Paused');
  await openModal(page, modalEntry('chapter check'));
  await page.click('.qz-answer');
  await page.keyboard.type('Osmosis moves water across t');
  // The quiz stops listening before it records the answer; meanwhile the last keys arrive.
  const held = await holdCalls(page, /set_quiz_input/, { first: 1 });
  await page.click('.qz-submit');
  await held.arrived();
  await page.keyboard.type('he membrane');
  await held.release();
  await page.waitForFunction(() => questionQuiz.index === 1 && !questionQuiz.advancing);
  assert.equal(await page.evaluate(() => questionQuiz.answers[0]), 'Osmosis moves water across the membrane');
  await page.evaluate(() => closeQuestionQuiz());
});

test('focus goes back to the control a viewer or dialog was opened from', async () => {
  const { page } = app;
  const cases = [
    { name: 'original page viewer', modal: '#dgZoom', opener: '#ccToggle', open: () => StudyDiagrams.openPdfPage(activeStudyBook, 2), close: 'Escape' },
    { name: 'original page viewer', modal: '#dgZoom', opener: '#ccToggle', open: () => StudyDiagrams.openPdfPage(activeStudyBook, 2), close: '#dgZoom .dg-zoom-close' },
    { name: 'name dialog', modal: '#profileNameDialog', opener: '#profileButton', open: () => document.getElementById('profileRename').click(), close: 'Escape' },
    { name: 'name dialog', modal: '#profileNameDialog', opener: '#profileButton', open: () => document.getElementById('profileRename').click(), close: '#profileNameCancel' },
    { name: 'book naming dialog', modal: '#titleOverlay', opener: '#importButton', open: () => { window.testNamed = askBookTitle(activeStudyBook, '/books/cells.pdf'); }, close: 'Escape' },
    { name: 'quiz', modal: '.question-quiz-overlay', opener: '#readerModeChip', open: () => { openQuestionQuiz(activeStudyBook, 1, 3); }, close: 'Escape' },
    { name: 'quiz', modal: '.question-quiz-overlay', opener: '#readerModeChip', open: () => { openQuestionQuiz(activeStudyBook, 1, 3); }, close: '.question-quiz-overlay .qz-close' },
    // These take the focus as they open, from a menu or from their button.
    { name: 'delete local data', modal: '#deleteProfileOverlay', opener: '#profileButton', via: ['#profileButton', '#profileDelete'], into: true, close: 'Escape' },
    { name: 'delete local data', modal: '#deleteProfileOverlay', opener: '#profileButton', via: ['#profileButton', '#profileDelete'], into: true, close: '#cancelDeleteProfile' },
    { name: 'interview studio', modal: '.interview-overlay', opener: '#interviewWithoutBook', via: ['#interviewWithoutBook'], into: true, close: 'Escape' },
    { name: 'interview studio', modal: '.interview-overlay', opener: '#interviewWithoutBook', via: ['#interviewWithoutBook'], into: true, close: '.interview-overlay .qz-close' },
    { name: 'interview studio from the book options', modal: '.interview-overlay', opener: '#detailMore', book: true, via: ['#detailMore', '#interviewPractice'], into: true, close: 'Escape' },
    // The update sheet from Settings' "Check for updates", the update host offering a version.
    ...['Escape', '#updLater', '#updClose'].map((close) => ({ name: 'update sheet', modal: '#updateOverlay', opener: '#updCheckBtn', via: ['#profileButton', '#settingsTab', '#updCheckBtn'], close })),
  ];
  backend.updates.offer({ version: '9.9.0', notes: '- Faster pages.' });
  for (const c of cases) {
    await studying(page, 'Paused');
    // The profile's menu opens from its button; the library's controls show once the reader is put away.
    if (!['#ccToggle', '#readerModeChip'].includes(c.opener)) await page.evaluate(() => closeVisual());
    if (c.book) {
      await page.click('#shelves .spine[data-book-id]');
      await waitUntil(() => page.evaluate(() => document.getElementById('detailOverlay').dataset.phase === 'open'), 'the open book');
    }
    if (c.name === 'name dialog') await page.click('#profileButton');
    else if (!c.via) await page.focus(c.opener);
    for (const sel of c.via ?? []) await page.click(sel);
    if (c.open) await page.evaluate(c.open);
    const shown = () => page.evaluate(shownScript(c.modal));
    await waitUntil(shown, `${c.name} shown`);
    if (c.into) assert.equal(await page.evaluate((sel) => document.querySelector(sel).contains(document.activeElement), c.modal), true, `${c.name} takes the focus`);
    if (c.close === 'Escape') await page.keyboard.press('Escape');
    else await page.click(c.close);
    await waitUntil(async () => !(await shown()), `${c.name} closed`);
    assert.equal(await page.evaluate((sel) => document.activeElement === document.querySelector(sel), c.opener), true, `${c.name} closed by ${c.close}`);
    if (c.book) {
      await page.keyboard.press('Escape');
      await waitUntil(() => page.evaluate(() => document.getElementById('detailOverlay').dataset.phase === 'hidden'), 'the open book put away');
    }
  }
  // Settings, where the update sheet was opened, give way to the library again.
  await page.evaluate(() => showLibraryTab());
});

test('focus goes back to the Est. pill, the style chip and the spine the study plan, the style sheet and the open book were opened from', async () => {
  const { page } = app;
  const phase = (want) => waitUntil(() => page.evaluate((p) => document.getElementById('detailOverlay').dataset.phase === p, want), `the open book ${want}`);
  const library = () => closeVisual();
  const cases = [
    { name: 'study plan', modal: '#studyPlanOverlay', opener: '#readerEtaPill', close: 'Escape' },
    { name: 'study plan', modal: '#studyPlanOverlay', opener: '#readerEtaPill', close: '#spClose' },
    { name: 'style sheet', modal: '#modeOverlay', opener: '#readerModeChip', close: 'Escape' },
    { name: 'style sheet', modal: '#modeOverlay', opener: '#readerModeChip', close: '#closeMode' },
    { name: 'open book', modal: '#detailOverlay', opener: '#shelves .spine[data-book-id]', before: library, close: 'Escape' },
    { name: 'open book', modal: '#detailOverlay', opener: '#shelves .spine[data-book-id]', before: library, close: '#closeDetail' },
  ];
  for (const c of cases) {
    await studying(page, 'Paused');
    await page.evaluate(() => document.getElementById('readerEtaPill').classList.remove('hidden'));
    if (c.before) await page.evaluate(c.before);
    await page.click(c.opener);
    const shown = () => page.evaluate(shownScript(c.modal));
    await waitUntil(shown, `${c.name} shown`);
    if (c.modal === '#detailOverlay') await phase('open');
    await page.waitForFunction((sel) => document.querySelector(sel).contains(document.activeElement), c.modal);
    if (c.close === 'Escape') await page.keyboard.press('Escape');
    else await page.click(c.close);
    await waitUntil(async () => !(await shown()), `${c.name} closed`);
    if (c.modal === '#detailOverlay') await phase('hidden');
    assert.equal(await page.evaluate((sel) => document.activeElement === document.querySelector(sel), c.opener), true, `${c.name} closed by ${c.close}`);
  }
});

// Where the focus is: "the reader" on the reader itself or on its play control that is live now
// (Pause while narrating, Play otherwise), else the focused element's id. Runs in the page.
test('the reader\'s Contents take the focus from their button as they open, keep Tab and Space inside, and give the focus back on Escape', async () => {
  const { page } = app;
  for (const state of ['Narrating', 'Paused']) {
    await studying(page, state);
    await page.click('#navContentsBtn');
    await page.waitForSelector('#navContents .nc-lesson-name, #navContents .nc-unit-head');
    const inside = () => page.evaluate(() => document.getElementById('navContents')?.contains(document.activeElement) === true);
    assert.equal(await inside(), true, `${state}: the Contents take the focus`);
    // A second Space lands in the panel, not on its button behind it.
    await page.keyboard.press(' ');
    assert.equal(await page.evaluate(() => Boolean(document.getElementById('navContents'))), true, `${state}: Space leaves the Contents open`);
    const stops = await page.evaluate(() => tabStops(document.getElementById('navContents')).length);
    for (const key of ['Tab', 'Shift+Tab']) {
      for (let i = 0; i <= stops; i += 1) {
        await page.keyboard.press(key);
        assert.equal(await inside(), true, `${state}: ${key} ${i + 1} stays in the Contents`);
      }
    }
    await page.keyboard.press('Escape');
    await waitUntil(() => page.evaluate(() => !document.getElementById('navContents')), `${state}: the Contents closed`);
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'navContentsBtn', `${state}: the focus back on the Contents button`);
  }
});

test('the focus goes on in the reader after a chapter check the chapter\'s end opened; back to the Contents button when the Contents close', async () => {
  const { page } = app;
  const cases = [
    { name: 'the Contents closed from its search field', state: 'Narrating', open: '#navContentsBtn', press: '#navContents .nc-search', key: 'Escape', want: 'navContentsBtn' },
    { name: 'the Contents closed by its close button', state: 'Paused', open: '#navContentsBtn', press: '#navContents .nc-close', want: 'navContentsBtn' },
    { name: 'the chapter check at the chapter\'s end, closed', state: 'Narrating', check: true, key: 'Escape', want: 'the reader' },
  ];
  for (const c of cases) {
    await studying(page, c.state);
    await page.evaluate(() => document.activeElement?.blur());
    if (c.open) {
      await page.click(c.open);
      await page.waitForSelector('#navContents .nc-lesson-name, #navContents .nc-unit-head');
    }
    if (c.check) await openModal(page, modalEntry('chapter check'));
    // Where the focus is as the Contents or the check goes, before anything the close starts moves it.
    await page.evaluate(`window.testFocusPlace = ${focusPlace}`);
    await page.evaluate(() => {
      window.testFocusAtClose = new Promise((resolve) => {
        new MutationObserver((changes, observer) => {
          if (document.getElementById('navContents') || questionQuiz) return;
          observer.disconnect();
          resolve(window.testFocusPlace());
        }).observe(document.body, { childList: true, subtree: true });
      });
    });
    if (c.press) await page.click(c.press);
    if (c.key) await page.keyboard.press(c.key);
    assert.equal(await page.evaluate(() => window.testFocusAtClose), c.want, c.name);
  }
});

test('the delete dialog gives the focus back to the book\'s options button when it is cancelled', async () => {
  const { page } = app;
  for (const close of ['Escape', '#cancelDeleteBook']) {
    await studying(page, 'Paused');
    await page.evaluate(() => closeVisual());
    await page.click('#shelves .spine[data-book-id]');
    await waitUntil(() => page.evaluate(() => document.getElementById('detailOverlay').dataset.phase === 'open'), 'the open book');
    await page.click('#detailMore');
    await page.click('#deleteStudy');
    await waitUntil(() => page.evaluate(() => document.getElementById('deleteBookDialog').open), 'the delete dialog');
    if (close === 'Escape') await page.keyboard.press('Escape');
    else await page.click(close);
    await waitUntil(async () => !(await page.evaluate(() => document.getElementById('deleteBookDialog').open)), 'the dialog closed');
    // The dialog's close event comes after it is closed.
    await waitUntil(() => page.evaluate(() => document.activeElement?.id === 'detailMore'), `the focus on the book's options button, closed by ${close}`);
    await page.keyboard.press('Escape');
  }
});

test('the contents chooser after the naming dialog takes the focus, and gives it back to the Import button when it is cancelled', async () => {
  const { page } = app;
  await studying(page, 'Paused');
  await page.evaluate(() => closeVisual());
  for (const close of ['#cancelSection', 'Escape']) {
    await backend.control('file_dialog', { path: writeNumberedBook(backend, 'Water', 3) });
    await page.click('#importButton');
    await waitUntil(() => page.evaluate(shownScript('#titleOverlay')), 'the naming dialog');
    await page.click('#titleSave');
    await waitUntil(() => page.evaluate(shownScript('#sectionOverlay')), 'the contents chooser');
    assert.equal(await page.evaluate(() => document.getElementById('sectionOverlay').contains(document.activeElement)), true, 'the chooser has the focus');
    if (close === 'Escape') await page.keyboard.press('Escape');
    else await page.click(close);
    await waitUntil(async () => !(await page.evaluate(shownScript('#sectionOverlay'))), 'the chooser closed');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'importButton', `closed by ${close}`);
  }
  await page.evaluate(() => loadRecent());
});

test('the study plan, the saved quiz review and the chapter check take the focus as they open', async () => {
  const { page } = app;
  for (const name of ['study plan', 'saved quiz review', 'chapter check']) {
    const entry = modalEntry(name);
    await studying(page, 'Paused');
    await page.evaluate(() => document.activeElement?.blur());
    await openModal(page, entry);
    const focus = await page.evaluate((sel) => {
      const modal = document.querySelector(sel);
      const node = document.activeElement;
      return { inside: modal.contains(node), named: Boolean(node.getAttribute('aria-label') || node.textContent.trim()) };
    }, entry.selector);
    assert.deepEqual(focus, { inside: true, named: true }, name);
    if (entry.shut) await page.evaluate(entry.shut);
    await page.keyboard.press('Escape');
    await page.evaluate(() => closeQuestionQuiz());
  }
});

test('Tab from the Notes tab to the profile button stops only on controls one can see', async () => {
  const { page } = app;
  await studying(page, 'Paused');
  await page.evaluate(() => closeVisual());
  await page.focus('#notesTab');
  const stops = [];
  for (let i = 0; i < 40; i += 1) {
    await page.keyboard.press('Tab');
    const stop = await page.evaluate(() => {
      const node = document.activeElement;
      const r = node.getBoundingClientRect();
      return { id: node.id || node.className, w: Math.round(r.width), h: Math.round(r.height) };
    });
    if (stop.id === 'profileButton') break;
    stops.push(stop);
  }
  assert.deepEqual(stops.filter((s) => s.w < 4 || s.h < 4), []);
});

test('the spines\' floating tip goes when its spine goes, on a key press and under a modal', async () => {
  const { page } = app;
  await studying(page, 'Paused');
  await page.evaluate(() => closeVisual());
  await page.waitForSelector('#shelves .spine[data-book-id]');
  const tipShown = () => page.evaluate(() => {
    const tip = document.getElementById('floatTip');
    return Boolean(tip) && !tip.classList.contains('hidden');
  });
  const goes = [
    ['its spine gone', () => document.querySelector('#shelves .spine[data-book-id]').remove()],
    ['a key pressed', null],
    ['a modal opened over it', () => openStudyPlanModal(recentBooksCache[0])],
  ];
  for (const [what, action] of goes) {
    await page.evaluate(() => {
      document.getElementById('studyPlanOverlay').classList.add('hidden');
      renderShelves();
    });
    await page.mouse.move(1, 1);
    await page.hover('#shelves .spine[data-book-id]');
    await waitUntil(tipShown, 'the tip shown');
    if (action) await page.evaluate(action);
    else await page.keyboard.press('Shift');
    // The pointer goes on over what is there now: the shelf, or the modal.
    const spot = await page.evaluate(() => {
      const r = document.getElementById('shelves').getBoundingClientRect();
      return { x: r.left + 12, y: r.top + 12 };
    });
    await page.mouse.move(spot.x, spot.y);
    assert.equal(await tipShown(), false, what);
  }
  await page.evaluate(() => document.getElementById('studyPlanOverlay').classList.add('hidden'));
});

test('a spine given the focus after a pointer press shows no floating tip; given it after a key, its tip', async () => {
  const { page } = app;
  await studying(page, 'Paused');
  await page.evaluate(() => closeVisual());
  await page.waitForSelector('#shelves .spine[data-book-id]');
  const focusedTip = () => page.evaluate(() => {
    document.activeElement?.blur();
    document.querySelector('#shelves .spine[data-book-id]').focus();
    return !floatTip().classList.contains('hidden');
  });
  const spot = await page.evaluate(() => {
    const r = document.getElementById('shelves').getBoundingClientRect();
    return { x: r.left + 12, y: r.top + 12 };
  });
  await page.mouse.click(spot.x, spot.y);
  assert.equal(await focusedTip(), false, 'after a press');
  await page.keyboard.press('Escape');
  assert.equal(await focusedTip(), true, 'after a key');
  await page.evaluate(() => hideFloatTip());
});

test('disabled chips look disabled', async () => {
  const { page } = app;
  await studying(page, 'Paused');
  await page.evaluate(() => closeVisual());
  const look = await page.evaluate(() => {
    const chip = document.createElement('button');
    chip.className = 'chip';
    chip.disabled = true;
    document.body.append(chip);
    const opacity = Number(getComputedStyle(chip).opacity);
    chip.remove();
    return { opacity };
  });
  assert.ok(look.opacity < 0.7, JSON.stringify(look));
});

test('with the reader open and nothing focused, Tab stops on no control the reader covers, and Enter works none of them', async () => {
  const { page } = app;
  await studying(page, 'Paused');
  await page.evaluate(() => document.activeElement?.blur());
  const from = await callCount(backend);
  const covered = [];
  for (let i = 0; i < 60; i += 1) {
    await page.keyboard.press('Tab');
    const stop = await page.evaluate(() => {
      const node = document.activeElement;
      const under = node.closest('.main') && !node.closest('#visualOverlay');
      return under ? node.id || node.className || node.tagName : null;
    });
    if (stop) covered.push(stop);
  }
  assert.deepEqual(covered, []);
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(shownScript('#detailOverlay')), false, 'no book opened over the reader');
  assert.deepEqual(await movingSince(backend, from), []);
  // Put away, the library's controls take the focus again.
  await page.evaluate(() => closeVisual());
  await page.focus('#importButton');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'importButton');
});

test('Tab and Shift+Tab go round each modal\'s own controls both ways, with no stop outside them', async () => {
  const { page } = app;
  const extra = [
    { name: 'open book', selector: '#detailOverlay', open: `(async () => {
      closeVisual();
      openBookDetail(findBook(activeStudyBook));
      await new Promise((done) => {
        const check = () => (document.getElementById('detailOverlay').dataset.phase === 'open' ? done() : setTimeout(check, 20));
        check();
      });
      return true;
    })()` },
    { name: 'book naming dialog', selector: '#titleOverlay', open: `(async () => {
      window.testNamed = askBookTitle(activeStudyBook, '/books/cells.pdf');
      return true;
    })()` },
    // Its "Or practice from a library study book" fold is closed.
    { name: 'interview studio', selector: '.interview-overlay', open: `(async () => {
      await openInterview(findBook(activeStudyBook));
      return true;
    })()` },
  ];
  for (const entry of [...modalTable.filter((m) => !m.popover), ...extra]) {
    await studying(page, 'Paused');
    await openModal(page, entry);
    await waitUntil(() => page.evaluate(shownScript(entry.selector)), `${entry.name} shown`);
    // Each element the focus lands on, named by the order it was first seen in.
    const stop = () => page.evaluate(([selector, controls]) => {
      window.testStops ??= new WeakMap();
      window.testStopCount ??= 0;
      const node = document.activeElement;
      if (!window.testStops.has(node)) window.testStops.set(node, (window.testStopCount += 1));
      const modal = document.querySelector(selector);
      return { id: window.testStops.get(node), inside: modal.contains(node) && (node !== modal || !controls), shown: node.getClientRects().length > 0, what: node.outerHTML.slice(0, 120) };
    }, [entry.selector, entry.controls !== false]);
    const walk = async (key) => {
      const seen = [];
      for (let i = 0; i < 60; i += 1) {
        await page.keyboard.press(key);
        const at = await stop();
        assert.deepEqual({ inside: at.inside, shown: at.shown }, { inside: true, shown: true }, `${entry.name}: ${key} stop ${i + 1} ${JSON.stringify(at)}`);
        if (seen.includes(at.id)) return seen.slice(seen.indexOf(at.id));
        seen.push(at.id);
      }
      assert.fail(`${entry.name}: ${key} never came round`);
    };
    await walk('Tab');
    await walk('Shift+Tab');
    if (entry.shut) await page.evaluate(entry.shut);
    await page.keyboard.press('Escape');
    await page.evaluate(() => closeQuestionQuiz());
  }
});

test('Escape closes the profile menu, as the other menus, and its button has the focus back', async () => {
  const { page } = app;
  await studying(page, 'Paused');
  await page.evaluate(() => closeVisual());
  await page.click('#profileButton');
  await waitUntil(() => page.evaluate(shownScript('#profileMenu')), 'the profile menu shown');
  await page.keyboard.press('Escape');
  assert.deepEqual(await page.evaluate(() => ({
    open: !document.getElementById('profileMenu').classList.contains('hidden'),
    expanded: document.getElementById('profileButton').getAttribute('aria-expanded'),
    focus: document.activeElement.id,
  })), { open: false, expanded: 'false', focus: 'profileButton' });
});

test('with the reader\'s Contents open over it, Space leaves playback alone; closed, Space toggles it', async () => {
  const { page } = app;
  await studying(page, 'Paused');
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press('t');
  await waitUntil(() => page.evaluate(() => Boolean(document.getElementById('navContents'))), 'the Contents open');
  await page.evaluate(() => document.activeElement?.blur());
  let from = await callCount(backend);
  await page.keyboard.press(' ');
  assert.deepEqual(await movingSince(backend, from), [], 'Space under the Contents');
  assert.equal(await page.evaluate(() => Boolean(document.getElementById('navContents'))), true);
  await page.keyboard.press('Escape');
  await waitUntil(() => page.evaluate(() => !document.getElementById('navContents')), 'the Contents closed');
  await page.evaluate(() => document.activeElement?.blur());
  from = await callCount(backend);
  await page.keyboard.press(' ');
  await waitUntil(async () => (await movingSince(backend, from)).includes('toggle_pause'), 'Space toggles playback');
});

test('a spine\'s book menu fits the window and its last entry can be reached', async () => {
  const { page } = app;
  const was = page.viewportSize();
  try {
    for (const [width, height] of [[1080, 760], [820, 620]]) {
      await page.setViewportSize({ width, height });
      await studying(page, 'Paused');
      await page.evaluate(() => closeVisual());
      await page.click('#shelves .spine[data-book-id]', { button: 'right' });
      await page.waitForSelector('.shelf-pop.pop-menu');
      const menu = await page.evaluate(() => {
        const pop = document.querySelector('.shelf-pop.pop-menu');
        const last = [...pop.querySelectorAll('.pm-item')].pop();
        last.scrollIntoView({ block: 'nearest' });
        const r = pop.getBoundingClientRect();
        const l = last.getBoundingClientRect();
        const hit = document.elementFromPoint(l.left + l.width / 2, l.top + l.height / 2);
        return { top: r.top >= 0, bottom: r.bottom <= window.innerHeight, lastReached: last.contains(hit) };
      });
      assert.deepEqual(menu, { top: true, bottom: true, lastReached: true }, `${width} x ${height}`);
      await page.keyboard.press('Escape');
    }
  } finally {
    await page.setViewportSize(was);
  }
});

test('with the reading settings open, g leaves the page box alone; the page box takes only a page number', async () => {
  const { page } = app;
  await studying(page, 'Paused');
  await page.evaluate(modalEntry('reading settings').open);
  // The popover's own control has the focus, as it opened.
  assert.equal(await page.evaluate(() => document.getElementById('readPop').contains(document.activeElement)), true);
  const from = await callCount(backend);
  for (const key of ['t', 'g', '5', 'c', '\\', 'f', 'Enter']) await page.keyboard.press(key);
  assert.deepEqual(await page.evaluate(() => ({
    contents: Boolean(document.getElementById('navContents')),
    pageBox: document.getElementById('navPageInput').value,
    inPopover: document.getElementById('readPop').contains(document.activeElement),
  })), { contents: false, pageBox: '2', inPopover: true });
  assert.deepEqual((await callsSince(backend, from)).filter((c) => c.name === 'set_position'), []);
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(modalOpen('reading settings')), false);
  await page.click('#navPageInput');
  await page.keyboard.type('5c\\f1');
  assert.equal(await page.evaluate(() => document.getElementById('navPageInput').value), '51');
  await page.keyboard.press('Escape');
});

test('with the export notes or the pin pop-up open, the reader\'s keys change nothing; the focus gone elsewhere puts the one away, Escape the other, back on its opener', async () => {
  const { page } = app;
  await studying(page, 'Paused');
  const from = await callCount(backend);
  const behind = () => page.evaluate(() => ({
    contents: Boolean(document.getElementById('navContents')),
    pageBox: document.getElementById('navPageInput').value,
  }));
  const shown = (id) => page.evaluate((pop) => !document.getElementById(pop).classList.contains('hidden'), id);

  await page.focus('#extractNotesHeader');
  await page.keyboard.press('Enter');
  await waitUntil(() => page.evaluate(() => document.getElementById('exportPop').contains(document.activeElement)), 'the export pop-up');
  for (const key of ['t', 'g', '5']) await page.keyboard.press(key);
  assert.deepEqual(await behind(), { contents: false, pageBox: '2' }, 'export notes');
  await page.evaluate(() => document.getElementById('readerEtaPill').focus());
  assert.equal(await shown('exportPop'), false, 'the focus gone from the export pop-up');

  await page.focus('#pinToggle');
  await page.keyboard.press('Enter');
  await waitUntil(() => page.evaluate(() => document.activeElement?.id === 'pinLabel'), 'the pin pop-up');
  await page.focus('#pinColors button');
  for (const key of ['t', 'g', '5']) await page.keyboard.press(key);
  assert.deepEqual(await behind(), { contents: false, pageBox: '2' }, 'pin');
  await page.keyboard.press('Escape');
  assert.deepEqual([await shown('pinPop'), await page.evaluate(() => document.activeElement?.id)], [false, 'pinToggle']);
  await page.evaluate(() => removePin(activeStudyBook, pinPage()));
  assert.deepEqual((await callsSince(backend, from)).filter((c) => c.name === 'set_position'), []);
});

test('Escape with the page strip\'s tray open over the reader puts the tray away, not the reader', async () => {
  const { page } = app;
  await studying(page, 'Paused');
  await page.hover('#psBar');
  await page.waitForFunction(() => !document.getElementById('psTray').classList.contains('hidden'));
  await page.keyboard.press('Escape');
  assert.deepEqual(await page.evaluate(() => ['psTray', 'visualOverlay'].map((id) => !document.getElementById(id).classList.contains('hidden'))), [false, true]);
  await page.mouse.move(1, 1);
});

test('the reader\'s time-estimate pill is a Tab stop after "Extract notes", and Enter on it opens the study plan', async () => {
  const { page } = app;
  await studying(page, 'Paused');
  await page.evaluate(() => refreshStudyPlanUi(findBook(activeStudyBook), [], 1));
  await page.focus('#extractNotesHeader');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'readerEtaPill');
  await page.keyboard.press('Enter');
  await waitUntil(() => page.evaluate(shownScript('#studyPlanOverlay')), 'the study plan shown');
  await page.keyboard.press('Escape');
  await waitUntil(async () => !(await page.evaluate(shownScript('#studyPlanOverlay'))), 'the study plan closed');
});

// Where the focus is, named for the tests below: the quiz setup's "Add books and chapters", the
// book's spine, the sticky note chip, else the focused element's id or tag. Runs in the page.
const focusName = () => {
  const node = document.activeElement;
  if (node?.matches('.question-quiz-overlay:not(.quiz-books-overlay) .qz-add')) return 'Add books and chapters';
  if (node?.matches('#shelves .spine[data-book-id]')) return `spine ${node.dataset.bookId}`;
  return node?.id || node?.tagName;
};

test('the reading settings and a spine\'s book menu keep Tab and Shift+Tab going round their own controls; Escape then closes them alone', async () => {
  const { page } = app;
  const rows = [
    { name: 'reading settings', pop: '#readPop', opener: 'themeCycle', open: async () => {
      await studying(page, 'Paused');
      await page.evaluate(modalEntry('reading settings').open);
    } },
    { name: 'book menu', pop: '.shelf-pop.pop-menu', opener: `spine ${book}`, open: async () => {
      await studying(page, 'Paused');
      await page.evaluate(() => closeVisual());
      await page.click(`#shelves .spine[data-book-id="${book}"]`, { button: 'right' });
      await page.waitForSelector('.shelf-pop.pop-menu');
    } },
  ];
  for (const row of rows) {
    await row.open();
    const count = await page.evaluate((sel) => tabStops(document.querySelector(sel)).length, row.pop);
    assert.ok(count > 2, `${row.name}: controls to go round`);
    for (const key of ['Tab', 'Shift+Tab']) {
      await page.evaluate(() => { window.testTabFirst = document.activeElement; });
      const outside = [];
      for (let i = 0; i < count; i += 1) {
        await page.keyboard.press(key);
        const name = await page.evaluate((sel) => (document.querySelector(sel).contains(document.activeElement) ? null : document.activeElement?.id || document.activeElement?.tagName), row.pop);
        if (name) outside.push(name);
      }
      assert.deepEqual(outside, [], `${row.name}: ${key} stays inside`);
      assert.equal(await page.evaluate(() => window.testTabFirst === document.activeElement), true, `${row.name}: ${key} goes round to where it began`);
    }
    await page.keyboard.press('Escape');
    const open = await page.evaluate((sel) => {
      const pop = document.querySelector(sel);
      return Boolean(pop && !pop.classList.contains('hidden'));
    }, row.pop);
    assert.deepEqual({ open, focus: await page.evaluate(focusName) }, { open: false, focus: row.opener }, `${row.name}: Escape`);
    if (row.name === 'reading settings') {
      assert.equal(await page.evaluate(() => !document.getElementById('visualOverlay').classList.contains('hidden')), true, 'the reader stays');
    }
  }
});

test('a quiz opened with nothing to give the focus back to and no reader behind it gives the focus to its book\'s spine as it closes', async () => {
  const { page } = app;
  await studying(page, 'Paused');
  await page.evaluate(() => closeVisual());
  await page.evaluate((b) => {
    document.activeElement?.blur();
    openQuestionQuiz(b, 1, 6);
  }, book);
  await page.waitForSelector('.question-quiz-overlay');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.question-quiz-overlay'));
  assert.equal(await page.evaluate(focusName), `spine ${book}`);
});

test('the quiz\'s book chooser takes the focus as it opens and gives it back to "Add books and chapters" however it closes', async () => {
  const { page } = app;
  for (const close of ['Escape', 'Cancel', 'Use selection']) {
    await studying(page, 'Paused');
    await page.evaluate(modalEntry('quiz setup').open);
    await page.click('.qz-add');
    // Its first control, once the books are drawn.
    await page.waitForSelector('.quiz-books-overlay .modal-actions');
    assert.equal(await page.evaluate(() => document.activeElement.closest('.quiz-books-overlay') && document.activeElement.textContent), 'Select all books',
      `${close}: the chooser's first control has the focus`);
    if (close === 'Escape') await page.keyboard.press('Escape');
    else await page.click(`.quiz-books .modal-actions button:text-is("${close}")`);
    await page.waitForFunction(() => !document.querySelector('.quiz-books-overlay'));
    assert.equal(await page.evaluate(focusName), 'Add books and chapters', `closed by ${close}`);
    await page.evaluate(() => closeQuestionQuiz());
  }
});

test('a spine\'s rename form keeps Tab inside it; it, the delete dialog chosen from the same menu and "Voice & settings" give the focus back to what opened their menu', async () => {
  const { page } = app;
  const spineMenu = async (entry) => {
    await studying(page, 'Paused');
    await page.evaluate(() => closeVisual());
    await page.click(`#shelves .spine[data-book-id="${book}"]`, { button: 'right' });
    await page.click(`.shelf-pop.pop-menu .pm-item:has-text("${entry}")`);
  };
  await spineMenu('Rename…');
  await page.waitForFunction(() => document.activeElement?.matches('.mini-form .mf-input'));
  const stops = {};
  for (const key of ['Tab', 'Shift+Tab']) {
    stops[key] = [];
    for (let i = 0; i < 4; i += 1) {
      await page.keyboard.press(key);
      const inForm = await page.evaluate(() => (document.activeElement?.closest('.mini-form') ? document.activeElement.textContent || 'field' : null));
      stops[key].push(inForm ?? await page.evaluate(focusName));
    }
  }
  assert.deepEqual(stops, { Tab: ['Cancel', 'Rename', 'field', 'Cancel'], 'Shift+Tab': ['field', 'Rename', 'Cancel', 'field'] }, 'Tab in the rename form');

  // Where the focus is once each is put away.
  const focus = {};
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => Boolean(document.querySelector('.mini-form'))), false, 'the rename form put away by Escape');
  focus['rename form, Escape'] = await page.evaluate(focusName);
  for (const close of ['Escape', '#cancelDeleteBook']) {
    await spineMenu('Delete book…');
    await waitUntil(() => page.evaluate(() => document.getElementById('deleteBookDialog').open), 'the delete dialog');
    await page.evaluate(() => {
      window.testDeleteClosed = new Promise((done) => document.getElementById('deleteBookDialog').addEventListener('close', () => setTimeout(done), { once: true }));
    });
    if (close === 'Escape') await page.keyboard.press('Escape');
    else await page.click(close);
    // The dialog's close event comes after it is closed.
    await page.evaluate(() => window.testDeleteClosed);
    focus[`delete dialog, ${close}`] = await page.evaluate(focusName);
  }
  // A shelf's "Delete shelf…" kept, from its options button.
  for (const close of ['Escape', '#deleteShelfCancel']) {
    await page.click('#shelves .su-more');
    await page.click('.shelf-pop.pop-menu .pm-item:has-text("Delete shelf…")');
    await waitUntil(() => page.evaluate(() => document.getElementById('deleteShelfDialog').open), 'the shelf\'s delete dialog');
    if (close === 'Escape') await page.keyboard.press('Escape');
    else await page.click(close);
    await waitUntil(() => page.evaluate(() => !document.getElementById('deleteShelfDialog').open), 'the shelf\'s delete dialog closed');
    focus[`shelf's delete dialog, ${close}`] = await page.evaluate(() => (document.activeElement?.matches('.su-more') ? 'shelf options' : document.activeElement?.id || document.activeElement?.tagName));
  }
  await page.click('#profileButton');
  await page.click('#settingsTab');
  await waitUntil(() => page.evaluate(shownScript('#settingsView')), 'the settings');
  focus['"Voice & settings"'] = await page.evaluate(focusName);
  await page.evaluate(() => showLibraryTab());
  assert.deepEqual(focus, {
    'rename form, Escape': `spine ${book}`,
    'delete dialog, Escape': `spine ${book}`,
    'delete dialog, #cancelDeleteBook': `spine ${book}`,
    'shelf\'s delete dialog, Escape': 'shelf options',
    'shelf\'s delete dialog, #deleteShelfCancel': 'shelf options',
    '"Voice & settings"': 'profileButton',
  });
});

test('the sticky note composer gives the focus back to "Sticky note" when Escape or Cancel puts it away', async () => {
  const { page } = app;
  for (const close of ['Escape', '#noteAddCancel']) {
    await studying(page, 'Paused');
    await page.evaluate(() => chooseMapTab(document.querySelector('#mapPane .seg[data-tab="notes"]')));
    await page.click('#myNoteNew');
    await page.waitForFunction(() => document.activeElement?.id === 'noteAddInput');
    await page.keyboard.type('Water moves');
    if (close === 'Escape') await page.keyboard.press('Escape');
    else await page.click(close);
    assert.equal(await page.evaluate(() => document.getElementById('noteAdd').classList.contains('hidden')), true, `put away by ${close}`);
    assert.equal(await page.evaluate(focusName), 'myNoteNew', `put away by ${close}`);
  }
});

// The modals of the table, and two more opened over the reader, with plain text to press in each
// and how each is put away.
const withText = [...modalTable, ...moreModals].map((entry) => ({ ...entry, putAway: entry.escape ? 'Escape' : entry.shut }));

test('a press on a modal\'s plain text leaves the focus in the modal', async () => {
  const { page } = app;
  for (const entry of withText) {
    await studying(page, 'Narrating');
    await openModal(page, entry);
    await page.waitForFunction(shownScript(entry.selector));
    try {
      await page.click(entry.text);
      assert.equal(await page.evaluate((sel) => document.querySelector(sel).contains(document.activeElement), entry.selector), true, entry.name);
    } finally {
      if (entry.putAway === 'Escape') await page.keyboard.press('Escape');
      else await page.evaluate(entry.putAway);
      await page.waitForFunction(`!${shownScript(entry.selector)}`);
      await page.evaluate(() => closeQuestionQuiz());
    }
  }
});

test('a press on the Play button, disabled while narrating, leaves the focus in the reader', async () => {
  const { page } = app;
  await studying(page, 'Narrating');
  await page.focus('#navPageInput');
  assert.equal(await page.evaluate(() => document.getElementById('resumeButton').disabled), true);
  // The pointer's own press: a click through the page's locators waits for the button to be enabled.
  const box = await page.locator('#resumeButton').boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  assert.equal(await page.evaluate(() => document.getElementById('visualOverlay').contains(document.activeElement)), true);
});

test('Tab past the reader\'s last control goes round to its first and Shift+Tab back, and from the reader just closed on to the library\'s first', async () => {
  const { page } = app;
  const ends = () => page.evaluate(() => {
    const stops = tabStops(document.body);
    window.testEnds = [stops[0], stops[stops.length - 1]];
    return true;
  });
  const focusedEnd = () => page.evaluate(() => window.testEnds.indexOf(document.activeElement));
  await studying(page, 'Paused');
  await ends();
  assert.equal(await page.evaluate(() => window.testEnds.every((node) => node.closest('#visualOverlay'))), true, 'both ends in the reader');
  await page.evaluate(() => window.testEnds[1].focus());
  await page.keyboard.press('Tab');
  assert.equal(await focusedEnd(), 0, 'Tab from the last');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focusedEnd(), 1, 'Shift+Tab from the first');
  // The reader put away with the focus in it: the page holds the focus, and Tab goes on.
  await page.focus('#navPageInput');
  await page.evaluate(() => closeVisual());
  await ends();
  await page.keyboard.press('Tab');
  assert.equal(await focusedEnd(), 0, 'Tab after the reader closed');
});

test('a press puts the pressed control\'s title away while the pointer rests on it; it comes back, as the control now says, when the pointer leaves', async () => {
  const { page } = app;
  await studying(page, 'Paused');
  await page.click('#layoutToggle');
  assert.equal(await page.evaluate(() => document.querySelector(':hover[title]')?.id ?? null), null);
  // Painted again while put away, poll after poll (as the mini player's Play is), the title is
  // neither written nor taken off again: the page does not change.
  assert.equal(await page.evaluate(async () => {
    const toggle = document.getElementById('layoutToggle');
    let writes = 0;
    const watch = new MutationObserver((records) => { writes += records.length; });
    watch.observe(toggle, { attributes: true, attributeFilter: ['title'] });
    for (let poll = 0; poll < 5; poll += 1) {
      setAttr(toggle, 'title', 'Switch to the full-width page');
      for (let turn = 0; turn < 3; turn += 1) await Promise.resolve();
    }
    await new Promise((done) => { queueMicrotask(done); });
    writes += watch.takeRecords().length;
    watch.disconnect();
    return writes;
  }), 0);
  const away = await page.locator('#visualSource').boundingBox();
  await page.mouse.move(away.x + away.width / 2, away.y + away.height / 2);
  assert.equal(await page.getAttribute('#layoutToggle', 'title'), 'Switch to the full-width page');
  await page.evaluate(() => setReaderLayout('flat', false));
});
