import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  encodeText, encodeStep, encodeMacro, TEXT_KEYS, isDeviceEligible, macroNeedsPcReason, macroDisplayName,
  uniqueMacroName, isListedMacro, macroUsages, groupMacrosByUse, duplicateMacro, macroKeyLabel, createMacroModel,
  vetMacroEntries, skippedWords, CALL_DEPTH, macroCrc, CHANGE_GONE_TEXT,
} from '../../web/src/macro-model.js';
import { createStore } from '../../web/src/store.js';
import { spanishLayout, composePairs, XKB_KEY_OF_USAGE } from './support/xkb-es.js';
import { macroRig, page } from './support/macro-rig.js';
import { callsMacro } from '../../web/src/views/macro-steps.js';

const SHIFT = 512;
const ALTGR = 64 * 256;

describe('Spanish-layout text encoder', () => {
  test('"¿Qué?" is six keystrokes in two device steps', () => {
    assert.deepEqual(encodeText('¿Qué?'), [[558, 532, 24], [52, 8, 557]]);
    assert.deepEqual(encodeMacro({ id: 1, actions: [{ type: 'text', text: '¿Qué?' }] }), [
      { type: 6, a: 558, b: 532, repeat: 1, gap: 24 },
      { type: 6, a: 52, b: 8, repeat: 1, gap: 557 },
    ]);
  });

  const cases = [
    ['accents through their dead keys', 'áÉòÛüÏ', [52, 4, 52, SHIFT + 8, 47, 18, SHIFT + 47, SHIFT + 24, SHIFT + 52, 24, SHIFT + 52, SHIFT + 12]],
    ['´ and ¨ alone are their dead key twice, ` and ^ their dead key and a space; the tilde is a key of its own', '´¨`^~', [52, 52, SHIFT + 52, SHIFT + 52, 47, 44, SHIFT + 47, 44, ALTGR + 33]],
    ['AltGr characters, the euro sign on E', '@#€[]{}\\|¬', [ALTGR + 31, ALTGR + 32, ALTGR + 8, ALTGR + 47, ALTGR + 48, ALTGR + 52, ALTGR + 49, ALTGR + 53, ALTGR + 30, ALTGR + 35]],
    ['CR LF and a lone CR become line feeds; tab and space', 'a\r\nb\rc\t ', [4, 40, 5, 40, 6, 43, 44]],
    ['ñ, ç and the other keys with Shift', 'ñÑçÇ<>¡¿ºª', [51, SHIFT + 51, 49, SHIFT + 49, 100, SHIFT + 100, 46, SHIFT + 46, 53, SHIFT + 53]],
  ];
  for (const [name, text, strokes] of cases) {
    test(name, () => {
      const got = encodeText(text).flat();
      // the last triple is padded with zeros
      assert.deepEqual(got.slice(0, strokes.length), strokes);
      assert.ok(got.slice(strokes.length).every((k) => k === 0));
      assert.equal(got.length, Math.ceil(strokes.length / 3) * 3);
    });
  }

  test('an emoji or a letter of another layout cannot be encoded', () => {
    assert.equal(encodeText('hola 😀'), null);
    assert.equal(encodeText('ø'), null);
    assert.equal(encodeMacro({ id: 2, actions: [{ type: 'text', text: '😀' }] }), null);
    assert.deepEqual(encodeText(''), []);
  });

  // Every character of the table, typed on the Spanish layout of xkb-data: the key and level of a single
  // keystroke hold that character; two keystrokes are a dead key and a key that the desktop's compose table
  // turns into that character.
  const layout = spanishLayout();
  const compose = composePairs();
  const missing = !layout ? 'xkb-data is not installed' : !compose ? 'the compose table is not installed' : false;
  test('every character agrees with the Spanish layout of xkb-data and the compose table', { skip: missing }, () => {
    const level = (stroke) => ({ 0: 0, [SHIFT]: 1, [ALTGR]: 2 })[stroke & 0xff00];
    const symAt = (stroke) => {
      const key = XKB_KEY_OF_USAGE.get(stroke & 0xff);
      assert.ok(key, `usage ${stroke & 0xff} has a key`);
      assert.notEqual(level(stroke), undefined, `modifier of ${stroke}`);
      return layout.keys.get(key)?.[level(stroke)];
    };
    let checked = 0;
    for (const [code, strokes] of TEXT_KEYS) {
      const ch = String.fromCodePoint(code);
      if (strokes.length === 1) {
        assert.equal(layout.charOf(symAt(strokes[0])), ch, `${JSON.stringify(ch)} → ${strokes}`);
      } else {
        const [dead, second] = strokes.map(symAt);
        assert.match(dead, /^dead_/, `${ch}: ${dead} is a dead key`);
        assert.equal(compose.get(`${dead} ${second}`), ch, `${ch} = ${dead} + ${second}`);
      }
      checked++;
    }
    assert.ok(checked > 100);
  });
});

