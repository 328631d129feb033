// The lock page (ui/lock.html) and the Lock section of Preferences: the
// passphrase by keyboard alone, a wrong one refused with the wait shown as a
// countdown, a passphrase that cannot be found leaving Quit, and axe-core
// clean in each state.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { usePage } from './harness.mjs';

const AXE = path.join(path.dirname(fileURLToPath(import.meta.url)), 'node_modules', 'axe-core', 'axe.min.js');

async function violations(ui) {
  if (!(await ui.page.evaluate(() => typeof window.axe === 'object'))) await ui.page.addScriptTag({ path: AXE });
  return ui.page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')}`));
  });
}

const focusedId = (ui) => ui.page.evaluate(() => document.activeElement && document.activeElement.id);

function lockPage(ui, { state = { wait_ms: 0, passphrase_missing: false }, commands = {}, colorScheme = 'light' } = {}) {
  return ui.open({
    page: 'lock.html',
    readyCall: 'lock_state',
    colorScheme,
    commands: { lock_state: { result: state }, quit_app: { result: null }, ...commands },
  });
}

describe('lock page', () => {
  const ui = usePage();

  for (const scheme of ['light', 'dark']) {
    test(`axe-core: no serious or critical violation in any state (${scheme})`, async () => {
      const found = [];
      const check = async (where) => found.push(...(await violations(ui)).map((v) => `${where}: ${v}`));
      await lockPage(ui, { colorScheme: scheme });
      await check('locked');
      await lockPage(ui, { colorScheme: scheme,
        commands: { unlock: { result: { unlocked: false, wrong: true, wait_ms: 8000 } } } });
      await ui.page.keyboard.type('not it');
      await ui.page.keyboard.press('Enter');
      await ui.page.waitForFunction(() => document.getElementById('lock-wait').textContent !== '');
      await check('wrong, waiting');
      await lockPage(ui, { colorScheme: scheme, state: { wait_ms: 0, passphrase_missing: true } });
      await ui.page.waitForFunction(() => !document.getElementById('lock-quit').hidden);
      await check('passphrase missing');
      assert.deepEqual(found, []);
    });
  }

  test('the passphrase has the focus and Return unlocks with it', async () => {
    await lockPage(ui, { commands: { unlock: { result: { unlocked: true } } } });
    assert.equal(await ui.text('h1'), 'Merivane is locked');
    assert.equal(await ui.page.getAttribute('label[for="passphrase"]', 'for'), 'passphrase');
    assert.equal(await ui.text('label[for="passphrase"]'), 'Passphrase');
    assert.equal(await focusedId(ui), 'passphrase');
    await ui.page.keyboard.type('quiet "harbour" </script> 42');
    await ui.page.keyboard.press('Enter');
    await ui.waitForCall('unlock');
    const calls = await ui.calls('unlock');
    assert.deepEqual(calls.map((c) => c.args), [{ passphrase: 'quiet "harbour" </script> 42' }]);
    assert.equal(await ui.text('#lock-message'), '');
  });

  test('a wrong passphrase is said, the field emptied, and tries wait out the countdown', async () => {
    await lockPage(ui, { commands: { unlock: { result: { unlocked: false, wrong: true, wait_ms: 0 } } } });
    await ui.page.keyboard.type('first guess');
    await ui.page.keyboard.press('Enter');
    await ui.page.waitForFunction(() => document.getElementById('lock-message').textContent !== '');
    assert.equal(await ui.text('#lock-message'), 'That passphrase is not right.');
    assert.equal(await ui.page.inputValue('#passphrase'), '');
    assert.equal(await focusedId(ui), 'passphrase');
    assert.equal(await ui.text('#lock-wait'), '');

    // The fifth wrong try starts a wait: shown, and no try goes out during it.
    await ui.respond('unlock', { result: { unlocked: false, wrong: true, wait_ms: 2500 } });
    await ui.page.keyboard.type('fifth guess');
    await ui.page.keyboard.press('Enter');
    await ui.page.waitForFunction(() => /try again in 3 seconds/.test(document.getElementById('lock-wait').textContent));
    assert.equal(await ui.page.isDisabled('#unlock-btn'), true);
    await ui.page.keyboard.type('during the wait');
    await ui.page.keyboard.press('Enter');
    assert.equal((await ui.calls('unlock')).length, 2);
    await ui.page.waitForFunction(() => document.getElementById('lock-wait').textContent === '', null, { timeout: 5000 });
    assert.equal(await ui.page.isDisabled('#unlock-btn'), false);
    await ui.respond('unlock', { result: { unlocked: true } });
    await ui.page.keyboard.press('Enter');
    await ui.waitForCall('unlock', 3);
    assert.equal((await ui.calls('unlock'))[2].args.passphrase, 'during the wait');
  });

  test('a wait still running when the page opens is counted down', async () => {
    await lockPage(ui, { state: { wait_ms: 4000, passphrase_missing: false } });
    await ui.page.waitForFunction(() => /try again in 4 seconds/.test(document.getElementById('lock-wait').textContent));
    assert.equal(await ui.page.isDisabled('#unlock-btn'), true);
  });

  test('a passphrase that cannot be found leaves Quit, by keyboard', async () => {
    await lockPage(ui, { state: { wait_ms: 0, passphrase_missing: true } });
    await ui.page.waitForFunction(() => !document.getElementById('lock-quit').hidden);
    assert.match(await ui.text('#lock-message'), /cannot find its passphrase/);
    assert.equal(await ui.page.isVisible('#unlock-form'), false);
    assert.equal(await focusedId(ui), 'lock-quit-btn');
    await ui.page.keyboard.press('Enter');
    await ui.waitForCall('quit_app');
  });
});

