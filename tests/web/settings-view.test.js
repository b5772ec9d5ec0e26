// The settings view with the virtual keyboard behind the request queue: which panes and cards show, the device
// cards' commands (sent only when asked, stored only when confirmed), the animation speed table, the menu-knob
// rewrite of every profile, the connected keyboards, the help and wheel lines, and the factory reset.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { installPage, settle } from './support/dom.js';
import { FakeBridge } from './support/fake-bridge.js';
import { KeyboardModel, emptyDevicePage } from '../virtual-device/vocabulary.js';

const window = installPage();
const doc = window.document;
const $ = (id) => doc.getElementById(id);
const { createDeviceClient } = await import('../../web/src/device-client.js');
const { createStore } = await import('../../web/src/store.js');
const { createProfileSync } = await import('../../web/src/profile-sync.js');
const { createWheelDial } = await import('../../web/src/wheel-dial.js');
const { fillIcons } = await import('../../web/src/icons.js');
const { createSettingsView, deviceRowLabel } = await import('../../web/src/views/settings/index.js');
const { animShownOption, animDeviceValue, introOptions } = await import('../../web/src/views/settings/device-cards.js');

const quiet = { warn() {}, error() {}, info() {}, debug() {}, log() {} };
const pristine = $('view-settings').cloneNode(true);

async function rig({ model = new KeyboardModel({ profiles: 2 }), line, attach = true, host = () => true, answers = [], cards = {}, switched = [], wheelWaits, deviceWaits, filmingMode } = {}) {
  $('view-settings').replaceWith(pristine.cloneNode(true));
  $('view-settings').classList.add('active');
  const bridge = new FakeBridge({ model, port: '/dev/ttyV0' });
  const config = {};
  const patches = [];
  bridge.getConfig = async () => structuredClone(config);
  bridge.setConfig = async (patch) => { Object.assign(config, patch); return patch; };
  bridge.autostart = { get: async () => false, set: async (v) => v };
  const client = createDeviceClient({ bridge });
  const state = createStore();
  const sync = createProfileSync({ client, state, log: quiet });
  const toasts = [];
  const asked = [];
  const dial = createWheelDial({ bridge: () => bridge, client });
  await dial.initWheelDial();
  client.startConnectionRouting();
  client.onDeviceEvent('connected', (info) => {
    state.store.connected = true;
    state.store.deviceInfo = info;
    state.store.notify();
  });
  const view = createSettingsView({
    doc: () => doc,
    state,
    client,
    bridge: () => bridge,
    config: { load: async () => structuredClone(config), patch: async (o) => { patches.push(o); Object.assign(config, o); } },
    hostHasFeature: host,
    theme: { get: () => 'auto', set() {} },
    ui: {
      toast: (t, k) => toasts.push([t, k]),
      confirm: async (o) => { asked.push(o); return answers.length ? answers.shift() : true; },
      fillIcons,
    },
    compatVerdict: () => ({ level: 'ok' }),
    readDeviceConfig: () => sync.syncProfiles(),
    clearIconCache() {},
    withPage: (p, g, fn) => sync.withPage(p, g, fn),
    dial,
    cards,
    cambiarAparato: (port) => switched.push(port),
    wheelWaitsInBootloader: wheelWaits,
    filmingMode,
    deviceWaitsInUpdateMode: deviceWaits,
  });
  view.init();
  state.store.subscribe(() => view.render());
  if (attach) {
    bridge.attach(line);
    await bridge.settle();
    await sync.syncProfiles();
    await bridge.settle();
  }
  view.render();
  return { model, bridge, client, state, store: state.store, view, toasts, asked, config, patches, sync };
}

const click = (el) => el.dispatchEvent(new window.MouseEvent('click', { bubbles: true }));
const hidden = (id) => $(id).classList.contains('hidden');
const navHidden = (pane) => doc.querySelector(`.s-nav-item[data-pane="${pane}"]`).classList.contains('hidden');
const button = (cardId, label) => [...$(cardId).querySelectorAll('button')].find((b) => b.textContent.trim() === label);
const activeLabels = (cardId) => [...$(cardId).querySelectorAll('button.active')].map((b) => b.textContent.trim());

async function press(r, cardId, label) {
  const b = button(cardId, label);
  assert.ok(b, `${cardId}: no button "${label}"`);
  const before = r.bridge.sent.length;
  click(b);
  await settle(10);
  await r.bridge.settle();
  await settle(10);
  return r.bridge.sent.slice(before);
}

