// Listening, emitting and the page-local events of page objects.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, settle } from './support/page.mjs';

test('listen sends the event, the target {"kind":"Any"} by default and the handler id', async () => {
  const { api, bridge } = loadPage();
  await api.event.listen('book-opened', () => {});
  const call = bridge.last('plugin:event|listen');
  assert.equal(JSON.stringify(call.args), '{"event":"book-opened","target":{"kind":"Any"},"handler":1}');
});

test('listen targets: a text is AnyLabel, an object is sent unchanged', async () => {
  const { api, bridge } = loadPage();
  await api.event.listen('e', () => {}, { target: 'reader' });
  assert.deepEqual(bridge.last('plugin:event|listen').args.target, { kind: 'AnyLabel', label: 'reader' });
  await api.event.listen('e', () => {}, { target: { kind: 'Webview', label: 'w' } });
  assert.deepEqual(bridge.last('plugin:event|listen').args.target, { kind: 'Webview', label: 'w' });
});

test('stopping a listener drops its page handler first, then sends unlisten', async () => {
  const { api, bridge } = loadPage();
  const stop = await api.event.listen('e', () => {});
  await stop();
  assert.deepEqual(bridge.log.slice(-2), [['unregisterListener', 'e', 100], ['invoke', 'plugin:event|unlisten']]);
  assert.equal(JSON.stringify(bridge.last('plugin:event|unlisten').args), '{"event":"e","eventId":100}');
  assert.equal(bridge.callbacks.size, 0);
});

test('a once-listener unlistens before its handler runs', async () => {
  const { api, bridge } = loadPage();
  const seenAtHandler = [];
  const payloads = [];
  await api.event.once('ready', (e) => {
    seenAtHandler.push(...bridge.log.map((l) => l.join(' ')));
    payloads.push(e.payload);
  });
  assert.ok(bridge.deliverEvent(100, 'ready', { n: 1 }));
  assert.deepEqual(seenAtHandler.slice(-2), ['unregisterListener ready 100', 'invoke plugin:event|unlisten']);
  assert.deepEqual(payloads, [{ n: 1 }]);
  assert.equal(bridge.deliverEvent(100, 'ready', { n: 2 }), false);
  assert.deepEqual(payloads, [{ n: 1 }]);
});

test('emit and emitTo', async () => {
  const { api, bridge } = loadPage();
  await api.event.emit('e', { a: 1 });
  await api.event.emitTo('main', 'e', 2);
  await api.event.emitTo({ kind: 'Window', label: 'x' }, 'e');
  assert.deepEqual(bridge.calls.map((c) => JSON.stringify(c.args)), [
    '{"event":"e","payload":{"a":1}}',
    '{"target":{"kind":"AnyLabel","label":"main"},"event":"e","payload":2}',
    '{"target":{"kind":"Window","label":"x"},"event":"e"}',
  ]);
});

test('page objects listen with their own target kind and label', async () => {
  const { api, bridge } = loadPage();
  await api.window.getCurrentWindow().listen('e', () => {});
  await api.webview.getCurrentWebview().listen('e', () => {});
  await api.webviewWindow.getCurrentWebviewWindow().listen('e', () => {});
  assert.deepEqual(bridge.calls.map((c) => c.args.target), [
    { kind: 'Window', label: 'main' },
    { kind: 'Webview', label: 'main' },
    { kind: 'WebviewWindow', label: 'main' },
  ]);
});

test('"created" and "error" of a page object reach only its own handlers, with id -1, and send nothing', async () => {
  const { api, bridge } = loadPage();
  const a = new api.window.Window('a', { skip: true });
  const b = new api.window.Window('b', { skip: true });
  const seen = [];
  await a.listen('trellis://created', (e) => seen.push(['a', e]));
  await b.listen('trellis://created', (e) => seen.push(['b', e]));
  await a.emit('trellis://created', 'p');
  await a.emitTo('b', 'trellis://error', 'x');
  assert.deepEqual(JSON.parse(JSON.stringify(seen)), [['a', { event: 'trellis://created', id: -1, payload: 'p' }]]);
  assert.deepEqual(bridge.calls, []);
});

test('a created window reports success to "created", a failed creation to "error"', async () => {
  const { api, bridge } = loadPage();
  const seen = [];
  const ok = new api.window.Window('ok', { title: 'T', parent: api.window.getCurrentWindow() });
  ok.listen('trellis://created', () => seen.push('created'));
  assert.equal(JSON.stringify(bridge.last('plugin:window|create').args), '{"options":{"title":"T","parent":"main","label":"ok"}}');
  bridge.answer('plugin:webview|create_webview_window', () => {
    throw { code: 'ui/x', message: 'no' };
  });
  const bad = new api.webviewWindow.WebviewWindow('bad', {});
  bad.listen('trellis://error', (e) => seen.push(e.payload));
  await settle();
  assert.deepEqual(seen, ['created', { code: 'ui/x', message: 'no' }]);
});

test('a close request destroys the window unless the handler prevents it', async () => {
  const { api, bridge } = loadPage();
  const w = api.window.getCurrentWindow();
  let prevent = true;
  await w.onCloseRequested((e) => {
    if (prevent) e.preventDefault();
  });
  bridge.deliverEvent(100, 'trellis://close-requested', null);
  await settle();
  assert.equal(bridge.last('plugin:window|destroy'), undefined);
  prevent = false;
  bridge.deliverEvent(100, 'trellis://close-requested', null);
  await settle();
  assert.deepEqual(bridge.last('plugin:window|destroy').args, { label: 'main' });
});

test('a failed register_listener is retried once as registerListener', async () => {
  const { api, bridge } = loadPage();
  bridge.answer('plugin:app|register_listener', () => {
    throw 'unknown command';
  });
  const listener = await api.app.onBackButtonPress(() => {});
  assert.deepEqual(bridge.commands(), ['plugin:app|register_listener', 'plugin:app|registerListener']);
  assert.deepEqual(bridge.calls[0].args, bridge.calls[1].args);
  assert.deepEqual(bridge.calls[1].args, { event: 'back-button', handler: '__CHANNEL__:1' });
  await listener.unregister();
  assert.equal(JSON.stringify(bridge.last('plugin:app|remove_listener').args), '{"event":"back-button","channelId":1}');
});

test('a failure of both register_listener forms reaches the page unchanged', async () => {
  const { api, bridge } = loadPage();
  bridge.answer('plugin:app|register_listener', () => {
    throw 'first';
  });
  bridge.answer('plugin:app|registerListener', () => {
    throw { code: 'x', message: 'second' };
  });
  await assert.rejects(api.core.addPluginListener('app', 'back-button', () => {}), { code: 'x', message: 'second' });
});

test('an error of a command rejects the page call unchanged', async () => {
  const { api, bridge } = loadPage();
  bridge.answer('plugin:window|set_title', () => {
    throw 'Command plugin:window|set_title not allowed by ACL';
  });
  await assert.rejects(api.window.getCurrentWindow().setTitle('x'), (e) => e === 'Command plugin:window|set_title not allowed by ACL');
});
