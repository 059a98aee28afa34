// In the real program's own window under Xvfb (WebKitGTK, its real pointer and keyboard), at
// 820 x 620, 1080 x 760 and 1400 x 900: a press on the reader's layout switch, and on the zoom
// button, with the pointer left resting there, leaves no tooltip of the window's drawn over the page
// after the pointer stirs; the switch's tooltip comes back, saying what it does now, once the
// pointer has left and come back. The printed exercises' guided run hands the focus from its start
// button to its status line and, stopped from "Stop exercise", back to the start button of the
// sheet drawn again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { noDisplayReason } from './support/harness.mjs';
import { waitUntil } from './support/app.mjs';
import { writePdf } from './support/pdf.mjs';
import { asIfStudying } from './support/study.mjs';
import { clickElement, inWindow, keepShot, resizeWindow, restingCentre, tooltipShown, windowId, windowShows, xdotool } from './support/window.mjs';
import { withBookInWindow } from './support/modals.mjs';

const noDisplay = await noDisplayReason();

// A book whose first page prints its exercises.
const exercisePages = [
  ['Cells and their parts.', 'Exercises', '1. What is a cell?', '2. Name two organelles.'],
  ['Chapter 2 Tissues', 'Tissues in the body.'],
];

test('in the window: no tooltip stays over the page after a press on the layout switch or the zoom button; the guided exercise\'s buttons hand the focus on', { skip: noDisplay }, async () => {
  await withBookInWindow(async (backend, book) => {
    const win = await windowId(backend);
    const file = writePdf(path.join(backend.home, 'cell-exercises.pdf'), exercisePages);
    const exercises = await inWindow(backend, `invoke('import_document', { path: ${JSON.stringify(file)} })`);
    // Each release of a press or a key counted as it reaches the page, so that it is read once handled.
    await inWindow(backend, `(() => {
      window.testReleases = 0;
      for (const type of ['pointerup', 'keyup']) window.addEventListener(type, () => { window.testReleases += 1; }, true);
      window.testMoves = 0;
      window.addEventListener('pointermove', () => { window.testMoves += 1; }, true);
      return true;
    })()`);
    const handled = async (counter, act) => {
      const seen = await inWindow(backend, counter);
      await act();
      await windowShows(backend, `${counter} > ${seen}`, true, { what: `${counter} handled` });
    };
    const move = (x, y) => xdotool(backend, 'mousemove', '--window', win, String(x), String(y));
    // The pointer comes onto a control and rests there until the window shows its title. The window
    // asks the page for it once the pointer has rested after a move; the page, slow on a busy
    // machine, may not have taken in the first move by then: the pointer stirs once it has.
    const restUntilTooltip = async (spot, what) => {
      await handled('window.testMoves', () => move(spot.x, spot.y));
      await handled('window.testMoves', () => move(Number(spot.x) - 1, spot.y));
      await waitUntil(() => tooltipShown(backend), what);
    };
    const studying = (id, layout, pages) => inWindow(backend, `(async () => {
      (${asIfStudying})(${JSON.stringify({ book: id, pages, page: 1, state: 'Paused', title: 'Cell Biology', layout })});
      await loadRecent();
      return true;
    })()`);
    const controls = [
      { selector: '#layoutToggle', layout: 'book', after: 'Switch to the two-page book' },
      { selector: '#pageZoom', layout: 'flat', after: 'Zoom the PDF page' },
    ];
    for (const [width, height] of [[820, 620], [1080, 760], [1400, 900]]) {
      const at = `at ${width} x ${height}`;
      await resizeWindow(backend, width, height);
      for (const control of controls) {
        const what = `${control.selector} ${at}`;
        await studying(book, control.layout, 6);
        const spot = await restingCentre(backend, control.selector);
        await move(4, Math.round(height / 2));
        await restUntilTooltip(spot, `the tooltip of ${what}`);
        await handled('window.testReleases', () => xdotool(backend, 'click', '1'));
        // A hand on the pointer stirs it: the window would ask the page for a tooltip again there.
        await handled('window.testMoves', () => move(Number(spot.x) + 1, spot.y));
        // The title the window would draw there: the one nearest the element under the pointer.
        const titled = await inWindow(backend, `(() => {
          let node = document.elementFromPoint(${Number(spot.x) + 1}, ${spot.y});
          while (node && !node.hasAttribute('title')) node = node.parentElement;
          return node ? node.id || node.tagName : null;
        })()`);
        assert.equal(titled, null, `a title under the pointer after the press on ${what}`);
        await waitUntil(async () => !(await tooltipShown(backend)), `no tooltip after the press on ${what}`);
        await keepShot(backend, `press-${control.selector.slice(1)}-${width}`);
        if (control.selector === '#layoutToggle') {
          // Away and back: the tooltip again, with the switch's new title.
          await handled('window.testMoves', () => move(4, Math.round(height / 2)));
          assert.equal(await inWindow(backend, "document.getElementById('layoutToggle').title"), control.after, what);
          await restUntilTooltip(await restingCentre(backend, control.selector), `the tooltip of ${what} when the pointer is back`);
        }
        await move(4, Math.round(height / 2));
      }

      // The guided run of the exercises printed on page 1, started and stopped.
      await studying(exercises, 'flat', 2);
      await inWindow(backend, `(async () => {
        await pagesGoTo(1);
        await renderPageExercises();
        document.querySelector('#pageExercises .exercise-guided-start').scrollIntoView({ block: 'center' });
        return true;
      })()`);
      await clickElement(backend, '#pageExercises .exercise-guided-start');
      await windowShows(backend, "guidedExercise?.phase === 'awaiting'", true, { what: `the guided run asking ${at}` });
      assert.equal(await inWindow(backend, "document.activeElement.classList.contains('exercise-guided-status')"), true, `the focus once the run started ${at}`);
      await keepShot(backend, `guided-started-${width}`);
      // Its Stop, reached by the keys.
      await inWindow(backend, "(document.querySelector('#pageExercises .exercise-guided-stop').focus(), true)");
      await inWindow(backend, "(window.testOldStart = document.querySelector('#pageExercises .exercise-guided-start'), true)");
      await handled('window.testReleases', () => xdotool(backend, 'key', '--clearmodifiers', 'Return'));
      await windowShows(backend, "guidedExercise === null && document.querySelector('#pageExercises .exercise-guided-start') !== window.testOldStart", true, { what: `the sheet drawn again ${at}` });
      assert.equal(await inWindow(backend, "document.activeElement.classList.contains('exercise-guided-start')"), true, `the focus once the run stopped ${at}`);
    }
  });
});