describe('panes and cards', () => {
  test('without a device the device pane and its navigation item are hidden, the others stay', async () => {
    await rig({ attach: false });
    assert.ok(hidden('pane-aparato'));
    assert.ok(navHidden('aparato'));
    for (const pane of ['general', 'datos', 'herramientas']) assert.ok(!hidden(`pane-${pane}`), pane);
    assert.equal($('device-info-list').textContent, 'EstadoDesconectado');
  });

  for (const [kind, title, wiring] of [
    ['rueda', 'Rueda', (w) => ({ wheelWaits: () => w() === 'rueda' })],
    ['rueda', 'Rueda', (w) => ({ deviceWaits: w })],
    ['teclado', 'Teclado', (w) => ({ deviceWaits: w })],
  ]) test(`without a device but with the ${kind} waiting in its update mode, the device pane shows its firmware card alone`, async () => {
    let waits = true;
    const r = await rig({ attach: false, ...wiring(() => (waits ? kind : null)), cards: { 'settings-firmware': { init() {}, render() {} } } });
    assert.ok(!hidden('pane-aparato'));
    assert.ok(!navHidden('aparato'));
    assert.equal($('pane-aparato').querySelector('.s-pane-title').textContent, title);
    assert.ok(!hidden('settings-firmware'));
    assert.ok(!$('settings-firmware').closest('.hidden'), 'its group shows');
    assert.ok(hidden('settings-device-info'));
    for (const group of $('pane-aparato').querySelectorAll('.s-group')) {
      if (!group.contains($('settings-firmware'))) assert.ok(group.classList.contains('hidden'), group.dataset.group);
    }
    waits = false;
    r.view.render();
    assert.ok(hidden('pane-aparato'));
    assert.ok(!hidden('settings-device-info'));
  });

  test('a connected keyboard shows the device pane titled "Teclado" with its cards', async () => {
    await rig();
    assert.ok(!hidden('pane-aparato'));
    assert.equal($('pane-aparato').querySelector('.s-pane-title').textContent, 'Teclado');
    for (const id of ['settings-menukey', 'settings-rotinv', 'settings-timeout', 'settings-animspeed', 'settings-intro', 'settings-help', 'settings-demo', 'settings-wheel-calib']) {
      assert.ok(!hidden(id), id);
    }
    assert.ok(hidden('settings-teclados'), 'one device: the keyboards card is hidden');
    assert.match($('device-info-list').textContent, /Perfiles2 \/ 8/);
  });

  test('the wheel: pane "Rueda", no sleep nor demo card, the sense card shows only "Rueda"', async () => {
    await rig({ line: new KeyboardModel().identificationLine('DALU_WHEEL') });
    assert.equal($('pane-aparato').querySelector('.s-pane-title').textContent, 'Rueda');
    assert.equal(doc.querySelector('.s-nav-item[data-pane="aparato"] .s-nav-label').textContent, 'Rueda');
    assert.ok(hidden('settings-timeout'));
    assert.ok(hidden('settings-demo'));
    assert.equal($('settings-rotinv').querySelector('.s-card-title').textContent, 'Sentido de la rueda');
    assert.deepEqual([...$('settings-rotinv').querySelectorAll('[data-bit]')].map((b) => b.textContent), ['Rueda']);
  });

  test('browser host: PC-only cards are hidden and the empty "Complementos" pane goes with its item', async () => {
    const gated = ['autostart', 'plugins', 'appUpdate', 'firmwareUpdate', 'recorder', 'autoProfile'];
    const owner = { init() {}, render() {} };
    await rig({ host: (f) => !gated.includes(f), cards: { 'settings-plugins': owner, 'settings-app': owner, 'settings-firmware': owner, 'settings-grabadora': owner } });
    for (const id of ['settings-autostart', 'settings-plugins', 'settings-app', 'settings-firmware', 'settings-grabadora', 'settings-goto-auto']) assert.ok(hidden(id), id);
    assert.ok(hidden('pane-complementos'));
    assert.ok(navHidden('complementos'));
    assert.ok(!hidden('settings-goto-console'));
    // Without a firmware card, the device pane promises none.
    assert.equal($('pane-aparato').querySelector('.s-pane-sub').textContent, 'Tecla 10, mandos y pantallas del teclado conectado.');
    assert.equal($('settings-conexion-title').textContent, 'Conexión');
  });

  test('other parts fill their cards through the hooks; the hidden application card is still set up', async () => {
    const calls = [];
    const owner = (name) => ({ init: (el) => calls.push(['init', name, el.id]), render: () => calls.push(['render', name]) });
    await rig({ host: (f) => f !== 'appUpdate', cards: { 'settings-app': owner('app'), 'settings-plugins': owner('plugins') } });
    assert.deepEqual(calls.filter((c) => c[0] === 'init'), [['init', 'plugins', 'settings-plugins'], ['init', 'app', 'settings-app']]);
    assert.ok(calls.some((c) => c[0] === 'render' && c[1] === 'plugins'));
    assert.ok(!calls.some((c) => c[0] === 'render' && c[1] === 'app'), 'a gated card is not redrawn');
    assert.ok(hidden('settings-app'));
    assert.ok(hidden('settings-firmware'), 'a card without its owner stays hidden');
    assert.equal($('pane-aparato').querySelector('.s-pane-sub').textContent, 'Tecla 10, mandos, pantallas y firmware del teclado conectado.');
    assert.equal($('settings-conexion-title').textContent, 'Conexión y firmware');
  });

  test('openTarget flashes a shown card and only redraws for a hidden one', async () => {
    const r = await rig();
    r.view.openTarget({ card: 'settings-help' });
    assert.ok($('settings-help').classList.contains('tip-flash'));
    r.view.openTarget({ card: 'settings-teclados' });
    assert.ok(!$('settings-teclados').classList.contains('tip-flash'));
  });
});

