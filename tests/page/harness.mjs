// Shared harness for the page tests: serves ui/ over a local HTTP server,
// launches Debian's Chromium headless through playwright-core, and installs a
// mock `window.merivane` bridge before the page's own scripts run.
//
//   describe('…', () => {
//     const ui = usePage();                      // one browser for the suite
//     test('…', async () => {
//       await ui.open({ commands: { ai_already_configured: { result: true } } });
//       await ui.emit('setup-progress', { step: 'Almost ready…', percent: 100 });
//       await ui.waitVisible('#config-screen');
//       (await ui.calls('save_config'))          // [{ command, args, listening, at }]
//       await ui.shot('form');                   // /tmp/merivane-shots/form.png
//     });
//   });
//
// The page is closed after each test (opening another closes the one before),
// and a script error in it (an uncaught exception or rejection) fails the test.
//
// Command answers are a table: { result: value } resolves, { error: text }
// rejects with that text, { defer: true } leaves the call pending until
// ui.settle(command, { result } | { error }). Commands missing from the table
// reject with "unknown command". The dashboard's address (127.0.0.1:9222) is
// always routed to a recorder, so no test ever reaches a real server there.

import { before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_DIR = path.resolve(here, '..', '..', 'ui');
export const SHOTS_DIR = '/tmp/merivane-shots';
export const CHROMIUM = process.env.MERIVANE_CHROMIUM || '/usr/lib/chromium/chromium';
export const WINDOW = { width: 480, height: 720 };
export const SETTINGS_URL = 'http://127.0.0.1:9222/api/settings';

export const DEFAULT_COMMANDS = {
  ui_ready: { result: null },
  ai_already_configured: { result: false },
  transcription_available: { result: { supported: false, ready: false } },
  open_url: { result: null },
  signup_address: { result: '' },
  save_config: { result: null },
  save_api_key: { result: null },
  retry_server_launch: { result: null },
  dashboard_secret: { result: { secret: 'ab'.repeat(32) } },
};

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};

// Serves the files of ui/ and nothing outside it.
function startStaticServer() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://localhost');
    const rel = decodeURIComponent(url.pathname).replace(/^\/+/, '') || 'index.html';
    const file = path.resolve(UI_DIR, rel);
    if (!file.startsWith(UI_DIR + path.sep)) {
      res.writeHead(403).end();
      return;
    }
    fs.readFile(file, (err, data) => {
      if (err) {
        res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
        return;
      }
      res.writeHead(200, {
        'Content-Type': CONTENT_TYPES[path.extname(file)] || 'application/octet-stream',
        'Cache-Control': 'no-store',
      });
      res.end(data);
    });
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// Runs in the page before any of its scripts. `table` is the command table.
function installMockBridge(table) {
  const listeners = {};
  const pending = {};
  const mock = {
    table,
    calls: [],
    record(command, args) {
      // `listening`: the events that had a listener when the call was made.
      const listening = Object.keys(listeners).filter((e) => listeners[e].length > 0);
      mock.calls.push({ command, args: JSON.parse(JSON.stringify(args ?? {})), listening, at: Date.now() });
    },
    answer(command) {
      const entry = mock.table[command];
      if (!entry) return Promise.reject(`unknown command: ${command}`);
      if (entry.defer) {
        return new Promise((resolve, reject) => {
          (pending[command] ||= []).push({ resolve, reject });
        });
      }
      if ('error' in entry) return Promise.reject(entry.error);
      return Promise.resolve(entry.result === undefined ? null : JSON.parse(JSON.stringify(entry.result)));
    },
    settle(command, outcome) {
      const waiting = pending[command] || [];
      pending[command] = [];
      for (const p of waiting) {
        if ('error' in outcome) p.reject(outcome.error);
        else p.resolve(outcome.result === undefined ? null : outcome.result);
      }
      return waiting.length;
    },
    listenerCount(event) {
      return (listeners[event] || []).length;
    },
    emit(event, payload) {
      for (const handler of [...(listeners[event] || [])]) handler(payload === undefined ? null : payload);
      return (listeners[event] || []).length;
    },
  };
  window.__mock = mock;
  window.merivane = Object.freeze({
    invoke(command, args = {}) {
      mock.record(command, args);
      return mock.answer(command);
    },
    listen(event, handler) {
      (listeners[event] ||= []).push(handler);
      return Promise.resolve(() => {
        listeners[event] = (listeners[event] || []).filter((h) => h !== handler);
      });
    },
    openUrl(url) {
      mock.record('facility:open', { url });
      return mock.table['facility:open'] ? mock.answer('facility:open') : Promise.resolve(null);
    },
    chooseFolder(options = {}) {
      mock.record('facility:choose_folder', { title: options.title });
      return mock.table['facility:choose_folder'] ? mock.answer('facility:choose_folder') : Promise.resolve(null);
    },
    ready() {
      mock.record('facility:ready', {});
      return Promise.resolve(null);
    },
  });
}

