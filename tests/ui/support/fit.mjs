// What the page shows of how its boxes fit: words broken across lines, texts drawn over each other,
// rows that need more room than they have. Each function runs in the page (the browser's or, through
// `callIn`, the program's window) and answers plain records a test compares whole.

import { bookRow } from './library.mjs';

// The smallest window, the first one and a large one.
export const fitSizes = [[820, 620], [1080, 760], [1400, 900]];

// Titles with long words.
export const shelfTitles = ['Principles of economics and trade', 'Water and osmosis', 'Biology', 'Cells are the units of life'];
// Sixteen books, one more than a shelf shows; the first is the one last studied.
export const shelfRows = Array.from({ length: 16 }, (_, i) => bookRow(i + 1, {
  title: shelfTitles[i % shelfTitles.length], category: 'Biology', page_count: 8 + 3 * i,
  last_studied_at: i === 0 ? '2026-02-28 08:00:00' : null,
}));

// The library drawn from `rows` with books 1 and 2 narrated to their last page. Runs in the page.
export function libraryWithDoneBooks(rows) {
  window.__animSlow = 0.05;
  for (const row of rows.slice(0, 2)) StudyNav.NAV.narrated.set(row.id, new Set(Array.from({ length: row.page_count }, (_, i) => i + 1)));
  showWorkspace();
  showLibraryTab(false);
  showLibraryRows(rows);
}

// Each cover under `root`: its title, whether it is drawn, the words its title breaks across two
// lines, and which of its badge, category, title and page count are drawn over another.
export function coverReport(root) {
  const brokenIn = (node) => {
    const broken = [];
    for (const text of [...node.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE)) {
      for (const word of text.data.matchAll(/\S+/g)) {
        const tops = new Set();
        for (let i = word.index; i < word.index + word[0].length; i += 1) {
          const range = document.createRange();
          range.setStart(text, i);
          range.setEnd(text, i + 1);
          const box = range.getClientRects()[0];
          if (box) tops.add(Math.round(box.top));
        }
        if (tops.size > 1) broken.push(word[0]);
      }
    }
    return broken;
  };
  const over = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;
  return [...document.querySelectorAll(`${root} .cover-face`)].map((cover) => {
    const parts = [['badge', '.nav-pct.on-cover:not(.hidden)'], ['category', '.cv-cat'], ['title', '.cv-title'], ['pages', '.cv-foot']]
      .map(([name, selector]) => [name, cover.querySelector(selector)]).filter(([, node]) => node)
      .map(([name, node]) => [name, node.getBoundingClientRect()]);
    const overlaps = [];
    parts.forEach(([a, boxA], i) => parts.slice(i + 1).forEach(([b, boxB]) => { if (over(boxA, boxB)) overlaps.push(`${a} over ${b}`); }));
    const title = cover.querySelector('.cv-title');
    // A title squeezed by the texts around it hides lines below its own five-line cap.
    if (title.scrollHeight > title.clientHeight + 1 && title.clientHeight < parseFloat(getComputedStyle(title).maxHeight) - 1) {
      overlaps.push(`title squeezed to ${title.clientHeight} of ${title.scrollHeight} px`);
    }
    return { title: title.textContent, shown: title.getClientRects().length > 0, broken: brokenIn(title), overlaps };
  });
}

// The first shelf's row: its width, the width its contents need, and whether the import slot and the
// right bookend lie whole inside it.
export function shelfRowReport() {
  const row = document.querySelector('#shelves .su-row');
  const box = row.getBoundingClientRect();
  const inside = (node) => {
    const r = node.getBoundingClientRect();
    return r.left >= box.left - 0.5 && r.right <= box.right + 0.5;
  };
  return {
    width: row.clientWidth, needed: row.scrollWidth,
    importInside: inside(row.querySelector('.su-import')), bookendInside: inside(row.querySelector('.bookend.right')),
  };
}

// The boxes under `root` (and `root` itself) that scroll sideways: content wider than the box
// while the box lets it scroll or clips it. Answers each box's id or class with the two widths.
export function sidewaysBoxes(root) {
  const top = document.querySelector(root);
  return [top, ...top.querySelectorAll('*')].filter((node) => {
    // A one-pixel box is a label kept for screen readers only; a hidden-from-readers one, a drawing.
    if (!(node instanceof HTMLElement) || !node.getClientRects().length || node.clientWidth <= 1 || node.closest('[aria-hidden="true"]')) return false;
    // A line cut with an ellipsis says so itself; it does not scroll.
    const { overflowX, textOverflow } = getComputedStyle(node);
    return overflowX !== 'visible' && textOverflow !== 'ellipsis' && node.scrollWidth > node.clientWidth + 1;
  }).map((node) => `${node.id ? `#${node.id}` : node.className || node.tagName}: ${node.scrollWidth} in ${node.clientWidth}`);
}

// A diagram card on the notes page: its title's width, whether its tools and its drawing's labels stay
// whole, the labels drawn too small to read, and the drawing's scale on the screen in the card and in
// the enlarged view. Runs in the page.
export async function diagramCardReport(kind) {
  const li = document.querySelector(`#pageNotes > li.dg-${kind}`);
  const svg = li.querySelector('.dg-body svg');
  const scaleOf = (node) => {
    const [, , w, h] = node.getAttribute('viewBox').split(/\s+/).map(Number);
    const box = node.getBoundingClientRect();
    return Math.min(box.width / w, box.height / h);
  };
  const [vx, vy, vw, vh] = svg.getAttribute('viewBox').split(/\s+/).map(Number);
  const labelsOut = [...svg.querySelectorAll('.dg-call text')].filter((t) => {
    const b = t.getBBox();
    return b.x < vx - 0.5 || b.y < vy - 0.5 || b.x + b.width > vx + vw + 0.5 || b.y + b.height > vy + vh + 0.5;
  }).map((t) => t.textContent);
  const toolsWrapped = [...li.querySelectorAll('.dg-tool')].filter((b) => b.scrollHeight > b.clientHeight + 1 || b.getClientRects().length > 1)
    .map((b) => b.textContent);
  const head = li.querySelector('.dg-head').getBoundingClientRect();
  const outside = [...li.querySelectorAll('.dg-head > *, .dg-tool')].filter((n) => {
    const r = n.getBoundingClientRect();
    return r.left < head.left - 0.5 || r.right > head.right + 0.5;
  }).map((n) => n.className);
  // Its labels read at 11 px or more on the screen.
  const m = svg.getScreenCTM();
  const labelsSmall = [...svg.querySelectorAll('.dg-call text')].map((t) => ({ t, px: m.a * Number(t.getAttribute('font-size')) }))
    .filter(({ px }) => px < 10.9).map(({ t, px }) => `${t.textContent} ${px.toFixed(1)} px`);
  const card = scaleOf(svg);
  li.querySelector('.dg-body').click();
  await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  const zoomed = scaleOf(document.querySelector('.dg-zoom .dg-zoom-inner svg'));
  document.querySelector('.dg-zoom .dg-zoom-close').click();
  return { titleWidth: li.querySelector('.dg-title').getBoundingClientRect().width >= 60, labelsOut, labelsSmall, toolsWrapped, outside, enlarged: zoomed >= 1.4 * card };
}
