// The browser edition in Chromium over a stand-in `navigator.serial`: a keyboard that loses the end of every macro
// store write for a while. Only the macro store is behind; the save button reads "Sin guardar", is there to click,
// and its click writes the store once the keyboard answers again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startRig } from './support/page-rig.js';
import { until, newMacro, connected, fakeSerialScript } from './support/edition.js';
import { decodeMacroStore } from '../../web/src/macro-store.js';

let rig;
let serialBundle;
before(async () => {
  rig = await startRig();
  serialBundle = await fakeSerialScript();
});
after(async () => {
  await rig?.stop();
});

// Every notice the page shows, kept whether or not its time is up when the test looks.
const recordToasts = `window.__toasts = [];
  new MutationObserver((records) => {
    for (const r of records) for (const n of r.addedNodes) if (n.classList?.contains('toast')) window.__toasts.push(n.textContent);
  }).observe(document, { childList: true, subtree: true });`;

test('"Sin guardar" with only the macro store behind is a button, and its click writes the store', async () => {
  const { page, context } = await rig.open({
    bridge: false,
    initScript: `${serialBundle};__fakeSerial.installFakeSerial(window, ${JSON.stringify([{ granted: true }])});${recordToasts}`,
  });
  const stored = async () => {
    const data = await page.evaluate(() => [...window.__serial.ports[0].model.stores.MSTORE.data]);
    return data.length === 0 ? [] : (await decodeMacroStore(Uint8Array.from(data))).map((m) => m.name);
  };
  const label = () => page.evaluate(() => document.querySelector('#btn-save-flash .save-label')?.textContent);
  const toasts = () => page.evaluate(() => window.__toasts.slice());
  try {
    await connected(page);
    await newMacro(page, 'KB1-m1');
    await until('KB1-m1 in the store', async () => String(await stored()) === 'KB1-m1');
    await until('"Guardado"', async () => (await label()) === 'Guardado');

    // From now on every MSTORE_END is lost on its way: the keyboard keeps its store as it was, and answers nothing.
    await page.evaluate(() => {
      const { model } = window.__serial.ports[0];
      const handle = model.handle.bind(model);
      window.__loseEnd = true;
      model.handle = (line) => (window.__loseEnd && line.startsWith('MSTORE_END') ? null : handle(line));
    });
    await newMacro(page, 'Tras');
    await until('the store\'s write told failed', async () => (await toasts()).some((t) => t.includes('no en la copia de macros del teclado')));
    await until('"Sin guardar"', async () => (await label()) === 'Sin guardar');
    assert.equal(String(await stored()), 'KB1-m1');

    // The keyboard answers again; "Sin guardar" is there to click, and its click writes the store.
    await page.evaluate(() => {
      window.__loseEnd = false;
    });
    assert.equal(await page.isVisible('#btn-save-flash'), true, 'the save button on show');
    await page.click('#btn-save-flash');
    await until('the store written', async () => String(await stored()) === 'KB1-m1,Tras');
    await until('"Guardado"', async () => (await label()) === 'Guardado');
    assert.equal(await page.isVisible('#btn-save-flash'), false, 'nothing left to save');
  } finally {
    await context.close();
  }
});