export async function startHarness() {
  fs.mkdirSync(SHOTS_DIR, { recursive: true });
  const server = await startStaticServer();
  const base = `http://127.0.0.1:${server.address().port}`;
  // launch() gives every browser a fresh, temporary user-data directory.
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });

  // A fresh browser context with the mock bridge, on the page given.
  // colorScheme: 'light' or 'dark', as the desktop prefers.
  // readyCall: the call that says the page has registered its listeners
  // (the setup page's ui_ready; the Preferences page reads its choices).
  async function load({ commands = {}, settingsStatus = [200], page: pageName = 'index.html', colorScheme = 'light',
    readyCall = 'ui_ready' } = {}) {
    const context = await browser.newContext({ viewport: WINDOW, deviceScaleFactor: 1, colorScheme });
    const table = { ...DEFAULT_COMMANDS, ...commands };
    await context.addInitScript(installMockBridge, table);

    // The dashboard's settings endpoint: recorded, answered with the next
    // status from settingsStatus (the last one repeats).
    const settingsRequests = [];
    const statuses = [...settingsStatus];
    const cors = {
      'Access-Control-Allow-Origin': base,
      'Access-Control-Allow-Methods': 'GET, PUT, OPTIONS',
      'Access-Control-Allow-Headers': 'Content-Type, X-Merivane-Secret',
    };
    await context.route('http://127.0.0.1:9222/**', async (route) => {
      const request = route.request();
      if (request.method() === 'OPTIONS') {
        await route.fulfill({ status: 204, headers: cors });
        return;
      }
      settingsRequests.push({
        method: request.method(),
        url: request.url(),
        headers: await request.allHeaders(),
        body: request.postData(),
        at: Date.now(),
      });
      const status = statuses.length > 1 ? statuses.shift() : statuses[0];
      if (status === 'abort') {
        await route.abort('connectionrefused');
        return;
      }
      await route.fulfill({ status, headers: cors, contentType: 'application/json', body: '{}' });
    });

    const page = await context.newPage();
    const pageErrors = [];
    page.on('pageerror', (err) => pageErrors.push(String(err)));
    const dialogs = [];
    page.on('dialog', async (dialog) => {
      dialogs.push({ type: dialog.type(), message: dialog.message() });
      await dialog.dismiss();
    });
    await page.goto(`${base}/${pageName}`);
    // The page is ready once it has registered its listeners and said so.
    await page.waitForFunction((name) => window.__mock.calls.some((c) => c.command === name), readyCall);
    return { page, context, settingsRequests, pageErrors, dialogs };
  }

  async function stop() {
    await browser.close();
    await new Promise((resolve) => server.close(resolve));
  }

  return { load, stop, base, browser };
}

