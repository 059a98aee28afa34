// Calls of the page held on their way to the back end until the test lets them go: a call that
// arrives late, or an answer that comes last, at a moment the test chooses instead of after a delay a
// busy machine may overrun. The page's own fetch holds them: a request the browser intercepts for
// the test now and then goes past its routes, or waits on them forever, under load.

import { waitUntil } from './app.mjs';

let holders = 0;

// Holds the page's calls of the commands matching `commands` (a regular expression over the command
// name), or only the `first` so many of them. `arrived(n)` waits until n calls are held; `release()`
// stops holding and sends the held calls on, in the order they came.
export async function holdCalls(page, commands, { first = Infinity } = {}) {
  holders += 1;
  const name = `testHeldCalls${holders}`;
  await page.evaluate(([key, source, limit]) => {
    const pattern = new RegExp(`/invoke/(${source})$`);
    const send = window.fetch.bind(window);
    const holder = { held: [], seen: 0, releasing: false };
    holder.release = () => {
      // Calls arriving meanwhile go on as they come.
      holder.releasing = true;
      for (const go of holder.held.splice(0)) go();
    };
    window[key] = holder;
    window.fetch = (url, options) => {
      if (holder.releasing || !pattern.test(String(url))) return send(url, options);
      holder.seen += 1;
      if (holder.seen > limit) return send(url, options);
      return new Promise((resolve, reject) => holder.held.push(() => send(url, options).then(resolve, reject)));
    };
  }, [name, commands.source, first === Infinity ? Number.MAX_SAFE_INTEGER : first]);
  return {
    arrived: (n = 1, what = `${n} held call(s) of ${commands.source}`) =>
      waitUntil(async () => await page.evaluate((key) => window[key].held.length, name) >= n, what),
    release: () => page.evaluate((key) => window[key].release(), name),
  };
}
