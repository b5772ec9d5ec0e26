// Live plugin views as the page wires them (createPage): a plugin server that never answers is asked once per
// key, and the save to flash reaches the keyboard model once its short wait is over.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { installPage, settle } from './support/dom.js';
import { FakeBridge } from './support/fake-bridge.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';

const window = installPage();
const { createPage } = await import('../../web/src/index.js');
const { livePauseWaitMs } = await import('../../web/src/live-oled.js');

const view = {
  id: 'clima', name: 'Clima', icon: 'sun', enabled: true, error: null, hasRead: true, description: '', version: '1',
  author: '', actions: [], views: [{ op: 'temp', label: 'Temperatura', icon: 'thermo' }], settings: null, values: {},
};

test('a plugin read that never answers: one request per live key, and the save goes within its bound', async () => {
  const model = new KeyboardModel({ profiles: 1 });
  const bridge = new FakeBridge({ model, port: '/dev/ttyV0' });
  bridge.getConfig = async () => ({
    macros: [{ id: 7, name: 'Clima', actions: [{ type: 'plugin', plugin: 'clima', op: 'temp' }] }],
  });
  bridge.setConfig = async (patch) => patch;
  const reads = [];
  bridge.plugins = {
    list: async () => [view],
    read: (id, op) => {
      reads.push([id, op]);
      return new Promise(() => {});  // the plugin's server hangs
    },
  };
  bridge.attach();
  const page = createPage({ bridge, hostHasFeature: () => true, doc: () => window.document });
  page.client.startConnectionRouting();
  await settle();
  // The device as the connection leaves it: profile 0 on screen, keys 1 and 2 bound to the plugin's view.
  const { store } = page;
  const keys = Array.from({ length: 24 }, () => ({ modifier: 0, keycode: 0 }));
  keys[0] = { modifier: 251, keycode: 7 };
  keys[1] = { modifier: 251, keycode: 7 };
  Object.assign(store, {
    connected: true, deviceInfo: bridge.info, activeProfileIdx: 0, pageIdx: 0, superActive: false, demoActive: false,
    profiles: [{ idx: 0, name: 'Uno', pageIdx: 0, pageCount: 1, pages: [{ keys, labels: [], rotary: [] }] }],
  });
  await page.plugins.loadPluginCatalog();
  const intervals = [];
  const timeouts = [];
  page.plugins.initLiveScreens(
    { store, client: page.client, icons: page.icons, macros: page.macros, hostHasFeature: () => true },
    {
      setInterval: (fn) => intervals.push(fn),
      clearInterval: () => {},
      setTimeout: (fn, ms) => timeouts.push({ fn, ms }),
      clearTimeout: () => {},
      log: { warn() {}, debug() {}, error() {} },
    },
  );
  await page.macros.loadMacros();
  store.notify?.();
  await settle(20);
  // Five periods pass while the server hangs.
  for (let i = 0; i < 5; i++) {
    for (const fn of intervals) fn();
    await settle();
  }
  assert.deepEqual(reads, [['clima', 'temp'], ['clima', 'temp']]);

  // The save to flash waits for those reads only until its bound, then reaches the device.
  const sentBefore = bridge.sent.length;
  const saving = page.connection.saveToFlash();
  await settle(20);
  assert.equal(bridge.sent.slice(sentBefore).includes('SAVE_STATE'), false);
  const bound = timeouts.filter((t) => t.ms === livePauseWaitMs);
  assert.equal(bound.length, 1);
  bound[0].fn();
  assert.equal(await saving, true);
  assert.ok(bridge.sent.slice(sentBefore).includes('SAVE_STATE'), bridge.sent.slice(sentBefore).join(' | '));
  assert.equal(reads.length, 2);
});