describe('device steps', () => {
  const rows = [
    ['delay rounds and clamps', { type: 'delay', ms: 40000.4 }, { type: 1, a: 32767, b: 0, repeat: 1, gap: 0 }],
    ['delay that is not a number', { type: 'delay', ms: 'x' }, { type: 1, a: 0, b: 0, repeat: 1, gap: 0 }],
    ['hotkey once has no gap', { type: 'hotkey', modifier: 3, keycode: 4, gap: 50 }, { type: 2, a: 3, b: 4, repeat: 1, gap: 0 }],
    ['hotkey count clamped to 255 with the default gap', { type: 'hotkey', modifier: 0, keycode: 5, count: 900 }, { type: 2, a: 0, b: 5, repeat: 255, gap: 20 }],
    ['fractional count and gap round half away from zero', { type: 'hotkey', keycode: 6, count: 2.5, gap: 12.5 }, { type: 2, a: 0, b: 6, repeat: 3, gap: 13 }],
    ['count 2.4 rounds down; count 0.4 is at least 1', { type: 'mouse_click', button: 'right', count: 2.4 }, { type: 4, a: 2, b: 0, repeat: 2, gap: 20 }],
    ['a click count below one', { type: 'mouse_click', button: 'middle', count: 0.4 }, { type: 4, a: 1, b: 0, repeat: 1, gap: 0 }],
    ['mouse move rounds away from zero and clamps', { type: 'mouse_move', dx: -2.5, dy: 300 }, { type: 3, a: -3, b: 127, repeat: 1, gap: 0 }],
    ['blank call', { type: 'call', macro: null }, { type: 7, a: 255, b: 0, repeat: 1, gap: 0 }],
    ['call', { type: 'call', macro: 9 }, { type: 7, a: 9, b: 0, repeat: 1, gap: 0 }],
    ['key down and up', { type: 'key_up', modifier: 64, keycode: 31 }, { type: 9, a: 64, b: 31, repeat: 1, gap: 0 }],
    ['mouse down', { type: 'mouse_down', button: 'other' }, { type: 10, a: 0, b: 0, repeat: 1, gap: 0 }],
    ['loop count clamped to 999, 0 kept (endless)', { type: 'loop_start', count: 5000 }, { type: 12, a: 999, b: 0, repeat: 1, gap: 0 }],
    ['loop count 0', { type: 'loop_start', count: 0 }, { type: 12, a: 0, b: 0, repeat: 1, gap: 0 }],
    ['fractional loop count counts 1', { type: 'loop_start', count: 2.7 }, { type: 12, a: 1, b: 0, repeat: 1, gap: 0 }],
    ['loop end', { type: 'loop_end' }, { type: 13, a: 0, b: 0, repeat: 1, gap: 0 }],
    ['PC-only step', { type: 'open_app', target: 'x' }, null],
  ];
  for (const [name, step, expected] of rows) {
    test(name, () => assert.deepEqual(encodeStep(step), expected));
  }

  test('flow steps need "macroFlow"', () => {
    assert.equal(encodeStep({ type: 'loop_end' }, { flow: false }), null);
    assert.deepEqual(encodeStep({ type: 'hotkey', keycode: 4 }, { flow: false }).type, 2);
  });

  test('every number on the wire is an integer', () => {
    const steps = encodeMacro({ id: 1, actions: [
      { type: 'hotkey', modifier: 1.5, keycode: 4.4, count: 2.7, gap: 0.5 }, { type: 'delay', ms: 10.5 },
      { type: 'mouse_move', dx: 0.5, dy: -0.5 }, { type: 'loop_start', count: 3.3 },
    ] });
    for (const s of steps) for (const v of Object.values(s)) assert.ok(Number.isInteger(v), JSON.stringify(s));
  });
});

const FLOW = { macros: '1', macroflow: '1', macrotext: '1', maxmacros: '64', fw: '4.36' };
const NO_FLOW = { macros: '1', macroflow: '0', macrotext: '1', maxmacros: '64', fw: '4.20' };
const ctxOf = (list, info = FLOW) => ({ findMacro: (id) => list.find((m) => m.id === id) ?? null, info });

