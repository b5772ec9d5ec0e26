// Automatic profile switching: rule matching, the profile switch on the virtual keyboard, keeping rules in
// range, the screen's actions and its escaping of window titles.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { installPage, settle } from './support/dom.js';
import { FakeBridge } from './support/fake-bridge.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';

const window = installPage();
const doc = window.document;
const $ = (id) => doc.getElementById(id);
const { createDeviceClient } = await import('../../web/src/device-client.js');
const { createStore } = await import('../../web/src/store.js');
const { createProfileSync } = await import('../../web/src/profile-sync.js');
const { createPageConfig, mergeConfig } = await import('../../web/src/page-config.js');
const { createVariants } = await import('../../web/src/variaciones.js');
const { createAutoView, ruleText, matchRule, START_FAILED_TEXT, AVAILABLE_RETRY_MS, NO_PROGRAM_TEXT } = await import('../../web/src/views/auto.js');

const quiet = { warn() {}, error() {}, info() {}, debug() {}, log() {} };
const pristine = $('view-auto').cloneNode(true);

// The desktop's foreground commands, driven by the test.
// `onStart`: what the desktop does when a watcher starts (the real one announces the window in front).
function foregroundHost({ available = true, starts = true, current = null, onStart = null } = {}) {
  const fg = {
    isAvailable: available,
    available: async () => fg.isAvailable,
    current: async () => fg.record,
    start: async () => {
      fg.calls.push('start');
      if (starts) onStart?.(fg);
      return starts;
    },
    stop: async () => {
      fg.calls.push('stop');
      return true;
    },
    onChange: (fn) => fg.listeners.push(fn),
    listeners: [],
    calls: [],
    record: current,
    announce(record) {
      fg.record = record;
      for (const fn of fg.listeners) fn(record);
    },
  };
  return fg;
}

async function rig({ autoProfile = { enabled: true, rules: [], fallback: null }, fg = {}, profiles = 4, extra = {}, connect = true, before = null } = {}) {
  $('view-auto').replaceWith(pristine.cloneNode(true));
  const model = new KeyboardModel({ profiles });
  const bridge = new FakeBridge({ model, port: '/dev/ttyV0' });
  const host = { doc: { autoProfile, ...extra } };
  bridge.getConfig = async () => structuredClone(host.doc);
  bridge.setConfig = async (patch) => {
    host.doc = mergeConfig(host.doc, patch);
    return true;
  };
  bridge.foreground = foregroundHost(fg);
  const client = createDeviceClient({ bridge });
  const state = createStore();
  const sync = createProfileSync({ client, state, log: quiet });
  const config = createPageConfig(bridge);
  client.startConnectionRouting();
  const variants = createVariants({ state, client, withPage: sync.withPage, config, log: quiet });
  await variants.loadVariants();
  // As the page's connection: the device's key and a variant an earlier run left on it, then the device
  // counts as read (the tests that connect read its profiles themselves).
  client.onDeviceEvent('connected', (info) => {
    state.store.connected = true;
    state.store.deviceInfo = info;
    variants.restoreLeftoverVariant(info.port, true);
    variants.deviceRead();
  });
  before?.(model);
  if (connect) {
    bridge.attach();
    await bridge.settle();
    await sync.syncProfiles();
  }
  const toasts = [];
  const timers = [];
  const view = createAutoView({
    bridge: () => bridge, state, client, sync, variants, config, doc: () => doc,
    toast: (text, kind) => toasts.push([text, kind]),
    onConnected: (fn) => client.onDeviceEvent('connected', fn),
    later: (fn, ms) => timers.push([fn, ms]),
  });
  await view.init();
  const sent = () => bridge.sent.filter((l) => l.startsWith('SET_PROFILE'));
  return { model, bridge, client, state, sync, store: state.store, view, host, toasts, timers, sent, variants, fg: bridge.foreground };
}

// Until the keyboard has answered everything and nothing more is being sent.
async function idle(r) {
  let seen = -1;
  while (seen !== r.bridge.sent.length) {
    seen = r.bridge.sent.length;
    await r.bridge.settle();
    await settle(20);
  }
}

const record = (process, title = '') => ({ process, title, path: `/usr/bin/${process}` });
const click = (el) => el.dispatchEvent(new window.MouseEvent('click', { bubbles: true }));
const change = (el, value) => {
  el.value = value;
  el.dispatchEvent(new window.Event('change', { bubbles: true }));
};

