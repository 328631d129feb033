// The setup page's way to the native side, shared by index.js and wizard.js.
// Every call goes through window.merivane and comes back as a promise, also
// when the bridge is missing or throws, so the pages handle failure in one
// place: the promise's rejection. Published as `bridgeClient`.
(function () {
  'use strict';

  // One of the bridge's own functions (invoke, listen, openUrl, chooseFolder,
  // ready), called with the bridge as `this`.
  function call(method) {
    var args = Array.prototype.slice.call(arguments, 1);
    try {
      var bridge = window.merivane;
      return Promise.resolve(bridge[method].apply(bridge, args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function invoke(command, args) {
    return call('invoke', command, args || {});
  }

  // A listener that cannot be registered must not stop the page: its event
  // simply never arrives.
  function listen(event, handler) {
    return call('listen', event, handler).catch(function () {});
  }

  // The text a page shows for a rejected call. The bridge rejects with text;
  // a script error in between arrives as an Error.
  function reasonText(reason) {
    if (typeof reason === 'string') return reason;
    if (reason && typeof reason.message === 'string') return reason.message;
    return String(reason);
  }

  window.bridgeClient = Object.freeze({
    call: call,
    invoke: invoke,
    listen: listen,
    reasonText: reasonText
  });
})();
