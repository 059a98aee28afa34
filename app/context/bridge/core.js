// The core bridge: window.__BRINDLEMOOR__ with the shell's namespaces, over the transport's
// window.__BRINDLEMOOR_IPC__ (call, onEvent). Every call goes through invoke; what the page may
// call is decided by the shell, not here.
(() => {
  const ipc = window.__BRINDLEMOOR_IPC__;
  if (!ipc || window.__BRINDLEMOOR__) return;

  const invoke = (cmd, args) => ipc.call(String(cmd), args === undefined ? {} : args);

  // event name -> Map(listener id -> handler)
  const listeners = new Map();
  ipc.onEvent((event, payload) => {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const [id, handler] of [...handlers]) {
      try {
        handler({ event, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
  });

  const targetOf = (target) => {
    if (target === undefined || target === null) return { kind: 'Any' };
    return typeof target === 'string' ? { kind: 'AnyLabel', label: target } : target;
  };

  const listen = async (event, handler, options) => {
    const id = await invoke('plugin:event|listen', { event, target: targetOf(options && options.target) });
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    let ended = false;
    return () => {
      if (ended) return Promise.resolve();
      ended = true;
      const handlers = listeners.get(event);
      if (handlers) {
        handlers.delete(id);
        if (handlers.size === 0) listeners.delete(event);
      }
      return invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
    };
  };

  const once = async (event, handler, options) => {
    let unlisten = null;
    let fired = false;
    unlisten = await listen(event, (e) => {
      if (fired) return;
      fired = true;
      if (unlisten) unlisten();
      handler(e);
    }, options);
    return unlisten;
  };

  // Methods named in camelCase after their snake_case commands, each sending one argument object.
  const camel = (name) => name.replace(/_([a-z])/g, (_, c) => c.toUpperCase());
  const commands = (plugin, names, extra) => {
    const ns = {};
    for (const name of names) ns[camel(name)] = (args) => invoke(`plugin:${plugin}|${name}`, args);
    return Object.freeze(Object.assign(ns, extra || {}));
  };

  class LogicalSize {
    constructor(width, height) { this.type = 'Logical'; this.width = width; this.height = height; }
    toPhysical(scale) { return new PhysicalSize(this.width * scale, this.height * scale); }
  }
  class PhysicalSize {
    constructor(width, height) { this.type = 'Physical'; this.width = width; this.height = height; }
    toLogical(scale) { return new LogicalSize(this.width / scale, this.height / scale); }
  }
  class LogicalPosition {
    constructor(x, y) { this.type = 'Logical'; this.x = x; this.y = y; }
    toPhysical(scale) { return new PhysicalPosition(this.x * scale, this.y * scale); }
  }
  class PhysicalPosition {
    constructor(x, y) { this.type = 'Physical'; this.x = x; this.y = y; }
    toLogical(scale) { return new LogicalPosition(this.x / scale, this.y / scale); }
  }

  // Window and web-view handles name their label in every call.
  const windowCommands = [
    'activity_name', 'available_monitors', 'current_monitor', 'cursor_position', 'inner_position', 'inner_size',
    'is_always_on_top', 'is_closable', 'is_decorated', 'is_enabled', 'is_focused', 'is_fullscreen',
    'is_maximizable', 'is_maximized', 'is_minimizable', 'is_minimized', 'is_resizable', 'is_visible',
    'monitor_from_point', 'outer_position', 'outer_size', 'primary_monitor', 'scale_factor', 'scene_identifier',
    'theme', 'title', 'set_title', 'minimize', 'maximize', 'unmaximize', 'show', 'hide', 'close', 'set_size',
    'set_position', 'set_focus',
  ];
  const windowHandle = (label) => {
    const handle = { label };
    for (const name of windowCommands) {
      handle[camel(name)] = (args) => invoke(`plugin:window|${name}`, Object.assign({ label }, args || {}));
    }
    handle.toggleMaximize = () => invoke('plugin:window|internal_toggle_maximize', { label });
    handle.listen = (event, handler) => listen(event, handler, { target: label });
    handle.once = (event, handler) => once(event, handler, { target: label });
    return Object.freeze(handle);
  };
  const webviewHandle = (label) => Object.freeze({
    label,
    position: () => invoke('plugin:webview|webview_position', { label }),
    size: () => invoke('plugin:webview|webview_size', { label }),
    toggleDevtools: () => invoke('plugin:webview|internal_toggle_devtools', { label }),
  });

  const bridge = {};
  const define = (name, value) => Object.defineProperty(bridge, name, { value, enumerable: true });
  define('core', Object.freeze({ invoke }));
  define('app', Object.freeze({
    getName: () => invoke('plugin:app|name'),
    getVersion: () => invoke('plugin:app|version'),
    getIdentifier: () => invoke('plugin:app|identifier'),
    getShellVersion: () => invoke('plugin:app|shell_version'),
    getBundleType: () => invoke('plugin:app|bundle_type'),
    supportsMultipleWindows: () => invoke('plugin:app|supports_multiple_windows'),
  }));
  define('dpi', Object.freeze({ LogicalSize, PhysicalSize, LogicalPosition, PhysicalPosition }));
  define('event', Object.freeze({
    listen,
    once,
    emit: (event, payload) => invoke('plugin:event|emit', { event, payload }),
    emitTo: (target, event, payload) => invoke('plugin:event|emit_to', { target: targetOf(target), event, payload }),
  }));
  define('image', commands('image', ['new', 'from_bytes', 'from_path', 'rgba', 'size']));
  define('menu', commands('menu', ['new', 'create_default', 'append', 'prepend', 'insert', 'remove', 'remove_at',
    'items', 'get', 'popup', 'set_as_app_menu', 'set_as_window_menu', 'text', 'set_text', 'is_enabled',
    'set_enabled', 'set_accelerator', 'is_checked', 'set_checked', 'set_icon']));
  // Test doubles belong to the test harness, not the shipped page.
  define('mocks', Object.freeze({}));
  define('path', commands('path', ['resolve_directory', 'resolve', 'normalize', 'join', 'dirname', 'extname',
    'basename', 'is_absolute']));
  define('tray', commands('tray', ['new', 'get_by_id', 'remove_by_id', 'set_icon', 'set_menu', 'set_tooltip',
    'set_title', 'set_visible', 'set_temp_dir_path', 'set_icon_as_template', 'set_show_menu_on_left_click']));
  define('webview', Object.freeze({
    getCurrentWebview: () => webviewHandle('main'),
    getAllWebviews: () => invoke('plugin:webview|get_all_webviews'),
  }));
  define('webviewWindow', Object.freeze({ getCurrentWebviewWindow: () => windowHandle('main') }));
  define('window', Object.freeze({
    getCurrentWindow: () => windowHandle('main'),
    getAllWindows: () => invoke('plugin:window|get_all_windows'),
    currentMonitor: () => invoke('plugin:window|current_monitor'),
    primaryMonitor: () => invoke('plugin:window|primary_monitor'),
    availableMonitors: () => invoke('plugin:window|available_monitors'),
    cursorPosition: () => invoke('plugin:window|cursor_position'),
  }));
  Object.defineProperty(window, '__BRINDLEMOOR__', { value: bridge, enumerable: false });
})();
