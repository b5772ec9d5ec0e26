// The real program started on a data folder whose list holds macros 1 to 255: a key's "Escribir texto" and a
// knob's "Secuencia" need a new macro that a key or knob can run, and none is free. Each click is refused with
// words before anything is made: the file keeps its 255 macros and the keyboard gets no binding.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

import { waitFor, pageActions, recordToasts } from './support/teko.js';
import { withBench } from './support/devices.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';

const NONE_FREE = 'No queda ningún número libre para una macro nueva: una tecla o un mando solo puede usar las macros de número hasta el 255. Borra alguna que no uses.';
const LIST = Array.from({ length: 255 }, (_, i) => ({ id: i + 1, name: `Macro ${i + 1}`, actions: [{ type: 'hotkey', modifier: 0, keycode: 4 + (i % 20) }] }));

test('a file holding macros 1–255: "Escribir texto" and a knob\'s "Secuencia" are refused, and no macro is added', { timeout: 300000 }, async () => {
  await withBench({ ports: { teclado: 'KB1' }, config: { tecladoDeLasMacros: 'KB1', macros: LIST } }, async ({ box, open }) => {
    // a store big enough for the whole list, as the start-up writes it
    const model = new KeyboardModel({ profiles: 2, mstoreMax: 1 << 20 });
    const session = await open({ teclado: model });
    const toasts = await recordToasts(session);
    const { click } = pageActions(session);
    const file = () => {
      try {
        return JSON.parse(readFileSync(join(box.dataDir, 'dalu-config.json'), 'utf8'));
      } catch {
        return null; // being written
      }
    };
    const ids = LIST.map((m) => m.id);
    await waitFor(() => file()?.macroStore?.pending === false, { timeout: 120000, what: 'the macro store written' });
    assert.deepEqual(file().macros.map((m) => m.id), ids);
    const refusals = async () => (await toasts()).filter((t) => t === NONE_FREE).length;

    // key 1, "Escribir texto", twice (the panel stays on the key's page)
    await waitFor(() => click('#hw-key-1'), { what: 'key 1' });
    for (const n of [1, 2]) {
      await waitFor(() => click('#zoom-panel [data-act="kp-open"][data-kind="text"]'), { what: '"Escribir texto"' });
      await waitFor(async () => (await refusals()) === n, { timeout: 15000, what: `refusal ${n} told`, seen: toasts });
    }
    // the right knob's clockwise turn, "Secuencia"
    await waitFor(() => click('#zoom-panel [data-act="zp-done"]'), { what: '"Listo"' });
    await waitFor(() => click('#hw-enc-2'), { what: 'the right knob' });
    await waitFor(() => click('#zoom-panel [data-act="rp-open"][data-slot="3"]'), { what: 'its clockwise turn' });
    await waitFor(() => click('#zoom-panel [data-act="rotary-macro"]'), { what: '"Secuencia"' });
    await waitFor(async () => (await refusals()) === 3, { timeout: 15000, what: 'the knob\'s refusal told', seen: toasts });

    // told before anything is made: the file, the page's list and the keyboard hold what they held
    assert.deepEqual(file().macros.map((m) => m.id), ids);
    assert.deepEqual(model.log.filter((l) => /^SET_(KEYMAP|ROTARY):.*:251:/.test(l)), []);
    assert.deepEqual([model.ram.profiles[0].pages[0].keys[0], model.ram.profiles[0].pages[0].rotary[3]], [[0, 0], [0, 0, 0]]);
    assert.deepEqual((await toasts()).filter((t) => /ERR:RANGE|No se pudo escribir/.test(t)), []);
  });
});
