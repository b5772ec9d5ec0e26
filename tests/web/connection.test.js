// Save to flash, the connection badge and the connection start-up, against the keyboard model behind the
// in-memory bridge, with a manual clock for the waits and recording fakes for the later subsystems' services.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { installPage } from './support/dom.js';
import { FakeBridge } from './support/fake-bridge.js';
import { FakeClock } from './support/fake-clock.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';
import { createDeviceClient } from '../../web/src/device-client.js';
import { createStore } from '../../web/src/store.js';
import { createProfileSync } from '../../web/src/profile-sync.js';
import { createIconCache } from '../../web/src/oled-cache.js';
import { createConnection, SAVE_RETRY_WARNING, STORE_UNREAD_TIP, storeUnreadText, storeUnreadTip } from '../../web/src/connection.js';
import { StorageRefusedError } from '../../web/src/storage-refusal.js';
import { createPageConfig, mergeConfig } from '../../web/src/page-config.js';
import { createKit } from '../../web/src/kit.js';

const window = installPage();

// host: the configuration the program keeps ({config}), shared by the rigs of one test as by two loads of a page.
// macros: the macro service's steps in place of the rig's.
function createRig({ model = new KeyboardModel({ profiles: 3 }), line, compat = null, verdict = { level: 'ok' }, splashShowing = true, withoutVariant = async (op) => op(), port = '/dev/ttyV0', serial = null, host = null, macros = {}, confirm } = {}) {
  const bridge = new FakeBridge({ model, port, serial });
  bridge.getConfig = async () => structuredClone(host?.config ?? {});
  if (host) bridge.setConfig = async (patch) => { host.config = mergeConfig(host.config, patch); return true; };
  const client = createDeviceClient({ bridge });
  const state = createStore();
  const quiet = { warn() {}, error() {}, info() {}, debug() {}, log() {} };
  const sync = createProfileSync({ client, state, log: quiet });
  const icons = createIconCache({ client, state, log: quiet });
  const clock = new FakeClock();
  const order = [];
  const logs = [];
  const toasts = [];
  const note = (name, value) => (...args) => {
    order.push(name);
    return typeof value === 'function' ? value(...args) : value;
  };
  const splash = {
    showing: splashShowing,
    texts: [],
    closes: 0,
    isSplashShowing: () => splash.showing,
    setSplashText: (t) => splash.texts.push(t),
    closeSplash: () => {
      order.push('splash.close');
      splash.closes++;
      splash.showing = false;
    },
  };
  const pcCopy = {
    setMirrorKey: note('pcCopy.setMirrorKey', (key) => order.push(`key=${key}`)),
    applyMirrorOf: note('pcCopy.applyMirrorOf', false),
    saveMirror: note('pcCopy.saveMirror', undefined),
  };
  const services = {
    compat: {
      loadCompatTable: note('compat.load', () => compat ?? Promise.resolve({})),
      compatVerdict: note('compat.verdict', () => verdict),
    },
    variants: {
      withoutVariant,
      restoreLeftoverVariant: note('variants.restoreLeftover', undefined),
      onDeviceContextChange: note('variants.context', undefined),
    },
    plugins: { withLiveScreensPaused: async (op) => op() },
    filming: { recoverFilmingMode: note('filming.recover', async () => ({ ok: true, mensaje: '' })) },
    macros: {
      syncMacroStore: note('macros.sync', async () => 0),
      pruneUnusedMacros: note('macros.prune', undefined),
      syncAllMacrosToDevice: note('macros.syncAll', undefined),
      ...macros,
    },
    archive: { loadArchive: note('archive.load', async () => []) },
    firmware: {
      checkFirmware: note('firmware.check', null),
      tryAutoFirmware: note('firmware.step', undefined),
    },
    games: { startDemo: note('games.startDemo', undefined), handOverDemo: note('games.handOver', undefined) },
  };
  const views = { renderCurrent: note('views.render', undefined), settings: { rodajeMensaje() {} }, auto: { recargar() {} } };
  const conn = createConnection({
    client,
    state,
    sync,
    icons,
    splash,
    pcCopy,
    ...services,
    views,
    log: {
      warn: (...a) => logs.push(['warn', a.map(String).join(' ')]),
      error: (...a) => logs.push(['error', a.map(String).join(' ')]),
      info: (...a) => logs.push(['info', a.map(String).join(' ')]),
    },
    toast: (text, kind, ms) => toasts.push([text, kind, ms]),
    confirm,
    timers: clock,
    config: createPageConfig(bridge),
    doc: () => window.document,
    hostHasFeature: () => true,
  });
  conn.initConnection();
  const kit = createKit({ store: state.store, doc: () => window.document });
  state.store.subscribe(() => {
    kit.renderConnectionBadge();
    conn.renderSaveState();
  });
  client.onDeviceEvent('searching', () => kit.renderSearchingBadge());
  client.onDeviceEvent('tx', (text) => order.push(`> ${text}`));
  client.startConnectionRouting();
  // Lets a start-up under way run to its end, background steps included.
  const startedUp = async () => {
    await clock.advance(0);
    for (let i = 0; i < 50 && (!conn.backgroundOf() || splash.closes === 0); i++) await clock.advance(0);
    await conn.backgroundOf();
    await clock.advance(0);
  };
  const connect = async () => {
    bridge.attach(line);
    await startedUp();
  };
  return { model, bridge, client, state, store: state.store, sync, icons, clock, order, logs, toasts, splash, pcCopy, conn, kit, connect, startedUp };
}

