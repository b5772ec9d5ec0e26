// The browser edition keeps a macro saved on the PC (its keyboard's store could not be read, or did not take it)
// until it is on a keyboard or the user drops it: through a replug, a reload and a closed tab the page asks on the
// next keyboard whether it is the one it was kept for, and writes it there on a yes.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { until, newMacro, connected } from './support/edition.js';
import { heldConfig, tabsFile } from './support/tabs.js';
import { decodeMacroStore, encodeMacroStore, storeCrc, CAUGHT_UP_TEXT } from '../../web/src/macro-store.js';
import { bytesToHex } from '../../web/src/hex.js';

const { openFirstTab } = tabsFile();

const KB1_MACROS = [1, 2, 3].map((id) => ({ id, name: `KB1-m${id}`, actions: [{ type: 'text', text: `m${id}` }] }));
async function kb1() {
  const blob = await encodeMacroStore(KB1_MACROS, { compress: false });
  const store = [`MSTORE_BEGIN:${blob.length}:${storeCrc(blob).toString(16)}`, `MSTORE_DATA:0:${bytesToHex(blob)}`, 'MSTORE_END'];
  return { granted: true, commands: ['SET_NAME:0:Diseño', ...store] };
}

// Tab A opened on KB1, whose store's read fails until the test clears the keyboard's failures.
async function unreadTab() {
  const a = await openFirstTab([await kb1()]);
  const model = a.shared.ports[0].model;
  model.failCommand('MSTORE_INFO', '', { reason: 'FLASH' });
  return { a, model };
}

const storeNames = async (model) => (model.stores.MSTORE.data.length === 0 ? []
  : (await decodeMacroStore(Uint8Array.from(model.stores.MSTORE.data))).map((m) => m.name));
const alertShown = (page) => page.waitForSelector('.alert-backdrop:not(.leaving) .alert');
const alertText = (page) => page.$eval('.alert-backdrop:not(.leaving) .alert', (el) => el.querySelector('h2').textContent);
const gone = (page) => page.waitForFunction(() => document.querySelector('#connection-status-badge .status-text')?.textContent !== 'Conectado');
// Every notice the page shows from now on, kept whether or not its time is up when the test looks (again after a
// reload).
async function recordToasts(page) {
  const script = () => {
    window.__toasts = [];
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) if (n.classList?.contains('toast')) window.__toasts.push(n.textContent);
    }).observe(document, { childList: true, subtree: true });
  };
  await page.addInitScript(script);
  await page.evaluate(script);
}
const toasts = (page) => page.evaluate(() => window.__toasts ?? []);

// The keyboard's store read fails, "Nueva9" is saved (kept on the PC), then the keyboard answers again and comes
// back to the page: plugged out and in (a new port), or the page reloaded.
const COMEBACKS = [
  {
    name: 'a replug',
    back: async ({ shared, page }) => {
      await shared.unplug(0);
      await gone(page);
      await shared.replug(0);
    },
  },
  {
    name: 'a reload',
    back: async ({ page }) => {
      page.on('dialog', (dialog) => dialog.accept());
      await page.reload();
    },
  },
];

describe('a macro saved while the keyboard\'s store could not be read stays on the PC, is asked about and written', () => {
  for (const c of COMEBACKS) {
    test(`after ${c.name}`, async () => {
      const { a, model } = await unreadTab();
      const { page } = a;
      try {
        await recordToasts(page);
        await connected(page);
        await newMacro(page, 'Nueva9');
        await until('kept on the PC, told', async () => (await toasts(page)).some((t) => t.startsWith('Macro guardada en el PC, no en el teclado')));
        assert.deepEqual(await storeNames(model), KB1_MACROS.map((m) => m.name));

        model.clearFailures();
        await c.back(a);
        await alertShown(page);
        assert.match(await alertText(page), /^¿Guardar en este teclado .*«Nueva9»( \(nueva\))?\?$/);
        await page.click('.alert-backdrop .is-default');
        await connected(page);
        await until('Nueva9 in the keyboard\'s store', async () => (await storeNames(model)).includes('Nueva9'));
        assert.deepEqual((await storeNames(model)).slice(0, 3), KB1_MACROS.map((m) => m.name));
        await until('the list holds it', async () => (await heldConfig(page)).macros.some((m) => m.name === 'Nueva9'));
        await until('told as on the keyboard', async () => (await toasts(page)).includes(CAUGHT_UP_TEXT));
        assert.deepEqual(a.errors, []);
      } finally {
        await a.context.close();
      }
    });
  }
});

test('a macro a closed tab kept on the PC: the tab that takes the keyboard asks about it and writes it', async () => {
  const { a, model } = await unreadTab();
  const { shared, page } = a;
  try {
    await connected(page);
    await newMacro(page, 'TabA');
    await until('TabA kept in the browser', async () => (await heldConfig(page)).macros.some((m) => m.name === 'TabA'));
    const b = await a.another();
    await shared.unplug(0);
    await gone(page);
    await page.close({ runBeforeUnload: false });
    // The closed tab's load is gone once its lock is.
    await until('tab A\'s lock released', async () => (await b.page.evaluate(async () => (await navigator.locks.query()).held.length)) === 1);
    model.clearFailures();
    await shared.replug(0);
    await alertShown(b.page);
    assert.match(await alertText(b.page), /«TabA»/);
    await b.page.click('.alert-backdrop .is-default');
    await connected(b.page);
    await until('TabA in the keyboard\'s store', async () => (await storeNames(model)).includes('TabA'));
    assert.deepEqual(b.errors, []);
  } finally {
    await a.context.close();
  }
});
