// The recorder's settings card and recording pill: the hotkey from key presses (with the fixture the backend's
// parser reads too), the settings reading and stop-key packing, the elapsed-time text, and the card and pill
// driven through a fake bridge.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { installPage, settle } from './support/dom.js';

const window = installPage({ html: '<body><div class="s-card" id="settings-grabadora"></div></body>' });
const doc = window.document;
const {
  readRecorderSettings, packStopKey, unpackStopKey, hotkeyFromKeyEvent, hotkeyKeyName, recordingChoices, formatElapsed,
  pillText, createGrabadoraCard, initRecordingPill,
} = await import('../../web/src/views/recorder-settings.js');
const { createPageConfig } = await import('../../web/src/page-config.js');

const fixture = JSON.parse(readFileSync(new URL('../support/hotkey-texts.json', import.meta.url), 'utf8'));

describe('hotkey from a key press', () => {
  test('every text of the shared fixture comes from its key press', () => {
    for (const { event, texto } of fixture) assert.deepEqual(hotkeyFromKeyEvent(event), { texto }, event.code);
  });

  test('modifiers alone wait, unusable keys and chords are refused', () => {
    const cases = [
      [null, { falta: true }],
      [{ key: 'Shift', code: 'ShiftLeft', shiftKey: true }, { falta: true }],
      [{ key: 'Meta', code: 'OSRight' }, { falta: true }],
      [{ key: 'x', code: 'ControlRight' }, { falta: true }],
      [{ key: 'r', code: 'KeyR' }, { error: 'El atajo necesita Ctrl, Alt o Win (si no, esa tecla dejaría de funcionar en todos los programas)' }],
      [{ key: 'R', code: 'KeyR', shiftKey: true }, { error: 'El atajo necesita Ctrl, Alt o Win (si no, esa tecla dejaría de funcionar en todos los programas)' }],
      [{ key: 'F12', code: 'F12' }, { error: 'El atajo necesita Ctrl, Alt o Win (si no, esa tecla dejaría de funcionar en todos los programas)' }],
      [{ key: 'Pause', code: 'Pause' }, { texto: 'Pause' }],
      [{ key: 'Escape', code: 'Escape', ctrlKey: true }, { error: 'Esa tecla no se puede usar en un atajo' }],
      [{ key: '-', code: 'Minus', altKey: true }, { error: 'Esa tecla no se puede usar en un atajo' }],
      [{ key: 'r', code: 'KeyR', ctrlKey: true, altKey: true }, { texto: 'Ctrl+Alt+R' }],
    ];
    for (const [ev, want] of cases) assert.deepEqual(hotkeyFromKeyEvent(ev), want, JSON.stringify(ev));
    assert.equal(hotkeyKeyName('F25'), null);
    assert.equal(hotkeyKeyName('F0'), null);
  });
});

describe('settings, stop key and texts', () => {
  test('reading the settings', () => {
    assert.deepEqual(readRecorderSettings({}), { atajo: null, cuentaAtras: 0, teclaParada: null, macroAtajo: null });
    assert.deepEqual(readRecorderSettings({ grabadora: { atajo: '  Ctrl+R ', cuentaAtras: 5, teclaParada: 0x129, macroAtajo: 4 } }),
      { atajo: 'Ctrl+R', cuentaAtras: 5, teclaParada: 0x129, macroAtajo: 4 });
    assert.deepEqual(readRecorderSettings({ grabadora: { atajo: ' ', cuentaAtras: 4, teclaParada: 256, macroAtajo: -1 } }),
      { atajo: null, cuentaAtras: 0, teclaParada: null, macroAtajo: null });
  });

  test('stop-key packing', () => {
    assert.equal(packStopKey({ modifier: 0, keycode: 41 }), 41);
    assert.equal(packStopKey({ modifier: 0x101, keycode: 0x114 }), 0x114);
    assert.equal(packStopKey(null), null);
    assert.deepEqual(unpackStopKey(0x0214), { modifier: 2, keycode: 0x14 });
    assert.equal(unpackStopKey(0x0200), null);
    assert.equal(unpackStopKey(1.5), null);
  });

  test('elapsed time and pill text', () => {
    const cases = [[0, '00:00'], [999, '00:00'], [65_000, '01:05'], [3_601_000, '1:00:01'], [-5, '00:00'], ['x', '00:00'],
      [36_000_000 + 59_000, '10:00:59']];
    for (const [ms, want] of cases) assert.equal(formatElapsed(ms), want, String(ms));
    assert.equal(pillText({ phase: 'wait', left: 5 }, 0), 'Empieza en 5…');
    assert.equal(pillText({ phase: 'wait' }, 0), 'Empieza en ……');
    assert.equal(pillText({ phase: 'recording', desde: 1000 }, 66_000), '● Grabando 01:05');
    assert.equal(pillText({ phase: 'idle' }, 0), null);
  });

  test('recording choices', () => {
    const macros = [{ id: 1, kind: 'recording', name: 'Mi <grabación> & "más"' }, { id: 2, kind: 'recording' },
      { id: 3, kind: 'recording' }, { id: 4, kind: 'sequence', name: 'x' }];
    const keys = { 2: { key: 5, layer: 'super', profile: 1, profileName: '' } };
    assert.deepEqual(recordingChoices(macros, (id) => keys[id] ?? null), [
      { id: 1, label: 'Mi grabación>  más' }, { id: 2, label: 'Tecla 5 (SUPER) · Perfil 2' }, { id: 3, label: 'Grabación 3' },
    ]);
  });
});