// Each expected item appears in `list` after the one before it.
function assertInOrder(list, expected) {
  let at = -1;
  for (const item of expected) {
    const next = list.findIndex((x, i) => i > at && (typeof item === 'string' ? x === item : item.test(x)));
    assert.ok(next > at, `"${item}" after position ${at} in:\n${list.join('\n')}`);
    at = next;
  }
}

const saves = (model) => model.log.filter((l) => l === 'SAVE_STATE').length;

describe('connection start-up', () => {
  test('runs its steps in order and ends with the background steps', async () => {
    const r = createRig();
    // The start-up screen's line is written on the page's next frame: the first profile's answer is held until
    // its line is on the screen, as it is when a real keyboard takes its time.
    let held = null;
    r.bridge.respond = (text) => {
      const replies = r.model.handle(text);
      if (text !== 'GET_PROFILE:0') return replies;
      held = replies;
      return [];
    };
    r.bridge.attach();
    for (let i = 0; i < 1000 && !(held && r.splash.texts.includes('Leyendo perfil 1 de 3…')); i++) await r.clock.advance(0);
    assert.ok(held, 'the first profile asked for');
    r.bridge.push(...held);
    await r.startedUp();
    assertInOrder(r.order, [
      'compat.load', 'compat.verdict', '> DEMO:BOT:1', 'pcCopy.setMirrorKey', 'key=/dev/ttyV0', 'pcCopy.applyMirrorOf',
      'variants.restoreLeftover', '> GET_HASH', '> GET_STATE', '> GET_PROFILE:0', '> GET_PROFILE:1', '> GET_PROFILE:2',
      'views.render', 'splash.close', 'filming.recover', 'macros.sync', 'archive.load', 'macros.prune', 'macros.syncAll',
      'firmware.step',
    ]);
    assertInOrder(r.order, ['splash.close', 'firmware.check', 'firmware.step']);
    assert.equal(r.store.profiles.length, 3);
    assert.equal(r.store.connected, true);
    assert.deepEqual(r.splash.texts.slice(0, 2), ['Comprobando si la copia del PC sigue valiendo…', 'Leyendo perfil 1 de 3…']);
    assert.ok(r.splash.texts.includes('Perfiles cargados del teclado'));
    assert.equal(r.splash.closes, 1);
  });

  test('is abandoned without a word when the device goes during the profile read', async () => {
    const r = createRig();
    r.bridge.respond = (text) => {
      if (text === 'GET_PROFILE:1') {
        r.bridge.detach();
        return null;
      }
      return r.model.handle(text);
    };
    await r.connect();
    await r.clock.advance(10);
    assert.equal(r.splash.closes, 1);
    assert.equal(r.store.connected, false);
    assert.ok(!r.order.includes('> GET_PROFILE:2'));
    assert.ok(!r.order.includes('filming.recover'));
    assert.ok(!r.logs.some(([kind]) => kind === 'error'), JSON.stringify(r.logs));
    assert.ok(r.order.includes('pcCopy.saveMirror'));
    assert.ok(r.order.includes('key=null'));
    assert.equal(window.document.querySelector('#connection-status-badge .status-text').textContent, 'Desconectado · solo lectura');
  });

  test('a newer connection makes the older run stop at its next check', async () => {
    const r = createRig();
    let held = null;
    r.bridge.respond = (text) => {
      if (text === 'GET_HASH' && held === null) {
        held = r.model.handle(text);
        return [];
      }
      return r.model.handle(text);
    };
    r.bridge.attach();
    await r.clock.advance(0);
    assert.ok(held);
    r.bridge.port = '/dev/ttyV1';
    r.bridge.attach();
    await r.clock.advance(0);
    r.bridge.push(...held);
    for (let i = 0; i < 50 && !r.order.includes('firmware.step'); i++) await r.clock.advance(0);
    await r.conn.backgroundOf();
    assert.equal(r.conn.generation(), 2);
    assert.equal(r.order.filter((x) => x === 'filming.recover').length, 1);
    assert.ok(r.order.includes('key=/dev/ttyV1'));
    assert.equal(r.store.deviceInfo.port, '/dev/ttyV1');
  });

  test('the compatibility table is awaited at most 1500 ms, and not at all once it was slow', async () => {
    const r = createRig({ compat: new Promise(() => {}) });
    r.bridge.attach();
    await r.clock.advance(1499);
    assert.ok(!r.order.includes('> GET_HASH'));
    await r.clock.advance(1);
    for (let i = 0; i < 50 && r.splash.closes === 0; i++) await r.clock.advance(0);
    assert.ok(r.order.includes('> GET_HASH'));
    await r.conn.backgroundOf();
    r.bridge.detach();
    await r.clock.advance(0);
    r.order.length = 0;
    r.bridge.attach();
    await r.clock.advance(0);
    for (let i = 0; i < 50 && !r.order.includes('> GET_STATE'); i++) await r.clock.advance(0);
    assert.ok(r.order.includes('> GET_STATE'));
    assert.ok(r.clock.now() - 1_000_000 < 1600, 'no second 1500 ms wait');
  });

  test('a firmware too old for the editor: error toast for 9 s and no sync', async () => {
    const r = createRig({ verdict: { level: 'blocked', title: 'Firmware 3.1: demasiado antiguo', detail: 'Actualízalo' } });
    await r.connect();
    assert.deepEqual(r.toasts, [['Firmware 3.1: demasiado antiguo. Actualízalo', 'error', 9000]]);
    assert.ok(!r.order.some((x) => x.startsWith('> GET_')));
    assert.equal(r.splash.closes, 1);
  });

  test('without fingerprints after three tries every profile is read again', async () => {
    const r = createRig();
    r.bridge.respond = (text) => {
      const lines = r.model.handle(text);
      return text === 'GET_HASH' ? lines.filter((l) => !l.startsWith('HASH:ALL:')) : lines;
    };
    r.bridge.attach();
    await r.clock.advance(0);
    assert.equal(r.order.filter((x) => x === '> GET_HASH').length, 1);
    await r.clock.advance(400);
    assert.equal(r.order.filter((x) => x === '> GET_HASH').length, 2);
    await r.clock.advance(400);
    assert.equal(r.order.filter((x) => x === '> GET_HASH').length, 3);
    for (let i = 0; i < 50 && r.splash.closes === 0; i++) await r.clock.advance(0);
    assert.ok(r.logs.some(([k, t]) => k === 'warn' && t === '[sync] el teclado no ha dado las huellas: toca releerlo todo'));
    assert.ok(r.splash.texts.includes('El teclado no ha dado las huellas: hay que releerlo todo'));
    assertInOrder(r.order, ['> GET_STATE', '> GET_PROFILE:0', '> GET_PROFILE:1', '> GET_PROFILE:2']);
  });

  test('a device without fingerprints is read whole and only its active profile\'s icons are fetched', async () => {
    const model = new KeyboardModel({ profiles: 2, fields: { hash: '0' } });
    const r = createRig({ model });
    await r.connect();
    assert.ok(!r.order.includes('> GET_HASH'));
    assert.ok(!r.order.some((x) => x.startsWith('> GET_OLED_PG')));
    assertInOrder(r.order, ['> GET_PROFILE:0', '> GET_PROFILE:1', 'splash.close']);
  });

  test('a repeated identification of the connected port only refreshes the device information', async () => {
    const r = createRig();
    await r.connect();
    r.order.length = 0;
    r.client.emitDeviceEvent('connected', { ...r.store.deviceInfo, fw: '4.40' });
    await r.clock.advance(0);
    assert.equal(r.store.deviceInfo.fw, '4.40');
    assert.deepEqual(r.order.filter((x) => x.startsWith('> ')), []);
  });
});

