// Helpers for the hold-to-talk tests: the program commands of a hold and of the hold key, as the
// back end logged them.
import { waitUntil } from './app.mjs';
import { callsSince } from './study.mjs';

const holdNames = ['hold_down', 'hold_up', 'platform_hotkey_event', 'quiz_hold', 'set_hotkey_capture', 'rebind_hotkey'];

// The hold commands `backend` was called with since `from`, with their arguments and moments.
export const holdCalls = async (backend, from) => (await callsSince(backend, from)).filter((c) => holdNames.includes(c.name));

// Waits until `backend` has logged `n` hold commands since `from`.
export const waitForHoldCalls = (backend, from, n, what) => waitUntil(async () => (await holdCalls(backend, from)).length >= n, what);
