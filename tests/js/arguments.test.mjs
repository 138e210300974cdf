// The argument object of every command the scripts send, as it crosses the bridge (keys in the order
// the scripts write them; absent optional members drop out).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './support/page.mjs';

const img = (api) => new api.image.Image(9);

// [page call, command key, argument object as JSON, answers the fake bridge gives first]
const rows = [
  // autostart
  [(a) => a.autostart.enable(), 'plugin:autostart|enable', {}],
  [(a) => a.autostart.disable(), 'plugin:autostart|disable', {}],
  [(a) => a.autostart.isEnabled(), 'plugin:autostart|is_enabled', {}],
  // clipboard-manager
  [(a) => a.clipboardManager.clear(), 'plugin:clipboard-manager|clear', {}],
  [(a) => a.clipboardManager.readImage(), 'plugin:clipboard-manager|read_image', {}],
  [(a) => a.clipboardManager.readText(), 'plugin:clipboard-manager|read_text', {}],
  [(a) => a.clipboardManager.writeHtml('<b>x</b>', 'x'), 'plugin:clipboard-manager|write_html', { html: '<b>x</b>', altText: 'x' }],
  [(a) => a.clipboardManager.writeImage(new Uint8Array([1, 2])), 'plugin:clipboard-manager|write_image', { image: [1, 2] }],
  [(a) => a.clipboardManager.writeImage(img(a)), 'plugin:clipboard-manager|write_image', { image: 9 }],
  [(a) => a.clipboardManager.writeImage('/i.png'), 'plugin:clipboard-manager|write_image', { image: '/i.png' }],
  [(a) => a.clipboardManager.writeText('t', { label: 'L' }), 'plugin:clipboard-manager|write_text', { label: 'L', text: 't' }],
  [(a) => a.clipboardManager.writeText('t'), 'plugin:clipboard-manager|write_text', { text: 't' }],
  // deep-link
  [(a) => a.deepLink.getCurrent(), 'plugin:deep-link|get_current', {}],
  [(a) => a.deepLink.isRegistered('quiremark'), 'plugin:deep-link|is_registered', { protocol: 'quiremark' }],
  [(a) => a.deepLink.register('quiremark'), 'plugin:deep-link|register', { protocol: 'quiremark' }],
  [(a) => a.deepLink.unregister('quiremark'), 'plugin:deep-link|unregister', { protocol: 'quiremark' }],
  [(a) => a.deepLink.onOpenUrl(() => {}), 'plugin:event|listen', { event: 'deep-link://new-url', target: { kind: 'Any' }, handler: 1 }],
  // dialog
  [(a) => a.dialog.open({ multiple: true }), 'plugin:dialog|open', { options: { multiple: true } }],
  [(a) => a.dialog.save(), 'plugin:dialog|save', { options: {} }],
  [(a) => a.dialog.message('m', { title: 't', kind: 'info' }), 'plugin:dialog|message', { message: 'm', title: 't', kind: 'info' }],
  [(a) => a.dialog.message('m', { okLabel: 'Fine' }), 'plugin:dialog|message', { message: 'm', buttons: { OkCustom: 'Fine' } }],
  [(a) => a.dialog.message('m', { buttons: { YesNoCancelCustom: ['y', 'n', 'c'] } }), 'plugin:dialog|message', { message: 'm', buttons: { YesNoCancelCustom: ['y', 'n', 'c'] } }],
  [(a) => a.dialog.ask('q', 'T'), 'plugin:dialog|message', { message: 'q', title: 'T', buttons: 'YesNo' }],
  [(a) => a.dialog.ask('q', { okLabel: 'Go' }), 'plugin:dialog|message', { message: 'q', buttons: { OkCancelCustom: ['Go', 'No'] } }],
  [(a) => a.dialog.confirm('q'), 'plugin:dialog|message', { message: 'q', buttons: 'OkCancel' }],
  [(a) => a.dialog.confirm('q', { cancelLabel: 'Stop' }), 'plugin:dialog|message', { message: 'q', buttons: { OkCancelCustom: ['Ok', 'Stop'] } }],
  // fs
  [(a) => a.fs.create('/c'), 'plugin:fs|create', { path: '/c' }],
  [(a) => a.fs.copyFile('/a', '/b', { x: 1 }), 'plugin:fs|copy_file', { fromPath: '/a', toPath: '/b', options: { x: 1 } }],
  [(a) => a.fs.mkdir('/d', { recursive: true }), 'plugin:fs|mkdir', { path: '/d', options: { recursive: true } }],
  [(a) => a.fs.readDir('/d'), 'plugin:fs|read_dir', { path: '/d' }],
  [(a) => a.fs.readFile('/f'), 'plugin:fs|read_file', { path: '/f' }],
  [(a) => a.fs.readTextFile('/f'), 'plugin:fs|read_text_file', { path: '/f' }],
  [(a) => a.fs.remove('/f'), 'plugin:fs|remove', { path: '/f' }],
  [(a) => a.fs.lstat('/f'), 'plugin:fs|lstat', { path: '/f' }, { 'plugin:fs|lstat': { mtime: null } }],
  [(a) => a.fs.rename('/a', '/b'), 'plugin:fs|rename', { oldPath: '/a', newPath: '/b' }],
  [(a) => a.fs.size('/f'), 'plugin:fs|size', { path: '/f' }],
  [(a) => a.fs.truncate('/f', 3), 'plugin:fs|truncate', { path: '/f', len: 3 }],
  [(a) => a.fs.startAccessingSecurityScopedResource('/f'), 'plugin:fs|start_accessing_security_scoped_resource', { path: '/f' }],
  [(a) => a.fs.stopAccessingSecurityScopedResource('/f'), 'plugin:fs|stop_accessing_security_scoped_resource', { path: '/f' }],
  [async (a) => (await a.fs.open('/f')).seek(4, a.fs.SeekMode.End), 'plugin:fs|seek', { rid: 5, offset: 4, whence: 2 }, { 'plugin:fs|open': 5 }],
  [async (a) => (await a.fs.open('/f')).stat(), 'plugin:fs|fstat', { rid: 5 }, { 'plugin:fs|open': 5, 'plugin:fs|fstat': { mtime: 1 } }],
  [async (a) => (await a.fs.open('/f')).truncate(0), 'plugin:fs|ftruncate', { rid: 5, len: 0 }, { 'plugin:fs|open': 5 }],
  [async (a) => (await a.fs.open('/f')).write(new Uint8Array([3, 4])), 'plugin:fs|write', { rid: 5, data: [3, 4] }, { 'plugin:fs|open': 5 }],
  // log
  [(a) => a.log.warn('w', { file: 'f.js', line: 3, keyValues: { k: 'v' } }), 'plugin:log|log', (args) => {
    assert.deepEqual(Object.keys(args), ['level', 'message', 'location', 'file', 'line', 'keyValues']);
    assert.equal(args.level, 4);
    assert.deepEqual([args.message, args.file, args.line, args.keyValues], ['w', 'f.js', 3, { k: 'v' }]);
  }],
  // opener
  [(a) => a.opener.openUrl('https://example.org/'), 'plugin:opener|open_url', { url: 'https://example.org/' }],
  [(a) => a.opener.openUrl('https://example.org/', 'firefox'), 'plugin:opener|open_url', { url: 'https://example.org/', with: 'firefox' }],
  [(a) => a.opener.openPath('/p', 'app'), 'plugin:opener|open_path', { path: '/p', with: 'app' }],
  [(a) => a.opener.revealItemInDir('/p'), 'plugin:opener|reveal_item_in_dir', { paths: ['/p'] }],
  [(a) => a.opener.revealItemInDir(['/p', '/q']), 'plugin:opener|reveal_item_in_dir', { paths: ['/p', '/q'] }],
  // process
  [(a) => a.process.exit(), 'plugin:process|exit', { code: 0 }],
  [(a) => a.process.exit(3), 'plugin:process|exit', { code: 3 }],
  [(a) => a.process.relaunch(), 'plugin:process|restart', {}],
  // updater
  [(a) => a.updater.check({ timeout: 5, headers: { A: 'b' } }), 'plugin:updater|check', { timeout: 5, headers: [['a', 'b']] }],
  [async (a) => (await a.updater.check()).download(() => {}, { timeout: 1 }), 'plugin:updater|download', { onEvent: '__CHANNEL__:1', rid: 4, timeout: 1 }, { 'plugin:updater|check': { rid: 4 } }],
  [async (a) => (await a.updater.check()).downloadAndInstall(), 'plugin:updater|download_and_install', { onEvent: '__CHANNEL__:1', rid: 4 }, { 'plugin:updater|check': { rid: 4 } }],

  // core: app
  [(a) => a.app.getName(), 'plugin:app|name', {}],
  [(a) => a.app.getVersion(), 'plugin:app|version', {}],
  [(a) => a.app.getIdentifier(), 'plugin:app|identifier', {}],
  [(a) => a.app.getBundleType(), 'plugin:app|bundle_type', {}],
  [(a) => a.app.getTrellisVersion(), 'plugin:app|trellis_version', {}],
  [(a) => a.app.show(), 'plugin:app|app_show', {}],
  [(a) => a.app.hide(), 'plugin:app|app_hide', {}],
  [(a) => a.app.defaultWindowIcon(), 'plugin:app|default_window_icon', {}],
  [(a) => a.app.fetchDataStoreIdentifiers(), 'plugin:app|fetch_data_store_identifiers', {}],
  [(a) => a.app.supportsMultipleWindows(), 'plugin:app|supports_multiple_windows', {}],
  [(a) => a.app.setTheme('dark'), 'plugin:app|set_app_theme', { theme: 'dark' }],
  [(a) => a.app.setDockVisibility(false), 'plugin:app|set_dock_visibility', { visible: false }],
  [(a) => a.app.removeDataStore('u'), 'plugin:app|remove_data_store', { uuid: 'u' }],
  [(a) => a.app.onBackButtonPress(() => {}), 'plugin:app|register_listener', { event: 'back-button', handler: '__CHANNEL__:1' }],
  [(a) => a.core.checkPermissions('x'), 'plugin:x|check_permissions', {}],
  [(a) => a.core.requestPermissions('x'), 'plugin:x|request_permissions', {}],
  // core: image
  [(a) => a.image.Image.new([1, 2, 3, 4], 1, 1), 'plugin:image|new', { rgba: [1, 2, 3, 4], width: 1, height: 1 }],
  [(a) => a.image.Image.fromBytes(new Uint8Array([5]).buffer), 'plugin:image|from_bytes', { bytes: [5] }],
  [(a) => a.image.Image.fromPath('/i'), 'plugin:image|from_path', { path: '/i' }],
  [(a) => img(a).rgba(), 'plugin:image|rgba', { rid: 9 }, { 'plugin:image|rgba': [] }],
  [(a) => img(a).size(), 'plugin:image|size', { rid: 9 }],
  [(a) => img(a).close(), 'plugin:resources|close', { rid: 9 }],
  // core: menu
  [(a) => a.menu.MenuItem.new({ text: 'T', action: () => {} }), 'plugin:menu|new', { kind: 'MenuItem', options: { text: 'T' }, handler: '__CHANNEL__:1' }, { 'plugin:menu|new': [3, 'i'] }],
  [(a) => a.menu.Menu.new({ items: [{ text: 'A', action: () => {} }, { text: 'S', items: [{ text: 'B', action: () => {} }] }, { text: 'I', icon: [7] }] }), 'plugin:menu|new',
    { kind: 'Menu', options: { items: [{ text: 'A', handler: '__CHANNEL__:2' }, { text: 'S', items: [{ text: 'B', handler: '__CHANNEL__:3' }] }, { text: 'I', icon: [7] }] }, handler: '__CHANNEL__:1' },
    { 'plugin:menu|new': [3, 'm'] }],
  [(a) => a.menu.Menu.default(), 'plugin:menu|create_default', {}, { 'plugin:menu|create_default': [3, 'm'] }],
  [(a) => new a.menu.MenuItem(3, 'i').text(), 'plugin:menu|text', { rid: 3, kind: 'MenuItem' }],
  [(a) => new a.menu.MenuItem(3, 'i').setText('x'), 'plugin:menu|set_text', { rid: 3, kind: 'MenuItem', text: 'x' }],
  [(a) => new a.menu.MenuItem(3, 'i').isEnabled(), 'plugin:menu|is_enabled', { rid: 3, kind: 'MenuItem' }],
  [(a) => new a.menu.MenuItem(3, 'i').setEnabled(true), 'plugin:menu|set_enabled', { rid: 3, kind: 'MenuItem', enabled: true }],
  [(a) => new a.menu.MenuItem(3, 'i').setAccelerator('Ctrl+K'), 'plugin:menu|set_accelerator', { rid: 3, kind: 'MenuItem', accelerator: 'Ctrl+K' }],
  [(a) => new a.menu.IconMenuItem(3, 'i').setIcon('Folder'), 'plugin:menu|set_icon', { rid: 3, kind: 'Icon', icon: 'Folder' }],
  [(a) => new a.menu.CheckMenuItem(3, 'i').isChecked(), 'plugin:menu|is_checked', { rid: 3 }],
  [(a) => new a.menu.CheckMenuItem(3, 'i').setChecked(false), 'plugin:menu|set_checked', { rid: 3, checked: false }],
  [(a) => new a.menu.Menu(3, 'm').append(new a.menu.MenuItem(4, 'i')), 'plugin:menu|append', { rid: 3, kind: 'Menu', items: [[4, 'MenuItem']] }],
  [(a) => new a.menu.Submenu(3, 'm').prepend([{ item: 'Separator' }]), 'plugin:menu|prepend', { rid: 3, kind: 'Submenu', items: [{ item: 'Separator' }] }],
  [(a) => new a.menu.Menu(3, 'm').insert([new a.menu.CheckMenuItem(4, 'c')], 1), 'plugin:menu|insert', { rid: 3, kind: 'Menu', items: [[4, 'Check']], position: 1 }],
  [(a) => new a.menu.Menu(3, 'm').remove(new a.menu.Submenu(4, 's')), 'plugin:menu|remove', { rid: 3, kind: 'Menu', item: [4, 'Submenu'] }],
  [(a) => new a.menu.Menu(3, 'm').removeAt(0), 'plugin:menu|remove_at', { rid: 3, kind: 'Menu', position: 0 }],
  [(a) => new a.menu.Menu(3, 'm').items(), 'plugin:menu|items', { rid: 3, kind: 'Menu' }, { 'plugin:menu|items': [[4, 'x', 'Check']] }],
  [(a) => new a.menu.Menu(3, 'm').get('x'), 'plugin:menu|get', { rid: 3, kind: 'Menu', id: 'x' }],
  [(a) => new a.menu.Menu(3, 'm').popup(), 'plugin:menu|popup', { rid: 3, kind: 'Menu', window: null, at: null }],
  [(a) => new a.menu.Menu(3, 'm').popup(new a.dpi.LogicalPosition(1, 2), 'main'), 'plugin:menu|popup', { rid: 3, kind: 'Menu', window: 'main', at: { Logical: { x: 1, y: 2 } } }],
  [(a) => new a.menu.Menu(3, 'm').setAsAppMenu(), 'plugin:menu|set_as_app_menu', { rid: 3 }],
  [(a) => new a.menu.Menu(3, 'm').setAsWindowMenu(), 'plugin:menu|set_as_window_menu', { rid: 3, window: null }],
  [(a) => new a.menu.Submenu(3, 'm').setAsWindowsMenuForNSApp(), 'plugin:menu|set_as_windows_menu_for_nsapp', { rid: 3 }],
  [(a) => new a.menu.Submenu(3, 'm').setAsHelpMenuForNSApp(), 'plugin:menu|set_as_help_menu_for_nsapp', { rid: 3 }],
  // core: path
  [(a) => a.path.appDataDir(), 'plugin:path|resolve_directory', { directory: 14 }],
  [(a) => a.path.templateDir(), 'plugin:path|resolve_directory', { directory: 23 }],
  [(a) => a.path.resolveResource('r/x'), 'plugin:path|resolve_directory', { directory: 11, path: 'r/x' }],
  [(a) => a.path.basename('/a/b.txt', '.txt'), 'plugin:path|basename', { path: '/a/b.txt', ext: '.txt' }],
  [(a) => a.path.dirname('/a'), 'plugin:path|dirname', { path: '/a' }],
  [(a) => a.path.extname('/a'), 'plugin:path|extname', { path: '/a' }],
  [(a) => a.path.isAbsolute('/a'), 'plugin:path|is_absolute', { path: '/a' }],
  [(a) => a.path.normalize('/a'), 'plugin:path|normalize', { path: '/a' }],
  [(a) => a.path.join('a', 'b'), 'plugin:path|join', { paths: ['a', 'b'] }],
  [(a) => a.path.resolve('a'), 'plugin:path|resolve', { paths: ['a'] }],
  // core: tray
  [(a) => a.tray.TrayIcon.new(), 'plugin:tray|new', { options: {}, handler: '__CHANNEL__:1' }, { 'plugin:tray|new': [6, 't'] }],
  [(a) => a.tray.TrayIcon.new({ id: 't', menu: new a.menu.Menu(3, 'm'), icon: new Uint8Array([1]), tooltip: 'x' }), 'plugin:tray|new',
    { options: { id: 't', menu: [3, 'Menu'], icon: [1], tooltip: 'x' }, handler: '__CHANNEL__:1' }, { 'plugin:tray|new': [6, 't'] }],
  [(a) => a.tray.TrayIcon.getById('t'), 'plugin:tray|get_by_id', { id: 't' }],
  [(a) => a.tray.TrayIcon.removeById('t'), 'plugin:tray|remove_by_id', { id: 't' }],
  [(a) => new a.tray.TrayIcon(6, 't').setIcon(null), 'plugin:tray|set_icon', { rid: 6, icon: null }],
  [(a) => new a.tray.TrayIcon(6, 't').setMenu(null), 'plugin:tray|set_menu', { rid: 6, menu: null }],
  [(a) => new a.tray.TrayIcon(6, 't').setTooltip('x'), 'plugin:tray|set_tooltip', { rid: 6, tooltip: 'x' }],
  [(a) => new a.tray.TrayIcon(6, 't').setTitle('x'), 'plugin:tray|set_title', { rid: 6, title: 'x' }],
  [(a) => new a.tray.TrayIcon(6, 't').setVisible(true), 'plugin:tray|set_visible', { rid: 6, visible: true }],
  [(a) => new a.tray.TrayIcon(6, 't').setTempDirPath('/t'), 'plugin:tray|set_temp_dir_path', { rid: 6, path: '/t' }],
  [(a) => new a.tray.TrayIcon(6, 't').setIconAsTemplate(true), 'plugin:tray|set_icon_as_template', { rid: 6, asTemplate: true }],
  [(a) => new a.tray.TrayIcon(6, 't').setIconWithAsTemplate('/i', true), 'plugin:tray|set_icon_with_as_template', { rid: 6, icon: '/i', asTemplate: true }],
  [(a) => new a.tray.TrayIcon(6, 't').setShowMenuOnLeftClick(false), 'plugin:tray|set_show_menu_on_left_click', { rid: 6, onLeft: false }],
  // core: webview
  [(a) => new a.webview.Webview(a.window.getCurrentWindow(), 'w2', { url: 'x' }), 'plugin:webview|create_webview', { windowLabel: 'main', options: { url: 'x', label: 'w2' } }],
  [(a) => new a.webviewWindow.WebviewWindow('ww', { parent: 'main' }), 'plugin:webview|create_webview_window', { options: { parent: 'main', label: 'ww' } }],
  [(a) => a.webview.getAllWebviews(), 'plugin:webview|get_all_webviews', {}, { 'plugin:webview|get_all_webviews': [] }],
  [(a) => a.webview.getCurrentWebview().position(), 'plugin:webview|webview_position', { label: 'main' }, { 'plugin:webview|webview_position': { x: 1, y: 2 } }],
  [(a) => a.webview.getCurrentWebview().size(), 'plugin:webview|webview_size', { label: 'main' }, { 'plugin:webview|webview_size': { width: 1, height: 2 } }],
  [(a) => a.webview.getCurrentWebview().close(), 'plugin:webview|webview_close', { label: 'main' }],
  [(a) => a.webview.getCurrentWebview().hide(), 'plugin:webview|webview_hide', { label: 'main' }],
  [(a) => a.webview.getCurrentWebview().show(), 'plugin:webview|webview_show', { label: 'main' }],
  [(a) => a.webview.getCurrentWebview().setFocus(), 'plugin:webview|set_webview_focus', { label: 'main' }],
  [(a) => a.webview.getCurrentWebview().setSize(new a.dpi.LogicalSize(3, 4)), 'plugin:webview|set_webview_size', { label: 'main', value: { Logical: { width: 3, height: 4 } } }],
  [(a) => a.webview.getCurrentWebview().setPosition(new a.dpi.PhysicalPosition(3, 4)), 'plugin:webview|set_webview_position', { label: 'main', value: { Physical: { x: 3, y: 4 } } }],
  [(a) => a.webview.getCurrentWebview().setAutoResize(true), 'plugin:webview|set_webview_auto_resize', { label: 'main', value: true }],
  [(a) => a.webview.getCurrentWebview().setZoom(1.5), 'plugin:webview|set_webview_zoom', { label: 'main', value: 1.5 }],
  [(a) => a.webview.getCurrentWebview().reparent('other'), 'plugin:webview|reparent', { label: 'main', window: 'other' }],
  [(a) => a.webview.getCurrentWebview().clearAllBrowsingData(), 'plugin:webview|clear_all_browsing_data', {}],
  [(a) => a.webview.getCurrentWebview().setBackgroundColor([1, 2, 3]), 'plugin:webview|set_webview_background_color', { color: [1, 2, 3] }],
  // core: window
  [(a) => new a.window.Window('w', { title: 'T' }), 'plugin:window|create', { options: { title: 'T', label: 'w' } }],
  [(a) => a.window.getAllWindows(), 'plugin:window|get_all_windows', {}, { 'plugin:window|get_all_windows': [] }],
  [(a) => a.window.availableMonitors(), 'plugin:window|available_monitors', {}, { 'plugin:window|available_monitors': [] }],
  [(a) => a.window.currentMonitor(), 'plugin:window|current_monitor', {}],
  [(a) => a.window.primaryMonitor(), 'plugin:window|primary_monitor', {}],
  [(a) => a.window.monitorFromPoint(5, 6), 'plugin:window|monitor_from_point', { x: 5, y: 6 }],
  [(a) => a.window.cursorPosition(), 'plugin:window|cursor_position', {}, { 'plugin:window|cursor_position': { x: 0, y: 0 } }],
  [(a) => a.window.getCurrentWindow().setEffects(), 'plugin:window|set_effects', { label: 'main', value: null }],
  [(a) => a.window.getCurrentWindow().clearEffects(), 'plugin:window|set_effects', { label: 'main', value: null }],
  [(a) => a.window.getCurrentWindow().setEffects({ effects: ['mica'] }), 'plugin:window|set_effects', { label: 'main', value: { effects: ['mica'] } }],
  [(a) => a.window.getCurrentWindow().setBackgroundColor('#fff'), 'plugin:window|set_background_color', { color: '#fff' }],
  [(a) => a.window.getCurrentWindow().setMinSize(), 'plugin:window|set_min_size', { label: 'main', value: null }],
  [(a) => a.window.getCurrentWindow().setMaxSize(new a.dpi.PhysicalSize(9, 8)), 'plugin:window|set_max_size', { label: 'main', value: { Physical: { width: 9, height: 8 } } }],
  [(a) => a.window.getCurrentWindow().setSize(new a.dpi.Size(new a.dpi.LogicalSize(1, 2))), 'plugin:window|set_size', { label: 'main', value: { Logical: { width: 1, height: 2 } } }],
  [(a) => a.window.getCurrentWindow().setSizeConstraints({ minWidth: 100, maxHeight: 0 }), 'plugin:window|set_size_constraints',
    { label: 'main', value: { minWidth: { Logical: 100 }, minHeight: null, maxWidth: null, maxHeight: { Logical: 0 } } }],
  [(a) => a.window.getCurrentWindow().setSizeConstraints(), 'plugin:window|set_size_constraints', { label: 'main', value: { minWidth: null, minHeight: null, maxWidth: null, maxHeight: null } }],
  [(a) => a.window.getCurrentWindow().requestUserAttention(), 'plugin:window|request_user_attention', { label: 'main', value: null }],
  [(a) => a.window.getCurrentWindow().requestUserAttention(a.window.UserAttentionType.Critical), 'plugin:window|request_user_attention', { label: 'main', value: { type: 'Critical' } }],
  [(a) => a.window.getCurrentWindow().requestUserAttention(a.window.UserAttentionType.Informational), 'plugin:window|request_user_attention', { label: 'main', value: { type: 'Informational' } }],
  [(a) => a.window.getCurrentWindow().setPosition(new a.dpi.LogicalPosition(1, 2)), 'plugin:window|set_position', { label: 'main', value: { Logical: { x: 1, y: 2 } } }],
  [(a) => a.window.getCurrentWindow().setCursorPosition(new a.dpi.PhysicalPosition(1, 2)), 'plugin:window|set_cursor_position', { label: 'main', value: { Physical: { x: 1, y: 2 } } }],
  [(a) => a.window.getCurrentWindow().setIcon([1, 2]), 'plugin:window|set_icon', { label: 'main', value: [1, 2] }],
  [(a) => a.window.getCurrentWindow().setOverlayIcon(), 'plugin:window|set_overlay_icon', { label: 'main' }],
  [(a) => a.window.getCurrentWindow().setOverlayIcon('/o.png'), 'plugin:window|set_overlay_icon', { label: 'main', value: '/o.png' }],
  [(a) => a.window.getCurrentWindow().setProgressBar({ status: a.window.ProgressBarStatus.Paused, progress: 5 }), 'plugin:window|set_progress_bar', { label: 'main', value: { status: 'paused', progress: 5 } }],
  [(a) => a.window.getCurrentWindow().setTitle('t'), 'plugin:window|set_title', { label: 'main', value: 't' }],
  [(a) => a.window.getCurrentWindow().innerSize(), 'plugin:window|inner_size', { label: 'main' }, { 'plugin:window|inner_size': { width: 1, height: 1 } }],
  [(a) => a.window.getCurrentWindow().outerPosition(), 'plugin:window|outer_position', { label: 'main' }, { 'plugin:window|outer_position': { x: 1, y: 1 } }],
  [(a) => a.webviewWindow.getCurrentWebviewWindow().setBackgroundColor('#000'), 'plugin:webview|set_webview_background_color', { color: '#000' }],
];

