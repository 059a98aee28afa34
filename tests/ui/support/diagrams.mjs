// Helpers for the diagram tests: drawings probed in the page, the notes page the cards attach to,
// and a stand-in for the two web figure services.
import http from 'node:http';

import { openApp } from './app.mjs';
import { asIfStudying, callCount } from './study.mjs';

// Draws each case in the page and answers what the drawing holds: the class of its first SVG,
// whether it is empty, its text, and how many elements each selector finds. Runs in the page.
export function probeDrawings(cases) {
  const host = document.createElement('div');
  host.style.cssText = 'position:absolute;left:-5000px;top:0;width:420px';
  document.body.append(host);
  try {
    return cases.map(({ spec, opts = {}, count = [] }) => {
      const markup = StudyDiagrams.drawSpec(spec, opts);
      host.innerHTML = markup;
      const svg = host.querySelector('svg');
      return {
        empty: markup === '',
        rootClass: svg ? svg.getAttribute('class') : null,
        text: host.textContent,
        counts: Object.fromEntries(count.map((selector) => [selector, host.querySelectorAll(selector).length])),
        markup,
      };
    });
  } finally {
    host.remove();
  }
}

// Shows the tutor's notes page of `page` of `book` as made from its stored script `sentences` (the
// page's reading of `page_script` answers them; no runtime stores scripts here), once it is drawn. Runs in the page, after asIfStudying has made `page` the narrated page.
export async function showNotesPage({ book = 7, page = 3, sentences }) {
  readPageScript = async (b, p, mode) => [{ // eslint-disable-line no-global-assign
    page: p, mode: mode || 'plain', sentences: String(b) === String(book) && Number(p) === Number(page) ? sentences : [],
  }];
  pfClearCache();
  renderNotes();
  // Drawn again and awaited (the page's own draw above is not, and a paused clock must not matter);
  // a draw that a newer one overtook draws nothing, so it is asked for until one has drawn.
  for (let i = 0; i < 20 && !document.querySelector('#pageNotes > li.pn'); i += 1) await pfRenderPageNotes();
  if (!document.querySelector('#pageNotes > li.pn')) throw new Error('the tutor’s notes page shows no notes');
}

// Page 3's script in the card tests: six sentences make three notes of two ("note 0" to "note 2").
export const heartScript = [
  'The heart pumps blood through the body.', 'It beats about seventy times a minute.',
  'Valves keep the blood flowing one way.', 'The mitral valve closes as the ventricle squeezes.',
  'The aortic valve opens.', 'Blood carries oxygen to every cell.',
];

// Stops the page's clock: its timers then fire only when the test runs it on.
const pauseClock = async (page) => page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));

// The front end on `backend` as if book 7 were studied at page 3, its notes page showing that page.
// `from` is the command log's length before the notes page first drew (and loaded the page's cards);
// `paused` stops the page's clock before that.
export async function openNotesPage(backend, { state = 'Narrating', sentences = heartScript, paused = false } = {}) {
  const app = await openApp(backend);
  await app.page.evaluate(asIfStudying, { book: 7, page: 3, state, pages: 9 });
  if (paused) await pauseClock(app.page);
  const from = await callCount(backend);
  await app.page.evaluate(showNotesPage, { book: 7, page: 3, sentences });
  return { ...app, from };
}

// A runtime's Diagram event of an answer on page 3 of book 7; `fields` replace its own.
export const diagramEvent = (fields) => ({
  Diagram: {
    book: 7, page: 3, id: 41, question: 'What do valves do?', answer: 'They keep blood flowing one way.',
    anchor: 'Valves keep the blood flowing one way.', spec: { type: 'flowchart', steps: ['Atrium fills', 'Valve opens', 'Ventricle squeezes'] },
    ...fields,
  },
});

// The page handed such an event, as the runtime's poll hands it on.
export const showDiagram = (page, fields) => page.evaluate((event) => showEvent(event), diagramEvent(fields));

// What the notes list holds, in order: notes as "note N", cards as "card KIND TITLE".
export function notesListOrder() {
  return Array.from(document.querySelectorAll('#pageNotes > li.pn, #pageNotes > li.pn-dg')).map((li) =>
    li.classList.contains('pn-dg') ? `card ${li.querySelector('.dg-title').textContent}` : `note ${li.dataset.i}`);
}

// A 1 x 1 PNG.
export const tinyPng = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

// A stand-in for Wikimedia Commons and Openverse on one loopback port. `found` maps a word of the
// search to the image page the search answers; anything else finds nothing.
export async function startFigureServices(found = {}) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://stand-in');
    requests.push(url.pathname + url.search);
    if (url.pathname === '/w/api.php') {
      const search = (url.searchParams.get('gsrsearch') || '').toLowerCase();
      const hit = Object.keys(found).find((word) => search.includes(word));
      const pages = hit ? {
        101: {
          title: `File:${hit} diagram.png`,
          index: 1,
          imageinfo: [{
            thumburl: `http://127.0.0.1:${server.address().port}/img/${encodeURIComponent(hit)}.png`,
            thumbwidth: 1,
            thumbheight: 1,
            mime: 'image/png',
            descriptionurl: found[hit].link,
            extmetadata: { LicenseShortName: { value: 'CC0' }, Artist: { value: found[hit].credit } },
          }],
        },
      } : {};
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ query: { pages } }));
      return;
    }
    if (url.pathname.startsWith('/v1/images')) {
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ results: [] }));
      return;
    }
    if (url.pathname.startsWith('/img/')) {
      res.setHeader('Content-Type', 'image/png');
      res.end(tinyPng);
      return;
    }
    res.statusCode = 404;
    res.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    env: { BRINDLEMOOR_TEST_FIGURE_COMMONS: base, BRINDLEMOOR_TEST_FIGURE_OPENVERSE: base },
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
