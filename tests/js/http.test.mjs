// The page side of the shell's HTTP client: the request configuration, body chunks with their marker
// byte, statuses without a body, and cancellation.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, FakeBridge } from './support/page.mjs';

// A host with a resource table: requests and response bodies live until read to the end or cancelled.
function fakeHost({ status = 200, chunks = [[1]], bodyRid = true } = {}) {
  const bridge = new FakeBridge();
  const resources = new Map();
  let nextRid = 1;
  const take = (rid) => {
    if (!resources.has(rid)) throw 'resource not found';
    return resources.get(rid);
  };
  bridge
    .answer('plugin:http|fetch', (args) => {
      const rid = nextRid++;
      resources.set(rid, { kind: 'request', config: args.clientConfig });
      return rid;
    })
    .answer('plugin:http|fetch_send', ({ rid }) => {
      take(rid);
      resources.delete(rid);
      let body = null;
      if (bodyRid) {
        body = nextRid++;
        resources.set(body, { kind: 'body', chunks: chunks.map((c) => Uint8Array.from(c)) });
      }
      return { status, statusText: 'S', url: 'https://example.org/final', headers: [['content-type', 'text/plain']], rid: body };
    })
    .answer('plugin:http|fetch_read_body', ({ rid }) => {
      const body = take(rid);
      const chunk = body.chunks.shift();
      if (chunk[chunk.length - 1] === 1) resources.delete(rid);
      return chunk.buffer;
    })
    .answer('plugin:http|fetch_cancel_body', ({ rid }) => {
      take(rid);
      resources.delete(rid);
      return null;
    })
    .answer('plugin:http|fetch_cancel', ({ rid }) => {
      take(rid);
      resources.delete(rid);
      return null;
    });
  return { bridge, resources };
}

test('fetch sends the client configuration with a header list and the body as numbers', async () => {
  const { bridge } = fakeHost();
  const { api } = loadPage({ bridge });
  await api.http.fetch('https://example.org/a', {
    method: 'POST',
    headers: { 'X-One': '1' },
    body: 'hi',
    maxRedirections: 3,
    connectTimeout: 500,
  });
  const config = bridge.last('plugin:http|fetch').args.clientConfig;
  assert.deepEqual(Object.keys(config), ['method', 'url', 'headers', 'data', 'maxRedirections', 'connectTimeout']);
  assert.equal(config.method, 'POST');
  assert.equal(config.url, 'https://example.org/a');
  assert.deepEqual(config.headers.find(([n]) => n === 'x-one'), ['x-one', '1']);
  assert.deepEqual(config.data, [104, 105]);
  assert.deepEqual(bridge.last('plugin:http|fetch_send').args, { rid: 1 });
});

test('the caller\'s headers are sent as given, with the content type the body implies', async () => {
  const { bridge } = fakeHost();
  const { api } = loadPage({ bridge });
  await api.http.fetch('https://example.org/a', { method: 'POST', headers: [['User-Agent', 'qm'], ['Origin', 'o']], body: 'x' });
  assert.deepEqual(bridge.last('plugin:http|fetch').args.clientConfig.headers, [
    ['origin', 'o'], ['user-agent', 'qm'], ['content-type', 'text/plain;charset=UTF-8'],
  ]);
});

test('an empty request body is sent as null data', async () => {
  const { bridge } = fakeHost();
  const { api } = loadPage({ bridge });
  await api.http.fetch('https://example.org/');
  assert.equal(bridge.last('plugin:http|fetch').args.clientConfig.data, null);
});

test('a body chunk [65, 66, 0] delivers "AB" and the marker 1 ends the body', async () => {
  const { bridge, resources } = fakeHost({ chunks: [[65, 66, 0], [1]] });
  const { api } = loadPage({ bridge });
  const response = await api.http.fetch('https://example.org/');
  assert.equal(response.status, 200);
  assert.equal(response.url, 'https://example.org/final');
  assert.equal(response.headers.get('content-type'), 'text/plain');
  assert.equal(await response.text(), 'AB');
  assert.deepEqual(bridge.commands().filter((c) => c === 'plugin:http|fetch_read_body').length, 2);
  assert.equal(resources.size, 0);
});

