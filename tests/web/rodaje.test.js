// Filming mode against the virtual keyboard: activation installs the five filming profiles and keeps a copy
// whose hash is stored; deactivation puts the keyboard back exactly and deletes the copy; failures, interrupted
// operations, an edited copy, another keyboard and the wheel; the automatic-switching rules; the templates.
import { test, describe, before, after, mock } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { createPageConfig } from '../../web/src/page-config.js';
import { FakeBridge, keepFilmingCopy } from './support/fake-bridge.js';
import { KeyboardModel, emptyDevicePage } from '../virtual-device/vocabulary.js';

const { createDeviceClient } = await import('../../web/src/device-client.js');
const { createStore } = await import('../../web/src/store.js');
const { createProfileSync } = await import('../../web/src/profile-sync.js');
const { createArchive, encodeArchive, decodeArchive } = await import('../../web/src/archive.js');
const { createBackup } = await import('../../web/src/backup.js');
const { createFilming, filmingUiFlags, showDemoPill, showFilmingTag, holdsFilmingProfiles, filmingConfigDifferences } = await import('../../web/src/rodaje.js');
const { filmingTemplates } = await import('../../web/src/rodaje-templates.js');
const { emptiedSlotsText } = await import('../../web/src/views/settings/filming-card.js');

const quiet = { warn() {}, error() {}, info() {}, debug() {}, log() {} };
const sha = (text) => createHash('sha256').update(text, 'utf8').digest('hex');

async function rig({ model = new KeyboardModel({ profiles: 3 }), config = {}, line, port = '/dev/ttyV0', serial = 'KB1', copy = null, autoProfile = true } = {}) {
  const bridge = new FakeBridge({ model, port, serial });
  let stored = structuredClone(config);
  const merge = (a, b) => {
    const out = { ...a };
    for (const [k, v] of Object.entries(b)) out[k] = v && typeof v === 'object' && !Array.isArray(v) && out[k] && typeof out[k] === 'object' ? merge(out[k], v) : v;
    return out;
  };
  bridge.getConfig = async () => structuredClone(stored);
  bridge.setConfig = async (patch) => { stored = merge(stored, patch); return stored; };
  const copies = keepFilmingCopy(bridge, copy);
  const fg = [];
  bridge.foreground = { start: async () => fg.push('start'), stop: async () => fg.push('stop') };
  const client = createDeviceClient({ bridge });
  const state = createStore();
  const sync = createProfileSync({ client, state, log: quiet });
  client.startConnectionRouting();
  client.onDeviceEvent('connected', (info) => {
    state.store.connected = true;
    state.store.deviceInfo = info;
  });
  bridge.attach(line);
  await bridge.settle();
  await sync.syncProfiles();
  const readDeviceConfig = () => sync.syncProfiles();
  let backup = null;
  const archive = createArchive({ client, state, readDeviceConfig, withPage: sync.withPage, writeProfilePages: (...a) => backup.writeProfilePages(...a) });
  backup = createBackup({
    client, state, readDeviceConfig, withPage: sync.withPage, bridge: () => bridge,
    config: { load: () => bridge.getConfig(), patch: (o) => bridge.setConfig(o) },
    archive: { ...archive, encodeArchive, decodeArchive },
  });
  const autoCalls = [];
  const filming = createFilming({
    state, client, bridge: () => bridge, config: createPageConfig(bridge), backup, readDeviceConfig, log: quiet,
    auto: { setEnabled: (on) => autoCalls.push(on) },
    hostHasFeature: (f) => f !== 'autoProfile' || autoProfile,
    waitDemoMs: 200,
  });
  return { model, bridge, client, state, store: state.store, filming, copies, config: () => stored, fg, autoCalls, backup };
}

function decorated(profiles) {
  const model = new KeyboardModel({ profiles });
  model.ram.profiles.forEach((p, i) => {
    p.name = `Mio${i}`;
    p.pages[0].labels[0] = `K${i}`;
    p.pages[0].icons[3] = Uint8Array.from({ length: 360 }, (_, k) => (k + i) & 255);
  });
  model.ram.profiles[0].pages.push(emptyDevicePage());
  model.ram.profiles[0].pages[1].labels[4] = 'Dos';
  model.ram.settings.timeout = 10;
  return model;
}