describe('whether the start-up has read the device in use', () => {
  // A rig whose start-up waits in its macros' step until open().
  function heldAtMacros() {
    let open = () => {};
    const held = new Promise((resolve) => { open = resolve; });
    const rig = createRig({ macros: { syncMacroStore: async () => { await held; return 0; } } });
    rig.bridge.attach();
    return { rig, open };
  }
  const background = async (rig) => {
    for (let i = 0; i < 50 && !rig.conn.backgroundOf(); i++) await rig.clock.advance(0);
    assert.ok(rig.conn.backgroundOf(), 'the start-up in its background steps');
  };
  const label = () => window.document.querySelector('#btn-save-flash .save-label').textContent;

  test('known once the macros are brought up to date; until then the save button says "Comprobando…" and a question is refused', async () => {
    const { rig, open } = heldAtMacros();
    await background(rig);
    let known = null;
    rig.conn.whenKnown().then((v) => { known = v; });
    await rig.clock.advance(0);
    assert.equal(rig.conn.deviceKnown(), false);
    assert.equal(known, null);
    assert.equal(label(), 'Comprobando…');
    open();
    await rig.conn.backgroundOf();
    await rig.clock.advance(0);
    assert.equal(known, true);
    assert.equal(rig.conn.deviceKnown(), true);
    assert.equal(label(), 'Guardado');
  });

  test('a device that goes before it is read: the wait answers false', async () => {
    const { rig } = heldAtMacros();
    await background(rig);
    const read = rig.conn.whenKnown();
    rig.bridge.detach();
    await rig.clock.advance(0);
    assert.equal(await read, false);
    assert.equal(await rig.conn.whenKnown(), false);
  });

  // A question asked with no device in use (the wheel's bootloader finished, say) is asked and answered; one that a
  // device taken into use closes before it is answered says so instead of closing without a word.
  test('a question asked with no device in use is answered, or closed in words by a device taken into use', async () => {
    const questions = [];
    const rig = createRig({
      confirm: ({ titulo, signal }) => new Promise((resolve) => {
        questions.push({ titulo, answer: resolve });
        signal?.addEventListener('abort', () => resolve(false));
      }),
    });
    const alone = rig.conn.confirmOnDevice({ titulo: '¿Terminar?' });
    await rig.clock.advance(0);
    assert.deepEqual(questions.map((q) => q.titulo), ['¿Terminar?']);
    questions[0].answer(true);
    assert.equal(await alone, true);
    const closed = rig.conn.confirmOnDevice({ titulo: '¿Restaurar?' });
    await rig.clock.advance(0);
    assert.equal(questions.length, 2);
    rig.bridge.attach();
    assert.equal(await closed, false);
    assert.deepEqual(rig.toasts.map(([text]) => text), ['Espera a que termine de prepararse el aparato recién conectado']);
  });
});

