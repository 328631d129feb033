'use strict';

// Page-wide values. The wizard script reads the three paths by name.
var __aiConfigured = false;
var _pendingSaveArgs = null;
var __DATA_DIR__;
var __RESOURCES_DIR__;
var __PYTHON_PATH__;
// False while first-run setup has not been saved: the wizard then leads
// back to the practice form instead of to the dashboards.
var __SETUP_COMPLETE__;

var RETRY_HINT = 'If this keeps happening, choose Quit in the Merivane menu of this window, wait ten seconds, and open Merivane again.';
var SIGNUP_URL = '';  // this build's sign-up page (signup_address), or none
var SETTINGS_URL = 'http://127.0.0.1:9222/api/settings';
var SAVE_NOTE_DEFAULT = 'You can change any of these in Settings later.';
var SAVE_NOTE_MISSING = 'Please fill in your name, practice name, and email.';
var SAVE_NOTE_EMAIL = 'Please check the practice email: it needs a name, an @ and the rest of the address after it.';
var BYO_CLOSED = 'Prefer to use your own Anthropic key? ▾';
var BYO_OPEN = 'Prefer to use your own Anthropic key? ▴';

function $(id) { return document.getElementById(id); }
var progressScreen = $('progress-screen');
var configScreen = $('config-screen');
var nokeyScreen = $('nokey-screen');
var serverErrorScreen = $('server-error-screen');
var apikeyScreen = $('apikey-screen');
var wizardScreen = $('wizard');

// ---- Bridge -------------------------------------------------------------

// bridge_client.js, loaded before this script.
var invoke = bridgeClient.invoke;
var listen = bridgeClient.listen;
var reasonText = bridgeClient.reasonText;

// ---- Screens ------------------------------------------------------------
// A screen counts as hidden only when its own inline display is "none".
// Every change of screen starts a new epoch; delayed steps of an earlier
// change check it, so a late timer never brings back a screen that a newer
// event has replaced.

var SCREENS = [progressScreen, configScreen, nokeyScreen, serverErrorScreen, apikeyScreen, wizardScreen];

// The window is titled for what it shows: a title naming Merivane first is
// the window's, any other leaves the window its own ("Merivane — Setup").
function screenTitle(screen) {
  if (screen === apikeyScreen) return 'Merivane \u2014 Access Code';
  if (screen === wizardScreen) return 'Merivane \u2014 Claude Code';
  return 'Setting up Merivane';
}
// These fade in when they get class "visible" and out when they lose it.
var FADING_SCREENS = [configScreen, nokeyScreen, apikeyScreen];

var epoch = 0;
// The window went from the screen (closed, or hidden as the dashboards
// opened) since the screen on show came up.
var screenLeftBehind = false;
document.addEventListener('visibilitychange', function () {
  if (document.visibilityState === 'hidden') screenLeftBehind = true;
});
function later(ms, fn) {
  var mine = epoch;
  setTimeout(function () { if (mine === epoch) fn(); }, ms);
}
function afterTwoFrames(fn) {
  var mine = epoch;
  requestAnimationFrame(function () {
    requestAnimationFrame(function () { if (mine === epoch) fn(); });
  });
}
function isHidden(el) { return el.style.display === 'none'; }
function isOnShow(el) { return el.style.display === 'block'; }
function hide(el) { el.style.display = 'none'; }
function show(el) { el.style.display = 'block'; }
function showIf(el, flag) { el.style.display = flag ? 'block' : 'none'; }

// Changes the screen on show to `target`. The other screens start fading out
// at once; `options.wait` ms later (at once without it) they are hidden and
// the target is displayed. A target that fades in gets class "visible" two
// frames after it is displayed, so its transition starts from the hidden
// state, and `options.then` runs with it; for any other target it runs at
// once.
function swapTo(target, options) {
  var o = options || {};
  epoch += 1;
  SCREENS.forEach(function (screen) {
    if (screen !== target) screen.classList.remove('visible');
  });
  if (o.wait) later(o.wait, arrive);
  else arrive();

  function arrive() {
    SCREENS.forEach(function (screen) {
      if (screen !== target) hide(screen);
    });
    // The progress screen fades out by its own opacity; it may come back.
    target.style.opacity = '';
    target.style.pointerEvents = '';
    show(target);
    screenLeftBehind = false;
    document.title = screenTitle(target);
    focusHeading(target);
    var then = o.then || function () {};
    if (FADING_SCREENS.indexOf(target) < 0) {
      then();
      return;
    }
    afterTwoFrames(function () {
      target.classList.add('visible');
      then();
    });
  }
}

