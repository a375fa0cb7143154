// The part of the page bridge every platform shares, put into each
// platform's bridge.js by the build where that file says so. It runs inside
// the platform script's own function, so nothing here reaches the page's
// globals; the platform part brings the transport.

  const toText = (error) =>
    error && typeof error.message === 'string' ? error.message : String(error);

  function encodeArgs(args) {
    const text = JSON.stringify(args === undefined ? {} : args);
    return text === undefined ? 'null' : text;
  }

  // Defines __SHELL__ over `send(cmd, encodedArgs)`, which returns a promise
  // of the shell's answer. invoke() fulfils with null or rejects with the
  // shell's text itself, not an Error.
  function defineShell(send) {
    function invoke(cmd, args) {
      let encoded;
      try {
        encoded = encodeArgs(args);
      } catch (error) {
        return Promise.reject(toText(error));
      }
      try {
        return send(String(cmd), encoded).then(
          () => null,
          (error) => Promise.reject(toText(error)));
      } catch (error) {
        return Promise.reject(toText(error));
      }
    }

    const shell = Object.freeze({ core: Object.freeze({ invoke }) });
    Object.defineProperty(window, '__SHELL__', {
      value: shell, writable: false, configurable: false, enumerable: false,
    });
  }
