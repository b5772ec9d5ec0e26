// The keyboard's macro store merged into a PC's list by what each side changed since the list last met it, and the
// ids new macros take: two "computers" (two page configurations) sharing one virtual keyboard.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  encodeMacroStore, decodeMacroStore, decodeMacroStoreEntries, macroFingerprints, mergeWithStore, mergeNotice, DELETIONS_KEPT,
} from '../../web/src/macro-store.js';
import { MOD_MACRO } from '../../web/src/macro-model.js';
import { crc32, KeyboardModel } from '../../tests/virtual-device/vocabulary.js';
import { macroRig, page } from './support/macro-rig.js';

const m = (id, name, ms = 10) => ({ id, name, actions: [{ type: 'delay', ms }] });
const pairs = (list) => list.map((x) => [x.id, x.name]);
// What a store says of a macro deleted through the page.
const del = (entry) => ({ id: entry.id, crc: macroFingerprints([entry])[0].crc });

async function putStore(keyboard, list) {
  const blob = await encodeMacroStore(list);
  keyboard.stores.MSTORE.data = blob;
  keyboard.stores.MSTORE.crc = crc32(blob);
}
const storeHolds = async (keyboard) => pairs(await decodeMacroStore(keyboard.stores.MSTORE.data));

// A computer: a page over the shared keyboard, unplugged until `plug`.
async function computer(keyboard, options = {}) {
  const rig = await macroRig({ model: keyboard, ...options });
  await unplug(rig);
  return rig;
}
async function unplug(rig) {
  rig.bridge.detach();
  rig.store.connected = false;
  await rig.bridge.settle();
}
// Plugged in: the connection's read of the store (which writes it when the list has what it lacks).
async function plug(rig) {
  rig.bridge.attach();
  rig.store.connected = true;
  rig.store.deviceInfo = rig.bridge.info;
  await rig.bridge.settle();
  return rig.macroStore.syncMacroStore();
}
async function rename(rig, id, name) {
  rig.macros.findMacro(id).name = name;
  await rig.macros.saveMacros(id);
}

