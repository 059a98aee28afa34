import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { startBackend } from './support/harness.mjs';
import { waitUntil, waitForDebugLine, debugLines } from './support/app.mjs';
import { asIfStudying } from './support/study.mjs';
const run = promisify(execFile);
const backend = await startBackend({ blankWindow: false });
let asked = 0;
async function inWindow(script) {
  const tag = `wv-${(asked += 1)}:`;
  await backend.control('window_eval', { script: `(async () => (${script}))().then((v) => JSON.stringify(v ?? null), (e) => JSON.stringify({ failed: String(e) })).then((v) => window.__BRINDLEMOOR__.core.invoke('debug_log', { msg: ${JSON.stringify(tag)} + v }));` });
  let line;
  await waitUntil(() => (line = debugLines(backend).find((l) => l.startsWith(tag))) !== undefined, tag);
  return JSON.parse(line.slice(tag.length));
}
try {
  await waitForDebugLine(backend, 'app.js loaded');
  await waitUntil(async () => (await inWindow("!document.getElementById('launchRetry').classList.contains('hidden')")) === true, 'start');
  await inWindow(`(${asIfStudying.toString()})({ book: 7, page: 6, pages: 30, state: 'Paused(Narration)' })`);
  await inWindow(`(() => { setTheme('sepia'); currentSections = [{ kind: 'unit', title: 'Unit 1: Plant Cells', start_page: 1, end_page: 20 }, { kind: 'lesson', title: 'Lesson 1: The Cell Wall', start_page: 1, end_page: 4 }, { kind: 'lesson', title: 'Lesson 2: Water', start_page: 5, end_page: 12 }]; StudyNav.NAV.narrated.set(7, new Set([1,2,3,4,5])); StudyNav.openContents(); return 1; })()`);
  await new Promise((r) => setTimeout(r, 5000));
  await run('import', ['-window', 'root', '/tmp/i55/window-contents.png'], { env: { ...process.env, DISPLAY: backend.display } });
  console.log(JSON.stringify(await inWindow(`(() => { StudyNav.closeAll(); setTheme('night'); readPopOpen(); setFocus(true); return document.body.className; })()`)));
  await new Promise((r) => setTimeout(r, 5000));
  await run('import', ['-window', 'root', '/tmp/i55/window-night.png'], { env: { ...process.env, DISPLAY: backend.display } });
  console.log(debugLines(backend).filter((l) => /ERROR|REJECTION/.test(l)).join('\n'));
} finally { await backend.stop(); }
