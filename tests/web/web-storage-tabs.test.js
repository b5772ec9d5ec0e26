// The places of the configuration a tab's change touches, and those places written over a document another
// tab changed since: the change comes out as the page's own merge makes it, and nothing else is touched.
// Each keyboard's macro set: what a tab on one keyboard reads and writes of the stored sets.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  changedPlaces, applyChanges, deviceView, placeChange, openConfigStore, goneRecords,
} from '../../web/src/web-storage.js';
import { macroFingerprints } from '../../web/src/macro-store.js';
import { mergeConfig } from '../../web/src/page-config.js';

const valueAt = (doc, path) => path.reduce((v, key) => (v && typeof v === 'object' ? v[key] : undefined), doc);
const copy = (v) => JSON.parse(JSON.stringify(v));

const CASES = [
  {
    name: 'a value inside a merged object; an unchanged one beside it is not a change',
    doc: { wheelDial: { invert: true, offsetDeg: 62, marker: 'dot' } },
    patch: { wheelDial: { invert: false, offsetDeg: 62, marker: 'dot' } },
    places: [['wheelDial', 'invert']],
    other: { wheelDial: { invert: true, offsetDeg: 10, marker: 'dot' } },
    kept: [['wheelDial', 'offsetDeg']],
  },
  {
    name: 'an object into nothing: its values, not the whole key',
    doc: {},
    patch: { juegos: { tetris: { record: 9 } } },
    places: [['juegos', 'tetris', 'record']],
    other: { juegos: { serpiente: { record: 3 } } },
    kept: [['juegos', 'serpiente']],
  },
  {
    name: 'a replaced key is one place, whole',
    doc: { deviceMirror: { a: 1, b: 2 } },
    patch: { deviceMirror: { a: 1 } },
    places: [['deviceMirror']],
    other: { deviceMirror: { a: 1, b: 2 }, demoJuegos: false },
    kept: [['demoJuegos']],
  },
  {
    name: 'the PC copies: one place per device entry changed, added or gone',
    doc: { deviceMirrors: { 'web-0': { n: 0 }, 'web-1': { n: 1 }, 'web-2': { n: 2 } } },
    patch: { deviceMirrors: { 'web-0': { n: 0 }, 'web-1': { n: 11 }, 'web-3': { n: 3 } } },
    places: [['deviceMirrors', 'web-1'], ['deviceMirrors', 'web-2'], ['deviceMirrors', 'web-3']],
    other: { deviceMirrors: { 'web-0': { n: 100 }, 'web-1': { n: 1 }, 'web-2': { n: 2 }, 'web-4': { n: 4 } } },
    kept: [['deviceMirrors', 'web-0'], ['deviceMirrors', 'web-4']],
  },
  {
    name: 'a list is replaced whole, and only when it differs',
    doc: { macros: [{ id: 1 }], profileVariants: [] },
    patch: { macros: [{ id: 1 }, { id: 2 }], profileVariants: [] },
    places: [['macros']],
    other: { macros: [{ id: 1 }], profileVariants: [{ id: 'x' }] },
    kept: [['profileVariants']],
  },
  {
    name: 'an object over a non-object, and null over an object, replace',
    doc: { rodaje: null, wheelDial: { invert: true } },
    patch: { rodaje: { activo: true }, wheelDial: null },
    places: [['rodaje'], ['wheelDial']],
    other: { rodaje: null, wheelDial: { invert: true }, consejos: false },
    kept: [['consejos']],
  },
];

test('a change\'s places: written over the tab\'s own document they make the merge; over another tab\'s, they keep its changes', () => {
  for (const c of CASES) {
    const merged = mergeConfig(copy(c.doc), copy(c.patch));
    const places = changedPlaces(c.doc, c.patch);
    assert.deepEqual(places, c.places, c.name);
    const changes = places.map((ruta) => ({ ruta, valor: valueAt(merged, ruta) }));
    assert.deepEqual(applyChanges(copy(c.doc), changes), merged, `${c.name}: own document`);
    const written = applyChanges(copy(c.other), changes);
    for (const place of c.places) assert.deepEqual(valueAt(written, place), valueAt(merged, place), `${c.name}: ${place}`);
    for (const place of c.kept) assert.deepEqual(valueAt(written, place), valueAt(c.other, place), `${c.name}: kept ${place}`);
  }
});

