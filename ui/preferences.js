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

  // ---- Backups ----------------------------------------------------------
  // The recovery key is shown once, from the answer that made it, and is
  // gone from the page once the user says it is saved.
  var backupsPoll = null;
  function showBackups(v) {
    $('back-up-automatically').checked =
        v.enabled === true || typeof v.recoveryKey === 'string' || !$('recovery-key-block').hidden;
    $('backup-folder').textContent = v.folder ? v.folder : 'Not chosen yet';
    showKeep(v);
    $('backup-status').textContent = v.busy ? 'Backing up…' : (v.status || '');
    $('backups-check-result').textContent = v.checkResult || '';
    $('backups-drill').hidden = v.drillDue !== true;
    showRestoreChosen(v.restoreBackup);
    if (typeof v.recoveryKey === 'string') {
      $('recovery-key').textContent = v.recoveryKey;
      $('recovery-key-block').hidden = false;
      $('recovery-key').focus();
    }
    if (v.busy && !backupsPoll) {
      backupsPoll = setInterval(function () {
        invoke('get_preferences').then(function (all) {
          var b = (all && all.backups) || {};
          if (!b.busy) { clearInterval(backupsPoll); backupsPoll = null; }
          delete b.recoveryKey;
          showBackups(b);
        }, function () { clearInterval(backupsPoll); backupsPoll = null; });
      }, 1000);
    }
  }
  section('backups', showBackups);

  // The encrypted backup the menu chose, waiting for its key: named under
  // the field, which says so to a screen reader too.
  function showRestoreChosen(name) {
    var chosen = typeof name === 'string' && name !== '';
    $('restore-chosen-name').textContent = chosen ? name : '';
    $('restore-chosen').hidden = !chosen;
    $('check-recovery-key').setAttribute('aria-describedby', chosen ? 'restore-chosen' : 'check-backups-sub');
    return chosen;
  }
  function waitForRestoreKey() {
    $('backups-section').scrollIntoView({ block: 'start' });
    $('check-recovery-key').focus();
  }
  bridgeClient.listen('restore-backup-chosen', function (v) {
    if (!v) return;
    showBackups(v);
    $('backups-section').hidden = false;
    if (showRestoreChosen(v.restoreBackup)) waitForRestoreKey();
  });

  // "Keep": the choices as the native side lists them; the one stored is
  // selected, and a change is saved at once (a refusal selects the stored
  // one again and says why).
  function showKeep(v) {
    var select = $('backup-keep');
    if (Array.isArray(v.keepChoices) && v.keepChoices.length > 0) {
      var same = select.options.length === v.keepChoices.length &&
          v.keepChoices.every(function (c, i) { return select.options[i].value === c.id; });
      if (!same) {
        while (select.firstChild) select.removeChild(select.firstChild);
        v.keepChoices.forEach(function (c) {
          var option = document.createElement('option');
          option.value = String(c.id);
          option.textContent = String(c.words);
          select.appendChild(option);
        });
      }
    }
    if (typeof v.keep === 'string') select.value = v.keep;
    select.dataset.stored = select.value;
    showKeepWords();
  }
  // A closed list shows only as much of its choice as fits: the choice is
  // also written out in full below it.
  function showKeepWords() {
    var select = $('backup-keep');
    var chosen = select.options[select.selectedIndex];
    $('backup-keep-words').textContent = chosen ? chosen.textContent + '.' : '';
  }
  $('backup-keep').addEventListener('change', function () {
    var select = $('backup-keep');
    var wanted = select.value;
    showKeepWords();
    backupsCall('set_backup_keep', { keep: wanted }).then(function (v) {
      if (!v) {
        select.value = select.dataset.stored || 'standard';
        showKeepWords();
      }
    });
  });
  saveOnChange($('back-up-automatically'), 'set_backup_preferences', 'enabled', $('backups-note'), showBackups);

  function backupsCall(command, args) {
    var note = $('backups-note');
    note.textContent = '';
    note.classList.remove('error');
    return invoke(command, args || {}).then(function (v) {
      if (v) showBackups(v);
      return v;
    }, function (reason) {
      note.classList.add('error');
      note.textContent = reasonText(reason);
      return null;
    });
  }
  $('choose-backup-folder').addEventListener('click', function () { backupsCall('choose_backup_folder'); });
  $('back-up-now').addEventListener('click', function () { backupsCall('back_up_now'); });
  $('save-recovery-key').addEventListener('click', function () {
    var note = $('backups-note');
    invoke('save_recovery_key', { recoveryKey: $('recovery-key').textContent }).then(function (v) {
      note.classList.remove('error');
      note.textContent = v && v.saved ? 'Saved as ' + v.saved + '. Keep a copy away from this computer too.' : '';
    }, function (reason) {
      note.classList.add('error');
      note.textContent = reasonText(reason);
    });
  });
  $('print-recovery-key').addEventListener('click', function () { window.print(); });
  $('recovery-key-saved').addEventListener('click', function () {
    backupsCall('confirm_recovery_key_saved').then(function (v) {
      if (!v) return;
      $('recovery-key').textContent = '';
      $('recovery-key-block').hidden = true;
      $('back-up-automatically').focus();
    });
  });
  $('restore-with-key').addEventListener('click', function () {
    var field = $('check-recovery-key');
    backupsCall('restore_with_recovery_key', { recoveryKey: field.value }).then(function (v) {
      if (v) field.value = '';
    });
  });
  $('restore-with-key-file').addEventListener('click', function () {
    backupsCall('restore_with_key_file').then(function (v) {
      if (v && !v.restoreBackup) $('check-recovery-key').value = '';
    });
  });
  $('check-backups-now').addEventListener('click', function () {
    var field = $('check-recovery-key');
    backupsCall('check_backups_now', { recoveryKey: field.value }).then(function (v) {
      if (v) field.value = '';
    });
  });

  // ---- Lock --------------------------------------------------------------
  var lockNote = $('lock-note');
  function lockSays(text, isError) {
    lockNote.textContent = text;
    lockNote.classList.toggle('error', !!isError);
  }
  function showLock(v) {
    $('lock-enabled').checked = v.enabled === true;
    $('lock-at-start').checked = v.atStart === true;
    $('lock-minutes').value = String(typeof v.minutes === 'number' ? v.minutes : 10);
    $('lock-section').dataset.passphraseSet = v.passphraseSet === true ? 'yes' : 'no';
  }
  section('lock', showLock);
  // Switching the lock on asks for a passphrase first.
  $('lock-enabled').addEventListener('change', function (e) {
    if ($('lock-enabled').checked && $('lock-section').dataset.passphraseSet !== 'yes') {
      e.stopImmediatePropagation();
      $('lock-enabled').checked = false;
      lockSays('Set a passphrase first: type it twice, then choose Set passphrase.', true);
      $('lock-passphrase').focus();
    }
  });
  saveOnChange($('lock-enabled'), 'set_lock_preferences', 'enabled', lockNote, showLock);
  saveOnChange($('lock-at-start'), 'set_lock_preferences', 'atStart', lockNote, showLock);
  $('lock-minutes').addEventListener('change', function () {
    lockSays('', false);
    invoke('set_lock_minutes', { minutes: $('lock-minutes').value }).then(showLock, function (reason) {
      lockSays(reasonText(reason), true);
    });
  });
  function setPassphrase() {
    var first = $('lock-passphrase');
    var again = $('lock-repeat');
    lockSays('', false);
    invoke('set_lock_passphrase', { passphrase: first.value, repeated: again.value }).then(function (values) {
      first.value = '';
      again.value = '';
      showLock(values || {});
      lockSays('The passphrase is set.', false);
    }, function (reason) {
      lockSays(reasonText(reason), true);
      first.focus();
    });
  }
  $('lock-set-passphrase').addEventListener('click', setPassphrase);
  // Return in either field sets it, as a form would.
  ['lock-passphrase', 'lock-repeat'].forEach(function (id) {
    $(id).addEventListener('keydown', function (e) {
      if (e.key === 'Enter') { e.preventDefault(); setPassphrase(); }
    });
  });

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
      if (all && all.backups && typeof all.backups.restoreBackup === 'string' && !$('backups-section').hidden)
        waitForRestoreKey();
      else
        $('prefs-title').focus();
    }, function (reason) {
      var error = $('prefs-error');
      error.textContent = 'Merivane could not read your preferences: ' + reasonText(reason);
      error.hidden = false;
    });
  });
})();
