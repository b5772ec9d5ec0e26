import { test } from 'node:test';
import assert from 'node:assert/strict';
import { GATED_FEATURES, hostHasFeature, setHost, getHost } from '../../web/src/host.js';
import { pickHost, bootHost } from '../../web/src/host-boot.js';
import { installDesktopHost, DESKTOP_HOST_WORD } from '../../web/src/host-desktop.js';
import { installBrowserHost } from '../../web/src/host-browser.js';

test('feature gate: only the browser host switches the ten PC features off', () => {
  assert.equal(GATED_FEATURES.length, 10);
  // Default host word: a desktop host, every feature on.
  assert.notEqual(getHost(), 'web');
  for (const f of [...GATED_FEATURES, 'somethingElse']) assert.equal(hostHasFeature(f), true, f);
  setHost('web');
  for (const f of GATED_FEATURES) assert.equal(hostHasFeature(f), false, f);
  assert.equal(hostHasFeature('windowChrome'), false);
  assert.equal(hostHasFeature('games'), true);
  assert.equal(hostHasFeature('WindowChrome'), true);
  setHost('Web');
  assert.equal(hostHasFeature('windowChrome'), true);
  setHost(DESKTOP_HOST_WORD);
  for (const f of GATED_FEATURES) assert.equal(hostHasFeature(f), true, f);
});

test('host detection: injected shell object, then an existing window.dalu, then the browser', () => {
  assert.equal(pickHost({ __TEKO_IPC__: {}, dalu: {} }), 'desktop');
  assert.equal(pickHost({ dalu: {} }), 'embedded');
  assert.equal(pickHost({}), 'browser');
});

function recordingLoaders(order, { failDesktop = false } = {}) {
  return {
    desktop: async (win) => {
      order.push('desktop');
      if (failDesktop) throw new Error('no carga');
      installDesktopHost(win);
    },
    browser: async (win, loadMain) => {
      order.push('browser');
      installBrowserHost(win);
      await loadMain();
    },
    main: async (win) => order.push(`main:${win.dalu ? win.dalu.platform : 'none'}`),
  };
}

test('boot loads the desktop host before the main module and sets its word first', async () => {
  const order = [];
  const win = { __TEKO_IPC__: { invoke: async () => null, invokeBytes: async () => null, listen() {} } };
  assert.equal(await bootHost(win, recordingLoaders(order)), 'desktop');
  assert.deepEqual(order, ['desktop', `main:${DESKTOP_HOST_WORD}`]);
  assert.equal(getHost(), DESKTOP_HOST_WORD);
  assert.equal(hostHasFeature('windowChrome'), true);
});

test('a page whose host installed window.dalu runs with every feature on', async () => {
  setHost('desktop');
  const order = [];
  const own = { platform: 'otro' };
  const win = { dalu: own };
  assert.equal(await bootHost(win, recordingLoaders(order)), 'embedded');
  assert.deepEqual(order, ['main:otro']);
  assert.equal(win.dalu, own);
  for (const f of GATED_FEATURES) assert.equal(hostHasFeature(f), true);
});

test('the browser host says "web" and gates the PC features', async () => {
  const order = [];
  const win = {};
  assert.equal(await bootHost(win, recordingLoaders(order)), 'browser');
  assert.deepEqual(order, ['browser', 'main:web']);
  assert.equal(hostHasFeature('windowChrome'), false);
  assert.equal(await win.dalu.refrescarEspejo('/dev/x'), false);
  setHost('desktop');
});

test('a host that fails to load leaves the page without its main module', async () => {
  const order = [];
  const win = { __TEKO_IPC__: {} };
  await assert.rejects(bootHost(win, recordingLoaders(order, { failDesktop: true })));
  assert.deepEqual(order, ['desktop']);
});
