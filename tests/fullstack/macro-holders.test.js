// The real program on a computer whose own macros 6 and 8 (made while the keyboard was away) meet a keyboard whose
// store holds another computer's macros at 6 and 8: the merge moves this computer's to free ids, and the
// per-application variant that ran 6 and the recording hotkey's target (8) follow them, in the data folder's
// configuration, and the notice names them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { openSession, sandbox, waitFor } from './support/teko.js';
import { DeviceBench } from './support/devices.js';
import { waitUntilReady } from './support/keyboard.js';
import { KeyboardModel, crc32 } from '../virtual-device/vocabulary.js';
import { encodeMacroStore, decodeMacroStore, macroFingerprints } from '../../web/src/macro-store.js';
import { MOD_MACRO } from '../../web/src/keycodes.js';

const m = (id, name, keycode = 3 + id) => ({ id, name, actions: [{ type: 'hotkey', modifier: 0, keycode }] });
const KB1 = [m(1, 'KB1-m1'), m(2, 'KB1-m2'), m(3, 'KB1-m3')];

test('a merge that moves this computer\'s macros takes the variant and the recording hotkey\'s target along, and names them', { timeout: 300000 }, async () => {
  const model = new KeyboardModel({ profiles: 1 });
  const seen = await encodeMacroStore(KB1);
  const now = await encodeMacroStore([...KB1, m(6, 'Suya6', 30), m(8, 'Suya8', 31)]);
  Object.assign(model.stores.MSTORE, { data: now, crc: crc32(now) });
  const box = sandbox();
  mkdirSync(box.dataDir, { recursive: true, mode: 0o700 });
  const file = () => {
    try {
      return JSON.parse(readFileSync(join(box.dataDir, 'dalu-config.json'), 'utf8'));
    } catch {
      return null; // being written
    }
  };
  writeFileSync(join(box.dataDir, 'dalu-config.json'), JSON.stringify({
    tecladoDeLasMacros: 'KB1',
    macros: [...KB1, m(6, 'A-seis', 40), { id: 8, name: 'A-grabación', kind: 'recording', mode: 'once', events: [], actions: [] }],
    macroStore: { crc: crc32(seen), pending: false, macros: macroFingerprints(KB1) },
    profileVariants: [{
      id: 'v1', profile: 0, page: 0, name: 'Editor', matches: ['editor'], field: 'any',
      keys: { 2: { modifier: MOD_MACRO, keycode: 6 } }, rotary: {}, labels: {},
    }],
    grabadora: { macroAtajo: 8 },
  }), { mode: 0o600 });
  const bench = new DeviceBench();
  bench.port('teclado', 'keyboard', 'KB1');
  let session = null;
  try {
    await bench.plug('teclado', model);
    session = await openSession({ ...box.env, TEKO_SERIAL_PORTS: bench.serialPorts() });
    await waitUntilReady(session);
    await waitFor(() => file()?.macroStore?.pending === false && file().macros.length === 7, { timeout: 30000, what: 'the merge written' });
    const idOf = (name) => file().macros.find((x) => x.name === name)?.id;
    const seis = idOf('A-seis');
    const ocho = idOf('A-grabación');
    assert.ok(![6, 8].includes(seis) && ![6, 8].includes(ocho), `${seis}, ${ocho}`);
    await waitFor(() => file()?.profileVariants?.[0]?.keys?.['2']?.keycode === seis && file()?.grabadora?.macroAtajo === ocho,
      { timeout: 15000, what: 'the variant and the hotkey\'s target following' });
    const stored = await decodeMacroStore(model.stores.MSTORE.data);
    assert.deepEqual(stored.filter((x) => [6, 8].includes(x.id)).map((x) => x.name), ['Suya6', 'Suya8']);
    await waitFor(async () => (await session.exec('return [...document.querySelectorAll(".toast")].map((t) => t.textContent)'))
      .some((t) => t.includes('Variación Editor · tecla 3') && t.includes('el atajo de grabación')), { timeout: 15000, what: 'the notice naming them' });
  } finally {
    await session?.close();
    await bench.cleanup();
    box.cleanup();
  }
});
