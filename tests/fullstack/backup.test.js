// Backup files in the real program with the virtual keyboard on a pseudo-terminal: "Guardar copia" takes the
// complete snapshot and writes it where the GTK save chooser points (private, indented with sorted keys);
// "Restaurar" reads it back through the open chooser and, once confirmed, puts the keyboard back as it was.
// A restore that could not be recorded, a copy without profiles and a keyboard that refuses a value leave the
// keyboard as it was or stop at once; a filming copy kept for a port is never written to another keyboard.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { openSession, sandbox, waitFor, pageActions, recordToasts } from './support/teko.js';
import { DeviceBench, startupOver, withBench, SLOW_LINE_MS } from './support/devices.js';
import { shownConnected } from './support/keyboard.js';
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
    const { exec, text, click } = pageActions(session);
    const idle = async () => (await text('#backup-status')) === '' && !(await exec('return document.getElementById("btn-backup-save").disabled'));

    await waitFor(async () => (await text('#connection-status-badge .status-text')) === 'Conectado', { timeout: 60000, what: 'connection' });
    await waitFor(async () => (await exec('return !document.getElementById("app-splash")')) === true, { timeout: 60000, what: 'start-up screen' });
    await startupOver(model.log);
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
    assert.equal(await text('.alert h2'), '¿Restaurar la copia en el teclado?');
    assert.match(await text('.alert p'), /Se sobrescribirán los 2 perfiles del teclado/);
    assert.equal(await click('.alert button.is-danger'), true);
    await waitFor(async () => model.ram.profiles[0].name === 'Dibujo' && (await idle()), { timeout: 240000, every: 250, what: 'the restore' });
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
  // The program started, its page showing the keyboard and let go of it by the start-up, on the settings view.
  const open = async () => {
    const since = model.log.length;
    session = await openSession({ ...box.env, TEKO_SERIAL_PORTS: bench.serialPorts() });
    const page = pageOf(session);
    await connected(page, model.log, since);
    return page;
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
    await waitFor(() => held, { timeout: 240000, what: 'the restore to reach the second profile' });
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
    await waitFor(() => page.exec('return document.getElementById("backup-pendiente")?.offsetParent !== null;'), { what: 'the notice' });
    assert.match(await page.text('#backup-pendiente-msg'),
      /^La última restauración no terminó: el aparato puede haber quedado a medias\. Puedes volver a restaurar la misma copia \(«dalu-backup-antes\.json», del /);
    assert.equal(await page.click('#btn-backup-retry'), true);
    await waitFor(() => page.click('.alert button.is-danger'), { what: 'the confirmation', seen: async () => `toasts ${JSON.stringify(await page.toasts())}` });
    await waitFor(async () => model.ram.profiles[1].pages[1].labels[3] !== 'Cambio' && (await page.idle()), { timeout: 240000, every: 250, what: 'the restore' });
    assert.deepEqual(model.dump().profiles, before.profiles);
    await waitFor(() => page.exec('return document.getElementById("backup-pendiente")?.offsetParent === null;'), { what: 'the notice to go' });
    assert.equal(config().restauracion, null);
  } finally {
    await session?.close();
    await bench.cleanup();
    box.cleanup();
  }
});

// The lines a restore writes with, as the keyboard receives them.
const WRITES = /^(SET_|ADD_|DEL_|OLED_CHUNK|OLED_CLEAR|SAVE_|MSTORE_BEGIN|PSTORE_BEGIN|MACRO_|RESET)/;

// The page of a session: script runner, text of a selector, click on the first visible enabled match, the
// backup card idle, the notices shown.
function pageOf(session) {
  const exec = (script) => session.exec(script);
  const text = (selector) => exec(`return document.querySelector(${JSON.stringify(selector)})?.textContent ?? null;`);
  const click = (selector) => exec(`const el = [...document.querySelectorAll(${JSON.stringify(selector)})].find((e) => e.offsetParent !== null && !e.disabled);
    if (!el) return false; el.scrollIntoView({ block: 'center' }); el.click(); return true;`);
  const idle = async () => (await text('#backup-status')) === '' && !(await exec('return document.getElementById("btn-backup-save").disabled'));
  const toasts = () => exec('return [...document.querySelectorAll("#toast-host .toast")].map((t) => t.textContent);');
  const clearToasts = () => exec('document.querySelectorAll("#toast-host .toast").forEach((t) => t.remove()); return true;');
  return { exec, text, click, idle, toasts, clearToasts };
}