describe('which side changed each id since the last store known', () => {
  const known = macroFingerprints([m(1, 'uno'), m(2, 'dos'), m(3, 'tres'), m(4, 'cuatro')]);
  const calling = [m(1, 'uno'), { ...m(2, 'dos'), actions: [{ type: 'call', macro: 3 }] }, m(3, 'tres'), { ...m(8, 'llama'), actions: [{ type: 'call', macro: 2 }] }];
  const CASES = [
    { name: 'only the store changed it: the store\'s (the PC\'s copy is the known store\'s, not withdrawn)', local: [m(1, 'uno')], stored: [m(1, 'uno fuera')],
      list: [[1, 'uno fuera']], withdrawn: [], moved: [] },
    { name: 'only the PC changed it: the PC\'s', local: [m(2, 'dos aquí')], stored: [m(2, 'dos')],
      list: [[2, 'dos aquí']], withdrawn: [], moved: [] },
    { name: 'both changed it: both kept, the PC\'s under a free id', local: [m(3, 'tres aquí')], stored: [m(3, 'tres fuera')],
      list: [[3, 'tres fuera'], [5, 'tres aquí']], withdrawn: [], moved: [[3, 5]], taken: [1, 2, 4] },
    { name: 'made on the PC where no store known held it, the store has another there', local: [m(7, 'mía')], stored: [m(7, 'suya')],
      list: [[1, 'mía'], [7, 'suya']], withdrawn: [], moved: [[7, 1]] },
    { name: 'unsaved changes of an open editor count as the PC\'s', local: [m(4, 'cuatro')], stored: [m(4, 'cuatro fuera')], editing: [4],
      list: [[1, 'cuatro'], [4, 'cuatro fuera']], withdrawn: [], moved: [[4, 1]] },
    { name: 'the same on both sides, one side only: nothing lost', local: [m(1, 'uno'), m(8, 'solo aquí')], stored: [m(1, 'uno'), m(9, 'solo fuera')],
      list: [[1, 'uno'], [8, 'solo aquí'], [9, 'solo fuera']], withdrawn: [], moved: [] },
    { name: 'named deleted by the store, unchanged here: deleted elsewhere, it leaves this list too and is withdrawn', local: [m(1, 'uno'), m(2, 'dos')], stored: [m(1, 'uno')],
      deletions: [del(m(2, 'dos'))], list: [[1, 'uno']], withdrawn: ['dos'], moved: [], deleted: ['dos'] },
    { name: 'named deleted by the store, changed here since: kept, to be written back', local: [m(1, 'uno'), m(2, 'dos aquí')], stored: [m(1, 'uno')],
      deletions: [del(m(2, 'dos'))], list: [[1, 'uno'], [2, 'dos aquí']], withdrawn: [], moved: [], kept: ['dos aquí'] },
    { name: 'named deleted by the store, unchanged here, but a key, knob or variant here runs it: kept, to be written back', local: [m(1, 'uno'), m(2, 'dos')], stored: [m(1, 'uno')], taken: [2],
      deletions: [del(m(2, 'dos'))], list: [[1, 'uno'], [2, 'dos']], withdrawn: [], moved: [], inUse: ['dos'] },
    { name: 'named deleted by the store, unchanged here, but called by a macro the list keeps, through another deleted one: both kept',
      local: calling, known: macroFingerprints(calling), stored: [m(1, 'uno'), calling[3]], deletions: [del(calling[1]), del(calling[2])],
      list: [[1, 'uno'], [2, 'dos'], [3, 'tres'], [8, 'llama']], withdrawn: [], moved: [], inUse: ['dos', 'tres'] },
    { name: 'named deleted by the store while an open editor holds changes of it: kept', local: [m(2, 'dos')], stored: [], editing: [2],
      deletions: [del(m(2, 'dos'))], list: [[2, 'dos']], withdrawn: [], moved: [], kept: ['dos'] },
    { name: 'gone from a store that names no deletion (emptied, replaced, read back shorter): kept without a word', local: [m(1, 'uno'), m(2, 'dos'), m(3, 'tres')], stored: [m(1, 'uno')],
      list: [[1, 'uno'], [2, 'dos'], [3, 'tres']], withdrawn: [], moved: [] },
    { name: 'gone from the store, which names another version deleted at that id, unchanged here: it leaves this list too', local: [m(1, 'uno'), m(2, 'dos')], stored: [m(1, 'uno')],
      deletions: [del(m(2, 'dos-A'))], list: [[1, 'uno']], withdrawn: ['dos'], moved: [], deleted: ['dos'] },
    { name: 'gone from the store, which names another version deleted at that id, changed here: kept, to be written back', local: [m(1, 'uno'), m(2, 'dos aquí')], stored: [m(1, 'uno')],
      deletions: [del(m(2, 'dos-A'))], list: [[1, 'uno'], [2, 'dos aquí']], withdrawn: [], moved: [], kept: ['dos aquí'] },
    { name: 'the store holds a macro at the id and names an older one deleted there, which this PC never knew: no deletion here', local: [m(1, 'uno'), m(2, 'dos')], stored: [m(1, 'uno'), m(2, 'dos fuera')],
      deletions: [del(m(2, 'antigua'))], list: [[1, 'uno'], [2, 'dos fuera']], withdrawn: [], moved: [] },
    { name: 'gone from the store, which names a deletion at an id this PC never knew: its own macro there is kept', local: [m(1, 'uno'), m(7, 'siete')], stored: [m(1, 'uno')],
      deletions: [del(m(7, 'otra'))], list: [[1, 'uno'], [7, 'siete']], withdrawn: [], moved: [] },
    { name: 'named deleted, its id taken by a new macro elsewhere since: the new one takes the id, this PC\'s is withdrawn', local: [m(1, 'uno'), m(2, 'dos')], stored: [m(1, 'uno'), m(2, 'nueva')],
      deletions: [del(m(2, 'dos'))], list: [[1, 'uno'], [2, 'nueva']], withdrawn: ['dos'], moved: [], replaced: [2] },
    { name: 'named deleted, its id taken since, changed here: kept under a free id', local: [m(1, 'uno'), m(2, 'dos aquí')], stored: [m(1, 'uno'), m(2, 'nueva')],
      deletions: [del(m(2, 'dos'))], list: [[1, 'uno'], [2, 'nueva'], [5, 'dos aquí']], withdrawn: [], moved: [[2, 5]], kept: ['dos aquí'], taken: [3, 4] },
    { name: 'named deleted, its id taken since, a key here runs it: kept under a free id, which the key follows', local: [m(1, 'uno'), m(2, 'dos')], stored: [m(1, 'uno'), m(2, 'nueva')],
      deletions: [del(m(2, 'dos'))], list: [[1, 'uno'], [2, 'nueva'], [3, 'dos']], withdrawn: [], moved: [[2, 3]], inUse: ['dos'], taken: [2] },
    { name: 'named deleted, the store holds it as it is under another id (a copy restored there), another macro at its id: it moves there, not withdrawn',
      local: [m(1, 'uno'), m(2, 'dos')], stored: [m(1, 'uno'), m(2, 'nueva'), { ...m(2, 'dos'), id: 7 }], deletions: [del(m(2, 'dos'))],
      list: [[1, 'uno'], [2, 'nueva'], [7, 'dos']], withdrawn: [], moved: [[2, 7]], replaced: [2],
      words: /«dos» pasa a ser la macro 7, porque el teclado tiene «nueva» en la 2/ },
    { name: 'named deleted, the store holds it as it is under another id, none at its id: it moves there, not deleted here',
      local: [m(1, 'uno'), m(2, 'dos')], stored: [m(1, 'uno'), { ...m(2, 'dos'), id: 7 }], deletions: [del(m(2, 'dos'))],
      list: [[1, 'uno'], [7, 'dos']], withdrawn: [], moved: [[2, 7]], words: /«dos» pasa a ser la macro 7, como en el teclado/ },
    { name: 'deleted here, the store\'s as known: it stays deleted', local: [m(1, 'uno')], stored: [m(1, 'uno'), m(2, 'dos')],
      list: [[1, 'uno']], withdrawn: [], moved: [] },
    { name: 'deleted here, changed in the store since: the store\'s comes back', local: [m(1, 'uno')], stored: [m(1, 'uno'), m(2, 'dos fuera')],
      list: [[1, 'uno'], [2, 'dos fuera']], withdrawn: [], moved: [], back: ['dos fuera'] },
    { name: 'gone from the store, never in a store known: a macro made here, kept unnamed', local: [m(1, 'uno'), m(7, 'nueva')], stored: [m(1, 'uno')],
      list: [[1, 'uno'], [7, 'nueva']], withdrawn: [], moved: [] },
  ];
  for (const c of CASES) {
    test(c.name, () => {
      const r = mergeWithStore(c.local, c.stored, { known: c.known ?? known, editing: c.editing ?? [], taken: c.taken ?? [], deletions: c.deletions ?? [] });
      assert.deepEqual(pairs(r.macros), c.list);
      assert.deepEqual(r.withdrawn.map((w) => w.entry.name), c.withdrawn);
      assert.deepEqual(r.moved.map((x) => [x.from, x.to]), c.moved);
      assert.deepEqual((r.deleted ?? []).map((x) => x.name), c.deleted ?? []);
      assert.deepEqual((r.kept ?? []).map((x) => x.name), c.kept ?? []);
      assert.deepEqual((r.back ?? []).map((x) => x.name), c.back ?? []);
      assert.deepEqual((r.inUse ?? []).map((x) => x.name), c.inUse ?? []);
      if (c.replaced) assert.deepEqual(r.replaced, c.replaced);
      if (c.words) assert.match(mergeNotice(r), c.words);
    });
  }

  test('the notice names a macro deleted elsewhere, one kept because it changed here, one back because it changed elsewhere', () => {
    const r = mergeWithStore([m(1, 'uno'), m(2, 'dos'), m(3, 'tres aquí')], [m(1, 'uno'), m(4, 'cuatro fuera')], { known, deletions: [del(m(2, 'dos')), del(m(3, 'tres'))] });
    const words = mergeNotice(r);
    assert.match(words, /«cuatro fuera» se borró en este PC, pero en otro se había cambiado: vuelve/);
    assert.match(words, /«dos» se borró en otro PC y sale también de este; queda entre las macros retiradas/);
    assert.match(words, /«tres aquí» se borró en otro PC, pero aquí se había cambiado: se queda y vuelve al teclado/);
  });

  test('a macro deleted elsewhere that holds hundreds of thousands of call steps is walked, and what it calls kept', () => {
    const calls = (id, name, callee, count) => ({ id, name, actions: Array.from({ length: count }, () => ({ type: 'call', macro: callee })) });
    // "dos", deleted elsewhere, still runs through key 5's macro; its 300,000 calls of "tres" keep "tres" too.
    const local = [m(1, 'uno'), calls(2, 'dos', 3, 300000), m(3, 'tres'), calls(5, 'llama', 2, 1)];
    const seen = macroFingerprints(local);
    const r = mergeWithStore(local, [m(1, 'uno'), calls(5, 'llama', 2, 1)], { known: seen, deletions: [del(local[1]), del(local[2])] });
    assert.deepEqual(r.inUse.map((x) => x.name).sort(), ['dos', 'tres']);
    assert.deepEqual(r.deleted, []);
  });

  test('a version this PC never edited is not withdrawn when the store\'s replaces it, nor named', () => {
    const r = mergeWithStore([m(1, 'uno'), m(2, 'dos')], [m(1, 'uno fuera'), m(2, 'dos', 99)], { known });
    assert.deepEqual(r.withdrawn, []);
    assert.deepEqual(r.replaced, [1, 2], 'whoever holds 1 or 2 by its id hears that the store\'s macro is there now');
    assert.equal(r.changed, 2);
    assert.equal(mergeNotice(r), null);
  });

  test('a list that never met a store keeps every macro of its own the store holds another one at; one of the same name is withdrawn', () => {
    const r = mergeWithStore([m(1, 'B1'), m(2, 'B2'), m(3, 'A3', 99)], [m(1, 'A1'), m(2, 'A2'), m(3, 'A3')]);
    assert.deepEqual(pairs(r.macros), [[1, 'A1'], [2, 'A2'], [3, 'A3'], [4, 'B1'], [5, 'B2']]);
    assert.deepEqual(r.macros[2].actions, m(3, 'A3').actions);
    assert.deepEqual(r.withdrawn.map((w) => w.entry), [m(3, 'A3', 99)]);
  });
});