const PREFS = {
  updates: { checkAutomatically: true, installAutomatically: true, fromSystem: false },
  startup: { startAtLogin: false, reopenWindows: true },
};
const LOCK_OFF = { enabled: false, minutes: 10, passphraseSet: false, atStart: false };
const LOCK_SET = { enabled: false, minutes: 10, passphraseSet: true, atStart: false };

function prefsPage(ui, { lock = LOCK_OFF, commands = {}, colorScheme = 'light' } = {}) {
  return ui.open({
    page: 'preferences.html',
    readyCall: 'get_preferences',
    colorScheme,
    commands: {
      get_preferences: { result: { ...PREFS, lock } },
      close_preferences: { result: null },
      ...commands,
    },
  });
}

describe('preferences: Lock', () => {
  const ui = usePage();

  for (const scheme of ['light', 'dark']) {
    test(`axe-core: no serious or critical violation (${scheme})`, async () => {
      await prefsPage(ui, { colorScheme: scheme });
      await ui.page.waitForFunction(() => !document.getElementById('lock-section').hidden);
      await ui.page.click('#lock-enabled');
      await ui.page.waitForFunction(() => document.getElementById('lock-note').textContent !== '');
      assert.deepEqual(await violations(ui), []);
    });
  }

  test('shows what is held: the switch, "after" with its five choices, and the start', async () => {
    await prefsPage(ui, { lock: { enabled: true, minutes: 1, passphraseSet: true, atStart: true } });
    await ui.page.waitForFunction(() => !document.getElementById('lock-section').hidden);
    assert.equal(await ui.page.isChecked('#lock-enabled'), true);
    assert.equal(await ui.page.isChecked('#lock-at-start'), true);
    assert.equal(await ui.page.inputValue('#lock-minutes'), '1');
    const options = await ui.page.$$eval('#lock-minutes option', (os) => os.map((o) => o.value));
    assert.deepEqual(options, ['1', '5', '10', '15', '30']);
    assert.equal(await ui.text('label[for="lock-passphrase"]'), 'Passphrase');
    assert.equal(await ui.text('label[for="lock-repeat"]'), 'Repeat passphrase');
    assert.equal(await ui.text('#lock-set-passphrase'), 'Set passphrase');
  });

  test('switching the lock on without a passphrase asks for one first and saves nothing', async () => {
    await prefsPage(ui, { commands: { set_lock_preferences: { result: { ...LOCK_SET, enabled: true } } } });
    await ui.page.waitForFunction(() => !document.getElementById('lock-section').hidden);
    await ui.page.focus('#lock-enabled');
    await ui.page.keyboard.press('Space');
    await ui.page.waitForFunction(() => document.getElementById('lock-note').textContent !== '');
    assert.match(await ui.text('#lock-note'), /Set a passphrase first/);
    assert.equal(await ui.page.isChecked('#lock-enabled'), false);
    assert.equal(await focusedId(ui), 'lock-passphrase');
    assert.deepEqual(await ui.calls('set_lock_preferences'), []);
  });

  test('Return in the fields sets the passphrase, which is cleared from the page; then the lock switches on', async () => {
    await prefsPage(ui, { commands: {
      set_lock_passphrase: { result: LOCK_SET },
      set_lock_preferences: { result: { ...LOCK_SET, enabled: true } },
      set_lock_minutes: { result: { ...LOCK_SET, minutes: 1 } },
    } });
    await ui.page.waitForFunction(() => !document.getElementById('lock-section').hidden);
    await ui.page.focus('#lock-passphrase');
    await ui.page.keyboard.type('quiet harbour 42');
    await ui.page.keyboard.press('Tab');
    await ui.page.keyboard.type('quiet harbour 42');
    await ui.page.keyboard.press('Enter');
    await ui.waitForCall('set_lock_passphrase');
    assert.deepEqual((await ui.calls('set_lock_passphrase')).map((c) => c.args),
      [{ passphrase: 'quiet harbour 42', repeated: 'quiet harbour 42' }]);
    await ui.page.waitForFunction(() => document.getElementById('lock-note').textContent === 'The passphrase is set.');
    assert.equal(await ui.page.inputValue('#lock-passphrase'), '');
    assert.equal(await ui.page.inputValue('#lock-repeat'), '');
    await ui.page.click('#lock-enabled');
    await ui.waitForCall('set_lock_preferences');
    assert.deepEqual((await ui.calls('set_lock_preferences'))[0].args, { enabled: true });
    await ui.page.selectOption('#lock-minutes', '1');
    await ui.waitForCall('set_lock_minutes');
    assert.deepEqual((await ui.calls('set_lock_minutes'))[0].args, { minutes: '1' });
  });

  test('a refused passphrase says why and keeps the focus in the field', async () => {
    await prefsPage(ui, { commands: { set_lock_passphrase: { error: 'The two passphrases are not the same.' } } });
    await ui.page.waitForFunction(() => !document.getElementById('lock-section').hidden);
    await ui.page.fill('#lock-passphrase', 'quiet harbour 42');
    await ui.page.fill('#lock-repeat', 'quiet harbour 24');
    await ui.page.click('#lock-set-passphrase');
    await ui.page.waitForFunction(() => document.getElementById('lock-note').textContent !== '');
    assert.equal(await ui.text('#lock-note'), 'The two passphrases are not the same.');
    assert.equal(await focusedId(ui), 'lock-passphrase');
  });
});