// The page showing the keyboard connected, with `log` (the lines the keyboard received, from `since`) the
// start-up let go of it (a restore asked for before is refused), and the settings view open.
async function connected(page, log = null, since = 0) {
  await waitFor(async () => (await page.text('#connection-status-badge .status-text')) === 'Conectado', { timeout: 60000, what: 'connection' });
  await waitFor(async () => (await page.exec('return !document.getElementById("app-splash")')) === true, { timeout: 60000, what: 'start-up screen' });
  if (log) await startupOver(log, since);
  assert.equal(await page.click('#btn-settings'), true);
}

test('a restore that cannot start, or that the keyboard refuses, leaves the keyboard as it was or stops at once, and says why', { timeout: 600000 }, async () => {
  const box = sandbox();
  const bench = new DeviceBench();
  bench.port('teclado', 'keyboard', 'KB1');
  const model = userKeyboard();
  const received = [];
  let refuse = null;
  const handle = model.handle.bind(model);
  model.handle = (line) => {
    received.push(line);
    return refuse && refuse.test(line) ? ['ERR:TEST'] : handle(line);
  };
  const folder = join(box.root, 'copias');
  mkdirSync(folder);
  const file = join(folder, 'buena.json');
  let session;
  try {
    await bench.plug('teclado', model);
    session = await openSession({ ...box.env, TEKO_SERIAL_PORTS: bench.serialPorts() });
    const page = pageOf(session);
    await connected(page, received);
    await waitFor(() => page.click('#btn-backup-save'), { what: 'the save button' });
    await answerChooser({ title: 'Guardar copia de seguridad', path: file, env: box.env, save: true,
      done: async () => existsSync(file) && (await page.idle()) });
    const saved = JSON.parse(readFileSync(file, 'utf8'));
    model.handle('SET_NAME:0:Otro');
    model.ram.profiles[1].pages[0].labels[2] = 'Cambio';
    const changed = model.dump();
    const config = () => JSON.parse(readFileSync(join(box.dataDir, 'dalu-config.json'), 'utf8'));

    // Picks `path` in "Restaurar", confirms when asked, and answers the notice the restore ends with and
    // whether a confirmation was asked.
    const restore = async (path, { confirm = true } = {}) => {
      await page.clearToasts();
      await waitFor(() => page.click('#btn-backup-load'), { what: 'the restore button' });
      let asked = false;
      await answerChooser({ title: 'Restaurar copia de seguridad', path, env: box.env,
        done: async () => (await page.exec('return !!document.querySelector(".alert button.is-danger");')) || (await page.toasts()).length > 0 });
      if (await page.exec('return !!document.querySelector(".alert button.is-danger");')) {
        asked = true;
        assert.equal(confirm, true, `${path}: not to be confirmed`);
        assert.equal(await page.click('.alert button.is-danger'), true);
      }
      const shown = await waitFor(async () => { const t = await page.toasts(); return t.length && (await page.idle()) ? t : null; },
        { timeout: 240000, every: 250, what: `the end of the restore of ${path}` });
      return { asked, shown };
    };

    // A copy without profiles holds nothing to restore: refused before the confirmation.
    const empty = join(folder, 'vacia.json');
    writeFileSync(empty, JSON.stringify({ ...saved, profiles: [] }));
    let mark = received.length;
    let seen = await restore(empty, { confirm: false });
    assert.deepEqual(seen, { asked: false, shown: ['No se pudo restaurar: La copia no tiene ningún perfil: no hay nada que restaurar. No se ha escrito nada en el aparato'] });
    assert.deepEqual(received.slice(mark).filter((l) => WRITES.test(l)), []);

    // A copy whose record would make the configuration too large to keep (an unknown field of 9 MB of quotes,
    // each of which the configuration file spells with four characters): it does not start.
    const big = join(folder, 'grande.json');
    writeFileSync(big, JSON.stringify({ ...saved, relleno: '"'.repeat(4700000) }));
    assert.ok(statSync(big).size < 16 * 1024 * 1024, 'a file the program reads');
    mark = received.length;
    seen = await restore(big);
    assert.equal(seen.asked, true);
    // The configuration's refusal is told once on its own, then what it means for the restore.
    assert.deepEqual(seen.shown, ['No se pudo guardar la configuración: la configuración ocuparía más de 16 MB. Mientras no se pueda '
      + 'guardar, Teko no conserva en el PC los ajustes, la copia de tu teclado ni la nota de los cambios que aún no están guardados en el teclado.',
    'No se pudo restaurar: La restauración no ha empezado porque no se pudo anotar en la configuración '
      + '(no se pudo guardar la configuración: la configuración ocuparía más de 16 MB): no se ha escrito nada en el aparato']);
    assert.deepEqual(received.slice(mark).filter((l) => WRITES.test(l)), []);
    assert.deepEqual(model.dump(), changed);
    assert.equal(config().restauracion, undefined);

    // A configuration that cannot be written at all (a folder where its next version goes): the same, said in
    // Spanish; the system's words go to the log.
    const tmp = join(box.dataDir, 'dalu-config.json.tmp');
    mkdirSync(tmp);
    mark = received.length;
    seen = await restore(file);
    assert.deepEqual(seen.shown, ['No se pudo restaurar: La restauración no ha empezado porque no se pudo anotar en la configuración '
      + `(no se pudo guardar la configuración: no se pudo crear ${tmp}: es una carpeta): no se ha escrito nada en el aparato`]);
    assert.deepEqual(received.slice(mark).filter((l) => WRITES.test(l)), []);
    assert.ok(readFileSync(join(box.dataDir, 'dalu.log'), 'utf8').includes(`[archivos] no se pudo crear ${tmp}: `));
    rmSync(tmp, { recursive: true });

    // A keyboard that refuses a label: the restore stops right there, naming it, and is announced as unfinished.
    refuse = /^SET_LABEL:1:3:/;
    mark = received.length;
    seen = await restore(file);
    assert.deepEqual(seen.shown, ['No se pudo restaurar: El teclado ha rechazado la etiqueta 4 del perfil 2 (ERR:TEST)']);
    const writes = received.slice(mark).filter((l) => WRITES.test(l));
    assert.match(writes.at(-1), /^SET_LABEL:1:3:/, 'nothing written after the refusal');
    assert.equal(writes.filter((l) => refuse.test(l)).length, 1);
    assert.equal(config().restauracion.estado, 'en curso');
    await waitFor(() => page.exec('return document.getElementById("backup-pendiente")?.offsetParent !== null;'), { what: 'the notice' });
  } finally {
    await session?.close();
    await bench.cleanup();
    box.cleanup();
  }
});

