// Helpers for the cloud sync's tests: the transfer card read back, the page signed in to the hosted
// backend stand-in, two computers A and B on one account, a book imported through the library, and
// whole cycles of the page's sync.
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { closeEach, fixedTime, startBackend } from './harness.mjs';
import { startHostedBackend } from './hosted.mjs';
import { openSignedOut, signIn } from './signin.mjs';

// A source fingerprint made of one repeated character.
export const hash = (c) => c.repeat(64);

// What the transfer card and the profile's sync line show. Runs in the page.
export const cardView = () => {
  const bar = document.getElementById('cloudSyncBar');
  return {
    hidden: bar.classList.contains('hidden'),
    error: bar.classList.contains('is-error'),
    complete: bar.classList.contains('is-complete'),
    label: document.getElementById('cloudSyncLabel')?.textContent ?? null,
    percent: document.getElementById('cloudSyncPercent')?.textContent ?? null,
    detail: document.getElementById('cloudSyncDetail')?.textContent ?? null,
    offset: Number(document.getElementById('cloudSyncProgress')?.getAttribute('stroke-dashoffset')),
    status: document.getElementById('profileSyncStatus').textContent,
  };
};

// Opens the page on `backend` and signs in through the Google button, the opener and the deep link.
export async function openSignedIn(backend, hosted) {
  const opened = await openSignedOut(backend);
  try {
    await signIn(backend, hosted, opened.page);
  } catch (err) {
    await opened.close().catch(() => {});
    throw err;
  }
  return opened;
}

// Runs `body` with a stand-in served over TLS and `count` back ends on it, each with folders of its
// own; all of them end afterwards, whatever became of the test.
export async function withHosted(count, body) {
  const closers = [];
  try {
    const hosted = await startHostedBackend({ startAt: fixedTime.getTime(), tls: {} });
    closers.unshift(() => hosted.close());
    const backends = [];
    for (let i = 0; i < count; i += 1) {
      const backend = await startBackend({ hosted });
      closers.unshift(() => backend.stop());
      backends.push(backend);
    }
    await body({ hosted, backends, closeLater: (close) => closers.unshift(close) });
  } finally {
    await closeEach(...closers);
  }
}

// Two back ends A and B with folders of their own on one stand-in, both signed in to one account.
export function twoComputers(body) {
  return withHosted(2, async ({ hosted, backends: [a, b], closeLater }) => {
    const appA = await openSignedIn(a, hosted);
    closeLater(() => appA.close());
    const appB = await openSignedIn(b, hosted);
    closeLater(() => appB.close());
    await body({ hosted, a, b, appA, appB });
  });
}

// Imports a three-page text book titled `title` on `backend` through the library's import, and
// answers its row.
export async function importBook(backend, app, title) {
  const file = path.join(backend.home, `${title}.txt`);
  fs.writeFileSync(file, [1, 2, 3].map((n) => `${title}, page ${n}. It has two sentences here.`).join('\f'));
  const before = await app.page.evaluate(() => recentBooksCache.map((b) => b.id));
  await backend.control('file_dialog', { path: file });
  await app.page.click('#importButton');
  await app.page.waitForFunction((ids) => recentBooksCache.some((b) => !ids.includes(b.id)), before, { timeout: 60000 });
  const book = await app.page.evaluate((ids) => recentBooksCache.find((b) => !ids.includes(b.id)), before);
  // The import queues the book for the cloud (and moves the sync's epoch) just after the list shows it.
  await app.page.waitForFunction((hash) => (readStored(accountDataKey('quillstead.cloud.reimported-books')) || '').includes(hash), book.source_sha256);
  return book;
}

// One whole cycle of the page's sync, after any cycle already running (its timer or a queued one).
export const cycle = (app) => app.page.evaluate(async () => {
  while (window.studyCloudSync.state.busy) await new Promise((resolve) => setTimeout(resolve, 20));
  await window.studyCloudSync.run();
});

// The same with the page's clock paused (from its first step on, as the harness pauses it). The
// sync yields to the page between its steps (timers of 0 ms), and a paused clock fires those only
// when it is stepped: it is stepped by nothing while the cycle runs, and now and then by 1 ms, since
// a timer set while the clock fires another one falls due 1 ms on. So the page's time moves by at
// most 1 ms in 100 ms of the cycle.
export async function cycleOnPausedClock(app) {
  const { page } = app;
  await page.clock.runFor(0);
  const stepUntil = async (done, what) => {
    for (let step = 1, started = Date.now(); !(await done()); step += 1) {
      if (Date.now() - started > 60000) throw new Error(`timed out waiting for ${what}`);
      await page.clock.runFor(step % 5 ? 0 : 1);
      await sleep(20);
    }
  };
  await stepUntil(() => page.evaluate(() => !window.studyCloudSync.state.busy), 'the running cycle to end');
  let over = false;
  const ran = page.evaluate(() => window.studyCloudSync.run()).finally(() => { over = true; });
  ran.catch(() => {});
  await stepUntil(() => over, 'the cycle to end');
  await ran;
}
