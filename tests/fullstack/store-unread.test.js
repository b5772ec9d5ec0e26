// The real program with a keyboard as slow as real hardware whose macro store answers its read with an error: the
// start-up's wait ends, the page says the keyboard's macros could not be read and why, a macro saved meanwhile is
// told kept on the PC at once and nothing of it is written to the keyboard (slots included), and "Volver a leer",
// once the keyboard answers again, writes it there and says so.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { waitFor, pageActions, recordToasts } from './support/teko.js';
import { SLOW_LINE_MS, holding, storeMacro, withBench } from './support/devices.js';
import { waitUntilReady } from './support/keyboard.js';
import { decodeMacroStore, CAUGHT_UP_TEXT } from '../../web/src/macro-store.js';

const KB1_MACROS = [storeMacro(1, 'KB1-m1'), storeMacro(2, 'KB1-m2'), storeMacro(3, 'KB1-m3')];
const WRITES = /^(SET_MACRO_STEP|MACRO_TRUNC|MACRO_CLEAR|MSTORE_BEGIN|MSTORE_DATA|MSTORE_END)/;

// Sets a field's value as typing does, then leaves it.
const type = (exec, selector, value) => exec(`const el = document.querySelector(${JSON.stringify(selector)}); if (!el) return false;
  el.focus(); el.value = ${JSON.stringify(value)}; el.dispatchEvent(new Event('input', { bubbles: true }));
  el.dispatchEvent(new Event('change', { bubbles: true })); return true;`);

test('a macro store that answers its read with an error: told, nothing written, the save kept on the PC, and written once read again', { timeout: 600000 }, () => withBench({
  ports: { teclado: 'KB1' }, config: { tecladoDeLasMacros: 'KB1', macros: KB1_MACROS },
}, async ({ open }) => {
  const model = await holding(KB1_MACROS);
  for (const m of KB1_MACROS) model.handle(`SET_MACRO_STEP:${m.id}:0:2:0:${3 + m.id}:1:0`);
  const slots = () => [1, 2, 3].map((id) => JSON.stringify(model.ram.macros[id]));
  const kept = slots();
  let failing = true;
  const handle = model.handle.bind(model);
  model.handle = (line) => {
    const out = handle(line);
    return failing && line === 'MSTORE_INFO' ? ['ERR:FLASH'] : out;
  };

  const session = await open({ teclado: model }, { ready: false, lineDelayMs: SLOW_LINE_MS });
  const toasts = await recordToasts(session);
  await waitUntilReady(session);
  const { exec, text, click } = pageActions(session);
  await waitFor(async () => (await toasts()).some((t) => t.startsWith('No se han podido leer las macros del teclado: FLASH')),
    { timeout: 60000, what: 'the failed read told', seen: toasts });
  assert.equal(await text('#btn-save-flash .save-label'), 'Sin leer');

  // "Nueva macro" with one text step, saved: told kept on the PC, and nothing written to the keyboard.
  const mark = model.log.length;
  assert.equal(await click('#btn-macros'), true);
  await waitFor(() => exec('return !!document.querySelector(\'#view-macros [data-act="mv-read-again"]\')'), { what: '"Volver a leer"' });
  assert.equal(await click('#view-macros [data-act="mv-new"]'), true);
  await waitFor(() => exec('return !!document.querySelector(\'#view-macros [data-act="me-save"]\')'), { what: 'the editor' });
  assert.equal(await click('#view-macros [data-act="me-group"][data-group="text"]'), true);
  assert.equal(await type(exec, '#view-macros [data-act="me-tool-text"]', 'nueva9'), true);
  assert.equal(await click('#view-macros [data-act="me-add-text"]'), true);
  assert.equal(await type(exec, '#view-macros [data-act="me-name"]', 'Nueva9'), true);
  assert.equal(await click('#view-macros [data-act="me-save"]'), true);
  await waitFor(async () => (await toasts()).some((t) => t.startsWith('Macro guardada en el PC, no en el teclado')),
    { timeout: 30000, what: 'the save told kept on the PC', seen: toasts });
  await waitFor(() => exec('return !document.querySelector(\'#view-macros [data-act="me-save"]\')'), { what: 'the editor closed' });
  assert.deepEqual(model.log.slice(mark).filter((l) => WRITES.test(l)), []);
  assert.deepEqual(slots(), kept);

  // The keyboard answers again: "Volver a leer" writes the new macro beside its own, and says so.
  failing = false;
  assert.equal(await click('#view-macros [data-act="mv-read-again"]'), true);
  await waitFor(async () => (await toasts()).includes(CAUGHT_UP_TEXT), { timeout: 60000, what: 'the macro written told', seen: toasts });
  const stored = await decodeMacroStore(model.stores.MSTORE.data);
  assert.deepEqual(stored.map((m) => m.name), ['KB1-m1', 'KB1-m2', 'KB1-m3', 'Nueva9']);
  await waitFor(async () => (await toasts()).includes('Macros del teclado leídas'), { timeout: 60000, what: 'the read again ended', seen: toasts });
  assert.ok(model.ram.macros[stored[3].id].length > 0, 'its slot written');
  assert.deepEqual(slots(), kept, 'the keyboard\'s own slots kept');
}));
