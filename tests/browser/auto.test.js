// Automatic profile switching in Chromium with the test bridge: a window announced by the desktop switches
// the keyboard, a hostile title stays text, and a screenshot of the view for a person to look at.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { pageFile, shotsDir, pageConnected } from './support/editor-page.js';

const KEYBOARD = { port: '/dev/ttyV0', serial: 'KB1', commands: ['SET_NAME:0:Diseño', 'ADD_PROFILE', 'SET_NAME:1:Fotos', 'ADD_PROFILE', 'SET_NAME:2:Código'] };
const RULES = [
  { id: 'r1', match: 'gimp', profile: 1, field: 'any' },
  { id: 'r2', match: 'code', profile: 2, field: 'process' },
  { id: 'r3', match: '"><img src=x onerror=alert(1)>', profile: 0, field: 'title' },
];

// The desktop's foreground commands: a test-driven announcer.
const FOREGROUND = `
  window.__fg = { listeners: [], record: null, calls: [] };
  window.dalu.foreground = {
    available: () => Promise.resolve(true),
    current: () => Promise.resolve(window.__fg.record),
    start: () => { window.__fg.calls.push('start'); return Promise.resolve(true); },
    stop: () => { window.__fg.calls.push('stop'); return Promise.resolve(true); },
    onChange: (fn) => { window.__fg.listeners.push(fn); },
    onError: () => {},
  };
  window.__announce = (r) => { window.__fg.record = r; for (const fn of window.__fg.listeners) fn(r); };`;

const rig = pageFile();

test('a program in front switches the keyboard; the view shows it as text', async () => {
  const { page, context, errors } = await rig.open({
    devices: [KEYBOARD],
    config: { autoProfile: { enabled: true, rules: RULES, fallback: 0 } },
    initScript: FOREGROUND,
  });
  await pageConnected(page);
  await page.evaluate(() => document.querySelector('[data-goto="view-auto"]').click());
  await page.waitForSelector('#view-auto.active .rule-card');
  await page.evaluate(() => window.__announce({ process: 'gimp-2.10', title: 'Sin título - GIMP', path: '/usr/bin/gimp-2.10' }));
  await page.waitForFunction(() => /Encaja con/.test(document.querySelector('#view-auto .auto-status').textContent));
  await page.waitForFunction(() => window.__vk.sent().includes('SET_PROFILE:1'));
  assert.equal(await page.evaluate(() => window.__vk.sent().filter((l) => l.startsWith('SET_PROFILE')).length), 1);
  await page.evaluate(() => window.__announce({ process: 'firefox', title: '"><img src=x onerror=alert(1)>', path: '/usr/lib/firefox/firefox' }));
  await page.waitForFunction(() => document.querySelector('#view-auto .auto-title').textContent.includes('<img'));
  // The title rule matched the hostile title: back to profile 0.
  await page.waitForFunction(() => window.__vk.sent().includes('SET_PROFILE:0'));
  assert.equal(await page.$$eval('#view-auto img', (els) => els.length), 0);
  assert.equal(await page.$eval('#view-auto .auto-process', (el) => el.textContent), 'firefox');
  await page.screenshot({ path: join(shotsDir, 'auto-view.png'), fullPage: true });
  assert.deepEqual(errors, []);
  await context.close();
});
