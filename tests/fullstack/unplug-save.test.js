// The real program with a virtual keyboard and a wheel on pseudo-terminals: a profile renamed on the keyboard,
// then the keyboard unplugged before its change reached its memory (while the automatic save still waits, or
// while SAVE_STATE waits for an answer the keyboard holds back). When the wheel takes its place, the wheel is
// sent no save on the keyboard's account, the button says "Guardado" for the wheel, and the page has said once,
// naming the keyboard, that its last changes may not have reached its memory.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { openSession, recordToasts, sandbox, waitFor } from './support/teko.js';
import { keyboardAndWheelBench } from './support/devices.js';
import { waitUntilReady } from './support/keyboard.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';

const KEYBOARD_GONE = 'El teclado se desconectó antes de guardar los últimos cambios en su memoria';

const cases = [
  {
    name: 'while its automatic save still waits',
    // Unplugged as soon as the page shows the change unsaved. (Should a loaded machine let the automatic save
    // go first, the keyboard keeps its answer and the save is left unanswered instead: the same loss.)
    async unplugWhen({ session }) {
      await session.evalAsync(`await new Promise((resolve) => {
        const button = document.getElementById('btn-save-flash');
        if (button.classList.contains('has-changes')) return resolve();
        new MutationObserver((_, o) => { if (button.classList.contains('has-changes')) { o.disconnect(); resolve(); } })
          .observe(button, { attributes: true, attributeFilter: ['class'] });
      }); return true;`);
    },
  },
  {
    name: 'while SAVE_STATE waits for the answer the keyboard holds back',
    async unplugWhen({ kb }) {
      await waitFor(() => kb.received.includes('SAVE_STATE'), { timeout: 30000, what: 'SAVE_STATE at the keyboard' });
    },
  },
];

for (const c of cases) {
  test(`the keyboard unplugged ${c.name}: the wheel taking over is sent no save, and the keyboard is named once`, async (t) => {
    const box = sandbox();
    const bench = keyboardAndWheelBench(box);
    // A keyboard that never answers SAVE_STATE.
    const model = new KeyboardModel({ profiles: 2 });
    const handle = model.handle.bind(model);
    model.handle = (line) => (line === 'SAVE_STATE' ? null : handle(line));
    let session;
    try {
      session = await openSession({ ...box.env, TEKO_SERIAL_PORTS: bench.serialPorts() });
      const kb = await bench.plug('teclado', model);
      await waitUntilReady(session);
      const wheel = await bench.plug('rueda');
      // The wheel beside it, identified and not in use.
      await waitFor(() => wheel.mirroring && wheel.hostAppCount >= 1, { timeout: 30000, what: 'the wheel identified beside the keyboard' });
      const toasts = await recordToasts(session);

      // "Perfiles": the first profile renamed.
      await waitFor(() => session.exec('const b = document.getElementById("btn-profiles"); b.click(); return true;'), { what: 'the profiles button' });
      await waitFor(async () => (await session.exec('return document.querySelectorAll("#profiles-body .pm-prof").length')) === 2, { what: 'profile rows' });
      await session.typeInto('#profiles-body .pm-name', 'Nuevo');
      await waitFor(() => model.ram.profiles[0].name === 'Nuevo', { timeout: 30000, what: 'the new name in the keyboard' });

      await c.unplugWhen({ session, kb });
      await bench.unplug('teclado');
      t.diagnostic(`SAVE_STATE had reached the keyboard before it went: ${kb.received.includes('SAVE_STATE')}`);
      // Powered off by the unplug: its working copy comes back from its memory, without the new name.
      model.restart();
      assert.equal(model.profiles[0].name, 'Perfil1');

      // The wheel takes over (the known keyboard is waited for a few seconds first) and the page starts on it.
      await waitFor(() => wheel.received.includes('GET_STATE'), { timeout: 30000, what: 'the page\'s start-up on the wheel' });
      const onWheel = async () => session.exec(`const badge = document.getElementById('connection-status-badge');
        const label = document.querySelector('#btn-save-flash .save-label');
        return badge.querySelector('.status-text').textContent === 'Conectado'
          && badge.getAttribute('data-tip').startsWith('Firmware ${wheel.fields.fw}\\n')
          && label.textContent === 'Guardado';`);
      // "Guardado" with the wheel in use: nothing is left to save, so no save can come after this.
      await waitFor(onWheel, { timeout: 30000, what: 'the wheel in use with nothing unsaved' });
      assert.deepEqual(wheel.received.filter((l) => l === 'SAVE_STATE'), [], 'no save was sent to the wheel');
      const told = (await toasts()).filter((t) => t.includes('se desconectó'));
      assert.deepEqual(told, [KEYBOARD_GONE]);
    } finally {
      await session?.close();
      await bench.cleanup();
      box.cleanup();
    }
  });
}