// The new screen's heading takes the focus, so that a screen reader reads
// where the user now is and the focus never stays on a control that has
// just disappeared. A screen whose main control is more useful focuses that
// afterwards (in `then`).
function focusHeading(screen) {
  var heading = screen.querySelector('.wizard-step.is-active h2, h1, h2');
  if (heading) heading.focus({ preventScroll: true });
}

// ---- Plain sentences for failures -------------------------------------------

// The plain sentence shown above a failure's own text: what went wrong in
// words a therapist can act on. The own text stays after it, unchanged, for
// whoever helps. `task`: 'save' (the practice form), 'token' (an access
// code), or 'claude' (the Claude Code wizard). Texts that already read
// plainly get no sentence ('').
function failureLead(text, task) {
  var t = text == null ? '' : String(text);
  if (/^Could not read config\.yaml: /.test(t)) {
    return 'Merivane could not read its settings file, so nothing was saved. ' +
      'Quit Merivane and open it again; if this keeps happening, reinstall Merivane.';
  }
  if (/^Could not write (config\.yaml|\.env): /.test(t)) {
    return 'Merivane could not save your settings on this computer. ' +
      'Check that the disk is not full, then try again.';
  }
  if (/^(Access token (cannot be empty|must be a single line)|The application is still starting)$/.test(t)) return '';
  if (t === 'no home dir') {
    return 'Merivane could not find your home folder, where Claude Code keeps its settings, so nothing was changed.';
  }
  if (/^merge failed: /.test(t)) {
    return 'Claude Code\'s settings file (.claude.json in your home folder) could not be read as it stands, ' +
      'so Merivane left it unchanged. Whoever looks after your computer can fix it with the details below.';
  }
  if (/^read failed: /.test(t)) {
    return 'Merivane could not read Claude Code\'s settings file (.claude.json in your home folder), so it left it unchanged.';
  }
  if (/^write failed: /.test(t)) {
    return 'Merivane could not save Claude Code\'s settings file. Check that the disk is not full, then try again.';
  }
  if (/^skills source missing: /.test(t)) {
    return 'The clinical skills that come with Merivane are missing from this copy. Reinstalling Merivane fixes this.';
  }
  if (/^spawn failed: /.test(t)) return 'Claude Code could not be started on this computer.';
  if (/^timed out after /.test(t)) return 'Claude Code did not answer in time. Try again in a moment.';
  if (/ failed \(exit (Some\(-?\d+\)|None)\)/.test(t)) return 'A program Merivane runs for this stopped with an error.';
  if (task === 'save') return 'Your details were not saved.';
  if (task === 'token') return 'Your access code was not saved.';
  if (task === 'claude') return 'This step did not finish.';
  return 'Something went wrong.';
}

// ---- Setup progress -----------------------------------------------------

var setupFinished = false;   // "setup-progress" reached 100
var updating = false;        // the progress is a finished install's package update
var setupFailed = false;     // "setup-error" arrived
var tokenFormWanted = false; // an access-code request waits for the form

function onSetupProgress(payload) {
  var p = payload && typeof payload === 'object' ? payload : {};
  var percent = Number(p.percent);
  if (!isFinite(percent)) percent = 0;
  if (p.updating === true && !updating) showUpdating();
  $('status').textContent = p.step == null ? '' : String(p.step);
  setBar(percent);
  if (percent >= 100 && !setupFinished) {
    setupFinished = true;
    later(600, revealFormAfterSetup);
  }
}

function setBar(percent) {
  var value = Math.round(Math.max(0, Math.min(100, percent)));
  $('bar').style.width = Math.max(0, Math.min(100, percent)) + '%';
  $('bar-track').setAttribute('aria-valuenow', String(value));
}

// A finished install renewing its packages is no first setup: the screen
// says so, and its failure is the update's.
function showUpdating() {
  updating = true;
  $('progress-title').textContent = 'Updating the practice software';
  $('progress-note').textContent = 'Merivane opens as soon as this is done. Your records are not touched.';
}

function failedStatus() {
  return updating ? 'The update did not finish.' : 'Setup failed.';
}

