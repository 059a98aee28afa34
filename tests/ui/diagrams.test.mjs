// Diagram drawing: every kind drawn in the page of the real front end on the real back end, the
// TeX subset, the expression compiler and the SMILES reader, the model-written SVG rebuilt from an
// allow-list, markup in descriptions shown as text, the labelled templates with their manifest, and
// screenshots of a sheet of every kind and of each template with all its labels.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { startBackend, expectScreenshot } from './support/harness.mjs';
import { openApp, debugLines, waitUntil } from './support/app.mjs';
import { probeDrawings } from './support/diagrams.mjs';

const assets = path.join(path.dirname(new URL(import.meta.url).pathname), '..', '..', 'ui', 'assets', 'diagrams');
const manifestOnDisk = JSON.parse(fs.readFileSync(path.join(assets, 'manifest.json'), 'utf8'));

let backend;
let app;

before(async () => {
  backend = await startBackend();
  app = await openApp(backend);
  await app.page.evaluate(() => StudyDiagrams.ready);
});

after(async () => {
  await app?.close();
  await backend?.stop();
});

const probe = (cases) => app.page.evaluate(probeDrawings, cases);
const leaf = (label) => ({ label });
const branch = (label, n) => ({ label, children: Array.from({ length: n }, (_, i) => leaf(`${label} ${i + 1}`)) });

// ---- The drawing's edge cases --------------------------------------------------------------

const edgeCases = [
  {
    name: 'a tree with 7 leaf columns is drawn on its side',
    spec: { type: 'tree', root: { label: 'Root', children: Array.from({ length: 7 }, (_, i) => leaf(`Leaf ${i}`)) } },
    rootClass: 'dg-svg dg-tree side',
  },
  {
    name: 'a tree with 6 leaf columns stays top-down',
    spec: { type: 'tree', root: { label: 'Root', children: Array.from({ length: 6 }, (_, i) => leaf(`Leaf ${i}`)) } },
    rootClass: 'dg-svg dg-tree',
  },
  {
    name: 'a node whose children are all leaves stacks them in one column',
    spec: { type: 'tree', root: { label: 'Root', children: [branch('A', 4), branch('B', 3), leaf('C'), leaf('D'), leaf('E'), leaf('F')] } },
    rootClass: 'dg-svg dg-tree',
    count: { '.dg-node.leaf': 7 },
  },
  {
    name: 'stacks count one column each, so a seventh column still turns the tree',
    spec: { type: 'tree', root: { label: 'Root', children: [branch('A', 4), leaf('B'), leaf('C'), leaf('D'), leaf('E'), leaf('F'), leaf('G')] } },
    rootClass: 'dg-svg dg-tree side',
  },
  {
    name: 'a parts centre holding "insulin" gives the receptor drawing',
    spec: { type: 'parts', center: 'How insulin signals', parts: [leaf('a'), leaf('b')] },
    rootClass: 'dg-svg dg-receptor',
    count: { '[data-part="glucose_uptake"]': 1, '[data-part="beta_subunits"]': 1 },
  },
  {
    name: 'a parts centre holding "membrane" gives the membrane drawing',
    spec: { type: 'parts', center: 'The cell Membrane', parts: [leaf('a'), leaf('b')] },
    rootClass: 'dg-svg dg-membrane',
    count: { '.dg-part': 4 },
  },
  {
    name: 'a parts centre holding "hepatic" gives the liver drawing',
    spec: { type: 'parts', center: 'Hepatic metabolism', parts: [leaf('a'), leaf('b')] },
    rootClass: 'dg-svg dg-liver',
    count: { '.dg-part': 8 },
  },
  {
    name: 'any other centre is the radial drawing',
    spec: { type: 'parts', center: 'Flower', parts: [leaf('Petal'), leaf('Sepal'), leaf('Stamen')] },
    rootClass: 'dg-svg dg-parts',
    count: { '.dg-part': 3 },
  },
  {
    name: 'a pie slice of exactly 6 % has no percentage',
    spec: { type: 'chart', kind: 'pie', values: [6, 44, 50], labels: ['a', 'b', 'c'] },
    count: { '.dg-pct': 2 },
  },
  {
    name: 'a pie slice of 7 % has its percentage',
    spec: { type: 'chart', kind: 'pie', values: [7, 43, 50], labels: ['a', 'b', 'c'] },
    count: { '.dg-pct': 3 },
  },
  {
    name: '"2x" plots as 2 × x',
    spec: { type: 'plot', x: [-2, 2], functions: ['2x'], points: [] },
    count: { '.dg-curve': 1 },
  },
  {
    name: '"2**x" and an unknown function draw no curve; the valid one does',
    spec: { type: 'plot', x: [-2, 2], functions: ['2**x', 'foo(x)', 'x'], points: [] },
    count: { '.dg-curve': 1, '.dg-legend': 1 },
  },
  {
    name: 'a plot with nothing finite draws nothing',
    spec: { type: 'plot', x: [-2, 2], functions: ['2**x'], points: [] },
    empty: true,
  },
  {
    name: 'a model SVG whose labels have no coordinates becomes the radial drawing',
    spec: { type: 'svg', title: 'Parts of a cell', svg: '<svg xmlns="http://www.w3.org/2000/svg"><text>Nucleus</text><text>Membrane</text><text>Cytoplasm</text></svg>' },
    rootClass: 'dg-svg dg-parts',
    text: ['Parts of', 'Nucleus', 'Membrane', 'Cytoplasm'],
  },
  {
    name: 'a model SVG whose labels all share one place becomes the radial drawing',
    spec: { type: 'svg', svg: '<svg><text x="101" y="50">Left</text><text x="99" y="52">Right</text></svg>' },
    rootClass: 'dg-svg dg-parts',
    text: ['Key concepts', 'Left', 'Right'],
  },
  {
    name: 'a model SVG loses its script, event attribute, javascript: link and foreignObject',
    spec: {
      type: 'svg',
      svg: '```svg\n<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 200 100"><rect x="10" y="10" width="50" height="30" fill="#3B82C4" onclick="window.ranSvg=1"/>' +
        '<script>window.ranSvg=1</script><foreignObject width="50" height="50"><div xmlns="http://www.w3.org/1999/xhtml">x</div></foreignObject>' +
        '<a href="javascript:window.ranSvg=1"><circle cx="150" cy="50" r="10"/></a><text x="20" y="80">Alpha</text><text x="120" y="30">Beta</text></svg>\n```',
    },
    rootClass: 'dg-svg',
    count: { script: 0, foreignObject: 0, '[onclick]': 0, a: 0, circle: 0, rect: 1, text: 2 },
    text: ['Alpha', 'Beta'],
  },
  {
    name: 'a model SVG keeps local references, renamed, and loses everything that loads',
    spec: {
      type: 'svg',
      svg: '<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="300" height="200">' +
        '<defs><linearGradient id="g"><stop offset="0" stop-color="red"/></linearGradient></defs>' +
        '<rect id="box" width="10" height="10" fill="url(#g)" style="stroke:url(https://example.org/x.svg#p);fill-opacity:.5"/>' +
        '<use href="#box" x="20"/><use xlink:href="https://example.org/a.svg#b"/><image href="https://example.org/p.png"/>' +
        '<circle r="4" fill="url(https://example.org/p#q)" stroke="u\\72l(https://example.org/p)"/>' +
        '<style>rect{fill:url(https://example.org/x)}</style><text x="1" y="9">A</text><text x="50" y="90">B</text></svg>',
    },
    rootClass: 'dg-svg',
    count: {
      image: 0, style: 0, '[href^="http"]': 0, use: 2, 'use[href^="#dgm"]': 1, 'rect[fill^="url(#dgm"]': 1, '[id^="dgm"]': 2,
      '[style*="url"]': 0, 'circle[fill]': 0, 'circle[stroke]': 0, 'rect[style="fill-opacity:.5"]': 1, 'svg[viewBox="0 0 380 260"]': 1,
    },
  },
  {
    name: 'text that is not SVG is not shown',
    spec: { type: 'svg', svg: '<svg><rect></svg' },
    empty: true,
  },
  {
    name: 'kinds that are not drawn answer nothing',
    spec: { type: 'model3d', query: 'heart' },
    empty: true,
  },
];

