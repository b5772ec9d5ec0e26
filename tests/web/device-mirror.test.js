import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { createDeviceMirror, profileFromCopy } from '../../web/src/device-mirror.js';
import { createPageConfig } from '../../web/src/page-config.js';
import { snapshotFromModel } from '../../web/src/backup.js';
import { createIconCache } from '../../web/src/oled-cache.js';
import { createStore } from '../../web/src/store.js';
import { emptyPage, attachPageForwarding, iconToHex } from '../../web/src/profile-model.js';
import { recordingLog, patternIcon } from './support/sync-rig.js';

// A configuration kept in memory, merged like the real one ("deviceMirror"/"deviceMirrors" replace).
class ConfigBridge {
  constructor(config = {}) {
    this.config = structuredClone(config);
    this.writes = [];
    this.failWrites = 0;
    this.failReads = false;
  }

  async getConfig() {
    if (this.failReads) throw new Error('sin APPDATA');
    return structuredClone(this.config);
  }

  async setConfig(patch) {
    if (this.failWrites > 0) {
      this.failWrites -= 1;
      throw new Error('disco lleno');
    }
    const copy = structuredClone(patch);
    this.writes.push(copy);
    Object.assign(this.config, copy);
    return structuredClone(this.config);
  }
}

const profile = (name, pages, pageIdx = 0) => attachPageForwarding({ idx: 0, name, pageCount: pages.length, maxPages: 4, pageIdx, pages });
const page = (changes = {}) => Object.assign(emptyPage(), changes);

function rig({ config = {}, connected = true, deviceInfo = { device: 'DALU_V4', fw: '4.36' } } = {}) {
  const state = createStore();
  const log = recordingLog();
  const cache = createIconCache({ client: {}, state, log });
  const bridge = new ConfigBridge(config);
  const mirror = createDeviceMirror({ config: createPageConfig(bridge), state, cache, log });
  state.store.connected = connected;
  state.store.deviceInfo = connected ? deviceInfo : null;
  return { state, store: state.store, cache, bridge, mirror, log };
}

// A device of two profiles, the second with two pages, and some icons.
function fillDevice(r) {
  const labels = Array.from({ length: 20 }, (_, i) => `L${i}`);
  const second = page({ oledMask: 1 });
  second.keys[0] = { modifier: 1, keycode: 6 };
  r.store.profiles = [
    profile('Uno', [page({ labels, oledMask: (1 << 2) | (1 << 20) })]),
    profile('Dos', [page(), second], 1),
  ];
  r.store.profiles[1].idx = 1;
  r.store.activeProfileIdx = 1;
  r.store.timeout = 10;
  r.store.maxProfiles = 6;
  r.cache.putIcon(0, 2, patternIcon(1), 0);
  r.cache.putIcon(0, 20, patternIcon(2), 0);
  r.cache.putIcon(1, 0, patternIcon(3), 1);
  r.cache.putIcon(1, 1, null, 1);
}

describe('backup-shaped snapshot of the model', () => {
  test('has the document fields and, per profile, its current page, pages and cached icons', () => {
    const r = rig();
    fillDevice(r);
    const snap = snapshotFromModel({ state: r.state, cache: r.cache, now: new Date('2026-03-01T17:05:09.123Z') });
    assert.deepEqual(Object.keys(snap), ['format', 'version', 'savedAt', 'firmware', 'timeout', 'activeProfile', 'maxProfiles', 'profiles']);
    assert.equal(snap.format, 'dalu-backup');
    assert.equal(snap.version, 5);
    assert.equal(snap.savedAt, '2026-03-01T17:05:09.123Z');
    assert.equal(snap.firmware, '4.36');
    assert.deepEqual([snap.timeout, snap.activeProfile, snap.maxProfiles], [10, 1, 6]);
    const [uno, dos] = snap.profiles;
    assert.deepEqual(Object.keys(uno), ['name', 'labels', 'keys', 'rotary', 'scroll', 'pageCount', 'maxPages', 'pages', 'iconsPage', 'icons', 'profileIcon']);
    assert.equal(uno.labels[19], 'L19');
    assert.deepEqual(uno.icons, { 2: iconToHex(patternIcon(1)) });
    assert.equal(uno.profileIcon, iconToHex(patternIcon(2)));
    assert.equal(dos.iconsPage, 1);
    assert.deepEqual(dos.keys[0], { modifier: 1, keycode: 6 }, 'the current page\'s fields');
    assert.deepEqual(dos.icons, { 0: iconToHex(patternIcon(3)) });
    assert.equal(dos.profileIcon, null);
    assert.deepEqual([dos.pageCount, dos.maxPages, dos.pages.length], [2, 4, 2]);
    assert.deepEqual(Object.keys(dos.pages[1]), ['labels', 'keys', 'rotary', 'scroll', 'oledMask']);
    dos.pages[1].keys[0].keycode = 99;
    assert.equal(r.store.profiles[1].pages[1].keys[0].keycode, 6, 'a copy, not the model itself');
    assert.equal(JSON.parse(JSON.stringify(snap)).profiles.length, 2);
  });

  test('without a device the firmware is null', () => {
    const r = rig({ connected: false });
    fillDevice(r);
    assert.equal(snapshotFromModel({ state: r.state, cache: r.cache }).firmware, null);
  });
});

