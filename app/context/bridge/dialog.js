// The dialog namespace: message boxes and file choosers of the shell.
(() => {
  const bridge = window.__BRINDLEMOOR__;
  if (!bridge || bridge.dialog) return;
  const invoke = bridge.core.invoke;
  const opts = (options) => (typeof options === 'string' ? { title: options } : options || {});
  const message = (text, options, buttons) => {
    const o = opts(options);
    return invoke('plugin:dialog|message', {
      message: String(text),
      title: o.title,
      kind: o.kind,
      okButtonLabel: o.okLabel,
      cancelButtonLabel: o.cancelLabel,
      buttons,
    });
  };
  Object.defineProperty(bridge, 'dialog', {
    enumerable: true,
    value: Object.freeze({
      message: (text, options) => message(text, options, 'Ok'),
      ask: (text, options) => message(text, options, 'YesNo'),
      confirm: (text, options) => message(text, options, 'OkCancel'),
      open: (options) => invoke('plugin:dialog|open', { options: options || {} }),
      save: (options) => invoke('plugin:dialog|save', { options: options || {} }),
    }),
  });
})();