describe('two computers, one keyboard', () => {
  test('a change made while the keyboard was away is written when it comes back; the other computer\'s change is taken beside it', async () => {
    const kb = new KeyboardModel();
    await putStore(kb, [m(1, 'KB1-m1'), m(2, 'KB1-m2'), m(3, 'KB1-m3')]);
    const a = await computer(kb, { doc: { macros: [] } });
    const b = await computer(kb, { doc: { macros: [] } });
    await plug(a);
    await unplug(a);
    await plug(b);
    // B renames macro 3 and the keyboard goes before its store is written
    await rename(b, 3, 'B-ren3');
    await unplug(b);
    assert.deepEqual((await storeHolds(kb))[2], [3, 'KB1-m3']);
    await plug(a);
    await rename(a, 1, 'A-ren1');
    await a.macroStore.flushStoreWrite();
    await unplug(a);
    await plug(b);
    const both = [[1, 'A-ren1'], [2, 'KB1-m2'], [3, 'B-ren3']];
    assert.deepEqual(pairs(b.macros.getMacros()), both);
    assert.deepEqual(await storeHolds(kb), both, 'B\'s change reached the store');
    assert.equal(b.config.doc.macroStore.pending, false);
    // B never edited macro 1: its old version, the one the store held before, is not kept among the withdrawn
    assert.equal(b.config.doc.macrosRetiradas, undefined);
    assert.ok(!b.told.some((t) => /sustituye/.test(t)), b.told.join('\n'));
    await unplug(b);
    await plug(a);
    assert.deepEqual(pairs(a.macros.getMacros()), both);
  });

  test('macros a computer made that no store held are kept under free ids when the keyboard arrives with others at theirs', async () => {
    const kb = new KeyboardModel();
    const fromA = [m(1, 'A1'), m(2, 'A2'), m(3, 'A3')];
    await putStore(kb, fromA);
    const b = await computer(kb, { doc: { macros: [m(1, 'B1', 50), m(2, 'B2', 50), m(3, 'B3', 50)] } });
    await plug(b);
    const all = [[1, 'A1'], [2, 'A2'], [3, 'A3'], [4, 'B1'], [5, 'B2'], [6, 'B3']];
    assert.deepEqual(pairs(b.macros.getMacros()), all);
    assert.deepEqual(b.macros.findMacro(4).actions, [{ type: 'delay', ms: 50 }], 'B1 moved whole');
    assert.deepEqual(await storeHolds(kb), all);
    assert.equal(b.told.length, 1);
    assert.match(b.told[0], /«B1» pasa a ser la macro 4, porque el teclado tiene «A1» en la 1/);
    assert.match(b.told[0], /«B3» pasa a ser la macro 6, porque el teclado tiene «A3» en la 3/);
  });

  test('a macro made before the store was read moves off the id the store holds, not over its macro', async () => {
    const kb = new KeyboardModel();
    await putStore(kb, [m(1, 'KB1-m1'), m(2, 'KB1-m2'), m(3, 'KB1-m3')]);
    const rig = await computer(kb, { doc: { macros: [] } });
    const id = rig.macros.nextMacroId();
    rig.macros.getMacros().push(m(id, 'Nueva9'));
    await rig.macros.saveMacros();
    await plug(rig);
    assert.deepEqual(pairs(rig.macros.getMacros()), [[1, 'KB1-m1'], [2, 'KB1-m2'], [3, 'KB1-m3'], [4, 'Nueva9']]);
    assert.deepEqual(pairs(rig.config.doc.macros), pairs(rig.macros.getMacros()));
    assert.deepEqual(await storeHolds(kb), pairs(rig.macros.getMacros()));
    assert.match(rig.told.at(-1), /«Nueva9» pasa a ser la macro 4/);
  });

  // A store with room for little: a macro made at A that does not fit stays on A only.
  const noise = (n) => {
    let x = 12345;
    return Array.from({ length: n }, () => {
      x = (x * 1103515245 + 12345) % 2147483648;
      return String.fromCharCode(33 + ((x >> 16) % 90));
    }).join('');
  };
  const bulky = (id, name) => ({ id, name, actions: [{ type: 'text', text: noise(900) }] });

  test('a new macro takes no id that a key of the keyboard runs, though neither the list nor the store has it', async () => {
    const kb = new KeyboardModel({ mstoreMax: 700 });
    await putStore(kb, [m(1, 'KB1-m1')]);
    const bound = [{ name: 'Uno', pageCount: 1, pages: [page({ 0: { modifier: MOD_MACRO, keycode: 2 } })] }];
    const a = await computer(kb, { doc: { macros: [] } });
    await plug(a);
    assert.equal(a.macros.nextMacroId(), 2);
    a.macros.getMacros().push(bulky(2, 'A-nocabe'));
    await a.macros.saveMacros(2);
    await assert.rejects(a.macroStore.flushStoreWrite(), /en el teclado caben 0 KB/);
    await unplug(a);
    // B reads the keyboard's profiles: key 1 runs macro 2, which B has not
    const b = await computer(kb, { doc: { macros: [] }, profiles: bound });
    await plug(b);
    assert.equal(b.macros.nextMacroId(), 3);
  });

  test('a list put back from outside, whose macro the store holds another one at: moved, its caller and both slots following', async () => {
    const kb = new KeyboardModel();
    await putStore(kb, [m(1, 'KB1-m1'), m(2, 'Suya')]);
    const a = await computer(kb, { doc: { macros: [] } });
    await plug(a);
    await a.macros.uploadsSettled();
    // Another program puts back an older file: this PC's own 2, and a 3 that calls it.
    const calls = { id: 3, name: 'Llama', actions: [{ type: 'call', macro: 2 }, { type: 'delay', ms: 5 }] };
    a.config.doc.macros = [m(1, 'KB1-m1'), m(2, 'Mía', 20), calls];
    a.config.doc.macroStore = {};
    await a.macros.loadMacros();
    await a.macros.uploadsSettled();
    const to = a.macros.getMacros().find((x) => x.name === 'Mía').id;
    assert.ok(![1, 2, 3].includes(to), `Mía at ${to}`);
    assert.deepEqual(a.macros.findMacro(3).actions[0], { type: 'call', macro: to });
    assert.deepEqual([kb.ram.macros[3][0], kb.ram.macros[to].length, kb.ram.macros[2].length],
      [{ type: 7, a: to, b: 0, repeat: 1, gap: 0 }, 1, 1], 'Llama\'s slot calls Mía\'s, and Suya\'s is Suya\'s');
    assert.equal(a.told.filter((t) => /«Mía» pasa a ser la macro/.test(t)).length, 1, 'the move told once');
    assert.match(a.told.at(-1), /«Mía» pasa a ser la macro \d+, porque el teclado tiene «Suya» en la 2/);
  });

  test('a macro that never reached the store, whose id the store now holds for another, is kept under a free id', async () => {
    const kb = new KeyboardModel({ mstoreMax: 700 });
    await putStore(kb, [m(1, 'KB1-m1')]);
    const a = await computer(kb, { doc: { macros: [] } });
    await plug(a);
    a.macros.getMacros().push(bulky(2, 'A-nocabe'));
    await a.macros.saveMacros(2);
    await assert.rejects(a.macroStore.flushStoreWrite(), /en el teclado caben/);
    await unplug(a);
    const b = await computer(kb, { doc: { macros: [] } });
    await plug(b);
    const id = b.macros.nextMacroId();
    assert.equal(id, 2);
    b.macros.getMacros().push(m(id, 'B-corta'));
    await b.macros.saveMacros(id);
    await b.macroStore.flushStoreWrite();
    await unplug(b);
    await assert.rejects(plug(a), /en el teclado caben/, 'A\'s macro still does not fit');
    assert.deepEqual(pairs(a.macros.getMacros()), [[1, 'KB1-m1'], [2, 'B-corta'], [3, 'A-nocabe']]);
    assert.match(a.told.at(-1), /«A-nocabe» pasa a ser la macro 3, porque el teclado tiene «B-corta» en la 2/);
    assert.deepEqual(await storeHolds(kb), [[1, 'KB1-m1'], [2, 'B-corta']]);
  });
});