describe('device cards', () => {
  // card, button, command sent, store field and value after the confirmation, marks the configuration changed
  const CASES = [
    ['settings-rotinv', 'Mando derecho', 'SET_ROTINV:2', 'rotInvert', 2, true],
    ['settings-timeout', '10 min', 'SET_TIMEOUT:10', 'timeout', 10, true],
    ['settings-timeout', 'Nunca', 'SET_TIMEOUT:0', 'timeout', 0, true],
    ['settings-intro', 'Viento', 'SET_INTRO:2', 'intro', 2, true],
    ['settings-help', '30 s', 'SET_HELP:30', 'helpExit', 30, true],
    ['settings-demo', '1 min', 'SET_DEMO:60', 'demoAuto', 60, true],
    ['settings-menukey', 'Mando derecho', 'SET_MENUENC:2', 'menuEncoder', 2, true],
  ];
  for (const [card, label, command, field, value, dirty] of CASES) {
    test(`${card} "${label}" sends ${command}`, async () => {
      const r = await rig();
      const sent = await press(r, card, label);
      assert.deepEqual(sent, [command]);
      assert.equal(r.store[field], value);
      assert.equal(r.store.dirty, dirty);
    });
  }

  test('the help switch and the demo start are live states: sent, stored, not marked changed', async () => {
    const r = await rig();
    assert.deepEqual(await press(r, 'settings-help', ''), ['HELP_ON:1']);
    assert.equal(r.store.helpActive, true);
    assert.deepEqual(await press(r, 'settings-demo', 'Empezar la demostración'), ['DEMO:1']);
    assert.equal(r.store.demoActive, true);
    assert.equal(r.store.dirty, false);
    assert.equal(button('settings-demo', 'Parar')?.textContent, 'Parar');
  });

  test('"Ver en el teclado" sends PLAY_INTRO; a value equal to the stored one sends nothing', async () => {
    const r = await rig();
    assert.deepEqual(await press(r, 'settings-intro', 'Ver en el teclado'), ['PLAY_INTRO']);
    assert.deepEqual(await press(r, 'settings-intro', 'Aleatoria'), []);
    assert.deepEqual(await press(r, 'settings-help', '10 s'), []);
  });

  test('a refused command keeps the old value and shows the card error', async () => {
    const r = await rig();
    r.bridge.respond = (line) => (line.startsWith('SET_ROTINV') ? ['ERR:ROTINV:RANGE'] : r.model.handle(line));
    await press(r, 'settings-rotinv', 'Rueda');
    assert.equal(r.store.rotInvert, 0);
    assert.equal(r.store.dirty, false);
    assert.deepEqual(r.toasts.at(-1), ['El teclado no confirmó el cambio de sentido', 'error']);
    assert.deepEqual(activeLabels('settings-rotinv'), []);
  });

  test('without a connection nothing is sent', async () => {
    const r = await rig();
    r.store.connected = false;
    const sent = await press(r, 'settings-timeout', '1 min');
    assert.deepEqual(sent, []);
    assert.equal(r.toasts.at(-1)[0], 'Conecta el Dalu por USB para poder editar la configuración');
  });

  test('the games switch changes the configuration and sends DEMO:BOT when connected', async () => {
    const r = await rig();
    const sent = await press(r, 'settings-demo', '');
    assert.ok(sent.includes('DEMO:BOT:0'));
    assert.equal(r.store.demoJuegos, false);
    assert.deepEqual(r.patches.at(-1), { demoJuegos: false });
  });

  test('"EV:HELP:1" from the device turns the help switch on without a click', async () => {
    const r = await rig();
    r.bridge.push('EV:HELP:1');
    await r.bridge.settle();
    assert.equal($('btn-help-on').getAttribute('aria-checked'), 'true');
    assert.equal(r.store.helpActive, true);
  });
});

