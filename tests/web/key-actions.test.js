// Key actions: the step operations of sequences, their field limits, the single-step bindings and the
// open panel's pickers.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { addStep, deleteStep, setWait, moveGroup, stepGroups, StepFields, keyOptions } from '../../web/src/key-actions.js';
import { editorRig } from './support/editor-rig.js';

const hk = (modifier, keycode, count) => ({ type: 'hotkey', modifier, keycode, ...(count ? { count } : {}) });
const wait = (ms) => ({ type: 'delay', ms });
const click = { type: 'mouse_click', button: 'left', count: 1 };

describe('sequence steps', () => {
  test('adding: equal steps merge into the group before, others get a 50 ms wait', () => {
    let r = addStep([], hk(1, 6));
    r = addStep(r.steps, hk(1, 6));
    assert.deepEqual(r.steps, [hk(1, 6, 2)]);
    r = addStep([click], hk(1, 6));
    assert.deepEqual(r.steps, [click, wait(50), hk(1, 6, 1)]);
    r = addStep([click, wait(200), hk(1, 6, 1)], { type: 'mouse_click', button: 'left' });
    assert.deepEqual(r.steps, [click, wait(200), hk(1, 6, 1), wait(50), { ...click }]);
    const inserted = addStep([click, wait(200), hk(1, 6, 1)], hk(2, 4), 1);
    assert.deepEqual(inserted.steps, [click, wait(200), hk(2, 4, 1), wait(50), hk(1, 6, 1)]);
    assert.equal(inserted.at, 2);
  });

  test('deleting normalises the waits', () => {
    const three = [hk(1, 4), wait(100), hk(1, 5), wait(200), hk(1, 6)];
    assert.deepEqual(deleteStep(three, 2), [hk(1, 4), wait(100), hk(1, 6)]);
    assert.deepEqual(deleteStep(three, 4), [hk(1, 4), wait(100), hk(1, 5)]);
    assert.deepEqual(deleteStep(three, 0), [hk(1, 5), wait(200), hk(1, 6)]);
  });

  test('waits, moves and field limits', () => {
    assert.deepEqual(setWait([hk(1, 4), wait(100), hk(1, 5)], 0, -5), { steps: [hk(1, 4), wait(0), hk(1, 5)], ms: 0 });
    assert.deepEqual(setWait([hk(1, 4)], 0, 12.6).steps, [hk(1, 4), wait(13)]);
    assert.deepEqual(moveGroup([hk(1, 4), wait(100), hk(1, 5), wait(300), hk(1, 6)], 0, 2),
      [hk(1, 5), wait(300), hk(1, 6), wait(50), hk(1, 4)]);
    assert.deepEqual(stepGroups([wait(5), hk(1, 4), wait(10), wait(20)]).map((g) => [g.index, g.wait]), [[1, 30]]);
    const cases = [['seq-count', 150, 99], ['seq-count', 'x', 1], ['seq-count', 0, 1], ['seq-move-dx', 300, 127], ['seq-move-dy', -300, -127],
      ['seq-gap-ms', 40000, 32767], ['seq-gap-ms', '', 0], ['seq-pos-x', 10.4, 10]];
    for (const [field, value, want] of cases) assert.equal(StepFields[field](value), want, `${field} ${value}`);
  });

  test('the key picker offers every group', () => {
    const html = keyOptions(6);
    assert.match(html, /<optgroup label="Letras">/);
    assert.match(html, /<option value="6" selected>C<\/option>/);
  });
});

