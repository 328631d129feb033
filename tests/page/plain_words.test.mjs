// The words the user reads: nothing from another platform and no
// placeholder anywhere in the pages or in the texts of menus and
// notifications; a plain sentence above each failure's own text; a package
// update named as one.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { usePage, UI_DIR, finishSetup, fillPractice } from './harness.mjs';

const SRC_DIR = path.resolve(UI_DIR, '..', 'src');

// Each with the word named in a failure.
const FORBIDDEN = [
  ['Mac', /\bMac\b/],
  ['macOS', /\bmacOS\b/i],
  ['Finder', /\bFinder\b/],
  ['Dock', /\bDock\b/],
  ['menu-bar', /menu-bar/i],
  ['menu bar icon', /menu bar icon|icon in your menu bar/i],
  ['Windows:', /\bWindows:/],
  ['Razudera', /Razudera/i],
  ['Zuruvader', /Zuruvader/i],
  ['⌘', /⌘/],
  ['Cmd', /\bCmd\b/],
  ['right-click the 🌿', /right-click the 🌿/i],
  ['Lorem', /\bLorem\b/i],
  ['TODO', /\bTODO\b/],
  // Many Linux desktops show no tray: the menus are where things are.
  ['use the tray', /use the tray|tray icon\.|from the tray/i],
];

// Every line of text to look at, with its place ("file:line").
function pageLines() {
  const out = [];
  for (const name of fs.readdirSync(UI_DIR).sort()) {
    if (!/\.(html|js|css)$/.test(name)) continue;
    fs.readFileSync(path.join(UI_DIR, name), 'utf8').split('\n')
      .forEach((line, i) => out.push([`ui/${name}:${i + 1}`, line]));
  }
  return out;
}

// The native side's user-visible texts (menu labels, notifications, errors)
// are its string literals; comments are for developers and are left out.
function sourceLiteralLines() {
  const out = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (/\.(cpp|h)$/.test(entry.name)) {
        fs.readFileSync(full, 'utf8').split('\n').forEach((line, i) => {
          const code = line.replace(/^\s*\/\/.*$/, '').replace(/\s\/\/\s.*$/, '');
          for (const literal of code.match(/"(?:[^"\\]|\\.)*"/g) || [])
            out.push([`${path.relative(path.resolve(SRC_DIR, '..'), full)}:${i + 1}`, literal]);
        });
      }
    }
  };
  walk(SRC_DIR);
  return out;
}

function findForbidden(lines) {
  const found = [];
  for (const [place, text] of lines)
    for (const [word, pattern] of FORBIDDEN)
      if (pattern.test(text)) found.push(`"${word}" at ${place}: ${text.trim()}`);
  return found;
}

