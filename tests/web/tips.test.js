// The tips view and the tip notices: the catalogue, availability by device feature, the cards, the actions,
// the lazy videos, opening at a tip, and the notice rules (quiet start, toasts, once a day, seen tips).
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { installPage, settle } from './support/dom.js';

const window = installPage();
const doc = window.document;
const $ = (id) => doc.getElementById(id);
const { createPageConfig } = await import('../../web/src/page-config.js');
const { createTipsView, TIPS, CATEGORIES, tipAvailable } = await import('../../web/src/views/tips.js');
const { createStore } = await import('../../web/src/store.js');

function rig({ config = {}, tips, connected = true, info = { fw: '4.36' }, view = 'view-dashboard', videos = { intro: 'data:video/mp4;base64,AAAA' } } = {}) {
  const state = createStore();
  Object.assign(state.store, { connected, deviceInfo: connected ? info : null });
  let stored = structuredClone(config);
  const video = [];
  const bridge = {
    getConfig: async () => structuredClone(stored),
    setConfig: async (patch) => { stored = { ...stored, ...patch }; return stored; },
    tips: { videoSrc: async (id) => { video.push(id); return videos[id] ?? null; } },
  };
  const shown = [];
  const went = [];
  let toastOn = false;
  let currentView = view;
  const tipsView = createTipsView({
    doc: () => doc,
    store: state.store,
    bridge: () => bridge,
    config: createPageConfig(bridge),
    tips,
    navigate: (v, p) => went.push([v, p]),
    currentView: () => currentView,
    toastVisible: () => toastOn,
    showTipToast: (t) => shown.push(t),
    icon: () => '<svg></svg>',
  });
  return {
    tipsView, store: state.store, bridge, shown, went, video,
    config: () => stored,
    setToast: (on) => { toastOn = on; },
    setView: (v) => { currentView = v; },
  };
}

describe('catalogue and view', () => {
  test('19 tips in six categories, every id once', () => {
    assert.equal(TIPS.length, 19);
    assert.equal(new Set(TIPS.map((t) => t.id)).size, 19);
    assert.ok(TIPS.every((t) => CATEGORIES.includes(t.categoria) && t.titulo && t.texto));
  });

  test('the view lists every tip by category; a device without the archive shows the firmware line and no button', async () => {
    const r = rig({ info: { fw: '4.20' }, config: { consejosVistos: ['modo-ayuda'] } });
    r.tipsView.init();
    await r.tipsView.render();
    assert.equal(doc.querySelectorAll('#view-tips .tip-card').length, 19);
    assert.deepEqual([...doc.querySelectorAll('.tips-cat')].map((h) => h.textContent), CATEGORIES);
    const off = $('tip-perfiles-desactivados');
    assert.ok(off.classList.contains('is-off'));
    assert.equal(off.querySelector('.tip-need').textContent, 'Necesita el firmware 4.27 o posterior.');
    assert.equal(off.querySelector('.tip-go'), null);
    assert.equal($('tip-modo-ayuda').querySelector('.tip-new'), null);
    assert.ok($('tip-copias').querySelector('.tip-new'));
    $('tip-copias').querySelector('.tip-go').dispatchEvent(new window.MouseEvent('click', { bubbles: true }));
    assert.deepEqual(r.went, [['view-settings', { card: 'pane-datos' }]]);
  });

  test('without a device every tip is available', () => {
    const r = rig({ connected: false });
    assert.ok(TIPS.every((t) => tipAvailable(t, r.store)));
  });

  test('opening at a tip marks it seen and flashes it; the top bar opening marks nothing', async () => {
    const r = rig();
    await r.tipsView.render();
    assert.equal(r.config().consejosVistos, undefined);
    await r.tipsView.openTarget({ id: 'intro' });
    assert.deepEqual(r.config().consejosVistos, ['intro']);
    assert.ok($('tip-intro').classList.contains('tip-flash'));
    assert.equal($('tip-intro').querySelector('.tip-new'), null);
  });

});