test('a filming copy kept for a port by an earlier version is not written to another keyboard', { timeout: 600000 }, async () => {
  const box = sandbox();
  const bench = new DeviceBench();
  bench.port('otro', 'keyboard', 'KB2');
  const model = new KeyboardModel({ profiles: 3 });
  model.ram.profiles[2].name = 'Ajeno';
  const untouched = model.dump();
  const received = [];
  const handle = model.handle.bind(model);
  model.handle = (line) => {
    received.push(line);
    return handle(line);
  };
  // The user's copy, taken from a keyboard that was then at the port "antes", and a deactivation cut short.
  const page0 = { labels: ['Mio'], keys: [], rotary: [], scroll: [{ detentsPerRev: 20, invert: false }, { detentsPerRev: 20, invert: false }], oledMask: 0 };
  const copy = JSON.stringify({
    format: 'dalu-backup', version: 5, completa: true, savedAt: '2026-03-01T17:05:09.123Z', firmware: null, timeout: 0,
    activeProfile: 0, maxProfiles: 8,
    profiles: [{ name: 'Mio', ...page0, pageCount: 1, pages: [page0], iconsPage: 0, icons: {}, profileIcon: null }],
  });
  const hash = createHash('sha256').update(copy, 'utf8').digest('hex');
  const kept = bench.path('antes');
  mkdirSync(box.dataDir, { recursive: true, mode: 0o700 });
  writeFileSync(join(box.dataDir, 'rodaje-copia.json'), copy, { mode: 0o600 });
  writeFileSync(join(box.dataDir, 'dalu-config.json'), JSON.stringify({
    rodaje: { activo: false, estado: 'error', hash, ts: 1772384709123, error: 'Se interrumpió mientras se desactivaba el modo grabación.',
      operacion: 'desactivar', teclado: kept, ui: { verEtiqueta: true, verPildora: true } },
  }), { mode: 0o600 });
  const config = () => JSON.parse(readFileSync(join(box.dataDir, 'dalu-config.json'), 'utf8'));
  let session;
  try {
    await bench.plug('otro', model);
    session = await openSession({ ...box.env, TEKO_SERIAL_PORTS: bench.serialPorts() });
    const page = pageOf(session);
    await connected(page);
    // The connection's recovery leaves it alone (the macros brought up to date come once it has decided), and the
    // card names the other keyboard and offers nothing to run on this one.
    await waitFor(() => received.some((l) => l.startsWith('MSTORE_INFO')), { timeout: 60000, what: 'the start-up past the recovery' });
    await waitFor(() => page.exec(`const hidden = (id) => document.getElementById(id).classList.contains('hidden');
      return document.getElementById('rodaje-msg').textContent.startsWith('El modo grabación está puesto en otro teclado')
        && hidden('btn-rodaje-retry') && hidden('btn-rodaje-toggle');`), { timeout: 30000, what: 'the filming card naming the other keyboard' });
    assert.deepEqual(received.filter((l) => WRITES.test(l)), []);
    assert.deepEqual(model.dump(), untouched);
    assert.equal(config().rodaje.teclado, kept);
    assert.equal(config().rodaje.estado, 'error');
    assert.equal(readFileSync(join(box.dataDir, 'rodaje-copia.json'), 'utf8'), copy);
  } finally {
    await session?.close();
    await bench.cleanup();
    box.cleanup();
  }
});

