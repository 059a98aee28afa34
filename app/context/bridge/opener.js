// The opener namespace: links in the system's own handler.
(() => {
  const bridge = window.__BRINDLEMOOR__;
  if (!bridge || bridge.opener) return;
  const invoke = bridge.core.invoke;
  Object.defineProperty(bridge, 'opener', {
    enumerable: true,
    value: Object.freeze({
      openUrl: (url, openWith) => invoke('plugin:opener|open_url', { url: String(url), with: openWith }),
      openPath: (path, openWith) => invoke('plugin:opener|open_path', { path: String(path), with: openWith }),
      revealItemInDir: (path) => invoke('plugin:opener|reveal_item_in_dir', { paths: [].concat(path) }),
    }),
  });
})();
