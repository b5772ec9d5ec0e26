// The start-up's window through the page's own composition (createPage) over the virtual keyboard: the keyboard's
// answer about its macro store is held back, so the start-up has read its profiles but not its store. Meanwhile
// the save button says "Comprobando…" and an edit is refused with the wait named (never "Conecta el Dalu…" beside a
// keyboard shown connected); once the store is read, a new macro takes an id the store does not use.
import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { desk, openPage, holdAt, until } from './support/device-desk.js';
import { crc32 } from '../virtual-device/vocabulary.js';

mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
// No network: the compatibility table answers at once.
globalThis.fetch = async () => ({ ok: true, status: 200, json: async () => ({ schema: 1, rev: 1, fwMin: '2.0', firmware: {} }) });
const { encodeMacroStore } = await import('../../web/src/macro-store.js');
const { DEFAULT_TIMEOUT_MS } = await import('../../web/src/device-client.js');

const WAIT = 'Espera a que termine de prepararse el aparato recién conectado';
const KB1_MACROS = [1, 2, 3].map((id) => ({ id, name: `KB1-m${id}`, actions: [{ type: 'hotkey', modifier: 0, keycode: 3 + id }] }));

// The desk's keyboard with KB1's macros in its store, its flash as its memory.
async function deskHoldingKb1Macros() {
  const d = desk();
  const model = d.keyboard.model;
  const blob = await encodeMacroStore(KB1_MACROS);
  model.stores.MSTORE.data = blob;
  model.stores.MSTORE.crc = crc32(blob);
  model.flash = structuredClone(model.ram);
  return { d, model };
}

test('until the start-up has read the keyboard\'s macro store the save button says "Comprobando…" and edits are refused naming the wait', async () => {
  const { d, model } = await deskHoldingKb1Macros();
  const r = await openPage({ settings: true });
  const macrosView = r.page.macrosView;
  macrosView.init();
  const gate = holdAt(r, (line) => line === 'MSTORE_INFO');
  const generation = r.page.connection.generation();
  Object.assign(r.bridge, { device: d.keyboard, model, port: d.keyboard.port, serial: d.keyboard.serial });
  r.bridge.attach(model.identificationLine());
  await until(() => gate.reached(), 'the start-up asking for the macro store');

  assert.equal(r.store.connected, true);
  assert.equal(r.label(), 'Comprobando…');
  // A profile renamed: refused, naming the wait; nothing sent.
  const name = model.ram.profiles[0].name;
  r.typeName('Nuevo');
  await r.page.profiles.commitRename();
  assert.equal(model.ram.profiles[0].name, name);
  // "Nueva macro": refused, naming the wait; no editor.
  macrosView.render();
  r.click(r.$('view-macros').querySelector('[data-act="mv-new"]'));
  await until(() => r.toasts().filter((t) => t === WAIT).length === 2, 'both refusals');
  assert.equal(r.$('view-macros').querySelector('[data-act="me-save"]'), null);
  assert.deepEqual(r.toasts(), [WAIT, WAIT]);

  gate.open();
  await r.started(generation);
  // the macros the start-up put in the keyboard's slots are saved by the automatic save
  await r.autosaveTime();
  assert.equal(r.label(), 'Guardado');
  macrosView.render();
  r.click(r.$('view-macros').querySelector('[data-act="mv-new"]'));
  await until(() => !!r.$('view-macros').querySelector('[data-act="me-save"]'), 'the editor of the new macro');
  assert.deepEqual(r.page.macros.getMacros().map((m) => m.id), [1, 2, 3, 4]);
});

test('a macro-store read that gets no answer in time is asked again: nothing is called read, or saved, before the store is', async () => {
  const { d, model } = await deskHoldingKb1Macros();
  const r = await openPage();
  // The keyboard's first answer about its store is lost (busy with the icons' reads, say).
  const respond = r.bridge.respond;
  let asked = 0;
  r.bridge.respond = (line) => {
    if (line !== 'MSTORE_INFO') return respond(line);
    asked += 1;
    return asked === 1 ? [] : respond(line);
  };
  const generation = r.page.connection.generation();
  Object.assign(r.bridge, { device: d.keyboard, model, port: d.keyboard.port, serial: d.keyboard.serial });
  r.bridge.attach(model.identificationLine());
  await until(() => asked === 1, 'the start-up asking for the macro store');
  await until(() => r.page.client.pendingCount() === 1, 'the question waiting for its answer');
  mock.timers.tick(DEFAULT_TIMEOUT_MS);
  await until(() => asked === 2 || r.page.connection.deviceKnown(), 'the store asked again, or the keyboard called read');
  assert.equal(asked, 2, 'the store is asked again');
  await r.started(generation);
  await r.autosaveTime();
  assert.equal(r.page.connection.deviceKnown(), true);
  assert.deepEqual(r.page.macros.getMacros().map((m) => m.name), KB1_MACROS.map((m) => m.name));
  assert.equal(r.label(), 'Guardado');
});
