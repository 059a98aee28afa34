// In the real program's own window under Xvfb (WebKitGTK, its real pointer and keyboard), at
// 820 x 620, 1080 x 760 and 1400 x 900, a book narrating behind: a press on a modal's plain text
// leaves the focus in the modal, a press on the Play button (disabled while narrating) leaves it in
// the reader, and Tab past the reader's last control goes round to its first, Shift+Tab back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { noDisplayReason } from './support/harness.mjs';
import { asIfStudying } from './support/study.mjs';
import { clickElement, inWindow, keepShot, resizeWindow, windowShows, xdotool } from './support/window.mjs';
import { modalEntry, moreModals, shownScript, withBookInWindow } from './support/modals.mjs';

const noDisplay = await noDisplayReason();

// Each modal, its plain text, and how it is put away.
const rows = [
  ...moreModals,
  ...['style sheet', 'study plan', 'original page viewer'].map((name) => ({ ...modalEntry(name), shut: 'Escape' })),
];

test('in the window: a press on a modal\'s plain text keeps the focus in the modal, one on the disabled Play button keeps it in the reader, and Tab goes round the reader\'s controls', { skip: noDisplay }, async () => {
  await withBookInWindow(async (backend, book) => {
    // Each press and key counted as its release reaches the page, so that it is read once handled.
    await inWindow(backend, `(() => {
      window.testReleases = 0;
      for (const type of ['pointerup', 'keyup']) window.addEventListener(type, () => { window.testReleases += 1; }, true);
      return true;
    })()`);
    const handled = async (act) => {
      const seen = await inWindow(backend, 'window.testReleases');
      await act();
      await windowShows(backend, `window.testReleases > ${seen}`, true, { what: 'the press or key handled' });
    };
    const press = (key) => handled(() => xdotool(backend, 'key', '--clearmodifiers', key));
    const focusIn = (selector) => `document.querySelector(${JSON.stringify(selector)}).contains(document.activeElement)`;
    const studying = () => inWindow(backend, `(async () => {
      (${asIfStudying})(${JSON.stringify({ book, pages: 6, state: 'Narrating', title: 'Cell Biology' })});
      await loadRecent();
      document.getElementById('readerEtaPill').classList.remove('hidden');
      return true;
    })()`);
    for (const [width, height] of [[820, 620], [1080, 760], [1400, 900]]) {
      const at = `at ${width} x ${height}`;
      await resizeWindow(backend, width, height);
      for (const row of rows) {
        await studying();
        await inWindow(backend, row.open);
        try {
          await handled(() => clickElement(backend, row.text));
          assert.equal(await inWindow(backend, focusIn(row.selector)), true, `${row.name} ${at}: the focus after a press on ${row.text}`);
          await keepShot(backend, `text-${row.name.replace(/ /g, '-')}-${width}`);
        } finally {
          if (row.shut === 'Escape') await press('Escape');
          else await inWindow(backend, row.shut);
          await windowShows(backend, `!${shownScript(row.selector)}`, true, { what: `${row.name} put away ${at}` });
        }
      }

      await studying();
      await inWindow(backend, "(document.getElementById('navPageInput').focus(), true)");
      assert.equal(await inWindow(backend, "document.getElementById('resumeButton').disabled"), true, `Play disabled while narrating ${at}`);
      await handled(() => clickElement(backend, '#resumeButton'));
      assert.equal(await inWindow(backend, focusIn('#visualOverlay')), true, `the focus after a press on the disabled Play button ${at}`);

      // The reader's two ends, both its own controls: round from the last onto the first and back.
      const ends = await inWindow(backend, `(() => {
        const stops = tabStops(document.body);
        window.testEnds = [stops[0], stops[stops.length - 1]];
        return window.testEnds.map((node) => Boolean(node.closest('#visualOverlay')));
      })()`);
      assert.deepEqual(ends, [true, true], `the page's first and last controls in the reader ${at}`);
      await inWindow(backend, '(window.testEnds[1].focus(), true)');
      await press('Tab');
      assert.equal(await inWindow(backend, 'window.testEnds.indexOf(document.activeElement)'), 0, `Tab from the reader's last control ${at}`);
      await press('shift+Tab');
      assert.equal(await inWindow(backend, 'window.testEnds.indexOf(document.activeElement)'), 1, `Shift+Tab from its first ${at}`);
    }
  });
});
