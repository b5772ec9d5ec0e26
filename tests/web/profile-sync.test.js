import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { gzipSync } from 'node:zlib';
import {
  Crc32Writer, hex8, profileFingerprint, missingIconOf, reuseIfUnchanged, createProfileSync, INACTIVE_PAGE_TEXT,
} from '../../web/src/profile-sync.js';
import { createStore } from '../../web/src/store.js';
import { emptyPage, attachPageForwarding, readProfileLines } from '../../web/src/profile-model.js';
import { createDeviceMirror } from '../../web/src/device-mirror.js';
import { createPageConfig } from '../../web/src/page-config.js';
import { syncRig, fillModel, patternIcon, recordingLog } from './support/sync-rig.js';

// zlib's own CRC-32 of some bytes, read from the trailer of a gzip stream.
function zlibCrc(bytes) {
  const gz = gzipSync(Buffer.from(bytes));
  return gz.readUInt32LE(gz.length - 8);
}

const crcOf = (feed) => {
  const w = new Crc32Writer();
  feed(w);
  return w.finish();
};

describe('Crc32Writer', () => {
  test('is the CRC-32 of zlib', () => {
    const bytes = Array.from({ length: 1000 }, (_, i) => (i * 31 + 7) & 255);
    assert.equal(crcOf((w) => w.feedBytes(new TextEncoder().encode('123456789'))), 0xcbf43926);
    assert.equal(crcOf((w) => w.feedBytes(bytes)), zlibCrc(bytes));
    assert.equal(crcOf(() => {}), 0);
  });

  test('feeds octets, words, names and labels as the device does', () => {
    const cases = [
      ['octets keep the low 8 bits', (w) => w.feedOctets(0x1ff, 2), [0xff, 2]],
      ['word32 least significant first', (w) => w.feedWord32(0x01020304), [4, 3, 2, 1]],
      ['a name of 10 bytes feeds its first 8', (w) => w.feedText8('abcdefghij'), [...'abcdefgh'].map((c) => c.charCodeAt(0))],
      ['a short name is padded to 8', (w) => w.feedText8('ab'), [97, 98, 0, 0, 0, 0, 0, 0]],
      ['a label of 3 bytes feeds 8', (w) => w.feedLabel('abc'), [97, 98, 99, 0, 0, 0, 0, 0]],
      ['a label of 12 bytes feeds 12', (w) => w.feedLabel('abcdefghijkl'), [...'abcdefghijkl'].map((c) => c.charCodeAt(0))],
      ['a label of 20 bytes feeds 16', (w) => w.feedLabel('abcdefghijklmnopqrst'), [...'abcdefghijklmnop'].map((c) => c.charCodeAt(0))],
      ['labels count UTF-8 bytes', (w) => w.feedLabel('ñññññ'), [...new TextEncoder().encode('ñññññ')]],
    ];
    for (const [name, feed, bytes] of cases) assert.equal(crcOf(feed), crcOf((w) => w.feedBytes(bytes)), name);
  });

  test('hex8 writes 8 lower-case digits', () => {
    assert.equal(hex8(0xabc), '00000abc');
    assert.equal(hex8(0xcbf43926), 'cbf43926');
  });
});

// A profile of the model built from page objects.
function modelProfile(name, pages, pageCount = pages.length) {
  return attachPageForwarding({ idx: 0, name, pageCount, maxPages: 4, pageIdx: 0, pages });
}

const pageWith = (changes) => Object.assign(emptyPage(), changes);