describe('saving the PC copy', () => {
  test('two changes 300 ms apart give one save, 400 ms after the second', async (t) => {
    t.mock.timers.enable({ apis: ['setTimeout', 'Date'], now: Date.parse('2026-01-01T10:00:00Z') });
    const r = rig();
    await r.mirror.loadMirror();
    fillDevice(r);
    r.mirror.setMirrorKey('KB1');
    r.mirror.startMirrorSaving();
    r.store.notify();
    t.mock.timers.tick(300);
    r.cache.putIcon(0, 3, patternIcon(4), 0);
    t.mock.timers.tick(399);
    await flush();
    assert.equal(r.bridge.writes.length, 0);
    t.mock.timers.tick(1);
    await flush();
    assert.equal(r.bridge.writes.length, 1);
    const written = r.bridge.writes[0];
    assert.deepEqual(Object.keys(written).sort(), ['deviceMirror', 'deviceMirrors']);
    assert.deepEqual(written.deviceMirrors.KB1, written.deviceMirror);
    const copy = written.deviceMirror;
    assert.equal(copy.savedAt, '2026-01-01T10:00:00.700Z');
    assert.equal(copy.iconsVersion, 2);
    assert.equal(copy.snapshot.format, 'dalu-backup');
    assert.deepEqual(Object.keys(copy.icons).sort(), ['0:0:2', '0:0:20', '0:0:3', '1:1:0']);
  });

  test('an unchanged copy is not written again, whatever its time', async (t) => {
    t.mock.timers.enable({ apis: ['setTimeout', 'Date'] });
    const r = rig();
    await r.mirror.loadMirror();
    fillDevice(r);
    r.mirror.startMirrorSaving();
    await r.mirror.saveMirror();
    t.mock.timers.tick(5000);
    r.store.notify();
    t.mock.timers.tick(400);
    await flush();
    assert.equal(r.bridge.writes.length, 1);
    r.store.profiles[0].name = 'Otro';
    await r.mirror.saveMirror();
    assert.equal(r.bridge.writes.length, 2);
    assert.deepEqual(Object.keys(r.bridge.writes[1]), ['deviceMirror'], 'without a device key only the keyboard copy');
  });

  test('nothing is saved before the start-up read, while syncing, disconnected, empty or filming', async (t) => {
    t.mock.timers.enable({ apis: ['setTimeout'] });
    const cases = [
      ['not loaded', () => {}],
      ['syncing', (r) => { r.store.syncing = true; }],
      ['not connected', (r) => { r.store.connected = false; }],
      ['no profiles', (r) => { r.store.profiles = []; }],
      ['filming mode', (r) => { r.store.rodajeEstado = 'activo'; }],
    ];
    for (const [name, spoil] of cases) {
      const r = rig();
      if (name !== 'not loaded') await r.mirror.loadMirror();
      fillDevice(r);
      spoil(r);
      r.mirror.startMirrorSaving();
      r.store.notify();
      assert.equal(r.mirror.isSavePending(), false, name);
      await r.mirror.saveMirror();
      assert.equal(r.bridge.writes.length, 0, name);
    }
  });

  test('the wheel is saved only under its device key, and only in the copies by key', async () => {
    const r = rig({ deviceInfo: { device: 'DALU_WHEEL' }, config: { deviceMirror: { snapshot: { profiles: [{ name: 'teclado' }] } } } });
    await r.mirror.loadMirror();
    r.store.profiles = [profile('Rueda', [page()])];
    await r.mirror.saveMirror();
    assert.equal(r.bridge.writes.length, 0);
    r.mirror.setMirrorKey('W1');
    await r.mirror.saveMirror();
    assert.deepEqual(Object.keys(r.bridge.writes[0]), ['deviceMirrors']);
    assert.equal(r.bridge.config.deviceMirror.snapshot.profiles[0].name, 'teclado');
    assert.equal(r.bridge.config.deviceMirrors.W1.snapshot.profiles[0].name, 'Rueda');
  });

  test('the copies of other devices are kept when one device saves', async () => {
    const other = { savedAt: 'x', snapshot: { profiles: [{ name: 'Otro' }] }, icons: {}, iconsVersion: 2 };
    const r = rig({ config: { deviceMirrors: { KB9: other } } });
    await r.mirror.loadMirror();
    fillDevice(r);
    r.mirror.setMirrorKey('KB1');
    await r.mirror.saveMirror();
    assert.deepEqual(Object.keys(r.bridge.config.deviceMirrors).sort(), ['KB1', 'KB9']);
    assert.deepEqual(r.bridge.config.deviceMirrors.KB9, other);
  });

  test('a save asked for at a disconnection keeps the device and its key even when they go at once', async () => {
    const r = rig();
    await r.mirror.loadMirror();
    fillDevice(r);
    r.mirror.setMirrorKey('KB1');
    const saved = r.mirror.saveMirror();
    r.mirror.setMirrorKey(null);
    r.store.connected = false;
    r.store.deviceInfo = null;
    await saved;
    assert.equal(r.bridge.writes.length, 1);
    assert.deepEqual(Object.keys(r.bridge.config.deviceMirrors), ['KB1']);
  });

  test('a failed write is logged and the next save tries again', async () => {
    const r = rig();
    await r.mirror.loadMirror();
    fillDevice(r);
    r.bridge.failWrites = 1;
    await r.mirror.saveMirror();
    assert.equal(r.log.texts('error')[0], 'No se pudo guardar el espejo local: Error: disco lleno');
    await r.mirror.saveMirror();
    assert.equal(r.bridge.writes.length, 1);
  });
});