describe('eligibility and why a macro needs the PC', () => {
  const hotkeys = (n) => Array.from({ length: n }, () => ({ type: 'hotkey', keycode: 4 }));

  test('49 hotkeys need "macroFlow"; 48 do not', () => {
    const big = { id: 1, actions: hotkeys(49) };
    assert.equal(isDeviceEligible(big, ctxOf([big], NO_FLOW)), false);
    assert.equal(isDeviceEligible(big, ctxOf([big], FLOW)), true);
    const fits = { id: 1, actions: hotkeys(48) };
    assert.equal(isDeviceEligible(fits, ctxOf([fits], NO_FLOW)), true);
    assert.equal(macroNeedsPcReason(big, ctxOf([big], NO_FLOW)), null, 'no sentence for too many steps');
  });

  test('the id must be below maxmacros', () => {
    const m = { id: 64, actions: hotkeys(1) };
    assert.equal(isDeviceEligible(m, ctxOf([m])), false);
    assert.equal(isDeviceEligible({ ...m, id: 63 }, ctxOf([m])), true);
    assert.equal(isDeviceEligible({ ...m, id: 20 }, ctxOf([m], { ...FLOW, maxmacros: '16' })), false);
  });

  test('two macros calling each other are not eligible', () => {
    const list = [{ id: 1, actions: [{ type: 'call', macro: 2 }] }, { id: 2, actions: [{ type: 'call', macro: 1 }] }];
    assert.equal(isDeviceEligible(list[0], ctxOf(list)), false);
    assert.equal(isDeviceEligible(list[1], ctxOf(list)), false);
  });

  test('a text typed twice or with an emoji stays on the PC with its sentence', () => {
    const twice = { id: 1, actions: [{ type: 'text', text: 'hola', count: 2 }] };
    const emoji = { id: 2, actions: [{ type: 'text', text: 'hola 😀' }] };
    assert.equal(isDeviceEligible(twice, ctxOf([twice])), false);
    assert.equal(macroNeedsPcReason(twice, ctxOf([twice])), 'Repite el texto: lo hace la app Teko.');
    assert.equal(isDeviceEligible(emoji, ctxOf([emoji])), false);
    assert.match(macroNeedsPcReason(emoji, ctxOf([emoji])), /^Lleva caracteres que el teclado no sabe escribir/);
    const once = { id: 3, actions: [{ type: 'text', text: 'hola' }] };
    assert.equal(isDeviceEligible(once, ctxOf([once])), true);
    assert.equal(isDeviceEligible(once, ctxOf([once], { ...FLOW, macrotext: '0' })), false);
  });

  test('a call to a macro that opens a program', () => {
    const list = [
      { id: 1, name: 'Lanzador', actions: [{ type: 'open_app', target: 'C:/x/app.exe' }] },
      { id: 2, actions: [{ type: 'call', macro: 1 }] },
    ];
    assert.equal(isDeviceEligible(list[1], ctxOf(list)), false);
    assert.equal(macroNeedsPcReason(list[1], ctxOf(list)), 'Llama a «Lanzador», que necesita la app Teko.');
    assert.equal(macroNeedsPcReason(list[0], ctxOf(list)), 'Abre un programa o un archivo, y eso solo lo puede hacer el PC con la app Teko abierta.');
  });

  test('a step of its own outranks a call that needs the PC', () => {
    const list = [{ id: 1, actions: [{ type: 'open_app', target: 'x' }] }, { id: 2, actions: [{ type: 'call', macro: 1 }, { type: 'plugin', plugin: 'luz' }] }];
    assert.equal(macroNeedsPcReason(list[1], ctxOf(list)), 'Los complementos los ejecuta la app Teko en el PC.');
  });

  test('sentences of the other PC-only steps and of old recordings', () => {
    assert.equal(macroNeedsPcReason({ id: 1, actions: [{ type: 'system_power', mode: 'sleep' }] }), 'Suspender, apagar o bloquear se le pide al PC desde la app Teko.');
    assert.match(macroNeedsPcReason({ id: 1, kind: 'recording', events: [{ k: 'kdown', c: 4, t: 0 }] }), /^Grabación del formato antiguo/);
    assert.equal(macroNeedsPcReason({ id: 1, actions: [{ type: 'delay', ms: 40000 }] }), null);
  });

  test('clamped counts and loops, and a recording played once, stay eligible', () => {
    const list = [
      { id: 1, actions: [{ type: 'hotkey', keycode: 4, count: 1000 }, { type: 'loop_start', count: 5000 }, { type: 'loop_end' }] },
      { id: 2, kind: 'recording', mode: 'once', actions: [{ type: 'hotkey', keycode: 4 }] },
      { id: 3, kind: 'recording', mode: 'loop', actions: [{ type: 'hotkey', keycode: 4 }] },
      { id: 4, actions: [{ type: 'delay', ms: 32768 }] },
    ];
    assert.deepEqual(list.map((m) => isDeviceEligible(m, ctxOf(list))), [true, true, false, false]);
  });
});

