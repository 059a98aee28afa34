// Diagram cards of the PDF itself, against the real back end: the enlarged view with its page zoom,
// the original PDF page viewer with answers that come late or out of order, and the figures of an
// imported PDF page as cards on the tutor's notes page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';

import { waitUntil, waitsForRuntime } from './support/app.mjs';
import { holdCalls } from './support/held.mjs';
import { asIfStudying, callsSince, callCount } from './support/study.mjs';
import { heartScript, openNotesPage as openNotes, showDiagram, showNotesPage } from './support/diagrams.mjs';
import { sharedBackend } from './support/shared-page.mjs';

const backend = sharedBackend();

const openNotesPage = (options) => openNotes(backend, options);
const render = (page) => page.evaluate(() => pfRenderPageNotes());

const testPdf = (name) => {
  const file = path.join(backend.home, name);
  execFileSync(process.env.BRINDLEMOOR_UI_TEST_PDF, [file]);
  return file;
};

// A pdf card of a 400 x 300 picture, made by `card`.
async function showPdfCard(page) {
  const src = `data:image/svg+xml,${encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" width="400" height="300"><rect width="400" height="300" fill="#ccc"/></svg>')}`;
  await page.evaluate((image) => {
    const li = StudyDiagrams.card({
      kind: 'pdf', book: 7, page: 3, spec: { type: 'figure' }, anchor: 'Figure 1: The chambers of the heart',
      figure: { src: image, width: 400, height: 300, caption: 'Figure 1: The chambers of the heart', file: 'p3_1.png' },
    });
    // A list of its own: the notes list is rebuilt by every decoration.
    const own = document.createElement('ol');
    own.id = 'pdfCards';
    document.getElementById('mapPane').prepend(own);
    own.append(li);
  }, src);
}

const zoomState = (page) => page.evaluate(() => {
  const z = document.getElementById('dgZoom');
  const button = (cls) => z.querySelector(cls);
  return {
    open: !z.classList.contains('hidden'),
    title: z.querySelector('.dg-zoom-title').textContent,
    tools: !z.querySelector('.dg-zoom-tools').classList.contains('hidden'),
    percent: button('.dg-zoom-reset').textContent,
    outDisabled: button('.dg-zoom-out').disabled,
    inDisabled: button('.dg-zoom-in').disabled,
    focused: document.activeElement === z,
    note: z.querySelector('.dg-zoom-note')?.textContent ?? null,
  };
});

test('the enlarged view of a PDF figure zooms from 50 % to 400 % about its centre, and closes on Escape', async () => {
  const { page, close } = await openNotesPage();
  try {
    await showPdfCard(page);
    await page.click('#pdfCards > li.dg-pdf .dg-body');
    assert.deepEqual(await zoomState(page), {
      open: true, title: 'Figure 1: The chambers of the heart', tools: true, percent: '100%', outDisabled: false, inDisabled: false, focused: true, note: null,
    });
    await page.click('#dgZoom .dg-zoom-out');
    await page.click('#dgZoom .dg-zoom-out');
    assert.deepEqual(Object.values(await page.evaluate(() => ({
      p: document.querySelector('#dgZoom .dg-zoom-reset').textContent,
      d: document.querySelector('#dgZoom .dg-zoom-out').disabled,
    }))), ['50%', true]);
    await page.click('#dgZoom .dg-zoom-reset');
    let kept = null;
    for (let i = 0; i < 12; i += 1) {
      const centre = await page.evaluate(() => {
        const body = document.querySelector('#dgZoom .dg-zoom-body');
        const inner = document.querySelector('#dgZoom .dg-zoom-inner');
        return [(body.scrollLeft + body.clientWidth / 2 - inner.offsetLeft) / inner.offsetWidth,
          (body.scrollTop + body.clientHeight / 2 - inner.offsetTop) / inner.offsetHeight];
      });
      // Once the page overflows the view both ways, the point at the centre stays where it is.
      if (i === 4) kept = centre;
      if (i > 4) centre.forEach((c, k) => assert.ok(Math.abs(c - kept[k]) < 0.005, `the centre stays: ${centre} against ${kept}`));
      await page.click('#dgZoom .dg-zoom-in');
    }
    const most = await zoomState(page);
    assert.deepEqual([most.percent, most.inDisabled, most.outDisabled], ['400%', true, false]);
    await page.keyboard.press('Escape');
    assert.equal((await zoomState(page)).open, false);

    // A drawn card opens without the zoom buttons; a card still loading does not open.
    await showDiagram(page);
    await page.click('#pageNotes > li.dg-flowchart .dg-body');
    assert.deepEqual(Object.values(await zoomState(page)).slice(0, 3), [true, 'Process', false]);
    await page.mouse.click(5, 5);
    assert.equal((await zoomState(page)).open, false);
    await page.evaluate(() => document.querySelector('#pageNotes > li.dg-flowchart').classList.add('dg-loading'));
    await page.click('#pageNotes > li.dg-flowchart .dg-body');
    assert.equal((await zoomState(page)).open, false);
  } finally {
    await close();
  }
});

