// The Macros view: folders, search and orders, the detail pane, new / duplicate / delete with their refusals,
// renaming, opening a target; and the key inspector's macro picker with its "Nueva macro…".
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { installPage, settle } from './support/dom.js';
import { typingTests } from './support/typing.js';

const window = installPage();
const { macrosRig, profileWith } = await import('./support/macros-rig.js');
const { KeyboardModel } = await import('../virtual-device/vocabulary.js');
const { decodeMacroStore } = await import('../../web/src/macro-store.js');
const { kindOfAction } = await import('../../web/src/views/key-inspector.js');

const bind = (id) => ({ modifier: 251, keycode: id });
const slot = (keyboard, id) => keyboard.ram.macros[id].map((x) => [x.type, x.a, x.b, x.repeat, x.gap]);
const delay = (ms) => ({ type: 'delay', ms });

// Waits for a condition the page reaches by itself (a drawing in stretches, a slot emptied after the store's write).
async function until(check, what) {
  for (let i = 0; i < 2000 && !(await check()); i++) await new Promise((resolve) => setTimeout(resolve, 2));
  assert.ok(await check(), `waited in vain for ${what}`);
}

// The model given the store's storeWritten, as the page's macros service hands it to the view.
function pageLike(r) {
  r.model.storeWritten = () => r.macroStore.storeWritten();
}

async function shown(options) {
  const r = await macrosRig(options);
  await r.view.shown();
  return r;
}

const rowNames = (r) => r.$$('.mv-row .mv-row-name').map((el) => el.textContent);
const pickerNames = (r, action) => {
  const host = document.createElement('div');
  host.innerHTML = r.view.macroPicker(action);
  return [...host.querySelectorAll('option')].map((o) => o.textContent);
};

describe('list pane', () => {
  test('folders by use, with counts, usage texts and the PC mark; a folder closes on click', async () => {
    const r = await shown({
      macros: [
        { id: 1, name: 'Copiar', actions: [delay(5)] },
        { id: 2, name: 'Abrir GIMP', actions: [{ type: 'open_app', target: '/usr/bin/gimp' }, delay(5)] },
        { id: 3, name: 'Suelta', actions: [delay(1)] },
        // a key's own text macro: the key's tabs leave it unnamed
        { id: 4, actions: [{ type: 'text', text: 'hola' }] },
      ],
      profiles: [profileWith('Fotos', { 0: bind(1), 1: bind(2), 2: bind(1) })],
    });
    assert.equal(r.$('.mv-count').textContent, '3');
    assert.deepEqual(r.$$('.mv-folder-name').map((f) => f.textContent), ['Fotos', 'Sin asignar']);
    assert.deepEqual(r.$$('.mv-folder-count').map((f) => f.textContent), ['2', '1']);
    assert.deepEqual(r.$$('.mv-row small').map((s) => s.textContent), ['Secuencia · en 1 sitio', 'Secuencia · en 2 sitios', 'Secuencia · sin asignar']);
    assert.deepEqual(r.$$('.mv-row').map((row) => !!row.querySelector('.me-pc')), [true, false, false]);
    await r.click('.mv-folder-head[data-folder="Fotos"]');
    assert.deepEqual(rowNames(r), ['Suelta']);
  });

  test('search finds a macro by the program it opens; all folders open while searching; nothing found says so', async () => {
    const r = await shown({
      macros: [
        { id: 1, name: 'Retocar', actions: [{ type: 'open_app', target: 'C:/Programas/GIMP/gimp.exe' }, delay(5)] },
        { id: 2, name: 'Otra', actions: [{ type: 'text', text: 'Un saludo' }, delay(5)] },
        { id: 3, name: 'gimp a mano', actions: [delay(5)] },
      ],
    });
    await r.click('.mv-folder-head[data-folder="Sin asignar"]');
    assert.deepEqual(rowNames(r), []);
    await r.type('[data-act="mv-search"]', '  Gimp ', false);
    assert.deepEqual(rowNames(r), ['gimp a mano', 'Retocar']);
    await r.type('[data-act="mv-search"]', 'saludo', false);
    assert.deepEqual(rowNames(r), ['Otra']);
    await r.type('[data-act="mv-search"]', 'zz<b>', false);
    assert.equal(r.$('.mv-empty').textContent, 'Ninguna macro contiene «zz<b>».');
  });

  test('orders: A–Z with Spanish collation, by use, by id', async () => {
    const names = ['Zeta', 'ñandú', 'Ábaco', 'nube', 'abeto'];
    const r = await shown({
      macros: names.map((name, i) => ({ id: i + 1, name, actions: [delay(1)] })),
      profiles: [profileWith('P', { 0: bind(1), 1: bind(1), 2: bind(4) })],
    });
    await r.click('.mv-folder-head[data-folder="P"]');
    assert.deepEqual(rowNames(r), ['Ábaco', 'abeto', 'ñandú']);
    await r.click('.mv-folder-head[data-folder="P"]');
    await r.click('.mv-folder-head[data-folder="Sin asignar"]');
    r.view.state.closed.clear();
    await r.click('[data-act="mv-order"][data-order="use"]');
    assert.deepEqual(rowNames(r), ['Zeta', 'nube', 'Ábaco', 'abeto', 'ñandú']);
    await r.click('[data-act="mv-order"][data-order="id"]');
    assert.deepEqual(rowNames(r), ['Zeta', 'nube', 'ñandú', 'Ábaco', 'abeto']);
  });

  test('no macros at all', async () => {
    const r = await shown({ macros: [] });
    assert.equal(r.$('.mv-empty').textContent, 'Aún no hay macros.');
    assert.equal(r.$('.mv-intro h2').textContent, 'Tus macros');
  });
});