describe('deletions travel', () => {
  test('a macro deleted at A leaves B\'s list, store and slot when B had not changed it; B keeps it among the withdrawn', async () => {
    const kb = new KeyboardModel();
    await putStore(kb, [m(1, 'uno'), m(2, 'dos'), m(3, 'tres')]);
    const a = await computer(kb, { doc: { macros: [] } });
    const b = await computer(kb, { doc: { macros: [] } });
    await plug(b);
    await unplug(b);
    await plug(a);
    await a.macros.dropMacroLocally(2);
    await a.macroStore.flushStoreWrite();
    assert.deepEqual(await storeHolds(kb), [[1, 'uno'], [3, 'tres']]);
    await unplug(a);
    await plug(b);
    await b.macroStore.flushStoreWrite();
    assert.deepEqual(pairs(b.macros.getMacros()), [[1, 'uno'], [3, 'tres']]);
    assert.deepEqual(await storeHolds(kb), [[1, 'uno'], [3, 'tres']], 'not written back');
    await b.macros.syncAllMacrosToDevice();
    assert.deepEqual(kb.ram.macros[2], [], 'its slot stays empty');
    assert.notDeepEqual(kb.ram.macros[3], []);
    assert.deepEqual(b.config.doc.macrosRetiradas.map((x) => [x.id, x.name]), [[2, 'dos']]);
    assert.match(b.told.at(-1), /«dos» se borró en otro PC y sale también de este/);
    await unplug(b);
    await plug(a);
    assert.deepEqual(pairs(a.macros.getMacros()), [[1, 'uno'], [3, 'tres']], 'A\'s deletion holds');
  });

  test('a macro deleted while the keyboard was away leaves its store when it comes back changed elsewhere', async () => {
    const kb = new KeyboardModel();
    await putStore(kb, [m(1, 'uno'), m(2, 'dos')]);
    const a = await computer(kb, { doc: { macros: [] } });
    const b = await computer(kb, { doc: { macros: [] } });
    await plug(a);
    await a.macros.dropMacroLocally(2);
    // unplugged before the delayed write of the store; meanwhile B renames macro 1
    await unplug(a);
    await plug(b);
    await rename(b, 1, 'uno de B');
    await b.macroStore.flushStoreWrite();
    await unplug(b);
    assert.deepEqual(await storeHolds(kb), [[1, 'uno de B'], [2, 'dos']]);
    await plug(a);
    await a.macroStore.flushStoreWrite();
    assert.deepEqual(pairs(a.macros.getMacros()), [[1, 'uno de B']]);
    assert.deepEqual(await storeHolds(kb), [[1, 'uno de B']]);
  });

  // A variant of B runs "dos": known at the merge, it keeps it there; known only later (a copy restored, say), the
  // clean-up brings it back from the withdrawn macros. Either way once, in words.
  const HELD = [
    { name: 'the variant known at the merge: it stays at B, named, and goes back to the store', at: 'merge',
      words: /«dos» se borró en otro PC, pero aquí se sigue usando \(Variación Editor · tecla 3\): se queda y vuelve al teclado/ },
    { name: 'the variant known only after the merge: the clean-up brings it back, named', at: 'later',
      words: /«dos» \(Variación Editor · tecla 3\) vuelve de las macros retiradas, porque aquí se usa/ },
  ];
  for (const c of HELD) {
    test(`a macro deleted at A that a variant of B runs is never brought back unsaid: ${c.name}`, async () => {
      const kb = new KeyboardModel();
      await putStore(kb, [m(1, 'uno'), m(2, 'dos')]);
      const variant = { id: 'v1', name: 'Editor', keys: { 2: { modifier: MOD_MACRO, keycode: 2 } } };
      const a = await computer(kb, { doc: { macros: [] } });
      const b = await computer(kb, { doc: { macros: [] }, variants: c.at === 'merge' ? [variant] : [] });
      await plug(b);
      await unplug(b);
      await plug(a);
      await a.macros.dropMacroLocally(2);
      await a.macroStore.flushStoreWrite();
      await unplug(a);
      await plug(b);
      await b.macroStore.flushStoreWrite();
      if (c.at === 'later') b.setVariants([variant]);
      await b.macros.pruneUnusedMacros();
      await b.macroStore.flushStoreWrite();
      assert.deepEqual(pairs(b.macros.getMacros()), [[1, 'uno'], [2, 'dos']]);
      assert.deepEqual(await storeHolds(kb), [[1, 'uno'], [2, 'dos']]);
      assert.match(b.told.at(-1), c.words, b.told.join('\n'));
      assert.equal(b.told.filter((t) => c.words.test(t)).length, 1, b.told.join('\n'));
      assert.ok(!b.config.doc.macrosRetiradas?.some((x) => x.id === 2), 'no longer among the withdrawn');
    });
  }

  test('one B changed while the keyboard was away is kept and written back, named', async () => {
    const kb = new KeyboardModel();
    await putStore(kb, [m(1, 'uno'), m(2, 'dos')]);
    const a = await computer(kb, { doc: { macros: [] } });
    const b = await computer(kb, { doc: { macros: [] } });
    await plug(b);
    await unplug(b);
    await rename(b, 2, 'dos de B');
    await plug(a);
    await a.macros.dropMacroLocally(2);
    await a.macroStore.flushStoreWrite();
    await unplug(a);
    await plug(b);
    await b.macroStore.flushStoreWrite();
    assert.deepEqual(pairs(b.macros.getMacros()), [[1, 'uno'], [2, 'dos de B']]);
    assert.deepEqual(await storeHolds(kb), [[1, 'uno'], [2, 'dos de B']]);
    assert.match(b.told.join('\n'), /«dos de B» se borró en otro PC, pero aquí se había cambiado: se queda y vuelve al teclado/);
  });
});