function fakeBridge(initial = {}) {
  const calls = [];
  let config = structuredClone(initial);
  let stateFn = null;
  const bridge = {
    getConfig: async () => structuredClone(config),
    setConfig: async (patch) => {
      calls.push(['setConfig', patch]);
      config = { ...config, grabadora: { ...(config.grabadora ?? {}), ...patch.grabadora } };
      return structuredClone(config);
    },
    recorder: {
      taken: new Set(),
      setHotkey: async (atajo) => {
        calls.push(['setHotkey', atajo]);
        if (atajo && bridge.recorder.taken.has(atajo)) {
          return { ok: false, atajo, error: `${atajo} ya lo usa otro programa o el escritorio: elige otra combinación` };
        }
        config.grabadora = { ...(config.grabadora ?? {}), atajo };
        return { ok: true, atajo, error: null };
      },
      finish: async () => { calls.push(['finish']); return true; },
      status: async () => bridge.statusReply,
      onState: (fn) => { stateFn = fn; },
    },
    statusReply: { phase: 'idle' },
    emit: (ev) => stateFn?.(ev),
    calls,
  };
  return bridge;
}

const key = (code, extra = {}) => new window.KeyboardEvent('keydown', { code, key: extra.key ?? code, bubbles: true, cancelable: true, ...extra });