describe('detail pane', () => {
  test('the selected macro: badge, expanded step count and time, first 14 steps, where it is used', async () => {
    const actions = [{ type: 'hotkey', modifier: 1, keycode: 6, count: 4, gap: 100 }];
    const r = await shown({
      macros: [{ id: 1, name: 'Muchos', actions }, { id: 2, name: 'Llama', actions: [{ type: 'call', macro: 1 }] }],
      profiles: [profileWith('Fotos', { 13: bind(1) })],
      archived: [{ name: 'Viejo', data: profileWith('Viejo', { 0: bind(1) }) }],
    });
    await r.click('.mv-row[data-id="1"]');
    assert.equal(r.$('.mv-stats').textContent, '19 pasos · ≈ 300 ms');
    assert.equal(r.$$('.mv-steps li').length, 14);
    assert.equal(r.$('.mv-steps + .mv-note').textContent, 'y 5 más');
    assert.deepEqual(r.$$('.mv-uses li').map((li) => [li.textContent, li.className]), [
      ['Fotos · página 1 · tecla 2 (SUPER)', ''],
      ['Viejo · página 1 · tecla 1', 'archived'],
      ['Macro «Llama»', ''],
    ]);
    assert.ok(r.$('[data-act="mv-edit"]'));
  });

  test('a power macro is not editable here; an empty one offers "Añadir pasos"', async () => {
    const r = await shown({ macros: [{ id: 1, name: 'Apagar', actions: [{ type: 'system_power', mode: 'shutdown' }, delay(1)] }, { id: 2, name: 'Nada', actions: [] }] });
    await r.click('.mv-row[data-id="1"]');
    assert.equal(r.$('[data-act="mv-edit"]'), null);
    assert.match(r.$('.mv-detail').textContent, /Esta acción se cambia desde la pestaña Multimedia de su tecla\./);
    assert.equal(r.$('.mv-badge').textContent, 'Necesita la app Teko?');
    await r.click('.mv-row[data-id="2"]');
    assert.match(r.$('.mv-detail').textContent, /Todavía no tiene pasos\./);
    // empty: it does nothing anywhere, so it neither needs the PC nor works without it
    assert.equal(r.$('.mv-badge').textContent, 'Vacía: todavía no hace nada');
    await r.click('.mv-link[data-act="mv-edit"]');
    assert.equal(r.view.editor.macroId(), 2);
  });

  test('renaming: typing renames the row at once; leaving empty gives a free "Macro" name and saves', async () => {
    const r = await shown({ macros: [{ id: 1, name: 'Uno', actions: [delay(1)] }, { id: 2, name: 'Macro', actions: [delay(1)] }] });
    await r.click('.mv-row[data-id="1"]');
    await r.type('[data-act="mv-name"]', 'Nuevo nombre', false);
    assert.equal(r.$('.mv-row[data-id="1"] .mv-row-name').textContent, 'Nuevo nombre');
    // Left twice with the same text: the name is written once.
    const before = r.config.writes.length;
    await r.type('[data-act="mv-name"]', 'Nuevo nombre');
    await r.type('[data-act="mv-name"]', 'Nuevo nombre');
    assert.equal(r.config.writes.length, before + 1);
    assert.equal(r.lastWrite().macros.find((m) => m.id === 1).name, 'Nuevo nombre');
    await r.type('[data-act="mv-name"]', '   ');
    assert.equal(r.model.findMacro(1).name, 'Macro (2)');
    assert.equal(r.lastWrite().macros.find((m) => m.id === 1).name, 'Macro (2)');
  });
});