describe('names', () => {
  const rows = [
    [{ id: 3, kind: 'recording' }, 'Grabación 3'],
    [{ id: 4, kind: 'recording-reset', target: 3 }, 'Borrar grabación 3'],
    [{ id: 5, actions: [{ type: 'text', text: '  Estimado   cliente,\n gracias por escribirnos ' }] }, 'Texto: Estimado cliente, graci…'],
    [{ id: 6, actions: [{ type: 'text', text: '   ' }] }, 'Macro 6'],
    [{ id: 7, actions: [{ type: 'open_app', target: 'C:\\Program Files\\App\\editor.exe' }] }, 'Abrir: editor.exe'],
    [{ id: 8, actions: [{ type: 'system_power', mode: 'lock' }] }, 'Bloquear pantalla'],
    [{ id: 9, actions: [{ type: 'system_power', mode: 'x' }] }, 'Energía'],
    [{ id: 10, actions: [{ type: 'plugin', plugin: '' }] }, 'Complemento'],
    [{ id: 11, actions: [{ type: 'hotkey' }, { type: 'delay' }] }, 'Macro 11'],
  ];
  for (const [entry, name] of rows) test(`display name ${name}`, () => assert.equal(macroDisplayName(entry), name));

  test('unique names ignore case and count up from 2', () => {
    const list = [{ id: 1, name: 'macro nueva' }, { id: 2, name: 'Macro nueva (2)' }];
    assert.equal(uniqueMacroName(list, 'Macro nueva'), 'Macro nueva (3)');
    assert.equal(uniqueMacroName(list, 'Macro nueva', 1), 'Macro nueva');
  });

  test('listed macros leave out recordings and a key\'s own single-step macros, not a single-step one the user named', () => {
    const text = [{ type: 'text', text: 'a' }];
    assert.deepEqual([
      { id: 1, kind: 'recording' }, { id: 2, actions: text },
      { id: 3, actions: [{ type: 'text', text: 'a' }, { type: 'delay', ms: 1 }] }, { id: 4, actions: [{ type: 'hotkey' }] },
      { id: 5, name: 'Firma', actions: text }, { id: 6, name: 'Macro 6', auto: 'Macro 6', actions: text },
      { id: 7, name: ' ', actions: [{ type: 'open_app', target: 'x' }] }, { id: 8, name: 'Apagar', actions: [{ type: 'system_power', mode: 'shutdown' }] },
      { id: 9, name: 'Grabada', kind: 'recording', actions: text },
    ].map(isListedMacro), [false, false, true, true, true, false, false, true, false]);
  });

  test('a duplicate is a deep copy with its own id and name, without target', () => {
    const src = { id: 1, name: 'Copiar', target: 3, actions: [{ type: 'hotkey', keycode: 6 }] };
    const copy = duplicateMacro(src, 2, [src, { id: 5, name: 'Copiar (copia)' }]);
    assert.deepEqual(copy, { id: 2, name: 'Copiar (copia) (2)', actions: [{ type: 'hotkey', keycode: 6 }] });
    copy.actions[0].keycode = 9;
    assert.equal(src.actions[0].keycode, 6);
  });

  test('key labels, the ellipsis inside the quotes', () => {
    const list = [
      { id: 1, actions: [{ type: 'text', text: 'Estimado cliente, gracias' }] },
      { id: 2, kind: 'recording', actions: [] },
      { id: 3, actions: [{ type: 'open_app', target: '' }] },
      { id: 4, name: 'Copiar todo', actions: [{ type: 'hotkey' }, { type: 'hotkey' }] },
    ];
    const label = (keycode) => macroKeyLabel({ modifier: 251, keycode }, { findMacro: (id) => list.find((m) => m.id === id) });
    assert.deepEqual([1, 2, 3, 4].map(label), ['Escribir "Estimado clien…"', 'Reproducción rápida (sin grabar)', 'Abrir…', 'Macro «Copiar todo»']);
    assert.equal(macroKeyLabel({ modifier: 2, keycode: 4 }, { findMacro: () => null }), 'Shift + A');
  });
});

describe('usages and folders', () => {
  const page = (keys = {}, rotary = {}) => ({
    keys: Array.from({ length: 24 }, (_, i) => keys[i] ?? { modifier: 0, keycode: 0 }),
    rotary: Array.from({ length: 16 }, (_, i) => rotary[i] ?? { type: 0, modifier: 0, keycode: 0 }),
  });
  const ctx = {
    profiles: [
      { name: 'Fotos', pages: [page({ 0: { modifier: 251, keycode: 1 } }), page({ 13: { modifier: 251, keycode: 2 } })] },
      { name: '', pages: [page({}, { 9: { type: 2, modifier: 251, keycode: 2 }, 2: { type: 1, modifier: 251, keycode: 5 } })] },
    ],
    archived: [{ name: 'Viejo', data: { name: 'Viejo', pages: [page({ 3: { modifier: 251, keycode: 3 } })] } }],
    variants: [{ name: 'Chrome', keys: { 5: { modifier: 251, keycode: 4 } }, rotary: {} }, { name: '', keys: {}, rotary: { 6: { type: 2, modifier: 251, keycode: 6 } } }],
    macros: [
      { id: 1 }, { id: 2 }, { id: 3 }, { id: 4 }, { id: 5, name: 'Llamadora', actions: [{ type: 'call', macro: 7 }] },
      { id: 6 }, { id: 7 }, { id: 8 },
    ],
  };

  test('texts of every kind of place', () => {
    assert.deepEqual(macroUsages(2, ctx).map((u) => [u.donde, u.texto]), [
      ['tecla', 'Fotos · página 2 · tecla 2 (SUPER)'],
      ['mando', 'Perfil 2 · página 1 · mando izq. giro antihorario (SUPER)'],
    ]);
    assert.deepEqual(macroUsages(3, ctx).map((u) => [u.origen, u.texto]), [['archivado', 'Viejo · página 1 · tecla 4']]);
    assert.deepEqual(macroUsages(4, ctx).map((u) => u.texto), ['Variación Chrome · tecla 6']);
    assert.deepEqual(macroUsages(6, ctx).map((u) => u.texto), ['Variación 2 · rueda hacia abajo']);
    assert.deepEqual(macroUsages(7, ctx).map((u) => u.texto), ['Macro «Llamadora»']);
    assert.deepEqual(macroUsages(5, ctx), [], 'a knob slot of another type does not run the macro');
  });

  test('each macro lands in the first folder that applies', () => {
    const folders = groupMacrosByUse(ctx.macros, ctx);
    assert.deepEqual(folders.map((f) => [f.nombre, f.macros.map((m) => m.id)]), [
      ['Fotos', [1, 2]],
      ['Perfiles archivados', [3]],
      ['Usadas por otras macros', [7]],
      ['En variaciones por aplicación', [4, 6]],
      ['Sin asignar', [5, 8]],
    ]);
  });
});

