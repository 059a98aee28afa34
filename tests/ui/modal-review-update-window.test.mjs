// In the real program's own window under Xvfb (WebKitGTK, its real keyboard and pointer), at
// 820 x 620, 1080 x 760 and 1400 x 900, with a book playing and its reader put away: a saved quiz's
// review opened from History and the update sheet opened from Settings (a loopback update host
// offering a version) keep Tab and Shift+Tab going round inside, take the reader's keys and the
// presses on what lies behind them without anything there acting, and Escape closes them with the
// focus back on the control they were opened from.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { noDisplayReason } from './support/harness.mjs';
import { asIfStudying } from './support/study.mjs';
import { clickElement, inWindow, resizeWindow, restingCentre, windowId, windowShows, xdotool } from './support/window.mjs';
import { readerKeys, shownScript, withBookInWindow } from './support/modals.mjs';

const noDisplay = await noDisplayReason();

const savedResult = {
  id: 'r-1', at: '2026-01-05T10:00:00.000Z', level: 'medium', scopeLabel: 'Entire book',
  score: 50, total: 2, correct: 1, skipped: 0, wrong: 1, format: 'multiple_choice', marking: 'standard',
  review: [
    { question: 'Which process moves water?', choices: ['Mitosis', 'Osmosis'], answer: 1, explanation: 'Osmosis.', page: 2, selected: 1 },
    { question: 'What is the basic unit of life?', choices: ['The atom', 'The cell'], answer: 1, explanation: 'The cell.', page: 1, selected: 0 },
  ],
};

// What the keys and presses behind a modal could change: the playback, the mini player, the
// library's tab, Settings, the search, the reader, the profile menu. Runs in the page.
const behind = `(() => ({
  state: currentState,
  mini: !document.getElementById('miniPlayer').classList.contains('hidden'),
  tab: document.querySelector('[role=tab][aria-selected=true]')?.id ?? null,
  settings: !document.getElementById('settingsView').classList.contains('hidden'),
  search: document.getElementById('librarySearch').value,
  reader: !document.getElementById('visualOverlay').classList.contains('hidden'),
  menu: !document.getElementById('profileMenu').classList.contains('hidden'),
}))()`;

// Each modal: `reach` brings its opener into view as a learner would (each control pressed, then
// what it shows), `opener` is pressed to open it, `text` is plain text inside it; `behind` are controls drawn behind it to press; a press on
// the update sheet's backdrop closes it (`backdropCloses`), so only one press is tried there.
const rows = [
  {
    name: 'saved quiz review',
    modal: '.quiz-review-overlay',
    text: '.quiz-review-overlay .qz-title',
    reach: [['#historyTab', '#historyPane']],
    opener: '.qh-card',
    behind: ['#miniPlay', '#libraryTab', '#profileButton'],
    backdropCloses: false,
  },
  {
    name: 'update sheet',
    modal: '#updateOverlay',
    text: '#updTitle',
    reach: [['#profileButton', '#profileMenu'], ['#settingsTab', '#settingsView']],
    opener: '#updCheckBtn',
    behind: ['#miniPlay'],
    backdropCloses: true,
  },
];

