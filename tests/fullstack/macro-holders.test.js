// The real program, when a merge with the keyboard's store moves this computer's macros to free ids: what ran them
// follows. A computer whose own macros 6 and 8 (made while the keyboard was away) meet a store holding another
// computer's at 6 and 8: the per-application variant that ran 6 and the recording hotkey's target (8) follow them,
// in the data folder's configuration, and the notice names them. A key bound while the store could not be read
// waits for the read, and is written with the id its macro takes, beside the macro calling it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { openSession, sandbox, waitFor, pageActions, recordToasts } from './support/teko.js';
import { DeviceBench, holding, withBench } from './support/devices.js';
import { waitUntilReady } from './support/keyboard.js';
import { KeyboardModel, crc32 } from '../virtual-device/vocabulary.js';
import { encodeMacroStore, decodeMacroStore, macroFingerprints } from '../../web/src/macro-store.js';
import { MOD_MACRO } from '../../web/src/keycodes.js';

const m = (id, name, keycode = 3 + id) => ({ id, name, actions: [{ type: 'hotkey', modifier: 0, keycode }] });
const KB1 = [m(1, 'KB1-m1'), m(2, 'KB1-m2'), m(3, 'KB1-m3')];

test('a merge that moves this computer\'s macros takes the variant and the recording hotkey\'s target along, and names them', { timeout: 300000 }, async () => {
  const model = new KeyboardModel({ profiles: 1 });
  const seen = await encodeMacroStore(KB1);
  const now = await encodeMacroStore([...KB1, m(6, 'Suya6', 30), m(8, 'Suya8', 31)]);
  Object.assign(model.stores.MSTORE, { data: now, crc: crc32(now) });
  const box = sandbox();
  mkdirSync(box.dataDir, { recursive: true, mode: 0o700 });
  const file = () => {
    try {
      return JSON.parse(readFileSync(join(box.dataDir, 'dalu-config.json'), 'utf8'));
    } catch {
      return null; // being written
    }
  };
  writeFileSync(join(box.dataDir, 'dalu-config.json'), JSON.stringify({
    tecladoDeLasMacros: 'KB1',
    macros: [...KB1, m(6, 'A-seis', 40), { id: 8, name: 'A-grabación', kind: 'recording', mode: 'once', events: [], actions: [] }],
    macroStore: { crc: crc32(seen), pending: false, macros: macroFingerprints(KB1) },
    profileVariants: [{
      id: 'v1', profile: 0, page: 0, name: 'Editor', matches: ['editor'], field: 'any',
      keys: { 2: { modifier: MOD_MACRO, keycode: 6 } }, rotary: {}, labels: {},
    }],
    grabadora: { macroAtajo: 8 },
  }), { mode: 0o600 });
  const bench = new DeviceBench();
  bench.port('teclado', 'keyboard', 'KB1');
  let session = null;
  try {
    await bench.plug('teclado', model);
    session = await openSession({ ...box.env, TEKO_SERIAL_PORTS: bench.serialPorts() });
    await waitUntilReady(session);
    await waitFor(() => file()?.macroStore?.pending === false && file().macros.length === 7, { timeout: 30000, what: 'the merge written' });
    const idOf = (name) => file().macros.find((x) => x.name === name)?.id;
    const seis = idOf('A-seis');
    const ocho = idOf('A-grabación');
    assert.ok(![6, 8].includes(seis) && ![6, 8].includes(ocho), `${seis}, ${ocho}`);
    await waitFor(() => file()?.profileVariants?.[0]?.keys?.['2']?.keycode === seis && file()?.grabadora?.macroAtajo === ocho,
      { timeout: 15000, what: 'the variant and the hotkey\'s target following' });
    const stored = await decodeMacroStore(model.stores.MSTORE.data);
    assert.deepEqual(stored.filter((x) => [6, 8].includes(x.id)).map((x) => x.name), ['Suya6', 'Suya8']);
    await waitFor(async () => (await session.exec('return [...document.querySelectorAll(".toast")].map((t) => t.textContent)'))
      .some((t) => t.includes('Variación Editor · tecla 3') && t.includes('el atajo de grabación')), { timeout: 15000, what: 'the notice naming them' });
  } finally {
    await session?.close();
    await bench.cleanup();
    box.cleanup();
  }
});

