// Plugin actions in the key editor with the real plugin catalog: turning pairs, the value picker, steps of 0,
// macro reuse, view chips only on keys with a screen, and what a knob shows for a disabled plugin.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { editorRig } from './support/editor-rig.js';

const { createPluginCatalog } = await import('../../web/src/plugins.js');
const { createPluginsService } = await import('../../web/src/services/plugins.js');

const audio = {
  id: 'audio', name: 'Audio', icon: 'sound', enabled: true, error: null, hasRead: true, description: '',
  actions: [
    { op: 'vol', label: 'Volumen', targets: ['turn', 'key'], step: 5, hint: '', value: { min: 0, max: 100, step: 1, default: 50 } },
    { op: 'flat', label: 'Plano', targets: ['turn'], step: 0, hint: '', value: null },
    { op: 'mute', label: 'Silencio', targets: ['key'], step: 0, hint: '', value: null },
  ],
  views: [{ op: 'temp', label: 'Temperatura', icon: 'sun' }],
};
const other = { ...audio, id: 'otro', name: 'Otro', views: [] };
const off = { ...audio, id: 'off', name: 'Apagado', enabled: false };

let listed = [];
const catalog = createPluginCatalog({ plugins: { list: async () => listed } });
const services = createPluginsService(catalog);

async function rig() {
  listed = [audio, other, off];
  await catalog.refreshPluginCatalog();
  return editorRig({ plugins: services });
}

const stepOf = (r, id) => r.deps.macros.findMacro(id)?.actions;
// An element of the editor as its click handler reads it.
const el = (data, value) => ({ getAttribute: (name) => data[name.replace(/^data-/, '')] ?? null, value });

describe('plugin actions in the key editor', () => {
  test('a turn action on the right knob binds +5 clockwise and −5 anticlockwise; the picker keeps ±5', async () => {
    const r = await rig();
    r.select({ kind: 'rotary', slot: 3 });
    r.lines();
    await r.actions.handle('rotary-plugin', el({ plugin: 'audio', op: 'vol' }));
    assert.deepEqual(r.lines(), ['SET_ROTARY:0:3:2:251:1', 'SET_ROTARY:0:4:2:251:2']);
    assert.deepEqual(stepOf(r, 1), [{ type: 'plugin', plugin: 'audio', op: 'vol', value: 5 }]);
    assert.deepEqual(stepOf(r, 2), [{ type: 'plugin', plugin: 'audio', op: 'vol', value: -5 }]);
    await r.actions.handle('plugin-value-open', el({ plugin: 'audio', op: 'vol', mode: 'rotary' }));
    assert.equal(r.ed.pick.value, 5);
    await r.actions.handle('plugin-value-slider', el({}, '30'), { type: 'input' });
    await r.actions.handle('plugin-value-confirm', el({}));
    assert.deepEqual(r.lines(), ['SET_ROTARY:0:3:2:251:1', 'SET_ROTARY:0:4:2:251:2']);
    assert.deepEqual([stepOf(r, 1)[0].value, stepOf(r, 2)[0].value], [5, -5]);
    assert.equal(r.deps.macros.list.length, 2);
  });

  test('a step of 0 binds the selected slot only', async () => {
    const r = await rig();
    r.select({ kind: 'rotary', slot: 0 });
    r.lines();
    await r.actions.setPluginRotaryAction('audio', 'flat');
    assert.deepEqual(r.lines(), ['SET_ROTARY:0:0:2:251:1']);
    assert.deepEqual(stepOf(r, 1), [{ type: 'plugin', plugin: 'audio', op: 'flat' }]);
  });

  test('a key reuses its macro for the same plugin and takes a new one for another', async () => {
    const r = await rig();
    r.select({ kind: 'key', index: 0 });
    await r.actions.setPluginKeyAction('audio', 'mute');
    const first = r.ed.boundMacroId();
    await r.actions.setPluginKeyAction('audio', 'vol', 30);
    assert.equal(r.ed.boundMacroId(), first);
    assert.deepEqual(stepOf(r, first), [{ type: 'plugin', plugin: 'audio', op: 'vol', value: 30 }]);
    await r.actions.setPluginKeyAction('otro', 'mute');
    assert.notEqual(r.ed.boundMacroId(), first);
    assert.deepEqual(stepOf(r, first), [{ type: 'plugin', plugin: 'audio', op: 'vol', value: 30 }]);
  });

  test('view chips only where the key has a screen; disabled plugins offer nothing', async () => {
    const r = await rig();
    r.select({ kind: 'key', index: 0 });
    const withScreen = r.actions.pluginKeySections(true);
    const without = r.actions.pluginKeySections(false);
    assert.match(withScreen, /Audio · pantalla/);
    assert.doesNotMatch(without, / · pantalla/);
    assert.doesNotMatch(withScreen + without, /Apagado/);
    assert.match(without, /data-plugin="otro"/);
    // each plugin heading carries the mark of what only the desktop app runs
    const headings = [...withScreen.matchAll(/<h4>(.*?)<\/h4>/g)].map((m) => m[1]);
    assert.equal(headings.length, 3);
    for (const h of headings) assert.match(h, /<span class="desk-badge" title="Los complementos los ejecuta la app Teko en el PC.">PC<\/span>$/);
  });
});

describe('plugin actions in the knob inspector', () => {
  test('"Invertir giro" swaps the pair; a disabled plugin shows its text instead of its chips', async () => {
    const { createKnobInspector } = await import('../../web/src/views/knob-inspector.js');
    const r = await rig();
    r.select({ kind: 'rotary', slot: 3 });
    await r.actions.handle('rotary-plugin', el({ plugin: 'audio', op: 'vol' }));
    r.lines();
    await r.actions.handle('rotary-invert', el({}));
    assert.deepEqual(r.lines(), ['SET_ROTARY:0:3:2:251:2', 'SET_ROTARY:0:4:2:251:1']);

    const knob = createKnobInspector({ deps: r.deps, ed: r.ed, edit: r.edit, actions: r.actions,
      sections: { overrideNote: () => '' }, shortcutEditor: () => '' });
    r.ed.st.panelNav = 'gesture';
    const live = knob.render();
    assert.match(live, /data-act="rotary-plugin-tab" data-plugin="audio"/);
    assert.match(live, /Invertir giro/);
    listed = [{ ...audio, enabled: false }];
    await catalog.refreshPluginCatalog();
    const gone = knob.render();
    assert.match(gone, /El complemento «audio» no está instalado o está desactivado: el mando no hará nada hasta que vuelva\./);
    assert.doesNotMatch(gone, /data-plugin="audio" data-op=/);
    assert.doesNotMatch(gone, /rotary-plugin-tab/);
  });
});