describe('bindings through macros', () => {
  test('a power action reuses the key\'s power macro; the label follows only a changed binding', async () => {
    const r = await editorRig();
    r.select({ kind: 'key', index: 0 });
    r.lines();
    await r.actions.setPowerAction('lock');
    await r.actions.setPowerAction('shutdown');
    assert.deepEqual(r.deps.macros.list, [{ id: 1, actions: [{ type: 'system_power', mode: 'shutdown' }] }]);
    const sent = r.lines().filter((l) => !l.startsWith('OLED'));
    assert.deepEqual(sent, ['SET_KEYMAP:0:0:251:1', 'SET_LABEL:0:0:Bloquea', 'SET_KEYMAP:0:0:251:1']);
  });

  test('"Quitar" of a knob slot\'s sequence sets the slot to nothing and keeps the macro', async () => {
    const r = await editorRig({ profiles: [{ name: 'A', pages: [{ rotary: { 2: [2, 251, 1] } }] }], macros: [{ id: 1, actions: [hk(1, 4)] }] });
    r.select({ kind: 'rotary', slot: 2 });
    r.lines();
    await r.actions.handle('seq-clear', null, { type: 'click' });
    assert.deepEqual(r.lines(), ['SET_ROTARY:0:2:0:0:0']);
    assert.equal(r.deps.macros.list.length, 1);
  });

  test('the sequence recording adds hotkeys through the merge and ends on Escape', async () => {
    const r = await editorRig({ profiles: [{ name: 'A', pages: [{ keys: { 0: [251, 1] } }] }], macros: [{ id: 1, actions: [] }] });
    r.select({ kind: 'key', index: 0 });
    r.ed.st.capturing = 'sequence';
    const press = (code, modifier, keycode) => r.actions.captureKey({ code }, { modifier, keycode });
    press('KeyC', 1, 6);
    press('KeyC', 1, 6);
    press('ControlLeft', 1, 0);
    press('Escape', 0, 41);
    assert.equal(r.ed.st.capturing, false);
    assert.deepEqual(r.deps.macros.findMacro(1).actions, [hk(1, 6, 2)]);
  });

  test('"Examinar…" cancelled changes nothing; a failing picker says so', async () => {
    const r = await editorRig({ profiles: [{ name: 'A', pages: [{ keys: { 0: [251, 1] } }] }], macros: [{ id: 1, actions: [{ type: 'open_app', target: 'a', kind: 'app' }] }] });
    r.select({ kind: 'key', index: 0 });
    r.bridge.pickAppOrFile = async () => ({ canceled: true });
    await r.actions.handle('app-browse', null, { type: 'click' });
    assert.deepEqual(r.deps.macros.findMacro(1).actions[0].target, 'a');
    assert.deepEqual(r.toasts, []);
    r.bridge.pickAppOrFile = async () => { throw new Error('no'); };
    await r.actions.handle('app-browse', null, { type: 'click' });
    assert.deepEqual(r.toasts.at(-1), ['El selector de archivos no está disponible', 'error']);
    r.bridge.pickAppOrFile = async (kind) => ({ ok: true, path: `/usr/bin/${kind}` });
    await r.actions.handle('app-browse', null, { type: 'click' });
    assert.equal(r.deps.macros.findMacro(1).actions[0].target, '/usr/bin/app');
  });
});

describe('bindings that need new macros with no id a key or knob can run free', () => {
  const range = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => from + i);
  const listOf = (ids) => ids.map((id) => ({ id, name: `M${id}`, actions: [{ type: 'hotkey', modifier: 0, keycode: 4 }] }));
  const plugin = { id: 'obs', name: 'OBS', actions: [{ op: 'vol', label: 'Volumen', targets: ['turn'], step: 5 }] };
  const plugins = { pluginAction: (id, op) => (id === 'obs' ? { plugin, action: plugin.actions.find((a) => a.op === op) } : null) };
  const NONE_FREE = 'No queda ningún número libre para una macro nueva: una tecla o un mando solo puede usar las macros de número hasta el 255. Borra alguna que no uses.';
  const cases = [
    { name: 'a power action on a key', ids: range(1, 255), select: { kind: 'key', index: 0 }, act: (r) => r.actions.setPowerAction('lock') },
    { name: 'a plugin action on a key', ids: range(1, 300), select: { kind: 'key', index: 0 }, act: (r) => r.actions.setPluginKeyAction('obs', 'vol', 3) },
    { name: 'a knob\'s "Secuencia"', ids: range(1, 256), select: { kind: 'rotary', slot: 2 }, act: (r) => r.actions.bindRotaryMacro() },
    // two macros, one for each way: with one id free, neither is made
    { name: 'a plugin turn on the wheel, one id free', ids: range(1, 254), select: { kind: 'rotary', slot: 6 }, act: (r) => r.actions.setPluginRotaryAction('obs', 'vol') },
    // the macro the key runs already is used again: nothing new needed
    {
      name: 'a power action on a key running a power macro', ids: range(1, 255), keys: { 0: [251, 7] }, power: 7,
      select: { kind: 'key', index: 0 }, act: (r) => r.actions.setPowerAction('shutdown'), sent: ['SET_KEYMAP:0:0:251:7'],
    },
  ];
  test('nothing is made or written, and the user is told; a macro the binding runs already is used again', async () => {
    for (const c of cases) {
      const list = listOf(c.ids);
      if (c.power) list[c.power - 1].actions = [{ type: 'system_power', mode: 'lock' }];
      const r = await editorRig({ profiles: [{ name: 'A', pages: [{ keys: c.keys ?? {} }] }], macros: list, plugins });
      r.select(c.select);
      r.lines();
      await c.act(r);
      await r.settle();
      assert.deepEqual(r.lines().filter((l) => /^SET_(KEYMAP|ROTARY):/.test(l)), c.sent ?? [], c.name);
      assert.deepEqual(r.deps.macros.list.map((m) => m.id), c.ids, c.name);
      assert.deepEqual(r.toasts.filter(([, kind]) => kind === 'error'), c.sent ? [] : [[NONE_FREE, 'error']], c.name);
    }
  });
});
