// Backups and filming mode through the page's own composition (createPage) with the virtual keyboard behind
// an in-memory bridge: the settings card's "Restaurar" refuses every damaged document before a single device
// command; a keyboard that refuses a value ends the restore at once, and the restore left unfinished is
// announced and runs again from the same copy; filming mode is undone on the same keyboard found at another
// port, and refused on another keyboard, also when its state names only the port an earlier version kept.
import { test, describe, mock } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import zlib from 'node:zlib';
import { installPage, settle } from './support/dom.js';
import { FakeBridge } from './support/fake-bridge.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';
import { fullKeyboard } from '../virtual-device/full-keyboard.js';
import { MOD_MACRO } from '../../web/src/keycodes.js';

// The tip notice timer never fires here.
mock.timers.enable({ apis: ['setInterval'] });
installPage();
// No network: the compatibility table answers at once.
globalThis.fetch = async () => ({ ok: true, status: 200, json: async () => ({ schema: 1, rev: 1, fwMin: '2.0', firmware: {} }) });
const { createPage } = await import('../../web/src/index.js');
const { mergeConfig } = await import('../../web/src/page-config.js');

async function until(check, what, { tries = 4000 } = {}) {
  for (let i = 0; i < tries; i++) {
    const v = await check();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 5));
  }
  throw new Error(`waited in vain for ${what}`);
}

// A page in a fresh document on a keyboard at `port` with USB serial number `serial`. `host` keeps the
// configuration and the filming copy, so a second page can start where the first one stopped. `beforeAttach(bridge)`
// runs before the keyboard is attached; with `ready` false the page is answered without waiting for its start-up.
async function openPage({
  model = new KeyboardModel({ profiles: 2 }), port = '/dev/ttyACM0', serial = 'KB1', host = { config: {}, copy: null }, line,
  beforeAttach, ready = true,
} = {}) {
  const window = installPage();
  const bridge = new FakeBridge({ model, port, serial });
  bridge.getConfig = async () => structuredClone(host.config);
  bridge.setConfig = async (patch) => {
    host.config = mergeConfig(host.config, patch);
    return true;
  };
  bridge.rodajeCopia = {
    guardar: async (texto) => { host.copy = texto; return { ok: true }; },
    leer: async () => ({ ok: true, data: host.copy }),
    borrar: async () => { host.copy = null; return { ok: true }; },
  };
  bridge.foreground = { start: async () => true, stop: async () => true };
  const loads = [];
  bridge.loadBackup = async () => loads.shift() ?? { ok: false, canceled: true };
  const page = createPage({ bridge, hostHasFeature: () => true });
  page.connection.configure({ hostHasFeature: () => true, views: { renderCurrent() {}, settings: page.settings, auto: page.auto } });
  page.client.startConnectionRouting();
  page.connection.initConnection();
  page.settings.init();
  await page.settings.render();
  // What "Guardar copia" hands to the host to be saved.
  const saves = [];
  bridge.saveBackup = async (doc) => {
    saves.push(doc);
    return { ok: true, path: '/home/u/copia.json' };
  };
  beforeAttach?.(bridge);
  bridge.attach(line);
  const $ = (id) => window.document.getElementById(id);
  const toastElements = () => [...window.document.querySelectorAll('#toast-host .toast')];
  const toasts = () => toastElements().map((t) => t.textContent);
  const click = (el) => el.dispatchEvent(new window.MouseEvent('click', { bubbles: true }));
  const opened = { window, bridge, model, page, store: page.store, host, loads, saves, $, toasts, toastElements, click };
  if (!ready) return opened;
  await until(() => page.store.profilesComplete && !!page.connection.backgroundOf(), 'the connection');
  await page.connection.backgroundOf();
  await until(() => bridge.inFlight === 0 && page.client.pendingCount?.() === 0, 'the connection work');
  return opened;
}

const WRITES = /^(SET_|ADD_|DEL_|OLED_CHUNK|OLED_CLEAR|SAVE_|MSTORE_BEGIN|PSTORE_BEGIN|MACRO_|RESET)/;
const writesSince = (r, n) => r.bridge.sent.slice(n).filter((l) => WRITES.test(l));

