// A page shared by tests of one file: opening the front end costs more than many tests themselves.
import { after } from 'node:test';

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
