// The live device view: geometry of the drawings, device lines lighting keys, knobs and wheel, zones and keys,
// the table of several devices; the wheel dial; the spring animator.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { installPage, settle } from './support/dom.js';
import { FakeBridge } from './support/fake-bridge.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';

const window = installPage();
const doc = window.document;
const $ = (id) => doc.getElementById(id);
const { createDeviceClient } = await import('../../web/src/device-client.js');
const { createStore } = await import('../../web/src/store.js');
const { createIconCache } = await import('../../web/src/oled-cache.js');
const { createProfileSync } = await import('../../web/src/profile-sync.js');
const dashboardModule = await import('../../web/src/views/dashboard.js');
const { createDashboard, wheelPuckGeometry, boardPosition, keyPosition, KEYBOARD_BOARD } = dashboardModule;
const { createWheelDial } = await import('../../web/src/wheel-dial.js');
const { createPageConfig } = await import('../../web/src/page-config.js');
const { crearEspejo } = await import('../../web/src/oled-mirror.js');
const { createGames } = await import('../../web/src/services/games.js');
const { createVariants } = await import('../../web/src/services/variants.js');
const { createMacros } = await import('../../web/src/services/macros.js');
const macros = createMacros(createPageConfig({ getConfig: async () => ({}), setConfig: async () => ({}) }));
const { createAnimator, springConstants, SPRING_PRESETS } = await import('../../web/src/spring.js');
const { drawPageState } = await import('../../web/src/key-screen.js');
const { emptyPage } = await import('../../web/src/profile-model.js');

const pristine = $('view-dashboard').cloneNode(true);
const quiet = { warn() {}, error() {}, info() {}, debug() {}, log() {} };

function fakeEditor() {
  const calls = [];
  let selection = null;
  return {
    calls,
    select: (s) => { selection = s; },
    openPanel: (zone, target) => { calls.push(['open', zone, target]); selection = target; },
    closePanel: () => calls.push(['close']),
    renderPanel: () => calls.push(['render']),
    panelLayer: () => 'normal',
    panelVariant: () => null,
    panelSelection: () => selection,
    panelMultiKeys: () => [],
    selectInPanel: (t) => { calls.push(['select', t]); selection = t; },
    panelBack: () => false,
    toggleMultiKey: (k) => calls.push(['multi', k]),
    reorderKeys: async () => {},
  };
}

async function rig({ model = new KeyboardModel({ profiles: 2 }), line, attach = true } = {}) {
  $('view-dashboard').replaceWith(pristine.cloneNode(true));
  $('view-dashboard').classList.add('active');
  const bridge = new FakeBridge({ model, port: '/dev/ttyV0' });
  const client = createDeviceClient({ bridge });
  const state = createStore();
  const icons = createIconCache({ client, state, log: quiet });
  const sync = createProfileSync({ client, state, log: quiet });
  const editor = fakeEditor();
  const toasts = [];
  const config = createPageConfig({ getConfig: async () => ({}), setConfig: async () => ({}) });
  const dial = createWheelDial({ config, client });
  const variants = createVariants({ state, client, withPage: sync.withPage, config, log: quiet });
  // Frames run only when a test runs them (animator.frameAt).
  const animator = createAnimator({ raf: () => 0, now: () => 0, reducedMotion: () => false });
  const dash = createDashboard({
    state, client, icons, sync, editor, dial, toast: (t, k) => toasts.push([t, k]), doc: () => doc,
    bridge: () => bridge, mirror: crearEspejo(), variants, games: createGames({ client, config, log: quiet }), macros,
    animator,
    // Every change is on its way to the device here: no filming mode, no restore left to the user.
    saveUnderWay: () => state.store.dirty,
  });
  client.startConnectionRouting();
  client.onDeviceEvent('connected', (info) => {
    state.store.connected = true;
    state.store.deviceInfo = info;
    state.store.notify();
  });
  dash.init();
  if (attach) {
    bridge.attach(line);
    await bridge.settle();
    await sync.syncProfiles();
    await bridge.settle();
  }
  dash.render();
  return { model, bridge, client, state, store: state.store, dash, editor, toasts, animator };
}

