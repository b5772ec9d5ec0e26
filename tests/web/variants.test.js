// Per-application variants against the virtual keyboard: what goes down the wire, in which order, and what
// the configuration keeps.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { createVariants } from '../../web/src/variaciones.js';
import * as reexported from '../../web/src/services/variants.js';
import { createPageConfig, mergeConfig } from '../../web/src/page-config.js';
import { createDeviceJobs } from '../../web/src/device-jobs.js';
import { syncRig, fillModel, recordingLog } from './support/sync-rig.js';

// A host that keeps the configuration in memory.
function memoryHost(doc = {}) {
  const host = {
    doc,
    getConfig: async () => structuredClone(host.doc),
    setConfig: async (patch) => {
      host.doc = mergeConfig(host.doc, patch);
      return true;
    },
  };
  return host;
}

const PROFILES = [
  { name: 'Base', pages: [{ keys: { 3: [0, 0x10] }, labels: { 3: 'BASE' }, rotary: { 1: [1, 0, 0x20] } }, { labels: { 0: 'P2' } }] },
  { name: 'Otro', pages: [{ labels: { 0: 'OTRO' } }] },
];

const COPY = { id: 'v1', profile: 0, page: 0, name: 'Code', matches: ['code'], field: 'any', keys: { 3: { modifier: 1, keycode: 6 } }, rotary: {}, labels: { 3: 'COPY' } };

// The variants of the newest rig.
let variants = null;

// `connect`: the device's connection deals with a leftover (none unless `doc` has one) and reads the
// device, as the page does.
async function rig({ list = [structuredClone(COPY)], doc = {}, profiles = PROFILES, connect = true, jobs } = {}) {
  const r = await syncRig({ maxPages: 4 });
  fillModel(r.model, profiles);
  await r.sync.syncProfiles();
  const host = memoryHost({ profileVariants: list, ...doc });
  const config = createPageConfig(host);
  const log = recordingLog();
  variants = createVariants({ state: r.state, client: r.client, withPage: r.sync.withPage, config, log, jobs });
  await variants.loadVariants();
  if (connect) {
    await variants.restoreLeftoverVariant('KB1', true);
    await variants.deviceRead();
  }
  const mark = r.bridge.sent.length;
  return { ...r, host, config, log, since: (m = mark) => r.bridge.sent.slice(m).filter((l) => !l.startsWith('GET_')) };
}

