// What the page shows of how its boxes fit: words broken across lines, texts drawn over each other,
// rows that need more room than they have. Each function runs in the page (the browser's or, through
// `callIn`, the program's window) and answers plain records a test compares whole.

// Each cover under `root`: its title, the words its title breaks across two lines, and which of its badge, category,
// title and page count are drawn over another.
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
    return { title: title.textContent, broken: brokenIn(title), overlaps };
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
// while the box lets it scroll or clips it. Answers selectors-like names with the two widths.
export function sidewaysBoxes(root) {
  const top = document.querySelector(root);
  return [top, ...top.querySelectorAll('*')].filter((node) => {
    if (!(node instanceof HTMLElement) || !node.getClientRects().length) return false;
    const { overflowX } = getComputedStyle(node);
    return overflowX !== 'visible' && node.scrollWidth > node.clientWidth + 1;
  }).map((node) => `${node.id ? `#${node.id}` : node.className || node.tagName}: ${node.scrollWidth} in ${node.clientWidth}`);
}
