import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { KeyboardModel } from '../virtual-device/vocabulary.js';
import { macroRig, page } from './support/macro-rig.js';

const three = { id: 5, actions: [{ type: 'hotkey', modifier: 1, keycode: 6 }, { type: 'delay', ms: 100 }, { type: 'hotkey', modifier: 1, keycode: 25 }] };
const slotOf = (rig, id) => rig.model.ram.macros[id].map((s) => [s.type, s.a, s.b, s.repeat, s.gap]);
const key = (keycode) => ({ modifier: 251, keycode });

describe('uploading one macro', () => {
  test('three steps into an empty slot, then the same slot already equal', async () => {
    const rig = await macroRig({ doc: { macros: [structuredClone(three)] } });
    await rig.macros.loadMacros();
    await rig.macros.uploadMacro(5);
    assert.deepEqual(rig.take(), [
      'GET_MACRO:5',
      'SET_MACRO_STEP:5:0:2:1:6:1:0',
      'SET_MACRO_STEP:5:1:1:100:0:1:0',
      'SET_MACRO_STEP:5:2:2:1:25:1:0',
      'MACRO_TRUNC:5:3',
    ]);
    assert.deepEqual(slotOf(rig, 5), [[2, 1, 6, 1, 0], [1, 100, 0, 1, 0], [2, 1, 25, 1, 0]]);
    assert.equal(rig.store.dirty, true, 'the device is marked as changed');
    await rig.macros.uploadMacro(5);
    assert.deepEqual(rig.take(), ['GET_MACRO:5']);
  });

  test('shrinking to two steps', async () => {
    const rig = await macroRig({ doc: { macros: [structuredClone(three)] } });
    await rig.macros.loadMacros();
    await rig.macros.uploadMacro(5);
    rig.macros.findMacro(5).actions.pop();
    rig.take();
    await rig.macros.uploadMacro(5);
    assert.deepEqual(rig.take(), ['GET_MACRO:5', 'SET_MACRO_STEP:5:0:2:1:6:1:0', 'SET_MACRO_STEP:5:1:1:100:0:1:0', 'MACRO_TRUNC:5:2']);
    assert.equal(slotOf(rig, 5).length, 2);
  });

  test('gaining an "open_app" clears the slot', async () => {
    const rig = await macroRig({ doc: { macros: [structuredClone(three)] } });
    await rig.macros.loadMacros();
    await rig.macros.uploadMacro(5);
    rig.macros.findMacro(5).actions.push({ type: 'open_app', target: '/usr/bin/true' });
    rig.take();
    await rig.macros.uploadMacro(5);
    assert.deepEqual(rig.take(), ['GET_MACRO:5', 'MACRO_CLEAR:5']);
    assert.deepEqual(slotOf(rig, 5), []);
    await rig.macros.uploadMacro(5);
    assert.deepEqual(rig.take(), ['GET_MACRO:5'], 'an empty slot is left alone');
  });

  test('id 70 on a keyboard of 64 slots: no traffic', async () => {
    const rig = await macroRig({ doc: { macros: [{ ...structuredClone(three), id: 70 }] } });
    await rig.macros.loadMacros();
    await rig.macros.uploadMacro(70);
    assert.deepEqual(rig.take(), []);
  });

  test('a step answering "ERR:" clears the slot and reports failure', async () => {
    const rig = await macroRig({ doc: { macros: [structuredClone(three)] } });
    await rig.macros.loadMacros();
    rig.model.failCommand('SET_MACRO_STEP', '5:1:');
    assert.equal(await rig.macros.writeMacroSteps(5, rig.macros.encodeMacro(rig.macros.findMacro(5))), false);
    assert.deepEqual(rig.take(), ['SET_MACRO_STEP:5:0:2:1:6:1:0', 'SET_MACRO_STEP:5:1:1:100:0:1:0', 'MACRO_CLEAR:5']);
    assert.deepEqual(slotOf(rig, 5), [], 'no half-written macro stays');
  });

  test('saving a macro uploads it and then the macros that call it', async () => {
    const rig = await macroRig({ doc: { macros: [
      { id: 1, actions: [{ type: 'hotkey', keycode: 4 }] },
      { id: 2, actions: [{ type: 'call', macro: 1 }] },
      { id: 3, actions: [{ type: 'call', macro: 2 }] },
      { id: 4, actions: [{ type: 'hotkey', keycode: 5 }] },
    ] } });
    await rig.macros.loadMacros();
    await rig.macros.saveMacros(1);
    await rig.macros.uploadsSettled();
    assert.deepEqual(rig.take().filter((l) => l.startsWith('GET_MACRO')), ['GET_MACRO:1', 'GET_MACRO:2', 'GET_MACRO:3']);
  });
});

