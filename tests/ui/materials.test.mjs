// Book materials: looks resolved from the book's hash and frozen, kept after a reload and a
// retitle; the library default and "Back to automatic"; one leaning book on a full shelf; ribbons
// that settle and never move with reduced motion; the state pill's words and the product name.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { expectScreenshot } from './support/harness.mjs';
import { bookRow, drawLibrary, openLibraryApp } from './support/library.mjs';
import { sharedBackend } from './support/shared-page.mjs';

const backend = sharedBackend();

const spineLooks = () => [...document.querySelectorAll('#shelves .spine[data-book-id]')].map((s) => ({
  id: s.dataset.bookId,
  st: [...s.classList].filter((c) => /^st-(classic|leather|paperback|vintage)$/.test(c)),
  bc: s.style.getPropertyValue('--bc'),
  lean: s.classList.contains('lean-r'),
}));

test('a book keeps its material and colour after a reload and after a retitle', async () => {
  const rows = [1, 2, 3, 4].map((id) => bookRow(id, { title: `Book ${id}` }));
  const first = await openLibraryApp(backend);
  let before;
  try {
    await first.page.evaluate(drawLibrary, { rows });
    before = await first.page.evaluate(spineLooks);
    assert.equal(before.length, 4);
    for (const look of before) {
      assert.equal(look.st.length, 1, JSON.stringify(look));
      assert.match(look.bc, /^#[0-9A-F]{6}$/);
    }
    const stored = await first.page.evaluate(() => JSON.parse(localStorage.getItem(accountDataKey('quillstead.book-look.1'))));
    assert.equal(stored.automatic, true);
    // The same hash gives the same look with nothing stored, and storage keeps it when the default changes.
    const again = await first.page.evaluate(() => {
      const a = bookLook(findBook(2));
      lookCache.clear();
      localStorage.removeItem(accountDataKey('quillstead.book-look.2'));
      const b = bookLook(findBook(2));
      return [a.style, a.swatch, b.style, b.swatch];
    });
    assert.deepEqual([again[0], again[1]], [again[2], again[3]]);
  } finally {
    await first.close();
  }
  const second = await openLibraryApp(backend);
  try {
    await second.page.evaluate(drawLibrary, { rows: rows.map((r) => (r.id === 3 ? { ...r, title: 'A New Title' } : r)) });
    assert.deepEqual(await second.page.evaluate(spineLooks), before);
  } finally {
    await second.close();
  }
});

test('with the library default "leather" a new book is leather; "Back to automatic" on a stored look makes it leather', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const got = await page.evaluate(() => {
      localStorage.setItem(accountDataKey('quillstead.book-look.20'), JSON.stringify({ style: 'vintage', swatch: 'vred', automatic: false }));
      setLibraryBookStyle('leather');
      showLibraryRows([{ id: 20, title: 'Old', source_sha256: 'x20', page_count: 10 }, { id: 21, title: 'New', source_sha256: 'x21', page_count: 10 }]);
      const before = [bookLook(findBook(20)).style, bookLook(findBook(21)).style];
      setBookLook(20, null);
      const after = bookLook(findBook(20));
      const seg = [...document.querySelectorAll('#bookStyleSeg [data-bstyle]')].filter((b) => b.classList.contains('on')).map((b) => b.dataset.bstyle);
      setLibraryBookStyle('mixed');
      return { before, after: [after.style, after.user], seg };
    });
    assert.deepEqual(got, { before: ['vintage', 'leather'], after: ['leather', false], seg: ['leather'] });
  } finally {
    await close();
  }
});

