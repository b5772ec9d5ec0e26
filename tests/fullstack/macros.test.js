// Macros kept on the keyboard: the real program with a virtual keyboard on a pseudo-terminal whose macro store
// was written by another PC. At connection the program merges the store into its list (the store's version of
// a shared id wins), writes the union back, fills the slots of the macros the keyboard can run alone, clears
// the others, retires an unnamed macro nothing uses while keeping one that a kept macro calls; then a key bound
// to a macro that opens a program sends "MACRO:<n>" and the PC runs it, while an eligible one plays on the
// keyboard itself. In the Macros view, a delete, rename or duplicate whose configuration write fails leaves the
// file, the list, the slots and the store as they were; a text macro made there stays listed, and its slot
// types its text on a Spanish layout. A rename, a delete or a new macro that reached the file reaches the
// keyboard's store after the program is killed at once and started again; a new macro whose write fails never
// does.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { isDeepStrictEqual } from 'node:util';

import { openSession, run, sandbox, waitFor } from './support/teko.js';
import { DeviceBench } from './support/devices.js';
import { calleeAndCaller, startWithKeyboard, waitUntilReady } from './support/keyboard.js';
import { startDesktop } from './support/desktop.js';
import { startKeyRecorder } from './support/recorder.js';
import { typeTextSteps } from './support/keystrokes.js';
import { KeyboardModel, crc32 } from '../virtual-device/vocabulary.js';
import { encodeMacroStore, decodeMacroStore } from '../../web/src/macro-store.js';

const call = (session, expr) => session.evalAsync(`return await ${expr};`);
const slot = (model, id) => model.ram.macros[id].map((s) => [s.type, s.a, s.b, s.repeat, s.gap]);

