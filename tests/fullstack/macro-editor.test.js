// The real program with a virtual keyboard on a pseudo-terminal: a macro made in the Macros view's editor
// (Ctrl+C as presses and releases, a wait, a click) reaches the configuration and its keyboard slot on "Guardar";
// deleting a called macro sends its caller again; a save whose configuration write fails leaves the slot alone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { waitFor, buildDir } from './support/teko.js';
import { calleeAndCaller, startWithKeyboard, waitUntilReady } from './support/keyboard.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';

const slot = (model, id) => (model.ram.macros[id] ?? []).map((s) => [s.type, s.a, s.b, s.repeat, s.gap]);

test('a macro made and saved in the editor lands in its keyboard slot', async () => {
  const program = await startWithKeyboard({ model: new KeyboardModel({ profiles: 1 }) });
  const { session, model } = program;
  try {
    const exec = (script) => session.exec(script);
    const click = (selector) => exec(`const el = [...document.querySelectorAll(${JSON.stringify(selector)})].find((e) => e.offsetParent !== null);
      if (!el) return false; el.click(); return true;`);
    await waitUntilReady(session);

    assert.equal(await click('#btn-macros'), true);
    await waitFor(() => click('#view-macros [data-act="mv-new"]'), { what: 'the new-macro button' });
    await waitFor(() => click('#view-macros [data-act="me-tool-mod"][data-bit="1"]'), { what: 'the editor' });
    assert.equal(await exec(`const s = document.querySelector('#view-macros [data-act="me-tool-key"]'); s.value = '6';
      s.dispatchEvent(new Event('change', { bubbles: true })); return true;`), true);
    await waitFor(() => exec('return document.querySelector(\'#view-macros [data-act="me-add-chord"]\')?.disabled === false'), { what: 'the chord button' });
    assert.equal(await click('#view-macros [data-act="me-add-chord"]'), true);
    assert.equal(await click('#view-macros [data-act="me-group"][data-group="wait"]'), true);
    assert.equal(await click('#view-macros [data-act="me-add-wait"]'), true);
    assert.equal(await click('#view-macros [data-act="me-group"][data-group="mouse"]'), true);
    assert.equal(await click('#view-macros [data-act="me-add-click"]'), true);
    assert.equal(await exec('return document.querySelector("#view-macros .me-summary").textContent'), '7 pasos · ≈ 100 ms');
    const dirShots = join(buildDir, 'screenshots');
    mkdirSync(dirShots, { recursive: true });
    writeFileSync(join(dirShots, 'fullstack-macro-editor.png'), Buffer.from(await session.screenshot(), 'base64'));
    assert.equal(await click('#view-macros [data-act="me-save"]'), true);

    const expected = [[8, 1, 0, 1, 0], [8, 0, 6, 1, 0], [9, 0, 6, 1, 0], [9, 1, 0, 1, 0], [1, 100, 0, 1, 0], [10, 0, 0, 1, 0], [11, 0, 0, 1, 0]];
    // The upload waits behind the connection's own macro passes.
    await waitFor(() => JSON.stringify(slot(model, 1)) === JSON.stringify(expected), { timeout: 45000, what: 'the macro in slot 1' }).catch((e) => {
      throw new Error(`${e.message}: ${JSON.stringify(model.log.filter((l) => /MACRO/.test(l)).slice(-12))}`);
    });
    const doc = (await session.evalAsync('return await window.dalu.getConfig();')).ok;
    assert.deepEqual(doc.macros.map((m) => [m.id, m.name, m.actions.length]), [[1, 'Macro nueva', 7]]);
    await waitFor(async () => (await exec('return !!document.querySelector("#view-macros .mv-layout")')) === true, { what: 'the list again' });
  } finally {
    await program.close();
  }
});

