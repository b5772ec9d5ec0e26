// Backups and the profile archive against the virtual keyboard behind the request queue: CRC-32 and device
// blobs, the archive blob (ours and Python's zlib), its wire exchange and capacity, snapshots, the complete
// restore round trip with its verification, the difference lines, the device settings restore, and damaged
// documents refused before any device command.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { FakeBridge } from './support/fake-bridge.js';
import { KeyboardModel, emptyDevicePage } from '../virtual-device/vocabulary.js';
import { fullKeyboard, testIcon as icon } from '../virtual-device/full-keyboard.js';

const { createDeviceClient } = await import('../../web/src/device-client.js');
const { createStore } = await import('../../web/src/store.js');
const { createProfileSync } = await import('../../web/src/profile-sync.js');
const { createArchive, encodeArchive, decodeArchive } = await import('../../web/src/archive.js');
const backupModule = await import('../../web/src/backup.js');
const { createBackup, crc32, readDeviceBlob, listDifferences, damagedText } = backupModule;
const { bytesToHex, hexToBytes, readHexInto } = await import('../../web/src/hex.js');

const quiet = { warn() {}, error() {}, info() {}, debug() {}, log() {} };

async function rig({ model = new KeyboardModel({ profiles: 2 }), config = {} } = {}) {
  const bridge = new FakeBridge({ model, port: '/dev/ttyV0' });
  const stored = structuredClone(config);
  bridge.getConfig = async () => structuredClone(stored);
  bridge.setConfig = async (patch) => {
    for (const [k, v] of Object.entries(patch)) stored[k] = v;
    return patch;
  };
  const client = createDeviceClient({ bridge });
  const state = createStore();
  const sync = createProfileSync({ client, state, log: quiet });
  client.startConnectionRouting();
  client.onDeviceEvent('connected', (info) => {
    state.store.connected = true;
    state.store.deviceInfo = info;
  });
  bridge.attach();
  await bridge.settle();
  await sync.syncProfiles();
  const readDeviceConfig = () => sync.syncProfiles();
  const archive = createArchive({
    client, state, readDeviceConfig, withPage: sync.withPage,
    writeProfilePages: (...a) => backup.writeProfilePages(...a),
  });
  const backup = createBackup({
    client, state, readDeviceConfig, withPage: sync.withPage, bridge: () => bridge,
    config: { load: async () => structuredClone(stored), patch: (o) => bridge.setConfig(o) },
    archive: { ...archive, encodeArchive, decodeArchive },
    now: () => new Date('2026-03-01T17:05:09.123Z'),
  });
  return { model, bridge, client, state, store: state.store, sync, archive, backup, stored };
}

const sentSince = (r, n) => r.bridge.sent.slice(n);

describe('blobs', () => {
  test('crc32 is the common reflected CRC-32', () => {
    assert.equal(crc32(new TextEncoder().encode('123456789')), 0xcbf43926);
    assert.equal(crc32(new Uint8Array(0)), 0);
  });

  test('readDeviceBlob reads in 192-byte chunks and refuses a damaged blob', async () => {
    const bytes = Uint8Array.from({ length: 500 }, (_, i) => i & 255);
    const asked = [];
    const info = async () => ({ len: 500, crc: crc32(bytes), max: 8192 });
    const chunk = async (offset, count) => {
      asked.push([offset, count]);
      return bytes.subarray(offset, offset + count);
    };
    const copy = await readDeviceBlob(info, chunk);
    assert.deepEqual(asked, [[0, 192], [192, 192], [384, 116]]);
    assert.deepEqual(copy, { len: 500, crc: crc32(bytes), hex: bytesToHex(bytes) });
    await assert.rejects(readDeviceBlob(async () => ({ len: 500, crc: 1, max: 0 }), chunk), /un bloque llegó dañado del teclado/);
    assert.deepEqual(await readDeviceBlob(async () => ({ len: 0, crc: 7, max: 0 }), () => assert.fail('no chunk')), { len: 0, crc: 7, hex: '' });
  });
});

