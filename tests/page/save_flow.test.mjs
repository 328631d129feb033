// Saving the practice form: checks, the no-key screen, the buttons while
// saving, what reaches save_config and the settings sent to the dashboard.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, finishSetup, fillPractice, SETTINGS_URL } from './harness.mjs';

const ERROR_COLOUR = 'rgb(139, 58, 58)';

describe('saving the practice form', () => {
  const ui = usePage();

  const colour = (selector) => ui.page.$eval(selector, (el) => getComputedStyle(el).color);

  // Saves the form with a code and the heartbeat chosen; the moment the page
  // called save_config (not when the test saw it: on a loaded machine the
  // test can notice the call late).
  const saveWithHeartbeat = async () => {
    await finishSetup(ui);
    await fillPractice(ui);
    await ui.page.fill('#api-key', 'code');
    await ui.page.check('#telemetry-heartbeat');
    await ui.page.click('#save-btn');
    await ui.waitForCall('save_config');
    return (await ui.calls('save_config'))[0].at;
  };

  test('a refused save marks the fields it was refused for and brings the first into view with the focus', async () => {
    await ui.open();
    const { page } = ui;
    await finishSetup(ui);
    const MISSING = 'Please fill in your name, practice name, and email.';
    const MALFORMED = 'Please check the practice email: it needs a name, an @ and the rest of the address after it.';
    const cases = [
      { fields: { name: '' }, invalid: ['name'], note: MISSING },
      { fields: { business: ' ', email: '' }, invalid: ['business', 'email'], note: MISSING },
      { fields: { name: '', email: 'not-an-email' }, invalid: ['name', 'email'], note: MISSING },
      { fields: { email: 'not-an-email' }, invalid: ['email'], note: MALFORMED },
      { fields: { email: 'jane@' }, invalid: ['email'], note: MALFORMED },
      { fields: { email: '@practice.org' }, invalid: ['email'], note: MALFORMED },
      { fields: { email: 'jane@practice' }, invalid: ['email'], note: MALFORMED },
      { fields: { email: 'jane smith@practice.org' }, invalid: ['email'], note: MALFORMED },
      { fields: { email: 'jane@practice..org' }, invalid: ['email'], note: MALFORMED },
    ];
    const state = () => page.evaluate(() => ({
      invalid: ['name', 'business', 'email'].filter((id) => document.getElementById(id).getAttribute('aria-invalid') === 'true'),
      focus: document.activeElement.id,
      inView: (() => {
        const r = document.activeElement.getBoundingClientRect();
        return r.top >= 0 && r.bottom <= window.innerHeight;
      })(),
    }));
    for (const c of cases) {
      const label = JSON.stringify(c.fields);
      await fillPractice(ui, { name: 'Jane', business: 'Practice', email: 'jane@practice.org', ...c.fields });
      // The button at the foot of a long form, the fields out of sight.
      await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
      await page.click('#save-btn');
      assert.equal(await ui.text('#save-note'), c.note, label);
      assert.deepEqual(await state(), { invalid: c.invalid, focus: c.invalid[0], inView: true }, label);
    }
    assert.deepEqual(await ui.calls('save_config'), []);
    await ui.shot('form-malformed-email');
    // Mending a field takes its mark away; a good address saves.
    await page.fill('#email', 'jane@practice.org');
    assert.deepEqual((await state()).invalid, []);
    await page.fill('#api-key', 'mv_code');
    await page.click('#save-btn');
    await ui.waitForCall('save_config');
    assert.equal((await ui.calls('save_config'))[0].args.email, 'jane@practice.org');
  });

  test('missing details: message in the error colour, nothing called; Return saves once the form is filled', async () => {
    await ui.open();
    const { page } = ui;
    await finishSetup(ui);
    const blanks = [
      { name: '   ', business: 'Practice', email: 'a@b.c' },
      { name: 'Jane', business: ' \t ', email: 'a@b.c' },
      { name: 'Jane', business: 'Practice', email: '  ' },
    ];
    for (const fields of blanks) {
      await fillPractice(ui, fields);
      await page.click('#save-btn');
      assert.equal(await ui.text('#save-note'), 'Please fill in your name, practice name, and email.');
      assert.equal(await colour('#save-note'), ERROR_COLOUR);
    }
    await ui.shot('form-missing-details');
    // Return on a field with a detail missing only repeats the reminder.
    await page.press('#email', 'Enter');
    await page.waitForTimeout(100);
    assert.deepEqual(await ui.calls('save_config'), []);
    await fillPractice(ui);
    await page.fill('#api-key', 'mv_code');
    await ui.respond('save_config', { defer: true });
    await page.press('#api-key', 'Enter');
    await ui.waitForCall('save_config');
    // While the save is under way, Return does not start a second one.
    await page.press('#email', 'Enter');
    await page.waitForTimeout(200);
    assert.equal((await ui.calls('save_config')).length, 1);
    assert.equal((await ui.calls('save_config'))[0].args.apiKey, 'mv_code');
    assert.deepEqual(await ui.screensOnShow(), ['config-screen']);
  });

  test('no code and no AI: the no-key screen, then "Open Merivane" saves with an empty code', async () => {
    await ui.open();
    const { page } = ui;
    await finishSetup(ui);
    await fillPractice(ui, { name: '  Jane Smith ', business: 'Smith Therapy ', email: ' jane@example.com' });
    await page.click('#save-btn');
    await ui.waitVisible('#nokey-screen');
    assert.deepEqual(await ui.screensOnShow(), ['nokey-screen']);
    assert.deepEqual(await ui.calls('save_config'), []);
    await ui.shot('nokey');

    await page.click('#open-btn');
    await ui.waitForCall('save_config');
    const [call] = await ui.calls('save_config');
    assert.deepEqual(call.args, {
      name: 'Jane Smith', business: 'Smith Therapy', email: 'jane@example.com', apiKey: '',
      installTranscription: false, enableProfileLearning: true,
    });
    await page.waitForFunction(() => document.getElementById('open-btn').textContent === 'Opening Merivane…');
    assert.equal(await page.$eval('#open-btn', (b) => b.disabled), true);
  });

  test('"← Add a token first" goes back to the form with the code field focused', async () => {
    await ui.open();
    const { page } = ui;
    await finishSetup(ui);
    await fillPractice(ui);
    await page.click('#save-btn');
    await ui.waitVisible('#nokey-screen');
    await page.click('#back-btn');
    await ui.waitVisible('#config-screen');
    assert.deepEqual(await ui.screensOnShow(), ['config-screen']);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'api-key');
    assert.equal(await page.inputValue('#name'), 'Jane Smith');
  });

  test('"← Add a token first" is off while the practice starts, and on again when the save is refused', async () => {
    await ui.open({ commands: { save_config: { defer: true } } });
    const { page } = ui;
    await finishSetup(ui);
    await fillPractice(ui);
    await page.click('#save-btn');
    await ui.waitVisible('#nokey-screen');
    const back = () => page.$eval('#back-btn', (b) => [b.disabled, b.getAttribute('aria-disabled')].join('|'));
    assert.equal(await back(), 'false|');
    await page.click('#open-btn');
    await ui.waitForCall('save_config');
    assert.equal(await back(), 'true|true');
    // It looks as off as it is.
    const colour = () => page.$eval('#back-btn', (b) => getComputedStyle(b).color);
    assert.equal(await colour(), 'rgb(176, 168, 152)');
    // A click in the moment the start runs (a script's too) changes nothing.
    await page.evaluate(() => document.getElementById('back-btn').click());
    await page.waitForTimeout(500);
    assert.deepEqual(await ui.screensOnShow(), ['nokey-screen']);
    await ui.shot('nokey-starting');

    await ui.settle('save_config', { error: 'Could not write config.yaml: No space left on device' });
    await page.waitForFunction(() => !document.getElementById('back-btn').disabled);
    assert.equal(await back(), 'false|');
    await page.click('#back-btn');
    await ui.waitVisible('#config-screen');

    // Saved: the start goes on and the way back stays off.
    await page.click('#save-btn');
    await ui.waitVisible('#nokey-screen');
    await page.click('#open-btn');
    await ui.waitForCall('save_config', 2);
    await ui.settle('save_config', { result: null });
    await page.waitForFunction(() => document.getElementById('open-btn').textContent === 'Opening Merivane…');
    assert.equal(await back(), 'true|true');
  });

  test('no code while AI already works saves at once', async () => {
    await ui.open({ commands: { ai_already_configured: { result: true } } });
    const { page } = ui;
    await finishSetup(ui);
    await ui.waitForCall('ai_already_configured');
    await page.waitForFunction(() => document.getElementById('ai-ready').style.display === 'block');
    await fillPractice(ui);
    await page.click('#save-btn');
    await ui.waitForCall('save_config');
    assert.equal((await ui.calls('save_config'))[0].args.apiKey, '');
    assert.deepEqual(await ui.screensOnShow(), ['config-screen']);
  });

  test('while saving both buttons are disabled; a failure re-arms them and a second press retries', async () => {
    await ui.open({ commands: { save_config: { defer: true } } });
    const { page } = ui;
    await finishSetup(ui);
    await fillPractice(ui);
    await page.fill('#api-key', '  sk-ant-test-key  ');
    await page.click('#save-btn');
    await ui.waitForCall('save_config');
    const buttons = () => page.evaluate(() => ['save-btn', 'open-btn'].map((id) => {
      const b = document.getElementById(id);
      return [b.textContent, b.disabled];
    }));
    assert.deepEqual(await buttons(), [['Starting…', true], ['Starting…', true]]);
    assert.equal(await ui.text('#save-note'), 'Starting your dashboards…');
    assert.equal((await ui.calls('save_config'))[0].args.apiKey, 'sk-ant-test-key');
    await ui.shot('form-starting');

    await ui.settle('save_config', { error: 'Could not write config.yaml: Permission denied' });
    await page.waitForFunction(() => !document.getElementById('save-btn').disabled);
    assert.deepEqual(await buttons(), [['Save & Open Merivane', false], ['Open Merivane', false]]);
    assert.equal(await ui.text('#save-note'), 'Error: Could not write config.yaml: Permission denied');
    assert.equal(await ui.text('#save-lead'),
      'Merivane could not save your settings on this computer. Check that the disk is not full, then try again.');
    assert.equal(await colour('#save-note'), ERROR_COLOUR);
    assert.equal(await page.inputValue('#api-key'), '  sk-ant-test-key  ');
    await ui.shot('form-save-error');

    await page.click('#save-btn');
    await ui.waitForCall('save_config', 2);
    await ui.settle('save_config', { result: null });
    await page.waitForFunction(() => document.getElementById('save-btn').textContent === 'Opening Merivane…');
    assert.deepEqual(await buttons(), [['Opening Merivane…', true], ['Opening Merivane…', true]]);
    await ui.shot('form-opening');
  });

  test('a failed save from the no-key screen is shown there', async () => {
    await ui.open({ commands: { save_config: { error: 'Could not read config.yaml: No such file or directory' } } });
    const { page } = ui;
    await finishSetup(ui);
    await fillPractice(ui);
    await page.click('#save-btn');
    await ui.waitVisible('#nokey-screen');
    await page.click('#open-btn');
    await page.waitForFunction(() => document.getElementById('nokey-error').textContent !== '');
    assert.equal(await ui.text('#nokey-error'), 'Error: Could not read config.yaml: No such file or directory');
    assert.match(await ui.text('#nokey-lead'), /^Merivane could not read its settings file, so nothing was saved\./);
    assert.equal(await page.$eval('#open-btn', (b) => [b.textContent, b.disabled].join('|')), 'Open Merivane|false');
    await ui.shot('nokey-save-error');
  });

  test('checkbox values: transcription only when offered, profile learning always sent', async () => {
    const cases = [
      { offered: false, untickProfile: false, expect: { installTranscription: false, enableProfileLearning: true } },
      { offered: true, untickProfile: true, expect: { installTranscription: true, enableProfileLearning: false } },
    ];
    for (const c of cases) {
      const answer = { result: { supported: c.offered, ready: false } };
      await ui.open({ commands: { transcription_available: answer, ai_already_configured: { result: true } } });
      const { page } = ui;
      await finishSetup(ui);
      await ui.waitForCall('transcription_available');
      await page.waitForFunction(() => document.getElementById('ai-ready').style.display === 'block');
      await fillPractice(ui);
      assert.equal(await page.isChecked('#install-transcription'), true);
      if (c.untickProfile) await page.uncheck('#profile-learning');
      await page.check('#gcal-invitations');
      await page.click('#save-btn');
      await ui.waitForCall('save_config');
      const { args } = (await ui.calls('save_config'))[0];
      assert.equal(args.installTranscription, c.expect.installTranscription);
      assert.equal(args.enableProfileLearning, c.expect.enableProfileLearning);
      assert.equal('gcalInvitations' in args || 'telemetryHeartbeat' in args, false);
    }
  });

  test('settings reach the dashboard only for ticked boxes, retried until it answers', async () => {
    // Nothing ticked: no request at all.
    await ui.open();
    let page = ui.page;
    await finishSetup(ui);
    await fillPractice(ui);
    await page.fill('#api-key', 'code');
    await page.click('#save-btn');
    await ui.waitForCall('save_config');
    await page.waitForTimeout(2600);
    assert.deepEqual(ui.settingsRequests, []);

    // The heartbeat alone, with the server down, then failing, then up.
    await ui.open({ settingsStatus: ['abort', 500, 200] });
    page = ui.page;
    const saved = await saveWithHeartbeat();
    await page.waitForFunction(() => document.getElementById('save-btn').textContent === 'Opening Merivane…');
    while (ui.settingsRequests.length < 3 && Date.now() - saved < 15000) await page.waitForTimeout(200);
    await page.waitForTimeout(2500);
    assert.equal(ui.settingsRequests.length, 3, 'stops after the first success');
    for (const request of ui.settingsRequests) {
      assert.equal(request.method, 'PUT');
      assert.equal(request.url, SETTINGS_URL);
      assert.equal(request.headers['content-type'], 'application/json');
      assert.equal(request.headers['x-merivane-secret'], 'ab'.repeat(32));
      assert.deepEqual(JSON.parse(request.body), { telemetry_heartbeat: true });
    }
    // Each attempt waits two seconds first.
    assert.ok(ui.settingsRequests[0].at - saved >= 1900);
    assert.ok(ui.settingsRequests[1].at - ui.settingsRequests[0].at >= 1900);
  });

  test('no settings request goes out before the server has a secret to show', async () => {
    await ui.open({ commands: { dashboard_secret: { result: { secret: null } } } });
    const page = ui.page;
    const saved = await saveWithHeartbeat();
    while ((await ui.calls('dashboard_secret')).length < 2 && Date.now() - saved < 15000) await page.waitForTimeout(200);
    assert.ok((await ui.calls('dashboard_secret')).length >= 2, 'asked again after the first empty answer');
    assert.deepEqual(ui.settingsRequests, []);
  });
});
