// The frame every script shares: the core script creates the page-global object, the plugin scripts
// each add one hidden, fixed member and do nothing on a page without that object.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { loadPage, scriptNames } from './support/page.mjs';

const PLUGIN_MEMBERS = ['autostart', 'clipboardManager', 'deepLink', 'dialog', 'fs', 'http', 'log', 'opener', 'process', 'updater'];

test('the scripts are the core page API first, then the ten plugins in the shell order', () => {
  assert.deepEqual(scriptNames, [
    '01-core.js', '02-autostart.js', '03-clipboard-manager.js', '04-deep-link.js', '05-dialog.js', '06-fs.js',
    '07-http.js', '08-log.js', '09-opener.js', '10-process.js', '11-updater.js',
  ]);
});

test('plugin scripts on a page without the page-global object define nothing and raise nothing', () => {
  const { window } = loadPage({ scripts: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10] });
  assert.equal(window.__TRELLIS__, undefined);
});

test('plugin scripts run even without a bridge and need it only when called', () => {
  const { api } = loadPage({ bridge: null });
  assert.equal(typeof api.http.fetch, 'function');
});

test('the core namespaces are frozen and enumerable; the plugin members are neither', () => {
  const { api, context } = loadPage();
  assert.deepEqual(Object.keys(api), [
    'app', 'core', 'dpi', 'event', 'image', 'menu', 'mocks', 'path', 'tray', 'webview', 'webviewWindow', 'window',
  ]);
  for (const name of Object.keys(api)) assert.ok(Object.isFrozen(api[name]), name);

  for (const name of PLUGIN_MEMBERS) {
    const d = Object.getOwnPropertyDescriptor(api, name);
    assert.ok(d, name);
    assert.equal(d.writable, false, name);
    assert.equal(d.enumerable, false, name);
    assert.equal(d.configurable, false, name);
    assert.ok(Object.isFrozen(d.value), name);
    // Neither overwritten nor deleted, not even by sloppy page code.
    const before = api[name];
    vm.runInContext(`window.__TRELLIS__.${name} = 1; delete window.__TRELLIS__.${name};`, context);
    assert.equal(api[name], before, name);
    assert.throws(() => vm.runInContext(`'use strict'; window.__TRELLIS__.${name} = 1;`, context), { name: 'TypeError' });
    assert.throws(() => vm.runInContext(`'use strict'; delete window.__TRELLIS__.${name};`, context), { name: 'TypeError' });
  }
});

test('the core script creates the object by plain assignment, replacing what was there', () => {
  const { window } = loadPage({ scripts: [0] });
  const d = Object.getOwnPropertyDescriptor(window, '__TRELLIS__');
  assert.equal(d.writable, true);
  assert.equal(d.enumerable, true);
});

test('the page-side replacements answer invocations on the page and send nothing', async () => {
  const { api, bridge } = loadPage();
  api.mocks.mockIPC((cmd, args) => (cmd === 'plugin:path|join' ? args.paths.join('/') : null));
  assert.equal(await api.path.join('a', 'b'), 'a/b');
  api.mocks.mockWindows('reader');
  assert.equal(api.window.getCurrentWindow().label, 'reader');
  api.mocks.mockConvertFileSrc('linux');
  assert.equal(api.core.convertFileSrc('/a b'), 'asset://localhost/%2Fa%20b');
  assert.deepEqual(bridge.calls, []);
  api.mocks.clearMocks();
  await api.path.join('a', 'b');
  assert.deepEqual(bridge.commands(), ['plugin:path|join']);
});

test('the page-side replacements work on a page without a bridge and beside fixed host bridges', async () => {
  const bare = loadPage({ bridge: null });
  bare.api.mocks.mockIPC(() => 'answer');
  assert.equal(await bare.api.app.getName(), 'answer');

  const fixed = loadPage();
  for (const name of ['__TRELLIS_INTERNALS__', '__TRELLIS_EVENT_PLUGIN_INTERNALS__']) {
    Object.defineProperty(fixed.window, name, { value: fixed.window[name], writable: false, configurable: false });
  }
  fixed.api.mocks.mockIPC(() => 'mocked');
  assert.equal(await fixed.api.app.getName(), 'mocked');
});
