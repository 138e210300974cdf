// The core page API: creates window.__TRELLIS__ and fills it with frozen namespaces whose functions
// invoke the commands of the shell's core plugins through the internal page bridge. The plugin scripts
// that follow this one add their own members to the same object.
(function () {
  'use strict';

  const PREFIX = 'trellis://';
  const TO_IPC = '__TRELLIS_TO_IPC_KEY__';

  // The bridge is looked up on every call: the page-side replacements (mocks) may install it later.
  function bridge() {
    return window.__TRELLIS_INTERNALS__;
  }

  // ---- core: invocation, callbacks, channels, resources ---------------------------------------------

  // Page objects that name their command-argument form under the serialisation key are sent in that
  // form, at any depth of plain objects and arrays; raw bodies and other objects go unchanged.
  function toIpc(value) {
    if (value === null || typeof value !== 'object') return value;
    if (typeof value[TO_IPC] === 'function') return toIpc(value[TO_IPC]());
    if (isBytes(value)) return value;
    if (Array.isArray(value)) return value.map(toIpc);
    const proto = Object.getPrototypeOf(value);
    if (proto !== Object.prototype && proto !== null) return value;
    const out = {};
    for (const [key, member] of Object.entries(value)) out[key] = toIpc(member);
    return out;
  }

  function invoke(cmd, args = {}, options = {}) {
    return bridge().invoke(cmd, toIpc(args), options);
  }

  function transformCallback(callback, once = false) {
    return bridge().transformCallback(callback, once);
  }

  function convertFileSrc(filePath, protocol = 'asset') {
    return bridge().convertFileSrc(filePath, protocol);
  }

  function isTrellis() {
    return !!window.isTrellis;
  }

  // A stream of messages from the shell. The shell calls the callback with {index, message} per message
  // and {index, end} once at the end; messages are handed on in index order whatever order they arrive
  // in, and the callback is released after the last one.
  class Channel {
    #onmessage = () => {};
    #next = 0;
    #early = new Map();
    #end = undefined;

    constructor(onmessage) {
      this.id = transformCallback((raw) => this.#receive(raw));
      if (onmessage) this.#onmessage = onmessage;
    }

    #receive(raw) {
      const index = raw.index;
      if ('end' in raw) {
        if (index === this.#next) this.cleanupCallback();
        else this.#end = index;
        return;
      }
      if (index !== this.#next) {
        this.#early.set(index, raw.message);
        return;
      }
      this.#deliver(raw.message);
      while (this.#early.has(this.#next)) {
        const message = this.#early.get(this.#next);
        this.#early.delete(this.#next);
        this.#deliver(message);
      }
      if (this.#end !== undefined && this.#next === this.#end) this.cleanupCallback();
    }

    #deliver(message) {
      this.#next += 1;
      this.#onmessage(message);
    }

    cleanupCallback() {
      bridge().unregisterCallback(this.id);
    }

    set onmessage(handler) {
      this.#onmessage = handler;
    }

    get onmessage() {
      return this.#onmessage;
    }

    [TO_IPC]() {
      return '__CHANNEL__:' + this.id;
    }

    toJSON() {
      return this[TO_IPC]();
    }
  }

  // A thing held in the shell, named by its resource id until it is closed.
  class Resource {
    #rid;

    constructor(rid) {
      this.#rid = rid;
    }

    get rid() {
      return this.#rid;
    }

    async close() {
      return invoke('plugin:resources|close', { rid: this.rid });
    }
  }

  class PluginListener {
    constructor(plugin, event, channelId) {
      this.plugin = plugin;
      this.event = event;
      this.channelId = channelId;
    }

    async unregister() {
      return invoke('plugin:' + this.plugin + '|remove_listener', {
        event: this.event,
        channelId: this.channelId,
      });
    }
  }

  async function addPluginListener(plugin, event, callback) {
    const handler = new Channel(callback);
    try {
      await invoke('plugin:' + plugin + '|register_listener', { event, handler });
    } catch (first) {
      await invoke('plugin:' + plugin + '|registerListener', { event, handler });
    }
    return new PluginListener(plugin, event, handler.id);
  }

  async function checkPermissions(plugin) {
    return invoke('plugin:' + plugin + '|check_permissions');
  }

  async function requestPermissions(plugin) {
    return invoke('plugin:' + plugin + '|request_permissions');
  }

  // ---- dpi: logical and physical sizes and positions ------------------------------------------------

  // Accepts (a, b), a plain {first, second} object, or one wrapped as {Logical: ...} / {Physical: ...}.
  function unwrapPair(args, kind, first, second) {
    if (args.length === 1) {
      const value = args[0];
      const inner = value && typeof value === 'object' && kind in value ? value[kind] : value;
      return [inner[first], inner[second]];
    }
    return [args[0], args[1]];
  }

  class LogicalSize {
    type = 'Logical';
    constructor(...args) {
      [this.width, this.height] = unwrapPair(args, 'Logical', 'width', 'height');
    }
    toLogical() {
      return this;
    }
    toPhysical(scaleFactor) {
      return new PhysicalSize(this.width * scaleFactor, this.height * scaleFactor);
    }
    [TO_IPC]() {
      return { width: this.width, height: this.height };
    }
    toJSON() {
      return this[TO_IPC]();
    }
  }

  class PhysicalSize {
    type = 'Physical';
    constructor(...args) {
      [this.width, this.height] = unwrapPair(args, 'Physical', 'width', 'height');
    }
    toLogical(scaleFactor) {
      return new LogicalSize(this.width / scaleFactor, this.height / scaleFactor);
    }
    toPhysical() {
      return this;
    }
    [TO_IPC]() {
      return { width: this.width, height: this.height };
    }
    toJSON() {
      return this[TO_IPC]();
    }
  }

  class LogicalPosition {
    type = 'Logical';
    constructor(...args) {
      [this.x, this.y] = unwrapPair(args, 'Logical', 'x', 'y');
    }
    toLogical() {
      return this;
    }
    toPhysical(scaleFactor) {
      return new PhysicalPosition(this.x * scaleFactor, this.y * scaleFactor);
    }
    [TO_IPC]() {
      return { x: this.x, y: this.y };
    }
    toJSON() {
      return this[TO_IPC]();
    }
  }

  class PhysicalPosition {
    type = 'Physical';
    constructor(...args) {
      [this.x, this.y] = unwrapPair(args, 'Physical', 'x', 'y');
    }
    toLogical(scaleFactor) {
      return new LogicalPosition(this.x / scaleFactor, this.y / scaleFactor);
    }
    toPhysical() {
      return this;
    }
    [TO_IPC]() {
      return { x: this.x, y: this.y };
    }
    toJSON() {
      return this[TO_IPC]();
    }
  }

  // A size or position of either kind, sent wrapped in a member named by its kind.
  class Size {
    constructor(size) {
      this.size = size;
    }
    toLogical(scaleFactor) {
      return this.size instanceof LogicalSize ? this.size : this.size.toLogical(scaleFactor);
    }
    toPhysical(scaleFactor) {
      return this.size instanceof PhysicalSize ? this.size : this.size.toPhysical(scaleFactor);
    }
    [TO_IPC]() {
      return { [this.size.type]: { width: this.size.width, height: this.size.height } };
    }
    toJSON() {
      return this[TO_IPC]();
    }
  }

  class Position {
    constructor(position) {
      this.position = position;
    }
    toLogical(scaleFactor) {
      return this.position instanceof LogicalPosition ? this.position : this.position.toLogical(scaleFactor);
    }
    toPhysical(scaleFactor) {
      return this.position instanceof PhysicalPosition ? this.position : this.position.toPhysical(scaleFactor);
    }
    [TO_IPC]() {
      return { [this.position.type]: { x: this.position.x, y: this.position.y } };
    }
    toJSON() {
      return this[TO_IPC]();
    }
  }

  function wrappedSize(size) {
    return size instanceof Size ? size[TO_IPC]() : new Size(size)[TO_IPC]();
  }

  function wrappedPosition(position) {
    return position instanceof Position ? position[TO_IPC]() : new Position(position)[TO_IPC]();
  }

  function physicalMonitor(m) {
    if (m === null || m === undefined) return null;
    return {
      name: m.name,
      scaleFactor: m.scaleFactor,
      position: new PhysicalPosition(m.position),
      size: new PhysicalSize(m.size),
      workArea: {
        position: new PhysicalPosition(m.workArea.position),
        size: new PhysicalSize(m.workArea.size),
      },
    };
  }

  // ---- event ----------------------------------------------------------------------------------------

  const TrellisEvent = Object.freeze({
    WINDOW_RESIZED: PREFIX + 'resize',
    WINDOW_MOVED: PREFIX + 'move',
    WINDOW_CLOSE_REQUESTED: PREFIX + 'close-requested',
    WINDOW_DESTROYED: PREFIX + 'destroyed',
    WINDOW_FOCUS: PREFIX + 'focus',
    WINDOW_BLUR: PREFIX + 'blur',
    WINDOW_SCALE_FACTOR_CHANGED: PREFIX + 'scale-change',
    WINDOW_THEME_CHANGED: PREFIX + 'theme-changed',
    WINDOW_CREATED: PREFIX + 'window-created',
    APP_SUSPENDED: PREFIX + 'suspended',
    APP_RESUMED: PREFIX + 'resumed',
    WEBVIEW_CREATED: PREFIX + 'webview-created',
    DRAG_ENTER: PREFIX + 'drag-enter',
    DRAG_OVER: PREFIX + 'drag-over',
    DRAG_DROP: PREFIX + 'drag-drop',
    DRAG_LEAVE: PREFIX + 'drag-leave',
  });

  // Handled by page objects themselves and never sent to the shell.
  const LOCAL_EVENTS = [PREFIX + 'created', PREFIX + 'error'];

  function eventTarget(target) {
    if (target === undefined || target === null) return { kind: 'Any' };
    if (typeof target === 'string') return { kind: 'AnyLabel', label: target };
    return target;
  }

  async function unlistenEvent(event, eventId) {
    window.__TRELLIS_EVENT_PLUGIN_INTERNALS__.unregisterListener(event, eventId);
    await invoke('plugin:event|unlisten', { event, eventId });
  }

  async function listen(event, handler, options = {}) {
    const eventId = await invoke('plugin:event|listen', {
      event,
      target: eventTarget(options.target),
      handler: transformCallback(handler),
    });
    return async () => unlistenEvent(event, eventId);
  }

  async function once(event, handler, options = {}) {
    return listen(
      event,
      (e) => {
        // Stop first, so that a handler that waits or throws cannot see a second event.
        unlistenEvent(event, e.id).catch(() => {});
        handler(e);
      },
      options,
    );
  }

  async function emit(event, payload) {
    await invoke('plugin:event|emit', { event, payload });
  }

  async function emitTo(target, event, payload) {
    await invoke('plugin:event|emit_to', { target: eventTarget(target), event, payload });
  }

  // The part of windows, webviews and webview windows that listens and emits with its own target and
  // keeps the page-local "created" and "error" handlers.
  class EventOwner {
    constructor(label) {
      this.label = label;
      this.listeners = Object.create(null);
    }

    // The target kind with which the object listens: the class's own.
    get targetKind() {
      return this.constructor.targetKind;
    }

    #local(event) {
      return LOCAL_EVENTS.includes(event);
    }

    #addLocal(event, handler) {
      (this.listeners[event] ||= []).push(handler);
      return () => {
        const list = this.listeners[event] || [];
        const at = list.indexOf(handler);
        if (at >= 0) list.splice(at, 1);
      };
    }

    #emitLocal(event, payload) {
      for (const handler of (this.listeners[event] || []).slice()) handler({ event, id: -1, payload });
    }

    async listen(event, handler) {
      if (this.#local(event)) return this.#addLocal(event, handler);
      return listen(event, handler, { target: { kind: this.targetKind, label: this.label } });
    }

    async once(event, handler) {
      if (this.#local(event)) {
        const stop = this.#addLocal(event, (e) => {
          stop();
          handler(e);
        });
        return stop;
      }
      return once(event, handler, { target: { kind: this.targetKind, label: this.label } });
    }

    async emit(event, payload) {
      if (this.#local(event)) return this.#emitLocal(event, payload);
      return emit(event, payload);
    }

    async emitTo(target, event, payload) {
      if (this.#local(event)) return this.#emitLocal(event, payload);
      return emitTo(target, event, payload);
    }

    // Creation in the shell answers through the object's own "created" and "error" handlers.
    _created(creation) {
      creation
        .then(() => this.emit(PREFIX + 'created'))
        .catch((error) => this.emit(PREFIX + 'error', error));
    }

    async onDragDropEvent(handler) {
      const target = { target: { kind: this.targetKind, label: this.label } };
      const stops = await Promise.all([
        listen(TrellisEvent.DRAG_ENTER, (e) => handler({ ...e, payload: { type: 'enter', paths: e.payload.paths, position: new PhysicalPosition(e.payload.position) } }), target),
        listen(TrellisEvent.DRAG_OVER, (e) => handler({ ...e, payload: { type: 'over', position: new PhysicalPosition(e.payload.position) } }), target),
        listen(TrellisEvent.DRAG_DROP, (e) => handler({ ...e, payload: { type: 'drop', paths: e.payload.paths, position: new PhysicalPosition(e.payload.position) } }), target),
        listen(TrellisEvent.DRAG_LEAVE, (e) => handler({ ...e, payload: { type: 'leave' } }), target),
      ]);
      return () => stops.forEach((stop) => stop());
    }
  }

  // ---- image ----------------------------------------------------------------------------------------

  function isBytes(value) {
    return ArrayBuffer.isView(value) || Object.prototype.toString.call(value) === '[object ArrayBuffer]';
  }

  function byteArray(value) {
    if (Array.isArray(value)) return value;
    if (ArrayBuffer.isView(value)) return Array.from(new Uint8Array(value.buffer, value.byteOffset, value.byteLength));
    return Array.from(new Uint8Array(value));
  }

  // An image argument: null, a path text, an image's resource id, or encoded bytes as a list of numbers.
  function transformImage(image) {
    if (image === null || image === undefined) return null;
    if (typeof image === 'string' || typeof image === 'number') return image;
    if (image instanceof Resource) return image.rid;
    if (isBytes(image) || Array.isArray(image)) return byteArray(image);
    return image;
  }

  class Image extends Resource {
    static async new(rgba, width, height) {
      const rid = await invoke('plugin:image|new', { rgba: transformImage(rgba), width, height });
      return new Image(rid);
    }
    static async fromBytes(bytes) {
      return new Image(await invoke('plugin:image|from_bytes', { bytes: transformImage(bytes) }));
    }
    static async fromPath(path) {
      return new Image(await invoke('plugin:image|from_path', { path }));
    }
    async rgba() {
      const pixels = await invoke('plugin:image|rgba', { rid: this.rid });
      return new Uint8Array(pixels);
    }
    async size() {
      return invoke('plugin:image|size', { rid: this.rid });
    }
  }

  // ---- app ------------------------------------------------------------------------------------------

  const app = {
    getName: () => invoke('plugin:app|name'),
    getVersion: () => invoke('plugin:app|version'),
    getIdentifier: () => invoke('plugin:app|identifier'),
    getBundleType: () => invoke('plugin:app|bundle_type'),
    getTrellisVersion: () => invoke('plugin:app|trellis_version'),
    show: () => invoke('plugin:app|app_show'),
    hide: () => invoke('plugin:app|app_hide'),
    supportsMultipleWindows: () => invoke('plugin:app|supports_multiple_windows'),
    fetchDataStoreIdentifiers: () => invoke('plugin:app|fetch_data_store_identifiers'),
    removeDataStore: (uuid) => invoke('plugin:app|remove_data_store', { uuid }),
    setTheme: (theme) => invoke('plugin:app|set_app_theme', { theme }),
    setDockVisibility: (visible) => invoke('plugin:app|set_dock_visibility', { visible }),
    async defaultWindowIcon() {
      const rid = await invoke('plugin:app|default_window_icon');
      return rid === null || rid === undefined ? null : new Image(rid);
    },
    onBackButtonPress: (handler) => addPluginListener('app', 'back-button', handler),
  };

  // ---- menu -----------------------------------------------------------------------------------------

  const NativeIcon = Object.freeze(Object.fromEntries([
    'Add', 'Advanced', 'Bluetooth', 'Bookmarks', 'Caution', 'ColorPanel', 'ColumnView', 'Computer',
    'EnterFullScreen', 'Everyone', 'ExitFullScreen', 'FlowView', 'Folder', 'FolderBurnable', 'FolderSmart',
    'FollowLinkFreestanding', 'FontPanel', 'GoLeft', 'GoRight', 'Home', 'IChatTheater', 'IconView', 'Info',
    'InvalidDataFreestanding', 'LeftFacingTriangle', 'ListView', 'LockLocked', 'LockUnlocked',
    'MenuMixedState', 'MenuOnState', 'MobileMe', 'MultipleDocuments', 'Network', 'Path',
    'PreferencesGeneral', 'QuickLook', 'RefreshFreestanding', 'Refresh', 'Remove', 'RevealFreestanding',
    'RightFacingTriangle', 'Share', 'Slideshow', 'SmartBadge', 'StatusAvailable', 'StatusNone',
    'StatusPartiallyAvailable', 'StatusUnavailable', 'StopProgressFreestanding', 'StopProgress',
    'TrashEmpty', 'TrashFull', 'User', 'UserAccounts', 'UserGroup', 'UserGuest',
  ].map((name) => [name, name])));

  class MenuItemBase extends Resource {
    #id;
    #kind;
    constructor(rid, id, kind) {
      super(rid);
      this.#id = id;
      this.#kind = kind;
    }
    get id() {
      return this.#id;
    }
    get kind() {
      return this.#kind;
    }
  }

  // Icons of an item description become image arguments, the About item's icon too.
  function prepareIcons(item, out) {
    if ('icon' in item) out.icon = transformImage(item.icon);
    if (item.item && typeof item.item === 'object' && item.item.About && 'icon' in item.item.About) {
      out.item = { About: { ...item.item.About, icon: transformImage(item.item.About.icon) } };
    }
    return out;
  }

  // An entry of "items": created items as [rid, kind]; a description with an action and no "items" gets
  // a channel of its own under "handler"; nested "items" are prepared the same way.
  function prepareItem(item) {
    if (item instanceof MenuItemBase) return [item.rid, item.kind];
    if (item === null || typeof item !== 'object') return item;
    const out = { ...item };
    delete out.action;
    if ('items' in item) {
      out.items = item.items.map(prepareItem);
    } else if (typeof item.action === 'function') {
      out.handler = new Channel(item.action);
    }
    return prepareIcons(item, out);
  }

  async function newMenuItem(kind, opts) {
    const handler = new Channel();
    let options = null;
    if (opts) {
      options = { ...opts };
      delete options.action;
      if (typeof opts.action === 'function') handler.onmessage = opts.action;
      if ('items' in opts) options.items = opts.items.map(prepareItem);
      prepareIcons(opts, options);
    }
    return invoke('plugin:menu|new', { kind, options, handler });
  }

  function itemFromTriple([rid, id, kind]) {
    const Type = { MenuItem, Check: CheckMenuItem, Icon: IconMenuItem, Predefined: PredefinedMenuItem, Submenu, Menu }[kind];
    return new Type(rid, id);
  }

  function windowLabel(window) {
    if (window === null || window === undefined) return null;
    return typeof window === 'string' ? window : window.label;
  }

  // Text, enabled state and accelerator, shared by every item kind.
  class TextItem extends MenuItemBase {
    async text() {
      return invoke('plugin:menu|text', { rid: this.rid, kind: this.kind });
    }
    async setText(text) {
      return invoke('plugin:menu|set_text', { rid: this.rid, kind: this.kind, text });
    }
    async isEnabled() {
      return invoke('plugin:menu|is_enabled', { rid: this.rid, kind: this.kind });
    }
    async setEnabled(enabled) {
      return invoke('plugin:menu|set_enabled', { rid: this.rid, kind: this.kind, enabled });
    }
    async setAccelerator(accelerator) {
      return invoke('plugin:menu|set_accelerator', { rid: this.rid, kind: this.kind, accelerator });
    }
  }

  class MenuItem extends TextItem {
    constructor(rid, id) {
      super(rid, id, 'MenuItem');
    }
    static async new(opts) {
      const [rid, id] = await newMenuItem('MenuItem', opts);
      return new MenuItem(rid, id);
    }
  }

  class CheckMenuItem extends TextItem {
    constructor(rid, id) {
      super(rid, id, 'Check');
    }
    static async new(opts) {
      const [rid, id] = await newMenuItem('Check', opts);
      return new CheckMenuItem(rid, id);
    }
    async isChecked() {
      return invoke('plugin:menu|is_checked', { rid: this.rid });
    }
    async setChecked(checked) {
      return invoke('plugin:menu|set_checked', { rid: this.rid, checked });
    }
  }

  class IconMenuItem extends TextItem {
    constructor(rid, id) {
      super(rid, id, 'Icon');
    }
    static async new(opts) {
      const [rid, id] = await newMenuItem('Icon', opts);
      return new IconMenuItem(rid, id);
    }
    async setIcon(icon) {
      return invoke('plugin:menu|set_icon', { rid: this.rid, kind: this.kind, icon: transformImage(icon) });
    }
  }

  class PredefinedMenuItem extends MenuItemBase {
    constructor(rid, id) {
      super(rid, id, 'Predefined');
    }
    static async new(opts) {
      const [rid, id] = await newMenuItem('Predefined', opts);
      return new PredefinedMenuItem(rid, id);
    }
    async text() {
      return invoke('plugin:menu|text', { rid: this.rid, kind: this.kind });
    }
    async setText(text) {
      return invoke('plugin:menu|set_text', { rid: this.rid, kind: this.kind, text });
    }
  }

  // Item lists, shared by menus and submenus.
  class ItemList extends TextItem {
    async append(items) {
      return invoke('plugin:menu|append', { rid: this.rid, kind: this.kind, items: [items].flat().map(prepareItem) });
    }
    async prepend(items) {
      return invoke('plugin:menu|prepend', { rid: this.rid, kind: this.kind, items: [items].flat().map(prepareItem) });
    }
    async insert(items, position) {
      return invoke('plugin:menu|insert', { rid: this.rid, kind: this.kind, items: [items].flat().map(prepareItem), position });
    }
    async remove(item) {
      return invoke('plugin:menu|remove', { rid: this.rid, kind: this.kind, item: [item.rid, item.kind] });
    }
    async removeAt(position) {
      const triple = await invoke('plugin:menu|remove_at', { rid: this.rid, kind: this.kind, position });
      return triple ? itemFromTriple(triple) : null;
    }
    async items() {
      const triples = await invoke('plugin:menu|items', { rid: this.rid, kind: this.kind });
      return triples.map(itemFromTriple);
    }
    async get(id) {
      const triple = await invoke('plugin:menu|get', { rid: this.rid, kind: this.kind, id });
      return triple ? itemFromTriple(triple) : null;
    }
    async popup(at, window) {
      return invoke('plugin:menu|popup', {
        rid: this.rid,
        kind: this.kind,
        window: windowLabel(window),
        at: at ? wrappedPosition(at) : null,
      });
    }
  }

  class Submenu extends ItemList {
    constructor(rid, id) {
      super(rid, id, 'Submenu');
    }
    static async new(opts) {
      const [rid, id] = await newMenuItem('Submenu', opts);
      return new Submenu(rid, id);
    }
    async setIcon(icon) {
      return invoke('plugin:menu|set_icon', { rid: this.rid, kind: this.kind, icon: transformImage(icon) });
    }
    async setAsWindowsMenuForNSApp() {
      return invoke('plugin:menu|set_as_windows_menu_for_nsapp', { rid: this.rid });
    }
    async setAsHelpMenuForNSApp() {
      return invoke('plugin:menu|set_as_help_menu_for_nsapp', { rid: this.rid });
    }
  }

  function menuOrNull(answer) {
    return answer ? new Menu(answer[0], answer[1]) : null;
  }

  class Menu extends ItemList {
    constructor(rid, id) {
      super(rid, id, 'Menu');
    }
    static async new(opts) {
      const [rid, id] = await newMenuItem('Menu', opts);
      return new Menu(rid, id);
    }
    static async default() {
      const [rid, id] = await invoke('plugin:menu|create_default');
      return new Menu(rid, id);
    }
    async setAsAppMenu() {
      return menuOrNull(await invoke('plugin:menu|set_as_app_menu', { rid: this.rid }));
    }
    async setAsWindowMenu(window) {
      return menuOrNull(await invoke('plugin:menu|set_as_window_menu', { rid: this.rid, window: windowLabel(window) }));
    }
  }

  // ---- path -----------------------------------------------------------------------------------------

  const BaseDirectory = Object.freeze({
    Audio: 1, Cache: 2, Config: 3, Data: 4, LocalData: 5, Document: 6, Download: 7, Picture: 8,
    Public: 9, Video: 10, Resource: 11, Temp: 12, AppConfig: 13, AppData: 14, AppLocalData: 15,
    AppCache: 16, AppLog: 17, Desktop: 18, Executable: 19, Font: 20, Home: 21, Runtime: 22, Template: 23,
  });

  const dirFunction = (directory) => () => invoke('plugin:path|resolve_directory', { directory });

  const path = {
    BaseDirectory,
    audioDir: dirFunction(BaseDirectory.Audio),
    cacheDir: dirFunction(BaseDirectory.Cache),
    configDir: dirFunction(BaseDirectory.Config),
    dataDir: dirFunction(BaseDirectory.Data),
    localDataDir: dirFunction(BaseDirectory.LocalData),
    documentDir: dirFunction(BaseDirectory.Document),
    downloadDir: dirFunction(BaseDirectory.Download),
    pictureDir: dirFunction(BaseDirectory.Picture),
    publicDir: dirFunction(BaseDirectory.Public),
    videoDir: dirFunction(BaseDirectory.Video),
    resourceDir: dirFunction(BaseDirectory.Resource),
    tempDir: dirFunction(BaseDirectory.Temp),
    appConfigDir: dirFunction(BaseDirectory.AppConfig),
    appDataDir: dirFunction(BaseDirectory.AppData),
    appLocalDataDir: dirFunction(BaseDirectory.AppLocalData),
    appCacheDir: dirFunction(BaseDirectory.AppCache),
    appLogDir: dirFunction(BaseDirectory.AppLog),
    desktopDir: dirFunction(BaseDirectory.Desktop),
    executableDir: dirFunction(BaseDirectory.Executable),
    fontDir: dirFunction(BaseDirectory.Font),
    homeDir: dirFunction(BaseDirectory.Home),
    runtimeDir: dirFunction(BaseDirectory.Runtime),
    templateDir: dirFunction(BaseDirectory.Template),
    resolveResource: (resourcePath) =>
      invoke('plugin:path|resolve_directory', { directory: BaseDirectory.Resource, path: resourcePath }),
    sep: () => bridge().plugins.path.sep,
    delimiter: () => bridge().plugins.path.delimiter,
    basename: (p, ext) => invoke('plugin:path|basename', { path: p, ext }),
    dirname: (p) => invoke('plugin:path|dirname', { path: p }),
    extname: (p) => invoke('plugin:path|extname', { path: p }),
    isAbsolute: (p) => invoke('plugin:path|is_absolute', { path: p }),
    normalize: (p) => invoke('plugin:path|normalize', { path: p }),
    join: (...paths) => invoke('plugin:path|join', { paths }),
    resolve: (...paths) => invoke('plugin:path|resolve', { paths }),
  };

  // ---- tray -----------------------------------------------------------------------------------------

  function trayEvent(e) {
    const out = { ...e };
    if (e.position) out.position = new PhysicalPosition(e.position);
    if (e.rect) out.rect = { position: new PhysicalPosition(e.rect.position), size: new PhysicalSize(e.rect.size) };
    return out;
  }

  class TrayIcon extends Resource {
    constructor(rid, id) {
      super(rid);
      this.id = id;
    }
    static async getById(id) {
      const rid = await invoke('plugin:tray|get_by_id', { id });
      return rid === null || rid === undefined ? null : new TrayIcon(rid, id);
    }
    static async removeById(id) {
      return invoke('plugin:tray|remove_by_id', { id });
    }
    static async new(options) {
      const handler = new Channel();
      const opts = { ...(options || {}) };
      if (options && typeof options.action === 'function') handler.onmessage = (e) => options.action(trayEvent(e));
      delete opts.action;
      if (options && options.menu) opts.menu = [options.menu.rid, options.menu.kind];
      if (options && 'icon' in options) opts.icon = transformImage(options.icon);
      const [rid, id] = await invoke('plugin:tray|new', { options: opts, handler });
      return new TrayIcon(rid, id);
    }
    async setIcon(icon) {
      return invoke('plugin:tray|set_icon', { rid: this.rid, icon: icon ? transformImage(icon) : null });
    }
    async setMenu(menu) {
      return invoke('plugin:tray|set_menu', { rid: this.rid, menu: menu ? [menu.rid, menu.kind] : null });
    }
    async setTooltip(tooltip) {
      return invoke('plugin:tray|set_tooltip', { rid: this.rid, tooltip });
    }
    async setTitle(title) {
      return invoke('plugin:tray|set_title', { rid: this.rid, title });
    }
    async setVisible(visible) {
      return invoke('plugin:tray|set_visible', { rid: this.rid, visible });
    }
    async setTempDirPath(p) {
      return invoke('plugin:tray|set_temp_dir_path', { rid: this.rid, path: p });
    }
    async setIconAsTemplate(asTemplate) {
      return invoke('plugin:tray|set_icon_as_template', { rid: this.rid, asTemplate });
    }
    async setIconWithAsTemplate(icon, asTemplate) {
      return invoke('plugin:tray|set_icon_with_as_template', { rid: this.rid, icon: transformImage(icon), asTemplate });
    }
    async setShowMenuOnLeftClick(onLeft) {
      return invoke('plugin:tray|set_show_menu_on_left_click', { rid: this.rid, onLeft });
    }
  }

  // ---- window ---------------------------------------------------------------------------------------

  const UserAttentionType = Object.freeze({ Critical: 1, Informational: 2 });
  const ProgressBarStatus = Object.freeze({
    None: 'none', Normal: 'normal', Indeterminate: 'indeterminate', Paused: 'paused', Error: 'error',
  });
  const EffectState = Object.freeze({
    FollowsWindowActiveState: 'followsWindowActiveState', Active: 'active', Inactive: 'inactive',
  });
  const Effect = Object.freeze(Object.fromEntries([
    'appearanceBased', 'light', 'dark', 'mediumLight', 'ultraDark', 'titlebar', 'selection', 'menu',
    'popover', 'sidebar', 'headerView', 'sheet', 'windowBackground', 'hudWindow', 'fullScreenUI', 'tooltip',
    'contentBackground', 'underWindowBackground', 'underPageBackground', 'mica', 'blur', 'acrylic', 'tabbed',
    'tabbedDark', 'tabbedLight',
  ].map((name) => [name[0].toUpperCase() + name.slice(1), name])));

  class CloseRequestedEvent {
    #prevented = false;
    constructor(e) {
      this.event = e.event;
      this.id = e.id;
    }
    preventDefault() {
      this.#prevented = true;
    }
    isPreventDefault() {
      return this.#prevented;
    }
  }

  function parentLabel(options) {
    const out = { ...options };
    if (options.parent !== undefined && options.parent !== null) out.parent = windowLabel(options.parent);
    return out;
  }

  const WINDOW_QUERIES = [
    ['scaleFactor', 'scale_factor'], ['isFullscreen', 'is_fullscreen'], ['isMinimized', 'is_minimized'],
    ['isMaximized', 'is_maximized'], ['isFocused', 'is_focused'], ['isDecorated', 'is_decorated'],
    ['isResizable', 'is_resizable'], ['isMaximizable', 'is_maximizable'], ['isMinimizable', 'is_minimizable'],
    ['isClosable', 'is_closable'], ['isVisible', 'is_visible'], ['isEnabled', 'is_enabled'], ['title', 'title'],
    ['theme', 'theme'], ['isAlwaysOnTop', 'is_always_on_top'], ['activityName', 'activity_name'],
    ['sceneIdentifier', 'scene_identifier'],
    ['center', 'center'], ['maximize', 'maximize'], ['unmaximize', 'unmaximize'],
    ['toggleMaximize', 'toggle_maximize'], ['minimize', 'minimize'], ['unminimize', 'unminimize'],
    ['show', 'show'], ['hide', 'hide'], ['close', 'close'], ['destroy', 'destroy'], ['setFocus', 'set_focus'],
    ['startDragging', 'start_dragging'],
  ];

  // Setters whose "value" is the argument itself.
  const WINDOW_SETTERS = [
    ['setResizable', 'set_resizable'], ['setEnabled', 'set_enabled'], ['setMaximizable', 'set_maximizable'],
    ['setMinimizable', 'set_minimizable'], ['setClosable', 'set_closable'], ['setTitle', 'set_title'],
    ['setDecorations', 'set_decorations'], ['setShadow', 'set_shadow'], ['setAlwaysOnTop', 'set_always_on_top'],
    ['setAlwaysOnBottom', 'set_always_on_bottom'], ['setContentProtected', 'set_content_protected'],
    ['setFullscreen', 'set_fullscreen'], ['setSimpleFullscreen', 'set_simple_fullscreen'],
    ['setFocusable', 'set_focusable'], ['setSkipTaskbar', 'set_skip_taskbar'],
    ['setCursorGrab', 'set_cursor_grab'], ['setCursorVisible', 'set_cursor_visible'],
    ['setCursorIcon', 'set_cursor_icon'], ['setIgnoreCursorEvents', 'set_ignore_cursor_events'],
    ['startResizeDragging', 'start_resize_dragging'], ['setBadgeCount', 'set_badge_count'],
    ['setBadgeLabel', 'set_badge_label'], ['setProgressBar', 'set_progress_bar'],
    ['setVisibleOnAllWorkspaces', 'set_visible_on_all_workspaces'], ['setTitleBarStyle', 'set_title_bar_style'],
    ['setTheme', 'set_theme'],
  ];

  class Window extends EventOwner {
    static targetKind = 'Window';

    constructor(label, options = {}) {
      super(label);
      if (!options.skip) {
        this._created(invoke('plugin:window|create', { options: { ...parentLabel(options), label } }));
      }
    }

    static async getByLabel(label) {
      return (await getAllWindows()).find((w) => w.label === label) ?? null;
    }
    static getCurrent() {
      return getCurrentWindow();
    }
    static async getAll() {
      return getAllWindows();
    }
    static async getFocusedWindow() {
      for (const w of await getAllWindows()) {
        if (await w.isFocused()) return w;
      }
      return null;
    }

    _window(command, extra) {
      return invoke('plugin:window|' + command, { label: this.label, ...extra });
    }

    async innerPosition() {
      return new PhysicalPosition(await this._window('inner_position'));
    }
    async outerPosition() {
      return new PhysicalPosition(await this._window('outer_position'));
    }
    async innerSize() {
      return new PhysicalSize(await this._window('inner_size'));
    }
    async outerSize() {
      return new PhysicalSize(await this._window('outer_size'));
    }

    async requestUserAttention(requestType) {
      let value = null;
      if (requestType === UserAttentionType.Critical) value = { type: 'Critical' };
      else if (requestType === UserAttentionType.Informational) value = { type: 'Informational' };
      return this._window('request_user_attention', { value });
    }
    async setEffects(effects) {
      return this._window('set_effects', { value: effects ?? null });
    }
    async clearEffects() {
      return this._window('set_effects', { value: null });
    }
    async setSize(size) {
      return this._window('set_size', { value: wrappedSize(size) });
    }
    async setMinSize(size) {
      return this._window('set_min_size', { value: size ? wrappedSize(size) : null });
    }
    async setMaxSize(size) {
      return this._window('set_max_size', { value: size ? wrappedSize(size) : null });
    }
    async setSizeConstraints(constraints = {}) {
      const limit = (n) => (n === undefined || n === null ? null : { Logical: n });
      const c = constraints || {};
      return this._window('set_size_constraints', {
        value: {
          minWidth: limit(c.minWidth),
          minHeight: limit(c.minHeight),
          maxWidth: limit(c.maxWidth),
          maxHeight: limit(c.maxHeight),
        },
      });
    }
    async setPosition(position) {
      return this._window('set_position', { value: wrappedPosition(position) });
    }
    async setCursorPosition(position) {
      return this._window('set_cursor_position', { value: wrappedPosition(position) });
    }
    async setIcon(icon) {
      return this._window('set_icon', { value: transformImage(icon) });
    }
    async setOverlayIcon(icon) {
      return this._window('set_overlay_icon', { value: icon ? transformImage(icon) : undefined });
    }
    async setBackgroundColor(color) {
      return invoke('plugin:window|set_background_color', { color });
    }

    async onResized(handler) {
      return this.listen(TrellisEvent.WINDOW_RESIZED, (e) => handler({ ...e, payload: new PhysicalSize(e.payload) }));
    }
    async onMoved(handler) {
      return this.listen(TrellisEvent.WINDOW_MOVED, (e) => handler({ ...e, payload: new PhysicalPosition(e.payload) }));
    }
    async onCloseRequested(handler) {
      return this.listen(TrellisEvent.WINDOW_CLOSE_REQUESTED, async (e) => {
        const request = new CloseRequestedEvent(e);
        await handler(request);
        if (!request.isPreventDefault()) await this.destroy();
      });
    }
    async onFocusChanged(handler) {
      const stopFocus = await this.listen(TrellisEvent.WINDOW_FOCUS, (e) => handler({ ...e, payload: true }));
      const stopBlur = await this.listen(TrellisEvent.WINDOW_BLUR, (e) => handler({ ...e, payload: false }));
      return () => {
        stopFocus();
        stopBlur();
      };
    }
    async onScaleChanged(handler) {
      return this.listen(TrellisEvent.WINDOW_SCALE_FACTOR_CHANGED, handler);
    }
    async onThemeChanged(handler) {
      return this.listen(TrellisEvent.WINDOW_THEME_CHANGED, handler);
    }
  }

  for (const [name, command] of WINDOW_QUERIES) {
    Window.prototype[name] = function () {
      return this._window(command);
    };
  }
  for (const [name, command] of WINDOW_SETTERS) {
    Window.prototype[name] = function (value) {
      return this._window(command, { value });
    };
  }

  function getCurrentWindow() {
    return new Window(bridge().metadata.currentWindow.label, { skip: true });
  }

  async function getAllWindows() {
    const labels = await invoke('plugin:window|get_all_windows');
    return labels.map((label) => new Window(label, { skip: true }));
  }

  const windowNamespace = {
    Window,
    CloseRequestedEvent,
    UserAttentionType,
    ProgressBarStatus,
    Effect,
    EffectState,
    LogicalSize,
    PhysicalSize,
    LogicalPosition,
    PhysicalPosition,
    getCurrentWindow,
    getAllWindows,
    currentMonitor: async () => physicalMonitor(await invoke('plugin:window|current_monitor')),
    primaryMonitor: async () => physicalMonitor(await invoke('plugin:window|primary_monitor')),
    monitorFromPoint: async (x, y) => physicalMonitor(await invoke('plugin:window|monitor_from_point', { x, y })),
    availableMonitors: async () => (await invoke('plugin:window|available_monitors')).map(physicalMonitor),
    cursorPosition: async () => new PhysicalPosition(await invoke('plugin:window|cursor_position')),
  };

  // ---- webview --------------------------------------------------------------------------------------

  class Webview extends EventOwner {
    static targetKind = 'Webview';

    constructor(window, label, options = {}) {
      super(label);
      this.window = window;
      if (!options.skip) {
        this._created(
          invoke('plugin:webview|create_webview', { windowLabel: windowLabel(window), options: { ...options, label } }),
        );
      }
    }

    static async getByLabel(label) {
      return (await getAllWebviews()).find((w) => w.label === label) ?? null;
    }
    static getCurrent() {
      return getCurrentWebview();
    }
    static async getAll() {
      return getAllWebviews();
    }

    _webview(command, extra) {
      return invoke('plugin:webview|' + command, { label: this.label, ...extra });
    }

    async position() {
      return new PhysicalPosition(await this._webview('webview_position'));
    }
    async size() {
      return new PhysicalSize(await this._webview('webview_size'));
    }
    async close() {
      return this._webview('webview_close');
    }
    async hide() {
      return this._webview('webview_hide');
    }
    async show() {
      return this._webview('webview_show');
    }
    async setFocus() {
      return this._webview('set_webview_focus');
    }
    async setSize(size) {
      return this._webview('set_webview_size', { value: wrappedSize(size) });
    }
    async setPosition(position) {
      return this._webview('set_webview_position', { value: wrappedPosition(position) });
    }
    async setAutoResize(autoResize) {
      return this._webview('set_webview_auto_resize', { value: autoResize });
    }
    async setZoom(scaleFactor) {
      return this._webview('set_webview_zoom', { value: scaleFactor });
    }
    async reparent(window) {
      return this._webview('reparent', { window: windowLabel(window) });
    }
    async clearAllBrowsingData() {
      return invoke('plugin:webview|clear_all_browsing_data');
    }
    async setBackgroundColor(color) {
      return invoke('plugin:webview|set_webview_background_color', { color });
    }
  }

  function getCurrentWebview() {
    const current = bridge().metadata.currentWebview;
    return new Webview(new Window(current.windowLabel, { skip: true }), current.label, { skip: true });
  }

  async function getAllWebviews() {
    const all = await invoke('plugin:webview|get_all_webviews');
    return all.map((w) => new Webview(new Window(w.windowLabel, { skip: true }), w.label, { skip: true }));
  }

  // A window whose one webview carries its label: window commands for the window, webview commands for
  // the page-only operations, and both colours.
  class WebviewWindow extends Window {
    static targetKind = 'WebviewWindow';

    constructor(label, options = {}) {
      super(label, { skip: true });
      if (!options.skip) {
        this._created(invoke('plugin:webview|create_webview_window', { options: { ...parentLabel(options), label } }));
      }
    }

    static async getByLabel(label) {
      return (await getAllWebviewWindows()).find((w) => w.label === label) ?? null;
    }
    static getCurrent() {
      return getCurrentWebviewWindow();
    }
    static async getAll() {
      return getAllWebviewWindows();
    }

    async setBackgroundColor(color) {
      await invoke('plugin:window|set_background_color', { color });
      return invoke('plugin:webview|set_webview_background_color', { color });
    }
  }

  for (const name of ['setAutoResize', 'setZoom', 'reparent', 'clearAllBrowsingData']) {
    WebviewWindow.prototype[name] = Webview.prototype[name];
  }
  WebviewWindow.prototype._webview = Webview.prototype._webview;

  function getCurrentWebviewWindow() {
    return new WebviewWindow(bridge().metadata.currentWebview.label, { skip: true });
  }

  async function getAllWebviewWindows() {
    const all = await invoke('plugin:webview|get_all_webviews');
    return all.map((w) => new WebviewWindow(w.label, { skip: true }));
  }

  // ---- mocks: page-side replacements for a page that runs without the shell --------------------------

  function mockInternals() {
    // A host may install its bridges as fixed properties: only missing ones are created.
    if (!window.__TRELLIS_INTERNALS__) window.__TRELLIS_INTERNALS__ = {};
    if (!window.__TRELLIS_EVENT_PLUGIN_INTERNALS__) window.__TRELLIS_EVENT_PLUGIN_INTERNALS__ = {};
    return window.__TRELLIS_INTERNALS__;
  }

  const mocks = {
    // Every invocation goes to `handler(cmd, args)`; callbacks live on the page.
    mockIPC(handler) {
      const internals = mockInternals();
      const callbacks = new Map();
      let nextId = 1;
      internals.transformCallback = (callback, once = false) => {
        const id = nextId++;
        callbacks.set(id, { callback, once });
        return id;
      };
      internals.unregisterCallback = (id) => callbacks.delete(id);
      internals.runCallback = (id, argument) => {
        const entry = callbacks.get(id);
        if (!entry) return;
        if (entry.once) callbacks.delete(id);
        entry.callback(argument);
      };
      internals.invoke = async (cmd, args, options) => handler(cmd, args, options);
      window.__TRELLIS_EVENT_PLUGIN_INTERNALS__.unregisterListener = () => {};
    },
    mockWindows(current, ...additionalWindows) {
      const internals = mockInternals();
      internals.metadata = {
        currentWindow: { label: current },
        currentWebview: { windowLabel: current, label: current },
      };
      void additionalWindows;
    },
    mockConvertFileSrc(osName) {
      const internals = mockInternals();
      internals.convertFileSrc = (filePath, protocol = 'asset') => {
        const encoded = encodeURIComponent(filePath);
        return osName === 'windows' || osName === 'android'
          ? 'http://' + protocol + '.localhost/' + encoded
          : protocol + '://localhost/' + encoded;
      };
    },
    clearMocks() {
      const internals = window.__TRELLIS_INTERNALS__;
      if (!internals || typeof internals !== 'object') return;
      delete internals.invoke;
      delete internals.transformCallback;
      delete internals.unregisterCallback;
      delete internals.runCallback;
      delete internals.convertFileSrc;
      delete internals.metadata;
    },
  };

  // ---- the page-global object -----------------------------------------------------------------------

  window.__TRELLIS__ = {
    app: Object.freeze(app),
    core: Object.freeze({
      invoke,
      transformCallback,
      convertFileSrc,
      isTrellis,
      Channel,
      Resource,
      PluginListener,
      addPluginListener,
      checkPermissions,
      requestPermissions,
      SERIALIZE_TO_IPC_FN: TO_IPC,
    }),
    dpi: Object.freeze({ LogicalSize, PhysicalSize, LogicalPosition, PhysicalPosition, Size, Position }),
    event: Object.freeze({ TrellisEvent, listen, once, emit, emitTo }),
    image: Object.freeze({ Image, transformImage }),
    menu: Object.freeze({ Menu, MenuItem, CheckMenuItem, IconMenuItem, PredefinedMenuItem, Submenu, NativeIcon }),
    mocks: Object.freeze(mocks),
    path: Object.freeze(path),
    tray: Object.freeze({ TrayIcon }),
    webview: Object.freeze({ Webview, getCurrentWebview, getAllWebviews }),
    webviewWindow: Object.freeze({ WebviewWindow, getCurrentWebviewWindow, getAllWebviewWindows }),
    window: Object.freeze(windowNamespace),
  };
})();