describe('templates', () => {
  test('five records; PPoint has key 11 "SAVE" on Ctrl+G and keys 10 and 12 unbound', () => {
    assert.equal(filmingTemplates.length, 5);
    const pp = filmingTemplates[0];
    assert.equal(pp.name, 'PPoint');
    assert.equal(pp.pages[0].labels[9], 'SAVE');
    assert.deepEqual(pp.pages[0].keys[10], { modifier: 1, keycode: 10 });
    assert.deepEqual([pp.pages[0].keys[9], pp.pages[0].keys[11]], [{ modifier: 0, keycode: 0 }, { modifier: 0, keycode: 0 }]);
    assert.deepEqual(filmingTemplates.map((t) => t.profileIcon.length), [720, 720, 720, 720, 720]);
    assert.deepEqual(Object.keys(filmingTemplates[2].icons), ['1', '3', '4', '6', '7', '8', '9']);
  });

  test('a keyboard holds the filming profiles when most of them are in their places under their names', () => {
    const names = filmingTemplates.map((t) => t.name);
    const cases = [
      [names, true],
      [['Mío', ...names.slice(1)], true],
      [[...names, 'Extra'], true],
      [['A', 'B', 'C', ...names.slice(3)], false],
      [names.slice(1), false],
      [['Fotos', 'Código'], false],
      [[], false],
    ];
    for (const [list, expected] of cases) assert.equal(holdsFilmingProfiles(list.map((name) => ({ name }))), expected, list.join(','));
  });

  test('ui flags, tag and demo notice', () => {
    assert.deepEqual(filmingUiFlags({ verEtiqueta: false }), { verEtiqueta: false, verPildora: true });
    assert.equal(showFilmingTag(true, { verEtiqueta: false }), false);
    assert.equal(showDemoPill(true, { verPildora: false }), false);
    assert.equal(showDemoPill(false, { verPildora: false }), true);
  });
});