// A media engine in place of the web engine's: every request (a source, a start, a pause, letting go) is
// answered a turn later, or when the test says (`hold`); a request to any player while another request is
// unanswered is written down, as is every player made and every frame drawn.
function mediaEngine() {
  const made = [];
  const faults = [];
  const drawn = [];
  const held = [];
  let pending = null;
  let hold = false;
  const failing = new Set();
  const answer = (video, name, then) => {
    const go = () => {
      pending = null;
      then?.();
      video.dispatchEvent(new window.Event(name));
    };
    if (hold) held.push(go);
    else setTimeout(go, 0);
  };
  const ask = (video, what) => {
    if (pending) faults.push(`${what} while ${pending} is unanswered`);
    pending = what;
  };
  const realCreate = doc.createElement.bind(doc);
  doc.createElement = (tag, ...rest) => {
    const el = realCreate(tag, ...rest);
    if (String(tag).toLowerCase() === 'canvas') {
      el.getContext = () => ({ drawImage: (video) => drawn.push(video.getAttribute('src')) });
    }
    if (String(tag).toLowerCase() !== 'video') return el;
    made.push(el);
    let paused = true;
    let ready = 0;
    Object.defineProperties(el, {
      paused: { get: () => paused },
      readyState: { get: () => ready },
      networkState: { get: () => (el.hasAttribute('src') ? 1 : 0) },
      videoWidth: { get: () => (ready ? 480 : 0) },
      videoHeight: { get: () => (ready ? 270 : 0) },
      src: {
        get: () => el.getAttribute('src') ?? '',
        set: (v) => {
          ask(el, `loading ${v}`);
          el.setAttribute('src', v);
          const fails = failing.has(el.parentNode?.getAttribute?.('data-tip-id'));
          answer(el, fails ? 'error' : 'canplay', () => { ready = fails ? 0 : 3; });
        },
      },
    });
    el.play = () => {
      ask(el, 'a start');
      paused = false;
      return new Promise((resolve) => answer(el, 'playing', resolve));
    };
    el.pause = () => {
      ask(el, 'a pause');
      paused = true;
      answer(el, 'pause');
    };
    el.load = () => {
      ask(el, 'letting go');
      ready = 0;
      answer(el, 'emptied');
    };
    return el;
  };
  return {
    made, faults, drawn,
    // The videos of tip `id` fail to load.
    fail: (id) => failing.add(id),
    hold: (on) => { hold = on; },
    // Answers the requests held so far.
    release: () => held.splice(0).forEach((go) => setTimeout(go, 0)),
    get pending() { return pending; },
    restore: () => { doc.createElement = realCreate; },
  };
}

// An IntersectionObserver the test drives: `show({ id: ratio })` tells the view which tip boxes are on screen.
function screen() {
  const observers = [];
  const Real = window.IntersectionObserver;
  window.IntersectionObserver = class {
    constructor(cb) { this.cb = cb; this.boxes = []; observers.push(this); }
    observe(box) { this.boxes.push(box); }
    unobserve() {}
    disconnect() { this.boxes = []; }
  };
  let last = {};
  return {
    show(ratios) {
      last = ratios;
      for (const o of observers) {
        if (!o.boxes.length) continue;
        o.cb(o.boxes.map((target) => {
          const ratio = ratios[target.getAttribute('data-tip-id')] ?? 0;
          return { target, isIntersecting: ratio > 0, intersectionRatio: ratio };
        }), o);
      }
    },
    again() { this.show(last); },
    restore: () => { window.IntersectionObserver = Real; },
  };
}

