// The dialog page API: window.__TRELLIS__.dialog. Questions and confirmations are message dialogs that
// count as answered yes when the result equals the OK label.
(function () {
  'use strict';
  const api = window.__TRELLIS__;
  if (!api) return;
  const { invoke } = api.core;

  function messageOptions(options) {
    return typeof options === 'string' ? { title: options } : options || {};
  }

  function send(message, opts, buttons) {
    return invoke('plugin:dialog|message', {
      message: String(message),
      title: opts.title === undefined ? undefined : String(opts.title),
      kind: opts.kind,
      buttons,
    });
  }

  // A question or confirmation: the named button set, or custom labels when either label was given.
  async function twoWay(message, options, named, okDefault, cancelDefault) {
    const opts = messageOptions(options);
    const ok = opts.okLabel ?? okDefault;
    const custom = opts.okLabel !== undefined || opts.cancelLabel !== undefined;
    const buttons = custom ? { OkCancelCustom: [ok, opts.cancelLabel ?? cancelDefault] } : named;
    return (await send(message, opts, buttons)) === ok;
  }

  Object.defineProperty(api, 'dialog', {
    value: Object.freeze({
      open: (options = {}) => invoke('plugin:dialog|open', { options }),
      save: (options = {}) => invoke('plugin:dialog|save', { options }),
      message(message, options) {
        const opts = messageOptions(options);
        const buttons = opts.buttons ?? (opts.okLabel !== undefined ? { OkCustom: opts.okLabel } : undefined);
        return send(message, opts, buttons);
      },
      ask: (message, options) => twoWay(message, options, 'YesNo', 'Yes', 'No'),
      confirm: (message, options) => twoWay(message, options, 'OkCancel', 'Ok', 'Cancel'),
    }),
  });
})();
