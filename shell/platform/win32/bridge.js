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
  // Ids name this document's calls alone. The view posts an answer to
  // whatever document it shows when the answer comes, so after a reload a
  // late answer to the page before must match no call of this one: a counter
  // that starts afresh with every load would.
  const words = crypto.getRandomValues(new Uint32Array(4));
  const load = Array.prototype.map.call(words, (word) => word.toString(16).padStart(8, '0')).join('');
  let count = 0;

  // The shell answers each call once: {id, ok, error}, the id as it was sent.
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

  // @bridge_core: shell/core/bridge_core.js goes here at build time (toText,
  // encodeArgs, defineShell).

  defineShell((cmd, args) => {
    count += 1;
    const id = `${load}-${count}`;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      try {
        post({ id, cmd, args });
      } catch (error) {
        pending.delete(id);
        reject(error);
      }
    });
  });
})();