describe('matching', () => {
  test('the first rule whose text is found wins; fields, blanks and capitals', () => {
    const code = { id: 'a', match: 'code', field: 'any', profile: 1 };
    const vsc = { id: 'b', match: 'visual studio code', field: 'title', profile: 2 };
    const cases = [
      [[code, vsc], record('code', 'main.c - Visual Studio Code'), 'a'],
      [[vsc, code], record('code', 'main.c - Visual Studio Code'), 'b'],
      [[{ id: 'p', match: 'chrome', field: 'process' }], record('firefox', 'chrome://settings'), null],
      [[{ id: 'p', match: 'chrome', field: 'any' }], record('firefox', 'chrome://settings'), 'p'],
      [[{ id: 't', match: 'chrome', field: 'title' }], record('chrome', 'Nueva pestaña'), null],
      [[{ id: 'u', match: '  GIMP  ', field: 'any' }], record('gimp-2.10', ''), 'u'],
      [[{ id: 'e', match: '', field: 'any' }, { id: 'f', match: '   ', field: 'any' }], record('gimp', 'x'), null],
      [[{ id: 'n', field: 'any' }], record('gimp', 'x'), null],
      [[code], null, null],
    ];
    for (const [rules, rec, want] of cases) assert.equal(matchRule(rules, rec)?.id ?? null, want, JSON.stringify([rules, rec]));
    assert.equal(ruleText('any', { process: 'Code', title: 'X' }), 'code x');
    assert.equal(ruleText('process', { title: 'X' }), '');
  });
});

describe('switching on the keyboard', () => {
  test('a window change sends exactly one SET_PROFILE, none when the profile is already active', async () => {
    const r = await rig({ autoProfile: { enabled: true, rules: [{ id: 'r1', match: 'gimp', profile: 1, field: 'any' }], fallback: null } });
    r.fg.announce(record('gimp', 'Imagen'));
    await settle(20);
    assert.deepEqual(r.sent(), ['SET_PROFILE:1']);
    assert.equal(r.store.activeProfileIdx, 1);
    assert.equal(r.model.ram.activeProfile, 1);
    assert.equal(r.view.state.lastApplied, 'r1');
    r.fg.announce(record('gimp', 'Otra imagen'));
    await settle(20);
    assert.deepEqual(r.sent(), ['SET_PROFILE:1']);
    assert.match($('view-auto').querySelector('.rule-card.is-active .rule-applying').textContent, /^Aplicando /);
    const rows = [...$('view-auto').querySelectorAll('.auto-profiles li')];
    assert.equal(rows.findIndex((li) => li.textContent.includes('activo')), 1);
  });

  test('no rule: the fallback applies; with no fallback nothing is sent', async () => {
    const r = await rig({ autoProfile: { enabled: true, rules: [{ id: 'r1', match: 'gimp', profile: 1, field: 'any' }], fallback: 2 } });
    r.fg.announce(record('kicad'));
    await settle(20);
    assert.deepEqual(r.sent(), ['SET_PROFILE:2']);
    assert.equal(r.view.state.lastApplied, 'fallback');
    const r2 = await rig({ autoProfile: { enabled: true, rules: [], fallback: null } });
    r2.fg.announce(record('kicad'));
    await settle(20);
    assert.deepEqual(r2.sent(), []);
    assert.equal(r2.view.state.lastApplied, 'fallback');
    assert.match($('view-auto').querySelector('.auto-status').textContent, /Sin regla que encaje/);
  });

  test('switched off, disconnected, on the wheel or during the demonstration nothing is sent', async () => {
    const off = await rig({ autoProfile: { enabled: false, rules: [], fallback: 1 } });
    off.fg.announce(record('x'));
    await settle(20);
    assert.deepEqual(off.sent(), []);
    const demo = await rig({ autoProfile: { enabled: true, rules: [], fallback: 1 } });
    demo.store.demoActive = true;
    demo.fg.announce(record('x'));
    await settle(20);
    assert.deepEqual(demo.sent(), []);
    const away = await rig({ autoProfile: { enabled: true, rules: [], fallback: 1 }, connect: false });
    away.fg.announce(record('x'));
    await settle(20);
    assert.deepEqual(away.sent(), []);
    // After a connection the profile follows the window in front, later.
    away.bridge.attach();
    await away.bridge.settle();
    await settle(10);
    const [fn, ms] = away.timers.at(-1);
    assert.equal(ms, 1500);
    await fn();
    assert.deepEqual(away.sent(), ['SET_PROFILE:1']);
  });

  test('a refused switch is silent and keeps the last applied rule', async () => {
    const r = await rig({ autoProfile: { enabled: true, rules: [{ id: 'r1', match: 'gimp', profile: 1, field: 'any' }], fallback: null } });
    r.bridge.respond = (line) => (line.startsWith('SET_PROFILE') ? ['ERR:PROFILE'] : r.model.handle(line));
    r.fg.announce(record('gimp'));
    await settle(20);
    assert.deepEqual(r.sent(), ['SET_PROFILE:1']);
    assert.equal(r.view.state.lastApplied, null);
    assert.deepEqual(r.toasts, []);
  });
});

