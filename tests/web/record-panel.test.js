// The record panel: which recording a key stands for, the screen texts that follow the recorder's states on
// one write chain (3, 2, 1, REC, OK, then PLAY after 1200 ms), the panel's texts and its actions.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { installPage, settle } from './support/dom.js';
import { FakeClock } from './support/fake-clock.js';

installPage({ html: '<body></body>' });
const { createRecordPanel, recordingFor, recordingContent, recordPanelMarkup } = await import('../../web/src/views/record-panel.js');

function rig(list) {
  let macroList = structuredClone(list);
  let stored = structuredClone(list);
  const clock = new FakeClock();
  const writes = [];
  const calls = [];
  let slow = null;
  const key = { profile: 0, slot: 3, key: 4, layer: 'normal' };
  const reset = { profile: 0, slot: 15, key: 4, layer: 'super' };
  const macros = {
    findMacro: (id) => macroList.find((m) => m.id === id) ?? null,
    getMacros: () => macroList,
    loadMacros: async () => { macroList = structuredClone(stored); },
    saveMacros: async () => { stored = structuredClone(macroList); calls.push('save'); },
    uploadMacro: async (id) => calls.push(`upload ${id}`),
    scheduleStoreWrite: () => calls.push('store'),
    isDeviceEligible: (m) => m.actions.length > 0 && m.actions.every((a) => a.type !== 'mouse_position'),
  };
  const panel = createRecordPanel({
    macros,
    bridge: () => ({
      recorder: { toggle: async (id) => calls.push(`toggle ${id}`) },
    }),
    screens: {
      ready: () => true,
      keyOf: (id) => (id === 1 ? key : null),
      resetKeyOf: (id) => (id === 1 ? reset : null),
      cached: () => 'ICON',
      upload: async (k, bytes) => {
        if (slow) await slow;
        writes.push(`${k.layer}:${bytes}`);
      },
      clear: async (k) => writes.push(`${k.layer}:clear`),
      keep: () => {},
    },
    keyScreenText: (text) => text,
    confirm: async () => panel.answer,
    toast: (t) => calls.push(`toast ${t}`),
    render: () => {},
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
  });
  return {
    panel, clock, writes, calls, stored: () => stored, setStored: (s) => { stored = s; },
    hold: () => { let open; slow = new Promise((r) => { open = r; }); return () => { slow = null; open(); }; },
  };
}

const REC = { id: 1, kind: 'recording', actions: [], events: [] };

describe('states on the key screens', () => {
  test('count-down, REC, OK, then PLAY 1200 ms later, in order', async () => {
    const r = rig([REC, { id: 2, kind: 'recording-reset', target: 1 }]);
    for (const left of [3, 2, 1]) await r.panel.onRecorderState({ id: 1, phase: 'wait', left });
    await r.panel.onRecorderState({ id: 1, phase: 'recording', left: null });
    r.setStored([{ ...REC, actions: [{ type: 'key_down', modifier: 0, keycode: 4 }] }]);
    await r.panel.onRecorderState({ id: 1, phase: 'saved', left: null });
    assert.deepEqual(r.writes, ['normal:3', 'normal:2', 'normal:1', 'normal:REC', 'normal:OK']);
    assert.ok(r.calls.includes('store') && r.calls.includes('upload 1'));
    await r.clock.advance(1199);
    assert.equal(r.writes.length, 5);
    await r.clock.advance(1);
    await settle();
    assert.deepEqual(r.writes.slice(5), ['normal:PLAY', 'super:RESET']);
    assert.equal(r.panel.viewState().phase, 'idle');
  });

  test('writes wait for each other; "idle" puts the remembered icon back', async () => {
    const r = rig([REC]);
    const open = r.hold();
    const a = r.panel.onRecorderState({ id: 1, phase: 'playing', left: null });
    const b = r.panel.onRecorderState({ id: 1, phase: 'idle', left: null });
    open();
    await Promise.all([a, b]);
    assert.deepEqual(r.writes, ['normal:RUN', 'normal:ICON']);
  });
});

