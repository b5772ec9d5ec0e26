// Key editing: label fitting, automatic labels and icons, copy, paste and reordering of keys, knob and wheel
// writes, each checked against the exact lines the virtual keyboard receives.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { fitLabel, cutToBytes, autoLabelFor, builtinIcon, ShortcutNames } from '../../web/src/key-edit.js';
import { BuiltinIconNames } from '../../web/src/key-screen-icons.js';
import { editorRig, chunkLines } from './support/editor-rig.js';
import { patternIcon } from './support/sync-rig.js';

describe('labels and names fitted by UTF-8 bytes', () => {
  test('labels of the default length 7', () => {
    const cases = [
      ['Seleccionar todo', 'Selecci'],
      ['Cerrar pestaña', 'Cerrar'],
      ['Volumen −', 'Volumen'],
      ['ñññññ', 'ñññ'],
      ['Página sig.', 'Página'],
      ['Página ant.', 'Página'],
      ['Página 3', 'Página'],
      ['  Copiar  ', 'Copiar'],
      ['', ''],
    ];
    for (const [text, want] of cases) assert.equal(fitLabel(text, 7), want, text);
  });

  test('profile names cut at whole characters', () => {
    for (const [text, want] of [['Ñandú-Pro', 'Ñandú'], ['Diseño 3D', 'Diseño'], ['Photoshop', 'Photosh'], ['ab', 'ab']]) {
      assert.equal(cutToBytes(text, 7), want, text);
    }
  });

  test('every built-in icon the dictionary names exists', () => {
    const names = [...Object.values(ShortcutNames.shortcuts), ...Object.values(ShortcutNames.media), ...Object.values(ShortcutNames.power)]
      .map((r) => r.icon).filter(Boolean);
    assert.equal(ShortcutNames.shortcuts['1:6'].name, 'Copiar');
    assert.equal(Object.keys(ShortcutNames.shortcuts).length, 31);
    assert.equal(Object.keys(ShortcutNames.media).length, 16);
    assert.equal(Object.keys(ShortcutNames.power).length, 6);
    assert.deepEqual(names.filter((n) => !BuiltinIconNames.includes(n)), []);
  });
});

describe('autoLabelFor', () => {
  const macros = [
    { id: 1, actions: [{ type: 'open_app', target: 'C:\\x\\notepad.EXE', kind: 'app' }] },
    { id: 2, actions: [{ type: 'text', text: '  hola \t\n  mundo ' }] },
    { id: 3, kind: 'recording', actions: [] },
    { id: 4, kind: 'recording-reset', target: 3, actions: [] },
    { id: 5, actions: [{ type: 'system_power', mode: 'shutdown' }] },
    { id: 6, name: 'Build', actions: [{ type: 'hotkey' }, { type: 'hotkey' }] },
    { id: 7, actions: [{ type: 'open_app', target: '/home/a/Informe.pdf', kind: 'file' }] },
    { id: 8, actions: [{ type: 'text', text: '   ' }] },
  ];
  const opts = { max: 7, findMacro: (id) => macros.find((m) => m.id === id) ?? null };
  const cases = [
    [{ modifier: 0, keycode: 0 }, null],
    [{ modifier: 254, keycode: 7 }, { name: 'Volumen', icon: null }],
    [{ modifier: 254, keycode: 9 }, { name: 'Silenci', icon: 'speaker_off' }],
    [{ modifier: 3, keycode: 14 }, { name: 'Ctrl+Sh', icon: 'command' }],
    [{ modifier: 1, keycode: 6 }, { name: 'Copiar', icon: 'copy' }],
    [{ modifier: 252, keycode: 0 }, { name: 'Página', icon: 'pages' }],
    [{ modifier: 253, keycode: 255 }, { name: 'Página', icon: 'arrow_right' }],
    [{ modifier: 253, keycode: 2 }, { name: 'Página', icon: 'goto' }],
    [{ modifier: 251, keycode: 1 }, { name: 'Notepad', icon: 'window_new' }],
    [{ modifier: 251, keycode: 2 }, { name: 'hola mu', icon: 'text' }],
    [{ modifier: 251, keycode: 8 }, { name: 'Texto', icon: 'text' }],
    [{ modifier: 251, keycode: 3 }, { name: 'Reprodu', icon: 'record' }],
    [{ modifier: 251, keycode: 4 }, { name: 'Borrar', icon: 'trash' }],
    [{ modifier: 251, keycode: 5 }, { name: 'Apagar', icon: 'power_sym' }],
    [{ modifier: 251, keycode: 6 }, { name: 'Build', icon: 'list' }],
    [{ modifier: 251, keycode: 7 }, { name: 'Informe', icon: 'folder' }],
    [{ modifier: 251, keycode: 99 }, { name: 'Macro', icon: 'list' }],
  ];
  test('names and icons', () => {
    for (const [action, want] of cases) assert.deepEqual(autoLabelFor(action, opts), want, JSON.stringify(action));
  });
  test('a longer label length keeps more of the name', () => {
    assert.equal(autoLabelFor({ modifier: 3, keycode: 14 }, { max: 16 }).name, 'Ctrl+Shift+K');
  });
});

