// The layout audit of a screen, run in the page: every shown control reachable where it is drawn, no
// box scrolling sideways that is not meant to, no text squeezed into a sliver of a row that has room,
// the two-page book's pages tall enough to read and, where a screen asks, bars kept to one row, a
// text read from its first line, a status not shortened, lines of the page's own text whole and a
// list that scrolls showing only whole lines. A screen is named by the parts it shows (`roots`,
// selectors); only what lies inside them is audited, since what a sheet covers is meant to be covered.
// Each finding names the element; the test adds the screen and the size.

export function layoutAudit({
  roots, sideways = [], narrow = [], pages = false, minPage = 200, pageText = false, opensAt = [], whole = [], modal = false, keepsInView = [],
  readable = [], minLines = 3, oneRow = [], firstLine = [], uncut = [], pageLines = 0, wholeLines = [],
}) {
  // Boxes meant to scroll sideways: the page thumbnails, the contents' row of sections, the row of
  // connected add-ons, a wide formula or program text, a field being typed in.
  const sidewaysAllowed = ['.ps-thumbs', '.ns-row', '.addon-row', '.dg-eq', '.dg-text', 'pre', 'textarea', 'input'];

  // Blocks meant to be narrow: the titles printed on covers and spines, drawn to the book's shape.
  const narrowAllowed = ['.spine', '.cover-face', '.book-cover', '.mini-cover'];
  const found = [];
  const all = (selectors) => selectors.flatMap((s) => [...document.querySelectorAll(s)]);
  const scope = all(roots).filter((node) => node.getClientRects().length > 0);
  if (!scope.length) return { found: [`none of ${roots.join(', ')} is shown`] };
  const rect = (node) => node.getBoundingClientRect();
  const style = (node) => getComputedStyle(node);
  const nameOf = (node) => {
    if (!node || node.nodeType !== 1) return String(node);
    const cls = typeof node.className === 'string' ? node.className.trim().split(/\s+/).filter(Boolean).slice(0, 3) : [];
    const base = node.id ? `#${node.id}` : `${node.tagName.toLowerCase()}${cls.map((c) => `.${c}`).join('')}`;
    const label = (node.getAttribute('aria-label') || node.textContent || node.value || '').replace(/\s+/g, ' ').trim().slice(0, 40);
    return label ? `${base} "${label}"` : base;
  };
  const box = (r) => `[${Math.round(r.left)},${Math.round(r.top)},${Math.round(r.right)},${Math.round(r.bottom)}]`;
  const matchesAny = (node, list) => list.some((s) => node.matches(s) || node.closest(s));
  const unseen = (node) => {
    // A closed fold shows its summary only (the web view still gives its other content boxes).
    const fold = node.closest('details:not([open])');
    if (fold && !node.closest('summary')?.parentElement?.isSameNode(fold)) return true;
    for (let at = node; at && at.nodeType === 1; at = at.parentElement) {
      const cs = style(at);
      if (cs.display === 'none' || cs.visibility === 'hidden' || Number(cs.opacity) === 0 || at.inert || at.getAttribute('aria-hidden') === 'true') return true;
    }
    return false;
  };
  const shown = (node) => node.getClientRects().length > 0 && rect(node).width > 1 && rect(node).height > 1 && !unseen(node);
  const inScope = (node) => scope.some((root) => root.contains(node));
  const scrolls = (cs, axis) => ['auto', 'scroll'].includes(axis === 'x' ? cs.overflowX : cs.overflowY);
  const allowed = [...sidewaysAllowed, ...sideways];
  const clips = (cs) => cs.overflowX !== 'visible' || cs.overflowY !== 'visible';

  // Where a point of `node` is cut: by an ancestor's edge it cannot be scrolled past, by the window,
  // or nowhere ('scrolls' when a box it lies in scrolls it into view).
  const reach = (node, x, y) => {
    const scrolled = { x: false, y: false };
    let fixed = style(node).position === 'fixed';
    for (let at = node.parentElement; at && at !== document.documentElement && !fixed; at = at.parentElement) {
      const cs = style(at);
      if (clips(cs) && at !== document.body) {
        const r = rect(at);
        const right = r.left + at.clientLeft + at.clientWidth;
        const bottom = r.top + at.clientTop + at.clientHeight;
        const outX = x < r.left - 0.5 || x > right + 0.5;
        const outY = y < r.top - 0.5 || y > bottom + 0.5;
        // Only the boxes meant to scroll sideways bring a control into view that way.
        const canX = scrolls(cs, 'x') && at.scrollWidth > at.clientWidth && matchesAny(at, allowed);
        const canY = scrolls(cs, 'y') && at.scrollHeight > at.clientHeight;
        if ((outX && !canX) || (outY && !canY)) return { cut: `cut by ${nameOf(at).split(' ')[0]} ${box(r)}` };
        // A box that scrolls brings what it holds into its own view, even a point just past its edge:
        // from there on the point lies where the box shows it.
        if (canX && (x < r.left || x > right)) {
          scrolled.x = true;
          x = Math.min(Math.max(x, r.left + 1), r.right - 1);
        }
        if (canY && (y < r.top || y > bottom)) {
          scrolled.y = true;
          y = Math.min(Math.max(y, r.top + 1), r.bottom - 1);
        }
      }
      if (cs.position === 'fixed') fixed = true;
    }
    const outX = x < -0.5 || x > innerWidth + 0.5;
    const outY = y < -0.5 || y > innerHeight + 0.5;
    if ((outX && !scrolled.x) || (outY && !scrolled.y)) return { cut: 'outside the window' };
    return { through: scrolled.x || scrolled.y ? 'scrolls' : 'seen' };
  };

  // A block of text the screen shows: hit where its first line shows inside its box.
  const seenText = (block) => {
    const b = rect(block);
    const range = document.createRange();
    range.selectNodeContents(block);
    const line = [...range.getClientRects()].find((r) => r.width > 1 && r.height > 1);
    if (!line) return false;
    const x = Math.min(Math.max((line.left + line.right) / 2, b.left + 1), b.right - 1);
    const y = Math.min(Math.max((line.top + line.bottom) / 2, b.top + 1), b.bottom - 1);
    // Out of the window in a box that scrolls it into view, it is seen there.
    if (x < 0 || y < 0 || x > innerWidth || y > innerHeight) return reach(block, x, y).through === 'scrolls';
    const hit = document.elementFromPoint(x, y);
    return Boolean(hit) && (block.contains(hit) || hit.contains(block));
  };

  // Controls: reachable at their centre, and not cut at their edges where nothing scrolls them.
  const controls = scope.flatMap((root) => [...root.querySelectorAll('button, a[href], input:not([type="hidden"]), select, textarea, summary, [role="button"], [role="tab"]')])
    .filter((node) => shown(node) && style(node).pointerEvents !== 'none');
  for (const control of new Set(controls)) {
    const r = rect(control);
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    const where = reach(control, x, y);
    if (where.cut) {
      found.push(`${nameOf(control)} ${box(r)}: its centre is ${where.cut}`);
      continue;
    }
    if (where.through === 'scrolls') continue;
    const hit = document.elementFromPoint(x, y);
    const label = hit?.closest('label');
    // A bar stuck to the edge of a box that scrolls covers only what the box can scroll out from under it.
    let sticky = hit;
    while (sticky && sticky !== document.body && style(sticky).position !== 'sticky') sticky = sticky.parentElement;
    const underBar = sticky && sticky !== document.body && (() => {
      for (let at = control.parentElement; at; at = at.parentElement) {
        if (at.contains(sticky) && scrolls(style(at), 'y') && at.scrollHeight > at.clientHeight) return true;
      }
      return false;
    })();
    if (hit && !underBar && !control.contains(hit) && !(label && (label.control === control || label.contains(control)))) {
      found.push(`${nameOf(control)} ${box(r)}: its centre is covered by ${nameOf(hit)}`);
      continue;
    }
    // Its edges: a control half off the window, or half under an edge that does not scroll.
    for (const [ex, ey] of [[r.left + 2, y], [r.right - 2, y], [x, r.top + 2], [x, r.bottom - 2]]) {
      const edge = reach(control, ex, ey);
      if (edge.cut) {
        found.push(`${nameOf(control)} ${box(r)}: an edge is ${edge.cut}`);
        break;
      }
    }
  }

  // A control's words inside it: a name wrapped out of its pill runs over what lies next to it.
  for (const control of new Set(controls)) {
    const r = rect(control);
    const walker = document.createTreeWalker(control, NodeFilter.SHOW_TEXT);
    for (let text = walker.nextNode(); text; text = walker.nextNode()) {
      if (!text.textContent.trim()) continue;
      // Text a box inside the control clips or hides is the other checks' business.
      let kept = false;
      for (let at = text.parentElement; at && at !== control; at = at.parentElement) kept ||= clips(style(at)) || unseen(at);
      if (kept) continue;
      const range = document.createRange();
      range.selectNodeContents(text);
      const out = [...range.getClientRects()].find((line) => line.width > 1
        && (line.left < r.left - 2 || line.right > r.right + 2 || line.top < r.top - 2 || line.bottom > r.bottom + 2));
      if (out) {
        found.push(`${nameOf(control)} ${box(r)}: its words run out of it (${box(out)})`);
        break;
      }
    }
  }

  // A bar stuck to the top of a box that scrolls: nothing scrolled shows above it, and in a box that
  // keeps its current item in view (`keepsInView`), that item does not lie under it.
  for (const root of scope) {
    for (const bar of [root, ...root.querySelectorAll('*')]) {
      if (!shown(bar) || style(bar).position !== 'sticky') continue;
      let pane = bar.parentElement;
      while (pane && !(scrolls(style(pane), 'y') && pane.scrollHeight > pane.clientHeight)) pane = pane.parentElement;
      if (!pane || pane.scrollTop < 1) continue;
      const b = rect(bar);
      const top = rect(pane).top + pane.clientTop;
      if (b.top - top > 2) {
        const y = (top + b.top) / 2;
        const hit = [b.left + 4, (b.left + b.right) / 2, b.right - 4].map((x) => document.elementFromPoint(x, y))
          .find((node) => node && node !== pane && pane.contains(node) && !bar.contains(node));
        if (hit) found.push(`${nameOf(hit).slice(0, 60)} shows above the bar stuck to the top of ${nameOf(pane).split(' ')[0]} (${Math.round(b.top - top)} px over its edge)`);
      }
      if (!keepsInView.some((selector) => pane.matches(selector))) continue;
      for (const current of pane.querySelectorAll('li[aria-current="true"]')) {
        if (!shown(current) || bar.contains(current)) continue;
        const c = rect(current);
        if (c.bottom > b.top && c.top < b.bottom - 0.5) found.push(`${nameOf(current).slice(0, 60)} ${box(c)}, the current item, lies under the bar stuck to the top of ${nameOf(pane).split(' ')[0]} ${box(b)}`);
      }
    }
  }

  // Sideways scrolling: the page itself, and every box of the screen that scrolls across.
  if (document.scrollingElement.scrollWidth > innerWidth + 1) found.push(`the page scrolls sideways (${document.scrollingElement.scrollWidth} px in ${innerWidth})`);
  for (const root of scope) {
    for (const node of [root, ...root.querySelectorAll('*')]) {
      if (!shown(node) || matchesAny(node, allowed)) continue;
      const cs = style(node);
      if (scrolls(cs, 'x') && node.scrollWidth > node.clientWidth + 1) {
        const wide = [...node.children].filter(shown).sort((a, b) => rect(b).right - rect(a).right)[0];
        found.push(`${nameOf(node).split(' ')[0]} scrolls sideways (${node.scrollWidth} px in ${node.clientWidth}${wide ? `, ${nameOf(wide).split(' ')[0]} to ${Math.round(rect(wide).right - rect(node).left)}` : ''})`);
      }
    }
  }

  // A badge (a rounded pill of inline text, "You are here") broken across two lines.
  for (const root of scope) {
    for (const node of [root, ...root.querySelectorAll('span, strong, em, small, mark, b')]) {
      if (!shown(node)) continue;
      const cs = style(node);
      if (cs.display !== 'inline' || parseFloat(cs.borderTopLeftRadius) < 8 || /rgba\(0, 0, 0, 0\)|transparent/.test(cs.backgroundColor)) continue;
      const tops = [];
      for (const line of node.getClientRects()) if (line.width > 1 && !tops.some((t) => Math.abs(t - line.top) < 4)) tops.push(line.top);
      if (tops.length > 1) found.push(`${nameOf(node).slice(0, 60)} ${box(rect(node))}: a badge broken across ${tops.length} lines`);
    }
  }

  // Text squeezed: a block of words wrapped in a column narrower than about 12 characters, while the
  // row it stands in is wide enough for twice that.
  const narrowOk = [...narrowAllowed, ...narrow];
  const blocks = new Set();
  for (const root of scope) {
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let text = walker.nextNode(); text; text = walker.nextNode()) {
      if (text.textContent.trim().length < 2) continue;
      let block = text.parentElement;
      while (block && block !== root && style(block).display.startsWith('inline') && !block.matches('button, a, label')) block = block.parentElement;
      if (block) blocks.add(block);
    }
  }
  for (const block of blocks) {
    if (!shown(block) || matchesAny(block, narrowOk) || block.closest('svg, select, option') || !seenText(block)) continue;
    const cs = style(block);
    if (!cs.writingMode.startsWith('horizontal')) continue;
    const chars = block.textContent.replace(/\s+/g, ' ').trim().length;
    if (chars < 16) continue;
    const range = document.createRange();
    range.selectNodeContents(block);
    const tops = [];
    for (const line of range.getClientRects()) {
      if (line.width > 1 && !tops.some((t) => Math.abs(t - line.top) < 4)) tops.push(line.top);
    }
    if (tops.length < 2) continue;
    // Twelve characters of the block's own font ('ch', the width of a digit).
    const probe = document.createElement('span');
    probe.style.cssText = 'position:absolute;visibility:hidden;display:block;width:12ch;height:0;padding:0;border:0';
    block.append(probe);
    const twelve = probe.getBoundingClientRect().width;
    probe.remove();
    const width = rect(block).width;
    if (width >= twelve - 0.5) continue;
    // Its row: the boxes laid out side by side around it, out to the first plain block.
    let room = 0;
    for (let at = block.parentElement; at && at !== document.body; at = at.parentElement) {
      if (!/flex|grid|table/.test(style(at).display)) break;
      room = Math.max(room, rect(at).width);
    }
    if (room >= 2 * twelve) {
      found.push(`${nameOf(block).slice(0, 60)} is squeezed to ${Math.round(width)} px (${Math.round((12 * width) / twelve)} characters wide, ${tops.length} lines) in a row ${Math.round(room)} px wide`);
    }
  }

  // Boxes past the window's edge that nothing scrolls into view: the outermost of them is named.
  const past = [];
  for (const root of scope) {
    for (const node of [root, ...root.querySelectorAll('*')]) {
      if (!shown(node) || past.some((p) => p.contains(node)) || node.closest('svg')) continue;
      const r = rect(node);
      const points = [];
      if (r.right > innerWidth + 1) points.push([r.right - 1, r.top + Math.min(r.height, 4) / 2]);
      if (r.bottom > innerHeight + 1) points.push([r.left + Math.min(r.width, 4) / 2, r.bottom - 1]);
      if (r.left < -1) points.push([r.left + 1, r.top + 1]);
      if (r.top < -1) points.push([r.left + 1, r.top + 1]);
      for (const [x, y] of points) {
        const where = reach(node, x, y);
        if (where.cut === 'outside the window') {
          past.push(node);
          found.push(`${nameOf(node).slice(0, 60)} ${box(r)} runs past the window's edge where nothing scrolls`);
          break;
        }
      }
    }
  }

  // Words cut off: text running past a box that clips it, with no ellipsis to say so.
  for (const block of blocks) {
    if (!shown(block) || block.closest('svg, select, option') || !seenText(block)) continue;
    let clip = null;
    for (let at = block; at && at !== document.body; at = at.parentElement) {
      const cs = style(at);
      if (clips(cs)) {
        clip = at;
        break;
      }
    }
    if (!clip) continue;
    const cs = style(clip);
    // An ellipsis says the text goes on: at a line's end, or after the last of a clamped few lines.
    const clamped = (node) => style(node).textOverflow === 'ellipsis' || !['none', '', '0'].includes(style(node).webkitLineClamp || 'none');
    if (clamped(clip) || clamped(block)) continue;
    if (block.matches('input, textarea') || past.some((p) => p.contains(block))) continue;
    const c = rect(clip);
    // Its words, but those a part of it cuts short with an ellipsis of its own.
    const lines = [];
    const words = document.createTreeWalker(block, NodeFilter.SHOW_TEXT);
    for (let text = words.nextNode(); text; text = words.nextNode()) {
      let ended = false;
      for (let at = text.parentElement; at && at !== block; at = at.parentElement) ended ||= clamped(at) && clips(style(at));
      if (ended) continue;
      const range = document.createRange();
      range.selectNodeContents(text);
      lines.push(...range.getClientRects());
    }
    for (const line of lines) {
      if (line.width < 1) continue;
      const outX = (line.right > c.right + 2 || line.left < c.left - 2) && !(scrolls(cs, 'x') && clip.scrollWidth > clip.clientWidth);
      const outY = (line.bottom > c.bottom + 2 || line.top < c.top - 2) && !(scrolls(cs, 'y') && clip.scrollHeight > clip.clientHeight);
      if (outX || outY) {
        found.push(`${nameOf(block).slice(0, 60)}: its text is cut by the edge of ${nameOf(clip).split(' ')[0]} ${box(c)}`);
        break;
      }
    }
  }

  // Labels of a drawing outside what the drawing shows.
  for (const root of scope) {
    for (const svg of root.querySelectorAll('svg')) {
      if (!shown(svg) || svg.closest('button')) continue;
      let s = rect(svg);
      const [cx, cy] = [s.left + s.width / 2, s.top + s.height / 2];
      const inView = cx >= 0 && cy >= 0 && cx <= innerWidth && cy <= innerHeight;
      if (inView ? !svg.contains(document.elementFromPoint(cx, cy)) : reach(svg, cx, cy).through !== 'scrolls') continue;
      // What the drawing shows: its view box where the page draws it, within its own box.
      const vb = svg.viewBox?.baseVal;
      const m = svg.getScreenCTM();
      if (vb && vb.width > 0 && m) {
        const left = Math.max(s.left, m.a * vb.x + m.e);
        const right = Math.min(s.right, m.a * (vb.x + vb.width) + m.e);
        const top = Math.max(s.top, m.d * vb.y + m.f);
        const bottom = Math.min(s.bottom, m.d * (vb.y + vb.height) + m.f);
        s = { left, right, top, bottom };
      }
      for (const label of svg.querySelectorAll('text')) {
        const r = rect(label);
        if (!label.textContent.trim() || r.width < 1 || unseen(label)) continue;
        if (r.left < s.left - 1 || r.right > s.right + 1 || r.top < s.top - 1 || r.bottom > s.bottom + 1) {
          found.push(`the label "${label.textContent.trim().slice(0, 30)}" ${box(r)} runs outside its drawing ${box(s)}`);
        }
      }
    }
  }

  // A view opened at its top: each of `opensAt` shows its top edge, uncovered.
  for (const selector of opensAt) {
    const node = document.querySelector(selector);
    if (!node || !node.getClientRects().length || unseen(node)) {
      found.push(`${selector} is not shown`);
      continue;
    }
    // An empty view has no area to hit: its top edge must lie in view.
    const r = rect(node);
    const empty = r.height < 2;
    const x = r.left + Math.min(r.width, 40) / 2;
    const y = r.top + Math.min(r.height, 8) / 2;
    const where = reach(node, x, y);
    const hit = where.through === 'seen' && !empty ? document.elementFromPoint(x, y) : null;
    if (empty ? where.through !== 'seen' || y > innerHeight : !hit || !(node.contains(hit) || hit.contains(node))) {
      found.push(`${nameOf(node).slice(0, 60)} ${box(r)} is out of view as the view opens (${where.cut || (where.through === 'scrolls' ? 'scrolled away' : `under ${nameOf(hit)}`)})`);
    }
  }

  // A view brought into view as it opens (an editor with its buttons) shows whole: its top and its
  // bottom lie in the window and in the view of the box that scrolls it, uncovered.
  for (const selector of whole) {
    const node = document.querySelector(selector);
    if (!node || !shown(node)) {
      found.push(`${selector} is not shown`);
      continue;
    }
    const r = rect(node);
    const x = r.left + r.width / 2;
    // Inside its edges by more than a slight tilt widens its box.
    for (const [edge, y] of [['top', r.top + 10], ['bottom', r.bottom - 10]]) {
      const where = reach(node, x, y);
      const hit = where.through === 'seen' ? document.elementFromPoint(x, y) : null;
      if (!hit || !node.contains(hit)) {
        found.push(`${nameOf(node).slice(0, 60)} ${box(r)}: its ${edge} is ${where.cut || (where.through === 'scrolls' ? 'scrolled out of view' : `under ${nameOf(hit)}`)} as it opens`);
      }
    }
  }

  // A page that something shares its column with (the browsing pill) still shows lines of its text
  // whole inside its box: each of `readable` at least `minLines` of them.
  for (const selector of readable) {
    const node = document.querySelector(selector);
    if (!node || !shown(node)) {
      found.push(`${selector} is not shown`);
      continue;
    }
    const r = rect(node);
    const top = r.top + node.clientTop;
    const bottom = top + node.clientHeight;
    const tops = [];
    const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
    for (let text = walker.nextNode(); text; text = walker.nextNode()) {
      const range = document.createRange();
      range.selectNodeContents(text);
      for (const line of range.getClientRects()) {
        if (line.width > 1 && line.height > 1 && line.top >= top - 1 && line.bottom <= bottom + 1 && !tops.some((t) => Math.abs(t - line.top) < 4)) tops.push(line.top);
      }
    }
    if (tops.length < minLines) found.push(`${nameOf(node).split(' ')[0]} ${box(r)} shows ${tops.length} whole lines of its text, fewer than ${minLines}`);
  }

  // A bar of a few parts kept to one row: its shown parts side by side, each one's words on one line.
  const lineTops = (node) => {
    const range = document.createRange();
    range.selectNodeContents(node);
    const tops = [];
    for (const line of range.getClientRects()) if (line.width > 1 && !tops.some((t) => Math.abs(t - line.top) < 4)) tops.push(line.top);
    return tops;
  };
  for (const selector of oneRow) {
    // A bar the screen does not show (the layout hint in a large window) has no rows.
    const bar = document.querySelector(selector);
    if (!bar || !shown(bar)) continue;
    const parts = [...bar.children].filter(shown);
    const rows = [];
    for (const part of parts) if (!rows.some((t) => Math.abs(t - rect(part).top) < 4 || (rect(part).top < t && rect(part).bottom > t))) rows.push(rect(part).top);
    if (rows.length > 1) found.push(`${nameOf(bar).split(' ')[0]} ${box(rect(bar))} lays its ${parts.length} parts out in ${rows.length} rows`);
    for (const part of parts) {
      const lines = lineTops(part).length;
      if (lines > 1) found.push(`${nameOf(part).slice(0, 60)} in ${nameOf(bar).split(' ')[0]} takes ${lines} lines`);
    }
  }

  // A text read from its start: its first line lies whole in the box that shows it.
  for (const selector of firstLine) {
    const node = document.querySelector(selector);
    if (!node || !shown(node)) {
      found.push(`${selector} is not shown`);
      continue;
    }
    // The first line box of its first words (an element's own box is not a line).
    let first = null;
    const words = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
    for (let text = words.nextNode(); text && !first; text = words.nextNode()) {
      const range = document.createRange();
      range.selectNodeContents(text);
      first = [...range.getClientRects()].find((line) => line.width > 1 && line.height > 1) || null;
    }
    const r = rect(node);
    const top = r.top + node.clientTop;
    if (first && (first.top < top - 1 || first.bottom > top + node.clientHeight + 1)) {
      found.push(`the first line of ${nameOf(node).slice(0, 60)} ${box(first)} lies out of its view ${box({ left: r.left, top, right: r.right, bottom: top + node.clientHeight })}`);
    }
  }

  // A box that scrolls its lines (a list kept at its end): each line it shows lies whole in its view.
  for (const selector of wholeLines) {
    const node = document.querySelector(selector);
    if (!node || !shown(node)) {
      found.push(`${selector} is not shown`);
      continue;
    }
    const r = rect(node);
    const view = { left: r.left, top: r.top + node.clientTop, right: r.right, bottom: r.top + node.clientTop + node.clientHeight };
    const words = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
    for (let text = words.nextNode(); text; text = words.nextNode()) {
      if (!text.textContent.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(text);
      const cut = [...range.getClientRects()].find((line) => line.width > 1 && line.bottom > view.top + 0.5 && line.top < view.bottom - 0.5
        && (line.top < view.top - 1 || line.bottom > view.bottom + 1));
      if (cut) {
        found.push(`a line of ${nameOf(node).split(' ')[0]} "${text.textContent.trim().slice(0, 30)}" ${box(cut)} is cut by its view ${box(view)}`);
        break;
      }
    }
  }

  // A text that must read whole where it shows: not shortened by its box.
  for (const selector of uncut) {
    const node = document.querySelector(selector);
    if (node && shown(node) && node.scrollWidth > node.clientWidth + 1) found.push(`${nameOf(node).slice(0, 60)} is shortened to ${node.clientWidth} of its ${node.scrollWidth} px`);
  }

  // The page's own printed text: at least `pageLines` whole lines of it in the page's text box.
  if (pageLines) {
    const text = document.getElementById('visualSource');
    const r = rect(text);
    const top = r.top + text.clientTop;
    const bottom = top + text.clientHeight;
    const tops = [];
    const all = [];
    for (const passage of text.querySelectorAll('.source-passage')) {
      const range = document.createRange();
      range.selectNodeContents(passage);
      for (const line of range.getClientRects()) {
        if (line.width < 1) continue;
        if (!all.some((t) => Math.abs(t - line.top) < 4)) all.push(line.top);
        if (line.top >= top - 1 && line.bottom <= bottom + 1 && !tops.some((t) => Math.abs(t - line.top) < 4)) tops.push(line.top);
      }
    }
    // A page of fewer lines shows them all.
    const want = Math.min(pageLines, all.length);
    if (tops.length < want) found.push(`the page's text shows ${tops.length} whole lines of the page in ${nameOf(text).split(' ')[0]} ${box(r)}, fewer than ${want}`);
  }

  // Under a sheet that holds the window, nothing else takes a click.
  if (modal) {
    for (const control of document.querySelectorAll('button, a[href], input, select, textarea, [role="button"]')) {
      if (inScope(control) || !shown(control) || style(control).pointerEvents === 'none') continue;
      const r = rect(control);
      const x = r.left + r.width / 2;
      const y = r.top + r.height / 2;
      if (x < 0 || y < 0 || x > innerWidth || y > innerHeight) continue;
      const hit = document.elementFromPoint(x, y);
      if (hit && control.contains(hit)) found.push(`${nameOf(control).slice(0, 60)} ${box(r)} takes clicks above the sheet`);
    }
  }

  // The two-page book's pages.
  if (pages) {
    const stage = document.querySelector('.reader.book-mode > .reader-stage');
    const h = stage ? Math.round(rect(stage).height) : 0;
    if (h < minPage) found.push(`the two-page book's pages are ${h} px high`);
    // Nothing of the spread reaches past its pages' edges, where it would widen the book.
    if (stage && stage.scrollWidth > stage.clientWidth + 1) found.push(`the two-page book holds ${stage.scrollWidth} px in its ${stage.clientWidth}`);
  }
  // A spine's title clear of the lines drawn across the spine: its label's edges and its bands.
  for (const root of scope) {
    for (const spine of root.querySelectorAll('.spine')) {
      const title = spine.querySelector(':scope > .sp-title');
      if (!shown(spine) || !title || !shown(title)) continue;
      // A leaning book's lines run aslant: their boxes say nothing of where they cross.
      const m = new DOMMatrix(style(spine).transform === 'none' ? undefined : style(spine).transform);
      if (Math.abs(Math.atan2(m.b, m.a)) > Math.PI / 90) continue;
      // The title's words as they show, cut to its box (a long one ends in an ellipsis).
      const range = document.createRange();
      range.selectNodeContents(title);
      const t = rect(title);
      const text = [...range.getClientRects()].map((r) => ({ left: Math.max(r.left, t.left), right: Math.min(r.right, t.right), top: Math.max(r.top, t.top), bottom: Math.min(r.bottom, t.bottom) }))
        .filter((r) => r.right - r.left > 1 && r.bottom - r.top > 1);
      const s = rect(spine);
      const lines = [];
      const label = spine.querySelector(':scope > .rb-label');
      if (label && shown(label) && parseFloat(style(label).borderTopWidth) > 0) {
        const l = rect(label);
        lines.push(['its label\'s top edge', l.top, l.top + parseFloat(style(label).borderTopWidth)]);
        lines.push(['its label\'s bottom edge', l.bottom - parseFloat(style(label).borderBottomWidth), l.bottom]);
      }
      for (const pseudo of ['::before', '::after']) {
        const ps = getComputedStyle(spine, pseudo);
        if (ps.content === 'none' || ps.display === 'none' || ps.position !== 'absolute') continue;
        const h = parseFloat(ps.height);
        const top = ps.top !== 'auto' ? s.top + parseFloat(ps.top) : s.bottom - parseFloat(ps.bottom) - h;
        lines.push([`its band (${pseudo})`, top, top + h]);
      }
      for (const [what, y0, y1] of lines) {
        const crossed = text.find((t) => t.top < y1 - 0.5 && t.bottom > y0 + 0.5);
        if (crossed) found.push(`${nameOf(spine).slice(0, 60)}: its title ${box(crossed)} is crossed by ${what} at y ${Math.round(y0)}`);
      }
    }
  }

  // The reader's page gives most of its height to the page's text: what sits under the book (the
  // caption, the transcript) and around the text in the page gives way first. The browsing pill, a
  // line the learner's own browsing adds under the text, is not counted.
  if (pageText) {
    const column = document.querySelector('#visualOverlay .page-column');
    const text = document.getElementById('visualSource');
    if (column && text && shown(text)) {
      const cs = style(column);
      const pill = column.querySelector(':scope > .jump-pill');
      const pillRoom = pill && shown(pill) ? rect(pill).height + parseFloat(style(pill).marginTop) : 0;
      const room = column.clientHeight - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom) - pillRoom;
      const h = rect(text).height;
      if (h < room / 2) found.push(`the page's text ${nameOf(text).split(' ')[0]} ${box(rect(text))} is ${Math.round(h)} px high in its page's ${Math.round(room)}`);
    }
  }
  return { found };
}