// A page configuration over a plain object whose writes can be made to fail.
function fakeConfig(doc = {}) {
  const writes = [];
  let fail = null;
  let last = Promise.resolve();
  // resolves once the latest write has been answered and what follows it has run
  writes.settled = () => last.then(() => new Promise(setImmediate), () => new Promise(setImmediate));
  return {
    writes,
    failNext(message) { fail = message; },
    load: async () => structuredClone(doc),
    get: () => doc,
    patch(changes) {
      writes.push(structuredClone(changes));
      Object.assign(doc, structuredClone(changes));
      if (fail) {
        const message = fail;
        fail = null;
        last = Promise.reject(new Error(message));
        return last;
      }
      last = Promise.resolve(true);
      return last;
    },
  };
}

describe('the list', () => {
  test('saveMacros answers the write; a failed one schedules no store write and takes its change out of the list', async () => {
    const config = fakeConfig({ macros: [{ id: 1, actions: [] }] });
    let scheduled = 0;
    const model = createMacroModel({ config, state: createStore(), scheduleStoreWrite: () => scheduled++ });
    await model.loadMacros();
    await model.saveMacros();
    assert.deepEqual(config.writes.at(-1), { macros: [{ id: 1, actions: [] }], macroStore: { pending: true } });
    assert.equal(scheduled, 1);
    model.getMacros().push({ id: 2, actions: [] });
    model.findMacro(1).name = 'Otra';
    config.failNext('disco lleno');
    await assert.rejects(model.saveMacros(2), /disco lleno/);
    assert.equal(scheduled, 1);
    assert.deepEqual(model.getMacros(), [{ id: 1, actions: [] }]);
    assert.deepEqual(model.savedMacros(), [{ id: 1, actions: [] }]);
  });

  // A change begun while an earlier one is still being written (the configuration answers late).
  const THREE = [{ id: 1, name: 'Uno', actions: [] }, { id: 2, name: 'Dos', actions: [] }, { id: 3, name: 'Tres', actions: [] }];
  const named = (list) => list.map((x) => [x.id, x.name]);
  const renamed = (l) => l.map((x) => (x.id === 1 ? { ...x, name: 'Otro' } : x));
  // The model over THREE whose configuration makes (and answers) each write only when answerNext() says; keyboard
  // events through emit(name).
  async function lateWrites() {
    const config = fakeConfig({ macros: structuredClone(THREE) });
    const events = {};
    const client = { onDeviceEvent: (name, fn) => (events[name] ??= []).push(fn) };
    const model = createMacroModel({ config, state: createStore(), client });
    await model.loadMacros();
    const patch = config.patch;
    const held = [];
    config.patch = (changes) => new Promise((resolve) => held.push(() => resolve(patch(changes))));
    const sent = async () => {
      while (held.length === 0) await new Promise(setImmediate);
    };
    return {
      config, model, held,
      emit: (name) => (events[name] ?? []).forEach((fn) => fn()),
      sent,
      async answerNext() {
        await sent();
        held.shift()();
      },
    };
  }

  const overlapping = [
    ['a deletion, then a new macro', (m) => [m.dropMacroLocally(2), m.commitMacros((l) => [...l, { id: 4, name: 'Nuevo', actions: [] }], [4])],
      [[1, 'Uno'], [3, 'Tres'], [4, 'Nuevo']], [2]],
    ['two deletions', (m) => [m.dropMacroLocally(2), m.dropMacroLocally(3)], [[1, 'Uno']], [2, 3]],
    ['a rename, then a deletion', (m) => [m.commitMacros(renamed, [1]), m.dropMacroLocally(2)], [[1, 'Otro'], [3, 'Tres']], [2]],
  ];
  for (const [name, act, left, gone] of overlapping) {
    test(`${name} begun while the first is being written: each is made to the list the one before left, none undone`, async () => {
      const { config, model, answerNext } = await lateWrites();
      const done = Promise.all(act(model));
      for (let answered = 0; answered < 2; answered++) await answerNext();
      await done;
      assert.deepEqual(named(model.getMacros()), left);
      assert.deepEqual(named(config.get().macros), left);
      const recorded = config.writes.filter((w) => w.macroStore.borrar).at(-1).macroStore.borrar;
      assert.deepEqual(recorded.map((d) => d.id), gone, 'every deletion recorded');
    });
  }

  // The list the page holds once a keyboard goes or comes may be another's (the browser edition keeps one for each
  // keyboard): a change still waiting for its turn then is not written to it.
  for (const event of ['disconnected', 'connected']) {
    test(`a change waiting behind a write when a keyboard is ${event} is not made, the earlier one is; later ones are`, async () => {
      const { config, model, held, emit, sent, answerNext } = await lateWrites();
      const first = model.commitMacros(renamed, [1]);
      const waiting = model.dropMacroLocally(2);
      await sent();
      emit(event);
      await answerNext();
      await first;
      assert.equal(held.length, 0, 'nothing more written');
      await assert.rejects(waiting, (e) => e.message === CHANGE_GONE_TEXT);
      assert.deepEqual(named(config.get().macros), [[1, 'Otro'], [2, 'Dos'], [3, 'Tres']]);
      assert.deepEqual(named(model.getMacros()), [[1, 'Otro'], [2, 'Dos'], [3, 'Tres']]);
      assert.ok(!config.writes.some((w) => w.macroStore.borrar), 'no deletion recorded');

      const later = model.dropMacroLocally(2);
      await answerNext();
      await later;
      assert.deepEqual(named(config.get().macros), [[1, 'Otro'], [3, 'Tres']]);
    });
  }

  test('the PC\'s file is outside input: an odd entry is left out and named once, never written to the store', async () => {
    const deep = JSON.parse(`{"id":6,"name":"Honda","actions":${'['.repeat(100)}${']'.repeat(100)}}`);
    const config = fakeConfig({ macros: [
      { id: 1, name: 'PC-ok', actions: [] }, { id: 1, name: 'Repetida' }, { id: 1.5 }, { id: '5', name: 'Cinco' }, { id: null }, deep,
      { id: 2, name: '\ud800lone' },
    ] });
    const told = [];
    let scheduled = 0;
    const model = createMacroModel({ config, state: createStore(), tell: (t) => told.push(t), log: { warn() {} }, scheduleStoreWrite: () => scheduled++ });
    await model.loadMacros();
    assert.deepEqual(model.getMacros(), [{ id: 1, name: 'PC-ok', actions: [] }, { id: 2, name: '\ufffdlone' }]);
    assert.deepEqual(model.savedMacros(), model.getMacros(), 'the store is written from what the page keeps');
    assert.deepEqual(told, ['La lista de macros guardada en el PC tiene 5 entradas que no se pueden usar y se dejan fuera: '
      + '«Repetida» (repite el número 1, que ya tiene otra); una entrada (su número (1.5) no es un entero de 0 a 4294967295); '
      + '«Cinco» (su número («5») no es un entero de 0 a 4294967295); una entrada (su número (null) no es un entero de 0 a 4294967295); '
      + '«Honda» (está anidada a más de 32 niveles).']);
    await model.loadMacros();
    assert.equal(told.length, 1, 'the same entries are told once');
    await model.saveMacros();
    assert.deepEqual(config.writes.at(-1).macros.map((m) => m.id), [1, 2]);
  });

  test('a long list is read in parts: an id repeated in a later part is left out and named; a write begun meanwhile is read again', async () => {
    const macros = Array.from({ length: 10000 }, (_, i) => ({ id: i + 1, name: `M${i + 1}`, actions: [] }));
    const config = fakeConfig({ macros: [...macros, { id: 3, name: 'Repetida', actions: [] }] });
    const told = [];
    const model = createMacroModel({ config, state: createStore(), tell: (t) => told.push(t), log: { warn() {} } });
    await model.loadMacros();
    assert.deepEqual(model.getMacros(), macros);
    assert.deepEqual(model.savedMacros(), macros);
    assert.notEqual(model.savedMacros()[0], model.getMacros()[0], 'the list saved is a copy');
    assert.match(told.join(''), /«Repetida» \(repite el número 3, que ya tiene otra\)/);
    // a write made while the list read is vetted: the load answers the list with it
    const reading = model.loadMacros();
    await new Promise(setImmediate);
    await model.commitMacros((l) => [...l, { id: 10001, name: 'Nueva', actions: [] }], [10001]);
    await reading;
    assert.equal(model.getMacros().length, 10001);
    assert.equal(model.findMacro(10001)?.name, 'Nueva');
  });

  test('a failed load gives an empty list; ids count from 1', async () => {
    const model = createMacroModel({ config: { load: async () => { throw new Error('x'); } }, state: createStore() });
    assert.deepEqual(await model.loadMacros(), []);
    assert.equal(model.nextMacroId(), 1);
  });

  test('a new id: the smallest free, `wanted` when free, `taken` counted as used, null when none is free up to `max`', async () => {
    const model = createMacroModel({ config: fakeConfig({ macros: [1, 2, 3, 5].map((id) => ({ id, name: `M${id}`, actions: [] })) }), state: createStore() });
    await model.loadMacros();
    const cases = [
      [[], 4], [[7], 7], [[5], 4], [[undefined, { taken: [4] }], 6], [[undefined, { max: 4 }], 4],
      [[undefined, { max: 3 }], null], [[undefined, { max: 5, taken: [4] }], null], [[7, { max: 6 }], 4], [[7, { max: 6, taken: [4] }], 6],
    ];
    for (const [args, want] of cases) assert.equal(model.nextMacroId(...args), want, JSON.stringify(args));
  });

  test('unnamed listed macros get their generated name in "name" and "auto"', async () => {
    const config = fakeConfig({ macros: [
      { id: 1, actions: [{ type: 'hotkey' }] }, { id: 2, name: 'Mía', actions: [{ type: 'hotkey' }] },
      { id: 3, actions: [{ type: 'text', text: 'x' }] }, { id: 5, name: ' ', actions: [] },
    ] });
    let scheduled = 0;
    const model = createMacroModel({ config, state: createStore(), scheduleStoreWrite: () => scheduled++ });
    await model.loadMacros();
    assert.equal(model.nameUnnamedMacros(), 2);
    assert.deepEqual(model.getMacros().map((m) => [m.name, m.auto]), [['Macro 1', 'Macro 1'], ['Mía', undefined], [undefined, undefined], ['Macro 5', 'Macro 5']]);
    assert.equal(model.nextMacroId(), 4);
    await config.writes.settled();
    assert.equal(scheduled, 1);
    assert.equal(model.nameUnnamedMacros(), 0);
  });

  test('which keys and knobs need the PC: not an eligible macro, not an empty one', async () => {
    const state = createStore();
    Object.assign(state.store, { connected: true, deviceInfo: { macros: '1', macrotext: '1', macroflow: '1' } });
    const config = fakeConfig({ macros: [
      { id: 1, actions: [{ type: 'open_app', target: 'x' }] },
      { id: 2, actions: [{ type: 'hotkey', modifier: 1, keycode: 6 }] },
      { id: 3, actions: [] },
      { id: 4, kind: 'recording', actions: [], events: [{ k: 'kdown', c: 65, t: 0 }] },
    ] });
    const model = createMacroModel({ config, state });
    await model.loadMacros();
    const key = (id) => ({ modifier: 251, keycode: id });
    const rows = [[key(1), {}, true], [key(2), {}, false], [key(3), {}, false], [key(4), {}, true], [key(9), {}, false],
      [{ type: 2, ...key(1) }, { knob: true }, true], [{ type: 1, ...key(1) }, { knob: true }, false]];
    for (const [action, options, needs] of rows) assert.equal(model.keyNeedsPc(action, options), needs, JSON.stringify(action));
  });

  test('clearCallsTo blanks the calls of the other macros', async () => {
    const config = fakeConfig({ macros: [
      { id: 1, actions: [{ type: 'call', macro: 2 }, { type: 'call', macro: 3 }] }, { id: 2, actions: [{ type: 'call', macro: 2 }] },
    ] });
    const model = createMacroModel({ config, state: createStore() });
    await model.loadMacros();
    assert.deepEqual(model.clearCallsTo(2).map((m) => m.id), [1]);
    assert.deepEqual(model.findMacro(1).actions.map((s) => s.macro), [null, 3]);
  });
});


