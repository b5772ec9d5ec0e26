// Backup files in the real program with the virtual keyboard on a pseudo-terminal: "Guardar copia" takes the
// complete snapshot and writes it where the GTK save chooser points (private, indented with sorted keys);
// "Restaurar" reads it back through the open chooser and, once confirmed, puts the keyboard back as it was.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';

import { openSession, sandbox, waitFor } from './support/teko.js';
import { DeviceBench } from './support/devices.js';
import { answerChooser } from './support/chooser.js';
import { KeyboardModel, emptyDevicePage } from '../virtual-device/vocabulary.js';

const icon = (seed) => Uint8Array.from({ length: 360 }, (_, i) => (i * 5 + seed * 17) & 255);

function userKeyboard() {
  const model = new KeyboardModel({ profiles: 2 });
  model.ram.profiles.forEach((profile, p) => {
    profile.name = ['Dibujo', 'Correo'][p];
    profile.pages.push(emptyDevicePage());
    profile.pages.forEach((page, g) => {
      page.labels = page.labels.map((_, i) => (i < 10 ? `E${p}${g}${i}` : ''));
      page.keys = page.keys.map((_, i) => (i < 12 ? [2, 4 + ((p * 5 + g * 3 + i) % 20)] : [0, 0]));
      for (const slot of [1, 4]) page.icons[slot] = icon(p * 30 + g * 10 + slot);
      if (g === 0) page.icons[20] = icon(700 + p);
    });
  });
  model.flash = structuredClone(model.ram);
  return model;
}

test('a backup saved through the save chooser is loaded back through the open chooser', { timeout: 600000 }, async () => {
  const box = sandbox();
  const bench = new DeviceBench();
  bench.port('teclado', 'keyboard', 'KB1');
  const model = userKeyboard();
  const folder = join(box.root, 'copias');
  mkdirSync(folder);
  const file = join(folder, 'mi-copia.json');
  let session;
  try {
    await bench.plug('teclado', model);
    session = await openSession({ ...box.env, TEKO_SERIAL_PORTS: bench.serialPorts() });
    const exec = (script) => session.exec(script);
    const text = (selector) => exec(`return document.querySelector(${JSON.stringify(selector)})?.textContent ?? null;`);
    const click = (selector) => exec(`const el = [...document.querySelectorAll(${JSON.stringify(selector)})].find((e) => e.offsetParent !== null && !e.disabled);
      if (!el) return false; el.scrollIntoView({ block: 'center' }); el.click(); return true;`);
    const idle = async () => (await text('#backup-status')) === '' && !(await exec('return document.getElementById("btn-backup-save").disabled'));

    await waitFor(async () => (await text('#connection-status-badge .status-text')) === 'Conectado', { timeout: 30000, what: 'connection' });
    await waitFor(async () => (await exec('return !document.getElementById("app-splash")')) === true, { timeout: 30000, what: 'start-up screen' });
    assert.equal(await click('#btn-settings'), true);
    await waitFor(() => click('#btn-backup-save'), { what: 'the save button' });
    await answerChooser({ title: 'Guardar copia de seguridad', path: file, env: box.env, save: true,
      done: async () => existsSync(file) && (await idle()) });
    const before = model.dump();

    const written = readFileSync(file, 'utf8');
    assert.equal(statSync(file).mode & 0o777, 0o600);
    assert.deepEqual(existsSync(`${file}.tmp`), false);
    const saved = JSON.parse(written);
    assert.equal(saved.format, 'dalu-backup');
    assert.equal(saved.completa, true);
    assert.deepEqual(saved.profiles.map((p) => p.name), ['Dibujo', 'Correo']);
    assert.deepEqual(Object.keys(saved.profiles[1].pages[1].icons ?? {}).sort(), ['1', '4']);
    const python = execFileSync('python3', ['-c', 'import json,sys; sys.stdout.write(json.dumps(json.load(sys.stdin), indent=2, sort_keys=True, ensure_ascii=False))'], { input: written });
    assert.equal(written, python.toString('utf8'));

    // The keyboard changes behind the program's back; the backup puts it back.
    model.handle('SET_NAME:0:Otro');
    model.ram.profiles[1].pages[0].labels[2] = 'Cambio';
    model.ram.profiles[1].pages[0].keys[2] = [0, 40];
    model.ram.profiles[0].pages[0].icons[1] = null;
    assert.notDeepEqual(model.dump().profiles, before.profiles);

    assert.equal(await click('#btn-backup-load'), true);
    await answerChooser({ title: 'Restaurar copia de seguridad', path: file, env: box.env,
      done: () => exec('return !!document.querySelector(".alert button.is-danger");') });
    assert.match(await text('.alert p'), /Se sobrescribirán los 2 perfiles del aparato/);
    assert.equal(await click('.alert button.is-danger'), true);
    await waitFor(async () => model.ram.profiles[0].name === 'Dibujo' && (await idle()), { timeout: 120000, every: 250, what: 'the restore' });
    assert.deepEqual(model.dump().profiles, before.profiles);
  } finally {
    await session?.close();
    await bench.cleanup();
    box.cleanup();
  }
});

