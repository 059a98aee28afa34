// What belongs to each book, in the real program's own window under Xvfb (WebKitGTK, not Chromium),
// at the smallest size it allows, its first size and a large one: the book being studied keeps its
// own outline, estimate and study plan after a second book is imported and its chooser cancelled,
// and the Continue card reads the share its cover's badge reads once a lesson is heard to its end; a
// text book's reader names its pages pages and offers no View PDF, and another book's details show
// that book's own estimate while the text book is studied; another book studied opens without the
// caption strip, the unfinished sticky note and the notes page of the book before, begun from its
// details as a learner begins it.
// Books come in through the real import; scripts reach the window's page through the test build's
// window_eval control and report through the debug log.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pick, waitForDebugLine, waitUntil } from './support/app.mjs';
import { cellPages, chemistryPages, leftMidNote, shareFigures, studiedBookStrip, studiedBookView, studyingAt } from './support/book-state.mjs';
import { noDisplayReason, startBackend } from './support/harness.mjs';
import { writePdf } from './support/pdf.mjs';
import { inWindow, keepShot, resizeWindow, windowShows, windowStarted } from './support/window.mjs';

const noDisplay = await noDisplayReason();


test('in the window: a second import leaves the studied book its outline, and the Continue card reads its cover\'s share', { skip: noDisplay }, async () => {
  const backend = await startBackend({ blankWindow: false });
  try {
    await waitForDebugLine(backend, 'app.js loaded');
    await windowStarted(backend);
    const imported = (name, pages) => inWindow(backend, `invoke('import_document', { path: ${JSON.stringify(writePdf(path.join(backend.home, `${name}.pdf`), pages))} })`);
    // The library's record of the book's study, as the runtime keeps it.
    const recorded = (id, pages, place, at) => inWindow(backend, `(async () => {
      const snapshot = await invoke('cloud_book_snapshot', { bookId: ${id} });
      await invoke('cloud_merge_book', { bookId: ${id}, snapshot: { ...snapshot, narrated_pages: ${JSON.stringify(pages)},
        position: { page: ${place}, sentence_index: 0, updated_at: '${at}' } } });
      return true;
    })()`);
    const cells = await imported('Cell Biology', cellPages);
    await recorded(cells, [], 4, '2026-03-01 09:00:00');
    await inWindow(backend, `(${studyingAt})(${JSON.stringify({ id: cells, at: 4, pages: 6 })})`);
    await windowShows(backend, "Boolean(document.querySelector('#navBookPct .nav-pct-text'))", true);
    const chemistry = await imported('Chemistry Basics', chemistryPages);
    await inWindow(backend, `(async () => {
      await loadRecent();
      await showSectionChooser(${chemistry});
      await cancelSectionChooser();
      await onOutlineReady(${chemistry});
      showEvent({ PageSentenceStarted: { book: ${cells}, page: 4, sentence_index: 1, text: 'Sentence two of page 4.' } });
      return true;
    })()`);
    const want = {
      readerEta: 'Est. 1d · 1h/day',
      libraryEta: 'Est. 1d · 1h/day',
      plan: ['Chapter 1: Cells', 'Chapter 2: Roots'],
      position: 'Current position: 4/6 source pages · position is not mastery',
      where: 'Chapter 2: Roots',
      header: '0% of the book · Chapter 2 0%',
      chip: 'Learn naturally',
    };
    for (const [width, height] of [[820, 620], [1080, 760], [1400, 900]]) {
      await resizeWindow(backend, width, height);
      assert.deepEqual(await inWindow(backend, `(${studiedBookView})()`), want, `${width} x ${height}`);
      await keepShot(backend, `book-state-reader-${width}x${height}`);
    }

    // Chapter 2 heard to its end, as the runtime records and reports it; then the library.
    await recorded(cells, [4, 5, 6], 6, '2026-03-01 09:30:00');
    await inWindow(backend, `(async () => {
      for (const page of [4, 5, 6]) showEvent({ PageDone: { book: ${cells}, page } });
      closeVisual();
      return true;
    })()`);
    let last = null;
    await waitUntil(async () => (last = await inWindow(backend, `(${shareFigures})(${cells})`)).card?.[0] === '50% complete', 'the card')
      .catch((err) => { throw new Error(`${err.message}: ${JSON.stringify(last)}`); });
    for (const [width, height] of [[820, 620], [1080, 760], [1400, 900]]) {
      await resizeWindow(backend, width, height);
      const seen = await inWindow(backend, `(${shareFigures})(${cells})`);
      assert.deepEqual([seen.card, seen.cardCover, seen.spine], [['50% complete', '3 of 6 pages narrated'], '50%', '50%'], `${width} x ${height}`);
      assert.match(await inWindow(backend, "document.querySelector('#continueCard .cc-meta').textContent"), / · page 6 of 6 · /);
      await keepShot(backend, `book-state-library-${width}x${height}`);
    }
  } finally {
    await backend.stop();
  }
});