describe('the full pass, the wheel and retirement', () => {
  test('syncAllMacrosToDevice writes eligible macros, skips what cannot be there and records "macrosOnDevice"', async () => {
    const rig = await macroRig({ doc: { macrosOnDevice: [1, 2], macros: [
      { id: 1, actions: [{ type: 'hotkey', keycode: 4 }] },
      { id: 2, actions: [{ type: 'open_app', target: 'x' }] },
      { id: 3, actions: [{ type: 'system_power', mode: 'lock' }] },
      { id: 4, actions: [{ type: 'text', text: 'hola' }] },
    ] } });
    rig.model.ram.macros[2] = [{ type: 2, a: 0, b: 4, repeat: 1, gap: 0 }];
    await rig.macros.syncAllMacrosToDevice();
    assert.deepEqual(rig.take(), [
      'GET_MACRO:1', 'SET_MACRO_STEP:1:0:2:0:4:1:0', 'MACRO_TRUNC:1:1',
      'GET_MACRO:2', 'MACRO_CLEAR:2',
      'GET_MACRO:4', 'SET_MACRO_STEP:4:0:6:11:18:1:15', 'SET_MACRO_STEP:4:1:6:4:0:1:0', 'MACRO_TRUNC:4:2',
    ]);
    assert.deepEqual(rig.config.doc.macrosOnDevice, [1, 4]);
  });

  test('the wheel without "macroGc" clears slots that nothing uses', async () => {
    const model = new KeyboardModel({ keys: 2, oleds: 0, fields: { macrogc: '0' } });
    const rig = await macroRig({
      model,
      kind: 'wheel',
      doc: { macros: [{ id: 1, actions: [{ type: 'hotkey', keycode: 4 }] }] },
      profiles: [{ name: 'R', pageCount: 1, pages: [page({}, { 6: { type: 2, modifier: 251, keycode: 2 } })] }],
    });
    for (const slot of [1, 2, 3, 7]) model.ram.macros[slot] = [{ type: 2, a: 0, b: 4, repeat: 1, gap: 0 }];
    await rig.macros.loadMacros();
    assert.equal(await rig.macros.clearOrphanSlots(), 2);
    const lines = rig.take();
    assert.deepEqual(lines.filter((l) => l.startsWith('MACRO_CLEAR')), ['MACRO_CLEAR:3', 'MACRO_CLEAR:7']);
    assert.ok(!lines.includes('GET_MACRO:1') && !lines.includes('GET_MACRO:2'), 'kept slots are not read');
    assert.equal(lines.filter((l) => l.startsWith('GET_MACRO')).length, 62);
    assert.deepEqual(rig.log.texts('info'), ['[macros] vaciadas 2 secuencias huérfanas de la rueda']);
    model.failCommand('GET_MACRO', '5');
    model.ram.macros[9] = [{ type: 2, a: 0, b: 4, repeat: 1, gap: 0 }];
    // with the library too, only the slots in use are kept: slot 1 goes, and the scan ends at slot 5's failure
    assert.equal(await rig.macros.clearOrphanSlots({ tambienBiblioteca: true }), 1);
    assert.deepEqual(rig.take(), ['GET_MACRO:0', 'GET_MACRO:1', 'MACRO_CLEAR:1', 'GET_MACRO:3', 'GET_MACRO:4', 'GET_MACRO:5']);
    assert.equal(model.ram.macros[9].length, 1);
  });

  test('an unnamed unused macro is retired and comes back when a key uses it again; a callee stays', async () => {
    const rig = await macroRig({
      doc: { macrosOnDevice: [1, 2, 3, 4], macros: [
        { id: 1, actions: [{ type: 'hotkey', keycode: 4 }] },
        { id: 2, name: 'Macro 2', auto: 'Macro 2', actions: [{ type: 'hotkey', keycode: 5 }] },
        { id: 3, name: 'Mía', actions: [{ type: 'call', macro: 4 }] },
        { id: 4, actions: [{ type: 'hotkey', keycode: 6 }] },
      ] },
      profiles: [{ name: 'Uno', pageCount: 1, pages: [page({ 0: key(1) })] }],
    });
    await rig.macros.syncAllMacrosToDevice();
    rig.take();
    assert.equal(await rig.macros.pruneUnusedMacros(), 1);
    assert.deepEqual(rig.config.doc.macros.map((m) => m.id), [1, 3, 4]);
    assert.deepEqual(rig.config.doc.macrosRetiradas, [{ id: 2, name: 'Macro 2', auto: 'Macro 2', actions: [{ type: 'hotkey', keycode: 5 }], retiradaEl: '2026-03-01T10:00:00.000Z' }]);
    assert.deepEqual(rig.take().filter((l) => /MACRO/.test(l)), ['GET_MACRO:2', 'MACRO_CLEAR:2']);
    assert.equal(rig.clock.pending(), 1, 'the store write is scheduled');

    rig.store.profiles[0].pages[0].keys[3] = key(2);
    assert.equal(await rig.macros.pruneUnusedMacros(), 0);
    assert.deepEqual(rig.config.doc.macros.map((m) => [m.id, m.retiradaEl]), [[1, undefined], [2, undefined], [3, undefined], [4, undefined]]);
    assert.deepEqual(rig.config.doc.macrosRetiradas, []);
    assert.deepEqual(slotOf(rig, 2), [[2, 0, 5, 1, 0]]);
  });

  test('nothing is retired while the archive is not known or a variant uses the macro', async () => {
    const doc = { macros: [{ id: 1, actions: [{ type: 'hotkey', keycode: 4 }] }] };
    const rig = await macroRig({ doc, archived: null });
    assert.equal(rig.macros.macroIdsInUse(), null);
    assert.equal(await rig.macros.pruneUnusedMacros(), 0);
    rig.setArchived([{ name: 'Viejo', data: { name: 'Viejo', pages: [page({ 2: key(7) })] } }]);
    rig.setVariants([{ name: 'Chrome', keys: { 4: key(1) }, rotary: {} }]);
    assert.deepEqual([...rig.macros.macroIdsInUse()].sort(), [1, 7]);
    assert.equal(await rig.macros.pruneUnusedMacros(), 0);
    rig.store.profilesComplete = false;
    assert.equal(rig.macros.macroIdsInUse(), null);
  });

  test('a retired caller brings back its callee', async () => {
    const rig = await macroRig({
      doc: { macros: [], macrosRetiradas: [
        { id: 8, actions: [{ type: 'hotkey', keycode: 9 }], retiradaEl: 'x' },
        { id: 5, actions: [{ type: 'call', macro: 8 }], retiradaEl: 'y' },
      ] },
      profiles: [{ name: 'Uno', pageCount: 1, pages: [page({ 0: key(5) })] }],
    });
    assert.equal(await rig.macros.restoreRetiredMacros(), 2);
    assert.deepEqual(rig.config.doc.macros, [{ id: 5, actions: [{ type: 'call', macro: 8 }] }, { id: 8, actions: [{ type: 'hotkey', keycode: 9 }] }]);
    assert.deepEqual(slotOf(rig, 5), [[7, 8, 0, 1, 0]]);
  });
});

