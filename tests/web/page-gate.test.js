// The page shell in a host without the PC-only features (the browser edition).
import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { installPage, settle } from './support/dom.js';
import { FakeBridge } from './support/fake-bridge.js';

mock.timers.enable({ apis: ['setInterval'] });
const GATED = ['openApp', 'power', 'recorder', 'plugins', 'autoProfile', 'autostart', 'appUpdate', 'firmwareUpdate', 'windowChrome', 'pcSequences'];
const window = installPage();
window.dalu = new FakeBridge();
const shell = await import('../../web/src/index.js');

test('window controls, update badge and the automatic-switching row are hidden; the console row is not', async () => {
  shell.startApplication({ hostHasFeature: (name) => !GATED.includes(name) });
  await settle();
  const $ = (id) => window.document.getElementById(id);
  assert.ok($('titlebar-controls').classList.contains('hidden'));
  assert.ok($('btn-update').classList.contains('hidden'));
  assert.ok(window.document.querySelector('[data-goto="view-auto"]').classList.contains('hidden'));
  assert.ok(!window.document.querySelector('[data-goto="view-console"]').classList.contains('hidden'));
  window.document.querySelector('[data-goto="view-auto"]').dispatchEvent(new window.MouseEvent('click', { bubbles: true }));
  assert.equal(shell.currentViewId(), 'view-dashboard');
});
