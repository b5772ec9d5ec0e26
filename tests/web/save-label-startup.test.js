// What the save button says while a keyboard starts, through the page's own composition (createPage) over the
// virtual keyboard: the page's configuration holds a note from an earlier run (a change not in flash, a job cut
// short by the program's end, a restore that did not finish, or a note of another keyboard's), the keyboard's
// memory holds what the note speaks of, and the page starts on it. The button never reads "Guardado" while the
// keyboard's memory differs from its flash, a job's note is told before anything is saved, and a restore that did
// not finish is left to the user.
import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { desk, saves, openPage } from './support/device-desk.js';

mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
// No network: the compatibility table answers at once.
globalThis.fetch = async () => ({ ok: true, status: 200, json: async () => ({ schema: 1, rev: 1, fwMin: '2.0', firmware: {} }) });
const { JOB, JOB_RECORD_KEY, closedText } = await import('../../web/src/device-jobs.js');

const WAY = 'Si «Altium Designer» está en la lista de perfiles, bórralo o vuelve a añadirlo desde la biblioteca.';
const restoreRecord = (aparato) => ({ estado: 'en curso', aparato, fichero: '/home/u/copia.json', savedAt: null, perfiles: 2, inicio: '2026-01-01T00:00:00.000Z', copia: '{}' });

// config: what the earlier run left; held: the keyboard's memory holds a change its flash does not; told: the
// notice of a job cut short; saved: the start-up saves the keyboard; label: the button at the end.
const CASES = [
  { name: 'a change held when the page went', config: { sinGuardar: { KB1: { huellas: null } } }, held: true, told: false, saved: true, label: 'Guardado' },
  { name: 'a template install cut by the program\'s end', config: { [JOB_RECORD_KEY]: { KB1: { que: JOB.template, salida: WAY } } }, held: true, told: true, saved: true, label: 'Guardado' },
  { name: 'a restore that did not finish', config: { restauracion: restoreRecord('KB1') }, held: true, told: false, saved: false, label: 'Sin guardar' },
  { name: 'a job cut short on another keyboard', config: { [JOB_RECORD_KEY]: { KB2: { que: JOB.template, salida: WAY } } }, held: false, told: false, saved: false, label: 'Guardado' },
];

for (const c of CASES) {
  test(`the save button while the keyboard starts, with ${c.name}`, async () => {
    const d = desk();
    const model = d.keyboard.model;
    if (c.held) model.handle('SET_NAME:0:Nuevo');
    model.log.length = 0;
    const r = await openPage({ settings: true });
    r.host.config = structuredClone(c.config);
    const inFlash = () => model.flash.profiles[0].name === model.ram.profiles[0].name;
    // The button each time the page draws it with the keyboard connected, and whether its flash held its memory.
    const drawn = [];
    r.store.subscribe(() => {
      if (r.store.connected) drawn.push([r.label(), inFlash()]);
    });
    const notice = () => closedText(JOB.template, r.store.deviceInfo, WAY);
    let toldBeforeSave = null;
    const respond = r.bridge.respond;
    r.bridge.respond = (line) => {
      if (line === 'SAVE_STATE' && toldBeforeSave === null) toldBeforeSave = r.toasts().includes(notice());
      return respond(line);
    };

    await r.plug(d.keyboard);
    await r.autosaveTime();
    await r.autosaveTime();

    assert.ok(drawn.length > 0);
    assert.deepEqual(drawn.filter(([label, same]) => label === 'Guardado' && !same), [], `"Guardado" before the flash holds the memory: ${JSON.stringify(drawn)}`);
    assert.equal(r.toasts().includes(notice()), c.told, JSON.stringify(r.toasts()));
    assert.equal(saves(d.keyboard), c.saved ? 1 : 0);
    if (c.told) assert.equal(toldBeforeSave, true, 'the notice before the save');
    assert.equal(r.label(), c.label);
    assert.equal(inFlash(), c.saved || !c.held);
    // A job's note is taken away once told; another keyboard's stays for it.
    assert.deepEqual(r.host.config[JOB_RECORD_KEY] ?? {}, c.told ? { KB1: null } : (c.config[JOB_RECORD_KEY] ?? {}));
    if (c.config.restauracion) {
      assert.equal(r.$('backup-pendiente').classList.contains('hidden'), false, 'the card offers the restore again');
      assert.equal(r.$('btn-save-flash').disabled, true);
    }
  });
}

test('the save button from the moment another keyboard is taken until its start-up decides: never "Guardado" over it before', async () => {
  const d = desk();
  const { KeyboardModel } = await import('../virtual-device/vocabulary.js');
  // KB2 holds in its memory the work of a template install the program's end cut short on it.
  const kb2 = { model: new KeyboardModel({ profiles: 2 }), port: '/dev/ttyACM2', serial: 'KB2', line: null };
  kb2.model.handle('SET_NAME:0:Nuevo');
  const r = await openPage({ settings: true });
  r.host.config = { [JOB_RECORD_KEY]: { KB2: { que: JOB.template, salida: WAY } } };
  await r.plug(d.keyboard);
  await r.autosaveTime();
  assert.equal(r.label(), 'Guardado');

  const inFlash = () => kb2.model.flash.profiles[0].name === kb2.model.ram.profiles[0].name;
  let atTaken = null;
  // From the choice of KB2 until it comes in, the button no longer speaks for KB1.
  let choosing = false;
  const whileChoosing = [];
  r.page.client.onDeviceEvent('select', () => {
    choosing = true;
    whileChoosing.push(r.label());
  });
  r.store.subscribe(() => {
    if (choosing) whileChoosing.push(r.label());
  });
  r.page.client.onDeviceEvent('connected', () => {
    choosing = false;
    atTaken = r.label();
  });
  const drawn = [];
  r.store.subscribe(() => {
    if (r.bridge.port === kb2.port) drawn.push([r.label(), inFlash()]);
  });
  await r.switchTo(kb2);
  await r.autosaveTime();

  assert.equal(atTaken, 'Comprobando…');
  assert.ok(whileChoosing.length > 0);
  assert.deepEqual(whileChoosing.filter((label) => label !== 'Comprobando…'), [], JSON.stringify(whileChoosing));
  assert.deepEqual(drawn.filter(([label, same]) => label === 'Guardado' && !same), [], JSON.stringify(drawn));
  assert.equal(saves(kb2), 1);
  assert.equal(r.label(), 'Guardado');
});
