// A fake page for the page scripts: a window object in its own script context, with a fake internal
// bridge that records every invocation and answers from a table the test fills in.
import { readFileSync, readdirSync } from 'node:fs';
import vm from 'node:vm';

const scriptDir = new URL('../../../src/context/page_scripts/', import.meta.url);

// The scripts in the order the shell adds them.
export const scriptNames = readdirSync(scriptDir).filter((n) => n.endsWith('.js')).sort();
export const scriptTexts = scriptNames.map((n) => readFileSync(new URL(n, scriptDir), 'utf8'));

function isRawBody(args) {
  return ArrayBuffer.isView(args) || Object.prototype.toString.call(args) === '[object ArrayBuffer]';
}

// What crosses the bridge: argument objects as JSON (channels become their "__CHANNEL__:<id>" text,
// undefined members drop out), raw bodies as bytes.
function onTheWire(args) {
  if (isRawBody(args)) {
    return Uint8Array.from(ArrayBuffer.isView(args) ? new Uint8Array(args.buffer, args.byteOffset, args.byteLength) : new Uint8Array(args));
  }
  return args === undefined ? undefined : JSON.parse(JSON.stringify(args));
}

export class FakeBridge {
  constructor() {
    this.calls = [];
    this.log = []; // every bridge operation in order: invoke, unregisterCallback, unregisterListener
    this.answers = new Map();
    this.callbacks = new Map();
    this.listenerHandlers = new Map(); // eventId -> handler callback id
    this.nextCallback = 1;
    this.nextEventId = 100;
    this.metadata = {
      currentWindow: { label: 'main' },
      currentWebview: { windowLabel: 'main', label: 'main' },
    };
    this.plugins = { path: { sep: '/', delimiter: ':' } };
  }

  // `answer` is a value or a function (args, options, call) -> value; a function may throw to reject.
  answer(cmd, answer) {
    this.answers.set(cmd, answer);
    return this;
  }

  async invoke(cmd, args = {}, options = {}) {
    const call = { cmd, args: onTheWire(args), options: onTheWire(options) };
    this.calls.push(call);
    this.log.push(['invoke', cmd]);
    let result = null;
    if (this.answers.has(cmd)) {
      const a = this.answers.get(cmd);
      result = typeof a === 'function' ? await a(call.args, call.options, call) : a;
    } else if (cmd === 'plugin:event|listen') {
      result = this.nextEventId++;
    }
    if (cmd === 'plugin:event|listen') this.listenerHandlers.set(result, call.args.handler);
    return result;
  }

  transformCallback(callback, once = false) {
    const id = this.nextCallback++;
    this.callbacks.set(id, { callback, once });
    return id;
  }

  unregisterCallback(id) {
    this.log.push(['unregisterCallback', id]);
    this.callbacks.delete(id);
  }

  runCallback(id, argument) {
    const entry = this.callbacks.get(id);
    if (!entry) return false;
    if (entry.once) this.callbacks.delete(id);
    entry.callback(argument);
    return true;
  }

  convertFileSrc(filePath, protocol = 'asset') {
    return protocol + '://localhost/' + encodeURIComponent(filePath);
  }

  // The event plugin's bridge: drops the page-side handler of a listener.
  unregisterListener(event, eventId) {
    this.log.push(['unregisterListener', event, eventId]);
    const handler = this.listenerHandlers.get(eventId);
    if (handler !== undefined) this.callbacks.delete(handler);
  }

  // Delivers an event to a listener as the shell does: {event, id, payload} to its handler callback.
  deliverEvent(eventId, event, payload) {
    return this.runCallback(this.listenerHandlers.get(eventId), { event, id: eventId, payload });
  }

  commands() {
    return this.calls.map((c) => c.cmd);
  }

  last(cmd) {
    const found = this.calls.filter((c) => c.cmd === cmd);
    return found[found.length - 1];
  }
}

// A page with the scripts run in list order. `scripts` picks which (by index into the list); `bridge`
// may be any object of the bridge's shape, or null for a page without the bridge.
export function loadPage({ bridge = new FakeBridge(), scripts } = {}) {
  const sandbox = {
    console, URL, Headers, Request, Response, ReadableStream, TextEncoder, TextDecoder, AbortController,
    setTimeout, clearTimeout, queueMicrotask,
  };
  const context = vm.createContext(sandbox);
  vm.runInContext('var window = globalThis;', context);
  if (bridge) {
    sandbox.__TRELLIS_INTERNALS__ = bridge;
    sandbox.__TRELLIS_EVENT_PLUGIN_INTERNALS__ = { unregisterListener: (e, id) => bridge.unregisterListener(e, id) };
  }
  const picked = scripts ?? scriptTexts.map((_, i) => i);
  for (const i of picked) vm.runInContext(scriptTexts[i], context, { filename: scriptNames[i] });
  return { window: sandbox, api: sandbox.__TRELLIS__, bridge, context };
}

// Lets queued promise reactions run.
export function settle() {
  return new Promise((resolve) => setImmediate(resolve));
}