describe('profile fingerprint', () => {
  test('a name of 10 bytes counts only its first 8', () => {
    const a = profileFingerprint(modelProfile('Photosho', [emptyPage()]), () => null);
    const b = profileFingerprint(modelProfile('Photoshop!', [emptyPage()]), () => null);
    assert.equal(a, b);
    assert.notEqual(a, profileFingerprint(modelProfile('Photoshx', [emptyPage()]), () => null));
  });

  test('a profile claiming 3 pages while 2 are held is fingerprinted over 2 pages', () => {
    const pages = [emptyPage(), pageWith({ labels: Array.from({ length: 20 }, (_, i) => `p${i}`) })];
    const claimed = profileFingerprint(modelProfile('x', pages, 3), () => null);
    assert.equal(claimed, profileFingerprint(modelProfile('x', pages, 2), () => null));
    assert.notEqual(claimed, profileFingerprint(modelProfile('x', pages, 1), () => null));
  });

  test('a mask bit without its cached icon makes the fingerprint impossible and is named', () => {
    const profile = modelProfile('x', [emptyPage(), pageWith({ oledMask: (1 << 3) | (1 << 5) })]);
    const icons = { '1:5': patternIcon(5) };
    const iconOf = (slot, page) => icons[`${page}:${slot}`] ?? null;
    assert.equal(profileFingerprint(profile, iconOf), null);
    assert.equal(missingIconOf(profile, 6, (p, slot, page) => iconOf(slot, page)), '6:1:3');
    icons['1:3'] = new Uint8Array(359);
    assert.equal(profileFingerprint(profile, iconOf), null, 'an icon of the wrong size');
    icons['1:3'] = patternIcon(3);
    assert.equal(typeof profileFingerprint(profile, iconOf), 'number');
    assert.equal(missingIconOf(profile, 6, (p, slot, page) => iconOf(slot, page)), null);
  });

  test('mask bits above 19 count only as the profile-icon flag of page 0', () => {
    const icon = patternIcon(1);
    const iconOf = (slot, page) => (slot === 20 && page === 0 ? icon : null);
    const plain = profileFingerprint(modelProfile('x', [emptyPage(), emptyPage()]), iconOf);
    const high = profileFingerprint(modelProfile('x', [pageWith({ oledMask: 2 ** 21 + 2 ** 31 }), pageWith({ oledMask: 2 ** 20 })]), iconOf);
    assert.equal(high, plain);
    const withIcon = profileFingerprint(modelProfile('x', [pageWith({ oledMask: 2 ** 20 }), emptyPage()]), iconOf);
    assert.notEqual(withIcon, plain);
    assert.equal(profileFingerprint(modelProfile('x', [pageWith({ oledMask: 2 ** 20 }), emptyPage()]), () => null), null);
  });

  test('missing key, knob and scroll entries count as their defaults; detents 0 counts 0', () => {
    const full = profileFingerprint(modelProfile('x', [emptyPage()]), () => null);
    const sparse = profileFingerprint(modelProfile('x', [{ labels: [], keys: [], rotary: [], scroll: [], oledMask: 0 }]), () => null);
    assert.equal(sparse, full);
    const zero = profileFingerprint(modelProfile('x', [pageWith({ scroll: [{ detentsPerRev: 0, invert: false }, { detentsPerRev: 21, invert: false }] })]), () => null);
    assert.notEqual(zero, full);
  });

  test('equals the hash the keyboard reports for what it stores', async () => {
    const { model, client } = await syncRig();
    fillModel(model, [
      { name: 'Básico' },
      {
        name: 'Ñandú largo',
        pages: [
          { labels: { 0: 'COPIAR', 4: 'A:B', 19: 'etiqueta muy larga de veras' }, keys: { 0: [1, 6], 23: [251, 4] },
            rotary: { 0: [3, 0, 0], 15: [2, 253, 255] }, scroll: { 1: [30, 1] }, icons: { 0: patternIcon(1), 19: patternIcon(2), 20: patternIcon(3) } },
          { labels: { 9: 'ñ' }, icons: { 7: patternIcon(4) } },
          { keys: { 11: [254, 7] } },
        ],
      },
    ]);
    const report = await client.getHashes();
    for (const index of [0, 1]) {
      const profile = await client.readProfile(index);
      const iconOf = async (slot, page) => client.readPageIcon(index, page, slot);
      const icons = {};
      for (let g = 0; g < profile.pages.length; g++) {
        for (let slot = 0; slot <= 20; slot++) icons[`${g}:${slot}`] = await iconOf(slot, g);
      }
      const fingerprint = profileFingerprint(profile, (slot, page) => icons[`${page}:${slot}`]);
      assert.equal(hex8(fingerprint), report.per[index], `profile ${index}`);
    }
  });
});