test('the drawing edge cases, as a table', async () => {
  const got = await probe(edgeCases.map(({ spec, count = {} }) => ({ spec, count: Object.keys(count) })));
  edgeCases.forEach((c, i) => {
    const r = got[i];
    if (c.empty) assert.equal(r.empty, true, `${c.name}: drawn when it should not be`);
    else assert.equal(r.empty, false, `${c.name}: nothing drawn`);
    if (c.rootClass) assert.equal(r.rootClass, c.rootClass, c.name);
    for (const [selector, n] of Object.entries(c.count || {})) assert.equal(r.counts[selector], n, `${c.name}: ${selector}`);
    for (const text of c.text || []) assert.ok(r.text.includes(text), `${c.name}: the text ${text}`);
  });
  assert.equal(await app.page.evaluate(() => window.ranSvg), undefined);
});

test('the rays, molecule, circuit and template edge cases, as a table', async () => {
  const heartWith = (highlight) => ({ type: 'template', id: 'heart', highlight });
  const cases = [
    {
      name: 'a convex lens with u = f has its image at infinity and no image arrow',
      spec: { type: 'rays', optic: 'convex_lens', f: 10, u: 10 },
      count: { '.dg-image': 0, '.dg-object': 1 },
      caption: 'Convex lens: image at infinity',
    },
    {
      // The canvas runs from -24 to 24 units over 360 px, so -f/2 lies at 142.5.
      name: 'a concave lens with u = f has a virtual, upright, diminished image at -f/2',
      spec: { type: 'rays', optic: 'concave_lens', f: 10, u: 10 },
      count: { '.dg-image': 1, '.dg-image path[d^="M142.5 120V"][stroke-dasharray]': 1 },
      caption: 'Concave lens: virtual, upright, diminished',
    },
    {
      name: 'a concave mirror with the object beyond C: real, inverted, diminished',
      spec: { type: 'rays', optic: 'concave_mirror', f: 10, u: 30 },
      count: { '.dg-image': 1 },
      caption: 'Concave mirror: real, inverted, diminished',
    },
    {
      name: 'a plane mirror: virtual, upright, same size',
      spec: { type: 'rays', optic: 'plane_mirror', f: 10, u: 15 },
      count: { '.dg-image': 1 },
      caption: 'Plane mirror: virtual, upright, same size',
    },
    { name: 'a SMILES string of 71 atoms draws nothing', spec: { type: 'molecule', smiles: 'C'.repeat(71) }, empty: true },
    { name: 'a SMILES string of 70 atoms is drawn', spec: { type: 'molecule', smiles: 'C'.repeat(70) }, count: { '.dg-bond': 69 } },
    {
      name: 'aromatic benzene gets the inner ring and no carbon labels',
      spec: { type: 'molecule', smiles: 'c1ccccc1', name: 'Benzene' },
      count: { '.dg-aromatic': 1, '.dg-atom': 0, 'path.dg-bond': 6 },
    },
    {
      name: 'a charged carbon and the hetero atoms are labelled, with their hydrogens',
      spec: { type: 'molecule', smiles: 'C[N+](C)(C)CCO' },
      count: { '.dg-atom': 2 },
      text: ['N+', 'OH'],
    },
    {
      name: 'a circuit without a cell still shows an unlabelled cell on the left',
      spec: { type: 'circuit', items: [{ kind: 'resistor', label: 'R1' }, { kind: 'bulb', label: 'L1' }] },
      count: { '.dg-circuit > .dg-node:first-of-type text': 0, '.dg-circuit > .dg-node[data-t="cell"]': 1 },
      text: ['R1', 'L1'],
    },
    {
      name: 'a circuit with a labelled cell names it',
      spec: { type: 'circuit', items: [{ kind: 'switch' }, { kind: 'cell', label: '9 V' }, { parallel: [{ kind: 'bulb', label: 'L1' }, { kind: 'bulb', label: 'L2' }] }] },
      text: ['9 V', 'L1', 'L2'],
    },
    {
      name: 'on the heart "valve" resolves to the mitral valve by the substring rule',
      spec: heartWith(['valve']),
      count: { '.dg-call': 1, '.dg-call.hl[data-part="mitral_valve"]': 1, '.dg-glow': 1 },
    },
    {
      name: 'on the heart "valves" resolves to nothing, so every label shows',
      spec: heartWith(['valves']),
      count: { '.dg-call': 16, '.dg-call.hl': 0 },
    },
    {
      name: 'aliases, labels with their bracketed text and plural forms resolve',
      spec: heartWith(['Bicuspid', 'Mitral valve', "Left Ventricle's", 'chordae', 'the aortas']),
      count: { '.dg-call': 4, '.dg-call.hl': 4, '[data-part="mitral_valve"]': 1, '[data-part="left_ventricle"]': 1, '[data-part="aorta"]': 1 },
    },
    {
      name: '"mitochondria" resolves to the mitochondrion through its alias',
      spec: { type: 'template', id: 'animal_cell', highlight: ['mitochondria'], labels: ['golgi'] },
      count: { '.dg-call': 2, '.dg-call.hl[data-part="mitochondrion"]': 1, '.dg-call[data-part="golgi_apparatus"]:not(.hl)': 1 },
    },
    {
      name: 'a template with neither highlights nor labels shows every label, with the credit line',
      spec: { type: 'template', id: 'neuron' },
      count: { '.dg-call': 16, 'image[href="assets/diagrams/neuron.svg"]': 1, '.dg-credit': 1 },
      text: ['Drawing: Brindlemoor project (drawn for this app) · CC0'],
    },
    {
      name: 'the option all labels everything, and activeParts add to the highlights',
      spec: { type: 'template', id: 'eye', highlight: ['lens'] },
      opts: { activeParts: ['retina'] },
      count: { '.dg-call': 2, '.dg-call.speaking[data-part="retina"]': 1 },
    },
    { name: 'the option all', spec: { type: 'template', id: 'eye', highlight: ['lens'] }, opts: { all: true }, count: { '.dg-call': 16, '.dg-call.hl': 1 } },
    { name: 'a template the manifest does not know draws nothing', spec: { type: 'template', id: 'kidney' }, empty: true },
  ];
  const got = await probe(cases.map(({ spec, opts, count = {} }) => ({ spec, opts, count: [...Object.keys(count), '.dg-caption'] })));
  cases.forEach((c, i) => {
    const r = got[i];
    assert.equal(r.empty, Boolean(c.empty), `${c.name}: drawn or not`);
    for (const [selector, n] of Object.entries(c.count || {})) assert.equal(r.counts[selector], n, `${c.name}: ${selector}`);
    for (const text of c.text || []) assert.ok(r.text.includes(text), `${c.name}: the text ${text}`);
    if (c.caption) assert.ok(r.text.includes(c.caption), `${c.name}: caption in ${JSON.stringify(r.text)}`);
  });
});

