// The file-system page API's encodings: raw-body writes with path and options in headers, the 8-byte
// count trailer of reads, the marker byte of line reads, file URLs and watch options.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './support/page.mjs';

function withCount(bytes, count) {
  const out = new Uint8Array(bytes.length + 8);
  out.set(bytes);
  new DataView(out.buffer).setBigUint64(bytes.length, BigInt(count), false);
  return out.buffer;
}

test('writeFile sends the bytes as the raw body, the path and options in headers', async () => {
  const { api, bridge } = loadPage();
  await api.fs.writeFile('/tmp/a b.txt', new Uint8Array([1, 2, 3]), { append: true });
  const call = bridge.last('plugin:fs|write_file');
  assert.deepEqual([...call.args], [1, 2, 3]);
  assert.deepEqual(call.options, { headers: { path: '%2Ftmp%2Fa%20b.txt', options: '{"append":true}' } });
});

test('writeTextFile sends the text as UTF-8 bytes', async () => {
  const { api, bridge } = loadPage();
  await api.fs.writeTextFile('/t', 'h\u00e9');
  const call = bridge.last('plugin:fs|write_text_file');
  assert.deepEqual([...call.args], [104, 0xc3, 0xa9]);
  assert.deepEqual(call.options, { headers: { path: '%2Ft', options: '{}' } });
});

test('read fills the buffer with the counted bytes; a count of 0 is the end of the file', async () => {
  const { api, bridge } = loadPage();
  bridge.answer('plugin:fs|open', 5);
  const answers = [withCount([7, 8, 9], 3), withCount([], 0)];
  bridge.answer('plugin:fs|read', () => answers.shift());
  const file = await api.fs.open('/f', { read: true });
  assert.equal(JSON.stringify(bridge.last('plugin:fs|open').args), '{"path":"/f","options":{"read":true}}');
  const buffer = new Uint8Array(4);
  assert.equal(await file.read(buffer), 3);
  assert.deepEqual([...buffer], [7, 8, 9, 0]);
  assert.deepEqual(bridge.last('plugin:fs|read').args, { rid: 5, len: 4 });
  assert.equal(await file.read(buffer), null);
});

test('a read of length 0 is not sent', async () => {
  const { api, bridge } = loadPage();
  bridge.answer('plugin:fs|open', 5);
  const file = await api.fs.open('/f');
  assert.equal(await file.read(new Uint8Array(0)), 0);
  assert.equal(bridge.last('plugin:fs|read'), undefined);
});

test('line reads end at the marker 1 and a later read starts again', async () => {
  const { api, bridge } = loadPage();
  let reader = 10;
  bridge.answer('plugin:fs|read_text_file_lines', () => reader++);
  const lines = [[...Buffer.from('one'), 0], [...Buffer.from('two'), 0], [0x7a, 1]];
  bridge.answer('plugin:fs|read_text_file_lines_next', () => Uint8Array.from(lines.shift() ?? [1]).buffer);
  const seen = [];
  for await (const line of await api.fs.readTextFileLines('/l')) seen.push(line);
  assert.deepEqual(seen, ['one', 'two']);
  assert.deepEqual(bridge.calls.filter((c) => c.cmd.endsWith('_next')).map((c) => c.args.rid), [10, 10, 10]);
  const again = await api.fs.readTextFileLines('/l');
  assert.equal(JSON.stringify(await again.next()), '{"done":true,"value":null}');
  assert.deepEqual(bridge.last('plugin:fs|read_text_file_lines').args, { path: '/l' });
  assert.equal(reader, 12);
});

test('a URL path is sent as its text and must be a file URL', async () => {
  const { api, bridge } = loadPage();
  await api.fs.exists(new URL('file:///home/a.txt'));
  assert.deepEqual(bridge.last('plugin:fs|exists').args, { path: 'file:///home/a.txt' });
  await assert.rejects(api.fs.exists(new URL('https://example.org/a')), { name: 'TypeError' });
  assert.equal(bridge.calls.length, 1);
});

test('file information turns its three times into dates and keeps null', async () => {
  const { api, bridge } = loadPage();
  bridge.answer('plugin:fs|stat', { isFile: true, size: 3, mtime: 1000, atime: null, birthtime: 2000 });
  const info = await api.fs.stat('/s');
  assert.equal(info.mtime.getTime(), 1000);
  assert.equal(info.atime, null);
  assert.equal(info.birthtime.getTime(), 2000);
  assert.equal(info.size, 3);
});

test('watch overlays {"delayMs": 2000}; watchImmediate drops "delayMs"; closing the watcher stops it', async () => {
  const { api, bridge } = loadPage();
  bridge.answer('plugin:fs|watch', 33);
  await api.fs.watch('/w', () => {}, { recursive: true });
  assert.equal(JSON.stringify(bridge.last('plugin:fs|watch').args), '{"paths":["/w"],"options":{"delayMs":2000,"recursive":true},"onEvent":"__CHANNEL__:1"}');
  await api.fs.watch(['/a', '/b'], () => {}, { delayMs: 10 });
  assert.deepEqual(bridge.last('plugin:fs|watch').args.options, { delayMs: 10 });
  const stop = await api.fs.watchImmediate('/w', () => {}, { delayMs: 10, recursive: false });
  assert.equal(JSON.stringify(bridge.last('plugin:fs|watch').args), '{"paths":["/w"],"options":{"recursive":false},"onEvent":"__CHANNEL__:3"}');
  stop();
  assert.deepEqual(bridge.last('plugin:resources|close').args, { rid: 33 });
});

test('watch events reach the callback through the channel', async () => {
  const { api, bridge } = loadPage();
  const events = [];
  await api.fs.watchImmediate('/w', (e) => events.push(e));
  bridge.runCallback(1, { index: 0, message: { type: 'any', paths: ['/w/x'] } });
  assert.deepEqual(JSON.parse(JSON.stringify(events)), [{ type: 'any', paths: ['/w/x'] }]);
});