test('deleting a called macro, then making a new one: the caller\'s key runs nothing stale on the keyboard', async () => {
  const model = new KeyboardModel({ profiles: 1 });
  model.ram.profiles[0].pages[0].keys[0] = [251, 2];
  model.flash = structuredClone(model.ram);
  const program = await startWithKeyboard({ model, prepare: calleeAndCaller });
  const { session, device } = program;
  try {
    const exec = (script) => session.exec(script);
    const click = (selector) => exec(`const el = [...document.querySelectorAll(${JSON.stringify(selector)})].find((e) => e.offsetParent !== null);
      if (!el) return false; el.click(); return true;`);
    await waitUntilReady(session);
    await waitFor(() => JSON.stringify(slot(model, 2)) === '[[7,1,0,1,0],[1,100,0,1,0]]', { timeout: 45000, what: 'the caller in slot 2' });

    assert.equal(await click('#btn-macros'), true);
    await waitFor(() => click('#view-macros .mv-row[data-id="1"]'), { what: 'the callee in the list' });
    await waitFor(() => click('#view-macros [data-act="mv-delete"]'), { what: 'the delete button' });
    await waitFor(() => click('.alert .is-danger'), { what: 'the confirmation' });
    await waitFor(() => JSON.stringify(slot(model, 2)) === '[[7,255,0,1,0],[1,100,0,1,0]]', { timeout: 15000, what: 'the caller sent again with its call blank' });
    // the callee's slot is emptied once the keyboard's store has taken the list without it
    await waitFor(() => slot(model, 1).length === 0, { timeout: 15000, what: 'the callee\'s slot emptied' });

    await waitFor(() => click('#view-macros [data-act="mv-new"]'), { what: 'the new-macro button' });
    await waitFor(() => click('#view-macros [data-act="me-group"][data-group="wait"]'), { what: 'the editor' });
    assert.equal(await click('#view-macros [data-act="me-add-wait"]'), true);
    assert.equal(await click('#view-macros [data-act="me-save"]'), true);
    await waitFor(() => JSON.stringify(slot(model, 1)) === '[[1,100,0,1,0]]', { timeout: 15000, what: 'the new macro in slot 1' });

    const lines = model.keyEvent(1, true);
    for (const line of lines) device.send(line);
    for (const line of model.keyEvent(1, false)) device.send(line);
    assert.ok(!lines.some((l) => l.startsWith('MACRO:')), lines.join(' '));
    assert.deepEqual(model.macroRuns.map((r) => [r.slot, r.steps.map((x) => [x.type, x.a])]), [[2, [[7, 255], [1, 100]]]]);
  } finally {
    await program.close();
  }
});

test('a "Guardar" whose configuration write fails leaves the keyboard\'s slot as it was', async () => {
  const model = new KeyboardModel({ profiles: 1 });
  const prepare = (box) => {
    mkdirSync(box.dataDir, { recursive: true, mode: 0o700 });
    writeFileSync(join(box.dataDir, 'dalu-config.json'), JSON.stringify({ macros: [{ id: 1, name: 'Espera', actions: [{ type: 'delay', ms: 10 }] }] }), { mode: 0o600 });
  };
  const program = await startWithKeyboard({ model, prepare });
  const { session, box } = program;
  try {
    const exec = (script) => session.exec(script);
    const click = (selector) => exec(`const el = [...document.querySelectorAll(${JSON.stringify(selector)})].find((e) => e.offsetParent !== null);
      if (!el) return false; el.click(); return true;`);
    await waitUntilReady(session);
    await waitFor(() => JSON.stringify(slot(model, 1)) === '[[1,10,0,1,0]]', { timeout: 45000, what: 'the macro in slot 1' });
    assert.equal(await click('#btn-macros'), true);
    await waitFor(() => click('#view-macros .mv-row[data-id="1"]'), { what: 'the macro in the list' });
    await waitFor(() => click('#view-macros [data-act="mv-edit"]'), { what: 'the edit button' });
    await waitFor(() => click('#view-macros [data-act="me-group"][data-group="wait"]'), { what: 'the editor' });
    assert.equal(await click('#view-macros [data-act="me-add-wait"]'), true);
    // A folder where the configuration's temporary file goes makes the next write fail.
    const blocker = join(box.dataDir, 'dalu-config.json.tmp');
    mkdirSync(blocker);
    const mark = model.log.length;
    try {
      assert.equal(await click('#view-macros [data-act="me-save"]'), true);
      await waitFor(() => exec('return [...document.querySelectorAll(".toast")].some((t) => t.textContent.includes("No se pudo guardar la macro"))'),
        { what: 'the failure message' });
    } finally {
      rmdirSync(blocker);
    }
    // Leave without the change, then duplicate: its upload comes after any the failed save would have queued.
    assert.equal(await click('#view-macros [data-act="me-cancel"]'), true);
    await waitFor(() => click('.alert .is-danger'), { what: 'the confirmation' });
    await waitFor(() => click('#view-macros .mv-row[data-id="1"]'), { what: 'the list again' });
    assert.equal(await click('#view-macros [data-act="mv-duplicate"]'), true);
    await waitFor(() => JSON.stringify(slot(model, 2)) === '[[1,10,0,1,0]]', { timeout: 15000, what: 'the copy in slot 2' });
    assert.deepEqual(slot(model, 1), [[1, 10, 0, 1, 0]]);
    assert.deepEqual(model.log.slice(mark).filter((l) => /^(SET_MACRO_STEP|MACRO_TRUNC|MACRO_CLEAR):1:/.test(l)), []);
  } finally {
    await program.close();
  }
});