test('the TeX subset, the expression compiler and the SMILES reader', async () => {
  const got = await app.page.evaluate(() => {
    const value = (f, x) => (f ? Math.round(f(x) * 1e9) / 1e9 : null);
    const expressions = [['2x', 3], ['x^2', 3], ['-x^2', 3], ['2^-1', 0], ['2(x+1)', 1], ['sin(pi/2)', 0], ['log 100', 0],
      ['ln e', 0], ['sqrt(16)x', 2], ['3e2', 0], ['e^x', 0], ['2**x', 1], ['foo(x)', 1], ['x)', 1], ['', 1], ['1,2', 1], ['sinx', 1], ['X^2', 4]];
    const smiles = ['CC(=O)O', 'c1ccccc1', 'C#N', '[13CH3-]', '[nH]1cccc1', 'C%10CC%10', 'ClCBr', 'C1=CC=C1', 'C.C', 'Xq'];
    return {
      tex: ['E = mc^2', '\\frac{a}{b}', '\\alpha + \\beta', '\\text{a-b}', '\\mathrm{kg}', '\\sqrt{x}', '\\unknown', '50\\%',
        '<script>x</script>', 'x_{i}^{2}', '\\left( x \\right.', '\\sin x', 'a\\,b'].map((t) => StudyDiagrams.tex(t)),
      expressions: expressions.map(([text, x]) => value(StudyDiagrams.compileExpr(text), x)),
      smiles: smiles.map((s) => StudyDiagrams.parseSmiles(s)),
    };
  });
  assert.deepEqual(got.tex, [
    '<i>E</i> = <i>m</i><i>c</i><sup>2</sup>',
    '<span class="tx-frac"><span class="tx-num"><i>a</i></span><span class="tx-den"><i>b</i></span></span>',
    'α + β',
    '<span class="tx-up">a-b</span>',
    '<span class="tx-up">kg</span>',
    '<span class="tx-sqrt">√<span class="tx-rad"><i>x</i></span></span>',
    'unknown',
    '50%',
    '&lt;<i>s</i><i>c</i><i>r</i><i>i</i><i>p</i><i>t</i>&gt;<i>x</i>&lt;/<i>s</i><i>c</i><i>r</i><i>i</i><i>p</i><i>t</i>&gt;',
    '<i>x</i><sub><i>i</i></sub><sup>2</sup>',
    '( <i>x</i>',
    '<span class="tx-up">sin</span> <i>x</i>',
    '<i>a</i>\u2009<i>b</i>',
  ]);
  assert.deepEqual(got.expressions, [6, 9, -9, 0.5, 4, 1, 2, 1, 8, 300, 1, null, null, null, null, null, null, 16]);
  const [acid, benzene, nitrile, methyl, pyrrole, ring, halo, cyclo, fragments, junk] = got.smiles;
  assert.deepEqual(acid.bonds.map((b) => [b.a, b.b, b.order]), [[0, 1, 1], [1, 2, 2], [1, 3, 1]]);
  assert.deepEqual(benzene.atoms.map((a) => `${a.el}${a.aromatic ? '~' : ''}`), ['C~', 'C~', 'C~', 'C~', 'C~', 'C~']);
  assert.deepEqual(benzene.bonds.map((b) => b.order), [1.5, 1.5, 1.5, 1.5, 1.5, 1.5]);
  assert.deepEqual(benzene.bonds.filter((b) => b.ring).map((b) => [b.a, b.b]), [[0, 5]]);
  assert.equal(nitrile.bonds[0].order, 3);
  assert.deepEqual(methyl.atoms, [{ el: 'C', aromatic: false, hcount: 3, charge: '-', bracket: true, valence: 4 }]);
  assert.deepEqual(pyrrole.atoms[0], { el: 'N', aromatic: true, hcount: 1, charge: '', bracket: true, valence: 3 });
  assert.deepEqual(ring.bonds.filter((b) => b.ring).map((b) => [b.a, b.b]), [[0, 2]]);
  assert.deepEqual(halo.atoms.map((a) => a.el), ['Cl', 'C', 'Br']);
  assert.deepEqual(cyclo.bonds.filter((b) => b.ring).map((b) => b.order), [1]);
  assert.deepEqual(fragments.bonds, []);
  assert.deepEqual(junk.atoms, []);
});