describe('actions', () => {
  test('"Nueva macro" stops at 254; the key picker may still make 255 but not 256', async () => {
    const full = Array.from({ length: 254 }, (_, i) => ({ id: i + 1, name: `M${i + 1}`, actions: [delay(1)] }));
    const r = await shown({ macros: full });
    await r.click('[data-act="mv-new"]');
    assert.deepEqual(r.toasts.at(-1), ['No caben más macros: borra alguna que no uses', 'error']);
    assert.equal(r.model.getMacros().length, 254);
    assert.equal(r.view.editor.isOpen(), false);
    assert.equal(await r.view.createMacroForKey(), 255);
    assert.equal(r.model.findMacro(255).name, 'Macro nueva');
    assert.equal(await r.view.createMacroForKey(), null);
    assert.deepEqual(r.toasts.at(-1), ['No caben más macros: borra alguna que no uses', 'error']);
    assert.equal(r.model.findMacro(256), null);
  });

  test('"Nueva macro" adds a uniquely named empty macro and opens the editor; "Duplicar" copies it', async () => {
    const r = await shown({ macros: [{ id: 1, name: 'macro nueva', actions: [delay(7)] }] });
    await r.click('[data-act="mv-new"]');
    assert.deepEqual(r.model.findMacro(2), { id: 2, name: 'Macro nueva (2)', actions: [] });
    assert.equal(r.view.editor.macroId(), 2);
    await r.click('[data-act="me-cancel"]');
    await r.click('.mv-row[data-id="1"]');
    await r.click('[data-act="mv-duplicate"]');
    assert.equal(r.model.findMacro(3).name, 'macro nueva (copia)');
    assert.deepEqual(r.model.findMacro(3).actions, [delay(7)]);
    assert.deepEqual(r.toasts.at(-1), ['Macro duplicada', 'success']);
    assert.equal(r.view.state.selected, 3);
  });

  test('"Nueva macro" pressed while the list is still being read waits for it, so the new macro is kept and saved', async () => {
    const r = await macrosRig({ macros: [{ id: 1, name: 'A', actions: [] }] });
    r.view.render();
    const showing = r.view.shown();
    await r.click('[data-act="mv-new"]');
    await showing;
    assert.equal(r.model.findMacro(2)?.name, 'Macro nueva');
    await r.click('[data-act="me-group"][data-group="wait"]');
    await r.click('[data-act="me-add-wait"]');
    await r.click('[data-act="me-save"]');
    assert.deepEqual(r.lastWrite().macros.find((m) => m.id === 2).actions, [delay(100)]);
  });

  test('actions need a connected keyboard', async () => {
    const r = await shown({ macros: [{ id: 1, name: 'A', actions: [] }], connected: false });
    await r.click('[data-act="mv-new"]');
    assert.equal(r.model.getMacros().length, 1);
  });

  test('delete is refused while an archived profile or a key uses the macro', async () => {
    const r = await shown({
      macros: [{ id: 1, name: 'Archivada', actions: [delay(1)] }, { id: 2, name: 'En tecla', actions: [delay(1)] }],
      profiles: [profileWith('P', {}, { 3: { type: 2, modifier: 251, keycode: 2 } })],
      archived: [{ name: 'Viejo', data: profileWith('Viejo', { 4: bind(1) }) }],
    });
    await r.click('.mv-row[data-id="1"]');
    await r.click('[data-act="mv-delete"]');
    assert.deepEqual(r.toasts.at(-1), ['La usa un perfil archivado: actívalo o cámbiala allí antes de borrarla', 'error']);
    await r.click('.mv-row[data-id="2"]');
    await r.click('[data-act="mv-delete"]');
    assert.deepEqual(r.toasts.at(-1), ['La usan teclas o mandos: quítala antes de esas teclas', 'error']);
    assert.equal(r.asked.length, 0);
    assert.equal(r.model.getMacros().length, 2);
  });

  test('delete asks with the places left without action; refusing keeps it, accepting blanks its calls and saves', async () => {
    const r = await shown({
      macros: [{ id: 1, name: 'Base', actions: [delay(1)] }, { id: 2, name: 'Usa <base>', actions: [{ type: 'call', macro: 1 }, delay(2)] }],
      answer: false,
    });
    await r.click('.mv-row[data-id="1"]');
    await r.click('[data-act="mv-delete"]');
    assert.deepEqual(r.asked.at(-1), {
      titulo: '¿Borrar «Base»?', mensaje: 'Estos sitios se quedarán sin acción:\n• Macro «Usa <base>»', aceptar: 'Borrar', peligro: true,
    });
    assert.ok(r.model.findMacro(1));
    r.answer(true);
    await r.click('[data-act="mv-delete"]');
    assert.equal(r.model.findMacro(1), null);
    assert.deepEqual(r.lastWrite().macros, [{ id: 2, name: 'Usa <base>', actions: [{ type: 'call', macro: null }, delay(2)] }]);
    assert.equal(r.view.state.selected, null);
    await r.click('.mv-row[data-id="2"]');
    await r.click('[data-act="mv-delete"]');
    assert.equal(r.asked.at(-1).mensaje, 'Ninguna tecla la usa.');
  });

  test('"Nueva macro" pressed while a deletion is still being written: made once the deletion is, the deleted one stays gone', async () => {
    const r = await shown({ macros: [{ id: 1, name: 'A', actions: [delay(1)] }, { id: 2, name: 'B', actions: [delay(1)] }] });
    // each write is made and answered only when the test says
    const patch = r.config.patch;
    const held = [];
    r.config.patch = (changes) => new Promise((resolve, reject) => held.push(() => patch(changes).then(resolve, reject)));
    await r.click('.mv-row[data-id="2"]');
    await r.click('[data-act="mv-delete"]');
    await until(() => held.length === 1, 'the deletion sent');
    await r.click('[data-act="mv-new"]');
    while (!r.view.editor.isOpen()) {
      if (held.length) held.shift()();
      await settle();
    }
    const names = (list) => list.map((m) => [m.id, m.name]);
    assert.deepEqual(names(r.config.doc.macros), [[1, 'A'], [2, 'Macro nueva']]);
    assert.deepEqual(names(r.model.getMacros()), [[1, 'A'], [2, 'Macro nueva']]);
    assert.equal(r.view.editor.macroId(), 2);
  });

  test('deleting a called macro sends its caller again: a new macro taking the id is not what the caller\'s key plays', async () => {
    const keyboard = new KeyboardModel();
    keyboard.ram.profiles[0].pages[0].keys[0] = [251, 2];
    const r = await shown({
      keyboard,
      macros: [
        { id: 1, name: 'Callee', actions: [{ type: 'hotkey', modifier: 2, keycode: 4 }] },
        { id: 2, name: 'Caller', actions: [{ type: 'call', macro: 1 }, delay(100)] },
      ],
      profiles: [profileWith('Uno', { 0: bind(2) })],
    });
    await r.model.syncAllMacrosToDevice();
    pageLike(r);
    assert.deepEqual(slot(keyboard, 2), [[7, 1, 0, 1, 0], [1, 100, 0, 1, 0]]);
    await r.click('.mv-row[data-id="1"]');
    await r.click('[data-act="mv-delete"]');
    // the delete is done once the keyboard holds it: the caller's call blank; the callee's slot is emptied once the
    // keyboard's store no longer holds it
    assert.deepEqual(slot(keyboard, 2), [[7, 255, 0, 1, 0], [1, 100, 0, 1, 0]]);
    assert.deepEqual(slot(keyboard, 1), [[2, 2, 4, 1, 0]]);
    await r.macroStore.flushStoreWrite();
    await until(() => slot(keyboard, 1).length === 0, 'the callee\'s slot emptied');
    await r.click('[data-act="mv-new"]');
    assert.equal(r.view.editor.macroId(), 1, 'the new macro takes the freed id');
    await r.click('[data-act="me-group"][data-group="wait"]');
    await r.click('[data-act="me-add-wait"]');
    await r.click('[data-act="me-save"]');
    await r.model.uploadsSettled();
    assert.deepEqual(slot(keyboard, 1), [[1, 100, 0, 1, 0]]);
    assert.deepEqual(keyboard.keyEvent(1, true).filter((l) => l.startsWith('MACRO:')), []);
    assert.deepEqual(keyboard.macroRuns.map((run) => [run.slot, run.steps[0].type, run.steps[0].a]), [[2, 7, 255]]);
  });

  test('opening a target while the editor has unsaved steps asks first', async () => {
    const r = await shown({ macros: [{ id: 1, name: 'A', actions: [] }, { id: 2, name: 'B', actions: [] }], answer: false });
    await r.view.openTarget({ macro: 1, edit: true });
    await r.click('[data-act="me-group"][data-group="wait"]');
    await r.click('[data-act="me-add-wait"]');
    await r.view.openTarget({ macro: 2, edit: true });
    assert.equal(r.asked.at(-1).mensaje, 'La macro que estabas editando tiene pasos sin guardar.');
    assert.equal(r.view.editor.macroId(), 1);
    r.answer(true);
    await r.view.openTarget({ macro: 2, edit: true });
    assert.equal(r.view.editor.macroId(), 2);
  });
});

