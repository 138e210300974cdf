// The process page API: window.__TRELLIS__.process.
(function () {
  'use strict';
  const api = window.__TRELLIS__;
  if (!api) return;
  const { invoke } = api.core;

  Object.defineProperty(api, 'process', {
    value: Object.freeze({
      exit: (code = 0) => invoke('plugin:process|exit', { code }),
      relaunch: () => invoke('plugin:process|restart'),
    }),
  });
})();
