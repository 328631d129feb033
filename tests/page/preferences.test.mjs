// The Preferences page (ui/preferences.html): its sections shown from what
// the native side holds, each switch saved as it changes and put back when
// the save is refused, everything reachable by keyboard, and axe-core clean.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { usePage } from './harness.mjs';

const AXE = path.join(path.dirname(fileURLToPath(import.meta.url)), 'node_modules', 'axe-core', 'axe.min.js');

const DEFAULTS = {
  updates: { checkAutomatically: true, installAutomatically: true, fromSystem: false },
  startup: { startAtLogin: false, reopenWindows: true },
};

function prefsPage(ui, { values = DEFAULTS, commands = {}, colorScheme = 'light' } = {}) {
  return ui.open({
    page: 'preferences.html',
    readyCall: 'get_preferences',
    colorScheme,
    commands: {
      get_preferences: { result: values },
      set_update_preferences: { result: values.updates },
      set_startup_preferences: { result: values.startup },
      close_preferences: { result: null },
      ...commands,
    },
  });
}

async function violations(ui) {
  if (!(await ui.page.evaluate(() => typeof window.axe === 'object'))) await ui.page.addScriptTag({ path: AXE });
  return ui.page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')}`));
  });
}

const shown = (ui, selector) => ui.page.locator(selector).isVisible();
const focusedId = (ui) => ui.page.evaluate(() => document.activeElement && document.activeElement.id);

