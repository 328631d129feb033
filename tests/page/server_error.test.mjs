// The server-error screen and its "Try again", and the wizard taking over
// the window.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, finishSetup, fillPractice } from './harness.mjs';

const RETRY_HINT = 'If this keeps happening, choose Quit in the Merivane menu of this window, wait ten seconds, and open Merivane again.';

describe('server error and wizard screens', () => {
  const ui = usePage();

  const retryState = () => ui.page.evaluate(() => {
    const b = document.getElementById('retry-btn');
    return [b.textContent, b.disabled, document.getElementById('retry-note').textContent];
  });

  test('a port held by another program is said so, its process number under Details, Try again in focus', async () => {
    await ui.open();
    const { page } = ui;
    const TAKEN = "Another program, python3, is using port 9222, which Merivane's dashboard needs. Close that program, then choose Try again.";
    const state = () => page.evaluate(() => ({
      lead: document.getElementById('server-error-lead').textContent,
      detail: document.getElementById('server-error-detail').textContent,
      more: document.getElementById('server-error-more').textContent,
      folded: !document.getElementById('server-error-details').open,
      details: getComputedStyle(document.getElementById('server-error-details')).display !== 'none',
      focus: document.activeElement.id,
    }));
    await ui.emit('server-error', `${TAKEN}\nDetails: process 26580`);
    await page.waitForFunction(() => document.activeElement.id === 'retry-btn');
    const taken = await state();
    assert.deepEqual({ ...taken, lead: undefined }, { lead: undefined, detail: TAKEN, more: 'process 26580', folded: true, details: true, focus: 'retry-btn' });
    assert.doesNotMatch(taken.lead, /previous copy/);
    assert.match(taken.lead, /another program is using its place on this computer/);
    assert.equal(await page.locator('#server-error-more').isVisible(), false);
    await ui.shot('server-error-port-taken');
    // Any other failure keeps the screen's own words, with nothing folded away.
    await ui.emit('server-error', 'Failed to start combined_dashboard.py: No such file or directory (os error 2)');
    const other = await state();
    assert.match(other.lead, /previous copy of Merivane/);
    assert.equal(other.details, false);
    assert.equal(other.detail, 'Failed to start combined_dashboard.py: No such file or directory (os error 2)');
  });

  test('replaces any screen, and "Try again" waits for the outcome', async () => {
    await ui.open({ commands: { retry_server_launch: { defer: true } } });
    const { page } = ui;
    // From the progress screen at load (a normal start).
    await ui.emit('server-error', "the server didn't respond on port 9222 within 40 seconds");
    assert.deepEqual(await ui.screensOnShow(), ['server-error-screen']);
    assert.equal(await ui.text('#server-error-detail'), "the server didn't respond on port 9222 within 40 seconds");
    assert.deepEqual(await retryState(), ['Try again', false, RETRY_HINT]);
    assert.equal(await page.locator('#server-error-screen').getByText('Your practice').count(), 0);
    await ui.shot('server-error');

    await page.click('#retry-btn');
    await ui.waitForCall('retry_server_launch');
    assert.deepEqual(await retryState(), ['Starting…', true,
      'This can take up to a minute. This window closes on its own once Merivane is open.']);
    await ui.shot('server-error-retrying');

    // Success changes nothing; a renewed failure arrives as a new event.
    await ui.settle('retry_server_launch', { result: null });
    await page.waitForTimeout(100);
    assert.deepEqual((await retryState()).slice(0, 2), ['Starting…', true]);
    await ui.emit('server-error', 'port 9222 is in use');
    assert.deepEqual(await retryState(), ['Try again', false, RETRY_HINT]);
    assert.equal(await ui.text('#server-error-detail'), 'port 9222 is in use');

    // A rejected call re-arms the button at once.
    await page.click('#retry-btn');
    await ui.waitForCall('retry_server_launch', 2);
    await ui.settle('retry_server_launch', { error: 'bridge unavailable' });
    await page.waitForFunction(() => !document.getElementById('retry-btn').disabled);
    assert.deepEqual(await retryState(), ['Try again', false, RETRY_HINT]);
  });

  test('a server error during a screen change is not undone by it', async () => {
    await ui.open();
    const { page } = ui;
    await finishSetup(ui);
    await fillPractice(ui);
    await page.click('#save-btn');               // starts the 300 ms move to the no-key screen
    await ui.emit('server-error', 'failed');
    await page.waitForTimeout(800);
    assert.deepEqual(await ui.screensOnShow(), ['server-error-screen']);
    assert.equal(await page.$eval('#config-screen', (el) => el.classList.contains('visible')), false);
  });

  test('wizard_env and wizard_needed show the wizard alone and ask for a resize', async () => {
    await ui.open();
    const { page } = ui;
    await finishSetup(ui);
    await ui.emit('wizard_env', { data_dir: '/data', resources_dir: '/res', python_path: '/data/venv/bin/python' });
    assert.deepEqual(await page.evaluate(() => [window.__DATA_DIR__, window.__RESOURCES_DIR__, window.__PYTHON_PATH__]),
      ['/data', '/res', '/data/venv/bin/python']);
    await ui.emit('wizard_needed', true);
    assert.deepEqual(await ui.screensOnShow(), ['wizard']);
    await page.waitForTimeout(100);

    await ui.emit('server-error', 'failed again');
    assert.deepEqual(await ui.screensOnShow(), ['server-error-screen']);
  });
});
