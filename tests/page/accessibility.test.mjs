// The setup page for everyone: axe-core finds no serious or critical
// violation on any screen or wizard step, the progress bar says how far it
// is, the focus follows each change of screen, Return saves, and error texts
// can be selected.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { usePage, finishSetup, fillPractice } from './harness.mjs';

const AXE = path.join(path.dirname(fileURLToPath(import.meta.url)), 'node_modules', 'axe-core', 'axe.min.js');
const WIZARD_STEPS = ['welcome', 'claude-install', 'claude-auth', 'working-dir', 'register', 'validate', 'done'];

// The serious and critical violations on what is on show, each as
// "rule: target" for a readable failure.
async function violations(ui) {
  // Fades and step animations finish first, so colours are read as seen.
  await ui.page.waitForTimeout(450);
  if (!(await ui.page.evaluate(() => typeof window.axe === 'object'))) await ui.page.addScriptTag({ path: AXE });
  const found = await ui.page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')} (${n.failureSummary.split('\n').slice(1).join(' ').trim()})`));
  });
  return found;
}

async function expectClean(ui, where, found) {
  found.push(...(await violations(ui)).map((v) => `${where}: ${v}`));
}

const focused = (ui) => ui.page.evaluate(() => {
  const el = document.activeElement;
  return el ? (el.id || el.textContent.trim()) : null;
});