// ---- Markup in descriptions ------------------------------------------------------------------

const M = '<u>m</u><img src=x onerror="window.ranMarkup=1">';
const markupSpecs = [
  { type: 'tree', title: M, root: { label: M, note: M, children: [{ label: M, note: M }, { label: 'plain' }] } },
  { type: 'tree', root: { label: M, children: Array.from({ length: 8 }, () => ({ label: M, note: M })) } },
  { type: 'mindmap', root: { label: M, children: [{ label: M, note: M, children: [{ label: M }] }, { label: M }] } },
  { type: 'parts', center: M, parts: [{ label: M, note: M }, { label: M }] },
  { type: 'flowchart', steps: [M, M] },
  { type: 'cycle', steps: [M, M, M] },
  { type: 'timeline', events: [{ date: M, label: M }, { date: M, label: M }] },
  { type: 'table', cols: [M, M], rows: [[M, M]] },
  { type: 'matrix', x: M, y: M, quadrants: [{ title: M, items: [M] }, { title: M, items: [M] }, { title: M, items: [M] }, { title: M, items: [M] }] },
  { type: 'venn', sets: [{ label: M, items: [M] }, { label: M, items: [M] }], both: [M] },
  { type: 'chart', kind: 'bar', values: [1, 2], labels: [M, M], unit: M, ylabel: M, xlabel: M },
  { type: 'chart', kind: 'pie', values: [1, 2], labels: [M, M] },
  { type: 'econ', shift: 'supply_left', xlabel: M, ylabel: M },
  { type: 'equation', tex: M },
  { type: 'plot', x: [0, 1], functions: ['x'], points: [], xlabel: M, ylabel: M },
  { type: 'svg', title: M, svg: `<svg><text>${M.replace(/</g, '&lt;')}</text><text>b</text></svg>` },
  { type: 'svg', svg: `<svg viewBox="0 0 10 10"><text x="1" y="2">${M.replace(/</g, '&lt;')}</text></svg>` },
  { type: 'forces', body: M, forces: [{ label: M, angle: 90 }] },
  { type: 'circuit', items: [{ kind: 'cell', label: M }, { kind: 'bulb', label: M }, { parallel: [{ kind: 'bulb', label: M }, { kind: 'resistor', label: M }] }] },
  { type: 'rays', optic: 'convex_lens', f: 10, u: 20, title: M },
  { type: 'molecule', smiles: 'CCO', name: M },
  { type: 'template', id: 'heart', title: M, highlight: [M], labels: [M] },
];