// One page of a test and what the test does with it. `open` replaces the page
// with a fresh one; `close` closes it and fails when the page reported a
// script error.
class PageUnderTest {
  constructor(load) {
    this.load = load;
    this.page = null;
    this.context = null;
    this.settingsRequests = [];
    this.pageErrors = [];
    this.dialogs = [];
  }

  async open(options) {
    await this.close();
    Object.assign(this, await this.load(options));
    return this;
  }

  async close() {
    const { context, pageErrors } = this;
    if (!context) return;
    this.page = null;
    this.context = null;
    await context.close();
    assert.deepEqual(pageErrors, [], 'the page reported script errors');
  }

  emit(event, payload) {
    return this.page.evaluate(([e, p]) => window.__mock.emit(e, p), [event, payload]);
  }

  respond(command, entry) {
    return this.page.evaluate(([c, e]) => { window.__mock.table[c] = e; }, [command, entry]);
  }

  settle(command, outcome) {
    return this.page.evaluate(([c, o]) => window.__mock.settle(c, o), [command, outcome]);
  }

  calls(command) {
    return this.page.evaluate((c) => window.__mock.calls.filter((x) => !c || x.command === c), command ?? null);
  }

  waitForCall(command, count = 1) {
    return this.page.waitForFunction(
      ([c, n]) => window.__mock.calls.filter((x) => x.command === c).length >= n,
      [command, count],
    );
  }

  // Visible to the user: displayed and fully faded in.
  waitVisible(selector) {
    return this.page.waitForFunction((s) => {
      const el = document.querySelector(s);
      if (!el) return false;
      const style = getComputedStyle(el);
      return el.offsetParent !== null && style.display !== 'none' && style.opacity === '1';
    }, selector);
  }

  waitHidden(selector) {
    return this.page.waitForFunction((s) => {
      const el = document.querySelector(s);
      return !!el && getComputedStyle(el).display === 'none';
    }, selector);
  }

  isDisplayed(selector) {
    return this.page.evaluate((s) => {
      const el = document.querySelector(s);
      return !!el && getComputedStyle(el).display !== 'none' && el.offsetParent !== null;
    }, selector);
  }

  // Screens whose inline display is not "none" and that are on screen.
  screensOnShow() {
    return this.page.evaluate(() =>
      ['progress-screen', 'config-screen', 'nokey-screen', 'server-error-screen', 'apikey-screen', 'wizard'].filter(
        (id) => getComputedStyle(document.getElementById(id)).display !== 'none',
      ),
    );
  }

  text(selector) {
    return this.page.locator(selector).textContent();
  }

  shot(name) {
    return this.page.screenshot({ path: path.join(SHOTS_DIR, `${name}.png`), fullPage: false, animations: 'disabled' });
  }

  shotFull(name) {
    return this.page.screenshot({ path: path.join(SHOTS_DIR, `${name}.png`), fullPage: true, animations: 'disabled' });
  }
}

// For the enclosing suite: one harness (server and browser) for all its
// tests, and the page each test opens with `open`, closed after the test.
// `base` is the address the pages are served from.
export function usePage() {
  let env = null;
  const ui = new PageUnderTest((options) => env.load(options));
  Object.defineProperty(ui, 'base', { get: () => env.base });
  before(async () => { env = await startHarness(); });
  after(async () => { await env.stop(); });
  afterEach(async () => { await ui.close(); });
  return ui;
}

// Moves a fresh page to the practice form the way setup does.
export async function finishSetup(ui) {
  await ui.emit('setup-progress', { step: 'Almost ready…', percent: 95 });
  await ui.emit('setup-progress', { step: 'Tell us about your practice.', percent: 100 });
  await ui.waitVisible('#config-screen');
}

export async function fillPractice(ui, { name = 'Jane Smith', business = 'Jane Smith Psychotherapy', email = 'jane@example.com' } = {}) {
  await ui.page.fill('#name', name);
  await ui.page.fill('#business', business);
  await ui.page.fill('#email', email);
}
