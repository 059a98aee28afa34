// What one book's study says never shows as another book's, in the real program's own window under
// Xvfb (WebKitGTK), at the smallest size it allows, its first size and a large one: the exercise
// offer of a book heard behind another book's open page is not drawn over that page, whose resume,
// pressed by the X server's pointer, resumes that page's own book. Books come in through the real
// import; the chat service is the stand-in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { waitForDebugLine } from './support/app.mjs';
import { noDisplayReason, startBackend } from './support/harness.mjs';
import { writePdf } from './support/pdf.mjs';
import { clickElement, inWindow, keepShot, resizeWindow, windowShows, windowStarted } from './support/window.mjs';

const noDisplay = await noDisplayReason();
const sizes = [[820, 620], [1080, 760], [1400, 900]];

const landformPages = Array.from({ length: 8 }, (_, i) => [
  ...(i === 0 ? ['Chapter 1: Rivers'] : i === 4 ? ['Chapter 2: Ice and Stone'] : []),
  `Page ${i + 1} tells how water and ice carve valley number ${i + 1}.`,
]);
// Chapter 1 ends on a page of printed exercises alone.
const cellPages = [
  ['Chapter 1: Cells', 'Cells are the basic units of life.'], ['Every living thing is made of one or more cells.'],
  ['Exercises', '1. Name the parts of a cell.', '2. Say why cells divide.'],
  ['Chapter 2: Roots', 'Roots anchor a plant in the soil.'], ['Root hairs widen the surface that takes in water.'],
];

const imported = (backend, name, pages) => inWindow(backend, `invoke('import_document', { path: ${JSON.stringify(writePdf(path.join(backend.home, `${name}.pdf`), pages))} })`);

// The whole of book `id` started in `style` with the pointer, until it is the book studied.
async function studyWholeBook(backend, id, style) {
  await inWindow(backend, `(async () => { await loadRecent(); await showSectionChooser(${id}); return true; })()`);
  await windowShows(backend, "!document.getElementById('sectionOverlay').classList.contains('hidden')", true);
  await clickElement(backend, '#wholeBookButton');
  await windowShows(backend, "!document.getElementById('modeOverlay').classList.contains('hidden')", true);
  await clickElement(backend, `#modalChoices .mode-choice[data-mode="${style}"]`);
  await windowShows(backend, 'Boolean(modeDraft && modeDraft.languageInfo)', true);
  await clickElement(backend, '#modeApplyContinue');
  await windowShows(backend, `activeStudyBook === ${id}`, true);
}

test('in the window: a book\'s exercise offer made behind another book\'s page is not drawn over it, and that page\'s resume resumes its own book', { skip: noDisplay }, async () => {
  const backend = await startBackend({ blankWindow: false });
  let release = () => {};
  try {
    const cellsWritten = new Promise((resolve) => { release = resolve; });
    backend.chat.respond((request) => {
      const prompt = JSON.stringify(request);
      if (/key_points/.test(prompt)) return { text: JSON.stringify({ overview: 'A short book.', key_points: ['Valleys and cells'] }) };
      if (/basic units of life/.test(prompt)) return { text: 'Cells are small. Cells divide.', until: cellsWritten };
      return { text: 'Glaciers carve valleys. Valleys widen slowly.' };
    });
    await waitForDebugLine(backend, 'app.js loaded');
    await windowStarted(backend);
    await resizeWindow(backend, 1080, 760);
    await inWindow(backend, `(() => {
      window.seen = [];
      onRuntimeEvent('navigation', (event, next) => { window.seen.push(event); next(); });
      return true;
    })()`);
    const landforms = await imported(backend, 'World Landforms', landformPages);
    const cells = await imported(backend, 'Cell Biology', cellPages);

    await studyWholeBook(backend, landforms, 'revision');
    await windowShows(backend, `window.seen.some((e) => e.PageSentenceStarted?.book === ${landforms})`, true);
    await clickElement(backend, '#closeVisual');
    await studyWholeBook(backend, cells, 'brief');
    await clickElement(backend, '#closeVisual');
    await windowShows(backend, '!readerVisible()', true);
    await inWindow(backend, `invoke('set_position', { bookId: ${landforms}, page: 4, sentenceIndex: 0, announce: null })`);
    await clickElement(backend, `#shelves .spine[data-book-id="${landforms}"]`);
    await windowShows(backend, `stageOpen() && bs.phase === 'open' && currentBookInfo?.id === ${landforms}
      ? document.getElementById('resumeLabel').textContent : null`, 'Resume where you left off');

    // The cell book's first chapter is heard behind the open page and ends on its offer.
    release();
    await windowShows(backend, "window.seen.some((e) => e.ExerciseOffer) && currentState === 'Paused(Narration)'", true);
    const over = `JSON.stringify([currentBookInfo?.id, document.getElementById('chapterExerciseOffer')?.querySelector('h2')?.textContent ?? null,
      document.getElementById('toast').classList.contains('show') ? document.getElementById('toast').textContent : null])`;
    for (const [width, height] of sizes) {
      await resizeWindow(backend, width, height);
      // Reports of the state that follow find the offer still not drawn.
      const seen = await inWindow(backend, 'window.seen.length');
      await windowShows(backend, `window.seen.length > ${seen + 2}`, true);
      const [front, offer, toast] = JSON.parse(await inWindow(backend, over));
      assert.deepEqual([front, offer], [landforms, null], `${width} x ${height}`);
      assert.notEqual(toast, 'Would you like to practise the chapter exercises, or skip them?', `${width} x ${height}`);
      await keepShot(backend, `cross-book-held-offer-${width}x${height}`);
    }

    // The landforms book's resume, pressed by the pointer, resumes the landforms book.
    await resizeWindow(backend, 1080, 760);
    await inWindow(backend, '(() => { window.seen = []; return true; })()');
    await clickElement(backend, '#resumeStudy');
    await windowShows(backend, `window.seen.some((e) => e.PageSentenceStarted?.book === ${landforms})`, true);
    assert.deepEqual(await inWindow(backend, `[activeStudyBook, Boolean(document.getElementById('chapterExerciseOffer')),
      window.seen.some((e) => e.ExerciseChoice)]`), [landforms, false, false]);
    await keepShot(backend, 'cross-book-resumed-1080x760');
  } finally {
    release();
    await backend.stop();
  }
});
