// The deep-link namespace: the URLs the program was opened with and those of later launches.
(() => {
  const bridge = window.__BRINDLEMOOR__;
  if (!bridge || bridge.deepLink) return;
  const invoke = bridge.core.invoke;
  const asList = (payload) => (Array.isArray(payload) ? payload : [payload]);
  Object.defineProperty(bridge, 'deepLink', {
    enumerable: true,
    value: Object.freeze({
      getCurrent: () => invoke('plugin:deep-link|get_current'),
      isRegistered: (protocol) => invoke('plugin:deep-link|is_registered', { protocol }),
      register: (protocol) => invoke('plugin:deep-link|register', { protocol }),
      unregister: (protocol) => invoke('plugin:deep-link|unregister', { protocol }),
      onOpenUrl: (handler) => bridge.event.listen('deep-link://new-url', (e) => handler(asList(e.payload))),
    }),
  });
})();
