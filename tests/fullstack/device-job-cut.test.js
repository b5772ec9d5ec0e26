// A template install cut short, with the real program and a virtual keyboard and wheel on pseudo-terminals: the
// keyboard is unplugged a moment into "Altium Designer" from the library, the wheel takes over, and the keyboard
// is plugged back with its memory kept. The wheel is sent nothing of the install and no save; the keyboard back
// is told the install was left half done and what to do, and the page does not call its memory saved until the
// save has written it.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { openSession, pageActions, recordToasts, sandbox, waitFor } from './support/teko.js';
import { keyboardAndWheelBench, wheelModel } from './support/devices.js';
import { waitUntilReady } from './support/keyboard.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';
import { JOB, cutText } from '../../web/src/device-jobs.js';
import { profileTemplates } from '../../web/src/template-library.js';

const altium = profileTemplates.find((t) => t.id === 'altium');
// What the install would write to a device's profiles and memory.
const WRITES = /^(SET_NAME|SET_LABEL|SET_KEYMAP|SET_ROTARY|SET_MACRO|TRUNC_MACRO|ADD_PROFILE|ADD_PAGE|OLED_CHUNK|SAVE_STATE)/;

function named(model, names) {
  names.forEach((name, i) => { model.flash.profiles[i].name = name; });
  model.restart();
  return model;
}

test('a template install cut by unplugging the keyboard: nothing reaches the wheel, and the keyboard back is told and saved', { timeout: 600000 }, async () => {
  const box = sandbox();
  const bench = keyboardAndWheelBench(box);
  const keyboard = named(new KeyboardModel({ profiles: 2 }), ['Oficina', 'Casa']);
  const wheel = named(wheelModel({ profiles: 2 }), ['Girar', 'Zoom']);
  let session;
  try {
    session = await openSession({ ...box.env, TEKO_SERIAL_PORTS: bench.serialPorts() });
    const { exec, text, click } = pageActions(session);
    await bench.plug('teclado', keyboard);
    await waitUntilReady(session);
    const wheelDevice = await bench.plug('rueda', wheel);
    await waitFor(() => wheelDevice.mirroring && wheelDevice.hostAppCount >= 1, { timeout: 30000, what: 'the wheel identified beside the keyboard' });
    const toasts = await recordToasts(session);
    const inUse = (fw) => exec(`const badge = document.getElementById('connection-status-badge');
      return badge.querySelector('.status-text').textContent === 'Conectado' && badge.getAttribute('data-tip').startsWith(${JSON.stringify(`Firmware ${fw}\n`)});`);
    const label = () => text('#btn-save-flash .save-label');

    // The install, cut once it has named its profile on the keyboard.
    assert.equal(await click('#btn-profiles'), true);
    await waitFor(() => click('#profiles-body [data-act="library"]'), { what: 'the library button' });
    await waitFor(() => click(`#profiles-body [data-act="library-add"][data-id="${altium.id}"]`), { what: 'the template\'s "Añadir"' });
    await waitFor(() => keyboard.log.some((l) => l.startsWith(`SET_NAME:2:${altium.name}`)), { timeout: 60000, every: 10, what: 'the install under way' });
    const wheelMark = wheel.log.length;
    await bench.unplug('teclado');

    // The wheel in use and at rest: nothing of the install, no save.
    await waitFor(() => inUse(wheelDevice.fields.fw), { timeout: 30000, what: 'the wheel in use' });
    await waitFor(async () => (await toasts()).some((t) => t === `No se pudo añadir ${altium.app}: El teclado ya no está conectado`),
      { timeout: 30000, what: 'the cut named as the keyboard\'s going' });
    await waitFor(async () => (await label()) === 'Guardado' && (await exec('return !document.querySelector("[data-act=library-add]:disabled")')),
      { timeout: 30000, what: 'the page at rest on the wheel' });
    assert.deepEqual(wheel.log.slice(wheelMark).filter((l) => WRITES.test(l)), [], 'the wheel was sent nothing of the install');
    assert.deepEqual(wheel.ram.profiles.map((p) => p.name), ['Girar', 'Zoom']);
    assert.ok((await toasts()).includes('El teclado se desconectó antes de guardar los últimos cambios en su memoria'), JSON.stringify(await toasts()));

    // The keyboard back with its memory kept: its half-made profile is there, the page says so, and saves it.
    const held = keyboard.ram.profiles.map((p) => p.name);
    assert.ok(held.includes(altium.name), `the keyboard holds ${held}`);
    assert.notDeepEqual(keyboard.flash.profiles.map((p) => p.name), held);
    const saves = keyboard.log.filter((l) => l === 'SAVE_STATE').length;
    const back = await bench.plug('teclado', keyboard);
    await waitFor(() => inUse(back.fields.fw), { timeout: 30000, what: 'the keyboard in use again' });
    const way = `Si «${altium.name}» está en la lista de perfiles, bórralo o vuelve a añadirlo desde la biblioteca.`;
    await waitFor(async () => (await toasts()).includes(cutText(JOB.template, { device: 'DALU_V4' }, way)), { timeout: 30000, what: 'the notice of the install left half done' });
    await waitFor(() => keyboard.log.filter((l) => l === 'SAVE_STATE').length > saves, { timeout: 30000, what: 'the keyboard\'s save' });
    await waitFor(async () => (await label()) === 'Guardado', { timeout: 30000, what: 'the save button at rest' });
    assert.deepEqual(keyboard.flash.profiles.map((p) => p.name), keyboard.ram.profiles.map((p) => p.name));
    assert.deepEqual(wheel.log.slice(wheelMark).filter((l) => WRITES.test(l)), [], 'nor later');
  } finally {
    await session?.close();
    await bench.cleanup();
    box.cleanup();
  }
});