test('the spine menu\'s third entry "Style & colour…" opens the picker that recolours the book; the shelf-theme popover sets the library style', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(drawLibrary, { rows: [bookRow(1, { title: 'Cells', category: 'Biology' }), bookRow(2, { title: 'Optics', category: 'Physics' })] });
    await page.click('#shelves .spine[data-book-id="1"]', { button: 'right' });
    const menu = await page.evaluate(() => [...document.querySelectorAll('.pop-menu > *')].slice(0, 4).map((n) => n.textContent));
    assert.equal(menu[2], 'Style & colour…', JSON.stringify(menu));
    await page.click('.pop-menu .pm-item:nth-of-type(3)');
    await page.waitForSelector('.look-pop');
    assert.equal(await page.getAttribute('.look-pop', 'aria-label'), 'Style and colour for Cells');
    await page.click('.look-pop .lk-style[data-style="leather"]');
    await page.click('.look-pop .lk-sw[aria-label="Oxblood leather"]');
    assert.deepEqual(await page.evaluate(() => {
      const spine = document.querySelector('#shelves .spine[data-book-id="1"]');
      return [spine.classList.contains('st-leather'), spine.style.getPropertyValue('--bc'), document.querySelector('.look-pop .lk-name').textContent];
    }), [true, '#4A1516', 'Oxblood leather']);
    // Its content fits its card, and Tab goes round its own controls, never out to the page behind.
    assert.deepEqual(await page.evaluate(() => {
      const pop = document.querySelector('.look-pop');
      return [pop.scrollWidth <= pop.clientWidth, pop.querySelector('.lk-foot .btn.primary').getBoundingClientRect().right <= pop.getBoundingClientRect().right];
    }), [true, true]);
    const stops = await page.evaluate(() => tabStops(document.querySelector('.look-pop')).length);
    for (let i = 0; i <= stops; i += 1) {
      await page.keyboard.press(i % 2 ? 'Shift+Tab' : 'Tab');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.querySelector('.look-pop').contains(document.activeElement)), true, `Tab ${i}`);
    }
    await page.keyboard.press('Escape');

    await page.click('#shelfThemeBtn');
    const styles = await page.evaluate(() => [...document.querySelectorAll('.theme-pop .tp-styles .tp-style')].map((n) => n.textContent));
    assert.deepEqual(styles, ['Mixed', 'Classic cloth', 'Leather-bound', 'Paperback', 'Vintage']);
    await page.click('.theme-pop .tp-style[data-bstyle="vintage"]');
    assert.deepEqual(await page.evaluate(() => [libraryBookStyle(), document.querySelector('.theme-pop .tp-style[aria-checked="true"]')?.dataset.bstyle]),
      ['vintage', 'vintage']);
  } finally {
    await close();
  }
});

test('the welcome shelf shows seven made-up books in their chosen looks, the last one leaning, without a publisher line', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    await page.evaluate(() => showWelcome());
    const row = await page.evaluate(() => [...document.querySelectorAll('#welcome .ws-real .ws-row .spine')].map((s) => ({
      title: s.querySelector('.sp-title').textContent,
      st: [...s.classList].find((c) => c.startsWith('st-')),
      bc: s.style.getPropertyValue('--bc'),
      size: [s.offsetHeight, s.offsetWidth],
      lean: s.classList.contains('lean-r'),
      pub: s.querySelector('.rb-pub') !== null,
    })));
    assert.deepEqual(row.map((s) => [s.title, s.st, s.bc, s.size]), [
      ['Poetry', 'st-classic', '#5B1E25', [168, 26]], ['World History', 'st-leather', '#8A5A2E', [188, 34]],
      ['Physics', 'st-paperback', '#2E4D86', [150, 24]], ['Contract Law', 'st-classic', '#1E2B45', [196, 38]],
      ['Short Stories', 'st-vintage', '#46553F', [160, 28]], ['Anatomy', 'st-paperback', '#E8DFCB', [176, 30]],
      ['Novels', 'st-leather', '#4A1516', [182, 32]],
    ]);
    assert.deepEqual(row.map((s) => s.lean), [false, false, false, false, false, false, true]);
    assert.ok(row.every((s) => !s.pub));
    if (process.env.I56_SHOT) await page.screenshot({ path: process.env.I56_SHOT });
  } finally {
    await close();
  }
});

test('an automatic paperback look of a study book is drawn as cloth in that colour; colours and hashes', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const got = await page.evaluate(() => {
      localStorage.setItem(accountDataKey('quillstead.book-look.30'), JSON.stringify({ style: 'paperback', swatch: 'red', automatic: true }));
      showLibraryRows([{ id: 30, title: 'Study', source_sha256: 'x30', page_count: 10 }]);
      const look = bookLook(findBook(30));
      return {
        look: [look.style, look.swatch, look.c],
        shade: [shade('#1E2B45', 0.16), shade('#1E2B45', -0.45), shade('#808080', 0)],
        light: [isLightHex('#E8DFCB'), isLightHex('#1E2B45')],
        mix: [mixHash(0), mixHash(1), mixHash(0xffffffff)],
        swatches: Object.values(BOOK_SWATCHES).reduce((n, l) => n + l.length, 0),
      };
    });
    assert.deepEqual(got.look, ['classic', 'red', '#B3352B']);
    assert.deepEqual(got.shade, ['rgb(66 77 99)', 'rgb(17 24 38)', 'rgb(128 128 128)']);
    assert.deepEqual(got.light, [true, false]);
    assert.equal(got.mix[0], 0);
    assert.equal(got.swatches, 36);
  } finally {
    await close();
  }
});