// A keyboard whose first profile's first six keys run macros 1-6, each typing a line of text, and a data folder
// whose macro list holds them for it: the start-up writes them into the keyboard's empty slots.
const TYPED = Array.from({ length: 6 }, (_, i) => ({
  id: i + 1, name: `Frase ${i + 1}`, actions: [{ type: 'text', text: `frase numero ${i + 1} de las que escribe el teclado solo` }],
}));
const TYPED_CONFIG = { tecladoDeLasMacros: 'KB1', macros: TYPED };
function typingKeyboard() {
  const model = userKeyboard();
  TYPED.forEach(({ id }, key) => { model.ram.profiles[0].pages[0].keys[key] = [251, id]; });
  model.flash = structuredClone(model.ram);
  return model;
}

test('"Guardar copia" right after the start-up screen waits for the start-up, says so, and saves the keyboard as the start-up left it', { timeout: 600000 }, async () => {
  await withBench({ ports: { teclado: 'KB1' }, config: TYPED_CONFIG }, async ({ box, open }) => {
    const model = typingKeyboard();
    const file = join(box.root, 'al-arrancar.json');
    const session = await open({ teclado: model }, { ready: false, lineDelayMs: SLOW_LINE_MS });
    const page = pageOf(session);
    await shownConnected(session);
    const toasts = await recordToasts(session);
    assert.equal(await page.click('#btn-settings'), true);
    await waitFor(() => page.click('#btn-backup-save'), { what: 'the save button' });
    // Clicked while the start-up still writes the macros: the card says what the copy waits for.
    await waitFor(async () => /^Esperando a que termine (la puesta al día de las macros|de prepararse el aparato recién conectado)…$/
      .test(await page.text('#backup-status')), { what: 'the wait said', every: 50 });
    await answerChooser({ title: 'Guardar copia de seguridad', path: file, env: box.env, save: true,
      done: async () => existsSync(file) && (await page.idle()) });
    const saved = JSON.parse(readFileSync(file, 'utf8'));
    assert.equal(saved.completa, true);
    for (const { id } of TYPED) {
      assert.ok(model.ram.macros[id].length > 0, `slot ${id} written by the start-up`);
      assert.deepEqual(saved.macrosTeclado.pasos[id], model.ram.macros[id], `slot ${id}`);
    }
    assert.deepEqual(saved.profiles.map((p) => p.name), model.ram.profiles.map((p) => p.name));
    assert.ok((await toasts()).includes('Copia guardada correctamente'));
  });
});