function revealFormAfterSetup() {
  // Another screen (the wizard, a server error) may have taken over.
  if (isHidden(progressScreen)) return;
  progressScreen.style.opacity = '0';
  progressScreen.style.pointerEvents = 'none';
  swapTo(configScreen, {
    wait: 300,
    then: function () {
      if (tokenFormWanted) {
        tokenFormWanted = false;
        refreshTranscriptionState();
        revealStep();
        return;
      }
      $('name').focus();
      refreshAiState();
      refreshTranscriptionState();
    }
  });
}

// The plain sentence shown above a setup failure's own text: what most
// likely went wrong and what to do, for a reader who is not technical.
function setupFailureLead(text) {
  var t = text == null ? '' : String(text);
  if (/^Failed to run uv\b/.test(t)) {
    return 'A part of Merivane that installs its software is missing or could not start. ' +
      'Reinstalling Merivane usually fixes this.';
  }
  if (/^uv (python|pip) install .* after 3 attempts\./.test(t)) {
    return 'Merivane could not download what it needs. Check the internet connection, then choose Try again.';
  }
  if (/^uv venv /.test(t)) {
    return 'Merivane could not prepare a place for its software on this computer. ' +
      'Check that the disk is not full, then choose Try again.';
  }
  if (/^(DB init failed|Failed to run first_run_setup\.py)/.test(t)) {
    return 'Merivane could not set up the database for your practice. ' +
      'Check that the disk is not full, then choose Try again.';
  }
  return 'Merivane could not finish setting up. Choose Try again; if it keeps happening, ' +
    'the details below say what went wrong.';
}

// The step that failed, in words, from the failure's own text ('' when the
// text names no step).
function failedStepWords(text) {
  var t = text == null ? '' : String(text);
  if (/^Failed to run uv\b/.test(t)) return 'starting the part of Merivane that installs its software';
  if (/^uv python install\b/.test(t)) return 'downloading Python, which Merivane\u2019s practice software runs on';
  if (/^uv venv\b/.test(t)) return 'preparing a folder for Merivane\u2019s practice software';
  if (/^uv pip install\b/.test(t)) return 'installing Merivane\u2019s practice software';
  if (/^(DB init failed|Failed to run first_run_setup\.py)/.test(t)) return 'setting up the database for your practice';
  return '';
}

// What a failure hides and Try again shows again: the bar and its note
// would speak of progress that has stopped.
function showProgressParts(shown) {
  var parts = [$('bar-track'), $('progress-note')];
  for (var i = 0; i < parts.length; i++) (shown ? show : hide)(parts[i]);
}

function showSetupFailure(lead, step, text) {
  $('status').textContent = failedStatus();
  showProgressParts(false);
  $('error-lead').textContent = lead;
  show($('error-lead'));
  $('error-step').textContent = step ? 'The step that did not finish: ' + step + '.' : '';
  (step ? show : hide)($('error-step'));
  // The failure's own text, for the log and for support: kept as it is,
  // folded away under Details, selectable for copying.
  $('error').textContent = text;
  $('error-details').open = false;
  show($('error-details'));
  show($('setup-failed-actions'));
  $('setup-retry-btn').disabled = false;
}

function onSetupError(payload) {
  setupFailed = true;
  tokenFormWanted = false;
  var text = payload == null ? '' : String(payload);
  var lead = setupFailureLead(text);
  if (updating && lead === setupFailureLead('')) {
    lead = 'Merivane could not finish updating its software. Choose Try again; if it keeps happening, ' +
      'the details below say what went wrong.';
  }
  showSetupFailure(lead, failedStepWords(text), text);
  // The way on is Try again; the alert has already been read out.
  if (!isHidden(progressScreen)) $('setup-retry-btn').focus({ preventScroll: true });
}

// "Try again": the native side runs the failed work again and reports it
// as before, from its first progress point.
function retrySetup() {
  var lead = $('error-lead').textContent;
  var error = $('error').textContent;
  setupFailed = false;
  $('setup-retry-btn').disabled = true;
  hide($('error-lead'));
  hide($('error-step'));
  hide($('error-details'));
  hide($('setup-failed-actions'));
  showProgressParts(true);
  // The button just pressed is gone; the focus goes to what the screen now shows.
  $('progress-title').focus({ preventScroll: true });
  $('status').textContent = 'Starting…';
  setBar(0);
  invoke('retry_setup').catch(function () {
    // Nothing was started: the failure and its remedies are on show again.
    setupFailed = true;
    showSetupFailure(lead, failedStepWords(error), error);
    $('setup-retry-btn').focus({ preventScroll: true });
  });
}

