// Ordered channel delivery: messages reach the page in index order, and the callback is released after
// the end marker and every message before it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './support/page.mjs';

function channel() {
  const { api, bridge } = loadPage();
  const seen = [];
  const ch = new api.core.Channel((m) => seen.push(m));
  const send = (index, message) => assert.ok(bridge.runCallback(ch.id, { index, message }), 'callback is registered');
  const end = (index) => bridge.runCallback(ch.id, { index, end: true });
  return { ch, bridge, seen, send, end, registered: () => bridge.callbacks.has(ch.id) };
}

test('a channel is sent as "__CHANNEL__:" and its callback id', () => {
  const { ch } = channel();
  assert.equal(JSON.stringify({ onEvent: ch }), `{"onEvent":"__CHANNEL__:${ch.id}"}`);
});

test('invoke sends page objects in the form their serialisation key gives, at any depth', async () => {
  const { api, bridge, context } = loadPage();
  const key = api.core.SERIALIZE_TO_IPC_FN;
  assert.equal(key, '__TRELLIS_TO_IPC_KEY__');
  const vm = (await import('node:vm')).default;
  const args = vm.runInContext(`({ a: { [${JSON.stringify(key)}]() { return 'A'; } }, list: [new window.__TRELLIS__.core.Channel()], n: 1 })`, context);
  await api.core.invoke('cmd', args);
  assert.equal(JSON.stringify(bridge.last('cmd').args), '{"a":"A","list":["__CHANNEL__:1"],"n":1}');
  const raw = new Uint8Array([1, 2]);
  await api.core.invoke('raw', raw, { headers: { h: 'v' } });
  assert.deepEqual([...bridge.last('raw').args], [1, 2]);
  assert.deepEqual(bridge.last('raw').options, { headers: { h: 'v' } });
});

const cases = [
  { rule: 'in order', arrivals: [0, 1, 2, 'end3'], delivered: ['m0', 'm1', 'm2'] },
  { rule: '1 and 2 before 0 deliver 0, 1, 2 once 0 arrives', arrivals: [1, 2, 0, 'end3'], delivered: ['m0', 'm1', 'm2'] },
  { rule: 'an early end marker releases the callback after the last message', arrivals: ['end3', 1, 2, 0], delivered: ['m0', 'm1', 'm2'] },
  { rule: 'an end marker between messages waits for the missing ones', arrivals: [2, 'end3', 0, 1], delivered: ['m0', 'm1', 'm2'] },
  { rule: 'an end marker with the next index releases at once', arrivals: ['end0'], delivered: [] },
];

for (const c of cases) {
  test(`channel delivery: ${c.rule}`, () => {
    const { seen, send, end, registered } = channel();
    for (const a of c.arrivals) {
      assert.ok(registered(), `still registered before ${a}`);
      if (typeof a === 'number') send(a, 'm' + a);
      else end(Number(a.slice(3)));
    }
    assert.deepEqual(seen, c.delivered);
    assert.equal(registered(), false);
  });
}

test('messages held back are not delivered while one is missing, and the callback stays registered', () => {
  const { seen, send, end, registered } = channel();
  end(3);
  send(2, 'm2');
  send(1, 'm1');
  assert.deepEqual(seen, []);
  assert.ok(registered());
  send(0, 'm0');
  assert.deepEqual(seen, ['m0', 'm1', 'm2']);
  assert.equal(registered(), false);
});

test('the handler may be set after the channel is made', () => {
  const { ch, send } = channel();
  const late = [];
  ch.onmessage = (m) => late.push(m);
  send(0, { a: 1 });
  assert.deepEqual(late, [{ a: 1 }]);
});