test('descriptions whose every text holds markup show it as text in the drawing and in the text view', async () => {
  const got = await app.page.evaluate(([specs]) => {
    const host = document.createElement('div');
    document.body.append(host);
    const results = specs.map((spec) => {
      host.innerHTML = StudyDiagrams.drawSpec(spec);
      const text = StudyDiagrams.asText(spec);
      const pre = document.createElement('pre');
      pre.textContent = text;
      return {
        type: spec.type,
        drawn: host.innerHTML !== '',
        made: host.querySelectorAll('u, img, [onerror]').length,
        shows: host.textContent.includes('<u>m'),
        text,
        textShows: text === '' || spec.type === 'econ' || text.includes('<u>m</u>'),
      };
    });
    host.remove();
    return results;
  }, [markupSpecs]);
  for (const r of got) {
    assert.equal(r.drawn, true, `${r.type} is drawn`);
    assert.equal(r.made, 0, `${r.type}: no element made from the text`);
    // A ray diagram and a template draw none of the description's own texts.
    if (r.type !== 'rays' && r.type !== 'template') assert.equal(r.shows, true, `${r.type}: the markup shows as text`);
    assert.equal(r.textShows, true, `${r.type}: the text view keeps the markup as text: ${r.text}`);
  }
  assert.deepEqual(got.filter((r) => r.text !== '').map((r) => r.type),
    ['tree', 'tree', 'mindmap', 'parts', 'flowchart', 'cycle', 'timeline', 'table', 'matrix', 'venn', 'chart', 'chart', 'econ', 'equation',
      'forces', 'circuit', 'molecule', 'template']);
  // An image of the markup's address loaded after the drawings: one that a drawing made from the
  // text would have asked for it first, and failed (running its handler) before this one fails.
  await app.page.evaluate(() => new Promise((resolve) => {
    const img = new Image();
    img.onload = resolve;
    img.onerror = resolve;
    img.src = 'x';
  }));
  assert.equal(await app.page.evaluate(() => window.ranMarkup), undefined);
});