describe('device notices', () => {
  test('two erased-icon warnings 1 s apart give two warnings but one redraw request', async () => {
    const r = createRig();
    await r.connect();
    r.icons.putIcon?.(0, 3, 0, new Uint8Array(360).fill(1));
    r.order.length = 0;
    r.bridge.push('EV:WARN:OLED:0:0:3');
    await r.clock.advance(1000);
    r.bridge.push('EV:WARN:OLED:0:0:4');
    await r.clock.advance(10);
    assert.equal(r.logs.filter(([k, t]) => k === 'warn' && t.startsWith('[oled] el teclado tiene borrado (0xFF) el icono del perfil 0, página 0, hueco')).length, 2);
    assert.equal(r.order.filter((x) => x === '> OLED_REINIT').length, 1);
    await r.clock.advance(5000);
    r.bridge.push('EV:WARN:OLED:0:0:5');
    await r.clock.advance(10);
    assert.equal(r.order.filter((x) => x === '> OLED_REINIT').length, 2);
    // The wall clock set back a day: the last request is "tomorrow", long ago, not a day away.
    r.clock.t -= 24 * 3600000;
    r.bridge.push('EV:WARN:OLED:0:0:6');
    await r.clock.advance(10);
    assert.equal(r.order.filter((x) => x === '> OLED_REINIT').length, 3);
  });

  test('the device\'s context line moves the store and the variants follow', async () => {
    const r = createRig();
    await r.connect();
    r.order.length = 0;
    r.bridge.push('EV:CTX:2:0:1');
    await r.clock.advance(0);
    assert.equal(r.store.activeProfileIdx, 2);
    assertInOrder(r.order, ['views.render', 'variants.context']);
  });

  test('demonstration lines set the store and hand the game over', async () => {
    const r = createRig();
    await r.connect();
    r.bridge.push('EV:DEMO:2');
    await r.clock.advance(0);
    assert.equal(r.store.demoActive, true);
    assert.equal(r.store.demoTouch, true);
    assert.ok(r.order.includes('games.handOver'));
    r.bridge.push('EV:DEMO:0');
    await r.clock.advance(0);
    assert.equal(r.store.demoActive, false);
    assert.ok(r.order.includes('> GET_STATE'));
  });
});