describe('activation and deactivation', () => {
  // A read of the record answered late (begun before filming mode was turned on here) answers an older record:
  // it never takes the place of the one saved since.
  test('a read of the record answered after filming mode was turned on leaves it on', { timeout: 120000 }, async () => {
    const r = await rig({ model: decorated(2) });
    const answer = r.bridge.getConfig;
    let late = null;
    r.bridge.getConfig = async () => {
      r.bridge.getConfig = answer;
      const old = await answer();
      return new Promise((resolve) => { late = () => resolve(old); });
    };
    const read = r.filming.ensureFilmingLoaded();
    const on = await r.filming.activateFilming();
    assert.equal(on.ok, true, on.mensaje);
    late();
    await read;
    assert.equal(r.filming.filmingModeState().estado, 'activo');
    assert.equal(r.store.rodajeActivo, true);
  });

  test('activate installs the five profiles with a stored copy; deactivate puts the keyboard back and deletes it', { timeout: 120000 }, async () => {
    const model = decorated(3);
    const r = await rig({ model, config: { autoProfile: { enabled: false, rules: [] } } });
    const before = model.dump();
    const on = await r.filming.activateFilming();
    assert.equal(on.ok, true, on.mensaje);
    assert.deepEqual(model.ram.profiles.map((p) => p.name), ['PPoint', 'Excel', 'Llamada', 'Windows', 'Música'.slice(0, 7)]);
    assert.equal(model.ram.settings.timeout, 0);
    assert.equal(model.ram.profiles[0].pages.length, 1);
    assert.equal(r.config().rodaje.estado, 'activo');
    assert.equal(r.config().rodaje.hash, sha(r.copies.text));
    assert.equal(JSON.parse(r.copies.text).completa, true);
    assert.equal(r.store.rodajeActivo, true);
    const rules = r.config().autoProfile.rules;
    assert.deepEqual(rules.slice(0, 3), [
      { id: 'rodaje-rod-powerpoint-0', match: 'powerpnt.exe', profile: 0, field: 'process' },
      { id: 'rodaje-rod-excel-0', match: 'excel.exe', profile: 1, field: 'process' },
      { id: 'rodaje-rod-videollamada-0', match: 'ms-teams.exe', profile: 2, field: 'process' },
    ]);
    assert.equal(rules.length, 7);
    assert.equal(r.fg.at(-1), 'start');

    const off = await r.filming.deactivateFilming();
    assert.equal(off.ok, true, off.mensaje);
    assert.equal(off.restaurado, true);
    assert.deepEqual(model.dump(), before);
    assert.equal(r.copies.text, null);
    assert.equal(r.config().rodaje.estado, 'apagado');
    assert.equal(r.store.rodajeActivo, false);
  });

  test('the putting back compares what the user can change: the macro store\'s bookkeeping and the list\'s order changed meanwhile are no difference', { timeout: 120000 }, async () => {
    const model = decorated(3);
    const macros = [{ id: 2, name: 'Dos', actions: [{ type: 'delay', ms: 5 }] }, { id: 1, name: 'Uno', actions: [{ type: 'delay', ms: 9 }] }];
    const r = await rig({ model, config: { macros, macroStore: { crc: 7, pending: false, macros: [] }, macrosOnDevice: [1, 2], autoProfile: { enabled: false, rules: [] } } });
    const on = await r.filming.activateFilming();
    assert.equal(on.ok, true, on.mensaje);
    // What the keyboard's store and the page do on their own after a replug and a restart: the store's record
    // rewritten, the list kept by id.
    const setConfig = r.bridge.setConfig;
    r.bridge.setConfig = async (patch) => {
      const out = await setConfig(patch);
      if (!patch.macros) return out;
      return setConfig({ macros: [...patch.macros].sort((a, b) => a.id - b.id), macroStore: { crc: 99, pending: true, macros: [{ id: 1, name: 'Uno', crc: 1 }] }, macrosOnDevice: [] });
    };
    const off = await r.filming.deactivateFilming();
    assert.equal(off.ok, true, off.mensaje);
    assert.equal(r.config().rodaje.estado, 'apagado');
  });

  test('the configuration\'s differences after a putting back, in the user\'s words', () => {
    const uno = { id: 1, name: 'Uno', actions: [{ type: 'delay', ms: 9 }] };
    const dos = { id: 2, name: 'Dos', actions: [] };
    const CASES = [
      { name: 'the same, in another order and other bookkeeping', kept: { macros: [dos, uno], macroStore: { crc: 1 } }, now: { macros: [uno, dos], macroStore: { crc: 2 }, macrosOnDevice: [1] }, out: [] },
      { name: 'a macro missing, one changed, one added', kept: { macros: [uno, dos] }, now: { macros: [{ ...uno, name: 'Uno bis' }, { id: 3, name: 'Tres' }] },
        out: ['macro «Uno»: distinta', 'macro «Dos»: falta', 'macro «Tres»: no estaba en tu configuración'] },
      { name: 'the dial, the automatic switch, the variants and the plugins', kept: { wheelDial: { a: 1 }, autoProfile: { enabled: true }, profileVariants: [], plugins: {} },
        now: { wheelDial: { a: 2 }, autoProfile: { enabled: false }, profileVariants: [{ id: 'v' }], plugins: { x: 1 } },
        out: ['la rueda: distinto', 'el cambio automático de perfil: distinto', 'las variaciones por aplicación: distinto', 'los complementos: distinto'] },
    ];
    for (const c of CASES) assert.deepEqual(filmingConfigDifferences(c.kept, c.now), c.out, c.name);
  });

  test('a copy that lists fewer macro slots than the keyboard holds: its putting back names the slots it empties, and empties them', { timeout: 120000 }, async () => {
    const model = new KeyboardModel({ profiles: 2, maxMacros: 8 });
    const r = await rig({ model });
    assert.equal((await r.filming.activateFilming()).ok, true);
    // The copy as one taken on a keyboard of five slots; the keyboard holds a macro in one it does not list.
    const copy = JSON.parse(r.copies.text);
    for (const id of [5, 6, 7]) delete copy.macrosTeclado.pasos[id];
    r.copies.text = JSON.stringify(copy);
    await r.bridge.setConfig({ rodaje: { hash: sha(r.copies.text) } });
    await r.filming.loadFilmingState();
    model.ram.macros[6] = [{ type: 1, a: 4, b: 0, repeat: 1, gap: 0 }];

    const kept = await r.filming.keptConfiguration();
    assert.deepEqual(kept.vaciadas, [5, 6, 7]);
    assert.equal(emptiedSlotsText(kept), ' Las ranuras de macro 5–7 del teclado, que tu copia no recoge, quedarán vacías.');
    const off = await r.filming.deactivateFilming();
    assert.equal(off.ok, true, off.mensaje);
    assert.deepEqual(model.ram.macros.map((steps) => steps.length), [0, 0, 0, 0, 0, 0, 0, 0]);
  });

  test('the slots a putting back empties, said in runs', () => {
    const cases = [
      [[], ''],
      [[7], ' La ranura de macro 7 del teclado, que tu copia no recoge, quedará vacía.'],
      [[1, 3], ' Las ranuras de macro 1 y 3 del teclado, que tu copia no recoge, quedarán vacías.'],
      [[12, 6, 7, 8, 20], ' Las ranuras de macro 6–8, 12 y 20 del teclado, que tu copia no recoge, quedarán vacías.'],
    ];
    for (const [vaciadas, text] of cases) assert.equal(emptiedSlotsText({ vaciadas }), text, vaciadas.join());
  });

  test('8 profiles lose 3; a device taking 4 refuses and nothing changes', async () => {
    const r8 = await rig({ model: new KeyboardModel({ profiles: 8 }) });
    assert.equal((await r8.filming.activateFilming()).ok, true);
    assert.equal(r8.model.ram.profiles.length, 5);
    const model = new KeyboardModel({ profiles: 3, maxProfiles: 4 });
    const r4 = await rig({ model });
    const before = model.dump();
    const result = await r4.filming.activateFilming();
    assert.equal(result.ok, false);
    assert.equal(result.mensaje, 'No se pudo activar el modo grabación (el teclado admite 4 perfiles). No se ha cambiado nada en el teclado.');
    assert.equal(r4.copies.saves, 0);
    assert.deepEqual(model.dump().profiles, before.profiles);
  });

  test('a failure on the third template leaves "error"; activating again reuses the copy', { timeout: 120000 }, async () => {
    const model = decorated(2);
    const r = await rig({ model });
    let fail = true;
    r.bridge.respond = (l) => (fail && l.startsWith('SET_NAME:2:') ? ['ERR:RANGE'] : model.handle(l));
    const first = await r.filming.activateFilming();
    assert.equal(first.ok, false);
    assert.equal(r.config().rodaje.estado, 'error');
    assert.match(r.config().rodaje.error, /^No se pudo activar: /);
    assert.equal(r.copies.saves, 1);
    fail = false;
    const again = await r.filming.activateFilming();
    assert.equal(again.ok, true, again.mensaje);
    assert.equal(r.copies.saves, 1, 'no new copy of the half-installed keyboard');
  });

  test('an activation whose error names a reason without a period: the reason ends before the next sentence', async () => {
    const r = await rig({ model: decorated(2) });
    assert.equal((await r.filming.activateFilming()).ok, true);
    await r.bridge.setConfig({ rodaje: { estado: 'error', operacion: 'activar', error: 'No se pudo activar: El teclado ya no está conectado' } });
    const result = await r.filming.recoverFilming({ reintentar: false });
    assert.equal(result.mensaje, 'No se pudo activar: El teclado ya no está conectado. Tu configuración está guardada en el PC: '
      + 'pulsa «Restaurar mi configuración» para devolverla al teclado.');
  });

  test('an activation interrupted in "activando" is restored at the next connection', { timeout: 120000 }, async () => {
    const model = decorated(2);
    const r = await rig({ model });
    const before = model.dump();
    assert.equal((await r.filming.activateFilming()).ok, true);
    await r.bridge.setConfig({ rodaje: { estado: 'activando', operacion: 'activar' } });
    const result = await r.filming.recoverFilming();
    assert.equal(result.accion, 'desactivar');
    assert.equal(result.ok, true, result.mensaje);
    assert.deepEqual(model.dump(), before);
    const later = await r.filming.recoverFilming();
    assert.deepEqual(later, { ok: true, mensaje: '', accion: null });
  });

  test('an edited copy, another keyboard and the wheel are refused without touching the keyboard', async () => {
    const r = await rig({ model: decorated(2) });
    assert.equal((await r.filming.activateFilming()).ok, true);
    const installed = r.model.dump();
    const copy = r.copies.text;
    r.copies.text = r.copies.text.replace('Mio1', 'Mio9');
    const edited = await r.filming.deactivateFilming();
    const gone = 'No se encuentra la copia de tu configuración (o no coincide con la guardada). No se ha tocado el teclado: sigue con '
      + 'los perfiles de grabación (PPoint, Excel, Llamada, Windows, Música).';
    assert.equal(edited.mensaje, gone);
    assert.deepEqual(r.model.dump(), installed);
    // A copy gone from the folder is told the same, and filming mode is not called off.
    r.copies.text = null;
    assert.equal((await r.filming.deactivateFilming()).mensaje, gone);
    assert.notEqual(r.filming.filmingModeState().estado, 'apagado');
    assert.deepEqual(r.model.dump(), installed);
    // So is one whose record went with it (the configuration removed), the keyboard still holding the profiles.
    await r.bridge.setConfig({ rodaje: { activo: false, estado: 'apagado', hash: null, teclado: null } });
    assert.equal((await r.filming.deactivateFilming()).mensaje, gone);
    assert.notEqual(r.filming.filmingModeState().estado, 'apagado');
    assert.equal(r.config().rodaje.estado, 'error');

    // The keyboard is known by its serial number: another one, even at the same port, is refused.
    assert.equal(r.config().rodaje.teclado, 'KB1');
    const other = await rig({ model: new KeyboardModel({ profiles: 2 }), port: '/dev/ttyV0', serial: 'KB2', config: { rodaje: { ...r.config().rodaje, estado: 'activo' } }, copy });
    const refused = await other.filming.deactivateFilming();
    assert.equal(refused.mensaje, 'El modo grabación está puesto en otro teclado (n.º …KB1): conecta ese para quitarlo.');
    assert.deepEqual(await other.filming.recoverFilming(), { ok: true, mensaje: '', accion: null });

    const wheel = await rig({ model: new KeyboardModel(), line: new KeyboardModel().identificationLine('DALU_WHEEL') });
    assert.equal((await wheel.filming.activateFilming()).mensaje, 'El modo grabación es solo para el teclado.');
    assert.equal(wheel.state.filmingLocked(), false);
  });

  test('a running demo is stopped first ("EV:DEMO:0"); a demo that does not stop ends the activation untouched', async () => {
    const r = await rig({ model: decorated(2) });
    r.model.handle('DEMO:1');
    r.store.demoActive = true;
    assert.equal((await r.filming.activateFilming()).ok, true);
    assert.equal(r.model.runtime.demoActive, false);
    const stuck = await rig({ model: decorated(2) });
    stuck.model.handle('DEMO:1');
    stuck.bridge.respond = (l) => (l === 'DEMO:0' ? ['DEMO:OK:0'] : stuck.model.handle(l));
    const result = await stuck.filming.activateFilming();
    assert.match(result.mensaje, /la demostración del teclado no se ha detenido\)\. No se ha cambiado nada en el teclado\./);
  });
});

