// The two checks of the page's scripts run on small staged pages of their own: a fault each must
// find, and the pages on which a check that read nothing would pass.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const typescriptDir = process.env.BRINDLEMOOR_TYPESCRIPT_DIR;

// A top-level object made by one script and read with dots by the next, a function that keeps its
// own state as a member, and an element the first script creates.
const first = `var Shelf = (() => {
  const state = { hold: null };
  function open() { return state.hold; }
  return { open, state };
})();
function tick() { tick.count = (tick.count || 0) + 1; }
const box = document.createElement('div');
box.id = 'shelf';
`;
const second = 'Shelf.state.hold = 1;\nShelf.open();\ntick();\ndocument.getElementById(\'shelf\');\n';
const tags = "<script src='vendor/lib.js'></script>\n<script src='first.js'></script>\n<script src=second.js></script>";

// Stages index.html with `body` and the scripts, runs the check and answers its exit code and output.
function check(name, body, scripts) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlemoor-page-check-'));
  try {
    fs.writeFileSync(path.join(dir, 'index.html'), `<!doctype html>\n<html><body>\n${body}\n</body></html>\n`);
    for (const [file, text] of Object.entries(scripts)) {
      fs.mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
      fs.writeFileSync(path.join(dir, file), text);
    }
    const run = spawnSync(process.execPath, [path.join(here, name), dir, typescriptDir], { encoding: 'utf8' });
    return { status: run.status, output: run.stdout + run.stderr };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const scripts = (secondText = second) => ({ 'vendor/lib.js': '', 'first.js': first, 'second.js': secondText });

test('each check reads every script however its tag is quoted, and passes a page whose names are all defined', () => {
  assert.ok(typescriptDir, 'BRINDLEMOOR_TYPESCRIPT_DIR names the unpacked typescript package');
  assert.deepEqual(check('check_names.mjs', tags, scripts()),
    { status: 0, output: "The page's 2 scripts (first.js, second.js) define every name they use.\n" });
  assert.deepEqual(check('check_ids.mjs', tags, scripts()),
    { status: 0, output: "Every element id the page's 2 scripts look up is created by ui/index.html or a script.\n" });
});

test('a misspelled member of a top-level object fails the name check as a misspelled name does', () => {
  const rows = [
    { name: 'a member of the object', line: 'Shelf.opne();', finding: "ui/second.js:5:7: Shelf has no member 'opne' that a script defines." },
    { name: 'a member one dot further', line: 'Shelf.state.hodl;', finding: "ui/second.js:5:13: Shelf.state has no member 'hodl' that a script defines." },
    { name: 'a member of a function', line: 'tick.cuont;', finding: "ui/second.js:5:6: tick has no member 'cuont' that a script defines." },
    { name: 'a bare name', line: 'Shelff.open();', finding: "ui/second.js:5:1: TS2552: Cannot find name 'Shelff'. Did you mean 'Shelf'?" },
  ];
  for (const row of rows) {
    assert.deepEqual(check('check_names.mjs', tags, scripts(`${second}${row.line}\n`)),
      { status: 1, output: `${row.finding}\n\n1 finding about names the page's scripts use.\n` }, row.name);
  }
});

test('a page whose scripts the checks cannot all read fails both checks', () => {
  const rows = [
    { name: 'no scripts', body: '<p>Nothing</p>', output: 'index.html loads no scripts: there is nothing to check.\n' },
    { name: 'only the vendor library', body: "<script src='vendor/lib.js'></script>",
      output: "index.html loads none of the page's own scripts: there is nothing to check.\n" },
    { name: 'a script element without a source', body: `${tags}\n<script>Shelf.open();</script>`,
      output: '1 of the 4 script elements of index.html name no source file the check can read.\n' },
  ];
  for (const row of rows) {
    for (const name of ['check_names.mjs', 'check_ids.mjs']) {
      assert.deepEqual(check(name, row.body, scripts()), { status: 1, output: row.output }, `${name}: ${row.name}`);
    }
  }
});

test('an id looked up by a script behind a single-quoted tag is checked', () => {
  assert.deepEqual(check('check_ids.mjs', tags, scripts(`${second}document.getElementById('shelves');\n`)), {
    status: 1,
    output: 'ui/second.js:5: the id "shelves" is looked up, but neither ui/index.html nor a script creates it\n\n'
      + '1 look-up of ids that nothing creates.\n',
  });
});
