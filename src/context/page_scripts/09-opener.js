// The opener page API: window.__TRELLIS__.opener.
(function () {
  'use strict';
  const api = window.__TRELLIS__;
  if (!api) return;
  const { invoke } = api.core;

  Object.defineProperty(api, 'opener', {
    value: Object.freeze({
      openUrl: (url, openWith) => invoke('plugin:opener|open_url', { url: String(url), with: openWith }),
      openPath: (path, openWith) => invoke('plugin:opener|open_path', { path, with: openWith }),
      revealItemInDir: (path) =>
        invoke('plugin:opener|reveal_item_in_dir', { paths: Array.isArray(path) ? path : [path] }),
    }),
  });
})();