describe('rules kept in range', () => {
  test('shiftProfiles after removing profile 1 of 4', async () => {
    const rules = [0, 1, 3].map((p) => ({ id: `r${p}`, match: `m${p}`, profile: p, field: 'any' }));
    const r = await rig({ autoProfile: { enabled: false, rules, fallback: 3 } });
    r.view.shiftProfiles(1);
    await settle();
    assert.deepEqual(r.host.doc.autoProfile.rules.map((x) => [x.id, x.profile]), [['r0', 0], ['r3', 2]]);
    assert.equal(r.host.doc.autoProfile.fallback, 2);
  });

  test('clampRules saves only while filming is off', async () => {
    const rules = [{ id: 'r5', match: 'x', profile: 5, field: 'any' }];
    const r = await rig({ autoProfile: { enabled: false, rules, fallback: 6 }, profiles: 3 });
    r.store.notify();
    await settle();
    assert.equal(r.host.doc.autoProfile.rules[0].profile, 2);
    assert.equal(r.host.doc.autoProfile.fallback, 2);

    const f = await rig({ autoProfile: { enabled: false, rules: structuredClone(rules), fallback: null }, profiles: 3, connect: false });
    f.store.rodajeEstado = 'grabando';
    f.store.notify(); // seen as a filming change: reloads
    await settle();
    f.bridge.attach();
    await f.bridge.settle();
    f.store.connected = true;
    f.store.profiles = [{}, {}, {}];
    f.store.notify();
    await settle();
    assert.equal(f.view.state.rules[0].profile, 2);
    assert.equal(f.host.doc.autoProfile.rules[0].profile, 5);
  });

  test('addRulesFor adds each new program once, lower-cased, as a program rule', async () => {
    const r = await rig({ autoProfile: { enabled: false, rules: [{ id: 'a', match: 'GIMP ', profile: 0, field: 'any' }], fallback: null } });
    assert.equal(r.view.addRulesFor(['gimp', 'Blender', 'blender'], 2), 1);
    assert.equal(r.view.addRulesFor([], 2), 0);
    await settle();
    const added = r.host.doc.autoProfile.rules[1];
    assert.deepEqual([added.match, added.profile, added.field], ['blender', 2, 'process']);
    assert.match(added.id, /^r\d+[0-9a-z]{0,4}$/);
    assert.equal(matchRule(r.view.state.rules, record('blender')).id, added.id);
    const none = await rig({ fg: { available: false } });
    assert.equal(none.view.addRulesFor(['gimp'], 0), 0);
  });
});

