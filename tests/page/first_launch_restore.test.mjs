// The setup page's "Restore a practice from a backup…" beside the practice
// form: the backup from the file chooser, the recovery key pasted or from a
// key file for an encrypted one, the call that restores, and the outcome the
// native side sends back as "practice-restore".

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, finishSetup } from './harness.mjs';

const KEY = 'AGE-SECRET-KEY-1QQQ9Y2XJ8L9T3U4TD6Y0RGHQ5MC4XWPMFEMRDK5G5GA9L8XSU6SQH3WR3G';

describe('restoring a practice at the first launch', () => {
  const ui = usePage();

  test('an encrypted backup asks for its recovery key, pasted or from a file, and says a refusal plainly', async () => {
    await ui.open({
      commands: {
        choose_practice_backup: { result: { file: '/media/usb/Merivane backup Riverside 2027-01-03 1405.age', name: 'Merivane backup Riverside 2027-01-03 1405.age', encrypted: true } },
        choose_recovery_key_file: { result: { file: '/media/usb/Merivane recovery key.txt', name: 'Merivane recovery key.txt' } },
        restore_practice: { result: { started: true } },
      },
    });
    await finishSetup(ui);
    assert.equal(await ui.page.isVisible('#restore-practice-panel'), false);
    await ui.page.getByRole('button', { name: 'Restore a practice from a backup…' }).click();
    await ui.waitVisible('#restore-practice-panel');
    assert.equal(await ui.text('#restore-practice-file'), 'Merivane backup Riverside 2027-01-03 1405.age');
    const field = ui.page.getByRole('textbox', { name: 'Recovery key' });
    assert.equal(await field.isVisible(), true);
    await field.fill(KEY);
    await ui.page.click('#restore-practice-go');
    await ui.waitForCall('restore_practice');
    assert.deepEqual((await ui.calls('restore_practice')).map((c) => c.args),
      [{ file: '/media/usb/Merivane backup Riverside 2027-01-03 1405.age', recoveryKey: KEY, keyFile: '' }]);
    assert.equal(await ui.page.isDisabled('#restore-practice-go'), true);
    await ui.emit('practice-restore', { error: 'This recovery key does not open this backup. Nothing was changed.' });
    await ui.page.waitForFunction(() => document.getElementById('restore-practice-note').textContent.includes('does not open'));
    assert.equal(await ui.page.isDisabled('#restore-practice-go'), false);
    // A key file instead: its path goes with the next try.
    await field.fill('');
    await ui.page.click('#restore-key-file-btn');
    await ui.page.waitForFunction(() => document.getElementById('restore-key-file').textContent !== '');
    await ui.page.click('#restore-practice-go');
    await ui.waitForCall('restore_practice', 2);
    const calls = await ui.calls('restore_practice');
    assert.deepEqual(calls[calls.length - 1].args,
      { file: '/media/usb/Merivane backup Riverside 2027-01-03 1405.age', recoveryKey: '', keyFile: '/media/usb/Merivane recovery key.txt' });
    await ui.emit('practice-restore', { restored: true, madeAt: '2027-01-03 14:05:00Z' });
    await ui.page.waitForFunction(() => document.getElementById('restore-practice-note').textContent.startsWith('The practice is restored'));
  });

  test('an older .tar.gz backup needs no key', async () => {
    await ui.open({
      commands: {
        choose_practice_backup: { result: { file: '/home/jo/Riverside backup 2025-01-02.tar.gz', name: 'Riverside backup 2025-01-02.tar.gz', encrypted: false } },
        restore_practice: { result: { started: true } },
      },
    });
    await finishSetup(ui);
    await ui.page.click('#restore-practice-btn');
    await ui.waitVisible('#restore-practice-panel');
    assert.equal(await ui.page.isVisible('#restore-key-field'), false);
  });
});
