// In the real program's own window under Xvfb (WebKitGTK, its real keyboard and pointer): under each
// modal opened over a book being studied, narrating or paused behind it, the reader's own keys
// change nothing behind it, and Escape closes the modal where it may.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { noDisplayReason } from './support/harness.mjs';
import { waitUntil } from './support/app.mjs';
import { asIfStudying } from './support/study.mjs';
import { clickElement, inWindow, resizeWindow, restingCentre, screenShows, tooltipShown, windowId, windowShows, xdotool } from './support/window.mjs';
import { modalEntry, modalOpen, modalTable, readerKeys, readerRecord, withBookInWindow } from './support/modals.mjs';

const noDisplay = await noDisplayReason();

test('in the window: the reader\'s keys under each modal change nothing behind it; Escape closes it where it may', { skip: noDisplay }, async () => {
  await withBookInWindow(async (backend, book) => {
    const press = (key) => xdotool(backend, 'key', '--clearmodifiers', key);
    const studying = async (state) => {
      await inWindow(backend, `(async () => {
        for (const node of document.querySelectorAll('dialog[open]')) node.close();
        (${asIfStudying})(${JSON.stringify({ book, pages: 6, state, title: 'Cell Biology' })});
        await loadRecent();
        return true;
      })()`);
    };
    const sizes = [[1080, 760], [820, 620], [1400, 900]];
    for (const [i, [width, height]] of sizes.entries()) {
      await resizeWindow(backend, width, height);
      // Every modal at the first size; the chapter check at the others.
      for (const entry of i === 0 ? modalTable : modalTable.slice(0, 1)) {
        for (const state of ['Narrating', 'Paused']) {
          const what = `${entry.name}, ${state} behind it, at ${width} x ${height}`;
          await studying('Paused');
          if (entry.event) await backend.control('queue_event', { event: entry.event(book) });
          await inWindow(backend, entry.open);
          await inWindow(backend, `(showEvent({ State: ${JSON.stringify(state)} }), true)`);
          await clickElement(backend, entry.text);
          const before = await inWindow(backend, `(() => {
            window.testKeysSeen = 0;
            if (!window.testKeysCounted) window.addEventListener('keyup', () => { window.testKeysSeen += 1; }, true);
            window.testKeysCounted = true;
            return ${readerRecord};
          })()`);
          for (const { x } of readerKeys) await press(x);
          // Every key has reached the page (and its handlers) once its release has.
          await windowShows(backend, `window.testKeysSeen >= ${readerKeys.length}`, true, { what: 'the keys handled' });
          const after = await inWindow(backend, readerRecord);
          assert.deepEqual(after, before, what);
          assert.equal(await inWindow(backend, modalOpen(entry.name)), true, `${what}: still open after the reader's keys`);
          await inWindow(backend, '(window.testKeysSeen = 0, true)');
          await press('Escape');
          await windowShows(backend, 'window.testKeysSeen >= 1', true, { what: 'Escape handled' });
          assert.equal(await inWindow(backend, modalOpen(entry.name)), !entry.escape, `${what}: Escape`);
          if (!entry.escape) await inWindow(backend, entry.shut);
          await inWindow(backend, '(closeQuestionQuiz(), true)');
          if (entry.name === 'chapter check' && state === 'Narrating' && i === 0) {
            console.log(`chapter check, narrating behind it: before ${JSON.stringify(before)}, after Space, t and the others ${JSON.stringify(after)}`);
          }
        }
      }
    }

    // An update installing, the reader put away with the book playing: a real press where the mini
    // player is drawn reaches nothing behind the sheet.
    await studying('Narrating');
    await inWindow(backend, `(() => {
      // The page stops asking the idle runtime, which would report it Idle and put the player away;
      // an answer on its way is dropped.
      clearInterval(pollingTimer);
      pollEpoch += 1;
      visualOpen = false;
      hideEl(document.getElementById('visualOverlay'));
      showEvent({ State: 'Narrating' });
      showEl(miniPlayerParts());
      window.addEventListener('pointermove', (e) => { window.testLastMove = [e.clientX, e.clientY]; }, true);
      return true;
    })()`);
    await inWindow(backend, modalEntry('update sheet installing').open);
    const at = await inWindow(backend, `(async () => {
      await Promise.all(document.getAnimations().map((a) => a.finished.catch(() => null)));
      const r = document.getElementById('miniPlay').getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2), r.width > 0];
    })()`);
    assert.equal(at[2], true, 'the mini player shown');
    const from = (await backend.control('calls')).length;
    const window = await windowId(backend);
    await xdotool(backend, 'mousemove', '--window', window, String(at[0]), String(at[1]));
    await xdotool(backend, 'click', '1');
    // The press has been handled once a later movement of the pointer has reached the page.
    await xdotool(backend, 'mousemove', '--window', window, '40', '40');
    await windowShows(backend, 'JSON.stringify(window.testLastMove) === "[40,40]"', true, { what: 'the pointer moved on' });
    const moved = (await backend.control('calls')).slice(from).filter((name) => ['toggle_pause', 'pause', 'resume'].includes(name));
    assert.deepEqual(moved, []);
    assert.equal(await inWindow(backend, modalOpen('update sheet installing')), true);
    await inWindow(backend, modalEntry('update sheet installing').shut);

    // The library's search with text in it shows one clear button, its own: the field draws none.
    await inWindow(backend, `(() => {
      pollingTimer = setInterval(poll, 50);
      closeVisual();
      hideEl(document.getElementById('miniPlayer'));
      return true;
    })()`);
    await clickElement(backend, '#librarySearchToggle');
    await xdotool(backend, 'type', 'cell');
    await windowShows(backend, "document.getElementById('librarySearch').value === 'cell' && document.getElementById('librarySearchClear').getBoundingClientRect().width > 20", true, { what: 'the search with its text' });
    const field = await inWindow(backend, `(async () => {
      await Promise.all(document.getAnimations().map((a) => a.finished.catch(() => null)));
      const r = document.getElementById('librarySearch').getBoundingClientRect();
      return { right: Math.floor(r.right), y: Math.round(r.top + r.height / 2) };
    })()`);
    // The field's right end, where a field's own clear button sits, is plain: no glyph darker than its ground.
    const plain = ([r, g, b]) => r + g + b > 600;
    const spots = [2, 5, 8, 11, 14].map((dx) => [{ x: field.right - dx, y: field.y }, plain]);
    await screenShows(backend, window, spots, 'the search field\'s right end plain');
  });
});