describe('animation speeds', () => {
  const scaledInfo = { animspeed: '1' };
  test('shown option and device value', () => {
    const rows = [
      // info, group, stored, shown per cent
      [scaledInfo, 0, 260, 125],
      [scaledInfo, 0, 175, 75],
      [scaledInfo, 1, 65, 100],
      [{ fw: '4.8' }, 0, 150, 150],
      [{ fw: '4.8' }, 0, undefined, 100],
    ];
    for (const [info, group, stored, shown] of rows) assert.equal(animShownOption(info, group, stored), shown, `${group}:${stored}`);
    assert.equal(animDeviceValue(scaledInfo, 0, 150), 255);
    assert.equal(animDeviceValue(scaledInfo, 1, 50), 33);
    assert.equal(animDeviceValue({ fw: '4.8' }, 0, 150), 150);
  });

  test('choosing 150% on a scaled device sends 255 and stores it under the group key', async () => {
    const r = await rig();
    const row = $('settings-animspeed').querySelector('.s-anim-row[data-group="0"]');
    const b = [...row.querySelectorAll('button')].find((x) => x.textContent === '150%');
    click(b);
    await settle(10);
    await r.bridge.settle();
    await settle(10);
    assert.equal(r.bridge.sent.at(-1), 'SET_ANIMSPEED:0:255');
    assert.equal(r.store.animSpeed.menu, 255);
    assert.equal(r.store.dirty, true);
  });
});

describe('intro options', () => {
  test('five intros and a missing field', () => {
    assert.deepEqual(introOptions({ intro: '5' }).map((o) => o.name), ['Aleatoria', 'Ventilador', 'Viento', 'Lija', 'Intro 4', 'Intro 5']);
    assert.deepEqual(introOptions({}).map((o) => o.name), ['Aleatoria', 'Ventilador']);
    assert.deepEqual(introOptions({ intro: 'x' }).map((o) => o.name), ['Aleatoria', 'Ventilador']);
  });
});

describe('menu key', () => {
  test('"Tecla normal" without a menu knob asks first; a refusal sends nothing', async () => {
    const r = await rig({ answers: [false] });
    assert.deepEqual(await press(r, 'settings-menukey', 'Tecla normal'), []);
    assert.equal(r.asked[0].titulo, 'Dejar libre la tecla 10 del teclado');
  });

  test('with a menu knob chosen on a device with the feature it does not ask', async () => {
    const r = await rig();
    await press(r, 'settings-menukey', 'Mando izquierdo');
    assert.equal(r.store.menuKeyMode, 1);
    await press(r, 'settings-menukey', 'Menú y páginas');
    assert.equal(r.store.menuEncoder, 0);
    const sent = await press(r, 'settings-menukey', 'Tecla normal');
    assert.deepEqual(r.asked.map((a) => a.titulo), ['Dejar libre la tecla 10 del teclado']);
    assert.deepEqual(sent, ['SET_MENUKEY:1']);
  });

  test('knob 2 without the menu-knob feature: 3 profiles × 2 pages get 18 SET_ROTARY and the active profile comes back', async () => {
    const model = new KeyboardModel({ profiles: 3, fields: { menuenc: '0' } });
    for (const p of model.ram.profiles) p.pages.push(emptyDevicePage());
    model.ram.activeProfile = 1;
    const r = await rig({ model });
    assert.equal(r.store.activeProfileIdx, 1);
    const sent = await press(r, 'settings-menukey', 'Mando derecho');
    await settle(20);
    const rotary = sent.filter((l) => l.startsWith('SET_ROTARY:'));
    assert.equal(rotary.length, 18);
    assert.deepEqual(rotary.slice(0, 3).map((l) => l.split(':').slice(2).join(':')), ['3:6:0:0', '4:6:0:0', '5:7:0:0']);
    assert.equal(r.store.activeProfileIdx, 1);
    assert.equal(sent.filter((l) => l.startsWith('SET_PROFILE:')).at(-1), 'SET_PROFILE:1');
    for (const p of model.ram.profiles) {
      for (const page of p.pages) assert.deepEqual([page.rotary[3][0], page.rotary[4][0], page.rotary[5][0]], [6, 6, 7]);
    }
    assert.equal(r.toasts.at(-1)[0], 'Mando configurado en todos los perfiles');
    assert.equal(r.store.dirty, true);
    assert.deepEqual(activeLabels('settings-menukey').slice(1), ['Mando derecho'], 'the knob is now detected');
  });
});