describe('words', () => {
  const ui = usePage();

  test('no other platform\'s word and no placeholder in the pages, menus or notifications', () => {
    const lines = pageLines();
    assert.ok(lines.some(([place]) => place.startsWith('ui/index.html')), 'the pages were read');
    assert.ok(lines.some(([place]) => place.startsWith('ui/wizard.js')), 'the wizard was read');
    assert.deepEqual(findForbidden([...lines, ...sourceLiteralLines()]), []);
    // The scan finds what it looks for.
    assert.equal(findForbidden([['x:1', 'from the menu-bar 🌿 on this Mac']]).length, 2);
  });

  test('the words on show on every screen are free of them too', async () => {
    // Texts the scripts build at run time end up in the document.
    await ui.open({ commands: { wizard_load_state: { result: null }, check_claude_installed: { result: { installed: false } }, get_install_url: { result: 'https://example.com/guide' } } });
    const seen = [];
    const collect = async (where) => seen.push([where, await ui.page.evaluate(() => document.body.innerText)]);
    await finishSetup(ui);
    await collect('practice form');
    await fillPractice(ui);
    await ui.page.click('#save-btn');
    await ui.waitVisible('#nokey-screen');
    await collect('no-key screen');
    await ui.emit('server-error', 'Failed to start combined_dashboard.py: No such file or directory');
    await collect('server error');
    await ui.emit('show-api-key-form', { setup_complete: true, token: '' });
    await ui.waitVisible('#apikey-screen');
    await collect('access code');
    await ui.emit('wizard_env', { data_dir: '/d', resources_dir: '/r', python_path: '/p', setup_complete: true });
    await ui.emit('wizard_needed', null);
    for (const step of ['welcome', 'claude-install', 'done']) {
      await ui.page.evaluate((s) => window.__wizard.show(s), step);
      await ui.page.waitForTimeout(50);
      await collect(`wizard ${step}`);
    }
    assert.deepEqual(findForbidden(seen), []);
    assert.match(seen.at(-1)[1], /Claude Code is ready to work with your practice\./);
  });

  test('each failure text gets a plain sentence first, by its cause', async () => {
    await ui.open();
    const SAVE_DISK = 'Merivane could not save your settings on this computer. Check that the disk is not full, then try again.';
    const cases = [
      ['Could not read config.yaml: No such file or directory', 'save',
        'Merivane could not read its settings file, so nothing was saved. Quit Merivane and open it again; if this keeps happening, reinstall Merivane.'],
      ['Could not write config.yaml: Permission denied', 'save', SAVE_DISK],
      ['Could not write .env: No space left on device', 'token', SAVE_DISK],
      ['Access token cannot be empty', 'token', ''],
      ['Access token must be a single line', 'token', ''],
      ['The application is still starting', 'save', ''],
      ['no home dir', 'claude',
        'Merivane could not find your home folder, where Claude Code keeps its settings, so nothing was changed.'],
      ['merge failed: config JSON must be a JSON object', 'claude',
        'Claude Code\'s settings file (.claude.json in your home folder) could not be read as it stands, so Merivane left it unchanged. Whoever looks after your computer can fix it with the details below.'],
      ['read failed: /home/j/.claude.json is not UTF-8 text; it was left unchanged', 'claude',
        'Merivane could not read Claude Code\'s settings file (.claude.json in your home folder), so it left it unchanged.'],
      ['write failed: No space left on device (os error 28)', 'claude',
        'Merivane could not save Claude Code\'s settings file. Check that the disk is not full, then try again.'],
      ['skills source missing: /opt/merivane/resources/skills', 'claude',
        'The clinical skills that come with Merivane are missing from this copy. Reinstalling Merivane fixes this.'],
      ['spawn failed: No such file or directory (os error 2)', 'claude', 'Claude Code could not be started on this computer.'],
      ['timed out after 60s', 'claude', 'Claude Code did not answer in time. Try again in a moment.'],
      ['claude mcp add failed (exit Some(1))', 'claude', 'A program Merivane runs for this stopped with an error.'],
      ['something failed (exit None)', 'save', 'A program Merivane runs for this stopped with an error.'],
      // A cause nobody foresaw still gets a sentence that says what did not happen.
      ['bridge gone', 'save', 'Your details were not saved.'],
      ['bridge gone', 'token', 'Your access code was not saved.'],
      ['bridge gone', 'claude', 'This step did not finish.'],
      [null, undefined, 'Something went wrong.'],
    ];
    for (const [text, task, lead] of cases)
      assert.equal(await ui.page.evaluate(([t, k]) => failureLead(t, k), [text, task]), lead, `${task}: ${text}`);
  });

  test('the sentence stands above the own text, which stays unchanged, on the form and in the wizard', async () => {
    await ui.open({ commands: { save_config: { error: 'Could not read config.yaml: No such file or directory' } } });
    const { page } = ui;
    await finishSetup(ui);
    await fillPractice(ui);
    await page.fill('#api-key', 'mv_code');
    await page.click('#save-btn');
    await page.waitForFunction(() => document.getElementById('save-note').textContent.startsWith('Error: '));
    assert.equal(await ui.text('#save-note'), 'Error: Could not read config.yaml: No such file or directory');
    assert.match(await ui.text('#save-lead'), /^Merivane could not read its settings file/);
    // The sentence comes first on screen.
    assert.ok(await page.evaluate(() =>
      document.getElementById('save-lead').getBoundingClientRect().bottom <=
      document.getElementById('save-note').getBoundingClientRect().top));
    await ui.shot('form-save-error-plain');
    // A later reminder replaces both.
    await page.fill('#name', '');
    await page.click('#save-btn');
    assert.equal(await ui.text('#save-lead'), '');
    assert.equal(await ui.isDisplayed('#save-lead'), false);

    await ui.respond('register_practice_db_mcp', { error: 'merge failed: config JSON must be a JSON object' });
    await ui.emit('wizard_env', { data_dir: '', resources_dir: '/r', python_path: '/p', setup_complete: true });
    await ui.emit('wizard_needed', null);
    await page.evaluate(() => window.__wizard.show('register'));
    await page.click('#btn-register');
    await page.waitForSelector('#register-status .wizard-err');
    assert.deepEqual(await page.$$eval('#register-status > div', (els) => els.map((el) => [el.className, el.textContent])), [
      ['wizard-lead', 'Claude Code\'s settings file (.claude.json in your home folder) could not be read as it stands, so Merivane left it unchanged. Whoever looks after your computer can fix it with the details below.'],
      ['wizard-err', 'Failed: merge failed: config JSON must be a JSON object'],
    ]);
    await ui.shot('wizard-register-plain');
  });

  test('a package update is named as one, and so is its failure; a first setup keeps its words', async () => {
    await ui.open({ commands: { retry_setup: { result: true } } });
    const { page } = ui;
    const words = () => ui.page.evaluate(() => ['progress-title', 'status', 'progress-note'].map((id) => document.getElementById(id).textContent));
    await ui.emit('setup-progress', { step: 'Updating the practice software…', percent: 20, updating: true });
    assert.deepEqual(await words(), ['Updating the practice software', 'Updating the practice software…',
      'Merivane opens as soon as this is done. Your records are not touched.']);
    await ui.shot('progress-updating');
    await ui.emit('setup-error', 'Could not put the updated environment in place: Permission denied (os error 13)');
    assert.equal(await ui.text('#status'), 'The update did not finish.');
    assert.match(await ui.text('#error-lead'), /^Merivane could not finish updating its software\./);
    assert.equal(await ui.text('#error'), 'Could not put the updated environment in place: Permission denied (os error 13)');
    // A cause with its own sentence keeps it.
    await ui.emit('setup-error', 'uv pip install --python /d/venv.new/bin/python -r /r/requirements.txt failed (exit Some(2)) — after 3 attempts. Check your internet connection and try again.');
    assert.match(await ui.text('#error-lead'), /^Merivane could not download what it needs\./);
    await ui.shot('progress-update-failed');

    await ui.open();
    await ui.emit('setup-progress', { step: 'Installing Python…', percent: 10 });
    await ui.emit('setup-error', 'DB init failed (exit None)');
    assert.deepEqual(await words(), ['Setting up Merivane', 'Setup failed.', 'This only happens once. Takes about a minute.']);
  });
});