describe('archive blob', () => {
  const python = (code, input) => execFileSync('python3', ['-c', code], { input });

  test('encodeArchive([]) is DPB, version 1, compressed, and Python inflates it to the sorted empty list', async () => {
    const blob = await encodeArchive([]);
    assert.deepEqual([...blob.subarray(0, 5)], [0x44, 0x50, 0x42, 1, 1]);
    const body = python('import sys,zlib; sys.stdout.write(zlib.decompress(sys.stdin.buffer.read()[5:], -15).decode())', Buffer.from(blob));
    assert.equal(body.toString(), '{"profiles":[]}');
    assert.deepEqual([...(await encodeArchive([], { compress: false })).subarray(5)], [...new TextEncoder().encode('{"profiles":[]}')]);
  });

  test('a blob made by Python\'s zlib is read; entries without uid or data are dropped', async () => {
    const json = '{"profiles":[{"uid":"a1b2c3d4e5f6","rev":1,"name":"Fotos","data":{"name":"Fotos"}},{"name":"sin uid","data":{}},{"uid":"x"}]}';
    const blob = python('import sys,zlib; c=zlib.compressobj(9, zlib.DEFLATED, -15); d=sys.stdin.buffer.read(); sys.stdout.buffer.write(b"DPB\\x01\\x01"+c.compress(d)+c.flush())', Buffer.from(json));
    const list = await decodeArchive(new Uint8Array(blob));
    assert.deepEqual(list.map((e) => e.uid), ['a1b2c3d4e5f6']);
  });

  test('unknown magic, newer version, no decompression', async () => {
    await assert.rejects(decodeArchive(new TextEncoder().encode('XYZ\x01\x00{}')), /no tiene un archivo de perfiles reconocible/);
    await assert.rejects(decodeArchive(Uint8Array.from([0x44, 0x50, 0x42, 2, 0])), /versión más nueva/);
    await assert.rejects(decodeArchive(Uint8Array.from([0x44, 0x50, 0x42, 1, 1, 0]), { decompress: false }), /no sabe descomprimir/);
  });

  test('writing the empty list: BEGIN, one DATA and END; writing it again sends no BEGIN', async () => {
    const r = await rig();
    const blob = await encodeArchive([]);
    const n = r.bridge.sent.length;
    await r.archive.writeArchive([]);
    const lines = sentSince(r, n).filter((l) => !l.startsWith('PSTORE_INFO'));
    assert.deepEqual(lines, [`PSTORE_BEGIN:${blob.length}:${crc32(blob).toString(16)}`, `PSTORE_DATA:0:${bytesToHex(blob)}`, 'PSTORE_END']);
    const m = r.bridge.sent.length;
    await r.archive.writeArchive([]);
    assert.ok(!sentSince(r, m).some((l) => l.startsWith('PSTORE_BEGIN')));
    assert.deepEqual(r.archive.cachedArchive(), []);
  });

  test('an archive beyond the capacity fails with the sizes in KB and leaves the device unchanged', async () => {
    const r = await rig({ model: new KeyboardModel({ profiles: 2, pstoreMax: 1024 }) });
    const noise = Array.from({ length: 3000 }, (_, i) => ((i * 2654435761) >>> 0).toString(36)).join('');
    const n = r.bridge.sent.length;
    await assert.rejects(r.archive.writeArchive([{ uid: '000000000001', rev: 1, name: 'x', data: { name: noise } }]),
      /los perfiles archivados ocuparían \d+ KB y en el teclado caben 1 KB/);
    assert.ok(!sentSince(r, n).some((l) => l.startsWith('PSTORE_BEGIN')));
  });

  test('deactivating keeps every page and icon in the archive; activating brings the profile back', async () => {
    const model = new KeyboardModel({ profiles: 3 });
    const p1 = model.ram.profiles[1];
    p1.name = 'Fotos';
    p1.pages.push(emptyDevicePage());
    p1.pages[1].labels[2] = 'Zoom';
    p1.pages[1].icons[4] = icon(4);
    p1.pages[0].icons[20] = icon(20);
    const r = await rig({ model });
    const before = model.dump().profiles[1];
    const entry = await r.archive.archiveProfile(1);
    assert.match(entry.uid, /^[0-9a-f]{12}$/);
    assert.equal(model.ram.profiles.length, 2);
    assert.equal(r.archive.cachedArchive().length, 1);
    assert.equal((await r.archive.archiveUsage()).used, model.stores.PSTORE.data.length);
    const p = await r.archive.activateArchivedProfile(entry.uid);
    assert.equal(p, 2);
    assert.deepEqual(model.dump().profiles[2], before);
    assert.deepEqual(await r.archive.loadArchive(), []);
    await assert.rejects(r.archive.activateArchivedProfile(entry.uid), /ya no está en el archivo/);
  });

  test('the only profile cannot be deactivated', async () => {
    const r = await rig({ model: new KeyboardModel({ profiles: 1 }) });
    const n = r.bridge.sent.length;
    await assert.rejects(r.archive.archiveProfile(0), /quedarse con un perfil como mínimo/);
    assert.deepEqual(sentSince(r, n), []);
  });
});


