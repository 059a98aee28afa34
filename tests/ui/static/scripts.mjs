// The page's own scripts as the page loads them: the <script> elements of the staged index.html in
// document order, each read from the staged front end (app.js joined from its parts as the build
// joins it). The hosted backend's client library under vendor/ is not ours: a declaration stands
// for it.
import fs from 'node:fs';
import path from 'node:path';

// A check that read fewer scripts than the page loads would pass on what it never saw: a script
// element whose source cannot be read, or a page without scripts, ends the check with exit code 1.
export function pageScripts(uiDir) {
  const html = fs.readFileSync(path.join(uiDir, 'index.html'), 'utf8');
  const tags = [...html.matchAll(/<script\b([^>]*)>/gi)];
  const sources = tags.map((tag) => /\bsrc\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'=<>`]+))/i.exec(tag[1]))
    .map((src) => (src ? src[1] ?? src[2] ?? src[3] : null));
  const unread = sources.filter((src) => !src).length;
  if (!tags.length || unread) {
    console.log(tags.length ? `${unread} of the ${tags.length} script elements of index.html name no source file the check can read.`
      : 'index.html loads no scripts: there is nothing to check.');
    process.exit(1);
  }
  const scripts = sources.filter((src) => !src.startsWith('vendor/'))
    .map((src) => ({ name: src, file: path.join(uiDir, src), text: fs.readFileSync(path.join(uiDir, src), 'utf8') }));
  if (!scripts.length) {
    console.log('index.html loads none of the page\'s own scripts: there is nothing to check.');
    process.exit(1);
  }
  return scripts;
}

// Where line `line` (1-based) of a staged script comes from: for app.js the part named by the
// "// ---- part" header above it, else the script itself.
export function sourceOf(script, line) {
  if (script.name !== 'app.js') return { file: `ui/${script.name}`, line };
  const lines = script.text.split('\n');
  for (let i = line - 1; i >= 0; i -= 1) {
    const header = /^\/\/ ---- (\S+)$/.exec(lines[i]);
    if (header) return { file: `ui-parts/${header[1]}`, line: line - i - 1 };
  }
  return { file: 'ui/app.js', line };
}

// The staged front end and the unpacked npm tarballs, from the command line or the environment.
export function dirsFromArgs() {
  const [uiDir = process.env.BRINDLEMOOR_UI_DIR, typescriptDir = process.env.BRINDLEMOOR_TYPESCRIPT_DIR] = process.argv.slice(2);
  if (!uiDir || !fs.existsSync(path.join(uiDir, 'index.html'))) {
    console.error('usage: node check_*.mjs STAGED_UI_DIR [TYPESCRIPT_PACKAGE_DIR] (the staged front end is built with the program)');
    process.exit(2);
  }
  return { uiDir, typescriptDir };
}