describe('the screen', () => {
  test('without the watcher the unavailable panel shows', async () => {
    await rig({ fg: { available: false } });
    const text = $('view-auto').textContent;
    assert.match(text, /Solo disponible en el escritorio X11/);
    assert.match(text, /necesita la app Teko en una sesión X11/);
  });

  test('the card and the side texts say that closing the window to the tray stops switching', async () => {
    await rig();
    const view = $('view-auto');
    const tip = view.querySelector('.auto-card .omark').getAttribute('data-tip');
    const side = [...view.querySelectorAll('.auto-text')].map((p) => p.textContent).join(' ');
    for (const text of [tip, side]) {
      assert.match(text, /bandeja/);
      assert.doesNotMatch(text, /vale con|basta con/);
    }
  });

  test('a hostile title or program name stays text', async () => {
    const evil = '"><img src=x onerror=alert(1)>';
    const r = await rig({ autoProfile: { enabled: true, rules: [{ id: 'r1', match: evil, profile: 0, field: 'any' }], fallback: null } });
    r.fg.announce({ process: evil, title: evil, path: '' });
    await settle(20);
    r.view.render();
    const view = $('view-auto');
    assert.equal(view.querySelectorAll('img').length, 0);
    assert.equal(view.querySelector('.auto-title').textContent, evil);
    assert.equal(view.querySelector('.auto-process').textContent, evil);
    assert.equal(view.querySelector('[data-act="rule-match"]').value, evil);
    assert.equal(view.querySelector('.rule-name').getAttribute('title'), evil);
  });

  test('actions: add the current program, a chip, a blank card, move, edit and remove', async () => {
    const r = await rig({ autoProfile: { enabled: true, rules: [], fallback: null } });
    const view = $('view-auto');
    const act = (name) => view.querySelector(`[data-act="${name}"]`);
    click(act('add-current'));
    assert.deepEqual(r.toasts.at(-1), ['Aún no se ha detectado ninguna ventana', 'error']);
    r.fg.announce(record('GIMP-2.10', 'x'));
    await settle(20);
    click(act('add-current'));
    click(act('add-current'));
    assert.deepEqual(r.toasts.at(-1), ['Esa aplicación ya tiene tarjeta', 'info']);
    click(view.querySelector('[data-act="add-suggestion"][data-match="kicad"]'));
    click(act('add-blank'));
    assert.deepEqual(r.view.state.rules.map((x) => [x.match, x.field]), [['gimp-2.10', 'any'], ['kicad', 'any'], ['', 'any']]);
    assert.equal(view.querySelectorAll('.rule-card').length, 3);
    assert.match(view.textContent, /gana la de más arriba/);
    click(view.querySelectorAll('[data-act="move-up"]')[2]);
    assert.deepEqual(r.view.state.rules.map((x) => x.match), ['gimp-2.10', '', 'kicad']);
    change(view.querySelectorAll('[data-act="rule-match"]')[1], '  Writer ');
    assert.equal(r.view.state.rules[1].match, 'Writer');
    assert.equal(view.querySelectorAll('.rule-name')[1].textContent, 'Writer');
    change(view.querySelectorAll('[data-act="rule-field"]')[1], 'title');
    change(view.querySelector('[data-act="fallback"]'), '2');
    assert.equal(r.view.state.fallback, 2);
    click(view.querySelectorAll('[data-act="remove"]')[0]);
    await settle();
    assert.deepEqual(r.host.doc.autoProfile.rules.map((x) => [x.match, x.field]), [['Writer', 'title'], ['kicad', 'any']]);
    assert.equal(r.host.doc.autoProfile.fallback, 2);
    const chips = [...view.querySelectorAll('[data-act="add-suggestion"]')].map((c) => c.textContent);
    assert.deepEqual(chips, ['GIMP', 'KiCad', 'Kdenlive', 'VS Code', 'Calc', 'Writer', 'Chrome', 'Blender']);
  });

  test('"Añadir la app actual" and the status block read the same window record', async () => {
    const cases = [
      { what: 'no window yet', record: null, toast: 'Aún no se ha detectado ninguna ventana', process: '—', title: 'Sin detección todavía' },
      // A window that names no process of this machine (no _NET_WM_PID, as an xmessage): its title, no program.
      { what: 'a window without a program', record: { process: '', title: 'xmessage', path: '' }, toast: NO_PROGRAM_TEXT, process: NO_PROGRAM_TEXT, title: 'xmessage' },
    ];
    for (const c of cases) {
      const r = await rig({ autoProfile: { enabled: true, rules: [], fallback: null } });
      if (c.record) r.fg.announce(c.record);
      await settle(20);
      const view = $('view-auto');
      click(view.querySelector('[data-act="add-current"]'));
      assert.deepEqual(r.toasts.at(-1), [c.toast, 'error'], c.what);
      assert.deepEqual(r.view.state.rules, [], c.what);
      assert.equal(view.querySelector('.auto-process').textContent, c.process, c.what);
      assert.equal(view.querySelector('.auto-title').textContent, c.title, c.what);
    }
  });

  test('turning switching on: a refused watcher gives the toast and stays off', async () => {
    const r = await rig({ autoProfile: { enabled: false, rules: [], fallback: null }, fg: { starts: false } });
    click($('view-auto').querySelector('[data-act="toggle"]'));
    await settle(20);
    assert.deepEqual(r.toasts, [[START_FAILED_TEXT, 'error']]);
    assert.equal(r.view.state.enabled, false);
    assert.equal(r.host.doc.autoProfile.enabled, false);
    assert.equal($('view-auto').querySelector('[data-act="toggle"]').classList.contains('on'), false);
  });

  test('turning switching on before any window applies the fallback; off stops the watcher', async () => {
    const r = await rig({ autoProfile: { enabled: false, rules: [], fallback: 3 } });
    click($('view-auto').querySelector('[data-act="toggle"]'));
    await settle(20);
    assert.deepEqual(r.sent(), ['SET_PROFILE:3']);
    assert.equal(r.host.doc.autoProfile.enabled, true);
    click($('view-auto').querySelector('[data-act="toggle"]'));
    await settle(20);
    assert.deepEqual(r.fg.calls, ['start', 'stop']);
    assert.equal(r.host.doc.autoProfile.enabled, false);
  });
});

