// Unsaved changes and the device they were made on, through the page's own composition (createPage) over the
// virtual keyboard and wheel behind an in-memory bridge, with the page's timers on node's manual clock: a device
// that goes away before its save is named in one notice; the same device back gets its save again, another
// device starts with nothing unsaved and is sent no save, and with no device the button does not say "Guardado".
import { test, describe, mock } from 'node:test';
import assert from 'node:assert/strict';
import { installPage, settle } from './support/dom.js';
import { FakeBridge } from './support/fake-bridge.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';

mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
let window = installPage();
// No network: the compatibility table answers at once.
globalThis.fetch = async () => ({ ok: true, status: 200, json: async () => ({ schema: 1, rev: 1, fwMin: '2.0', firmware: {} }) });
const { createPage } = await import('../../web/src/index.js');
const { mergeConfig } = await import('../../web/src/page-config.js');
const { AUTOSAVE_DELAY_MS } = await import('../../web/src/connection.js');

const KEYBOARD_GONE = 'El teclado se desconectó antes de guardar los últimos cambios en su memoria';
const WHEEL_GONE = 'La rueda se desconectó antes de guardar los últimos cambios en su memoria';

// The keyboard and the wheel on the desk, each its own model behind its own port and USB serial number.
function desk() {
  const wheelModel = new KeyboardModel({ profiles: 2, keys: 2, oleds: 0 });
  return {
    keyboard: { model: new KeyboardModel({ profiles: 2 }), port: '/dev/ttyACM0', serial: 'KB1', line: null },
    wheel: { model: wheelModel, port: '/dev/ttyACM1', serial: 'WHEEL1', line: wheelModel.identificationLine('DALU_WHEEL') },
  };
}

const saves = (device) => device.model.log.filter((l) => l === 'SAVE_STATE').length;

// Settles the page's promise chains and the bridge's deliveries until `check()` holds.
async function until(check, what) {
  for (let i = 0; i < 400; i++) {
    if (await check()) return;
    await settle();
  }
  assert.fail(`waited in vain for ${what}`);
}

// The page wired as its shell wires the connection (badge and save button follow the store), no device yet.
function openPage() {
  window = installPage();
  const bridge = new FakeBridge();
  let config = {};
  bridge.getConfig = async () => structuredClone(config);
  bridge.setConfig = async (patch) => {
    config = mergeConfig(config, patch);
    return true;
  };
  // The device plugged in answers; one that holds its save answer keeps SAVE_STATE for itself.
  const held = [];
  bridge.respond = (line) => {
    if (line === 'SAVE_STATE' && bridge.device.holdSave) {
      held.push(bridge.device.serial);
      return [];
    }
    return bridge.device.model.handle(line);
  };
  const page = createPage({ bridge, hostHasFeature: () => true });
  page.connection.configure({ hostHasFeature: () => true, views: { renderCurrent() {}, settings: page.settings, auto: page.auto } });
  page.client.startConnectionRouting();
  page.connection.initConnection();
  page.store.subscribe(() => {
    page.kit.renderConnectionBadge();
    page.connection.renderSaveState();
  });
  page.profiles.init();
  const $ = (id) => window.document.getElementById(id);
  const r = {
    bridge, page, store: page.store, held,
    label: () => $('btn-save-flash').querySelector('.save-label').textContent,
    toasts: () => [...window.document.querySelectorAll('#toast-host .toast')].map((t) => t.textContent),
    // The device comes in (at `port` when given) and the page's start-up for it runs to its end.
    async plug(device, port = device.port) {
      Object.assign(bridge, { device, model: device.model, port, serial: device.serial });
      const generation = page.connection.generation();
      bridge.attach(device.line ?? device.model.identificationLine());
      await until(() => page.connection.generation() > generation && page.store.connected && page.store.profilesComplete
        && !!page.connection.backgroundOf(), 'the start-up');
      await page.connection.backgroundOf();
      await until(() => bridge.inFlight === 0 && page.client.pendingCount() === 0, 'the start-up work');
    },
    async unplug() {
      bridge.detach();
      await settle();
    },
    // "Perfiles": the first profile renamed in its name field; answers once the device took the name.
    async rename(name) {
      page.profiles.render();
      const field = $('profiles-body').querySelector('.pm-name');
      field.value = name;
      field.dispatchEvent(new window.Event('input', { bubbles: true }));
      page.profiles.commitRename();
      await until(() => bridge.device.model.ram.profiles[0].name === name && page.store.dirty, 'the rename');
    },
    // The automatic save's time passes (and the save it started, if any, ends).
    async autosaveTime() {
      mock.timers.tick(AUTOSAVE_DELAY_MS);
      await until(() => bridge.inFlight === 0 && !page.connection.isAutosaving(), 'the automatic save');
    },
  };
  return r;
}

