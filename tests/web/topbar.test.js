// The top bar's profile strip: tabs, page dots, names as text, profile pictures, clicks.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { installPage } from './support/dom.js';
import { FakeBridge } from './support/fake-bridge.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';

const window = installPage();
const doc = window.document;
const { createDeviceClient } = await import('../../web/src/device-client.js');
const { createStore } = await import('../../web/src/store.js');
const { createIconCache } = await import('../../web/src/oled-cache.js');
const { createProfileSync } = await import('../../web/src/profile-sync.js');
const { createTopBar } = await import('../../web/src/topbar.js');

const quiet = { warn() {}, error() {}, info() {}, debug() {}, log() {} };
const pristine = doc.getElementById('profile-strip').cloneNode(true);

async function rig(commands = [], options = {}) {
  doc.getElementById('profile-strip').replaceWith(pristine.cloneNode(true));
  const model = new KeyboardModel({ profiles: 1, ...options });
  for (const line of commands) model.handle(line);
  const bridge = new FakeBridge({ model });
  const client = createDeviceClient({ bridge });
  const state = createStore();
  const icons = createIconCache({ client, state, log: quiet });
  const sync = createProfileSync({ client, state, log: quiet });
  const toasts = [];
  const bar = createTopBar({ state, client, sync, icons, toast: (t, k) => toasts.push([t, k]), requireDevice: () => state.store.connected, doc: () => doc });
  client.startConnectionRouting();
  bridge.attach();
  await bridge.settle();
  state.store.connected = true;
  await sync.syncProfiles();
  bar.initTopBar();
  return { model, bridge, state, store: state.store, bar, toasts };
}
const tabs = () => [...doc.querySelectorAll('#profile-strip .strip-tab')];
const click = (el) => el.dispatchEvent(new window.MouseEvent('click', { bubbles: true }));

describe('profile strip', () => {
  test('no tabs without a device; the same profiles back give the same tabs, a renamed one a new tab', async () => {
    const r = await rig(['ADD_PROFILE']);
    const before = tabs();
    assert.equal(before.length, 2);
    for (let i = 0; i < 3; i++) {
      r.store.connected = false;
      r.store.notify();
      assert.equal(tabs().length, 0);
      r.store.connected = true;
      r.store.notify();
      assert.deepEqual(tabs(), before);
    }
    r.store.profiles[1] = { ...r.store.profiles[1], name: 'Otro' };
    r.store.notify();
    assert.equal(tabs()[0], before[0]);
    assert.notEqual(tabs()[1], before[1]);
    assert.equal(tabs()[1].querySelector('.strip-name').textContent, 'Otro');
  });

  test('names are text; the active tab is selected; the others offer the change', async () => {
    await rig(['ADD_PROFILE', 'SET_NAME:1:<b>&x']);
    const [a, b] = tabs();
    assert.equal(a.getAttribute('aria-selected'), 'true');
    assert.ok(a.classList.contains('on'));
    assert.equal(b.querySelector('.strip-name').textContent, '<b>&x');
    assert.equal(b.querySelector('b'), null);
    assert.equal(b.getAttribute('data-tip'), 'Cambiar el teclado a <b>&x');
    assert.equal(a.getAttribute('data-tip'), 'Perfil1 · perfil activo');
  });

  test('three pages on page 3: three dots, the third on; a tab click wraps to page 1', async () => {
    const r = await rig(['ADD_PAGE:0:0', 'ADD_PAGE:0:0', 'SET_PAGE:2']);
    assert.equal(r.store.pageIdx, 2);
    const dots = [...doc.querySelectorAll('.strip-dot')];
    assert.deepEqual(dots.map((d) => d.classList.contains('on')), [false, false, true]);
    assert.equal(dots[2].getAttribute('aria-current'), 'true');
    assert.equal(dots[0].getAttribute('data-tip'), 'Página 1 de 3');
    assert.equal(tabs()[0].getAttribute('data-tip'), 'Perfil1 · perfil activo (pulsa para pasar de página)');
    r.bridge.sent.length = 0;
    click(tabs()[0]);
    await r.bridge.settle();
    assert.deepEqual(r.bridge.sent.filter((l) => l.startsWith('SET_PAGE')), ['SET_PAGE:0']);
    assert.equal(r.store.pageIdx, 0);
    click(doc.querySelectorAll('.strip-dot')[1]);
    await r.bridge.settle();
    assert.equal(r.store.pageIdx, 1);
  });

  test('a device with one page at most shows no dots and the active tab does nothing', async () => {
    const r = await rig([], { maxPages: 1 });
    assert.equal(doc.querySelectorAll('.strip-dot').length, 0);
    r.bridge.sent.length = 0;
    click(tabs()[0]);
    await r.bridge.settle();
    assert.deepEqual(r.bridge.sent, []);
  });

  test('another tab changes the device\'s profile; a refusal is reported', async () => {
    const r = await rig(['ADD_PROFILE']);
    click(tabs()[1]);
    await r.bridge.settle();
    assert.equal(r.store.activeProfileIdx, 1);
    assert.ok(tabs()[1].classList.contains('on'));
    r.bridge.respond = (text) => (text.startsWith('SET_PROFILE') ? ['ERR:PROFILE:RANGE'] : r.model.handle(text));
    click(tabs()[0]);
    await r.bridge.settle();
    assert.deepEqual(r.toasts, [['El teclado no confirmó el cambio de perfil', 'error']]);
  });

  test('a profile whose name has a catalog picture shows it; another shows its coloured tile', async () => {
    const r = await rig(['ADD_PROFILE', 'SET_NAME:0:Excel']);
    const [excel, plain] = tabs();
    assert.ok(excel.querySelector('.strip-icon.is-oled canvas[data-profile-screen="0"]'));
    assert.ok(r.bar.profileScreenIcon(r.store.profiles[0], 0));
    assert.equal(plain.querySelector('canvas'), null);
    assert.match(plain.querySelector('.strip-icon').getAttribute('style'), /--accent:#ff375f/);
  });

  test('the filming tag shows only while filming mode is on and its option allows it', async () => {
    const r = await rig();
    const tag = doc.getElementById('rodaje-tag');
    assert.ok(tag.classList.contains('hidden'));
    r.store.rodajeActivo = true;
    r.store.notify();
    assert.ok(!tag.classList.contains('hidden'));
    r.store.rodajeUi = { verEtiqueta: false, verPildora: true };
    r.store.notify();
    assert.ok(tag.classList.contains('hidden'));
  });
});
