import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { deflateRawSync, inflateRawSync } from 'node:zlib';
import {
  encodeMacroStore, decodeMacroStore, mergeStoredMacros, storeCrc, canonicalBody, UNRECOGNISED_TEXT, macroFingerprints,
  macroChanges, macroChangesText, decodeMacroStoreEntries, MAX_STORE_BODY,
} from '../../web/src/macro-store.js';
import { crc32 } from '../../tests/virtual-device/vocabulary.js';
import { macroRig } from './support/macro-rig.js';

const header = (flags, version = 2) => [0x44, 0x4d, 0x42, version, flags];
const blobOf = (flags, body, version) => Uint8Array.from([...header(flags, version), ...body]);
const utf8 = (t) => new TextEncoder().encode(t);

// "macroStore" as it is once the list is in the keyboard's store: its CRC, and the fingerprints of what it holds.
const inStore = async (model) => {
  const read = await decodeMacroStoreEntries(model.stores.MSTORE.data);
  return { crc: model.stores.MSTORE.crc, pending: false, macros: macroFingerprints(read.macros), borradas: read.deleted };
};

// The keyboard's store holding a blob written elsewhere.
function putStore(model, blob) {
  model.stores.MSTORE.data = blob;
  model.stores.MSTORE.crc = crc32(blob);
}

describe('the blob', () => {
  test('an empty list, byte for byte, and its CRC', async () => {
    const blob = await encodeMacroStore([], { compress: false });
    assert.equal(Buffer.from(blob).toString('hex'), '444d4202007b226d6163726f73223a5b5d7d');
    assert.equal(storeCrc(blob), 0x8ac01d73);
  });

  test('the body is canonical: entries by id, keys sorted at every depth, arrays kept', async () => {
    const blob = await encodeMacroStore([
      { name: 'b', id: 5, actions: [{ type: 'hotkey', keycode: 4, modifier: 2 }, { ms: 10, type: 'delay' }] },
      { id: 1, name: 'ñ' },
    ]);
    assert.deepEqual([...blob.subarray(0, 5)], header(1));
    assert.equal(inflateRawSync(blob.subarray(5)).toString('utf8'),
      '{"macros":[{"id":1,"name":"ñ"},{"actions":[{"keycode":4,"modifier":2,"type":"hotkey"},{"ms":10,"type":"delay"}],"id":5,"name":"b"}]}');
  });

  test('a body deflated elsewhere decodes; entries without an integer id are dropped', async () => {
    const body = deflateRawSync(Buffer.from('{"macros":[{"id":9,"name":"x"},{"id":"3"},{"id":2.5},null,{"name":"sin id"}]}'));
    assert.deepEqual(await decodeMacroStore(blobOf(1, body)), [{ id: 9, name: 'x' }]);
  });

  const errors = [
    ['shorter than five bytes', Uint8Array.from([0x44, 0x4d, 0x42, 2]), {}, 'El teclado no tiene un almacén de macros reconocible'],
    ['another magic', blobOf(0, utf8('{"macros":[]}')).map((b, i) => (i === 0 ? 0x58 : b)), {}, 'El teclado no tiene un almacén de macros reconocible'],
    ['a newer version', blobOf(0, utf8('{"macros":[]}'), 3), {}, 'Las macros del teclado las guardó una versión más nueva de la app'],
    ['compressed where nothing inflates', blobOf(1, deflateRawSync(Buffer.from('{"macros":[]}'))), { decompress: false }, 'Este entorno no sabe descomprimir el almacén de macros'],
    ['no list', blobOf(0, utf8('{"macro":[]}')), {}, 'Almacén de macros sin lista'],
    ['not JSON', blobOf(0, utf8('{"macros":[')), {}, 'Almacén de macros sin lista'],
    ['a body that inflates beyond 1 MiB', blobOf(1, deflateRawSync(Buffer.from(`{"macros":[${' '.repeat(2 << 20)}]}`))), {}, UNRECOGNISED_TEXT],
  ];
  for (const [name, blob, options, message] of errors) {
    test(`decoding refuses ${name}`, async () => {
      await assert.rejects(decodeMacroStore(blob, options), { message });
    });
  }
});