describe('showing the PC copy', () => {
  test('a saved copy reads back into the model while no device is connected', async () => {
    const saver = rig();
    await saver.mirror.loadMirror();
    fillDevice(saver);
    saver.mirror.setMirrorKey('KB1');
    await saver.mirror.saveMirror();

    const viewer = rig({ config: saver.bridge.config, connected: false });
    assert.equal(await viewer.mirror.loadMirror(), true);
    const s = viewer.store;
    assert.deepEqual(s.profiles.map((p) => p.name), ['Uno', 'Dos']);
    assert.deepEqual(JSON.parse(JSON.stringify(s.profiles[1].pages)), JSON.parse(JSON.stringify(saver.store.profiles[1].pages)));
    assert.equal(s.profiles[1].pageIdx, 0);
    assert.equal(s.profiles[0].labels[7], 'L7', 'page forwarding installed');
    assert.deepEqual([s.activeProfileIdx, s.timeout, s.maxProfiles, s.pageIdx, s.pageCount, s.maxPages], [1, 10, 6, 0, 2, 4]);
    assert.deepEqual(viewer.cache.iconOf(0, 2, 0), patternIcon(1));
    assert.deepEqual(viewer.cache.profileIconOf(0), patternIcon(2));
    assert.deepEqual(viewer.cache.iconOf(1, 0, 1), patternIcon(3));
    assert.deepEqual(viewer.log.texts('debug'), ['[mirror] copia del PC cargada: 2 perfiles, 3 iconos']);
  });

  test('a copy without iconsVersion 2 keeps only the icons of single-page profiles', async () => {
    const hex = iconToHex(patternIcon(1));
    const config = {
      deviceMirror: {
        snapshot: { profiles: [{ name: 'a', pages: [{}] }, { name: 'b', pageCount: 2, pages: [{}, {}] }] },
        icons: { '0:0:1': hex, '1:0:1': hex, '1:1:2': hex },
        iconsVersion: 1,
      },
    };
    const r = rig({ config, connected: false });
    assert.equal(await r.mirror.loadMirror(), true);
    assert.deepEqual(Object.keys(r.cache.exportIcons()), ['0:0:1']);
  });

  test('no copy is shown when a device answered first, when there is none or when the read fails', async () => {
    const config = { deviceMirror: { snapshot: { profiles: [{ name: 'copia' }] } } };
    const answered = rig({ config });
    answered.store.profiles = [profile('del aparato', [page()])];
    assert.equal(await answered.mirror.loadMirror(), false);
    assert.equal(answered.store.profiles[0].name, 'del aparato');
    const none = rig({ config: { deviceMirror: null }, connected: false });
    assert.equal(await none.mirror.loadMirror(), false);
    const empty = rig({ config: { deviceMirror: { snapshot: { profiles: [] } } }, connected: false });
    assert.equal(await empty.mirror.loadMirror(), false);
    const broken = rig({ config, connected: false });
    broken.bridge.failReads = true;
    assert.equal(await broken.mirror.loadMirror(), false);
    assert.equal(broken.mirror.isLoaded(), true);
  });

  test('a device\'s own copy replaces the model and the icon cache at its connection', async () => {
    const hex = iconToHex(patternIcon(5));
    const config = { deviceMirrors: { KB2: { snapshot: { activeProfile: 9, profiles: [{ name: 'dos' }, { name: 'tres' }] }, icons: { '1:0:0': hex }, iconsVersion: 2 } } };
    const r = rig({ config });
    await r.mirror.loadMirror();
    r.store.profiles = [profile('antes', [page()])];
    r.cache.putIcon(0, 1, patternIcon(1), 0);
    assert.equal(r.mirror.applyMirrorOf('KB1'), false);
    assert.equal(r.store.profiles[0].name, 'antes');
    assert.equal(r.mirror.applyMirrorOf('KB2'), true);
    assert.deepEqual(r.store.profiles.map((p) => p.name), ['dos', 'tres']);
    assert.equal(r.store.activeProfileIdx, 1, 'limited to the last profile');
    assert.deepEqual(Object.keys(r.cache.exportIcons()), ['1:0:0']);
  });
});

