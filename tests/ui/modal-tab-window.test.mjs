// In the real program's own window under Xvfb (WebKitGTK, its real keyboard), with a book narrating
// behind: Tab and Shift+Tab go round each modal's own controls in order, one press more than it has,
// every press landing on the next one: none is skipped, none holds the focus, none lies outside.
import { test } from 'node:test';
import { noDisplayReason } from './support/harness.mjs';
import { asIfStudying } from './support/study.mjs';
import { inWindow, resizeWindow, restingCentre, windowShows, xdotool } from './support/window.mjs';
import { modalEntry, shownScript, withBookInWindow } from './support/modals.mjs';

const noDisplay = await noDisplayReason();

const drawn = (selector) => `await new Promise((done) => {
  const check = () => (${shownScript(selector)} ? done() : setTimeout(check, 20));
  check();
})`;

// Each modal's selector and the script that opens it, run in the page.
const interview = {
  name: 'interview studio',
  selector: '.interview-overlay',
  // Its "Or practice from a library study book" fold is closed.
  open: `(async () => {
    await openInterview(findBook(activeStudyBook));
    ${drawn('.interview-overlay')};
    return true;
  })()`,
};
const rows = [
  interview,
  { name: 'study plan', ...modalEntry('study plan') },
  {
    name: 'exercise offer',
    selector: '#chapterExerciseOffer',
    open: `(async () => {
      showChapterExerciseOffer({ book: activeStudyBook, page: 2, next_page: 3 });
      ${drawn('#chapterExerciseOffer')};
      return true;
    })()`,
  },
  {
    name: 'naming dialog',
    selector: '#titleOverlay',
    open: `(async () => {
      window.testNamed = askBookTitle(activeStudyBook, '/books/cells.pdf');
      ${drawn('#titleOverlay')};
      return true;
    })()`,
  },
  {
    name: 'delete local data',
    selector: '#deleteProfileOverlay',
    open: `(async () => {
      document.getElementById('profileDelete').click();
      ${drawn('#deleteProfileOverlay')};
      return true;
    })()`,
  },
];

test('in the window: Tab and Shift+Tab go round each modal\'s controls in order, the interview studio with its fold closed at every size', { skip: noDisplay }, async () => {
  await withBookInWindow(async (backend, book) => {
    const press = (key) => xdotool(backend, 'key', '--clearmodifiers', key);
    const sizes = [[1080, 760], [820, 620], [1400, 900]];
    for (const [i, [width, height]] of sizes.entries()) {
      await resizeWindow(backend, width, height);
      // Every modal at the first size; the interview studio at the others.
      for (const row of i === 0 ? rows : [interview]) {
        const at = `${row.name} at ${width} x ${height}`;
        await inWindow(backend, `(async () => {
          (${asIfStudying})(${JSON.stringify({ book, pages: 6, state: 'Narrating', title: 'Cell Biology' })});
          await loadRecent();
          document.getElementById('readerEtaPill').classList.remove('hidden');
          document.getElementById('readerEtaPill').focus();
          return true;
        })()`);
        await inWindow(backend, row.open);
        await restingCentre(backend, row.selector);
        const modal = `document.querySelector(${JSON.stringify(row.selector)})`;
        const count = await inWindow(backend, `tabStops(${modal}).length`);
        for (const [key, step] of [['Tab', 1], ['shift+Tab', -1]]) {
          for (let n = 0; n <= count; n += 1) {
            // The control this press must reach: the next (or the one before) among the modal's
            // own, round from the last to the first.
            const from = await inWindow(backend, `(() => {
              const stops = tabStops(${modal});
              const at = stops.indexOf(document.activeElement);
              window.testNext = at === -1 ? stops[${step} === 1 ? 0 : stops.length - 1] : stops[(at + ${step} + stops.length) % stops.length];
              return document.activeElement?.className || document.activeElement?.tagName;
            })()`);
            await press(key);
            await windowShows(backend, 'document.activeElement === window.testNext', true, {
              what: `${key} ${n + 1} in the ${at} reaching the control after ${from}`,
            });
          }
        }
        await inWindow(backend, `(() => {
          closeQuestionQuiz();
          if (interviewSession) closeInterview();
          document.querySelector('.interview-overlay')?.remove();
          document.getElementById('chapterExerciseOffer')?.remove();
          if (isShown(document.getElementById('modeOverlay'))) closeMode();
          closePlanDialog();
          closeDeleteProfile();
          // The naming dialog put away unanswered, the book keeping its name.
          titleAsk = null;
          hideEl(document.getElementById('titleOverlay'));
          return true;
        })()`);
      }
    }
  });
});