describe('merge', () => {
  test('the stored version of an id wins, new ids are added, the result is by id', () => {
    const local = [{ id: 3, name: 'mía' }, { id: 1, name: 'igual', actions: [{ type: 'delay', ms: 5 }] }];
    const stored = [{ id: 9, name: 'de fuera' }, { name: 'igual', actions: [{ ms: 5, type: 'delay' }], id: 1 }, { id: 3, name: 'suya' }];
    const { macros, changed } = mergeStoredMacros(local, stored);
    assert.equal(changed, 2);
    assert.deepEqual(macros.map((m) => [m.id, m.name]), [[1, 'igual'], [3, 'suya'], [9, 'de fuera']]);
  });
});

test('what a list changed from the store it last knew, named macro by macro', () => {
  const stored = [{ id: 1, name: 'Uno', actions: [] }, { id: 2, name: 'Dos', actions: [{ type: 'delay', ms: 5 }] },
    { id: 3, name: 'Tres', actions: [] }, { id: 4, name: 'Cuatro', actions: [] }];
  const list = [{ id: 1, name: 'Fuera', actions: [] }, { id: 2, name: 'Dos', actions: [{ type: 'delay', ms: 9 }] },
    { actions: [], name: 'Tres', id: 3 }, { id: 5, name: ' ', actions: [] }];
  const changes = macroChanges(list, macroFingerprints(stored));
  assert.deepEqual(changes, ['«Fuera» (antes «Uno»)', '«Dos»', '«Cuatro» (borrada)', '«sin nombre» (nueva)']);
  assert.equal(macroChangesText(changes), 'las macros «Fuera» (antes «Uno»), «Dos», «Cuatro» (borrada) y «sin nombre» (nueva)');
  assert.equal(macroChangesText(changes.slice(1, 2)), 'la macro «Dos»');
  assert.deepEqual(macroChanges(list.slice(0, 1), undefined), ['«Fuera»'], 'a list that never met its store: every macro');
});

