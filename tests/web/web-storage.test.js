// The browser edition's storage where the browser has no IndexedDB: the configuration still works for the
// page's life, starting from the browser defaults; the filming copies answer the failure.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openConfigStore, createFilmingCopyStore, BROWSER_DEFAULTS, isValidCopy } from '../../web/src/web-storage.js';

test('without IndexedDB the configuration starts from the defaults, merges changes and says it will not last', async () => {
  const warnings = [];
  const config = await openConfigStore({ idb: null, log: { warn: (t) => warnings.push(t) } });
  assert.deepEqual(warnings, ['[web] sin IndexedDB: la configuración no sobrevivirá a la recarga']);
  assert.deepEqual(config.get(), BROWSER_DEFAULTS);
  const merged = config.set({ wheelDial: { invert: false }, deviceMirror: { a: 1 } });
  assert.deepEqual(merged.wheelDial, { invert: false, offsetDeg: 62, marker: 'dot' });
  config.set({ deviceMirror: { b: 2 } });
  assert.deepEqual(config.get().deviceMirror, { b: 2 });
  // What a caller gets is its own copy.
  config.get().wheelDial.invert = true;
  assert.equal(config.get().wheelDial.invert, false);
  assert.equal(config.persistent(), false);
  assert.equal(BROWSER_DEFAULTS.wheelDial.invert, true);
});

test('without IndexedDB the filming copies answer the failure', async () => {
  const store = createFilmingCopyStore({ idb: null });
  assert.deepEqual(await store.guardar(42), { ok: false, error: 'texto no válido' });
  assert.deepEqual(await store.guardar('{}'), { ok: false, error: 'IndexedDB no disponible' });
  assert.deepEqual(await store.leer(), { ok: false, data: null, error: 'IndexedDB no disponible' });
  assert.deepEqual(await store.borrar(), { ok: false, error: 'IndexedDB no disponible' });
});

test('a stored copy counts when it is non-blank JSON text', () => {
  for (const [value, valid] of [['{"a":1}', true], ['"x"', true], [' ', false], ['{', false], [null, false], [7, false]]) {
    assert.equal(isValidCopy(value), valid, String(value));
  }
});
