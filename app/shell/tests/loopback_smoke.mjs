// Browser smoke test over the loopback transport: headless Chromium drives the page served by
// the test back end. Usage: node loopback_smoke.mjs HOST_PROGRAM VENDOR_DIR
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [hostProgram, vendor] = process.argv.slice(2);
const { chromium } = await import(pathToFileURL(path.join(vendor, 'playwright-core-1.57.0', 'package', 'index.mjs')));
const work = mkdtempSync(path.join(tmpdir(), 'loopback-smoke-'));
const infoFile = path.join(work, 'info.json');
const host = spawn(hostProgram, [infoFile], { stdio: ['ignore', 'inherit', 'inherit'] });
let browser;

const get = (port, headers) => new Promise((resolve, reject) => {
  const req = http.request({ host: '127.0.0.1', port, path: '/', headers }, (res) => { res.resume(); resolve(res.statusCode); });
  req.on('error', reject);
  req.end();
});

try {
  for (let i = 0; i < 600 && !existsSync(infoFile); i++) await new Promise((r) => setTimeout(r, 50));
  const info = JSON.parse(readFileSync(infoFile, 'utf8'));
  const origin = `http://127.0.0.1:${info.port}`;

  assert.equal(await get(info.port, {}), 403, 'no token');
  assert.equal(await get(info.port, { 'X-Brindlemoor-Token': info.token, Host: `rebound.example:${info.port}` }), 403, 'other Host');
  assert.equal(await get(info.port, { 'X-Brindlemoor-Token': info.token }), 200, 'token and Host');

  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
           '--disable-sync', '--no-first-run'],
  });
  const context = await browser.newContext({ extraHTTPHeaders: { 'X-Brindlemoor-Token': info.token } });
  await context.addInitScript({ content: info.init_script });
  const page = await context.newPage();
  await page.goto(origin + '/');
  assert.equal(await page.title(), 'Brindlemoor');
  await page.evaluate(() => window.__BRINDLEMOOR_IPC__.ready);

  const answers = await page.evaluate(async () => {
    const { invoke } = window.__BRINDLEMOOR__.core;
    const settle = (p) => p.then((value) => ({ value }), (error) => ({ error }));
    return {
      sync: await settle(invoke('app_channel')),
      task: await settle(invoke('runtime_tick')),
      pool: await settle(invoke('backup_local_library')),
      unknown: await settle(invoke('x')),
      invalid: await settle(invoke('set_speed', { speed: '1' })),
      bytes: await settle(invoke('debug_log', new Uint8Array([104, 105]))),
    };
  });
  assert.deepEqual(answers, {
    sync: { value: 'direct' },
    task: { value: [] },
    pool: { value: null },
    unknown: { error: 'Command x not found' },
    invalid: { error: 'invalid args `speed` for command `set_speed`: invalid type: expected f32' },
    bytes: { error: 'invalid args `msg` for command `debug_log`: command debug_log expected a value for key msg but the IPC call used a bytes payload' },
  });

  const event = await page.evaluate(async () => {
    const bridge = window.__BRINDLEMOOR__;
    let resolve;
    const received = new Promise((r) => { resolve = r; });
    await bridge.event.listen('cloud:progress', (e) => resolve(e.payload));
    await bridge.core.invoke('test_emit', { event: 'cloud:progress', payload: { done: 3, total: 7 } });
    return received;
  });
  assert.deepEqual(event, { done: 3, total: 7 });
  console.log('loopback smoke: ok');
} finally {
  if (browser) await browser.close();
  host.kill('SIGTERM');
  await new Promise((r) => host.once('exit', r));
  rmSync(work, { recursive: true, force: true });
}