describe('complete snapshot, restore and verification', () => {
  test('8 profiles × 4 pages with every icon: snapshot, change everything, restore, no difference, same keyboard', { timeout: 300000 }, async () => {
    const model = fullKeyboard();
    const r = await rig({ model, config: { macrosOnDevice: [3, 7], wheelDial: { invert: false, offsetDeg: 10, marker: 'line' } } });
    await r.archive.writeArchive([{ uid: 'aaaaaaaaaaaa', rev: 1, savedAt: '2026-01-01T00:00:00.000Z', name: 'Viejo', data: { name: 'Viejo', pageCount: 1, pages: [] } }]);
    const original = model.dump();
    const copy = await r.backup.takeSnapshot(null, { completo: true });
    assert.equal(copy.completa, true);
    assert.equal(copy.profiles.length, 8);
    assert.equal(Object.keys(copy.profiles[7].pages[3].icons).length, 20);
    assert.deepEqual(Object.keys(copy.macrosTeclado.pasos).map(Number), model.ram.macros.map((_, slot) => slot), 'every slot, the empty ones too');
    assert.deepEqual((await r.backup.verifyBackup(copy)).diferencias, []);

    // everything changes: fewer profiles and pages, other texts and icons, settings, macros, stores, config
    for (let p = 7; p >= 5; p--) model.handle(`DEL_PROFILE:${p}`);
    model.ram.profiles[0].pages.splice(2);
    model.ram.profiles[1].name = 'Otro';
    model.ram.profiles[2].pages[1].labels[3] = 'Cambio';
    model.ram.profiles[3].pages[0].icons[5] = null;
    model.ram.profiles[4].pages[2].icons[7] = icon(999);
    model.ram.profiles[0].pages[0].icons[20] = null;
    Object.assign(model.ram.settings, { timeout: 1, intro: 0, helpExit: 0, rotInvert: 0, menuKeyMode: 0, menuEncoder: 0, demoAuto: 0, animSpeed: [200, 65, 200, 140, 100] });
    model.ram.macros[3] = [];
    model.ram.macros[7] = [{ type: 1, a: 9, b: 0, repeat: 1, gap: 0 }];
    model.ram.macros[12] = [{ type: 1, a: 5, b: 0, repeat: 1, gap: 0 }];
    await r.archive.writeArchive([]);
    r.stored.wheelDial = { invert: true, offsetDeg: 62, marker: 'dot', extra: 1 };
    delete r.stored.macrosOnDevice;
    await r.sync.syncProfiles();

    const changed = await r.backup.verifyBackup(copy);
    assert.ok(changed.diferencias.includes('perfiles: 8 en la copia, 5 en el teclado'));
    assert.ok(changed.diferencias.includes('perfil 2 «P1» › nombre: «P1» en la copia, «Otro» ahora'));
    assert.ok(changed.diferencias.includes('perfiles archivados: distintos'));
    assert.ok(changed.diferencias.includes('configuración › wheelDial: distinta'));
    assert.ok(changed.diferencias.includes('macros › macro 12: pasos distintos'));

    await r.backup.restoreBackup(copy, null, { completo: true });
    const after = await r.backup.verifyBackup(copy);
    assert.deepEqual(after.diferencias, []);
    assert.equal(after.ok, true);
    assert.deepEqual(model.dump(), original);
    assert.deepEqual(r.stored.wheelDial, { invert: false, offsetDeg: 10, marker: 'line' });
    assert.deepEqual(r.stored.macrosOnDevice, [3, 7]);

    // A copy made when only the slots its configuration used were kept: the others count as empty.
    const older = structuredClone(copy);
    older.macrosTeclado.pasos = { 3: copy.macrosTeclado.pasos[3], 7: copy.macrosTeclado.pasos[7] };
    model.ram.macros[12] = [{ type: 1, a: 5, b: 0, repeat: 1, gap: 0 }];
    await r.backup.restoreBackup(older, null, { completo: true });
    assert.deepEqual((await r.backup.verifyBackup(older)).diferencias, []);
    assert.deepEqual(model.dump(), original);
  });

  test('a copy equal to the device writes no store blob', async () => {
    const r = await rig({ config: { macrosOnDevice: [] } });
    await r.archive.writeArchive([]);
    const copy = await r.backup.takeSnapshot(null, { completo: true });
    const n = r.bridge.sent.length;
    await r.backup.restoreBackup(copy, null, { completo: true });
    assert.ok(!sentSince(r, n).some((l) => /^(PSTORE|MSTORE)_BEGIN/.test(l)));
  });
});

