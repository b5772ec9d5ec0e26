// Unsaved changes and the device they were made on, through the page's own composition (createPage) over the
// virtual keyboard and wheel behind an in-memory bridge, with the page's timers on node's manual clock: a device
// that goes away before its save, or with a name typed for it and not yet written, is named in one notice; the
// same device back gets its save again, another device starts with nothing unsaved and is sent no save, and
// with no device the button says "Sin guardar".
import { test, describe, mock } from 'node:test';
import assert from 'node:assert/strict';
import { desk, saves, openPage, until, holdAt } from './support/device-desk.js';

mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
// No network: the compatibility table answers at once.
globalThis.fetch = async () => ({ ok: true, status: 200, json: async () => ({ schema: 1, rev: 1, fwMin: '2.0', firmware: {} }) });
const { AUTOSAVE_DELAY_MS } = await import('../../web/src/connection.js');
const { DEFAULT_TIMEOUT_MS } = await import('../../web/src/device-client.js');

const KEYBOARD_GONE = 'El teclado se desconectó antes de guardar los últimos cambios en su memoria';
const WHEEL_GONE = 'La rueda se desconectó antes de guardar los últimos cambios en su memoria';

describe('unsaved changes follow the device they were made on', () => {
  // How the keyboard's last change, a new name, is left when the keyboard goes, and the name the keyboard
  // holds after: renamed and waiting for the automatic save; renamed, SAVE_STATE sent and never answered; or
  // typed and still held (never written: the keyboard keeps its name, and the loss is told all the same).
  const lefts = {
    'waiting for its save': {
      named: 'Nuevo',
      leave: (r) => r.rename('Nuevo'),
    },
    'with SAVE_STATE unanswered': {
      named: 'Nuevo',
      async leave(r, d) {
        await r.rename('Nuevo');
        d.keyboard.holdSave = true;
        mock.timers.tick(AUTOSAVE_DELAY_MS);
        await until(() => r.held.length === 1 && r.page.connection.isAutosaving(), 'SAVE_STATE to the keyboard');
        assert.deepEqual(r.held, ['KB1']);
        d.keyboard.holdSave = false;
      },
    },
    'with a new name typed and still held': {
      named: 'Perfil1',
      leave(r) {
        r.typeName('Nuevo');
        assert.equal(r.store.dirty, false);
      },
    },
  };
  // `then`: what comes after the device went away, and what must hold once the automatic save's time is over.
  const outcomes = {
    'the same keyboard back, at another port': {
      async then(r, d) {
        await r.plug(d.keyboard, '/dev/ttyACM2');
        assert.equal(r.label(), 'Guardando…', 'back with its changes unsaved');
        await r.autosaveTime();
      },
      check(r, d, before, named) {
        assert.equal(saves(d.keyboard), before.keyboard + 1, 'the save is sent to the keyboard again');
        assert.equal(d.keyboard.model.ram.profiles[0].name, named);
        assert.equal(d.keyboard.model.flash.profiles[0].name, named);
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
        // Neither "Guardando…" nor "Guardado": nothing is being saved, and the changes are not.
        assert.equal(r.label(), 'Sin guardar');
        assert.equal(saves(d.keyboard), before.keyboard);
      },
    },
  };
  for (const [left, { named, leave }] of Object.entries(lefts)) {
    for (const [next, outcome] of Object.entries(outcomes)) {
      test(`the keyboard goes ${left}; ${next}`, async () => {
        const d = desk();
        const r = await openPage();
        await r.plug(d.keyboard);
        assert.equal(r.store.dirty, false);
        await leave(r, d);
        const before = { keyboard: saves(d.keyboard) };
        await r.unplug();
        const told = r.toasts();
        assert.equal(r.label(), 'Sin guardar');

        await outcome.then(r, d);
        outcome.check(r, d, before, named);
        assert.deepEqual(told, [KEYBOARD_GONE], 'told when the keyboard went');
        assert.deepEqual(r.toasts(), [KEYBOARD_GONE], 'and not again');
      });
    }
  }

  test('the wheel goes before its save and the keyboard takes over: the notice names the wheel', async () => {
    const d = desk();
    const r = await openPage();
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

  test('a new name still held when the user switches to the wheel: the notice says the keyboard was left, still plugged in', async () => {
    const d = desk();
    const r = await openPage();
    await r.plug(d.keyboard);
    r.typeName('Nuevo');
    await r.switchTo(d.wheel);
    await r.autosaveTime();
    assert.deepEqual(r.toasts(), ['Has cambiado de aparato antes de que el teclado guardara los últimos cambios en su memoria']);
    assert.equal(saves(d.wheel), 0);
    assert.equal(d.wheel.model.ram.profiles[0].name, 'Perfil1');
    assert.equal(r.label(), 'Guardado');
  });

  test('a keyboard that comes and goes again with the same changes unsaved is told of once, and saved when it stays', async () => {
    const d = desk();
    const r = await openPage();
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

  // The note of the changes left on the keyboard is what brings them back after another device was in use; one the
  // configuration could not keep (its folder refusing writes) is still the page's word in this page load.
  for (const refused of [false, true]) {
    test(`a keyboard unplugged with a rename unsaved, the wheel, and the keyboard back, the notes ${refused ? 'refused' : 'kept'}: it is still unsaved, and saved`, async () => {
      const d = desk();
      const r = await openPage();
      const store = r.bridge.setConfig;
      if (refused) r.bridge.setConfig = async () => { throw new Error('no se pudo guardar la configuración: el disco es de solo lectura'); };
      await r.plug(d.keyboard);
      await r.rename('Nuevo');
      await r.unplug();
      await r.plug(d.wheel);
      await r.autosaveTime();
      await r.unplug();
      assert.equal(saves(d.keyboard), 0);
      r.bridge.setConfig = store;
      await r.plug(d.keyboard);
      assert.equal(r.label(), 'Guardando…', 'back with its change not in its flash');
      await r.autosaveTime();
      assert.equal(saves(d.keyboard), 1);
      assert.equal(d.keyboard.model.flash.profiles[0].name, 'Nuevo');
      assert.equal(r.label(), 'Guardado');
    });
  }
});

// A rename the keyboard took whose answer never came back: the link dropped first (the keyboard back with its
// memory as it was), or the keyboard stayed silent past the wait. The page cannot tell it from one not taken: it
// counts as a change the keyboard's flash lacks, and the keyboard is saved.
const UNANSWERED = [
  { name: 'the link drops before the answer', async lose(r, d) {
    await r.unplug();
    assert.equal(r.label(), 'Sin guardar');
    await r.plug(d.keyboard);
  } },
  { name: 'no answer within the wait', async lose(r) {
    mock.timers.tick(DEFAULT_TIMEOUT_MS);
    await until(() => r.page.client.pendingCount() === 0, 'the rename given up');
  } },
];

for (const c of UNANSWERED) {
  test(`a rename the keyboard took, its answer lost (${c.name}), is saved to its flash`, async () => {
    const d = desk();
    const r = await openPage();
    await r.plug(d.keyboard);
    const held = holdAt(r, (line) => line.startsWith('SET_NAME:'));
    r.typeName('Nuevo');
    r.page.profiles.commitRename();
    await until(() => held.reached(), 'the rename sent');
    assert.equal(d.keyboard.model.ram.profiles[0].name, 'Nuevo');
    r.bridge.respond = (line) => d.keyboard.model.handle(line);
    await c.lose(r, d);
    await r.autosaveTime();
    assert.equal(saves(d.keyboard), 1);
    assert.equal(d.keyboard.model.flash.profiles[0].name, 'Nuevo');
    assert.equal(r.label(), 'Guardado');
  });
}