test('in the window: a one-page "Detailed" lesson\'s left page is labelled with its own page', { skip: noDisplay }, async () => {
  const backend = await startBackend({ blankWindow: false });
  try {
    await waitForDebugLine(backend, 'app.js loaded');
    await windowStarted(backend);
    const leaves = await inWindow(backend, `invoke('import_document', { path: ${JSON.stringify(writePdf(path.join(backend.home, 'Leaf Pages.pdf'), [
      ['Leaves catch the light.'], ['Every leaf is made of many small cells.'], ['Leaves drop in autumn.']]))} })`);
    await inWindow(backend, `(${studyingAt})(${JSON.stringify({ id: leaves, at: 2, pages: 3 })})`);
    // The tutor's sentence in its own words: nothing on the page to match.
    await inWindow(backend, `(async () => {
      setReaderLayout('book', false);
      activeStudyMode = 'detailed';
      await updateVisualStudy(${leaves}, 2, 'Zebras gallop across wide plains.', 1);
      return true;
    })()`);
    const left = `({
      label: document.getElementById('visualPageLabel').textContent,
      pages: [...document.querySelectorAll('#visualSource .source-page-label')].map((node) => node.textContent),
    })`;
    for (const [width, height] of [[820, 620], [1080, 760], [1400, 900]]) {
      await resizeWindow(backend, width, height);
      assert.deepEqual(await inWindow(backend, left), { label: 'PDF page 2', pages: ['PDF PAGE 2'] }, `${width} x ${height}`);
      await keepShot(backend, `book-state-detailed-label-${width}x${height}`);
    }
    // The full-width page, switched to, shows the neighbours the book put away with the label.
    await inWindow(backend, `(async () => {
      setReaderLayout('flat', false);
      await updateVisualStudy(${leaves}, 2, 'Zebras gallop across wide plains.', 2);
      return true;
    })()`);
    assert.deepEqual(await inWindow(backend, left), { label: 'PDF pages 1–3', pages: ['PDF PAGE 1', 'PDF PAGE 2', 'PDF PAGE 3'] });
    await keepShot(backend, 'book-state-detailed-label-flat-1400x900');
  } finally {
    await backend.stop();
  }
});

test('in the window: a text book\'s reader names its pages pages without View PDF, and another book\'s details show its own estimate', { skip: noDisplay }, async () => {
  const backend = await startBackend({ blankWindow: false });
  try {
    await waitForDebugLine(backend, 'app.js loaded');
    await windowStarted(backend);
    const file = path.join(backend.home, 'Garden Notes.txt');
    fs.writeFileSync(file, 'Seeds need water to sprout. Roots grow down and shoots grow up toward the light.\n');
    const garden = await inWindow(backend, `invoke('import_document', { path: ${JSON.stringify(file)} })`);
    const chemistry = await inWindow(backend, `invoke('import_document', { path: ${JSON.stringify(writePdf(path.join(backend.home, 'Chemistry Basics.pdf'), chemistryPages))} })`);
    // Chemistry has no plan: its pill asks for one.
    await inWindow(backend, `saveBookPlan(${chemistry}, { ...loadBookPlan(${chemistry}), configured: false, hoursPerDay: '' }).then(() => true)`);
    await inWindow(backend, `(${studyingAt})(${JSON.stringify({ id: garden, at: 1, pages: 1 })})`);
    await windowShows(backend, "Boolean(document.querySelector('#visualSource .source-page-label'))", true);
    const reader = `({
      label: document.getElementById('visualPageLabel').textContent.replace(/s? \\d.*$/, ''),
      source: document.querySelector('#visualSource .source-page-label')?.textContent ?? null,
      viewPdf: !document.getElementById('viewOriginalPdf').classList.contains('hidden'),
    })`;
    for (const [width, height] of [[820, 620], [1080, 760], [1400, 900]]) {
      await resizeWindow(backend, width, height);
      assert.deepEqual(await inWindow(backend, reader), { label: 'Page', source: 'PAGE 1', viewPdf: false }, `${width} x ${height}`);
      await keepShot(backend, `book-state-text-reader-${width}x${height}`);
    }

    // Chemistry's details opened from the library while the text book is being studied.
    await inWindow(backend, `(async () => {
      closeVisual();
      await loadRecent();
      await openBookDetail(findBook(${chemistry}));
      return true;
    })()`);
    const pills = `({ reader: document.getElementById('readerEtaText').textContent, detail: document.getElementById('detailEtaText').textContent })`;
    for (const [width, height] of [[820, 620], [1080, 760], [1400, 900]]) {
      await resizeWindow(backend, width, height);
      const seen = await inWindow(backend, pills);
      assert.match(seen.reader, /^Est\. [\d–]+d · 1h\/day$/, `${width} x ${height}`);
      assert.equal(seen.detail, 'Set ETA', `${width} x ${height}`);
      await keepShot(backend, `book-state-detail-${width}x${height}`);
    }
  } finally {
    await backend.stop();
  }
});