describe('geometry', () => {
  test('keys, knobs and wheel sit at their board positions', async () => {
    await rig({ attach: false });
    const pos = (id) => {
      const style = $(id).getAttribute('style');
      return [Number(/--x:([-\d.]+)/.exec(style)[1]), Number(/--y:([-\d.]+)/.exec(style)[1])];
    };
    const table = [
      ['hw-key-1', 9.905, 21.2], ['hw-key-3', 33.143, 21.2], ['hw-key-12', 33.143, 79.76],
      ['hw-scroll', 70.238, 54], ['hw-enc-1', 49.048, 22.4], ['hw-enc-2', 90, 22.4],
    ];
    for (const [id, x, y] of table) assert.deepEqual(pos(id), [x, y], id);
    assert.deepEqual(keyPosition(4), { x: -59.8, z: 0.6 + (1 - 1.5) * 24.4 });
    assert.deepEqual(boardPosition(42.5, 5, KEYBOARD_BOARD), { x: 70.238, y: 54 });
  });

  test('keys 1-9 show screens 0-8, key 11 screen 9; keys 10 and 12 have none', async () => {
    await rig({ attach: false });
    for (let k = 1; k <= 12; k++) {
      const canvas = $(`hw-key-${k}`).querySelector('canvas');
      const expected = k <= 9 ? k - 1 : k === 11 ? 9 : null;
      assert.equal(canvas ? Number(canvas.getAttribute('data-screen')) : null, expected, `key ${k}`);
      assert.equal($(`hw-key-${k}`).classList.contains('no-screen'), expected === null);
    }
  });

  test('the companion wheel is a puck seen from 55 degrees with its two buttons on the rim', () => {
    const g = wheelPuckGeometry();
    assert.deepEqual(g.vars, { '--pd': '86.000', '--pc': '70.447', '--pl': '5.736', '--pa': '83.639', '--k': '0.8192' });
    assert.deepEqual(g.buttons.map((b) => [b.id, b.key, b.w, b.h, b.sk]), [
      ['rw-key-1', 0, 8.485, 3.441, -39.32],
      ['rw-key-2', 1, 8.485, 3.441, 39.32],
    ]);
    assert.ok(Math.abs(g.buttons[0].x - 30.406) < 0.001 && Math.abs(g.buttons[1].x + 30.406) < 0.001);
  });

  test('zone buttons under each drawing', async () => {
    await rig({ attach: false });
    const buttons = [...doc.querySelectorAll('.rig-btn')].map((b) => [b.textContent, b.getAttribute('data-zone'), b.getAttribute('style')]);
    assert.deepEqual(buttons, [
      ['Configurar teclas', 'keys', '--x:21.524'], ['Rueda y mandos', 'wheel', '--x:70.238'],
      ['Botones', 'keys', '--x:28.182'], ['Rueda', 'wheel', '--x:71.818'],
    ]);
  });
});