// Filming mode on for one keyboard, through the page's own composition (createPage) with two keyboards on the
// desk and the page's timers on node's manual clock: the other keyboard saves, its card names the filmed one;
// the filmed one stays locked; changes filming mode holds keep no one on the filmed keyboard. A keyboard without
// a serial number that may be the filmed one saves nothing until the user says whether it is.
describe('filming mode holds only its own keyboard', () => {
  const FILMING_NAMES = filmingTemplates.map((t) => t.name);
  const ON_KB1 = { activo: true, estado: 'activo', hash: 'h', ts: 1, teclado: 'KB1', nombre: 'n.º …KB1' };
  const FILMING_NOTE = 'Mientras dure, lo que cambies en los perfiles y las macros no se guarda en el teclado y se descarta al quitar el modo.';
  let desk;
  before(async () => {
    mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
    globalThis.fetch = async () => ({ ok: true, status: 200, json: async () => ({ schema: 1, rev: 1, fwMin: '2.0', firmware: {} }) });
    desk = await import('./support/device-desk.js');
  });
  after(() => {
    mock.timers.reset();
    delete globalThis.fetch;
    delete globalThis.navigator;
  });

  // Other tabs of the browser edition hold open the ports named `names` (their Web Locks).
  function tabsHold(...names) {
    const held = names.map((name, place) => ({ name: `dalu-webgui:puerto:${place}:${name}` }));
    globalThis.navigator = { locks: { query: async () => ({ held, pending: [] }) } };
  }

  // A keyboard on the desk: `names` of its profiles (in its memory too), its USB serial number (null: none, as
  // in the browser) and its port.
  function keyboard(names, serial, port) {
    const model = new KeyboardModel({ profiles: names.length });
    names.forEach((name, i) => { model.ram.profiles[i].name = name; });
    model.flash = structuredClone(model.ram);
    return { model, port, serial, line: null };
  }

  // The page with the settings view, filming mode on as `record` says; `plugged`: the keyboards the host lists.
  async function pageWith(record, plugged = null) {
    const r = await desk.openPage({ settings: true });
    if (plugged) {
      r.bridge.listDevices = async () => (r.bridge.attached ? plugged.map((k) => ({ port: k.port, serial: k.serial, active: k.port === r.bridge.port })) : []);
    }
    r.host.config.rodaje = record;
    await r.page.filmingMode.ensureFilmingLoaded();
    const card = async () => {
      await r.page.settings.render();
      return {
        estado: r.$('rodaje-estado').textContent,
        toggle: r.$('btn-rodaje-toggle').classList.contains('hidden') ? null : r.$('btn-rodaje-toggle').textContent,
        msg: r.$('rodaje-msg').textContent,
      };
    };
    return { ...r, card };
  }

  // The first profile of the keyboard in use renamed; its save's time passes.
  async function renamed(r, name) {
    await r.rename(name);
    await r.autosaveTime();
  }

  const cases = [
    {
      name: 'by serial number (the desktop)',
      record: ON_KB1,
      filmed: () => keyboard(['Uno', 'Dos'], 'KB1', '/dev/ttyACM0'),
      other: () => keyboard(['Otro', 'Más'], 'KB2', '/dev/ttyACM1'),
      elsewhere: 'El modo grabación está puesto en otro teclado (n.º …KB1): conecta ese para quitarlo.',
    },
    {
      // The record names the port of this page load the filmed keyboard has, plugged in beside the other.
      name: 'without serial numbers, by the port\'s name of this page load (the browser)',
      record: { ...ON_KB1, teclado: 'web-0', nombre: null },
      filmed: () => keyboard(['Uno', 'Dos'], null, 'web-0'),
      other: () => keyboard(['Otro', 'Más'], null, 'web-1'),
      elsewhere: 'El modo grabación está puesto en otro teclado (el que tiene los perfiles de grabación): conecta ese para quitarlo.',
    },
  ];
  for (const c of cases) {
    test(`known ${c.name}: the other keyboard saves and its card names the filmed one`, async () => {
      const filmed = c.filmed();
      const other = c.other();
      const r = await pageWith(c.record, [filmed, other]);
      await r.plug(other);
      assert.equal(r.store.rodajeActivo, false);
      assert.equal(r.label(), 'Guardado');
      assert.deepEqual(await r.card(), { estado: 'En otro teclado', toggle: null, msg: c.elsewhere });
      await renamed(r, 'Nuevo');
      assert.equal(other.model.flash.profiles[0].name, 'Nuevo', 'saved to the other keyboard');
      assert.equal(r.label(), 'Guardado');

      // The filmed keyboard back in use: locked, its card offers to end filming mode; its changes stay unsaved
      // and keep no one from going back to the other keyboard.
      await r.switchTo(filmed);
      assert.equal(r.store.rodajeActivo, true);
      assert.equal(r.label(), 'Modo grabación');
      assert.equal((await r.card()).toggle, 'Desactivar el modo grabación');
      const flash = structuredClone(filmed.model.flash);
      await renamed(r, 'Rodado');
      assert.equal(r.label(), 'Sin guardar');
      assert.deepEqual(filmed.model.flash, flash, 'nothing saved to the filmed keyboard');
      await r.switchTo(other);
      assert.equal(r.label(), 'Guardado');
      assert.equal(r.store.rodajeActivo, false);
    });
  }

  // Without serial numbers, the record naming "web-7", a port of another page load: the keyboard plugged in at
  // "web-0" is another one only when that port is surely another keyboard's; the filmed one when it holds the
  // filming profiles; else it may be the filmed one, and nothing is saved to it.
  const BROWSER_RECORD = { ...ON_KB1, teclado: 'web-7', nombre: null };
  const ELSEWHERE = 'El modo grabación está puesto en otro teclado (el que tiene los perfiles de grabación): conecta ese para quitarlo.';
  const verdicts = [
    { name: 'another tab holds that port', held: ['web-7'], names: ['Uno', 'Dos'], estado: 'En otro teclado', label: 'Guardado', msg: ELSEWHERE },
    { name: 'that port is plugged in here', plugged: ['web-7'], names: ['Uno', 'Dos'], estado: 'En otro teclado', label: 'Guardado', msg: ELSEWHERE },
    { name: 'it holds the filming profiles', names: FILMING_NAMES, estado: 'Activo', label: 'Modo grabación', teclado: 'web-0' },
    { name: 'nothing tells', names: ['Uno', 'Dos'], estado: '¿En este teclado?', label: 'Modo grabación', teclado: 'web-7' },
  ];
  for (const v of verdicts) {
    test(`a keyboard without serial number when ${v.name}: "${v.estado}"`, async () => {
      tabsHold(...(v.held ?? []));
      const kb = keyboard(v.names, null, 'web-0');
      const r = await pageWith(BROWSER_RECORD, [kb, ...(v.plugged ?? []).map((port) => ({ port, serial: null }))]);
      await r.plug(kb);
      await r.rename('Nuevo');
      await r.autosaveTime();
      assert.equal((await r.card()).estado, v.estado);
      if (v.msg) assert.equal((await r.card()).msg, v.msg);
      assert.equal(r.label(), v.label === 'Guardado' ? 'Guardado' : 'Sin guardar');
      assert.equal(kb.model.flash.profiles[0].name, v.label === 'Guardado' ? 'Nuevo' : v.names[0]);
      // The filmed keyboard known under another name: the record takes its name in this load.
      if (v.teclado) assert.equal(r.host.config.rodaje.teclado, v.teclado);
    });
  }

  // The keyboard that may be the filmed one: the user says it is not (it saves as usual), or that it is (the
  // confirmation names what is written, and filming mode ends with the configuration back in it).
  const answers = [
    {
      button: 'btn-rodaje-otro',
      async after(r, kb) {
        assert.equal((await r.card()).estado, 'En otro teclado');
        await r.autosaveTime();
        assert.equal(kb.model.flash.profiles[0].name, 'Nuevo');
        assert.equal(r.label(), 'Guardado');
        assert.equal(r.host.config.rodaje.estado, 'activo');
      },
    },
    {
      button: 'btn-rodaje-aqui',
      async after(r, kb) {
        await desk.until(() => r.dialog(), 'the confirmation');
        assert.equal(r.dialog().querySelector('p').textContent, 'Tu configuración guardada al activar el modo grabación '
          + '(2 perfiles: Mio0, Mio1) sustituirá a lo que tiene este teclado (2 perfiles: Nuevo, Dos), y se quitará el modo grabación.');
        r.click(r.dialog().querySelector('.is-danger'));
        await desk.until(() => r.page.filmingMode.filmingModeState().estado === 'apagado' && !r.page.jobs.busy() && r.bridge.inFlight === 0, 'filming mode off');
        assert.deepEqual(kb.model.flash.profiles.map((p) => p.name), ['Mio0', 'Mio1']);
        assert.equal((await r.card()).estado, 'Apagado');
        assert.equal(r.label(), 'Guardado');
      },
    },
  ];
  for (const a of answers) {
    test(`a keyboard that may be the filmed one saves nothing until the user answers (${a.button})`, async () => {
      tabsHold();
      const kb = keyboard(['Mio0', 'Mio1'], null, 'web-0');
      const r = await pageWith(BROWSER_RECORD, [kb]);
      await r.plug(kb);
      // The configuration kept when filming mode was turned on; the keyboard then reset to other profiles.
      const text = JSON.stringify(await r.page.backup.takeSnapshot(null, { completo: true }));
      keepFilmingCopy(r.bridge, text);
      r.host.config.rodaje = { ...BROWSER_RECORD, hash: createHash('sha256').update(text, 'utf8').digest('hex') };
      await r.page.filmingMode.loadFilmingState();
      kb.model.ram.profiles.forEach((p, i) => { p.name = ['Uno', 'Dos'][i]; });
      kb.model.flash = structuredClone(kb.model.ram);
      await r.page.sync.syncProfiles();
      await r.rename('Nuevo');
      await r.autosaveTime();
      assert.equal(r.label(), 'Sin guardar');
      assert.equal(kb.model.flash.profiles[0].name, 'Uno', 'nothing saved before the answer');
      r.click(r.$(a.button));
      await a.after(r, kb);
    });
  }

  // Filming mode on for the keyboard in use; when the keyboard comes back the record cannot be read, or reads off
  // while its copy is still on the PC (an older configuration put back): filming mode holds as last known, and a
  // factory reset then is neither told (the notices stay muted) nor saved, so that "Desactivar" still puts the
  // configuration back.
  const UNREAD = 'No se pudo leer el estado del modo grabación (el programa no respondió): se mantiene el último conocido.';
  const readings = [
    {
      name: 'cannot be read',
      change: (r) => { r.bridge.getConfig = async () => { throw new Error('el programa no respondió.'); }; },
      told: `${UNREAD} ${FILMING_NOTE}`,
    },
    {
      name: 'reads off while its copy is on the PC',
      change: (r) => { r.host.config = { ...r.host.config, rodaje: { activo: false, estado: 'apagado', hash: null, ts: null } }; },
      told: FILMING_NOTE,
    },
  ];
  for (const c of readings) {
    test(`a record that ${c.name} is not taken for filming mode off, through a factory reset`, async () => {
      const kb = keyboard(FILMING_NAMES, 'KB1', '/dev/ttyACM0');
      const copy = JSON.stringify({ format: 'dalu-backup', profiles: [{ name: 'Mio' }] });
      const r = await pageWith({ ...ON_KB1, hash: sha(copy) }, [kb]);
      keepFilmingCopy(r.bridge, copy);
      await r.plug(kb);
      assert.equal((await r.card()).estado, 'Activo');
      const answer = r.bridge.getConfig;
      await r.unplug();
      c.change(r);
      await r.plug(kb);
      assert.deepEqual(await r.card(), { estado: 'Activo', toggle: 'Desactivar el modo grabación', msg: c.told });
      const flashed = desk.saves(kb);
      r.click(r.$('btn-factory-reset'));
      await desk.until(() => r.dialog(), 'the confirmation');
      r.click(r.dialog().querySelector('.is-danger'));
      await desk.until(() => kb.model.log.includes('RESET_DEFAULTS') && !r.page.jobs.busy() && r.bridge.inFlight === 0, 'the reset');
      await r.autosaveTime();
      assert.equal(r.store.rodajeActivo, true);
      assert.deepEqual(r.toasts(), []);
      assert.equal(desk.saves(kb), flashed, 'nothing saved to the flash');
      // Read again once it answers, the record kept on the PC as well.
      r.bridge.getConfig = answer;
      await r.page.filmingMode.ensureFilmingLoaded();
      assert.deepEqual(await r.card(), { estado: 'Activo', toggle: 'Desactivar el modo grabación', msg: FILMING_NOTE });
      assert.equal(r.host.config.rodaje.estado, 'activo');
    });
  }

  test('a half-way state seen from another keyboard is left as it is; the filmed keyboard\'s connection marks it cut short', async () => {
    const r = await pageWith({ ...ON_KB1, activo: false, estado: 'activando' });
    r.page.filmingMode.onFilmingChange(() => {});
    await r.plug(keyboard(['Otro'], 'KB2', '/dev/ttyACM1'));
    const seen = await r.page.filmingMode.recoverFilming({ reintentar: false });
    assert.equal(seen.mensaje, 'El modo grabación quedó a medias. Tu configuración está guardada en el PC: El modo grabación está puesto en otro teclado (n.º …KB1): conecta ese para quitarlo.');
    assert.equal(r.host.config.rodaje.estado, 'activando');
    assert.equal(r.label(), 'Guardado');
  });
});