const QUERY_COMMANDS = [
  'scale_factor', 'is_fullscreen', 'is_minimized', 'is_maximized', 'is_focused', 'is_decorated', 'is_resizable',
  'is_maximizable', 'is_minimizable', 'is_closable', 'is_visible', 'is_enabled', 'title', 'theme', 'is_always_on_top',
  'activity_name', 'scene_identifier', 'center', 'maximize', 'unmaximize', 'toggle_maximize', 'minimize', 'unminimize',
  'show', 'hide', 'close', 'destroy', 'set_focus', 'start_dragging',
];
const SETTER_COMMANDS = [
  'set_resizable', 'set_enabled', 'set_maximizable', 'set_minimizable', 'set_closable', 'set_decorations', 'set_shadow',
  'set_always_on_top', 'set_always_on_bottom', 'set_content_protected', 'set_fullscreen', 'set_simple_fullscreen',
  'set_focusable', 'set_skip_taskbar', 'set_cursor_grab', 'set_cursor_visible', 'set_cursor_icon',
  'set_ignore_cursor_events', 'start_resize_dragging', 'set_badge_count', 'set_badge_label',
  'set_visible_on_all_workspaces', 'set_title_bar_style', 'set_theme',
];
const camel = (s) => s.replace(/_(.)/g, (_, c) => c.toUpperCase());
for (const c of QUERY_COMMANDS) rows.push([(a) => a.window.getCurrentWindow()[camel(c)](), 'plugin:window|' + c, { label: 'main' }]);
for (const c of SETTER_COMMANDS) rows.push([(a) => a.window.getCurrentWindow()[camel(c)](true), 'plugin:window|' + c, { label: 'main', value: true }]);

