// Where a study comes to rest, in the real program's own window under Xvfb (WebKitGTK, not
// Chromium), at the window's first size and at the smallest it allows: the style sheet the reader's
// mode chip opens while a style narrates, its playing card laid out as the others; the notes panel
// leaving its preparing state once a preparation failed; and the status line at rest. Scripts reach
// the window's page through the test build's window_eval control and report through the debug log.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startBackend, noDisplayReason } from './support/harness.mjs';
import { waitForDebugLine } from './support/app.mjs';
import { assertPlayingCardInLine, styleSheetCards } from './support/chapters.mjs';
import { bookRow } from './support/library.mjs';
import { inWindow, resizeWindow, windowStarted } from './support/window.mjs';

const noDisplay = await noDisplayReason();

const cells = bookRow(4, { title: 'Cell Biology', category: 'Biology', page_count: 40, mode: 'brief_page_v3' });

// Lets the page's transitions end, so that boxes are measured where they come to rest.
const settledScript = 'await Promise.all(document.getAnimations().map((x) => x.finished.catch(() => null)))';

// The sheet's cards, each part measured from its card's corner, and whether the sheet's buttons lie
// inside the window.
const sheetScript = `(async () => {
  ${settledScript};
  const inside = (node) => {
    const r = node.getBoundingClientRect();
    return r.width > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
  };
  const cards = (${styleSheetCards})();
  return { size: [innerWidth, innerHeight], cards, apply: inside(document.getElementById('modeApplyContinue')) };
})()`;

test('in the window: the playing style\'s card, the notes panel after a failed preparation and the status line at rest', { skip: noDisplay }, async () => {
  const backend = await startBackend({ blankWindow: false });
  try {
    await waitForDebugLine(backend, 'app.js loaded');
    await windowStarted(backend);

    // The reader on a book narrating in the recommended style; its mode chip opens the sheet.
    await inWindow(backend, `(async () => {
      showWorkspace();
      showLibraryRows([${JSON.stringify(cells)}]);
      currentBook = 4;
      activeStudyBook = 4;
      activeStudyMode = 'brief_page_v3';
      activeBookPageCount = 40;
      visualOpen = true;
      showEl(document.getElementById('visualOverlay'));
      document.getElementById('readerModeChip').click();
      // The language as the back end answers it for a book of its library.
      await new Promise((done) => {
        const check = () => (modeDraft && (modeDraft.languageError || modeDraft.languageInfo) ? done() : setTimeout(check, 20));
        check();
      });
      modeDraft.languageError = null;
      modeDraft.languageInfo = { preference: 'auto', source: 'en', output: 'en' };
      modeDraft.language = 'auto';
      // The book narrates in that style as the sheet is drawn.
      currentState = 'Narrating';
      rebuildModeLists();
      return true;
    })()`);
    for (const [width, height] of [[1080, 760], [820, 620]]) {
      await resizeWindow(backend, width, height);
      const sheet = await inWindow(backend, sheetScript);
      const what = JSON.stringify(sheet);
      assertPlayingCardInLine(sheet.cards, what);
      assert.ok(sheet.apply, what);
    }
    await inWindow(backend, "(document.getElementById('closeMode').click(), true)");

    // A lesson that was being prepared when its preparation failed: the report after the failure
    // finds nothing prepared, and the notes panel shows its page's notes again.
    // The panel follows each event a moment later (a microtask), before the page's next poll.
    const notes = await inWindow(backend, `(async () => {
      const skel = document.getElementById('notesSkel');
      const show = (event) => {
        showEvent(event);
        return new Promise((done) => queueMicrotask(done));
      };
      await show({ State: 'Generating' });
      await show({ Progress: { phase: "Page 1 didn't come through. Trying again…", active: true } });
      const preparing = !skel.classList.contains('hidden');
      await show({ Error: "Couldn't prepare page 1: LLM HTTP 500. Tap Retry to try again." });
      await show({ State: 'Error(PreparationFailed)' });
      await show({ State: 'Error(PreparationFailed)' });
      return { preparing, after: !skel.classList.contains('hidden'), generating: document.body.classList.contains('is-generating') };
    })()`);
    assert.deepEqual(notes, { preparing: true, after: false, generating: false });

    // Narration that ends leaves the status line at "Ready".
    const status = await inWindow(backend, `(() => {
      showEvent({ State: 'Narrating' });
      showEvent({ State: 'Idle' });
      return [document.getElementById('statusText').textContent, document.getElementById('statusDot').classList.contains('ready')];
    })()`);
    assert.deepEqual(status, ['Ready', true]);
  } finally {
    await backend.stop();
  }
});
