// The setup window from load to the practice form: progress, failure, the
// form's AI and transcription state, its toggles and the sign-up link.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, finishSetup } from './harness.mjs';

const EVENTS = [
  'setup-progress', 'setup-error', 'server-error', 'show-api-key-form',
  'deep-link-token', 'wizard_env', 'wizard_needed', 'practice-restore',
];

describe('setup progress and the practice form', () => {
  const ui = usePage();

  test('at load: progress screen, listeners registered before ui_ready', async () => {
    await ui.open();
    const { page } = ui;
    assert.equal(await page.title(), 'Setting up Merivane');
    assert.deepEqual(await ui.screensOnShow(), ['progress-screen']);
    assert.equal(await ui.text('#status'), 'Starting…');
    assert.equal(await page.$eval('#bar', (el) => el.style.width), '0%');
    assert.equal(await ui.isDisplayed('#error'), false);
    const [ready] = await ui.calls('ui_ready');
    assert.deepEqual([...ready.listening].sort(), [...EVENTS].sort());
    await ui.shot('progress-start');
  });

  test('progress moves the bar and reaches the form at 100 %', async () => {
    await ui.open();
    const { page } = ui;
    await ui.emit('setup-progress', { step: 'Installing packages (this takes a minute)…', percent: 50 });
    assert.equal(await ui.text('#status'), 'Installing packages (this takes a minute)…');
    assert.equal(await page.$eval('#bar', (el) => el.style.width), '50%');
    await ui.shot('progress-50');

    await ui.emit('setup-progress', { step: 'Tell us about your practice.', percent: 100 });
    // The form waits for the bar to finish: nothing changes at once.
    assert.deepEqual(await ui.screensOnShow(), ['progress-screen']);
    await ui.waitVisible('#config-screen');
    assert.deepEqual(await ui.screensOnShow(), ['config-screen']);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'name');
    await ui.waitForCall('ai_already_configured');
    await ui.waitForCall('transcription_available');
    // Without AI set up, the code block and the field are on show.
    await page.waitForFunction(() => document.getElementById('ai-need-token').style.display === 'block');
    assert.equal(await ui.isDisplayed('#ai-ready'), false);
    assert.equal(await ui.isDisplayed('#token-field'), true);
    assert.equal(await ui.isDisplayed('#transcription-field'), false);
    await ui.shot('form');
    await ui.shotFull('form-full');
  });

  const OFFLINE = 'uv python install 3.12 failed (exit Some(1)) — after 3 attempts. Check your internet connection and try again.';
  const RETRYING = { retry_setup: { result: true }, quit_app: { result: null } };

  test('setup error keeps the progress screen, leads with a plain sentence and offers Try again and Quit', async () => {
    await ui.open({ commands: RETRYING });
    await ui.emit('setup-progress', { step: 'Installing Python…', percent: 10 });
    await ui.emit('setup-error', OFFLINE);
    assert.equal(await ui.text('#status'), 'Setup failed.');
    assert.equal(await ui.text('#error-lead'),
      'Merivane could not download what it needs. Check the internet connection, then choose Try again.');
    assert.equal(await ui.text('#error-step'), 'The step that did not finish: downloading Python, which Merivane’s practice software runs on.');
    // No progress is promised under a failure.
    for (const id of ['#bar-track', '#progress-note']) assert.equal(await ui.isDisplayed(id), false, id);
    // The step's own text, unchanged, folded under Details, and selectable
    // for copying once opened.
    assert.equal(await ui.text('#error'), OFFLINE);
    assert.equal(await ui.page.locator('#error').isVisible(), false);
    await ui.page.click('#error-details summary');
    assert.equal(await ui.page.locator('#error').isVisible(), true);
    assert.equal(await ui.page.$eval('#error', (el) => getComputedStyle(el).userSelect), 'text');
    // "Check the internet connection" is read once, not twice.
    const visible = await ui.page.evaluate(() => document.getElementById('progress-screen').innerText);
    assert.equal(visible.split(/internet connection/i).length - 1, 2, 'lead and the opened details');
    await ui.page.click('#error-details summary');
    const folded = await ui.page.evaluate(() => document.getElementById('progress-screen').innerText);
    assert.equal(folded.split(/internet connection/i).length - 1, 1, folded);
    assert.deepEqual(await ui.screensOnShow(), ['progress-screen']);
    assert.deepEqual(await ui.page.locator('#progress-screen button:visible').allTextContents(),
      ['Try again', 'Quit Merivane']);
    await ui.shot('progress-error');

    await ui.page.click('#setup-quit-btn');
    await ui.waitForCall('quit_app');
  });

  test('the lead sentence names the likely cause of each step\'s failure', async () => {
    await ui.open();
    const data = '/home/jane/.local/share/care.merivane.app';
    const DOWNLOAD = 'Merivane could not download what it needs. Check the internet connection, then choose Try again.';
    const DISK_ENV = 'Merivane could not prepare a place for its software on this computer. Check that the disk is not full, then choose Try again.';
    const DISK_DB = 'Merivane could not set up the database for your practice. Check that the disk is not full, then choose Try again.';
    const MISSING = 'A part of Merivane that installs its software is missing or could not start. Reinstalling Merivane usually fixes this.';
    const OTHER = 'Merivane could not finish setting up. Choose Try again; if it keeps happening, the details below say what went wrong.';
    const cases = [
      [OFFLINE, DOWNLOAD],
      [`uv pip install --python ${data}/venv/bin/python -r /opt/merivane/requirements.txt failed (exit Some(2)) — after 3 attempts. Check your internet connection and try again.`, DOWNLOAD],
      [`uv pip install --python ${data}/venv.new/bin/python -r /r/requirements.txt failed (exit None) — after 3 attempts. Check your internet connection and try again.`, DOWNLOAD],
      [`uv venv --clear ${data}/venv --python 3.12 failed (exit Some(4))`, DISK_ENV],
      ['DB init failed (exit None)', DISK_DB],
      ['Failed to run first_run_setup.py --init-db: Permission denied (os error 13)', DISK_DB],
      // A missing uv fails the download step too, but no network fixes it.
      ['Failed to run uv: No such file or directory (os error 2) — after 3 attempts. Check your internet connection and try again.', MISSING],
      ['Could not put the updated environment in place: Permission denied (os error 13)', OTHER],
      ['', OTHER],
      [null, OTHER],
    ];
    for (const [text, lead] of cases) {
      assert.equal(await ui.page.evaluate((t) => setupFailureLead(t), text), lead, String(text));
    }
  });

  test('Try again returns to the progress view and reports a new failure or the form', async () => {
    await ui.open({ commands: RETRYING });
    const { page } = ui;
    await ui.emit('setup-progress', { step: 'Installing Python…', percent: 10 });
    await ui.emit('setup-error', OFFLINE);
    await page.click('#setup-retry-btn');
    await ui.waitForCall('retry_setup');
    assert.equal(await ui.text('#status'), 'Starting…');
    assert.equal(await page.$eval('#bar', (el) => el.style.width), '0%');
    for (const id of ['#error-lead', '#error-step', '#error-details', '#setup-failed-actions'])
      assert.equal(await ui.isDisplayed(id), false, id);
    for (const id of ['#bar-track', '#progress-note']) assert.equal(await ui.isDisplayed(id), true, id);

    // A second failure shows the screen again, ready for another try.
    await ui.emit('setup-progress', { step: 'Installing Python…', percent: 10 });
    await ui.emit('setup-error', 'DB init failed (exit Some(2))');
    assert.equal(await ui.text('#error'), 'DB init failed (exit Some(2))');
    assert.equal(await ui.text('#error-step'), 'The step that did not finish: setting up the database for your practice.');
    assert.equal(await page.$eval('#setup-retry-btn', (el) => el.disabled), false);
    await page.click('#setup-retry-btn');
    await ui.waitForCall('retry_setup', 2);

    // This time setup goes through to the practice form.
    for (const [step, percent] of [['Installing Python…', 10], ['Almost ready…', 95], ['Tell us about your practice.', 100]])
      await ui.emit('setup-progress', { step, percent });
    await ui.waitVisible('#config-screen');
    assert.deepEqual(await ui.screensOnShow(), ['config-screen']);
  });

  test('a refused Try again puts the failure and its buttons back', async () => {
    await ui.open({ commands: { retry_setup: { error: 'bridge gone' } } });
    await ui.emit('setup-error', OFFLINE);
    await ui.page.click('#setup-retry-btn');
    await ui.waitForCall('retry_setup');
    await ui.page.waitForFunction(() => document.getElementById('status').textContent === 'Setup failed.');
    assert.equal(await ui.text('#error'), OFFLINE);
    assert.equal(await ui.isDisplayed('#error-details'), true);
    assert.equal(await ui.isDisplayed('#bar-track'), false);
    assert.equal(await ui.isDisplayed('#setup-failed-actions'), true);
    assert.equal(await ui.page.$eval('#setup-retry-btn', (el) => el.disabled), false);
  });

  test('AI already set up: ready callout, field hidden until asked for', async () => {
    await ui.open({ commands: { ai_already_configured: { result: true } } });
    const { page } = ui;
    await finishSetup(ui);
    await page.waitForFunction(() => document.getElementById('ai-ready').style.display === 'block');
    assert.equal(await ui.isDisplayed('#ai-need-token'), false);
    assert.equal(await ui.isDisplayed('#token-field'), false);
    assert.equal(await ui.text('#byo-toggle'), 'Prefer to use your own Anthropic key? ▾');
    await ui.shot('form-ai-ready');

    await page.click('#byo-toggle');
    assert.equal(await ui.text('#byo-toggle'), 'Prefer to use your own Anthropic key? ▴');
    assert.equal(await page.$eval('#byo-guide', (el) => el.classList.contains('open')), true);
    assert.equal(await ui.isDisplayed('#token-field'), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'api-key');
    await ui.shot('form-ai-ready-own-key');

    await page.click('#byo-toggle');
    assert.equal(await ui.text('#byo-toggle'), 'Prefer to use your own Anthropic key? ▾');
    assert.equal(await ui.isDisplayed('#token-field'), false);
  });

  test('a failed AI check counts as not set up', async () => {
    await ui.open({ commands: { ai_already_configured: { error: 'bridge gone' } } });
    await finishSetup(ui);
    await ui.page.waitForFunction(() => document.getElementById('ai-need-token').style.display === 'block');
    assert.equal(await ui.isDisplayed('#token-field'), true);
    assert.equal(await ui.isDisplayed('#ai-ready'), false);
  });

  test('transcription choice is offered only when supported and not yet ready', async () => {
    const cases = [
      [{ result: { supported: true, ready: false } }, true],
      [{ result: { supported: true, ready: true } }, false],
      [{ result: { supported: false, ready: false } }, false],
      [{ error: 'no' }, false],
    ];
    for (const [answer, offered] of cases) {
      await ui.open({ commands: { transcription_available: answer } });
      await finishSetup(ui);
      await ui.waitForCall('transcription_available');
      await ui.page.waitForTimeout(50);
      assert.equal(await ui.isDisplayed('#transcription-field'), offered, JSON.stringify(answer));
      if (offered) await ui.shot('form-transcription');
    }
  });

  test('guides, "More" blocks and the profile-learning note open and close', async () => {
    await ui.open({ commands: { transcription_available: { result: { supported: true, ready: false } } } });
    const { page } = ui;
    await finishSetup(ui);

    await page.click('#ai-guide-toggle');
    assert.equal(await ui.text('#ai-guide-toggle'), 'Where do I get the code? ▴');
    assert.equal(await ui.isDisplayed('#ai-guide'), true);
    await ui.shot('form-code-guide');
    await page.click('#ai-guide-toggle');
    assert.equal(await ui.text('#ai-guide-toggle'), 'Where do I get the code? ▾');
    assert.equal(await ui.isDisplayed('#ai-guide'), false);

    await page.locator('#transcription-field').waitFor();
    for (const id of ['transcription-more', 'gcal-more', 'profile-learning-more', 'heartbeat-more']) {
      const button = page.locator(`[data-more="${id}"]`);
      assert.equal(await button.textContent(), 'More ▾');
      assert.equal(await ui.isDisplayed(`#${id}`), false);
      await button.click();
      assert.equal(await button.textContent(), 'Less ▴');
      assert.equal(await ui.isDisplayed(`#${id}`), true);
    }
    // Opening a block never ticks or unticks its box.
    assert.deepEqual(
      await page.evaluate(() => ['install-transcription', 'gcal-invitations', 'profile-learning', 'telemetry-heartbeat']
        .map((id) => document.getElementById(id).checked)),
      [true, false, true, false]);
    assert.match(await ui.text('#transcription-more'), /~3\u00a0GB/);
    await ui.shotFull('form-more-open');
    await page.click('[data-more="gcal-more"]');
    assert.equal(await ui.isDisplayed('#gcal-more'), false);

    assert.equal(await ui.isDisplayed('#profile-learning-off-note'), false);
    await page.uncheck('#profile-learning');
    assert.equal(await ui.isDisplayed('#profile-learning-off-note'), true);
    await page.check('#profile-learning');
    assert.equal(await ui.isDisplayed('#profile-learning-off-note'), false);
  });

  test('the guide names a sign-up page only where the build sets one, and never a stand-in address', async () => {
    const guide = () => ui.page.evaluate(() => document.getElementById('ai-guide').innerText);
    for (const address of ['', 'http://practice.test/start', 'https://x.test/"><b>', null]) {
      await ui.open({ commands: { signup_address: address === null ? { error: 'unknown command' } : { result: address } } });
      await finishSetup(ui);
      await ui.page.click('#ai-guide-toggle');
      assert.equal(await ui.page.locator('#signup-link').isVisible(), false, String(address));
      assert.doesNotMatch(await guide(), /example|Enter your name/, String(address));
      assert.match(await guide(), /Paste the access code you were given below\./);
    }
  });

  test('the sign-up link opens through open_url, with an alert when that fails', async () => {
    await ui.open({ commands: { signup_address: { result: 'https://practice.test/start' } } });
    const { page } = ui;
    await finishSetup(ui);
    await page.click('#ai-guide-toggle');
    const link = page.locator('#signup-link');
    const href = await link.getAttribute('href');
    assert.equal(href, 'https://practice.test/start');
    assert.equal(await link.isVisible(), true);
    assert.equal(await link.textContent(), 'practice.test/start');
    assert.doesNotMatch(await page.evaluate(() => document.getElementById('ai-guide').innerText), /given below/);
    await link.click();
    assert.deepEqual((await ui.calls('open_url')).map((c) => c.args), [{ url: href }]);
    assert.equal(page.url().startsWith(ui.base), true);

    await ui.respond('open_url', { error: 'cannot open' });
    await link.click();
    await page.waitForFunction(() => true);
    await page.waitForTimeout(100);
    assert.deepEqual(ui.dialogs, [{ type: 'alert', message: `Open this URL in your browser:\n${href}` }]);
  });
});