describe('writing and reading the keyboard', () => {
  const storeCommands = (lines) => lines.filter((l) => l.startsWith('MSTORE'));

  test('two saves 500 ms apart make one write 2000 ms after the second', async () => {
    const rig = await macroRig({ doc: { macros: [] } });
    await rig.macroStore.syncMacroStore();
    rig.take();
    await rig.macros.loadMacros();
    rig.macros.getMacros().push({ id: 1, actions: [{ type: 'hotkey', keycode: 4 }] });
    rig.macros.saveMacros();
    await rig.clock.advance(500);
    rig.macros.getMacros().push({ id: 2, actions: [] });
    rig.macros.saveMacros();
    assert.equal(rig.config.doc.macroStore.pending, true);
    await rig.clock.advance(1999);
    assert.ok(rig.macroStore.writePending());
    assert.deepEqual(storeCommands(rig.take()), []);
    await rig.clock.advance(1);
    assert.ok(!rig.macroStore.writePending());
    await rig.macroStore.flushStoreWrite(); // waits for the write the timer started
    const lines = storeCommands(rig.take());
    assert.equal(lines.filter((l) => l.startsWith('MSTORE_BEGIN')).length, 1);
    assert.equal(lines.at(-1), 'MSTORE_INFO', 'the write is read back');
    assert.deepEqual((await decodeMacroStore(rig.model.stores.MSTORE.data)).map((m) => m.id), [1, 2]);
    assert.deepEqual(rig.config.doc.macroStore, await inStore(rig.model));
  });

  test('a store that already holds the blob is only marked as not pending', async () => {
    const list = [{ id: 4, name: 'x', actions: [] }];
    const rig = await macroRig({ doc: { macros: list, macroStore: { pending: true, crc: 1 } } });
    putStore(rig.model, await encodeMacroStore(list));
    await rig.macroStore.syncMacroStore();
    assert.deepEqual(storeCommands(rig.take()), ['MSTORE_INFO', 'MSTORE_GET:0:' + rig.model.stores.MSTORE.data.length, 'MSTORE_INFO']);
    assert.deepEqual(rig.config.doc.macroStore, await inStore(rig.model));
  });

  test('a 1000-byte blob goes in six chunks, the last of 40 bytes', async () => {
    const skeleton = canonicalBody([{ id: 1, text: '' }]).length + 5;
    const rig = await macroRig({ doc: { macros: [{ id: 1, text: 'x'.repeat(1000 - skeleton) }] }, compress: false });
    await rig.macroStore.syncMacroStore();
    const data = rig.take().filter((l) => l.startsWith('MSTORE_DATA'));
    assert.equal(rig.model.stores.MSTORE.data.length, 1000);
    assert.deepEqual(data.map((l) => [Number(l.split(':')[1]), l.split(':')[2].length / 2]),
      [[0, 192], [192, 192], [384, 192], [576, 192], [768, 192], [960, 40]]);
  });

  test('a keyboard bringing a macro from elsewhere: merged, and the union written back', async () => {
    const rig = await macroRig({ doc: { macros: [{ id: 1, name: 'del PC', actions: [] }, { id: 2, name: 'vieja' }] } });
    putStore(rig.model, await encodeMacroStore([{ id: 9, name: 'de fuera', actions: [] }, { id: 2, name: 'nueva' }]));
    let notified = 0;
    rig.store.subscribe(() => notified++);
    assert.equal(await rig.macroStore.syncMacroStore(), 2);
    // The store's version takes id 2; the PC's, which no store held, is kept under the first free id.
    const union = [[1, 'del PC'], [2, 'nueva'], [3, 'vieja'], [9, 'de fuera']];
    assert.deepEqual(rig.config.doc.macros.map((m) => [m.id, m.name]), union);
    assert.deepEqual(rig.macros.getMacros().map((m) => m.id), [1, 2, 3, 9]);
    assert.ok(notified > 0);
    assert.deepEqual((await decodeMacroStore(rig.model.stores.MSTORE.data)).map((m) => [m.id, m.name]), union);
    assert.equal(rig.config.doc.macroStore.pending, false);
  });

  // The browser edition's host gives a list that never met this keyboard's store the one it left under an earlier
  // name, when its store is as last known there.
  test('a list taken back by the keyboard it was left by: not read from it, and what changed meanwhile written to it', async () => {
    const stored = [{ id: 1, name: 'Uno', actions: [] }];
    const left = { macros: [{ id: 1, name: 'Cambiada fuera', actions: [] }], macroStore: { crc: null, pending: true } };
    const CASES = [
      { name: 'taken back', doc: {}, takes: true, asked: true, list: ['Cambiada fuera'], store: ['Cambiada fuera'] },
      { name: 'none to take back', doc: {}, takes: false, asked: true, list: ['Uno'], store: ['Uno'] },
      { name: 'a list that knows its store', doc: { macros: [], macroStore: { crc: 5, pending: false } }, asked: false, list: ['Uno'], store: ['Uno'] },
      // An empty store tells no keyboard apart: asked all the same.
      { name: 'an empty store', doc: {}, empty: true, asked: true, list: [], store: [] },
      { name: 'an empty store taken back', doc: {}, empty: true, takes: true, asked: true, list: ['Cambiada fuera'], store: ['Cambiada fuera'] },
    ];
    for (const c of CASES) {
      const asked = [];
      let rig = null;
      rig = await macroRig({
        doc: c.doc,
        setBack: async (crc) => {
          asked.push(crc);
          if (c.takes) Object.assign(rig.config.doc, structuredClone(left), { macroStore: { ...left.macroStore, crc } });
          return !!c.takes;
        },
      });
      if (!c.empty) putStore(rig.model, await encodeMacroStore(stored));
      const crc = rig.model.stores.MSTORE.crc;
      await rig.macroStore.syncMacroStore();
      assert.deepEqual(asked, c.asked ? [crc] : [], c.name);
      const sent = rig.take();
      if (c.takes) assert.ok(!sent.some((l) => l.startsWith('MSTORE_GET')), `${c.name}: ${sent.join('|')}`);
      assert.deepEqual(rig.macros.getMacros().map((m) => m.name), c.list, c.name);
      const held = rig.model.stores.MSTORE.data.length ? await decodeMacroStore(rig.model.stores.MSTORE.data) : [];
      assert.deepEqual(held.map((m) => m.name), c.store, c.name);
      if (!c.empty) assert.equal(rig.config.doc.macroStore.pending, false, c.name);
    }
  });

  test('while filming mode holds the keyboard its store is read, never written: a change is kept as not in it, and written once filming mode lets go', async () => {
    const rig = await macroRig({ doc: {} });
    putStore(rig.model, await encodeMacroStore([{ id: 1, name: 'Antes', actions: [] }]));
    rig.store.rodajeEstado = 'activo';
    await rig.macroStore.syncMacroStore();
    assert.deepEqual(rig.macros.getMacros().map((m) => m.name), ['Antes']);
    rig.macros.getMacros().push({ id: 2, name: 'Durante', actions: [] });
    await rig.macros.saveMacros();
    await rig.clock.advance(5000);
    await rig.macroStore.flushStoreWrite();
    assert.deepEqual(rig.take().filter((l) => /^MSTORE_(BEGIN|DATA|END)/.test(l)), []);
    assert.deepEqual([rig.macroStore.storeHeld(), rig.macroStore.storeBehind(), rig.macroStore.storeWriting()], [true, true, false]);

    rig.store.rodajeEstado = 'apagado';
    rig.store.notify();
    assert.equal(rig.macroStore.storeWriting(), true);
    await rig.clock.advance(2000);
    await rig.macroStore.flushStoreWrite();
    assert.deepEqual((await decodeMacroStore(rig.model.stores.MSTORE.data)).map((m) => m.name), ['Antes', 'Durante']);
    assert.deepEqual([rig.macroStore.storeHeld(), rig.macroStore.storeBehind()], [false, false]);
  });

  test('an empty store and macros on the PC: written', async () => {
    const rig = await macroRig({ doc: { macros: [{ id: 1, actions: [] }] } });
    assert.equal(await rig.macroStore.syncMacroStore(), 0);
    assert.ok(rig.model.stores.MSTORE.data.length > 5);
  });

  test('a damaged read and hostile lengths are refused, the list and "macroStore" untouched', async () => {
    const rig = await macroRig({ doc: { macros: [{ id: 1, actions: [] }], macroStore: { crc: 7 } } });
    putStore(rig.model, await encodeMacroStore([{ id: 9 }]));
    rig.model.stores.MSTORE.crc ^= 1;
    await assert.rejects(rig.macroStore.syncMacroStore(), { message: 'la copia de las macros llegó dañada del teclado' });
    rig.model.stores.MSTORE.max = 10;
    rig.model.stores.MSTORE.crc ^= 1;
    rig.take();
    await assert.rejects(rig.macroStore.syncMacroStore(), { message: UNRECOGNISED_TEXT });
    assert.deepEqual(rig.take(), ['MSTORE_INFO'], 'nothing is read past the capacity');
    assert.deepEqual(rig.config.doc, { macros: [{ id: 1, actions: [] }], macroStore: { crc: 7 } });
    // no store write in this connection until a read succeeds
    rig.macros.saveMacros();
    await rig.clock.advance(2000);
    assert.deepEqual(rig.take().filter((l) => l.startsWith('MSTORE')), []);
  });

  test('a store too small for the list', async () => {
    const rig = await macroRig({ doc: { macros: [{ id: 1, text: 'y'.repeat(3000) }] }, compress: false });
    rig.model.stores.MSTORE.max = 2048;
    await assert.rejects(rig.macroStore.syncMacroStore(), { message: 'las macros ocupan 3 KB y en el teclado caben 2 KB' });
    assert.equal(rig.model.stores.MSTORE.data.length, 0);
  });

  test('no write after "disconnected" until the store is read again; a pending timer is dropped', async () => {
    const rig = await macroRig({ doc: { macros: [] } });
    await rig.macroStore.syncMacroStore();
    rig.macros.getMacros().push({ id: 1, actions: [] });
    rig.macros.saveMacros();
    rig.bridge.detach();
    await rig.bridge.settle();
    rig.bridge.attach();
    await rig.bridge.settle();
    rig.take();
    await rig.clock.advance(5000);
    assert.equal(rig.clock.pending(), 0);
    await rig.macroStore.writeMacroStore();
    assert.deepEqual(rig.take(), []);
  });

  test('a change made before the store is read reaches it only after the read, beside what it holds; "written" waits until then', async () => {
    const rig = await macroRig({ doc: { macros: [] } });
    putStore(rig.model, await encodeMacroStore([{ id: 1, name: 'KB1-m1', actions: [] }]));
    await rig.macros.loadMacros();
    rig.macros.getMacros().push({ id: 5, name: 'Nueva', actions: [] });
    await rig.macros.saveMacros();
    let written = false;
    rig.macroStore.storeWritten().then(() => { written = true; });
    await rig.clock.advance(5000);
    await rig.bridge.settle();
    assert.deepEqual(storeCommands(rig.take()), [], 'nothing goes to the store before it is read');
    assert.equal(written, false, 'not called written');
    await rig.macroStore.syncMacroStore();
    await rig.macroStore.storeWritten();
    assert.equal(written, true);
    assert.deepEqual((await decodeMacroStore(rig.model.stores.MSTORE.data)).map((m) => [m.id, m.name]), [[1, 'KB1-m1'], [5, 'Nueva']]);
    assert.deepEqual(rig.config.doc.macroStore, await inStore(rig.model));
  });

  test('a write asked for while one runs runs once more with the newer list', async () => {
    const rig = await macroRig({ doc: { macros: [{ id: 1, actions: [] }] } });
    await rig.macroStore.syncMacroStore();
    rig.macros.getMacros().push({ id: 2, actions: [] });
    await rig.macros.saveMacros();
    const first = rig.macroStore.writeMacroStore();
    rig.macros.getMacros().push({ id: 3, actions: [] });
    rig.macros.saveMacros();
    const second = rig.macroStore.writeMacroStore();
    assert.equal(first, second);
    await first;
    assert.deepEqual((await decodeMacroStore(rig.model.stores.MSTORE.data)).map((m) => m.id), [1, 2, 3]);
    assert.deepEqual(rig.config.doc.macroStore, await inStore(rig.model));
  });

  test('flush writes a scheduled write at once', async () => {
    const rig = await macroRig({ doc: { macros: [] } });
    await rig.macroStore.syncMacroStore();
    rig.macros.getMacros().push({ id: 5, actions: [] });
    await rig.macros.saveMacros();
    await rig.macroStore.flushStoreWrite();
    assert.deepEqual((await decodeMacroStore(rig.model.stores.MSTORE.data)).map((m) => m.id), [5]);
    assert.equal(rig.clock.pending(), 0);
  });
});