const copyIcon = builtinIcon('copy');

test('a label the keyboard already holds is not sent again, unless its last write was not confirmed', async () => {
  const r = await editorRig({ profiles: [{ name: 'A', pages: [{ labels: { 0: 'Mío' } }] }] });
  r.select({ kind: 'key', index: 0 });
  r.lines();
  await r.edit.setKeyLabel(0, 'Mío');
  await r.edit.setKeyLabel(0, '  Hola\n');
  await r.edit.setKeyLabel(0, 'Hola');
  assert.deepEqual(r.lines(), ['SET_LABEL:0:0:Hola']);
  r.bridge.failNextSend = 'sin respuesta';
  assert.equal(await r.edit.setKeyLabel(0, 'Otra'), false);
  assert.equal(await r.edit.setKeyLabel(0, 'Otra'), true);
  assert.deepEqual(r.lines(), ['SET_LABEL:0:0:Otra', 'SET_LABEL:0:0:Otra']);
  assert.equal(r.model.ram.profiles[0].pages[0].labels[0], 'Otra');
});

describe('key actions with their automatic label and icon', () => {
  test('Ctrl+C then Ctrl+V on an empty key: label and built-in icon follow the action', async () => {
    const r = await editorRig();
    r.select({ kind: 'key', index: 0 });
    r.lines();
    await r.edit.setKeyAction(1, 6);
    assert.deepEqual(r.lines(), ['SET_KEYMAP:0:0:1:6', 'SET_LABEL:0:0:Copiar', ...chunkLines(0, 0, copyIcon)]);
    await r.edit.setKeyAction(1, 25);
    assert.deepEqual(r.lines(), ['SET_KEYMAP:0:0:1:25', 'SET_LABEL:0:0:Pegar', ...chunkLines(0, 0, builtinIcon('paste'))]);
    assert.deepEqual(r.model.ram.profiles[0].pages[0].keys[0], [1, 25]);
    assert.equal(r.model.ram.profiles[0].pages[0].labels[0], 'Pegar');
    assert.ok(r.store.dirty);
  });

  test('a hand-drawn icon survives an action change; a typed label does not', async () => {
    const drawn = patternIcon(3);
    const r = await editorRig({ profiles: [{ name: 'A', pages: [{ labels: { 0: 'Mío' }, icons: { 0: drawn } }] }] });
    await r.cache.loadProfileIcons(0);
    r.select({ kind: 'key', index: 0 });
    r.lines();
    await r.edit.setKeyAction(1, 6);
    assert.deepEqual(r.lines(), ['SET_KEYMAP:0:0:1:6', 'SET_LABEL:0:0:Copiar']);
    assert.deepEqual([...r.model.ram.profiles[0].pages[0].icons[0]], [...drawn]);
  });

  test('key 10 has no screen: only SET_KEYMAP', async () => {
    const r = await editorRig();
    r.store.menuKeyMode = 1;
    r.select({ kind: 'key', index: 9 });
    r.lines();
    await r.edit.setKeyAction(1, 6);
    assert.deepEqual(r.lines(), ['SET_KEYMAP:0:9:1:6']);
  });

  test('without a device nothing is sent and the write toast shows', async () => {
    const r = await editorRig();
    r.store.connected = false;
    r.select({ kind: 'key', index: 0 });
    r.lines();
    assert.equal(await r.edit.setKeyAction(1, 6), false);
    assert.deepEqual(r.lines(), []);
    assert.deepEqual(r.toasts.at(-1), ['Conecta el Dalu por USB para poder editar la configuración', 'error']);
  });

  test('clearing an automatic icon sends OLED_CLEAR; blackening uploads a black screen', async () => {
    const r = await editorRig();
    r.select({ kind: 'key', index: 1 });
    await r.edit.setKeyAction(1, 6);
    r.lines();
    await r.edit.setKeyAction(0, 0);
    assert.deepEqual(r.lines(), ['SET_KEYMAP:0:1:0:0', 'OLED_CLEAR:0:1']);
    await r.edit.blackenKeyScreen();
    assert.deepEqual(r.lines(), ['SET_LABEL:0:1:', ...chunkLines(0, 1, new Uint8Array(360))]);
  });
});

