// What the browser edition keeps in the browser's storage is what it says it keeps. Over a storage that refuses
// writes, as a full disk or quota makes IndexedDB do (the transaction that writes aborts with a
// QuotaExceededError), a macro the storage did not take is not called saved, is not there after a reload, and the
// failure is told as the browser's, never as the keyboard's. A key bound to a macro while the keyboard's store was
// unread stays with that macro through a reload, and through its keyboard plugged out and in again. Two tabs that
// take the same kept set at once: one takes it, and the other says what happened.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { until, connected, showView, storedDoc, newMacro, refusingStorage, setFull } from './support/edition.js';
import { heldConfig, tabsFile, gateShown } from './support/tabs.js';
import { encodeMacroStore, storeCrc } from '../../web/src/macro-store.js';
import { bytesToHex } from '../../web/src/hex.js';
import { MOD_MACRO } from '../../web/src/keycodes.js';

const { openFirstTab } = tabsFile();

const KB1_MACROS = [1, 2, 3].map((id) => ({ id, name: `KB1-m${id}`, actions: [{ type: 'text', text: `m${id}` }] }));
async function kb1() {
  const blob = await encodeMacroStore(KB1_MACROS, { compress: false });
  const store = [`MSTORE_BEGIN:${blob.length}:${storeCrc(blob).toString(16)}`, `MSTORE_DATA:0:${bytesToHex(blob)}`, 'MSTORE_END'];
  return { granted: true, commands: ['SET_NAME:0:Diseño', ...store] };
}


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
const gone = (page) => page.waitForFunction(() => document.querySelector('#connection-status-badge .status-text')?.textContent !== 'Conectado');
const storedMacroNames = async (page) => {
  const doc = (await storedDoc(page)) ?? {};
  return Object.values(doc.macroSets ?? {}).flatMap((set) => (set.macros ?? []).map((m) => m.name));
};
// Words that say Q1 is kept.
const keptWords = (t) => t.startsWith('Macro guardada') || (t.includes('guardados en este navegador') && t.includes('Q1'));
const alertShown = (page) => page.waitForSelector('.alert-backdrop:not(.leaving) .alert');
const alertText = (page) => page.$eval('.alert-backdrop:not(.leaving) .alert', (el) => el.querySelector('h2').textContent);
// The page's errors, but for the logs of writes the storage refused.
const pageErrors = (a) => a.errors.filter((e) => !e.includes('StorageRefusedError'));