describe('the card', () => {
  async function card(config) {
    doc.body.innerHTML = '<div class="s-card" id="settings-grabadora"></div>';
    const bridge = fakeBridge(config);
    const toasts = [];
    const c = createGrabadoraCard({
      bridge: () => bridge, config: createPageConfig(bridge), toast: (t, k) => toasts.push([t, k]), win: () => window,
      macros: { getMacros: () => [{ id: 7, kind: 'recording', name: 'Correo' }], loadMacros: async () => {} },
    });
    await c.init(doc.getElementById('settings-grabadora'));
    return { bridge, toasts, $: (id) => doc.getElementById(id) };
  }

  test('the hotkey is taken from the keyboard, stored and refused when taken', async () => {
    const { bridge, toasts, $ } = await card({ grabadora: { atajo: 'Ctrl+Alt+Q', cuentaAtras: 3, macroAtajo: 7 } });
    assert.deepEqual(bridge.calls[0], ['setHotkey', 'Ctrl+Alt+Q']);  // sent again at start
    assert.equal($('rec-hotkey-txt').textContent, 'Ctrl+Alt+Q');
    assert.ok($('rec-countdown').querySelector('[data-val="3"]').classList.contains('active'));
    assert.equal($('rec-target').value, '7');
    $('btn-rec-hotkey').click();
    assert.equal($('btn-rec-hotkey').textContent, 'Pulsa la combinación…');
    window.dispatchEvent(key('ShiftLeft', { key: 'Shift', shiftKey: true }));  // keeps waiting
    window.dispatchEvent(key('KeyR', { key: 'r', ctrlKey: true, altKey: true }));
    await settle();
    assert.equal($('rec-hotkey-txt').textContent, 'Ctrl+Alt+R');
    assert.deepEqual(toasts.at(-1), ['Atajo de grabación: Ctrl+Alt+R', 'success']);
    assert.equal($('btn-rec-hotkey').textContent, 'Elegir atajo');
    // R alone: the error shows without asking the backend.
    const before = bridge.calls.length;
    $('btn-rec-hotkey').click();
    window.dispatchEvent(key('KeyR', { key: 'r' }));
    await settle();
    assert.equal(bridge.calls.length, before);
    assert.match($('rec-hotkey-err').textContent, /^El atajo necesita Ctrl, Alt o Win/);
    // Taken by another program: the error stays, the stored hotkey too.
    bridge.recorder.taken.add('Ctrl+Alt+T');
    $('btn-rec-hotkey').click();
    window.dispatchEvent(key('KeyT', { key: 't', ctrlKey: true, altKey: true }));
    await settle();
    assert.equal($('rec-hotkey-err').textContent, 'Ctrl+Alt+T ya lo usa otro programa o el escritorio: elige otra combinación');
    assert.equal($('rec-hotkey-txt').textContent, 'Ctrl+Alt+R');
    // Escape cancels and stores nothing.
    const n = bridge.calls.length;
    $('btn-rec-hotkey').click();
    window.dispatchEvent(key('Escape'));
    await settle();
    assert.equal(bridge.calls.length, n);
    assert.equal($('btn-rec-hotkey').textContent, 'Elegir atajo');
  });

  test('countdown, stop key as a plain key, and the target', async () => {
    const { bridge, $ } = await card({});
    $('rec-countdown').querySelector('[data-val="5"]').click();
    await settle();
    assert.deepEqual(bridge.calls.at(-1), ['setConfig', { grabadora: { cuentaAtras: 5 } }]);
    $('btn-rec-stopkey').click();
    window.dispatchEvent(key('ControlLeft', { key: 'Control', ctrlKey: true }));  // a modifier alone is ignored
    window.dispatchEvent(key('KeyQ', { key: 'q', ctrlKey: true }));
    await settle();
    assert.deepEqual(bridge.calls.at(-1), ['setConfig', { grabadora: { teclaParada: 20 } }]);  // Q without Ctrl
    assert.equal($('btn-rec-stopkey-off').disabled, false);
    $('btn-rec-stopkey-off').click();
    await settle();
    assert.deepEqual(bridge.calls.at(-1), ['setConfig', { grabadora: { teclaParada: null } }]);
    assert.equal($('rec-stopkey-txt').textContent, 'la misma tecla o el atajo');
    $('rec-target').value = '7';
    $('rec-target').dispatchEvent(new window.Event('change'));
    await settle();
    assert.deepEqual(bridge.calls.at(-1), ['setConfig', { grabadora: { macroAtajo: 7 } }]);
  });
});

describe('the pill', () => {
  test('follows the states, counts the time and stops through finish', async () => {
    doc.body.innerHTML = '';
    const bridge = fakeBridge();
    bridge.statusReply = { phase: 'recording', id: 3, elapsedMs: 64_000 };
    let now = 100_000;
    const intervals = new Map();
    let seq = 0;
    const pill = initRecordingPill({
      bridge, has: () => true, doc: () => doc, now: () => now,
      setInterval: (fn, ms) => { intervals.set(++seq, { fn, ms }); return seq; },
      clearInterval: (t) => intervals.delete(t),
    });
    await settle();
    const el = pill.element;
    assert.equal(el.querySelector('#rec-pill-txt').textContent, '● Grabando 01:04');
    // The button's text is not written anew each tick: a press on it must still be there at its release.
    const label = el.querySelector('#rec-pill-btn').firstChild;
    now += 1000;
    for (const { fn } of intervals.values()) fn();
    assert.equal(el.querySelector('#rec-pill-txt').textContent, '● Grabando 01:05');
    assert.equal(el.querySelector('#rec-pill-btn').firstChild, label);
    bridge.emit({ id: 3, phase: 'wait', left: 5 });
    assert.equal(el.querySelector('#rec-pill-txt').textContent, 'Empieza en 5…');
    assert.equal(el.querySelector('#rec-pill-btn').textContent, 'Cancelar');
    assert.ok(el.classList.contains('is-wait'));
    assert.equal(intervals.size, 0);
    el.querySelector('#rec-pill-btn').click();
    await settle();
    assert.deepEqual(bridge.calls.at(-1), ['finish']);
    bridge.emit({ id: 3, phase: 'saved', left: null });
    assert.ok(el.classList.contains('hidden'));
  });

  test('the browser host gets no pill', () => {
    doc.body.innerHTML = '';
    assert.equal(initRecordingPill({ bridge: fakeBridge(), has: () => false, doc: () => doc }), null);
    assert.equal(doc.querySelector('.rec-pill'), null);
  });
});