test('in the window: the saved quiz review and the update sheet keep the focus and the keys, nothing behind them acts, and Escape gives the focus back', { skip: noDisplay }, async () => {
  await withBookInWindow(async (backend, book) => {
    const win = await windowId(backend);
    const press = (key) => xdotool(backend, 'key', '--clearmodifiers', key);
    const playback = async (from) => (await backend.control('calls')).slice(from).filter((name) => ['toggle_pause', 'pause', 'resume', 'stop'].includes(name));
    backend.updates.offer({ version: '9.9.0', notes: '## What is new\n- Faster pages.' });
    await inWindow(backend, `(() => {
      localStorage.setItem(quizHistoryKey(${JSON.stringify(book)}), ${JSON.stringify(JSON.stringify([savedResult]))});
      window.testKeysUp = 0;
      window.addEventListener('keyup', () => { window.testKeysUp += 1; }, true);
      window.addEventListener('pointermove', (e) => { window.testLastMove = [e.clientX, e.clientY]; }, true);
      return true;
    })()`);
    // The keys a learner might press: the reader's own, letters, Enter.
    const keys = [...readerKeys.map(({ x }) => x), 'a', 'n', 'x', 'slash', 'Return'];
    // Every key sent so far has reached the page once a later one has.
    const keysArrived = async (what) => {
      const seen = await inWindow(backend, 'window.testKeysUp');
      await press('shift');
      await windowShows(backend, `window.testKeysUp > ${seen}`, true, { what });
    };
    const opened = async (row, at) => {
      await clickElement(backend, row.opener);
      await windowShows(backend, shownScript(row.modal), true, { what: `the ${row.name} ${at}` });
      await restingCentre(backend, row.text);
    };
    for (const [width, height] of [[820, 620], [1080, 760], [1400, 900]]) {
      await resizeWindow(backend, width, height);
      for (const row of rows) {
        const at = `${row.name} at ${width} x ${height}`;
        // The book plays with its reader put away; the page stops asking the idle runtime, which
        // would report it Idle and put the mini player away.
        await inWindow(backend, `(async () => {
          (${asIfStudying})(${JSON.stringify({ book, pages: 6, state: 'Narrating', title: 'Cell Biology' })});
          await loadRecent();
          stopPolling();
          closeVisual();
          showEvent({ State: 'Narrating' });
          updatePlayerUi();
          return true;
        })()`);
        await windowShows(backend, shownScript('#miniPlayer'), true, { what: `the mini player ${at}` });
        for (const [control, shows] of row.reach) {
          await clickElement(backend, control);
          await windowShows(backend, shownScript(shows), true, { what: `${shows} shown ${at}` });
        }
        await inWindow(backend, `(document.querySelector(${JSON.stringify(row.opener)}).scrollIntoView({ block: 'center' }), true)`);
        await opened(row, at);

        // Tab and Shift+Tab go round inside it, one press more than it has controls.
        // Each press lands on one of its controls, not on the modal itself.
        const inside = `tabStops(document.querySelector(${JSON.stringify(row.modal)})).includes(document.activeElement)`;
        const stops = await inWindow(backend, `tabStops(document.querySelector(${JSON.stringify(row.modal)})).length`);
        for (const key of ['Tab', 'shift+Tab']) {
          for (let i = 0; i <= stops; i += 1) {
            await inWindow(backend, '(window.tabbedFrom = document.activeElement, true)');
            await press(key);
            await windowShows(backend, `document.activeElement !== window.tabbedFrom && ${inside}`, true, { what: `${key} ${i + 1} staying in the ${at}` });
          }
        }

        // The keys after a press on its plain text change nothing behind it and leave it open.
        const before = await inWindow(backend, behind);
        let from = (await backend.control('calls')).length;
        await clickElement(backend, row.text);
        for (const key of keys) await press(key);
        await keysArrived(`the keys handled ${at}`);
        assert.deepEqual(await inWindow(backend, behind), before, `the keys under the ${at}`);
        assert.deepEqual(await playback(from), [], `playback under the ${at}`);
        assert.equal(await inWindow(backend, shownScript(row.modal)), true, `the ${at} open after the keys`);

        // Escape closes it and gives the focus back to its opener.
        await press('Escape');
        await windowShows(backend, `!(${shownScript(row.modal)})`, true, { what: `Escape closing the ${at}` });
        await windowShows(backend, `document.activeElement === document.querySelector(${JSON.stringify(row.opener)})`, true, { what: `the focus back on ${row.opener} after the ${at}` });

        // Real presses on what is drawn behind it reach nothing there.
        await opened(row, at);
        from = (await backend.control('calls')).length;
        for (const selector of row.behind) {
          const spot = await inWindow(backend, `(() => {
            const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
            return [String(Math.round(r.left + r.width / 2)), String(Math.round(r.top + r.height / 2)), r.width > 0];
          })()`);
          assert.equal(spot[2], true, `${selector} drawn behind the ${at}`);
          await xdotool(backend, 'mousemove', '--window', win, spot[0], spot[1]);
          await xdotool(backend, 'click', '1');
        }
        // The presses have been handled once a later movement of the pointer has reached the page.
        await xdotool(backend, 'mousemove', '--window', win, '5', '5');
        await windowShows(backend, 'JSON.stringify(window.testLastMove) === "[5,5]"', true, { what: `the pointer moved on ${at}` });
        assert.deepEqual(await inWindow(backend, behind), before, `the presses behind the ${at}`);
        assert.deepEqual(await playback(from), [], `playback after the presses behind the ${at}`);
        assert.equal(await inWindow(backend, shownScript(row.modal)), !row.backdropCloses, `the ${at} after a press on its backdrop`);
        await inWindow(backend, `(document.querySelector('.quiz-review-overlay')?.remove(), closeUpdateSheet(), showLibraryTab(), true)`);
      }
    }
  });
});
