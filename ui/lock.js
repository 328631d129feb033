// The lock page: the passphrase, a countdown while tries must wait, and
// Quit when the passphrase cannot be checked at all.
(function () {
  'use strict';

  var WRONG = 'That passphrase is not right.';
  var MISSING = 'Merivane cannot find its passphrase, so it cannot be unlocked here. ' +
      'Quit Merivane and start it again.';

  var form = document.getElementById('unlock-form');
  var field = document.getElementById('passphrase');
  var button = document.getElementById('unlock-btn');
  var message = document.getElementById('lock-message');
  var wait = document.getElementById('lock-wait');
  var quit = document.getElementById('lock-quit');
  var timer = null;
  var checking = false;

  function secondsText(n) {
    return n === 1 ? '1 second' : n + ' seconds';
  }

  function setBusy(busy) {
    checking = busy;
    button.disabled = busy || timer !== null;
  }

  // Counts down to the moment a try is checked again; the button waits too.
  function countDown(ms) {
    if (timer !== null) clearInterval(timer);
    timer = null;
    var until = Date.now() + ms;
    function show() {
      var left = Math.ceil((until - Date.now()) / 1000);
      if (left <= 0) {
        clearInterval(timer);
        timer = null;
        wait.textContent = '';
        button.disabled = checking;
        return;
      }
      wait.textContent = 'You can try again in ' + secondsText(left) + '.';
    }
    if (ms > 0) {
      timer = setInterval(show, 250);
      button.disabled = true;
    }
    show();
  }

  function showMissing() {
    message.textContent = MISSING;
    form.hidden = true;
    quit.hidden = false;
    document.getElementById('lock-quit-btn').focus();
  }

  function apply(state) {
    if (!state || typeof state !== 'object') return;
    if (state.passphrase_missing) return showMissing();
    if (typeof state.wait_ms === 'number') countDown(state.wait_ms);
  }

  form.addEventListener('submit', function (event) {
    event.preventDefault();
    if (checking || timer !== null) return;
    var passphrase = field.value;
    setBusy(true);
    window.bridgeClient.invoke('unlock', { passphrase: passphrase }).then(function (result) {
      setBusy(false);
      if (result && result.unlocked) return;
      field.value = '';
      if (result && result.wrong) message.textContent = WRONG;
      apply(result);
      field.focus();
    }, function (reason) {
      setBusy(false);
      message.textContent = window.bridgeClient.reasonText(reason);
      field.focus();
    });
  });

  document.getElementById('lock-quit-btn').addEventListener('click', function () {
    window.bridgeClient.invoke('quit_app', {});
  });

  field.focus();
  window.bridgeClient.invoke('lock_state', {}).then(apply, function () {});
})();
