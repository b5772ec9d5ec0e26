// The places of the configuration a tab's change touches, and those places written over a document another
// tab changed since: the change comes out as the page's own merge makes it, and nothing else is touched.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { changedPlaces, applyChanges } from '../../web/src/web-storage.js';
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