test('the bytes before an end marker are not delivered', async () => {
  const { bridge } = fakeHost({ chunks: [[1, 2, 3, 0], [9, 9, 1]] });
  const { api } = loadPage({ bridge });
  const bytes = new Uint8Array(await (await api.http.fetch('https://example.org/')).arrayBuffer());
  assert.deepEqual([...bytes], [1, 2, 3]);
});

for (const status of [101, 103, 204, 205, 304]) {
  test(`a ${status} response is not read and leaves no resource behind on the host`, async () => {
    for (const bodyRid of [true, false]) {
      const { bridge, resources } = fakeHost({ status, bodyRid });
      const { api } = loadPage({ bridge });
      const response = await api.http.fetch('https://example.org/');
      assert.equal(response.status, status);
      assert.equal(response.body, null);
      await new Promise((r) => setImmediate(r));
      assert.equal(bridge.commands().includes('plugin:http|fetch_read_body'), false);
      assert.equal(resources.size, 0, `body resource given: ${bodyRid}`);
    }
  });
}

test('a failed body read errors the stream and releases the body', async () => {
  const { bridge, resources } = fakeHost({ chunks: [[65, 0]] });
  bridge.answer('plugin:http|fetch_read_body', () => {
    throw 'read failed';
  });
  const { api } = loadPage({ bridge });
  const response = await api.http.fetch('https://example.org/');
  await assert.rejects(response.text(), (e) => e === 'read failed');
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(bridge.last('plugin:http|fetch_cancel_body').args, { rid: 2 });
  assert.equal(resources.size, 0);
});

test('cancelling the body sends fetch_cancel_body', async () => {
  const { bridge, resources } = fakeHost({ chunks: [[65, 0], [1]] });
  const { api } = loadPage({ bridge });
  const response = await api.http.fetch('https://example.org/');
  await response.body.cancel();
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(bridge.last('plugin:http|fetch_cancel_body').args, { rid: 2 });
  assert.equal(resources.size, 0);
});

test('aborting before fetch_send answers sends fetch_cancel and reports "Request cancelled"', async () => {
  const { bridge, resources } = fakeHost();
  const controller = new AbortController();
  let release;
  const sendAnswered = new Promise((r) => (release = r));
  const original = bridge.answers.get('plugin:http|fetch_send');
  bridge.answer('plugin:http|fetch_send', async (args) => {
    await sendAnswered;
    if (!resources.has(args.rid)) throw 'request cancelled on the host';
    return original(args);
  });
  const { api } = loadPage({ bridge });
  const pending = api.http.fetch('https://example.org/', { signal: controller.signal });
  await new Promise((r) => setImmediate(r));
  controller.abort();
  release();
  await assert.rejects(pending, { message: 'Request cancelled' });
  assert.deepEqual(bridge.last('plugin:http|fetch_cancel').args, { rid: 1 });
  assert.equal(resources.size, 0);
});

test('an already aborted signal sends nothing', async () => {
  const { bridge } = fakeHost();
  const { api } = loadPage({ bridge });
  const controller = new AbortController();
  controller.abort();
  await assert.rejects(api.http.fetch('https://example.org/', { signal: controller.signal }), { message: 'Request cancelled' });
  assert.deepEqual(bridge.calls, []);
});

test('a refused fetch rejects unchanged', async () => {
  const { bridge } = fakeHost();
  bridge.answer('plugin:http|fetch', () => {
    throw 'url not allowed on the configured scope: ftp://x/';
  });
  const { api } = loadPage({ bridge });
  await assert.rejects(api.http.fetch('https://example.org/'), (e) => e === 'url not allowed on the configured scope: ftp://x/');
});
