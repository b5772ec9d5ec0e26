// The browser edition in Chromium over a stand-in `navigator.serial`: a keyboard whose macro store answers nothing
// once it is plugged back. The start-up's wait ends, the page says that its macros could not be read, a macro saved
// meanwhile is told kept on the PC at once and nothing of it reaches the keyboard, and "Volver a leer" reads them
// once the keyboard answers again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startRig } from './support/page-rig.js';
import { until, newMacro, showView, connected, fakeSerialScript } from './support/edition.js';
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

test('a keyboard whose store answers nothing after a replug: told, the save kept on the PC at once, and read again on asking', async () => {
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

    // From now on the keyboard's store answers nothing, and the keyboard is plugged back.
    await page.evaluate(() => {
      const { model } = window.__serial.ports[0];
      const handle = model.handle.bind(model);
      window.__storeMute = true;
      model.handle = (line) => (window.__storeMute && line.startsWith('MSTORE') ? null : handle(line));
      window.__serial.unplug(window.__serial.ports[0]);
    });
    await page.waitForFunction(() => document.querySelector('#connection-status-badge .status-text')?.textContent !== 'Conectado');
    const sentBefore = await page.evaluate(() => window.__serial.ports[0].lines().length);
    await page.evaluate(() => window.__serial.replug(window.__serial.ports[0]));
    await connected(page);
    assert.equal(await label(), 'Sin leer');
    assert.ok((await toasts()).some((t) => t.startsWith('No se han podido leer las macros del teclado: Sin respuesta')), JSON.stringify(await toasts()));
    await showView(page, 'btn-macros', 'view-macros');
    await page.waitForSelector('#view-macros .mv-unread [data-act="mv-read-again"]');
    // A keyboard under a new port name has no list of its own before its store is read: none is called empty.
    assert.equal(await page.isVisible('#view-macros .mv-empty'), false);

    // A new macro saved now: the editor closes, saying it stays on the PC; nothing of it goes to the keyboard.
    await newMacro(page, 'Tras');
    assert.ok((await toasts()).some((t) => t.startsWith('Macro guardada en el PC, no en el teclado')), JSON.stringify(await toasts()));
    const sent = (await page.evaluate(() => window.__serial.ports[0].lines())).slice(sentBefore);
    assert.deepEqual(sent.filter((l) => /^(SET_MACRO_STEP|MACRO_TRUNC|MACRO_CLEAR|MSTORE_BEGIN|MSTORE_DATA|MSTORE_END)/.test(l)), []);
    assert.equal(String(await stored()), 'KB1-m1');

    // The keyboard answers again: read on asking, the notice gone.
    await page.evaluate(() => {
      window.__storeMute = false;
    });
    await page.click('#view-macros [data-act="mv-read-again"]');
    await page.waitForFunction(() => !document.querySelector('#view-macros .mv-unread'));
    await until('the list holds the keyboard\'s macro', async () => (await page.evaluate(() => window.dalu.getConfig())).macros.some((m) => m.name === 'KB1-m1'));
    assert.notEqual(await label(), 'Sin leer');
  } finally {
    await context.close();
  }
});
