// The plugin catalog, plugin step texts, the "Complementos" card and the live key screens.
import { test, describe, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { installPage, settle } from './support/dom.js';

const window = installPage({ html: '<body><div id="settings-plugins" class="s-card"></div><div id="after"></div></body>' });
const { createPluginCatalog } = await import('../../web/src/plugins.js');
const { createPluginsPane } = await import('../../web/src/views/settings-plugins.js');
const { createLiveViews, drawLiveBar, livePauseWaitMs } = await import('../../web/src/live-oled.js');
const { newIconBitmap, getPixel } = await import('../../web/src/oled-bitmap.js');
const { escapeHtml } = await import('../../web/src/kit.js');
const { createPluginsService } = await import('../../web/src/services/plugins.js');
const doc = window.document;

const audio = {
  id: 'audio', name: 'Audio', icon: 'sound', enabled: true, error: null, hasRead: true, description: 'Sonido',
  version: '1.0', author: '',
  actions: [
    { op: 'vol', label: 'Volumen', targets: ['turn', 'key'], step: 5, hint: '', value: { min: 0, max: 100, step: 1, default: 50 } },
    { op: 'nudge', label: 'Empujar', targets: ['turn'], step: 2, hint: '', value: null },
    { op: 'mute', label: 'Silencio', targets: ['key'], step: 0, hint: '', value: null },
  ],
  views: [{ op: 'temp', label: 'Temperatura', icon: 'thermo' }],
  settings: null, values: {},
};

// A bridge whose plugin calls are recorded and answered by the test.
function pluginBridge(list) {
  const calls = [];
  const answers = {
    list: () => list,
    install: () => ({ ok: false, canceled: true }),
    setEnabled: (id, enabled) => ({ ok: true, enabled }),
    uninstall: () => ({ ok: true }),
    setSettings: () => ({}),
    test: () => ({ ok: true, detail: 'Hay 3 avisos' }),
    read: () => ({ ok: true, value: 50 }),
    openFolder: () => true,
  };
  const plugins = {};
  for (const name of Object.keys(answers)) {
    plugins[name] = async (...args) => {
      calls.push([name, ...args]);
      const a = answers[name](...args);
      if (a instanceof Error) throw a;
      return a;
    };
  }
  return { bridge: { plugins }, calls, answers };
}

describe('catalog and step texts', () => {
  test('describePluginStep', async () => {
    const { bridge } = pluginBridge([audio]);
    const catalog = createPluginCatalog(bridge);
    const services = createPluginsService(catalog);
    await catalog.refreshPluginCatalog();
    const cases = [
      [null, 'Sin asignar'],
      [{ plugin: 'ghost', op: 'x' }, 'Complemento «ghost» (no instalado)'],
      [{ plugin: 'audio', op: 'vol', value: 5 }, 'Volumen (5)'],
      [{ plugin: 'audio', op: 'vol', value: 0.1 + 0.2 }, 'Volumen (0.30000000000000004)'],
      [{ plugin: 'audio', op: 'nudge', value: -2 }, 'Empujar \u2212 2'],
      [{ plugin: 'audio', op: 'nudge', value: 2 }, 'Empujar + 2'],
      [{ plugin: 'audio', op: 'nudge', value: 0 }, 'Audio: empujar'],
      [{ plugin: 'audio', op: 'vol' }, 'Audio: volumen'],
      [{ plugin: 'audio', op: 'temp' }, 'Audio: temperatura (pantalla)'],
      [{ plugin: 'audio', op: 'zzz' }, 'Audio: acción desconocida'],
    ];
    for (const [step, text] of cases) assert.equal(catalog.describePluginStep(step), text, JSON.stringify(step));
    assert.equal(services.pluginStepLabel({ plugin: 'audio', op: 'vol', value: 5 }), 'Volumen (5)');
  });

  test('lookups see usable plugins only; a failed list empties the catalog', async () => {
    const off = { ...audio, id: 'off', name: 'Off', enabled: false };
    const broken = { ...audio, id: 'broken', name: 'broken', error: 'no se encuentra plugin.json', enabled: false };
    const { bridge, answers } = pluginBridge([audio, off, broken]);
    const catalog = createPluginCatalog(bridge);
    const services = createPluginsService(catalog);
    const other = createPluginCatalog(pluginBridge([]).bridge);
    let runs = 0;
    catalog.onPluginCatalogChange(() => runs++);
    const before = runs;
    await catalog.refreshPluginCatalog();
    assert.equal(runs, before + 1);
    assert.deepEqual(services.pluginsWithActionsFor('turn').map((p) => p.id), ['audio']);
    assert.deepEqual(services.pluginsWithViews().map((p) => p.id), ['audio']);
    assert.equal(services.pluginById('off').name, 'Off');
    assert.equal(other.findPlugin('audio'), null, 'each page has its own catalog');
    assert.equal(services.pluginAction('audio', 'mute').action.label, 'Silencio');
    assert.equal(services.pluginAction('audio', 'temp'), null);
    assert.deepEqual(catalog.pluginActionsFor(audio, 'key').map((a) => a.op), ['vol', 'mute']);
    answers.list = () => new Error('sin backend');
    assert.deepEqual(await catalog.refreshPluginCatalog(), []);
    assert.equal(catalog.describePluginStep({ plugin: 'audio', op: 'vol' }), 'Complemento «audio» (no instalado)');
    answers.read = () => new Error('x');
    assert.deepEqual(await catalog.readPluginValue('audio', 'temp'), { ok: false });
  });
});

// ---------------------------------------------------------------- the card

function paneRig(list) {
  doc.body.innerHTML = '<div id="settings-plugins" class="s-card"></div><div id="after"></div>';
  const rig = pluginBridge(list);
  rig.catalog = createPluginCatalog(rig.bridge);
  rig.toasts = [];
  rig.confirms = [];
  rig.confirmAnswer = true;
  const pane = createPluginsPane({
    bridge: () => rig.bridge,
    catalog: rig.catalog,
    hostHasFeature: () => true,
    ui: {
      escapeHtml,
      icon: (name, size) => `<i data-i="${escapeHtml(name)}" data-s="${size}"></i>`,
      appMark: () => '<span class="omark"></span>',
      toast: (text, kind, ms) => rig.toasts.push([text, kind ?? 'success', ms]),
      confirm: async (opts) => {
        rig.confirms.push(opts);
        return rig.confirmAnswer;
      },
    },
  });
  pane.init(doc.getElementById('settings-plugins'));
  rig.pane = pane;
  return rig;
}

const lamp = {
  id: 'lamp', name: 'Lámpara', icon: 'bulb', enabled: true, error: null, version: '2.1', description: 'Luz del salón',
  actions: [], views: [], hasRead: false,
  settings: {
    description: 'Pon la dirección de la lámpara.', hasTest: true,
    fields: [
      { key: 'host', label: 'Dirección', type: 'text', placeholder: '192.168.1.10', hint: 'IP o nombre', options: [] },
      { key: 'key', label: 'Clave', type: 'password', placeholder: '', hint: '', options: [] },
      { key: 'n', label: 'Brillo', type: 'number', placeholder: '', hint: '', options: [] },
      { key: 'auto', label: 'Automático', type: 'toggle', placeholder: '', hint: '', options: [] },
      { key: 'room', label: 'Sala', type: 'select', placeholder: '', hint: '', options: [{ value: 'a', label: 'Salón' }, { value: 'b', label: 'Cocina' }] },
    ],
  },
  values: { host: '10.0.0.2', key: 's3cr3t', n: 40, auto: true, room: 'b' },
};

describe('plugins card', () => {
  test('empty list, rows, broken and disabled plugins, hostile names as text', async () => {
    let rig = paneRig([]);
    await rig.catalog.refreshPluginCatalog();
    assert.equal(doc.getElementById('plugin-list').textContent, 'Todavía no hay ninguno instalado.');
    assert.equal(doc.getElementById('plugin-settings-cards').children.length, 0);
    assert.equal(doc.getElementById('settings-plugins').nextElementSibling.id, 'plugin-settings-cards');

    const evil = { ...lamp, id: 'evil', name: '<img src=x onerror=alert(1)>"\'', description: '<b>x</b>', icon: '" onmouseover="x', settings: null };
    const broken = { id: 'dir"<x>', name: 'dir"<x>', version: '—', icon: 'plug', error: 'no se encuentra plugin.json', enabled: false, actions: [], views: [], settings: null, values: {} };
    const off = { ...lamp, id: 'off', name: 'Off', enabled: false };
    rig = paneRig([broken, evil, lamp, off]);
    await rig.catalog.refreshPluginCatalog();
    const rows = [...doc.querySelectorAll('#plugin-list .plugin-row')];
    assert.equal(rows.length, 4);
    assert.ok(rows[0].classList.contains('has-error'));
    assert.equal(rows[0].querySelector('.plugin-row-desc').textContent, 'No se pudo cargar: no se encuentra plugin.json');
    assert.equal(rows[0].querySelector('[data-act="plugin-enable"]'), null);
    assert.equal(rows[0].querySelector('[data-act="plugin-remove"]').dataset.plugin, 'dir"<x>');
    assert.equal(rows[1].querySelector('.plugin-row-name').textContent, `${evil.name} ${evil.version}`);
    assert.equal(rows[1].querySelector('img'), null);
    assert.equal(rows[1].querySelector('.plugin-row-desc').textContent, '<b>x</b>');
    assert.equal(rows[1].querySelector('[data-i]').getAttribute('data-i'), evil.icon);
    const sw = rows[2].querySelector('[data-act="plugin-enable"]');
    assert.ok(sw.classList.contains('on'));
    assert.equal(sw.title, 'Desactivar');
    assert.equal(rows[3].querySelector('[data-act="plugin-enable"]').title, 'Activar');
    // Only the enabled, working plugin with fields gets a card.
    const cards = doc.querySelectorAll('#plugin-settings-cards .settings-card');
    assert.equal(cards.length, 1);
    assert.equal(cards[0].querySelector('.settings-card-title').textContent, 'Lámpara');
  });

  test('fields show the stored values; the password stays masked', async () => {
    const rig = paneRig([lamp]);
    await rig.catalog.refreshPluginCatalog();
    const host = doc.getElementById('plugin-settings-cards');
    const by = (key) => host.querySelector(`[data-key="${key}"]`);
    assert.equal(by('host').value, '10.0.0.2');
    assert.equal(by('host').getAttribute('placeholder'), '192.168.1.10');
    assert.equal(by('key').getAttribute('type'), 'password');
    assert.equal(by('key').getAttribute('autocomplete'), 'off');
    assert.equal(by('n').getAttribute('type'), 'number');
    assert.ok(by('auto').classList.contains('on'));
    assert.equal(by('room').value, 'b');
    assert.match(host.textContent, /IP o nombre/);
    assert.match(host.textContent, /Pon la dirección de la lámpara\./);
    assert.ok(doc.getElementById('plugin-status-lamp'));
  });

  test('handlers: settings, switches, test, enable, uninstall, install', async () => {
    const rig = paneRig([lamp]);
    await rig.catalog.refreshPluginCatalog();
    const host = doc.getElementById('plugin-settings-cards');
    const n = host.querySelector('[data-key="n"]');
    n.value = '';
    n.dispatchEvent(new window.Event('change', { bubbles: true }));
    host.querySelector('[data-key="auto"]').click();
    await settle();
    assert.deepEqual(rig.calls.filter((c) => c[0] === 'setSettings'), [['setSettings', 'lamp', { n: 0 }], ['setSettings', 'lamp', { auto: false }]]);

    rig.calls.length = 0;
    host.querySelector('[data-key="host"]').value = 'patio';
    host.querySelector('[data-act="plugin-test"]').click();
    await settle();
    const values = { host: 'patio', key: 's3cr3t', n: 0, auto: false, room: 'b' };
    assert.deepEqual(rig.calls, [['setSettings', 'lamp', values], ['test', 'lamp', values]]);
    assert.equal(doc.getElementById('plugin-status-lamp').textContent, 'Hay 3 avisos');
    assert.deepEqual(rig.toasts.pop(), ['El complemento responde', 'success', undefined]);
    rig.answers.test = () => ({ ok: false, error: 'respondió 404 Not Found' });
    doc.querySelector('[data-act="plugin-test"]').click();
    await settle();
    assert.equal(doc.getElementById('plugin-status-lamp').textContent, 'Sin respuesta (respondió 404 Not Found)');
    assert.deepEqual(rig.toasts.pop(), ['El complemento no responde', 'error', undefined]);

    rig.calls.length = 0;
    doc.querySelector('[data-act="plugin-enable"]').click();
    await settle();
    assert.deepEqual(rig.calls.slice(0, 2), [['setEnabled', 'lamp', false], ['list']]);

    rig.calls.length = 0;
    rig.confirmAnswer = false;
    doc.querySelector('[data-act="plugin-remove"]').click();
    await settle();
    assert.equal(rig.confirms.pop().titulo, '¿Desinstalar «Lámpara»?');
    assert.deepEqual(rig.calls, []);
    rig.confirmAnswer = true;
    rig.answers.uninstall = () => ({ ok: false, error: 'Permission denied' });
    doc.querySelector('[data-act="plugin-remove"]').click();
    await settle();
    assert.deepEqual(rig.toasts.pop(), ['No se pudo desinstalar: Permission denied', 'error', 5000]);
    rig.answers.uninstall = () => ({ ok: true });
    doc.querySelector('[data-act="plugin-remove"]').click();
    await settle();
    assert.deepEqual(rig.toasts.pop(), ['Complemento desinstalado', 'success', undefined]);

    const install = doc.getElementById('btn-plugin-install');
    install.click();
    await settle();
    assert.equal(rig.toasts.length, 0);  // canceled: nothing shown
    rig.answers.install = () => ({ ok: false, error: 'no se encuentra plugin.json' });
    install.click();
    assert.equal(install.disabled, true);
    await settle();
    assert.equal(install.disabled, false);
    assert.deepEqual(rig.toasts.pop(), ['No se pudo instalar: no se encuentra plugin.json', 'error', 6000]);
    rig.answers.install = () => ({ ok: true, plugin: { name: 'Lámpara' } });
    install.click();
    await settle();
    assert.deepEqual(rig.toasts.pop(), ['Complemento «Lámpara» instalado', 'success', undefined]);
    doc.getElementById('btn-plugin-folder').click();
    await settle();
    assert.equal(rig.calls.at(-1)[0], 'openFolder');
  });
});

// ---------------------------------------------------------------- live key screens

describe('live key screens', () => {
  const lit = (bm, y) => [...Array(72).keys()].filter((x) => getPixel(bm, x, y));
  test('the bar for a value', () => {
    const cases = [[50, 36], [0, 6], [100, 66], [150, 66], [-5, 6], [12.5, 14], [NaN, 6], ['x', 6], [null, 6]];
    for (const [value, right] of cases) {
      const bm = drawLiveBar(newIconBitmap(), value);
      const row = lit(bm, 30);
      assert.deepEqual([row[0], row[1], row.at(-2), row.at(-1)], [4, 6, right, 68], String(value));
      assert.equal(row.length, right - 6 + 1 + 2, String(value));
      assert.deepEqual(lit(bm, 26), [...Array(65).keys()].map((i) => i + 4));
      assert.deepEqual(lit(bm, 27), [4, 68]);
    }
  });

  function liveRig({ readDelay = null } = {}) {
    const pageKeys = Array.from({ length: 24 }, () => ({ modifier: 0, keycode: 0 }));
    const store = {
      connected: true, deviceInfo: { device: 'DALU_V4' }, activeProfileIdx: 1, pageIdx: 0, superActive: false,
      demoActive: false, profiles: [null, { pages: [{ keys: pageKeys }] }],
    };
    const macros = new Map();
    const plugins = new Map([['audio', { ...audio }], ['off', { ...audio, id: 'off', enabled: false }]]);
    const uploads = [];
    const stored = new Map();
    const timeouts = [];
    const rig = {
      store, pageKeys, macros, plugins, uploads, stored, events: [], reads: [], readDelay, timeouts,
      bind(key, macroId, step) {
        pageKeys[key] = { modifier: 251, keycode: macroId };
        macros.set(macroId, { id: macroId, actions: [{ type: 'plugin', ...step }] });
      },
    };
    rig.live = createLiveViews({
      store,
      findMacro: (id) => macros.get(id) ?? null,
      findPlugin: (id) => plugins.get(id) ?? null,
      pluginViews: (p) => p?.views ?? [],
      readPluginValue: async (id, op) => {
        rig.reads.push([id, op]);
        if (rig.readDelay) await rig.readDelay();
        return { ok: true, value: 50 };
      },
      iconSource: async (name) => name,
      placeIcon: () => newIconBitmap(),
      uploadIcon: async (profile, slot, bytes) => uploads.push(['up', profile, slot, bytes]),
      clearIcon: async (profile, slot) => uploads.push(['clear', profile, slot]),
      iconOf: (p, slot) => stored.get(slot) ?? null,
      hasIcon: (p, slot) => stored.has(slot),
      isWheel: () => false,
      setInterval: () => 1,
      clearInterval: () => {},
      // Time-outs fire only when the test says so.
      setTimeout: (fn, ms) => {
        const t = { fn, ms, cleared: false };
        timeouts.push(t);
        return t;
      },
      clearTimeout: (t) => {
        if (t) t.cleared = true;
      },
      log: { warn() {}, debug() {}, error() {} },
    });
    return rig;
  }

  test('which keys are live: layers, keys without screens, disabled plugins', () => {
    const rig = liveRig();
    rig.bind(0, 1, { plugin: 'audio', op: 'temp' });
    rig.bind(9, 2, { plugin: 'audio', op: 'temp' });   // key 10: no screen
    rig.bind(10, 3, { plugin: 'audio', op: 'temp' });  // key 11: screen 9
    rig.bind(11, 4, { plugin: 'audio', op: 'temp' });  // key 12: no screen
    rig.bind(1, 5, { plugin: 'off', op: 'temp' });
    rig.bind(2, 6, { plugin: 'audio', op: 'vol' });    // an action, not a view
    rig.bind(12 + 3, 7, { plugin: 'audio', op: 'temp' });
    assert.deepEqual(rig.live.liveViewKeys().map((e) => e.key), ['1:0:0', '1:0:9']);
    rig.store.superActive = true;
    assert.deepEqual(rig.live.liveViewKeys().map((e) => [e.key, e.slot]), [['1:0:13', 13]]);
    rig.store.connected = false;
    assert.deepEqual(rig.live.liveViewKeys(), []);
  });

  test('a pause during an older slow read uploads nothing between the restore and the end of the task', async () => {
    const release = [];
    const rig = liveRig({ readDelay: () => new Promise((r) => release.push(r)) });
    rig.bind(0, 1, { plugin: 'audio', op: 'temp' });
    rig.stored.set(0, new Uint8Array(360).fill(7));
    const slow = rig.live.pollLiveViews();   // an older pass, still reading
    await settle();
    rig.live.pollLiveViews();                // a newer pass: the key's read is still under way, none more
    await settle();
    assert.equal(release.length, 1);
    const log = [];
    const paused = rig.live.pauseLiveViews(async () => {
      log.push(['task-start', rig.uploads.length]);
      await settle();
      log.push(['task-end', rig.uploads.length]);
      return 'saved';
    });
    await settle();
    release.forEach((r) => r());  // the read answers now, during the pause, within its bound
    await slow;
    assert.equal(await paused, 'saved');
    // The only upload before the task ends is the restore of the stored icon.
    const restoredAt = rig.uploads.findIndex((u) => u[0] === 'up' && u[3][0] === 7);
    assert.equal(restoredAt, 0);
    assert.deepEqual(log, [['task-start', 1], ['task-end', 1]]);
    // Once the pause ends the key goes live again at once.
    assert.equal(rig.reads.length, 2);
    release[1]();
    await settle();
    assert.equal(rig.uploads.length, 2);
    assert.equal(rig.uploads[1][3][0], 0);
  });

  test('a read that never answers: one request per key, and the save goes once its bound is over', async () => {
    const rig = liveRig({ readDelay: () => new Promise(() => {}) });
    rig.bind(0, 1, { plugin: 'audio', op: 'temp' });
    rig.bind(1, 2, { plugin: 'audio', op: 'temp' });
    rig.stored.set(0, new Uint8Array(360).fill(7));
    for (let i = 0; i < 5; i++) {
      rig.live.pollLiveViews();  // every 2 s while the server hangs
      await settle();
    }
    assert.deepEqual(rig.reads, [['audio', 'temp'], ['audio', 'temp']]);
    let ran = false;
    const saved = rig.live.pauseLiveViews(async () => {
      ran = true;
      return 'saved';
    });
    await settle();
    assert.equal(ran, false);  // waiting for the reads, but only for a while
    const bound = rig.timeouts.filter((t) => !t.cleared);
    assert.deepEqual(bound.map((t) => t.ms), [livePauseWaitMs]);
    bound[0].fn();
    assert.equal(await saved, 'saved');
    // Key 1 had its stored icon put back before the save; key 2 has none known and is left alone.
    assert.deepEqual(rig.uploads.map((u) => [u[0], u[2], u[3]?.[0]]), [['up', 0, 7]]);
    // After the save the keys still owe their answers: nothing is asked again.
    await settle();
    assert.equal(rig.reads.length, 2);
  });
});
