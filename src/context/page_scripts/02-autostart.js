// The start-at-login page API: window.__TRELLIS__.autostart.
(function () {
  'use strict';
  const api = window.__TRELLIS__;
  if (!api) return;
  const { invoke } = api.core;

  Object.defineProperty(api, 'autostart', {
    value: Object.freeze({
      enable: () => invoke('plugin:autostart|enable'),
      disable: () => invoke('plugin:autostart|disable'),
      isEnabled: () => invoke('plugin:autostart|is_enabled'),
    }),
  });
})();