describe('saving to flash', () => {
  test('ten edits 500 ms apart give one save, 1500 ms after the last', async () => {
    const r = createRig();
    await r.connect();
    const before = saves(r.model);
    for (let i = 0; i < 10; i++) {
      r.state.markEdited();
      await r.clock.advance(500);
    }
    assert.equal(saves(r.model), before);
    await r.clock.advance(999);
    assert.equal(saves(r.model), before);
    await r.clock.advance(1);
    assert.equal(saves(r.model), before + 1);
    assert.equal(r.store.dirty, false);
    await r.clock.advance(5000);
    assert.equal(saves(r.model), before + 1);
  });

  test('an edit made while SAVE_STATE is in flight keeps the changes pending and saves again later', async () => {
    const r = createRig();
    await r.connect();
    let heldReply = null;
    r.bridge.respond = (text) => {
      if (text === 'SAVE_STATE' && heldReply === null) {
        heldReply = r.model.handle(text);
        return [];
      }
      return r.model.handle(text);
    };
    const before = saves(r.model);
    r.state.markEdited();
    await r.clock.advance(1500);
    assert.equal(saves(r.model), before + 1);
    assert.equal(r.conn.isAutosaving(), true);
    r.state.markEdited();
    r.bridge.push(...heldReply);
    await r.clock.advance(0);
    assert.equal(r.store.dirty, true);
    await r.clock.advance(1500);
    assert.equal(saves(r.model), before + 2);
    assert.equal(r.store.dirty, false);
  });

  test('with filming mode holding the device nothing is saved and the button reads "Sin guardar"', async () => {
    const r = createRig();
    await r.connect();
    const before = saves(r.model);
    r.store.rodajeEstado = 'activo';
    r.state.markEdited();
    await r.clock.advance(5000);
    assert.equal(saves(r.model), before);
    assert.equal(await r.conn.saveToFlash(), false);
    assert.equal(r.conn.scheduleAutosave(), false);
    const button = window.document.getElementById('btn-save-flash');
    assert.equal(button.querySelector('.save-label').textContent, 'Sin guardar');
    assert.equal(button.disabled, true);
    assert.ok(button.classList.contains('has-changes'));
  });

  test('a save the device keeps refusing is retried, and after three failures the user is told once', async () => {
    const r = createRig();
    await r.connect();
    // The backend cannot hand the line to the device (as after a write time-out): the request fails at once.
    const send = r.bridge.sendCommand.bind(r.bridge);
    let refusing = true;
    r.bridge.sendCommand = (text) => (text === 'SAVE_STATE' && refusing ? Promise.reject('error de escritura') : send(text));
    const warnings = () => r.logs.filter(([k, t]) => k === 'warn' && t.startsWith(SAVE_RETRY_WARNING)).length;
    r.state.markEdited();
    await r.clock.advance(1500);
    assert.equal(warnings(), 1);
    assert.deepEqual(r.toasts, []);
    await r.clock.advance(1500);
    await r.clock.advance(1500);
    assert.equal(warnings(), 3);
    assert.deepEqual(r.toasts, [['No se ha podido guardar en el teclado; se sigue intentando', 'error', 5000]]);
    await r.clock.advance(1500);
    assert.equal(warnings(), 4);
    assert.equal(r.toasts.length, 1);
    assert.equal(r.store.dirty, true);
    refusing = false;
    await r.clock.advance(1500);
    assert.equal(r.store.dirty, false);
    assert.equal(r.conn.saveFailures(), 0);
  });

  test('a save still waiting its turn when the device goes is sent to no other device and leaves its button alone', async () => {
    // The first save waits in the variants' queue until the test lets it go.
    let release = null;
    const r = createRig({
      withoutVariant: async (op) => {
        if (!release) await new Promise((resolve) => { release = resolve; });
        return op();
      },
    });
    await r.connect();
    r.state.markEdited();
    await r.clock.advance(1500);
    assert.ok(release, 'the save is waiting');
    const first = r.model;
    const before = saves(first);
    r.bridge.detach();
    const other = new KeyboardModel({ profiles: 2 });
    Object.assign(r.bridge, { model: other, port: '/dev/ttyV1' });
    await r.connect();
    release();
    await r.clock.advance(1500);
    assert.equal(saves(other), 0);
    assert.equal(saves(first), before);
    assert.equal(r.store.dirty, false);
    const button = window.document.getElementById('btn-save-flash');
    assert.equal(button.querySelector('.save-label').textContent, 'Guardado');
    assert.equal(button.disabled, false);
    assert.equal(r.conn.saveFailures(), 0);
    assert.ok(!r.logs.some(([, t]) => t.startsWith(SAVE_RETRY_WARNING)), JSON.stringify(r.logs));
    assert.deepEqual(r.toasts, [['El teclado se desconectó antes de guardar los últimos cambios en su memoria', 'error', 8000]]);
  });

  test('flushing a pending save writes it at once, with the PC copy', async () => {
    const r = createRig();
    await r.connect();
    const before = saves(r.model);
    r.order.length = 0;
    r.state.markEdited();
    await r.clock.advance(200);
    await r.conn.flushPendingSave();
    await r.clock.flush();
    assert.equal(saves(r.model), before + 1);
    assert.ok(r.order.includes('pcCopy.saveMirror'));
    assert.equal(r.conn.isAutosavePending(), false);
    await r.clock.advance(3000);
    assert.equal(saves(r.model), before + 1);
  });

  test('the badge says what it sees', async () => {
    const r = createRig();
    const badge = window.document.getElementById('connection-status-badge');
    r.kit.renderConnectionBadge();
    assert.equal(badge.className, 'status-badge disconnected');
    r.client.emitDeviceEvent('searching');
    assert.equal(badge.className, 'status-badge searching');
    assert.equal(badge.querySelector('.status-text').textContent, 'Buscando USB…');
    await r.connect();
    assert.equal(badge.className, 'status-badge connected');
    assert.equal(badge.querySelector('.status-text').textContent, 'Conectado');
    assert.equal(badge.getAttribute('data-tip'), 'Firmware 4.36\nPantallas del Inicio aproximadas: el firmware 4.12 las da exactas');
  });
});