describe('variants on the device', () => {
  test('apply writes keys, then knobs, then labels; removal writes the base values back', async () => {
    const r = await rig({ list: [{ ...structuredClone(COPY), rotary: { 1: { type: 2, modifier: 0, keycode: 7 } }, keys: { 5: { modifier: 0, keycode: 9 }, 3: { modifier: 1, keycode: 6 } } }] });
    variants.setAutoSwitching(true);
    variants.setForegroundApp({ process: 'Code', title: 'main.c', path: '/usr/bin/code' });
    await variants.evaluateVariants();
    assert.deepEqual(r.since(), ['SET_KEYMAP:0:3:1:6', 'SET_KEYMAP:0:5:0:9', 'SET_ROTARY:0:1:2:0:7', 'SET_LABEL:0:3:COPY']);
    assert.deepEqual(r.model.ram.profiles[0].pages[0].keys[3], [1, 6]);
    assert.equal(variants.appliedVariant()?.id, 'v1');
    assert.deepEqual(r.host.doc.variacionPuesta, { id: 'v1', profile: 0, page: 0, clave: 'KB1' });

    const mark = r.bridge.sent.length;
    variants.setForegroundApp({ process: 'gimp', title: 'x' });
    await variants.evaluateVariants();
    assert.deepEqual(r.since(mark), ['SET_KEYMAP:0:3:0:16', 'SET_KEYMAP:0:5:0:0', 'SET_ROTARY:0:1:1:0:32', 'SET_LABEL:0:3:BASE']);
    assert.equal(variants.appliedVariant(), null);
    assert.equal(r.host.doc.variacionPuesta, null);
  });

  test('nothing is written while automatic switching is off, or for another page', async () => {
    const r = await rig({ list: [structuredClone(COPY), { ...structuredClone(COPY), id: 'v2', page: 1, matches: ['gimp'] }] });
    variants.setForegroundApp({ process: 'code', title: '' });
    await variants.evaluateVariants();
    variants.setAutoSwitching(true);
    variants.setForegroundApp({ process: 'gimp', title: '' });
    await variants.evaluateVariants();
    assert.deepEqual(r.since(), []);
  });

  test('a program in front while another job holds the keyboard: nothing written until the job lets go', async () => {
    const jobs = createDeviceJobs();
    const r = await rig({ jobs });
    let finish;
    const job = jobs.run('de restaurarse la copia', () => new Promise((resolve) => { finish = resolve; }));
    variants.setAutoSwitching(true);
    variants.setForegroundApp({ process: 'Code', title: 'main.c' });
    await variants.evaluateVariants();
    assert.deepEqual(r.since(), []);
    assert.equal(variants.appliedVariant(), null);

    finish();
    await job;
    await variants.deviceRead(); // whatever the variants' queue holds has run once this has
    assert.deepEqual(r.since(), ['SET_KEYMAP:0:3:1:6', 'SET_LABEL:0:3:COPY']);
    assert.equal(variants.appliedVariant()?.id, 'v1');
  });

  test('a save while a variant is applied: base, SAVE_STATE, variant again', async () => {
    const r = await rig();
    variants.setAutoSwitching(true);
    variants.setForegroundApp({ process: 'code', title: '' });
    await variants.evaluateVariants();
    const mark = r.bridge.sent.length;
    const result = await variants.withoutVariant(() => r.client.saveState());
    assert.ok(result !== undefined);
    assert.deepEqual(r.since(mark), ['SET_KEYMAP:0:3:0:16', 'SET_LABEL:0:3:BASE', 'SAVE_STATE', 'SET_KEYMAP:0:3:1:6', 'SET_LABEL:0:3:COPY']);
    assert.deepEqual(r.model.flash.profiles[0].pages[0].keys[3], [0, 0x10]);
    assert.equal(variants.appliedVariant()?.id, 'v1');
  });

  test('a variant that cannot be taken off refuses the save, unless the device already stored it', async () => {
    const r = await rig({ list: [{ ...structuredClone(COPY), page: 1 }] });
    await r.client.setPage(1);
    r.store.pageIdx = 1;
    variants.setAutoSwitching(true);
    variants.setForegroundApp({ process: 'code', title: '' });
    await variants.evaluateVariants();
    assert.equal(variants.appliedVariant()?.id, 'v1');
    // The device moved to another profile behind the page's back: page 1 of profile 0 cannot be reached.
    r.store.activeProfileIdx = 1;
    await assert.rejects(variants.withoutVariant(async () => 'saved'), { message: variants.REFUSED_SAVE_TEXT });
    // Once the context change is seen the variant counts as stored in flash: the save goes on.
    await variants.onDeviceContextChange();
    assert.equal(await variants.withoutVariant(async () => 'saved'), 'saved');
  });

  test('a leftover variant is restored only for the same device key', async () => {
    const left = { variacionPuesta: { id: 'v1', profile: 0, page: 0, clave: 'KB1' } };
    const r = await rig({ doc: left, connect: false });
    await r.config.load();
    r.model.ram.profiles[0].pages[0].keys[3] = [1, 6];
    await variants.restoreLeftoverVariant('KB2', true);
    assert.deepEqual(r.since(), []);
    assert.deepEqual(r.host.doc.variacionPuesta, left.variacionPuesta);
    await variants.restoreLeftoverVariant('KB1', true);
    assert.deepEqual(r.since(), ['SET_KEYMAP:0:3:0:16', 'SET_LABEL:0:3:BASE']);
    assert.deepEqual(r.model.ram.profiles[0].pages[0].keys[3], [0, 0x10]);
    assert.equal(r.host.doc.variacionPuesta, null);
    assert.deepEqual(r.log.texts('warn'), []);
  });

  test('a leftover that cannot be restored from here is dropped with a warning', async () => {
    const r = await rig({ doc: { variacionPuesta: { id: 'v1', profile: 0, page: 0, clave: 'KB1' } }, connect: false });
    await r.config.load();
    await variants.restoreLeftoverVariant('KB1', false);
    assert.deepEqual(r.since(), []);
    assert.deepEqual(r.log.texts('warn'), ['[variaciones] quedó una variación puesta que no se puede quitar desde aquí']);
    assert.equal(r.host.doc.variacionPuesta, null);
  });

  test('a failed restore keeps the record for the next connection', async () => {
    const r = await rig({ doc: { variacionPuesta: { id: 'v1', profile: 0, page: 0, clave: 'KB1' } }, connect: false });
    await r.config.load();
    r.bridge.respond = (line) => (line.startsWith('SET_KEYMAP') ? ['ERR:KEYMAP'] : r.model.handle(line));
    await variants.restoreLeftoverVariant('KB1', true);
    const warns = r.log.lines.filter((l) => l[0] === 'warn');
    assert.equal(warns.length, 1);
    assert.equal(warns[0][1], '[variaciones] no se pudo quitar la que quedó puesta; se reintenta al conectar:');
    assert.deepEqual(r.host.doc.variacionPuesta, { id: 'v1', profile: 0, page: 0, clave: 'KB1' });
    // Nothing else is written over it during this connection.
    const mark = r.bridge.sent.length;
    variants.setAutoSwitching(true);
    variants.setForegroundApp({ process: 'code', title: '' });
    await variants.evaluateVariants();
    await variants.deviceRead();
    assert.deepEqual(r.since(mark), []);
    assert.deepEqual(r.host.doc.variacionPuesta, { id: 'v1', profile: 0, page: 0, clave: 'KB1' });
  });

  test('a connection applies nothing before its leftover is taken off and the device read; the record names the device', async () => {
    const left = { id: 'v1', profile: 0, page: 0, clave: 'KB1' };
    const VARIANT_LINES = ['SET_KEYMAP:0:3:1:6', 'SET_LABEL:0:3:COPY'];
    const BASE_LINES = ['SET_KEYMAP:0:3:0:16', 'SET_LABEL:0:3:BASE'];
    const cases = [
      // [what, record left by the last run, switching on, window in front, written at the leftover, then
      //  once the device is read]
      ['no leftover, the variant\'s window', null, true, 'code', [], VARIANT_LINES],
      ['its window in front', left, true, 'code', BASE_LINES, VARIANT_LINES],
      ['another window in front', left, true, 'gimp', BASE_LINES, []],
      ['switching off', left, false, 'code', BASE_LINES, []],
      ['a record naming no device is this one\'s', { ...left, clave: null }, true, 'code', BASE_LINES, VARIANT_LINES],
    ];
    for (const [what, record, on, front, atLeftover, atRead] of cases) {
      const r = await rig({ doc: { variacionPuesta: record }, connect: false });
      await r.config.load();
      if (record) r.model.ram.profiles[0].pages[0].keys[3] = [1, 6];
      variants.setAutoSwitching(on);
      variants.setForegroundApp({ process: front, title: '' });
      // The window is announced as the device connects, before its leftover is dealt with.
      await variants.evaluateVariants();
      assert.deepEqual(r.since(), [], `${what}: before the leftover`);
      await variants.restoreLeftoverVariant('KB1', true);
      await variants.evaluateVariants();
      assert.deepEqual(r.since(), atLeftover, `${what}: before the device is read`);
      await variants.deviceRead();
      assert.deepEqual(r.since(), [...atLeftover, ...atRead], what);
      const applies = atRead.length > 0;
      assert.deepEqual(r.host.doc.variacionPuesta, applies ? left : null, what);
      assert.equal(variants.appliedVariant()?.id ?? null, applies ? 'v1' : null, what);
      assert.deepEqual(r.log.texts('warn'), [], what);
    }
  });

  test('a reconnection waits for its own leftover and reading before applying', async () => {
    const r = await rig();
    variants.setAutoSwitching(true);
    variants.setForegroundApp({ process: 'code', title: '' });
    r.bridge.detach();
    await r.bridge.settle();
    r.bridge.attach();
    await r.bridge.settle();
    r.store.connected = true;
    const mark = r.bridge.sent.length;
    await variants.evaluateVariants();
    await variants.restoreLeftoverVariant('KB2', true);
    assert.deepEqual(r.since(mark), []);
    await variants.deviceRead();
    assert.deepEqual(r.since(mark), ['SET_KEYMAP:0:3:1:6', 'SET_LABEL:0:3:COPY']);
    assert.equal(r.host.doc.variacionPuesta.clave, 'KB2');
  });

  test('queued operations run one after the other in call order', async () => {
    const r = await rig();
    variants.setAutoSwitching(true);
    variants.setForegroundApp({ process: 'code', title: '' });
    const order = [];
    const a = variants.evaluateVariants().then(() => order.push('evaluate'));
    const b = variants.withoutVariant(async () => {
      order.push('save');
      return r.client.saveState();
    });
    const c = variants.removeAppliedVariant().then(() => order.push('remove'));
    await Promise.all([a, b, c]);
    assert.deepEqual(order, ['evaluate', 'save', 'remove']);
    assert.deepEqual(r.since(), [
      'SET_KEYMAP:0:3:1:6', 'SET_LABEL:0:3:COPY',
      'SET_KEYMAP:0:3:0:16', 'SET_LABEL:0:3:BASE', 'SAVE_STATE', 'SET_KEYMAP:0:3:1:6', 'SET_LABEL:0:3:COPY',
      'SET_KEYMAP:0:3:0:16', 'SET_LABEL:0:3:BASE',
    ]);
  });

  test('a disconnection forgets the applied variant without writing', async () => {
    const r = await rig();
    variants.setAutoSwitching(true);
    variants.setForegroundApp({ process: 'code', title: '' });
    await variants.evaluateVariants();
    const seen = [];
    variants.onVariantsChange((k) => seen.push(k));
    const mark = r.bridge.sent.length;
    r.bridge.detach?.();
    await r.bridge.settle?.();
    assert.equal(variants.appliedVariant(), null);
    assert.deepEqual(seen, ['applied']);
    assert.deepEqual(r.since(mark), []);
    assert.equal(r.host.doc.variacionPuesta.id, 'v1');
  });
});