describe('unsaved changes follow the device they were made on', () => {
  // `left`: the changes were still waiting for their automatic save, or SAVE_STATE was sent and never answered.
  // `then`: what comes after the device went away, and what must hold once the automatic save's time is over.
  const outcomes = {
    'the same keyboard back, at another port': {
      async then(r, d) {
        await r.plug(d.keyboard, '/dev/ttyACM2');
        await r.autosaveTime();
      },
      check(r, d, before) {
        assert.equal(saves(d.keyboard), before.keyboard + 1, 'the save is sent to the keyboard again');
        assert.equal(d.keyboard.model.flash.profiles[0].name, 'Nuevo');
        assert.equal(r.store.dirty, false);
        assert.equal(r.label(), 'Guardado');
      },
    },
    'the wheel in its place': {
      async then(r, d) {
        await r.plug(d.wheel);
        await r.autosaveTime();
      },
      check(r, d, before) {
        assert.equal(saves(d.wheel), 0, 'no save is sent to the wheel');
        assert.equal(r.store.dirty, false);
        assert.equal(r.label(), 'Guardado');
        assert.equal(r.store.deviceInfo.device, 'DALU_WHEEL');
        assert.equal(saves(d.keyboard), before.keyboard);
      },
    },
    'no device': {
      async then(r) {
        await r.autosaveTime();
      },
      check(r, d, before) {
        assert.equal(r.store.connected, false);
        assert.notEqual(r.label(), 'Guardado');
        assert.equal(saves(d.keyboard), before.keyboard);
      },
    },
  };
  for (const left of ['waiting for its save', 'with SAVE_STATE unanswered']) {
    for (const [next, outcome] of Object.entries(outcomes)) {
      test(`the keyboard goes ${left}; ${next}`, async () => {
        const d = desk();
        const r = openPage();
        await r.plug(d.keyboard);
        assert.equal(r.store.dirty, false);
        await r.rename('Nuevo');
        if (left === 'with SAVE_STATE unanswered') {
          d.keyboard.holdSave = true;
          mock.timers.tick(AUTOSAVE_DELAY_MS);
          await until(() => r.held.length === 1 && r.page.connection.isAutosaving(), 'SAVE_STATE to the keyboard');
          assert.deepEqual(r.held, ['KB1']);
          d.keyboard.holdSave = false;
        }
        const before = { keyboard: saves(d.keyboard) };
        await r.unplug();
        const told = r.toasts();
        assert.notEqual(r.label(), 'Guardado');

        await outcome.then(r, d);
        outcome.check(r, d, before);
        assert.deepEqual(told, [KEYBOARD_GONE], 'told when the keyboard went');
        assert.deepEqual(r.toasts(), [KEYBOARD_GONE], 'and not again');
      });
    }
  }

  test('the wheel goes before its save and the keyboard takes over: the notice names the wheel', async () => {
    const d = desk();
    const r = openPage();
    await r.plug(d.wheel);
    await r.rename('Rueda');
    await r.unplug();
    await r.plug(d.keyboard);
    await r.autosaveTime();
    assert.equal(saves(d.keyboard), 0);
    assert.equal(r.store.dirty, false);
    assert.equal(r.label(), 'Guardado');
    assert.equal(d.wheel.model.flash.profiles[0].name, 'Perfil1');
    assert.deepEqual(r.toasts(), [WHEEL_GONE]);
  });

  test('a keyboard that comes and goes again with the same changes unsaved is told of once, and saved when it stays', async () => {
    const d = desk();
    const r = openPage();
    await r.plug(d.keyboard);
    await r.rename('Nuevo');
    await r.unplug();
    await r.plug(d.keyboard);
    // Gone again before its save came round.
    await r.unplug();
    await r.plug(d.keyboard);
    assert.deepEqual(r.toasts(), [KEYBOARD_GONE]);
    await r.autosaveTime();
    assert.equal(saves(d.keyboard), 1);
    assert.equal(d.keyboard.model.flash.profiles[0].name, 'Nuevo');
    assert.equal(r.label(), 'Guardado');

    // New changes lost are a new loss: told again.
    await r.rename('Otro');
    await r.unplug();
    assert.deepEqual(r.toasts(), [KEYBOARD_GONE, KEYBOARD_GONE]);
  });
});
