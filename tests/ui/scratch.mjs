import { startBackend } from './support/harness.mjs';
import { openLibraryApp } from './support/library.mjs';
import { asIfStudying } from './support/study.mjs';
const backend = await startBackend();
const { page, close } = await openLibraryApp(backend);
page.on('pageerror', (e) => console.log('PAGEERROR', e.message));
page.on('console', (m) => { if (m.type() !== 'log') console.log('CONSOLE', m.type(), m.text()); });
try {
  await page.evaluate(asIfStudying, { book: 7, page: 2, pages: 12 });
  const r = await page.evaluate(() => {
    const c = document.querySelector('.reader .controls');
    return { w: c.getBoundingClientRect().width, cls: c.className, sw: c.scrollWidth, dock: !!document.getElementById('navDock') };
  });
  console.log(JSON.stringify(r));
  const js = process.argv[2];
  if (js) console.log(JSON.stringify(await page.evaluate(js)));
} finally { await close(); await backend.stop(); }
