import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { isErasedIcon, createIconCache } from '../../web/src/oled-cache.js';
import { createStore } from '../../web/src/store.js';
import { iconToHex } from '../../web/src/profile-model.js';
import { syncRig, fillModel, patternIcon, recordingLog } from './support/sync-rig.js';

const ff = (n) => new Array(n).fill(0xff);

describe('erased icons', () => {
  const withTail = (tail, extraFf) => {
    const bytes = new Uint8Array(360).fill(0x11);
    for (let i = 0; i < extraFf; i++) bytes[i] = 0xff;
    for (let i = 360 - tail; i < 360; i++) bytes[i] = 0xff;
    return bytes;
  };
  const cases = [
    ['missing data', null, false],
    ['empty data', new Uint8Array(0), false],
    ['the last 180 bytes 0xFF', withTail(180, 0), true],
    ['179 trailing 0xFF bytes, 200 in all', withTail(179, 21), false],
    ['all 0xFF', new Uint8Array(360).fill(0xff), true],
    ['more than 90 % 0xFF, short', Uint8Array.from([...ff(10), 0]), true],
    ['exactly 90 % 0xFF', Uint8Array.from([...ff(9), 0]), false],
    ['a normal picture', patternIcon(3), false],
  ];
  for (const [name, bytes, erased] of cases) {
    test(name, () => assert.equal(isErasedIcon(bytes), erased));
  }
});

describe('cache entries', () => {
  const make = () => {
    const state = createStore();
    state.store.profiles = [{ pageIdx: 2, pages: [] }];
    const log = recordingLog();
    const cache = createIconCache({ client: {}, state, log });
    let changes = 0;
    cache.onIconsChanged(() => { changes += 1; });
    return { state, cache, log, changes: () => changes };
  };

  test('keys default to the profile\'s current page; known-empty is held but has no bytes', () => {
    const { cache, changes } = make();
    cache.putIcon(0, 4, patternIcon(1));
    assert.deepEqual(cache.iconOf(0, 4, 2), patternIcon(1));
    assert.equal(cache.iconOf(0, 4, 0), null);
    cache.putIcon(0, 5, null, 0);
    assert.equal(cache.hasIcon(0, 5, 0), true);
    assert.equal(cache.iconOf(0, 5, 0), null);
    assert.equal(cache.hasIcon(7, 5), false, 'a missing profile counts as page 0');
    cache.putIcon(7, 1, patternIcon(2));
    assert.ok(cache.hasIcon(7, 1, 0));
    assert.equal(changes(), 3);
  });

  test('exports only real icons; imports skip erased ones with a log line', () => {
    const { cache, log, changes } = make();
    cache.putIcon(0, 1, patternIcon(1), 0);
    cache.putIcon(0, 2, null, 0);
    cache.putIcon(0, 20, patternIcon(5), 0);
    assert.deepEqual(cache.exportIcons(), { '0:0:1': iconToHex(patternIcon(1)), '0:0:20': iconToHex(patternIcon(5)) });
    const before = changes();
    cache.importIcons({
      '1:0:3': iconToHex(patternIcon(3)),
      '1:0:4': iconToHex(new Uint8Array(360).fill(0xff)),
      '1:0:5': '',
      '1:0:6': 'abc',
    });
    assert.equal(changes(), before + 1, 'one notification for the whole import');
    assert.deepEqual(cache.iconOf(1, 3, 0), patternIcon(3));
    assert.equal(cache.hasIcon(1, 4, 0), false);
    assert.equal(cache.hasIcon(1, 5, 0), false);
    assert.deepEqual(log.texts('warn'), ['[oled-cache] icono 1:0:4 del espejo del disco borrado (0xFF): se descarta']);
  });

  test('drops by slot, by profile and from a profile count; clearing always notifies', () => {
    const { cache, changes } = make();
    for (const p of [0, 1, 2, 10]) cache.putIcon(p, 1, patternIcon(p), 0);
    cache.dropIcon(0, 1, 0);
    cache.dropProfileIcons(1);
    cache.dropIconsFrom(2);
    assert.deepEqual(Object.keys(cache.exportIcons()), []);
    const before = changes();
    cache.dropIconsFrom(0);
    assert.equal(changes(), before, 'nothing dropped, nothing told');
    cache.clearIcons();
    assert.equal(changes(), before + 1);
  });

  test('paints cached icons into elements that name them', () => {
    const state = createStore();
    const drawn = [];
    const cache = createIconCache({ client: {}, state, log: recordingLog(), drawPreview: (bytes, el, opts) => drawn.push([el.key, bytes[0], opts]) });
    cache.putIcon(0, 3, patternIcon(0), 0);
    cache.putIcon(0, 4, null, 0);
    const elements = ['0:0:3', '0:0:4', '5:0:1'].map((key) => ({ key, getAttribute: () => key }));
    cache.paintCachedIcons({ querySelectorAll: (sel) => (sel === '[data-bmp]' ? elements : []) });
    assert.deepEqual(drawn, [['0:0:3', patternIcon(0)[0], { zoom: 1, grid: false }]]);
  });
});