describe('filming mode follows the keyboard, not its port', () => {
  test('activated at one port, undone at another by the same serial number; another keyboard is refused', { timeout: 300000 }, async () => {
    const model = new KeyboardModel({ profiles: 2 });
    model.ram.profiles[0].name = 'Mio';
    model.ram.profiles[1].pages[0].labels[2] = 'Propio';
    const before = model.dump();
    const host = { config: {}, copy: null };
    const first = await openPage({ model, port: '/dev/ttyACM0', serial: 'KB1', host });
    const on = await first.page.filmingMode.activateFilming();
    assert.equal(on.ok, true, on.mensaje);
    assert.equal(host.config.rodaje.teclado, 'KB1');
    // Saved to flash by the activation: nothing is left unsaved.
    first.page.connection.renderSaveState();
    assert.equal(first.$('btn-save-flash').querySelector('.save-label').textContent, 'Modo grabación');
    // "Restaurar" says why it does nothing (the notices are silent while filming).
    const asked = first.bridge.sent.length;
    first.click(first.$('btn-backup-load'));
    await settle();
    assert.equal(first.$('backup-status').textContent, 'Con el modo grabación puesto no se restaura ninguna copia: quítalo antes.');
    assert.equal(first.loads.length, 0);
    assert.deepEqual(writesSince(first, asked), []);

    const other = await openPage({ model: new KeyboardModel({ profiles: 2 }), port: '/dev/ttyACM0', serial: 'KB2', host });
    const mark = other.bridge.sent.length;
    const refused = await other.page.filmingMode.deactivateFilming();
    assert.equal(refused.mensaje, 'El modo grabación está puesto en otro teclado (n.º …KB1): conecta ese para quitarlo.');
    assert.deepEqual(writesSince(other, mark), []);

    const moved = await openPage({ model, port: '/dev/ttyACM1', serial: 'KB1', host });
    const off = await moved.page.filmingMode.deactivateFilming();
    assert.equal(off.ok, true, off.mensaje);
    assert.deepEqual(model.dump(), before);
    assert.equal(host.copy, null);
  });

  test('a state kept under the port of an earlier version belongs to the keyboard at that port and to no other', { timeout: 300000 }, async () => {
    const model = new KeyboardModel({ profiles: 2 });
    model.ram.profiles[1].name = 'Suyo';
    const before = model.dump();
    const host = { config: {}, copy: null };
    const first = await openPage({ model, port: '/dev/ttyACM0', serial: 'KB1', host });
    assert.equal((await first.page.filmingMode.activateFilming()).ok, true);
    // Cut short while undoing it, by a version that kept the port: the next connection would restore the copy.
    Object.assign(host.config.rodaje, { teclado: '/dev/ttyACM0', estado: 'error', operacion: 'desactivar' });

    // Another keyboard at another port, and nothing at the kept one: neither the connection nor "Desactivar"
    // writes to it.
    const otherModel = new KeyboardModel({ profiles: 3 });
    otherModel.ram.profiles[2].name = 'Ajeno';
    const untouched = otherModel.dump();
    const other = await openPage({ model: otherModel, port: '/dev/ttyACM1', serial: 'KB2', host });
    assert.match((await other.page.filmingMode.deactivateFilming()).mensaje, /puesto en otro teclado/);
    assert.deepEqual(writesSince(other, 0), []);
    assert.deepEqual(otherModel.dump(), untouched);
    assert.equal(host.config.rodaje.teclado, '/dev/ttyACM0');

    // The filmed keyboard at that port gets its configuration back at its connection.
    const back = await openPage({ model, port: '/dev/ttyACM0', serial: 'KB1', host });
    await until(() => host.config.rodaje.estado === 'apagado' && !back.store.rodajeOcupado, 'the restore at the connection');
    assert.deepEqual(model.dump().profiles, before.profiles);
  });

  test('the card does not offer filming mode on the wheel', async () => {
    const wheel = new KeyboardModel();
    const r = await openPage({ model: wheel, port: '/dev/ttyACM0', serial: 'W1', line: wheel.identificationLine('DALU_WHEEL') });
    r.page.settings.render();
    assert.equal(r.$('btn-rodaje-toggle').disabled, true);
    assert.equal(r.$('btn-rodaje-toggle').title, 'El modo grabación es solo para el teclado.');
  });
});

// A keyboard worth restoring: two profiles, the first with two pages, labels, keys, knobs and icons.
function userKeyboard() {
  const model = fullKeyboard();
  for (let p = 7; p >= 2; p--) model.handle(`DEL_PROFILE:${p}`);
  model.ram.profiles.forEach((profile) => profile.pages.splice(2));
  return model;
}

// Answers the next "Restaurar" with `reply`, clicks it and waits for the card to be idle again; answers what
// the page showed: the toasts, and whether a confirmation was asked (it is answered `accept`).
async function restoreThroughCard(r, reply, { accept = false } = {}) {
  r.loads.push(reply);
  // The notices shown since the click: earlier ones leave on their own time meanwhile, so they are told apart by
  // element, not counted.
  const before = new Set(r.toastElements());
  const since = () => r.toastElements().filter((t) => !before.has(t)).map((t) => t.textContent);
  r.click(r.$('btn-backup-load'));
  let asked = false;
  let question = '';
  await until(async () => {
    const dialog = r.window.document.querySelector('.alert:not(.answered)');
    if (dialog) {
      asked = true;
      question = dialog.textContent;
      dialog.classList.add('answered');
      r.click(dialog.querySelector(accept ? 'button.is-danger' : 'button.alert-cancel'));
    }
    return r.loads.length === 0 && !r.$('btn-backup-load').disabled && (since().length > 0 || (asked && !accept));
  }, 'the restore to end', { tries: 20000 });
  await settle();
  return { asked, question, toasts: since() };
}

