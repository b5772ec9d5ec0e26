// The serial console: its 500-line buffer, pause, filter, command history and the screen restart.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { installPage, settle } from './support/dom.js';
import { FakeBridge } from './support/fake-bridge.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';
import { createDeviceClient } from '../../web/src/device-client.js';
import { createStore } from '../../web/src/store.js';

const window = installPage();
const { createConsole } = await import('../../web/src/views/console.js');
const doc = window.document;
const $ = (id) => doc.getElementById(id);

const pristine = $('view-console').cloneNode(true);

async function rig({ info } = {}) {
  // A fresh console section for each case (a clone carries no listeners).
  $('view-console').replaceWith(pristine.cloneNode(true));
  const model = new KeyboardModel();
  const bridge = new FakeBridge({ model });
  const client = createDeviceClient({ bridge });
  const { store } = createStore();
  const toasts = [];
  const view = createConsole({ client, store, toast: (t, k) => toasts.push([t, k]), doc: () => doc, raf: (cb) => setTimeout(cb, 0) });
  view.init();
  client.startConnectionRouting();
  $('view-console').classList.add('active');
  if (info !== null) {
    store.deviceInfo = bridge.attach(info);
    await bridge.settle();
  }
  return { model, bridge, client, store, view, toasts };
}
const type = (text, k = 'Enter') => {
  const input = $('console-input');
  if (text !== null) input.value = text;
  input.dispatchEvent(new window.KeyboardEvent('keydown', { key: k, bubbles: true }));
};
const shownLines = () => [...$('console-output').querySelectorAll('.console-line')];

describe('console', () => {
  test('greets, and shows the connection line with the identification', async () => {
    const r = await rig();
    const lines = r.view.lines();
    assert.equal(lines[0].text, 'Terminal Teko. Escribe GET_STATE para volcar la configuración.');
    assert.ok(lines.some((l) => l.type === 'system' && l.text === `Conectado: ${r.model.identificationLine()}`));
    assert.match(lines[0].time, /^\d{2}:\d{2}:\d{2}$/);
  });

  test('the 501st line removes the first; the list never shows more than 500', async () => {
    const r = await rig({ info: null });
    for (let i = 1; i <= 501; i++) r.view.push(`línea ${i}`, 'rx');
    const lines = r.view.lines();
    assert.equal(lines.length, 500);
    assert.equal(lines[0].text, 'línea 2');
    await settle();
    assert.equal(shownLines().length, 500);
  });

  test('while paused device lines are lost; sent commands, errors and connection lines stay', async () => {
    const r = await rig();
    $('btn-pause-console').dispatchEvent(new window.MouseEvent('click'));
    assert.equal($('btn-pause-console').getAttribute('data-tip'), 'Reanudar');
    assert.ok($('btn-pause-console').classList.contains('is-on'));
    const before = r.view.lines().length;
    type('GET_HASH');
    await r.bridge.settle();
    r.bridge.detach();
    const added = r.view.lines().slice(before);
    assert.deepEqual(added.map((l) => l.type), ['tx', 'error']);
    assert.deepEqual(added.map((l) => l.text), ['GET_HASH', 'Dispositivo desconectado.']);
    $('btn-pause-console').dispatchEvent(new window.MouseEvent('click'));
    assert.equal($('btn-pause-console').getAttribute('data-tip'), 'Pausar');
  });

  test('a filter of "wheel " matches the device\'s WHEEL lines; markup in lines stays text', async () => {
    const r = await rig();
    r.bridge.push('WHEEL:3', 'ENC:1:2', '<b>');
    await r.bridge.settle();
    const filter = $('console-filter');
    filter.value = 'wheel ';
    filter.dispatchEvent(new window.Event('input'));
    assert.deepEqual(shownLines().map((l) => l.lastChild.textContent), ['WHEEL:3']);
    filter.value = '';
    filter.dispatchEvent(new window.Event('input'));
    const last = shownLines().at(-1);
    assert.equal(last.lastChild.textContent, '<b>');
    assert.equal(last.querySelector('b'), null);
    assert.ok(last.classList.contains('rx'));
  });

  test('Enter sends the trimmed command; blanks send nothing; the history walks up and down', async () => {
    const r = await rig();
    r.bridge.sent.length = 0;
    type('   ');
    assert.deepEqual(r.bridge.sent, []);
    assert.deepEqual(r.view.history(), []);
    type(' A ');
    type('B');
    assert.deepEqual(r.bridge.sent, ['A', 'B']);
    assert.equal($('console-input').value, '');
    const seen = [];
    for (const k of ['ArrowUp', 'ArrowUp', 'ArrowUp', 'ArrowDown', 'ArrowDown']) {
      type(null, k);
      seen.push($('console-input').value);
    }
    assert.deepEqual(seen, ['B', 'A', 'A', 'B', '']);
  });

  test('the screen restart: refused without the feature, reported with it', async () => {
    const old = await rig({ info: new KeyboardModel({ fw: '4.30', fields: { oledreinit: '0' } }).identificationLine() });
    old.bridge.sent.length = 0;
    $('btn-reinit-oleds').dispatchEvent(new window.MouseEvent('click'));
    await old.bridge.settle();
    assert.deepEqual(old.toasts, [['Este firmware no sabe reiniciar las pantallas: actualízalo', 'error']]);
    assert.deepEqual(old.bridge.sent, []);
    const now = await rig();
    $('btn-reinit-oleds').dispatchEvent(new window.MouseEvent('click'));
    await now.bridge.settle();
    await settle();
    assert.equal(now.view.lines().at(-1).text, 'Pantallas reiniciadas. Veces por pantalla: 1 1 1 1 1 1 1 1 1 1; resets completos: 10');
  });
});
