// Fails on any name the page's scripts use that none of them defines: TypeScript's checker reads
// them as global scripts in the page's load order (checkJs, nothing emitted), with page.d.ts for
// the bridge, the hosted backend's library and the build's configuration values.
//
// The gate is the checker's findings about names: a name no script declares ("Cannot find name"),
// a property of the global object nobody defines (window.x), a member missing from an object that a
// script declares at its top level and whose type is the page's own rather than the platform's
// (StudyNav.x), a block-scoped name used by an earlier script than the one declaring it, and a name
// declared twice. Its findings about types are left aside: the scripts are plain JavaScript without
// type annotations, and reassigning a global function is how a later part wraps an earlier one.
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
const checker = program.getTypeChecker();

const NAME_CODES = new Set([
  2300, // Duplicate identifier
  2448, // Block-scoped variable used before its declaration
  2449, // Class used before its declaration
  2451, // Cannot redeclare block-scoped variable
]);
const MEMBER_CODES = new Set([
  2339, // Property does not exist on type
  2551, // Property does not exist on type; did you mean
]);
const onGlobalObject = /does not exist on type '(Window & )?typeof globalThis'/;

const pageFiles = new Set([declarations, ...scripts.map((s) => s.file)]);
const declaredByPage = (symbol) => (symbol?.declarations ?? []).some((d) => pageFiles.has(d.getSourceFile().fileName));

// Declared at the top of a page script: by var, let or const (destructured too), function or class.
function isTopLevel(declaration) {
  let node = declaration;
  while (ts.isBindingElement(node) || ts.isObjectBindingPattern(node) || ts.isArrayBindingPattern(node)) node = node.parent;
  if (ts.isVariableDeclaration(node)) node = node.parent.parent;
  return (ts.isVariableStatement(node) || ts.isFunctionDeclaration(node) || ts.isClassDeclaration(node))
    && ts.isSourceFile(node.parent) && pageFiles.has(node.parent.fileName);
}

// A type the page made (an object literal, function or class of a script, an interface of page.d.ts),
// as against one of the platform's, such as the Element that querySelector answers.
function isPageType(type) {
  if (type.isUnion()) return type.types.some(isPageType);
  return declaredByPage(type.symbol) || declaredByPage(type.aliasSymbol) || type.getProperties().some(declaredByPage);
}

// The dotted path from a name to the member an access reads (StudyNav.NAV.open: StudyNav and
// "NAV.open"), when the access is reached by dots alone from a name.
function memberPath(access) {
  const names = [access.name.text];
  let root = access.expression;
  for (; ts.isPropertyAccessExpression(root); root = root.expression) names.unshift(root.name.text);
  if (!ts.isIdentifier(root)) return null;
  const symbol = checker.getSymbolAtLocation(root);
  return symbol ? { symbol, path: names.join('.') } : null;
}

const isAssignment = (node) => ts.isBinaryExpression(node)
  && node.operatorToken.kind >= ts.SyntaxKind.FirstAssignment && node.operatorToken.kind <= ts.SyntaxKind.LastAssignment;

// Members of the page's own objects that no script defines. The checker reports none for an object
// literal of a script (JavaScript lets any member be added to one) and only some for the rest, so
// every read reached by dots from a name declared at the top of a script is looked up here. A member
// that some script assigns (scrollWithin.timer = …, StudyNav.NAV.hold = …) is defined by that.
const pageAccesses = [];
const assigned = new Map();
for (const { file } of scripts) {
  (function visit(node) {
    if (ts.isPropertyAccessExpression(node)) pageAccesses.push(node);
    if (isAssignment(node) && ts.isPropertyAccessExpression(node.left)) {
      const member = memberPath(node.left);
      if (member) assigned.set(member.symbol, (assigned.get(member.symbol) ?? new Set()).add(member.path));
    }
    ts.forEachChild(node, visit);
  })(program.getSourceFile(file));
}

const missingMembers = [];
for (const access of pageAccesses) {
  const member = memberPath(access);
  if (!member || !member.symbol.declarations?.some(isTopLevel) || assigned.get(member.symbol)?.has(member.path)) continue;
  const type = checker.getApparentType(checker.getTypeAtLocation(access.expression));
  if (!isPageType(type) || checker.getIndexInfosOfType(type).length) continue;
  if (checker.getPropertyOfType(type, access.name.text)) continue;
  missingMembers.push({
    file: access.getSourceFile(),
    start: access.name.getStart(),
    text: `${access.expression.getText()} has no member '${access.name.text}' that a script defines.`,
  });
}

function isNameFault(d) {
  const text = ts.flattenDiagnosticMessageText(d.messageText, ' ');
  if (!d.file || d.file.fileName === declarations) return true;
  if (NAME_CODES.has(d.code) || text.startsWith('Cannot find name')) return true;
  return MEMBER_CODES.has(d.code) && onGlobalObject.test(text);
}

const found = [...program.getOptionsDiagnostics(), ...program.getGlobalDiagnostics(),
  ...program.getSyntacticDiagnostics(), ...program.getSemanticDiagnostics()].filter(isNameFault)
  .map((d) => ({ file: d.file, start: d.start ?? 0, text: `TS${d.code}: ${ts.flattenDiagnosticMessageText(d.messageText, ' ')}` }))
  .concat(missingMembers);

for (const { file, start, text } of found) {
  if (!file) {
    console.log(text);
    continue;
  }
  const { line, character } = file.getLineAndCharacterOfPosition(start);
  const script = scripts.find((s) => s.file === file.fileName);
  const where = script ? sourceOf(script, line + 1) : { file: file.fileName, line: line + 1 };
  console.log(`${where.file}:${where.line}:${character + 1}: ${text}`);
}
if (found.length) {
  console.log(`\n${found.length} finding${found.length === 1 ? '' : 's'} about names the page's scripts use.`);
  process.exit(1);
}
console.log(`The page's ${scripts.length} scripts (${scripts.map((s) => s.name).join(', ')}) define every name they use.`);