test('in the window: an answer typed quickly and submitted at once is stored whole, and none of it spills into the next question', { skip: noDisplay }, async () => {
  await withBookInWindow(async (backend, book) => {
    await inWindow(backend, `(async () => {
      (${asIfStudying})(${JSON.stringify({ book, pages: 6, state: 'Paused', title: 'Cell Biology' })});
      await loadRecent();
      return true;
    })()`);
    const entry = modalEntry('chapter check');
    await backend.control('queue_event', { event: entry.event(book) });
    await inWindow(backend, entry.open);
    const submit = await restingCentre(backend, '.qz-submit');
    await clickElement(backend, '.qz-answer');
    await windowShows(backend, "document.activeElement?.classList.contains('qz-answer')", true, { what: 'the answer box focused' });
    const answer = 'Osmosis moves water across the membrane toward more solute';
    await xdotool(backend, 'type', '--delay', '5', answer);
    await xdotool(backend, 'mousemove', '--window', await windowId(backend), submit.x, submit.y);
    await xdotool(backend, 'click', '1');
    await windowShows(backend, 'questionQuiz.index === 1 && !questionQuiz.advancing', true, { what: 'the next question' });
    // Any key still on its way has arrived once a key sent after them has.
    await inWindow(backend, `(window.testShiftSeen = false, window.addEventListener('keyup', (e) => { if (e.key === 'Shift') window.testShiftSeen = true; }, true), true)`);
    await xdotool(backend, 'key', 'shift');
    await windowShows(backend, 'window.testShiftSeen', true, { what: 'a later key arrived' });
    const stored = await inWindow(backend, `({ first: questionQuiz.answers[0], next: document.querySelector('.qz-answer')?.value ?? null })`);
    assert.deepEqual(stored, { first: answer, next: '' });
    await inWindow(backend, '(closeQuestionQuiz(), true)');
  }, { size: [1080, 760] });
});