for (const [call, cmd, expected, answers = {}] of rows) {
  test(`${cmd} ${typeof expected === 'function' ? '' : JSON.stringify(expected)}`, async () => {
    const { api, bridge } = loadPage();
    for (const [c, v] of Object.entries(answers)) bridge.answer(c, v);
    await call(api);
    const sent = bridge.last(cmd);
    assert.ok(sent, `${cmd} was sent; sent: ${bridge.commands().join(', ')}`);
    if (typeof expected === 'function') expected(sent.args);
    else assert.equal(JSON.stringify(sent.args), JSON.stringify(expected));
  });
}

test('a question counts as yes when the result equals the OK label', async () => {
  const { api, bridge } = loadPage();
  bridge.answer('plugin:dialog|message', 'Yes');
  assert.equal(await api.dialog.ask('q'), true);
  bridge.answer('plugin:dialog|message', 'No');
  assert.equal(await api.dialog.ask('q'), false);
  bridge.answer('plugin:dialog|message', 'Go');
  assert.equal(await api.dialog.ask('q', { okLabel: 'Go' }), true);
  bridge.answer('plugin:dialog|message', 'Ok');
  assert.equal(await api.dialog.confirm('q'), true);
  assert.equal(await api.dialog.confirm('q', { okLabel: 'Sure' }), false);
});

