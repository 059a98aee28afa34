// The page in headless Chromium on the program's loopback transport: served from the embedded
// table under the content security policy, with the bridge answering through the real dispatcher
// and the shell's router.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBackend, openBridgePage, settleInvoke, expectScreenshot } from './support/harness.mjs';
import { settled, waitsForRuntime } from './support/app.mjs';

let backend;
let opened;
let page;

const settle = (key, args) => settleInvoke(page, key, args);

before(async () => {
  backend = await startBackend();
  opened = await openBridgePage(backend);
  ({ page } = opened);
});

after(async () => {
  await opened?.close();
  await backend?.stop();
});

test('the page is Brindlemoor, in a secure context', async () => {
  assert.equal(await page.title(), 'Brindlemoor');
  assert.deepEqual(await page.evaluate(() => [window.isSecureContext, typeof crypto.subtle?.digest]), [true, 'function']);
  const response = await page.request.get(`${backend.baseURL}/nav`);
  assert.match(response.headers()['content-security-policy'], /script-src 'self';/);
  assert.equal(response.headers()['content-type'], 'text/html; charset=utf-8');
});

test('commands answer through the dispatcher and the router', async () => {
  // The page's own start-up calls come first; only the test's own count here.
  await settled(page);
  const from = (await backend.control('calls')).length;
  assert.deepEqual(await settle('no_such_command'), { error: 'Command no_such_command not found' });
  assert.deepEqual(await settle('app_channel'), { value: 'direct' });
  assert.deepEqual(await settle('plugin:app|version'), { value: '0.1.77' });
  assert.deepEqual(await page.evaluate(() => window.__BRINDLEMOOR__.app.getVersion()), '0.1.77');
  assert.deepEqual(await settle('plugin:process|exit', { code: 0 }),
    { error: 'The shell command plugin:process|exit is not allowed.' });
  assert.deepEqual(await settle('plugin:opener|open_url', { url: 'file:///etc/passwd' }),
    { error: 'This link cannot be opened: only web, mail and phone links are allowed.' });
  assert.deepEqual(await settle('plugin:window|title'),
    { error: 'The shell command plugin:window|title is not available on this system.' });
  const calls = (await backend.control('calls')).slice(from);
  assert.deepEqual(calls.filter((c) => c === 'no_such_command' || c === 'app_channel'), ['no_such_command', 'app_channel']);
});

test('an inline script does not run and the policy reports it', async () => {
  const result = await page.evaluate(() => new Promise((resolve) => {
    document.addEventListener('securitypolicyviolation', (e) => resolve({ directive: e.effectiveDirective, ran: window.inlineRan === true }),
      { once: true });
    const script = document.createElement('script');
    script.textContent = 'window.inlineRan = true;';
    document.body.appendChild(script);
  }));
  assert.deepEqual(result, { directive: 'script-src-elem', ran: false });
  // Later, from the page's own task: the evaluation that schedules it is exempt from the policy.
  const evalBlocked = await page.evaluate(() => new Promise((resolve) => setTimeout(() => {
    try {
      resolve(eval('1') !== 1);
    } catch (e) {
      resolve(e instanceof EvalError);
    }
  })));
  assert.equal(evalBlocked, true);
});

test('a listener gets emitted events until it ends', async () => {
  await page.evaluate(async () => {
    window.received = [];
    window.endOcr = await window.__BRINDLEMOOR__.event.listen('book:ocr-ready', (e) => window.received.push(e.payload));
    window.closing = 0;
    await window.__BRINDLEMOOR__.event.listen('study:window-closing', () => { window.closing += 1; });
  });
  await backend.control('emit', { event: 'book:ocr-ready', payload: { book: 1 } });
  await page.waitForFunction(() => window.received.length === 1);
  await page.evaluate(() => window.endOcr());
  await backend.control('emit', { event: 'book:ocr-ready', payload: { book: 2 } });
  // The close hook's event travels the same stream after the second one, so once it is here the
  // ended listener has had its chance.
  await backend.control('emit', { event: 'study:window-closing' });
  await page.waitForFunction(() => window.closing === 1);
  assert.deepEqual(await page.evaluate(() => window.received), [{ book: 1 }]);
});