describe('restore rules', () => {
  test('a damaged document fails before any device command', async () => {
    const r = await rig();
    const good = await r.backup.takeSnapshot(null);
    const cases = [
      [['profiles[0].icons["0"]', 'el icono tiene que ser de 720 cifras hexadecimales'], (d) => { d.profiles[0].icons = { 0: 'ab' }; }],
      [['profiles[0].profileIcon', 'el icono tiene que ser de 720 cifras hexadecimales'], (d) => { d.profiles[0].profileIcon = 'zz'.repeat(360); }],
      [['archivo.hex', 'tiene que tener 6 cifras hexadecimales'], (d) => { d.archivo = { len: 3, crc: 0, hex: 'abcd' }; }],
      [['archivo.crc', 'no coincide con los datos'], (d) => { d.archivo = { len: 2, crc: 1, hex: 'abcd' }; }],
      [['macrosTeclado.pasos["3"][0].repeat', '0 está fuera de 1-255'], (d) => { d.macrosTeclado = { pasos: { 3: [{ type: 1, a: 4, b: 0, repeat: 0, gap: 0 }] } }; }],
    ];
    for (const [name, damage] of cases) {
      const doc = structuredClone(good);
      damage(doc);
      const n = r.bridge.sent.length;
      await assert.rejects(r.backup.restoreBackup(doc), { message: damagedText(...name) });
      assert.deepEqual(sentSince(r, n), [], name[0]);
    }
    const n = r.bridge.sent.length;
    await assert.rejects(r.backup.restoreBackup({ ...good, format: 'otro' }), /no es una copia de Dalu/);
    assert.deepEqual(sentSince(r, n), []);
  });

  test('names and labels lose their line breaks and are cut to the device lengths', async () => {
    const r = await rig();
    const doc = await r.backup.takeSnapshot(null);
    doc.profiles[0].name = 'Uno\nDos\r\nTres';
    doc.profiles[0].pages[0].labels[0] = 'a\nbcdefghij';
    doc.profiles[1].name = 'Música Rock';
    doc.profiles[1].pages[0].labels[1] = 'ÁÉÍÓÚ';
    await r.backup.restoreBackup(doc);
    assert.equal(r.model.ram.profiles[0].name, 'Uno Dos');
    assert.equal(r.model.ram.profiles[0].pages[0].labels[0], 'a bcdef');
    // seven bytes, not seven characters
    assert.equal(r.model.ram.profiles[1].name, 'Música');
    assert.equal(r.model.ram.profiles[1].pages[0].labels[1], 'ÁÉÍ');
  });

  test('9 profiles into a device that takes 6 restores the first 6; an older copy without pages uses the top-level scroll', async () => {
    const model = new KeyboardModel({ profiles: 1, maxProfiles: 6 });
    const r = await rig({ model });
    const profiles = Array.from({ length: 9 }, (_, i) => ({ name: `N${i}`, labels: ['x'], keys: [{ modifier: 1, keycode: 4 }], rotary: [{ type: 1, modifier: 0, keycode: 7 }] }));
    await r.backup.restoreBackup({ format: 'dalu-backup', version: 3, profiles, scroll: [{ detentsPerRev: 24, invert: true }] });
    assert.equal(model.ram.profiles.length, 6);
    assert.deepEqual(model.ram.profiles.map((p) => p.name), ['N0', 'N1', 'N2', 'N3', 'N4', 'N5']);
    assert.deepEqual(model.ram.profiles[5].pages[0].scroll[0], [24, 1]);
    assert.deepEqual(model.ram.profiles[5].pages[0].keys[0], [1, 4]);
  });

  test('restoreDeviceSettings sends only what differs, in its order', async () => {
    const r = await rig();
    const n = r.bridge.sent.length;
    await r.backup.restoreDeviceSettings({ menuEncoder: 1, menuKeyMode: 0, rotInvert: 3, timeout: 5, intro: 4, helpExit: 255, haptic: 1, demoAuto: 300, animSpeed: { menu: 250, carousel: 65, submenu: 100 } });
    assert.deepEqual(sentSince(r, n).filter((l) => l !== 'GET_STATE'), [
      'SET_MENUENC:1', 'SET_ROTINV:3', 'SET_INTRO:4', 'SET_HELP:255', 'SET_DEMO:300', 'SET_ANIMSPEED:0:250', 'SET_ANIMSPEED:2:100',
    ]);
  });
});