describe('"pending" and what reaches the keyboard\'s store', () => {
  const ids = async (model) => (await decodeMacroStore(model.stores.MSTORE.data)).map((m) => m.id);

  // Each case leaves the keyboard's store behind the file: "pending" must stay, and the next connection (a page
  // started again over the same file and keyboard) writes the store after reading it.
  const cases = [
    ['the keyboard refuses the end of the write', async (rig) => {
      rig.model.failCommand('MSTORE_END', '', { times: 1 });
      await assert.rejects(rig.macroStore.flushStoreWrite(), /TEST/);
    }],
    ['the keyboard answers the end but reads back another store', async (rig) => {
      const handle = rig.model.handle.bind(rig.model);
      rig.model.handle = (line) => (line === 'MSTORE_END' ? ['MSTORE:OK:0:0'] : handle(line));
      await assert.rejects(rig.macroStore.flushStoreWrite(), /no ha guardado/);
      rig.model.handle = handle;
    }],
    ['another change is written while the store is being written', async (rig) => {
      const writing = rig.macroStore.flushStoreWrite();
      rig.macros.getMacros().push({ id: 3, name: 'Durante', actions: [] });
      rig.macros.saveMacros();
      await writing;
    }],
  ];
  for (const [name, act] of cases) {
    test(`${name}: "pending" stays, and the next connection writes the store`, async () => {
      const rig = await macroRig({ doc: { macros: [{ id: 1, actions: [] }] } });
      await rig.macroStore.syncMacroStore();
      rig.macros.getMacros().push({ id: 2, actions: [] });
      await rig.macros.saveMacros();
      await act(rig);
      assert.equal(rig.config.doc.macroStore.pending, true);
      const file = rig.config.doc.macros.map((m) => m.id);
      assert.notDeepEqual(await ids(rig.model), file);

      const again = await macroRig({ model: rig.model, doc: rig.config.doc });
      await again.macroStore.syncMacroStore();
      assert.deepEqual(await ids(rig.model), file);
      assert.deepEqual(again.config.doc.macroStore, await inStore(rig.model));
    });
  }

  // Another program puts an older copy of the file back: the list read from it lacks what the store holds. A macro
  // made then gets a free id, and the store keeps every macro it held and the new one, though the copy is put back
  // and read again before the store's write.
  test('a list read back from an older copy gets the store\'s macros before a macro is made on it', async () => {
    const uno = { id: 1, name: 'Uno', actions: [] };
    const held = [uno, { id: 2, name: 'Dos', actions: [] }, { id: 3, name: 'Tres', actions: [] }];
    const older = [
      ['a copy from before the list met the store', { macros: [uno] }],
      ['a copy from when the store held less', { macros: [uno], macroStore: { crc: storeCrc(await encodeMacroStore([uno])), pending: false, macros: macroFingerprints([uno]) } }],
    ];
    const orders = [
      ['the new macro written, then read', (rig, id) => [rig.macros.saveMacros(id), rig.macros.loadMacros()]],
      ['a read begun, then the new macro written', (rig, id) => [rig.macros.loadMacros(), rig.macros.saveMacros(id)]],
    ];
    for (const [name, copy] of older.flatMap(([what, doc]) => orders.map(([order, run]) => [`${what}, ${order}`, { doc, run }]))) {
      const rig = await macroRig({ doc: { macros: [uno] } });
      putStore(rig.model, await encodeMacroStore(held));
      await rig.macroStore.syncMacroStore();
      assert.deepEqual(await ids(rig.model), [1, 2, 3], name);
      // From now on the copy is back in place whenever the file is read.
      const load = rig.config.load;
      rig.config.load = () => {
        for (const key of Object.keys(rig.config.doc)) delete rig.config.doc[key];
        Object.assign(rig.config.doc, structuredClone(copy.doc));
        return load();
      };
      await rig.macros.loadMacros();
      const id = rig.macros.nextMacroId();
      rig.macros.getMacros().push({ id, name: 'Nueva', actions: [] });
      // Read again while the new macro is being written, before the store's write.
      await Promise.all(copy.run(rig, id));
      await rig.macroStore.flushStoreWrite();
      assert.deepEqual((await decodeMacroStore(rig.model.stores.MSTORE.data)).map((m) => m.name), ['Uno', 'Dos', 'Tres', 'Nueva'], name);
      assert.deepEqual(rig.config.doc.macros.map((m) => m.name), ['Uno', 'Dos', 'Tres', 'Nueva'], name);
      assert.deepEqual(rig.config.doc.macroStore, await inStore(rig.model), name);
    }
  });

  test('a change whose write failed leaves the page\'s list and never reaches the store', async () => {
    const rig = await macroRig({ doc: { macros: [{ id: 1, actions: [] }] } });
    await rig.macroStore.syncMacroStore();
    rig.macros.getMacros().push({ id: 2, name: 'Sin guardar', actions: [] });
    rig.config.failNext('disco lleno');
    await assert.rejects(rig.macros.saveMacros(2), /disco lleno/);
    assert.deepEqual(rig.macros.getMacros().map((m) => m.id), [1]);
    // a store write asked for now (another change's, a backup's) writes what the file holds
    rig.macros.findMacro(1).name = 'Escribiendo';
    await rig.macroStore.writeMacroStore();
    assert.deepEqual(await decodeMacroStore(rig.model.stores.MSTORE.data), [{ id: 1, actions: [] }]);
  });
});