test('the keyboard\'s macro store is merged, its slots filled, and its keys run macros on the keyboard or on the PC', async () => {
  const box = sandbox();
  const bench = new DeviceBench();
  const kbPath = bench.port('teclado', 'keyboard', 'KB1');
  const marker = join(box.root, 'marca');
  const script = join(box.root, 'marca.sh');
  writeFileSync(script, `#!/bin/sh\necho hecho > '${marker}'\n`, { mode: 0o755 });
  mkdirSync(box.dataDir, { recursive: true, mode: 0o700 });
  writeFileSync(join(box.dataDir, 'dalu-config.json'), JSON.stringify({
    tecladoDeLasMacros: 'KB1',
    macros: [
      { id: 1, name: 'Copiar', actions: [{ type: 'hotkey', modifier: 1, keycode: 6 }] },
      { id: 2, name: 'Marca', actions: [{ type: 'open_app', target: script, kind: 'app' }] },
      { id: 5, actions: [{ type: 'hotkey', modifier: 0, keycode: 7 }] },
      { id: 6, actions: [{ type: 'hotkey', modifier: 0, keycode: 8 }] },
      { id: 7, name: 'Llamadora', actions: [{ type: 'call', macro: 6 }] },
    ],
  }), { mode: 0o600 });

  const model = new KeyboardModel({ profiles: 2 });
  // Written by another PC: a macro this PC lacks, and its own version of "Copiar".
  const stored = await encodeMacroStore([
    { id: 1, name: 'Copiar', actions: [{ type: 'hotkey', modifier: 1, keycode: 6, count: 2 }] },
    { id: 9, name: 'De otro PC', actions: [{ type: 'hotkey', modifier: 2, keycode: 9 }] },
  ]);
  model.stores.MSTORE.data = stored;
  model.stores.MSTORE.crc = crc32(stored);
  // Key 1 runs the macro that opens a program, key 2 the copy macro.
  model.ram.profiles[0].pages[0].keys[0] = [251, 2];
  model.ram.profiles[0].pages[0].keys[1] = [251, 1];
  model.flash = structuredClone(model.ram);

  let session;
  try {
    const kb = await bench.plug('teclado', model);
    session = await openSession({ ...box.env, TEKO_SERIAL_PORTS: bench.serialPorts() });
    await waitFor(async () => (await call(session, 'window.dalu.getDeviceInfo()')).ok?.port === kbPath, { what: 'KB1 active' });

    // The PC's list: the store's version of id 1, the macro from elsewhere, id 5 retired, id 6 kept for id 7.
    const config = await waitFor(async () => {
      const doc = (await call(session, 'window.dalu.getConfig()')).ok;
      return Array.isArray(doc?.macrosOnDevice) && Array.isArray(doc?.macrosRetiradas) ? doc : null;
    }, { timeout: 30000, what: 'the macro passes of the connection' });
    assert.deepEqual(config.macros.map((m) => m.id), [1, 2, 6, 7, 9]);
    assert.equal(config.macros[0].actions[0].count, 2);
    // The PC's own older "Copiar" is withdrawn, beside the unnamed macro nothing uses.
    assert.deepEqual(config.macrosRetiradas.map((m) => [m.id, m.actions[0].count]), [[1, undefined], [5, undefined]]);
    assert.ok(config.macrosRetiradas[0].retiradaEl);
    assert.deepEqual(config.macrosOnDevice, [1, 6, 7, 9]);

    // The slots hold the exact device steps; the macro that needs the PC has none.
    assert.deepEqual(slot(model, 1), [[2, 1, 6, 2, 20]]);
    assert.deepEqual(slot(model, 2), []);
    assert.deepEqual(slot(model, 6), [[2, 0, 8, 1, 0]]);
    assert.deepEqual(slot(model, 7), [[7, 6, 0, 1, 0]]);
    assert.deepEqual(slot(model, 9), [[2, 2, 9, 1, 0]]);
    assert.deepEqual(slot(model, 5), []);

    // The store gets the union back (and, after the retirement's debounced write, without id 5).
    await waitFor(async () => {
      const ids = (await decodeMacroStore(model.stores.MSTORE.data)).map((m) => m.id);
      return JSON.stringify(ids) === JSON.stringify([1, 2, 6, 7, 9]);
    }, { timeout: 15000, what: 'the store rewritten with the union' });
    const back = await decodeMacroStore(model.stores.MSTORE.data);
    assert.equal(back.find((m) => m.id === 2).actions[0].target, script);
    // "macroStore" remembers the CRC of the blob now on the keyboard, nothing pending.
    await waitFor(async () => {
      const known = (await call(session, 'window.dalu.getConfig()')).ok?.macroStore;
      return known?.crc === model.stores.MSTORE.crc && known.pending === false;
    }, { what: '"macroStore" after the last write' });

    // Key 2: the keyboard plays slot 1 itself and sends no MACRO line.
    const press = (k) => {
      for (const line of model.keyEvent(k, true)) kb.send(line);
      for (const line of model.keyEvent(k, false)) kb.send(line);
    };
    press(2);
    assert.deepEqual(model.macroRuns.map((r) => r.slot), [1]);
    assert.ok(!kb.sent.includes('MACRO:1'));
    // Key 1: "MACRO:2" after the key event, and the PC opens the program.
    press(1);
    const i = kb.sent.indexOf('MACRO:2');
    assert.ok(i > 0 && kb.sent[i - 1].startsWith('KEY_EV:1:1:'), JSON.stringify(kb.sent.slice(-5)));
    await waitFor(() => existsSync(marker), { what: 'the program the macro opens' });
  } finally {
    await session?.close();
    await bench.cleanup();
    box.cleanup();
  }
});

test('a key bound to a named macro is named after it, and a freshly installed test template\'s sequence plays from the keyboard\'s slot', async () => {
  const model = new KeyboardModel({ profiles: 1 });
  model.ram.profiles[0].pages[0].keys[0] = [251, 5];
  model.flash = structuredClone(model.ram);
  const prepare = (box) => {
    mkdirSync(box.dataDir, { recursive: true, mode: 0o700 });
    writeFileSync(join(box.dataDir, 'dalu-config.json'), JSON.stringify({
      macros: [{ id: 5, name: 'Firma', actions: [{ type: 'text', text: 'Un saludo' }, { type: 'delay', ms: 50 }, { type: 'hotkey', modifier: 0, keycode: 40 }] }],
    }), { mode: 0o600 });
  };
  const program = await startWithKeyboard({ model, prepare });
  const { session, device } = program;
  try {
    const exec = (script) => session.exec(script);
    const click = (selector) => exec(`const el = [...document.querySelectorAll(${JSON.stringify(selector)})].find((e) => e.offsetParent !== null);
      if (!el) return false; el.click(); return true;`);
    await waitUntilReady(session);
    assert.equal(await click('#hw-key-1'), true);
    await waitFor(async () => (await exec('return document.querySelector("#zoom-panel .kp-desc")?.textContent')) === 'Macro «Firma»', { what: 'the key named after its macro' });

    assert.equal(await click('#btn-profiles'), true);
    await waitFor(() => click('#profiles-body [data-act="library"]'), { what: 'the library button' });
    await waitFor(() => click('[data-act="library-add"][data-id="test-kicad"]'), { what: 'the template' });
    // the sequence sits on the fourth page, on the SUPER layer of key 6
    await waitFor(() => model.ram.profiles[1]?.pages[3]?.keys[17]?.[0] === 251, { timeout: 60000, what: 'the template on the keyboard' });
    const id = model.ram.profiles[1].pages[3].keys[17][1];
    assert.ok(model.ram.macros[id].length >= 3, `slot ${id} holds the sequence`);
    model.handle('SET_PROFILE:1');
    model.handle('SET_PAGE:3');
    model.runtime.superActive = true;
    const lines = model.keyEvent(6, true);
    for (const line of lines) device.send(line);
    assert.ok(!lines.some((l) => l.startsWith('MACRO:')), lines.join(' '));
    assert.deepEqual(model.macroRuns.map((r) => r.slot), [id]);
  } finally {
    await program.close();
  }
});

