// Helpers for tests in the real program's own window under Xvfb (WebKitGTK): scripts run in the
// window's page through the test build's window_eval control and answer through the debug log, and
// the screen's colours are read back with ImageMagick.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { debugLines, waitUntil } from './app.mjs';

const run = promisify(execFile);

// Runs `script` (an expression, awaited) in the window's page and answers its value as JSON.
let evalCount = 0;
export async function inWindow(backend, script) {
  evalCount += 1;
  const tag = `window-eval-${process.pid}-${evalCount}:`;
  await backend.control('window_eval', {
    script: `(async () => ${script})().then((v) => JSON.stringify(v ?? null), (e) => JSON.stringify({ failed: String(e) }))
      .then((v) => window.__BRINDLEMOOR__.core.invoke('debug_log', { msg: ${JSON.stringify(tag)} + ' ' + v }));`,
  });
  let line = null;
  await waitUntil(() => (line = debugLines(backend).find((l) => l.startsWith(tag))) !== undefined, tag);
  return JSON.parse(line.slice(tag.length + 1));
}

// The program's window on the back end's display.
export async function windowId(backend) {
  const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', '^Brindlemoor$'], { env: { ...process.env, DISPLAY: backend.display } });
  return stdout.split('\n').filter(Boolean)[0];
}

// The colour the screen shows at a point of the window's page (the page fills the window), as
// [r, g, b]. The web view draws into a window of its own, so the capture is of the whole screen.
export async function screenColour(backend, id, x, y) {
  const env = { ...process.env, DISPLAY: backend.display };
  const info = (await run('xwininfo', ['-id', id], { env })).stdout;
  const left = Number(/Absolute upper-left X:\s+(-?\d+)/.exec(info)[1]);
  const top = Number(/Absolute upper-left Y:\s+(-?\d+)/.exec(info)[1]);
  const crop = `1x1+${Math.round(left + x)}+${Math.round(top + y)}`;
  const { stdout } = await run('/usr/bin/convert', ['x:root', '-crop', crop, '-depth', '8', 'txt:-'], { env });
  const m = /\((\d+),(\d+),(\d+)/.exec(stdout.split('\n')[1]);
  return [Number(m[1]), Number(m[2]), Number(m[3])];
}
