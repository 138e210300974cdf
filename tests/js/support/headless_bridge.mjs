// The internal page bridge over `quiremark --headless`: invocations become JSON request lines on the
// child's input, replies settle them, and page-callback lines run the page's callbacks. Stands in for
// the webview of the window "main".
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const defaultExecutable = fileURLToPath(new URL('../../../build/quiremark', import.meta.url));

function isRawBody(args) {
  return Array.isArray(args) || ArrayBuffer.isView(args) || Object.prototype.toString.call(args) === '[object ArrayBuffer]';
}

function rawBytes(args) {
  if (Array.isArray(args)) return Buffer.from(args);
  if (ArrayBuffer.isView(args)) return Buffer.from(args.buffer, args.byteOffset, args.byteLength);
  return Buffer.from(args);
}

// The headless host takes invocation headers as one object of texts.
function headerObject(headers) {
  if (!headers) return undefined;
  return Array.isArray(headers) ? Object.fromEntries(headers) : { ...headers };
}

export class HeadlessBridge {
  // Starts the executable on a fresh, empty XDG folder.
  constructor({ executable = process.env.QM_EXECUTABLE || defaultExecutable, label = 'main' } = {}) {
    this.root = mkdtempSync(join(tmpdir(), 'qm-page-'));
    this.child = spawn(executable, ['--headless'], {
      env: {
        XDG_DATA_HOME: join(this.root, 'data'),
        XDG_STATE_HOME: join(this.root, 'state'),
        XDG_CACHE_HOME: join(this.root, 'cache'),
        XDG_CONFIG_HOME: join(this.root, 'config'),
        HOME: this.root,
      },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.stderr = '';
    this.child.stderr.on('data', (d) => (this.stderr += d));
    this.exited = new Promise((resolve) => this.child.on('exit', (code) => resolve(code)));
    this.pending = new Map();
    this.nextId = 1;
    this.callbacks = new Map();
    this.nextCallback = 1;
    this.listenerHandlers = new Map();
    this.events = [];
    this.unanswered = [];
    this.label = label;
    this.metadata = { currentWindow: { label }, currentWebview: { windowLabel: label, label } };
    this.plugins = { path: { sep: '/', delimiter: ':' } };
    createInterface({ input: this.child.stdout }).on('line', (line) => this.#receive(line));
  }

  #receive(line) {
    const message = JSON.parse(line);
    if ('callback' in message) {
      if (message.webview === this.label) this.runCallback(message.callback, message.argument);
      return;
    }
    if ('event' in message) {
      this.events.push(message);
      return;
    }
    const pending = this.pending.get(message.id);
    if (!pending) {
      this.unanswered.push(message);
      return;
    }
    this.pending.delete(message.id);
    if ('ok' in message) pending.resolve(message.ok);
    else if ('okBase64' in message) {
      const bytes = Buffer.from(message.okBase64, 'base64');
      pending.resolve(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength));
    } else pending.reject(message.error);
  }

  invoke(cmd, args = {}, options = {}) {
    const id = this.nextId++;
    const request = { id, cmd };
    if (isRawBody(args)) {
      request.headers = headerObject(options.headers) ?? {};
      request.bodyBase64 = rawBytes(args).toString('base64');
    } else {
      request.args = JSON.parse(JSON.stringify(args ?? {}));
      const headers = headerObject(options.headers);
      if (headers) request.headers = headers;
    }
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.child.stdin.write(JSON.stringify(request) + '\n');
    }).then((result) => {
      if (cmd === 'plugin:event|listen') this.listenerHandlers.set(result, request.args.handler);
      return result;
    });
  }

  transformCallback(callback, once = false) {
    const id = this.nextCallback++;
    this.callbacks.set(id, { callback, once });
    return id;
  }

  unregisterCallback(id) {
    this.callbacks.delete(id);
  }

  runCallback(id, argument) {
    const entry = this.callbacks.get(id);
    if (!entry) return;
    if (entry.once) this.callbacks.delete(id);
    entry.callback(argument);
  }

  convertFileSrc(filePath, protocol = 'asset') {
    return protocol + '://localhost/' + encodeURIComponent(filePath);
  }

  unregisterListener(event, eventId) {
    const handler = this.listenerHandlers.get(eventId);
    if (handler !== undefined) this.callbacks.delete(handler);
    this.listenerHandlers.delete(eventId);
  }

  // Ends the input (the page is gone); answers the exit code and removes the XDG folder.
  async close() {
    this.child.stdin.end();
    const code = await this.exited;
    rmSync(this.root, { recursive: true, force: true });
    return code;
  }
}
