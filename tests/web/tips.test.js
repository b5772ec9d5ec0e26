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

  test('one video at a time: the next starts once the one before shows its first frame or fails', async () => {
    const r = rig({ videos: { intro: 'data:video/mp4;base64,AAAA', paginas: 'data:video/mp4;base64,BBBB' } });
    await r.tipsView.render();
    const box = (id) => $(`tip-${id}`).querySelector('.tip-media');
    const loads = ['intro', 'paginas', 'intro', 'copias'].map((id) => r.tipsView.loadTipVideo(box(id)));
    const until = async (check) => {
      while (!check()) await settle();
    };
    await until(() => box('intro').querySelector('video'));
    await settle(20);
    assert.equal(box('paginas').querySelector('video'), null, 'the second waits for the first');
    const first = box('intro').firstElementChild;
    assert.equal(first.tagName, 'VIDEO');
    assert.ok(first.muted && first.loop);
    first.dispatchEvent(new window.Event('loadeddata'));
    assert.ok(box('intro').classList.contains('has-video'));
    await until(() => box('paginas').querySelector('video'));
    box('paginas').querySelector('video').dispatchEvent(new window.Event('error'));
    await Promise.all(loads);
    assert.equal(box('paginas').querySelector('video'), null, 'a video that fails leaves the placeholder');
    assert.equal(box('intro').querySelectorAll('video').length, 1);
    assert.equal(box('copias').querySelector('video'), null);
    assert.deepEqual(r.video, ['intro', 'paginas', 'copias']);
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