describe('tip videos', () => {
  const videos = { 'modo-ayuda': 'data:video/mp4;base64,AAAA', 'super-menu': 'data:video/mp4;base64,BBBB',
    'mando-menu': 'data:video/mp4;base64,CCCC', 'zoom-touchpad': 'data:video/mp4;base64,DDDD', intro: 'data:video/mp4;base64,EEEE' };
  const box = (id) => $(`tip-${id}`).querySelector('.tip-media');
  const until = async (check, what) => {
    for (let i = 0; !check(); i++) {
      if (i > 2000) assert.fail(`never: ${what}`);
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
  };
  const playing = () => [...doc.querySelectorAll('video')].filter((v) => !v.paused);
  const tipOf = (video) => video.parentNode?.getAttribute?.('data-tip-id') ?? null;
  function setup() {
    const engine = mediaEngine();
    const view = screen();
    const r = rig({ videos, view: 'view-tips' });
    return { engine, view, r, done: () => { engine.restore(); view.restore(); } };
  }

  test('only the tip most in view plays; a tip the player left keeps a still; requests never overlap; the player is kept', async () => {
    const { engine, view, r, done } = setup();
    try {
      await r.tipsView.render();
      view.show({ 'modo-ayuda': 1, 'super-menu': 0.5, 'mando-menu': 0.25, paginas: 1 });
      await until(() => playing().length === 1 && tipOf(playing()[0]) === 'modo-ayuda' && !engine.pending, 'modo-ayuda playing');
      assert.ok(box('modo-ayuda').classList.contains('has-video'));
      assert.equal(box('paginas').classList.contains('has-video'), false, 'a tip without a video keeps its placeholder');
      view.show({ 'modo-ayuda': 0.5, 'super-menu': 1 });
      await until(() => playing().length === 1 && tipOf(playing()[0]) === 'super-menu' && !engine.pending, 'super-menu playing');
      assert.ok(box('modo-ayuda').querySelector('canvas.tip-still') && box('modo-ayuda').classList.contains('has-video'), 'a still where it played');
      // The user scrolls on before the players have answered, again and again.
      for (const top of ['zoom-touchpad', 'super-menu', 'intro', 'modo-ayuda', 'zoom-touchpad']) {
        view.show({ [top]: 1, 'modo-ayuda': 0.5 });
        await new Promise((resolve) => setTimeout(resolve, 0));
      }
      await until(() => playing().length === 1 && tipOf(playing()[0]) === 'zoom-touchpad' && !engine.pending, 'the last tip in view playing');
      // The view is left (another view shown, before or after its boxes are reported off screen), then drawn
      // again and shown: the same players come back.
      r.setView('view-dashboard');
      view.again();
      await until(() => playing().length === 0 && !engine.pending, 'nothing playing once the view is left');
      view.show({});
      r.setView('view-tips');
      const loads = engine.made.map((v) => v.getAttribute('src'));
      // Opened at the tip: it is marked seen, so its card is drawn anew.
      await r.tipsView.openTarget({ id: 'zoom-touchpad' });
      view.show({ 'zoom-touchpad': 1 });
      await until(() => playing().length === 1 && tipOf(playing()[0]) === 'zoom-touchpad' && !engine.pending, 'the video back on screen');
      assert.deepEqual(engine.made.map((v) => v.getAttribute('src')), loads, 'the player that had the video plays it again, unloaded');
      // Left, then shown again with the same cards and no box reported anew: the video plays again.
      r.setView('view-dashboard');
      view.again();
      await until(() => playing().length === 0 && !engine.pending, 'nothing playing once the view is left again');
      r.setView('view-tips');
      await r.tipsView.render();
      await until(() => playing().length === 1 && tipOf(playing()[0]) === 'zoom-touchpad' && !engine.pending, 'the video playing again');
      assert.deepEqual(engine.faults, []);
      assert.equal(engine.made.length, 1, 'one player');
      assert.ok(engine.made.every((v) => v.isConnected), 'no player leaves the page');
      assert.ok(engine.drawn.length > 0, 'a player moving on leaves a still of its tip');
      assert.ok([...doc.querySelectorAll('#view-tips canvas.tip-still')].every((c) => c.parentNode.classList.contains('has-video')));
    } finally {
      done();
    }
  });

  test('a start not yet answered is never cut short: the pause and the next video wait for it', async () => {
    const { engine, view, r, done } = setup();
    try {
      engine.hold(true);
      await r.tipsView.render();
      view.show({ intro: 1 });
      // Each request answered in turn until intro's start is asked, which is left unanswered.
      await until(() => {
        if (engine.pending !== 'a start') engine.release();
        return engine.pending === 'a start';
      }, 'the start of intro');
      view.show({ 'modo-ayuda': 1 });
      await r.tipsView.render();
      view.show({ 'modo-ayuda': 1, intro: 0.25 });
      for (let i = 0; i < 20; i++) await new Promise((resolve) => setTimeout(resolve, 0));
      assert.equal(engine.pending, 'a start', 'nothing else is asked while the start is unanswered');
      assert.deepEqual(engine.faults, []);
      engine.hold(false);
      engine.release();
      await until(() => playing().length === 1 && tipOf(playing()[0]) === 'modo-ayuda' && !engine.pending, 'modo-ayuda playing');
      assert.deepEqual(engine.faults, []);
    } finally {
      done();
    }
  });

  test('a video that fails lets its player go to the next tip and keeps the placeholder', async () => {
    const { engine, view, r, done } = setup();
    try {
      engine.fail('mando-menu');
      await r.tipsView.render();
      view.show({ 'mando-menu': 1, 'super-menu': 0.5 });
      await until(() => playing().length === 1 && tipOf(playing()[0]) === 'super-menu' && !engine.pending, 'super-menu playing');
      assert.equal(box('mando-menu').querySelector('video'), null);
      assert.equal(box('mando-menu').classList.contains('has-video'), false);
      assert.deepEqual(engine.faults, []);
      // Asked once on screen, never again.
      view.show({ 'mando-menu': 1 });
      await until(() => playing().length === 0 && !engine.pending, 'nothing to play');
      assert.equal(r.video.filter((id) => id === 'mando-menu').length, 1);
      assert.equal(r.video.includes('copias'), false, 'a tip never on screen is never asked');
    } finally {
      done();
    }
  });
});

describe('notices', () => {
  const catalogue = [
    { id: 't1', categoria: 'Macros', titulo: 'Teclas', texto: '' },
    { id: 't2', categoria: 'Macros', titulo: 'Otra', texto: '' },
    { id: 't3', categoria: 'Macros', titulo: 'Juegos', texto: '', requiere: 'profileArchive' },
  ];
  const start = Date.UTC(2026, 2, 1, 10, 0, 0);
  const later = start + 3 * 60000;

  test('quiet start, toasts, the tips view, no device, unsaved changes and filming show nothing', async () => {
    const cases = [
      ['first two minutes', (r) => r, start + 1000],
      ['a toast on screen', (r) => r.setToast(true), later],
      ['the tips view open', (r) => r.setView('view-tips'), later],
      ['the icon editor open', (r) => r.setView('view-oled'), later],
      ['no device', (r) => { r.store.connected = false; }, later],
      ['unsaved changes', (r) => { r.store.dirty = true; }, later],
      ['filming', (r) => { r.store.rodajeActivo = true; }, later],
      ['switched off', (r) => r.bridge.setConfig({ consejos: false }), later],
    ];
    for (const [name, setup, time] of cases) {
      const r = rig({ tips: catalogue });
      await setup(r);
      assert.equal(await r.tipsView.checkTipNotice({ time, started: start }), null, name);
      assert.deepEqual(r.shown, [], name);
    }
  });

  test('one a day in catalogue order, skipping seen tips and features the device lacks', async () => {
    const r = rig({ tips: catalogue, info: { fw: '4.20' } });
    const first = await r.tipsView.checkTipNotice({ time: later, started: start });
    assert.equal(first.id, 't1');
    assert.deepEqual(r.config(), { consejosVistos: ['t1'], consejoUltimoAviso: later });
    assert.equal(r.shown[0].titulo, 'Teclas');
    assert.equal(await r.tipsView.checkTipNotice({ time: later + 23 * 3600000, started: start }), null);
    assert.equal((await r.tipsView.checkTipNotice({ time: later + 24 * 3600000, started: start }))?.id, 't2');
    assert.equal(await r.tipsView.checkTipNotice({ time: later + 50 * 3600000, started: start }), null, 't3 needs the archive');
    r.shown[0].onAbrir();
    assert.deepEqual(r.went, [['view-tips', { id: 't1' }]]);
  });

  test('a stored time in the future (the clock went back) allows a notice', async () => {
    const r = rig({ tips: catalogue, config: { consejoUltimoAviso: later + 3600000 } });
    assert.equal((await r.tipsView.checkTipNotice({ time: later, started: start }))?.id, 't1');
    await settle();
  });
});