test('"Guardar copia" while filming mode switches on says why it cannot start before any click and leaves the switch-on whole', { timeout: 600000 }, async () => {
  await withBench({ ports: { teclado: 'KB1' } }, async ({ open }) => {
    const model = userKeyboard();
    const session = await open({ teclado: model }, { lineDelayMs: SLOW_LINE_MS });
    const page = pageOf(session);
    const toasts = await recordToasts(session);
    // [disabled, its tooltip]
    const save = () => page.exec('const b = document.getElementById("btn-backup-save"); return [b.disabled, b.getAttribute("title") ?? b.getAttribute("data-tip")];');
    assert.equal(await page.click('#btn-settings'), true);
    assert.equal(await page.click('#btn-rodaje-toggle'), true);
    await waitFor(() => page.click('.alert button.is-default'), { what: 'the confirmation to turn filming mode on' });
    await waitFor(async () => JSON.stringify(await save()) === JSON.stringify([true, 'Espera a que termine de activarse el modo grabación']),
      { what: 'the save button disabled, naming the switch-on', seen: async () => JSON.stringify(await save()) });
    await waitFor(async () => (await page.text('#rodaje-estado')) === 'Activo', { timeout: 240000, every: 250, what: 'filming mode on',
      seen: async () => `state ${await page.text('#rodaje-estado')}, toasts ${JSON.stringify(await toasts())}` });
    assert.equal(model.ram.profiles.length, 5);
    assert.equal(await page.text('#backup-status'), '');
    await waitFor(async () => JSON.stringify(await save()) === JSON.stringify([false, null]), { what: 'the save button usable again' });
    assert.ok(!(await toasts()).some((t) => t.startsWith('No se pudo')), JSON.stringify(await toasts()));
  });
});

test('a copy restored after a factory reset gives the keys their macros back', { timeout: 600000 }, async () => {
  await withBench({ ports: { teclado: 'KB1' }, config: TYPED_CONFIG }, async ({ box, open }) => {
    const model = typingKeyboard();
    const file = join(box.root, 'con-macros.json');
    const session = await open({ teclado: model });
    const page = pageOf(session);
    const toasts = await recordToasts(session);
    assert.equal(await page.click('#btn-settings'), true);
    await waitFor(() => page.click('#btn-backup-save'), { what: 'the save button' });
    await answerChooser({ title: 'Guardar copia de seguridad', path: file, env: box.env, save: true,
      done: async () => existsSync(file) && (await page.idle()) });
    const slots = TYPED.map(({ id }) => model.ram.macros[id]);
    assert.ok(slots.every((steps) => steps.length > 0));

    assert.equal(await page.click('#btn-factory-reset'), true);
    await waitFor(() => page.click('.alert button.is-danger'), { what: 'the confirmation of the factory reset' });
    await waitFor(async () => (await toasts()).includes('Valores de fábrica restaurados'), { timeout: 120000, what: 'the factory reset' });
    // the reset took the keys' bindings; the slots of the PC's macros were written again at once
    assert.ok(model.ram.profiles[0].pages[0].keys.slice(0, 6).every(([m]) => m !== 251));
    assert.deepEqual(TYPED.map(({ id }) => model.ram.macros[id]), slots);

    assert.equal(await page.click('#btn-backup-load'), true);
    await answerChooser({ title: 'Restaurar copia de seguridad', path: file, env: box.env,
      done: () => page.exec('return !!document.querySelector(".alert button.is-danger");') });
    assert.equal(await page.click('.alert button.is-danger'), true);
    await waitFor(async () => (await toasts()).some((t) => t.startsWith('Copia restaurada')) && (await page.idle()),
      { timeout: 240000, every: 250, what: 'the restore' });
    assert.deepEqual(model.ram.profiles[0].pages[0].keys.slice(0, 6), TYPED.map(({ id }) => [251, id]));
    assert.deepEqual(TYPED.map(({ id }) => model.ram.macros[id]), slots);
    assert.deepEqual((await toasts()).filter((t) => t.startsWith('Copia restaurada')), ['Copia restaurada; se escribe sola en la memoria del aparato']);
  });
});
