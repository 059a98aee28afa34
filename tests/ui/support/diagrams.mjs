// Helpers for the diagram tests: drawings probed in the page, the notes page the cards attach to,
// and a stand-in for the two web figure services.
import http from 'node:http';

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

// The tutor's notes page as the notes page will show it: the list `pageNotes` in the notes pane
// with its `data-ck`, one `li.pn` row per script card (its index in `data-i`, the card on the
// row), the notes cache and the shown page. The matcher stand-in finds the first card whose text
// holds the anchor's first six words. Runs in the page, after asIfStudying.
export function showNotesPage({ book = 7, page = 3, mode = 'plain', notes }) {
  document.getElementById('pageNotes')?.remove();
  const list = document.createElement('ol');
  list.id = 'pageNotes';
  list.className = 'page-notes';
  list.dataset.ck = `${book}:${mode}:${page}`;
  const cards = notes.map((sents) => ({ kind: 's', script: true, sents, text: sents.join(' '), src: sents[0] }));
  cards.forEach((card, i) => {
    const row = document.createElement('li');
    row.className = 'pn';
    row.dataset.i = String(i);
    row.textContent = card.text;
    row.card = card;
    list.append(row);
  });
  const pane = document.getElementById('mapPane');
  pane.insertBefore(list, document.getElementById('notesList'));
  window.pfNote = { spoken: null, cache: new Map([[`${book}:${mode}:${page}`, { src: 'script', items: cards, at: Date.now() }]]) };
  window.pfNotesPage = () => page;
  const norm = (t) => String(t).toLowerCase().replace(/[^\p{L}\p{N}\s]/gu, ' ').replace(/\s+/g, ' ').trim();
  window.pfSpokenIn = (items, text) => {
    const words = norm(text).split(' ').slice(0, 6).join(' ');
    return { idx: items.findIndex((c) => norm(c.text).includes(words)), sent: -1, matches: new Set() };
  };
}

// What the notes list holds, in order: notes as "note N", cards as "card KIND TITLE".
export function notesListOrder() {
  return Array.from(document.querySelectorAll('#pageNotes > li')).map((li) =>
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
