// Filming mode mutes the page's notices, never the answer to what the user just pressed, through the page's own
// composition (createPage) with the virtual keyboard (serial number KB1) and the page's timers on node's manual
// clock: a job refused while the keyboard just plugged in is being prepared says so; the card's "Espera…" goes
// once the wait is over; a recovery that meets a keyboard that gives no answer runs again once it answers, and
// ends with the configuration back and nothing shown unsaved.
import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';

mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
// No network: the compatibility table answers at once.
globalThis.fetch = async () => ({ ok: true, status: 200, json: async () => ({ schema: 1, rev: 1, fwMin: '2.0', firmware: {} }) });
const { desk, openPage, until, holdAt } = await import('./support/device-desk.js');
const { keepFilmingCopy } = await import('./support/fake-bridge.js');
const { JOB, waitText } = await import('../../web/src/device-jobs.js');

const names = (model) => model.profiles.map((p) => p.name);
const accept = async (r) => {
  await until(() => r.dialog(), 'the confirmation');
  r.click(r.dialog().querySelector('.is-danger, .is-default'));
};

// The page with the settings view and the keyboard holding "Oficina" and "Casa" (memory and flash), plugged in
// once; the filming copy kept by the host as the desktop keeps it.
async function deskWithCopy() {
  const d = desk();
  d.keyboard.model.ram.profiles[0].name = 'Oficina';
  d.keyboard.model.ram.profiles[1].name = 'Casa';
  d.keyboard.model.flash = structuredClone(d.keyboard.model.ram);
  const r = await openPage({ settings: true });
  const copy = keepFilmingCopy(r.bridge);
  await r.plug(d.keyboard);
  return { d, r, copy };
}

// Filming mode already on for the keyboard; it is plugged in again, and its start-up stops at its first
// "GET_STATE" until open() (the start-up holds the device meanwhile).
async function filmingAndStarting() {
  const { d, r, copy } = await deskWithCopy();
  copy.text = JSON.stringify(await r.page.backup.takeSnapshot(null, { completo: true }));
  const hash = createHash('sha256').update(copy.text, 'utf8').digest('hex');
  await r.page.config.patch({ rodaje: { activo: true, estado: 'activo', hash, ts: 1, error: null, teclado: 'KB1', operacion: null } });
  await r.page.filmingMode.loadFilmingState();
  await r.unplug();
  const gate = holdAt(r, (line) => line === 'GET_STATE');
  const generation = r.page.connection.generation();
  r.bridge.attach(d.keyboard.model.identificationLine());
  await until(() => gate.reached() && r.store.rodajeActivo, 'the start-up held');
  assert.equal(r.page.jobs.busy()?.what, JOB.startup);
  return { d, r, gate, generation };
}

const STARTING = `${waitText(JOB.startup)}.`;
const cases = {
  'a factory reset pressed while the keyboard is being prepared is refused in sight': async ({ d, r, gate, generation }) => {
    r.click(r.$('btn-factory-reset'));
    assert.deepEqual(r.toasts(), [waitText(JOB.startup)]);
    assert.equal(r.dialog(), null);
    gate.open();
    await r.started(generation);
    assert.equal(d.keyboard.model.log.includes('RESET_DEFAULTS'), false);
  },
  'filming mode switched off meanwhile: the card says to wait, and no more once the start-up is over': async ({ r, gate, generation }) => {
    r.click(r.$('btn-rodaje-toggle'));
    await accept(r);
    await until(() => r.$('rodaje-msg').textContent.startsWith(STARTING), 'the refusal in the card');
    gate.open();
    await r.started(generation);
    await r.page.settings.render();
    assert.equal(r.$('rodaje-msg').textContent.includes('Espera'), false, r.$('rodaje-msg').textContent);
    assert.equal(r.$('rodaje-estado').textContent, 'Activo');
  },
  'a confirmation closed by the keyboard\'s going says why': async ({ r, gate, generation }) => {
    gate.open();
    await r.started(generation);
    r.click(r.$('btn-factory-reset'));
    await until(() => r.dialog(), 'the confirmation');
    await r.unplug();
    await until(() => r.dialog() === null, 'the confirmation closed');
    assert.equal(r.store.rodajeActivo, true);
    assert.deepEqual(r.toasts(), ['El teclado ya no está conectado']);
  },
};
for (const [name, run] of Object.entries(cases)) {
  test(name, async () => run(await filmingAndStarting()));
}

test('a recovery that meets a silent keyboard runs again once it answers, and ends restored with nothing unsaved', async () => {
  const { d, r } = await deskWithCopy();
  const model = d.keyboard.model;
  // Filming mode being turned on; the keyboard pulled out as the third filming profile is being written.
  const cut = holdAt(r, (line) => line.startsWith('SET_NAME:2:'));
  r.click(r.$('btn-rodaje-toggle'));
  await accept(r);
  await until(() => cut.reached(), 'the activation under way');
  await r.unplug();
  await until(() => !r.page.filmingMode.isRunning(), 'the activation cut short');
  // Back from its flash; the first time the recovery asks for profile 2 after writing the first, no answer.
  model.ram = structuredClone(model.flash);
  let writing = false;
  let silenced = false;
  const respond = r.bridge.respond;
  r.bridge.respond = (line) => {
    if (line.startsWith('SET_NAME:0:')) writing = true;
    if (writing && !silenced && line === 'GET_PROFILE:1') {
      silenced = true;
      return [];
    }
    return respond(line);
  };
  const generation = r.page.connection.generation();
  r.bridge.attach(model.identificationLine());
  await until(() => silenced, 'the silent read');
  mock.timers.tick(12001);
  await r.started(generation);
  assert.equal(r.page.filmingMode.filmingModeState().estado, 'apagado', r.$('rodaje-msg').textContent);
  assert.deepEqual(names(model.ram), ['Oficina', 'Casa']);
  assert.deepEqual(names(model.flash), ['Oficina', 'Casa']);
  await r.page.settings.render();
  assert.equal(r.$('rodaje-estado').textContent, 'Apagado');
  assert.equal(r.$('rodaje-msg').textContent, 'Modo grabación desactivado: tu configuración está restaurada y comprobada.');
  assert.equal(r.label(), 'Guardado');
  assert.equal(r.$('btn-save-flash').disabled, false);
});