test('a change that merges to the same document has no place', () => {
  const doc = { wheelDial: { invert: true, offsetDeg: 62 }, deviceMirrors: { 'web-0': { n: 0 } }, macros: [] };
  for (const patch of [{}, { wheelDial: {} }, { wheelDial: { invert: true } }, { deviceMirrors: { 'web-0': { n: 0 } } }, { macros: [] }]) {
    assert.deepEqual(changedPlaces(doc, patch), [], JSON.stringify(patch));
  }
});

test('a tab on a keyboard reads that keyboard\'s macro set and writes only into it; another keyboard\'s set stays as stored', () => {
  const stored = {
    wheelDial: { invert: true },
    macroSets: {
      'web-0': { macros: [{ id: 1, name: 'Uno' }], macroStore: { crc: 7, pending: false } },
      'web-1': { macros: [{ id: 1, name: 'Dos' }], macroStore: { crc: 9, pending: false }, macrosOnDevice: [1] },
    },
  };
  assert.deepEqual(deviceView(stored, 'web-1'), {
    wheelDial: { invert: true }, macros: [{ id: 1, name: 'Dos' }], macroStore: { crc: 9, pending: false }, macrosOnDevice: [1],
  });
  assert.deepEqual(deviceView(stored, 'web-2'), { wheelDial: { invert: true }, macros: [], macrosOnDevice: null }, 'a keyboard without a set');

  const patch = { macros: [{ id: 1, name: 'Uno' }, { id: 2, name: 'Tres' }], macroStore: { pending: true }, wheelDial: { invert: false } };
  const placed = placeChange(patch, 'web-0');
  const mine = mergeConfig(copy(stored), placed);
  const changes = changedPlaces(stored, placed).map((ruta) => ({ ruta, valor: valueAt(mine, ruta) }));
  // Written over a document in which the other keyboard's tab changed its set meanwhile.
  const other = copy(stored);
  other.macroSets['web-1'].macros.push({ id: 2, name: 'Cuatro' });
  const written = applyChanges(other, changes);
  assert.deepEqual(written.macroSets['web-1'], other.macroSets['web-1']);
  assert.deepEqual(deviceView(written, 'web-0'), {
    wheelDial: { invert: false }, macros: patch.macros, macroStore: { crc: 7, pending: true }, macrosOnDevice: null,
  });
  assert.equal(Object.hasOwn(written, 'macros'), false, 'nothing at top level');
  assert.deepEqual(placeChange(patch, null), patch, 'without a keyboard the change is the page\'s as it is');
});

test('a tab switching keyboards: each has its set back, and the set from before the sets were kept apart goes to the first one used', async () => {
  const config = await openConfigStore({ idb: null, log: { warn() {} } });
  const heard = [];
  config.onChange((keys) => heard.push(keys));
  config.set({ macros: [{ id: 1, name: 'Antigua' }], macroStore: { crc: 5, pending: false } });
  await config.useDevice('web-0');
  assert.deepEqual(config.get().macros, [{ id: 1, name: 'Antigua' }]);
  assert.deepEqual(heard, [], 'the first keyboard took the set the page already showed');
  config.set({ macros: [{ id: 1, name: 'Antigua' }, { id: 2, name: 'Uno' }] });

  await config.useDevice('web-1');
  assert.deepEqual(config.get().macros, []);
  assert.equal(config.get().macroStore, undefined);
  assert.deepEqual(heard.at(-1).sort(), ['macroStore', 'macros']);
  config.set({ macros: [{ id: 1, name: 'Dos' }] });

  await config.useDevice('web-0');
  assert.deepEqual(config.get().macros.map((m) => m.name), ['Antigua', 'Uno']);
  assert.deepEqual(config.get().macroStore, { crc: 5, pending: false });
  await config.useDevice('web-1');
  assert.deepEqual(config.get().macros.map((m) => m.name), ['Dos']);
});

// Web Locks as the browser has them, where the loads in `live` hold theirs (this one's is held on request).
const locksOf = (live) => ({
  request: (name, fn) => {
    fn();
    return new Promise(() => {});
  },
  query: async () => ({ held: live.map((load) => ({ name: `dalu-webgui:carga:${load}` })), pending: [] }),
});

