// A back end and a page shared by the tests of one file: starting the program and opening the front
// end cost more than many tests themselves.
import { before, after } from 'node:test';
import { startBackend } from './harness.mjs';

// The file's back end, started before its first test with startBackend's `options` and stopped after
// its last; until it has started, reading any of its fields is an error.
export function sharedBackend(options) {
  let started = null;
  before(async () => {
    started = await startBackend(options);
  });
  after(async () => {
    await started?.stop();
  });
  return new Proxy({}, {
    get(_, key) {
      if (!started) throw new Error(`the file's back end has not started (reading ${String(key)})`);
      return started[key];
    },
  });
}

// One page for the tests of a file that only read what the page's scripts give, or draw what they
// read themselves: `open()` opens it at the first test that asks, and it closes with the file.
export function sharedPage(open) {
  let opened = null;
  // A page that never opened has nothing to close; a throw here would skip the file's later
  // after hooks, which stop its back end.
  after(async () => {
    await opened?.then((page) => page.close(), () => {});
  });
  return () => {
    opened ??= open();
    return opened;
  };
}