describe('a change held when the page went away', () => {
  // The keyboard renamed in the first page load, which goes before its save; the next load starts on it (or on
  // another keyboard). `first`, `next`: the keyboard's port and USB serial number (none: the browser, where a
  // port's name lasts one page load).
  const cases = [
    { name: 'is saved at the next load, the keyboard known by its serial number', first: { serial: 'KB1' }, next: { serial: 'KB1', port: '/dev/ttyV1' }, saved: true },
    { name: 'is saved at the next load, the keyboard known by its fingerprints', first: { port: 'web-0' }, next: { port: 'web-4' }, saved: true },
    { name: 'is not saved to another keyboard', first: { port: 'web-0' }, next: { port: 'web-4', other: true }, saved: false },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const host = { config: {} };
      const model = new KeyboardModel({ profiles: 3 });
      const first = createRig({ model, host, ...c.first });
      await first.connect();
      await first.client.setProfileName(0, 'Nuevo');
      first.store.profiles[0].name = 'Nuevo';
      first.state.markEdited();
      await first.clock.advance(0);
      assert.ok(host.config.sinGuardar, 'the held change is noted');
      first.bridge.detach();
      await first.clock.advance(0);
      assert.equal(model.flash.profiles[0].name, 'Perfil1');

      const otherModel = new KeyboardModel({ profiles: 3 });
      const next = createRig({ model: c.next.other ? otherModel : model, host, ...c.next });
      // What the save button says once the start-up screen is gone, with the name in the keyboard's flash then.
      const labels = [];
      next.store.subscribe(() => {
        if (next.splash.closes > 0) labels.push([window.document.querySelector('#btn-save-flash .save-label').textContent, model.flash.profiles[0].name]);
      });
      await next.connect();
      await next.clock.advance(1500);
      const device = c.next.other ? otherModel : model;
      if (c.saved) {
        assert.equal(saves(device), 1);
        assert.equal(model.flash.profiles[0].name, 'Nuevo');
        assert.deepEqual(labels.filter(([label, flash]) => label === 'Guardado' && flash !== 'Nuevo'), [], '"Guardado" before the flash has the name');
        assert.deepEqual(Object.values(host.config.sinGuardar).filter(Boolean), [], 'and then no longer noted');
      } else {
        assert.equal(saves(device), 0);
        assert.equal(next.store.dirty, false);
      }
      assert.equal(window.document.querySelector('#btn-save-flash .save-label').textContent, 'Guardado');
    });
  }
});

// The keyboard's macros unread: a store that could not be read is the keyboard's failure; a list the browser's
// storage refused is the browser's, in the notice as in the save button's tip.
test('an unread store is told as the keyboard\'s, a list the browser\'s storage refused as the browser\'s', () => {
  const refused = new StorageRefusedError({ name: 'QuotaExceededError' }).message;
  const cases = [
    { why: 'sin respuesta', blames: 'leer las macros del teclado' },
    { why: refused, blames: 'guardar en este navegador' },
  ];
  for (const c of cases) {
    const tip = storeUnreadTip(c.why);
    const notice = storeUnreadText(c.why);
    for (const words of [tip, notice]) assert.ok(words.includes(c.blames), words);
    if (c.why === refused) {
      assert.ok(!tip.includes('leer las macros del teclado') && tip.includes('QuotaExceededError'), tip);
      assert.ok(!notice.includes('leer las macros del teclado'), notice);
    } else {
      assert.equal(tip, STORE_UNREAD_TIP);
    }
  }
});