// A store that lacks macros without naming them deleted: what a PC holds of them is kept and written back.
describe('a store that lacks a macro without naming it deleted', () => {
  const three = [m(1, 'uno'), m(2, 'dos'), m(3, 'tres')];
  const WAYS = [
    { name: 'replaced by a shorter one', put: (kb) => putStore(kb, [m(1, 'uno')]) },
    { name: 'emptied, then written from an older list', put: async (kb) => {
      await putStore(kb, []);
      await putStore(kb, [m(1, 'uno')]);
    } },
  ];
  for (const w of WAYS) {
    test(`${w.name}: both computers keep dos and tres, write them back, and no word speaks of a deletion`, async () => {
      const kb = new KeyboardModel();
      await putStore(kb, three);
      const a = await computer(kb, { doc: { macros: [] } });
      const b = await computer(kb, { doc: { macros: [] } });
      await plug(a);
      await unplug(a);
      await plug(b);
      await unplug(b);
      await w.put(kb);
      for (const rig of [b, a]) {
        await plug(rig);
        await rig.macroStore.flushStoreWrite();
        assert.deepEqual(pairs(rig.macros.getMacros()), pairs(three));
        assert.deepEqual(await storeHolds(kb), pairs(three), 'written back');
        assert.ok(!rig.told.some((t) => /se borró/.test(t)), rig.told.join('\n'));
        assert.equal(rig.config.doc.macrosRetiradas, undefined);
        await unplug(rig);
      }
    });
  }

  test('another keyboard with the same serial number: nothing of the first is withdrawn, and the first back loses nothing', async () => {
    const kb1 = new KeyboardModel();
    await putStore(kb1, three);
    const other = new KeyboardModel();
    await putStore(other, [m(1, 'x')]);
    const b = await computer(kb1, { doc: { macros: [] } });
    await plug(b);
    await unplug(b);
    // the other keyboard at B's port, answering with the same serial number
    b.bridge.model = other;
    await plug(b);
    await b.macroStore.flushStoreWrite();
    assert.deepEqual(pairs(b.macros.getMacros()), [[1, 'x'], [2, 'dos'], [3, 'tres']]);
    assert.ok(!b.told.some((t) => /se borró/.test(t)), b.told.join('\n'));
    assert.ok(!(b.config.doc.macrosRetiradas ?? []).some((x) => x.id === 2 || x.id === 3));
    await unplug(b);
    b.bridge.model = kb1;
    await plug(b);
    await b.macroStore.flushStoreWrite();
    assert.deepEqual(pairs(b.macros.getMacros()), pairs(three));
    assert.deepEqual(await storeHolds(kb1), pairs(three));
  });
});

// At `rig`, macro `id` deleted and a new macro `name` made at the id it left, before the store is written; then
// the store written.
async function deleteAndReuse(rig, id, name) {
  await rig.macros.dropMacroLocally(id, { keepSlot: true });
  assert.equal(rig.macros.nextMacroId(), id);
  rig.macros.getMacros().push(m(id, name));
  await rig.macros.saveMacros(id);
  await rig.macroStore.flushStoreWrite();
}

// Three computers (data folders of their own) that have each met the keyboard's store once.
async function threeThatMet(kb) {
  const rigs = [];
  for (let i = 0; i < 3; i++) rigs.push(await computer(kb, { doc: { macros: [] } }));
  for (const rig of rigs) {
    await plug(rig);
    await unplug(rig);
  }
  return rigs;
}

// A keyboard whose store holds uno, dos and tres, met by three computers; A has since deleted dos.
async function dosDeletedAtA() {
  const kb = new KeyboardModel();
  await putStore(kb, [m(1, 'uno'), m(2, 'dos'), m(3, 'tres')]);
  const [a, b, c] = await threeThatMet(kb);
  await plug(a);
  await a.macros.dropMacroLocally(2);
  await a.macroStore.flushStoreWrite();
  await unplug(a);
  return { kb, a, b, c };
}

describe('a deletion names its macro wherever it lands', () => {
  test('deleted at A, its id taken by a new macro at B: C withdraws its copy with words and takes the new one', async () => {
    const { kb, a, b, c } = await dosDeletedAtA();
    await plug(b);
    assert.deepEqual(pairs(b.macros.getMacros()), [[1, 'uno'], [3, 'tres']]);
    assert.equal(b.macros.nextMacroId(), 2);
    b.macros.getMacros().push(m(2, 'nueva'));
    await b.macros.saveMacros(2);
    await b.macroStore.flushStoreWrite();
    await unplug(b);
    assert.deepEqual(await storeHolds(kb), [[1, 'uno'], [2, 'nueva'], [3, 'tres']]);
    await plug(c);
    await c.macroStore.flushStoreWrite();
    assert.deepEqual(pairs(c.macros.getMacros()), [[1, 'uno'], [2, 'nueva'], [3, 'tres']]);
    assert.match(c.told.join('\n'), /«dos» se borró en otro PC y sale también de este; queda entre las macros retiradas/);
    assert.deepEqual(c.config.doc.macrosRetiradas.map((x) => [x.id, x.name]), [[2, 'dos']]);
    assert.deepEqual(await storeHolds(kb), [[1, 'uno'], [2, 'nueva'], [3, 'tres']]);
  });

  test('the store names only the newest deletions, and one brought back is named no more', async () => {
    const kb = new KeyboardModel();
    const many = Array.from({ length: DELETIONS_KEPT + 2 }, (_, i) => m(i + 1, `m${i + 1}`));
    await putStore(kb, many);
    const a = await computer(kb, { doc: { macros: [] } });
    await plug(a);
    for (const x of many) await a.macros.dropMacroLocally(x.id);
    await a.macroStore.flushStoreWrite();
    const { deleted } = await decodeMacroStoreEntries(kb.stores.MSTORE.data);
    assert.equal(deleted.length, DELETIONS_KEPT);
    assert.deepEqual(deleted.at(-1), del(many.at(-1)));
    a.macros.getMacros().push(many.at(-1));
    await a.macros.saveMacros(many.at(-1).id);
    await a.macroStore.flushStoreWrite();
    const after = (await decodeMacroStoreEntries(kb.stores.MSTORE.data)).deleted;
    assert.ok(!after.some((d) => d.id === many.at(-1).id), 'back in the list, it is no deletion');
    assert.equal(after.length, DELETIONS_KEPT - 1);
  });
});

