// Runs in an application page whose window has no grant. Its calls must be
// refused; the result goes to the probe's server, not through the bridge.
(async () => {
  const r = { hasBridge: typeof window.merivane === 'object' };
  try {
    await window.merivane.invoke('probe_echo', { from: 'stranger' });
    r.call = 'resolved';
  } catch (e) {
    r.call = e;
  }
  await fetch('__ORIGIN__/report?from=stranger', { method: 'POST', mode: 'no-cors', body: JSON.stringify(r) });
})();
