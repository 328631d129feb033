// The Claude Code wizard inside the setup window: the seven steps, the checks
// that run on entering a step, the saved state, the folder chooser, the test
// prompt's verdict, and results shown as text, never as markup.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { usePage } from './harness.mjs';

const ENV = { data_dir: '/home/jane/.local/share/care.merivane.app', resources_dir: '/opt/merivane/resources', python_path: '/home/jane/.local/share/care.merivane.app/venv/bin/python' };
const PROMPT = 'Reply with exactly the three words: handshake is working';
const HOSTILE = '<img src=x onerror="window.__pwned=1"><b>bold</b> & </script>';

const WIZARD_COMMANDS = {
  wizard_load_state: { result: null },
  wizard_save_state: { result: null },
  check_claude_installed: { result: { installed: true, path: '/usr/local/bin/claude', version: '2.0.14 (Claude Code)' } },
  get_install_url: { result: 'https://docs.anthropic.com/en/docs/claude-code/setup' },
  check_claude_auth: { result: { logged_in: true, user_id: 'u-1' } },
  register_practice_db_mcp: { result: null },
  install_bundled_skills: { result: 2 },
  run_validation_query: { result: { success: true, stdout: 'Handshake is working.\n', stderr: '', duration_ms: 4321 } },
  launch_dashboards: { result: null },
  'facility:choose_folder': { result: '/Users/jane/Practice' },
};