test('a macro saved while the browser\'s storage refuses writes is told not saved, is not there after a reload, and the keyboard is not blamed', async () => {
  const a = await openFirstTab([await kb1()]);
  const { page, shared } = a;
  const model = shared.ports[0].model;
  try {
    await refusingStorage(page);
    await recordToasts(page);
    model.failCommand('MSTORE_INFO', '', { reason: 'FLASH' });
    await connected(page);

    // K0 is saved while the keyboard's store is unread: kept in the browser, told. Then the storage fills up, and
    // K0 is opened again and saved as Q1.
    await newMacro(page, 'K0');
    await until('K0 kept in the browser', async () => {
      const set = Object.values((await storedDoc(page))?.macroSets ?? {})[0];
      return set?.macroStore?.unread === true && set.macros.some((m) => m.name === 'K0');
    });
    await setFull(page, true);
    const before = (await toasts(page)).length;
    const since = async () => (await toasts(page)).slice(before);
    await page.click('#view-macros [data-act="mv-edit"]');
    await page.fill('#view-macros .me-name', 'Q1');
    await page.press('#view-macros .me-name', 'Enter');
    await page.click('#view-macros [data-act="me-save"]');
    await until('the refusal told', async () => (await since()).some((t) => t.startsWith('No se pudo guardar la macro: el almacenamiento de este navegador')));
    assert.deepEqual((await since()).filter(keptWords), []);
    assert.equal((await heldConfig(page)).macros.some((m) => m.name === 'Q1'), false);
    assert.deepEqual(await storedMacroNames(page), ['K0']);

    // Reloaded, the page has nothing of Q1 and says nothing of it is kept.
    page.on('dialog', (dialog) => dialog.accept());
    await page.reload();
    await connected(page);
    assert.deepEqual((await heldConfig(page)).macros.map((m) => m.name), []);
    assert.deepEqual((await toasts(page)).filter(keptWords), []);

    // The keyboard answers again and is plugged back while the storage still refuses: asked once about K0, which
    // the reloaded page kept; the yes cannot be kept, and neither can the keyboard's macros: both told as the
    // browser's.
    model.clearFailures();
    const replugged = (await toasts(page)).length;
    await shared.unplug(0);
    await gone(page);
    await shared.replug(0);
    await alertShown(page);
    assert.match(await alertText(page), /«K0»/);
    await page.click('.alert-backdrop .is-default');
    await until('the list not kept, told as the browser\'s', async () => (await toasts(page))
      .some((t) => t.startsWith('No se han podido guardar en este navegador las macros del teclado: el almacenamiento de este navegador')));
    assert.ok((await toasts(page)).some((t) => /^Los cambios de .*«K0».* no se han guardado en este teclado: el almacenamiento de este navegador/.test(t)),
      JSON.stringify(await toasts(page)));
    await connected(page);
    assert.deepEqual((await toasts(page)).slice(replugged).filter((t) => t.startsWith('No se han podido leer las macros del teclado')), []);
    assert.deepEqual((await toasts(page)).filter(keptWords), []);
    assert.equal(await page.isVisible('.alert-backdrop:not(.leaving) .alert'), false);
    await showView(page, 'btn-macros', 'view-macros');
    assert.match(await page.textContent('#view-macros .mv-unread'), /^No se han podido guardar en este navegador las macros del teclado/);

    // Room again: "Volver a leer" takes the keyboard's macros.
    await setFull(page, false);
    await page.click('#view-macros [data-act="mv-read-again"]');
    await page.waitForFunction(() => !document.querySelector('#view-macros .mv-unread'));
    await until('the keyboard\'s macros kept', async () => (await storedMacroNames(page)).includes('KB1-m1'));
    assert.deepEqual(pageErrors(a), []);
  } finally {
    await a.context.close();
  }
});

// A key bound to a macro while the keyboard's store was unread, then the page reloaded, or the keyboard plugged out
// and in again in the same tab: either way the keyboard answers next, the user is asked about K, and key 2 stays
// with K.
const HELD_BINDING = [
  { name: 'after a reload', reason: 'FLASH', leave: 'reload' },
  { name: 'after the keyboard is plugged out and in again', reason: 'BUSY', leave: 'replug' },
];
for (const c of HELD_BINDING) {
  test(`a key bound to a macro kept while the store was unread stays with it when the macro is taken back ${c.name}`, async () => {
    const a = await openFirstTab([await kb1()]);
    const { page, shared } = a;
    const model = shared.ports[0].model;
    try {
      await recordToasts(page);
      model.failCommand('MSTORE_INFO', '', { reason: c.reason });
      await connected(page);
      await newMacro(page, 'K');
      await showView(page, 'btn-back', 'view-dashboard');
      await page.click('#hw-key-2');
      await page.click('#zoom-panel [data-act="kp-open"][data-kind="macro"]');
      await page.selectOption('#zoom-panel [data-act="macro-pick"]', { label: 'K' });
      await until('the binding kept in the browser', async () => {
        const set = Object.values((await storedDoc(page))?.macroSets ?? {})[0];
        return (set?.asignacionesEsperando ?? []).some((w) => w.slot === 1 && w.nombre === 'K');
      });

      // The keyboard answers again: asked about K, which is taken back to a free id (the store holds 1-3).
      model.clearFailures();
      if (c.leave === 'reload') {
        page.on('dialog', (dialog) => dialog.accept());
        await page.reload();
      } else {
        await shared.unplug(0);
        await gone(page);
        await shared.replug(0);
      }
      await alertShown(page);
      assert.match(await alertText(page), /«K»/);
      await page.click('.alert-backdrop .is-default');
      await connected(page);
      await until('K in the list at a free id', async () => (await heldConfig(page)).macros.some((m) => m.name === 'K' && m.id === 4));
      // Key 2 stays with K: written to the keyboard with K's new id and saved, and named among what follows the move.
      const runsK = (profiles) => String(profiles[0].pages[0].keys[1]) === String([MOD_MACRO, 4]);
      await until('key 2 runs K in the keyboard\'s memory and flash', () => runsK(model.ram.profiles) && runsK(model.flash.profiles));
      assert.ok((await toasts(page)).some((t) => t.includes('«K»') && t.includes('tecla 2')), JSON.stringify(await toasts(page)));
      assert.deepEqual((await toasts(page)).filter((t) => t.includes('Vuelve a asignarlo')), []);
      await showView(page, 'btn-back', 'view-dashboard');
      await page.click('#hw-key-2');
      await page.click('#zoom-panel [data-act="kp-open"][data-kind="macro"]');
      assert.equal(await page.$eval('#zoom-panel [data-act="macro-pick"]', (el) => el.selectedOptions[0]?.textContent), 'K');
      assert.deepEqual(pageErrors(a), []);
    } finally {
      await a.context.close();
    }
  });
}