test('the text views, the table with its box rule', async () => {
  const got = await app.page.evaluate(() => [
    { type: 'table', cols: ['Feature', 'A'], rows: [['x', 'yy'], ['a very long cell that goes past the width', 'b']] },
    { type: 'tree', root: { label: 'Root', children: [{ label: 'A', note: 'first', children: [{ label: 'A1' }] }, { label: 'B' }] } },
    { type: 'cycle', steps: ['Rain', 'Rivers', 'Sea'] },
    { type: 'timeline', events: [{ date: '1815', label: 'Waterloo' }, { date: '1914', label: 'War' }] },
    { type: 'chart', values: [10, -5], labels: ['Gain'] },
    { type: 'econ', shift: 'demand_right' },
    { type: 'venn', sets: [{ label: 'A', items: ['x', 'y'] }, { label: 'B', items: [] }], both: [] },
    { type: 'circuit', items: [{ kind: 'cell', label: '6 V' }, { parallel: [{ kind: 'bulb' }, { kind: 'resistor', label: 'R' }] }] },
    { type: 'forces', body: 'Box', forces: [{ label: 'Weight', angle: 270.4 }] },
    { type: 'molecule', smiles: 'CCO' },
    { type: 'template', id: 'nephron', highlight: ['pct'] },
    { type: 'rays', optic: 'plane_mirror', f: 1, u: 2 },
    { type: 'plot', x: [0, 1], functions: ['x'], points: [] },
  ].map((spec) => StudyDiagrams.asText(spec)));
  const line = (a, b) => `│ ${a.padEnd(22)} │ ${b.padEnd(2)} │`;
  assert.deepEqual(got.slice(0, 10), [
    [line('Feature', 'A'), `├─${'─'.repeat(22)}─┼─${'─'.repeat(2)}─┤`, line('x', 'yy'), line('a very long cell that ', 'b')].join('\n'),
    ['Root', '├── A: first', '│   └── A1', '└── B'].join('\n'),
    ['[ Rain ]', '   ↓', '[ Rivers ]', '   ↓', '[ Sea ]', '   ↻ back to the start'].join('\n'),
    [`${'1815'.padEnd(10)} ● Waterloo`, `${'1914'.padEnd(10)} ● War`].join('\n'),
    [`${'Gain'.padEnd(12)}${'█'.repeat(18)} 10`, `${'2'.padEnd(12)}${'█'.repeat(9)} -5`].join('\n'),
    'Supply (S) slopes up, demand (D) slopes down; they cross at the market price.\ndemand shifts right → new equilibrium.',
    '○ A: x, y\n○ B: ',
    'Loop: 6 V — [ bulb ∥ R ]',
    'Box\n  → Weight at 270°',
    'Molecule: CCO',
  ]);
  const nephron = got[10].split('\n');
  assert.equal(nephron[0], 'Nephron');
  assert.equal(nephron.length, 14);
  assert.deepEqual(nephron.filter((line) => line.startsWith('★')), ['★ Proximal convoluted tubule']);
  assert.deepEqual(got.slice(11), ['', '']);
});

test('figures show images only from data:image/ and https, and source links only to web pages', async () => {
  const got = await app.page.evaluate((marker) => {
    const read = (markup) => {
      const t = document.createElement('template');
      t.innerHTML = markup;
      const img = t.content.querySelector('img');
      const link = t.content.querySelector('a');
      return {
        cls: t.content.querySelector('figure').className,
        src: img ? img.getAttribute('src') : null,
        alt: img ? img.getAttribute('alt') : null,
        size: img && img.hasAttribute('width') ? [img.getAttribute('width'), img.getAttribute('height')] : null,
        link: link ? [link.getAttribute('href'), link.hasAttribute('data-ext'), link.textContent] : null,
        text: t.content.textContent,
        made: t.content.querySelectorAll('u, [onerror]').length,
      };
    };
    return [
      read(StudyDiagrams.figureHtml({ src: 'data:image/png;base64,AAAA', width: 40, height: 30, caption: 'A cell', credit: 'A. Drawer', license: 'CC BY 4.0', link: 'https://example.org/cell' })),
      read(StudyDiagrams.figureHtml({ src: 'https://example.org/p.png', file: 'page-full-v1-3.png', caption: 'Original PDF page 3' }, 'Page three')),
      read(StudyDiagrams.figureHtml({ src: 'javascript:alert(1)', caption: marker, credit: marker, license: marker, link: 'javascript:alert(1)' })),
      read(StudyDiagrams.figureHtml({ src: 'http://example.org/p.png', credit: 'c', link: 'file:///etc/passwd' })),
      read(StudyDiagrams.figureHtml({ src: 'data:text/html,<b>x</b>' })),
    ];
  }, M);
  assert.deepEqual(got[0], {
    cls: 'dg-figure', src: 'data:image/png;base64,AAAA', alt: 'A cell', size: ['40', '30'],
    link: ['https://example.org/cell', true, 'source'], text: 'A cellA. Drawer · CC BY 4.0 · source', made: 0,
  });
  assert.deepEqual(got[1], { cls: 'dg-figure dg-original-page', src: 'https://example.org/p.png', alt: 'Page three', size: null, link: null, text: 'Page three', made: 0 });
  assert.deepEqual(got[2], { cls: 'dg-figure', src: null, alt: null, size: null, link: null, text: `${M}${M} · ${M}`, made: 0 });
  assert.deepEqual([got[3].src, got[3].link, got[3].text], [null, null, 'c']);
  assert.equal(got[4].src, null);
});

test('a drawing that fails answers nothing and is logged as "diagram draw" with its kind', async () => {
  const markup = await app.page.evaluate(() => StudyDiagrams.drawSpec({
    type: 'flowchart',
    get steps() {
      throw new Error('broken steps');
    },
  }));
  assert.equal(markup, '');
  await waitUntil(() => debugLines(backend).some((line) => line.startsWith('diagram draw flowchart: Error: broken steps')), 'the draw failure in the debug log');
});

// ---- The labelled templates ------------------------------------------------------------------

const templateIds = {
  heart: ['Human heart', 16], animal_cell: ['Animal cell', 18], eye: ['Human eye', 16], flower: ['Flower', 13],
  nephron: ['Nephron', 13], plant_cell: ['Plant cell', 15], neuron: ['Neuron', 16],
};

