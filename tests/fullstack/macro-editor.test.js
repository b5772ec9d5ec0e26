// The real program with a virtual keyboard on a pseudo-terminal: a macro made in the Macros view's editor
// (Ctrl+C as presses and releases, a wait, a click) reaches the configuration and its keyboard slot on "Guardar".
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { waitFor, buildDir } from './support/teko.js';
import { startWithKeyboard, waitUntilReady } from './support/keyboard.js';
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