test('a set a closed tab kept, taken on a yes in two tabs at once: taken once, and the other tab says it is no longer kept', async () => {
  const a = await openFirstTab([await kb1(), { commands: ['SET_NAME:0:Dos'] }, { commands: ['SET_NAME:0:Tres'] }]);
  const { shared } = a;
  try {
    shared.ports[0].model.failCommand('MSTORE_INFO', '', { reason: 'FLASH' });
    await connected(a.page);
    await newMacro(a.page, 'Suelta');
    await until('Suelta kept in the browser', async () => {
      const set = Object.values((await storedDoc(a.page))?.macroSets ?? {})[0];
      return set?.macroStore?.unread === true && set.macros.some((m) => m.name === 'Suelta');
    });
    // B on the second keyboard, C on the third, chosen at their cards while A holds the first; then A is closed.
    // C is opened once B holds its keyboard: a tab at its gate keeps trying every granted keyboard, and would take
    // the one just granted to B before B opens it.
    const tabs = [];
    for (const port of [1, 2]) {
      const tab = await a.another();
      await gateShown(tab.page);
      await recordToasts(tab.page);
      shared.choose(port);
      await tab.page.click('#web-gate-connect');
      await connected(tab.page);
      tabs.push(tab);
    }
    const [b, c] = tabs;
    await a.page.close({ runBeforeUnload: false });
    await until('tab A\'s lock released', async () => (await b.page.evaluate(async () => (await navigator.locks.query()).held
      .filter((l) => l.name.startsWith('dalu-webgui:carga:')).length)) === 2);
    // A's keyboard goes too: a tab whose keyboard is out looks for another granted one, and would take that one.
    await shared.unplug(0);
    // Both keyboards plugged out and in: each tab asked about Suelta.
    for (const [tab, port] of [[b, 1], [c, 2]]) {
      await shared.unplug(port);
      await gone(tab.page);
      await shared.replug(port);
      await alertShown(tab.page);
      assert.match(await alertText(tab.page), /«Suelta»/);
    }
    await Promise.all([b, c].map((tab) => tab.page.click('.alert-backdrop .is-default')));
    await Promise.all([b, c].map((tab) => connected(tab.page)));
    const holds = async (tab) => (await heldConfig(tab.page)).macros.some((m) => m.name === 'Suelta');
    let winner = null;
    await until('one tab took Suelta', async () => {
      for (const tab of [b, c]) if (await holds(tab)) winner = tab;
      return winner !== null;
    });
    const other = winner === b ? c : b;
    await until('the other tab told it is no longer kept', async () => (await toasts(other.page))
      .some((t) => t.startsWith('Los cambios de la macro «Suelta»') && t.includes('otra pestaña de este navegador los ha guardado en su teclado o descartado')));
    assert.equal(await holds(other), false, 'taken once');
    assert.deepEqual((await toasts(other.page)).filter((t) => t.includes('siguen guardados en este navegador')), []);
    assert.deepEqual([...pageErrors(b), ...pageErrors(c)], []);
  } finally {
    await a.context.close();
  }
});