test('the manifest is served, ready resolves, and every template drawing is our own plain SVG of its view box', async () => {
  const served = await fetch(`${backend.baseURL}/assets/diagrams/manifest.json`, { headers: backend.headers });
  assert.equal(served.status, 200);
  assert.deepEqual(await served.json(), manifestOnDisk);
  const ready = await app.page.evaluate(() => StudyDiagrams.ready);
  assert.deepEqual(ready, manifestOnDisk);
  assert.deepEqual(Object.keys(manifestOnDisk), Object.keys(templateIds));
  let parts = 0;
  for (const [id, [title, count]] of Object.entries(templateIds)) {
    const t = manifestOnDisk[id];
    assert.equal(t.title, title);
    assert.equal(t.file, `${id}.svg`);
    assert.deepEqual([t.license, t.credit, t.link], ['CC0', 'Brindlemoor project (drawn for this app)', 'https://brindlemoor.app']);
    assert.equal(Object.keys(t.parts).length, count, id);
    parts += count;
    const [x, y, w, h] = t.vb;
    for (const [partId, p] of Object.entries(t.parts)) {
      assert.ok(p.label && p.at.length === 2, `${id}.${partId}`);
      assert.ok(p.at[0] >= x && p.at[0] <= x + w && p.at[1] >= y && p.at[1] <= y + h, `${id}.${partId} lies in the drawing`);
      for (const alias of p.alias || []) assert.match(alias, /^[a-z0-9]+(_[a-z0-9]+)*$/, `${id}.${partId} alias ${alias}`);
    }
  }
  assert.equal(parts, 107);
  const drawings = await app.page.evaluate(async (ids) => Promise.all(ids.map(async (id) => {
    const response = await fetch(`assets/diagrams/${id}.svg`);
    const doc = new DOMParser().parseFromString(await response.text(), 'image/svg+xml');
    const all = (name) => doc.getElementsByTagName(name).length;
    return {
      id,
      type: response.headers.get('content-type'),
      parsed: doc.documentElement.localName === 'svg' && !doc.getElementsByTagName('parsererror').length,
      viewBox: doc.documentElement.getAttribute('viewBox'),
      forbidden: all('text') + all('tspan') + all('script') + all('image') + all('foreignObject') + all('a') + all('style') + all('use'),
      events: Array.from(doc.getElementsByTagName('*')).filter((el) => Array.from(el.attributes).some((a) => /^on|href$/i.test(a.localName))).length,
    };
  })), Object.keys(templateIds));
  for (const d of drawings) {
    assert.deepEqual(d, { id: d.id, type: 'image/svg+xml', parsed: true, viewBox: manifestOnDisk[d.id].vb.join(' '), forbidden: 0, events: 0 });
  }
});

// ---- Screenshots -----------------------------------------------------------------------------

// One cell per drawing on a sheet over the whole page, in the page's paper theme.
async function showSheet(page, cells, { width, columns }) {
  await page.evaluate(async ({ cells, columns }) => {
    document.getElementById('dgSheet')?.remove();
    await Promise.all(['heart', 'animal_cell', 'eye', 'flower', 'nephron', 'plant_cell', 'neuron'].map((id) => {
      const img = new Image();
      img.src = `assets/diagrams/${id}.svg`;
      return img.decode().catch(() => {});
    }));
    const sheet = document.createElement('div');
    sheet.id = 'dgSheet';
    sheet.style.cssText = `position:fixed;inset:0;z-index:2147483600;overflow:hidden;padding:10px;background:var(--bg);` +
      `display:grid;grid-template-columns:repeat(${columns},1fr);gap:10px;align-content:start`;
    for (const { title, spec, opts, figure } of cells) {
      const cell = document.createElement('div');
      cell.style.cssText = 'background:var(--surface);border-radius:10px;padding:8px;font:11px var(--ui);color:var(--muted)';
      cell.textContent = title;
      const body = document.createElement('div');
      body.innerHTML = figure ? StudyDiagrams.figureHtml(figure) : StudyDiagrams.drawSpec(spec, opts);
      cell.append(body);
      sheet.append(cell);
    }
    document.body.append(sheet);
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  }, { cells, columns });
}

