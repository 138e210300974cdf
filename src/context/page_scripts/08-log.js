// The logging page API: window.__TRELLIS__.log. Each record carries the calling page function's place
// from the call stack; the shell's records come back as the event "log://log".
(function () {
  'use strict';
  const api = window.__TRELLIS__;
  if (!api) return;
  const { invoke } = api.core;
  const { listen } = api.event;

  const LogLevel = Object.freeze({ Trace: 1, Debug: 2, Info: 3, Warn: 4, Error: 5 });

  // Terminal escape sequences (colours and the like) in the shell's messages.
  const ESCAPES = /[\u001b\u009b][[\]()#;?]*(?:(?:(?:[a-zA-Z\d]*(?:;[a-zA-Z\d]*)*)?\u0007)|(?:(?:\d{1,4}(?:;\d{0,4})*)?[\dA-PR-TZcf-ntqry=><~]))/g;

  // "name@file:line:column" of one stack frame, in the forms of both engine families.
  function framePlace(frame) {
    let m = /^at (?:async )?(?:(.*?) \()?(.+?):(\d+):(\d+)\)?$/.exec(frame);
    if (!m) m = /^(.*?)@(.+?):(\d+):(\d+)$/.exec(frame);
    if (!m) return undefined;
    const name = m[1] && m[1] !== 'global code' ? m[1] : '<anonymous>';
    return name + '@' + m[2] + ':' + m[3] + ':' + m[4];
  }

  // The frame of the page function that called a level function: frame 0 is `send`, 1 the level
  // function, 2 its caller.
  function callerLocation(stack) {
    if (!stack) return undefined;
    const frames = stack.split('\n').map((line) => line.trim()).filter((line) => line && !/^Error\b/.test(line));
    return frames[2] === undefined ? undefined : framePlace(frames[2]);
  }

  function send(level, message, options) {
    return invoke('plugin:log|log', {
      level,
      message,
      location: callerLocation(new Error().stack),
      file: options?.file,
      line: options?.line,
      keyValues: options?.keyValues,
    });
  }

  function attachLogger(fn) {
    return listen('log://log', (event) => {
      const { level, message } = event.payload;
      fn({ level, message: String(message).replace(ESCAPES, '') });
    });
  }

  function attachConsole() {
    return attachLogger(({ level, message }) => {
      const write = { 1: console.log, 2: console.debug, 3: console.info, 4: console.warn, 5: console.error }[level] || console.log;
      write(message);
    });
  }

  Object.defineProperty(api, 'log', {
    value: Object.freeze({
      LogLevel,
      trace(message, options) {
        return send(LogLevel.Trace, message, options);
      },
      debug(message, options) {
        return send(LogLevel.Debug, message, options);
      },
      info(message, options) {
        return send(LogLevel.Info, message, options);
      },
      warn(message, options) {
        return send(LogLevel.Warn, message, options);
      },
      error(message, options) {
        return send(LogLevel.Error, message, options);
      },
      attachLogger,
      attachConsole,
    }),
  });
})();
