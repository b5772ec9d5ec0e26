// A factory reset asked for while filming mode holds the keyboard, cut during its read-back, with the real program
// and a virtual keyboard on a pseudo-terminal: the keyboard silent a few seconds (a suspend), unplugged and back
// with its memory kept, or powered off and back. Filming mode mutes the page's notices, never the cut's: it is
// told with its way out, the filming card says it instead of what it said the keyboard held, and a keyboard left
// holding the factory profiles in its memory is not called saved.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { waitFor, pageActions, recordToasts, sleep } from './support/teko.js';
import { withBench } from './support/devices.js';
import { filmingOn } from './support/keyboard.js';
import { Behaviour } from '../virtual-device/device.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';
import { JOB, cutText, unansweredText } from '../../web/src/device-jobs.js';

const KEYBOARD = { device: 'DALU_V4' };
const FILMING_NAMES = ['PPoint', 'Excel', 'Llamada', 'Windows', 'Música'];
const ACTIVATED = 'el teclado tiene los 5 perfiles de grabación';
const FILMING_NOTE = 'Mientras dure, lo que cambies en los perfiles y las macros no se guarda en el teclado y se descarta al quitar el modo.';

function named(names) {
  const model = new KeyboardModel({ profiles: names.length });
  names.forEach((name, i) => { model.ram.profiles[i].name = name; });
  model.flash = structuredClone(model.ram);
  return model;
}

// Each cut starts right after the keyboard has answered "RESET_DEFAULTS" (its memory then holds the factory
// profiles) and answers once it is over.
const cases = [
  {
    name: 'the keyboard silent during the read-back, then answering again',
    async cut({ bench }) {
      const device = bench.plugged.get('teclado').device;
      device.setBehaviour(Behaviour.SILENT);
      await sleep(8000);
      device.setBehaviour(Behaviour.NORMAL);
    },
    notice: unansweredText(JOB.factoryReset, KEYBOARD),
    factoryInMemory: true,
  },
  {
    name: 'the keyboard unplugged during the read-back, and back with its memory kept',
    async cut({ bench, model }) {
      await bench.unplug('teclado');
      await sleep(3000);
      await bench.plug('teclado', model);
    },
    notice: cutText(JOB.factoryReset, KEYBOARD),
    factoryInMemory: true,
  },
  {
    name: 'the keyboard powered off during the read-back, and back',
    async cut({ bench, model }) {
      await bench.unplug('teclado');
      model.restart();
      await sleep(3000);
      await bench.plug('teclado', model);
    },
    notice: cutText(JOB.factoryReset, KEYBOARD),
    factoryInMemory: false,
  },
];

for (const c of cases) {
  test(`a factory reset while filming, ${c.name}: the cut is told with its way out`, { timeout: 600000 }, () => withBench({
    ports: { teclado: 'KB1' }, config: { tecladoDeLasMacros: 'KB1' },
  }, async ({ bench, open }) => {
    const model = named(['Fotos', 'Audio']);
    const session = await open({ teclado: model });
    const actions = pageActions(session);
    const { exec, text, click } = actions;
    assert.equal(await click('#btn-settings'), true);
    await filmingOn(actions);
    assert.match(await text('#rodaje-msg'), new RegExp(ACTIVATED));
    const toasts = await recordToasts(session);

    let cut = null;
    const handle = model.handle.bind(model);
    model.handle = (line) => {
      const out = handle(line);
      if (line === 'RESET_DEFAULTS' && !cut) cut = new Promise((resolve) => setImmediate(() => c.cut({ bench, model }).then(resolve)));
      return out;
    };
    await waitFor(async () => (await click('.alert button.is-danger')) || (await click('#btn-factory-reset') && false),
      { every: 500, what: 'the reset\'s confirmation' });
    await waitFor(() => cut !== null, { what: 'the reset' });
    await cut;
    await waitFor(async () => (await text('#connection-status-badge .status-text')) === 'Conectado', { what: 'the keyboard answering' });

    await waitFor(async () => (await toasts()).includes(c.notice), { timeout: 60000, what: 'the cut told', seen: toasts });
    assert.equal(await text('#rodaje-estado'), 'Activo');
    const msg = await text('#rodaje-msg');
    assert.ok(msg.startsWith(c.notice), msg);
    assert.doesNotMatch(msg, new RegExp(ACTIVATED));
    assert.deepEqual(model.flash.profiles.map((p) => p.name), FILMING_NAMES, 'the flash still holds the filming profiles');
    if (c.factoryInMemory) {
      assert.notDeepEqual(model.ram.profiles.map((p) => p.name), FILMING_NAMES);
      // Back from a replug, the cut is told while the start-up still reads the keyboard ("Comprobando…").
      await waitFor(async () => (await text('#btn-save-flash .save-label')) === 'Sin guardar',
        { timeout: 60000, what: '"Sin guardar"', seen: () => text('#btn-save-flash .save-label') });
    }

    // The way out: the reset again, which ends as a reset while filming does (its notice muted): the card keeps
    // only filming mode's note, the profiles shown are the keyboard's, not saved.
    const resets = () => model.log.filter((l) => l === 'RESET_DEFAULTS').length;
    await waitFor(async () => (await click('.alert button.is-danger')) || (await click('#btn-factory-reset') && false),
      { every: 500, timeout: 60000, what: 'the second reset\'s confirmation' });
    await waitFor(() => resets() === 2, { what: 'the second reset' });
    await waitFor(async () => (await text('#rodaje-msg')) === FILMING_NOTE, { timeout: 60000, what: 'the cut no longer named', seen: () => text('#rodaje-msg') });
    assert.equal(await click('#btn-profiles'), true);
    const factory = model.ram.profiles.map((p) => p.name);
    await waitFor(async () => JSON.stringify(await exec('return [...document.querySelectorAll("#profiles-body .pm-prof-name")].map((e) => e.textContent);')) === JSON.stringify(factory),
      { timeout: 30000, what: 'the factory profiles shown' });
    assert.equal(await text('#btn-save-flash .save-label'), 'Sin guardar');
    assert.deepEqual(model.flash.profiles.map((p) => p.name), FILMING_NAMES, 'nothing saved while filming');
  }));
}
