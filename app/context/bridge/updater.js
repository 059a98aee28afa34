// The updater namespace: check for an offered update and install it with progress events.
(() => {
  const bridge = window.__BRINDLEMOOR__;
  if (!bridge || bridge.updater) return;
  const invoke = bridge.core.invoke;
  let nextChannel = 0;

  class Update {
    constructor(offer) {
      this.available = true;
      this.rid = offer.rid;
      this.currentVersion = offer.currentVersion;
      this.version = offer.version;
      this.date = offer.date;
      this.body = offer.body;
    }

    // onEvent receives { event: 'Started', data: { contentLength } }, then 'Progress' with
    // { chunkLength }, then 'Finished'.
    async downloadAndInstall(onEvent) {
      const channel = `updater://progress/${Date.now()}-${++nextChannel}`;
      const unlisten = await bridge.event.listen(channel, (e) => {
        if (onEvent) onEvent(e.payload);
      });
      try {
        await invoke('plugin:updater|download_and_install', { rid: this.rid, onEvent: channel });
      } finally {
        await unlisten();
      }
    }
  }

  Object.defineProperty(bridge, 'updater', {
    enumerable: true,
    value: Object.freeze({
      Update,
      check: async (options) => {
        const o = options || {};
        const offer = await invoke('plugin:updater|check', {
          timeout: o.timeout,
          headers: o.headers ? Object.entries(o.headers) : [],
          target: o.target,
        });
        return offer ? new Update(offer) : null;
      },
    }),
  });
})();
