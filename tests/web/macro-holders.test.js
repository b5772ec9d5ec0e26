// What runs a macro follows it when its id moves, and a new macro's id is one nothing on the keyboard runs: the
// page's own composition (createPage) over the virtual keyboard, with the page's timers on node's manual clock.
// KB1's store and slots 1-3 hold KB1-m1…m3; other computers have left macros in its store and slots.
import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, until, untilTicking, told, hotkey, deskWithMacros, pcThatSaw, storeReadFails, KB1_MACROS as KB1 } from './support/device-desk.js';

mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
globalThis.fetch = async () => ({ ok: true, status: 200, json: async () => ({ schema: 1, rev: 1, fwMin: '2.0', firmware: {} }) });
const { decodeMacroStore, macroFingerprints } = await import('../../web/src/macro-store.js');
const { encodeMacro, MOD_MACRO } = await import('../../web/src/macro-model.js');
const { setHost } = await import('../../web/src/host.js');

const CALL = 7;

const keyWrites = (model, p, slot) => model.log.filter((l) => l.startsWith(`SET_KEYMAP:${p}:${slot}:`));
const calls = (steps) => (steps ?? []).filter((s) => s.type === CALL).map((s) => s.a);

async function addMacro(macros, entry) {
  await macros.commitMacros((list) => [...list, entry], [entry.id]);
}

test('a key bound while the store is unread waits for it, and it and the calls follow the macro the read moves', async () => {
  // Another computer added "Otra" at 4 (store and slot) since this PC saw the store with 1-3.
  const otra = { id: 4, name: 'Otra', actions: [{ type: 'text', text: 'otra' }] };
  const { keyboard } = await deskWithMacros([...KB1, otra]);
  const model = keyboard.model;
  const r = await openPage();
  r.host.config = await pcThatSaw(KB1);
  const readWell = storeReadFails(r);
  const toasts = told(r);
  await r.plugTicking(keyboard);
  const { macros } = r.page;

  // "B-nueva", key 2 bound to it, "B-llama" calling it: made while the store is unread.
  const nueva = macros.nextMacroId();
  assert.equal(nueva, 4, 'the store last seen has 1-3');
  await addMacro(macros, { id: nueva, name: 'B-nueva', actions: [{ type: 'text', text: 'bn' }] });
  model.log.length = 0;
  assert.equal(await r.page.profiles.keyEdit.setKeyAction(MOD_MACRO, nueva, 1), true);
  const llama = macros.nextMacroId();
  await addMacro(macros, { id: llama, name: 'B-llama', actions: [{ type: 'call', macro: nueva }, { type: 'hotkey', modifier: 0, keycode: 9 }] });
  await r.idle();
  assert.deepEqual(keyWrites(model, 0, 1), [], 'nothing of the key on the keyboard while its macro may still move');
  assert.equal(r.store.profiles[0].pages[0].keys[1].keycode, nueva, 'the page shows the key bound');

  // The store reads well again: B-nueva moves off Otra's id, and what ran it follows.
  readWell();
  assert.equal(await r.page.connection.readMacrosAgain(), true);
  await r.idle();
  const moved = macros.getMacros().find((m) => m.name === 'B-nueva').id;
  assert.ok(![1, 2, 3, 4, llama].includes(moved), `B-nueva at ${moved}`);
  assert.equal(macros.findMacro(4).name, 'Otra');
  assert.deepEqual(keyWrites(model, 0, 1), [`SET_KEYMAP:0:1:${MOD_MACRO}:${moved}`], 'the key written once, with the id its macro took');
  assert.deepEqual(model.ram.profiles[0].pages[0].keys[1], [MOD_MACRO, moved]);
  assert.deepEqual(macros.findMacro(llama).actions[0], { type: 'call', macro: moved }, 'B-llama calls B-nueva');
  assert.deepEqual(calls(model.ram.macros[llama]), [moved], 'B-llama\'s slot calls B-nueva');
  assert.deepEqual(model.ram.macros[moved], encodeMacro(macros.findMacro(moved)), 'B-nueva\'s slot written');
  assert.deepEqual(calls(model.ram.macros[4]), [], 'Otra\'s slot is Otra\'s');
  const stored = await decodeMacroStore(model.stores.MSTORE.data);
  assert.deepEqual(stored.find((m) => m.id === llama).actions[0], { type: 'call', macro: moved }, 'the store has the call re-pointed');
  assert.equal(stored.find((m) => m.id === 4).name, 'Otra');
  const notice = toasts.find((t) => t.includes('pasa a ser la macro'));
  assert.ok(notice?.includes('tecla 2') && notice.includes('B-llama'), notice);
});

