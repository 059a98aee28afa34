// Calls of the page held on their way to the back end until the test lets them go: a call that
// arrives late, or an answer that comes last, at a moment the test chooses instead of after a delay a
// busy machine may overrun.

// Holds the page's calls of the commands matching `commands` (a regular expression over the command
// name), or only the `first` so many of them. `arrived(n)` waits until n calls are held; `release()`
// stops holding and sends the held calls on, in the order they came.
export async function holdCalls(page, commands, { first = Infinity } = {}) {
  const url = new RegExp(`/invoke/(${commands.source})$`);
  const held = [];
  let wake = () => {};
  let releasing = false;
  let seen = 0;
  const handler = (route) => {
    seen += 1;
    if (releasing || seen > first) return route.continue();
    held.push(route);
    wake();
    return undefined;
  };
  await page.route(url, handler);
  return {
    async arrived(n = 1, what = `${n} held call(s) of ${commands.source}`) {
      const deadline = Date.now() + 60000;
      while (held.length < n) {
        if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
        await new Promise((resolve) => {
          wake = resolve;
          setTimeout(resolve, 1000);
        });
      }
    },
    async release() {
      // Calls arriving meanwhile go on as they come.
      releasing = true;
      for (const route of held.splice(0)) await route.continue();
      await page.unroute(url, handler);
    },
  };
}
