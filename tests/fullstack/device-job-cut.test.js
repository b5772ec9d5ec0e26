// A template install cut short, with the real program and a virtual keyboard and wheel on pseudo-terminals: the
// keyboard is unplugged a moment into "Altium Designer" from the library, the wheel takes over, and the keyboard
// is plugged back with its memory kept. The wheel is sent nothing of the install and no save; the keyboard back
// is told the install was left half done and what to do, and the page does not call its memory saved until the
// save has written it. Jobs cut short by the program's end, the program killed and started again: a template
// install is told at the keyboard's next start, its half-made profile saved only after that; a restore left half
// done is never called saved, nor saved, until the user decides on its card.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { openSession, pageActions, recordToasts, sandbox, waitFor } from './support/teko.js';
import { DeviceBench, keyboardAndWheelBench, wheelModel } from './support/devices.js';
import { answerChooser } from './support/chooser.js';
import { waitUntilReady } from './support/keyboard.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';
import { JOB, JOB_RECORD_KEY, closedText, cutText } from '../../web/src/device-jobs.js';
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
    // named as the keyboard holds it (the name's line may have been unanswered at the cut: then with the one before)
    const gone = cutText(JOB.template, { device: 'DALU_V4' }, null);
    await waitFor(async () => (await toasts()).some((t) => t.startsWith(gone) && t.includes(`«${altium.name}»`)), { timeout: 30000, what: 'the notice of the install left half done' });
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

// The page keeps, with the time each appeared, every text of the save button and every notice from now on.
async function recordPage(session) {
  await session.exec(`const label = document.querySelector('#btn-save-flash .save-label');
    window.__labels = [[Date.now(), label.textContent]];
    new MutationObserver(() => {
      const last = window.__labels[window.__labels.length - 1][1];
      if (label.textContent !== last) window.__labels.push([Date.now(), label.textContent]);
    }).observe(label, { childList: true, characterData: true, subtree: true });
    return true;`);
  const toasts = await recordToasts(session);
  return {
    labels: () => session.exec('return window.__labels;'),
    notices: toasts.timed,
  };
}

