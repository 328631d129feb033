// Texts from the native side (event payloads, rejection reasons) are shown
// as the characters they are, never interpreted as markup, and a rejection
// reads the same wherever the page reports it.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, finishSetup, fillPractice } from './harness.mjs';

const HOSTILE = '<img src=x onerror="window.__pwned=1"><b>bold</b> & </script><script>window.__pwned=2</script>';

describe('markup in texts', () => {
  const ui = usePage();

  async function assertInert() {
    await ui.page.waitForTimeout(150);
    assert.deepEqual(await ui.page.evaluate(() => [
      window.__pwned,
      document.querySelectorAll('img').length,
      document.querySelectorAll('body b').length,
    ]), [undefined, 0, 0]);
  }

  // Finishes setup, saves the practice form with an access code and waits for
  // the form's error note.
  async function saveFormUntilError() {
    await finishSetup(ui);
    await fillPractice(ui);
    await ui.page.fill('#api-key', 'code');
    await ui.page.click('#save-btn');
    await ui.page.waitForFunction(() => document.getElementById('save-note').textContent.startsWith('Error: '));
  }

  test('progress, setup error and server error texts show literally', async () => {
    await ui.open();
    await ui.emit('setup-progress', { step: HOSTILE, percent: 20 });
    assert.equal(await ui.text('#status'), HOSTILE);
    await ui.emit('setup-error', HOSTILE);
    assert.equal(await ui.text('#error'), HOSTILE);
    await assertInert();
    await ui.emit('server-error', HOSTILE);
    assert.equal(await ui.text('#server-error-detail'), HOSTILE);
    await assertInert();
    await ui.shot('server-error-hostile-text');
  });

  test('rejection reasons of save_config and save_api_key show literally', async () => {
    await ui.open({ commands: { save_config: { error: HOSTILE }, save_api_key: { error: HOSTILE } } });
    const { page } = ui;
    await saveFormUntilError();
    assert.equal(await ui.text('#save-note'), `Error: ${HOSTILE}`);
    await assertInert();

    await ui.emit('show-api-key-form', { setup_complete: true, token: HOSTILE });
    await ui.waitVisible('#apikey-screen');
    assert.equal(await page.inputValue('#apikey-code'), HOSTILE);
    await page.click('#apikey-save');
    await page.waitForFunction(() => document.getElementById('apikey-note').textContent.startsWith('Error: '));
    assert.equal(await ui.text('#apikey-note'), `Error: ${HOSTILE}`);
    await assertInert();
  });

  test('a rejection shows as its text, its message or its printed value, on the form and in the wizard', async () => {
    const cases = [
      ['Could not write config.yaml: Permission denied', 'Could not write config.yaml: Permission denied'],
      [{ message: 'the native side gave no answer' }, 'the native side gave no answer'],
      [42, '42'],
      [null, 'null'],
    ];
    for (const [reason, shown] of cases) {
      await ui.open({ commands: { save_config: { error: reason }, register_practice_db_mcp: { error: reason } } });
      const { page } = ui;
      await saveFormUntilError();
      assert.equal(await ui.text('#save-note'), `Error: ${shown}`, JSON.stringify(reason));

      await ui.emit('wizard_needed', true);
      await page.evaluate(() => window.__wizard.show('register'));
      await page.click('#btn-register');
      await page.waitForFunction(() => document.querySelector('#register-status .wizard-err') !== null);
      assert.equal(await ui.text('#register-status .wizard-err'), `Failed: ${shown}`, JSON.stringify(reason));
    }
  });

  test('a deep-link token stays a field value', async () => {
    await ui.open();
    await finishSetup(ui);
    await ui.emit('deep-link-token', HOSTILE);
    await ui.page.waitForFunction(() => document.activeElement.id === 'api-key');
    assert.equal(await ui.page.inputValue('#api-key'), HOSTILE.trim());
    await assertInert();
  });
});