describe('a macro made while the keyboard was away and a slot the store does not list', () => {
  // A at the keyboard: its store write refused (no room), its new macro reached slot 4, and key 2 runs it.
  async function refusedAtA(kb) {
    await putStore(kb, [m(1, 'uno'), m(2, 'dos'), m(3, 'tres')]);
    const a = await computer(kb, { doc: { macros: [] } });
    await plug(a);
    const room = kb.stores.MSTORE.max;
    kb.stores.MSTORE.max = kb.stores.MSTORE.data.length;
    a.macros.getMacros().push(m(4, 'A-cuatro', 40));
    await a.macros.saveMacros(4);
    await assert.rejects(a.macroStore.flushStoreWrite(), /en el teclado caben/);
    await a.macros.uploadsSettled();
    assert.deepEqual(kb.ram.macros[4].length, 1, 'A\'s macro is in slot 4');
    await unplug(a);
    kb.stores.MSTORE.max = room;
    return a;
  }
  const bound = () => [{ name: 'Uno', pageCount: 1, pages: [page({ 1: { modifier: MOD_MACRO, keycode: 4 } })] }];

  const PROFILES = [
    { name: 'the keyboard\'s profiles read: the key that runs the slot is named', read: true,
      words: /«B-solo» pasa a ser la macro 5, porque en la 4 el teclado tiene otra macro que no está en su almacén \(Uno · página 1 · tecla 2\)/ },
    { name: 'the profiles unread', read: false,
      words: /«B-solo» pasa a ser la macro 5, porque en la 4 el teclado tiene otra macro que no está en su almacén/ },
  ];
  for (const c of PROFILES) {
    test(`B's macro moves to a free id, told; slot 4 keeps A's macro: ${c.name}`, async () => {
      const kb = new KeyboardModel();
      const b = await computer(kb, { doc: { macros: [] } });
      await putStore(kb, [m(1, 'uno'), m(2, 'dos'), m(3, 'tres')]);
      await plug(b);
      await unplug(b);
      await refusedAtA(kb);
      const slot4 = structuredClone(kb.ram.macros[4]);
      // B makes a macro while the keyboard is away: id 4 is free in B's list
      assert.equal(b.macros.nextMacroId(), 4);
      b.macros.getMacros().push(m(4, 'B-solo', 70));
      await b.macros.saveMacros(4);
      await b.macros.uploadsSettled();
      // the keyboard's profiles, read at the connection (key 2 runs 4), or not yet
      b.store.profiles = bound();
      b.store.profilesComplete = c.read;
      await plug(b);
      await b.macroStore.flushStoreWrite();
      await b.macros.syncAllMacrosToDevice();
      await b.macros.uploadsSettled();
      assert.equal(b.macros.getMacros().find((x) => x.name === 'B-solo').id, 5);
      assert.deepEqual(kb.ram.macros[4], slot4, 'slot 4 still holds A\'s macro');
      assert.deepEqual(kb.ram.macros[5], [{ type: 1, a: 70, b: 0, repeat: 1, gap: 0 }], 'B-solo in its new slot');
      assert.equal(b.store.profiles[0].pages[0].keys[1].keycode, 4, 'key 2 still runs A\'s macro');
      assert.match(b.told.join('\n'), c.words);
      assert.ok(!(await storeHolds(kb)).some(([id]) => id === 4));
      assert.equal(b.macros.nextMacroId(), 6);
    });
  }
});

test('a store with room for the list but not for its deletions takes the list', async () => {
  const kb = new KeyboardModel();
  await putStore(kb, [m(1, 'uno'), m(2, 'dos'), m(3, 'tres')]);
  const a = await computer(kb, { doc: { macros: [] } });
  await plug(a);
  kb.stores.MSTORE.max = (await encodeMacroStore([m(1, 'uno'), m(3, 'tres')])).length;
  await a.macros.dropMacroLocally(2);
  await a.macroStore.flushStoreWrite();
  assert.deepEqual(await storeHolds(kb), [[1, 'uno'], [3, 'tres']]);
  assert.equal(a.config.doc.macroStore.pending, false);
});

// A deletion is a fact recorded when it is made: the store names it whatever the list holds at its id by the time
// the store is written, and it reaches every copy of that id the other computers did not change since.
describe('a deletion recorded when it is made', () => {
  test('deleted at A and its id taken by a new macro before the store is written: named all the same, and B withdraws its copy with words', async () => {
    const kb = new KeyboardModel();
    await putStore(kb, [m(1, 'uno'), m(2, 'dos'), m(3, 'tres')]);
    const a = await computer(kb, { doc: { macros: [] } });
    const b = await computer(kb, { doc: { macros: [] } });
    await plug(b);
    await unplug(b);
    await plug(a);
    await deleteAndReuse(a, 2, 'nuevo');
    const written = await decodeMacroStoreEntries(kb.stores.MSTORE.data);
    assert.deepEqual(pairs(written.macros), [[1, 'uno'], [2, 'nuevo'], [3, 'tres']]);
    assert.deepEqual(written.deleted, [del(m(2, 'dos'))]);
    await unplug(a);
    await plug(b);
    await b.macroStore.flushStoreWrite();
    assert.deepEqual(pairs(b.macros.getMacros()), [[1, 'uno'], [2, 'nuevo'], [3, 'tres']]);
    assert.match(b.told.join('\n'), /«dos» se borró en otro PC y sale también de este; queda entre las macros retiradas/);
    assert.deepEqual(b.config.doc.macrosRetiradas.map((x) => [x.id, x.name]), [[2, 'dos']]);
    await unplug(b);
    await plug(a);
    assert.deepEqual(pairs(a.macros.getMacros()).sort((x, y) => x[0] - y[0]), [[1, 'uno'], [2, 'nuevo'], [3, 'tres']]);
    assert.deepEqual(a.told, [], 'nothing came back to A');
  });

  test('a copy older than the version deleted leaves the list of a computer that never changed it, and stays gone everywhere', async () => {
    const kb = new KeyboardModel();
    await putStore(kb, [m(1, 'uno'), m(2, 'dos')]);
    const [a, b, c] = [await computer(kb, { doc: { macros: [] } }), await computer(kb, { doc: { macros: [] } }), await computer(kb, { doc: { macros: [] } })];
    // C only ever sees "dos"
    await plug(c);
    await unplug(c);
    await plug(a);
    await rename(a, 2, 'dos-A');
    await a.macroStore.flushStoreWrite();
    await unplug(a);
    await plug(b);
    assert.deepEqual(pairs(b.macros.getMacros()), [[1, 'uno'], [2, 'dos-A']]);
    await b.macros.dropMacroLocally(2);
    await b.macroStore.flushStoreWrite();
    await unplug(b);
    await plug(c);
    await c.macroStore.flushStoreWrite();
    assert.deepEqual(pairs(c.macros.getMacros()), [[1, 'uno']]);
    assert.deepEqual(await storeHolds(kb), [[1, 'uno']], 'not written back');
    assert.match(c.told.join('\n'), /«dos» se borró en otro PC y sale también de este; queda entre las macros retiradas/);
    await c.macros.syncAllMacrosToDevice();
    assert.deepEqual(kb.ram.macros[2], [], 'its slot stays empty');
    await unplug(c);
    for (const rig of [b, a]) {
      await plug(rig);
      await rig.macroStore.flushStoreWrite();
      assert.deepEqual(pairs(rig.macros.getMacros()), [[1, 'uno']]);
      await unplug(rig);
    }
    assert.deepEqual(b.told, [], 'B, which deleted it, hears nothing come back');
    assert.match(a.told.join('\n'), /«dos-A» se borró en otro PC y sale también de este/);
    assert.deepEqual(await storeHolds(kb), [[1, 'uno']]);
  });
});