// A key bound while the store is unread, then the keyboard gone. The desktop says the binding did not reach it. The
// browser edition keeps it with the keyboard's macro set: the keyboard back under the same port name (the link lost
// and found again), its store read, gets it.
const GONE_CASES = [
  { host: 'desktop', told: true, written: [] },
  { host: 'web', told: false, written: [`SET_KEYMAP:0:4:${MOD_MACRO}:2`] },
];
for (const c of GONE_CASES) {
  test(`a key that waited for a store never read, its keyboard gone (${c.host}): ${c.told ? 'said not to have reached it' : 'written once it is back and its store read'}`, async () => {
    setHost(c.host);
    try {
      const { keyboard } = await deskWithMacros(KB1, []);
      const model = keyboard.model;
      const r = await openPage();
      r.host.config = await pcThatSaw(KB1);
      const readWell = storeReadFails(r);
      const toasts = told(r);
      await r.plugTicking(keyboard);
      assert.equal(await r.page.profiles.keyEdit.setKeyAction(MOD_MACRO, 2, 4), true);
      await r.idle();
      await r.unplug();
      const lost = () => toasts.some((t) => t.includes('No ha llegado al teclado lo asignado a tecla 5 (perfil 1, página 1)'));
      if (c.told) await until(lost, 'the notice');
      else {
        readWell();
        await r.plugTicking(keyboard);
        await until(() => keyWrites(model, 0, 4).length > 0, 'the key written');
        assert.equal(lost(), false);
        assert.deepEqual(model.ram.profiles[0].pages[0].keys[4], [MOD_MACRO, 2]);
      }
      assert.deepEqual(keyWrites(model, 0, 4), c.written);
    } finally {
      setHost('desktop');
    }
  });
}

// Ids a key runs through what the keyboard's slots hold, which no store lists: not free for a new macro.
const SLOT_CASES = [
  {
    // another computer's "B-dest" (4) and "B-llama" (5, calling 4) reached the slots and key 2, not the store
    name: 'a macro a key runs calls a slot the store lacks',
    slots: [hotkey(4, 'B-dest', 20), { id: 5, name: 'B-llama', actions: [{ type: 'call', macro: 4 }, { type: 'hotkey', modifier: 0, keycode: 21 }] }],
    key: 5,
    respond: null,
    busy: [4, 5],
  },
  {
    // key 2 runs slot 4, which the store does not list, and the profiles could not be read
    name: 'the profiles unread and a slot holds steps',
    slots: [hotkey(4, 'grande', 22)],
    key: 4,
    respond: (line) => (line === 'GET_PROFILE:0' ? ['ERR'] : null),
    busy: [4],
  },
];

for (const c of SLOT_CASES) {
  test(`a new macro never takes an id the keyboard runs: ${c.name}`, async () => {
    const { keyboard } = await deskWithMacros(KB1, [...KB1, ...c.slots]);
    const model = keyboard.model;
    model.handle(`SET_KEYMAP:0:1:${MOD_MACRO}:${c.key}`);
    const r = await openPage();
    r.host.config = await pcThatSaw(KB1);
    const respond = r.bridge.respond;
    if (c.respond) r.bridge.respond = (line) => c.respond(line) ?? respond(line);
    await r.plugTicking(keyboard);
    const { macros } = r.page;
    const id = macros.nextMacroId();
    assert.ok(!c.busy.includes(id), `the new macro took ${id}`);
    await addMacro(macros, { id, name: 'Nueva9', actions: [{ type: 'text', text: 'nueva9' }] });
    await r.idle();
    for (const m of c.slots) assert.deepEqual(model.ram.macros[m.id], encodeMacro(m), `slot ${m.id} kept`);
  });
}

test('a merge that moves this PC\'s macros re-points the variants and the recording hotkey\'s target, and names them', async () => {
  // Another computer's macros at 6 and 8.
  const theirs = [hotkey(6, 'Suya6', 30), hotkey(8, 'Suya8', 31)];
  const { keyboard } = await deskWithMacros([...KB1, ...theirs]);
  const r = await openPage();
  // This PC made its own 6 and 8 while the keyboard was away; a variant binds key 3 to 6, the hotkey records into 8.
  const mine = [hotkey(6, 'A-seis', 40), { id: 8, name: 'A-grabación', kind: 'recording', mode: 'once', events: [], actions: [] }];
  const variant = {
    id: 'v1', profile: 0, page: 0, name: 'Editor', matches: ['editor'], field: 'any',
    keys: { 2: { modifier: MOD_MACRO, keycode: 6 } }, rotary: {}, labels: {},
  };
  r.host.config = await pcThatSaw(KB1, { grabadora: { macroAtajo: 8, ultima: 8 }, profileVariants: [variant] });
  r.host.config.macros.push(...mine);
  await r.page.variants.loadVariants();
  const toasts = told(r);
  await r.plugTicking(keyboard);
  const { macros } = r.page;
  const seis = macros.getMacros().find((m) => m.name === 'A-seis').id;
  const ocho = macros.getMacros().find((m) => m.name === 'A-grabación').id;
  assert.ok(![6, 8].includes(seis) && ![6, 8].includes(ocho), `${seis}, ${ocho}`);
  assert.equal(r.page.variants.variantList()[0].keys[2].keycode, seis, 'the variant runs A-seis');
  await until(() => r.host.config.profileVariants?.[0]?.keys?.[2]?.keycode === seis, 'the variant saved');
  await until(() => r.host.config.grabadora?.macroAtajo === ocho && r.host.config.grabadora?.ultima === ocho, 'the hotkey\'s target saved');
  const notice = toasts.find((t) => t.includes('pasa a ser la macro'));
  assert.ok(notice?.includes('Variación Editor · tecla 3') && notice.includes('atajo de grabación'), notice);
  const groups = macros.groupMacrosByUse().map((g) => [g.key, g.macros.map((m) => m.name)]);
  assert.ok(groups.some(([key, names]) => key === 'variaciones' && names.includes('A-seis')), JSON.stringify(groups));
});