test('opening the original page twice quickly shows only the second answer', async () => {
  const { page, close } = await openNotesPage();
  try {
    // The first request is held until the second has been answered and shown, so its answer comes
    // last. The back end refuses both, each with its own text, in the order they reach it.
    await backend.control('fail_reply', { command: 'original_pdf_page', error: 'page 4 refused' });
    await backend.control('fail_reply', { command: 'original_pdf_page', error: 'page 3 refused' });
    const from = await callCount(backend);
    const first = await holdCalls(page, /original_pdf_page/, { first: 1 });
    await page.evaluate(() => { window.firstOpen = StudyDiagrams.openPdfPage(7, 3); });
    await first.arrived(1, 'the first request');
    await page.evaluate(() => { window.secondOpen = StudyDiagrams.openPdfPage(7, 4); });
    const opening = await zoomState(page);
    assert.deepEqual([opening.title, opening.tools], ['PDF page 4', false]);
    await page.evaluate(() => window.secondOpen);
    await first.release();
    await page.evaluate(() => window.firstOpen);
    const calls = (await callsSince(backend, from)).filter((c) => c.name === 'original_pdf_page');
    assert.deepEqual(calls.map((c) => [c.args, c.answered > 0]), [[{ bookId: 7, page: 4 }, true], [{ bookId: 7, page: 3 }, true]]);
    const shown = await zoomState(page);
    assert.deepEqual([shown.title, shown.note], ['PDF page 4', 'Could not open this PDF page: page 4 refused']);

    // A late answer after the view has closed writes nothing.
    await backend.control('fail_reply', { command: 'original_pdf_page', error: 'too late' });
    const late = await holdCalls(page, /original_pdf_page/);
    await page.evaluate(() => { window.lateOpen = StudyDiagrams.openPdfPage(7, 5); });
    await late.arrived(1, 'the request');
    await page.keyboard.press('Escape');
    await late.release();
    await page.evaluate(() => window.lateOpen);
    assert.deepEqual([(await zoomState(page)).open, (await zoomState(page)).note], [false, null]);
  } finally {
    await close();
  }
});

test('the original page of an imported PDF opens in the viewer and zooms', async () => {
  const { page, close } = await openNotesPage();
  try {
    const bookId = await page.evaluate((file) => window.__BRINDLEMOOR__.core.invoke('import_document', { path: file }), testPdf('heart.pdf'));
    await page.evaluate((id) => StudyDiagrams.openPdfPage(id, 2), bookId);
    await page.waitForSelector('#dgZoom .dg-original-page img');
    // It opens larger than the whole page (100 %), at a width its print reads at.
    const shown = await zoomState(page);
    assert.deepEqual([shown.title, shown.tools, parseInt(shown.percent, 10) > 100], ['PDF page 2', true, true]);
    assert.match(await page.getAttribute('#dgZoom .dg-original-page img', 'src'), /^data:image\/png;base64,/);
    await page.click('#dgZoom .dg-zoom-reset');
    assert.equal((await zoomState(page)).percent, '100%');
    // Two steps of 25 reach the 50 % limit, where zooming out stops.
    for (let i = 0; i < 2; i += 1) await page.click('#dgZoom .dg-zoom-out');
    const smallest = await zoomState(page);
    assert.deepEqual([smallest.percent, smallest.outDisabled, smallest.inDisabled], ['50%', true, false]);
  } finally {
    await close();
  }
});

test('the figures of an imported PDF page become "Figure from this page" cards', { skip: waitsForRuntime }, async () => {
  const { page, close } = await openNotesPage();
  try {
    const bookId = await page.evaluate((file) => window.__BRINDLEMOOR__.core.invoke('import_document', { path: file }), testPdf('figures.pdf'));
    const from = await callCount(backend);
    await page.evaluate(asIfStudying, { book: bookId, page: 2, state: 'Narrating', pages: 3 });
    await page.evaluate(showNotesPage, { book: bookId, page: 2, sentences: heartScript });
    await render(page);
    // The cards come with the answer of the page's figures: a wait that ends says which of the two
    // never came.
    await waitUntil(async () => (await callsSince(backend, from)).some((c) => c.name === 'page_figures' && c.args.bookId === bookId
      && c.args.page === 2 && c.answered), 'the answer of the page\'s figures');
    await page.waitForSelector('#pageNotes > li.dg-pdf');
    const card = await page.evaluate(() => {
      const li = document.querySelector('#pageNotes > li.dg-pdf');
      return { tag: li.querySelector('.dg-tag').textContent, img: li.querySelector('img').getAttribute('src').slice(0, 11) };
    });
    assert.deepEqual(card, { tag: 'Figure from this page', img: 'data:image/' });
  } finally {
    await close();
  }
});