describe('live drawing', () => {
  test('key presses light the key, the SUPER key sets the layer, knobs and wheel light for a while', async () => {
    const r = await rig();
    r.bridge.push('KEY_EV:5:1:100');
    await r.bridge.settle();
    assert.ok($('hw-key-5').classList.contains('active'));
    r.bridge.push('KEY_EV:5:0:200', 'KEY_EV:12:1:300', 'ENC:1:-2', 'WHEEL:x', 'ENC_SW:2:0');
    await r.bridge.settle();
    assert.ok(!$('hw-key-5').classList.contains('active'));
    assert.equal(r.store.superActive, true);
    assert.ok($('hw-enc-1').classList.contains('active'));
    assert.ok(!$('hw-enc-2').classList.contains('active'));
    assert.ok(!$('hw-scroll').classList.contains('active'));
    r.bridge.push('WHEEL:3');
    await r.bridge.settle();
    assert.ok($('hw-scroll').classList.contains('active'));
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.ok(!$('hw-enc-1').classList.contains('active'));
    assert.ok($('hw-scroll').classList.contains('active'));
    await new Promise((resolve) => setTimeout(resolve, 450));
    assert.ok(!$('hw-scroll').classList.contains('active'));
  });

  test('the device\'s own mode and profile changes reach the store', async () => {
    const r = await rig();
    r.bridge.push('MODE:GAME', 'PROFILE:OK:1');
    await r.bridge.settle();
    assert.equal(r.store.deviceMode, 'GAME');
    assert.equal(r.store.activeProfileIdx, 1);
  });

  test('a page-state key shows the page dots and "Página 2 de 3"', async () => {
    const r = await rig({ attach: false });
    const profile = { name: 'Fotos', pageCount: 3, pages: [emptyPage(), emptyPage(), emptyPage()] };
    profile.pages[1].keys[4] = { modifier: 252, keycode: 0 };
    const image = r.dash.keyScreenImage(profile, 0, 4, 'normal', 1, null);
    assert.deepEqual(image, drawPageState(1, 3, 'Página 2 de 3'));
    assert.equal(r.dash.keyScreenImage(profile, 0, 9, 'normal', 0, null), null);
    assert.equal(r.dash.keyScreenImage(null, 0, 0, 'normal', 0, null), null);
  });

  test('the menu key\'s role text follows the setting', async () => {
    const r = await rig();
    assert.equal($('hw-key-10').textContent, 'MENÚ');
    assert.equal($('hw-key-12').textContent, 'SUPER');
    r.store.menuKeyMode = 1;
    r.dash.render();
    assert.equal($('hw-key-10').textContent, '');
  });

  test('the wheel shows only its drawing; its buttons light on presses', async () => {
    const model = new KeyboardModel({ keys: 2, oleds: 0 });
    const r = await rig({ model, line: model.identificationLine('DALU_WHEEL') });
    assert.equal($('dash').getAttribute('data-aparato'), 'rueda');
    r.bridge.push('KEY_EV:2:1:5');
    await r.bridge.settle();
    assert.ok($('rw-key-2').classList.contains('active'));
    r.bridge.push('WHEEL:4:100');
    await r.bridge.settle();
    assert.ok($('rw-scroll').classList.contains('active'));
  });
});

describe('zones and keys', () => {
  const keydown = (key) => window.dispatchEvent(new window.KeyboardEvent('keydown', { key, bubbles: true }));

  test('a key click opens the keys zone at that key; arrows move within the grid and clamp', async () => {
    const r = await rig();
    $('hw-key-3').dispatchEvent(new window.MouseEvent('click', { bubbles: true }));
    assert.deepEqual(r.editor.calls[0], ['open', 'keys', { key: 2 }]);
    assert.ok($('dash').classList.contains('editing'));
    assert.equal($('zoom-panel').getAttribute('aria-hidden'), 'false');
    keydown('ArrowRight');
    assert.deepEqual(r.editor.calls.at(-1), ['select', { key: 2 }]);
    keydown('ArrowDown');
    assert.deepEqual(r.editor.calls.at(-1), ['select', { key: 5 }]);
    r.editor.select({ key: 9 });
    keydown('ArrowDown');
    assert.deepEqual(r.editor.calls.at(-1), ['select', { key: 9 }]);
    keydown('ArrowLeft');
    assert.deepEqual(r.editor.calls.at(-1), ['select', { key: 9 }]);
    keydown('Escape');
    assert.ok(!$('dash').classList.contains('editing'));
    assert.deepEqual(r.editor.calls.at(-1), ['close']);
  });

  test('knobs and the wheel open the wheel zone; Ctrl-click adds a key to the selection', async () => {
    const r = await rig();
    $('hw-enc-2').dispatchEvent(new window.MouseEvent('click', { bubbles: true }));
    assert.deepEqual(r.editor.calls[0], ['open', 'wheel', { rotary: 3 }]);
    r.dash.closeZoom();
    $('hw-key-1').dispatchEvent(new window.MouseEvent('click', { bubbles: true }));
    $('hw-key-4').dispatchEvent(new window.MouseEvent('click', { bubbles: true, ctrlKey: true }));
    assert.deepEqual(r.editor.calls.at(-1), ['multi', 3]);
  });

  test('without a device no zone opens; a change of device kind closes an open one', async () => {
    const r = await rig();
    r.dash.openTarget({ zoom: 'wheel' });
    assert.equal(r.dash.zoomZone(), 'wheel');
    r.store.deviceInfo = { ...r.store.deviceInfo, device: 'DALU_WHEEL' };
    r.dash.render();
    assert.equal(r.dash.zoomZone(), null);
    r.store.connected = false;
    r.dash.render();
    $('hw-key-1').dispatchEvent(new window.MouseEvent('click', { bubbles: true }));
    assert.equal(r.dash.zoomZone(), null);
  });
});

