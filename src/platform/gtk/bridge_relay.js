// The relay between an application page and the native side. It runs in a
// script world of its own, the only place where the native message handler
// exists, and only in the top frame of pages the application serves itself.
// The page reaches it through DOM events that carry strings; frames and
// pages of other origins cannot dispatch events on this document.
(() => {
  'use strict';
  if (location.protocol !== 'merivane-app:' || location.host !== 'app') return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.merivane;
  if (!handler) return;

  const send = (type, text) => {
    document.dispatchEvent(new CustomEvent(type, { detail: text }));
  };
  const failure = (text) => JSON.stringify({ ok: false, error: text });

  document.addEventListener('merivane:call', (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    let id;
    try {
      id = JSON.parse(text).id;
    } catch (_) {
      return;
    }
    if (typeof id !== 'number') return;
    // Cancelling the event tells the page that a relay took the call, so a
    // page without a relay rejects at once instead of waiting forever.
    event.preventDefault();
    handler.postMessage(text).then(
      (reply) => send('merivane:reply', JSON.stringify({ id, reply: String(reply) })),
      (error) => send('merivane:reply', JSON.stringify({
        id, reply: failure(String((error && error.message) || error)),
      })),
    );
  });

  Object.defineProperty(window, '__merivaneRelay', {
    value: Object.freeze({
      deliver(text) {
        if (typeof text === 'string') send('merivane:event', text);
      },
    }),
  });
})();