test('in the window: a modal opening under the resting pointer keeps no tooltip of what it covers, and the first press on it acts', { skip: noDisplay }, async () => {
  await withBookInWindow(async (backend, book) => {
    const win = await windowId(backend);
    const calls = () => backend.control('calls');
    for (const [width, height] of [[1080, 760], [820, 620], [1400, 900]]) {
      const what = `at ${width} x ${height}`;
      await resizeWindow(backend, width, height);
      await inWindow(backend, `(async () => {
        (${asIfStudying})(${JSON.stringify({ book, pages: 6, state: 'Paused', title: 'Cell Biology' })});
        await loadRecent();
        return true;
      })()`);
      // The pointer rests on "Skip page" until the window shows its title as a tooltip.
      const skip = await restingCentre(backend, '#navSkipPage');
      await xdotool(backend, 'mousemove', '--window', win, '40', '300');
      await xdotool(backend, 'mousemove', '--window', win, skip.x, skip.y);
      await waitUntil(() => tooltipShown(backend), `the skip tooltip ${what}`);
      // The style sheet comes up over it, as after a skip into a new chapter.
      await inWindow(backend, `(async () => {
        document.getElementById('readerModeChip').click();
        await new Promise((done) => {
          const check = () => (modeDraft?.languageInfo ? done() : setTimeout(check, 20));
          check();
        });
        return true;
      })()`);
      const apply = await restingCentre(backend, '#modeApplyContinue');
      await waitUntil(async () => !(await tooltipShown(backend)), `the tooltip gone over the sheet ${what}`);
      assert.equal(await inWindow(backend, "Boolean(document.querySelector('#navSkipPage:hover'))"), false, what);
      const from = (await calls()).length;
      await xdotool(backend, 'mousemove', '--window', win, apply.x, apply.y);
      await xdotool(backend, 'click', '1');
      await waitUntil(async () => (await calls()).slice(from).includes('set_book_language'), `the first press on "Apply and continue" ${what}`);
      await windowShows(backend, "document.getElementById('modeOverlay').classList.contains('hidden')", true, { what: `the sheet closed ${what}` });
    }

    // The reader's time-estimate pill, pressed at once as the pointer reaches it: the study plan
    // it opens shows no tooltip of the pill over its title.
    await resizeWindow(backend, 1080, 760);
    await inWindow(backend, `(async () => {
      (${asIfStudying})(${JSON.stringify({ book, pages: 6, state: 'Paused', title: 'Cell Biology' })});
      await loadRecent();
      refreshStudyPlanUi(findBook(activeStudyBook), [], 1);
      return true;
    })()`);
    const pill = await restingCentre(backend, '#readerEtaPill');
    await xdotool(backend, 'mousemove', '--window', win, '40', '300');
    await xdotool(backend, 'mousemove', '--window', win, pill.x, pill.y, 'click', '1');
    await restingCentre(backend, '#studyPlanOverlay h2');
    await waitUntil(async () => !(await tooltipShown(backend)) && await inWindow(backend, "!document.querySelector('#readerEtaPill:hover')"), 'the plan without the pill\'s tooltip');
    await inWindow(backend, '(closePlanDialog(), true)');

    // The reading settings open from "Aa" under the pointer, which stays on "Aa": nothing under it
    // has a title for the window to draw over the popover, and the first press on the popover's
    // close button closes it.
    const aa = await restingCentre(backend, '#themeCycle');
    await xdotool(backend, 'mousemove', '--window', win, '40', '300');
    await xdotool(backend, 'mousemove', '--window', win, aa.x, aa.y);
    await waitUntil(() => tooltipShown(backend), 'the tooltip of "Aa"');
    await xdotool(backend, 'click', '1');
    const close = await restingCentre(backend, '#readPop .rp-close');
    await xdotool(backend, 'mousemove', '--window', win, String(Number(aa.x) + 1), aa.y);
    await windowShows(backend, "document.querySelector('#themeCycle:hover') !== null", true, { what: 'the pointer on "Aa"' });
    assert.equal(await inWindow(backend, "document.querySelector(':hover[title]')?.id ?? null"), null);
    await waitUntil(async () => !(await tooltipShown(backend)), 'the tooltip gone over the reading settings');
    await xdotool(backend, 'mousemove', '--window', win, close.x, close.y);
    await xdotool(backend, 'click', '1');
    await windowShows(backend, "document.getElementById('readPop').classList.contains('hidden')", true, { what: 'the reading settings closed at the first press' });
  });
});