describe('Claude Code wizard', () => {
  const ui = usePage();

  // Opens the page and starts the wizard the way the tray item does.
  async function openWizard(commands = {}, { wizardEnv = ENV } = {}) {
    await ui.open({ commands: { ...WIZARD_COMMANDS, ...commands } });
    if (wizardEnv) await ui.emit('wizard_env', wizardEnv);
    await ui.emit('wizard_needed', true);
    await ui.page.waitForFunction(() => document.querySelectorAll('.wizard-dot').length === 7);
    return ui;
  }

  const active = () =>
    ui.page.$$eval('#wizard .wizard-step.is-active', (els) => els.map((el) => el.getAttribute('data-step')));
  const dots = () =>
    ui.page.$$eval('.wizard-dot', (els) =>
      els.map((el) => `${el.textContent}${el.classList.contains('is-current') ? '*' : ''}${el.classList.contains('is-done') ? '+' : ''}`));
  const nextDisabled = (step) =>
    ui.page.$eval(`.wizard-step[data-step="${step}"] [data-next]`, (b) => b.disabled);
  const statusText = (id) => ui.page.$eval(`#${id}`, (el) => el.innerText);
  const waitStatus = (id, text) =>
    ui.page.waitForFunction(([i, t]) => document.getElementById(i).textContent.includes(t), [id, text]);
  const clickNext = () => ui.page.click('#wizard .wizard-step.is-active [data-next]');
  const clickBack = () => ui.page.click('#wizard .wizard-step.is-active [data-prev]');
  async function expectStep(step, dotsText) {
    await ui.page.waitForFunction((s) => {
      const el = document.querySelector('#wizard .wizard-step.is-active');
      return el && el.getAttribute('data-step') === s;
    }, step);
    assert.deepEqual(await active(), [step]);
    if (dotsText) assert.deepEqual(await dots(), dotsText);
    assert.equal(await ui.page.evaluate(() => window.__wizard.state.current), step);
  }

  test('walks all seven steps forward, running each check on entry', async () => {
    await openWizard();
    const { page } = ui;
    assert.deepEqual(await ui.screensOnShow(), ['wizard']);
    assert.deepEqual((await ui.calls('wizard_load_state')).map((c) => c.args), [{ dataDir: ENV.data_dir }]);
    await expectStep('welcome', ['1*', '2', '3', '4', '5', '6', '7']);
    assert.equal(await ui.text('#wizard .wizard-step.is-active h2'), 'Connect Claude Code (optional)');
    assert.equal(await page.$eval('#wizard .wizard-step.is-active p', (p) => p.textContent),
      'Merivane already works without this. This optional step wires the bundled clinical skills into Claude Code — Anthropic\'s claude command-line tool — so you can also run them from a terminal. Skip it unless you use Claude Code.');
    await ui.shot('wizard-1-welcome');

    await clickNext();
    await expectStep('claude-install', ['1+', '2*', '3', '4', '5', '6', '7']);
    await waitStatus('claude-install-status', '✓ Claude Code installed');
    assert.equal(await statusText('claude-install-status'), '✓ Claude Code installed\n2.0.14 (Claude Code)\nFound at /usr/local/bin/claude');
    assert.equal((await ui.calls('check_claude_installed')).length, 1);
    assert.equal(await nextDisabled('claude-install'), false);
    await ui.shot('wizard-2-install');

    await clickNext();
    await expectStep('claude-auth');
    await waitStatus('claude-auth-status', '✓ Logged in');
    assert.equal(await nextDisabled('claude-auth'), false);
    await ui.shot('wizard-3-auth');

    await clickNext();
    await expectStep('working-dir');
    assert.equal(await ui.text('#working-dir-value'), '—');
    assert.equal(await nextDisabled('working-dir'), true);
    await ui.shot('wizard-4-dir-empty');
    await page.click('#btn-pick-dir');
    await waitStatus('working-dir-value', '/Users/jane/Practice');
    assert.deepEqual((await ui.calls('facility:choose_folder')).map((c) => c.args), [{ title: 'Choose working directory' }]);
    assert.equal(await nextDisabled('working-dir'), false);
    await ui.shot('wizard-4-dir');

    await clickNext();
    await expectStep('register', ['1+', '2+', '3+', '4+', '5*', '6', '7']);
    assert.equal(await ui.text('#register-status'), 'Ready to register.');
    assert.equal(await nextDisabled('register'), true);
    await ui.shot('wizard-5-register-ready');
    await page.click('#btn-register');
    await waitStatus('register-status', '✓ Registered MCP + installed 2 skills');
    assert.deepEqual((await ui.calls('register_practice_db_mcp')).map((c) => c.args),
      [{ workingDir: '/Users/jane/Practice', pythonPath: ENV.python_path }]);
    assert.deepEqual((await ui.calls('install_bundled_skills')).map((c) => c.args), [{ resourcesDir: ENV.resources_dir }]);
    assert.equal(await nextDisabled('register'), false);
    await ui.shot('wizard-5-register');

    await clickNext();
    await expectStep('validate');
    assert.equal(await ui.text('#validate-status'), 'Ready to run.');
    await ui.shot('wizard-6-validate-ready');
    await page.click('#btn-validate');
    await waitStatus('validate-status', '✓ Handshake is working.');
    assert.equal(await statusText('validate-status'), '✓ Handshake is working.(4321 ms)');
    assert.deepEqual((await ui.calls('run_validation_query')).map((c) => c.args), [{ prompt: PROMPT }]);
    assert.equal(await nextDisabled('validate'), false);
    await ui.shot('wizard-6-validate');

    await clickNext();
    await expectStep('done', ['1+', '2+', '3+', '4+', '5+', '6+', '7*']);
    assert.equal(await ui.text('#wizard .wizard-step.is-active h2'), 'All set');
    await ui.shot('wizard-7-done');
    await page.click('#btn-launch');
    await ui.waitForCall('launch_dashboards');

    // Each step shown was saved, with the data gathered so far.
    const saves = (await ui.calls('wizard_save_state')).map((c) => c.args);
    assert.deepEqual(saves.map((s) => s.currentStep),
      ['welcome', 'claude-install', 'claude-auth', 'working-dir', 'register', 'validate', 'done']);
    assert.ok(saves.every((s) => s.dataDir === ENV.data_dir));
    assert.deepEqual(JSON.parse(saves.at(-1).dataJson), {
      claudePath: '/usr/local/bin/claude', claudeVersion: '2.0.14 (Claude Code)', loggedIn: true, workingDir: '/Users/jane/Practice',
    });
    // Nothing further happens on the last step.
    await page.evaluate(() => window.__wizard.next());
    await expectStep('done');
  });

  test('back buttons return step by step and re-run the checks', async () => {
    await openWizard();
    await ui.page.evaluate(() => window.__wizard.show('validate'));
    await expectStep('validate');
    const installChecks = (await ui.calls('check_claude_installed')).length;
    await clickBack();
    await expectStep('register');
    await clickBack();
    await expectStep('working-dir');
    await clickBack();
    await expectStep('claude-auth', ['1+', '2+', '3*', '4', '5', '6', '7']);
    await waitStatus('claude-auth-status', '✓ Logged in');
    assert.equal((await ui.calls('check_claude_auth')).length, 1);
    await clickBack();
    await expectStep('claude-install');
    await waitStatus('claude-install-status', '✓ Claude Code installed');
    assert.equal((await ui.calls('check_claude_installed')).length, installChecks + 1);
    await clickBack();
    await expectStep('welcome', ['1*', '2', '3', '4', '5', '6', '7']);
    await ui.page.evaluate(() => window.__wizard.prev());
    await expectStep('welcome');
  });

  test('installation check: missing tool, re-check, and a rejection', async () => {
    await openWizard({ check_claude_installed: { result: { installed: false, path: null, version: null } } });
    await clickNext();
    await waitStatus('claude-install-status', 'Not found on PATH.');
    const { page } = ui;
    // A plain sentence first; the search's own words stay after it.
    assert.deepEqual(await page.$$eval('#claude-install-status > div', (els) => els.map((el) => el.textContent)),
      ['Merivane could not find Claude Code on this computer. Install it, then choose Re-check.', 'Not found on PATH.']);
    assert.equal(await page.$eval('#claude-install-status .wizard-code', (el) => el.textContent),
      'To install it, run this in a terminal:\ncurl -fsSL https://claude.ai/install.sh | sh');
    assert.equal(await nextDisabled('claude-install'), true);
    assert.equal(await page.evaluate(() => window.__wizard.state.data.claudePath), null);
    await ui.shot('wizard-2-install-missing');
    await page.click('#claude-install-status button');
    await ui.waitForCall('facility:open');
    assert.deepEqual((await ui.calls('facility:open')).map((c) => c.args), [{ url: 'https://docs.anthropic.com/en/docs/claude-code/setup' }]);

    // Installed but its version run failed: no version line, forward enabled.
    await ui.respond('check_claude_installed', { result: { installed: true, path: '/opt/claude', version: null } });
    await page.click('#btn-recheck-claude');
    await waitStatus('claude-install-status', '✓ Claude Code installed');
    assert.equal(await statusText('claude-install-status'), '✓ Claude Code installed\nFound at /opt/claude');
    assert.equal(await nextDisabled('claude-install'), false);

    // A later failing check of the same step disables it again.
    await ui.respond('check_claude_installed', { result: { installed: false, path: null, version: null } });
    await page.click('#btn-recheck-claude');
    await waitStatus('claude-install-status', 'Not found on PATH.');
    assert.equal(await nextDisabled('claude-install'), true);

    await ui.respond('check_claude_installed', { error: 'bridge gone' });
    await page.click('#btn-recheck-claude');
    await waitStatus('claude-install-status', 'Error: bridge gone');
    assert.equal(await page.$eval('#claude-install-status .wizard-err', (el) => getComputedStyle(el).color), 'rgb(139, 58, 58)');
  });

  test('sign-in check: not signed in, then signed in, then a rejection', async () => {
    await openWizard({ check_claude_auth: { result: { logged_in: false, user_id: null } } });
    await ui.page.evaluate(() => window.__wizard.show('claude-auth'));
    await waitStatus('claude-auth-status', 'Not logged in yet.');
    assert.equal(await ui.page.$eval('#claude-auth-status .wizard-code', (el) => el.textContent), 'Run in your terminal:  claude login');
    assert.equal(await nextDisabled('claude-auth'), true);
    await ui.shot('wizard-3-auth-missing');
    await ui.respond('check_claude_auth', { result: { logged_in: true, user_id: 'u' } });
    await ui.page.click('#btn-recheck-auth');
    await waitStatus('claude-auth-status', '✓ Logged in');
    assert.equal(await nextDisabled('claude-auth'), false);
    assert.equal(await ui.page.$eval('#claude-auth-status .wizard-ok', (el) => getComputedStyle(el).color), 'rgb(45, 90, 61)');
    await ui.respond('check_claude_auth', { error: 'no bridge' });
    await ui.page.click('#btn-recheck-auth');
    await waitStatus('claude-auth-status', 'Error: no bridge');
  });

  test('a saved state resumes at its step with the earlier dots done', async () => {
    await openWizard({
      wizard_load_state: { result: ['register', JSON.stringify({ claudePath: '/usr/bin/claude', workingDir: '/saved/folder', loggedIn: true })] },
    });
    await expectStep('register', ['1+', '2+', '3+', '4+', '5*', '6', '7']);
    assert.equal(await nextDisabled('register'), true);
    assert.deepEqual(await ui.page.evaluate(() => window.__wizard.state.data),
      { claudePath: '/usr/bin/claude', claudeVersion: null, loggedIn: true, workingDir: '/saved/folder' });
    assert.equal(await ui.text('#working-dir-value'), '—');
    await ui.page.click('#btn-register');
    await waitStatus('register-status', '✓ Registered MCP + installed 2 skills');
    assert.deepEqual((await ui.calls('register_practice_db_mcp')).map((c) => c.args),
      [{ workingDir: '/saved/folder', pythonPath: ENV.python_path }]);
    assert.equal(await nextDisabled('register'), false);
  });

  test('a load that fails, a damaged data text or an unknown step starts at welcome', async () => {
    for (const answer of [
      { error: 'cannot read' },
      { result: ['validate', '{not json'] },
      { result: ['no-such-step', '{}'] },
      { result: 'register' },
    ]) {
      await openWizard({ wizard_load_state: answer });
      await expectStep('welcome', ['1*', '2', '3', '4', '5', '6', '7']);
      assert.equal(await ui.page.evaluate(() => window.__wizard.state.data.workingDir), null);
    }
  });

  test('without a data directory the wizard starts at welcome and saves nothing', async () => {
    await openWizard({}, { wizardEnv: null });
    await expectStep('welcome');
    await clickNext();
    await expectStep('claude-install');
    await waitStatus('claude-install-status', '✓ Claude Code installed');
    assert.equal((await ui.calls('wizard_load_state')).length, 0);
    assert.equal((await ui.calls('wizard_save_state')).length, 0);
    // Registration falls back to the interpreter and resources on the path.
    await ui.page.evaluate(() => window.__wizard.show('register'));
    await ui.page.click('#btn-register');
    await waitStatus('register-status', '✓ Registered');
    assert.deepEqual((await ui.calls('register_practice_db_mcp')).map((c) => c.args), [{ workingDir: null, pythonPath: 'python3' }]);
    assert.deepEqual((await ui.calls('install_bundled_skills')).map((c) => c.args), [{ resourcesDir: '.' }]);
  });

  test('a cancelled folder chooser changes nothing', async () => {
    await openWizard({ 'facility:choose_folder': { result: null } });
    await ui.page.evaluate(() => window.__wizard.show('working-dir'));
    await ui.page.click('#btn-pick-dir');
    await ui.waitForCall('facility:choose_folder');
    await ui.page.waitForFunction(() => !document.getElementById('btn-pick-dir').disabled);
    assert.equal(await ui.text('#working-dir-value'), '—');
    assert.equal(await nextDisabled('working-dir'), true);

    await ui.respond('facility:choose_folder', { result: '/first/choice' });
    await ui.page.click('#btn-pick-dir');
    await waitStatus('working-dir-value', '/first/choice');
    await ui.respond('facility:choose_folder', { result: null });
    await ui.page.click('#btn-pick-dir');
    await ui.waitForCall('facility:choose_folder', 3);
    await ui.page.waitForFunction(() => !document.getElementById('btn-pick-dir').disabled);
    assert.equal(await ui.text('#working-dir-value'), '/first/choice');
    assert.equal(await nextDisabled('working-dir'), false);
    assert.equal(await ui.page.evaluate(() => window.__wizard.state.data.workingDir), '/first/choice');
  });

  test('a failed registration offers Try again and keeps the forward button', async () => {
    const reason = 'invalid args `workingDir` for command `register_practice_db_mcp`: expected a string, found null';
    await openWizard({ register_practice_db_mcp: { error: reason } });
    await ui.page.evaluate(() => window.__wizard.show('register'));
    await ui.page.click('#btn-register');
    await waitStatus('register-status', 'Failed: ');
    assert.equal(await ui.page.$eval('#register-status .wizard-err', (el) => el.textContent), `Failed: ${reason}`);
    assert.equal((await ui.calls('install_bundled_skills')).length, 0);
    assert.equal(await nextDisabled('register'), true);
    await ui.shot('wizard-5-register-failed');

    await ui.respond('register_practice_db_mcp', { result: null });
    await ui.respond('install_bundled_skills', { error: 'skills source missing: /opt/merivane/resources/skills' });
    await ui.page.click('#register-status button');
    await waitStatus('register-status', 'Failed: skills source missing: /opt/merivane/resources/skills');
    await ui.respond('install_bundled_skills', { result: 3 });
    await ui.page.click('#register-status button');
    await waitStatus('register-status', '✓ Registered MCP + installed 3 skills');
    assert.equal(await nextDisabled('register'), false);
    // A later failure leaves the button enabled.
    await ui.respond('install_bundled_skills', { error: 'Permission denied (os error 13)' });
    await ui.page.click('#btn-register');
    await waitStatus('register-status', 'Failed: Permission denied (os error 13)');
    assert.equal(await nextDisabled('register'), false);
  });

  test('the test prompt passes only on the phrase, in any case', async () => {
    const cases = [
      { result: { success: true, stdout: 'Handshake is working.\n', stderr: '', duration_ms: 5 }, pass: true, shown: '✓ Handshake is working.(5 ms)' },
      { result: { success: true, stdout: '  HANDSHAKE IS WORKING  ', stderr: '', duration_ms: 12 }, pass: true, shown: '✓ HANDSHAKE IS WORKING(12 ms)' },
      { result: { success: true, stdout: 'Something else entirely', stderr: '', duration_ms: 9 }, pass: false, detail: 'Something else entirely' },
      { result: { success: false, stdout: 'handshake is working', stderr: 'rate limited', duration_ms: 9 }, pass: false, detail: 'rate limited' },
      { result: { success: false, stdout: 'partial answer', stderr: '', duration_ms: 9 }, pass: false, detail: 'partial answer' },
      { result: { success: false, stdout: '', stderr: 'timed out after 60s', duration_ms: 60004 }, pass: false, detail: 'timed out after 60s' },
      { result: { success: false, stdout: '', stderr: 'x'.repeat(599) + '🌿🌿🌿', duration_ms: 1 }, pass: false, detail: 'x'.repeat(599) + '🌿' },
      { result: { success: false, stdout: '', stderr: '', duration_ms: 1 }, pass: false, detail: null },
    ];
    await openWizard();
    await ui.page.evaluate(() => window.__wizard.show('validate'));
    for (const [i, c] of cases.entries()) {
      await ui.respond('run_validation_query', { result: c.result });
      await ui.page.click('#btn-validate');
      await ui.waitForCall('run_validation_query', i + 1);
      await ui.page.waitForFunction(() => !document.getElementById('btn-validate').disabled);
      const status = await statusText('validate-status');
      if (c.pass) {
        assert.equal(status, c.shown);
      } else {
        assert.ok(status.startsWith('Validation failed.'), status);
        const code = await ui.page.$$eval('#validate-status .wizard-code', (els) => els.map((el) => el.textContent));
        assert.deepEqual(code, c.detail === null ? [] : [c.detail], JSON.stringify(c.result));
        if (i === 3) await ui.shot('wizard-6-validate-failed');
      }
      // Enabled by the first pass and kept through later failures.
      assert.equal(await nextDisabled('validate'), false);
    }
    await ui.respond('run_validation_query', { error: 'window closed' });
    await ui.page.click('#btn-validate');
    await waitStatus('validate-status', 'Error: window closed');
  });

  test('results are shown as text, never as markup', async () => {
    await openWizard({
      check_claude_installed: { result: { installed: true, path: HOSTILE, version: `<claude> ${HOSTILE}` } },
      register_practice_db_mcp: { error: HOSTILE },
      run_validation_query: { result: { success: true, stdout: `handshake is working ${HOSTILE}`, stderr: '', duration_ms: '<i>1</i>' } },
      'facility:choose_folder': { result: `/tmp/${HOSTILE}` },
    });
    const { page } = ui;
    await clickNext();
    await waitStatus('claude-install-status', '<claude>');
    assert.equal(await statusText('claude-install-status'), `✓ Claude Code installed\n<claude> ${HOSTILE}\nFound at ${HOSTILE}`);
    await ui.shot('wizard-2-install-brackets');
    await page.evaluate(() => window.__wizard.show('working-dir'));
    await page.click('#btn-pick-dir');
    await waitStatus('working-dir-value', '/tmp/<img');
    await page.evaluate(() => window.__wizard.show('register'));
    await page.click('#btn-register');
    await waitStatus('register-status', `Failed: ${HOSTILE}`);
    await page.evaluate(() => window.__wizard.show('validate'));
    await page.click('#btn-validate');
    await waitStatus('validate-status', '✓ handshake is working <img');
    assert.equal(await statusText('validate-status'), `✓ handshake is working ${HOSTILE}(<i>1</i> ms)`);
    assert.equal(await page.$$eval('#wizard img, #wizard b, #wizard i', (els) => els.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });

  test('the wizard script publishes only __wizard and reaches native code through the bridge', async () => {
    await openWizard();
    const api = await ui.page.evaluate(() => Object.keys(window.__wizard).sort());
    assert.deepEqual(api, ['boot', 'enableNext', 'next', 'prev', 'show', 'state', 'wireNavButtons']);
    assert.equal(await ui.page.evaluate(() => typeof window.STEPS), 'undefined');
    // Wiring again must not make one click move two steps.
    await ui.page.evaluate(() => window.__wizard.wireNavButtons());
    await clickNext();
    await expectStep('claude-install');
    await ui.page.evaluate(() => window.__wizard.enableNext('working-dir', true));
    assert.equal(await nextDisabled('working-dir'), false);
    await ui.page.evaluate(() => window.__wizard.enableNext('working-dir', false));
    assert.equal(await nextDisabled('working-dir'), true);
  });

  test('after setup the wizard has no way back and its last step launches the dashboards', async () => {
    await openWizard({}, { wizardEnv: { ...ENV, setup_complete: true } });
    assert.equal(await ui.isDisplayed('#wizard-exit'), false);
    await ui.page.evaluate(() => window.__wizard.show('done'));
    assert.equal(await ui.text('#wizard-done-text'), 'Claude Code is ready to work with your practice. Launch the dashboards below.');
    assert.equal(await ui.text('#btn-launch'), 'Launch dashboards');
    await ui.page.click('#btn-launch');
    await ui.waitForCall('launch_dashboards');
  });

  describe('opened during first-run setup', () => {
    const DURING_SETUP = { ...ENV, setup_complete: false };

    test('every step offers the way back, to the progress screen while setup runs', async () => {
      await openWizard({}, { wizardEnv: DURING_SETUP });
      await ui.emit('setup-progress', { step: 'Installing packages…', percent: 40 });
      for (const step of ['welcome', 'claude-auth', 'done']) {
        await ui.page.evaluate((s) => window.__wizard.show(s), step);
        assert.equal(await ui.isDisplayed('#wizard-exit'), true, step);
      }
      await ui.page.click('#wizard-exit');
      await ui.waitVisible('#progress-screen');
      assert.deepEqual(await ui.screensOnShow(), ['progress-screen']);
      assert.equal(await ui.text('#status'), 'Installing packages…');
      // Setup then reaches 100 % as usual and brings the form.
      await ui.emit('setup-progress', { step: 'Ready.', percent: 100 });
      await ui.waitVisible('#config-screen');
      assert.deepEqual(await ui.screensOnShow(), ['config-screen']);
    });

    test('100 % reached while the wizard shows brings the form when it is left', async () => {
      await openWizard({}, { wizardEnv: DURING_SETUP });
      await ui.emit('setup-progress', { step: 'Installing packages…', percent: 40 });
      await ui.emit('deep-link-token', 'code-from-link');  // stays in the wizard
      await ui.emit('setup-progress', { step: 'Ready.', percent: 100 });
      await new Promise((resolve) => setTimeout(resolve, 1200));  // past the form's own reveal
      assert.deepEqual(await ui.screensOnShow(), ['wizard']);

      // The last step leads back to the practice form, not to the dashboards.
      await ui.page.evaluate(() => window.__wizard.show('done'));
      assert.equal(await ui.text('#btn-launch'), 'Back to setup');
      assert.equal(await ui.text('#wizard-done-text'),
        'Claude Code is connected. Finish setting up your practice to open the dashboards.');
      await ui.page.click('#btn-launch');
      await ui.waitVisible('#config-screen');
      assert.deepEqual(await ui.screensOnShow(), ['config-screen']);
      assert.equal(await ui.page.inputValue('#api-key'), 'code-from-link');
      assert.equal(await ui.isDisplayed('#token-field'), true);
      assert.deepEqual(await ui.calls('launch_dashboards'), []);
      await ui.shot('wizard-back-to-form');
    });

    test('the access-code request from the tray leaves the wizard for setup', async () => {
      await openWizard({}, { wizardEnv: DURING_SETUP });
      await ui.emit('setup-progress', { step: 'Installing packages…', percent: 40 });
      await ui.emit('show-api-key-form', { setup_complete: false, token: null });
      await ui.waitVisible('#progress-screen');
      await ui.emit('setup-progress', { step: 'Ready.', percent: 100 });
      await ui.waitVisible('#config-screen');
      await ui.page.waitForFunction(() => document.activeElement && document.activeElement.id === 'api-key');
    });
  });
});