describe('the table of devices', () => {
  const two = [
    { port: '/dev/ttyV0', serial: 'KB1', fw: '4.36', device: 'DALU_V4', active: true },
    { port: '/dev/ttyV1', serial: 'KB2', fw: '4.36', device: 'DALU_V4', active: false },
  ];

  test('a second keyboard gets a slot with a copy of the drawing that mirrors it', async () => {
    const r = await rig();
    const asked = [];
    r.bridge.refrescarEspejo = async (port) => asked.push(port);
    r.client.emitDeviceEvent('devices', two);
    await settle();
    const slots = [...doc.querySelectorAll('.mesa-slot')];
    assert.deepEqual(slots.map((s) => s.dataset.port), ['/dev/ttyV0', '/dev/ttyV1']);
    assert.ok($('dash').classList.contains('mesa'));
    assert.ok(slots[0].querySelector('#hw-key-1'));
    const copy = slots[1].querySelector('.mesa-copia');
    assert.ok(copy);
    assert.equal(copy.querySelector('[id]'), null);
    assert.equal(copy.getAttribute('data-tip'), 'Configurar este teclado');
    assert.deepEqual(asked, ['/dev/ttyV1']);
    r.client.emitDeviceEvent('telemetria', { port: '/dev/ttyV1', line: 'KEY_EV:2:1:1' });
    assert.ok(copy.querySelectorAll('.hw-key')[1].classList.contains('active'));
  });

  test('a click on a copy with unsaved changes waits; a device that no longer answers is reported', async () => {
    const r = await rig();
    r.client.emitDeviceEvent('devices', two);
    let selected = 0;
    r.bridge.selectDevice = async () => {
      selected++;
      return false;
    };
    r.store.dirty = true;
    assert.equal(await r.dash.cambiarAparato('/dev/ttyV1', { mesa: true }), false);
    assert.deepEqual(r.toasts, [['Espera un momento a que se guarden los cambios en el teclado', 'info']]);
    assert.equal(selected, 0);
    r.store.dirty = false;
    assert.equal(await r.dash.cambiarAparato('/dev/ttyV1', { mesa: true }), false);
    assert.equal(selected, 1);
    assert.deepEqual(r.toasts.at(-1), ['Ese aparato ya no responde', 'error']);
    assert.equal(r.dash.switchState(), null);
    assert.equal(r.dash.focusedPort(), null, 'the table returns to its previous arrangement');
    assert.ok(doc.querySelector('.mesa-slot[data-port="/dev/ttyV0"] #hw-key-1'));
  });

  test('with several devices a click on a slot focuses it; a click outside ends the focus', async () => {
    const r = await rig();
    r.client.emitDeviceEvent('devices', two);
    const second = doc.querySelector('.mesa-slot[data-port="/dev/ttyV1"]');
    second.querySelector('.dalu-board').dispatchEvent(new window.MouseEvent('click', { bubbles: true }));
    assert.equal(r.dash.focusedPort(), '/dev/ttyV1');
    assert.ok($('dash').classList.contains('enfocado'));
    assert.ok(second.classList.contains('en-foco'));
    $('keyboard-visualizer').dispatchEvent(new window.MouseEvent('click', { bubbles: true }));
    assert.equal(r.dash.focusedPort(), null);
  });

  test('a device plugged in and out again and again is shown with the same slot and copy, none left behind', async () => {
    const r = await rig();
    const slots = new Set();
    const copies = new Set();
    let t = 0;
    for (let round = 0; round < 4; round++) {
      r.client.emitDeviceEvent('devices', two);
      const slot = doc.querySelector('.mesa-slot[data-port="/dev/ttyV1"]');
      const copy = slot?.querySelector(':scope > .mesa-copia');
      assert.ok(copy, 'the other device is drawn as a copy');
      assert.equal(copy.getAttribute('data-tip'), 'Configurar este teclado');
      assert.equal(slot.classList.contains('sale'), false);
      slots.add(slot);
      copies.add(copy);
      r.client.emitDeviceEvent('devices', [two[0]]);
      assert.ok(slot.classList.contains('sale'));
      for (let i = 0; i < 300; i++) r.animator.frameAt((t += 16));
      await settle();
      assert.equal(doc.querySelectorAll('.mesa-slot.sale').length, 0, 'the slot has left');
      assert.equal(doc.querySelectorAll('.mesa-copia').length, 0, 'no copy is left in the page');
    }
    assert.equal(slots.size, 1);
    assert.equal(copies.size, 1);
  });

  test('an unplugged device\'s slot leaves; the list with one device drops the table', async () => {
    const r = await rig();
    r.client.emitDeviceEvent('devices', two);
    r.client.emitDeviceEvent('devices', [two[0]]);
    const leaving = doc.querySelector('.mesa-slot[data-port="/dev/ttyV1"]');
    assert.ok(leaving.classList.contains('sale') && leaving.classList.contains('apagado'));
    assert.ok(!$('dash').classList.contains('mesa'));
    assert.equal(r.dash.copyOf('/dev/ttyV1'), null);
    r.client.emitDeviceEvent('devices', 'no es una lista');
    assert.ok($('dash').classList.contains('hay-aparatos'));
  });
});

