// Macros the computer runs for the keyboard: the real program with a virtual keyboard on a pseudo-terminal; the
// keyboard sends "MACRO:<n>", the program types into the focused window of the X session, and a small GTK
// window there records the key presses and the text its entry receives.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { openSession, sandbox, waitFor } from './support/teko.js';
import { DeviceBench } from './support/devices.js';
import { startKeyRecorder } from './support/recorder.js';

const call = (session, expr) => session.evalAsync(`return await ${expr};`);
const HID_K = 0x0e;
const LEFT_CTRL = 1;
const LEFT_SHIFT = 2;

const MACROS = [
  // Fewer than five characters: typed key by key.
  { id: 1, name: 'Saludo', actions: [{ type: 'text', text: 'ñÁé' }, { type: 'hotkey', modifier: LEFT_CTRL | LEFT_SHIFT, keycode: HID_K }] },
  // Longer text: pasted through the clipboard.
  { id: 2, name: 'Frase', actions: [{ type: 'text', text: 'Canción del año, pingüino' }] },
];

test('a macro the keyboard asks for types its text and presses its chord in the focused window', async () => {
  const box = sandbox();
  const bench = new DeviceBench();
  const kbPath = bench.port('teclado', 'keyboard', 'KB1');
  bench.port('otro', 'keyboard', 'KB2');
  mkdirSync(box.dataDir, { recursive: true, mode: 0o700 });
  writeFileSync(join(box.dataDir, 'dalu-config.json'), JSON.stringify({
    tecladoDeLasMacros: 'KB1',
    macros: MACROS,
    // The set of another keyboard this computer knows.
    porTeclado: { KB2: { macros: [{ id: 1, name: 'Pregunta', actions: [{ type: 'text', text: '¿Sí?' }] }] } },
  }), { mode: 0o600 });
  let session;
  let recorder;
  try {
    const kb = await bench.plug('teclado');
    session = await openSession({ ...box.env, TEKO_SERIAL_PORTS: bench.serialPorts() });
    await waitFor(async () => (await call(session, 'window.dalu.getDeviceInfo()')).ok?.port === kbPath, { what: 'KB1 active' });

    recorder = await startKeyRecorder(box.env);
    await recorder.focus();
    const keysBetween = (from, to) => recorder.records.slice(from, to).filter((r) => r.key).map((r) => r.key);

    // Spanish letters typed key by key, then the chord with its modifiers held.
    let since = recorder.mark();
    assert.ok(kb.macro(1));
    const typed = await recorder.wait((r) => r.text === 'ñÁé', { since, what: 'the typed text' });
    assert.deepEqual(keysBetween(since, typed.index), ['ntilde', 'Aacute', 'eacute']);
    const chord = await recorder.wait((r) => r.key === 'K', { since, what: 'the chord' });
    assert.ok(typed.index < chord.index, 'the text comes before the chord');
    assert.deepEqual([chord.ctrl, chord.shift, chord.alt], [true, true, false]);

    // A long text is pasted.
    await recorder.clear();
    since = recorder.mark();
    assert.ok(kb.macro(2));
    const pasted = await recorder.wait((r) => r.text === 'Canción del año, pingüino', { since, what: 'the pasted text' });
    assert.ok(recorder.records.slice(since, pasted.index).some((r) => r.key === 'v' && r.ctrl), recorder.describe());

    // A macro added from the page plays at once, without a restart.
    await recorder.clear();
    const added = [...MACROS, { id: 3, name: 'Ñu', actions: [{ type: 'text', text: 'Ñu' }] }];
    const set = await call(session, `window.dalu.setConfig(${JSON.stringify({ macros: added })})`);
    assert.equal(set.ok?.macros?.length, 3, JSON.stringify(set));
    since = recorder.mark();
    assert.ok(kb.macro(3));
    const fresh = await recorder.wait((r) => r.text === 'Ñu', { since, what: 'the new macro' });
    assert.deepEqual(keysBetween(since, fresh.index), ['Ntilde', 'u']);
    // No modifier of the chord or of the paste stayed pressed.
    assert.ok(recorder.records.slice(since, fresh.index).every((r) => !r.key || (!r.ctrl && !r.shift && !r.alt)), recorder.describe());

    // Another keyboard plugged in beside it plays its own set ("¿Sí?"), not the active keyboard's ("ñÁé").
    await recorder.clear();
    const kb2 = await bench.plug('otro');
    await waitFor(async () => (await call(session, 'window.dalu.listDevices()')).ok?.some((d) => d.serial === 'KB2'),
      { what: 'KB2 identified' });
    since = recorder.mark();
    assert.ok(kb2.macro(1));
    await recorder.wait((r) => r.text === '¿Sí?', { since, what: "KB2's macro" });
    assert.ok(recorder.focused(), 'the recorder kept the focus');
  } finally {
    await recorder?.stop();
    await session?.close();
    await bench.cleanup();
    box.cleanup();
  }
});