describe('the virtual keyboard', () => {
  test('a key bound to a macro plays a filled slot itself and sends "MACRO:<n>" for an empty one', () => {
    const model = new KeyboardModel({ clockUs: () => 7 });
    model.ram.profiles[0].pages[0].keys[0] = [251, 3];
    model.ram.profiles[0].pages[0].keys[13] = [251, 4];
    assert.deepEqual(model.keyEvent(1, true), ['KEY_EV:1:1:7', 'MACRO:3']);
    model.handle('SET_MACRO_STEP:3:0:2:0:4:1:0');
    assert.deepEqual(model.keyEvent(1, true), ['KEY_EV:1:1:7']);
    assert.deepEqual(model.keyEvent(1, false), ['KEY_EV:1:0:7']);
    assert.deepEqual(model.macroRuns, [{ slot: 3, steps: [{ type: 2, a: 0, b: 4, repeat: 1, gap: 0 }] }]);
    model.runtime.superActive = true;
    assert.deepEqual(model.keyEvent(2, true), ['KEY_EV:2:1:7', 'MACRO:4'], 'the SUPER layer binds its own');
  });

  test('chosen commands answer "ERR:" by name and argument prefix, a given number of times', () => {
    const model = new KeyboardModel();
    model.failCommand('MACRO_CLEAR', '1', { reason: 'BUSY', times: 1 });
    assert.deepEqual(model.handle('MACRO_CLEAR:2'), ['MACRO:CLEARED:2']);
    assert.deepEqual(model.handle('MACRO_CLEAR:1'), ['ERR:BUSY']);
    assert.deepEqual(model.handle('MACRO_CLEAR:1'), ['MACRO:CLEARED:1']);
  });
});