describe('a delete, a rename, a duplicate or a new macro: whole or not at all', () => {
  // Callee (Shift+A) is called by Caller, which key 1 runs; a variant's key 4 runs Callee too. Both are on the
  // keyboard's slots and in its macro store.
  async function started() {
    const keyboard = new KeyboardModel();
    keyboard.ram.profiles[0].pages[0].keys[0] = [251, 2];
    const r = await shown({
      keyboard,
      macros: [
        { id: 1, name: 'Callee', actions: [{ type: 'hotkey', modifier: 2, keycode: 4 }] },
        { id: 2, name: 'Caller', actions: [{ type: 'call', macro: 1 }, delay(100)] },
      ],
      profiles: [profileWith('Uno', { 0: bind(2) })],
      profileVariants: [{ id: 'v1', profile: 0, page: 0, name: 'Hoja', matches: ['hoja'], keys: { 3: bind(1) } }],
    });
    await r.model.syncAllMacrosToDevice();
    await r.model.uploadsSettled();
    await r.macroStore.flushStoreWrite();
    pageLike(r);
    return { r, keyboard };
  }

  const stored = async (keyboard) => (await decodeMacroStore(keyboard.stores.MSTORE.data)).map((m) => [m.id, m.name, m.actions]);
  const slots = (keyboard) => [1, 2, 3].map((id) => slot(keyboard, id));
  // What the page and the keyboard hold: memory, the list drawn, the file, the slots, the macro store.
  const held = async (r, keyboard) => {
    await r.model.uploadsSettled();
    await r.macroStore.flushStoreWrite();
    return {
      memory: structuredClone(r.model.getMacros()),
      rows: rowNames(r),
      file: structuredClone(r.config.doc.macros),
      slots: slots(keyboard),
      store: await stored(keyboard),
      variant: structuredClone(r.variants.variantList()[0].keys),
    };
  };

  const calleeGone = [[2, 'Caller', [{ type: 'call', macro: null }, delay(100)]]];

  test('a delete whose store write fails is told, and its slot keeps the steps the store still holds', async () => {
    const { r, keyboard } = await started();
    keyboard.failCommand('MSTORE_BEGIN', '', { reason: 'BUSY' });
    await r.click('.mv-row[data-id="1"]');
    await r.click('[data-act="mv-delete"]');
    assert.deepEqual(r.config.doc.macros.map((m) => m.id), [2], 'gone from the PC');
    await assert.rejects(r.macroStore.flushStoreWrite());
    await until(() => r.toasts.some(([t]) => t.startsWith('«Callee» se ha borrado en el PC, pero no del teclado, que la sigue guardando')), 'the failure told');
    assert.equal(r.toasts.at(-1)[1], 'error');
    assert.ok((await stored(keyboard)).some(([id]) => id === 1), 'the store keeps it');
    assert.deepEqual(slot(keyboard, 1), [[2, 2, 4, 1, 0]], 'and so does its slot');
  });
  const cases = [
    {
      name: 'delete',
      act: async (r) => r.click('[data-act="mv-delete"]'),
      error: 'No se pudo borrar la macro: disco lleno',
      async whole(r, keyboard, before) {
        assert.deepEqual(r.model.getMacros().map((m) => [m.id, m.name, m.actions]), calleeGone);
        assert.deepEqual(r.config.doc.macros.map((m) => [m.id, m.name, m.actions]), calleeGone);
        // the caller's call blank: a new macro 1 is never what key 1 plays; the callee's slot is emptied once the
        // keyboard's store has taken the list without it
        await r.macroStore.flushStoreWrite();
        assert.deepEqual(await stored(keyboard), calleeGone);
        await until(() => slot(keyboard, 1).length === 0, 'the callee\'s slot emptied');
        assert.deepEqual(slots(keyboard), [[], [[7, 255, 0, 1, 0], [1, 100, 0, 1, 0]], []]);
        assert.deepEqual(r.variants.variantList()[0].keys, {});
        assert.deepEqual(r.config.doc.profileVariants[0].keys, {});
        assert.deepEqual(rowNames(r), ['Caller']);
        assert.notDeepEqual(before.variant, {});
      },
    },
    {
      name: 'rename',
      // Typed with the field focused, as the user's keys are: the redraw keeps that field in place.
      act: async (r) => {
        r.$('[data-act="mv-name"]').focus();
        await r.type('[data-act="mv-name"]', 'Otro nombre');
      },
      error: 'No se pudo cambiar el nombre de la macro: disco lleno',
      async whole(r, keyboard) {
        assert.equal(r.model.findMacro(1).name, 'Otro nombre');
        assert.equal(r.config.doc.macros.find((m) => m.id === 1).name, 'Otro nombre');
        await r.macroStore.flushStoreWrite();
        assert.equal((await stored(keyboard))[0][1], 'Otro nombre');
        assert.deepEqual(rowNames(r), ['Caller', 'Otro nombre']);
      },
    },
    {
      name: 'duplicate',
      act: async (r) => r.click('[data-act="mv-duplicate"]'),
      error: 'No se pudo duplicar la macro: disco lleno',
      async whole(r, keyboard) {
        assert.equal(r.config.doc.macros.find((m) => m.id === 3)?.name, 'Callee (copia)');
        assert.deepEqual(slot(keyboard, 3), [[2, 2, 4, 1, 0]]);
        await r.macroStore.flushStoreWrite();
        assert.deepEqual((await stored(keyboard)).map(([id]) => id), [1, 2, 3]);
        assert.deepEqual(r.toasts.at(-1), ['Macro duplicada', 'success']);
        assert.equal(r.view.state.selected, 3);
      },
    },
    {
      name: 'new macro',
      act: async (r) => r.click('[data-act="mv-new"]'),
      error: 'No se pudo guardar la macro: disco lleno',
      async whole(r, keyboard) {
        const made = [3, 'Macro nueva', []];
        assert.deepEqual(r.config.doc.macros.map((m) => [m.id, m.name, m.actions]).at(-1), made);
        assert.equal(r.view.editor.macroId(), 3);
        await r.macroStore.flushStoreWrite();
        assert.deepEqual((await stored(keyboard)).at(-1), made);
        assert.equal(r.config.doc.macroStore.pending, false);
      },
    },
  ];
  for (const c of cases) {
    test(`a ${c.name} whose write fails changes nothing and says so; done again, it is written whole`, async () => {
      const { r, keyboard } = await started();
      await r.click('.mv-row[data-id="1"]');
      const before = await held(r, keyboard);
      r.config.failNext('disco lleno');
      await c.act(r);
      assert.deepEqual(r.toasts.at(-1), [c.error, 'error']);
      assert.ok(!r.toasts.some(([text]) => text === 'Macro duplicada'));
      assert.equal(r.macroStore.writePending(), false, 'no store write is scheduled');
      assert.deepEqual(await held(r, keyboard), before);
      assert.equal(r.$('[data-act="mv-name"]').value, 'Callee');
      await c.act(r);
      await r.model.uploadsSettled();
      await c.whole(r, keyboard, before);
    });
  }
});