describe('where the keyboard ends', () => {
  const RULES = [
    { id: 'rg', match: 'gimp', profile: 2, field: 'any' },
    { id: 'rk', match: 'kicad', profile: 1, field: 'any' },
  ];
  // A variant of profile 2 for the GIMP window: key slot 3 becomes keycode 9.
  const VARIANT = { id: 'v1', profile: 2, page: 0, name: 'Pincel', matches: ['gimp'], field: 'any', keys: { 3: { modifier: 0, keycode: 9 } }, rotary: {}, labels: {} };

  test('a burst of window changes ends on the profile and variant of the last window', async () => {
    const burst = (n, last) => [...Array.from({ length: n }, (_, i) => (i % 2 ? 'gimp' : 'kicad')), last];
    const cases = [
      // From KiCad's profile: GIMP then KiCad at once; the second must not be taken for "already active".
      { start: 'kicad', seq: ['gimp', 'kicad'], profile: 1, variant: false },
      { start: 'kicad', seq: burst(20, 'gimp'), profile: 2, variant: true },
      { start: 'gimp', seq: burst(20, 'kicad'), profile: 1, variant: false },
    ];
    for (const c of cases) {
      const r = await rig({ autoProfile: { enabled: true, rules: RULES, fallback: 0 }, extra: { profileVariants: [VARIANT] } });
      r.fg.announce(record(c.start));
      await idle(r);
      for (const p of c.seq) r.fg.announce(record(p));
      await idle(r);
      const what = JSON.stringify(c);
      assert.equal(r.model.ram.activeProfile, c.profile, what);
      assert.equal(r.store.activeProfileIdx, c.profile, what);
      assert.deepEqual(r.model.ram.profiles[2].pages[0].keys[3], c.variant ? [0, 9] : [0, 0], what);
      assert.equal(r.variants.appliedVariant()?.id ?? null, c.variant ? 'v1' : null, what);
    }
  });

  test('connected before its profiles are read: the variant is written once they are', async () => {
    const r = await rig({ autoProfile: { enabled: true, rules: RULES, fallback: 0 }, extra: { profileVariants: [VARIANT] }, connect: false });
    r.fg.announce(record('gimp'));
    r.bridge.attach();
    await idle(r);
    const [apply, ms] = r.timers.at(-1);
    assert.equal(ms, 1500);
    await apply();
    await idle(r);
    assert.equal(r.model.ram.activeProfile, 2);
    assert.equal(r.variants.appliedVariant(), null);
    await r.sync.syncProfiles();
    await idle(r);
    assert.deepEqual(r.model.ram.profiles[2].pages[0].keys[3], [0, 9]);
    assert.equal(r.variants.appliedVariant()?.id, 'v1');
  });

  test('a rule edit applies the window in front again', async () => {
    const r = await rig({ autoProfile: { enabled: true, rules: [], fallback: null } });
    const view = $('view-auto');
    r.fg.announce(record('gimp', 'Sin título'));
    await idle(r);
    assert.deepEqual(r.sent(), []);
    const steps = [
      ['a template adds a rule for the program', () => r.view.addRulesFor(['gimp'], 3), 3],
      ['its profile changes', () => change(view.querySelector('[data-act="rule-profile"]'), '1'), 1],
      ['its text no longer matches', () => change(view.querySelector('[data-act="rule-match"]'), 'kicad'), 1],
      ['a default profile is chosen', () => change(view.querySelector('[data-act="fallback"]'), '2'), 2],
      ['the rule matches again', () => change(view.querySelector('[data-act="rule-match"]'), 'GIMP'), 1],
      ['the rule is removed', () => click(view.querySelector('[data-act="remove"]')), 2],
    ];
    for (const [what, act, profile] of steps) {
      act();
      await idle(r);
      assert.equal(r.model.ram.activeProfile, profile, what);
    }
  });

  test('turning switching on applies the window in front once, whenever the watcher announces it', async () => {
    // The record kept from before a stop is KiCad's; the new watcher sees GIMP in front.
    const orders = {
      'before the start answers': (fg) => fg.announce(record('gimp')),
      'after the start answered': (fg) => {
        fg.record = record('gimp');
        setImmediate(() => fg.announce(record('gimp')));
      },
    };
    for (const [order, onStart] of Object.entries(orders)) {
      const r = await rig({ autoProfile: { enabled: false, rules: RULES, fallback: 0 }, fg: { current: record('kicad'), onStart } });
      click($('view-auto').querySelector('[data-act="toggle"]'));
      await idle(r);
      assert.deepEqual(r.sent(), ['SET_PROFILE:2'], order);
      assert.equal(r.model.ram.activeProfile, 2, order);
    }
  });

  test('a window manager that comes later: the view asks again, starts the watcher and applies the window', async () => {
    const r = await rig({
      autoProfile: { enabled: true, rules: RULES, fallback: 0 },
      fg: { available: false, current: null, onStart: (fg) => fg.announce(record('gimp')) },
    });
    assert.match($('view-auto').textContent, /Solo disponible en el escritorio X11/);
    assert.deepEqual(r.sent(), []);
    // Still nothing: asked again later.
    let [retry, ms] = r.timers.find(([, t]) => t === AVAILABLE_RETRY_MS);
    r.timers.length = 0;
    await retry();
    assert.match($('view-auto').textContent, /Solo disponible en el escritorio X11/);
    [retry, ms] = r.timers.find(([, t]) => t === AVAILABLE_RETRY_MS);
    assert.equal(ms, AVAILABLE_RETRY_MS);
    r.fg.isAvailable = true;
    await retry();
    await idle(r);
    assert.ok($('view-auto').querySelector('[data-act="toggle"]').classList.contains('on'));
    assert.deepEqual(r.fg.calls, ['start']);
    assert.deepEqual(r.sent(), ['SET_PROFILE:2']);
    assert.equal(r.model.ram.activeProfile, 2);
  });
});