test('a shelf of five has no leaning book; of six or more exactly one, never the first two or the last', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    for (const n of [5, 6, 7, 9, 12]) {
      const rows = Array.from({ length: n }, (_, i) => bookRow(i + 1));
      await page.evaluate(drawLibrary, { rows });
      const leaning = (await page.evaluate(spineLooks)).map((s, i) => (s.lean ? i : -1)).filter((i) => i >= 0);
      if (n < 6) assert.deepEqual(leaning, [], `${n} books`);
      else {
        assert.equal(leaning.length, 1, `${n} books`);
        assert.ok(leaning[0] >= 2 && leaning[0] < n - 1, `${n} books: ${leaning[0]}`);
      }
    }
  } finally {
    await close();
  }
});

test('a kicked ribbon comes to rest; with reduced motion ribbons never move', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const rest = await page.evaluate(() => {
      const st = { n: 12, th: new Float32Array(12), om: new Float32Array(12), gut: true };
      for (let i = 0; i < 12; i += 1) st.om[i] = 1.2 * ((i + 1) / 12);
      let energy = 1;
      let steps = 0;
      while (energy >= 2e-6 && steps < 240 * 60) {
        energy = clothStep(st, 1 / 240);
        steps += 1;
      }
      return { settled: energy < 2e-6, seconds: steps / 240 };
    });
    assert.ok(rest.settled, `still moving after ${rest.seconds} s`);
    const still = await page.evaluate(() => {
      localStorage.setItem(accountDataKey('quillstead.motion'), 'reduced');
      const host = document.createElement('div');
      host.id = 'bookRibbons';
      const rib = document.createElement('span');
      rib.className = 'bk-rib';
      rib.dataset.page = '4';
      rib.style.cssText = 'display:block;position:absolute;width:14px;height:120px;--rc:#C95F7B';
      host.append(rib);
      document.body.append(host);
      clothAttach();
      readUi.kickPage = null;
      clothKick(1, 2);
      rib.dispatchEvent(new PointerEvent('pointerenter'));
      const st = cloth.get('g4');
      return { svg: Boolean(rib.querySelector('svg.rib-cloth path.rc-base')?.getAttribute('d')), moving: [...st.om].some((v) => v !== 0), raf: readUi.clothRaf };
    });
    assert.deepEqual(still, { svg: true, moving: false, raf: 0 });
  } finally {
    await close();
  }
});

test('the state pill reads PAUSED, LISTENING and READY; "Quillstead" in a toast or status reads "Brindlemoor"', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const got = await page.evaluate(() => {
      const pill = {};
      for (const state of ['Paused(Narration)', 'Ducked', 'AwaitingMode', 'Narrating']) {
        showEvent({ State: state });
        pill[state] = document.getElementById('statePill').textContent;
      }
      toast('Quillstead is ready.');
      setStatus('Quillstead is thinking');
      return { pill, toast: document.getElementById('toast').textContent, status: document.getElementById('statusText').textContent };
    });
    assert.deepEqual(got, {
      pill: { 'Paused(Narration)': 'PAUSED', Ducked: 'LISTENING', AwaitingMode: 'READY', Narrating: 'NARRATING' },
      toast: 'Brindlemoor is ready.',
      status: 'Brindlemoor is thinking',
    });
  } finally {
    await close();
  }
});

test('a shelf showing every material matches its baseline', async () => {
  const { page, close } = await openLibraryApp(backend);
  try {
    const looks = [['classic', 'navy'], ['classic', 'mustard'], ['leather', 'oxblood'], ['leather', 'tan'],
      ['paperback', 'cream'], ['paperback', 'red'], ['vintage', 'vgreen'], ['vintage', 'vochre']];
    const rows = looks.map(([style], i) => bookRow(i + 1, { title: `${style[0].toUpperCase()}${style.slice(1)} ${i + 1}`, category: 'Biology' }));
    await page.evaluate((chosen) => chosen.forEach(([style, swatch], i) => localStorage.setItem(accountDataKey(`quillstead.book-look.${i + 1}`),
      JSON.stringify({ style, swatch, automatic: false }))), looks);
    await page.evaluate(drawLibrary, { rows });
    const styles = (await page.evaluate(spineLooks)).map((s) => s.st[0]);
    assert.deepEqual(styles, looks.map(([style]) => `st-${style}`));
    // The textures are background pictures: decoded before the picture is taken.
    await page.evaluate(() => Promise.all(['cloth', 'leather', 'paper', 'stain', 'vintage'].map((name) => {
      const img = new Image();
      img.src = `assets/mat-${name}.webp`;
      return img.decode();
    })));
    await expectScreenshot(page, 'shelf-materials', { mask: ['#toast'] });
  } finally {
    await close();
  }
});