describe('a one-step macro the user made or named here', () => {
  const cases = [
    ['made with "Nueva macro"', [], async (r) => {
      await r.click('[data-act="mv-new"]');
      await r.click('[data-act="me-group"][data-group="text"]');
      await r.type('[data-act="me-tool-text"]', 'Un saludo', false);
      await r.click('[data-act="me-add-text"]');
    }, 'Macro nueva'],
    ['listed under its generated name, edited down to its text', [{ id: 1, actions: [delay(5), { type: 'text', text: 'Un saludo' }] }], async (r) => {
      await r.click('.mv-row[data-id="1"]');
      await r.click('[data-act="mv-edit"]');
      await r.click('[data-act="me-remove"][data-idx="0"]');
    }, 'Macro 1'],
  ];
  for (const [name, macros, make, listedAs] of cases) {
    test(`a text macro ${name} stays in the list after "Guardar", after the list is read again, and in a key's picker`, async () => {
      const r = await shown({ macros: [...macros, { id: 7, actions: [{ type: 'text', text: 'De una tecla' }] }] });
      await make(r);
      await r.click('[data-act="me-save"]');
      assert.deepEqual(r.toasts.at(-1), ['Macro guardada', 'success']);
      assert.deepEqual(r.config.doc.macros.find((m) => m.name === listedAs)?.actions, [{ type: 'text', text: 'Un saludo' }]);
      assert.deepEqual(rowNames(r), [listedAs]);
      await r.view.shown();
      assert.deepEqual(rowNames(r), [listedAs]);
      // the key's own text macro stays out of the list
      assert.deepEqual(pickerNames(r, { modifier: 0, keycode: 0 }), ['— ninguna —', listedAs]);
      // a key bound to the user's macro shows it in its macro picker, not in the text tab that edits a key's own
      const made = r.model.getMacros().find((m) => m.name === listedAs);
      assert.equal(kindOfAction(bind(made.id), r.model), 'sequence');
      assert.equal(kindOfAction(bind(7), r.model), 'text');
    });
  }
});

