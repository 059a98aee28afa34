// Helpers for tests in the real program's own window under Xvfb (WebKitGTK): scripts run in the
// window's page through the test build's window_eval control and answer through the debug log, and
// the screen's colours are read back with ImageMagick.
import { execFile } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';
import { debugLines, waitUntil } from './app.mjs';

const run = promisify(execFile);

// Runs `script` (an expression, awaited) in the window's page and answers its value, carried as
// JSON through the debug log; a script that throws answers { failed: its error as text }.
let evalCount = 0;
export async function inWindow(backend, script) {
  evalCount += 1;
  const tag = `window-eval-${process.pid}-${evalCount}:`;
  await backend.control('window_eval', {
    script: `(async () => (${script}))().then((v) => JSON.stringify(v === undefined ? null : v), (e) => JSON.stringify({ failed: String(e) }))
      .then((v) => window.__BRINDLEMOOR__.core.invoke('debug_log', { msg: ${JSON.stringify(tag)} + ' ' + v }));`,
  });
  let line = null;
  await waitUntil(() => (line = debugLines(backend).find((l) => l.startsWith(tag))) !== undefined, tag);
  return JSON.parse(line.slice(tag.length + 1));
}

// Waits until the window's own start has come to rest: the runtime polled, the launch screen's
// "Try again", or the welcome; a test draws over the page only then.
export const windowStarted = (backend) => waitUntil(async () => await inWindow(backend, `pollingTimer !== null
  || !document.getElementById('launchRetry').classList.contains('hidden')
  || !document.getElementById('welcome').classList.contains('hidden')`), 'the window\'s start');

// The centre of the element `selector` names, in the page's (and so the window's) coordinates, once
// it has come to rest where a pointer there reaches it. Transitions must end, and a layout that waits
// for the next frame (a resize observer's classes) must be laid out: on a busy machine, or while the
// web view compiles its first shaders, that frame comes seconds late, and a press measured before it
// lands on whatever moves in.
export async function restingCentre(backend, selector) {
  let last = null;
  let centre = null;
  await waitUntil(async () => {
    centre = await inWindow(backend, `(async () => {
      // A spinner's endless turn never ends.
      const ending = document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity);
      await Promise.all(ending.map((a) => a.finished.catch(() => null)));
      await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
      const node = document.querySelector(${JSON.stringify(selector)});
      const r = node.getBoundingClientRect();
      const x = Math.round(r.left + r.width / 2);
      const y = Math.round(r.top + r.height / 2);
      return { x, y, reached: node.contains(document.elementFromPoint(x, y)) };
    })()`);
    const still = last !== null && last.x === centre.x && last.y === centre.y;
    last = centre;
    return centre.reached && still;
  }, `${selector} to rest where a pointer reaches it`);
  return { x: String(centre.x), y: String(centre.y) };
}

// Runs xdotool on the back end's display and answers what it printed, trimmed.
export const xdotool = async (backend, ...args) =>
  (await run('xdotool', args, { env: { ...process.env, DISPLAY: backend.display } })).stdout.trim();