const iconProfiles = () => [
  { name: 'Uno', pages: [{ icons: { 2: patternIcon(1), 5: patternIcon(2), 20: patternIcon(3) } }, { icons: { 2: patternIcon(4), 9: patternIcon(5) } }] },
  { name: 'Dos', pages: [{ icons: { 0: patternIcon(6) } }] },
  { name: 'Tres', pages: [{ icons: { 1: patternIcon(7) } }] },
];

async function loadedRig(profiles = iconProfiles()) {
  const rig = await syncRig();
  fillModel(rig.model, profiles);
  await rig.sync.syncProfiles();
  return rig;
}

const sentSince = (rig, from) => rig.bridge.sent.slice(from);

describe('loading the icons of a profile', () => {
  test('reads the masked slots of the current page and the profile icon, once', async () => {
    const rig = await loadedRig();
    const from = rig.bridge.sent.length;
    await rig.cache.loadProfileIcons(0);
    assert.deepEqual(sentSince(rig, from), ['GET_OLED:0:2', 'GET_OLED:0:5', 'GET_OLED_PG:0:0:20']);
    assert.deepEqual(rig.cache.iconOf(0, 5, 0), patternIcon(2));
    assert.deepEqual(rig.cache.profileIconOf(0), patternIcon(3));
    assert.equal(rig.cache.hasIcon(0, 3, 0), true, 'unmasked slots are known empty');
    const again = rig.bridge.sent.length;
    await rig.cache.loadProfileIcons(0);
    assert.equal(rig.bridge.sent.length, again);
    assert.equal(rig.cache.loadingProfile(), null);
  });

  test('a page change while loading makes the load start over for the new page', async () => {
    const rig = await loadedRig();
    rig.client.onDeviceEvent('tx', (line) => {
      if (line === 'GET_OLED:0:2' && rig.store.profiles[0].pageIdx === 0) rig.store.profiles[0].pageIdx = 1;
    });
    await rig.cache.loadProfileIcons(0);
    assert.equal(rig.cache.hasIcon(0, 2, 0), false, 'the read made for the old page is not kept');
    assert.deepEqual(rig.cache.iconOf(0, 2, 1), patternIcon(4));
    assert.deepEqual(rig.cache.iconOf(0, 9, 1), patternIcon(5));
    assert.equal(rig.model.runtime.pageIdx, 1, 'the reads were routed to the new page');
  });

  test('requests made during a load wait in a one-place queue: the latest wins', async () => {
    const rig = await loadedRig();
    const from = rig.bridge.sent.length;
    const first = rig.cache.loadProfileIcons(0);
    rig.cache.loadProfileIcons(1);
    rig.cache.loadProfileIcons(2);
    assert.equal(rig.cache.loadingProfile(), 0);
    await first;
    const reads = sentSince(rig, from).filter((l) => l.startsWith('GET_OLED'));
    assert.ok(!reads.some((l) => l.startsWith('GET_OLED:1:') || l.startsWith('GET_OLED_PG:1:')));
    assert.deepEqual(rig.cache.iconOf(2, 1, 0), patternIcon(7));
  });

  test('an erased icon from the device counts as empty and is logged', async () => {
    const rig = await loadedRig([{ name: 'Uno', pages: [{ icons: { 4: new Uint8Array(360).fill(0xff) } }] }]);
    await rig.cache.loadProfileIcons(0);
    assert.equal(rig.cache.hasIcon(0, 4, 0), true);
    assert.equal(rig.cache.iconOf(0, 4, 0), null);
    assert.deepEqual(rig.log.texts('warn'), ['[oled-cache] el teclado devuelve borrado (0xFF) el icono del perfil 0, página 0, hueco 4: se trata como vacío']);
  });

  test('a failed read ends the load with a log line; what was read stays', async () => {
    const rig = await loadedRig();
    rig.bridge.respond = (line) => (line === 'GET_OLED:0:5' ? null : rig.model.handle(line));
    const load = rig.cache.loadProfileIcons(0);
    await rig.bridge.settle();
    rig.bridge.detach();
    await load;
    assert.deepEqual(rig.cache.iconOf(0, 2, 0), patternIcon(1));
    assert.equal(rig.cache.hasIcon(0, 5, 0), false);
    assert.equal(rig.log.texts('error')[0], '[oled-cache] no se pudieron leer los iconos del perfil 0: El teclado ya no está conectado');
    assert.equal(rig.cache.loadingProfile(), null);
  });

  test('nothing is read from a wheel or without a connection', async () => {
    const rig = await loadedRig();
    const from = rig.bridge.sent.length;
    rig.store.deviceInfo = { device: 'DALU_WHEEL' };
    await rig.cache.loadProfileIcons(0);
    await rig.cache.preloadAllIcons();
    rig.store.deviceInfo = rig.bridge.info;
    rig.store.connected = false;
    await rig.cache.loadProfileIcons(0);
    assert.equal(rig.bridge.sent.length, from);
  });
});

