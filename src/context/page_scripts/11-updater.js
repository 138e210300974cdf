// The updater page API: window.__TRELLIS__.updater. An update and its downloaded bytes are resources
// in the shell; only downloaded bytes are installed, and they are closed before the update itself.
(function () {
  'use strict';
  const api = window.__TRELLIS__;
  if (!api) return;
  const { invoke, Channel, Resource } = api.core;

  function headerList(headers) {
    if (Array.isArray(headers)) return headers;
    const out = [];
    new Headers(headers).forEach((value, name) => out.push([name, value]));
    return out;
  }

  function withHeaders(options) {
    const out = { ...(options || {}) };
    if (options && options.headers) out.headers = headerList(options.headers);
    return out;
  }

  class Update extends Resource {
    #downloadedBytes;

    constructor(metadata) {
      super(metadata.rid);
      this.available = true;
      this.currentVersion = metadata.currentVersion;
      this.version = metadata.version;
      this.date = metadata.date;
      this.body = metadata.body;
      this.rawJson = metadata.rawJson;
    }

    async download(onEvent, options) {
      const channel = new Channel(onEvent);
      const bytesRid = await invoke('plugin:updater|download', { onEvent: channel, rid: this.rid, ...withHeaders(options) });
      this.#downloadedBytes = new Resource(bytesRid);
    }

    async install() {
      if (!this.#downloadedBytes) throw new Error('the update must be downloaded before it is installed');
      await invoke('plugin:updater|install', { updateRid: this.rid, bytesRid: this.#downloadedBytes.rid });
      this.#downloadedBytes = undefined;
    }

    async downloadAndInstall(onEvent, options) {
      const channel = new Channel(onEvent);
      await invoke('plugin:updater|download_and_install', { onEvent: channel, rid: this.rid, ...withHeaders(options) });
    }

    async close() {
      await this.#downloadedBytes?.close();
      this.#downloadedBytes = undefined;
      await super.close();
    }
  }

  async function check(options) {
    const metadata = await invoke('plugin:updater|check', withHeaders(options));
    return metadata ? new Update(metadata) : null;
  }

  Object.defineProperty(api, 'updater', { value: Object.freeze({ Update, check }) });
})();
