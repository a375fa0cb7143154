// Runs in every document of a view before any script the host adds, as the
// runtime's own `window.chrome.webview` is there before them. The broker
// fills in two names of its own for each browser: the binding that carries a
// posted value out, and the hidden entry through which the host's messages
// and the view's visibility come in.
(function (bindingName, entryName) {
  'use strict';
  const send = globalThis[bindingName];
  try {
    delete globalThis[bindingName];
  } catch (error) {
    // A binding that cannot be removed still carries only what it is given.
  }
  if (typeof send !== 'function') return;

  class WebView extends EventTarget {
    postMessage(value) {
      const json = JSON.stringify(value);
      // The runtime refuses what it cannot serialise, as structured clone would.
      if (json === undefined) throw new TypeError('postMessage: the value cannot be serialised');
      send(json);
    }
  }
  const webview = new WebView();
  const chrome = globalThis.chrome || {};
  Object.defineProperty(chrome, 'webview', { value: webview, enumerable: true });
  if (!globalThis.chrome) Object.defineProperty(globalThis, 'chrome', { value: chrome, writable: true });

  // The headless engine has no window to hide; a view the host hides is
  // shown to the page as a hidden document, with the event a browser fires.
  let hidden = false;
  const own = (name, get) => Object.defineProperty(Document.prototype, name, { get, configurable: true });
  own('hidden', () => hidden);
  own('visibilityState', () => (hidden ? 'hidden' : 'visible'));

  Object.defineProperty(globalThis, entryName, {
    enumerable: false,
    value: Object.freeze({
      deliver(text, asString) {
        const data = asString ? text : JSON.parse(text);
        webview.dispatchEvent(new MessageEvent('message', { data }));
      },
      setHidden(value) {
        if (hidden === value) return;
        hidden = value;
        document.dispatchEvent(new Event('visibilitychange'));
      },
    }),
  });
})(BINDING_NAME, ENTRY_NAME);
