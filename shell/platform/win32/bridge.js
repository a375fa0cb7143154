// Defines __SHELL__, the page's only way to reach the shell, over the web
// view's message channel. The shell adds this script to every top-level
// document before the page's own; it knows which window a message came from
// and the address of the document that sent it, so nothing here has to say.
(function () {
  'use strict';
  const channel = window.chrome && window.chrome.webview;
  if (!channel || Object.prototype.hasOwnProperty.call(window, '__SHELL__')) {
    return;
  }
  // Bound now, before any page script can replace what they rely on.
  const post = channel.postMessage.bind(channel);
  const listen = channel.addEventListener.bind(channel);
  const pending = new Map();
  let nextId = 1;

  // The shell answers each call once: {id, ok, error}.
  listen('message', (event) => {
    const reply = event.data;
    if (!reply || typeof reply !== 'object' || !pending.has(reply.id)) {
      return;
    }
    const call = pending.get(reply.id);
    pending.delete(reply.id);
    if (reply.ok === true) {
      call.resolve(null);
    } else {
      call.reject(typeof reply.error === 'string' ? reply.error : String(reply.error));
    }
  });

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
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      try {
        post({ id, cmd: String(cmd), args: encoded });
      } catch (error) {
        pending.delete(id);
        reject(toText(error));
      }
    });
  }

  const shell = Object.freeze({ core: Object.freeze({ invoke }) });
  Object.defineProperty(window, '__SHELL__', {
    value: shell, writable: false, configurable: false, enumerable: false,
  });
})();