const page = (session) => {
  const exec = (script) => session.exec(script);
  return {
    exec,
    click: (selector) => exec(`const el = [...document.querySelectorAll(${JSON.stringify(selector)})].find((e) => e.offsetParent !== null);
      if (!el) return false; el.click(); return true;`),
    // Sets a field's value as typing does, then leaves it when `leave`. The field has the focus first, as
    // under a user's keys: a view drawn again meanwhile keeps a focused field in place, and draws anew one
    // that is not.
    type: (selector, value, leave = true) => exec(`const el = document.querySelector(${JSON.stringify(selector)}); if (!el) return false;
      el.focus(); el.value = ${JSON.stringify(value)}; el.dispatchEvent(new Event('input', { bubbles: true }));
      ${leave ? "el.dispatchEvent(new Event('change', { bubbles: true }));" : ''} return true;`),
    toasts: () => exec('return [...document.querySelectorAll(".toast")].map((t) => t.textContent)'),
    rows: () => exec('return [...document.querySelectorAll("#view-macros .mv-row .mv-row-name")].map((e) => e.textContent)'),
  };
};

test('a delete, a rename and a duplicate whose configuration write fails change nothing and say so; a delete that is written reaches the file, the slots and the store', async () => {
  const model = new KeyboardModel({ profiles: 1 });
  model.ram.profiles[0].pages[0].keys[0] = [251, 2];
  model.flash = structuredClone(model.ram);
  const program = await startWithKeyboard({ model, prepare: calleeAndCaller });
  const { session, box } = program;
  const ui = page(session);
  const config = async () => (await call(session, 'window.dalu.getConfig()')).ok;
  const stored = async () => (await decodeMacroStore(model.stores.MSTORE.data)).map((m) => [m.id, m.name, m.actions]);
  const original = [
    [1, 'Callee', [{ type: 'hotkey', modifier: 2, keycode: 4 }]],
    [2, 'Caller', [{ type: 'call', macro: 1 }, { type: 'delay', ms: 100 }]],
  ];
  try {
    await waitUntilReady(session);
    await waitFor(() => JSON.stringify(slot(model, 2)) === '[[7,1,0,1,0],[1,100,0,1,0]]', { timeout: 45000, what: 'the caller in slot 2' });
    await waitFor(async () => isDeepStrictEqual(await stored(), original), { timeout: 15000, what: 'the list in the keyboard\'s store' });

    assert.equal(await ui.click('#btn-macros'), true);
    await waitFor(() => ui.click('#view-macros .mv-row[data-id="1"]'), { what: 'the callee in the list' });
    // A folder where the configuration's temporary file goes makes every write fail.
    const blocker = join(box.dataDir, 'dalu-config.json.tmp');
    mkdirSync(blocker);
    const failed = async (text) => waitFor(async () => (await ui.toasts()).some((t) => t.includes(text)), { what: `"${text}"` });
    try {
      await waitFor(() => ui.click('#view-macros [data-act="mv-delete"]'), { what: 'the delete button' });
      await waitFor(() => ui.click('.alert .is-danger'), { what: 'the confirmation' });
      await failed('No se pudo borrar la macro');
      assert.equal(await ui.type('#view-macros [data-act="mv-name"]', 'Otro nombre'), true);
      await failed('No se pudo cambiar el nombre de la macro');
      assert.equal(await ui.click('#view-macros [data-act="mv-duplicate"]'), true);
      await failed('No se pudo duplicar la macro');
    } finally {
      rmdirSync(blocker);
    }
    assert.ok(!(await ui.toasts()).some((t) => t.includes('Macro duplicada')));
    assert.deepEqual((await ui.rows()).sort(), ['Callee', 'Caller']);
    assert.equal(await ui.exec('return document.querySelector("#view-macros [data-act=\\"mv-name\\"]").value'), 'Callee');
    assert.deepEqual((await config()).macros.map((m) => [m.id, m.name, m.actions]), original);
    assert.deepEqual([slot(model, 1), slot(model, 2), slot(model, 3)], [[[2, 2, 4, 1, 0]], [[7, 1, 0, 1, 0], [1, 100, 0, 1, 0]], []]);

    // With the write working the delete is whole: the file, the callee's slot emptied, the caller's call blank
    // on the keyboard, and the keyboard's store holding exactly that (never a copy or a name that failed).
    assert.equal(await ui.click('#view-macros [data-act="mv-delete"]'), true);
    await waitFor(() => ui.click('.alert .is-danger'), { what: 'the confirmation' });
    const after = [[2, 'Caller', [{ type: 'call', macro: null }, { type: 'delay', ms: 100 }]]];
    await waitFor(() => JSON.stringify(slot(model, 2)) === '[[7,255,0,1,0],[1,100,0,1,0]]', { timeout: 15000, what: 'the caller sent again with its call blank' });
    assert.deepEqual((await config()).macros.map((m) => [m.id, m.name, m.actions]), after);
    await waitFor(async () => isDeepStrictEqual(await stored(), after), { timeout: 15000, what: 'the keyboard\'s store without the callee' });
    // the callee's slot is emptied once the store has taken the list without it
    await waitFor(() => slot(model, 1).length === 0, { timeout: 15000, what: 'the callee\'s slot emptied' });
    assert.deepEqual(await ui.rows(), ['Caller']);
  } finally {
    await program.close();
  }
});