describe('the page as composed', () => {
  test('init(): a keyboard that connects while the view is starting gets the profile of the window in front', async () => {
    $('view-auto').replaceWith(pristine.cloneNode(true));
    const realFetch = globalThis.fetch;
    // No network: the compatibility table answers at once.
    globalThis.fetch = async () => ({ ok: true, status: 200, json: async () => ({ schema: 1, rev: 1, fwMin: '2.0', firmware: {} }) });
    try {
      const { createPage } = await import('../../web/src/index.js');
      const model = new KeyboardModel({ profiles: 3 });
      const bridge = new FakeBridge({ model, port: '/dev/ttyV0' });
      let stored = { autoProfile: { enabled: true, rules: [{ id: 'rg', match: 'gimp', profile: 2, field: 'any' }], fallback: null } };
      bridge.getConfig = async () => structuredClone(stored);
      bridge.setConfig = async (patch) => {
        stored = mergeConfig(stored, patch);
        return true;
      };
      // The watcher announced GIMP before the page was there; the desktop answers the view's first question
      // only once the keyboard is connected.
      bridge.foreground = foregroundHost({ current: record('gimp', 'Sin título') });
      let answer;
      const asked = new Promise((resolve) => (answer = resolve));
      bridge.foreground.available = () => asked;
      const page = createPage({ bridge, doc: () => doc, hostHasFeature: () => true });
      // As the page's start-up: the filming state is read, the connection routed, then the view starts.
      await page.filmingMode.ensureFilmingLoaded();
      page.client.startConnectionRouting();
      page.connection.initConnection();
      const starting = page.auto.init();
      bridge.attach();
      await settle();
      assert.equal(page.store.connected, true);
      answer(true);
      await starting;
      const end = Date.now() + 15000;
      while (model.ram.activeProfile !== 2 && Date.now() < end) await new Promise((resolve) => setTimeout(resolve, 50));
      assert.equal(model.ram.activeProfile, 2);
      assert.deepEqual(bridge.sent.filter((l) => l.startsWith('SET_PROFILE')), ['SET_PROFILE:2']);
    } finally {
      globalThis.fetch = realFetch;
    }
  });
});