describe('the keyboard\'s store is outside input', () => {
  // An entry nested this deep, written as text: nothing but the reader has to walk it.
  const deepEntry = (id, levels) => `{"id":${id},"name":"Honda","actions":${'['.repeat(levels)}${']'.repeat(levels)}}`;
  const rawBlob = (entries) => blobOf(1, deflateRawSync(Buffer.from(`{"macros":[${entries.join(',')}]}`)));

  test('an odd entry is set aside with why; the others are kept, their names well formed', async () => {
    const { macros, skipped } = await decodeMacroStoreEntries(rawBlob([
      '{"id":1,"name":"Primera"}', '{"id":1,"name":"Segunda"}', '{"id":1.5,"name":"Media"}', '{"id":"5","name":"Texto"}',
      '{"id":null}', '{"id":-3}', deepEntry(7, 100000), '{"id":8,"name":"\\ud800lone","actions":[{"type":"text","text":"a\\udc00"}]}',
      '{"id":9,"name":"\\ud83d\\ude00 entera"}',
    ]));
    assert.deepEqual(macros, [
      { id: 1, name: 'Primera' }, { id: 8, name: '\ufffdlone', actions: [{ type: 'text', text: 'a\ufffd' }] },
      { id: 9, name: '\u{1F600} entera' },
    ]);
    assert.deepEqual(skipped.map((s) => [s.id, s.name, s.why]), [
      [1, 'Segunda', 'repite el número 1, que ya tiene otra'],
      [null, 'Media', 'su número (1.5) no es un entero de 0 a 4294967295'],
      [null, 'Texto', 'su número («5») no es un entero de 0 a 4294967295'],
      [null, '', 'su número (null) no es un entero de 0 a 4294967295'],
      [null, '', 'su número (-3) no es un entero de 0 a 4294967295'],
      [7, 'Honda', 'está anidada a más de 32 niveles'],
    ]);
  });

  test('a read keeps the store\'s good entries beside the PC\'s and names the ones it leaves out', async () => {
    const rig = await macroRig({ doc: { macros: [{ id: 3, name: 'Del PC', actions: [] }] } });
    putStore(rig.model, rawBlob(['{"id":1,"name":"Uno","actions":[]}', '{"id":1,"name":"Otro uno","actions":[]}', deepEntry(2, 100000)]));
    assert.equal(await rig.macroStore.syncMacroStore(), 1);
    assert.deepEqual(rig.config.doc.macros.map((m) => [m.id, m.name]), [[1, 'Uno'], [3, 'Del PC']]);
    assert.deepEqual(rig.told, ['El almacén de macros del teclado tiene 2 entradas que no se pueden usar y se dejan fuera: '
      + '«Otro uno» (repite el número 1, que ya tiene otra); «Honda» (está anidada a más de 32 niveles).']);
  });

  test('a name of 1 MB from the store keeps its first 40 characters, and the read says so', async () => {
    const rig = await macroRig({ doc: { macros: [{ id: 3, name: 'Del PC', actions: [] }] } });
    putStore(rig.model, rawBlob([`{"id":1,"name":"${'l'.repeat(1000000)}","actions":[]}`]));
    assert.equal(await rig.macroStore.syncMacroStore(), 1);
    assert.deepEqual(rig.config.doc.macros.map((m) => [m.id, m.name]), [[1, 'l'.repeat(40)], [3, 'Del PC']]);
    assert.deepEqual(rig.told, ['El almacén de macros del teclado tiene un nombre demasiado largo, que se queda en sus primeros 40 caracteres: '
      + `«${'l'.repeat(40)}…» (tenía 1000000).`]);
  });

  test('a list write the configuration refuses never leaves the store written without what it held', async () => {
    const held = [{ id: 1, name: 'Del teclado', actions: [] }, { id: 2, name: 'También', actions: [] }];
    const rig = await macroRig({ doc: { macros: [{ id: 5, name: 'Del PC', actions: [] }], macroStore: { crc: 5, pending: false, macros: [] } } });
    putStore(rig.model, await encodeMacroStore(held));
    const before = rig.model.stores.MSTORE.data;
    // The host refuses every write that carries the keyboard's macros, as the desktop's did one it could not parse.
    const patch = rig.config.patch;
    rig.config.patch = (changes) => (JSON.stringify(changes).includes('Del teclado') ? Promise.reject(new Error('mensaje no válido')) : patch(changes));
    for (let attempt = 0; attempt < 3; attempt++) await assert.rejects(rig.macroStore.syncMacroStore(), /mensaje no válido/);
    assert.equal(rig.macroStore.storeReadFailure(), 'mensaje no válido');
    rig.macros.saveMacros();
    await rig.clock.advance(10000);
    assert.deepEqual(rig.take().filter((l) => /^MSTORE_(BEGIN|DATA|END)/.test(l)), []);
    assert.equal(rig.model.stores.MSTORE.data, before);
    assert.deepEqual(rig.macros.getMacros().map((m) => m.id), [5], 'the page\'s list is what the configuration holds');
  });

  test('a body that inflates past the limit is stopped near it, and a refused store is read once per connection', async () => {
    const Real = globalThis.DecompressionStream;
    let produced = 0;
    globalThis.DecompressionStream = class {
      constructor(format) {
        const inner = new Real(format);
        this.writable = inner.writable;
        this.readable = inner.readable.pipeThrough(new TransformStream({
          transform(chunk, out) {
            produced += chunk.length;
            out.enqueue(chunk);
          },
        }));
      }
    };
    try {
      const bomb = blobOf(1, deflateRawSync(Buffer.alloc(64 << 20, 0x20)));
      const rig = await macroRig({ doc: { macros: [] } });
      rig.model.stores.MSTORE.max = bomb.length;
      putStore(rig.model, bomb);
      for (let attempt = 0; attempt < 3; attempt++) await assert.rejects(rig.macroStore.syncMacroStore(), { message: UNRECOGNISED_TEXT });
      assert.ok(produced < 4 * MAX_STORE_BODY, `inflated ${produced} bytes`);
      const chunks = Math.ceil(bomb.length / 192);
      assert.equal(rig.take().filter((l) => l.startsWith('MSTORE_GET')).length, chunks);
      // The next connection reads it again.
      rig.bridge.detach();
      await rig.bridge.settle();
      rig.bridge.attach();
      await rig.bridge.settle();
      rig.take();
      await assert.rejects(rig.macroStore.syncMacroStore(), { message: UNRECOGNISED_TEXT });
      assert.equal(rig.take().filter((l) => l.startsWith('MSTORE_GET')).length, chunks);
    } finally {
      globalThis.DecompressionStream = Real;
    }
  });
});
