// The deep-link page API: window.__TRELLIS__.deepLink. URLs opened while the application runs arrive
// as the event "deep-link://new-url".
(function () {
  'use strict';
  const api = window.__TRELLIS__;
  if (!api) return;
  const { invoke } = api.core;
  const { listen } = api.event;

  Object.defineProperty(api, 'deepLink', {
    value: Object.freeze({
      getCurrent: () => invoke('plugin:deep-link|get_current'),
      isRegistered: (protocol) => invoke('plugin:deep-link|is_registered', { protocol }),
      register: (protocol) => invoke('plugin:deep-link|register', { protocol }),
      unregister: (protocol) => invoke('plugin:deep-link|unregister', { protocol }),
      onOpenUrl: (handler) => listen('deep-link://new-url', (e) => handler(e.payload)),
    }),
  });
})();