describe('the panel', () => {
  test('recording of a key and its content', () => {
    const list = [REC, { id: 2, kind: 'recording-reset', target: 1 }, { id: 3, kind: 'sequence' }];
    const find = (id) => list.find((m) => m.id === id) ?? null;
    assert.equal(recordingFor(find, 2), REC);
    assert.equal(recordingFor(find, 3), null);
    assert.deepEqual(recordingContent({ actions: [{ type: 'delay', ms: 1500 }, { type: 'key_down' }] }), { kind: 'steps', count: 2, ms: 1500 });
    assert.deepEqual(recordingContent({ actions: [], events: [['kdown', 30, 0], { k: 'kup', c: 30, t: 2400 }] }), { kind: 'events', count: 2, ms: 2400 });
    assert.equal(recordingContent(REC), null);
  });

  test('texts by state', () => {
    const full = { ...REC, actions: [{ type: 'delay', ms: 2500 }, { type: 'key_down' }], speed: 5 };
    let html = recordPanelMarkup({ r: full, phase: 'idle', hasResetKey: true });
    assert.match(html, /2 pasos · 2\.5 s/);
    assert.match(html, />Grabar de nuevo</);
    assert.match(html, /class="chip on" data-act="rec-speed" data-speed="5"/);
    html = recordPanelMarkup({ r: REC, phase: 'wait', left: 3 });
    assert.match(html, /Empieza a grabar en 3 s… \(pulsa otra vez para cancelar\)/);
    assert.match(html, /class="chip on" data-act="rec-speed" data-speed="3"/);
    assert.match(recordPanelMarkup({ r: full, resetKey: { keyNumber: 4 } }), /Esta tecla borra lo grabado en la tecla 4 de la capa normal\. Ahora mismo hay 2 pasos guardados\./);
    assert.match(recordPanelMarkup({ r: null }), /Preparando la grabación/);
  });

  test('the panel says where the recording runs for the modes chosen, never both ways at once', () => {
    const keys = [{ type: 'key_down', modifier: 0, keycode: 4 }, { type: 'key_up', modifier: 0, keycode: 4 }];
    const mouse = [{ type: 'mouse_position', x: 5, y: 5 }, { type: 'mouse_down', button: 'left' }];
    const alone = /la tecla lo reproduce también sin la app/;
    const app = /(reproduce Teko en el PC|reproduce desde el PC): necesita Teko abierto \(basta con la bandeja\)/;
    const cases = [
      ['nothing recorded yet', { ...REC }, /^Grabar necesita Teko abierto/, null],
      ['keys, once, play mode: on the keyboard', { ...REC, actions: keys }, alone, false],
      ['a recording the keyboard cannot hold', { ...REC, actions: mouse }, app, true],
      ['in a loop', { ...REC, actions: keys, mode: 'loop' }, /^«En bucle» lo reproduce Teko en el PC/, true],
      ['while held', { ...REC, actions: keys, mode: 'hold' }, /^«Mientras se pulsa» lo reproduce Teko en el PC/, true],
      ['record mode', { ...REC, actions: keys, keyMode: 'record' }, /^En «Volver a grabar» la tecla graba/, true],
    ];
    for (const [what, macro, where, needsApp] of cases) {
      const r = rig([macro]);
      const html = r.panel.panel(1);
      const note = /<p class="note rec-where">([^<]*)<\/p>/.exec(html)?.[1] ?? '';
      assert.match(note, where, what);
      // Nothing else in the panel claims the opposite.
      const text = html.replace(/title="[^"]*"/g, '');
      if (needsApp === true) assert.doesNotMatch(text, /sin la app/, what);
      if (needsApp === false) assert.doesNotMatch(text, /necesita la app abierta|reproduce Teko en el PC/, what);
    }
  });

  test('"Grabar de nuevo" asks, reloads the list and empties it before the toggle', async () => {
    const full = { ...REC, actions: [{ type: 'delay', ms: 10 }] };
    const r = rig([full]);
    r.panel.answer = false;
    await r.panel.toggleRecording(1);
    assert.deepEqual(r.calls, []);
    // Stored meanwhile by the backend: the reload sees it and writes the emptied copy of the fresh list.
    r.setStored([{ ...full, name: 'nuevo' }]);
    r.panel.answer = true;
    await r.panel.toggleRecording(1);
    assert.deepEqual(r.stored(), [{ ...full, name: 'nuevo', actions: [], events: [] }]);
    assert.equal(r.calls.at(-1), 'toggle 1');
  });

  test('key mode, play mode and speed', async () => {
    const r = rig([REC]);
    await r.panel.setRecordKeyMode(1, 'record');
    assert.equal(r.stored()[0].keyMode, 'record');
    await r.panel.setRecordKeyMode(1, 'play');
    assert.equal('keyMode' in r.stored()[0], false);
    await r.panel.setRecordingMode(1, 'loop');
    await r.panel.setRecordingSpeed(1, 0);
    assert.equal(r.stored()[0].mode, 'loop');
    assert.equal(r.stored()[0].speed, 3);
  });
});
