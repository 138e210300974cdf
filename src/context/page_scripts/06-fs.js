// The file-system page API: window.__TRELLIS__.fs. File contents are written as the raw invocation body
// with the path and options in headers; reads answer raw bytes with a trailer (8 bytes of count for file
// handles, one marker byte for line readers).
(function () {
  'use strict';
  const api = window.__TRELLIS__;
  if (!api) return;
  const { invoke, Channel, Resource } = api.core;

  const SeekMode = Object.freeze({ Start: 0, Current: 1, End: 2 });

  // A path text; a URL object is sent as its text and must be a file URL.
  function pathArg(path) {
    if (typeof URL !== 'undefined' && path instanceof URL) {
      if (path.protocol !== 'file:') throw new TypeError('Must be a file URL.');
      return path.toString();
    }
    if (path && typeof path === 'object' && typeof path.href === 'string' && typeof path.protocol === 'string') {
      if (path.protocol !== 'file:') throw new TypeError('Must be a file URL.');
      return path.href;
    }
    return path;
  }

  function toDate(value) {
    return value === null || value === undefined ? null : new Date(value);
  }

  function fileInfo(info) {
    return { ...info, mtime: toDate(info.mtime), atime: toDate(info.atime), birthtime: toDate(info.birthtime) };
  }

  function bytesOf(result) {
    if (typeof result === 'string') return new TextEncoder().encode(result);
    if (ArrayBuffer.isView(result)) return new Uint8Array(result.buffer, result.byteOffset, result.byteLength);
    return new Uint8Array(result);
  }

  class FileHandle extends Resource {
    // Fills `buffer` from the current position; the number of bytes read, or null at the end of the file.
    async read(buffer) {
      if (buffer.byteLength === 0) return 0;
      const answer = bytesOf(await invoke('plugin:fs|read', { rid: this.rid, len: buffer.byteLength }));
      const trailer = new DataView(answer.buffer, answer.byteOffset + answer.byteLength - 8, 8);
      const count = Number(trailer.getBigUint64(0, false));
      const target = ArrayBuffer.isView(buffer)
        ? new Uint8Array(buffer.buffer, buffer.byteOffset, buffer.byteLength)
        : new Uint8Array(buffer);
      target.set(answer.subarray(0, count));
      return count === 0 ? null : count;
    }
    async seek(offset, whence) {
      return invoke('plugin:fs|seek', { rid: this.rid, offset, whence });
    }
    async stat() {
      return fileInfo(await invoke('plugin:fs|fstat', { rid: this.rid }));
    }
    async truncate(len) {
      return invoke('plugin:fs|ftruncate', { rid: this.rid, len });
    }
    async write(data) {
      return invoke('plugin:fs|write', { rid: this.rid, data: Array.from(bytesOf(data)) });
    }
  }

  function withPath(command) {
    return async (path, options) => invoke('plugin:fs|' + command, { path: pathArg(path), options });
  }

  async function writeBytes(command, path, bytes, options) {
    await invoke('plugin:fs|' + command, bytes, {
      headers: { path: encodeURIComponent(pathArg(path)), options: JSON.stringify(options ?? {}) },
    });
  }

  async function watchWith(paths, callback, options) {
    const onEvent = new Channel(callback);
    const rid = await invoke('plugin:fs|watch', {
      paths: [paths].flat().map(pathArg),
      options,
      onEvent,
    });
    const watcher = new Resource(rid);
    return () => {
      watcher.close();
    };
  }

  Object.defineProperty(api, 'fs', {
    value: Object.freeze({
      BaseDirectory: api.path.BaseDirectory,
      SeekMode,
      FileHandle,
      async open(path, options) {
        return new FileHandle(await invoke('plugin:fs|open', { path: pathArg(path), options }));
      },
      async create(path, options) {
        return new FileHandle(await invoke('plugin:fs|create', { path: pathArg(path), options }));
      },
      copyFile: async (fromPath, toPath, options) =>
        invoke('plugin:fs|copy_file', { fromPath: pathArg(fromPath), toPath: pathArg(toPath), options }),
      mkdir: withPath('mkdir'),
      readDir: withPath('read_dir'),
      remove: withPath('remove'),
      exists: withPath('exists'),
      async readFile(path, options) {
        return bytesOf(await invoke('plugin:fs|read_file', { path: pathArg(path), options }));
      },
      async readTextFile(path, options) {
        const answer = await invoke('plugin:fs|read_text_file', { path: pathArg(path), options });
        return typeof answer === 'string' ? answer : new TextDecoder().decode(bytesOf(answer));
      },
      // An async iterable over the lines of a text file; each line is one read of the line reader.
      async readTextFileLines(path, options) {
        const target = pathArg(path);
        let rid = null;
        return {
          async next() {
            if (rid === null) rid = await invoke('plugin:fs|read_text_file_lines', { path: target, options });
            const answer = bytesOf(await invoke('plugin:fs|read_text_file_lines_next', { rid }));
            if (answer[answer.byteLength - 1] === 1) {
              rid = null;
              return { done: true, value: null };
            }
            return { done: false, value: new TextDecoder().decode(answer.subarray(0, answer.byteLength - 1)) };
          },
          [Symbol.asyncIterator]() {
            return this;
          },
        };
      },
      rename: async (oldPath, newPath, options) =>
        invoke('plugin:fs|rename', { oldPath: pathArg(oldPath), newPath: pathArg(newPath), options }),
      stat: async (path, options) => fileInfo(await invoke('plugin:fs|stat', { path: pathArg(path), options })),
      lstat: async (path, options) => fileInfo(await invoke('plugin:fs|lstat', { path: pathArg(path), options })),
      size: async (path) => invoke('plugin:fs|size', { path: pathArg(path) }),
      truncate: async (path, len, options) => invoke('plugin:fs|truncate', { path: pathArg(path), len, options }),
      startAccessingSecurityScopedResource: async (path) =>
        invoke('plugin:fs|start_accessing_security_scoped_resource', { path: pathArg(path) }),
      stopAccessingSecurityScopedResource: async (path) =>
        invoke('plugin:fs|stop_accessing_security_scoped_resource', { path: pathArg(path) }),
      writeFile: async (path, data, options) => writeBytes('write_file', path, bytesOf(data), options),
      writeTextFile: async (path, text, options) =>
        writeBytes('write_text_file', path, new TextEncoder().encode(text), options),
      // A debounced watch: events are gathered for "delayMs" (2000 unless given). Answers the stop function.
      watch: async (paths, callback, options = {}) => watchWith(paths, callback, { delayMs: 2000, ...options }),
      async watchImmediate(paths, callback, options = {}) {
        const { delayMs, ...immediate } = options;
        void delayMs;
        return watchWith(paths, callback, immediate);
      },
    }),
  });
})();