// A set kept with changes its keyboard's store does not hold stays a candidate for every keyboard that comes under a
// name of its own (plugged out and in, after a reload, in another tab) until it is taken or dropped: once its port is
// gone from the tab, or its load from the browser; so does a set that met its keyboard's store, with nothing of its own
// to write, after them. Nothing tells the keyboard it was kept for, so whether its store is as the set last knew it
// only orders them and says which it is. It is taken only by name, while it is still one.
test('the kept sets: which are candidates for the keyboard in use, taking one and dropping one', async () => {
  const known = macroFingerprints([{ id: 1, name: 'Uno' }, { id: 2, name: 'Dos' }]);
  const set = (crc, names, pending = true) => ({ macros: names.map((name, i) => ({ id: i + 1, name })), macroStore: { crc, pending, macros: known } });
  const unreadSet = (unread) => ({ macros: [{ id: 1, name: 'Nueva9' }], macroStore: { pending: true, ...(unread ? { unread } : {}) } });
  const CASES = [
    { name: 'the one gone, its store as known', sets: { 'web-ld-0': set(7, ['Fuera', 'Dos', 'Tres']) }, crc: 7, left: ['web-ld-0'],
      changes: ['«Fuera» (antes «Uno»)', '«Tres» (nueva)'], store: 'same' },
    // A list that met its store with nothing of its own to write is still the list that store is merged into.
    { name: 'nothing left unsaved (the store holds it all)', sets: { 'web-ld-0': set(7, ['Uno', 'Dos'], false) }, crc: 8, left: ['web-ld-0'],
      changes: [], store: 'other' },
    { name: '"pending" with nothing different from the store', sets: { 'web-ld-0': set(7, ['Uno', 'Dos']) }, crc: 7, left: ['web-ld-0'],
      changes: [], store: 'same' },
    { name: 'one with changes before one without, whatever their stores', sets: { 'web-ld-0': set(7, ['Uno', 'Dos'], false), 'web-ld-1': set(9, ['Otra']) },
      crc: 7, left: ['web-ld-1', 'web-ld-0'], changes: ['«Otra» (antes «Uno»)', '«Dos» (borrada)'], store: 'other' },
    { name: 'its store changed since (elsewhere, or another keyboard)', sets: { 'web-ld-0': set(7, ['Fuera', 'Dos']) }, crc: 8, left: ['web-ld-0'], store: 'other' },
    { name: 'saved while its store could not be read', sets: { 'web-ld-0': unreadSet(true) }, crc: 7, left: ['web-ld-0'], changes: ['«Nueva9»'], store: 'unread' },
    { name: 'a keyboard without a store (its macros in its slots)', sets: { 'web-ld-0': unreadSet(false) }, crc: 7, left: [] },
    { name: 'a live load\'s set (another tab\'s keyboard)', sets: { 'web-mm-0': set(7, ['Fuera']) }, live: ['mm'], crc: 7, left: [] },
    { name: 'a gone load\'s set (a reload, a closed tab)', sets: { 'web-gg-0': set(7, ['Fuera']) }, crc: 7, left: ['web-gg-0'], store: 'same', here: false },
    { name: 'a gone load\'s, where the browser cannot tell the live loads', sets: { 'web-gg-0': set(7, ['Fuera']) }, locks: null, crc: 7, left: [] },
    { name: 'its port still here (another keyboard alike)', sets: { 'web-ld-0': set(7, ['Fuera']) }, present: ['web-ld-0'], crc: 7, left: [] },
    { name: 'two: the one whose store is as known first', sets: { 'web-ld-0': set(9, ['Otra']), 'web-ld-1': set(7, ['Fuera']) }, crc: 7, left: ['web-ld-1', 'web-ld-0'] },
    { name: 'the keyboard in use knows its own store', sets: { 'web-ld-0': set(7, ['Fuera']), 'web-ld-5': set(7, ['Suya'], false) }, crc: 7, left: [] },
    { name: 'the keyboard in use keeps changes of its own', sets: { 'web-ld-0': set(7, ['Fuera']), 'web-ld-5': unreadSet(true) }, crc: 7, left: [] },
  ];
  for (const c of CASES) {
    const locks = c.locks === null ? null : locksOf(['ld', ...(c.live ?? [])]);
    const config = await openConfigStore({ idb: null, log: { warn() {} }, load: 'ld', locks });
    const heard = [];
    config.onChange((keys) => heard.push(keys));
    for (const [name, value] of Object.entries(c.sets)) {
      await config.useDevice(name);
      config.set(value);
    }
    await config.useDevice('web-ld-5');
    const before = config.get().macros;
    const present = c.present ?? ['web-ld-5'];
    const left = await config.setsLeft(c.crc, present);
    assert.deepEqual(left.map((l) => l.name), c.left, c.name);
    if (c.changes) assert.deepEqual(left[0].changes, c.changes, c.name);
    if (c.store) assert.deepEqual([left[0].store, left[0].here], [c.store, c.here ?? true], c.name);
    heard.length = 0;
    // Only a candidate is taken, and only the one named.
    for (const other of ['web-zz-0', ...Object.keys(c.sets).filter((name) => !c.left.includes(name))]) {
      assert.equal(await config.takeSetBack(other, c.crc, present), false, `${c.name}: ${other}`);
    }
    assert.deepEqual(config.get().macros, before, c.name);
    assert.deepEqual(heard, [], c.name);
    if (c.left.length === 0) continue;
    const taken = c.left.at(-1);
    assert.equal(await config.takeSetBack(taken, c.crc, present), true, c.name);
    assert.deepEqual(config.get().macros, c.sets[taken].macros, c.name);
    assert.deepEqual(config.get().macroStore, c.sets[taken].macroStore, c.name);
    assert.deepEqual(heard.flat().sort(), ['macroStore', 'macros'], `${c.name}: the page hears of it`);
    assert.equal(await config.takeSetBack(taken, c.crc, present), false, `${c.name}: once`);
    assert.deepEqual(await config.setsLeft(c.crc, present), [], `${c.name}: the keyboard has a set of its own now`);
    // Dropped on the user's word, a set is gone; the one in use is not dropped so.
    const others = c.left.slice(0, -1);
    for (const name of others) assert.equal(await config.dropSet(name), true, c.name);
    assert.equal(await config.dropSet('web-ld-5'), false, c.name);
    assert.equal(await config.dropSet(taken), false, `${c.name}: the old name keeps nothing`);
    await config.useDevice(taken);
    assert.deepEqual(config.get().macros, [], `${c.name}: the old name keeps nothing`);
    for (const name of others) {
      await config.useDevice(name);
      assert.deepEqual(config.get().macros, [], `${c.name}: ${name} dropped`);
    }
  }
});