// A toast shown over the screen as it stands, held there; then, once it has come to rest,
// `toastOverBars` reads it. Run in the page.
export function holdToast(text) {
  toast(text);
  clearTimeout(toastTimer);
  return true;
}

// The controls the toast on show lies over, of the reader's row and foot, the mini player and the
// top modal, each as the learner sees it: not scrolled out of its box, and on top where it is drawn
// (the bars under a modal's backdrop too). The toast is put away after. Run in the page.
export function toastOverBars() {
  const node = document.getElementById('toast');
  if (!node.classList.contains('show')) return ['the toast is not shown'];
  // Held out of sight until it has a place, it covers nothing.
  if (getComputedStyle(node).visibility === 'hidden') {
    node.classList.remove('show');
    return [];
  }
  const t = node.getBoundingClientRect();
  const modal = topModal();
  const bars = [...document.querySelectorAll('#visualOverlay > .reader-bottom, .mini-player')];
  const found = [];
  const selector = 'button, a[href], input:not([type="hidden"]), select, textarea, summary, [role="button"], [role="tab"], .loc > span, .mini-player';
  const candidates = new Set([...bars, ...(modal ? [modal] : [])].flatMap((root) => [root, ...root.querySelectorAll(selector)]).filter((n) => n.matches(selector)));
  for (const control of candidates) {
    const r = control.getBoundingClientRect();
    if (r.width < 1 || r.height < 1 || !(r.left < t.right && t.left < r.right && r.top < t.bottom && t.top < r.bottom)) continue;
    const x = Math.min(Math.max(r.left + r.width / 2, 0), innerWidth - 1);
    const y = Math.min(Math.max(r.top + r.height / 2, 0), innerHeight - 1);
    // Scrolled out of a box around it, it is not shown there.
    let away = false;
    for (let at = control.parentElement; at && at !== document.body; at = at.parentElement) {
      const cs = getComputedStyle(at);
      const b = at.getBoundingClientRect();
      if ((cs.overflowX !== 'visible' || cs.overflowY !== 'visible') && (x < b.left || x > b.right || y < b.top || y > b.bottom)) away = true;
      if (cs.position === 'fixed') break;
    }
    if (away) continue;
    const hit = document.elementFromPoint(x, y);
    const dimmed = hit === modal && modal?.tagName !== 'DIALOG' && bars.some((bar) => bar.contains(control));
    if (!hit || !(control.contains(hit) || hit.contains(control) || dimmed)) continue;
    const name = control.id ? `#${control.id}` : `${control.tagName.toLowerCase()}.${[...control.classList].join('.')}`;
    const words = (control.getAttribute('aria-label') || control.textContent || '').replace(/\s+/g, ' ').trim().slice(0, 30);
    found.push(`the toast "${node.textContent.slice(0, 40)}" [${[t.left, t.top, t.right, t.bottom].map(Math.round)}] lies over ${name}${words ? ` "${words}"` : ''}`);
  }
  node.classList.remove('show');
  return found;
}