describe('accessibility', () => {
  const ui = usePage();

  // Light as most desktops are, and dark as the desktop may prefer.
  for (const scheme of ['light', 'dark']) {
    test(`axe-core: no serious or critical violation on any screen (${scheme})`, async () => {
      const found = [];
      await ui.open({ colorScheme: scheme, commands: { retry_setup: { result: true } } });
      // The page follows the desktop's preference.
      assert.equal(await ui.page.evaluate(() => getComputedStyle(document.body).backgroundColor),
        scheme === 'dark' ? 'rgb(31, 27, 22)' : 'rgb(247, 243, 236)');
      await expectClean(ui, 'progress', found);
      await ui.emit('setup-progress', { step: 'Installing Python…', percent: 10 });
      await ui.emit('setup-error', 'uv python install 3.12 failed (exit Some(1)) — after 3 attempts. Check your internet connection and try again.');
      await expectClean(ui, 'setup failed', found);

      await ui.open({ colorScheme: scheme, commands: { transcription_available: { result: { supported: true, ready: false } } } });
      await finishSetup(ui);
      await ui.page.locator('#transcription-field').waitFor();
      for (const toggle of ['#ai-guide-toggle', '[data-more="transcription-more"]', '[data-more="gcal-more"]'])
        await ui.page.click(toggle);
      await ui.page.uncheck('#profile-learning');
      await expectClean(ui, 'practice form', found);
      await ui.page.click('#save-btn');
      await expectClean(ui, 'practice form, details missing', found);
      await fillPractice(ui);
      await ui.respond('save_config', { error: 'Could not write config.yaml: Permission denied' });
      await ui.page.click('#save-btn');
      await ui.waitVisible('#nokey-screen');
      await expectClean(ui, 'no-key screen', found);
      await ui.page.click('#open-btn');
      await ui.page.waitForFunction(() => document.getElementById('nokey-error').textContent !== '');
      await expectClean(ui, 'no-key screen, save failed', found);

      await ui.open({ colorScheme: scheme, commands: { ai_already_configured: { result: true } } });
      await finishSetup(ui);
      await ui.page.waitForFunction(() => document.getElementById('ai-ready').style.display === 'block');
      await ui.page.click('#byo-toggle');
      await expectClean(ui, 'practice form, AI ready', found);

      await ui.emit('server-error', 'Failed to start combined_dashboard.py: No such file or directory (os error 2)');
      await ui.waitVisible('#server-error-screen');
      await expectClean(ui, 'server error', found);

      await ui.open({ colorScheme: scheme, commands: { save_api_key: { error: 'Could not write .env: Permission denied' } } });
      await ui.emit('show-api-key-form', { setup_complete: true, token: 'mv_from_browser' });
      await ui.waitVisible('#apikey-screen');
      await ui.page.click('#apikey-guide-toggle');
      await expectClean(ui, 'access code', found);
      await ui.page.click('#apikey-save');
      await ui.page.waitForFunction(() => document.getElementById('apikey-note').textContent.startsWith('Error: '));
      await expectClean(ui, 'access code, save failed', found);

      assert.deepEqual(found, []);
    });

    test(`axe-core: no serious or critical violation on any wizard step, in its good and bad states (${scheme})`, async () => {
      const found = [];
      const commands = {
        wizard_load_state: { result: null },
        wizard_save_state: { result: null },
        check_claude_installed: { result: { installed: false, path: null, version: null } },
        get_install_url: { result: 'https://example.com/guide' },
        check_claude_auth: { result: { logged_in: false } },
        register_practice_db_mcp: { error: 'no home dir' },
        run_validation_query: { result: { success: false, stdout: '', stderr: 'Invalid API key · Please run /login', duration_ms: 900 } },
      };
      for (const setupComplete of [false, true]) {
        await ui.open({ colorScheme: scheme, commands });
        await ui.emit('wizard_env', { data_dir: '/d', resources_dir: '/r', python_path: '/p', setup_complete: setupComplete });
        await ui.emit('wizard_needed', null);
        await ui.page.waitForFunction(() => document.querySelector('#wizard .wizard-step.is-active'));
        for (const step of WIZARD_STEPS) {
          await ui.page.evaluate((s) => window.__wizard.show(s), step);
          if (step === 'register') await ui.page.click('#btn-register');
          if (step === 'validate') await ui.page.click('#btn-validate');
          await expectClean(ui, `wizard ${step} (${setupComplete ? 'after' : 'during'} setup, failing)`, found);
        }
      }
      await ui.open({ colorScheme: scheme, commands: {
        ...commands,
        check_claude_installed: { result: { installed: true, path: '/home/j/.local/bin/claude', version: '2.0.1 (Claude Code)' } },
        check_claude_auth: { result: { logged_in: true } },
        register_practice_db_mcp: { result: null },
        install_bundled_skills: { result: 4 },
        run_validation_query: { result: { success: true, stdout: 'handshake is working', stderr: '', duration_ms: 1200 } },
        'facility:choose_folder': { result: '/home/j/practice' },
      } });
      await ui.emit('wizard_env', { data_dir: '/d', resources_dir: '/r', python_path: '/p', setup_complete: true });
      await ui.emit('wizard_needed', null);
      for (const step of WIZARD_STEPS) {
        await ui.page.evaluate((s) => window.__wizard.show(s), step);
        if (step === 'working-dir') await ui.page.click('#btn-pick-dir');
        if (step === 'register') await ui.page.click('#btn-register');
        if (step === 'validate') await ui.page.click('#btn-validate');
        await expectClean(ui, `wizard ${step} (succeeding)`, found);
      }
      assert.deepEqual(found, []);
    });
  }

  test('the progress bar is a progressbar whose value follows the progress', async () => {
    await ui.open({ commands: { retry_setup: { result: true } } });
    const bar = ui.page.getByRole('progressbar', { name: 'Setting up Merivane' });
    const values = () => bar.evaluate((el) => ['aria-valuemin', 'aria-valuemax', 'aria-valuenow'].map((a) => el.getAttribute(a)));
    assert.deepEqual(await values(), ['0', '100', '0']);
    await ui.emit('setup-progress', { step: 'Installing packages (this takes a minute)…', percent: 50 });
    assert.deepEqual(await values(), ['0', '100', '50']);
    await ui.emit('setup-error', 'DB init failed (exit Some(1))');
    await ui.page.click('#setup-retry-btn');
    await ui.waitForCall('retry_setup');
    assert.deepEqual(await values(), ['0', '100', '0']);
    // An update is named as one by the bar too.
    await ui.emit('setup-progress', { step: 'Updating the practice software…', percent: 120, updating: true });
    assert.deepEqual(await ui.page.getByRole('progressbar', { name: 'Updating the practice software' })
      .evaluate((el) => el.getAttribute('aria-valuenow')), '100');
  });

  test('the focus moves to each new screen and wizard step, never staying on a control that went away', async () => {
    await ui.open({ commands: { retry_setup: { result: true }, wizard_load_state: { result: null }, wizard_save_state: { result: null },
      check_claude_installed: { result: { installed: true, path: '/usr/bin/claude', version: '2' } } } });
    const { page } = ui;
    await ui.emit('setup-error', 'DB init failed (exit Some(1))');
    assert.equal(await focused(ui), 'setup-retry-btn');
    await page.keyboard.press('Enter');
    await ui.waitForCall('retry_setup');
    assert.equal(await focused(ui), 'progress-title');

    await finishSetup(ui);
    assert.equal(await focused(ui), 'name');
    await fillPractice(ui);
    await page.focus('#save-btn');
    await page.keyboard.press('Enter');
    await ui.waitVisible('#nokey-screen');
    assert.equal(await focused(ui), '🌿 Ready — almost');
    await page.focus('#back-btn');
    await page.keyboard.press('Enter');
    await ui.waitVisible('#config-screen');
    assert.equal(await focused(ui), 'api-key');

    await ui.emit('server-error', 'Failed to start combined_dashboard.py: gone');
    await ui.waitVisible('#server-error-screen');
    // The way on has the focus; the screen's words are its description.
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'retry-btn');
    assert.equal(await focused(ui), 'retry-btn');

    await ui.emit('wizard_env', { data_dir: '/d', resources_dir: '/r', python_path: '/p', setup_complete: true });
    await ui.emit('wizard_needed', null);
    await page.waitForFunction(() => document.activeElement && document.activeElement.textContent === 'Connect Claude Code (optional)');
    await page.focus('#wizard .wizard-step.is-active [data-next]');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.activeElement.textContent === 'Install Claude Code');
    await page.waitForFunction(() => !document.querySelector('#wizard .wizard-step.is-active [data-next]').disabled);
    await page.focus('#wizard .wizard-step.is-active [data-prev]');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.activeElement.textContent === 'Connect Claude Code (optional)');
    // The heading is reachable by script only: Tab goes on to the controls.
    assert.equal(await page.$eval('#wizard .wizard-step.is-active h2', (el) => el.tabIndex), -1);
  });

  test('Return saves the access code, and error texts can be selected', async () => {
    await ui.open({ commands: { save_api_key: { error: 'Could not write .env: Permission denied' } } });
    const { page } = ui;
    await ui.emit('show-api-key-form', { setup_complete: true, token: '' });
    await ui.waitVisible('#apikey-screen');
    await page.fill('#apikey-code', 'mv_code');
    await page.press('#apikey-code', 'Enter');
    await ui.waitForCall('save_api_key');
    assert.deepEqual((await ui.calls('save_api_key'))[0].args, { apiKey: 'mv_code' });
    await page.waitForFunction(() => document.getElementById('apikey-note').textContent.startsWith('Error: '));
    assert.equal(await ui.text('#apikey-lead'),
      'Merivane could not save your settings on this computer. Check that the disk is not full, then try again.');

    const selectable = (selector) => page.$eval(selector, (el) => getComputedStyle(el).userSelect);
    for (const selector of ['#apikey-note', '#apikey-lead', '#save-note', '#save-lead', '#nokey-error', '#nokey-lead',
      '#error', '#error-lead', '#server-error-detail', '#retry-note', '#register-status', '#validate-status'])
      assert.equal(await selectable(selector), 'text', selector);
  });
});