// What a closing page asks about: every set of this load whose changes are not in its keyboard's store.
test('the sets of this load with changes not in their keyboard', async () => {
  const config = await openConfigStore({ idb: null, log: { warn() {} }, load: 'ld' });
  const rows = [
    ['web-ld-0', { macros: [{ id: 1, name: 'Fuera' }], macroStore: { crc: 7, pending: true, macros: macroFingerprints([{ id: 1, name: 'Uno' }]) } }],
    ['web-ld-1', { macros: [{ id: 1, name: 'Guardada' }], macroStore: { crc: 8, pending: false } }],
    // a keyboard without a store: "pending" never clears, and nothing can be written to it
    ['web-ld-2', { macros: [{ id: 1, name: 'Sin almacén' }], macroStore: { pending: true } }],
    ['web-mm-0', { macros: [{ id: 1, name: 'Otra carga' }], macroStore: { crc: 9, pending: true } }],
    ['web-ld-3', { macros: [{ id: 2, name: 'Nueva' }], macroStore: { crc: 5, pending: true } }],
  ];
  for (const [name, value] of rows) {
    await config.useDevice(name);
    config.set(value);
  }
  assert.deepEqual(config.unsavedSets(), [
    { name: 'web-ld-0', changes: ['«Fuera» (antes «Uno»)'], inUse: false },
    { name: 'web-ld-3', changes: ['«Nueva»'], inUse: true },
  ]);
});

test('what is kept under the names of gone loads is found; a live load\'s, and a serial number\'s, are not', () => {
  const doc = {
    wheelDial: { invert: true },
    macroSets: { 'web-aa-0': {}, 'web-bb-1': {}, 'web-0': {} },
    deviceMirrors: { 'web-aa-0': {}, 'web-cc-3': {}, SERIE123: {}, '/dev/ttyACM0': {} },
  };
  assert.deepEqual(goneRecords(doc, new Set(['aa'])), [
    ['macroSets', 'web-bb-1'], ['macroSets', 'web-0'], ['deviceMirrors', 'web-cc-3'],
  ]);
  assert.deepEqual(goneRecords(doc, new Set(['aa', 'bb', 'cc'])), [['macroSets', 'web-0']], 'a name from before names carried their load');
  assert.deepEqual(goneRecords({ wheelDial: {} }, new Set()), []);
});