describe('a change of the list and the keyboard\'s store', () => {
  // Key 1 runs macro 2, which calls 1; macro 3 is unnamed and unused; key 2 runs macro 8, which was retired.
  const doc = () => ({
    macros: [
      { id: 1, name: 'Uno', actions: [{ type: 'hotkey', keycode: 4 }, { type: 'delay', ms: 5 }] },
      { id: 2, actions: [{ type: 'call', macro: 1 }] },
      { id: 3, actions: [{ type: 'hotkey', keycode: 6 }] },
    ],
    macrosRetiradas: [{ id: 8, actions: [{ type: 'hotkey', keycode: 9 }], retiradaEl: '2026-02-01T10:00:00.000Z' }],
    macroStore: { crc: 1234, pending: false },
  });
  const cases = [
    ['a step edited', (m) => { m.findMacro(1).actions[0].keycode = 5; return m.saveMacros(1); }],
    ['steps reordered', (m) => { m.findMacro(1).actions.reverse(); return m.saveMacros(1); }],
    ['a rename', (m) => m.commitMacros((l) => l.map((x) => (x.id === 1 ? { ...x, name: 'Otro' } : x)), [1])],
    ['a new macro', (m) => m.commitMacros((l) => [...l, { id: 4, name: 'Macro nueva', actions: [] }], [4])],
    ['a duplicate', (m) => m.commitMacros((l) => [...l, m.duplicateMacro(m.findMacro(1), 4)], [4])],
    // the deletion recorded in the same write: to be named by the store, and as made here
    ['a delete', (m) => m.dropMacroLocally(1), [], (d) => {
      const made = { id: 1, crc: macroCrc(d.macros[0]) };
      return { borrar: [made], mias: [{ ...made, name: 'Uno' }] };
    }],
    ['a key\'s new macro', (m) => m.ensureMacro(9)],
    ['the generated names', (m) => m.nameUnnamedMacros()],
    ['a retirement and a return', (m) => m.pruneUnusedMacros(), ['macrosRetiradas']],
  ];
  for (const [name, act, besides = [], notes = () => ({})] of cases) {
    test(`${name}: one write holds the list and "pending" true, and nothing else writes "macroStore"`, async () => {
      const rig = await macroRig({
        doc: doc(),
        profiles: [{ name: 'Uno', pageCount: 1, pages: [page({ 0: { modifier: 251, keycode: 2 }, 1: { modifier: 251, keycode: 8 } })] }],
      });
      await rig.macros.loadMacros();
      const from = rig.config.writes.length;
      await act(rig.macros);
      await rig.clock.flush();
      const writes = rig.config.writes.slice(from);
      assert.ok(writes.length > 0);
      for (const w of writes) {
        assert.deepEqual(Object.keys(w).sort(), ['macroStore', 'macros', ...besides].sort(), JSON.stringify(w));
        assert.deepEqual(w.macroStore, { pending: true, ...notes(doc()) });
      }
      assert.deepEqual(rig.config.doc.macroStore, { crc: 1234, pending: true, ...notes(doc()) });
      assert.deepEqual(rig.macros.savedMacros(), rig.config.doc.macros);
    });
  }
});