// The keyboard keeps its answer to the first line `prefix` begins until `release()`: the job that sent it holds
// the device right there. `held()`: whether that line has come.
function holdFirst(bridge, model, prefix) {
  let release = () => {};
  const gate = new Promise((resolve) => { release = resolve; });
  let came = false;
  bridge.respond = (line) => {
    if (came || !line.startsWith(prefix)) return model.handle(line);
    came = true;
    gate.then(() => bridge.push(...model.handle(line)));
    return null;
  };
  return { release, held: () => came };
}

describe('saving a copy', () => {
  // Jobs that write the keyboard at length, each held at one of its lines while the card is looked at and
  // "Guardar copia" clicked.
  const jobs = [
    ['filming mode switched on', 'SET_NAME:', 'Espera a que termine de activarse el modo grabación',
      async (r) => (await r.page.filmingMode.activateFilming()).ok],
    ['a factory reset', 'RESET_DEFAULTS', 'Espera a que termine la restauración de los valores de fábrica', async (r) => {
      r.click(r.$('btn-factory-reset'));
      await until(() => r.window.document.querySelector('.alert button.is-danger'), 'the confirmation');
      r.click(r.window.document.querySelector('.alert button.is-danger'));
      await until(() => r.toasts().includes('Valores de fábrica restaurados'), 'the reset');
      return true;
    }],
    ['a template added from the library', 'ADD_PROFILE', 'Espera a que termine de añadirse el perfil de la biblioteca', async (r) => {
      await r.page.templates.libraryAdd({ st: { busy: false } }, 'windows');
      return r.model.ram.profiles.some((p) => p.name === 'Windows');
    }],
  ];
  // The card's buttons a job holding the keyboard refuses: [disabled, tooltip] of each.
  const REFUSED_BUTTONS = ['btn-backup-save', 'btn-backup-load'];
  const buttons = (r) => REFUSED_BUTTONS.map((id) => [r.$(id).disabled, r.$(id).getAttribute('title')]);
  for (const [name, prefix, refusal, start] of jobs) {
    test(`says before the click why it cannot start while ${name} writes the keyboard, and reads nothing of it`, { timeout: 120000 }, async () => {
      const r = await openPage({ model: userKeyboard() });
      assert.deepEqual(buttons(r), REFUSED_BUTTONS.map(() => [false, null]));
      const hold = holdFirst(r.bridge, r.model, prefix);
      const job = start(r);
      await until(hold.held, 'the job to reach its held line');
      assert.deepEqual(buttons(r), REFUSED_BUTTONS.map(() => [true, refusal]));
      const mark = r.bridge.sent.length;
      r.click(r.$('btn-backup-save'));
      await settle();
      assert.deepEqual(r.bridge.sent.slice(mark), []);
      hold.release();
      assert.equal(await job, true);
      await until(() => !r.$('btn-backup-save').disabled, 'the card\'s buttons free again');
      assert.deepEqual(buttons(r), REFUSED_BUTTONS.map(() => [false, null]));
      assert.deepEqual(r.saves, []);
      assert.equal(r.$('backup-status').textContent, '');
    });
  }

  test('right after the start-up screen waits for the macros to be brought up to date, says so, and reads after them', { timeout: 120000 }, async () => {
    const model = new KeyboardModel({ profiles: 2 });
    model.ram.profiles[0].pages[0].keys[0] = [MOD_MACRO, 1];
    model.flash = structuredClone(model.ram);
    // The list holds a macro the keyboard lacks: the start-up writes it into its slot.
    const host = { config: { macros: [{ id: 1, name: 'Hola', actions: [{ type: 'hotkey', modifier: 2, keycode: 4 }] }] }, copy: null };
    let hold = null;
    const r = await openPage({ model, host, ready: false, beforeAttach: (bridge) => { hold = holdFirst(bridge, model, 'MSTORE_INFO'); } });
    await until(() => hold.held() && r.store.profilesComplete, 'the start-up to read the macro store');
    const mark = r.bridge.sent.length;
    r.click(r.$('btn-backup-save'));
    await until(() => r.$('backup-status').textContent === 'Esperando a que termine la puesta al día de las macros…', 'the wait said');
    assert.deepEqual(r.bridge.sent.slice(mark), []);
    assert.equal(r.$('btn-backup-load').disabled, true);
    assert.equal(r.$('btn-backup-load').title, 'Espera a que termine de guardarse la copia');
    hold.release();
    await until(() => r.saves.length === 1 && r.$('backup-status').textContent === '', 'the copy');
    assert.ok(r.toasts().includes('Copia guardada correctamente'));
    const [copy] = r.saves;
    assert.equal(copy.completa, true);
    assert.deepEqual(copy.macrosTeclado.pasos[1], [{ type: 2, a: 2, b: 4, repeat: 1, gap: 0 }]);
    // Every line of the copy's reads comes after the start-up's last write.
    const lines = r.bridge.sent.slice(mark);
    const lastWrite = lines.findLastIndex((l) => WRITES.test(l));
    const firstRead = lines.indexOf('GET_STATE');
    assert.ok(lastWrite >= 0 && firstRead > lastWrite, `the copy read from line ${firstRead}, the start-up wrote up to ${lastWrite}`);
    assert.equal(r.$('btn-backup-load').disabled, false);
    assert.equal(r.$('btn-backup-load').title, '');
  });
});

