// The page built as the program builds it tells the user once that the stored configuration was found damaged
// and replaced, and never keeps the host's notice as a setting.
import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { installPage, settle } from './support/dom.js';
import { FakeBridge } from './support/fake-bridge.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';

mock.timers.enable({ apis: ['setInterval'] });
const window = installPage();
globalThis.fetch = async () => ({ ok: true, status: 200, json: async () => ({ schema: 1, rev: 1, fwMin: '2.0', firmware: {} }) });
const bridge = new FakeBridge({ model: new KeyboardModel({ profiles: 2 }), port: '/dev/ttyV0' });
// As the host answers: the notice rides on the first read of the document only.
const NOTICE = 'La configuración estaba dañada y se ha vuelto a los valores por defecto.';
let told = false;
const reads = [];
bridge.getConfig = async () => {
  const doc = { demoJuegos: true };
  if (!told) {
    told = true;
    doc.avisoConfiguracion = NOTICE;
  }
  reads.push(doc);
  return doc;
};
const writes = [];
bridge.setConfig = async (patch) => {
  writes.push(patch);
  return patch;
};
window.dalu = bridge;

const shell = await import('../../web/src/index.js');

test('the damaged configuration is told once, in a toast, and never stored', async () => {
  const page = shell.startApplication({ hostHasFeature: () => true });
  await settle();
  const toastsSaying = () =>
    [...window.document.querySelectorAll('.toast')].filter((t) => t.textContent.includes(NOTICE));
  assert.ok(reads.length >= 2, `the page read the configuration ${reads.length} times`);
  assert.equal(toastsSaying().length, 1);
  assert.equal(page.config.get().avisoConfiguracion, undefined);
  await page.config.load();
  await page.config.patch({ demoJuegos: false });
  await settle();
  assert.equal(toastsSaying().length, 1);
  assert.ok(writes.every((w) => !('avisoConfiguracion' in w)));
  assert.equal(page.config.get().avisoConfiguracion, undefined);
});
