// End to end: the page scripts on a page whose bridge talks to `quiremark --headless`.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { loadPage } from './support/page.mjs';
import { HeadlessBridge } from './support/headless_bridge.mjs';

const executable = process.env.QM_EXECUTABLE || new URL('../../build/quiremark', import.meta.url).pathname;

test('the page scripts reach the headless shell through the bridge', { skip: !existsSync(executable) && `no executable at ${executable}` }, async () => {
  const bridge = new HeadlessBridge({ executable });
  try {
    const { api } = loadPage({ bridge });

    // A command of the program's own, with no arguments and with an argument object.
    const device = await api.core.invoke('local_device_get');
    assert.match(device.deviceId, /^[0-9a-f-]{36}$/);
    assert.deepEqual(await api.core.invoke('preferences_load_all'), []);

    // A raw body with headers in, raw bytes out.
    const stored = await api.core.invoke('put_blob', new Uint8Array([104, 105]), { headers: { 'x-blob-key': 'page:k1' } });
    assert.equal(stored.byteSize, 2);
    const bytes = await api.core.invoke('get_blob', { key: 'page:k1' });
    assert.deepEqual([...new Uint8Array(bytes)], [104, 105]);
    await assert.rejects(api.core.invoke('put_blob', [1]), { code: 'internal', message: 'put_blob: missing x-blob-key header' });

    // Commands of the page APIs that the main window's authority does not hold are refused unchanged.
    await assert.rejects(api.window.getCurrentWindow().setTitle('x'), (e) => e === 'Command plugin:window|set_title not allowed by ACL');
    await assert.rejects(api.process.exit(), (e) => e === 'Command plugin:process|exit not allowed by ACL');
    await assert.rejects(api.fs.exists('/tmp'), (e) => e === 'Command plugin:fs|exists not allowed by ACL');
    await assert.rejects(api.autostart.isEnabled(), (e) => e === 'Command plugin:autostart|is_enabled not allowed by ACL');
    await assert.rejects(api.core.invoke('no_such_command'), (e) => e === 'Command no_such_command not found');

    // The window commands reach the headless host's virtual window: maximised, it fills the work area.
    const win = api.window.getCurrentWindow();
    assert.equal(await win.isMaximized(), false);
    await win.toggleMaximize();
    assert.equal(await win.isMaximized(), true);
    const size = await win.innerSize();
    assert.equal(JSON.stringify([size.width, size.height]), '[1920,1040]');
    assert.equal(await api.path.appLocalDataDir(), await api.path.appDataDir());

    // An event emitted by the page comes back to its listener as a page-callback line.
    let deliver;
    const delivered = new Promise((resolve) => (deliver = resolve));
    const stop = await api.event.listen('page-test', (e) => deliver(e));
    assert.equal(bridge.listenerHandlers.size, 1);
    await api.event.emit('page-test', { n: 1 });
    const e = await delivered;
    assert.equal(JSON.stringify([e.event, e.payload]), '["page-test",{"n":1}]');
    await stop();
    assert.equal(bridge.callbacks.size, 0);
  } finally {
    const code = await bridge.close();
    assert.equal(code, 0, bridge.stderr);
    assert.deepEqual(bridge.unanswered, []);
  }
});