test('a key bound while the store is unread is written after the read with the id its macro took; its caller follows too', { timeout: 300000 }, async () => {
  const otra = { id: 4, name: 'Otra', actions: [{ type: 'text', text: 'otra' }] };
  const seen = await encodeMacroStore(KB1);
  const nueva = { id: 4, name: 'B-nueva', actions: [{ type: 'text', text: 'bn' }] };
  const llama = { id: 5, name: 'B-llama', actions: [{ type: 'call', macro: 4 }, { type: 'hotkey', modifier: 0, keycode: 9 }] };
  await withBench({
    ports: { teclado: 'KB1' },
    config: {
      tecladoDeLasMacros: 'KB1',
      macros: [...KB1, nueva, llama],
      macroStore: { crc: crc32(seen), pending: true, macros: macroFingerprints(KB1) },
    },
  }, async ({ box, open }) => {
    // Since this computer saw the store with 1-3, another one added "Otra" at 4, store and slot.
    const model = await holding([...KB1, otra]);
    for (const m of [...KB1, otra]) model.handle(`SET_MACRO_STEP:${m.id}:0:2:0:${3 + m.id}:1:0`);
    let failing = true;
    const handle = model.handle.bind(model);
    model.handle = (line) => {
      const out = handle(line);
      return failing && line === 'MSTORE_INFO' ? ['ERR:FLASH'] : out;
    };
    const session = await open({ teclado: model }, { ready: false });
    const toasts = await recordToasts(session);
    await waitUntilReady(session);
    const { exec, click } = pageActions(session);
    await waitFor(async () => (await toasts()).some((t) => t.startsWith('No se han podido leer las macros del teclado: FLASH')),
      { timeout: 60000, what: 'the failed read told', seen: toasts });

    // Key 2 bound to B-nueva (4) through the key's macro picker.
    assert.equal(await click('#hw-key-2'), true);
    await waitFor(() => click('#zoom-panel [data-act="kp-open"][data-kind="macro"]'), { what: 'the macro kind' });
    await waitFor(() => exec(`const el = document.querySelector('#zoom-panel [data-act="macro-pick"]'); if (!el) return false;
      el.value = '4'; el.dispatchEvent(new Event('change', { bubbles: true })); return true;`), { what: 'the macro picker' });
    // drawn again from the page's model: the key bound
    await waitFor(() => exec('return !!document.querySelector(\'#zoom-panel [data-act="macro-pick"] option[value="4"][selected]\')'),
      { what: 'the key shown bound' });

    // The store reads well again.
    failing = false;
    assert.equal(await click('#btn-macros'), true);
    await waitFor(() => click('#view-macros [data-act="mv-read-again"]'), { what: '"Volver a leer"' });
    const file = () => {
      try {
        return JSON.parse(readFileSync(join(box.dataDir, 'dalu-config.json'), 'utf8'));
      } catch {
        return null;
      }
    };
    await waitFor(() => file()?.macros?.find((x) => x.name === 'B-nueva')?.id > 5, { timeout: 60000, what: 'B-nueva moved' });
    const moved = file().macros.find((x) => x.name === 'B-nueva').id;
    await waitFor(() => model.ram.profiles[0].pages[0].keys[1]?.[1] === moved && model.ram.macros[5]?.[0]?.a === moved,
      { timeout: 60000, what: 'key 2 and B-llama\'s slot following B-nueva' });
    assert.deepEqual(model.log.filter((l) => l.startsWith('SET_KEYMAP:0:1:')), [`SET_KEYMAP:0:1:${MOD_MACRO}:${moved}`]);
    assert.deepEqual(file().macros.find((x) => x.id === 5).actions[0], { type: 'call', macro: moved });
    await waitFor(async () => (await decodeMacroStore(model.stores.MSTORE.data)).find((x) => x.id === 5)?.actions[0]?.macro === moved,
      { timeout: 60000, what: 'the store with the call re-pointed' });
    assert.equal((await decodeMacroStore(model.stores.MSTORE.data)).find((x) => x.id === 4).name, 'Otra');
    await waitFor(async () => (await toasts()).some((t) => t.includes('pasa a ser la macro') && t.includes('tecla 2') && t.includes('B-llama')),
      { timeout: 15000, what: 'the notice naming the key and the caller', seen: toasts });
  });
});