// The computer that deleted a macro is told when it comes back, and why, in the same words whichever side's change
// came first.
describe('a deletion that does not hold is told where it was made', () => {
  const two = [m(1, 'uno'), m(2, 'dos')];
  const CHANGED = /«dos de B» se borró en este PC, pero en otro se había cambiado: vuelve/;
  const WAYS = [
    { name: 'B had changed it while the keyboard was away', words: CHANGED, list: [[1, 'uno'], [2, 'dos de B']],
      async run({ a, b }) {
        await rename(b, 2, 'dos de B');
        await plug(a);
        await a.macros.dropMacroLocally(2, { keepSlot: true });
        await a.macroStore.flushStoreWrite();
        await unplug(a);
        await plug(b);
        await b.macroStore.flushStoreWrite();
        await unplug(b);
      } },
    { name: 'B changed it while A deleted it with the keyboard away', words: CHANGED, list: [[1, 'uno'], [2, 'dos de B']],
      async run({ a, b }) {
        await a.macros.dropMacroLocally(2, { keepSlot: true });
        await plug(b);
        await rename(b, 2, 'dos de B');
        await b.macroStore.flushStoreWrite();
        await unplug(b);
      } },
    { name: 'B still runs it', variant: true, words: /«dos» se borró en este PC, pero en otro se sigue usando: vuelve/, list: pairs(two),
      async run({ a, b }) {
        await plug(a);
        await a.macros.dropMacroLocally(2, { keepSlot: true });
        await a.macroStore.flushStoreWrite();
        await unplug(a);
        await plug(b);
        await b.macroStore.flushStoreWrite();
        await unplug(b);
      } },
    { name: 'B brought it back from the withdrawn macros ("Recuperar")', words: /«dos» se borró en este PC, pero en otro se recuperó: vuelve/, list: pairs(two),
      async run({ a, b }) {
        await plug(a);
        await a.macros.dropMacroLocally(2, { keepSlot: true });
        await a.macroStore.flushStoreWrite();
        await unplug(a);
        await plug(b);
        const [wanted] = b.config.doc.macrosRetiradas;
        await b.macros.recoverWithdrawn(wanted, { ...m(2, 'dos') }, []);
        await b.macroStore.flushStoreWrite();
        await unplug(b);
      } },
    { name: 'an older list wrote the store', words: /«dos» se borró en este PC, pero el teclado recibió una lista anterior: vuelve/, list: pairs(two),
      async run({ a, kb }) {
        await plug(a);
        await a.macros.dropMacroLocally(2, { keepSlot: true });
        await a.macroStore.flushStoreWrite();
        await unplug(a);
        await putStore(kb, two);
      } },
  ];
  for (const w of WAYS) {
    test(`${w.name}: A, which deleted it, is told`, async () => {
      const kb = new KeyboardModel();
      await putStore(kb, two);
      const variant = { id: 'v1', name: 'Editor', keys: { 2: { modifier: MOD_MACRO, keycode: 2 } } };
      const a = await computer(kb, { doc: { macros: [] } });
      const b = await computer(kb, { doc: { macros: [] }, variants: w.variant ? [variant] : [] });
      for (const rig of [a, b]) {
        await plug(rig);
        await unplug(rig);
      }
      await w.run({ a, b, kb });
      await plug(a);
      await a.macroStore.flushStoreWrite();
      assert.deepEqual(pairs(a.macros.getMacros()), w.list);
      assert.match(a.told.join('\n'), w.words, a.told.join('\n'));
      assert.equal(a.told.filter((t) => /se borró en este PC/.test(t)).length, 1, a.told.join('\n'));
      // told once: the next visit says nothing more
      await unplug(a);
      a.told.length = 0;
      await plug(a);
      assert.deepEqual(a.told, []);
    });
  }

  test('more deletions than the store keeps: the oldest come back to A, told why', async () => {
    const kb = new KeyboardModel();
    const many = Array.from({ length: DELETIONS_KEPT + 2 }, (_, i) => m(i + 1, `m${i + 1}`));
    await putStore(kb, many);
    const a = await computer(kb, { doc: { macros: [] } });
    const b = await computer(kb, { doc: { macros: [] } });
    await plug(b);
    await unplug(b);
    await plug(a);
    for (const x of many) {
      await a.macros.dropMacroLocally(x.id, { keepSlot: true });
      await a.macroStore.flushStoreWrite();
    }
    await unplug(a);
    await plug(b);
    await b.macroStore.flushStoreWrite();
    assert.deepEqual(pairs(b.macros.getMacros()), [[1, 'm1'], [2, 'm2']]);
    await unplug(b);
    await plug(a);
    await a.macroStore.flushStoreWrite();
    assert.deepEqual(pairs(a.macros.getMacros()), [[1, 'm1'], [2, 'm2']]);
    const words = a.told.join('\n');
    for (const name of ['m1', 'm2']) {
      assert.match(words, new RegExp(`«${name}» se borró en este PC, pero el teclado solo recuerda las ${DELETIONS_KEPT} últimas borradas: vuelve`), words);
    }
  });
});