const sheetOfKinds = [
  ['tree', { type: 'tree', root: { label: 'Living things', children: [{ label: 'Plants', note: 'make their food', children: [leaf('Mosses'), leaf('Ferns')] }, { label: 'Animals', children: [leaf('Fish'), leaf('Birds')] }, leaf('Fungi')] } }],
  ['tree, side', { type: 'tree', root: { label: 'Cell parts', children: ['Nucleus', 'Membrane', 'Cytoplasm', 'Ribosome', 'Vacuole', 'Golgi', 'Lysosome'].map((l) => ({ label: l, note: 'organelle' })) } }],
  ['mindmap', { type: 'mindmap', root: { label: 'Photosynthesis', children: [{ label: 'Light', note: 'energy' }, leaf('Water'), { label: 'Carbon dioxide', children: [leaf('from air')] }, leaf('Glucose'), leaf('Oxygen')] } }],
  ['parts', { type: 'parts', center: 'Flower', parts: [{ label: 'Petal', note: 'attracts insects' }, leaf('Sepal'), leaf('Stamen'), leaf('Carpel')] }],
  ['receptor', { type: 'parts', center: 'Insulin receptor', parts: [leaf('a'), leaf('b')] }],
  ['membrane', { type: 'parts', center: 'Cell membrane', parts: [leaf('a'), leaf('b')] }],
  ['liver', { type: 'parts', center: 'Liver cell', parts: [leaf('a'), leaf('b')] }],
  ['flowchart', { type: 'flowchart', steps: ['Water evaporates', 'Vapour cools', 'Clouds form', 'Rain falls'] }],
  ['cycle', { type: 'cycle', steps: ['Evaporation', 'Condensation', 'Precipitation', 'Collection'] }],
  ['timeline', { type: 'timeline', events: [{ date: '1776', label: 'Declaration of Independence' }, { date: '1789', label: 'French Revolution' }, { date: '1815', label: 'Waterloo' }] }],
  ['table', { type: 'table', cols: ['Feature', 'Mitosis', 'Meiosis'], rows: [['Divisions', 'One', 'Two'], ['Cells made', 'Two, identical', 'Four, varied']] }],
  ['matrix', { type: 'matrix', x: 'Urgency', y: 'Importance', quadrants: [{ title: 'Do', items: ['Exams'] }, { title: 'Plan', items: ['Revision'] }, { title: 'Delegate', items: ['Emails'] }, { title: 'Drop', items: ['Scrolling'] }] }],
  ['venn', { type: 'venn', sets: [{ label: 'Plants', items: ['Cell wall', 'Chloroplast'] }, { label: 'Animals', items: ['Centrioles'] }, { label: 'Fungi', items: ['Chitin'] }], both: ['Nucleus'] }],
  ['chart, bar', { type: 'chart', kind: 'bar', values: [12, 30, 22, 8], labels: ['Coal', 'Gas', 'Wind', 'Solar'], unit: '%', ylabel: 'Share', xlabel: 'source' }],
  ['chart, line', { type: 'chart', kind: 'line', values: [3, 5, 4, 8, 9], labels: ['Mon', 'Tue', 'Wed', 'Thu', 'Fri'] }],
  ['chart, pie', { type: 'chart', kind: 'pie', values: [6, 44, 50], labels: ['Small', 'Medium', 'Large'] }],
  ['econ', { type: 'econ', shift: 'supply_right' }],
  ['equation', { type: 'equation', tex: 'F = \\frac{G m_1 m_2}{r^2}' }],
  ['plot', { type: 'plot', x: [-3, 3], functions: ['x^2', 'sin(x)'], points: [[0, 1], [1, 2], [2, 2.5]], xlabel: 'time' }],
  ['svg', { type: 'svg', svg: '<svg viewBox="0 0 200 100"><rect x="10" y="10" width="80" height="40" rx="6" fill="#3B82C4"/><circle cx="150" cy="40" r="24" fill="#E07A2F"/><text x="20" y="84">Block</text><text x="130" y="90">Ball</text></svg>' }],
  ['forces', { type: 'forces', body: 'Block', incline: 30, forces: [{ label: 'Weight', angle: 270 }, { label: 'Normal', angle: 120 }, { label: 'Friction', angle: 30, size: 0.7 }] }],
  ['circuit', { type: 'circuit', items: [{ kind: 'cell', label: '6 V' }, { kind: 'switch', label: 'S' }, { kind: 'resistor', label: 'R1' }, { parallel: [{ kind: 'bulb', label: 'L1' }, { kind: 'bulb', label: 'L2' }] }, { kind: 'ammeter' }, { kind: 'diode' }] }],
  ['rays', { type: 'rays', optic: 'convex_lens', f: 10, u: 25 }],
  ['molecule', { type: 'molecule', smiles: 'CC(=O)Oc1ccccc1C(=O)O', name: 'Aspirin' }],
].map(([title, spec]) => ({ title, spec }));

test('a sheet with one drawing of every kind matches its baseline', async () => {
  const { page } = app;
  await page.setViewportSize({ width: 1440, height: 2300 });
  try {
    await showSheet(page, sheetOfKinds, { columns: 4 });
    await expectScreenshot(page, 'diagram-kinds');
  } finally {
    await page.evaluate(() => document.getElementById('dgSheet')?.remove());
    await page.setViewportSize({ width: 1080, height: 760 });
  }
});

test('each template with all its labels matches its baseline', async () => {
  const { page } = app;
  await page.setViewportSize({ width: 1440, height: 1900 });
  try {
    const cells = Object.keys(templateIds).map((id) => ({ title: id, spec: { type: 'template', id, highlight: id === 'heart' ? ['left ventricle'] : [] }, opts: { all: true } }));
    await showSheet(page, cells, { columns: 3 });
    await expectScreenshot(page, 'diagram-templates');
  } finally {
    await page.evaluate(() => document.getElementById('dgSheet')?.remove());
    await page.setViewportSize({ width: 1080, height: 760 });
  }
});