describe('profiles from a copy', () => {
  test('take what is present position by position and default the rest', () => {
    const p = profileFromCopy({
      name: 'viejo',
      pageCount: 7,
      pages: [
        { labels: ['a', null, 3], keys: [null, { modifier: 2 }], rotary: [{ type: 3 }], scroll: [null, { detentsPerRev: 30, invert: 1 }], oledMask: 5 },
        { labels: Array.from({ length: 25 }, () => 'x') },
      ],
    }, 4);
    assert.equal(p.idx, 4);
    assert.equal(p.pageCount, 2, 'limited to the pages held');
    assert.equal(p.maxPages, 1);
    assert.deepEqual(p.pages[0].labels.slice(0, 4), ['a', '', '3', '']);
    assert.deepEqual(p.pages[0].keys.slice(0, 2), [{ modifier: 0, keycode: 0 }, { modifier: 2, keycode: 0 }]);
    assert.deepEqual(p.pages[0].rotary[0], { type: 3, modifier: 0, keycode: 0 });
    assert.deepEqual(p.pages[0].scroll, [{ detentsPerRev: 21, invert: false }, { detentsPerRev: 30, invert: true }]);
    assert.equal(p.pages[1].labels.length, 20);
    assert.equal(p.oledMask, 5);
  });

  test('an older copy without a pages list is one page of its own fields', () => {
    const p = profileFromCopy({ name: 'antiguo', labels: ['x'], keys: [{ modifier: 1, keycode: 4 }], oledMask: 2 }, 0);
    assert.equal(p.pages.length, 1);
    assert.equal(p.pageCount, 1);
    assert.equal(p.labels[0], 'x');
    assert.deepEqual(p.keys[0], { modifier: 1, keycode: 4 });
    assert.equal(p.oledMask, 2);
  });
});

async function flush() {
  for (let i = 0; i < 5; i++) await Promise.resolve();
  await new Promise((resolve) => setImmediate(resolve));
}
