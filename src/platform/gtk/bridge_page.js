// window.merivane: the native bridge of the application's own pages. Calls go
// to the relay in the bridge's script world as DOM events carrying JSON
// text; replies and events come back the same way.
(() => {
  'use strict';
  if (window.merivane) return;
  if (location.protocol !== 'merivane-app:' || location.host !== 'app') return;

  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;

  document.addEventListener('merivane:reply', (event) => {
    if (typeof event.detail !== 'string') return;
    let id;
    let reply;
    try {
      const message = JSON.parse(event.detail);
      id = message.id;
      reply = JSON.parse(message.reply);
    } catch (_) {
      return;
    }
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (reply && reply.ok === true) call.resolve(reply.value === undefined ? null : reply.value);
    else call.reject(reply && typeof reply.error === 'string' ? reply.error : 'the native side gave no answer');
  });

  document.addEventListener('merivane:event', (event) => {
    if (typeof event.detail !== 'string') return;
    let message;
    try {
      message = JSON.parse(event.detail);
    } catch (_) {
      return;
    }
    const handlers = listeners.get(message.event);
    if (!handlers) return;
    const payload = message.payload === undefined ? null : message.payload;
    for (const handler of [...handlers.values()]) {
      try {
        handler(payload);
      } catch (error) {
        console.error(error);
      }
    }
  });

  function invoke(command, args = {}) {
    return new Promise((resolve, reject) => {
      if (typeof command !== 'string' || command === '') {
        reject('invalid command name');
        return;
      }
      const id = nextCall++;
      let text;
      try {
        text = JSON.stringify({ id, name: command, args: args === undefined ? {} : args });
      } catch (error) {
        reject('invalid arguments for ' + command + ': ' + String(error && error.message));
        return;
      }
      pending.set(id, { resolve, reject });
      const event = new CustomEvent('merivane:call', { detail: text, cancelable: true });
      if (document.dispatchEvent(event)) {
        // Nobody took the call: there is no native bridge in this page.
        pending.delete(id);
        reject('the native bridge is not available in this page');
      }
    });
  }

  function listen(event, handler) {
    if (typeof event !== 'string' || typeof handler !== 'function')
      return Promise.reject('listen needs an event name and a function');
    const id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    const unlisten = () => {
      const handlers = listeners.get(event);
      if (handlers) handlers.delete(id);
    };
    return Promise.resolve(unlisten);
  }

  const api = Object.freeze({
    invoke,
    listen,
    openUrl: (url) => invoke('facility:open', { url }),
    chooseFolder: (options = {}) =>
      invoke('facility:choose_folder', { title: options && options.title }),
    // The page has registered its listeners: the native side sends the
    // events that waited for it, and later ones as they come.
    ready: () => invoke('facility:ready'),
  });
  Object.defineProperty(window, 'merivane', { value: api, enumerable: true });
})();
