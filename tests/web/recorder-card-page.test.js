// The recorder's settings card as the page builds it (createPage of index.js): its "El atajo graba en" list
// names the key a recording belongs to, and its changes go through the page's configuration owner.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { installPage, settle } from './support/dom.js';
import { FakeBridge } from './support/fake-bridge.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';

const window = installPage();
const doc = window.document;
const $ = (id) => doc.getElementById(id);
const { createPage } = await import('../../web/src/index.js');
const { mergeConfig } = await import('../../web/src/page-config.js');
const { MOD_MACRO } = await import('../../web/src/keycodes.js');

test('the card names the recording keys and saves through the page configuration', async () => {
  const bridge = new FakeBridge({ model: new KeyboardModel({ profiles: 2 }), port: '/dev/ttyV0' });
  const recording = (id) => ({ id, kind: 'recording', mode: 'once', actions: [], events: [] });
  let stored = { macros: [recording(9), recording(10), recording(11)], grabadora: { cuentaAtras: 3, macroAtajo: 9 } };
  const writes = [];
  bridge.getConfig = async () => structuredClone(stored);
  bridge.setConfig = async (patch) => {
    writes.push(patch);
    stored = mergeConfig(stored, patch);
    return structuredClone(stored);
  };
  bridge.recorder = { setHotkey: async (atajo) => ({ ok: true, atajo, error: null }) };
  const page = createPage({ bridge, hostHasFeature: () => true, doc: () => doc });
  await page.macros.loadMacros();
  // Key 1 of the first profile records into 9; key 3 of the second profile's SUPER layer into 11.
  const keys = (bound) => Array.from({ length: 24 }, (_, slot) => (slot in bound ? { modifier: MOD_MACRO, keycode: bound[slot] } : { modifier: 0, keycode: 0 }));
  page.store.profiles = [
    { name: 'Perfil1', pageIdx: 0, pages: [{ keys: keys({ 0: 9 }), oledMask: 0 }] },
    { name: '', pageIdx: 0, pages: [{ keys: keys({ 14: 11 }), oledMask: 0 }] },
  ];
  $('view-settings').classList.add('active');
  page.settings.init();
  await settle(20);

  const options = [...$('rec-target').options].map((o) => [o.value, o.textContent]);
  assert.deepEqual(options, [['', 'Automático'], ['9', 'Tecla 1 · Perfil1'], ['10', 'Grabación 10'], ['11', 'Tecla 3 (SUPER) · Perfil 2']]);
  assert.equal($('rec-target').value, '9');

  let seen = null;
  page.config.subscribe((document) => (seen = document.grabadora));
  $('rec-countdown').querySelector('[data-val="5"]').click();
  await settle();
  assert.deepEqual(writes.at(-1), { grabadora: { cuentaAtras: 5 } });
  assert.equal(seen?.cuentaAtras, 5);
  assert.equal(page.config.get().grabadora.cuentaAtras, 5);
  assert.ok($('rec-countdown').querySelector('[data-val="5"]').classList.contains('active'));
});
