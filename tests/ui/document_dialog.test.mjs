// The open-file dialog of `choose_document` as browser tests drive it: the test build answers it
// from "test:file_dialog" instead of opening the system's dialog.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBackend, openBridgePage, settleInvoke } from './support/harness.mjs';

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

test('choose_document answers the queued path once, then a dismissal, then that nothing was queued', async () => {
  await backend.control('file_dialog', { path: '/books/Rivers "of" the world.pdf' });
  assert.deepEqual(await settle('choose_document', {}), { value: '/books/Rivers "of" the world.pdf' });
  await backend.control('file_dialog', { cancel: true });
  assert.deepEqual(await settle('choose_document', {}), { value: null });
  assert.deepEqual(await settle('choose_document', {}),
    { error: 'File dialog cancelled or closed: no answer was queued with test:file_dialog' });
  await assert.rejects(backend.control('file_dialog', { cancel: 'yes' }), /needs a path or cancel: true/);
});