describe('preloading every icon', () => {
  test('reads every missing icon of every page with GET_OLED_PG, with progress', async () => {
    const rig = await loadedRig();
    await rig.cache.loadProfileIcons(0);
    let changes = 0;
    rig.cache.onIconsChanged(() => { changes += 1; });
    const progress = [];
    const from = rig.bridge.sent.length;
    const page = rig.model.runtime.pageIdx;
    await rig.cache.preloadAllIcons((done, total) => progress.push([done, total]));
    assert.deepEqual(sentSince(rig, from), ['GET_OLED_PG:0:1:2', 'GET_OLED_PG:0:1:9', 'GET_OLED_PG:1:0:0', 'GET_OLED_PG:2:0:1']);
    assert.deepEqual(progress, [[1, 4], [2, 4], [3, 4], [4, 4]]);
    assert.equal(rig.model.runtime.pageIdx, page, 'the page shown did not move');
    assert.deepEqual(rig.cache.iconOf(0, 9, 1), patternIcon(5));
    assert.equal(rig.cache.hasIcon(1, 20, 0), true);
    assert.ok(changes <= 3, `at most once before, once per 10 icons and once after (${changes})`);
    assert.equal(rig.cache.isPreloading(), false);
  });

  // The cache key each icon read asks for (GET_OLED reads the page shown, page 0 here).
  const keyOfRead = (line) => {
    const pg = /^GET_OLED_PG:(\d+):(\d+):(\d+)$/.exec(line);
    if (pg) return `${pg[1]}:${pg[2]}:${pg[3]}`;
    const shown = /^GET_OLED:(\d+):(\d+)$/.exec(line);
    return shown ? `${shown[1]}:0:${shown[2]}` : null;
  };

  for (const [order, start] of [
    ['a load, then the preload', (cache) => [cache.loadProfileIcons(0), cache.preloadAllIcons()]],
    ['the preload, then a load', (cache) => [cache.preloadAllIcons(), cache.loadProfileIcons(0)]],
  ]) {
    test(`${order} at the same time: each icon is read once and lands under its key`, async () => {
      const rig = await loadedRig();
      const from = rig.bridge.sent.length;
      await Promise.all(start(rig.cache));
      const keys = sentSince(rig, from).map(keyOfRead).filter(Boolean);
      assert.deepEqual(keys.filter((k, i) => keys.indexOf(k) !== i), [], `reads: ${sentSince(rig, from).join(' ')}`);
      assert.deepEqual([...keys].sort(), ['0:0:2', '0:0:20', '0:0:5', '0:1:2', '0:1:9', '1:0:0', '2:0:1']);
      assert.deepEqual(rig.cache.iconOf(0, 5, 0), patternIcon(2));
      assert.deepEqual(rig.cache.iconOf(0, 9, 1), patternIcon(5));
      assert.deepEqual(rig.cache.profileIconOf(0), patternIcon(3));
      assert.deepEqual(rig.cache.iconOf(2, 1, 0), patternIcon(7));
    });
  }

  test('a preload waiting on a load\'s read that the page change made stale reads the icon itself', async () => {
    const rig = await loadedRig();
    rig.client.onDeviceEvent('tx', (line) => {
      if (line === 'GET_OLED:0:2' && rig.store.profiles[0].pageIdx === 0) rig.store.profiles[0].pageIdx = 1;
    });
    const load = rig.cache.loadProfileIcons(0);
    await rig.cache.preloadAllIcons();
    await load;
    assert.deepEqual(rig.cache.iconOf(0, 2, 0), patternIcon(1), 'page 0\'s icon under page 0\'s key');
    assert.deepEqual(rig.cache.iconOf(0, 2, 1), patternIcon(4));
  });

  test('a failure ends the preload and reaches the caller', async () => {
    const rig = await loadedRig();
    rig.bridge.respond = (line) => (line.startsWith('GET_OLED_PG:1:') ? null : rig.model.handle(line));
    const preload = rig.cache.preloadAllIcons();
    await rig.bridge.settle();
    rig.bridge.detach();
    await assert.rejects(preload, /El teclado ya no está conectado/);
    assert.equal(rig.cache.isPreloading(), false);
    assert.deepEqual(rig.cache.profileIconOf(0), patternIcon(3));
  });
});
