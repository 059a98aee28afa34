'use strict';
// Diagrams. Every kind of diagram description is drawn here by our own code, as SVG or HTML
// markup: the structural and data kinds, a small TeX subset, an expression plotter, model-written
// SVG rebuilt from an allow-list, the science kinds (forces, circuits, rays, molecules) and the
// labelled template drawings of assets/diagrams/. Below the drawing sit the diagram cards of the
// tutor's notes page, their enlarged view and the original PDF page viewer. Everything is published
// as `StudyDiagrams`; runtime events come in at the "diagrams" layer of the event chain.
//
// Markup rule: every text of a description and every attribute value goes through `esc`; numbers
// go through `r1`. Nothing a description holds is ever inserted as markup of its own.
// A var, so that it is a property of the page's global object like the main script's functions.
var StudyDiagrams = (() => {
  const SVG_NS = 'http://www.w3.org/2000/svg';
  const PALETTE = ['#E07A2F', '#3B82C4', '#4CA36A', '#B5579E', '#D4A72C', '#5B6CC9', '#C4553B', '#2E9C9C',
    '#8C6BB8', '#7A8F3A', '#C77D9B', '#6B7B8C'];
  const colour = (i) => PALETTE[((i % 12) + 12) % 12];

  // ---- Text and number rules ------------------------------------------------------------------

  // The smallest size, in CSS px, a card's template labels are drawn at.
  const MIN_LABEL_PX = 11;
  const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  // The one escaping rule, for text and for attribute values alike.
  const esc = (value) => String(value ?? '').replace(/[&<>"']/g, (c) => ESCAPES[c]);
  // Every coordinate written into a drawing: one decimal.
  const r1 = (v) => {
    const n = Math.round(Number(v) * 10) / 10;
    return Number.isFinite(n) ? (Object.is(n, -0) ? 0 : n) : 0;
  };
  const str = (v) => (typeof v === 'string' ? v : typeof v === 'number' && Number.isFinite(v) ? String(v) : '');
  const chars = (text) => Array.from(String(text ?? ''));
  const len = (text) => chars(text).length;
  const list = (v) => (Array.isArray(v) ? v : []);
  const num = (v, fallback = NaN) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);

  // A text longer than n + 1 characters keeps its first n and "…".
  function cut(text, n) {
    const c = chars(text);
    return c.length > n + 1 ? `${c.slice(0, n).join('')}…` : c.join('');
  }

  // Lines of at most n characters; a longer word is cut into hyphenated pieces.
  function wrap(text, n) {
    const words = String(text ?? '').split(/\s+/).filter(Boolean);
    if (!words.length) return [''];
    const size = Math.max(3, n - 1);
    const pieces = [];
    for (const word of words) {
      const c = chars(word);
      if (c.length <= n) {
        pieces.push(word);
        continue;
      }
      for (let i = 0; i < c.length; i += size) pieces.push(c.slice(i, i + size).join('') + (i + size < c.length ? '-' : ''));
    }
    const lines = [];
    let line = '';
    for (const piece of pieces) {
      if (!line) line = piece;
      else if (len(line) + 1 + len(piece) <= n) line += ` ${piece}`;
      else {
        lines.push(line);
        line = piece;
      }
    }
    lines.push(line);
    return lines;
  }

  // Wrapped at n, at most `max` lines; a text that does not fit ends its last line with "…".
  function wrapLines(text, n, max) {
    const lines = wrap(text, n);
    if (lines.length <= max) return lines;
    const kept = lines.slice(0, max);
    kept[max - 1] = `${chars(kept[max - 1]).slice(0, Math.max(1, n - 1)).join('').trimEnd()}…`;
    return kept;
  }

  const estimate = (text, size) => len(text) * size * 0.54;

  function fmtNum(v) {
    const a = Math.abs(v);
    if (a >= 1e9) return `${(v / 1e9).toFixed(1)}B`;
    if (a >= 1e6) return `${(v / 1e6).toFixed(1)}M`;
    if (a >= 1e4) return `${(v / 1e3).toFixed(1)}k`;
    const rounded = Math.round(v * 100) / 100;
    return String(Object.is(rounded, -0) ? 0 : rounded);
  }

  function accent() {
    let value = '';
    try {
      value = getComputedStyle(document.documentElement).getPropertyValue('--accent').trim();
    } catch (err) {
      value = '';
    }
    return /^#[0-9a-fA-F]{3,8}$/.test(value) ? value : '#E07A2F';
  }

  // ---- The shared frame -----------------------------------------------------------------------

  // Each drawing's markers get their own ids: a hidden drawing earlier in the page must not be the
  // one an arrow refers to.
  let drawingSeq = 0;
  let frameIds = { arr: 'dgArr', arrA: 'dgArrA' };

  function beginFrame() {
    drawingSeq += 1;
    frameIds = { arr: `dgArr-${drawingSeq}`, arrA: `dgArrA-${drawingSeq}` };
  }
  const ARR = () => `url(#${frameIds.arr})`;
  const ARRA = () => `url(#${frameIds.arrA})`;

  function marker(id, fill) {
    return `<marker id="${esc(id)}" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="7" markerHeight="7" ` +
      `orient="auto-start-reverse"><path d="M0 0L10 5L0 10z" fill="${esc(fill)}"/></marker>`;
  }

  function svgFrame(W, H, cls, body) {
    return `<svg class="dg-svg ${esc(cls)}" xmlns="${SVG_NS}" viewBox="0 0 ${r1(W)} ${r1(H)}" role="img" ` +
      `preserveAspectRatio="xMidYMid meet" style="--dg-natural:${Math.round(W * 1.12)}px">` +
      `<defs>${marker(frameIds.arr, 'currentColor')}${marker(frameIds.arrA, accent())}</defs>${body}</svg>`;
  }

  // Lines of text, the first baseline at y.
  function textBlock(lines, x, y, lh, { cls = 'dg-l', anchor = 'middle', fill = '', extra = '' } = {}) {
    const spans = lines.map((line, i) => `<tspan x="${r1(x)}" y="${r1(y + i * lh)}">${esc(line)}</tspan>`).join('');
    return `<text class="${cls}" text-anchor="${anchor}"${fill ? ` fill="${esc(fill)}"` : ''}${extra}>${spans}</text>`;
  }

  // A node box with its label lines and note lines, centred on cx. `t` is the text that live
  // highlighting compares with the spoken words.
  function nodeBox({ cx, top, w, h, rx = 8, cls = '', label, lh = 14, note = [], nlh = 12, tint = '', t = '', part = '' }) {
    const x = cx - w / 2;
    const style = tint ? ` fill="${tint}" fill-opacity="0.13" stroke="${tint}" stroke-width="1.4"` : '';
    const labelTop = top + 6;
    let body = `<rect x="${r1(x)}" y="${r1(top)}" width="${r1(w)}" height="${r1(h)}" rx="${r1(rx)}"${style}/>`;
    body += textBlock(label, cx, labelTop + lh * 0.76, lh);
    if (note.length) body += textBlock(note, cx, labelTop + lh * label.length + 3 + nlh * 0.76, nlh, { cls: 'dg-n' });
    const classes = ['dg-node', cls, tint ? 'tint' : ''].filter(Boolean).join(' ');
    const data = `${t ? ` data-t="${esc(t)}"` : ''}${part ? ` data-part="${esc(part)}"` : ''}`;
    return `<g class="${classes}"${data}>${body}</g>`;
  }

  // An arrow head of its own colour (markers take the colour of where they are defined).
  function arrowHead(x1, y1, x2, y2, fill, size = 9) {
    const a = Math.atan2(y2 - y1, x2 - x1);
    const p = (d, s) => `${r1(x2 - size * Math.cos(a) + s * Math.sin(a) * d)},${r1(y2 - size * Math.sin(a) - s * Math.cos(a) * d)}`;
    return `<polygon points="${r1(x2)},${r1(y2)} ${p(size * 0.45, 1)} ${p(size * 0.45, -1)}" fill="${esc(fill)}"/>`;
  }

  // ---- Titles ---------------------------------------------------------------------------------

  const KIND_TITLES = {
    flowchart: 'Process', cycle: 'Cycle', timeline: 'Timeline', table: 'Comparison', matrix: 'Matrix',
    venn: 'Venn diagram', chart: 'Chart', econ: 'Supply and demand', forces: 'Forces', circuit: 'Circuit',
    rays: 'Ray diagram', plot: 'Graph', equation: 'Key equation', svg: 'Illustration',
  };

  function titleOf(spec) {
    if (!spec || typeof spec !== 'object') return 'Diagram';
    const own = str(spec.title).trim();
    if (own) return own;
    switch (spec.type) {
      case 'tree':
      case 'mindmap':
        return str(spec.root?.label) || 'Diagram';
      case 'parts':
        return str(spec.center) || 'Diagram';
      case 'model3d':
        return str(spec.query) || str(spec.id) || '3D Model';
      case 'figure': {
        const q = str(spec.query);
        return q ? q.charAt(0).toUpperCase() + q.slice(1) : 'Diagram';
      }
      case 'template':
        return str(templateOf(spec.id)?.title) || 'Diagram';
      case 'molecule':
        return str(spec.name) || 'Structure';
      default:
        return KIND_TITLES[spec.type] || 'Diagram';
    }
  }

  // ---- tree -----------------------------------------------------------------------------------

  const kidsOf = (node) => list(node?.children).filter((c) => c && typeof c === 'object');
  const isLeaf = (node) => kidsOf(node).length === 0;
  const isStack = (node, depth) => depth >= 1 && kidsOf(node).length >= 2 && kidsOf(node).every(isLeaf);

  function treeColumns(node, depth) {
    if (isLeaf(node) || isStack(node, depth)) return 1;
    return kidsOf(node).reduce((sum, kid) => sum + treeColumns(kid, depth + 1), 0);
  }

  function drawTree(spec) {
    const root = spec.root;
    if (!root || typeof root !== 'object') return '';
    const columns = treeColumns(root, 0);
    if (columns > 6) return drawTreeSide(root);
    const W = Math.max(112 * columns, 240);
    const x0 = (W - 112 * columns) / 2;
    let column = 0;
    let bottom = 0;
    const edges = [];
    const boxes = [];
    const sized = (node, wide) => {
      const label = wrapLines(str(node.label), wide ? 15 : 13, 3);
      const note = str(node.note) ? wrapLines(str(node.note), wide ? 19 : 16, 2) : [];
      return { label, note, h: 12 + 14 * label.length + (note.length ? 3 + 12 * note.length : 0) };
    };
    const place = (node, depth) => {
      const top = 8 + 86 * depth;
      const box = sized(node, true);
      let cx;
      if (isLeaf(node) || isStack(node, depth)) cx = x0 + 56 + 112 * column++;
      else {
        const placed = kidsOf(node).map((kid) => place(kid, depth + 1));
        cx = (placed[0].cx + placed[placed.length - 1].cx) / 2;
        for (const kid of placed) {
          const mid = (top + box.h + kid.top) / 2;
          edges.push(`<path class="dg-edge" d="M${r1(cx)} ${r1(top + box.h)}V${r1(mid)}H${r1(kid.cx)}V${r1(kid.top)}"/>`);
        }
      }
      boxes.push(nodeBox({ cx, top, w: 102, h: box.h, label: box.label, note: box.note, cls: depth === 0 ? 'root' : '', t: str(node.label) }));
      bottom = Math.max(bottom, top + box.h);
      if (isStack(node, depth)) {
        let y = top + box.h + 12;
        for (const kid of kidsOf(node)) {
          const k = sized(kid, false);
          edges.push(`<path class="dg-edge" d="M${r1(cx - 51 + 8)} ${r1(top + box.h)}V${r1(y + k.h / 2)}H${r1(cx + 8 - 43)}"/>`);
          boxes.push(nodeBox({ cx: cx + 8, top: y, w: 86, h: k.h, label: k.label, note: k.note, cls: 'leaf', t: str(kid.label) }));
          y += k.h + 8;
          bottom = Math.max(bottom, y - 8);
        }
      }
      return { cx, top };
    };
    place(root, 0);
    return svgFrame(W, bottom + 6, 'dg-tree', edges.join('') + boxes.join(''));
  }

  function drawTreeSide(root) {
    const rows = [];
    const walk = (node, depth, parent) => {
      const row = { node, depth, parent, i: rows.length };
      rows.push(row);
      for (const kid of kidsOf(node)) walk(kid, depth + 1, row);
    };
    walk(root, 0, null);
    let body = '';
    const boxes = [];
    for (const row of rows) {
      const x = 10 + 26 * row.depth;
      const y = 10 + 30 * row.i;
      const label = str(row.node.label);
      const w = Math.max(30, Math.min(340 - x - 4, estimate(label, 12.5) + 18));
      const fits = Math.max(2, Math.floor((w - 18) / (12.5 * 0.54)));
      const shown = len(label) > fits ? `${chars(label).slice(0, fits - 1).join('')}…` : label;
      row.x = x;
      row.y = y;
      if (row.parent) {
        body += `<path class="dg-edge" d="M${r1(row.parent.x + 8)} ${r1(row.parent.y + 22)}V${r1(y + 11)}H${r1(x)}"/>`;
      }
      let box = `<rect x="${r1(x)}" y="${r1(y)}" width="${r1(w)}" height="22" rx="6"/>`;
      box += `<text class="dg-l" x="${r1(x + 9)}" y="${r1(y + 15.5)}">${esc(shown)}</text>`;
      const note = str(row.node.note);
      if (note) box += `<text class="dg-n" x="${r1(x + w + 6)}" y="${r1(y + 15)}">${esc(cut(note, 39))}</text>`;
      boxes.push(`<g class="dg-node${row.depth === 0 ? ' root' : ''}" data-t="${esc(label)}">${box}</g>`);
    }
    return svgFrame(460, 14 + 30 * rows.length, 'dg-tree side', body + boxes.join(''));
  }

  // ---- mindmap and parts: the radial drawing --------------------------------------------------

  function drawRadial(centre, items, cls) {
    const kids = list(items).filter((k) => k && typeof k === 'object');
    const n = kids.length;
    if (!n) return '';
    const [W, H] = n > 8 ? [460, 400] : n > 6 ? [420, 360] : [380, 290];
    const rx = n > 8 ? 160 : n > 6 ? 148 : 128;
    const ry = H / 2 - 42;
    const cx = W / 2;
    const cy = H / 2;
    const bw = n > 8 ? 96 : 104;
    let edges = '';
    let boxes = '';
    kids.forEach((kid, i) => {
      const a = ((-90 + (i * 360) / n) * Math.PI) / 180;
      const x = cx + rx * Math.cos(a);
      const y = cy + ry * Math.sin(a);
      const label = wrapLines(str(kid.label), n > 6 ? 12 : 14, 2);
      const note = str(kid.note) ? wrapLines(str(kid.note), n > 6 ? 15 : 18, 2) : [];
      const grand = kidsOf(kid).slice(0, 3).map((g) => `• ${cut(str(g.label), 14)}`);
      const h = 10 + 13 * label.length + (note.length ? 11 * note.length + 2 : 0) + (grand.length ? 11 * grand.length + 2 : 0);
      const mx = (cx + x) / 2 + 10 * Math.sin(a);
      const my = (cy + y) / 2;
      edges += `<path class="dg-edge" d="M${r1(cx)} ${r1(cy)}Q${r1(mx)} ${r1(my)} ${r1(x)} ${r1(y)}" stroke="${colour(i)}"/>`;
      const top = Math.min(Math.max(4, y - h / 2), H - h - 4);
      let inner = `<rect x="${r1(x - bw / 2)}" y="${r1(top)}" width="${bw}" height="${r1(h)}" rx="9" fill="${colour(i)}" ` +
        `fill-opacity="0.13" stroke="${colour(i)}" stroke-width="1.4"/>`;
      let ty = top + 5 + 13 * 0.76;
      inner += textBlock(label, x, ty, 13);
      ty += 13 * label.length + 2;
      if (note.length) {
        inner += textBlock(note, x, ty - 13 * 0.76 + 11 * 0.76, 11, { cls: 'dg-n' });
        ty += 11 * note.length + 2;
      }
      if (grand.length) inner += textBlock(grand, x, ty - 13 * 0.76 + 11 * 0.76, 11, { cls: 'dg-n' });
      boxes += `<g class="dg-node dg-part tint" data-t="${esc(str(kid.label))}">${inner}</g>`;
    });
    const centreLines = wrapLines(centre, 12, 3);
    const ery = (20 + 7 * centreLines.length);
    const centreBox = `<g class="dg-node root" data-t="${esc(centre)}"><ellipse cx="${r1(cx)}" cy="${r1(cy)}" rx="56" ry="${r1(ery)}"/>` +
      `${textBlock(centreLines, cx, cy - (13 * centreLines.length) / 2 + 13 * 0.76, 13, { cls: 'dg-l b' })}</g>`;
    return svgFrame(W, H, cls, edges + boxes + centreBox);
  }

  function drawParts(spec) {
    const centre = str(spec.center);
    const lower = centre.toLowerCase();
    if (lower.includes('receptor') || lower.includes('insulin')) return drawReceptor();
    if (lower.includes('membrane') || lower.includes('bilayer')) return drawMembrane();
    if (lower.includes('liver') || lower.includes('hepatic')) return drawLiver();
    return drawRadial(centre, spec.parts, 'dg-parts');
  }

  // ---- The three fixed drawings ---------------------------------------------------------------

  // A named part: a group that live highlighting can light.
  const part = (id, label, inner) => `<g class="dg-node dg-part" data-part="${esc(id)}" data-t="${esc(label)}">${inner}</g>`;
  const caption = (x, y, text, anchor = 'start') => `<text class="dg-cap" x="${r1(x)}" y="${r1(y)}" text-anchor="${anchor}">${esc(text)}</text>`;
  const labelAt = (x, y, lines, anchor = 'middle') => textBlock(lines, x, y, 13, { anchor });

  // Heads and tails of a lipid bilayer along y = top..top+gap, every `step` from x0 to x1, with a gap.
  function bilayer(x0, x1, step, y, skipFrom, skipTo) {
    let out = '';
    for (let x = x0; x <= x1; x += step) {
      if (x > skipFrom && x < skipTo) continue;
      out += `<circle class="dg-head" cx="${r1(x)}" cy="${r1(y)}" r="4.5"/><circle class="dg-head" cx="${r1(x)}" cy="${r1(y + 34)}" r="4.5"/>`;
      out += `<path class="dg-tail" d="M${r1(x - 1.5)} ${r1(y + 4)}v12M${r1(x + 1.5)} ${r1(y + 4)}v12M${r1(x - 1.5)} ${r1(y + 30)}v-12M${r1(x + 1.5)} ${r1(y + 30)}v-12"/>`;
    }
    return out;
  }

  function drawReceptor() {
    const acc = accent();
    let body = '';
    body += `<rect class="dg-band out" x="0" y="0" width="420" height="112"/><rect class="dg-band mem" x="0" y="112" width="420" height="52"/>`;
    body += `<rect class="dg-band in" x="0" y="164" width="420" height="236"/>`;
    body += caption(8, 16, 'EXTRACELLULAR FLUID') + caption(412, 106, 'PLASMA MEMBRANE', 'end');
    body += caption(8, 182, 'INTRACELLULAR') + caption(8, 392, 'CYTOPLASM');
    body += bilayer(100, 400, 15, 121, 170, 260);
    // The receptor: two alpha subunits outside, two beta subunits through the membrane.
    body += part('insulin', 'Insulin (Hormone)',
      `<circle cx="215" cy="34" r="13" fill="#D4A72C" fill-opacity="0.35" stroke="#D4A72C" stroke-width="1.6"/>${labelAt(290, 38, ['Insulin (Hormone)'])}`);
    body += part('alpha_subunits', 'Alpha Subunits',
      `<path d="M186 108V70a14 14 0 0 1 28 0M244 108V70a14 14 0 0 0-28 0" fill="none" stroke="#3B82C4" stroke-width="7" stroke-linecap="round"/>` +
      labelAt(112, 80, ['Alpha Subunits']));
    body += part('beta_subunits', 'Beta Subunits (TK)',
      `<path d="M190 110V196M240 110V196" stroke="#5B6CC9" stroke-width="9" stroke-linecap="round"/>` +
      `<circle cx="178" cy="188" r="8" fill="#C4553B"/><text class="dg-pm" x="178" y="192" text-anchor="middle">P</text>` +
      `<circle cx="252" cy="188" r="8" fill="#C4553B"/><text class="dg-pm" x="252" y="192" text-anchor="middle">P</text>` +
      labelAt(330, 200, ['Beta Subunits (TK)']));
    const step = (id, label, x, y, w, fill) => part(id, label,
      `<rect x="${x - w / 2}" y="${y - 15}" width="${w}" height="30" rx="8" fill="${fill}" fill-opacity="0.14" stroke="${fill}" stroke-width="1.4"/>` +
      labelAt(x, y + 4.5, [label]));
    body += step('irs', 'IRS-1 / IRS-2', 215, 226, 120, '#4CA36A');
    body += step('pi3_kinase', 'PI3 Kinase', 215, 270, 110, '#2E9C9C');
    body += step('akt', 'Akt / PKB', 215, 314, 100, '#B5579E');
    body += step('glucose_uptake', 'GLUT4 Translocation & Glucose Uptake', 226, 360, 262, '#E07A2F');
    body += `<path class="dg-edge" d="M215 198V209" marker-end="${ARR()}"/><path class="dg-edge" d="M215 242V253" marker-end="${ARR()}"/>`;
    body += `<path class="dg-edge" d="M215 286V297" marker-end="${ARR()}"/>`;
    body += `<path d="M215 330V343" fill="none" stroke="${acc}" stroke-width="2" marker-end="${ARRA()}"/>`;
    return svgFrame(420, 400, 'dg-receptor', body);
  }

  function drawLiver() {
    let body = `<rect class="dg-cell" x="96" y="40" width="318" height="300" rx="40" stroke-dasharray="7 5"/>`;
    body += caption(255, 30, 'HEPATOCYTE (LIVER CELL)', 'middle');
    const node = (id, label, lines, x, y, w, fill) => part(id, label,
      `<rect x="${x - w / 2}" y="${y - 8 - 6.5 * lines.length}" width="${w}" height="${16 + 13 * lines.length}" rx="9" fill="${fill}" ` +
      `fill-opacity="0.14" stroke="${fill}" stroke-width="1.4"/>${labelAt(x, y + 4.5 - 6.5 * (lines.length - 1), lines)}`);
    body += node('portal_vein', 'Portal Blood', ['Portal', 'Blood'], 44, 110, 66, '#C4553B');
    body += node('glut2', 'GLUT2', ['GLUT2'], 132, 110, 58, '#3B82C4');
    body += node('glucose', 'Glucose', ['Glucose'], 226, 110, 78, '#D4A72C');
    body += node('glycogen', 'Glycogen Store', ['Glycogen Store'], 346, 110, 112, '#4CA36A');
    body += node('fatty_acids', 'Fatty Acid Synth', ['Fatty Acid Synth'], 226, 196, 124, '#B5579E');
    body += node('amino_acids', 'Amino Acids', ['Amino', 'Acids'], 44, 270, 66, '#C4553B');
    body += node('proteins', 'Protein Synthesis', ['Protein Synthesis'], 226, 270, 130, '#5B6CC9');
    body += node('carbon_skeletons', 'Carbon Skeletons', ['Carbon Skeletons'], 346, 306, 118, '#2E9C9C');
    const arrow = (x1, y1, x2, y2) => `<path class="dg-edge" d="M${x1} ${y1}L${x2} ${y2}" marker-end="${ARR()}"/>`;
    body += arrow(78, 110, 100, 110) + arrow(162, 110, 184, 110) + arrow(266, 110, 288, 110) + arrow(226, 126, 226, 178);
    body += arrow(78, 270, 158, 270) + arrow(270, 282, 298, 294) + arrow(346, 290, 346, 126);
    return svgFrame(430, 360, 'dg-liver', body);
  }

  function drawMembrane() {
    let body = `<rect class="dg-band out" x="0" y="0" width="380" height="92"/><rect class="dg-band in" x="0" y="150" width="380" height="110"/>`;
    body += caption(8, 18, 'EXTRACELLULAR') + caption(8, 250, 'CYTOPLASM');
    body += bilayer(16, 370, 14, 104, 150, 210);
    body += part('transmembrane', 'Channel',
      `<rect x="156" y="86" width="18" height="70" rx="8" fill="#3B82C4" fill-opacity="0.3" stroke="#3B82C4" stroke-width="1.4"/>` +
      `<rect x="186" y="86" width="18" height="70" rx="8" fill="#3B82C4" fill-opacity="0.3" stroke="#3B82C4" stroke-width="1.4"/>` +
      labelAt(180, 176, ['Channel']));
    body += part('glycoprotein', 'Glycoprotein',
      `<ellipse cx="300" cy="121" rx="13" ry="24" fill="#4CA36A" fill-opacity="0.3" stroke="#4CA36A" stroke-width="1.4"/>` +
      `<path d="M300 97V74M300 82l-9-9M300 82l9-9" fill="none" stroke="#D4A72C" stroke-width="2.4" stroke-linecap="round"/>` +
      labelAt(300, 62, ['Glycoprotein']));
    body += part('cholesterol', 'Cholesterol',
      `<path d="M86 112l6-6 6 6-6 6zM86 124l6-6 6 6-6 6z" fill="#D4A72C" fill-opacity="0.55" stroke="#B89400"/>${labelAt(92, 72, ['Cholesterol'])}`);
    body += part('peripheral', 'Peripheral',
      `<ellipse cx="270" cy="160" rx="22" ry="10" fill="#B5579E" fill-opacity="0.3" stroke="#B5579E" stroke-width="1.4"/>${labelAt(270, 190, ['Peripheral'])}`);
    return svgFrame(380, 260, 'dg-membrane', body);
  }

  // ---- flowchart, cycle, timeline -------------------------------------------------------------

  function drawFlowchart(spec) {
    const steps = list(spec.steps).map(str);
    if (!steps.length) return '';
    let y = 6;
    let body = '';
    steps.forEach((step, i) => {
      const lines = wrapLines(step, 30, 3);
      const h = 14 + 15 * lines.length;
      const round = i === 0 || i === steps.length - 1;
      body += nodeBox({ cx: 150, top: y, w: 236, h, rx: round ? h / 2 : 8, cls: i === 0 ? 'root' : '', label: lines, lh: 15, t: step });
      if (i < steps.length - 1) body += `<path class="dg-edge" d="M150 ${r1(y + h)}V${r1(y + h + 22)}" marker-end="${ARR()}"/>`;
      y += h + 22;
    });
    return svgFrame(300, y - 22 + 6, 'dg-flow', body);
  }

  function drawCycle(spec) {
    const steps = list(spec.steps).map(str);
    const n = steps.length;
    if (n < 2) return '';
    const R = n > 6 ? 140 : n > 4 ? 125 : 112;
    const bw = n > 6 ? 96 : 108;
    const W = 2 * R + bw + 30;
    const H = 2 * R + 80;
    const cx = W / 2;
    const cy = H / 2;
    const acc = accent();
    const stepAngle = 360 / n;
    const gap = 0.42 * stepAngle * (n > 4 ? 0.75 : 1);
    const at = (deg, radius) => [cx + radius * Math.cos((deg * Math.PI) / 180), cy + radius * Math.sin((deg * Math.PI) / 180)];
    let arcs = '';
    let boxes = '';
    steps.forEach((step, i) => {
      const a = -90 + i * stepAngle;
      const [sx, sy] = at(a + gap, R + 2);
      const [ex, ey] = at(a + stepAngle - gap, R + 2);
      arcs += `<path class="dg-arc" d="M${r1(sx)} ${r1(sy)}A${R + 2} ${R + 2} 0 0 1 ${r1(ex)} ${r1(ey)}" fill="none" stroke="${acc}" ` +
        `stroke-width="2" marker-end="${ARRA()}"/>`;
      const [x, y] = at(a, R);
      const lines = wrapLines(step, n > 6 ? 12 : 15, 3);
      const h = 12 + 13 * lines.length;
      boxes += nodeBox({ cx: x, top: y - h / 2, w: bw, h, rx: 10, label: lines, lh: 13, tint: colour(i), t: step });
    });
    return svgFrame(W, H, 'dg-cycle', arcs + boxes);
  }

  function drawTimeline(spec) {
    const events = list(spec.events).filter((e) => e && typeof e === 'object');
    if (!events.length) return '';
    let y = 10;
    let rows = '';
    events.forEach((event, i) => {
      const lines = wrapLines(str(event.label), 30, 3);
      const rh = Math.max(34, 15 * lines.length + 14);
      rows += `<g class="dg-ev" data-t="${esc(str(event.label))}"><circle cx="92" cy="${r1(y + 13)}" r="6" fill="${colour(i)}"/>` +
        `<text class="dg-date" x="78" y="${r1(y + 17.5)}" text-anchor="end">${esc(cut(str(event.date), 11))}</text>` +
        `${textBlock(lines, 108, y + 17.5, 15, { anchor: 'start' })}</g>`;
      y += rh;
    });
    const axis = `<path class="dg-axis" d="M92 6V${r1(y)}"/>`;
    return svgFrame(340, y + 6, 'dg-timeline', axis + rows);
  }

  // ---- table and matrix: HTML -----------------------------------------------------------------

  function tableCells(spec) {
    const cols = list(spec.cols).map(str);
    const rows = list(spec.rows).map((row) => {
      if (Array.isArray(row)) return cols.map((_, j) => str(row[j]));
      if (row && typeof row === 'object') return cols.map((c) => str(row[c]));
      return null;
    }).filter(Boolean);
    return { cols, rows };
  }

  function drawTable(spec) {
    const { cols, rows } = tableCells(spec);
    if (!cols.length) return '';
    const width = Math.max(12, Math.floor(100 / cols.length));
    const cell = (tag, text) => `<${tag} data-t="${esc(text)}"><span class="dg-cell-text">${esc(text)}</span></${tag}>`;
    return `<div class="dg-table-wrap"><table class="dg-table"><colgroup>${cols.map(() => `<col style="width:${width}%">`).join('')}</colgroup>` +
      `<thead><tr>${cols.map((c) => cell('th', c)).join('')}</tr></thead>` +
      `<tbody>${rows.map((row) => `<tr>${row.map((c) => cell('td', c)).join('')}</tr>`).join('')}</tbody></table></div>`;
  }

  const QUADRANT_COLOURS = ['#4CA36A', '#C4553B', '#3B82C4', '#D4A72C'];

  function drawMatrix(spec) {
    const quadrants = list(spec.quadrants).filter((q) => q && typeof q === 'object').slice(0, 4);
    if (!quadrants.length) return '';
    const x = str(spec.x);
    const y = str(spec.y);
    const cells = quadrants.map((q, i) => {
      const title = str(q.title);
      const items = list(q.items).map(str).map((item) => `<li data-t="${esc(item)}">${esc(item)}</li>`).join('');
      return `<div class="dg-qd" style="--qc:${QUADRANT_COLOURS[i]}"><b class="dg-qt" data-t="${esc(title)}">${esc(title)}</b><ul>${items}</ul></div>`;
    }).join('');
    return `<div class="dg-matrix${y ? ' has-y' : ''}">${y ? `<div class="dg-my">${esc(y)}</div>` : ''}<div class="dg-mgrid">${cells}</div>` +
      `${x ? `<div class="dg-mx">${esc(x)}</div>` : ''}</div>`;
  }

  // ---- venn -----------------------------------------------------------------------------------

  function drawVenn(spec) {
    const sets = list(spec.sets).filter((s) => s && typeof s === 'object').slice(0, 3);
    if (sets.length < 2) return '';
    const three = sets.length === 3;
    const H = three ? 340 : 250;
    const R = three ? 86 : 96;
    const centres = three ? [[140, 128], [220, 128], [180, 198]] : [[132, 130], [228, 130]];
    const dirs = three ? [[-1, -0.55], [1, -0.55], [0, 1]] : [[-1, 0], [1, 0]];
    let circles = '';
    let texts = '';
    sets.forEach((set, i) => {
      const [cx, cy] = centres[i];
      circles += `<circle cx="${cx}" cy="${cy}" r="${R}" fill="${colour(i)}" fill-opacity="0.16" stroke="${colour(i)}" stroke-width="1.4"/>`;
      const below = three && i === 2;
      const lx = cx + (three && i === 0 ? -30 : three && i === 1 ? 30 : 0);
      const ly = below ? cy + R + 17 : cy - R - 8;
      texts += `<text class="dg-l b" x="${r1(lx)}" y="${r1(ly)}" text-anchor="middle" fill="${colour(i)}" data-t="${esc(str(set.label))}">${esc(cut(str(set.label), 24))}</text>`;
      const items = list(set.items).map(str).slice(0, 5).map((t) => cut(t, 14));
      const px = cx + dirs[i][0] * 0.47 * R;
      const py = cy + dirs[i][1] * 0.47 * R;
      if (items.length) texts += textBlock(items, px, py - (14 * items.length) / 2 + 10, 14, { cls: 'dg-n dg-item' });
    });
    const both = list(spec.both).map(str).slice(0, 4).map((t) => cut(t, 10));
    if (both.length) {
      const [bx, by] = three ? [180, 152] : [180, 130];
      texts += textBlock(both, bx, by - (13 * both.length) / 2 + 10, 13, { cls: 'dg-n b' });
    }
    return svgFrame(360, H, 'dg-venn-svg', circles + texts);
  }

  // ---- chart ----------------------------------------------------------------------------------

  function niceCeil(v) {
    if (!(v > 0)) return 1;
    const p = 10 ** Math.floor(Math.log10(v));
    for (const m of [1, 2, 5, 10]) if (m * p >= v * (1 - 1e-12)) return m * p;
    return 10 * p;
  }

  function drawChart(spec) {
    const values = list(spec.values).map((v) => num(v, NaN)).filter(Number.isFinite);
    if (!values.length) return '';
    const labels = values.map((_, i) => str(list(spec.labels)[i]) || String(i + 1));
    if (spec.kind === 'pie') return drawPie(values, labels);
    const W = 360;
    const H = 224;
    const L = 44;
    const T = 14;
    const pw = W - 44 - 12;
    const ph = H - 14 - 46;
    const lo = Math.min(0, Math.min(...values));
    const hi = niceCeil(Math.max(...values));
    const span = hi - lo || 1;
    const yOf = (v) => T + ph - ((v - lo) / span) * ph;
    let body = '';
    for (let k = 0; k <= 4; k += 1) {
      const v = lo + (k * span) / 4;
      const y = yOf(v);
      body += `<path class="dg-grid" d="M${L} ${r1(y)}H${L + pw}"/><text class="dg-tick" x="${L - 6}" y="${r1(y + 3.5)}" text-anchor="end">${esc(fmtNum(v))}</text>`;
    }
    const n = values.length;
    const slot = pw / n;
    const zero = yOf(0);
    if (spec.kind === 'line') {
      const points = values.map((v, i) => [L + slot * (i + 0.5), yOf(v)]);
      body += `<polyline class="dg-line" points="${points.map(([x, y]) => `${r1(x)},${r1(y)}`).join(' ')}" fill="none" stroke="#3B82C4" stroke-width="2.2"/>`;
      points.forEach(([x, y], i) => {
        body += `<circle cx="${r1(x)}" cy="${r1(y)}" r="3.6" fill="#3B82C4"/>`;
        body += `<text class="dg-n" x="${r1(x)}" y="${r1(y - 8)}" text-anchor="middle">${esc(fmtNum(values[i]))}</text>`;
      });
    } else {
      values.forEach((v, i) => {
        const x = L + slot * i + slot * 0.17;
        const y = Math.min(yOf(v), zero);
        const h = Math.abs(yOf(v) - zero);
        body += `<rect class="dg-bar" x="${r1(x)}" y="${r1(y)}" width="${r1(slot * 0.66)}" height="${r1(h)}" rx="3" fill="${colour(i)}"/>`;
        body += `<text class="dg-n" x="${r1(x + slot * 0.33)}" y="${r1((v >= 0 ? y : y + h + 12) - (v >= 0 ? 4 : 0))}" text-anchor="middle">${esc(fmtNum(v))}</text>`;
      });
    }
    labels.forEach((label, i) => {
      body += `<text class="dg-tick" x="${r1(L + slot * (i + 0.5))}" y="${T + ph + 16}" text-anchor="middle">${esc(n > 4 ? cut(label, 9) : label)}</text>`;
    });
    body += `<path class="dg-axis" d="M${L} ${r1(zero)}H${L + pw}"/>`;
    const ylabel = str(spec.ylabel);
    const unit = str(spec.unit);
    if (ylabel || unit) {
      const text = [ylabel, unit].filter(Boolean).join(' ') + (str(spec.xlabel) ? ` · by ${str(spec.xlabel)}` : '');
      body += `<text class="dg-n" x="6" y="${H - 6}">${esc(text)}</text>`;
    }
    return svgFrame(W, H, 'dg-chart', body);
  }

  function drawPie(values, labels) {
    const total = values.reduce((s, v) => s + Math.max(0, v), 0) || 1;
    const cx = 110;
    const cy = 112;
    const R = 94;
    let a = -Math.PI / 2;
    let body = '';
    values.forEach((v, i) => {
      const share = Math.max(0, v) / total;
      if (share <= 0) return;
      const b = a + share * 2 * Math.PI;
      if (share >= 0.999999) body += `<circle cx="${cx}" cy="${cy}" r="${R}" fill="${colour(i)}"/>`;
      else {
        const large = b - a > Math.PI ? 1 : 0;
        body += `<path d="M${cx} ${cy}L${r1(cx + R * Math.cos(a))} ${r1(cy + R * Math.sin(a))}A${R} ${R} 0 ${large} 1 ` +
          `${r1(cx + R * Math.cos(b))} ${r1(cy + R * Math.sin(b))}Z" fill="${colour(i)}"/>`;
      }
      if (share > 0.06) {
        const m = (a + b) / 2;
        body += `<text class="dg-pct" x="${r1(cx + 0.62 * R * Math.cos(m))}" y="${r1(cy + 0.62 * R * Math.sin(m) + 4)}" text-anchor="middle">` +
          `${Math.round(share * 100)}%</text>`;
      }
      a = b;
    });
    labels.forEach((label, i) => {
      const y = 16 + 21 * i;
      body += `<rect x="226" y="${y}" width="11" height="11" rx="2" fill="${colour(i)}"/>` +
        `<text class="dg-l" x="243" y="${y + 9.5}">${esc(cut(label, 16))}</text>`;
    });
    return svgFrame(370, Math.max(228, 26 + 21 * labels.length), 'dg-chart', body);
  }

  // ---- econ -----------------------------------------------------------------------------------

  function drawEcon(spec) {
    const W = 340;
    const H = 270;
    const L = 42;
    const T = 16;
    const pw = W - 42 - 34;
    const ph = H - 16 - 36;
    const X = (u) => L + u * pw;
    const Y = (v) => T + (1 - v) * ph;
    const acc = accent();
    const shift = str(spec.shift);
    let ds = 0;
    let dd = 0;
    const d = shift.endsWith('right') ? 0.16 : -0.16;
    if (shift.startsWith('supply')) ds = d;
    else if (shift.startsWith('demand')) dd = d;
    let body = `<path class="dg-axis" d="M${L} ${T + ph}V${T - 4}" marker-end="${ARR()}"/><path class="dg-axis" d="M${L} ${T + ph}H${L + pw + 20}" marker-end="${ARR()}"/>`;
    body += `<text class="dg-n" x="${L + pw + 20}" y="${T + ph + 24}" text-anchor="end">${esc(str(spec.xlabel) || 'Quantity')}</text>`;
    body += `<text class="dg-n" x="${L + 8}" y="${T + 4}">${esc(str(spec.ylabel) || 'Price')}</text>`;
    const curve = (x1, y1, x2, y2, cls, stroke, dashed, label, lx, ly) =>
      `<path class="${cls}" d="M${r1(X(x1))} ${r1(Y(y1))}L${r1(X(x2))} ${r1(Y(y2))}" stroke="${stroke}" stroke-width="2.6"${dashed ? ' stroke-dasharray="6 4"' : ''}/>` +
      `<text class="dg-l b" x="${r1(X(lx))}" y="${r1(Y(ly))}" fill="${stroke}">${esc(label)}</text>`;
    body += curve(0.08, 0.08, 0.88, 0.88, 'dg-supply', '#3B82C4', false, 'S', 0.9, 0.9);
    body += curve(0.08, 0.88, 0.88, 0.08, 'dg-demand', '#C4553B', false, 'D', 0.9, 0.05);
    const eq = (a, b) => [0.48 + (a + b) / 2, 0.48 + (b - a) / 2];
    const drop = (u, v, mark, sub, fill) => {
      const x = X(u);
      const y = Y(v);
      return `<path class="dg-drop" d="M${r1(x)} ${r1(y)}V${T + ph}M${r1(x)} ${r1(y)}H${L}" stroke-dasharray="4 3"/>` +
        `<circle cx="${r1(x)}" cy="${r1(y)}" r="4.5" fill="${fill}"/>` +
        `<text class="dg-n" x="${L - 4}" y="${r1(y + 4)}" text-anchor="end">P${sub}</text>` +
        `<text class="dg-n" x="${r1(x)}" y="${T + ph + 13}" text-anchor="middle">Q${sub}</text>${mark}`;
    };
    if (!ds && !dd) {
      const [u, v] = eq(0, 0);
      body += drop(u, v, '', '*', acc);
    } else {
      if (ds) body += curve(0.08 + ds, 0.08, 0.88 + ds, 0.88, 'dg-supply shifted', '#3B82C4', true, 'S₂', 0.9 + ds, 0.9);
      else body += curve(0.08 + dd, 0.88, 0.88 + dd, 0.08, 'dg-demand shifted', '#C4553B', true, 'D₂', 0.9 + dd, 0.05);
      const [u1, v1] = eq(0, 0);
      const [u2, v2] = eq(ds, dd);
      body += drop(u1, v1, '', '₁', 'currentColor') + drop(u2, v2, '', '₂', acc);
      const start = ds ? 0.08 + 0.74 * 0.8 : 0.08 + 0.18 * 0.8;
      const dist = (ds || dd) * pw * 0.8;
      const x = X(start);
      body += `<path d="M${r1(x)} ${r1(Y(0.74))}H${r1(x + dist)}" stroke="${acc}" stroke-width="2" marker-end="${ARRA()}"/>`;
    }
    return svgFrame(W, H, 'dg-econ', body);
  }

  // ---- equation: a TeX subset -----------------------------------------------------------------

  const TEX_SYMBOLS = {
    alpha: 'α', beta: 'β', gamma: 'γ', delta: 'δ', Delta: 'Δ', epsilon: 'ε', theta: 'θ', lambda: 'λ', mu: 'μ', nu: 'ν',
    pi: 'π', rho: 'ρ', sigma: 'σ', Sigma: 'Σ', tau: 'τ', phi: 'φ', omega: 'ω', Omega: 'Ω', times: '×', cdot: '·',
    pm: '±', div: '÷', leq: '≤', le: '≤', geq: '≥', ge: '≥', neq: '≠', approx: '≈', infty: '∞', rightarrow: '→',
    to: '→', leftarrow: '←', longrightarrow: '⟶', leftrightarrow: '↔', rightleftharpoons: '⇌', propto: '∝',
    circ: '°', partial: '∂', nabla: '∇', sum: '∑', int: '∫', quad: '\u2003',
  };
  const TEX_FUNCTIONS = new Set(['sin', 'cos', 'tan', 'log', 'ln', 'exp', 'lim', 'max', 'min']);
  const isLetter = (c) => /^\p{L}$/u.test(c);
  const isAsciiLetter = (c) => /^[A-Za-z]$/.test(c);

  function tex(source) {
    const cps = Array.from(String(source ?? ''));
    let i = 0;
    let depth = 0;
    const sequence = (untilBrace, italic) => {
      let out = '';
      while (i < cps.length) {
        if (cps[i] === '}') {
          i += 1;
          if (untilBrace) return out;
          continue;
        }
        out += item(italic);
      }
      return out;
    };
    const group = (italic) => {
      while (i < cps.length && /\s/.test(cps[i])) i += 1;
      if (i >= cps.length) return '';
      if (cps[i] === '{') {
        i += 1;
        return nested(() => sequence(true, italic));
      }
      return item(italic);
    };
    const nested = (fn) => {
      depth += 1;
      try {
        return depth > 64 ? esc(cps.splice(i).join('')) : fn();
      } finally {
        depth -= 1;
      }
    };
    const rawGroup = () => {
      while (i < cps.length && /\s/.test(cps[i])) i += 1;
      if (cps[i] !== '{') return i < cps.length ? esc(cps[i++]) : '';
      i += 1;
      let level = 1;
      let text = '';
      while (i < cps.length) {
        const c = cps[i++];
        if (c === '{') level += 1;
        else if (c === '}' && --level === 0) break;
        text += c;
      }
      return esc(text);
    };
    const command = (italic) => {
      i += 1;
      if (i >= cps.length) return '';
      const c = cps[i];
      if (!isAsciiLetter(c)) {
        i += 1;
        if (c === ',') return '\u2009';
        if (c === ' ' || c === ';') return ' ';
        return esc(c);
      }
      let name = '';
      while (i < cps.length && isAsciiLetter(cps[i])) name += cps[i++];
      switch (name) {
        case 'frac':
        case 'dfrac': {
          const top = group(italic);
          const bottom = group(italic);
          return `<span class="tx-frac"><span class="tx-num">${top}</span><span class="tx-den">${bottom}</span></span>`;
        }
        case 'sqrt':
          return `<span class="tx-sqrt">√<span class="tx-rad">${group(italic)}</span></span>`;
        case 'text':
          return `<span class="tx-up">${rawGroup()}</span>`;
        case 'mathrm':
        case 'operatorname':
          return `<span class="tx-up">${group(false)}</span>`;
        case 'mathbf':
          return `<b>${group(false)}</b>`;
        case 'vec':
          return `<span class="tx-vec">${group(italic)}</span>`;
        case 'left':
        case 'right':
          if (cps[i] === '.') i += 1;
          return '';
        default:
          if (TEX_FUNCTIONS.has(name)) return `<span class="tx-up">${name}</span>`;
          if (Object.hasOwn(TEX_SYMBOLS, name)) return TEX_SYMBOLS[name];
          return esc(name);
      }
    };
    const item = (italic) => {
      const c = cps[i];
      if (c === '{') {
        i += 1;
        return nested(() => sequence(true, italic));
      }
      if (c === '^' || c === '_') {
        i += 1;
        const g = nested(() => group(italic));
        return c === '^' ? `<sup>${g}</sup>` : `<sub>${g}</sub>`;
      }
      if (c === '\\') return nested(() => command(italic));
      i += 1;
      if (c === '=') return ' = ';
      if (c === '+') return ' + ';
      if (c === '-') return ' − ';
      if (isLetter(c) && italic) return `<i>${esc(c)}</i>`;
      return esc(c);
    };
    return sequence(false, true).replace(/[ \t\r\n]+/g, ' ').trim();
  }

  function drawEquation(spec) {
    const source = str(spec.tex);
    if (!source.trim()) return '';
    return `<div class="dg-eq serif">${tex(source)}</div>`;
  }

  // ---- plot: an expression compiler, never code -----------------------------------------------

  const PLOT_FUNCTIONS = {
    sin: Math.sin, cos: Math.cos, tan: Math.tan, sqrt: Math.sqrt, abs: Math.abs, log: Math.log10, ln: Math.log, exp: Math.exp,
  };

  function compileExpr(text) {
    const src = String(text ?? '').toLowerCase();
    const tokens = [];
    const pattern = /\s*(?:(\d+\.?\d*(?:e[+-]?\d+)?|\.\d+(?:e[+-]?\d+)?)|([a-z]+)|([-+*/^(),]))/y;
    let at = 0;
    while (at < src.length) {
      if (/^\s*$/.test(src.slice(at))) break;
      pattern.lastIndex = at;
      const m = pattern.exec(src);
      if (!m) return null;
      at = pattern.lastIndex;
      if (m[1] !== undefined) tokens.push({ type: 'num', v: m[1] });
      else if (m[2] !== undefined) tokens.push({ type: 'name', v: m[2] });
      else tokens.push({ type: 'op', v: m[3] });
    }
    let p = 0;
    const peek = () => tokens[p];
    const isOp = (t, ops) => Boolean(t) && t.type === 'op' && ops.includes(t.v);
    const fail = () => {
      throw new Error('not an expression');
    };
    const atom = () => {
      const t = tokens[p++];
      if (!t) fail();
      if (isOp(t, '(')) {
        const inner = sum();
        if (!isOp(tokens[p++], ')')) fail();
        return inner;
      }
      if (t.type === 'num') {
        const v = Number(t.v);
        return () => v;
      }
      if (t.type === 'name') {
        if (t.v === 'x') return (x) => x;
        if (t.v === 'pi') return () => Math.PI;
        if (t.v === 'e') return () => Math.E;
        const fn = PLOT_FUNCTIONS[t.v];
        if (fn && Object.hasOwn(PLOT_FUNCTIONS, t.v)) {
          const arg = atom();
          return (x) => fn(arg(x));
        }
      }
      return fail();
    };
    const power = () => {
      const base = atom();
      if (isOp(peek(), '^')) {
        p += 1;
        const exponent = unary();
        return (x) => base(x) ** exponent(x);
      }
      return base;
    };
    const unary = () => {
      if (isOp(peek(), '-+')) {
        const sign = tokens[p++].v;
        const inner = unary();
        return sign === '-' ? (x) => -inner(x) : inner;
      }
      return power();
    };
    const term = () => {
      let f = unary();
      for (;;) {
        const t = peek();
        if (isOp(t, '*/')) {
          p += 1;
          const g = unary();
          const a = f;
          f = t.v === '*' ? (x) => a(x) * g(x) : (x) => a(x) / g(x);
        } else if (t && (isOp(t, '(') || t.type === 'name' || t.type === 'num')) {
          const g = power();
          const a = f;
          f = (x) => a(x) * g(x);
        } else return f;
      }
    };
    const sum = () => {
      let f = term();
      while (isOp(peek(), '+-')) {
        const op = tokens[p++].v;
        const g = term();
        const a = f;
        f = op === '+' ? (x) => a(x) + g(x) : (x) => a(x) - g(x);
      }
      return f;
    };
    try {
      if (!tokens.length) return null;
      const f = sum();
      if (p !== tokens.length) return null;
      if (typeof f(1) !== 'number') return null;
      return (x) => f(Number(x));
    } catch (err) {
      return null;
    }
  }

  function niceStep(raw) {
    if (!(raw > 0) || !Number.isFinite(raw)) return 1;
    const p = 10 ** Math.floor(Math.log10(raw));
    for (const m of [1, 2, 2.5, 5, 10]) if (m * p >= raw * (1 - 1e-12)) return m * p;
    return 10 * p;
  }

  const SUPERSCRIPT_DIGITS = '⁰¹²³⁴⁵⁶⁷⁸⁹';

  function drawPlot(spec) {
    const range = list(spec.x).map((v) => num(v));
    let [x0, x1] = range.length === 2 && range[1] > range[0] ? range : [-5, 5];
    if (!(x1 > x0)) [x0, x1] = [-5, 5];
    const series = [];
    list(spec.functions).map(str).forEach((text, i) => {
      const f = compileExpr(text);
      if (!f) return;
      const pts = [];
      for (let k = 0; k <= 200; k += 1) {
        const x = x0 + ((x1 - x0) * k) / 200;
        let y;
        try {
          y = f(x);
        } catch (err) {
          y = NaN;
        }
        pts.push([x, y]);
      }
      series.push({ text, pts, colour: colour(i), curve: true });
    });
    const points = list(spec.points).map((p) => (Array.isArray(p) ? [num(p[0]), num(p[1])] : [NaN, NaN]))
      .filter(([x, y]) => Number.isFinite(x) && Number.isFinite(y));
    if (points.length) series.push({ pts: points, colour: colour(list(spec.functions).length), curve: false });
    const ys = series.flatMap((s) => s.pts.map(([, y]) => y)).filter(Number.isFinite).sort((a, b) => a - b);
    if (!ys.length) return '';
    let y0 = ys[Math.floor(0.02 * ys.length)];
    let y1 = ys[Math.max(0, Math.ceil(0.98 * ys.length) - 1)];
    if (Math.abs(y1 - y0) < 1e-9) {
      y0 -= 1;
      y1 += 1;
    }
    const pad = (y1 - y0) * 0.08;
    y0 -= pad;
    y1 += pad;
    const W = 340;
    const H = 240;
    const L = 36;
    const T = 12;
    const pw = W - 36 - 10;
    const ph = H - 12 - 30;
    const X = (x) => L + ((x - x0) / (x1 - x0)) * pw;
    const Y = (y) => T + (1 - (y - y0) / (y1 - y0)) * ph;
    let grid = '';
    const xs = niceStep((x1 - x0) / 5);
    for (let k = Math.ceil(x0 / xs), n = 0; k * xs <= x1 + 1e-9 && n < 60; k += 1, n += 1) {
      const x = X(k * xs);
      grid += `<path class="dg-grid" d="M${r1(x)} ${T}V${T + ph}"/><text class="dg-tick" x="${r1(x)}" y="${T + ph + 13}" text-anchor="middle">${esc(fmtNum(k * xs))}</text>`;
    }
    const ysStep = niceStep((y1 - y0) / 5);
    for (let k = Math.ceil(y0 / ysStep), n = 0; k * ysStep <= y1 + 1e-9 && n < 60; k += 1, n += 1) {
      const y = Y(k * ysStep);
      grid += `<path class="dg-grid" d="M${L} ${r1(y)}H${L + pw}"/><text class="dg-tick" x="${L - 4}" y="${r1(y + 3.5)}" text-anchor="end">${esc(fmtNum(k * ysStep))}</text>`;
    }
    if (x0 <= 0 && x1 >= 0) grid += `<path class="dg-axis" d="M${r1(X(0))} ${T}V${T + ph}"/>`;
    if (y0 <= 0 && y1 >= 0) grid += `<path class="dg-axis" d="M${L} ${r1(Y(0))}H${L + pw}"/>`;
    const span = y1 - y0;
    let curves = '';
    for (const s of series) {
      if (s.curve) {
        let d = '';
        let pen = false;
        for (const [x, y] of s.pts) {
          if (!Number.isFinite(y) || y < y0 - 2 * span || y > y1 + 2 * span) {
            pen = false;
            continue;
          }
          d += `${pen ? 'L' : 'M'}${r1(X(x))} ${r1(Y(y))}`;
          pen = true;
        }
        if (d) curves += `<path class="dg-curve" d="${d}" fill="none" stroke="${s.colour}" stroke-width="2.2"/>`;
      } else {
        curves += `<polyline class="dg-series" points="${s.pts.map(([x, y]) => `${r1(X(x))},${r1(Y(y))}`).join(' ')}" fill="none" stroke="${s.colour}" stroke-width="1.6"/>`;
        curves += s.pts.map(([x, y]) => `<circle cx="${r1(X(x))}" cy="${r1(Y(y))}" r="3.4" fill="${s.colour}"/>`).join('');
      }
    }
    // Curves and points stay inside the plot area.
    const clipped = `<svg x="${L}" y="${T}" width="${pw}" height="${ph}" viewBox="${L} ${T} ${pw} ${ph}" overflow="hidden">${curves}</svg>`;
    let legend = '';
    series.filter((s) => s.curve).forEach((s, k) => {
      const text = `y = ${s.text.replace(/\^(\d)/g, (_, d) => SUPERSCRIPT_DIGITS[Number(d)])}`;
      const y = T + 8 + 18 * k;
      legend += `<g class="dg-legend"><rect x="${L + 6}" y="${y}" width="${r1(Math.min(pw - 12, estimate(text, 11) + 28))}" height="16" rx="4"/>` +
        `<path d="M${L + 11} ${y + 8}h12" stroke="${s.colour}" stroke-width="2.4"/>` +
        `<text class="dg-n" x="${L + 27}" y="${y + 11.5}">${esc(text)}</text></g>`;
    });
    const xlabel = str(spec.xlabel);
    const ylabel = str(spec.ylabel);
    const axisCaption = xlabel || ylabel
      ? `<text class="dg-n" x="${W - 4}" y="${H - 3}" text-anchor="end">${esc(`x: ${xlabel || 'x'} · y: ${ylabel || 'y'}`)}</text>` : '';
    return svgFrame(W, H, 'dg-plot', grid + clipped + legend + axisCaption);
  }

  // ---- svg: a model-written drawing, rebuilt from an allow-list -------------------------------

  const MODEL_SVG_ELEMENTS = new Set(['svg', 'g', 'defs', 'symbol', 'use', 'path', 'rect', 'circle', 'ellipse', 'line',
    'polyline', 'polygon', 'text', 'tspan', 'textPath', 'linearGradient', 'radialGradient', 'stop', 'marker']);
  const PRESENTATION = new Set(['fill', 'fill-opacity', 'fill-rule', 'stroke', 'stroke-width', 'stroke-opacity',
    'stroke-dasharray', 'stroke-dashoffset', 'stroke-linecap', 'stroke-linejoin', 'stroke-miterlimit', 'opacity',
    'font-size', 'font-family', 'font-weight', 'font-style', 'text-anchor', 'dominant-baseline', 'alignment-baseline',
    'baseline-shift', 'letter-spacing', 'word-spacing', 'text-decoration', 'visibility', 'display', 'color', 'stop-color',
    'stop-opacity', 'marker-start', 'marker-mid', 'marker-end', 'clip-rule', 'paint-order', 'vector-effect', 'transform']);
  const GEOMETRY = new Set(['x', 'y', 'x1', 'y1', 'x2', 'y2', 'cx', 'cy', 'r', 'rx', 'ry', 'fx', 'fy', 'width', 'height', 'd',
    'points', 'dx', 'dy', 'rotate', 'textLength', 'lengthAdjust', 'viewBox', 'preserveAspectRatio', 'gradientUnits',
    'gradientTransform', 'spreadMethod', 'offset', 'markerWidth', 'markerHeight', 'refX', 'refY', 'orient', 'markerUnits',
    'startOffset', 'pathLength']);
  const VALUE_FUNCTIONS = new Set(['rgb', 'rgba', 'hsl', 'hsla', 'translate', 'rotate', 'scale', 'matrix', 'skewx', 'skewy']);
  const LOCAL_ID = /^[A-Za-z_][\w.-]{0,80}$/;

  // A value that loads nothing: local url(#id) references (renamed into this drawing's ids) and a few
  // value functions only; no escapes, no schemes.
  function safeValue(value, prefix) {
    let v = String(value);
    if (v.length > 20000 || /[\\<>@:;{}]/.test(v.replace(/url\(\s*#[\w.-]+\s*\)/g, ''))) return null;
    v = v.replace(/url\(\s*#([\w.-]+)\s*\)/g, (_, id) => `url(#${prefix}${id})`);
    const rest = v.replace(/url\(#[\w.-]+\)/g, '');
    for (const m of rest.matchAll(/([A-Za-z-]*)\s*\(/g)) if (!VALUE_FUNCTIONS.has(m[1].toLowerCase())) return null;
    return v;
  }

  function safeStyle(style, prefix) {
    const kept = [];
    for (const declaration of String(style).split(';')) {
      const colon = declaration.indexOf(':');
      if (colon < 0) continue;
      const name = declaration.slice(0, colon).trim().toLowerCase();
      const value = safeValue(declaration.slice(colon + 1).trim(), prefix);
      if (PRESENTATION.has(name) && value !== null && value !== '') kept.push(`${name}:${value}`);
    }
    return kept.join(';');
  }

  function rebuildModelSvg(root, prefix) {
    const out = document.implementation.createDocument(SVG_NS, 'svg', null);
    let budget = 5000;
    const isSvgElement = (node) => node.nodeType === 1 && (node.namespaceURI === SVG_NS || node.namespaceURI === null);
    const copyAttributes = (from, to) => {
      for (const attr of Array.from(from.attributes)) {
        const name = attr.localName;
        const value = attr.value;
        if (name === 'href') {
          const target = value.trim();
          if (target.startsWith('#') && LOCAL_ID.test(target.slice(1))) to.setAttribute('href', `#${prefix}${target.slice(1)}`);
          continue;
        }
        if (attr.namespaceURI) continue;
        if (name === 'id') {
          if (LOCAL_ID.test(value)) to.setAttribute('id', `${prefix}${value}`);
          continue;
        }
        if (name === 'style') {
          const kept = safeStyle(value, prefix);
          if (kept) to.setAttribute('style', kept);
          continue;
        }
        if (!PRESENTATION.has(name) && !GEOMETRY.has(name)) continue;
        const safe = safeValue(value, prefix);
        if (safe !== null) to.setAttribute(name, safe);
      }
    };
    const copyChildren = (from, to, depth) => {
      for (const node of Array.from(from.childNodes)) {
        if (node.nodeType === 3 || node.nodeType === 4) {
          if (['text', 'tspan', 'textPath'].includes(to.localName)) to.appendChild(out.createTextNode(node.data));
          continue;
        }
        if (!isSvgElement(node) || !MODEL_SVG_ELEMENTS.has(node.localName) || depth > 40 || --budget < 0) continue;
        const el = out.createElementNS(SVG_NS, node.localName);
        copyAttributes(node, el);
        to.appendChild(el);
        copyChildren(node, el, depth + 1);
      }
    };
    const svg = out.documentElement;
    copyAttributes(root, svg);
    svg.removeAttribute('width');
    svg.removeAttribute('height');
    svg.removeAttribute('style');
    if (!svg.getAttribute('viewBox')) svg.setAttribute('viewBox', '0 0 380 260');
    svg.setAttribute('class', 'dg-svg');
    svg.setAttribute('role', 'img');
    copyChildren(root, svg, 0);
    return new XMLSerializer().serializeToString(svg);
  }

  function stripFence(text) {
    const body = String(text ?? '').trim();
    const m = /^```[\w-]*[ \t]*\r?\n?([\s\S]*?)\r?\n?```\s*$/.exec(body);
    return (m ? m[1] : body).trim();
  }

  let modelSvgSeq = 0;

  function drawModelSvg(spec) {
    const text = stripFence(spec.svg);
    if (!text) return '';
    let doc;
    try {
      doc = new DOMParser().parseFromString(text, 'image/svg+xml');
    } catch (err) {
      return '';
    }
    const root = doc.documentElement;
    if (!root || root.localName !== 'svg' || doc.getElementsByTagName('parsererror').length) return '';
    if (root.namespaceURI !== SVG_NS && root.namespaceURI !== null) return '';
    const labels = [];
    for (const el of Array.from(root.getElementsByTagName('*'))) {
      if (el.localName !== 'text') continue;
      const label = el.textContent.replace(/\s+/g, ' ').trim();
      if (!label) continue;
      const transforms = [];
      for (let g = el.parentElement; g && g !== root.parentElement; g = g.parentElement) {
        if (g.localName === 'g' && g.getAttribute('transform')) transforms.push(g.getAttribute('transform').trim());
      }
      const translated = transforms.some((t) => /translate\s*\(/i.test(t));
      const x = parseFloat(el.getAttribute('x'));
      const y = parseFloat(el.getAttribute('y'));
      const numeric = (a) => a !== null && /^\s*[-+]?(\d+\.?\d*|\.\d+)(e[-+]?\d+)?/i.test(a);
      const placed = (numeric(el.getAttribute('x')) && numeric(el.getAttribute('y'))) || translated;
      const key = `${Number.isFinite(x) ? Math.round(x / 10) : 0},${Number.isFinite(y) ? Math.round(y / 10) : 0}|${transforms.join('|')}`;
      labels.push({ label, placed, key });
    }
    if (labels.length >= 2 && (labels.filter((l) => !l.placed).length >= 2 || new Set(labels.map((l) => l.key)).size === 1)) {
      return drawRadial(str(spec.title) || 'Key concepts', labels.slice(0, 12).map((l) => ({ label: cut(l.label, 40) })), 'dg-parts');
    }
    modelSvgSeq += 1;
    return `<div class="dg-custom-svg">${rebuildModelSvg(root, `dgm${modelSvgSeq}-`)}</div>`;
  }

  // ---- forces ---------------------------------------------------------------------------------

  function drawForces(spec) {
    const forces = list(spec.forces).filter((f) => f && typeof f === 'object');
    if (!forces.length) return '';
    const cx = 160;
    const cy = 128;
    const incline = num(spec.incline, 0);
    let body = '';
    if (incline > 0) {
      const rise = Math.tan((Math.min(incline, 80) * Math.PI) / 180) * 280;
      body += `<path class="dg-ground" d="M20 232L300 ${r1(232 - rise)}L300 232Z"/>`;
      body += `<text class="dg-n" x="64" y="226">${esc(`${Math.round(incline)}°`)}</text>`;
    } else {
      body += '<path class="dg-axis" d="M40 158H280"/>';
      let hatch = '';
      for (let k = 0; k < 12; k += 1) hatch += `M${r1(44 + k * 20)} 158l-10 12`;
      body += `<path class="dg-hatch" d="${hatch}"/>`;
    }
    const name = str(spec.body) || 'Body';
    const turn = incline > 0 ? ` transform="rotate(${r1(-incline)} ${cx} ${cy})"` : '';
    body += `<g class="dg-node root" data-t="${esc(name)}"${turn}><rect x="${cx - 34}" y="${cy - 30}" width="68" height="60" rx="5"/>` +
      `${textBlock(wrapLines(name, 9, 2), cx, cy + 4.5 - (wrapLines(name, 9, 2).length - 1) * 6.5, 13)}</g>`;
    forces.forEach((force, i) => {
      const a = (num(force.angle, 0) * Math.PI) / 180;
      const size = num(force.size, 1);
      const dx = Math.cos(a);
      const dy = -Math.sin(a);
      const reach = 30 + 58 * size;
      const [x1, y1, x2, y2] = [cx + 26 * dx, cy + 26 * dy, cx + reach * dx, cy + reach * dy];
      const anchor = dx > 0.3 ? 'start' : dx < -0.3 ? 'end' : 'middle';
      const lx = cx + (reach + 12) * dx;
      const ly = cy + (reach + 12) * dy + (Math.abs(dy) > 0.7 ? (dy > 0 ? 8 : 0) : 4);
      body += `<g class="dg-force" data-t="${esc(str(force.label))}"><line x1="${r1(x1)}" y1="${r1(y1)}" x2="${r1(x2 - 6 * dx)}" y2="${r1(y2 - 6 * dy)}" ` +
        `stroke="${colour(i)}" stroke-width="3" stroke-linecap="round"/>${arrowHead(x1, y1, x2, y2, colour(i), 11)}` +
        `<text class="dg-l" x="${r1(lx)}" y="${r1(ly)}" text-anchor="${anchor}" fill="${colour(i)}">${esc(cut(str(force.label), 22))}</text></g>`;
    });
    return svgFrame(320, 260, 'dg-forces', body);
  }

  // ---- circuit --------------------------------------------------------------------------------

  // One symbol drawn along a wire through (0, 0), turned upright when asked, with its label.
  function circuitSymbol(kind, x, y, upright, label, beside = false) {
    let s = '';
    switch (kind) {
      case 'cell':
        s = '<rect class="dg-gap" x="-9" y="-3" width="18" height="6"/><path class="dg-sym" d="M-5 -15V15"/>' +
          '<path class="dg-sym" d="M5 -8V8" stroke-width="4"/>';
        break;
      case 'resistor':
        s = '<rect class="dg-gap dg-sym" x="-18" y="-7" width="36" height="14"/>';
        break;
      case 'bulb':
        s = '<circle class="dg-gap dg-sym" r="11"/><path class="dg-sym" d="M-7.8 -7.8L7.8 7.8M7.8 -7.8L-7.8 7.8"/>';
        break;
      case 'switch':
        s = '<rect class="dg-gap" x="-12" y="-3" width="24" height="6"/><circle class="dg-sym" cx="-12" r="2.5"/>' +
          '<circle class="dg-sym" cx="12" r="2.5"/><path class="dg-sym" d="M-10 -1L10 -11"/>';
        break;
      case 'capacitor':
        s = '<rect class="dg-gap" x="-4" y="-3" width="8" height="6"/><path class="dg-sym" d="M-4 -12V12M4 -12V12" stroke-width="3"/>';
        break;
      case 'ammeter':
      case 'voltmeter':
        s = `<circle class="dg-gap dg-sym" r="12"/><text class="dg-l b" y="4.5" text-anchor="middle"${upright ? ' transform="rotate(-90)"' : ''}>` +
          `${kind === 'ammeter' ? 'A' : 'V'}</text>`;
        break;
      case 'diode':
        s = '<rect class="dg-gap" x="-9" y="-3" width="18" height="6"/><path class="dg-sym dg-fill" d="M-8 -8L-8 8L6 0Z"/><path class="dg-sym" d="M6 -8V8"/>';
        break;
      default:
        s = '';
    }
    const turn = upright ? ' rotate(90)' : '';
    const text = label
      ? beside
        ? `<text class="dg-l" x="${r1(x + 40)}" y="${r1(y + 4.5)}">${esc(cut(label, 12))}</text>`
        : upright
        ? `<text class="dg-l" x="${r1(x - 22)}" y="${r1(y + 4.5)}" text-anchor="end">${esc(cut(label, 14))}</text>`
        : `<text class="dg-l" x="${r1(x)}" y="${r1(y - 18)}" text-anchor="middle">${esc(cut(label, 16))}</text>`
      : '';
    return `<g class="dg-node dg-part" data-t="${esc(label || kind)}"><g transform="translate(${r1(x)} ${r1(y)})${turn}">${s}</g>${text}</g>`;
  }

  function drawCircuit(spec) {
    const items = list(spec.items).filter((it) => it && typeof it === 'object');
    if (!items.length) return '';
    const cellAt = items.findIndex((it) => it.kind === 'cell');
    const cellLabel = cellAt >= 0 ? str(items[cellAt].label) : '';
    const rest = items.filter((_, i) => i !== cellAt);
    const topCount = Math.ceil(rest.length / 2);
    const top = rest.slice(0, topCount);
    const bottom = rest.slice(topCount);
    const bank = (it) => list(it.parallel).filter((b) => b && typeof b === 'object');
    const height = (it) => (bank(it).length ? (bank(it).length - 1) * 36 : 0);
    const topH = Math.max(0, ...top.map(height));
    const T = 40;
    const B = T + 130 + topH;
    const H = B + 26 + Math.max(0, ...bottom.map(height));
    let wires = `<path class="dg-wire" d="M70 ${T}H300V${B}H70Z"/>`;
    let symbols = circuitSymbol('cell', 70, (T + B) / 2, true, cellLabel);
    const put = (it, x, y) => {
      const branches = bank(it);
      if (!branches.length) {
        symbols += circuitSymbol(str(it.kind), x, y, false, str(it.label));
        return;
      }
      const last = y + (branches.length - 1) * 36;
      wires += `<path class="dg-wire" d="M${r1(x - 34)} ${y}V${last}M${r1(x + 34)} ${y}V${last}"/>`;
      branches.forEach((branch, j) => {
        const by = y + 36 * j;
        if (j) wires += `<path class="dg-wire" d="M${r1(x - 34)} ${by}H${r1(x + 34)}"/>`;
        symbols += circuitSymbol(str(branch.kind), x, by, false, str(branch.label), j > 0);
      });
    };
    top.forEach((it, j) => put(it, 70 + (230 * (j + 1)) / (top.length + 1), T));
    bottom.forEach((it, j) => put(it, 300 - (230 * (j + 1)) / (bottom.length + 1), B));
    return svgFrame(340, H, 'dg-circuit', wires + symbols);
  }

  // ---- rays -----------------------------------------------------------------------------------

  const OPTICS = ['convex_lens', 'concave_lens', 'concave_mirror', 'convex_mirror', 'plane_mirror'];

  // Where the image of an object at distance u lies, and what it is like.
  function rayImage(optic, f, u) {
    let v;
    if (optic === 'convex_lens' || optic === 'concave_mirror') v = Math.abs(u - f) < 1e-9 ? Infinity : (u * f) / (u - f);
    else if (optic === 'concave_lens' || optic === 'convex_mirror') v = (-u * f) / (u + f);
    else v = -u;
    const finite = Number.isFinite(v) && Math.abs(v) < 40 * Math.max(u, f);
    const lens = optic.endsWith('_lens');
    return { v, finite, real: finite && v > 0, x: lens ? v : -v, height: finite ? -v / u : 0 };
  }

  function drawRays(spec) {
    const optic = str(spec.optic);
    if (!OPTICS.includes(optic)) return '';
    const f = Math.abs(num(spec.f, 10)) || 10;
    const u = Math.abs(num(spec.u, 2 * f)) || 2 * f;
    const lens = optic.endsWith('_lens');
    const img = rayImage(optic, f, u);
    const acc = accent();
    const extent = [-u, 0];
    if (img.finite) extent.push(img.x);
    if (lens || optic === 'concave_mirror') extent.push(-2 * f);
    if (lens || optic === 'convex_mirror') extent.push(2 * f);
    if (optic === 'concave_mirror') extent.push(0.5 * f);
    let lo = Math.min(...extent);
    let hi = Math.max(...extent);
    const margin = (hi - lo) * 0.1 || 1;
    lo -= margin;
    hi += margin;
    const W = 360;
    const H = 230;
    const A = 120;
    const X = (x) => ((x - lo) / (hi - lo)) * W;
    const Y = (h) => A - h * 40;
    const clampH = (h) => Math.max(-2.6, Math.min(2.6, h));
    const x0 = X(0);
    let body = `<path class="dg-axis" d="M0 ${A}H${W}"/>`;
    if (optic === 'convex_lens') {
      body += `<path class="dg-lens" d="M${r1(x0)} 36Q${r1(x0 + 18)} ${A} ${r1(x0)} 204Q${r1(x0 - 18)} ${A} ${r1(x0)} 36Z"/>`;
    } else if (optic === 'concave_lens') {
      body += `<path class="dg-lens" d="M${r1(x0 - 10)} 36H${r1(x0 + 10)}Q${r1(x0 + 1)} ${A} ${r1(x0 + 10)} 204H${r1(x0 - 10)}Q${r1(x0 - 1)} ${A} ${r1(x0 - 10)} 36Z"/>`;
    } else {
      const bend = optic === 'concave_mirror' ? -12 : optic === 'convex_mirror' ? 12 : 0;
      body += `<path class="dg-mirror" d="M${r1(x0)} 36Q${r1(x0 - 2 * bend)} ${A} ${r1(x0)} 204" fill="none"/>`;
      let hatch = '';
      for (let k = 0; k < 9; k += 1) {
        const t = (k + 0.5) / 9;
        const y = 36 + 168 * t;
        const x = (1 - t) * (1 - t) * x0 + 2 * (1 - t) * t * (x0 - 2 * bend) + t * t * x0;
        hatch += `M${r1(x + 1)} ${r1(y)}l8 -8`;
      }
      body += `<path class="dg-hatch" d="${hatch}"/>`;
    }
    const marks = lens
      ? [['F', -f], ['F′', f], ['2F', -2 * f], ['2F′', 2 * f]]
      : optic === 'concave_mirror' ? [['F', -f], ['C', -2 * f]] : optic === 'convex_mirror' ? [['F', f], ['C', 2 * f]] : [];
    for (const [name, x] of marks) {
      body += `<path class="dg-axis" d="M${r1(X(x))} ${A - 4}V${A + 4}"/><text class="dg-tick" x="${r1(X(x))}" y="${A + 16}" text-anchor="middle">${esc(name)}</text>`;
    }
    // Rays from the object's top, as lines through two points, drawn to the edge.
    const ray = (ax, ah, bx, bh, toX, dashed = false) => {
      const slope = (bh - ah) / (bx - ax);
      const h = ah + slope * (toX - ax);
      return `<path class="dg-ray${dashed ? ' virtual' : ''}" d="M${r1(X(ax))} ${r1(Y(ah))}L${r1(X(toX))} ${r1(Y(h))}"/>`;
    };
    const seg = (ax, ah, bx, bh, dashed = false) =>
      `<path class="dg-ray${dashed ? ' virtual' : ''}" d="M${r1(X(ax))} ${r1(Y(ah))}L${r1(X(bx))} ${r1(Y(bh))}"/>`;
    body += seg(-u, 1, 0, 1) + seg(-u, 1, 0, 0);
    if (lens) {
      if (optic === 'convex_lens') body += ray(0, 1, f, 0, hi);
      else body += ray(-f, 0, 0, 1, hi) + seg(-f, 0, 0, 1, true);
      body += ray(-u, 1, 0, 0, hi);
    } else {
      if (optic === 'concave_mirror') body += ray(0, 1, -f, 0, lo);
      else if (optic === 'convex_mirror') body += ray(f, 0, 0, 1, lo) + seg(0, 1, f, 0, true);
      else body += seg(0, 1, lo, 1);
      body += ray(0, 0, -u, -1, lo);
    }
    if (img.finite && !img.real) body += seg(0, 1, img.x, img.height, true) + seg(0, 0, img.x, img.height, true);
    const arrow = (x, h, stroke, dashed, label, cls) => {
      const top = Y(clampH(h));
      return `<g class="${cls}"><path d="M${r1(X(x))} ${A}V${r1(top)}" stroke="${stroke}" stroke-width="2.4"${dashed ? ' stroke-dasharray="5 3"' : ''}/>` +
        `${arrowHead(X(x), A, X(x), top, stroke, 9)}<text class="dg-n" x="${r1(X(x))}" y="${r1(h >= 0 ? top - 6 : top + 14)}" text-anchor="middle">${esc(label)}</text></g>`;
    };
    body += arrow(-u, 1, 'currentColor', false, 'Object', 'dg-object');
    if (img.finite && Math.abs(img.height) > 0.02) body += arrow(img.x, img.height, acc, !img.real, 'Image', 'dg-image');
    const name = optic.replace('_', ' ');
    const ratio = Math.abs(img.v / u);
    const description = !img.finite
      ? 'image at infinity'
      : `${img.real ? 'real, inverted' : 'virtual, upright'}, ${ratio > 1.05 ? 'magnified' : ratio < 0.95 ? 'diminished' : 'same size'}`;
    body += `<text class="dg-l b dg-caption" x="6" y="16">${esc(`${name.charAt(0).toUpperCase()}${name.slice(1)}: ${description}`)}</text>`;
    return svgFrame(W, H, 'dg-rays', body);
  }

  // ---- molecule: SMILES, layout and drawing ---------------------------------------------------

  const VALENCE = { B: 3, C: 4, N: 3, O: 2, P: 3, S: 2, F: 1, Cl: 1, Br: 1, I: 1 };

  function parseSmiles(text) {
    const s = String(text ?? '');
    const atoms = [];
    const bonds = [];
    const branches = [];
    const rings = new Map();
    let prev = null;
    let order = null;
    const bond = (a, b, o, ring) => {
      const explicit = o !== null && o !== undefined;
      bonds.push({ a, b, order: !explicit && atoms[a].aromatic && atoms[b].aromatic ? 1.5 : explicit ? o : 1, ring });
    };
    const atom = (el, aromatic, hcount, charge, bracket) => {
      const index = atoms.length;
      atoms.push({ el, aromatic, hcount, charge, bracket, valence: VALENCE[el] ?? 0 });
      if (prev !== null) bond(prev, index, order, false);
      prev = index;
      order = null;
    };
    for (let i = 0; i < s.length;) {
      const c = s[i];
      if (c === '(') {
        branches.push(prev);
        i += 1;
      } else if (c === ')') {
        if (branches.length) prev = branches.pop();
        i += 1;
      } else if (c === '-' || c === '=' || c === '#') {
        order = c === '-' ? 1 : c === '=' ? 2 : 3;
        i += 1;
      } else if (c === ':' || c === '/' || c === '\\') {
        i += 1;
      } else if (c === '.') {
        prev = null;
        order = null;
        i += 1;
      } else if (/[0-9%]/.test(c)) {
        let label;
        if (c === '%') {
          if (!/^[0-9]{2}$/.test(s.slice(i + 1, i + 3))) {
            i += 1;
            continue;
          }
          label = s.slice(i + 1, i + 3);
          i += 3;
        } else {
          label = c;
          i += 1;
        }
        if (prev === null) continue;
        if (rings.has(label)) {
          const open = rings.get(label);
          rings.delete(label);
          const o = Math.max(open.order ?? 0, order ?? 0);
          if (open.atom !== prev) bond(open.atom, prev, o || null, true);
        } else rings.set(label, { atom: prev, order });
        order = null;
      } else if (c === '[') {
        const end = s.indexOf(']', i);
        if (end < 0) break;
        const inner = s.slice(i + 1, end);
        i = end + 1;
        const m = /^(\d*)(se|as|[cnops]|[A-Z][a-z]?)/.exec(inner);
        if (!m) continue;
        let rest = inner.slice(m[0].length).replace(/^@+(?:TH|AL|SP|TB|OH)?\d*/, '');
        let hcount = 0;
        const h = /^H(\d*)/.exec(rest);
        if (h) {
          hcount = h[1] ? Number(h[1]) : 1;
          rest = rest.slice(h[0].length);
        }
        const q = /^([+-]+)(\d*)/.exec(rest);
        const aromatic = m[2] === m[2].toLowerCase();
        const el = aromatic ? m[2].charAt(0).toUpperCase() + m[2].slice(1) : m[2];
        atom(el, aromatic, hcount, q ? q[0] : '', true);
      } else {
        const two = s.slice(i, i + 2);
        if (two === 'Cl' || two === 'Br') {
          atom(two, false, null, '', false);
          i += 2;
        } else if ('BCNOPSFI'.includes(c)) {
          atom(c, false, null, '', false);
          i += 1;
        } else if ('bcnops'.includes(c)) {
          atom(c.toUpperCase(), true, null, '', false);
          i += 1;
        } else i += 1;
      }
    }
    return { atoms, bonds };
  }

  function layoutMolecule(mol) {
    const n = mol.atoms.length;
    const adj = Array.from({ length: n }, () => []);
    mol.bonds.forEach((b, k) => {
      adj[b.a].push({ to: b.b, k });
      adj[b.b].push({ to: b.a, k });
    });
    // Rings: the shortest path between a closure's ends that avoids the closing bond.
    const rings = [];
    mol.bonds.forEach((b, k) => {
      if (!b.ring) return;
      const from = new Array(n).fill(-1);
      from[b.a] = b.a;
      const queue = [b.a];
      while (queue.length && from[b.b] < 0) {
        const at = queue.shift();
        for (const e of adj[at]) {
          if (e.k === k || from[e.to] >= 0) continue;
          from[e.to] = at;
          queue.push(e.to);
        }
      }
      if (from[b.b] < 0) return;
      const ring = [b.b];
      while (ring[ring.length - 1] !== b.a) ring.push(from[ring[ring.length - 1]]);
      rings.push(ring);
    });
    const pos = Array.from({ length: n }, () => null);
    const dir = new Array(n).fill(0);
    pos[0] = [0, 0];
    const queue = [0];
    while (queue.length) {
      const p = queue.shift();
      let k = 0;
      for (const e of adj[p]) {
        if (pos[e.to]) continue;
        const turn = k === 0 ? (p % 2 === 0 ? 60 : -60) : (k % 2 === 1 ? 1 : -1) * 90 * Math.ceil(k / 2);
        const angle = dir[p] + turn;
        const rad = (angle * Math.PI) / 180;
        pos[e.to] = [pos[p][0] + Math.cos(rad), pos[p][1] + Math.sin(rad)];
        dir[e.to] = angle;
        queue.push(e.to);
        k += 1;
      }
    }
    for (let i = 0; i < n; i += 1) if (!pos[i]) pos[i] = [0.7 * i, 2];
    const springs = mol.bonds.map((b) => [b.a, b.b, 1, 1]);
    for (const ring of rings) {
      const m = ring.length;
      for (let i = 0; i < m; i += 1) {
        for (let j = i + 2; j < m; j += 1) {
          const steps = Math.min(j - i, m - (j - i));
          if (steps < 2) continue;
          springs.push([ring[i], ring[j], Math.sin((Math.PI * steps) / m) / Math.sin(Math.PI / m), 1]);
        }
      }
    }
    const shareRing = (a, b, c) => rings.some((ring) => ring.includes(a) && ring.includes(b) && ring.includes(c));
    for (let a = 0; a < n; a += 1) {
      const triple = adj[a].some((e) => mol.bonds[e.k].order === 3);
      const length = triple ? 2 : adj[a].length >= 4 ? 1.41 : 1.73;
      for (let i = 0; i < adj[a].length; i += 1) {
        for (let j = i + 1; j < adj[a].length; j += 1) {
          const p = adj[a][i].to;
          const q = adj[a][j].to;
          if (p !== q && !shareRing(a, p, q)) springs.push([p, q, length, 0.5]);
        }
      }
    }
    for (let round = 0; round < 700; round += 1) {
      const step = 0.5 * (1 - round / 800);
      for (const [a, b, length, weight] of springs) {
        const dx = pos[b][0] - pos[a][0];
        const dy = pos[b][1] - pos[a][1];
        const d = Math.hypot(dx, dy) || 1e-6;
        const k = ((d - length) / d) * 0.25 * step * weight;
        pos[a][0] += dx * k;
        pos[a][1] += dy * k;
        pos[b][0] -= dx * k;
        pos[b][1] -= dy * k;
      }
      for (let i = 0; i < n; i += 1) {
        for (let j = i + 1; j < n; j += 1) {
          let dx = pos[j][0] - pos[i][0];
          let dy = pos[j][1] - pos[i][1];
          let d = Math.hypot(dx, dy);
          if (d >= Math.sqrt(3)) continue;
          if (d < 1e-6) {
            dx = 0.01 * (j - i);
            dy = 0.01;
            d = Math.hypot(dx, dy);
          }
          const push = (step * 0.06) / (d * d);
          const ux = (dx / d) * push;
          const uy = (dy / d) * push;
          pos[i][0] -= ux;
          pos[i][1] -= uy;
          pos[j][0] += ux;
          pos[j][1] += uy;
        }
      }
    }
    const mx = pos.reduce((s, p) => s + p[0], 0) / n;
    const my = pos.reduce((s, p) => s + p[1], 0) / n;
    let sxx = 0;
    let syy = 0;
    let sxy = 0;
    for (const [x, y] of pos) {
      sxx += (x - mx) ** 2;
      syy += (y - my) ** 2;
      sxy += (x - mx) * (y - my);
    }
    const angle = -0.5 * Math.atan2(2 * sxy, sxx - syy);
    const [c, s] = [Math.cos(angle), Math.sin(angle)];
    return { rings, pos: pos.map(([x, y]) => [(x - mx) * c - (y - my) * s, (x - mx) * s + (y - my) * c]) };
  }

  const ATOM_COLOURS = { O: '#D0342C', N: '#2F5FD0', S: '#B89400', P: '#E07A2F', F: '#2E9C5A', Cl: '#2E9C5A', Br: '#9C4A2E', I: '#7A3EA0' };
  const SUBSCRIPTS = '₀₁₂₃₄₅₆₇₈₉';
  const subscript = (n) => String(n).split('').map((d) => SUBSCRIPTS[Number(d)]).join('');

  function drawMolecule(spec) {
    const smiles = str(spec.smiles);
    const mol = parseSmiles(smiles);
    const n = mol.atoms.length;
    if (!n || n > 70) return '';
    const { rings, pos } = layoutMolecule(mol);
    const xs = pos.map((p) => p[0]);
    const ys = pos.map((p) => p[1]);
    const minX = Math.min(...xs);
    const minY = Math.min(...ys);
    const width = Math.max(...xs) - minX;
    const height = Math.max(...ys) - minY;
    const scale = Math.min(34, width > 0 ? 300 / width : Infinity, height > 0 ? 190 / height : Infinity);
    const name = str(spec.name);
    const W = Math.max(180, width * scale + 60);
    const H = height * scale + 60 + (name ? 20 : 0);
    const ox = (W - width * scale) / 2;
    const P = pos.map(([x, y]) => [ox + (x - minX) * scale, 30 + (y - minY) * scale]);
    const order = new Array(n).fill(0);
    for (const b of mol.bonds) {
      order[b.a] += b.order === 1.5 ? 1 : b.order;
      order[b.b] += b.order === 1.5 ? 1 : b.order;
    }
    const labelled = mol.atoms.map((a) => a.el !== 'C' || n === 1 || Boolean(a.charge));
    const centreOf = (ring) => [ring.reduce((s, i) => s + P[i][0], 0) / ring.length, ring.reduce((s, i) => s + P[i][1], 0) / ring.length];
    let bonds = '';
    for (const b of mol.bonds) {
      let [x1, y1] = P[b.a];
      let [x2, y2] = P[b.b];
      const d = Math.hypot(x2 - x1, y2 - y1) || 1;
      const ux = (x2 - x1) / d;
      const uy = (y2 - y1) / d;
      if (labelled[b.a]) [x1, y1] = [x1 + 9 * ux, y1 + 9 * uy];
      if (labelled[b.b]) [x2, y2] = [x2 - 9 * ux, y2 - 9 * uy];
      const line = (ox1, oy1, ox2, oy2) => `<path class="dg-bond" d="M${r1(ox1)} ${r1(oy1)}L${r1(ox2)} ${r1(oy2)}"/>`;
      const [nx, ny] = [-uy, ux];
      if (b.order === 2) {
        const ring = rings.find((r) => r.includes(b.a) && r.includes(b.b));
        if (ring) {
          const [cx, cy] = centreOf(ring);
          const side = (cx - (x1 + x2) / 2) * nx + (cy - (y1 + y2) / 2) * ny >= 0 ? 1 : -1;
          const o = 5.88 * side;
          bonds += line(x1, y1, x2, y2) + line(x1 + nx * o + 4 * ux, y1 + ny * o + 4 * uy, x2 + nx * o - 4 * ux, y2 + ny * o - 4 * uy);
        } else {
          bonds += line(x1 + nx * 2.31, y1 + ny * 2.31, x2 + nx * 2.31, y2 + ny * 2.31) +
            line(x1 - nx * 2.31, y1 - ny * 2.31, x2 - nx * 2.31, y2 - ny * 2.31);
        }
      } else if (b.order === 3) {
        for (const o of [-4.2, 0, 4.2]) bonds += line(x1 + nx * o, y1 + ny * o, x2 + nx * o, y2 + ny * o);
      } else bonds += line(x1, y1, x2, y2);
    }
    for (const ring of rings) {
      if (!ring.every((i) => mol.atoms[i].aromatic)) continue;
      const [cx, cy] = centreOf(ring);
      const radius = ring.reduce((s, i) => s + Math.hypot(P[i][0] - cx, P[i][1] - cy), 0) / ring.length;
      bonds += `<circle class="dg-bond dg-aromatic" cx="${r1(cx)}" cy="${r1(cy)}" r="${r1(0.6 * radius)}" fill="none"/>`;
    }
    let atoms = '';
    mol.atoms.forEach((a, i) => {
      if (!labelled[i]) return;
      const hs = a.bracket ? a.hcount : Math.max(0, a.valence - order[i] - (a.aromatic ? 1 : 0));
      const charge = a.charge === '+1' ? '+' : a.charge === '-1' ? '-' : a.charge;
      const [x, y] = P[i];
      const fill = ATOM_COLOURS[a.el] || 'currentColor';
      const text = `${esc(a.el)}${hs > 0 ? `H${hs > 1 ? subscript(hs) : ''}` : ''}` +
        `${charge ? `<tspan class="dg-charge" dy="-6">${esc(charge)}</tspan>` : ''}`;
      atoms += `<g class="dg-atom"><rect class="dg-gap" x="${r1(x - 8)}" y="${r1(y - 9)}" width="16" height="18"/>` +
        `<text class="dg-atom-l" x="${r1(x)}" y="${r1(y + 5)}" text-anchor="middle" fill="${fill}">${text}</text></g>`;
    });
    const title = name ? `<text class="dg-l b" x="${r1(W / 2)}" y="${r1(H - 10)}" text-anchor="middle">${esc(name)}</text>` : '';
    return svgFrame(W, H, 'dg-mol', bonds + atoms + title);
  }

  // ---- template: labelled drawings from the manifest ------------------------------------------

  const MANIFEST_URL = 'assets/diagrams/manifest.json';
  let manifest = null;
  const manifestListeners = [];
  const ready = (async () => {
    let loaded = {};
    try {
      const response = await fetch(MANIFEST_URL);
      if (response.ok) {
        const value = await response.json();
        if (value && typeof value === 'object' && !Array.isArray(value)) loaded = value;
      }
    } catch (err) {
      loaded = {};
    }
    manifest = loaded;
    for (const listener of manifestListeners) {
      try {
        listener(manifest);
      } catch (err) {
        logDiagram('diagrams', err);
      }
    }
    return manifest;
  })();

  function templateOf(id) {
    const key = str(id);
    if (!manifest || !key || !Object.hasOwn(manifest, key)) return null;
    const t = manifest[key];
    return t && typeof t === 'object' ? t : null;
  }

  function templateParts(t) {
    const parts = t && typeof t.parts === 'object' && t.parts ? t.parts : {};
    return Object.keys(parts).map((id) => ({ id, ...parts[id] })).filter((p) => p && typeof p === 'object');
  }

  const normalisePartName = (name) => String(name ?? '').toLowerCase().replace(/['’]/g, '').replace(/[^\p{L}\p{N}]+/gu, '_').replace(/^_+|_+$/g, '');
  const withoutParens = (label) => String(label ?? '').replace(/\([^)]*\)/g, ' ');
  const pluralForms = (word) => [word, ...(word.endsWith('es') ? [word.slice(0, -2)] : []), ...(word.endsWith('s') ? [word.slice(0, -1)] : [])];

  // The part id a name resolves to, by the first rule that matches, or null.
  function resolvePart(t, name) {
    const wanted = normalisePartName(name);
    if (!wanted) return null;
    const parts = templateParts(t);
    const labelsOf = (p) => [normalisePartName(p.label), normalisePartName(withoutParens(p.label))].filter(Boolean);
    const aliasesOf = (p) => list(p.alias).map(normalisePartName).filter(Boolean);
    const rules = [
      (p) => p.id === wanted,
      (p) => aliasesOf(p).includes(wanted),
      (p) => labelsOf(p).includes(wanted),
      (p) => {
        const mine = pluralForms(wanted);
        return [p.id, ...aliasesOf(p), ...labelsOf(p)].some((c) => pluralForms(c).some((form) => mine.includes(form)));
      },
      (p) => wanted.length > 3 && [p.id, ...labelsOf(p)].some((c) => c.includes(wanted) || (c.length > 3 && wanted.includes(c))),
    ];
    for (const rule of rules) {
      const found = parts.find(rule);
      if (found) return found.id;
    }
    return null;
  }

  const resolveAll = (t, names) => {
    const ids = [];
    for (const name of list(names)) {
      const id = resolvePart(t, name);
      if (id && !ids.includes(id)) ids.push(id);
    }
    return ids;
  };

  // The width of a label line at font size `size`, measured in the interface font when the page can.
  let measureContext = null;
  // The width of `text` at `size` in the labels' font and `weight`. A canvas that refuses the font
  // list (WebKit's takes no system-ui) would measure its own 10 px default: then the list without it,
  // else the estimate.
  function textWidth(text, size, weight = 500) {
    try {
      measureContext ||= document.createElement('canvas').getContext('2d');
      const family = getComputedStyle(document.documentElement).getPropertyValue('--ui').trim() || 'sans-serif';
      for (const fonts of [family, family.replace(/,?\s*system-ui/g, ''), 'sans-serif']) {
        measureContext.font = `${weight} 100px ${fonts}`;
        if (measureContext.font.includes('100px')) return (measureContext.measureText(String(text)).width / 100) * size;
      }
    } catch (err) {
      // measured below
    }
    return estimate(text, size);
  }

  function templateBox(t) {
    const vb = list(t.vb).map((v) => num(v));
    if (vb.length !== 4 || !vb.every(Number.isFinite) || vb[2] <= 0 || vb[3] <= 0) return null;
    const file = str(t.file);
    if (!/^[a-z0-9_-]+\.svg$/.test(file)) return null;
    return { vb, file };
  }

  function drawTemplate(spec, opts) {
    const t = templateOf(spec.id);
    const box = t && templateBox(t);
    if (!box) return '';
    const [vx, vy, vw, vh] = box.vb;
    const parts = templateParts(t).filter((p) => list(p.at).length === 2 && list(p.at).every((v) => Number.isFinite(num(v))));
    const highlighted = resolveAll(t, spec.highlight);
    const named = resolveAll(t, spec.labels);
    const active = resolveAll(t, opts.activeParts);
    const showAll = Boolean(opts.all) || (!highlighted.length && !named.length);
    const shownIds = showAll ? parts.map((p) => p.id) : [...new Set([...highlighted, ...named, ...active])];
    const speaking = new Set(active);
    const weightOfId = (id) => (speaking.has(id) ? 800 : highlighted.includes(id) ? 700 : 500);
    const shown = parts.filter((p) => shownIds.includes(p.id)).map((p) => ({ p, lines: wrapLines(str(p.label), 18, 2) }));
    // The longest line of a label at font size 1.
    const widest = Math.max(0, ...shown.flatMap((l) => l.lines.map((line) => textWidth(line, 1, weightOfId(l.p.id)))));
    let F = 0.045 * Math.max(vw, 0.8 * vh);
    // Drawn `opts.width` px wide (a card), labels in two columns would read smaller than
    // MIN_LABEL_PX: they go into one column on the right, their size set so that they read at it.
    let oneColumn = false;
    const width = Number(opts.width) || 0;
    if (width > 0 && shown.length) {
      const twoColumns = vw + 2 * Math.max(7.4, 0.6 + widest) * F;
      // One column at font size F: 0.5F to the left, the drawing, the column (0.6F + its text).
      const perF = 0.5 + 0.6 + widest;
      const room = width - MIN_LABEL_PX * perF;
      if ((F * width) / twoColumns < MIN_LABEL_PX && room > 0.3 * width) {
        oneColumn = true;
        F = Math.max(F, (MIN_LABEL_PX * vw) / room);
      }
    }
    const lh = 1.12 * F;
    const gap = 0.5 * F;
    const columns = { left: [], right: [] };
    for (const { p, lines } of shown) {
      const [px, py] = p.at.map(Number);
      (!oneColumn && px < vx + vw / 2 ? columns.left : columns.right).push({ p, px, py, lines, h: lines.length * lh });
    }
    let minY = vy;
    let maxY = vy + vh;
    for (const column of [columns.left, columns.right]) {
      column.sort((a, b) => a.py - b.py);
      let bottom = -Infinity;
      for (const label of column) {
        label.top = Math.max(label.py - label.h / 2, bottom + gap);
        bottom = label.top + label.h;
      }
      let limit = vy + vh;
      for (let i = column.length - 1; i >= 0; i -= 1) {
        const label = column[i];
        if (label.top + label.h > limit) label.top = limit - label.h;
        limit = label.top - gap;
      }
      for (const label of column) {
        minY = Math.min(minY, label.top - 0.2 * F);
        maxY = Math.max(maxY, label.top + label.h + 0.2 * F);
      }
    }
    // A column is 7.4F wide, or as wide as its longest line when that is wider: labels are never cut
    // off, measured in the weight each label is drawn in (bolder when lit or spoken).
    const weightOf = (label) => weightOfId(label.p.id);
    const textColumn = (column) => 0.6 * F + Math.max(0, ...column.flatMap((l) => l.lines.map((line) => textWidth(line, F, weightOf(l)))));
    const columnWidth = (column) => (oneColumn ? textColumn(column) : Math.max(7.4 * F, textColumn(column)));
    const leftW = columns.left.length ? columnWidth(columns.left) : 0.5 * F;
    const rightW = columns.right.length ? columnWidth(columns.right) : 0.5 * F;
    const W = vw + leftW + rightW;
    const H = maxY - minY;
    let calls = '';
    for (const [side, column] of [['left', columns.left], ['right', columns.right]]) {
      for (const label of column) {
        const left = side === 'left';
        const tx = left ? vx - 0.35 * F : vx + vw + 0.35 * F;
        const mid = label.top + label.h / 2;
        const edge = left ? vx + 0.2 * F : vx + vw - 0.2 * F;
        const start = left ? tx + 0.15 * F : tx - 0.15 * F;
        const hl = highlighted.includes(label.p.id);
        const classes = ['dg-call', hl ? 'hl' : '', speaking.has(label.p.id) ? 'speaking' : ''].filter(Boolean).join(' ');
        calls += `<g class="${classes}" data-part="${esc(label.p.id)}">` +
          (hl ? `<circle class="dg-glow" cx="${r1(label.px)}" cy="${r1(label.py)}" r="${r1(1.25 * F)}"/>` : '') +
          `<path class="dg-leader" d="M${r1(start)} ${r1(mid)}H${r1(edge)}L${r1(label.px)} ${r1(label.py)}" stroke-width="${r1(0.085 * F * 100) / 100}"/>` +
          `<circle class="dg-dot" cx="${r1(label.px)}" cy="${r1(label.py)}" r="${r1(0.2 * F)}"/>` +
          `<text class="dg-call-l" x="${r1(tx)}" text-anchor="${left ? 'end' : 'start'}" font-size="${r1(F)}">` +
          label.lines.map((line, i) => `<tspan x="${r1(tx)}" y="${r1(label.top + lh * i + 0.8 * F)}">${esc(line)}</tspan>`).join('') +
          '</text></g>';
      }
    }
    const image = `<image href="assets/diagrams/${esc(box.file)}" x="${r1(vx)}" y="${r1(vy)}" width="${r1(vw)}" height="${r1(vh)}" preserveAspectRatio="xMidYMid meet"/>`;
    const svg = `<svg class="dg-svg dg-tpl" xmlns="${SVG_NS}" viewBox="${r1(vx - leftW)} ${r1(minY)} ${r1(W)} ${r1(H)}" role="img" ` +
      `preserveAspectRatio="xMidYMid meet" aria-label="${esc(titleOf(spec))}">${image}${calls}</svg>`;
    const credit = `<p class="dg-credit">${esc(`Drawing: ${str(t.credit)} · ${str(t.license)}`)}</p>`;
    return svg + credit;
  }

  // ---- Dispatch -------------------------------------------------------------------------------

  function logDiagram(what, err) {
    const text = `${what}: ${err && err.stack ? err.stack : String(err)}`;
    try {
      dbg(text);
    } catch (e) {
      console.error(text);
    }
  }

  const DRAWERS = {
    tree: drawTree,
    mindmap: (spec) => drawRadial(str(spec.root?.label), kidsOf(spec.root), 'dg-mind'),
    parts: drawParts,
    svg: drawModelSvg,
    flowchart: drawFlowchart,
    cycle: drawCycle,
    timeline: drawTimeline,
    table: drawTable,
    matrix: drawMatrix,
    venn: drawVenn,
    chart: drawChart,
    econ: drawEcon,
    equation: drawEquation,
    plot: drawPlot,
    forces: drawForces,
    circuit: drawCircuit,
    rays: drawRays,
    molecule: drawMolecule,
    template: drawTemplate,
  };

  function drawSpec(spec, opts) {
    if (!spec || typeof spec !== 'object' || typeof spec.type !== 'string' || !Object.hasOwn(DRAWERS, spec.type)) return '';
    try {
      beginFrame();
      return DRAWERS[spec.type](spec, opts && typeof opts === 'object' ? opts : {}) || '';
    } catch (err) {
      logDiagram(`diagram draw ${spec.type}`, err);
      return '';
    }
  }

  // ---- The text view --------------------------------------------------------------------------

  const fit = (text, n) => {
    const c = chars(text);
    return (c.length > n ? c.slice(0, n) : c).join('').padEnd(n);
  };

  function treeText(root) {
    const lines = [str(root.label)];
    const walk = (node, prefix) => {
      const kids = kidsOf(node);
      kids.forEach((kid, i) => {
        const last = i === kids.length - 1;
        const note = str(kid.note);
        lines.push(`${prefix}${last ? '└── ' : '├── '}${str(kid.label)}${note ? `: ${note}` : ''}`);
        walk(kid, prefix + (last ? '    ' : '│   '));
      });
    };
    walk(root, '');
    return lines.join('\n');
  }

  function tableText(spec) {
    const { cols, rows } = tableCells(spec);
    if (!cols.length) return '';
    const widths = cols.map((c, j) => Math.min(22, Math.max(len(c), ...rows.map((r) => len(r[j])))));
    const row = (cells) => `│ ${cells.map((c, j) => fit(c, widths[j])).join(' │ ')} │`;
    return [row(cols), `├─${widths.map((w) => '─'.repeat(w)).join('─┼─')}─┤`, ...rows.map(row)].join('\n');
  }

  const TEXT_VIEWS = {
    tree: (s) => (s.root && typeof s.root === 'object' ? treeText(s.root) : ''),
    mindmap: (s) => (s.root && typeof s.root === 'object' ? treeText(s.root) : ''),
    parts: (s) => {
      const parts = list(s.parts).filter((p) => p && typeof p === 'object');
      return [str(s.center), ...parts.map((p, i) => `${i === parts.length - 1 ? '└── ' : '├── '}${str(p.label)}${str(p.note) ? `: ${str(p.note)}` : ''}`)].join('\n');
    },
    flowchart: (s) => list(s.steps).map((t) => `[ ${str(t)} ]`).join('\n   ↓\n'),
    cycle: (s) => `${list(s.steps).map((t) => `[ ${str(t)} ]`).join('\n   ↓\n')}\n   ↻ back to the start`,
    timeline: (s) => list(s.events).filter((e) => e && typeof e === 'object').map((e) => `${str(e.date).padEnd(10)} ● ${str(e.label)}`).join('\n'),
    table: tableText,
    matrix: (s) => list(s.quadrants).filter((q) => q && typeof q === 'object')
      .map((q) => [`■ ${str(q.title)}`, ...list(q.items).map((item) => `   • ${str(item)}`)].join('\n')).join('\n'),
    venn: (s) => {
      const lines = list(s.sets).filter((set) => set && typeof set === 'object')
        .map((set) => `○ ${str(set.label)}: ${list(set.items).map(str).join(', ')}`);
      const both = list(s.both).map(str);
      if (both.length) lines.push(`◎ Both: ${both.join(', ')}`);
      return lines.join('\n');
    },
    chart: (s) => {
      const values = list(s.values).map((v) => num(v)).filter(Number.isFinite);
      const largest = Math.max(...values.map(Math.abs), 0) || 1;
      return values.map((v, i) => `${fit(str(list(s.labels)[i]) || String(i + 1), 12)}${'█'.repeat(Math.max(1, Math.round((Math.abs(v) / largest) * 18)))} ${fmtNum(v)}`).join('\n');
    },
    econ: (s) => {
      const lines = ['Supply (S) slopes up, demand (D) slopes down; they cross at the market price.'];
      if (str(s.shift)) lines.push(`${str(s.shift).replace('_', ' shifts ')} → new equilibrium.`);
      return lines.join('\n');
    },
    equation: (s) => str(s.tex),
    template: (s) => {
      const t = templateOf(s.id);
      if (!t) return '';
      const highlighted = resolveAll(t, s.highlight);
      return [titleOf(s), ...templateParts(t).map((p) => `${highlighted.includes(p.id) ? '★ ' : '• '}${str(p.label)}`)].join('\n');
    },
    forces: (s) => [str(s.body) || 'Body', ...list(s.forces).filter((f) => f && typeof f === 'object')
      .map((f) => `  → ${str(f.label)} at ${Math.round(num(f.angle, 0))}°`)].join('\n'),
    circuit: (s) => {
      const name = (it) => str(it.label) || str(it.kind);
      const items = list(s.items).filter((it) => it && typeof it === 'object').map((it) => (Array.isArray(it.parallel)
        ? `[ ${it.parallel.filter((b) => b && typeof b === 'object').map(name).join(' ∥ ')} ]` : name(it)));
      return `Loop: ${items.join(' — ')}`;
    },
    molecule: (s) => `${str(s.name) || 'Molecule'}: ${str(s.smiles)}`,
  };

  function asText(spec) {
    if (!spec || typeof spec !== 'object' || typeof spec.type !== 'string' || !Object.hasOwn(TEXT_VIEWS, spec.type)) return '';
    try {
      return TEXT_VIEWS[spec.type](spec) || '';
    } catch (err) {
      logDiagram(`diagram text ${spec.type}`, err);
      return '';
    }
  }

  // ---- Figures --------------------------------------------------------------------------------

  // An image is shown only from a data:image/ or an https address, and a source link only to a
  // web page; anything else is left out.
  const imageSource = (src) => {
    const s = str(src).trim();
    return /^data:image\//i.test(s) || /^https:\/\//i.test(s) ? s : '';
  };
  const webLink = (link) => {
    const s = str(link).trim();
    return /^https?:\/\/[^\s]/i.test(s) ? s : '';
  };

  function figureHtml(figure, captionText) {
    const fig = figure && typeof figure === 'object' ? figure : {};
    const cap = str(captionText) || str(fig.caption);
    const src = imageSource(fig.src);
    const w = num(fig.width, 0);
    const h = num(fig.height, 0);
    const size = w > 0 && h > 0 ? ` width="${Math.round(w)}" height="${Math.round(h)}"` : '';
    const whole = str(fig.file).startsWith('page-full-v1-');
    const image = src ? `<img src="${esc(src)}" alt="${esc(cap || 'Figure')}"${size} decoding="async">` : '';
    let credit = '';
    if (str(fig.credit) || str(fig.license)) {
      const link = webLink(fig.link);
      credit = `<p class="dg-credit">${[str(fig.credit), str(fig.license)].filter(Boolean).map(esc).join(' · ')}` +
        `${link ? ` · <a href="${esc(link)}" data-ext rel="noopener noreferrer">source</a>` : ''}</p>`;
    }
    return `<figure class="dg-figure${whole ? ' dg-original-page' : ''}">${image}` +
      `${cap ? `<figcaption class="serif">${esc(cap)}</figcaption>` : ''}${credit}</figure>`;
  }

  // ---- Diagram cards on the notes page --------------------------------------------------------
  // The notes page (the tutor's notes) renders the list `pageNotes` (class "page-notes", its
  // `data-ck` naming the book, mode and page it shows) whose note rows are `li.pn` with `data-i`,
  // the index of the row's card, and the card itself as the row's `card` property. The cards of
  // this section go into that list after the notes they illustrate. Hooks: `pfRenderPageNotes`
  // (wrapped: cards are placed after every render), the notes cache `pfNote.cache`, the spoken
  // sentence `pfNote.spoken`, the matcher `pfSpokenIn` and the shown page `pfNotesPage`.

  const ENTRY_TTL_MS = 15000;
  const MAX_ENTRIES = 60;
  const READ_AHEAD_MS = 900;
  const NEW_FOR_MS = 4000;
  const NEW_MARK_MS = 2800;
  const TEXT_MODE_KEY = 'quillstead.diagram-text';
  const entries = new Map();
  const webFigures = new Map();
  const live = { spoken: null, answer: null };
  const newCards = new Map();
  const allLabelCards = new Set();
  let readAheadTimer = null;
  let textMode = false;
  try {
    textMode = window.localStorage.getItem(TEXT_MODE_KEY) === 'on';
  } catch (err) {
    textMode = false;
  }

  // The main script's page state.
  const main = () => ({
    book: activeStudyBook,
    page: Number(activePage) || 0,
    mode: activeStudyMode,
    state: String(currentState ?? ''),
    pages: Number(activeBookPageCount) || 0,
  });
  const call = (name, args) => Promise.resolve().then(() => window.__BRINDLEMOOR__.core.invoke(name, args));
  const say = (text) => toast(text);
  const errorOf = (err) => (typeof err === 'string' ? err : err && typeof err.message === 'string' ? err.message : String(err));
  const wordsOf = (text) => {
    const t = str(text);
    if (!t) return [];
    return visualWords(t);
  };
  const reducedMotion = () => Boolean(prefersReduced());
  const sameBook = (a, b) => a !== null && a !== undefined && b !== null && b !== undefined && String(a) === String(b);
  const hasSpec = (item) => item && typeof item === 'object' && item.spec && typeof item.spec === 'object' && typeof item.spec.type === 'string';

  function modeWord() {
    return main().mode || 'default';
  }

  function shownPage() {
    return Number(pfNotesPage()) || 0;
  }

  function shownBook() {
    const { book } = main();
    if (book !== null && book !== undefined) return book;
    return notesUi.book ?? null;
  }

  function listShows(list, book, page) {
    const ck = list?.dataset?.ck || '';
    return ck === `${book}:${modeWord()}:${page}` || ck === `${book}:${page}` || (ck.startsWith(`${book}:`) && ck.endsWith(`:${page}`));
  }

  // The book and page the notes page shows, with its list, or null.
  function notesShown() {
    const list = document.getElementById('pageNotes');
    const book = shownBook();
    const page = shownPage();
    if (!list || book === null || book === undefined || !(page > 0) || !listShows(list, book, page)) return null;
    return { book, page, list };
  }

  function storeEntry(key, entry) {
    entries.delete(key);
    entries.set(key, entry);
    while (entries.size > MAX_ENTRIES) entries.delete(entries.keys().next().value);
  }

  function mergeAnswer(entry, item) {
    const same = (a) => (item.id !== null && item.id !== undefined ? a.id === item.id : a.question === item.question);
    const at = entry.answers.findIndex(same);
    if (at >= 0) entry.answers[at] = item;
    else entry.answers.push(item);
    entry.rev = (entry.rev || 0) + 1;
  }

  function webFigure(query) {
    const wanted = str(query).trim();
    const key = wanted.toLowerCase();
    if (!key) return Promise.resolve(null);
    if (webFigures.has(key)) return webFigures.get(key);
    const pending = call('study_figure', { query: wanted }).then(
      (figure) => (figure && typeof figure === 'object' && str(figure.src) ? figure : null),
      () => {
        webFigures.delete(key);
        return null;
      },
    );
    webFigures.set(key, pending);
    return pending;
  }

  // The page entry of (book, page): shared while loading, reused for 15 s once its answers came
  // from the back end. A failed command counts as an empty list.
  function loadEntry(book, page) {
    const key = `${book}:${page}`;
    const old = entries.get(key);
    if (old && old.pending) return old.pending;
    if (old && old.loaded && old.answersLoaded && Date.now() - old.at < ENTRY_TTL_MS) return Promise.resolve(old);
    const listOf = (promise) => promise.then((v) => (Array.isArray(v) ? v : []), () => null);
    const pending = (async () => {
      const wantFigures = !(old && old.figsLoaded);
      const [diagrams, answers, figures] = await Promise.all([
        listOf(call('page_diagrams', { bookId: book, startPage: page, endPage: page })),
        listOf(call('answer_diagrams', { bookId: book, startPage: page, endPage: page })),
        wantFigures ? listOf(call('page_figures', { bookId: book, page })) : Promise.resolve(undefined),
      ]);
      const items = (diagrams || []).filter(hasSpec);
      const current = entries.get(key);
      const entry = {
        at: Date.now(),
        loaded: true,
        answersLoaded: true,
        script: items.filter((d) => d.source === 'script'),
        local: items.filter((d) => d.source !== 'script'),
        answers: (answers || []).filter(hasSpec),
        figs: Array.isArray(figures) ? figures.filter((f) => f && typeof f === 'object' && str(f.src)) : (old?.figs || []),
        figsLoaded: Array.isArray(figures) || Boolean(old?.figsLoaded),
        pending: null,
      };
      for (const item of current?.eventAnswers || []) mergeAnswer(entry, item);
      storeEntry(key, entry);
      for (const d of [...entry.script, ...entry.local, ...entry.answers]) if (d.spec.type === 'figure') webFigure(d.spec.query);
      return entry;
    })();
    if (old) old.pending = pending;
    else storeEntry(key, { at: 0, loaded: false, answersLoaded: false, script: [], local: [], answers: [], figs: [], pending });
    pending.catch(() => {
      const stuck = entries.get(key);
      if (stuck && stuck.pending === pending) {
        stuck.pending = null;
        if (!stuck.loaded) entries.delete(key);
      }
    });
    return pending;
  }

  function readAhead(book, next) {
    clearTimeout(readAheadTimer);
    const { pages } = main();
    if ((pages > 0 && next > pages) || entries.has(`${book}:${next}`)) return;
    readAheadTimer = setTimeout(() => {
      if (!entries.has(`${book}:${next}`)) loadEntry(book, next).catch((err) => logDiagram('diagrams', err));
    }, READ_AHEAD_MS);
  }

  // After every render of the notes page.
  function afterNotesRender() {
    const shown = notesShown();
    if (!shown) {
      const list = document.getElementById('pageNotes');
      if (list) for (const li of list.querySelectorAll(':scope > li.pn-dg')) li.remove();
      return;
    }
    const { book, page } = shown;
    const entry = entries.get(`${book}:${page}`);
    if (entry && entry.loaded) decorate(shown, entry);
    if (!entry || entry.pending || !entry.loaded || Date.now() - entry.at > ENTRY_TTL_MS) {
      loadEntry(book, page).then((loaded) => {
        const now = notesShown();
        if (now && sameBook(now.book, book) && now.page === page) decorate(now, loaded);
      }).catch((err) => logDiagram('diagrams', err));
    }
    readAhead(book, page + 1);
  }

  // The tutor's notes shown: the rows' own cards, else the cached entry's.
  function notesCards(book, page, list) {
    const rows = Array.from(list.querySelectorAll(':scope > li.pn'));
    if (rows.length && rows.every((row) => row.card && typeof row.card === 'object')) {
      const cards = [];
      for (const row of rows) cards[Number(row.dataset.i)] = row.card;
      return cards;
    }
    const entry = pfNote.cache.get(`${book}:${modeWord()}:${page}`) || pfNote.cache.get(`${book}:${page}`);
    if (entry && Array.isArray(entry.items)) return entry.items.filter((item) => item && item.kind === 's');
    return [];
  }

  function chosenDiagrams(entry) {
    const script = entry.script;
    if ((!script.length || script.every((d) => d.spec.type === 'table')) && entry.local.length) return entry.local;
    return script;
  }

  // What each notes list's diagram rows were last put in for (kept here, not on the list: no change
  // to the page).
  const decorated = new WeakMap();
  const cardKey = (rec) => `${rec.kind}|${rec.book}|${rec.page}|${rec.id ?? ''}|${rec.question ?? ''}|${rec.sentence_index ?? ''}|${JSON.stringify(rec.spec).slice(0, 160)}`;
  const newKey = (question, id) => `${str(question)}|${id ?? ''}`;

  function decorate(shown, entry) {
    const { book, page, list: listEl } = shown;
    const rows = Array.from(listEl.querySelectorAll(':scope > li.pn'));
    const noteCards = notesCards(book, page, listEl);
    // `rev` counts the answers merged into the entry, so two in one millisecond still show.
    const signature = JSON.stringify([`${book}:${modeWord()}:${page}`, rows.length, Boolean(noteCards[0]?.script), entry.at, entry.rev || 0, manifest !== null]);
    const present = listEl.querySelector(':scope > li.pn-dg');
    if (signature !== decorated.get(listEl) || !present) {
      decorated.set(listEl, signature);
      for (const li of listEl.querySelectorAll(':scope > li.pn-dg')) li.remove();
      const records = [];
      for (const d of chosenDiagrams(entry)) {
        if (d.spec.type === 'model3d') continue;
        records.push({ kind: 'page', book, page, spec: d.spec, source: d.source, sentence_index: d.sentence_index, anchor: d.anchor ?? d.spec.anchor ?? null });
      }
      entry.figs.forEach((figure, i) => {
        records.push({ kind: 'pdf', book, page, spec: { type: 'figure' }, anchor: str(figure.caption) || `Figure ${i + 1}`, figure });
      });
      for (const a of entry.answers) {
        if (a.spec.type === 'model3d') continue;
        records.push({ kind: 'answer', book, page, spec: a.spec, anchor: str(a.anchor) || str(a.spec.anchor) || null, id: a.id ?? null, question: str(a.question) });
      }
      const scriptNotes = noteCards.length > 0 && Boolean(noteCards[0]?.script);
      const targetOf = (rec) => {
        let index = -1;
        if (Number.isInteger(rec.sentence_index) && scriptNotes) {
          let left = rec.sentence_index;
          for (let i = 0; i < noteCards.length; i += 1) {
            const n = noteCards[i]?.script ? list(noteCards[i].sents).length : 0;
            if (left < n) {
              index = i;
              break;
            }
            left -= n;
          }
        } else if (str(rec.anchor)) {
          index = Number(pfSpokenIn(noteCards, str(rec.anchor))?.idx ?? -1);
        }
        return index >= 0 ? rows.find((row) => Number(row.dataset.i) === index) || null : null;
      };
      const lastAfter = new Map();
      const now = Date.now();
      for (const rec of records) {
        const li = card(rec);
        if (li.dgGone) continue;
        if (rec.kind === 'answer' && (newCards.get(newKey(rec.question, rec.id)) || 0) > now) {
          li.classList.add('dg-new');
          setTimeout(() => li.classList.remove('dg-new'), NEW_MARK_MS);
        }
        const target = targetOf(rec);
        if (target) {
          (lastAfter.get(target) || target).after(li);
          lastAfter.set(target, li);
        } else listEl.appendChild(li);
      }
    }
    placeOnParts(listEl, page);
    highlight();
  }

  // In the two-page view, a page split over several parts shows each non-answer card on the part
  // that shares the most words with it.
  function keyText(rec) {
    const spec = rec.spec || {};
    const texts = [rec.anchor, spec.title, spec.label, spec.center, rec.figure?.caption];
    for (const p of list(spec.parts)) if (p && typeof p === 'object') texts.push(p.label, p.note);
    texts.push(...list(spec.steps));
    const walk = (node) => {
      if (!node || typeof node !== 'object') return;
      texts.push(node.label, node.note);
      kidsOf(node).forEach(walk);
    };
    walk(spec.root);
    return texts.map(str).filter(Boolean).join(' ');
  }

  function placeOnParts(list, page) {
    const sub = readUi.sub;
    const inBook = Boolean(bookMode());
    const split = inBook && sub && Number(sub.page) === Number(page) && Number(sub.count) >= 2 && Array.isArray(sub.texts);
    const partWords = split ? sub.texts.map((texts) => new Set(wordsOf(Array.from(texts || []).join(' ')))) : [];
    for (const li of list.querySelectorAll(':scope > li.pn-dg')) {
      let hidden = false;
      if (split && li.dgCard.kind !== 'answer') {
        const words = wordsOf(keyText(li.dgCard)).filter((w) => len(w) >= 3);
        let best = 0;
        let bestCount = 0;
        partWords.forEach((set, i) => {
          const count = words.filter((w) => set.has(w)).length;
          if (count > bestCount) {
            best = i;
            bestCount = count;
          }
        });
        hidden = best !== Number(sub.idx);
      }
      li.classList.toggle('dg-off-part', hidden);
    }
  }

  // ---- Live highlighting ----------------------------------------------------------------------

  // Whether a label was spoken: its own words, parenthesised text removed, against the spoken words.
  function labelSpoken(label, spoken) {
    const words = wordsOf(String(label ?? '').replace(/\([^)]*\)/g, ' '));
    if (!words.length || !spoken.size) return false;
    const said = words.filter((w) => spoken.has(w));
    if (words.length === 1) return said.length === 1 && (len(said[0]) >= 4 || said[0] === 'dna' || said[0] === 'rna');
    if (words.length === 2) return said.length === 2 || said.some((w) => len(w) >= 5);
    return said.length >= 2 || (said.length >= 1 && said.length / words.length >= 0.35);
  }

  function followedSpeech(shown) {
    if (!shown) return null;
    const { state, book } = main();
    const spoken = pfNote.spoken || live.spoken;
    const speech = state === 'Answering' && live.answer ? live.answer : spoken;
    if (!speech || !sameBook(speech.book, book) || !sameBook(shown.book, book) || Number(speech.page) !== Number(shown.page)) return null;
    return speech;
  }

  function highlight() {
    const shown = notesShown();
    const listEl = shown?.list || document.getElementById('pageNotes');
    if (!listEl) return;
    const speech = followedSpeech(shown);
    const spoken = new Set(speech ? wordsOf(speech.text) : []);
    let first = null;
    for (const li of listEl.querySelectorAll(':scope > li.pn-dg')) {
      const rec = li.dgCard;
      let matched = false;
      if (rec.spec.type === 'template') {
        const t = templateOf(rec.spec.id);
        const active = t && spoken.size
          ? templateParts(t).filter((p) => labelSpoken(p.label, spoken) || labelSpoken(p.id.replace(/_/g, ' '), spoken) ||
            list(p.alias).some((a) => labelSpoken(str(a).replace(/_/g, ' '), spoken))).map((p) => p.id)
          : [];
        if (active.join('|') !== (li.dgActive || []).join('|')) {
          li.dgActive = active;
          paint(li);
        }
        for (const callout of li.querySelectorAll('.dg-call')) callout.classList.toggle('speaking', active.includes(callout.dataset.part));
        if (active.length) matched = true;
      }
      for (const el of li.querySelectorAll('.dg-body [data-t]')) {
        const on = labelSpoken(el.dataset.t, spoken);
        el.classList.toggle('speaking', on);
        if (on) matched = true;
      }
      for (const row of li.querySelectorAll('.dg-body tr')) row.classList.toggle('speaking', Boolean(row.querySelector('.speaking')));
      let lit = matched;
      if (!lit && rec.kind !== 'answer' && speech) {
        const index = speech.sentenceIndex ?? speech.sentence_index;
        if (Number.isInteger(rec.sentence_index) && Number.isInteger(index) && rec.sentence_index === index) lit = true;
        const anchorWords = wordsOf(rec.anchor);
        if (anchorWords.length >= 2 && anchorWords.every((w) => spoken.has(w))) lit = true;
      }
      li.classList.toggle('dg-speaking', lit);
      if (lit && !first && !li.classList.contains('dg-off-part')) first = li;
    }
    const { state } = main();
    if (first && (state === 'Narrating' || state === 'Answering')) followVisual(first, 'mapPane');
  }

  // ---- One card -------------------------------------------------------------------------------

  function element(tag, cls, text) {
    const el = document.createElement(tag);
    if (cls) el.className = cls;
    if (text !== undefined) el.textContent = text;
    return el;
  }

  function tool(label, name, onClick) {
    const button = element('button', 'dg-tool', label);
    button.type = 'button';
    button.title = name;
    button.setAttribute('aria-label', name);
    button.addEventListener('click', (e) => {
      e.stopPropagation();
      e.preventDefault();
      onClick(button);
    });
    return button;
  }

  const cardTitle = (rec) => (rec.kind === 'pdf' ? str(rec.anchor) || str(rec.figure?.caption) || 'Page Diagram' : titleOf(rec.spec));

  function card(d) {
    const rec = d && typeof d === 'object' ? d : {};
    if (!rec.spec || typeof rec.spec !== 'object') rec.spec = { type: '' };
    const kind = rec.kind === 'pdf' ? 'pdf' : str(rec.spec.type).replace(/[^a-z0-9_-]/gi, '') || 'unknown';
    const li = element('li', `pn-dg dg-${kind}`);
    li.dgCard = rec;
    li.tabIndex = 0;
    const head = element('div', 'dg-head');
    const tag = rec.kind === 'answer' ? 'From your question' : rec.kind === 'pdf' ? 'Figure from this page'
      : rec.spec.source === 'local' || rec.source === 'local' ? 'Diagram' : 'Tutor’s diagram';
    head.append(element('span', 'dg-tag', tag), element('span', 'dg-title', cardTitle(rec)));
    const tools = element('div', 'dg-tools');
    if (rec.kind !== 'pdf' && asText(rec.spec)) {
      const aa = tool('Aa', 'Show diagrams as text', () => {
        textMode = !textMode;
        try {
          window.localStorage.setItem(TEXT_MODE_KEY, textMode ? 'on' : 'off');
        } catch (err) {
          // A preference that cannot be kept still applies now.
        }
        repaintAll();
      });
      aa.classList.add('dg-aa');
      aa.setAttribute('aria-pressed', String(textMode));
      tools.append(aa);
    }
    if (rec.spec.type === 'template') {
      const all = tool('All labels', 'Show every label', (button) => {
        const key = cardKey(rec);
        if (allLabelCards.has(key)) allLabelCards.delete(key);
        else allLabelCards.add(key);
        button.setAttribute('aria-pressed', String(allLabelCards.has(key)));
        button.classList.toggle('on', allLabelCards.has(key));
        paint(li);
        highlight();
      });
      all.classList.add('dg-all');
      all.setAttribute('aria-pressed', String(allLabelCards.has(cardKey(rec))));
      all.classList.toggle('on', allLabelCards.has(cardKey(rec)));
      tools.append(all);
    }
    if (rec.kind === 'answer' && rec.id !== null && rec.id !== undefined) {
      const remove = tool('×', 'Remove this diagram', () => removeAnswerCard(li));
      remove.classList.add('dg-remove');
      tools.append(remove);
    }
    head.append(tools);
    li.append(head);
    if (rec.kind === 'answer' && str(rec.question)) li.append(element('p', 'dg-q', `“${str(rec.question)}”`));
    const body = element('div', 'dg-body');
    body.title = 'Click to enlarge';
    li.append(body);
    li.addEventListener('click', (e) => {
      e.stopPropagation();
      const link = e.target.closest?.('a[data-ext]');
      if (link) {
        e.preventDefault();
        openOutside(link.getAttribute('href'));
        return;
      }
      if (body.contains(e.target)) openZoom(li);
    });
    li.addEventListener('keydown', (e) => {
      if ((e.key === 'Enter' || e.key === ' ') && e.target === li) {
        e.preventDefault();
        openZoom(li);
      }
    });
    paint(li);
    // A template card is drawn again for a new width (its first layout in the list, a resize).
    if (rec.spec.type === 'template' && window.ResizeObserver) {
      new ResizeObserver(() => {
        if (li.isConnected && !li.dgGone && !li.classList.contains('dg-loading') && Math.round(body.clientWidth) !== li.dgWidth) paint(li);
      }).observe(body);
    }
    return li;
  }

  function gone(li) {
    li.dgGone = true;
    li.remove();
    return false;
  }

  // Draws a card's body from its record; a card with nothing to show removes itself.
  function paint(li) {
    const rec = li.dgCard;
    const spec = rec.spec;
    const body = li.querySelector('.dg-body');
    li.classList.remove('dg-loading');
    li.dgPaint = (li.dgPaint || 0) + 1;
    if (rec.kind === 'pdf') {
      body.innerHTML = figureHtml(rec.figure, str(rec.figure?.caption) || str(rec.anchor));
      return true;
    }
    if (spec.type === 'model3d') return gone(li);
    if (spec.type === 'figure') {
      const seq = li.dgPaint;
      li.classList.add('dg-loading');
      body.replaceChildren(element('div', 'dg-shimmer'));
      webFigure(spec.query).then((figure) => {
        if (li.dgPaint !== seq) return;
        li.classList.remove('dg-loading');
        if (figure) body.innerHTML = figureHtml(figure);
        else body.replaceChildren(element('p', 'dg-missing', 'Could not load an illustration for this answer.'));
      });
      return true;
    }
    if (spec.type === 'template' && manifest === null) {
      li.classList.add('dg-loading');
      body.replaceChildren(element('p', 'dg-preparing', 'Preparing diagram…'));
      return true;
    }
    const text = textMode ? asText(spec) : '';
    if (text) {
      body.replaceChildren(element('pre', 'dg-text', text));
      return true;
    }
    // A template's labels are laid out for the width the card gives its drawing.
    li.dgWidth = spec.type === 'template' ? Math.round(body.clientWidth) : 0;
    const markup = drawSpec(spec, { all: allLabelCards.has(cardKey(rec)), activeParts: li.dgActive || [], width: li.dgWidth });
    if (!markup) return gone(li);
    body.innerHTML = markup;
    return true;
  }

  function repaintAll() {
    for (const li of document.querySelectorAll('li.pn-dg')) {
      paint(li);
      li.querySelector('.dg-aa')?.setAttribute('aria-pressed', String(textMode));
    }
    highlight();
  }

  function removeAnswerCard(li) {
    const rec = li.dgCard;
    call('delete_answer_diagram', { bookId: rec.book, id: rec.id }).catch(() => {});
    const entry = entries.get(`${rec.book}:${rec.page}`);
    if (entry) {
      entry.answers = entry.answers.filter((a) => a.id !== rec.id);
      if (entry.eventAnswers) entry.eventAnswers = entry.eventAnswers.filter((a) => a.id !== rec.id);
    }
    li.remove();
  }

  // A figure's source page opens in the system's browser through the shell's opener, and only a
  // web address does; the page itself never navigates.
  async function openOutside(url) {
    const address = webLink(url);
    if (!address) return;
    const opener = window.__BRINDLEMOOR__?.opener;
    if (!opener || typeof opener.openUrl !== 'function') {
      say('Links cannot be opened from here.');
      return;
    }
    try {
      await opener.openUrl(address);
    } catch (err) {
      say(errorOf(err) || 'Could not open the link.');
    }
  }

  // ---- The enlarged view and the original PDF page --------------------------------------------

  let zoom = null;
  let pdfRequest = 0;
  const ZOOM_MIN = 0.5;
  const ZOOM_MAX = 4;
  const ZOOM_STEP = 0.25;
  // About 1.4 px a point on a letter page: a 12-point line reads at 17 px.
  const PAGE_READ_WIDTH = 880;

  function ensureZoom() {
    if (zoom) return zoom;
    const root = element('div', 'dg-zoom hidden');
    root.id = 'dgZoom';
    root.setAttribute('role', 'dialog');
    root.setAttribute('aria-modal', 'true');
    root.setAttribute('aria-labelledby', 'dgZoomTitle');
    const box = element('div', 'dg-zoom-card');
    const head = element('header', 'dg-zoom-head');
    const title = element('h2', 'dg-zoom-title');
    title.id = 'dgZoomTitle';
    const tools = element('div', 'dg-zoom-tools hidden');
    const out = tool('−', 'Zoom out', () => setZoomScale(zoom.scale - ZOOM_STEP));
    const reset = tool('100%', 'Reset zoom', () => setZoomScale(1));
    const into = tool('+', 'Zoom in', () => setZoomScale(zoom.scale + ZOOM_STEP));
    out.classList.add('dg-zoom-out');
    reset.classList.add('dg-zoom-reset');
    into.classList.add('dg-zoom-in');
    tools.append(out, reset, into);
    const close = tool('×', 'Close', () => closeZoom());
    close.classList.add('dg-zoom-close');
    head.append(title, tools, close);
    const body = element('div', 'dg-zoom-body');
    const inner = element('div', 'dg-zoom-inner');
    body.append(inner);
    box.append(head, body);
    root.append(box);
    root.addEventListener('click', (e) => {
      if (!box.contains(e.target)) closeZoom();
    });
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && zoom?.open) {
        e.preventDefault();
        e.stopImmediatePropagation();
        closeZoom();
      }
    }, true);
    document.body.append(root);
    zoom = { root, title, tools, out, reset, into, close, body, inner, scale: 1, base: 0, open: false, opener: null };
    return zoom;
  }

  function showZoom(titleText, zoomable) {
    const z = ensureZoom();
    z.title.textContent = titleText;
    z.root.classList.toggle('zoomable', zoomable);
    z.tools.classList.toggle('hidden', !zoomable);
    z.inner.style.width = '';
    z.scale = 1;
    // The control it opened from takes the focus back when it closes.
    if (!z.open) z.opener = focusOpener();
    z.root.classList.remove('hidden');
    z.open = true;
    z.body.scrollTop = 0;
    z.body.scrollLeft = 0;
    // The viewer itself takes the focus, not its ×: Space, pressed to pause, must not close it.
    focusIntoModal(z.root, { itself: true });
    updateZoomTools();
    return z;
  }

  function closeZoom() {
    if (!zoom || !zoom.open) return;
    zoom.open = false;
    pdfRequest += 1;
    zoom.root.classList.add('hidden');
    zoom.inner.replaceChildren();
    giveFocusBack(zoom.opener);
    zoom.opener = null;
  }

  function updateZoomTools() {
    const z = zoom;
    z.reset.textContent = `${Math.round(z.scale * 100)}%`;
    z.out.disabled = z.scale <= ZOOM_MIN + 1e-9;
    z.into.disabled = z.scale >= ZOOM_MAX - 1e-9;
  }

  // The width at 100 %: the whole picture fits the view, with its caption below it.
  function zoomBase() {
    const z = zoom;
    const img = z.inner.querySelector('img');
    const w = Number(img?.getAttribute('width')) || img?.naturalWidth || 0;
    const h = Number(img?.getAttribute('height')) || img?.naturalHeight || 0;
    const room = z.body.clientWidth - 24;
    if (!(w > 0 && h > 0)) return Math.max(120, room);
    const besides = Math.max(0, z.inner.offsetHeight - img.offsetHeight);
    return Math.max(120, Math.min(room, ((z.body.clientHeight - 24 - besides) * w) / h));
  }

  // Scales the page in steps, keeping the point at the centre of the view where it is.
  function setZoomScale(value) {
    const z = zoom;
    if (!z || !z.open || !z.root.classList.contains('zoomable')) return;
    const scale = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, Math.round(value / ZOOM_STEP) * ZOOM_STEP));
    if (!z.base) z.base = zoomBase();
    const before = { w: z.inner.offsetWidth || 1, h: z.inner.offsetHeight || 1 };
    const cx = (z.body.scrollLeft + z.body.clientWidth / 2 - z.inner.offsetLeft) / before.w;
    const cy = (z.body.scrollTop + z.body.clientHeight / 2 - z.inner.offsetTop) / before.h;
    z.scale = scale;
    z.inner.style.width = `${Math.round(z.base * scale)}px`;
    const after = { w: z.inner.offsetWidth, h: z.inner.offsetHeight };
    z.body.scrollLeft = cx * after.w + z.inner.offsetLeft - z.body.clientWidth / 2;
    z.body.scrollTop = cy * after.h + z.inner.offsetTop - z.body.clientHeight / 2;
    updateZoomTools();
  }

  function fitZoom() {
    zoom.base = zoomBase();
    zoom.inner.style.width = `${Math.round(zoom.base)}px`;
  }

  // A whole page fitted to the view prints its text a few pixels high: the original page opens as
  // wide as the view, up to a width its print reads at, in the zoom's steps (100 % still shows it
  // whole), and never wider than the view with the scroll bar it then needs.
  function readableZoom() {
    const z = zoom;
    const want = Math.min(z.body.clientWidth - 24, PAGE_READ_WIDTH);
    let scale = Math.min(ZOOM_MAX, Math.max(1, Math.floor(want / z.base / ZOOM_STEP) * ZOOM_STEP));
    for (;;) {
      z.scale = scale;
      z.inner.style.width = `${Math.round(z.base * scale)}px`;
      if (scale <= 1 || z.body.scrollWidth <= z.body.clientWidth) break;
      scale -= ZOOM_STEP;
    }
    z.body.scrollTop = 0;
    z.body.scrollLeft = 0;
    updateZoomTools();
  }

  function openZoom(li) {
    if (!li || li.classList.contains('dg-loading')) return;
    const rec = li.dgCard;
    const body = li.querySelector('.dg-body');
    const titleText = cardTitle(rec) || str(rec.figure?.caption) || str(rec.anchor) || 'Figure';
    const pdf = rec.kind === 'pdf';
    const z = showZoom(titleText, pdf);
    z.inner.replaceChildren(...Array.from(body.childNodes).map((node) => node.cloneNode(true)));
    // A template laid out for a narrow card is drawn for the enlarged view as it is drawn at large.
    if (rec.spec.type === 'template' && li.dgWidth && !textMode) {
      z.inner.innerHTML = drawSpec(rec.spec, { all: allLabelCards.has(cardKey(rec)), activeParts: li.dgActive || [] }) || z.inner.innerHTML;
    }
    if (pdf) fitZoom();
    z.body.scrollTop = 0;
  }

  async function openPdfPage(book, page) {
    const request = ++pdfRequest;
    const z = showZoom(`PDF page ${page}`, false);
    z.inner.replaceChildren(element('p', 'dg-zoom-note', 'Loading the original PDF page…'));
    let answer;
    try {
      answer = await call('original_pdf_page', { bookId: book, page });
    } catch (err) {
      if (request !== pdfRequest || !z.open) return;
      z.inner.replaceChildren(element('p', 'dg-zoom-note', `Could not open this PDF page: ${errorOf(err)}`));
      return;
    }
    if (request !== pdfRequest || !z.open) return;
    z.root.classList.add('zoomable');
    z.tools.classList.remove('hidden');
    z.inner.innerHTML = figureHtml({ src: answer, file: `page-full-v1-${page}.png`, caption: `PDF page ${page}` });
    const img = z.inner.querySelector('img');
    const settle = () => {
      if (request !== pdfRequest || !z.open) return;
      fitZoom();
      readableZoom();
    };
    if (img && !img.complete) img.addEventListener('load', settle, { once: true });
    settle();
  }

  function forgetBook(book) {
    for (const key of Array.from(entries.keys())) if (key.startsWith(`${book}:`)) entries.delete(key);
  }

  // ---- Runtime events -------------------------------------------------------------------------

  function renderNotesPage() {
    return Promise.resolve(pfRenderPageNotes());
  }

  function openNotesPanel() {
    const overlay = document.getElementById('visualOverlay');
    if (overlay?.classList.contains('panel-off')) {
      setPanelHidden(false, false);
    }
    const seg = document.querySelector('#mapPane [data-tab="notes"]');
    if (seg) {
      if (!seg.classList.contains('on')) seg.click();
      return;
    }
    const tabs = Array.from(document.querySelectorAll('#mapPane .map-tab'));
    tabs.forEach((tab, i) => {
      tab.classList.toggle('active', i === 0);
      tab.setAttribute('aria-selected', String(i === 0));
    });
  }

  async function showAnswerDiagram(value) {
    if (!value || typeof value !== 'object' || !hasSpec(value)) return;
    const item = { id: value.id ?? null, page: value.page, question: str(value.question), answer: str(value.answer), anchor: value.anchor ?? null, spec: value.spec };
    if (item.spec.type === 'figure') webFigure(item.spec.query);
    const key = `${value.book}:${value.page}`;
    let entry = entries.get(key);
    if (entry && entry.loaded && !entry.provisional) {
      mergeAnswer(entry, item);
      entry.answersLoaded = false;
      entry.at = Date.now();
      // A load of the page under way read its answers before this one: it merges it in as it lands.
      if (entry.pending) (entry.eventAnswers ||= []).push(item);
    } else {
      if (!entry) {
        entry = { at: 0, loaded: false, answersLoaded: false, script: [], local: [], answers: [], figs: [], pending: null };
        storeEntry(key, entry);
      }
      entry.loaded = true;
      entry.provisional = true;
      entry.at = Date.now();
      mergeAnswer(entry, item);
      (entry.eventAnswers ||= []).push(item);
      loadEntry(value.book, value.page).then(() => renderNotesPage()).catch((err) => logDiagram('load answer diagram', err));
    }
    const { book } = main();
    const ours = sameBook(book, value.book) && shownPage() === Number(value.page);
    if (ours) {
      openNotesPanel();
      newCards.set(newKey(item.question, item.id), Date.now() + NEW_FOR_MS);
    }
    await renderNotesPage();
    if (!ours) return;
    const fresh = Array.from(document.querySelectorAll('#pageNotes > li.pn-dg')).find((li) =>
      li.dgCard.kind === 'answer' && li.dgCard.question === item.question && (li.dgCard.id ?? null) === item.id);
    fresh?.scrollIntoView({ block: 'nearest', behavior: reducedMotion() ? 'auto' : 'smooth' });
  }

  function onEvent(event) {
    if (!event || typeof event !== 'object') return;
    const kind = Object.keys(event)[0];
    const value = event[kind];
    const { book, page } = main();
    if (kind === 'PageSentenceStarted') {
      live.answer = null;
      const v = value && typeof value === 'object' ? value : {};
      if (sameBook(v.book, book)) {
        const spoken = { book: v.book, page: Number(v.page), sentenceIndex: Number.isInteger(v.sentence_index) ? v.sentence_index : null, text: str(v.text), at: Date.now() };
        live.spoken = spoken;
        pfNote.spoken = spoken;
      }
      highlight();
    } else if (kind === 'AnswerChunk') {
      if (book !== null && book !== undefined && page > 0) {
        live.answer = { book, page, text: str(value) };
        highlight();
      }
    } else if (kind === 'Diagram') {
      showAnswerDiagram(value).catch((err) => logDiagram('show answer diagram', err));
    }
  }

  onRuntimeEvent('diagrams', (event, next) => {
    next();
    try {
      onEvent(event);
    } catch (err) {
      logDiagram('diagram event', err);
    }
  });

  // Cards are placed after every render of the notes page.
  {
    const previous = pfRenderPageNotes;
    pfRenderPageNotes = async function renderPageNotesWithDiagrams(...args) { // eslint-disable-line no-global-assign
      try {
        return await previous.apply(this, args);
      } finally {
        try {
          afterNotesRender();
        } catch (err) {
          logDiagram('diagrams', err);
        }
      }
    };
  }

  manifestListeners.push(() => {
    const listEl = document.getElementById('pageNotes');
    if (listEl) decorated.delete(listEl);
    renderNotesPage().catch((err) => logDiagram('diagrams', err));
  });

  return Object.freeze({
    drawSpec, asText, card, tex, parseSmiles, figureHtml, compileExpr, openPdfPage, ready, forgetBook,
  });
})();