describe('a binding the keyboard refuses is put back on the page', () => {
  // A key's or knob's macro number is one byte: the keyboard answers ERR:RANGE to macro 300.
  const refusedBy = (r) => (v, kind, slot, a) => (kind === 'keys'
    ? r.client.setKeymap(0, slot, a.modifier, a.keycode)
    : r.client.setRotary(0, slot, a.type, a.modifier, a.keycode));
  const cases = [
    {
      name: 'a key of the page',
      variants: [],
      write: (r) => r.edit.setKeyAction(251, 300),
      shown: (r) => r.ed.keyActionOf(0),
      before: { modifier: 1, keycode: 6 },
      sent: ['SET_KEYMAP:0:0:251:300'],
      told: /^No se pudo escribir la asignación: El teclado ha rechazado la tecla 1 del perfil 1 \(ERR:RANGE\)$/,
    },
    {
      name: 'a key inside the variant the keyboard runs',
      variants: [{ id: 'v1', profile: 0, page: 0, name: 'Editor', matches: ['editor'], field: 'any', keys: { 0: { modifier: 2, keycode: 5 } }, rotary: {}, labels: {} }],
      write: (r) => r.edit.setKeyAction(251, 300),
      shown: (r) => r.ed.keyActionOf(0),
      before: { modifier: 2, keycode: 5 },
      sent: ['SET_KEYMAP:0:0:251:300'],
      told: /^No se pudo escribir la asignación: .*\(ERR:RANGE\)$/,
    },
    {
      name: 'a knob turn of the page',
      variants: [],
      write: (r) => r.edit.setRotaryAction({ type: 2, modifier: 251, keycode: 300 }),
      shown: (r) => r.ed.rotaryActionOf(2),
      before: { type: 1, modifier: 0, keycode: 9 },
      sent: ['SET_ROTARY:0:2:2:251:300'],
      told: /^No se pudo escribir la acción del mando: .*\(ERR:RANGE\)$/,
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const r = await editorRig({ profiles: [{ name: 'A', pages: [{ keys: { 0: [1, 6] }, labels: { 0: 'Copiar' }, rotary: { 2: [1, 0, 9] } }] }], variants: c.variants });
      if (c.variants.length) {
        r.deps.variants.applied = 'v1';
        r.deps.variants.writeVariantValue = refusedBy(r);
        r.ed.st.variantId = 'v1';
      }
      r.select(c.name.includes('knob') ? { kind: 'rotary', slot: 2 } : { kind: 'key', index: 0 });
      let drawn = 0;
      const render = r.ed.hooks.render;
      r.ed.hooks.render = () => { drawn++; render?.(); };
      r.lines();
      assert.equal(await c.write(r), false);
      assert.deepEqual(r.lines(), c.sent);
      assert.deepEqual(c.shown(r), c.before);
      assert.ok(drawn >= 2, 'drawn again once put back');
      assert.equal(r.toasts.length, 1, JSON.stringify(r.toasts));
      assert.match(r.toasts[0][0], c.told);
      assert.equal(r.toasts[0][1], 'error');
      assert.equal(r.ed.canUndo(), false, 'nothing to undo: nothing changed');
      assert.equal(r.model.ram.profiles[0].pages[0].labels[0], 'Copiar');
    });
  }

  test('a write that went out unanswered is left as the page has it: the keyboard may hold it', async () => {
    const r = await editorRig({ profiles: [{ name: 'A', pages: [{ keys: { 0: [1, 6] } }] }] });
    r.select({ kind: 'key', index: 0 });
    const handle = r.model.handle.bind(r.model);
    r.model.handle = (line) => (line.startsWith('SET_KEYMAP') ? [] : handle(line));
    assert.equal(await r.edit.setKeyAction(1, 25), false);
    assert.deepEqual(r.ed.keyActionOf(0), { modifier: 1, keycode: 25 });
  });
});

