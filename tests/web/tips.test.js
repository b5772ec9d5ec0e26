// The tips view and the tip notices: the catalogue, availability by device feature, the cards, the actions,
// the lazy videos, opening at a tip, and the notice rules (quiet start, toasts, once a day, seen tips).
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { installPage, settle } from './support/dom.js';
import { makeMp4 } from '../fullstack/support/videos.js';
import { fakeDecoders, fakeScreen } from './support/tip-video.js';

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

describe('tip videos', () => {
  const mp4 = (pattern, width = 160) => `data:video/mp4;base64,${makeMp4({ pattern, frames: 4, width }).toString('base64')}`;
  const videos = { 'modo-ayuda': mp4(0), 'super-menu': mp4(1), 'mando-menu': mp4(2), 'zoom-touchpad': mp4(3), intro: mp4(4),
    // the decoder refuses this one, gets no picture out of this one, never finishes this one's first frame (see
    // `fakeDecoders`), and this one is no MP4
    'rueda-calibrar': mp4(5, 176), 'macros-viajan': mp4(6, 192), biblioteca: mp4(7, 208), 'invertir-giro': 'data:video/mp4;base64,AAAA' };
  const box = (id) => $(`tip-${id}`).querySelector('.tip-media');
  const until = async (check, what) => {
    for (let i = 0; !check(); i++) {
      if (i > 5000) assert.fail(`never: ${what}`);
      await new Promise((resolve) => setTimeout(resolve, 1));
    }
  };
  function setup() {
    const engine = fakeDecoders(window, { refuse: 176, silent: 192, hang: 208 });
    const view = fakeScreen(window);
    const r = rig({ videos, view: 'view-tips' });
    // The view left before the engine goes: nothing plays on into the next test.
    const done = async () => {
      r.setView('view-dashboard');
      r.tipsView.left();
      await until(() => engine.open === 0, 'the decoders closed');
      engine.restore();
      view.restore();
    };
    return { engine, view, r, done };
  }
  // The clip of `id` plays: its canvas gets new frames.
  const plays = async (engine, id) => {
    const from = engine.draws(id);
    await until(() => engine.draws(id) >= from + 3 && engine.playing() === id, `${id} playing`);
  };

  test('only the tip most in view plays, the others on screen show a frame, a tip without a video keeps its placeholder', async () => {
    const { engine, view, r, done } = setup();
    try {
      await r.tipsView.render();
      view.show({ 'modo-ayuda': 1, 'super-menu': 0.5, 'mando-menu': 0.25, paginas: 1 });
      await plays(engine, 'modo-ayuda');
      await until(() => box('super-menu').classList.contains('has-video') && box('mando-menu').classList.contains('has-video'), 'the stills');
      assert.ok(box('modo-ayuda').classList.contains('has-video'));
      assert.equal(box('paginas').classList.contains('has-video'), false);
      const still = engine.draws('super-menu');
      await plays(engine, 'modo-ayuda');
      assert.equal(engine.draws('super-menu'), still, 'a still is drawn once');
      assert.ok(engine.mostOpen <= 2, `decoders open at once: ${engine.mostOpen}`);
      assert.ok(engine.chunks.some((t) => t > 400000), 'the clip loops on, its times going on past its end');
    } finally {
      await done();
    }
  });

  test('scrolling on and leaving the view stop the clip and let its frames go; back again, the same canvases play', async () => {
    const { engine, view, r, done } = setup();
    try {
      await r.tipsView.render();
      view.show({ 'modo-ayuda': 1 });
      await plays(engine, 'modo-ayuda');
      // The user scrolls on before anything has settled, again and again.
      for (const top of ['zoom-touchpad', 'super-menu', 'intro', 'modo-ayuda', 'zoom-touchpad']) {
        view.show({ [top]: 1, 'modo-ayuda': 0.5 });
        await new Promise((resolve) => setTimeout(resolve, 0));
      }
      await plays(engine, 'zoom-touchpad');
      assert.ok(engine.mostOpen <= 2, `decoders open at once: ${engine.mostOpen}`);
      const canvases = new Map([...doc.querySelectorAll('#view-tips canvas.tip-video')].map((c) => [c.parentNode.getAttribute('data-tip-id'), c]));
      // Left: nothing plays, no decoder stays open, every frame is let go; the picture stays.
      r.setView('view-dashboard');
      r.tipsView.left();
      await until(() => engine.open === 0 && engine.playing() === null, 'everything stopped');
      assert.equal(engine.unclosed(), 0, 'frames never let go');
      assert.ok(box('zoom-touchpad').classList.contains('has-video'));
      // Opened at the tip: its card is drawn anew, the canvases go to the new boxes and the clip plays again.
      view.show({});
      r.setView('view-tips');
      await r.tipsView.openTarget({ id: 'zoom-touchpad' });
      view.show({ 'zoom-touchpad': 1 });
      await plays(engine, 'zoom-touchpad');
      for (const [id, canvas] of canvases) {
        assert.equal(box(id).querySelector('canvas.tip-video'), canvas, `the canvas of ${id} moved to its new box`);
        assert.ok(box(id).classList.contains('has-video'));
      }
      assert.equal(doc.querySelectorAll('canvas.tip-video').length, canvases.size, 'one canvas a tip');
      assert.equal(r.video.filter((id) => id === 'zoom-touchpad').length, 1, 'the video asked once');
    } finally {
      await done();
    }
  });

  test('leaving the view stops the clip and gives up a first frame the decoder is slow to draw, which is drawn on coming back', async () => {
    const { engine, view, r, done } = setup();
    try {
      await r.tipsView.render();
      view.show({ 'modo-ayuda': 1, biblioteca: 0.5 });
      await plays(engine, 'modo-ayuda');
      await until(() => engine.open === 2, 'the still being drawn');
      r.setView('view-dashboard');
      r.tipsView.left();
      await until(() => engine.open === 0 && engine.playing() === null, 'every decoder closed');
      // Given up is not refused: back in the view the still is asked for again.
      r.setView('view-tips');
      await r.tipsView.render();
      await plays(engine, 'modo-ayuda');
      await until(() => engine.open === 2, 'the still asked for again');
      assert.ok(box('biblioteca').querySelector('canvas.tip-video'));
    } finally {
      await done();
    }
  });

  test('a video the decoder refuses or gets nothing from, or a file that is no MP4, keeps the placeholder and is not asked again', async () => {
    const { engine, view, r, done } = setup();
    try {
      await r.tipsView.render();
      // Played first, with nothing on screen to draw: it goes once the decoder has had all of it.
      view.show({ 'macros-viajan': 1 });
      await until(() => r.video.includes('macros-viajan') && engine.open === 0 && engine.chunks.length > 4, 'the silent video given up');
      view.show({ 'rueda-calibrar': 1, 'invertir-giro': 0.75, 'super-menu': 0.5, 'macros-viajan': 0.25 });
      await plays(engine, 'super-menu');
      for (const id of ['rueda-calibrar', 'invertir-giro', 'macros-viajan']) {
        assert.equal(box(id).classList.contains('has-video'), false, id);
        assert.equal(box(id).querySelector('canvas'), null, id);
      }
      view.show({ 'rueda-calibrar': 1 });
      await until(() => engine.playing() === null && engine.open === 0, 'nothing to play');
      assert.equal(r.video.filter((id) => id === 'rueda-calibrar').length, 1);
      assert.equal(r.video.includes('copias'), false, 'a tip never on screen is never asked');
    } finally {
      await done();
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

  test('the clock set back a day after the start ends the quiet start', async () => {
    const r = rig({ tips: catalogue });
    assert.equal((await r.tipsView.checkTipNotice({ time: start - 24 * 3600000, started: start }))?.id, 't1');
    await settle();
  });
});
