// The compatibility table: validation, the newest table, the load with its attempts and cache, the verdict.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  builtinCompatTable, validateCompatTable, pickNewestTable, highestInstallableFirmware, minAppFor, createCompat,
  COMPAT_STORAGE_KEY,
} from '../../web/src/compat.js';

const table = (rev, extra = {}) => ({ schema: 1, rev, fwMin: '2.0', firmware: { '4.37': { minApp: '1.2.0' } }, ...extra });

function memoryStorage(initial = {}) {
  const data = new Map(Object.entries(initial));
  return { getItem: (k) => (data.has(k) ? data.get(k) : null), setItem: (k, v) => data.set(k, String(v)), data };
}

// fetch answering from a list of handlers, one per call; records the addresses and options.
function fakeFetch(handlers) {
  const calls = [];
  const fn = async (url, opts) => {
    calls.push({ url, opts });
    const h = handlers.shift() ?? (() => { throw new Error('sin red'); });
    return h(url);
  };
  fn.calls = calls;
  return fn;
}
const json = (body, status = 200) => () => ({ ok: status >= 200 && status < 300, status, json: async () => body });
const down = () => { throw new Error('sin red'); };

test('a table is valid only as a whole', () => {
  assert.equal(validateCompatTable(builtinCompatTable), builtinCompatTable);
  const bad = [
    null, [], table(1, { schema: 2 }), table(0), table(1.5), table(1, { fwMin: '' }), table(1, { firmware: [] }),
    table(1, { firmware: { '4.x': { minApp: '1.0' } } }), table(1, { firmware: { '4.1': { minApp: 'uno' } } }),
    table(1, { firmware: { '4.1': null } }), table(1, { firmware: { '4.1': {} } }),
  ];
  for (const t of bad) assert.equal(validateCompatTable(t), null, JSON.stringify(t));
  assert.ok(validateCompatTable(table(1, { firmware: { '4.1': { minApp: 1.2 } } })));
});

test('the newest table, the highest installable firmware and minApp', () => {
  const a = table(20), b = table(20), c = table(3);
  assert.equal(pickNewestTable(c, a, b), a);
  assert.equal(pickNewestTable(null, { rev: 99 }), null);
  assert.equal(highestInstallableFirmware(builtinCompatTable, '1.2.5'), '4.37');
  assert.equal(highestInstallableFirmware(builtinCompatTable, '1.1.13'), '4.35');
  assert.equal(highestInstallableFirmware(table(1, { firmware: { '5.0': { minApp: '9.9' } } }), '1.2.5'), '2.0');
  assert.equal(minAppFor(builtinCompatTable, '4.36'), '1.2.0');
  assert.equal(minAppFor(builtinCompatTable, '4.23'), null);
});

test('verdicts with the built-in table', () => {
  const c = createCompat({ appVersion: '1.2.5', storage: memoryStorage() });
  assert.equal(c.maxKeyboardFirmware(), '4.37');
  assert.equal(c.compatVerdict({ fw: '1.9' }).level, 'blocked');
  assert.equal(c.compatVerdict({ fw: '1.9' }).detail, 'Esta versión de Teko necesita el firmware 2.0 o posterior. Flashea el 4.37 para usar el editor.');
  assert.equal(c.compatVerdict({}).level, 'blocked');
  assert.deepEqual(c.compatVerdict({ device: 'DALU_WHEEL' }), { level: 'ok', fw: '0.0', title: 'Rueda · firmware 0.0', detail: 'Al día.' });
  const newer = c.compatVerdict({ fw: '4.38' });
  assert.equal(newer.level, 'app-vieja');
  assert.equal(newer.detail, 'Teko conoce hasta el 4.37. Lo que ya funciona sigue funcionando, pero las funciones nuevas del teclado no se ven hasta que actualices la app.');
  const cut = c.compatVerdict({ fw: '4.30' });
  assert.equal(cut.level, 'recortado');
  assert.ok(cut.missing.length > 0);
  assert.equal(cut.detail, `Sin flashear el 4.37 no tendrás: ${cut.missing.join(', ')}.`);
  assert.deepEqual(c.compatVerdict({ fw: '4.37', helpon: '1', macroflow: '1' }).level, 'ok');
});

test('a newer network table is used and cached; an older one loses to the cache, which is written back', async () => {
  {
    const storage = memoryStorage();
    const fetch = fakeFetch([json(table(20, { firmware: { '4.38': { minApp: '1.2.5' } } }))]);
    const c = createCompat({ appVersion: '1.2.5', storage, fetch, now: () => 42 });
    const t = await c.loadCompatTable();
    assert.equal(t.rev, 20);
    assert.equal(c.maxKeyboardFirmware(), '4.38');
    assert.equal(JSON.parse(storage.data.get(COMPAT_STORAGE_KEY)).rev, 20);
    assert.match(fetch.calls[0].url, /\/descargas\/compat\.json\?t=42$/);
    assert.equal(fetch.calls[0].opts.cache, 'no-store');
    assert.equal(await c.loadCompatTable(), t);  // once per page load
    assert.equal(fetch.calls.length, 1);
  }
  {
    const storage = memoryStorage({ [COMPAT_STORAGE_KEY]: JSON.stringify(table(25)) });
    const c = createCompat({ appVersion: '1.2.5', storage, fetch: fakeFetch([json(table(21))]) });
    assert.equal((await c.loadCompatTable()).rev, 25);
    assert.equal(JSON.parse(storage.data.get(COMPAT_STORAGE_KEY)).rev, 25);
  }
  {
    const storage = memoryStorage();
    const c = createCompat({ appVersion: '1.2.5', storage, fetch: fakeFetch([json(table(19))]) });
    assert.equal((await c.loadCompatTable()), builtinCompatTable);
    assert.equal(JSON.parse(storage.data.get(COMPAT_STORAGE_KEY)).rev, 19);
  }
});

test('invalid answers move on to the next source and attempt; three failed attempts warn once and retry later', async () => {
  const sleeps = [];
  const warnings = [];
  const fetch = fakeFetch([json(table(30, { schema: 2 })), json(null, 404), down, json('x'), down, down]);
  const c = createCompat({
    appVersion: '1.2.5', storage: memoryStorage(), fetch,
    sleep: async (ms) => sleeps.push(ms), log: { warn: (...a) => warnings.push(a.join(' ')) },
  });
  assert.equal(await c.loadCompatTable(), builtinCompatTable);
  assert.deepEqual(sleeps, [2000, 4000]);
  assert.equal(fetch.calls.length, 6);
  assert.match(fetch.calls[1].url, /raw\.githubusercontent\.com/);
  assert.deepEqual(warnings, ['[compat] se usa la tabla que ya había: sin red']);
  // Forgotten: the next call loads again, and the second source's valid table counts.
  const again = fakeFetch([down, json(table(22))]);
  const c2 = createCompat({ appVersion: '1.2.5', storage: memoryStorage(), fetch: again, sleep: async () => {} });
  assert.equal((await c2.loadCompatTable()).rev, 22);
  fetch.calls.length = 0;
  await c.loadCompatTable();
  assert.equal(fetch.calls.length, 6);
});

test('under a test origin the table is asked there, at the same paths', async () => {
  const { compatSources, COMPAT_SOURCES } = await import('../../web/src/compat.js');
  assert.deepEqual(compatSources(''), COMPAT_SOURCES);
  assert.deepEqual(compatSources('http://127.0.0.1:4321/'), [
    'http://127.0.0.1:4321/descargas/compat.json',
    'http://127.0.0.1:4321/dalu-teclados/dalu-gui/main/compat.json',
  ]);
});
