// The dispatcher's base reactions to events the running study runtime brings: each case's events
// are queued in the runtime's outbox (test:queue_event) and the page's poll brings them with the
// runtime's own reports. The cases are those of dispatcher.test.mjs, which hands them to showEvent;
// they run one after another on one page, since the one runtime's events reach whichever page polls.
import { test } from 'node:test';
import { waitsForRuntime } from './support/app.mjs';
import { cases, runCase, tablePage } from './support/dispatcher.mjs';
import { sharedBackend } from './support/shared-page.mjs';

const backend = sharedBackend();

const table = tablePage(() => backend, 'runtime');

for (const c of cases) {
  test(`${c.name} (through the runtime)`, { skip: waitsForRuntime }, async () => {
    await runCase(backend, await table.atRest(), c, 'runtime');
  });
}