describe('copy and paste', () => {
  test('a copied key pastes its action, label and icon; a pasted label with a line break goes out as one line', async () => {
    const drawn = patternIcon(5);
    const r = await editorRig({ profiles: [{ name: 'A', pages: [{ keys: { 0: [1, 6] }, labels: { 0: 'Uno\nDos' }, icons: { 0: drawn } }] }] });
    await r.cache.loadProfileIcons(0);
    r.select({ kind: 'key', index: 0 });
    assert.equal(r.edit.copyKeys(), true);
    r.select({ kind: 'key', index: 4 });
    r.lines();
    await r.edit.pasteKeys();
    assert.deepEqual(r.lines(), [
      'SET_KEYMAP:0:4:1:6', 'SET_LABEL:0:4:Copiar', ...chunkLines(0, 4, copyIcon),
      'SET_LABEL:0:4:Uno Dos', ...chunkLines(0, 4, drawn),
    ]);
    assert.deepEqual(r.toasts.at(-1), ['Tecla pegada', 'success']);
  });

  test('a key\'s own macro is copied into a new id; a named macro is shared', async () => {
    const r = await editorRig({
      profiles: [{ name: 'A', pages: [{ keys: { 0: [251, 1], 1: [251, 2] } }] }],
      macros: [{ id: 1, actions: [{ type: 'hotkey', modifier: 1, keycode: 6 }, { type: 'hotkey', modifier: 1, keycode: 25 }] }, { id: 2, name: 'Build', actions: [] }],
    });
    const macros = r.deps.macros;
    r.ed.st.multiKeys = [0, 1];
    r.select({ kind: 'key', index: 1 });
    r.edit.copyKeys();
    r.ed.st.multiKeys = [5, 6];
    await r.edit.pasteKeys();
    const keys = r.model.ram.profiles[0].pages[0].keys;
    assert.deepEqual(keys[5], [251, 3]);
    assert.deepEqual(keys[6], [251, 2]);
    assert.deepEqual(macros.findMacro(3).actions, macros.findMacro(1).actions);
    assert.notEqual(macros.findMacro(3).actions, macros.findMacro(1).actions);
    assert.deepEqual(r.toasts.at(-1), ['2 teclas pegadas', 'success']);
  });

  test('keys whose own macros need more ids than a key can run free are not pasted: nothing is made or written', async () => {
    const range = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => from + i);
    const own = { actions: [{ type: 'hotkey', modifier: 1, keycode: 6 }] };
    // the file's list, the keys pasted to: one copy of macro 1 for each
    const cases = [[range(1, 255), [5]], [range(1, 300), [5]], [range(1, 254), [5, 6]]];
    for (const [ids, targets] of cases) {
      const r = await editorRig({
        profiles: [{ name: 'A', pages: [{ keys: { 0: [251, 1] } }] }],
        macros: ids.map((id) => ({ id, ...structuredClone(own) })),
      });
      r.select({ kind: 'key', index: 0 });
      r.edit.copyKeys();
      r.ed.st.multiKeys = targets;
      r.lines();
      assert.equal(await r.edit.pasteKeys(), false);
      assert.deepEqual(r.lines(), [], `${ids.length} macros`);
      assert.deepEqual(r.deps.macros.list.map((m) => m.id), ids);
      assert.deepEqual(r.toasts.at(-1), ['No queda ningún número libre para una macro nueva: una tecla o un mando solo puede usar las macros de número hasta el 255. Borra alguna que no uses.', 'error']);
    }
  });

  test('a copy waits for icons still being read', async () => {
    const r = await editorRig({ profiles: [{ name: 'A', pages: [{ icons: { 0: patternIcon(1) } }] }] });
    r.select({ kind: 'key', index: 0 });
    assert.equal(r.edit.copyKeys(), false);
    assert.deepEqual(r.toasts.at(-1), ['Los iconos de este perfil aún se están cargando. Prueba en un momento.', 'error']);
  });
});

