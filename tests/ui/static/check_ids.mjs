// Fails on any element id a page script looks up that neither ui/index.html nor a script creates:
// such a look-up finds nothing, and whatever the script meant to show or read silently does not
// happen. Look-ups are $('id'), getElementById('id') and '#id' in the selectors of querySelector,
// querySelectorAll, closest and matches; ids are created by the page's markup, by `.id = 'id'`,
// by setAttribute('id', 'id') and by id="id" in markup a script writes. Ids built from values at
// run time (template literals with ${…}) are neither.
//   node check_ids.mjs STAGED_UI_DIR
import fs from 'node:fs';
import path from 'node:path';
import { dirsFromArgs, pageScripts, sourceOf } from './scripts.mjs';

const { uiDir } = dirsFromArgs();
const scripts = pageScripts(uiDir);
const html = fs.readFileSync(path.join(uiDir, 'index.html'), 'utf8');

const NAME = '[A-Za-z][\\w-]*';
const created = new Set([...html.matchAll(new RegExp(`\\sid="(${NAME})"`, 'g'))].map((m) => m[1]));
const creations = [
  new RegExp(`\\.id\\s*=\\s*(['"\`])(${NAME})\\1`, 'g'),
  new RegExp(`setAttribute\\(\\s*(['"])id\\1\\s*,\\s*(['"\`])(${NAME})\\2`, 'g'),
  new RegExp(`\\bid=(\\\\?["'])(${NAME})\\1`, 'g'),
];
for (const { text } of scripts) {
  for (const pattern of creations) for (const m of text.matchAll(pattern)) created.add(m[m.length - 1]);
  // A small maker that gives the element one of its parameters as id (button('miniPlay', …),
  // field('select', 'spBookSelect', …)): its calls with a fixed argument there create that id.
  const makers = new Map();
  for (const m of text.matchAll(/(?:function\s+([\w$]+)\s*|(?:const|let)\s+([\w$]+)\s*=\s*(?:function\s*)?)\(([^()]*)\)/g)) {
    const params = m[3].split(',').map((p) => p.trim().replace(/\s*=.*$/, ''));
    const body = text.slice(m.index, m.index + 800);
    const at = params.findIndex((param) => /^[\w$]+$/.test(param) && new RegExp(`\\.id\\s*=\\s*${param.replace(/\$/g, '\\$')}\\b`).test(body));
    if (at >= 0) makers.set(m[1] || m[2], at);
  }
  for (const [name, at] of makers) {
    const call = `(?<![\\w$.])${name.replace(/\$/g, '\\$')}\\(\\s*(?:[^,()]+,\\s*){${at}}(['"])(${NAME})\\1`;
    for (const m of text.matchAll(new RegExp(call, 'g'))) created.add(m[2]);
  }
}

const lineOf = (text, index) => text.slice(0, index).split('\n').length;
const missing = [];
for (const script of scripts) {
  const { text } = script;
  const uses = [];
  for (const m of text.matchAll(new RegExp(`(?:\\$|getElementById)\\(\\s*(['"\`])(${NAME})\\1\\s*\\)`, 'g'))) uses.push([m[2], m.index]);
  for (const m of text.matchAll(/\b(?:querySelector|querySelectorAll|closest|matches)\(\s*(['"`])((?:(?!\1).)*)\1/g)) {
    // A selector with run-time parts keeps its fixed ids: '#a .x[data-id="${id}"]' still needs #a.
    const selector = m[2].replace(/\$\{[^}]*\}/g, ' ');
    for (const id of selector.matchAll(new RegExp(`#(${NAME})`, 'g'))) uses.push([id[1], m.index]);
  }
  for (const [id, index] of uses) {
    if (created.has(id)) continue;
    const where = sourceOf(script, lineOf(text, index));
    missing.push(`${where.file}:${where.line}: the id "${id}" is looked up, but neither ui/index.html nor a script creates it`);
  }
}
for (const line of missing) console.log(line);
if (missing.length) {
  console.log(`\n${missing.length} look-up${missing.length === 1 ? '' : 's'} of ids that nothing creates.`);
  process.exit(1);
}
console.log(`Every element id the page's ${scripts.length} scripts look up is created by ui/index.html or a script.`);