describe('preferences page', () => {
  const ui = usePage();

  for (const scheme of ['light', 'dark']) {
    test(`axe-core: no serious or critical violation in any state (${scheme})`, async () => {
      const found = [];
      const check = async (where) => found.push(...(await violations(ui)).map((v) => `${where}: ${v}`));
      await prefsPage(ui, { colorScheme: scheme });
      await ui.page.waitForFunction(() => !document.getElementById('updates-section').hidden);
      await check('defaults');
      await prefsPage(ui, { colorScheme: scheme, commands: { set_update_preferences: { error: 'Merivane could not save your preferences (No space left on device (os error 28)). Check that the disk is not full, then try again.' } } });
      await ui.page.click('#check-updates');
      await ui.page.waitForFunction(() => document.getElementById('updates-note').textContent !== '');
      await check('save refused');
      await prefsPage(ui, { colorScheme: scheme, values: { ...DEFAULTS, updates: { fromSystem: true } } });
      await check('updates from the system');
      await ui.open({ page: 'preferences.html', readyCall: 'get_preferences', colorScheme: scheme,
        commands: { get_preferences: { error: 'the data folder is not known yet' } } });
      await ui.page.waitForFunction(() => !document.getElementById('prefs-error').hidden);
      await check('not read');
      assert.deepEqual(found, []);
    });
  }

  test('each section shows what the native side holds, and only the sections it names', async () => {
    const cases = [
      { values: DEFAULTS, checked: { '#check-updates': true, '#install-updates': true, '#start-at-login': false, '#reopen-windows': true } },
      { values: { updates: { checkAutomatically: false, installAutomatically: false }, startup: { startAtLogin: true, reopenWindows: false } },
        checked: { '#check-updates': false, '#install-updates': false, '#start-at-login': true, '#reopen-windows': false } },
    ];
    for (const c of cases) {
      await prefsPage(ui, { values: c.values });
      await ui.page.waitForFunction(() => !document.getElementById('startup-section').hidden);
      for (const [selector, checked] of Object.entries(c.checked))
        assert.equal(await ui.page.isChecked(selector), checked, `${selector} for ${JSON.stringify(c.values)}`);
    }
    // A copy the system's software manager updates offers no update choices.
    await prefsPage(ui, { values: { ...DEFAULTS, updates: { fromSystem: true, checkAutomatically: true, installAutomatically: true } } });
    await ui.page.waitForFunction(() => !document.getElementById('updates-section').hidden);
    assert.equal(await shown(ui, '#updates-from-system'), true);
    assert.equal(await ui.text('#updates-from-system'), "Updates come from your system's software manager");
    assert.equal(await shown(ui, '#check-updates'), false);
    assert.equal(await shown(ui, '#install-updates'), false);
    // A section the native side does not name stays out of sight.
    await prefsPage(ui, { values: { startup: DEFAULTS.startup } });
    await ui.page.waitForFunction(() => !document.getElementById('startup-section').hidden);
    assert.equal(await shown(ui, '#updates-section'), false);
  });

  test('the keyboard reaches and changes every choice, and Escape closes the window', async () => {
    await prefsPage(ui, { commands: { set_update_preferences: { result: { ...DEFAULTS.updates, checkAutomatically: false } } } });
    const { page } = ui;
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'prefs-title');
    const order = [];
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press('Tab');
      order.push(await focusedId(ui));
    }
    assert.deepEqual(order, ['check-updates', 'install-updates', 'start-at-login', 'reopen-windows']);
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focusedId(ui), 'check-updates');
    await page.keyboard.press('Space');
    await ui.waitForCall('set_update_preferences');
    assert.deepEqual((await ui.calls('set_update_preferences')).map((c) => c.args), [{ checkAutomatically: false }]);
    assert.equal(await page.isChecked('#check-updates'), false);
    // The switch keeps the focus after its save.
    assert.equal(await focusedId(ui), 'check-updates');
    assert.equal(await page.getByRole('switch', { name: 'Check for updates automatically' }).count(), 1);
    await page.keyboard.press('Escape');
    await ui.waitForCall('close_preferences');
  });

  test('a refused save puts the switch back and says why, in text that can be copied', async () => {
    const why = 'Merivane could not save your preferences (Read-only file system (os error 30)). Check that the disk is not full, then try again.';
    await prefsPage(ui, { commands: { set_startup_preferences: { error: why } } });
    await ui.page.waitForFunction(() => !document.getElementById('startup-section').hidden);
    await ui.page.click('#reopen-windows');
    await ui.page.waitForFunction(() => document.getElementById('startup-note').textContent !== '');
    assert.equal(await ui.text('#startup-note'), why);
    assert.equal(await ui.page.isChecked('#reopen-windows'), true);
    assert.deepEqual((await ui.calls('set_startup_preferences')).map((c) => c.args), [{ reopenWindows: false }]);
    assert.equal(await ui.page.$eval('#startup-note', (el) => getComputedStyle(el).userSelect), 'text');
    // The next change that is saved clears the reason.
    await ui.respond('set_startup_preferences', { result: { startAtLogin: true, reopenWindows: true } });
    await ui.page.click('#start-at-login');
    await ui.page.waitForFunction(() => document.getElementById('startup-note').textContent === '');
    assert.equal(await ui.page.isChecked('#start-at-login'), true);
  });

  test('two changes on their way when both are refused leave the switch as the native side keeps it', async () => {
    await prefsPage(ui, { commands: { set_update_preferences: { defer: true } } });
    await ui.page.waitForFunction(() => !document.getElementById('updates-section').hidden);
    await ui.page.click('#install-updates');
    await ui.page.click('#install-updates');
    await ui.waitForCall('set_update_preferences', 2);
    assert.deepEqual((await ui.calls('set_update_preferences')).map((c) => c.args),
      [{ installAutomatically: false }, { installAutomatically: true }]);
    assert.equal(await ui.settle('set_update_preferences', { error: 'Merivane could not save your preferences (Disk quota exceeded (os error 122)). Check that the disk is not full, then try again.' }), 2);
    await ui.waitForCall('get_preferences', 2);
    await ui.page.waitForFunction(() => document.getElementById('install-updates').checked === true);
    assert.match(await ui.text('#updates-note'), /^Merivane could not save your preferences/);
  });

  test('preferences that cannot be read are said plainly, with no choices shown', async () => {
    await ui.open({ page: 'preferences.html', readyCall: 'get_preferences',
      commands: { get_preferences: { error: 'the data folder is not known yet' } } });
    await ui.page.waitForFunction(() => !document.getElementById('prefs-error').hidden);
    assert.equal(await ui.text('#prefs-error'), 'Merivane could not read your preferences: the data folder is not known yet');
    assert.equal(await shown(ui, '#updates-section'), false);
    assert.equal(await shown(ui, '#startup-section'), false);
  });

  describe('backups', () => {
    const KEY = 'AGE-SECRET-KEY-1QQQ9Y2XJ8L9T3U4TD6Y0RGHQ5MC4XWPMFEMRDK5G5GA9L8XSU6SQH3WR3G';
    const OFF = { enabled: false, folder: '', keySaved: false, status: 'Last backup: none yet', busy: false, checkResult: '', drillDue: false };
    const ON = { ...OFF, enabled: true, keySaved: true, folder: '/media/usb/Backups', status: 'Last backup: today at 14:05' };
    const page = (commands = {}, backups = OFF, colorScheme = 'light') =>
      prefsPage(ui, { colorScheme, values: { ...DEFAULTS, backups }, commands });

    test('the recovery key is shown once, selectable, and gone after "I have saved it"', async () => {
      await page({
        set_backup_preferences: { result: { ...OFF, recoveryKey: KEY } },
        confirm_recovery_key_saved: { result: { ...ON, busy: false } },
      });
      await ui.page.waitForFunction(() => !document.getElementById('backups-section').hidden);
      assert.equal(await shown(ui, '#recovery-key'), false);
      await ui.page.click('#back-up-automatically');
      await ui.page.waitForFunction(() => !document.getElementById('recovery-key-block').hidden);
      assert.equal(await ui.text('#recovery-key'), KEY);
      assert.equal(await ui.page.$eval('#recovery-key', (el) => getComputedStyle(el).userSelect), 'all');
      assert.equal(await ui.page.isChecked('#back-up-automatically'), true);
      for (const name of ['Save to a file…', 'Print…', 'I have saved it'])
        assert.equal(await ui.page.getByRole('button', { name }).count(), 1, name);
      await ui.page.click('#save-recovery-key');
      await ui.waitForCall('save_recovery_key');
      assert.deepEqual((await ui.calls('save_recovery_key')).map((c) => c.args), [{ recoveryKey: KEY }]);
      await ui.page.click('#recovery-key-saved');
      await ui.waitForCall('confirm_recovery_key_saved');
      await ui.page.waitForFunction(() => document.getElementById('recovery-key-block').hidden);
      assert.equal(await ui.text('#recovery-key'), '');
      assert.equal(await ui.text('#backup-status'), 'Last backup: today at 14:05');
      assert.equal(await ui.text('#backup-folder'), '/media/usb/Backups');
    });

    test('"Keep" offers the listed choices, shows the stored one, saves a change and puts a refused one back', async () => {
      const CHOICES = [
        { id: 'standard', words: 'Every backup of the last 7 days, one a week for 8 weeks, one a month for 12 months' },
        { id: 'shorter', words: 'Every backup of the last 7 days and one a week for 4 weeks: for a small drive' },
        { id: 'everything', words: 'Every backup: none is ever deleted, the folder only grows' },
      ];
      const why = 'The backup settings could not be saved: Read-only file system (os error 30)';
      await page({ set_backup_keep: { defer: true } }, { ...ON, keep: 'shorter', keepChoices: CHOICES });
      await ui.page.waitForFunction(() => !document.getElementById('backups-section').hidden);
      const keep = ui.page.getByRole('combobox', { name: 'Keep' });
      assert.equal(await keep.inputValue(), 'shorter');
      // The closed list cuts a long choice short: it is written out below.
      assert.equal(await ui.text('#backup-keep-words'), CHOICES[1].words + '.');
      assert.deepEqual(await ui.page.$$eval('#backup-keep option', (os) => os.map((o) => o.textContent)),
        CHOICES.map((c) => c.words));
      await keep.selectOption('everything');
      await ui.waitForCall('set_backup_keep');
      assert.deepEqual((await ui.calls('set_backup_keep')).map((c) => c.args), [{ keep: 'everything' }]);
      assert.equal(await ui.settle('set_backup_keep', { result: { ...ON, keep: 'everything', keepChoices: CHOICES } }), 1);
      await ui.page.waitForFunction(() => document.getElementById('backup-keep').dataset.stored === 'everything');
      // Refused: the stored choice comes back and the note says why.
      await keep.selectOption('standard');
      await ui.page.waitForFunction(() => window.__mock.calls.filter((c) => c.command === 'set_backup_keep').length === 2);
      // While it is being saved, the words are the new choice's.
      assert.equal(await ui.text('#backup-keep-words'), CHOICES[0].words + '.');
      assert.equal(await ui.settle('set_backup_keep', { error: why }), 1);
      await ui.page.waitForFunction(() => document.getElementById('backups-note').textContent !== '');
      assert.equal(await ui.text('#backups-note'), why);
      assert.equal(await keep.inputValue(), 'everything');
      assert.equal(await ui.text('#backup-keep-words'), CHOICES[2].words + '.');
    });

    test('a refused switch is put back and says why; a check sends the key and forgets it', async () => {
      const why = 'The backup settings could not be saved: Read-only file system (os error 30)';
      await page({ set_backup_preferences: { error: why }, check_backups_now: { result: { ...ON, checkResult: 'The backup was checked: it can be restored with this recovery key.' } } }, ON);
      await ui.page.waitForFunction(() => !document.getElementById('backups-section').hidden);
      await ui.page.click('#back-up-automatically');
      await ui.page.waitForFunction(() => document.getElementById('backups-note').textContent !== '');
      assert.equal(await ui.text('#backups-note'), why);
      assert.equal(await ui.page.isChecked('#back-up-automatically'), true);
      await ui.page.getByRole('textbox', { name: 'Recovery key' }).fill(KEY);
      await ui.page.click('#check-backups-now');
      await ui.waitForCall('check_backups_now');
      assert.deepEqual((await ui.calls('check_backups_now')).map((c) => c.args), [{ recoveryKey: KEY }]);
      await ui.page.waitForFunction(() => document.getElementById('backups-check-result').textContent !== '');
      assert.equal(await ui.page.inputValue('#check-recovery-key'), '');
    });

    test('"Restore from backup…" sends the pasted key and says a refusal', async () => {
      const why = 'This is not a recovery key: it starts with AGE-SECRET-KEY-1.';
      await page({ restore_with_recovery_key: { error: why } }, ON);
      await ui.page.waitForFunction(() => !document.getElementById('backups-section').hidden);
      await ui.page.getByRole('textbox', { name: 'Recovery key' }).fill('my password');
      await ui.page.getByRole('button', { name: 'Restore from backup…' }).click();
      await ui.waitForCall('restore_with_recovery_key');
      assert.deepEqual((await ui.calls('restore_with_recovery_key')).map((c) => c.args), [{ recoveryKey: 'my password' }]);
      await ui.page.waitForFunction(() => document.getElementById('backups-note').textContent !== '');
      assert.equal(await ui.text('#backups-note'), why);
    });

    test('a backup the menu chose waits for its key: the field has the focus, and a pasted key or a key file restores it', async () => {
      const NAME = 'Merivane backup Harbour Practice 2027-01-03 14-05.age';
      const why = 'That file is not a recovery key: it holds a line starting with AGE-SECRET-KEY-1. The practice data is as it was.';
      // A new window: the backup is read with the rest, and the field waits.
      await page({ restore_with_key_file: { error: why }, restore_with_recovery_key: { result: ON } }, { ...ON, restoreBackup: NAME });
      await ui.page.waitForFunction(() => document.activeElement && document.activeElement.id === 'check-recovery-key');
      assert.equal(await ui.text('#restore-chosen-name'), NAME);
      const field = ui.page.getByRole('textbox', { name: 'Recovery key' });
      assert.match(await field.getAttribute('aria-describedby'), /restore-chosen/);
      // The keyboard alone: Tab past Check backups now to each way in.
      await ui.page.keyboard.press('Tab');
      await ui.page.keyboard.press('Tab');
      assert.equal(await focusedId(ui), 'restore-with-key');
      await ui.page.keyboard.press('Tab');
      assert.equal(await focusedId(ui), 'restore-with-key-file');
      await ui.page.keyboard.press('Enter');
      await ui.waitForCall('restore_with_key_file');
      await ui.page.waitForFunction(() => document.getElementById('backups-note').textContent !== '');
      assert.equal(await ui.text('#backups-note'), why);
      assert.equal(await shown(ui, '#restore-chosen'), true);
      await field.fill(KEY);
      await ui.page.getByRole('button', { name: 'Restore from backup…' }).press('Enter');
      await ui.waitForCall('restore_with_recovery_key');
      assert.deepEqual((await ui.calls('restore_with_recovery_key')).map((c) => c.args), [{ recoveryKey: KEY }]);
      // Started: the key leaves the page and the backup is no longer waiting.
      await ui.page.waitForFunction(() => document.getElementById('restore-chosen').hidden);
      assert.equal(await field.inputValue(), '');
      assert.equal(await field.getAttribute('aria-describedby'), 'check-backups-sub');

      // A window open already is told, and its field takes the focus.
      await page({}, ON);
      await ui.page.waitForFunction(() => !document.getElementById('backups-section').hidden);
      assert.equal(await shown(ui, '#restore-chosen'), false);
      assert.equal(await focusedId(ui), 'prefs-title');
      assert.equal(await ui.emit('restore-backup-chosen', { ...ON, restoreBackup: NAME }), 1);
      await ui.page.waitForFunction(() => document.activeElement && document.activeElement.id === 'check-recovery-key');
      assert.equal(await ui.text('#restore-chosen-name'), NAME);
    });

    for (const scheme of ['light', 'dark']) {
      test(`axe-core: clean with a backup waiting for its key (${scheme})`, async () => {
        await page({}, { ...ON, restoreBackup: 'Merivane backup Harbour Practice 2027-01-03 14-05.age' }, scheme);
        await ui.page.waitForFunction(() => !document.getElementById('restore-chosen').hidden);
        assert.deepEqual(await violations(ui), []);
      });
    }

    for (const scheme of ['light', 'dark']) {
      test(`axe-core: clean with the key shown and with the drill asked (${scheme})`, async () => {
        await page({ set_backup_preferences: { result: { ...OFF, recoveryKey: KEY } } }, OFF, scheme);
        await ui.page.waitForFunction(() => !document.getElementById('backups-section').hidden);
        await ui.page.click('#back-up-automatically');
        await ui.page.waitForFunction(() => !document.getElementById('recovery-key-block').hidden);
        const found = await violations(ui);
        await page({}, { ...ON, drillDue: true, status: 'Last backup: 3 days ago. The last backup failed: Plug in the backup drive, or choose another backup folder in Preferences.' }, scheme);
        await ui.page.waitForFunction(() => !document.getElementById('backups-section').hidden);
        found.push(...(await violations(ui)));
        assert.deepEqual(found, []);
      });
    }
  });
});