test('a text macro made in the Macros view stays listed after "Guardar" and a restart, and its ´ and ¨ type themselves on a Spanish layout', async () => {
  const model = new KeyboardModel({ profiles: 1 });
  const program = await startWithKeyboard({ model });
  const { box } = program;
  let again = null;
  let desktop = null;
  let recorder = null;
  const text = 'Pingüino: ´¨ `^ ¿qué?';
  try {
    let ui = page(program.session);
    await waitUntilReady(program.session);
    assert.equal(await ui.click('#btn-macros'), true);
    await waitFor(() => ui.click('#view-macros [data-act="mv-new"]'), { what: 'the new-macro button' });
    await waitFor(() => ui.click('#view-macros [data-act="me-group"][data-group="text"]'), { what: 'the editor' });
    assert.equal(await ui.type('#view-macros [data-act="me-tool-text"]', text, false), true);
    assert.equal(await ui.click('#view-macros [data-act="me-add-text"]'), true);
    assert.equal(await ui.click('#view-macros [data-act="me-save"]'), true);
    await waitFor(async () => (await ui.toasts()).some((t) => t.includes('Macro guardada')), { what: '"Macro guardada"' });
    await waitFor(async () => JSON.stringify(await ui.rows()) === '["Macro nueva"]', { what: 'the macro in the list' });
    await waitFor(() => slot(model, 1).length > 0 && slot(model, 1).every((s) => s[0] === 6), { timeout: 45000, what: 'the text in slot 1' });

    // The next start reads the list from the file.
    await program.session.close();
    again = await openSession(box.env);
    ui = page(again);
    await waitUntilReady(again);
    assert.equal(await ui.click('#btn-macros'), true);
    await waitFor(async () => JSON.stringify(await ui.rows()) === '["Macro nueva"]', { what: 'the macro listed after the restart' });

    // The keyboard types its slot into a window of a desktop with the Spanish layout.
    desktop = await startDesktop();
    const layout = await run('setxkbmap', ['es'], desktop.env());
    assert.equal(layout.code, 0, layout.stderr);
    assert.match((await run('setxkbmap', ['-query'], desktop.env())).stdout, /layout:\s+es\n/);
    recorder = await startKeyRecorder(desktop.env(), { activate: true });
    await recorder.focus();
    await typeTextSteps(desktop.env(), model.ram.macros[1]);
    await recorder.wait((r) => r.text === text, { what: 'the text typed from the slot' });
  } finally {
    await recorder?.stop();
    await desktop?.stop();
    await again?.close();
    await program.close();
  }
});

