// Runs in the application's own page (evaluated by the probe program). The
// placeholder __ORIGIN__ is the probe's local HTTP server.
(async () => {
  const origin = '__ORIGIN__';
  const r = {};
  r.hasBridge = typeof window.merivane === 'object';
  r.handlerInPageWorld = !!(window.webkit && window.webkit.messageHandlers &&
                            window.webkit.messageHandlers.merivane);
  try {
    r.echo = await window.merivane.invoke('probe_echo', { text: 'ü \u2028 </script> "q" \\' });
  } catch (e) {
    r.echo = 'rejected: ' + e;
  }
  try {
    await window.merivane.invoke('probe_fail');
    r.failText = 'resolved';
  } catch (e) {
    r.failText = e;
  }
  r.setSizeOffered = 'setSize' in window.merivane;
  try {
    await window.merivane.invoke('facility:set_size', { width: 560, height: 640 });
    r.setSize = 'resolved';
  } catch (e) {
    r.setSize = e;
  }
  try {
    await window.merivane.openUrl('file:///etc/passwd');
    r.openFile = 'resolved';
  } catch (e) {
    r.openFile = e;
  }
  // A message the page script would never send reaches the relay directly:
  // the native side must answer it with a refusal, not leave it hanging.
  r.malformed = await new Promise((resolve) => {
    const onReply = (event) => {
      const message = JSON.parse(event.detail);
      if (message.id !== 424242) return;
      document.removeEventListener('merivane:reply', onReply);
      resolve(JSON.parse(message.reply));
    };
    document.addEventListener('merivane:reply', onReply);
    document.dispatchEvent(new CustomEvent('merivane:call', {
      detail: JSON.stringify({ id: 424242, name: 5 }), cancelable: true }));
  });
  try {
    const res = await fetch(origin + '/api/settings', {
      method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ probe: true }) });
    r.settingsPut = res.status;
  } catch (e) {
    r.settingsPut = 'failed: ' + e;
  }
  await window.merivane.listen('probe-event', (payload) => {
    window.merivane.invoke('probe_event_seen', { payload });
  });
  const unlisten = await window.merivane.listen('probe-unlistened', () => {
    window.merivane.invoke('probe_event_seen', { payload: 'should not arrive' });
  });
  unlisten();
  // Events wait in the shell until the page says it listens.
  await window.merivane.ready();
  const frame = document.createElement('iframe');
  frame.src = origin + '/frame.html';
  document.body.appendChild(frame);
  await window.merivane.invoke('probe_report', r);
})();