test('a restore killed half way is announced after a restart and runs again from the same file', { timeout: 600000 }, async () => {
  const box = sandbox();
  const bench = new DeviceBench();
  bench.port('teclado', 'keyboard', 'KB1');
  const model = userKeyboard();
  const folder = join(box.root, 'copias');
  mkdirSync(folder);
  const file = join(folder, 'dalu-backup-antes.json');
  // The keyboard can be told to keep the answer to one line for itself: the restore then waits right there.
  let holdLine = null;
  let held = false;
  const handle = model.handle.bind(model);
  model.handle = (line) => {
    if (holdLine && holdLine.test(line)) {
      held = true;
      return [];
    }
    return handle(line);
  };
  let session;
  const open = async () => {
    session = await openSession({ ...box.env, TEKO_SERIAL_PORTS: bench.serialPorts() });
    const exec = (script) => session.exec(script);
    const text = (selector) => exec(`return document.querySelector(${JSON.stringify(selector)})?.textContent ?? null;`);
    const click = (selector) => exec(`const el = [...document.querySelectorAll(${JSON.stringify(selector)})].find((e) => e.offsetParent !== null && !e.disabled);
      if (!el) return false; el.scrollIntoView({ block: 'center' }); el.click(); return true;`);
    const idle = async () => (await text('#backup-status')) === '' && !(await exec('return document.getElementById("btn-backup-save").disabled'));
    await waitFor(async () => (await text('#connection-status-badge .status-text')) === 'Conectado', { timeout: 30000, what: 'connection' });
    await waitFor(async () => (await exec('return !document.getElementById("app-splash")')) === true, { timeout: 30000, what: 'start-up screen' });
    assert.equal(await click('#btn-settings'), true);
    return { exec, text, click, idle };
  };
  try {
    await bench.plug('teclado', model);
    let page = await open();
    await waitFor(() => page.click('#btn-backup-save'), { what: 'the save button' });
    await answerChooser({ title: 'Guardar copia de seguridad', path: file, env: box.env, save: true,
      done: async () => existsSync(file) && (await page.idle()) });
    const before = model.dump();
    model.handle('SET_NAME:0:Otro');
    model.handle('SET_NAME:1:Otra');
    model.ram.profiles[1].pages[1].labels[3] = 'Cambio';

    // The restore writes the first profile, then waits for the keyboard on the second: the program is killed.
    holdLine = /^SET_LABEL:1:0:/;
    assert.equal(await page.click('#btn-backup-load'), true);
    await answerChooser({ title: 'Restaurar copia de seguridad', path: file, env: box.env,
      done: () => page.exec('return !!document.querySelector(".alert button.is-danger");') });
    assert.equal(await page.click('.alert button.is-danger'), true);
    await waitFor(() => held, { timeout: 120000, what: 'the restore to reach the second profile' });
    assert.equal(model.ram.profiles[0].name, 'Dibujo');
    assert.equal(model.ram.profiles[1].name, 'Correo');
    const config = () => JSON.parse(readFileSync(join(box.dataDir, 'dalu-config.json'), 'utf8'));
    assert.equal(config().restauracion.estado, 'en curso');
    for (const pid of session.program()) process.kill(pid, 'SIGKILL');
    await session.close();
    session = null;
    holdLine = null;
    assert.equal(config().restauracion.fichero, file);

    // Started again: the card says the restore did not finish and offers the same file.
    page = await open();
    await waitFor(() => page.exec('return document.getElementById("backup-pendiente")?.offsetParent !== null;'), { timeout: 30000, what: 'the notice' });
    assert.match(await page.text('#backup-pendiente-msg'),
      /^La última restauración no terminó: el aparato puede haber quedado a medias\. Puedes volver a restaurar la misma copia \(«dalu-backup-antes\.json», del /);
    assert.equal(await page.click('#btn-backup-retry'), true);
    await waitFor(() => page.click('.alert button.is-danger'), { what: 'the confirmation' });
    await waitFor(async () => model.ram.profiles[1].pages[1].labels[3] !== 'Cambio' && (await page.idle()), { timeout: 120000, every: 250, what: 'the restore' });
    assert.deepEqual(model.dump().profiles, before.profiles);
    await waitFor(() => page.exec('return document.getElementById("backup-pendiente")?.offsetParent === null;'), { what: 'the notice to go' });
    assert.equal(config().restauracion, null);
  } finally {
    await session?.close();
    await bench.cleanup();
    box.cleanup();
  }
});