function quitApp() {
  invoke('quit_app').catch(function () { /* Quit in the Merivane menu remains */ });
}

// ---- Server error -------------------------------------------------------

var SERVER_ERROR_LEAD = 'Setup is already complete and your records are untouched \u2014 the dashboard didn\u2019t open ' +
  'this time. A retry usually clears it; this can happen when a previous copy of Merivane hadn\u2019t finished closing.';
var PORT_TAKEN_LEAD = 'Setup is already complete and your records are untouched \u2014 the dashboard didn\u2019t open ' +
  'because another program is using its place on this computer.';

function onServerError(payload) {
  var text = payload == null ? '' : String(payload);
  // What a support person needs (a process number) comes after "Details:".
  var at = text.indexOf('\nDetails: ');
  var more = at < 0 ? '' : text.slice(at + '\nDetails: '.length);
  if (at >= 0) text = text.slice(0, at);
  swapTo(serverErrorScreen, { then: function () { $('retry-btn').focus({ preventScroll: true }); } });
  $('server-error-lead').textContent = /^Another (program|user\u2019s program|user's program)\b/.test(text)
    ? PORT_TAKEN_LEAD : SERVER_ERROR_LEAD;
  $('server-error-detail').textContent = text;
  $('server-error-more').textContent = more;
  $('server-error-details').open = false;
  (more ? show : hide)($('server-error-details'));
  $('retry-note').textContent = RETRY_HINT;
  var btn = $('retry-btn');
  btn.disabled = false;
  btn.textContent = 'Try again';
}

function retryServer() {
  var btn = $('retry-btn');
  btn.disabled = true;
  btn.textContent = 'Starting…';
  $('retry-note').textContent = 'This can take up to a minute. This window closes on its own once Merivane is open.';
  invoke('retry_server_launch').catch(function () {
    btn.disabled = false;
    btn.textContent = 'Try again';
    $('retry-note').textContent = RETRY_HINT;
  });
}

// ---- AI and transcription state -----------------------------------------

function refreshAiState() {
  return invoke('ai_already_configured').then(
    function (result) { return result === true; },
    function () { return false; }
  ).then(function (configured) {
    __aiConfigured = configured;
    showIf($('ai-ready'), configured);
    showIf($('ai-need-token'), !configured);
    showIf($('token-field'), !configured);
    if ($('api-key').value.trim() !== '') revealTokenField();
  });
}

function refreshTranscriptionState() {
  return invoke('transcription_available').then(function (result) {
    var offer = !!result && result.supported === true && result.ready === false;
    showIf($('transcription-field'), offer);
  }, function () { /* the choice stays as it is: hidden unless offered */ });
}

function revealTokenField() {
  $('byo-guide').classList.add('open');
  $('byo-toggle').textContent = BYO_OPEN;
  $('byo-toggle').setAttribute('aria-expanded', 'true');
  show($('token-field'));
}

// The access-code request's own step: the field on show and ready to type in.
function revealStep() {
  return refreshAiState().then(function () {
    revealTokenField();
    $('api-key').focus();
  });
}

// ---- Toggles --------------------------------------------------------------

function toggleByoKey() {
  var open = $('byo-guide').classList.toggle('open');
  showIf($('token-field'), open);
  $('byo-toggle').textContent = open ? BYO_OPEN : BYO_CLOSED;
  $('byo-toggle').setAttribute('aria-expanded', String(open));
  if (open) $('api-key').focus();
}

function toggleAiGuide() {
  var open = $('ai-guide').classList.toggle('open');
  var btn = $('ai-guide-toggle');
  btn.textContent = open ? 'Where do I get the code? ▴' : 'Where do I get the code? ▾';
  btn.setAttribute('aria-expanded', String(open));
}

function toggleMore(id, button) {
  var open = $(id).classList.toggle('open');
  button.textContent = open ? 'Less ▴' : 'More ▾';
  button.setAttribute('aria-expanded', String(open));
}

function openExternal(event) {
  if (event) event.preventDefault();
  if (!SIGNUP_URL) return;
  invoke('open_url', { url: SIGNUP_URL }).catch(function () {
    window.alert('Open this URL in your browser:\n' + SIGNUP_URL);
  });
}

// ---- Saving the practice form ---------------------------------------------

// `lead`: the plain sentence above an error's own text (none otherwise).
function setSaveNote(text, isError, lead) {
  var note = $('save-note');
  $('save-lead').textContent = lead || '';
  note.textContent = text;
  note.classList.toggle('error', !!isError);
}

// The shape of an address mail can reach: something, an @, and a domain
// with a dot in it. The mail server decides the rest.
function emailLooksRight(text) {
  return /^[^\s@]+@[^\s@.]+(\.[^\s@.]+)+$/.test(text);
}

// The fields a save was refused for are marked for every reader, and the
// first of them comes into view with the focus: the note under the button
// may be all that is on screen.
function markInvalid(ids) {
  ['name', 'business', 'email'].forEach(function (id) {
    if (ids.indexOf(id) >= 0) {
      $(id).setAttribute('aria-invalid', 'true');
      $(id).setAttribute('aria-describedby', 'save-note');
    } else {
      $(id).removeAttribute('aria-invalid');
      $(id).removeAttribute('aria-describedby');
    }
  });
  if (!ids.length) return;
  var first = $(ids[0]);
  first.scrollIntoView({ block: 'center' });
  first.focus({ preventScroll: true });
}

function handleSave(event) {
  if (event) event.preventDefault();
  if ($('save-btn').disabled) return;
  var name = $('name').value.trim();
  var business = $('business').value.trim();
  var email = $('email').value.trim();
  var apiKey = $('api-key').value.trim();
  var note = $('save-note');
  var empty = ['name', 'business', 'email'].filter(function (id) { return !$(id).value.trim(); });
  var malformed = email && !emailLooksRight(email) ? ['email'] : [];
  if (empty.length || malformed.length) {
    setSaveNote(empty.length ? SAVE_NOTE_MISSING : SAVE_NOTE_EMAIL, true);
    markInvalid(empty.concat(malformed));
    return;
  }
  markInvalid([]);
  note.classList.remove('error');
  $('save-lead').textContent = '';
  // The reminder to fill in the fields is no longer true once they are filled.
  if (note.textContent === SAVE_NOTE_MISSING) note.textContent = SAVE_NOTE_DEFAULT;

  _pendingSaveArgs = {
    name: name,
    business: business,
    email: email,
    apiKey: apiKey,
    gcalInvitations: $('gcal-invitations').checked,
    telemetryHeartbeat: $('telemetry-heartbeat').checked,
    installTranscription: !isHidden($('transcription-field')) && $('install-transcription').checked,
    enableProfileLearning: $('profile-learning').checked
  };

  if (apiKey === '' && !__aiConfigured) {
    $('nokey-lead').textContent = '';
    $('nokey-error').textContent = '';
    swapTo(nokeyScreen, { wait: 300 });
    return;
  }
  commitSave(_pendingSaveArgs);
}

function openWithoutKey() {
  if (_pendingSaveArgs) commitSave(_pendingSaveArgs);
}

function goBack() {
  if ($('back-btn').disabled) return;
  swapTo(configScreen, { wait: 300, then: function () { $('api-key').focus(); } });
}

// ---- A first launch that restores a practice from a backup ----------------
var restoreChoice = { file: '', keyFile: '' };
function restoreNote(text, isError) {
  var note = $('restore-practice-note');
  note.textContent = text;
  note.classList.toggle('error', !!isError);
}
function chooseRestoreBackup() {
  invoke('choose_practice_backup').then(function (v) {
    if (!v || !v.file) return;
    restoreChoice.file = v.file;
    restoreChoice.keyFile = '';
    $('restore-practice-file').textContent = v.name;
    $('restore-key-file').textContent = '';
    $('restore-key-field').hidden = v.encrypted !== true;
    $('restore-practice-panel').hidden = false;
    restoreNote('', false);
    (v.encrypted ? $('restore-recovery-key') : $('restore-practice-go')).focus();
  }, function (reason) { restoreNote(reasonText(reason), true); });
}
function chooseRestoreKeyFile() {
  invoke('choose_recovery_key_file').then(function (v) {
    if (!v || !v.file) return;
    restoreChoice.keyFile = v.file;
    $('restore-key-file').textContent = v.name;
  }, function (reason) { restoreNote(reasonText(reason), true); });
}
function startRestore() {
  var go = $('restore-practice-go');
  go.disabled = true;
  restoreNote('Checking and restoring the backup…', false);
  invoke('restore_practice', {
    file: restoreChoice.file,
    recoveryKey: $('restore-recovery-key').value,
    keyFile: restoreChoice.keyFile
  }).then(function () {}, function (reason) {
    go.disabled = false;
    restoreNote(reasonText(reason), true);
  });
}
function onPracticeRestore(payload) {
  var go = $('restore-practice-go');
  if (payload && payload.restored) {
    $('restore-recovery-key').value = '';
    restoreNote('The practice is restored. Opening Merivane…', false);
    return;
  }
  go.disabled = false;
  restoreNote((payload && payload.error) || 'The backup could not be restored.', true);
}

// "← Add a token first" leads to a form that cannot be saved while the
// practice is starting from it: the link is off until the save is refused.
function setBackEnabled(enabled) {
  var back = $('back-btn');
  back.disabled = !enabled;
  if (enabled) back.removeAttribute('aria-disabled');
  else back.setAttribute('aria-disabled', 'true');
}

function commitSave(args) {
  var saveBtn = $('save-btn');
  var openBtn = $('open-btn');
  saveBtn.disabled = true;
  openBtn.disabled = true;
  setBackEnabled(false);
  saveBtn.textContent = 'Starting…';
  openBtn.textContent = 'Starting…';
  setSaveNote('Starting your dashboards…', false);
  $('nokey-lead').textContent = '';
  $('nokey-error').textContent = '';

  invoke('save_config', {
    name: args.name,
    business: args.business,
    email: args.email,
    apiKey: args.apiKey,
    installTranscription: args.installTranscription,
    enableProfileLearning: args.enableProfileLearning
  }).then(function () {
    saveBtn.textContent = 'Opening Merivane…';
    openBtn.textContent = 'Opening Merivane…';
    var settings = {};
    if (args.gcalInvitations) settings.gcal_client_invitations = true;
    if (args.telemetryHeartbeat) settings.telemetry_heartbeat = true;
    if (Object.keys(settings).length > 0) applyWizardSettings(settings);
  }, function (reason) {
    saveBtn.disabled = false;
    openBtn.disabled = false;
    setBackEnabled(true);
    saveBtn.textContent = 'Save & Open Merivane';
    openBtn.textContent = 'Open Merivane';
    var text = reasonText(reason);
    var message = 'Error: ' + text;
    var lead = failureLead(text, 'save');
    setSaveNote(message, true, lead);
    // The no-key screen has no save note of its own; the error must not go unseen.
    $('nokey-lead').textContent = lead;
    $('nokey-error').textContent = message;
  });
}

// The dashboard starts after the save; its settings endpoint is tried
// until it answers, for up to five minutes. The server answers only those
// who show its secret, which is new with every start of the server: it is
// asked for before each try, and there is nothing to send until a server runs.
function applyWizardSettings(settings) {
  var body = JSON.stringify(settings);
  var attempt = 0;
  function next() {
    attempt += 1;
    if (attempt > 150) return;
    setTimeout(function () {
      invoke('dashboard_secret').then(function (answer) {
        if (!answer || typeof answer.secret !== 'string' || !answer.secret) {
          next();
          return;
        }
        var headers = { 'Content-Type': 'application/json', 'X-Merivane-Secret': answer.secret };
        fetch(SETTINGS_URL, { method: 'PUT', headers: headers, body: body })
          .then(function (response) { if (!response.ok) next(); }, next);
      }, next);
    }, 2000);
  }
  next();
}

// ---- Access-code requests -------------------------------------------------

var apikeySaving = false;

function setApikeyNote(text, kind, lead) {
  var note = $('apikey-note');
  $('apikey-lead').textContent = lead || '';
  note.textContent = text;
  note.classList.toggle('error', kind === 'error');
  note.classList.toggle('success', kind === 'success');
}

// The screen the access-code request came over in this window, which its
// Cancel goes back to; null when the window was brought up for the request
// alone, which Cancel then closes.
var apikeyReturn = null;

// Only a screen the user was looking at is one to go back to: a screen left
// in the window when it went from the screen (a server error since mended,
// a wizard finished) is not.
function screenToReturnTo() {
  if (screenLeftBehind) return null;
  if (isOnShow(apikeyScreen)) return apikeyReturn;
  if (isOnShow(serverErrorScreen)) return serverErrorScreen;
  if (isOnShow(wizardScreen)) return wizardScreen;
  return null;
}

// Cancel: nothing is saved and the code typed or brought by a link leaves
// the page.
function cancelApikey() {
  if ($('apikey-cancel').disabled) return;
  var field = $('apikey-code');
  field.value = '';
  setApikeyNote('', null);
  var back = apikeyReturn;
  apikeyReturn = null;
  if (back === serverErrorScreen) {
    swapTo(back, { then: function () { $('retry-btn').focus({ preventScroll: true }); } });
    return;
  }
  if (back) {
    swapTo(back);
    return;
  }
  invoke('close_setup_window').catch(function () { /* the window's close button remains */ });
}

// After setup: the compact screen that stores only the access code.
function showApikeyScreen(token) {
  var field = $('apikey-code');
  apikeyReturn = screenToReturnTo();
  if (!apikeySaving) {
    $('apikey-cancel').textContent = 'Cancel';
    $('apikey-cancel').disabled = false;
    field.disabled = false;
    field.value = token;
    var btn = $('apikey-save');
    btn.disabled = false;
    btn.textContent = 'Save access code';
    setApikeyNote(token ? 'Access code added from your browser. Press Save to switch on AI.' : '', null);
  }
  swapTo(apikeyScreen, { then: function () { field.focus(); } });
}

function saveApiKey(event) {
  if (event) event.preventDefault();
  if ($('apikey-save').disabled) return;
  var field = $('apikey-code');
  var key = field.value.trim();
  if (!key) {
    setApikeyNote('Please paste your access code or API key.', 'error');
    field.focus();
    return;
  }
  var btn = $('apikey-save');
  apikeySaving = true;
  btn.disabled = true;
  btn.textContent = 'Saving…';
  // Once asked for, the save happens: there is nothing left to cancel.
  $('apikey-cancel').disabled = true;
  setApikeyNote('Saving your access code…', null);
  invoke('save_api_key', { apiKey: key }).then(function () {
    apikeySaving = false;
    btn.textContent = 'Saved';
    $('apikey-cancel').textContent = 'Close';
    $('apikey-cancel').disabled = false;
    // The secret need not stay in the page once it is stored.
    field.value = '';
    field.disabled = true;
    setApikeyNote('Your access code is saved. AI features are on.', 'success');
  }, function (reason) {
    apikeySaving = false;
    btn.disabled = false;
    btn.textContent = 'Save access code';
    $('apikey-cancel').disabled = false;
    var text = reasonText(reason);
    setApikeyNote('Error: ' + text, 'error', failureLead(text, 'token'));
  });
}

function toggleApikeyGuide() {
  var open = $('apikey-guide').classList.toggle('open');
  var btn = $('apikey-guide-toggle');
  btn.textContent = open ? BYO_OPEN : BYO_CLOSED;
  btn.setAttribute('aria-expanded', String(open));
}

// "show-api-key-form": { setup_complete, token }.
function onShowApiKeyForm(payload) {
  var p = payload && typeof payload === 'object' ? payload : {};
  var token = typeof p.token === 'string' ? p.token.trim() : '';
  if (p.setup_complete === true) {
    showApikeyScreen(token);
    return;
  }
  if (token) $('api-key').value = token;
  hide(serverErrorScreen);
  // From the wizard during setup: back to setup, which brings the form
  // with the field ready once it can be saved.
  if (wizardDuringSetup()) leaveWizard();

  // While the setup pipeline still runs there is nothing to save into yet:
  // the form comes up with the field ready as soon as setup reaches 100 %.
  // After a failed setup the progress screen keeps showing the failure.
  if (!setupFinished && !isHidden(progressScreen)) {
    if (!setupFailed) tokenFormWanted = true;
    return;
  }
  if (isOnShow(configScreen)) {
    revealStep();
    return;
  }
  // Setup may have just reached 100 % with its move to the form still
  // under way; this request replaces that move and does its work too.
  var fromProgress = !isHidden(progressScreen);
  swapTo(configScreen, {
    wait: 50,
    then: function () {
      if (fromProgress) refreshTranscriptionState();
      revealStep();
    }
  });
}

// "deep-link-token": a token from the browser while setup is not finished.
function onDeepLinkToken(payload) {
  var token = typeof payload === 'string' ? payload.trim() : '';
  applyDeepLinkToken(token);
}

function applyDeepLinkToken(token) {
  if (!token) return;
  $('api-key').value = token;
  // Setup still runs (on screen, or behind the wizard): the form shows the
  // code once it comes up.
  if (!isHidden(progressScreen) || wizardDuringSetup()) return;

  swapTo(configScreen, { then: revealStep });
  setSaveNote('Access code added from your browser. Fill in your details, then Save.', false);
}

// ---- Claude Code wizard -------------------------------------------------

function onWizardEnv(payload) {
  var p = payload && typeof payload === 'object' ? payload : {};
  __DATA_DIR__ = p.data_dir;
  __RESOURCES_DIR__ = p.resources_dir;
  __PYTHON_PATH__ = p.python_path;
  __SETUP_COMPLETE__ = p.setup_complete !== false;
}

function wizardDuringSetup() {
  return __SETUP_COMPLETE__ === false && isOnShow(wizardScreen);
}

// The wizard's way back during first-run setup: to the practice form when
// setup has reached 100 % meanwhile, else to the progress screen, which
// moves on to the form by itself.
function leaveWizard() {
  if (!isOnShow(wizardScreen)) return;
  if (!setupFinished || setupFailed) {
    swapTo(progressScreen);
    return;
  }
  swapTo(configScreen, {
    then: function () {
      refreshTranscriptionState();
      if (tokenFormWanted) {
        tokenFormWanted = false;
        revealStep();
        return;
      }
      $('name').focus();
      refreshAiState();
    }
  });
}

function onWizardNeeded() {
  swapTo(wizardScreen);
  if (window.__wizard && typeof window.__wizard.boot === 'function') window.__wizard.boot();
}

// The page where a practitioner gets an access code, when this build names
// one: an https address only; without one the steps that lead there stay
// hidden.
function showSignupAddress(address) {
  if (typeof address !== 'string' || !/^https:\/\/[^\s"<>]+$/.test(address)) return;
  var link = $('signup-link');
  SIGNUP_URL = address;
  link.href = address;
  link.textContent = address.replace(/^https:\/\//, '').replace(/\/$/, '');
  Array.prototype.forEach.call(document.querySelectorAll('.signup-step'), show);
  hide(document.querySelector('.signup-step ~ li:not(.signup-step)'));
}

// ---- Wiring ---------------------------------------------------------------

$('retry-btn').addEventListener('click', retryServer);
$('setup-retry-btn').addEventListener('click', retrySetup);
$('restore-practice-btn').addEventListener('click', chooseRestoreBackup);
$('restore-key-file-btn').addEventListener('click', chooseRestoreKeyFile);
$('restore-practice-go').addEventListener('click', startRestore);
$('setup-quit-btn').addEventListener('click', quitApp);
$('byo-toggle').addEventListener('click', toggleByoKey);
$('ai-guide-toggle').addEventListener('click', toggleAiGuide);
$('signup-link').addEventListener('click', openExternal);
Array.prototype.forEach.call(document.querySelectorAll('.more-toggle'), function (button) {
  button.addEventListener('click', function () { toggleMore(button.getAttribute('data-more'), button); });
});
$('profile-learning').addEventListener('change', function () {
  showIf($('profile-learning-off-note'), !$('profile-learning').checked);
});
configScreen.addEventListener('submit', handleSave);
['name', 'business', 'email'].forEach(function (id) {
  // A field being mended is no longer marked as wrong.
  $(id).addEventListener('input', function () {
    $(id).removeAttribute('aria-invalid');
    $(id).removeAttribute('aria-describedby');
  });
});
$('open-btn').addEventListener('click', openWithoutKey);
$('back-btn').addEventListener('click', goBack);
apikeyScreen.addEventListener('submit', saveApiKey);
$('apikey-guide-toggle').addEventListener('click', toggleApikeyGuide);
$('apikey-cancel').addEventListener('click', cancelApikey);
document.addEventListener('wizard:leave', leaveWizard);

// Listeners first, then ready and ui_ready: the shell holds every event
// for this page until it says it listens, and the setup pipeline waits for
// ui_ready before it sends progress, so no event is lost.
Promise.all([
  listen('practice-restore', onPracticeRestore),
  listen('setup-progress', onSetupProgress),
  listen('setup-error', onSetupError),
  listen('server-error', onServerError),
  listen('show-api-key-form', onShowApiKeyForm),
  listen('deep-link-token', onDeepLinkToken),
  listen('wizard_env', onWizardEnv),
  listen('wizard_needed', onWizardNeeded)
]).then(function () {
  bridgeClient.call('ready').catch(function () { /* no bridge: nothing will arrive anyway */ });
  invoke('signup_address').then(showSignupAddress, function () { /* no address: its steps stay hidden */ });
  return invoke('ui_ready');
}).catch(function () { /* the native side proceeds on its own after a while */ });