describe('a restart with the variant left on the keyboard', () => {
  // Until `cond()` holds (15 s at most).
  async function until(cond, what) {
    const end = Date.now() + 15000;
    while (!(await cond())) {
      if (Date.now() > end) throw new Error(`no ${what}`);
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
  }

  // The page as the program starts it, with GIMP in front, over `model` and the stored configuration in
  // `host`. The device list is answered only once the view has applied the window in front, as when the
  // watcher's first announcement comes early in the connection. Answers when the connection has read the
  // keyboard and the variant is on it again (written once the start-up lets the keyboard go).
  async function run(model, host) {
    $('view-auto').replaceWith(pristine.cloneNode(true));
    const { createPage } = await import('../../web/src/index.js');
    const bridge = new FakeBridge({ model, port: '/dev/ttyV0' });
    bridge.getConfig = async () => structuredClone(host.doc);
    bridge.setConfig = async (patch) => {
      host.doc = mergeConfig(host.doc, patch);
      return true;
    };
    bridge.foreground = foregroundHost({ current: record('gimp', 'Sin título') });
    const page = createPage({ bridge, doc: () => doc, hostHasFeature: () => true });
    const list = bridge.listDevices.bind(bridge);
    bridge.listDevices = async () => {
      await until(() => page.auto.state.lastApplied !== null, 'apply by the view');
      return list();
    };
    let reads = 0;
    const syncProfiles = page.sync.syncProfiles;
    page.sync.syncProfiles = (...args) => syncProfiles(...args).finally(() => (reads += 1));
    await page.filmingMode.ensureFilmingLoaded();
    await page.variants.loadVariants();
    page.pcCopy.startMirrorSaving();
    page.connection.setStartupLoad(page.pcCopy.loadMirror());
    page.client.startConnectionRouting();
    page.connection.initConnection();
    await page.auto.init();
    bridge.attach();
    bridge.foreground.announce(record('gimp', 'Sin título'));
    await until(() => reads >= 1 && page.variants.appliedVariant()?.id === 'v1', 'variant after the start');
    await page.variants.evaluateVariants();
    return { bridge, page };
  }

  test('the keyboard is read with the key\'s own value, then gets the variant; the record names the keyboard', async () => {
    const realFetch = globalThis.fetch;
    globalThis.fetch = async () => ({ ok: true, status: 200, json: async () => ({ schema: 1, rev: 1, fwMin: '2.0', firmware: {} }) });
    try {
      const model = new KeyboardModel({ profiles: 3 });
      const variant = { id: 'v1', profile: 2, page: 0, name: 'Pincel', matches: ['gimp'], field: 'any', keys: { 3: { modifier: 0, keycode: 9 } }, rotary: {}, labels: {} };
      const host = { doc: { autoProfile: { enabled: true, rules: [{ id: 'rg', match: 'gimp', profile: 2, field: 'any' }], fallback: null }, profileVariants: [variant] } };
      const named = { id: 'v1', profile: 2, page: 0, clave: '/dev/ttyV0' };
      const key3 = (lines) => lines.filter((l) => l.startsWith('SET_KEYMAP:2:3:'));
      // The first run leaves the variant on the keyboard and its PC copy saved.
      const first = await run(model, host);
      assert.deepEqual(key3(first.bridge.sent), ['SET_KEYMAP:2:3:0:9']);
      await until(() => host.doc.deviceMirrors?.['/dev/ttyV0'], 'PC copy');
      assert.deepEqual(host.doc.variacionPuesta, named);
      first.bridge.detach();
      for (let restart = 1; restart <= 2; restart++) {
        const { bridge, page } = await run(model, host);
        // Taken off before the reading, written again after it: never taken off once written.
        assert.deepEqual(key3(bridge.sent), ['SET_KEYMAP:2:3:0:0', 'SET_KEYMAP:2:3:0:9'], `restart ${restart}`);
        assert.deepEqual(model.ram.profiles[2].pages[0].keys[3], [0, 9]);
        assert.deepEqual(page.store.profiles[2].pages[0].keys[3], { modifier: 0, keycode: 0 }, `restart ${restart}: the key's own value`);
        assert.deepEqual(host.doc.variacionPuesta, named, `restart ${restart}`);
        bridge.detach();
      }
    } finally {
      globalThis.fetch = realFetch;
    }
  });
});
