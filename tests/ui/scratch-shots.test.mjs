import { test } from 'node:test';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { asIfStudying } from './support/study.mjs';
import { clickElement, inWindow, resizeWindow, windowShows, xdotool } from './support/window.mjs';
import { withBookInWindow } from './support/modals.mjs';
const run = promisify(execFile);
test('shots', async () => {
  await withBookInWindow(async (backend, book) => {
    const shot = (n) => run('import', ['-window', 'root', `/tmp/h82-shot-${n}.png`], { env: { ...process.env, DISPLAY: backend.display } });
    const press = (key) => xdotool(backend, 'key', '--clearmodifiers', key);
    for (const [w, h, what] of [[820, 620, 'sheet'], [1400, 900, 'plan']]) {
      await resizeWindow(backend, w, h);
      await inWindow(backend, `(async () => { (${asIfStudying})(${JSON.stringify({ book, pages: 6, state: 'Narrating', title: 'Cell Biology' })}); await loadRecent(); document.getElementById('readerEtaPill').classList.remove('hidden'); return true; })()`);
      if (what === 'sheet') { await clickElement(backend, '#readerModeChip'); await windowShows(backend, "document.activeElement?.classList.contains('mode-choice') === true", true); }
      else { await clickElement(backend, '#readerEtaPill'); await windowShows(backend, "document.getElementById('studyPlanOverlay').contains(document.activeElement)", true); await clickElement(backend, '#studyPlanOverlay h2'); }
      await press('Tab');
      await inWindow(backend, 'new Promise((d) => requestAnimationFrame(() => requestAnimationFrame(() => d(true))))');
      await new Promise((r) => setTimeout(r, 300));
      await shot(`${what}-${w}`);
      await press('Escape');
    }
  });
});