test('in the window: another book studied opens without the caption, the unfinished sticky note or the notes page of the book before', { skip: noDisplay }, async () => {
  const backend = await startBackend({ blankWindow: false });
  try {
    await waitForDebugLine(backend, 'app.js loaded');
    await windowStarted(backend);
    const imported = (name, pages) => inWindow(backend, `invoke('import_document', { path: ${JSON.stringify(writePdf(path.join(backend.home, `${name}.pdf`), pages))} })`);
    const cells = await imported('Cell Biology', cellPages);
    const chemistry = await imported('Chemistry Basics', chemistryPages);
    await resizeWindow(backend, 1080, 760);
    await inWindow(backend, `(async () => {
      setReaderLayout('book', false);
      await (${studyingAt})(${JSON.stringify({ id: cells, at: 2, pages: 6 })});
      return (${leftMidNote})(${cells});
    })()`);
    const before = await inWindow(backend, `(${studiedBookStrip})()`);
    assert.equal(before.learnerWords, 'what is osmosis');
    assert.deepEqual(before.stickies, ['Cells come from cells.']);
    assert.equal(before.draft?.[0], 'atoms note from the cell book');
    await keepShot(backend, 'book-state-strip-before-1080x760');

    // Back in the library, Chemistry's details opened and "Start from the beginning" pressed: the
    // runtime analyses the book and asks for its style, and the style sheet is put off.
    await inWindow(backend, `(async () => {
      closeVisual();
      await loadRecent();
      await openBookDetail(findBook(${chemistry}));
      document.getElementById('resumeStudy').click();
      return true;
    })()`);
    await windowShows(backend, `!document.getElementById('modeOverlay').classList.contains('hidden') && activeStudyBook === ${chemistry}`, true);
    await inWindow(backend, "(document.getElementById('closeMode').click(), true)");
    await windowShows(backend, "document.getElementById('modeOverlay').classList.contains('hidden')", true);
    // The reader shows Chemistry at its first page, which the caption names, without a line yet.
    await windowShows(backend, "[...document.querySelectorAll('#visualSource .source-page-label')].map((label) => label.textContent).join()", 'PDF PAGE 1');
    for (const [width, height] of [[820, 620], [1080, 760], [1400, 900]]) {
      await resizeWindow(backend, width, height);
      const seen = await inWindow(backend, `(${studiedBookStrip})()`);
      // The caption names Chemistry's first page, or no page while the turn to it is followed: never the
      // page of the book before (02).
      assert.ok(['01', '—'].includes(seen.caption[0]), `${seen.caption[0]} at ${width} x ${height}`);
      assert.deepEqual(pick(seen, ['learnerWords', 'answer', 'stickies', 'draft']), {
        learnerWords: '', answer: null, stickies: [], draft: null,
      }, `${width} x ${height}`);
      assert.equal(seen.caption[1], 'Your narration will appear here.', `${width} x ${height}`);
      assert.doesNotMatch(`${seen.notesScope} ${seen.tutorNotes}`, /Cells|living thing/, `${width} x ${height}`);
      await keepShot(backend, `book-state-strip-after-${width}x${height}`);
    }
  } finally {
    await backend.stop();
  }
});