describe('outside input costs what it is worth', () => {
  // Macro i calls macro i + 1; the last one opens a program.
  const chain = (n) => Array.from({ length: n }, (_, i) => ({
    id: i, name: `M${i}`, actions: [i + 1 < n ? { type: 'call', macro: i + 1 } : { type: 'open_app', target: 'x' }],
  }));
  const counted = (list) => {
    const byId = new Map(list.map((m) => [m.id, m]));
    const c = { looks: 0, findMacro: (id) => { c.looks++; return byId.get(id) ?? null; }, info: FLOW };
    return c;
  };

  test('a call chain 10,000 deep: every walk along its calls ends, looking no deeper than the keyboard runs calls', () => {
    const long = chain(10000);
    for (const [name, walk] of [['why', macroNeedsPcReason], ['eligible', isDeviceEligible]]) {
      const ctx = counted(long);
      assert.doesNotThrow(() => walk(long[0], ctx), name);
      assert.ok(ctx.looks <= CALL_DEPTH + 1, `${name}: ${ctx.looks} macros looked at`);
    }
    assert.equal(macroNeedsPcReason(long[0], counted(long)), null, 'too deep for a sentence');
    assert.equal(isDeviceEligible(long[0], counted(long)), false);
    // within the keyboard's depth the sentence is there
    const short = chain(CALL_DEPTH + 1);
    assert.equal(macroNeedsPcReason(short[0], counted(short)), `Llama a «M1», que necesita la app Teko.`);
    // the editor's own-call check walks the whole chain without the stack
    assert.equal(callsMacro(long, 0, 9999), true);
    assert.equal(callsMacro(long, 9999, 0), false);
  });

  test('a macro met again nearer the top is looked at again, a cycle ends', () => {
    // 0 calls 1, 1 calls 2 and so on; the macro at CALL_DEPTH, first met too deep to look past, is also called by 0
    const list = chain(CALL_DEPTH + 2);
    list[0].actions.push({ type: 'call', macro: CALL_DEPTH });
    assert.equal(macroNeedsPcReason(list[0], counted(list)), `Llama a «M${CALL_DEPTH}», que necesita la app Teko.`);
    const loop = [{ id: 1, actions: [{ type: 'call', macro: 2 }] }, { id: 2, actions: [{ type: 'call', macro: 1 }] }];
    assert.equal(macroNeedsPcReason(loop[0], counted(loop)), null);
  });

  const long = 'x'.repeat(1 << 20);
  const names = [
    ['a name of 40 characters stays whole', 'a'.repeat(40), 'a'.repeat(40), null],
    ['41 characters keep the first 40', 'b'.repeat(41), 'b'.repeat(40), 41],
    ['a character cut in two is U+FFFD', `${'c'.repeat(39)}\u{1F600}`, `${'c'.repeat(39)}\ufffd`, 41],
    ['a name of 1 MB keeps 40 characters', long, 'x'.repeat(40), 1 << 20],
  ];
  for (const [what, name, kept, had] of names) {
    test(`names read from outside: ${what}`, () => {
      const { macros, skipped } = vetMacroEntries([{ id: 3, name, auto: name, actions: [] }]);
      assert.deepEqual(macros, [{ id: 3, name: kept, auto: kept, actions: [] }]);
      assert.deepEqual(skipped, had === null ? [] : [{ id: 3, name: kept, why: '', cut: had }]);
    });
  }

  test('a cut name is told after what was left out, in the reader\'s words; the file\'s list keeps the cut name', async () => {
    assert.equal(skippedWords('El almacén', [{ id: 1, name: 'Dup', why: 'repite el número 1, que ya tiene otra' }, { id: 4, name: 'x'.repeat(40), why: '', cut: 1 << 20 }]),
      'El almacén tiene una entrada que no se puede usar y se deja fuera: «Dup» (repite el número 1, que ya tiene otra). '
      + `El almacén tiene un nombre demasiado largo, que se queda en sus primeros 40 caracteres: «${'x'.repeat(40)}…» (tenía 1048576).`);
    const told = [];
    const config = fakeConfig({ macros: [{ id: 1, name: long, actions: [] }, { id: 2, name: ' ', actions: [] }] });
    const model = createMacroModel({ config, state: createStore(), tell: (t) => told.push(t), log: { warn() {} } });
    await model.loadMacros();
    assert.deepEqual(model.getMacros().map((m) => m.name), ['x'.repeat(40), ' ']);
    assert.deepEqual(told, [`La lista de macros guardada en el PC tiene un nombre demasiado largo, que se queda en sus primeros 40 caracteres: «${'x'.repeat(40)}…» (tenía 1048576).`]);
  });

  test('finding macros by id does not walk the list each time', async () => {
    const n = 20000;
    const config = fakeConfig({ macros: Array.from({ length: n }, (_, i) => ({ id: i, actions: [] })) });
    const model = createMacroModel({ config, state: createStore() });
    await model.loadMacros();
    // every read of an entry of the list is counted
    let reads = 0;
    const entries = model.getMacros();
    model.setMacros(new Proxy(entries, { get(t, k, r) { if (typeof k === 'string' && /^\d+$/.test(k)) reads++; return Reflect.get(t, k, r); } }));
    for (let id = 0; id < n; id += 7) assert.equal(model.findMacro(id)?.id, id);
    assert.equal(model.findMacro(n + 5), null);
    assert.ok(reads <= 2 * n, `${reads} entries read for ${Math.ceil(n / 7) + 1} look-ups`);
    // a macro added to the list is found, one taken out is not
    model.getMacros().push({ id: n + 5, actions: [] });
    assert.equal(model.findMacro(n + 5)?.id, n + 5);
    model.setMacros(model.getMacros().filter((m) => m.id !== 7));
    assert.equal(model.findMacro(7), null);
  });
});
