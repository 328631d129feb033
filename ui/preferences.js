'use strict';

// The Preferences page. Each section registers how it shows what the native
// side holds for it (`section`); get_preferences answers with one object per
// section, and a section whose name is missing stays hidden.

(function () {
  var invoke = bridgeClient.invoke;
  var reasonText = bridgeClient.reasonText;

  function $(id) { return document.getElementById(id); }

  var shows = {};
  function section(name, show) { shows[name] = show; }

  function showAll(all) {
    Object.keys(shows).forEach(function (name) {
      var block = document.querySelector('[data-section="' + name + '"]');
      if (!block || !all || typeof all[name] !== 'object' || all[name] === null) return;
      shows[name](all[name]);
      block.hidden = false;
    });
  }

  // A switch that saves itself: a change calls `command` with the switch's
  // state under `arg`; the answer (the section's values) is shown again. A
  // refusal puts the switch back and says why in `note`. The switch stays
  // enabled meanwhile, so that it keeps the keyboard's focus; calls are
  // answered in order, so the last change is the one that stands.
  function saveOnChange(input, command, arg, note, show) {
    input.addEventListener('change', function () {
      var wanted = input.checked;
      var args = {};
      args[arg] = wanted;
      note.textContent = '';
      note.classList.remove('error');
      invoke(command, args).then(function (values) {
        show(values || {});
      }, function (reason) {
        input.checked = !wanted;
        note.classList.add('error');
        note.textContent = reasonText(reason);
        // Another change may have been on its way meanwhile: what is kept
        // is what the native side says, not the opposite of this one.
        invoke('get_preferences').then(showAll, function () {});
      });
    });
  }

  // ---- Updates ----------------------------------------------------------
  function showUpdates(v) {
    var fromSystem = v.fromSystem === true;
    $('updates-choices').hidden = fromSystem;
    $('updates-from-system').hidden = !fromSystem;
    $('check-updates').checked = v.checkAutomatically !== false;
    $('install-updates').checked = v.installAutomatically !== false;
  }
  section('updates', showUpdates);
  saveOnChange($('check-updates'), 'set_update_preferences', 'checkAutomatically', $('updates-note'), showUpdates);
  saveOnChange($('install-updates'), 'set_update_preferences', 'installAutomatically', $('updates-note'), showUpdates);

  // ---- Start-up ---------------------------------------------------------
  function showStartup(v) {
    $('start-at-login-field').hidden = v.startAtLogin === undefined;
    $('start-at-login').checked = v.startAtLogin === true;
    $('reopen-windows').checked = v.reopenWindows !== false;
  }
  section('startup', showStartup);
  saveOnChange($('start-at-login'), 'set_startup_preferences', 'startAtLogin', $('startup-note'), showStartup);
  saveOnChange($('reopen-windows'), 'set_startup_preferences', 'reopenWindows', $('startup-note'), showStartup);

  // Escape closes the window, as in the desktop's own preference windows.
  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape' && !e.defaultPrevented) invoke('close_preferences').catch(function () {});
  });

  window.preferencesPage = Object.freeze({ section: section, saveOnChange: saveOnChange });

  // Once every section's script has registered.
  document.addEventListener('DOMContentLoaded', function () {
    bridgeClient.call('ready').catch(function () { /* no bridge: nothing will arrive anyway */ });
    invoke('get_preferences').then(function (all) {
      showAll(all);
      $('prefs-title').focus();
    }, function (reason) {
      var error = $('prefs-error');
      error.textContent = 'Merivane could not read your preferences: ' + reasonText(reason);
      error.hidden = false;
    });
  });
})();
