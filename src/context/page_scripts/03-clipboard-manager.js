// The clipboard page API: window.__TRELLIS__.clipboardManager.
(function () {
  'use strict';
  const api = window.__TRELLIS__;
  if (!api) return;
  const { invoke } = api.core;
  const { Image, transformImage } = api.image;

  Object.defineProperty(api, 'clipboardManager', {
    value: Object.freeze({
      writeText: (text, opts) => invoke('plugin:clipboard-manager|write_text', { label: opts?.label, text }),
      readText: () => invoke('plugin:clipboard-manager|read_text'),
      writeHtml: (html, altText) => invoke('plugin:clipboard-manager|write_html', { html, altText }),
      writeImage: (image) => invoke('plugin:clipboard-manager|write_image', { image: transformImage(image) }),
      async readImage() {
        return new Image(await invoke('plugin:clipboard-manager|read_image'));
      },
      clear: () => invoke('plugin:clipboard-manager|clear'),
    }),
  });
})();
