// The process namespace: restarting the program.
(() => {
  const bridge = window.__BRINDLEMOOR__;
  if (!bridge || bridge.process) return;
  const invoke = bridge.core.invoke;
  Object.defineProperty(bridge, 'process', {
    enumerable: true,
    value: Object.freeze({
      exit: (code) => invoke('plugin:process|exit', { code: code || 0 }),
      relaunch: () => invoke('plugin:process|restart'),
    }),
  });
})();