describe('the key\'s macro picker', () => {
  test('options: none, a deleted macro, a macro of the key itself, then the listed ones by name; names stay text', async () => {
    const r = await shown({ macros: [
      { id: 1, name: 'zeta', actions: [delay(1)] },
      { id: 2, name: '<img src=x onerror=alert(1)>', actions: [delay(1)] },
      { id: 3, actions: [{ type: 'text', text: 'Hola' }] },
      { id: 4, name: 'Abre', actions: [{ type: 'open_app', target: 'x' }, delay(1)] },
      { id: 5, name: 'Por hacer', actions: [] },
    ] });
    const host = document.createElement('div');
    const chosen = () => [...host.querySelectorAll('option')].find((o) => o.selected)?.textContent;
    host.innerHTML = r.view.macroPicker(bind(9));
    assert.deepEqual([...host.querySelectorAll('option')].map((o) => [o.textContent, o.selected]), [
      ['— ninguna —', false], ['(macro 9 borrada)', true], ['<img src=x onerror=alert(1)>', false], ['Abre', false], ['Por hacer', false], ['zeta', false],
    ]);
    assert.equal(host.querySelector('img'), null);
    assert.ok(host.querySelector('[data-act="macro-edit-here"]').disabled);
    host.innerHTML = r.view.macroPicker(bind(3));
    assert.equal(chosen(), 'Texto: Hola (de esta tecla)');
    host.innerHTML = r.view.macroPicker(bind(4));
    assert.match(host.textContent, /Esta macro necesita la app Teko abierta en el PC\./);
    host.innerHTML = r.view.macroPicker(bind(5));
    assert.doesNotMatch(host.textContent, /necesita la app Teko/);
    assert.match(host.textContent, /Esta macro está vacía: la tecla no hará nada hasta que le añadas pasos\./);
    host.innerHTML = r.view.macroPicker({ modifier: 0, keycode: 0 });
    assert.equal(chosen(), '— ninguna —');
  });

  test('only the macros a key can hold (a one-byte number) are offered; the note says how many are left out and why', async () => {
    const named = (id) => ({ id, name: `M${id}`, actions: [delay(1)] });
    const cases = [
      // [the list's ids, ids offered, the note]
      [[1, 2, 255], [1, 2, 255], null],
      [[1, 254, 255, 256], [1, 254, 255], '1 macro no sale en esta lista: una tecla solo puede usar las macros de número hasta el 255.'],
      [[2, 300, ...Array.from({ length: 20000 }, (_, i) => 1000 + i)], [2],
        '20.001 macros no salen en esta lista: una tecla solo puede usar las macros de número hasta el 255.'],
    ];
    for (const [ids, offered, note] of cases) {
      const r = await shown({ macros: ids.map(named) });
      const host = document.createElement('div');
      host.innerHTML = r.view.macroPicker({ modifier: 0, keycode: 0 });
      const values = [...host.querySelectorAll('option')].map((o) => o.value).filter(Boolean).map(Number);
      assert.deepEqual(values.sort((a, b) => a - b), offered, String(ids.length));
      const notes = [...host.querySelectorAll('.note')].map((n) => n.textContent);
      if (note) assert.ok(notes.includes(note), JSON.stringify(notes));
      else assert.ok(!notes.some((n) => n.includes('no sale')), JSON.stringify(notes));
    }
  });
});

