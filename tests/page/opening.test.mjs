// The opening page a dashboard window shows while the practice server starts:
// the window comes at once, its words only after a moment, so that a server
// answering soon after never flashes them. The page's animations are paused
// and set to chosen moments, so nothing here depends on how fast the machine
// is.

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { CHROMIUM, UI_DIR, WINDOW } from './harness.mjs';

describe('opening page', () => {
  let browser;
  before(async () => {
    browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox', '--disable-gpu'] });
  });
  after(async () => { await browser.close(); });

  // The words' opacity at each moment (ms after the page appeared).
  async function wordsAt(moments, reducedMotion) {
    const context = await browser.newContext({ viewport: WINDOW, reducedMotion });
    const page = await context.newPage();
    await page.goto(pathToFileURL(path.join(UI_DIR, 'opening.html')).href);
    const out = await page.evaluate((moments) => {
      const main = document.querySelector('main');
      const own = main.getAnimations();
      own.forEach((a) => a.pause());
      return moments.map((ms) => {
        own.forEach((a) => { a.currentTime = ms; });
        return [ms, Number(getComputedStyle(main).opacity)];
      });
    }, moments);
    await context.close();
    return out;
  }

  for (const reducedMotion of ['no-preference', 'reduce']) {
    test(`words hidden for the first half second, then shown (${reducedMotion})`, async () => {
      const seen = await wordsAt([0, 300, 550, 1200], reducedMotion);
      assert.deepEqual(seen.map(([ms, o]) => [ms, ms < 600 ? o === 0 : o === 1]),
        [[0, true], [300, true], [550, true], [1200, true]], JSON.stringify(seen));
    });
  }
});