test('the updater installs only downloaded bytes and closes them before the update', async () => {
  const { api, bridge } = loadPage();
  bridge.answer('plugin:updater|check', { rid: 4, currentVersion: '1', version: '2', date: null, body: 'b', rawJson: {} });
  bridge.answer('plugin:updater|download', 8);
  const update = await api.updater.check();
  assert.deepEqual([update.currentVersion, update.version, update.rid], ['1', '2', 4]);
  await assert.rejects(update.install());
  assert.equal(bridge.last('plugin:updater|install'), undefined);
  await update.download();
  await update.close();
  assert.deepEqual(bridge.calls.filter((c) => c.cmd === 'plugin:resources|close').map((c) => c.args.rid), [8, 4]);
  const second = await api.updater.check();
  await second.download();
  await second.install();
  assert.equal(JSON.stringify(bridge.last('plugin:updater|install').args), '{"updateRid":4,"bytesRid":8}');
});

test('a check without an update answers null', async () => {
  const { api } = loadPage();
  assert.equal(await api.updater.check(), null);
});

test('log records carry the calling function place from the stack', async () => {
  const { api, bridge, context } = loadPage();
  context.api = api;
  await (await import('node:vm')).default.runInContext('function readerStart() { return api.log.info("hi"); } readerStart();', context, { filename: 'page.js' });
  assert.equal(bridge.last('plugin:log|log').args.location, 'readerStart@page.js:1:41');
});