test('a merge\'s move re-points the calls of this PC\'s macros, never those of the store\'s own', async () => {
  const { mergeWithStore } = await import('../../web/src/macro-store.js');
  const { followMerge } = await import('../../web/src/macro-holders.js');
  const caller = (id, name, callee) => ({ id, name, actions: [{ type: 'call', macro: callee }] });
  const known = macroFingerprints(KB1);
  // The store: Otra at 4 and its caller at 6; this PC: its own 4, its caller at 5, and a recording whose reset key is 4.
  const stored = [...KB1, { id: 4, name: 'Otra', actions: [] }, caller(6, 'Llama-otra', 4)];
  const local = [...KB1, { id: 4, name: 'Mía', actions: [] }, caller(5, 'Llama-mía', 4), { id: 7, kind: 'recording', resetId: 4, actions: [] }];
  const merged = followMerge(mergeWithStore(local, stored, { known }), stored);
  const to = merged.moved[0].to;
  const at = (id) => merged.macros.find((x) => x.id === id);
  assert.equal(at(to).name, 'Mía');
  assert.deepEqual([at(5).actions[0].macro, at(6).actions[0].macro, at(7).resetId], [to, 4, to]);
  assert.equal(local[4].actions[0].macro, 4, 'the PC\'s list as read is left as it was');
});

// The recording hotkey records into "macroAtajo": a recording no key runs, kept as a key's macro is.
const HOTKEY_TARGET_CASES = [
  // the store still holds it: the page start's clean-up of unused macros looks at it
  { name: 'the clean-up of unused macros at the page start', deletedElsewhere: false },
  // another computer deleted it through its page since this PC saw it: the store names it deleted
  { name: 'a deletion at another computer', deletedElsewhere: true },
];

for (const c of HOTKEY_TARGET_CASES) {
  test(`the recording hotkey's target stays through ${c.name}`, async () => {
    const grabacion = { id: 5, kind: 'recording', mode: 'once', events: [], actions: [] };
    const { keyboard } = await (c.deletedElsewhere ? deskWithMacros(KB1, KB1, [grabacion]) : deskWithMacros([...KB1, grabacion]));
    const r = await openPage();
    r.host.config = await pcThatSaw([...KB1, grabacion], { grabadora: { macroAtajo: 5, ultima: null } });
    const toasts = told(r);
    await r.plugTicking(keyboard);
    const { macros } = r.page;
    await r.idle();
    assert.deepEqual(macros.findMacro(5), grabacion, 'the hotkey\'s recording is in the list');
    assert.deepEqual(r.host.config.macros.find((m) => m.id === 5), grabacion, 'and in the PC\'s file');
    assert.equal(r.host.config.grabadora.macroAtajo, 5);
    assert.deepEqual(await macros.readRetiredMacros(), [], 'nothing withdrawn');
    await untilTicking(() => !macros.storeBehind(), 'the store written');
    const stored = await decodeMacroStore(keyboard.model.stores.MSTORE.data);
    assert.deepEqual(stored.find((m) => m.id === 5), grabacion, 'the store holds it');
    if (c.deletedElsewhere) {
      const notice = toasts.find((t) => t.includes('se borró en otro PC'));
      assert.ok(notice?.includes('se sigue usando (el atajo de grabación)'), notice);
    } else {
      assert.deepEqual(toasts.filter((t) => t.includes('retirad')), []);
    }
  });
}

test('the hotkey\'s target is "macroAtajo" when a recording is there, else "ultima" when one is there', async () => {
  const { hotkeyTarget } = await import('../../web/src/macro-model.js');
  const rec = (id) => ({ id, kind: 'recording', actions: [] });
  const list = [rec(2), hotkey(3, 'Tres'), rec(4)];
  const cases = [
    [{ macroAtajo: 2, ultima: 4 }, 2],
    [{ macroAtajo: 3, ultima: 4 }, 4], // 3 is not a recording
    [{ macroAtajo: 9, ultima: 4 }, 4], // 9 is not in the list
    [{ macroAtajo: null, ultima: 4 }, 4],
    [{ macroAtajo: 3, ultima: 9 }, null],
    [null, null],
  ];
  for (const [grabadora, want] of cases) assert.equal(hotkeyTarget(grabadora, list), want, JSON.stringify(grabadora));
});