// The program's window on the back end's display, once it is shown.
export async function windowId(backend) {
  let id = null;
  await waitUntil(async () => {
    try {
      id = (await xdotool(backend, 'search', '--onlyvisible', '--name', '^Brindlemoor$')).split('\n')[0];
    } catch (err) {
      id = null; // xdotool answers 1 while nothing matches
    }
    return Boolean(id);
  }, 'the window');
  return id;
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

// The colours the screen shows in a box of the window's page, `width` by `height` from (x, y), as
// [x, y, [r, g, b]] in the page's coordinates, read in one capture.
export async function screenBox(backend, id, x, y, width, height) {
  const env = { ...process.env, DISPLAY: backend.display };
  const info = (await run('xwininfo', ['-id', id], { env })).stdout;
  const left = Number(/Absolute upper-left X:\s+(-?\d+)/.exec(info)[1]);
  const top = Number(/Absolute upper-left Y:\s+(-?\d+)/.exec(info)[1]);
  const crop = `${Math.round(width)}x${Math.round(height)}+${Math.round(left + x)}+${Math.round(top + y)}`;
  const { stdout } = await run('/usr/bin/convert', ['x:root', '-crop', crop, '-depth', '8', 'txt:-'], { env, maxBuffer: 64 * 1024 * 1024 });
  const pixels = [];
  for (const m of stdout.matchAll(/^(\d+),(\d+): \((\d+),(\d+),(\d+)/gm)) {
    pixels.push([Math.round(x) + Number(m[1]), Math.round(y) + Number(m[2]), [Number(m[3]), Number(m[4]), Number(m[5])]]);
  }
  return pixels;
}

// Waits until the screen shows, at once, a colour for which each `want` holds at its point
// (`spots` as [[point, want], ...]); the screen follows the page's drawing a moment later. A
// timeout names the colours last seen.
export async function screenShows(backend, id, spots, what) {
  // The window has drawn what the page holds now.
  await inWindow(backend, 'new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))))');
  let colours = [];
  await waitUntil(async () => {
    colours = [];
    for (const [point] of spots) colours.push(await screenColour(backend, id, point.x, point.y));
    return spots.every(([, want], i) => want(colours[i]));
  }, what).catch((err) => {
    throw new Error(`${err.message}; the screen shows ${JSON.stringify(colours)}`);
  });
}

// Asks the window's page `script` until it answers `want`, for at most `ms`.
export const windowShows = (backend, script, want, { what = `the window to answer ${JSON.stringify(want)}`, ms = 60000 } = {}) =>
  waitUntil(async () => (await inWindow(backend, script)) === want, what, ms);

// Gives the program's window `width` by `height` (Xvfb has no window manager to refuse it) and
// waits until its page has that size. The window must lie wholly on the screen, where the pointer
// and the screen's colours reach all of it.
export async function resizeWindow(backend, width, height) {
  const [screenWidth, screenHeight] = (await xdotool(backend, 'getdisplaygeometry')).split(/\s+/).map(Number);
  if (screenWidth < width || screenHeight < height) throw new Error(`a window of ${width} x ${height} does not fit the screen of ${screenWidth} x ${screenHeight}`);
  await xdotool(backend, 'windowsize', await windowId(backend), String(width), String(height));
  await windowShows(backend, `innerWidth === ${width} && innerHeight === ${height}`, true, { what: `the window at ${width} x ${height}` });
}

// A real click (the X server's pointer) on the element `selector` names, once it has come to rest.
export async function clickElement(backend, selector) {
  const at = await restingCentre(backend, selector);
  await xdotool(backend, 'mousemove', '--window', await windowId(backend), at.x, at.y);
  await xdotool(backend, 'click', '1');
}

// Whether the window shows a tooltip of its own (a control's title): a pop-up window of the program
// drawn over its page.
export async function tooltipShown(backend) {
  const env = { ...process.env, DISPLAY: backend.display };
  const tree = (await run('xwininfo', ['-root', '-children'], { env })).stdout;
  for (const [, id] of tree.matchAll(/^\s+(0x[0-9a-f]+) "com\.quillstead\.app": \("com\.quillstead\.app"/gm)) {
    const info = await run('xwininfo', ['-id', id], { env }).then((r) => r.stdout, () => '');
    if (/Map State: IsViewable/.test(info) && /Override Redirect State: yes/.test(info)) return true;
  }
  return false;
}

// With BRINDLEMOOR_WINDOW_SHOTS set to a folder, the screen at each size is kept there to be looked at.
export async function keepShot(backend, name) {
  const folder = process.env.BRINDLEMOOR_WINDOW_SHOTS;
  if (!folder) return;
  // The window has drawn what the page holds now (a spinner's endless turn aside).
  await inWindow(backend, `(async () => {
    const ending = document.getAnimations().filter((x) => x.effect?.getComputedTiming().iterations !== Infinity);
    await Promise.all(ending.map((x) => x.finished.catch(() => null)));
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));
    return true;
  })()`);
  await run('import', ['-window', 'root', path.join(folder, `${name}.png`)], { env: { ...process.env, DISPLAY: backend.display } });
}