test('jobs cut short by the program\'s end: told at the keyboard\'s next start, and never called saved before they are', { timeout: 900000 }, async () => {
  const box = sandbox();
  const bench = new DeviceBench();
  bench.port('teclado', 'keyboard', 'KB1');
  mkdirSync(box.dataDir, { recursive: true, mode: 0o700 });
  writeFileSync(join(box.dataDir, 'dalu-config.json'), JSON.stringify({ tecladoDeLasMacros: 'KB1' }), { mode: 0o600 });
  const model = new KeyboardModel({ profiles: 2 });
  model.ram.profiles[0].name = 'Oficina';
  model.ram.profiles[1].name = 'Casa';
  model.flash = structuredClone(model.ram);
  // The keyboard keeps the answer to the first line `hold` picks for itself, and notes when it is told to save.
  let hold = null;
  let held = false;
  const saveTimes = [];
  const handle = model.handle.bind(model);
  model.handle = (line) => {
    if (line === 'SAVE_STATE') saveTimes.push(Date.now());
    if (hold?.(line)) {
      held = true;
      hold = null;
      return [];
    }
    return handle(line);
  };
  const config = () => JSON.parse(readFileSync(join(box.dataDir, 'dalu-config.json'), 'utf8'));
  const names = (memory) => memory.profiles.map((p) => p.name);
  let session = null;
  let page = null;
  const start = async () => {
    session = await openSession({ ...box.env, TEKO_SERIAL_PORTS: bench.serialPorts() });
    page = pageActions(session);
  };
  const connected = async () => {
    await waitFor(async () => (await page.text('#connection-status-badge .status-text')) === 'Conectado', { timeout: 60000, what: 'connection' });
    await waitFor(() => page.exec('return !document.getElementById("app-splash")'), { timeout: 60000, what: 'start-up screen' });
  };
  const kill = async () => {
    for (const pid of session.program()) process.kill(pid, 'SIGKILL');
    await session.close();
    session = null;
    await bench.unplug('teclado');
  };
  // Started again with the keyboard out; it is plugged in once the page records what it shows.
  const restart = async () => {
    await start();
    await waitFor(async () => (await page.text('#btn-save-flash .save-label')) === 'Sin conectar', { timeout: 60000, what: 'the page up, without the keyboard' });
    const seen = await recordPage(session);
    await bench.plug('teclado', model);
    await connected();
    return seen;
  };
  const folder = join(box.root, 'copias');
  mkdirSync(folder);
  const file = join(folder, 'copia.json');
  try {
    await bench.plug('teclado', model);
    await start();
    await connected();

    // A template install, the program killed eight lines into it.
    assert.equal(await page.click('#btn-profiles'), true);
    await waitFor(() => page.click('#profiles-body [data-act="library"]'), { what: 'the library button' });
    let lines = 0;
    hold = (line) => {
      if (line.startsWith('ADD_PROFILE') || lines > 0) lines += 1;
      return lines === 8;
    };
    await waitFor(() => page.click(`#profiles-body [data-act="library-add"][data-id="${altium.id}"]`), { what: 'the template\'s "Añadir"' });
    await waitFor(() => held, { timeout: 120000, every: 10, what: 'the install eight lines in' });
    assert.equal(config()[JOB_RECORD_KEY]?.KB1?.que, JOB.template, 'the install noted before its lines');
    await kill();
    const halfMade = names(model.ram);
    assert.notDeepEqual(halfMade, names(model.flash), 'the keyboard holds the half-made install');

    // Started again: the keyboard is told what was left (the program's end, and the new profile as the keyboard
    // holds it), and what it holds is saved after that.
    let seen = await restart();
    const closed = closedText(JOB.template, { device: 'DALU_V4' }, null);
    const isNotice = (t) => t.startsWith(closed) && t.includes(`«${halfMade.at(-1)}»`);
    await waitFor(async () => (await seen.notices()).some(([, t]) => isNotice(t)), { timeout: 60000, what: 'the notice of the install left half done', seen: async () => JSON.stringify(await seen.notices()) });
    await waitFor(async () => saveTimes.length > 0 && (await page.text('#btn-save-flash .save-label')) === 'Guardado', { timeout: 60000, what: 'the save' });
    const [toldAt] = (await seen.notices()).find(([, t]) => isNotice(t));
    assert.ok(toldAt <= saveTimes[0], 'told before it was saved');
    const early = (await seen.labels()).filter(([t, label]) => label === 'Guardado' && t < saveTimes[0]);
    assert.deepEqual(early, [], `"Guardado" before the save: ${JSON.stringify(await seen.labels())}`);
    assert.deepEqual(names(model.flash), halfMade);
    assert.equal(config()[JOB_RECORD_KEY]?.KB1 ?? null, null, 'the note taken away once told');

    // A backup of the keyboard as it is; the keyboard then changed and saved behind the program's back.
    assert.equal(await page.click('#btn-settings'), true);
    const idle = async () => (await page.text('#backup-status')) === '' && !(await page.exec('return document.getElementById("btn-backup-save").disabled'));
    await waitFor(() => page.click('#btn-backup-save'), { what: 'the backup button' });
    await answerChooser({ title: 'Guardar copia de seguridad', path: file, env: box.env, save: true, done: async () => existsSync(file) && (await idle()) });
    handle('SET_NAME:0:Otro');
    handle('SAVE_STATE');

    // The restore, the program killed once it has written the first profile.
    hold = (line) => /^SET_LABEL:1:0:/.test(line);
    held = false;
    assert.equal(await page.click('#btn-backup-load'), true);
    await answerChooser({ title: 'Restaurar copia de seguridad', path: file, env: box.env,
      done: () => page.exec('return !!document.querySelector(".alert button.is-danger");') });
    assert.equal(await page.click('.alert button.is-danger'), true);
    await waitFor(() => held, { timeout: 120000, what: 'the restore at the second profile' });
    assert.equal(config().restauracion?.estado, 'en curso');
    await kill();
    assert.equal(model.ram.profiles[0].name, 'Oficina');
    assert.equal(model.flash.profiles[0].name, 'Otro');

    // Started again: the card offers the restore; the keyboard is unsaved, and nothing saves it nor calls it saved
    // until the user decides.
    const saves = saveTimes.length;
    seen = await restart();
    assert.equal(await page.click('#btn-settings'), true);
    await waitFor(() => page.exec('return document.getElementById("backup-pendiente")?.offsetParent !== null;'), { timeout: 60000, what: 'the restore\'s card' });
    await waitFor(async () => (await page.text('#btn-save-flash .save-label')) === 'Sin guardar', { timeout: 60000, what: '"Sin guardar"' });
    assert.equal(await page.exec('return document.getElementById("btn-save-flash").disabled;'), true);

    // Discarded: what the keyboard holds is an ordinary change, saved.
    const discarded = Date.now();
    assert.equal(await page.click('#btn-backup-discard'), true);
    await waitFor(async () => saveTimes.length > saves && (await page.text('#btn-save-flash .save-label')) === 'Guardado', { timeout: 60000, what: 'the save once discarded' });
    assert.ok(saveTimes[saves] >= discarded, 'nothing saved before the user decided');
    assert.deepEqual((await seen.labels()).filter(([t, label]) => label === 'Guardado' && t < saveTimes[saves]), [], JSON.stringify(await seen.labels()));
    assert.deepEqual(names(model.flash), names(model.ram));
  } finally {
    await session?.close();
    await bench.cleanup();
    box.cleanup();
  }
});