describe('wheel dial', () => {
  const dialRig = (stored = {}) => {
    const writes = [];
    const client = createDeviceClient({ bridge: new FakeBridge() });
    const dial = createWheelDial({
      config: createPageConfig({ getConfig: async () => ({ wheelDial: stored }), setConfig: async (p) => writes.push(p) }),
      client,
    });
    return { dial, writes, client };
  };

  test('the marker turns the short way and may run past a full turn', async () => {
    const { dial } = dialRig({ offsetDeg: 170 });
    await dial.initWheelDial();
    assert.equal(dial.wheelAngle(), 170);
    dial.setWheelDial({ offsetDeg: 350 });
    assert.equal(dial.wheelAngle(), 350);
    dial.setWheelDial({ offsetDeg: 10 });
    assert.equal(dial.wheelAngle(), 370);
  });

  test('relative counts add up; four quarter turns make one turn; odd lines are ignored', async () => {
    const { dial } = dialRig();
    await dial.initWheelDial();
    assert.equal(dial.wheelAngle(), 62);
    for (let i = 0; i < 4; i++) dial.handleLine('WHEEL:1024');
    assert.equal(dial.wheelAngle(), 422);
    dial.handleLine('WHEEL:x');
    dial.handleLine('WHEEL:1:y');
    assert.equal(dial.wheelAngle(), 422);
  });

  test('absolute positions: -1 reads as 4095; after calibration the marker points up', async () => {
    const { dial, writes } = dialRig();
    await dial.initWheelDial();
    dial.handleLine('WHEEL:0:-1');
    assert.ok(Math.abs(dial.wheelAngle() - (62 + (4095 / 4096) * 360 - 360)) < 1e-9);
    dial.handleLine('WHEEL:0:0');
    assert.equal(dial.wheelAngle(), 62);
    dial.calibrateWheelZero();
    assert.equal(dial.wheelDialSettings().offsetDeg, 0);
    assert.equal(dial.wheelAngle(), 0);
    assert.deepEqual(writes.at(-1), { wheelDial: { invert: true, offsetDeg: 0, marker: 'dot' } });
    dial.handleLine('WHEEL:5000');
    assert.equal(dial.wheelAngle(), 0, 'relative lines no longer move it once a position is known');
  });

  test('with invert off a quarter turn draws at -90 plus the offset; the marker style follows the setting', async () => {
    const { dial } = dialRig({ invert: false, marker: 'line' });
    await dial.initWheelDial();
    dial.handleLine('WHEEL:0:1024');
    assert.equal(dial.wheelAngle(), -28);
    assert.equal(dial.dialMarker('hw-wheel-needle'), '<div id="hw-wheel-needle" class="dial-marker as-line"></div>');
  });
});