describe('reuse check', () => {
  const profile = () => modelProfile('x', [emptyPage()]);
  const hashOf = (p) => hex8(profileFingerprint(p, () => null));

  test('reuses a profile whose fingerprint equals the hash, setting its index', () => {
    const p = profile();
    const kept = reuseIfUnchanged(p, 3, [null, null, null, hashOf(p)], () => null, recordingLog());
    assert.equal(kept, p);
    assert.equal(p.idx, 3);
  });

  test('reads again without profile, hash or icon source, or with another hash (and says why)', () => {
    const log = recordingLog();
    const p = profile();
    assert.equal(reuseIfUnchanged(null, 0, [hashOf(p)], () => null, log), null);
    assert.equal(reuseIfUnchanged(p, 0, null, () => null, log), null);
    assert.equal(reuseIfUnchanged(p, 1, [hashOf(p)], () => null, log), null);
    assert.equal(reuseIfUnchanged(p, 0, [hashOf(p)], null, log), null);
    assert.equal(reuseIfUnchanged(p, 0, [hashOf(p).toUpperCase()], () => null, log), null);
    const masked = modelProfile('x', [pageWith({ oledMask: 1 })]);
    assert.equal(reuseIfUnchanged(masked, 2, ['00000000', 0, '00000000'], () => null, log), null);
    assert.deepEqual(log.texts('debug'), [
      `[sync] perfil 0 hay que releerlo: ${hashOf(p)} != ${hashOf(p).toUpperCase()}`,
      '[sync] perfil 2 hay que releerlo: falta el icono 2:0:0',
    ]);
  });
});

// Reads every icon of the store's profiles into the cache (what the connection does after a sync).
async function rigWithEverythingRead(profiles) {
  const rig = await syncRig({ maxPages: 4 });
  fillModel(rig.model, profiles);
  await rig.sync.syncProfiles();
  await rig.cache.preloadAllIcons();
  return rig;
}

