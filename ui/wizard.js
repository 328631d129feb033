// The Claude Code wizard: seven steps inside the setup window that check for
// the `claude` tool and its sign-in, take a working directory, register the
// practice database and the skills, and run a test prompt. Runs once at load
// in a scope of its own and publishes `__wizard`, whose `boot` the page calls
// on "wizard_needed". Native work goes through the page's bridge client
// (bridge_client.js) only, and every text that comes back from it is shown as
// text, never as markup.
(function () {
  'use strict';

  var STEPS = ['welcome', 'claude-install', 'claude-auth', 'working-dir', 'register', 'validate', 'done'];
  var TEST_PROMPT = 'Reply with exactly the three words: handshake is working';
  var TEST_PHRASE = 'handshake is working';
  var INSTALL_ONE_LINER = 'curl -fsSL https://claude.ai/install.sh | sh';
  var DETAIL_LIMIT = 600;

  var state = {
    current: 'welcome',
    data: { claudePath: null, claudeVersion: null, loggedIn: false, workingDir: null }
  };

  function $(id) { return document.getElementById(id); }

  function sections() {
    return Array.prototype.slice.call(document.querySelectorAll('#wizard .wizard-step'));
  }

  function sectionOf(step) {
    var all = sections();
    for (var i = 0; i < all.length; i++) {
      if (all[i].getAttribute('data-step') === step) return all[i];
    }
    return null;
  }

  // ---- Bridge -----------------------------------------------------------------

  var bridge = window.bridgeClient;
  var invoke = bridge.invoke;
  var reasonText = bridge.reasonText;

  // ---- Status areas: built from nodes, texts set with textContent ---------------

  function node(tag, className, text) {
    var el = document.createElement(tag);
    if (className) el.className = className;
    if (text !== undefined && text !== null) el.textContent = String(text);
    return el;
  }

  function render(el, parts) {
    if (!el) return;
    el.textContent = '';
    parts.forEach(function (part) { if (part) el.appendChild(part); });
  }

  function setText(el, text) {
    if (el) el.textContent = text;
  }

  function codeBlock(text) {
    return node('pre', 'wizard-code', text);
  }

  // Said before "Not found on PATH.", which names the search but not what it
  // means for the user.
  var NOT_FOUND_LEAD = 'Merivane could not find Claude Code on this computer. Install it, then choose Re-check.';

  // The plain sentence above a failure's own text; the page defines the
  // mapping (index.js, loaded first).
  function leadNode(text) {
    var lead = typeof window.failureLead === 'function' ? window.failureLead(text, 'claude') : '';
    return lead ? node('div', 'wizard-lead', lead) : null;
  }

  function errorStatus(el, reason) {
    var text = reasonText(reason);
    render(el, [leadNode(text), node('div', 'wizard-err', 'Error: ' + text)]);
  }

  // ---- Steps ------------------------------------------------------------------

  function drawStepper() {
    var stepper = $('wizard-stepper');
    if (!stepper) return;
    stepper.textContent = '';
    var at = STEPS.indexOf(state.current);
    STEPS.forEach(function (step, i) {
      var dot = node('span', 'wizard-dot', i + 1);
      dot.setAttribute('role', 'listitem');
      dot.setAttribute('data-step', step);
      if (i === at) {
        dot.classList.add('is-current');
        dot.setAttribute('aria-current', 'step');
      } else if (at >= 0 && i < at) {
        dot.classList.add('is-done');
      }
      stepper.appendChild(dot);
    });
  }

  // The page does not wait for the save; a failure only reaches the console.
  function persist() {
    var dir = window.__DATA_DIR__;
    if (!dir) return;
    invoke('wizard_save_state', {
      dataDir: dir,
      currentStep: state.current,
      dataJson: JSON.stringify(state.data)
    }).catch(function (reason) {
      console.warn('wizard: persist failed:', reasonText(reason));
    });
  }

  function show(step) {
    state.current = step;
    sections().forEach(function (section) {
      section.classList.toggle('is-active', section.getAttribute('data-step') === step);
    });
    drawStepper();
    // The button that led here belongs to a step no longer on show; the new
    // step's heading takes the focus, so it is also what a screen reader reads.
    var section = sectionOf(step);
    var heading = section && section.querySelector('h2');
    if (heading && document.getElementById('wizard').style.display !== 'none') heading.focus({ preventScroll: true });
    persist();
    if (step === 'claude-install') checkInstalled();
    else if (step === 'claude-auth') checkAuth();
  }

  function next() {
    var i = STEPS.indexOf(state.current);
    if (i < 0 || i >= STEPS.length - 1) return;
    show(STEPS[i + 1]);
  }

  function prev() {
    var i = STEPS.indexOf(state.current);
    if (i <= 0) return;
    show(STEPS[i - 1]);
  }

  function enableNext(step, enabled) {
    var section = sectionOf(step);
    var button = section && section.querySelector('[data-next]');
    if (button) button.disabled = !enabled;
  }

  // Each forward and back button gets its own listener, once.
  function wireNavButtons() {
    var buttons = document.querySelectorAll('#wizard [data-next], #wizard [data-prev]');
    Array.prototype.forEach.call(buttons, function (button) {
      if (button.getAttribute('data-wired') === '1') return;
      button.setAttribute('data-wired', '1');
      var forward = button.hasAttribute('data-next');
      button.addEventListener('click', function () {
        if (forward) next();
        else prev();
      });
    });
  }

  // Keeps an action button from starting a second run while one is under way
  // (the test prompt can take up to a minute).
  function whileBusy(buttonId, promise) {
    var button = $(buttonId);
    if (button) button.disabled = true;
    return promise.then(function (value) {
      if (button) button.disabled = false;
      return value;
    }, function (reason) {
      if (button) button.disabled = false;
      throw reason;
    });
  }

  // ---- Installation check ---------------------------------------------------------

  var installRun = 0;

  function checkInstalled() {
    var el = $('claude-install-status');
    var run = ++installRun;
    setText(el, 'Checking…');
    return whileBusy('btn-recheck-claude', invoke('check_claude_installed')).then(function (result) {
      if (run !== installRun) return;
      var r = result || {};
      state.data.claudePath = r.path === undefined ? null : r.path;
      state.data.claudeVersion = r.version === undefined ? null : r.version;
      if (r.installed === true) {
        var version = r.version === null || r.version === undefined ? '' : r.version;
        var where = typeof r.path === 'string' && r.path !== '' ? node('div', 'wizard-small', 'Found at ' + r.path) : null;
        render(el, [node('div', 'wizard-ok', '✓ Claude Code installed'), node('div', 'wizard-small', version), where]);
        enableNext('claude-install', true);
        return;
      }
      enableNext('claude-install', false);
      return invoke('get_install_url').then(function (url) {
        if (run !== installRun) return;
        var guide = node('button', 'wizard-btn wizard-inline-btn', 'Open install guide');
        guide.type = 'button';
        guide.addEventListener('click', function () { openGuide(url); });
        render(el, [
          node('div', 'wizard-lead', NOT_FOUND_LEAD),
          node('div', 'wizard-err', 'Not found on PATH.'),
          guide,
          codeBlock('To install it, run this in a terminal:\n' + INSTALL_ONE_LINER)
        ]);
      });
    }).catch(function (reason) {
      if (run === installRun) errorStatus(el, reason);
    });
  }

  function openGuide(url) {
    bridge.call('openUrl', String(url)).catch(function (reason) {
      console.warn('wizard: could not open the install guide:', reasonText(reason));
    });
  }

  // ---- Sign-in check ----------------------------------------------------------------

  var authRun = 0;

  function checkAuth() {
    var el = $('claude-auth-status');
    var run = ++authRun;
    setText(el, 'Checking…');
    return whileBusy('btn-recheck-auth', invoke('check_claude_auth')).then(function (result) {
      if (run !== authRun) return;
      var r = result || {};
      state.data.loggedIn = r.logged_in === true;
      if (state.data.loggedIn) {
        render(el, [node('div', 'wizard-ok', '✓ Logged in')]);
        enableNext('claude-auth', true);
      } else {
        render(el, [node('div', 'wizard-err', 'Not logged in yet.'), codeBlock('Run in your terminal:  claude login')]);
        enableNext('claude-auth', false);
      }
    }).catch(function (reason) {
      if (run === authRun) errorStatus(el, reason);
    });
  }

  // ---- Working directory ------------------------------------------------------------

  function pickDir() {
    var chosen = bridge.call('chooseFolder', { title: 'Choose working directory' });
    return whileBusy('btn-pick-dir', chosen).then(function (path) {
      if (typeof path !== 'string' || path === '') return;  // cancelled: nothing changes
      state.data.workingDir = path;
      setText($('working-dir-value'), path);
      enableNext('working-dir', true);
    }).catch(function (reason) {
      console.warn('wizard: folder chooser failed:', reasonText(reason));
    });
  }

  // ---- Registration -------------------------------------------------------------------

  function register() {
    var el = $('register-status');
    setText(el, 'Registering…');
    var work = invoke('register_practice_db_mcp', {
      workingDir: state.data.workingDir,
      pythonPath: window.__PYTHON_PATH__ || 'python3'
    }).then(function () {
      return invoke('install_bundled_skills', { resourcesDir: window.__RESOURCES_DIR__ || '.' });
    });
    return whileBusy('btn-register', work).then(function (count) {
      render(el, [node('div', 'wizard-ok', '✓ Registered MCP + installed ' + count + ' skills')]);
      enableNext('register', true);
    }).catch(function (reason) {
      var again = node('button', 'wizard-btn wizard-inline-btn', 'Try again');
      again.type = 'button';
      again.addEventListener('click', register);
      var text = reasonText(reason);
      render(el, [leadNode(text), node('div', 'wizard-err', 'Failed: ' + text), again]);
    });
  }

  // ---- Test prompt ----------------------------------------------------------------------

  function firstChars(text, limit) {
    // By code point, so a character outside the basic plane is never cut in half.
    return Array.from(text).slice(0, limit).join('');
  }

  function validate() {
    var el = $('validate-status');
    setText(el, 'Running (may take 10–30 seconds)…');
    return whileBusy('btn-validate', invoke('run_validation_query', { prompt: TEST_PROMPT })).then(function (result) {
      var r = result || {};
      var out = typeof r.stdout === 'string' ? r.stdout : '';
      var err = typeof r.stderr === 'string' ? r.stderr : '';
      if (r.success === true && out.toLowerCase().indexOf(TEST_PHRASE) !== -1) {
        var line = node('div', 'wizard-ok', '✓ ' + out.trim());
        line.appendChild(node('span', 'wizard-small wizard-duration', '(' + r.duration_ms + ' ms)'));
        render(el, [line]);
        enableNext('validate', true);
        return;
      }
      var detail = firstChars(err !== '' ? err : out, DETAIL_LIMIT);
      render(el, [node('div', 'wizard-err', 'Validation failed.'), detail !== '' ? codeBlock(detail) : null]);
    }).catch(function (reason) {
      errorStatus(el, reason);
    });
  }

  // ---- Done, and the way back during first-run setup --------------------------------------

  var DONE_TEXT = 'Claude Code is ready to work with your practice. Launch the dashboards below.';
  var DONE_TEXT_SETUP = 'Claude Code is connected. Finish setting up your practice to open the dashboards.';

  // Until the practice form is saved there are no dashboards to launch; the
  // page's own practice form is where the user goes next.
  function duringSetup() { return window.__SETUP_COMPLETE__ === false; }

  function backToSetup() {
    document.dispatchEvent(new CustomEvent('wizard:leave'));
  }

  function applyMode() {
    var setup = duringSetup();
    var exit = $('wizard-exit');
    if (exit) exit.style.display = setup ? 'block' : 'none';
    var text = $('wizard-done-text');
    if (text) text.textContent = setup ? DONE_TEXT_SETUP : DONE_TEXT;
    var button = $('btn-launch');
    if (button) button.textContent = setup ? 'Back to setup' : 'Launch dashboards';
  }

  function launch() {
    if (duringSetup()) {
      backToSetup();
      return Promise.resolve();
    }
    return invoke('launch_dashboards').catch(function (reason) {
      console.warn('wizard: launch_dashboards failed:', reasonText(reason));
    });
  }

  // ---- Start --------------------------------------------------------------------------------

  function restoreData(text) {
    var saved = JSON.parse(text);
    if (!saved || typeof saved !== 'object' || Array.isArray(saved)) return;
    Object.keys(saved).forEach(function (key) {
      if (key === '__proto__') return;
      state.data[key] = saved[key];
    });
  }

  function boot() {
    applyMode();
    var dir = window.__DATA_DIR__;
    if (!dir) {
      show('welcome');
      return Promise.resolve();
    }
    return invoke('wizard_load_state', { dataDir: dir }).then(function (saved) {
      if (!Array.isArray(saved) || typeof saved[0] !== 'string' || typeof saved[1] !== 'string') {
        show('welcome');
        return;
      }
      try {
        restoreData(saved[1]);
      } catch (e) {
        show('welcome');
        return;
      }
      // A step this page does not know (a damaged or foreign file) would
      // leave no section on show; start from the beginning instead.
      show(STEPS.indexOf(saved[0]) >= 0 ? saved[0] : 'welcome');
    }, function () {
      show('welcome');
    });
  }

  function on(id, handler) {
    var el = $(id);
    if (el) el.addEventListener('click', function () { handler(); });
  }

  wireNavButtons();
  on('btn-recheck-claude', checkInstalled);
  on('btn-recheck-auth', checkAuth);
  on('btn-pick-dir', pickDir);
  on('btn-register', register);
  on('btn-validate', validate);
  on('btn-launch', launch);
  on('wizard-exit', backToSetup);
  drawStepper();

  window.__wizard = {
    show: show,
    next: next,
    prev: prev,
    state: state,
    enableNext: enableNext,
    wireNavButtons: wireNavButtons,
    boot: boot
  };
})();