describe('typing a macro\'s name', () => {
  const until = async (check) => {
    for (let i = 0; i < 500 && !check(); i++) await new Promise((r) => setTimeout(r, 5));
    assert.ok(check(), 'condition never came');
  };
  const MACROS = [{ id: 1, name: 'Uno', actions: [delay(1)] }, { id: 2, name: 'Dos', actions: [delay(1)] }];
  // Each field: how it is reached and a control beside it; the name written is the one in the last saved list.
  const FIELDS = [
    { name: 'in the detail pane', open: (r) => r.click('.mv-row[data-id="1"]'), field: '[data-act="mv-name"]', other: '[data-act="mv-order"]' },
    { name: 'in the macro editor', open: (r) => r.view.openTarget({ macro: 1, edit: true }), field: '[data-act="me-name"]', other: '[data-act="me-group"]' },
  ];
  typingTests({
    test, assert, window, until,
    fields: FIELDS.map((f) => ({
      name: f.name,
      async open() {
        const r = await shown({ macros: MACROS });
        await f.open(r);
        const el = r.$(f.field);
        assert.ok(el, `${f.name}: no field`);
        el.focus();
        el.setSelectionRange(0, el.value.length);
        return {
          el,
          other: () => r.$(f.other),
          written: () => r.lastWrite()?.macros?.find((m) => m.id === 1)?.name,
          redraw: () => r.view.render(),
          settle: () => settle(10),
        };
      },
    })),
  });
});

describe('the withdrawn macros', () => {
  // The keyboard's store holds another "Saludo" at 1 (another computer's); this PC's own version was withdrawn.
  async function withdrawnRig() {
    const keyboard = new KeyboardModel();
    const r = await shown({ keyboard, macros: [{ id: 1, name: 'Saludo', actions: [delay(5)] }, { id: 2, name: 'Otra', actions: [delay(1)] }] });
    r.config.doc.macrosRetiradas = [
      { id: 1, name: 'Saludo', actions: [{ type: 'hotkey', modifier: 2, keycode: 11 }], retiradaEl: '2026-03-01T10:00:00.000Z' },
    ];
    await r.view.shown();
    // a folder of their own, closed until opened
    assert.equal(r.$('.mv-retired .mv-folder-count').textContent, '1');
    assert.deepEqual(r.$$('.mv-retired .mv-row-name'), []);
    await r.click('[data-act="mv-withdrawn"]');
    return { r, keyboard };
  }

  test('are listed in Macros, apart from the list, and one is brought back under a free id, on the keyboard too', async () => {
    const { r, keyboard } = await withdrawnRig();
    assert.deepEqual(r.$$('.mv-retired .mv-row-name').map((el) => el.textContent), ['Saludo']);
    assert.deepEqual(r.$$('.mv-folder:not(.mv-retired) .mv-row-name').map((el) => el.textContent), ['Otra', 'Saludo'], 'not among the macros in use');
    await r.click('.mv-retired [data-act="mv-bring-back"]');
    await r.model.uploadsSettled();
    await r.macroStore.flushStoreWrite();
    assert.deepEqual(r.model.findMacro(3), { id: 3, name: 'Saludo (2)', actions: [{ type: 'hotkey', modifier: 2, keycode: 11 }] });
    assert.deepEqual(r.model.findMacro(1).actions, [delay(5)], 'the macro at its old id stays');
    assert.deepEqual(r.config.doc.macrosRetiradas, []);
    assert.equal(r.$('.mv-retired'), null, 'none left');
    assert.ok((await decodeMacroStore(keyboard.stores.MSTORE.data)).some((m) => m.id === 3 && m.name === 'Saludo (2)'));
    assert.deepEqual(slot(keyboard, 3), [[2, 2, 11, 1, 0]]);
    assert.match(r.toasts.at(-1)[0], /«Saludo \(2\)» vuelve como la macro 3/);
    assert.equal(r.view.state.selected, 3);
  });

  test('one whose macro the list holds again under another id (brought back elsewhere): "Recuperar" shows that one and adds none', async () => {
    const keyboard = new KeyboardModel();
    const saludo = { name: 'Saludo', actions: [{ type: 'hotkey', modifier: 2, keycode: 11 }] };
    const r = await shown({ keyboard, macros: [{ id: 1, name: 'Otra', actions: [delay(1)] }, { id: 4, ...saludo }] });
    r.config.doc.macrosRetiradas = [{ id: 2, ...saludo, retiradaEl: '2026-03-01T10:00:00.000Z' }];
    await r.view.shown();
    await r.click('[data-act="mv-withdrawn"]');
    await r.click('.mv-retired [data-act="mv-bring-back"]');
    await r.model.uploadsSettled();
    assert.deepEqual(r.model.getMacros().map((m) => [m.id, m.name]), [[1, 'Otra'], [4, 'Saludo']]);
    assert.deepEqual(r.config.doc.macrosRetiradas, []);
    assert.match(r.toasts.at(-1)[0], /«Saludo» ya estaba en la lista, como la macro 4/);
    assert.equal(r.view.state.selected, 4);
  });

  test('a failed write brings nothing back and keeps it withdrawn', async () => {
    const { r } = await withdrawnRig();
    r.config.failNext('disco lleno');
    await r.click('.mv-retired [data-act="mv-bring-back"]');
    assert.equal(r.model.findMacro(3), null);
    assert.equal(r.config.doc.macrosRetiradas.length, 1);
    assert.deepEqual(r.toasts.at(-1), ['No se pudo recuperar la macro: disco lleno', 'error']);
    assert.deepEqual(r.$$('.mv-retired .mv-row-name').map((el) => el.textContent), ['Saludo']);
  });
});