test('while the view is not on screen a store change waits for the next showing', async () => {
  const r = await rig();
  $('view-settings').classList.remove('active');
  r.store.timeout = 10;
  r.store.notify();
  assert.ok(r.view.isStale());
  assert.deepEqual(activeLabels('settings-timeout'), ['5 min']);
  $('view-settings').classList.add('active');
  r.view.render();
  assert.deepEqual(activeLabels('settings-timeout'), ['10 min']);
});

describe('connected keyboards and the device lines', () => {
  test('row labels', () => {
    assert.equal(deviceRowLabel({ device: 'DALU_V4', serial: 'ABC123456', port: '/dev/ttyACM0', fw: '4.36' }, 0), 'Teclado 1 · n.º …3456 · /dev/ttyACM0 · fw 4.36');
    assert.equal(deviceRowLabel({ device: 'DALU_WHEEL', port: 'web-1' }, 1), 'Rueda 2');
  });

  test('two keyboards: the card shows both, one "Editando", the other with "Editar este"', async () => {
    const r = await rig();
    r.bridge.emit('devices', [
      { port: '/dev/ttyV0', serial: 'AAAA1111', fw: '4.36', device: 'DALU_V4', active: true },
      { port: '/dev/ttyV1', serial: 'BBBB2222', fw: '4.36', device: 'DALU_V4', active: false },
    ]);
    assert.ok(!hidden('settings-teclados'));
    const rows = [...$('teclados-list').children].map((row) => row.textContent);
    assert.deepEqual(rows, ['Teclado 1 · n.º …1111 · /dev/ttyV0 · fw 4.36Editando', 'Teclado 2 · n.º …2222 · /dev/ttyV1 · fw 4.36Editar este']);
  });

  test('a replug keeps the nodes of the keyboards, the device facts and the pane icon; "Editar este" names the row\'s port', async () => {
    const switched = [];
    const r = await rig({ switched });
    const two = (first, second) => r.bridge.emit('devices', [
      { port: first, serial: 'AAAA1111', fw: '4.36', device: 'DALU_V4', active: true },
      { port: second, serial: 'BBBB2222', fw: '4.36', device: 'DALU_V4', active: false },
    ]);
    const nodes = () => [
      ...$('teclados-list').querySelectorAll('*'),
      ...$('device-info-list').children,
      ...$('pane-aparato').querySelector('.s-pane-icon').querySelectorAll('*'),
    ];
    two('/dev/ttyV0', '/dev/ttyV1');
    const before = nodes();
    for (let i = 0; i < 3; i++) {
      r.store.connected = false;
      r.store.notify();
      r.bridge.emit('devices', []);
      assert.equal($('device-info-list').textContent, 'EstadoDesconectado');
      assert.equal($('teclados-list').children.length, 0);
      r.store.connected = true;
      r.store.notify();
      two(i % 2 ? '/dev/ttyV0' : '/dev/ttyV1', i % 2 ? '/dev/ttyV1' : '/dev/ttyV0');
    }
    const after = nodes();
    assert.equal(after.length, before.length);
    assert.ok(after.every((el) => before.includes(el)), 'a node was made anew');
    assert.deepEqual([...$('teclados-list').children].map((row) => row.textContent),
      ['Teclado 1 · n.º …1111 · /dev/ttyV1 · fw 4.36Editando', 'Teclado 2 · n.º …2222 · /dev/ttyV0 · fw 4.36Editar este']);
    assert.match($('device-info-list').textContent, /Perfiles2 \/ 8/);
    click(button('settings-teclados', 'Editar este'));
    assert.deepEqual(switched, ['/dev/ttyV0']);
  });

  test('wheel lines adding up to 2048 with 20 detents read "+10.00 clics en este giro"', async () => {
    const r = await rig();
    r.store.scroll = { ...r.store.scroll, detentsPerRev: 20 };
    r.bridge.push('WHEEL:1024', 'WHEEL:1024');
    await r.bridge.settle();
    assert.match($('wheel-calib-readout').textContent, /^Rueda en \d+°  ·  \+10\.00 clics en este giro$/);
  });
});

