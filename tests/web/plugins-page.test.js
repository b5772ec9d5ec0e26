// Live plugin views as the page wires them (createPage): a plugin server that never answers is asked once per
// key, the save to flash reaches the keyboard model once its short wait is over, and the reads of a page the
// device left are withdrawn.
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

// The page (createPage) with the device connected on profile 0 with `pages` pages, keys 1 and 2 of the first
// `live` of them bound to the plugin's view, and a plugin server that never answers. Answers the page, the bridge, the reads asked
// ([id, op, ticket]), the tickets withdrawn, and the periodic poll and time-outs the live views armed.
async function hangingLiveViews(pages = 1, live = pages) {
  const model = new KeyboardModel({ profiles: 1 });
  const bridge = new FakeBridge({ model, port: '/dev/ttyV0' });
  bridge.getConfig = async () => ({
    macros: [{ id: 7, name: 'Clima', actions: [{ type: 'plugin', plugin: 'clima', op: 'temp' }] }],
  });
  bridge.setConfig = async (patch) => patch;
  const reads = [];
  const withdrawn = [];
  bridge.plugins = {
    list: async () => [view],
    read: (id, op, ticket) => {
      reads.push([id, op, ticket]);
      return new Promise(() => {});  // the plugin's server hangs
    },
    cancelReads: async (tickets) => {
      withdrawn.push(...tickets);
      return tickets.length;
    },
  };
  bridge.attach();
  const page = createPage({ bridge, hostHasFeature: () => true, doc: () => window.document });
  page.client.startConnectionRouting();
  await settle();
  // The device as the connection leaves it: profile 0 on screen.
  const { store } = page;
  const unbound = Array.from({ length: 24 }, () => ({ modifier: 0, keycode: 0 }));
  const keys = unbound.map((k, i) => (i < 2 ? { modifier: 251, keycode: 7 } : k));
  Object.assign(store, {
    connected: true, deviceInfo: bridge.info, activeProfileIdx: 0, pageIdx: 0, superActive: false, demoActive: false,
    profiles: [{
      idx: 0, name: 'Uno', pageIdx: 0, pageCount: pages,
      pages: Array.from({ length: pages }, (_, i) => ({ keys: i < live ? keys : unbound, labels: [], rotary: [] })),
    }],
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
  const tick = async () => {
    for (const fn of intervals) fn();
    await settle();
  };
  return { page, bridge, store, reads, withdrawn, timeouts, tick };
}

test('a plugin read that never answers: one request per live key, and the save goes within its bound', async () => {
  const { page, bridge, reads, timeouts, tick } = await hangingLiveViews();
  // Five periods pass while the server hangs.
  for (let i = 0; i < 5; i++) await tick();
  assert.deepEqual(reads.map(([id, op]) => [id, op]), [['clima', 'temp'], ['clima', 'temp']]);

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

test('pages turned on the device withdraw the reads of the keys they took away, and nothing waits for them', async () => {
  const { page, bridge, store, reads, withdrawn, timeouts, tick } = await hangingLiveViews(3, 2);
  const ticketsOf = (from) => reads.slice(from).map(([, , ticket]) => ticket);
  // What the device's page change does to the page's state.
  const turnTo = async (pageIdx) => {
    store.pageIdx = pageIdx;
    store.profiles[0].pageIdx = pageIdx;
    store.notify();
    await settle();
  };
  assert.equal(reads.length, 2);
  const firstPage = ticketsOf(0);
  assert.equal(new Set(firstPage).size, 2);
  assert.ok(firstPage.every((t) => typeof t === 'string' && t !== ''), firstPage.join());

  // Turned to page 2: the reads of page 1 are withdrawn at once, page 2's keys are read at the next pass.
  await turnTo(1);
  assert.deepEqual(withdrawn, firstPage);
  await tick();
  assert.equal(reads.length, 4);
  const secondPage = ticketsOf(2);

  // Back to page 1: its keys are read again at once rather than waiting on the reads they left behind.
  await turnTo(0);
  assert.deepEqual(withdrawn, [...firstPage, ...secondPage]);
  await tick();
  assert.equal(reads.length, 6);
  const thirdRound = ticketsOf(4);
  assert.equal(new Set([...firstPage, ...secondPage, ...thirdRound]).size, 6);

  // On page 3, where no key is live, the save to flash waits for no read at all: none is left under way.
  await turnTo(2);
  await tick();
  assert.deepEqual(withdrawn, [...firstPage, ...secondPage, ...thirdRound]);
  const sentBefore = bridge.sent.length;
  assert.equal(await page.connection.saveToFlash(), true);
  assert.ok(bridge.sent.slice(sentBefore).includes('SAVE_STATE'), bridge.sent.slice(sentBefore).join(' | '));
  assert.equal(timeouts.filter((t) => t.ms === livePauseWaitMs).length, 1);
  assert.equal(reads.length, 6);
});