describe('a long list', () => {
  const drawn = (r) => until(() => !r.$('.mv-pending'), 'every row drawn');

  test('65,535 macros: drawn as far as the list is looked at, more as it is scrolled, no usage asked row by row', async () => {
    const { LIST_AHEAD_ROWS } = await import('../../web/src/views/macros.js');
    const n = 65535;
    const macros = Array.from({ length: n }, (_, i) => ({ id: i, name: `M${String(i).padStart(5, '0')}`, actions: [delay(1)] }));
    const r = await macrosRig({ macros, profiles: [profileWith('P', { 0: bind(7) })] });
    let asked = 0;
    const macroUsages = r.model.macroUsages;
    r.model.macroUsages = (id) => {
      asked++;
      return macroUsages(id);
    };
    await r.view.shown();
    const waiting = () => until(() => r.$('.mv-pending[data-waiting]'), 'the drawing to wait for a scroll');
    await waiting();
    const rows = () => r.$$('.mv-row').length;
    assert.ok(rows() >= LIST_AHEAD_ROWS && rows() <= LIST_AHEAD_ROWS + 2 * 60, `${rows()} rows drawn of ${n}`);
    assert.equal(r.$('.mv-count').textContent, String(n));
    assert.equal(asked, 0, 'the usages of the whole list are found in one pass');
    // scrolled 2,000 rows down, the rows down to there and beyond are drawn, in order
    const pane = r.$('.mv-scroll[data-pane="list"]');
    pane.scrollTop = 2000 * 46;
    pane.dispatchEvent(new window.Event('scroll'));
    await until(() => rows() >= 2000 + LIST_AHEAD_ROWS, 'rows down to the scroll');
    await waiting();
    assert.ok(rows() <= 2000 + LIST_AHEAD_ROWS + 2 * 60, `${rows()} rows drawn`);
    const names = rowNames(r);
    assert.deepEqual(names.slice(0, 3), ['M00007', 'M00000', 'M00001']);
    assert.equal(names.at(-1), `M${String(rows() - 1).padStart(5, '0')}`, 'the one folder of one row, then the others in order');
  });

  test('a long list in two folders: once it waits for a scroll every spacer says so, and none while it draws', async () => {
    const { LIST_AHEAD_ROWS } = await import('../../web/src/views/macros.js');
    // 1–500 are called by 501–1000: two folders of 500, the second not begun when the first pauses
    const macros = Array.from({ length: 1000 }, (_, i) => ({
      id: i + 1, name: `M${String(i + 1).padStart(4, '0')}`, actions: i < 500 ? [delay(1)] : [{ type: 'call', macro: i - 499 }],
    }));
    const r = await shown({ macros });
    const spacers = () => r.$$('.mv-pending');
    const waiting = () => until(() => spacers().length && spacers().every((s) => s.hasAttribute('data-waiting')), 'every spacer to wait for a scroll');
    await waiting();
    assert.deepEqual(r.$$('.mv-folder-name').map((f) => f.textContent), ['Usadas por otras macros', 'Sin asignar']);
    assert.equal(spacers().length, 2);
    assert.ok(r.$$('.mv-row').length < 1000);
    const pane = r.$('.mv-scroll[data-pane="list"]');
    pane.scrollTop = 700 * 46;
    pane.dispatchEvent(new window.Event('scroll'));
    assert.equal(r.$('.mv-pending[data-waiting]'), null, 'drawing again, no spacer says it waits');
    await until(() => r.$$('.mv-row').length >= 700 + LIST_AHEAD_ROWS || !spacers().length, 'rows down to the scroll');
    await until(() => !spacers().length, 'every row drawn');
    assert.equal(r.$$('.mv-row').length, 1000);
  });

  test('opens with its first rows and draws the rest a stretch at a time, in order, each row as whole', async () => {
    const macros = Array.from({ length: 300 }, (_, i) => ({ id: i + 1, name: `M${String(i + 1).padStart(3, '0')}`, actions: [delay(1)] }));
    macros.push({ id: 301, name: 'Llama', actions: [{ type: 'call', macro: 250 }] });
    const r = await shown({ macros, profiles: [profileWith('P', { 0: bind(2), 1: bind(299) })] });
    const first = r.$$('.mv-row').length;
    assert.ok(first < 301 && first >= 60, `${first} rows at first`);
    assert.ok(r.$('.mv-pending'));
    // a click meanwhile is answered: the view is drawn again and goes on from there
    await r.click('.mv-row[data-id="5"]');
    assert.equal(r.$('.mv-detail .mv-name').value, 'M005');
    await drawn(r);
    assert.deepEqual(r.$$('.mv-folder-name').map((f) => f.textContent), ['P', 'Usadas por otras macros', 'Sin asignar']);
    const names = r.$$('.mv-folder').map((f) => [...f.querySelectorAll('.mv-row-name')].map((el) => el.textContent));
    assert.deepEqual(names[0], ['M002', 'M299']);
    assert.deepEqual(names[1], ['M250']);
    assert.deepEqual(names[2], [...macros.filter((m) => ![2, 299, 250].includes(m.id)).map((m) => m.name)].sort((a, b) => a.localeCompare(b, 'es')));
    assert.equal(r.$('.mv-row[data-id="250"] small').textContent, 'Secuencia · en 1 sitio');
    assert.equal(r.$('.mv-row[data-id="299"] small').textContent, 'Secuencia · en 1 sitio');
    assert.ok(r.$('.mv-row[data-id="5"]').classList.contains('on'));
  });
});
