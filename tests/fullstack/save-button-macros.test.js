// The real program with a keyboard that loses the end of every macro store write for a while: only the macro store
// is behind, the save button reads "Sin guardar" and is there to click, and its click writes the store once the
// keyboard answers again.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { waitFor, pageActions, recordToasts } from './support/teko.js';
import { holding, storeMacro, withBench } from './support/devices.js';
import { waitUntilReady } from './support/keyboard.js';
import { decodeMacroStore } from '../../web/src/macro-store.js';

const KB1_MACROS = [storeMacro(1, 'KB1-m1'), storeMacro(2, 'KB1-m2'), storeMacro(3, 'KB1-m3')];

// Sets a field's value as typing does, then leaves it.
const type = (exec, selector, value) => exec(`const el = document.querySelector(${JSON.stringify(selector)}); if (!el) return false;
  el.focus(); el.value = ${JSON.stringify(value)}; el.dispatchEvent(new Event('input', { bubbles: true }));
  el.dispatchEvent(new Event('change', { bubbles: true })); return true;`);

test('"Sin guardar" with only the macro store behind is a button, and its click writes the store', { timeout: 600000 }, () => withBench({
  ports: { teclado: 'KB1' }, config: { tecladoDeLasMacros: 'KB1', macros: KB1_MACROS },
}, async ({ open }) => {
  const model = await holding(KB1_MACROS);
  for (const m of KB1_MACROS) model.handle(`SET_MACRO_STEP:${m.id}:0:2:0:${3 + m.id}:1:0`);
  // Every MSTORE_END lost on its way: the keyboard keeps its store as it was, and answers nothing.
  let lose = false;
  const handle = model.handle.bind(model);
  model.handle = (line) => (lose && line.startsWith('MSTORE_END') ? [] : handle(line));
  const names = async () => (await decodeMacroStore(model.stores.MSTORE.data)).map((m) => m.name);

  const session = await open({ teclado: model }, { ready: false });
  const toasts = await recordToasts(session);
  await waitUntilReady(session);
  const { exec, text, click } = pageActions(session);
  const label = () => text('#btn-save-flash .save-label');
  await waitFor(async () => (await label()) === 'Guardado', { timeout: 60000, what: '"Guardado"', seen: label });

  // "Nueva9" with one text step, saved while the ends are lost.
  lose = true;
  assert.equal(await click('#btn-macros'), true);
  await waitFor(() => click('#view-macros [data-act="mv-new"]'), { what: '"Nueva macro"' });
  await waitFor(() => exec('return !!document.querySelector(\'#view-macros [data-act="me-save"]\')'), { what: 'the editor' });
  assert.equal(await click('#view-macros [data-act="me-group"][data-group="text"]'), true);
  assert.equal(await type(exec, '#view-macros [data-act="me-tool-text"]', 'nueva9'), true);
  assert.equal(await click('#view-macros [data-act="me-add-text"]'), true);
  assert.equal(await type(exec, '#view-macros [data-act="me-name"]', 'Nueva9'), true);
  assert.equal(await click('#view-macros [data-act="me-save"]'), true);
  await waitFor(async () => (await toasts()).some((t) => t.includes('no en la copia de macros del teclado')),
    { timeout: 90000, what: 'the store\'s write told failed', seen: toasts });
  await waitFor(async () => (await label()) === 'Sin guardar', { timeout: 30000, what: '"Sin guardar"', seen: label });
  assert.deepEqual(await names(), ['KB1-m1', 'KB1-m2', 'KB1-m3']);

  // The keyboard answers again; "Sin guardar" is there to click, and its click writes the store.
  lose = false;
  assert.equal(await click('#btn-save-flash'), true, 'the save button shown and enabled');
  await waitFor(async () => (await names()).includes('Nueva9'), { timeout: 60000, what: 'the store written', seen: names });
  await waitFor(async () => (await label()) === 'Guardado', { timeout: 60000, what: '"Guardado"', seen: label });
  assert.equal(await exec('return getComputedStyle(document.getElementById("btn-save-flash")).display'), 'none', 'nothing left to save');
}));