test('a delayed reply arrives after a later one', async () => {
  await backend.control('delay_reply', { command: 'app_channel', ms: 300 });
  const order = await page.evaluate(async () => {
    const order = [];
    const { invoke } = window.__BRINDLEMOOR__.core;
    await Promise.all([
      invoke('app_channel').then(() => order.push('delayed')),
      new Promise((r) => setTimeout(r, 20)).then(() => invoke('has_saved_key')).then(() => order.push('later')),
    ]);
    return order;
  });
  assert.deepEqual(order, ['later', 'delayed']);
});

test('a queued value that is no runtime event reaches the next successful tick as given, once', async () => {
  // The test's own ticks are the only ones: no page polls meanwhile.
  await page.goto('about:blank');
  const tick = async () => {
    const res = await fetch(`${backend.baseURL}/invoke/runtime_tick`, {
      method: 'POST', headers: { ...backend.headers, 'Content-Type': 'application/json' }, body: '{}',
    });
    assert.equal(res.status, 200);
    // A running runtime adds its state to every tick.
    return JSON.parse(await res.text()).filter((event) => !(event && typeof event === 'object' && 'State' in event));
  };
  await backend.control('queue_event', { event: { Bogus: [1, 'two'] } });
  await backend.control('queue_event', { event: 'Listening' });
  assert.deepEqual(await tick(), [{ Bogus: [1, 'two'] }, 'Listening']);
  assert.deepEqual(await tick(), []);
  await page.goto(`${backend.baseURL}/`);
});

test('the icon sprite holds the line icons by name, each 24 x 24; play, pause and the dots of "more" are filled', async () => {
  const sprite = await page.evaluate(() => [...document.querySelectorAll('svg.sprite defs symbol')].map((s) => ({
    id: s.id,
    box: s.getAttribute('viewBox'),
    filled: [...s.children].some((c) => c.getAttribute('fill') === 'currentColor'),
  })));
  const names = ['home', 'books', 'clock', 'gear', 'spark', 'search', 'plus', 'left', 'right', 'down', 'list', 'mic',
    'play', 'pause', 'back', 'fwd', 'prev', 'next', 'speaker', 'speakerlow', 'x', 'check', 'more', 'aa', 'moon', 'sun',
    'bookmark', 'layout', 'upload', 'file', 'edit', 'trash', 'quiz', 'target', 'leaf', 'walk', 'lock', 'wave', 'keyboard',
    'cc', 'map', 'flame', 'star', 'download', 'jump', 'mail', 'laptop', 'copy', 'select', 'ribbon', 'zoom', 'spread',
    'lamp', 'shelf', 'grip', 'refresh', 'alert', 'wifioff', 'chip'];
  assert.deepEqual(sprite.map((s) => s.id), names.map((n) => `i-${n}`));
  assert.ok(sprite.every((s) => s.box === '0 0 24 24'));
  assert.deepEqual(sprite.filter((s) => s.filled).map((s) => s.id), ['i-play', 'i-pause', 'i-more']);
  // Every icon the page places names a symbol of the sprite.
  const used = await page.evaluate(() => [...document.querySelectorAll('svg.i use')].map((u) => u.getAttribute('href')));
  assert.deepEqual(used.filter((href) => !names.includes(href.replace('#i-', ''))), []);
});

test('the launch screen looks as it did', async () => {
  // A runtime still running from the tests before would take the reload straight to the workspace.
  await page.evaluate(() => window.__BRINDLEMOOR__.core.invoke('stop_runtime'));
  // Held at its first look: the answer of the saved-key check comes long after the screenshot.
  await backend.control('delay_reply', { command: 'has_saved_key', ms: 20000 });
  await page.goto(`${backend.baseURL}/`);
  await page.waitForFunction(() => document.getElementById('launchHeading')?.textContent === 'Checking your saved connection…');
  await page.evaluate(() => document.fonts.ready);
  await expectScreenshot(page, 'launch-screen');
});

test('the empty workspace looks as it did', async () => {
  await page.goto(`${backend.baseURL}/`);
  await page.waitForFunction(() => document.getElementById('statusText').textContent === 'Ready');
  // The shelf is drawn once the library's list has come back after the start.
  await page.waitForSelector('#emptyShelfNote');
  // The start's toast has run out.
  await page.clock.fastForward(4000);
  await page.evaluate(() => document.fonts.ready);
  await expectScreenshot(page, 'empty-workspace');
});
