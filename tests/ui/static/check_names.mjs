// Fails on any name the page's scripts use that none of them defines: TypeScript's checker reads
// them as global scripts in the page's load order (checkJs, nothing emitted), with page.d.ts for
// the bridge, the hosted backend's library and the build's configuration values.
//
// The gate is the checker's findings about names: a name no script declares ("Cannot find name"),
// a property of the global object nobody defines (window.x), a block-scoped name used by an
// earlier script than the one declaring it, and a name declared twice. Its findings about types
// are left aside: the scripts are plain JavaScript without type annotations, and reassigning a
// global function is how a later part wraps an earlier one.
//   node check_names.mjs STAGED_UI_DIR TYPESCRIPT_PACKAGE_DIR
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { dirsFromArgs, pageScripts, sourceOf } from './scripts.mjs';

const { uiDir, typescriptDir } = dirsFromArgs();
const ts = createRequire(import.meta.url)(path.resolve(typescriptDir, 'lib', 'typescript.js'));
const declarations = path.join(path.dirname(fileURLToPath(import.meta.url)), 'page.d.ts');
const scripts = pageScripts(uiDir);

const program = ts.createProgram([declarations, ...scripts.map((s) => s.file)], {
  allowJs: true,
  checkJs: true,
  noEmit: true,
  // One output file makes the checker read the scripts as one page in this order, so a script
  // that uses a later script's let or const at load is reported.
  outFile: path.join(uiDir, 'page-check.js'),
  module: ts.ModuleKind.None,
  target: ts.ScriptTarget.ES2022,
  lib: ['lib.es2023.d.ts', 'lib.dom.d.ts', 'lib.dom.iterable.d.ts'],
  types: [],
  skipLibCheck: true,
});

const NAME_CODES = new Set([
  2300, // Duplicate identifier
  2448, // Block-scoped variable used before its declaration
  2449, // Class used before its declaration
  2451, // Cannot redeclare block-scoped variable
]);
const onGlobalObject = /does not exist on type '(Window & )?typeof globalThis'/;

function isNameFault(d) {
  const text = ts.flattenDiagnosticMessageText(d.messageText, ' ');
  if (!d.file || d.file.fileName === declarations) return true;
  return NAME_CODES.has(d.code) || text.startsWith('Cannot find name')
    || ((d.code === 2339 || d.code === 2551) && onGlobalObject.test(text));
}

const found = [...program.getOptionsDiagnostics(), ...program.getGlobalDiagnostics(),
  ...program.getSyntacticDiagnostics(), ...program.getSemanticDiagnostics()].filter(isNameFault);

for (const d of found) {
  const text = ts.flattenDiagnosticMessageText(d.messageText, ' ');
  if (!d.file) {
    console.log(`TS${d.code}: ${text}`);
    continue;
  }
  const { line, character } = d.file.getLineAndCharacterOfPosition(d.start ?? 0);
  const script = scripts.find((s) => s.file === d.file.fileName);
  const where = script ? sourceOf(script, line + 1) : { file: d.file.fileName, line: line + 1 };
  console.log(`${where.file}:${where.line}:${character + 1}: TS${d.code}: ${text}`);
}
if (found.length) {
  console.log(`\n${found.length} finding${found.length === 1 ? '' : 's'} about names the page's scripts use.`);
  process.exit(1);
}
console.log(`The page's ${scripts.length} scripts (${scripts.map((s) => s.name).join(', ')}) define every name they use.`);