describe('reordering the keys with screens', () => {
  const layout = { keys: { 0: [1, 6], 1: [1, 25], 2: [1, 27], 3: [1, 29], 10: [1, 4] }, labels: { 0: 'A', 1: 'B', 2: 'C', 3: 'D', 9: 'J' } };

  test('0 → 3 moves key 1 to key 4 and keys 2-4 down, one "mover teclas" entry', async () => {
    const r = await editorRig({ profiles: [{ name: 'A', pages: [layout] }] });
    await r.cache.loadProfileIcons(0);
    r.lines();
    await r.edit.reorderKeys(0, 3);
    assert.deepEqual(r.lines(), [
      'SET_KEYMAP:0:0:1:25', 'SET_LABEL:0:0:B', 'SET_KEYMAP:0:1:1:27', 'SET_LABEL:0:1:C',
      'SET_KEYMAP:0:2:1:29', 'SET_LABEL:0:2:D', 'SET_KEYMAP:0:3:1:6', 'SET_LABEL:0:3:A',
    ]);
    assert.deepEqual(r.ed.undoEntries().map((e) => e.label), ['mover teclas']);
    await r.ed.undoLastChange();
    assert.deepEqual(r.model.ram.profiles[0].pages[0].labels.slice(0, 4), ['A', 'B', 'C', 'D']);
  });

  test('9 → 0 brings key 11 to the front', async () => {
    const r = await editorRig({ profiles: [{ name: 'A', pages: [layout] }] });
    await r.cache.loadProfileIcons(0);
    r.lines();
    await r.edit.reorderKeys(9, 0);
    const sent = r.lines();
    assert.deepEqual(sent.slice(0, 2), ['SET_KEYMAP:0:0:1:4', 'SET_LABEL:0:0:J']);
    assert.deepEqual(sent.slice(8, 10), ['SET_KEYMAP:0:4:1:29', 'SET_LABEL:0:4:D']);
    assert.deepEqual(sent.slice(-2), ['SET_KEYMAP:0:10:0:0', 'SET_LABEL:0:9:']);
    assert.equal(sent.length, 20);
  });

  test('a refused reorder forgets the moved icons before reading again', async () => {
    const r = await editorRig({ profiles: [{ name: 'A', pages: [{ icons: { 0: patternIcon(1) } }] }] });
    await r.cache.loadProfileIcons(0);
    const reads = [];
    r.cache.onIconsChanged(() => reads.push(r.cache.hasIcon(0, 1, 0)));
    r.bridge.failNextSend = 'cable';
    await r.edit.reorderKeys(0, 1);
    assert.deepEqual(r.toasts.at(-1), ['El teclado no confirmó el cambio de orden: se vuelve a leer', 'error']);
    assert.equal(r.cache.hasIcon(0, 1, 0), false);
    assert.ok(reads.includes(false));
  });
});

describe('knob and wheel writes', () => {
  test('scrolling on the left knob fills both turns; the volume pair goes up on WHEEL_CCW', async () => {
    const r = await editorRig();
    r.select({ kind: 'rotary', slot: 0 });
    r.lines();
    await r.edit.setRotaryAction({ type: 3, modifier: 0, keycode: 0 });
    assert.deepEqual(r.lines(), ['SET_ROTARY:0:0:3:0:0', 'SET_ROTARY:0:1:3:0:0']);
    r.select({ kind: 'rotary', slot: 6 });
    await r.actions.setConsumerPair('volumen');
    assert.deepEqual(r.lines(), ['SET_ROTARY:0:7:1:0:7', 'SET_ROTARY:0:6:1:0:8']);
    await r.actions.invertRotaryPair();
    assert.deepEqual(r.lines(), ['SET_ROTARY:0:6:1:0:7', 'SET_ROTARY:0:7:1:0:8']);
  });

  test('a plugin turn action with step 5 binds +5 forward (WHEEL_CCW) and −5 backward', async () => {
    const plugin = { id: 'obs', name: 'OBS', actions: [{ op: 'vol', label: 'Volumen', targets: ['turn'], step: 5 }] };
    const r = await editorRig({ plugins: { pluginAction: (id, op) => (id === 'obs' ? { plugin, action: plugin.actions.find((a) => a.op === op) } : null) } });
    r.select({ kind: 'rotary', slot: 6 });
    r.lines();
    await r.actions.setPluginRotaryAction('obs', 'vol');
    assert.deepEqual(r.lines(), ['SET_ROTARY:0:7:2:251:1', 'SET_ROTARY:0:6:2:251:2']);
    const m = r.deps.macros;
    assert.deepEqual(m.findMacro(1).actions, [{ type: 'plugin', plugin: 'obs', op: 'vol', value: 5 }]);
    assert.deepEqual(m.findMacro(2).actions, [{ type: 'plugin', plugin: 'obs', op: 'vol', value: -5 }]);
  });

  test('SUPER layer writes land 8 slots up', async () => {
    const r = await editorRig();
    r.ed.st.layer = 'super';
    r.select({ kind: 'rotary', slot: 2 });
    r.lines();
    await r.edit.setRotaryAction({ type: 7, modifier: 0, keycode: 1 });
    assert.deepEqual(r.lines(), ['SET_ROTARY:0:10:7:0:1']);
  });
});
