// Defines __SHELL__, the page's only way to reach the shell. The shell
// injects this at document start in the top frame only and calls it with the
// window's token: a message without that token (a sub-frame posting to the
// handler directly) is treated by the shell like a call from a remote page.
(function (token) {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.tamber;
  if (!channel || Object.prototype.hasOwnProperty.call(window, '__SHELL__')) {
    return;
  }
  // Bound now, before any page script can replace what it relies on.
  const post = channel.postMessage.bind(channel);
  const toText = (error) =>
    error && typeof error.message === 'string' ? error.message : String(error);

  function encodeArgs(args) {
    const text = JSON.stringify(args === undefined ? {} : args);
    return text === undefined ? 'null' : text;
  }

  // Fulfils with null or rejects with the shell's text itself, not an Error.
  function invoke(cmd, args) {
    let encoded;
    try {
      encoded = encodeArgs(args);
    } catch (error) {
      return Promise.reject(toText(error));
    }
    return post({ token, cmd: String(cmd), args: encoded }).then(
      () => null,
      (error) => Promise.reject(toText(error)));
  }

  const shell = Object.freeze({ core: Object.freeze({ invoke }) });
  Object.defineProperty(window, '__SHELL__', {
    value: shell, writable: false, configurable: false, enumerable: false,
  });
})