describe('factory reset', () => {
  test('cancelling sends nothing; confirming sends RESET_DEFAULTS, reads again and saves it to flash', async () => {
    const r = await rig({ answers: [false, true] });
    assert.deepEqual(await press(r, 'settings-reset', 'Restaurar valores de fábrica'), []);
    r.model.ram.profiles[1].name = 'Otro';
    r.model.handle('SAVE_STATE');
    const sent = await press(r, 'settings-reset', 'Restaurar valores de fábrica');
    await settle(20);
    assert.equal(sent[0], 'RESET_DEFAULTS');
    assert.ok(sent.indexOf('GET_STATE') > 0);
    assert.equal(sent.at(-1), 'SAVE_STATE');
    assert.deepEqual(r.model.flash.profiles.map((p) => p.name), ['Perfil1', 'Perfil2']);
    assert.equal(r.store.dirty, false);
    assert.deepEqual(r.toasts.at(-1), ['Valores de fábrica restaurados', 'info']);
    assert.equal(r.asked[1].mensaje, 'Volverán los perfiles y ajustes de fábrica del teclado.\n\nSe escribirá en la memoria del aparato en unos segundos.');
  });
});

// Filming mode as the card sees it: `state` its record, `unreadable` what its last read could not do.
function filmingStub(state, unreadable = null) {
  return {
    filmingModeState: () => ({ ...state }),
    filmingUnreadable: () => unreadable,
    filmingOperation: () => state.operacion ?? null,
    onFilmingChange: () => () => {},
    onDeviceFree: () => () => {},
    deviceBusy: () => false,
  };
}

describe('the filming card\'s line', () => {
  const NOTE = 'Mientras dure, lo que cambies en los perfiles y las macros no se guarda en el teclado y se descarta al quitar el modo.';
  const GONE = 'El teclado ya no está conectado';
  const KEPT = 'La copia de tu configuración se conserva: si vuelves a restaurarla, se descarta lo que cambies mientras tanto.';
  // Each case: the record, what its read could not do, a press of the showcase button the keyboard refuses, and
  // the line the card shows.
  const CASES = [
    {
      name: 'a restore cut by the keyboard\'s going',
      state: { activo: true, estado: 'error', operacion: 'desactivar', error: `No se pudo restaurar: ${GONE}` },
      line: `No se pudo restaurar: ${GONE}. ${KEPT}`,
    },
    {
      name: 'a putting back that came out different: no "Mientras dure" once the mode is off',
      state: { activo: false, estado: 'error', operacion: 'desactivar', error: 'La restauración no ha quedado idéntica: la rueda: distinto' },
      line: `La restauración no ha quedado idéntica: la rueda: distinto. ${KEPT}`,
    },
    {
      name: 'an error that ends its sentence already',
      state: { activo: true, estado: 'error', operacion: 'activar', error: `No se pudo activar: ${GONE}.` },
      line: `No se pudo activar: ${GONE}. ${NOTE}`,
    },
    {
      name: 'the showcase refused while filming mode is on',
      state: { activo: true, estado: 'activo' },
      showcase: true,
      line: `Cierra el menú del teclado para empezar. ${NOTE}`,
    },
    {
      name: 'a record that could not be read, before the error it keeps',
      state: { activo: true, estado: 'error', operacion: 'desactivar', error: `No se pudo restaurar: ${GONE}` },
      unreadable: 'No se pudo leer el estado del modo grabación (sin respuesta)',
      line: `No se pudo leer el estado del modo grabación (sin respuesta). No se pudo restaurar: ${GONE}. ${KEPT}`,
    },
  ];
  for (const c of CASES) {
    test(`${c.name}: each sentence ends before the next begins`, async () => {
      const r = await rig({ filmingMode: filmingStub(c.state, c.unreadable) });
      if (c.showcase) {
        r.bridge.respond = (line) => (line.startsWith('DEMO') ? ['ERR:DEMO_BUSY'] : r.model.handle(line));
        click($('btn-rodaje-escaparate'));
        for (let i = 0; i < 200 && $('rodaje-msg').textContent === NOTE; i++) await settle(5);
      }
      r.view.render();
      assert.equal($('rodaje-msg').textContent, c.line);
    });
  }
});