describe('full sync', () => {
  const twoProfiles = [
    { name: 'Uno', pages: [{ labels: { 0: 'A' }, icons: { 2: patternIcon(1) } }, { labels: { 1: 'B' } }] },
    { name: 'Dos', pages: [{ keys: { 3: [2, 5] }, icons: { 20: patternIcon(9) } }] },
    { name: 'Tres' },
  ];

  test('without expected hashes every profile is read, in order, with progress', async () => {
    const rig = await syncRig();
    fillModel(rig.model, twoProfiles);
    const progress = [];
    const reread = await rig.sync.syncProfiles({ onProgress: (i, n) => progress.push([i, n]) });
    assert.deepEqual(reread, [0, 1, 2]);
    assert.deepEqual(progress, [[0, 3], [1, 3], [2, 3]]);
    assert.deepEqual(rig.sent().filter((l) => l.startsWith('GET_PROFILE')), ['GET_PROFILE:0', 'GET_PROFILE:1', 'GET_PROFILE:2']);
    assert.deepEqual(rig.store.profiles.map((p) => p.name), ['Uno', 'Dos', 'Tres']);
    assert.equal(rig.store.profiles[0].pages[1].labels[1], 'B');
    assert.equal(rig.store.profilesComplete, true);
    assert.equal(rig.store.syncing, false);
  });

  test('a reconnection reads again only the profile whose hash changed', async () => {
    const rig = await rigWithEverythingRead(twoProfiles);
    const before = rig.store.profiles.slice();
    rig.model.ram.profiles[1].pages[0].labels[5] = 'NUEVA';
    const report = await rig.client.getHashes();
    const start = rig.bridge.sent.length;
    const reread = await rig.sync.syncProfiles({ expected: report.per, iconOf: rig.cache.iconOf });
    assert.deepEqual(reread, [1]);
    assert.deepEqual(rig.bridge.sent.slice(start), ['GET_STATE', 'GET_PROFILE:1']);
    assert.equal(rig.store.profiles[0], before[0]);
    assert.equal(rig.store.profiles[2], before[2]);
    assert.equal(rig.store.profiles[1].labels[5], 'NUEVA');
  });

  test('a start from the PC copy reuses every profile the device still has unchanged', async () => {
    const first = await rigWithEverythingRead(twoProfiles);
    const config = {};
    const configBridge = { getConfig: async () => structuredClone(config), setConfig: async (patch) => Object.assign(config, structuredClone(patch)) };
    const saver = createDeviceMirror({ config: createPageConfig(configBridge), state: first.state, cache: first.cache, log: recordingLog() });
    await saver.loadMirror();
    await saver.saveMirror();

    const next = await syncRig(first.model);
    next.store.connected = false;
    next.store.profiles = [];
    const viewer = createDeviceMirror({ config: createPageConfig(configBridge), state: next.state, cache: next.cache, log: recordingLog() });
    assert.equal(await viewer.loadMirror(), true);
    next.store.connected = true;
    const report = await next.client.getHashes();
    const from = next.bridge.sent.length;
    assert.deepEqual(await next.sync.syncProfiles({ expected: report.per, iconOf: next.cache.iconOf }), []);
    assert.deepEqual(next.bridge.sent.slice(from), ['GET_STATE']);
  });

  test('a changed icon is caught once the cache holds the old one', async () => {
    const rig = await rigWithEverythingRead(twoProfiles);
    rig.model.ram.profiles[0].pages[0].icons[2] = patternIcon(7);
    const report = await rig.client.getHashes();
    assert.deepEqual(await rig.sync.syncProfiles({ expected: report.per, iconOf: rig.cache.iconOf }), [0]);
  });

  test('a profile whose icons are not cached is read again and the missing icon logged', async () => {
    const rig = await rigWithEverythingRead(twoProfiles);
    rig.cache.dropIcon(0, 2, 0);
    const report = await rig.client.getHashes();
    assert.deepEqual(await rig.sync.syncProfiles({ expected: report.per, iconOf: rig.cache.iconOf }), [0]);
    assert.ok(rig.log.texts('debug').includes('[sync] perfil 0 hay que releerlo: falta el icono 0:0:2'));
  });

  test('the active profile keeps the device page; the others go back to page 0', async () => {
    const rig = await rigWithEverythingRead(twoProfiles);
    rig.store.profiles[1].pageIdx = 0;
    rig.model.userSelectPage(1);
    rig.store.profiles[2].pageIdx = 3;
    const report = await rig.client.getHashes();
    await rig.sync.syncProfiles({ expected: report.per, iconOf: rig.cache.iconOf });
    assert.equal(rig.store.pageIdx, 1);
    assert.equal(rig.store.profiles[0].pageIdx, 1);
    assert.equal(rig.store.profiles[2].pageIdx, 0);
    assert.equal(rig.store.pageCount, 2);
  });

  test('a failed read keeps the previous profiles and clears syncing', async () => {
    const rig = await rigWithEverythingRead(twoProfiles);
    const before = rig.store.profiles;
    rig.bridge.respond = (line) => (line.startsWith('GET_PROFILE') ? null : rig.model.handle(line));
    const pending = rig.sync.syncProfiles();
    await rig.bridge.settle();
    rig.bridge.detach();
    await assert.rejects(pending, /El teclado ya no está conectado/);
    assert.equal(rig.store.profiles, before);
    assert.equal(rig.store.syncing, false);
  });

  test('the device state is copied field by field', async () => {
    const cases = [
      // state from GET_STATE → fields expected in the store afterwards
      [{ profileCount: 0, menuKeyMode: 0, menuEncoder: 2, rotInvert: 15, haptic: 6, hapticLevel: 7 },
        { menuKeyMode: 1, menuEncoder: 2, rotInvert: 7, haptic: 2, hapticLevel: 3, profilesComplete: true }],
      [{ profileCount: 0, menuKeyMode: 3, menuEncoder: 5 }, { menuKeyMode: 0, menuEncoder: 0, rotInvert: 0, haptic: 1, hapticLevel: 3 }],
      [{ profileCount: 0, menuKeyMode: 1 }, { menuKeyMode: 1, menuEncoder: 0 }],
      [{ profileCount: 0, profile: 3, maxProfiles: 6, timeout: 0, intro: 2, helpExit: 255, demoAuto: 30, mode: 'GAME', superActive: true, demoActive: false },
        { activeProfileIdx: 0, maxProfiles: 6, timeout: 0, intro: 2, helpExit: 255, demoAuto: 30, deviceMode: 'GAME', superActive: true }],
      [{ profileCount: 0, pageIdx: 2, pageCount: 3, maxPages: 5, scroll: { detentsPerRev: 24, invert: true, hires: true, hiresPan: false } },
        { maxPages: 5, scroll: { detentsPerRev: 24, invert: true, hires: true, hiresPan: false }, pageCount: 1 }],
      [{}, { profilesComplete: false }],
    ];
    for (const [deviceState, expected] of cases) {
      const state = createStore();
      state.store.demoAuto = 99;
      const client = { getState: async () => deviceState, readProfile: async (p) => readProfileLines(p, [`PROF:${p}:END`]), setPageRouter() {} };
      const sync = createProfileSync({ client, state, log: recordingLog() });
      await sync.syncProfiles();
      for (const [field, value] of Object.entries(expected)) assert.deepEqual(state.store[field], value, `${JSON.stringify(deviceState)} → ${field}`);
      if (!('profileCount' in deviceState)) assert.equal(state.store.profiles.length, 4, 'without a count: 4 profiles');
      if (!('demoAuto' in deviceState)) assert.equal(state.store.demoAuto, 99);
    }
  });

  test('a sync leaves pending changes pending, also after a refused page change', async () => {
    const rig = await rigWithEverythingRead(twoProfiles);
    rig.state.markEdited();
    await rig.sync.syncProfiles();
    assert.equal(rig.store.dirty, true);
    // The interface believes in a third page the device does not have.
    rig.store.profiles[0].pageCount = 3;
    rig.store.profiles[0].pages.push(emptyPage());
    await assert.rejects(rig.sync.selectPage(2), /ERR:RANGE/);
    assert.equal(rig.store.dirty, true);
    assert.equal(rig.store.profiles[0].pages.length, 2, 'the sync after the refusal read the device again');
    assert.equal(rig.store.pageIdx, 0);
  });
});