// A macro is one thing wherever it goes: a return names the macro that came back, where it now is; one the store
// holds under another id is that one, neither said to leave nor offered again.
describe('a macro that comes back is named as itself and comes back once', () => {
  const four = [m(1, 'uno'), m(2, 'dos'), m(3, 'tres'), m(4, 'cuatro')];
  const sorted = (rig) => pairs(rig.macros.getMacros()).sort((x, y) => x[0] - y[0]);
  // The view's "Recuperar": the withdrawn entry under a free id, with a name no other macro has.
  async function recover(rig, name) {
    const retired = rig.config.doc.macrosRetiradas ?? [];
    const wanted = retired.find((x) => x.name === name);
    assert.ok(wanted, `"${name}" offered among the withdrawn: ${JSON.stringify(retired.map((x) => x.name))}`);
    const id = rig.macros.nextMacroId();
    const entry = { ...structuredClone(wanted), id, name: rig.macros.uniqueMacroName?.(name) ?? name };
    delete entry.retiradaEl;
    return rig.macros.recoverWithdrawn(wanted, entry, retired.filter((x) => x !== wanted));
  }

  test('deleted at A, its id taken by a new macro there, recovered at B under another id: A is told of it by its name and new id', async () => {
    const kb = new KeyboardModel();
    await putStore(kb, four);
    const a = await computer(kb, { doc: { macros: [] } });
    const b = await computer(kb, { doc: { macros: [] } });
    for (const rig of [a, b]) {
      await plug(rig);
      await unplug(rig);
    }
    await plug(a);
    await deleteAndReuse(a, 4, 'nuevoA');
    await unplug(a);
    await plug(b);
    await b.macroStore.flushStoreWrite();
    assert.deepEqual(pairs(b.config.doc.macrosRetiradas), [[4, 'cuatro']]);
    await recover(b, 'cuatro');
    await b.macroStore.flushStoreWrite();
    assert.deepEqual(await storeHolds(kb), [[1, 'uno'], [2, 'dos'], [3, 'tres'], [4, 'nuevoA'], [5, 'cuatro']]);
    await unplug(b);
    await plug(a);
    await a.macroStore.flushStoreWrite();
    assert.deepEqual(pairs(a.macros.getMacros()), [[1, 'uno'], [2, 'dos'], [3, 'tres'], [4, 'nuevoA'], [5, 'cuatro']]);
    const words = a.told.join('\n');
    assert.match(words, /«cuatro» se borró en este PC, pero en otro se recuperó: vuelve como la macro 5/, words);
    assert.doesNotMatch(words, /nuevoA/, words);
  });

  test('a return whose macro is no longer in the list is not told as coming back', async () => {
    const kb = new KeyboardModel();
    await putStore(kb, four);
    const [a, b, c] = await threeThatMet(kb);
    await plug(a);
    await deleteAndReuse(a, 4, 'nuevoA');
    await unplug(a);
    await plug(b);
    await b.macroStore.flushStoreWrite();
    await recover(b, 'cuatro');
    await b.macroStore.flushStoreWrite();
    await unplug(b);
    // C takes the recovered "cuatro" and deletes it again before A sees it
    await plug(c);
    await c.macroStore.flushStoreWrite();
    await c.macros.dropMacroLocally(5, { keepSlot: true });
    await c.macroStore.flushStoreWrite();
    await unplug(c);
    await plug(a);
    await a.macroStore.flushStoreWrite();
    assert.deepEqual(pairs(a.macros.getMacros()), [[1, 'uno'], [2, 'dos'], [3, 'tres'], [4, 'nuevoA']]);
    assert.ok(!a.told.some((t) => /vuelve/.test(t)), a.told.join('\n'));
  });

  test('recovered at C, dos is no longer offered at B, which had withdrawn it too; everyone ends with one "dos"', async () => {
    const { kb, a, b, c } = await dosDeletedAtA();
    for (const rig of [b, c]) {
      await plug(rig);
      await rig.macroStore.flushStoreWrite();
      assert.deepEqual(pairs(rig.config.doc.macrosRetiradas), [[2, 'dos']]);
      await unplug(rig);
    }
    await plug(c);
    await recover(c, 'dos');
    await c.macroStore.flushStoreWrite();
    await unplug(c);
    await plug(b);
    await b.macroStore.flushStoreWrite();
    assert.deepEqual(sorted(b), [[1, 'uno'], [2, 'dos'], [3, 'tres']]);
    assert.deepEqual(b.config.doc.macrosRetiradas ?? [], [], 'no longer offered among the withdrawn');
    await unplug(b);
    for (const rig of [a, c]) {
      await plug(rig);
      await rig.macroStore.flushStoreWrite();
      assert.deepEqual(sorted(rig), [[1, 'uno'], [2, 'dos'], [3, 'tres']]);
      await unplug(rig);
    }
    assert.deepEqual(await storeHolds(kb), [[1, 'uno'], [2, 'dos'], [3, 'tres']]);
  });

  test('"Recuperar" of an entry whose macro is in the list again finds that one and adds none', async () => {
    const kb = new KeyboardModel();
    await putStore(kb, [m(1, 'uno'), m(2, 'dos'), m(3, 'tres')]);
    const a = await computer(kb, { doc: { macros: [] } });
    await plug(a);
    await a.macros.dropMacroLocally(2);
    await a.macroStore.flushStoreWrite();
    // the same macro, back at 2 while a withdrawn copy of it is still offered (a view drawn before)
    const stale = { ...m(2, 'dos'), retiradaEl: '2026-03-01T09:00:00.000Z' };
    a.config.doc.macrosRetiradas = [stale];
    a.macros.getMacros().push(m(2, 'dos'));
    await a.macros.saveMacros(2);
    const id = a.macros.nextMacroId();
    const at = await a.macros.recoverWithdrawn(stale, { ...m(id, 'dos (2)') }, []);
    assert.equal(at, 2, 'the live one');
    assert.deepEqual(sorted(a), [[1, 'uno'], [2, 'dos'], [3, 'tres']]);
    assert.deepEqual(a.config.doc.macrosRetiradas, []);
  });

  // Row of the restore after a recovery: key 2 ran "dos" when the backup was saved at B.
  for (const renamed of [false, true]) {
    test(`a backup restored at B after "Recuperar" brought its macro back under another id: its keys run that one, none is added (${renamed ? 'renamed at B since' : 'as it came back'})`, async () => {
      const { planCopyMacros, copyMacrosText } = await import('../../web/src/backup.js');
      const kb = new KeyboardModel();
      const three = [m(1, 'uno', 11), m(2, 'dos', 22), m(3, 'tres', 33)];
      await putStore(kb, three);
      const a = await computer(kb, { doc: { macros: [] } });
      const b = await computer(kb, { doc: { macros: [] } });
      for (const rig of [a, b]) {
        await plug(rig);
        await unplug(rig);
      }
      const copy = new Map(three.map((x) => [x.id, structuredClone(x)]));
      await plug(a);
      await a.macros.dropMacroLocally(2, { keepSlot: true });
      a.macros.getMacros().push(m(2, 'A-nueva', 77));
      await a.macros.saveMacros(2);
      await a.macroStore.flushStoreWrite();
      await unplug(a);
      await plug(b);
      await b.macroStore.flushStoreWrite();
      await recover(b, 'dos');
      if (renamed) await rename(b, 4, 'dos de B');
      await b.macroStore.flushStoreWrite();
      const plan = planCopyMacros({ bound: [1, 2, 3], copy, list: b.macros.getMacros(), busy: new Set(b.macros.idsKeysUse()), sameAs: b.macros.liveFinder() });
      assert.deepEqual(plan.adds, []);
      assert.deepEqual([...plan.map], [[2, 4]]);
      assert.doesNotMatch(copyMacrosText(plan), /se añade/);
    });
  }

  // A runs "tres" through a variant of its own, or nothing of A runs it.
  for (const held of [true, false]) {
  test(`a backup restored at B puts copies of macros B had deleted under new ids: A keeps them listed there, told where, and what runs them here follows (${held ? 'a variant of A runs "tres"' : 'nothing of A runs them'})`, async () => {
    const { planCopyMacros } = await import('../../web/src/backup.js');
    const five = [m(1, 'uno'), m(2, 'dos'), m(3, 'tres'), m(4, 'cuatro'), m(5, 'cinco')];
    const kb = new KeyboardModel();
    await putStore(kb, five);
    const variant = { id: 'v1', name: 'Editor', keys: { 2: { modifier: MOD_MACRO, keycode: 3 } } };
    const a = await computer(kb, { doc: { macros: [] }, variants: held ? [variant] : [] });
    const b = await computer(kb, { doc: { macros: [] } });
    for (const rig of [a, b]) {
      await plug(rig);
      await unplug(rig);
    }
    // the backup, taken at B: macros 1-5
    const copy = new Map(five.map((x) => [x.id, structuredClone(x)]));
    await plug(b);
    for (const id of [3, 4, 5]) await b.macros.dropMacroLocally(id);
    for (const name of ['B-tres', 'B-cuatro']) {
      const id = b.macros.nextMacroId();
      b.macros.getMacros().push(m(id, name, 30));
      await b.macros.saveMacros(id);
    }
    await b.macroStore.flushStoreWrite();
    // the restore: the macros its keys run come with it (as backup.js's restore adds them)
    const plan = planCopyMacros({ bound: [1, 2, 3, 4, 5], copy, list: b.macros.getMacros(), busy: new Set(b.macros.idsKeysUse()) });
    await b.macros.commitMacros((list) => [...list, ...plan.adds].sort((x, y) => x.id - y.id), plan.adds.map((x) => x.id));
    await b.macroStore.flushStoreWrite();
    const stored = await storeHolds(kb);
    const tresAt = stored.find(([, name]) => name === 'tres')[0];
    assert.ok(tresAt > 5, `tres at ${tresAt}`);
    await unplug(b);
    const moves = [];
    a.macros.onMacrosMoved((map) => moves.push(...map));
    await plug(a);
    await a.macroStore.flushStoreWrite();
    assert.deepEqual(pairs(a.macros.getMacros()), stored);
    const words = a.told.join('\n');
    assert.doesNotMatch(words, /«(tres|cuatro|cinco)» se borró en otro PC y sale también de este/, words);
    assert.match(words, new RegExp(`«tres» pasa a ser la macro ${tresAt}, porque el teclado tiene «B-tres» en la 3`), words);
    assert.ok(!(a.config.doc.macrosRetiradas ?? []).some((x) => ['tres', 'cuatro', 'cinco'].includes(x.name)), 'none withdrawn');
    assert.ok(moves.some(([from, to]) => from === 3 && to === tresAt), `what ran "tres" follows it: ${JSON.stringify(moves)}`);
  });
  }
});
