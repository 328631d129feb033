// Injected into every dashboard page's top frame before the page's own
// scripts. The dashboard has its own click handler on the page body that sends
// blank-target web links to the system browser. Stopping those clicks here, in
// the capture phase on the window, means that handler never sees them; the
// link's default action still happens, so the web view raises its new-window
// request and the shell decides: another dashboard page opens as a tab,
// anything else goes to the default browser. Other targets and mail or
// telephone links are left alone.
(function () {
  'use strict';

  function linkAddress(link) {
    var raw = link.getAttribute('href');
    if (raw === null) raw = link.getAttribute('xlink:href');
    if (!raw) return '';
    try {
      return new URL(raw, document.baseURI).href;
    } catch (e) {
      return '';
    }
  }

  window.addEventListener('click', function (event) {
    var node = event.target;
    if (node && node.nodeType !== 1) node = node.parentElement;
    if (!node || typeof node.closest !== 'function') return;
    var link = node.closest('a, area');
    if (!link || link.getAttribute('target') !== '_blank') return;
    var address = linkAddress(link);
    if (address.indexOf('http:') === 0 || address.indexOf('https:') === 0) {
      event.stopImmediatePropagation();
    }
  }, true);
})();
