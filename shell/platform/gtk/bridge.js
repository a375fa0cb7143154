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

  // @bridge_core: shell/core/bridge_core.js goes here at build time (toText,
  // encodeArgs, defineShell).

  // The view's reply to the message is the shell's answer.
  defineShell((cmd, args) => post({ token, cmd, args }));
})