describe('difference lines', () => {
  const page = (labels) => ({ labels, keys: [], rotary: [], scroll: [], oledMask: 0 });
  test('the label line, the cut value, the profile count and member order', () => {
    const copy = { profiles: [{ name: 'A', pages: [page([])] }, { name: 'Edición', pages: [page(['', '', 'Copiar'])] }], ajustes: { animSpeed: { menu: 1, fade: 2 } } };
    const now = { profiles: [{ name: 'A', pages: [page([])] }, { name: 'Edición', pages: [page(['', '', 'Pegar'])] }, { name: 'B' }], ajustes: { animSpeed: { fade: 2, menu: 1 } } };
    assert.deepEqual(listDifferences(copy, now), [
      'perfiles: 2 en la copia, 3 en el teclado',
      'perfil 2 «Edición» › página 1 › etiqueta 3: "Copiar" en la copia, "Pegar" ahora',
    ]);
    const long = listDifferences({ profiles: [], ajustes: { x: 'a'.repeat(60) } }, { profiles: [], ajustes: { x: 'b' } });
    assert.deepEqual(long, [`ajustes › x: "${'a'.repeat(39)}… en la copia, "b" ahora`]);
  });

  test('seven differences make seven lines', () => {
    const base = { profiles: [{ name: 'A', pages: [page(['1', '2', '3', '4', '5', '6', '7'])] }] };
    const now = { profiles: [{ name: 'A', pages: [page(['x', 'x', 'x', 'x', 'x', 'x', 'x'])] }] };
    assert.equal(listDifferences(base, now).length, 7);
  });

});

test('an empty archive in the copy matches a device blob of the empty list written otherwise, and no other list', async () => {
  const r = await rig({ config: { macrosOnDevice: [] } });
  const copy = await r.backup.takeSnapshot(null, { completo: true });
  assert.deepEqual(copy.archivo, { len: 0, crc: 0, hex: '' });
  const store = (blob) => {
    r.model.stores.PSTORE.data = blob;
    r.model.stores.PSTORE.crc = crc32(blob);
  };
  // The empty list stored plainly: other bytes than this program's compressed blob, the same list.
  store(await encodeArchive([], { compress: false }));
  assert.deepEqual((await r.backup.verifyBackup(copy)).diferencias, []);
  store(await encodeArchive([{ uid: 'aaaaaaaaaaaa', rev: 1, name: 'x', data: { name: 'x' } }], { compress: false }));
  assert.deepEqual((await r.backup.verifyBackup(copy)).diferencias, ['perfiles archivados: distintos']);
});