test('the shell log records reach the page without terminal escapes', async () => {
  const { api, bridge } = loadPage();
  const seen = [];
  await api.log.attachLogger((r) => seen.push(r));
  assert.deepEqual(bridge.last('plugin:event|listen').args.target, { kind: 'Any' });
  bridge.deliverEvent(100, 'log://log', { level: 5, message: '\u001b[31mred\u001b[0m plain' });
  assert.equal(JSON.stringify(seen), '[{"level":5,"message":"red plain"}]');
});

test('path punctuation comes from the bridge, not from a command', () => {
  const { api, bridge } = loadPage();
  assert.equal(api.path.sep(), '/');
  assert.equal(api.path.delimiter(), ':');
  assert.equal(bridge.calls.length, 0);
});

test('window size queries answer physical values; a logical value scales by the factor', async () => {
  const { api, bridge } = loadPage();
  bridge.answer('plugin:window|inner_size', { width: 200, height: 100 });
  const size = await api.window.getCurrentWindow().innerSize();
  assert.equal(size.type, 'Physical');
  assert.equal(JSON.stringify(size.toLogical(2)), '{"width":100,"height":50}');
  assert.equal(JSON.stringify(new api.dpi.LogicalPosition(3, 4).toPhysical(1.5)), '{"x":4.5,"y":6}');
});

test('the focused window is found by asking the windows one after another', async () => {
  const { api, bridge } = loadPage();
  bridge.answer('plugin:window|get_all_windows', ['a', 'b', 'c']);
  bridge.answer('plugin:window|is_focused', ({ label }) => label === 'b');
  const w = await api.window.Window.getFocusedWindow();
  assert.equal(w.label, 'b');
  assert.deepEqual(bridge.calls.filter((c) => c.cmd === 'plugin:window|is_focused').map((c) => c.args.label), ['a', 'b']);
});

test('a webview window sets the window colour and then the webview colour', async () => {
  const { api, bridge } = loadPage();
  await api.webviewWindow.getCurrentWebviewWindow().setBackgroundColor('#123');
  assert.deepEqual(bridge.commands(), ['plugin:window|set_background_color', 'plugin:webview|set_webview_background_color']);
});
