// The six bridge scripts in Chromium over a recording transport: what each namespace sends through
// invoke and how events reach listeners. The real transports are exercised in page.test.mjs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { chromium, chromiumFlags } from './support/browser.mjs';

const bridgeDir = path.join(path.dirname(new URL(import.meta.url).pathname), '..', '..', 'app', 'context', 'bridge');
const scripts = ['core', 'deep-link', 'dialog', 'opener', 'process', 'updater'].map((name) =>
  fs.readFileSync(path.join(bridgeDir, `${name}.js`), 'utf8'));

// Records every call; answers from window.__answers by name (a function of the args) or null.
const recordingIpc = `(() => {
  const receivers = [];
  window.__calls = [];
  window.__answers = {};
  window.__deliver = (name, payload) => receivers.forEach((fn) => fn(name, payload));
  let nextId = 0;
  Object.defineProperty(window, '__BRINDLEMOOR_IPC__', { value: Object.freeze({
    call(name, args) {
      window.__calls.push([name, JSON.parse(JSON.stringify(args))]);
      if (name === 'plugin:event|listen') return Promise.resolve(++nextId);
      const answer = window.__answers[name];
      try {
        return Promise.resolve(answer ? answer(args) : null);
      } catch (e) {
        return Promise.reject(e);
      }
    },
    onEvent(fn) { receivers.push(fn); },
    ready: Promise.resolve(),
  }) });
})();`;

let browser;
let page;

before(async () => {
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: chromiumFlags });
  const context = await browser.newContext();
  await context.addInitScript({ content: [recordingIpc, ...scripts].join('\n') });
  page = await context.newPage();
});

after(async () => {
  await browser?.close();
});

test('the global carries every namespace, in a form page scripts cannot replace', async () => {
  await page.goto('about:blank');
  const shape = await page.evaluate(() => {
    const b = window.__BRINDLEMOOR__;
    window.__BRINDLEMOOR__ = null;
    try { b.core = null; } catch (e) { /* non-writable */ }
    return {
      names: Object.keys(window.__BRINDLEMOOR__),
      coreKept: typeof window.__BRINDLEMOOR__.core.invoke,
      event: Object.keys(b.event).sort(),
      deepLink: Object.keys(b.deepLink).sort(),
      dialog: Object.keys(b.dialog).sort(),
      opener: Object.keys(b.opener).sort(),
      process: Object.keys(b.process).sort(),
    };
  });
  assert.deepEqual(shape.names, ['core', 'app', 'dpi', 'event', 'image', 'menu', 'mocks', 'path', 'tray', 'webview',
    'webviewWindow', 'window', 'deepLink', 'dialog', 'opener', 'process', 'updater']);
  assert.equal(shape.coreKept, 'function');
  assert.deepEqual(shape.event, ['emit', 'emitTo', 'listen', 'once']);
  assert.deepEqual(shape.deepLink, ['getCurrent', 'isRegistered', 'onOpenUrl', 'register', 'unregister']);
  assert.deepEqual(shape.dialog, ['ask', 'confirm', 'message', 'open', 'save']);
  assert.deepEqual(shape.opener, ['openPath', 'openUrl', 'revealItemInDir']);
  assert.deepEqual(shape.process, ['exit', 'relaunch']);
});

test('each namespace sends its key and arguments through invoke', async () => {
  await page.goto('about:blank');
  const calls = await page.evaluate(async () => {
    const b = window.__BRINDLEMOOR__;
    await b.core.invoke('start_runtime', { gatewayKey: 'k' });
    await b.app.getVersion();
    await b.deepLink.getCurrent();
    await b.opener.openUrl('https://example.org');
    await b.process.relaunch();
    await b.process.exit();
    await b.window.getCurrentWindow().toggleMaximize();
    await b.dialog.ask('Sure?', 'Title');
    return window.__calls;
  });
  assert.deepEqual(calls, [
    ['start_runtime', { gatewayKey: 'k' }],
    ['plugin:app|version', {}],
    ['plugin:deep-link|get_current', {}],
    ['plugin:opener|open_url', { url: 'https://example.org' }],
    ['plugin:process|restart', {}],
    ['plugin:process|exit', { code: 0 }],
    ['plugin:window|internal_toggle_maximize', { label: 'main' }],
    ['plugin:dialog|message', { message: 'Sure?', title: 'Title', buttons: 'YesNo' }],
  ]);
});

test('listeners get their events until they end, and once fires one time', async () => {
  await page.goto('about:blank');
  const result = await page.evaluate(async () => {
    const b = window.__BRINDLEMOOR__;
    const got = [];
    const un = await b.event.listen('book:ocr-ready', (e) => got.push(['listen', e.event, e.payload]));
    await b.event.once('book:ocr-ready', (e) => got.push(['once', e.payload]));
    const urls = [];
    await b.deepLink.onOpenUrl((list) => urls.push(list));
    window.__deliver('book:ocr-ready', { book: 1 });
    window.__deliver('other', 0);
    await un();
    await un();
    window.__deliver('book:ocr-ready', { book: 2 });
    window.__deliver('deep-link://new-url', 'quillstead://auth-callback?a=1');
    window.__deliver('deep-link://new-url', ['quillstead://x', 'quillstead://y']);
    const listens = window.__calls.filter((c) => c[0] === 'plugin:event|listen').map((c) => c[1]);
    const unlistens = window.__calls.filter((c) => c[0] === 'plugin:event|unlisten').map((c) => c[1]);
    return { got, urls, listens, unlistens };
  });
  assert.deepEqual(result.got, [['listen', 'book:ocr-ready', { book: 1 }], ['once', { book: 1 }]]);
  assert.deepEqual(result.urls, [['quillstead://auth-callback?a=1'], ['quillstead://x', 'quillstead://y']]);
  assert.deepEqual(result.listens[0], { event: 'book:ocr-ready', target: { kind: 'Any' } });
  assert.deepEqual(result.unlistens, [{ event: 'book:ocr-ready', eventId: 2 }, { event: 'book:ocr-ready', eventId: 1 }]);
});

test('an offered update installs through a progress channel that ends with the call', async () => {
  await page.goto('about:blank');
  const result = await page.evaluate(async () => {
    const b = window.__BRINDLEMOOR__;
    window.__answers['plugin:updater|check'] = () => ({ rid: 7, currentVersion: '0.1.77', version: '0.1.78', date: 'd', body: 'notes' });
    window.__answers['plugin:updater|download_and_install'] = (args) => {
      window.__deliver(args.onEvent, { event: 'Started', data: { contentLength: 4 } });
      window.__deliver(args.onEvent, { event: 'Progress', data: { chunkLength: 4 } });
      window.__deliver(args.onEvent, { event: 'Finished', data: {} });
      return null;
    };
    const update = await b.updater.check({ timeout: 30000 });
    const events = [];
    await update.downloadAndInstall((e) => events.push(e.event));
    const install = window.__calls.find((c) => c[0] === 'plugin:updater|download_and_install')[1];
    const unlisten = window.__calls.find((c) => c[0] === 'plugin:event|unlisten')[1];
    window.__answers['plugin:updater|check'] = () => null;
    const none = await b.updater.check();
    return { version: update.version, body: update.body, events, install, unlisten, none };
  });
  assert.equal(result.version, '0.1.78');
  assert.equal(result.body, 'notes');
  assert.deepEqual(result.events, ['Started', 'Progress', 'Finished']);
  assert.equal(result.install.rid, 7);
  assert.match(result.install.onEvent, /^updater:\/\/progress\//);
  assert.equal(result.unlisten.event, result.install.onEvent);
  assert.equal(result.none, null);
});