test('hexToBytes and bytesToHex agree; damaged pairs read as the device text allows', () => {
  assert.deepEqual([...hexToBytes(bytesToHex(icon(3)))], [...icon(3)]);
  const cases = [
    ['00ff7fA0', [0, 255, 127, 160]],
    ['fFg1', [255, 0]],
    ['1g', [1]],
    ['abc', [171]],
    ['', []],
  ];
  for (const [hex, bytes] of cases) assert.deepEqual([...hexToBytes(hex)], bytes, hex);
  const target = new Uint8Array(2);
  assert.equal(readHexInto(target, '0102030405'), 2);
  assert.deepEqual([...target], [1, 2]);
});

describe('the macros a restored copy\'s keys run, on a keyboard that may hold others at their ids', () => {
  const { planCopyMacros, copyMacrosText } = backupModule;
  const mac = (id, name, call) => ({ id, name, actions: call === undefined ? [{ type: 'text', text: name }] : [{ type: 'call', macro: call }] });
  const CASES = [
    // [what, bound, the copy's macros, the list here, ids busy here, the ids the list gets → names, keys moved, absent]
    ['the same macro here (same name, changed since): the list\'s kept', [1], [mac(1, 'uno')], [{ ...mac(1, 'uno'), actions: [] }], [],
      [], {}, []],
    ['the same macro here (renamed since): the list\'s kept', [1], [mac(1, 'uno')], [{ ...mac(1, 'uno'), name: 'uno bis' }], [], [], {}, []],
    ['its id free here: added at it', [3], [mac(3, 'KB2-z')], [mac(1, 'uno')], [], [[3, 'KB2-z']], {}, []],
    ['another macro at its id: added under a free id, re-pointed', [1], [mac(1, 'KB2-x')], [mac(1, 'uno')], [], [[2, 'KB2-x']], { 1: 2 }, []],
    ['its id run by a key here, no macro listed: moved all the same', [2], [mac(2, 'KB2-y')], [], [2], [[1, 'KB2-y']], { 2: 1 }, []],
    ['a called macro moves: its caller calls it at its new id', [4, 1], [mac(4, 'llama', 1), mac(1, 'KB2-x')], [mac(1, 'uno')], [],
      [[4, 'llama', 2], [2, 'KB2-x']], { 1: 2 }, []],
    ['in neither the copy, its slots nor the list: named', [7], [], [], [], [], {}, [7]],
    ['the same macro here under another id (brought back there), another at its id: re-pointed to it, nothing added', [2],
      [mac(2, 'dos')], [mac(2, 'A-nueva'), mac(4, 'dos')], [], [], { 2: 4 }, []],
    ['the same macro here under another id, its id free: re-pointed to it, nothing added', [2], [mac(2, 'dos')], [mac(4, 'dos')], [],
      [], { 2: 4 }, []],
  ];
  for (const [what, bound, theirs, list, busy, adds, map, absent] of CASES) {
    test(what, () => {
      const plan = planCopyMacros({ bound, copy: new Map(theirs.map((m) => [m.id, m])), list, busy: new Set(busy) });
      assert.deepEqual(plan.adds.map((m) => (m.actions[0]?.type === 'call' ? [m.id, m.name, m.actions[0].macro] : [m.id, m.name])), adds);
      assert.deepEqual(Object.fromEntries(plan.map), map);
      assert.deepEqual(plan.absent, absent);
      const words = copyMacrosText(plan);
      for (const [id, name] of adds) assert.ok(words.includes(`«${name}» se añade como la macro ${id}`), words);
      if (absent.length) assert.ok(words.includes(`No vendrá la macro ${absent[0]}`), words);
      const found = Object.entries(map).filter(([from, to]) => !adds.some(([id]) => id === to) && theirs.some((x) => x.id === Number(from)));
      for (const [from, to] of found) {
        const name = theirs.find((x) => x.id === Number(from)).name;
        assert.ok(words.includes(`que este teclado ya tiene con otro número, y usarán esa: «${name}» es aquí la macro ${to} (en la copia, la ${from})`), words);
      }
      if (!adds.length && !absent.length && !found.length) assert.equal(words, '');
    });
  }
});