describe('page selection', () => {
  const threePages = [{ name: 'Uno', pages: [{}, {}, {}] }, { name: 'Dos', pages: [{}, {}] }];

  test('selectPage moves the active profile, the store and the device; out of range is ignored', async () => {
    const rig = await rigWithEverythingRead(threePages);
    let notified = 0;
    rig.store.subscribe(() => { notified += 1; });
    await rig.sync.selectPage(2);
    assert.equal(rig.model.runtime.pageIdx, 2);
    assert.equal(rig.store.pageIdx, 2);
    assert.equal(rig.store.profiles[0].pageIdx, 2);
    assert.equal(notified, 1);
    const before = rig.bridge.sent.length;
    await rig.sync.selectPage(3);
    await rig.sync.selectPage(-1);
    assert.equal(rig.bridge.sent.length, before);
    assert.equal(rig.store.pageIdx, 2);
  });

  test('ensurePage: page 0 of another profile needs nothing, another page of it is refused', async () => {
    const rig = await rigWithEverythingRead(threePages);
    const before = rig.bridge.sent.length;
    await rig.sync.ensurePage(1, 0);
    assert.equal(rig.bridge.sent.length, before);
    await assert.rejects(rig.sync.ensurePage(1, 1), { message: INACTIVE_PAGE_TEXT });
    await rig.sync.ensurePage(0, 9);
    assert.equal(rig.model.runtime.pageIdx, 2, 'the page is limited to the last one');
    assert.equal(rig.store.profiles[0].pageIdx, 2);
    rig.store.demoActive = true;
    await rig.sync.ensurePage(0, 0);
    assert.equal(rig.model.runtime.pageIdx, 2, 'nothing during the demonstration');
  });

  test('routed writes land on the page being edited, and withPage returns the device to its page', async () => {
    const rig = await rigWithEverythingRead(threePages);
    rig.store.profiles[0].pageIdx = 1;
    await rig.client.setLabel(0, 3, 'EN UNO');
    assert.equal(rig.model.profiles[0].pages[1].labels[3], 'EN UNO');
    const seen = await rig.sync.withPage(0, 2, async () => {
      await rig.client.setLabel(0, 4, 'EN DOS');
      assert.equal(rig.store.profiles[0].pageIdx, 1, 'the page the user chose stays chosen meanwhile');
      // nested: shares the outer target
      return rig.sync.withPage(0, 0, async () => {
        await rig.client.setKeymap(0, 5, 1, 4);
        return rig.model.runtime.pageIdx;
      });
    });
    assert.equal(seen, 2);
    assert.equal(rig.model.profiles[0].pages[2].labels[4], 'EN DOS');
    assert.deepEqual(rig.model.profiles[0].pages[2].keys[5], [1, 4]);
    assert.equal(rig.model.runtime.pageIdx, 1);
    assert.equal(rig.store.pageIdx, 1);
    assert.equal(rig.store.profiles[0].pageIdx, 1, 'the temporary page is not remembered');
    assert.equal(rig.sync.pageTarget(), null);
  });

  test('withPage clears its target when the operation fails', async () => {
    const rig = await rigWithEverythingRead(threePages);
    await assert.rejects(rig.sync.withPage(0, 1, async () => { throw new Error('mal'); }), /mal/);
    assert.equal(rig.sync.pageTarget(), null);
    assert.equal(rig.model.runtime.pageIdx, 0);
  });

  test('applyContext follows the device and answers whether anything changed', async () => {
    const rig = await rigWithEverythingRead(threePages);
    rig.store.profiles[0].pageIdx = 2;
    rig.store.pageIdx = 2;
    rig.store.pageCount = 3;
    assert.equal(rig.sync.applyContext(0, 2, 3), false);
    assert.equal(rig.sync.applyContext('1', 0, 2), false);
    assert.equal(rig.sync.applyContext(1, 1, 2), true);
    assert.equal(rig.store.activeProfileIdx, 1);
    assert.equal(rig.store.pageIdx, 1);
    assert.equal(rig.store.pageCount, 2);
    assert.equal(rig.store.profiles[0].pageIdx, 0);
    assert.equal(rig.store.profiles[1].pageIdx, 1);
    assert.equal(rig.sync.applyContext(1, 7, 0), true);
    assert.equal(rig.store.profiles[1].pageIdx, 1, 'limited to its pages');
    rig.model.userSelectProfile(0);
    rig.model.userSelectPage(2);
    assert.equal(await rig.sync.refreshContext(), true);
    assert.equal(rig.store.activeProfileIdx, 0);
    assert.equal(rig.store.profiles[0].pageIdx, 2);
  });

  test('pages are added and deleted on the device, then everything is read again', async () => {
    const rig = await rigWithEverythingRead([{ name: 'Uno', pages: [{}, {}, {}] }]);
    assert.equal(await rig.sync.addPageAndSync(), true);
    assert.ok(rig.bridge.sent.includes('ADD_PAGE:0:0'));
    assert.equal(rig.store.profiles[0].pages.length, 4);
    assert.equal(rig.store.dirty, true);
    assert.equal(await rig.sync.addPageAndSync(), false, 'at the device maximum');
    assert.equal(await rig.sync.deletePageAndSync(1), true);
    assert.ok(rig.bridge.sent.includes('DEL_PAGE:0:1'));
    assert.equal(rig.store.profiles[0].pages.length, 3);
    fillModel(rig.model, [{ name: 'Uno' }]);
    await rig.sync.syncProfiles();
    assert.equal(await rig.sync.deletePageAndSync(0), false, 'the last page stays');
  });
});
