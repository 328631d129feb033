// Access codes from the browser (deep link) and from the tray's
// "Add access token…", before and after setup.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, finishSetup, fillPractice } from './harness.mjs';

const BROWSER_NOTE = 'Access code added from your browser. Fill in your details, then Save.';

describe('access codes', () => {
  const ui = usePage();

  const focused = () => ui.page.evaluate(() => document.activeElement && document.activeElement.id);
  const tokenFieldRevealed = () => ui.page.evaluate(() =>
    document.getElementById('token-field').style.display === 'block'
    && document.getElementById('byo-guide').classList.contains('open')
    && document.getElementById('byo-toggle').textContent === 'Prefer to use your own Anthropic key? ▴');

  test('the window is titled for the screen it shows', async () => {
    await ui.open();
    const title = () => ui.page.evaluate(() => document.title);
    assert.equal(await title(), 'Setting up Merivane');
    await ui.emit('show-api-key-form', { setup_complete: true, token: null });
    await ui.waitVisible('#apikey-screen');
    assert.equal(await title(), 'Merivane — Access Code');
    await ui.emit('wizard_env', { data_dir: '/d', resources_dir: '/r', python_path: '/p', setup_complete: true });
    await ui.emit('wizard_needed', null);
    await ui.waitVisible('#wizard');
    assert.equal(await title(), 'Merivane — Claude Code');
    await ui.emit('server-error', 'Failed to start combined_dashboard.py: gone');
    await ui.waitVisible('#server-error-screen');
    assert.equal(await title(), 'Setting up Merivane');
  });

  test('a deep-link token at 40 % waits for the form, where AI already works too', async () => {
    await ui.open({ commands: { ai_already_configured: { result: true } } });
    const { page } = ui;
    await ui.emit('setup-progress', { step: 'Installing packages (this takes a minute)…', percent: 40 });
    await ui.emit('deep-link-token', '  mv_live_token123  ');
    assert.deepEqual(await ui.screensOnShow(), ['progress-screen']);
    assert.equal(await page.inputValue('#api-key'), 'mv_live_token123');

    await finishSetup(ui);
    await page.waitForFunction(() => document.getElementById('ai-ready').style.display === 'block');
    assert.equal(await tokenFieldRevealed(), true);
    assert.equal(await ui.isDisplayed('#api-key'), true);
    assert.equal(await page.inputValue('#api-key'), 'mv_live_token123');
    await ui.shot('form-deep-link-token-ai-ready');
  });

  test('a deep-link token on the form or the no-key screen brings the form with the field focused', async () => {
    await ui.open();
    const { page } = ui;
    await finishSetup(ui);
    await ui.emit('deep-link-token', 'mv_first');
    await page.waitForFunction(() => document.activeElement.id === 'api-key');
    assert.equal(await page.inputValue('#api-key'), 'mv_first');
    assert.equal(await ui.text('#save-note'), BROWSER_NOTE);
    assert.equal(await tokenFieldRevealed(), true);
    await ui.shot('form-deep-link-token');

    await page.fill('#api-key', '');
    await fillPractice(ui);
    await page.click('#save-btn');
    await ui.waitVisible('#nokey-screen');
    await ui.emit('deep-link-token', 'mv_second');
    await ui.waitVisible('#config-screen');
    assert.deepEqual(await ui.screensOnShow(), ['config-screen']);
    await page.waitForFunction(() => document.activeElement.id === 'api-key');
    assert.equal(await page.inputValue('#api-key'), 'mv_second');

    // Blank tokens change nothing.
    await ui.emit('deep-link-token', '   ');
    await ui.emit('deep-link-token', null);
    assert.equal(await page.inputValue('#api-key'), 'mv_second');
  });

  test('tray request during setup: the form with the field revealed and focused', async () => {
    await ui.open();
    const { page } = ui;
    // While setup still runs nothing can be saved yet; the form comes at 100 %.
    await ui.emit('setup-progress', { step: 'Creating virtual environment…', percent: 30 });
    await ui.emit('show-api-key-form', { setup_complete: false, token: null });
    assert.deepEqual(await ui.screensOnShow(), ['progress-screen']);
    await finishSetup(ui);
    await page.waitForFunction(() => document.activeElement.id === 'api-key');
    assert.equal(await tokenFieldRevealed(), true);

    // On the form: only the reveal.
    await page.focus('#name');
    await ui.emit('show-api-key-form', { setup_complete: false, token: null });
    await page.waitForFunction(() => document.activeElement.id === 'api-key');
    assert.deepEqual(await ui.screensOnShow(), ['config-screen']);

    // From the no-key screen the form comes back.
    await fillPractice(ui);
    await page.click('#save-btn');
    await ui.waitVisible('#nokey-screen');
    await ui.emit('show-api-key-form', { setup_complete: false, token: null });
    await ui.waitVisible('#config-screen');
    await page.waitForFunction(() => document.activeElement.id === 'api-key');
    assert.deepEqual(await ui.screensOnShow(), ['config-screen']);
    assert.equal(await tokenFieldRevealed(), true);
    await ui.shot('form-token-requested');
  });

  test('tray request after a failed setup leaves the failure on show', async () => {
    await ui.open();
    await ui.emit('setup-progress', { step: 'Installing Python…', percent: 10 });
    await ui.emit('setup-error', 'uv python install 3.12 failed (exit Some(1))');
    await ui.emit('show-api-key-form', { setup_complete: false, token: null });
    await ui.page.waitForTimeout(1200);
    assert.deepEqual(await ui.screensOnShow(), ['progress-screen']);
    assert.equal(await ui.isDisplayed('#error-details'), true);
    assert.equal(await ui.isDisplayed('#error-lead'), true);
  });

  test('tray request after setup: the access-code screen saves only the code', async () => {
    await ui.open({ commands: { save_api_key: { defer: true } } });
    const { page } = ui;
    // A normal start: the page is still in its state at load.
    await ui.emit('show-api-key-form', { setup_complete: true, token: null });
    await ui.waitVisible('#apikey-screen');
    assert.deepEqual(await ui.screensOnShow(), ['apikey-screen']);
    assert.equal(await focused(), 'apikey-code');
    assert.equal(await page.locator('#apikey-screen input').count(), 1);
    await ui.shot('apikey');

    await page.click('#apikey-save');
    assert.equal(await ui.text('#apikey-note'), 'Please paste your access code or API key.');
    assert.deepEqual(await ui.calls('save_api_key'), []);

    await page.click('#apikey-guide-toggle');
    assert.equal(await ui.isDisplayed('#apikey-guide'), true);
    await page.fill('#apikey-code', '  sk-ant-api03-abc  ');
    await page.click('#apikey-save');
    await ui.waitForCall('save_api_key');
    assert.deepEqual((await ui.calls('save_api_key'))[0].args, { apiKey: 'sk-ant-api03-abc' });
    assert.equal(await page.$eval('#apikey-save', (b) => [b.textContent, b.disabled].join('|')), 'Saving…|true');

    await ui.settle('save_api_key', { error: 'Could not write .env: Permission denied' });
    await page.waitForFunction(() => !document.getElementById('apikey-save').disabled);
    assert.equal(await ui.text('#apikey-note'), 'Error: Could not write .env: Permission denied');
    assert.equal(await page.inputValue('#apikey-code'), '  sk-ant-api03-abc  ');
    await ui.shot('apikey-error');

    await page.click('#apikey-save');
    await ui.waitForCall('save_api_key', 2);
    await ui.settle('save_api_key', { result: null });
    await page.waitForFunction(() => document.getElementById('apikey-save').textContent === 'Saved');
    assert.equal(await ui.text('#apikey-note'), 'Your access code is saved. AI features are on.');
    assert.equal(await page.inputValue('#apikey-code'), '');
    assert.deepEqual(await ui.calls('save_config'), []);
    await ui.shot('apikey-saved');

    // Asked again later, the screen starts afresh.
    await ui.emit('show-api-key-form', { setup_complete: true, token: null });
    await page.waitForFunction(() => !document.getElementById('apikey-save').disabled);
    assert.equal(await ui.text('#apikey-note'), '');
  });

  test('Cancel on the access-code screen saves nothing and goes back where the request came from', async () => {
    await ui.open({ commands: { close_setup_window: { result: null }, save_api_key: { defer: true } } });
    const { page } = ui;
    const hideWindow = () => page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
      Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
    });
    const cases = [
      // The window brought up for the request alone: Cancel closes it.
      { before: async () => {}, back: null },
      { before: async () => {
        await ui.emit('server-error', 'Failed to start combined_dashboard.py: gone');
        await ui.waitVisible('#server-error-screen');
      }, back: 'server-error-screen', focus: 'retry-btn' },
      { before: async () => {
        await ui.emit('wizard_env', { data_dir: '/d', resources_dir: '/r', python_path: '/p', setup_complete: true });
        await ui.emit('wizard_needed', null);
        await ui.waitVisible('#wizard');
      }, back: 'wizard' },
      // A server error left in a window that went away is no longer where
      // the user is.
      { before: async () => {
        await ui.emit('server-error', 'Failed to start combined_dashboard.py: gone');
        await ui.waitVisible('#server-error-screen');
        await hideWindow();
      }, back: null },
    ];
    let closes = 0;
    for (const c of cases) {
      await c.before();
      await ui.emit('show-api-key-form', { setup_complete: true, token: 'mv_from_a_page' });
      await ui.waitVisible('#apikey-screen');
      await page.click('#apikey-cancel');
      if (c.back) {
        await ui.waitVisible('#' + c.back);
        assert.deepEqual(await ui.screensOnShow(), [c.back], 'back to ' + c.back);
        if (c.focus) await page.waitForFunction((id) => document.activeElement.id === id, c.focus);
      } else {
        closes += 1;
        await ui.waitForCall('close_setup_window', closes);
      }
      assert.equal(await page.inputValue('#apikey-code'), '', 'the code leaves the page');
      assert.equal((await ui.calls('close_setup_window')).length, closes, 'after ' + c.back);
    }
    assert.deepEqual(await ui.calls('save_api_key'), []);

    // While a save runs there is nothing to cancel; once it is done the
    // button closes.
    await ui.emit('show-api-key-form', { setup_complete: true, token: 'mv_kept' });
    await ui.waitVisible('#apikey-screen');
    await page.click('#apikey-save');
    await ui.waitForCall('save_api_key');
    assert.equal(await page.$eval('#apikey-cancel', (b) => b.disabled), true);
    await ui.settle('save_api_key', { result: null });
    await page.waitForFunction(() => document.getElementById('apikey-cancel').textContent === 'Close');
    assert.equal(await page.$eval('#apikey-cancel', (b) => b.disabled), false);
    await page.click('#apikey-cancel');
    await ui.waitForCall('close_setup_window', closes + 1);
  });

  test('a deep-link token after setup fills the code and waits for Save', async () => {
    await ui.open();
    const { page } = ui;
    await ui.emit('server-error', 'failed');
    await ui.emit('show-api-key-form', { setup_complete: true, token: 'mv_from_link' });
    await ui.waitVisible('#apikey-screen');
    assert.deepEqual(await ui.screensOnShow(), ['apikey-screen']);
    assert.equal(await page.inputValue('#apikey-code'), 'mv_from_link');
    await page.waitForTimeout(200);
    assert.deepEqual(await ui.calls('save_api_key'), []);
    await ui.shot('apikey-from-link');
    await page.click('#apikey-save');
    await ui.waitForCall('save_api_key');
    assert.deepEqual((await ui.calls('save_api_key'))[0].args, { apiKey: 'mv_from_link' });
  });
});