describe('restoring from a file', () => {
  test('damaged documents are refused before any device command, the field named', { timeout: 120000 }, async () => {
    const r = await openPage({ model: userKeyboard() });
    const good = await r.page.backup.takeSnapshot(null);
    const page0 = 'profiles[0].pages[0]';
    const cases = [
      [(d) => { d.profiles[0].pages[0].keys[3].keycode = 300; }, `${page0}.keys[3].keycode: 300 está fuera de 0-255`],
      [(d) => { d.profiles[1].pages[1].keys[0].modifier = -1; }, 'profiles[1].pages[1].keys[0].modifier: -1 está fuera de 0-255'],
      [(d) => { d.profiles[0].pages[1].rotary[2].type = 9; }, 'profiles[0].pages[1].rotary[2].type: 9 está fuera de 0-7'],
      [(d) => { d.profiles[0].pages[0].scroll[1].detentsPerRev = 0; }, `${page0}.scroll[1].detentsPerRev: 0 está fuera de 1-255`],
      [(d) => { d.profiles[0].pages[0].keys[5].keycode = 1e300; }, `${page0}.keys[5].keycode: 1e+300 está fuera de 0-255`],
      [(d) => { d.profiles[0].pages[0].keys[5].keycode = 4.5; }, `${page0}.keys[5].keycode: tiene que ser un número entero`],
      [(d) => { d.profiles[0].pages[0].rotary[0].keycode = '7'; }, `${page0}.rotary[0].keycode: tiene que ser un número entero`],
      [(d) => { d.profiles[0].pages[0].labels = 5; }, `${page0}.labels: tiene que ser una lista`],
      [(d) => { d.profiles[1].pages[0].keys = 'xx'; }, 'profiles[1].pages[0].keys: tiene que ser una lista'],
      [(d) => { d.profiles[1].pages[0].rotary = {}; }, 'profiles[1].pages[0].rotary: tiene que ser una lista'],
      [(d) => { d.profiles[0].pages[0].labels[4] = 12; }, `${page0}.labels[4]: tiene que ser un texto`],
      [(d) => { d.profiles[0].pages[0].scroll[0].invert = 'sí'; }, `${page0}.scroll[0].invert: tiene que ser verdadero o falso`],
      [(d) => { d.profiles[0].pages[0].oledMask = -1; }, `${page0}.oledMask: -1 está fuera de 0-2097151`],
      [(d) => { d.profiles[0].pages = {}; }, 'profiles[0].pages: tiene que ser una lista'],
      [(d) => { d.profiles[1] = 5; }, 'profiles[1]: tiene que ser un objeto'],
      [(d) => { d.profiles[0].name = 42; }, 'profiles[0].name: tiene que ser un texto'],
      [(d) => { d.profiles[0].icons = { 25: d.profiles[0].icons[0] }; }, 'profiles[0].icons["25"]: la pantalla tiene que ser de 0 a 19'],
      [(d) => { d.profiles[0].icons[0] = 'ab'; }, 'profiles[0].icons["0"]: el icono tiene que ser de 720 cifras hexadecimales'],
      [(d) => { d.activeProfile = '1'; }, 'activeProfile: tiene que ser un número entero'],
      [(d) => { d.profiles = [{ name: 'Viejo', keys: [{ modifier: 0, keycode: 999 }] }]; }, 'profiles[0].keys[0].keycode: 999 está fuera de 0-255'],
      [(d) => { d.profiles = 'x'; }, 'profiles: tiene que ser una lista'],
    ];
    for (const [damage, field] of cases) {
      const doc = structuredClone(good);
      damage(doc);
      const mark = r.bridge.sent.length;
      const seen = await restoreThroughCard(r, { ok: true, data: doc, path: '/home/u/copia.json' });
      assert.equal(seen.asked, false, field);
      assert.deepEqual(seen.toasts, [`No se pudo restaurar: La copia está dañada (${field}): no se ha escrito nada en el aparato`]);
      assert.deepEqual(writesSince(r, mark), [], field);
    }
    // A file that is no backup is not even confirmed, nor one that holds no profile.
    for (const data of [42, { format: 'otra-cosa', profiles: [] }]) {
      const seen = await restoreThroughCard(r, { ok: true, data });
      assert.deepEqual([seen.asked, seen.toasts], [false, ['No se pudo restaurar: El archivo no es una copia de Dalu']]);
    }
    const mark = r.bridge.sent.length;
    const empty = await restoreThroughCard(r, { ok: true, data: { ...good, profiles: [] } }, { accept: true });
    assert.deepEqual([empty.asked, empty.toasts],
      [false, ['No se pudo restaurar: La copia no tiene ningún perfil: no hay nada que restaurar. No se ha escrito nada en el aparato']]);
    assert.deepEqual(writesSince(r, mark), []);
    assert.equal(r.host.config.restauracion, undefined);
  });

  test('a value the keyboard refuses ends the restore at once; the unfinished restore is announced and run again', { timeout: 120000 }, async () => {
    const model = userKeyboard();
    const r = await openPage({ model });
    const good = await r.page.backup.takeSnapshot(null);
    const wanted = model.dump().profiles;
    model.handle('SET_NAME:0:Otro');
    model.ram.profiles[1].pages[0].keys[4] = [0, 40];
    await r.page.sync.syncProfiles();
    assert.equal(r.store.profiles[0].name, 'Otro');
    // This firmware refuses a key of the second profile.
    r.bridge.respond = (line) => (line.startsWith('SET_KEYMAP:1:4:') ? ['ERR:RANGE'] : model.handle(line));
    const failed = await restoreThroughCard(r, { ok: true, data: good, path: '/home/u/copias/dalu-backup-2026-03-01-17-05.json' }, { accept: true });
    assert.deepEqual(failed.toasts, ['No se pudo restaurar: El teclado ha rechazado la tecla 5 del perfil 2 (ERR:RANGE)']);
    // The page shows what the keyboard now holds, not yet saved.
    assert.deepEqual(r.store.profiles.map((p) => p.name), wanted.map((p) => p.name));
    assert.equal(r.store.dirty, true);
    assert.equal(r.host.config.restauracion.estado, 'en curso');

    // The record names the keyboard it was writing: another keyboard in use is not offered that restore, and
    // "Volver a restaurarla" writes nothing to it.
    assert.equal(r.host.config.restauracion.aparato, 'KB1');
    const stranger = new KeyboardModel({ profiles: 2 });
    const other = await openPage({ model: stranger, serial: 'KB2', host: r.host });
    await other.page.backup.renderRestoreRecord();
    assert.ok(other.$('backup-pendiente').classList.contains('hidden'));
    const untouched = stranger.dump();
    await other.page.backup.retryRecordedRestore();
    assert.deepEqual(stranger.dump(), untouched);
    assert.equal(other.window.document.querySelector('.alert'), null);

    // The next page (the program started again) says so and offers the same copy.
    r.bridge.respond = (line) => model.handle(line);
    const again = await openPage({ model, host: r.host });
    await until(() => !again.$('backup-pendiente').classList.contains('hidden'), 'the notice');
    assert.match(again.$('backup-pendiente-msg').textContent,
      /^La última restauración no terminó: el aparato puede haber quedado a medias\. Puedes volver a restaurar la misma copia \(«dalu-backup-2026-03-01-17-05\.json», del /);
    again.click(again.$('btn-backup-retry'));
    await until(() => again.window.document.querySelector('.alert button.is-danger'), 'the confirmation');
    again.click(again.window.document.querySelector('.alert button.is-danger'));
    await until(() => again.toasts().includes('Copia restaurada; se escribe sola en la memoria del aparato'), 'the restore');
    assert.deepEqual(model.dump().profiles, wanted);
    assert.equal(again.host.config.restauracion, null);
    await until(() => again.$('backup-pendiente').classList.contains('hidden'), 'the notice to go');
  });

  test('whatever write the keyboard refuses, the restore stops right there and says what was refused', { timeout: 300000 }, async () => {
    const model = userKeyboard();
    const r = await openPage({ model });
    const good = await r.page.backup.takeSnapshot(null);
    const rows = [
      ['SET_NAME:1:', 'el nombre del perfil 2'],
      ['SET_LABEL:1:3:', 'la etiqueta 4 del perfil 2'],
      ['SET_KEYMAP:0:5:', 'la tecla 6 del perfil 1'],
      ['SET_ROTARY:1:2:', 'el mando 3 del perfil 2'],
      ['SET_PSCROLL:0:1:', 'el desplazamiento 2 del perfil 1'],
      ['OLED_CHUNK:1:0:0:', 'el icono 1 del perfil 2'],
      ['SET_PROFILE:', 'el cambio al perfil 1'],
    ];
    for (const [prefix, what] of rows) {
      let refusals = 0;
      r.bridge.respond = (line) => {
        if (!line.startsWith(prefix)) return model.handle(line);
        refusals++;
        return ['ERR:TEST'];
      };
      // The earlier cases' notices go first, so that their timing out cannot hide this one's.
      for (const old of r.window.document.querySelectorAll('#toast-host .toast')) old.remove();
      const mark = r.bridge.sent.length;
      const seen = await restoreThroughCard(r, { ok: true, data: good, path: '/home/u/copia.json' }, { accept: true });
      assert.deepEqual(seen.toasts, [`No se pudo restaurar: El teclado ha rechazado ${what} (ERR:TEST)`], prefix);
      assert.equal(refusals, 1, `${prefix}: asked once`);
      const writes = writesSince(r, mark);
      assert.ok(writes.at(-1).startsWith(prefix), `${prefix}: nothing written after the refusal (${writes.at(-1)})`);
      assert.equal(r.host.config.restauracion.estado, 'en curso', prefix);
    }
  });

  test('a restore whose record cannot be written does not start', { timeout: 120000 }, async () => {
    const model = userKeyboard();
    const r = await openPage({ model });
    const good = await r.page.backup.takeSnapshot(null);
    model.handle('SET_NAME:0:Otro');
    await r.page.sync.syncProfiles();
    const before = model.dump();
    const store = r.bridge.setConfig;
    // The backend's answer when the record would make the configuration too large to be kept.
    r.bridge.setConfig = (patch) => (patch?.restauracion
      ? Promise.reject('no se pudo guardar la configuración: la configuración ocuparía más de 16 MB')
      : store(patch));
    const mark = r.bridge.sent.length;
    const seen = await restoreThroughCard(r, { ok: true, data: good, path: '/home/u/copia.json' }, { accept: true });
    assert.equal(seen.asked, true);
    // The configuration's refusal is told once on its own, then what it means for the restore.
    assert.deepEqual(seen.toasts, ['No se pudo guardar la configuración: la configuración ocuparía más de 16 MB. Mientras no se pueda '
      + 'guardar, Teko no conserva en el PC los ajustes, la copia de tu teclado ni la nota de los cambios que aún no están guardados en el teclado.',
    'No se pudo restaurar: La restauración no ha empezado porque no se pudo anotar en la configuración '
      + '(no se pudo guardar la configuración: la configuración ocuparía más de 16 MB): no se ha escrito nada en el aparato']);
    assert.deepEqual(writesSince(r, mark), []);
    assert.deepEqual(model.dump(), before);
    assert.equal(r.host.config.restauracion, undefined);
    assert.equal(r.$('backup-pendiente').classList.contains('hidden'), true);
  });

  test('after a factory reset, the keys bound to macros get their macros back, or the page names the ones it could not', { timeout: 120000 }, async () => {
    const model = new KeyboardModel({ profiles: 2 });
    model.ram.profiles[0].pages[0].keys[0] = [MOD_MACRO, 1];
    model.ram.profiles[1].pages[0].keys[3] = [MOD_MACRO, 2];
    model.flash = structuredClone(model.ram);
    const hotkey = (keycode) => [{ type: 'hotkey', modifier: 2, keycode }];
    const host = { config: { macros: [{ id: 1, name: 'Uno', actions: hotkey(4) }, { id: 2, name: 'Dos', actions: hotkey(5) }] }, copy: null };
    const r = await openPage({ model, host });
    const step = (keycode) => ({ type: 2, a: 2, b: keycode, repeat: 1, gap: 0 });
    assert.deepEqual([model.ram.macros[1], model.ram.macros[2]], [[step(4)], [step(5)]]);
    const copy = await r.page.backup.takeSnapshot(null, { completo: true });
    const restored = 'Copia restaurada; se escribe sola en la memoria del aparato';
    const cases = [
      // [what, the copy restored, the slots the keys then run with their steps, the words]
      ['the list holds the macros', copy, { 1: [step(4)], 2: [step(5)] }, restored],
      ['only the copy holds it', (() => {
        const d = structuredClone(copy);
        d.profiles[1].pages[0].keys[3] = { modifier: MOD_MACRO, keycode: 5 };
        d.macrosTeclado.pasos[5] = [step(9)];
        return d;
      })(), { 1: [step(4)], 5: [step(9)] }, restored],
      ['neither holds it', (() => {
        const d = structuredClone(copy);
        d.profiles[1].pages[0].keys[3] = { modifier: MOD_MACRO, keycode: 6 };
        return d;
      })(), { 1: [step(4)], 6: [] },
      `${restored}. Sin restaurar: la macro 6, que usan sus teclas; ni la copia ni tu lista de macros la tienen`],
    ];
    for (const [what, data, slots, words] of cases) {
      model.handle('RESET_DEFAULTS');
      await r.page.sync.syncProfiles();
      for (const old of r.window.document.querySelectorAll('#toast-host .toast')) old.remove();
      const seen = await restoreThroughCard(r, { ok: true, data, path: '/home/u/copia.json' }, { accept: true });
      assert.deepEqual(seen.toasts, [words], what);
      for (const [id, steps] of Object.entries(slots)) assert.deepEqual(model.ram.macros[id], steps, `${what}: slot ${id}`);
    }
  });

  test('a copy of another keyboard brings the macros its keys run, under a free id where this one holds another there', { timeout: 120000 }, async () => {
    const hotkey = (keycode) => [{ type: 'hotkey', modifier: 0, keycode }];
    const step = (keycode) => ({ type: 2, a: 0, b: keycode, repeat: 1, gap: 0 });
    // KB2: key 1 runs its "KB2-x" at 1, key 2 its "KB2-z" at 3; its copy saved.
    const kb2 = new KeyboardModel({ profiles: 2 });
    kb2.ram.profiles[0].pages[0].keys[0] = [MOD_MACRO, 1];
    kb2.ram.profiles[0].pages[0].keys[1] = [MOD_MACRO, 3];
    kb2.flash = structuredClone(kb2.ram);
    const theirs = [{ id: 1, name: 'KB2-x', actions: hotkey(10) }, { id: 3, name: 'KB2-z', actions: hotkey(11) }];
    const r2 = await openPage({ model: kb2, serial: 'KB2', host: { config: { macros: structuredClone(theirs) }, copy: null } });
    await r2.page.macros.flushStoreWrite();
    const copy = await r2.page.backup.takeSnapshot(null, { completo: true });
    // KB1 holds its own "uno" at 1.
    const kb1 = new KeyboardModel({ profiles: 2 });
    kb1.ram.profiles[1].pages[0].keys[5] = [MOD_MACRO, 1];
    kb1.flash = structuredClone(kb1.ram);
    const r = await openPage({ model: kb1, host: { config: { macros: [{ id: 1, name: 'uno', actions: hotkey(4) }] }, copy: null } });
    const seen = await restoreThroughCard(r, { ok: true, data: copy, path: '/home/u/copia-kb2.json' }, { accept: true });
    const list = r.page.macros.getMacros();
    const x = list.find((m) => m.name === 'KB2-x')?.id;
    assert.ok(Number.isInteger(x) && ![1, 3].includes(x), `KB2-x at ${x}`);
    assert.equal(r.page.macros.findMacro(1).name, 'uno');
    assert.equal(r.page.macros.findMacro(3)?.name, 'KB2-z');
    assert.deepEqual(kb1.ram.profiles[0].pages[0].keys.slice(0, 2), [[MOD_MACRO, x], [MOD_MACRO, 3]]);
    assert.deepEqual([kb1.ram.macros[x], kb1.ram.macros[3], kb1.ram.macros[1]], [[step(10)], [step(11)], [step(4)]]);
    assert.ok(seen.question.includes(`«KB2-x» se añade como la macro ${x}, porque en este teclado la 1 es «uno»`), seen.question);
    assert.ok(seen.question.includes('«KB2-z» se añade como la macro 3'), seen.question);
    await r.page.macros.flushStoreWrite();
    const { decodeMacroStore } = await import('../../web/src/macro-store.js');
    const stored = await decodeMacroStore(kb1.stores.MSTORE.data);
    assert.deepEqual(stored.map((m) => [m.id, m.name]).sort((a, b) => a[0] - b[0]), [[1, 'uno'], [3, 'KB2-z'], [x, 'KB2-x']].sort((a, b) => a[0] - b[0]));
  });

  test('a copy restored after "Recuperar" brought its macro back under another id (renamed since): its key runs that one, none is added', { timeout: 120000 }, async () => {
    const { encodeMacroStore, decodeMacroStore } = await import('../../web/src/macro-store.js');
    const { macroCrc } = await import('../../web/src/macro-model.js');
    const { crc32 } = await import('../virtual-device/vocabulary.js');
    const hotkey = (keycode) => [{ type: 'hotkey', modifier: 0, keycode }];
    const pairs = (list) => list.map((m) => [m.id, m.name]).sort((a, b) => a[0] - b[0]);
    // B: key 2 runs "dos"; a copy saved.
    const model = new KeyboardModel({ profiles: 2 });
    model.ram.profiles[0].pages[0].keys[1] = [MOD_MACRO, 2];
    model.flash = structuredClone(model.ram);
    const three = [{ id: 1, name: 'uno', actions: hotkey(4) }, { id: 2, name: 'dos', actions: hotkey(5) }, { id: 3, name: 'tres', actions: hotkey(6) }];
    const r = await openPage({ model, host: { config: { macros: structuredClone(three) }, copy: null } });
    await r.page.macros.flushStoreWrite();
    const copy = await r.page.backup.takeSnapshot(null, { completo: true });
    // Meanwhile at A: "dos" deleted (its key emptied) and "A-nueva" made at 2; the keyboard comes back to B with
    // that store.
    r.bridge.detach();
    await settle();
    model.ram.profiles[0].pages[0].keys[1] = [0, 0];
    model.flash = structuredClone(model.ram);
    const blob = await encodeMacroStore([three[0], { id: 2, name: 'A-nueva', actions: hotkey(9) }, three[2]], { deleted: [{ id: 2, crc: macroCrc(three[1]) }] });
    model.stores.MSTORE.data = blob;
    model.stores.MSTORE.crc = crc32(blob);
    r.bridge.attach();
    await until(() => r.host.config.macrosRetiradas?.some((m) => m.name === 'dos'), '"dos" withdrawn at B');
    // "Recuperar": back as 4; then renamed there.
    const retired = r.host.config.macrosRetiradas;
    const wanted = retired.find((m) => m.name === 'dos');
    const id = r.page.macros.nextMacroId();
    assert.equal(id, 4);
    const entry = { ...structuredClone(wanted), id };
    delete entry.retiradaEl;
    await r.page.macros.recoverWithdrawn(wanted, entry, retired.filter((m) => m !== wanted));
    r.page.macros.findMacro(4).name = 'dos de B';
    await r.page.macros.saveMacros(4);
    await r.page.macros.flushStoreWrite();
    const seen = await restoreThroughCard(r, { ok: true, data: copy, path: '/home/u/copia.json' }, { accept: true });
    assert.ok(!seen.question.includes('se añade'), seen.question);
    assert.ok(seen.question.includes('«dos» es aquí la macro 4 (en la copia, la 2)'), seen.question);
    assert.deepEqual(pairs(r.page.macros.getMacros()), [[1, 'uno'], [2, 'A-nueva'], [3, 'tres'], [4, 'dos de B']]);
    assert.deepEqual(model.ram.profiles[0].pages[0].keys[1], [MOD_MACRO, 4]);
    await r.page.macros.flushStoreWrite();
    assert.deepEqual(pairs(await decodeMacroStore(model.stores.MSTORE.data)), [[1, 'uno'], [2, 'A-nueva'], [3, 'tres'], [4, 'dos de B']]);
  });

  test('the factory reset waits while a restore runs', { timeout: 120000 }, async () => {
    const model = userKeyboard();
    const r = await openPage({ model });
    const good = await r.page.backup.takeSnapshot(null);
    let release = null;
    const held = new Promise((resolve) => { release = resolve; });
    r.bridge.respond = (line) => {
      if (line.startsWith('SET_LABEL:1:0:')) held.then(() => r.bridge.push(...model.handle(line)));
      else return model.handle(line);
      return null;
    };
    r.loads.push({ ok: true, data: good });
    r.click(r.$('btn-backup-load'));
    await until(() => r.window.document.querySelector('.alert button.is-danger'), 'the confirmation');
    r.click(r.window.document.querySelector('.alert button.is-danger'));
    await until(() => r.bridge.sent.some((l) => l.startsWith('SET_LABEL:1:0:')), 'the restore to reach profile 2');
    assert.equal(r.$('btn-factory-reset').disabled, true);
    release();
    await until(() => !r.$('btn-backup-load').disabled, 'the restore to end');
    assert.equal(r.$('btn-factory-reset').disabled, false);
  });
});

describe('profile archive', () => {
  test('a deactivated profile is stored with every key in text order, as Python sorts them', { timeout: 120000 }, async () => {
    const model = userKeyboard();
    const r = await openPage({ model });
    const entry = await r.page.archive.archiveProfile(1);
    const blob = Buffer.from(model.stores.PSTORE.data);
    assert.deepEqual([...blob.subarray(0, 5)], [0x44, 0x50, 0x42, 1, 1]);
    const body = zlib.inflateRawSync(blob.subarray(5)).toString('utf8');
    const python = execFileSync('python3', ['-c',
      'import json,sys; sys.stdout.write(json.dumps(json.loads(sys.stdin.read()), sort_keys=True, separators=(",", ":"), ensure_ascii=False))'],
    { input: body }).toString('utf8');
    assert.equal(body, python);
    assert.ok(Object.keys(entry.data.pages[0].icons).length > 10);
    assert.ok(body.includes('"icons":{"0":"'), body.slice(0, 80));
    assert.match(body, /"1":"[0-9a-f]{720}","10":"/);
  });
});