test('with the profiles unread, a new macro takes no slot that holds steps a key may run', { timeout: 300000 }, async () => {
  await withBench({
    ports: { teclado: 'KB1' },
    config: { tecladoDeLasMacros: 'KB1', macros: KB1 },
  }, async ({ box, open }) => {
    // Key 2 runs slot 4, which holds a macro the store does not list (as one too big for the store leaves it).
    const model = await holding(KB1);
    for (const x of KB1) model.handle(`SET_MACRO_STEP:${x.id}:0:2:0:${3 + x.id}:1:0`);
    model.handle('SET_MACRO_STEP:4:0:2:0:30:1:0');
    model.handle(`SET_KEYMAP:0:1:${MOD_MACRO}:4`);
    model.flash = structuredClone(model.ram);
    const slot4 = JSON.stringify(model.ram.macros[4]);
    const handle = model.handle.bind(model);
    model.handle = (line) => (line === 'GET_PROFILE:0' ? ['ERR'] : handle(line));
    const session = await open({ teclado: model }, { ready: false });
    const toasts = await recordToasts(session);
    await waitUntilReady(session);
    const { click } = pageActions(session);
    await waitFor(async () => (await toasts()).some((t) => t.startsWith('No se han podido leer los perfiles del teclado')),
      { timeout: 60000, what: 'the failed profile read told', seen: toasts });
    const file = () => {
      try {
        return JSON.parse(readFileSync(join(box.dataDir, 'dalu-config.json'), 'utf8'));
      } catch {
        return null;
      }
    };
    await waitFor(() => file()?.macroStore?.pending === false, { timeout: 60000, what: 'the store read' });
    // A new macro from Macros, saved.
    assert.equal(await click('#btn-macros'), true);
    await waitFor(() => click('#view-macros [data-act="mv-new"]'), { what: '"Nueva macro"' });
    await waitFor(() => click('#view-macros [data-act="me-save"]'), { what: 'the editor' });
    await waitFor(() => file()?.macros?.length === 4, { timeout: 30000, what: 'the new macro in the file' });
    const id = file().macros.find((x) => !KB1.some((k) => k.id === x.id)).id;
    assert.ok(![1, 2, 3, 4].includes(id), `the new macro took ${id}`);
    await waitFor(async () => (await decodeMacroStore(model.stores.MSTORE.data)).some((x) => x.id === id), { timeout: 30000, what: 'the store written' });
    assert.equal(JSON.stringify(model.ram.macros[4]), slot4, 'slot 4 kept');
    assert.ok(!model.log.some((l) => /^(MACRO_CLEAR|SET_MACRO_STEP|MACRO_TRUNC):4\b/.test(l) && l !== 'SET_MACRO_STEP:4:0:2:0:30:1:0'), 'nothing written to slot 4');
  });
});

// The recording hotkey records into "macroAtajo": that recording, which no key runs, is kept as a key's macro is.
const HOTKEY_TARGET_CASES = [
  // the store still holds it: the start-up's clean-up of unused macros looks at it
  { name: 'the clean-up of unused macros at the start-up', deletedElsewhere: false },
  // another computer deleted it through its page since this computer saw it: the store names it deleted
  { name: 'a deletion at another computer', deletedElsewhere: true },
];

for (const c of HOTKEY_TARGET_CASES) {
  test(`the recording hotkey's target stays through ${c.name}`, { timeout: 300000 }, async () => {
    const grabacion = { id: 5, kind: 'recording', mode: 'once', events: [], actions: [] };
    const seen = await encodeMacroStore([...KB1, grabacion]);
    await withBench({
      ports: { teclado: 'KB1' },
      config: {
        tecladoDeLasMacros: 'KB1',
        macros: [...KB1, grabacion],
        macroStore: { crc: crc32(seen), pending: false, macros: macroFingerprints([...KB1, grabacion]) },
        grabadora: { macroAtajo: 5 },
      },
    }, async ({ box, open }) => {
      const model = await (c.deletedElsewhere ? holding(KB1, [grabacion]) : holding([...KB1, grabacion]));
      const session = await open({ teclado: model }, { ready: false });
      const toasts = await recordToasts(session);
      await waitUntilReady(session);
      const file = () => {
        try {
          return JSON.parse(readFileSync(join(box.dataDir, 'dalu-config.json'), 'utf8'));
        } catch {
          return null; // being written
        }
      };
      await waitFor(async () => file()?.macroStore?.pending === false
        && (await decodeMacroStore(model.stores.MSTORE.data)).some((x) => x.id === 5), { timeout: 60000, what: 'the store holding the recording' });
      if (c.deletedElsewhere) {
        await waitFor(async () => (await toasts()).some((t) => t.includes('se borró en otro PC') && t.includes('se sigue usando (el atajo de grabación)')),
          { timeout: 30000, what: 'the notice naming the hotkey', seen: toasts });
      }
      // the start-up's clean-up of unused macros has run once the slots' sync after it has noted what they hold
      await waitFor(() => Array.isArray(file()?.macrosOnDevice), { timeout: 60000, what: 'the start-up\'s macro work over' });
      assert.deepEqual(file().macros.find((x) => x.id === 5), grabacion);
      assert.equal(file().grabadora.macroAtajo, 5);
      assert.deepEqual(file().macrosRetiradas ?? [], []);
      assert.deepEqual((await toasts()).filter((t) => t.includes('retirad')), []);
    });
  });
}
