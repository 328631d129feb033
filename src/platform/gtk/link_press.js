// What a link pointed at when a person pressed it, for the shell to compare
// with where the click then goes. It runs in a script world of its own:
// the page's scripts cannot see it, replace its functions or the DOM
// properties it reads, or post to its handler. Only presses the input
// devices made count (isTrusted); a page's synthetic events do not.
(() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.merivanePress;
  if (!handler) return;

  const linkAt = (event) => {
    for (const node of event.composedPath()) {
      if (!(node instanceof Element)) continue;
      const name = node.localName;
      if ((name === 'a' || name === 'area') && node.hasAttribute('href')) {
        return typeof node.href === 'string' ? node.href : '';
      }
    }
    return '';
  };
  const record = (event) => {
    if (!event.isTrusted) return;
    handler.postMessage(linkAt(event)).catch(() => {});
  };
  // Capture on the window, registered before any script of the page runs:
  // the first listener of all, before a page's pointerdown or mousedown
  // can change the link.
  window.addEventListener('pointerdown', record, true);
  window.addEventListener('keydown', (event) => {
    // A link is followed from the keyboard with Enter; any other key
    // forgets the last press.
    if (event.isTrusted) handler.postMessage(event.key === 'Enter' ? linkAt(event) : '').catch(() => {});
  }, true);
})();