describe('variant list', () => {
  test('older entries and match texts are normalised', async () => {
    await rig({ list: [{ id: 'old', profile: 1, page: 'x', match: '  Excel ' }] });
    const v = variants.variantById('old');
    assert.deepEqual(v.matches, ['excel']);
    assert.equal('match' in v, false);
    assert.equal(v.page, 0);
    assert.deepEqual([v.keys, v.rotary, v.labels], [{}, {}, {}]);
    assert.equal(variants.addVariantMatch('old', '  Hoja De Cálculo '), true);
    assert.equal(variants.addVariantMatch('old', 'EXCEL'), false);
    assert.equal(variants.addVariantMatch('old', '   '), false);
    assert.equal(variants.addVariantMatch('nope', 'x'), false);
    assert.deepEqual(v.matches, ['excel', 'hoja de cálculo']);
    assert.equal(variants.findVariantFor(1, 0, { process: 'soffice', title: 'Libro - Excel' })?.id, 'old');
  });

  test('page and profile deletion drop and renumber', async () => {
    const mk = (id, profile, page) => ({ id, profile, page, matches: [id] });
    const r = await rig({ list: [mk('a', 0, 0), mk('b', 0, 1), mk('c', 0, 2), mk('d', 1, 0), mk('e', 2, 1)] });
    variants.variantsPageDeleted(0, 1);
    assert.deepEqual(variants.variantList().map((v) => [v.id, v.profile, v.page]), [['a', 0, 0], ['c', 0, 1], ['d', 1, 0], ['e', 2, 1]]);
    variants.variantsProfileDeleted(1);
    assert.deepEqual(variants.variantList().map((v) => [v.id, v.profile, v.page]), [['a', 0, 0], ['c', 0, 1], ['e', 1, 1]]);
    await new Promise((resolve) => setImmediate(resolve));
    assert.deepEqual(r.host.doc.profileVariants.map((v) => v.id), ['a', 'c', 'e']);
  });

  test('effective values: the override, else the page, else empty', async () => {
    await rig();
    const v = variants.variantById('v1');
    const page = { keys: [{ modifier: 0, keycode: 4 }, { modifier: 0, keycode: 5 }], labels: ['UNO'] };
    assert.deepEqual(variants.effectiveKey(page, v, 3, 'normal'), { modifier: 1, keycode: 6 });
    assert.deepEqual(variants.effectiveKey(page, v, 1, 'normal'), { modifier: 0, keycode: 5 });
    assert.deepEqual(variants.effectiveKey(page, null, 7, 'normal'), { modifier: 0, keycode: 0 });
    assert.equal(variants.effectiveLabel(page, v, 3, 'normal'), 'COPY');
    assert.equal(variants.effectiveLabel(page, v, 0, 'normal'), 'UNO');
    assert.equal(variants.effectiveLabel(page, v, 9, 'normal'), '');
    assert.deepEqual(variants.effectiveKnob(page, v, 2, 'normal'), { type: 0, modifier: 0, keycode: 0 });
    assert.equal(reexported.createVariants, createVariants);
  });
});