test('a rename, a delete and a new macro reach the keyboard\'s store after the program is killed as the file shows them; a new macro whose write fails never does', async () => {
  const model = new KeyboardModel({ profiles: 1 });
  model.ram.profiles[0].pages[0].keys[0] = [251, 2];
  model.flash = structuredClone(model.ram);
  const program = await startWithKeyboard({ model, prepare: calleeAndCaller });
  const { box } = program;
  let session = program.session;
  let ui = page(session);
  const file = () => {
    try {
      return JSON.parse(readFileSync(join(box.dataDir, 'dalu-config.json'), 'utf8'));
    } catch {
      return null; // not written yet
    }
  };
  const listOf = (macros) => (macros ?? []).map((m) => [m.id, m.name, m.actions]).sort((a, b) => a[0] - b[0]);
  const stored = async () => listOf(await decodeMacroStore(model.stores.MSTORE.data));
  // The keyboard's store holds what the file holds, and the file says nothing is pending.
  const storeMatchesFile = (what) => waitFor(async () => {
    const doc = file();
    return doc?.macroStore?.pending === false && isDeepStrictEqual(await stored(), listOf(doc.macros));
  }, { timeout: 30000, what });
  const openMacros = async () => {
    await waitUntilReady(session);
    assert.equal(await ui.click('#btn-macros'), true);
    await waitFor(() => ui.exec('return !!document.querySelector("#view-macros .mv-row")'), { what: 'the list' });
  };
  // Killed the moment the file shows the change, before the store's delayed write; then started again.
  const killWhenFileShows = async (shows, what) => {
    await waitFor(() => shows(file()?.macros ?? []), { every: 5, what });
    for (const pid of session.program()) process.kill(pid, 'SIGKILL');
    await session.close();
    session = await openSession(box.env);
    ui = page(session);
  };
  try {
    await openMacros();
    await storeMatchesFile('the list in the keyboard\'s store');

    const changes = [
      ['a rename', async () => {
        assert.equal(await ui.click('#view-macros .mv-row[data-id="1"]'), true);
        assert.equal(await ui.type('#view-macros [data-act="mv-name"]', 'Otro nombre'), true);
      }, (macros) => macros.some((m) => m.id === 1 && m.name === 'Otro nombre')],
      ['a delete', async () => {
        assert.equal(await ui.click('#view-macros .mv-row[data-id="1"]'), true);
        assert.equal(await ui.click('#view-macros [data-act="mv-delete"]'), true);
        await waitFor(() => ui.click('.alert .is-danger'), { what: 'the confirmation' });
      }, (macros) => !macros.some((m) => m.id === 1)],
      ['a new macro', async () => {
        assert.equal(await ui.click('#view-macros [data-act="mv-new"]'), true);
      }, (macros) => macros.some((m) => m.name === 'Macro nueva')],
    ];
    for (const [what, act, shows] of changes) {
      await act();
      await killWhenFileShows(shows, `${what} in the file`);
      await openMacros();
      await storeMatchesFile(`${what} in the keyboard's store after the restart`);
    }
    assert.deepEqual(listOf(file().macros).map(([id, name]) => [id, name]), [[1, 'Macro nueva'], [2, 'Caller']]);

    // "+" with every configuration write failing: said, not listed, and never in the store, not even once a
    // later change is written there.
    const before = await stored();
    const blocker = join(box.dataDir, 'dalu-config.json.tmp');
    mkdirSync(blocker);
    try {
      assert.equal(await ui.click('#view-macros [data-act="mv-new"]'), true);
      await waitFor(async () => (await ui.toasts()).some((t) => t.includes('No se pudo guardar la macro')), { what: 'the failure said' });
    } finally {
      rmdirSync(blocker);
    }
    assert.deepEqual((await ui.rows()).sort(), ['Caller', 'Macro nueva']);
    assert.equal(await ui.click('#view-macros .mv-row[data-id="2"]'), true);
    assert.equal(await ui.type('#view-macros [data-act="mv-name"]', 'Final'), true);
    await waitFor(async () => (await stored()).some(([id, name]) => id === 2 && name === 'Final'), { timeout: 15000, what: 'the rename in the store' });
    assert.deepEqual(await stored(), before.map((m) => (m[0] === 2 ? [2, 'Final', m[2]] : m)));
    assert.deepEqual(listOf(file().macros), await stored());
  } finally {
    await session?.close();
    await program.close();
  }
});
