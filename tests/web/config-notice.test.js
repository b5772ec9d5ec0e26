// The page built as the program builds it tells the user once that the stored configuration was found damaged
// and replaced, and never keeps the host's notice as a setting. A write the host refuses (a data folder that
// cannot be written) is told once with its reason, and a setting it held is not shown as changed.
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
// The host's answer to a write it cannot store, or null while it stores them.
let refusal = null;
bridge.setConfig = async (patch) => {
  if (refusal) throw new Error(refusal);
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

test('a data folder that cannot be written: the tips switch stays as it was, and the reason is told once', async () => {
  const page = shell.startApplication({ hostHasFeature: () => true });
  await settle();
  const toasts = () => [...window.document.querySelectorAll('.toast')].map((t) => t.textContent);
  const tipsSwitch = () => window.document.getElementById('btn-tips-notice');
  assert.equal(tipsSwitch().getAttribute('aria-checked'), 'true');
  const why = 'no se pudo guardar la configuración: no se pudo crear /datos/DaluGUI/dalu-config.json.tmp: el disco es de solo lectura';
  refusal = why;
  const before = toasts().length;

  tipsSwitch().click();
  await settle();
  assert.equal(tipsSwitch().getAttribute('aria-checked'), 'true');
  assert.notEqual(page.config.get().consejos, false, 'the page does not hold the setting as changed');
  assert.ok(!toasts().includes('Consejos desactivados'), toasts().join(' | '));
  assert.equal(toasts().filter((t) => t.startsWith('No se pudo guardar el ajuste')).length, 1, toasts().join(' | '));
  const reasons = () => toasts().filter((t) => t.includes('el disco es de solo lectura'));
  assert.equal(reasons().length, 1);
  assert.ok(reasons()[0].includes('la nota de los cambios'), reasons()[0]);

  // Further writes refused, a note among them: the reason is not told again.
  await assert.rejects(page.config.patch({ sinGuardar: { ABC123: { huellas: null } } }));
  tipsSwitch().click();
  await settle();
  assert.equal(reasons().length, 1);
  assert.equal(page.config.get().sinGuardar?.ABC123, undefined);
  assert.ok(toasts().length > before);

  // Kept again, then refused again: told again.
  refusal = null;
  tipsSwitch().click();
  await settle();
  assert.equal(tipsSwitch().getAttribute('aria-checked'), 'false');
  assert.equal(page.config.get().consejos, false);
  refusal = why;
  await assert.rejects(page.config.patch({ demoJuegos: false }));
  await settle();
  assert.equal(reasons().length, 2);
});