describe('spring animator', () => {
  test('presets: period and damping ratio give stiffness and damping', () => {
    const table = [
      ['recolocar', 0.5, 0.86], ['llegar', 0.55, 0.78], ['salir', 0.42, 1], ['camara', 0.6, 0.9], ['reducido', 0.16, 1],
    ];
    for (const [name, period, ratio] of table) {
      const preset = SPRING_PRESETS[name];
      assert.deepEqual([preset.period, preset.ratio], [period, ratio]);
      const w = (2 * Math.PI) / period;
      const c = springConstants(preset);
      assert.ok(Math.abs(c.stiffness - w * w) < 1e-9 && Math.abs(c.damping - 2 * ratio * w) < 1e-9, name);
    }
  });

  test('an element springs to its target, writes its style, settles and is dropped at rest', async () => {
    let t = 0;
    const frames = [];
    const anim = createAnimator({ now: () => t, raf: (cb) => frames.push(cb), reducedMotion: () => false });
    const el = doc.createElement('div');
    doc.body.appendChild(el);
    anim.springSet(el, { o: 0, s: 0.88, ty: -18, blur: 10 }, { origin: 'center' });
    assert.equal(el.style.transform, 'translate(0.00px, -18.00px) scale(0.8800)');
    assert.equal(el.style.opacity, '0.000');
    assert.equal(el.style.filter, 'blur(10.00px)');
    let done = false;
    anim.springTo(el, { o: 1, s: 1, ty: 0, blur: 0 }, { preset: SPRING_PRESETS.llegar, delay: 220 }).then(() => { done = true; });
    const run = (ms) => {
      const end = t + ms;
      while (t < end && frames.length) {
        t += 16;
        frames.splice(0).forEach((cb) => cb(t));
      }
    };
    run(200);
    assert.equal(anim.springValue(el, 's'), 0.88, 'waits for its delay');
    run(3000);
    await settle();
    assert.equal(done, true);
    assert.equal(el.style.transform, '');
    assert.equal(el.style.opacity, '');
    assert.equal(el.style.filter, '');
    assert.equal(anim.isAnimated(el), false);
  });

  test('with reduced motion the reduced preset is used and no blur is drawn', () => {
    let t = 0;
    const frames = [];
    const anim = createAnimator({ now: () => t, raf: (cb) => frames.push(cb), reducedMotion: () => true });
    const el = doc.createElement('div');
    doc.body.appendChild(el);
    anim.springSet(el, { blur: 10, tx: 40 });
    assert.equal(el.style.filter, '');
    anim.springTo(el, { tx: 0, blur: 0 });
    let frameCount = 0;
    while (frames.length && frameCount < 500) {
      t += 16;
      frameCount++;
      frames.splice(0).forEach((cb) => cb(t));
    }
    assert.ok(frameCount < 30, `settled after ${frameCount} frames`);
  });
});
