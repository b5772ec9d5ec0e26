// The browser edition open in several tabs of one browser: the same IndexedDB and the same serial ports (the
// keyboards live in node and a port one tab has open is busy for the other). Each keyboard's store holds only its
// own macros, whichever tab wrote them; the configuration is shared between tabs; a port held by another tab is
// named as such. What one tab saves and the other keeps is in web-tabs-saves.test.js.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { storedDoc, until, showView, newMacro, connected } from './support/edition.js';
import { KB1, KB2, gateShown, heldConfig, macroNames, portOf, tabsFile } from './support/tabs.js';
import { decodeMacroStore, encodeMacroStore, storeCrc } from '../../web/src/macro-store.js';
import { bytesToHex } from '../../web/src/hex.js';
import { keptBackText, keptChangesText, dropTitle, takeBackMessage, metTitle } from '../../web/src/host-browser.js';
import { DEVICE_REQUIRED_TEXT } from '../../web/src/kit.js';
import { FAILED_TEXT } from '../../web/src/web-gate.js';
import { BUSY_IN_TAB_TEXT } from '../../web/src/web-serial.js';

// A third keyboard, granted later through a third tab's card.
const KB3 = { commands: ['SET_NAME:0:Tres'] };

const { openFirstTab, secondTabAtGate, tabsOnTwoKeyboards } = tabsFile();

test('two tabs on two keyboards each keep their keyboard\'s macros; reloaded, the second finds the keyboard the first does not hold', async () => {
  const { a, b } = await tabsOnTwoKeyboards();
  try {
    const tabs = [{ page: a.page, index: 0, own: ['Uno', 'Tres'] }, { page: b.page, index: 1, own: ['Dos'] }];
    await newMacro(a.page, 'Uno');
    await newMacro(b.page, 'Dos');
    await newMacro(a.page, 'Tres');

    const held = async (index) => (await decodeMacroStore(a.shared.ports[index].model.stores.MSTORE.data)).map((m) => m.name);
    // The tab's macros are on its keyboard: none waits to be written and the keyboard holds what the tab wrote last.
    const written = async ({ page, index, own }) => {
      const { macros, macroStore } = await heldConfig(page);
      return macros.some((m) => m.name === own.at(-1)) && macroStore?.pending === false
        && macroStore.crc === a.shared.ports[index].model.stores.MSTORE.crc;
    };
    const check = async (when) => {
      for (const tab of tabs) {
        assert.deepEqual(await held(tab.index), tab.own, `${when}: keyboard ${tab.index}`);
        assert.deepEqual((await heldConfig(tab.page)).macros.map((m) => m.name), tab.own, `${when}: tab ${tab.index}`);
      }
    };
    for (const tab of tabs) await until(`tab ${tab.index}'s macros are written`, () => written(tab));
    await check('before reloading');

    // The first tab is reloaded while the second holds its keyboard, then the second while the first holds its own.
    for (const tab of tabs) {
      const mark = a.shared.lines(tab.index).length;
      await tab.page.reload();
      await connected(tab.page);
      assert.equal(a.shared.holderOf(tab.index), tab.page);
      await until(`tab ${tab.index} read its keyboard's macros again`, async () => a.shared.lines(tab.index).slice(mark).includes('MSTORE_INFO') && written(tab));
    }
    await check('after reloading');
    assert.deepEqual([...a.errors, ...b.errors], []);
  } finally {
    await a.context.close();
  }
});

// The macros a keyboard's store holds, by name.
const storeOf = async (shared, index) => (await decodeMacroStore(shared.ports[index].model.stores.MSTORE.data)).map((m) => m.name);

// Waits until the tab's macros are `names`, written on the keyboard `index`: the keyboard's store holds them and
// the tab has nothing more to write to it.
async function onKeyboard(shared, page, index, names) {
  await until(`keyboard ${index} holds ${names.join(', ')}`, async () => {
    const { macros, macroStore } = await heldConfig(page);
    return same(macros.map((m) => m.name), names) && macroStore?.pending === false
      && macroStore.crc === shared.ports[index].model.stores.MSTORE.crc && same(await storeOf(shared, index), names);
  });
}
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// The stored macro sets are shared by every tab; no name a tab gives a port is another tab's, or another load's.
test('three tabs, a keyboard plugged out and in, a third keyboard: each keyboard\'s store holds only its own macros', async () => {
  const { a, b } = await tabsOnTwoKeyboards([KB1, KB2, KB3]);
  try {
    const { shared } = a;
    await newMacro(a.page, 'MA_k0');
    await newMacro(b.page, 'MB_k1');
    await onKeyboard(shared, a.page, 0, ['MA_k0']);
    await onKeyboard(shared, b.page, 1, ['MB_k1']);
    const before = await portOf(b.page);

    // The second keyboard away: its macros are not renamed meanwhile; back in the same tab, under a new name, it
    // lists what its store holds, and a rename reaches it.
    await shared.unplug(1);
    await gone(b.page);
    await renameMacro(b.page, 'MB_k1', 'MB_fuera');
    await until('the refusal is told', async () => (await toastsOf(b.page)).includes(DEVICE_REQUIRED_TEXT));
    assert.deepEqual((await heldConfig(b.page)).macros.map((m) => m.name), ['MB_k1']);
    await shared.replug(1);
    await connected(b.page);
    assert.equal(shared.holderOf(1), b.page);
    assert.notEqual(await portOf(b.page), before);
    await onKeyboard(shared, b.page, 1, ['MB_k1']);
    await until('the keyboard\'s macros are listed', async () => same(await listed(b.page), ['MB_k1']));
    await renameMacro(b.page, 'MB_k1', 'MB_fuera');
    await onKeyboard(shared, b.page, 1, ['MB_fuera']);
    await newMacro(b.page, 'MB2_k1');
    await onKeyboard(shared, b.page, 1, ['MB_fuera', 'MB2_k1']);

    // A third tab on a third keyboard, granted at its card.
    const c = await a.another();
    await gateShown(c.page);
    shared.choose(2);
    await c.page.click('#web-gate-connect');
    await connected(c.page);
    assert.equal(shared.holderOf(2), c.page);
    const ports = await Promise.all([a.page, b.page, c.page].map(portOf));
    assert.equal(new Set(ports).size, 3, ports.join(' '));
    await newMacro(c.page, 'MC_k3');
    await onKeyboard(shared, c.page, 2, ['MC_k3']);
    // A setting changed in the third tab after its macro: once the others hold it, they have read what it stored.
    await c.page.evaluate(() => window.dalu.setConfig({ wheelDial: { marker: 'line' } }));
    for (const page of [a.page, b.page]) await until('the tab read the third tab\'s writes', async () => (await heldConfig(page)).wheelDial.marker === 'line');

    const own = [[a.page, 0, ['MA_k0']], [b.page, 1, ['MB_fuera', 'MB2_k1']], [c.page, 2, ['MC_k3']]];
    for (const [page, index, names] of own) {
      assert.deepEqual(await storeOf(shared, index), names, `keyboard ${index}`);
      assert.deepEqual((await heldConfig(page)).macros.map((m) => m.name), names, `tab on keyboard ${index}`);
      const shown = await macroNames(page);
      assert.deepEqual(shown.filter((t) => /M[ABC]/.test(t)).length, names.length, shown.join('|'));
      for (const name of names) assert.ok(shown.some((t) => t.includes(name)), `${name} in ${shown.join('|')}`);
    }
    assert.deepEqual([...a.errors, ...b.errors, ...c.errors], []);
  } finally {
    await a.context.close();
  }
});

test('a tab reloaded on another keyboard while its own is unplugged: that keyboard\'s store is its own, and stays so', async () => {
  const a = await openFirstTab([KB1, { ...KB2, granted: true }]);
  try {
    const { shared } = a;
    await connected(a.page);
    assert.equal(shared.holderOf(0), a.page);
    await newMacro(a.page, 'MA_k0');
    await onKeyboard(shared, a.page, 0, ['MA_k0']);
    const gone = await portOf(a.page);

    await shared.unplug(0);
    const mark = shared.lines(1).length;
    await a.page.reload();
    // The list k0's store last met stays in the browser: the page cannot tell k1 from k0 with its store changed, and
    // asks before it merges k1's store into it. Answered no, k1 keeps its own.
    await a.page.waitForSelector('.alert-backdrop:not(.leaving) .alert');
    assert.equal(await a.page.$eval('.alert-backdrop:not(.leaving) .alert h2', (h) => h.textContent), metTitle(['Diseño', 'Fotos']));
    await a.page.click('.alert-backdrop .alert button:not(.is-default)');
    await connected(a.page);
    assert.equal(shared.holderOf(1), a.page);
    await until('the keyboard\'s store was read', async () => shared.lines(1).slice(mark).includes('MSTORE_INFO'));
    assert.deepEqual((await heldConfig(a.page)).macros, []);
    await newMacro(a.page, 'MA_k1');
    await onKeyboard(shared, a.page, 1, ['MA_k1']);
    assert.ok(!shared.lines(1).slice(mark).some((l) => l.includes('MA_k0')));

    await shared.replug(0);
    assert.deepEqual(await storeOf(shared, 0), ['MA_k0']);
    // A page started later takes k0 back, its store as the list last met it: the list moves to the keyboard's new
    // name, and the PC copy kept under the gone load's name is removed.
    const b = await a.another();
    await connected(b.page);
    const doc = await storedDoc(b.page);
    assert.equal(Object.hasOwn(doc.macroSets ?? {}, gone), false, Object.keys(doc.macroSets ?? {}).join(' '));
    assert.equal(Object.hasOwn(doc.deviceMirrors ?? {}, gone), false, Object.keys(doc.deviceMirrors ?? {}).join(' '));
    assert.ok(Object.hasOwn(doc.macroSets, await portOf(a.page)));
    assert.deepEqual([...a.errors, ...b.errors], []);
  } finally {
    await a.context.close();
  }
});

test('the configuration between tabs: different places kept, the same place the later write\'s; a tab closed at once loses nothing', async () => {
  const a = await openFirstTab([]);
  try {
    await gateShown(a.page);
    const b = await a.another();
    await gateShown(b.page);
    // Within one write's delay, without either tab having heard of the other's change.
    await a.page.evaluate(() => window.dalu.setConfig({ wheelDial: { invert: false }, juegos: { serpiente: { record: 3 } } }));
    await b.page.evaluate(() => window.dalu.setConfig({ wheelDial: { offsetDeg: 10 }, juegos: { tetris: { record: 9 } } }));
    await until('both writes are stored', async () => (await storedDoc(a.page))?.juegos?.tetris && (await storedDoc(a.page))?.juegos?.serpiente);
    let doc = await storedDoc(a.page);
    assert.deepEqual(doc.wheelDial, { invert: false, offsetDeg: 10, marker: 'dot' });
    assert.deepEqual(doc.juegos, { serpiente: { record: 3 }, tetris: { record: 9 } });

    await a.page.evaluate(() => window.dalu.setConfig({ demoJuegos: false }));
    await until('A\'s write is stored', async () => (await storedDoc(a.page)).demoJuegos === false);
    // B changes what it holds: a write of the value B already holds would change nothing there.
    await until('B holds A\'s value', async () => (await heldConfig(b.page)).demoJuegos === false);
    await b.page.evaluate(() => window.dalu.setConfig({ demoJuegos: true }));
    await until('B\'s later write is stored', async () => (await storedDoc(a.page)).demoJuegos === true);
    await until('A holds B\'s value', async () => (await heldConfig(a.page)).demoJuegos === true);

    // A change made just before the tab is closed, its write not yet due.
    await b.page.evaluate(() => window.dalu.setConfig({ wheelDial: { marker: 'line' } }));
    await b.page.close();
    await until('the closed tab\'s change is stored', async () => (await storedDoc(a.page))?.wheelDial?.marker === 'line');
    await until('A holds it', async () => (await heldConfig(a.page)).wheelDial.marker === 'line');
    doc = await storedDoc(a.page);
    assert.deepEqual(doc.wheelDial, { invert: false, offsetDeg: 10, marker: 'line' });
    const keys = await a.page.evaluate(() => new Promise((resolve) => {
      const open = indexedDB.open('dalu-webgui', 1);
      open.onsuccess = () => {
        const request = open.result.transaction('config').objectStore('config').getAllKeys();
        request.onsuccess = () => resolve(request.result);
      };
    }));
    assert.deepEqual(keys, ['local'], 'the closed tab\'s leftover was taken in and removed');
  } finally {
    await a.context.close();
  }
});

test('a port another tab holds: the card says Teko is open in another tab', async () => {
  const { a, b } = await secondTabAtGate();
  try {
    await b.page.click('#web-gate-connect');
    await b.page.waitForFunction(() => !document.querySelector('#web-gate button').disabled);
    const shown = await b.page.evaluate(() => ({
      message: document.querySelector('#web-gate .web-gate-message').textContent,
      detail: document.querySelector('#web-gate .web-gate-detail:not(.hidden)')?.textContent ?? null,
    }));
    assert.deepEqual(shown, { message: FAILED_TEXT, detail: BUSY_IN_TAB_TEXT });
    assert.match(BUSY_IN_TAB_TEXT, /otra pestaña/);
    assert.match(BUSY_IN_TAB_TEXT, /Teko de escritorio/);
    assert.equal(a.shared.holderOf(0), a.page);
  } finally {
    await a.context.close();
  }
});

// Two keyboards whose stores hold the same macros, byte for byte (the same backup restored on both): nothing the
// page knows tells them apart.
const LOOK_ALIKE_MACROS = [{ id: 1, name: 'Uno', actions: [{ type: 'text', text: 'hola' }] }, { id: 2, name: 'Dos', actions: [{ type: 'text', text: 'adiós' }] }];
async function lookAlike() {
  const blob = await encodeMacroStore(LOOK_ALIKE_MACROS, { compress: false });
  const store = [`MSTORE_BEGIN:${blob.length}:${storeCrc(blob).toString(16)}`, `MSTORE_DATA:0:${bytesToHex(blob)}`, 'MSTORE_END'];
  return { granted: true, commands: ['SET_NAME:0:Diseño', ...store] };
}

const listed = (page) => page.$$eval('#view-macros .mv-row .mv-row-name', (rows) => rows.map((r) => r.textContent).sort());
const alertShown = (page) => page.waitForSelector('.alert-backdrop .alert');
const alertText = (page) => page.$eval('.alert-backdrop .alert', (el) => el.querySelector('h2').textContent);
const toastsOf = (page) => page.$$eval('.toast .toast-text', (els) => els.map((e) => e.textContent));

async function renameMacro(page, from, to) {
  await showView(page, 'btn-macros', 'view-macros');
  await page.click(`#view-macros .mv-row:has-text("${from}")`);
  await page.fill('#view-macros .mv-name', to);
  await page.press('#view-macros .mv-name', 'Enter');
}

// The tab on k0 with its macros read; k1 plugged out. `setup`: both keyboards' (by default the look-alikes').
async function tabOnFirstOfTwoLookAlikes(setup = null) {
  const given = setup ?? await lookAlike();
  const opened = await openFirstTab([given, given]);
  const { shared, page } = opened;
  await shared.unplug(1);
  await connected(page);
  const count = setup ? 0 : 2;
  await until('k0\'s macros are read', async () => {
    const { macros, macroStore } = await heldConfig(page);
    return macros.length === count && macroStore?.crc === shared.ports[0].model.stores.MSTORE.crc;
  });
  assert.equal(shared.ports[0].model.stores.MSTORE.crc, shared.ports[1].model.stores.MSTORE.crc);
  return opened;
}

const gone = (page) => page.waitForFunction(() => document.querySelector('#connection-status-badge .status-text')?.textContent !== 'Conectado');

// Two keyboards nothing the page knows tells apart: their stores the same, or both empty. A change k0 has not got
// when it is unplugged (its store refuses the write) is asked about on k1 and not written there; k0 back is asked
// too, and gets it.
const ALIKE = [
  {
    stores: 'the same macros',
    setup: null,
    change: (page) => renameMacro(page, 'Uno', 'Fuera'),
    changes: ['«Fuera» (antes «Uno»)'],
    k1: ['Dos', 'Uno'],
    k0: ['Fuera', 'Dos'],
  },
  {
    stores: 'empty stores',
    setup: { granted: true, commands: ['SET_NAME:0:Diseño'] },
    change: (page) => newMacro(page, 'Nueva'),
    changes: ['«Nueva» (nueva)'],
    k1: [],
    k0: ['Nueva'],
  },
];

describe('two look-alike keyboards: a change k0 never got is asked about on k1 and not written there; each keyboard back lists its store', () => {
  for (const c of ALIKE) {
    test(c.stores, async () => {
      const a = await tabOnFirstOfTwoLookAlikes(c.setup);
      const { shared, page } = a;
      try {
        const k1Store = Buffer.from(shared.ports[1].model.stores.MSTORE.data).toString('hex');
        const k0Names = [...c.k0].sort();

        if (c.k1.length > 0) {
          // Away, a macro is not renamed: it is refused as making one is.
          await shared.unplug(0);
          await gone(page);
          await renameMacro(page, 'Uno', 'Fuera');
          await until('the refusal is told', async () => (await toastsOf(page)).includes(DEVICE_REQUIRED_TEXT));
          assert.deepEqual(await listed(page), ['Dos', 'Uno']);
          assert.deepEqual((await heldConfig(page)).macros.map((m) => m.name), ['Uno', 'Dos']);
          await shared.replug(0);
          await connected(page);
        }

        // A change k0 does not take into its store before it is unplugged.
        shared.ports[0].model.failCommand('MSTORE_BEGIN');
        await c.change(page);
        await until('the change is kept, not in the keyboard', async () => {
          const { macros, macroStore } = await heldConfig(page);
          return same(macros.map((m) => m.name).sort(), k0Names) && macroStore.pending === true;
        });
        await shared.unplug(0);
        await gone(page);

        // k1, alike, is asked about and refused, the change kept rather than dropped: its store untouched, the change
        // told as not saved, its macros listed.
        await shared.replug(1);
        await alertShown(page);
        assert.equal(await alertText(page), `¿Guardar en este teclado los cambios hechos mientras estaba desconectado en la macro ${c.changes[0]}?`);
        await page.click('.alert-backdrop .alert-cancel');
        await page.waitForSelector(`.alert-backdrop:not(.leaving) .alert h2:text-is("${dropTitle(c.changes)}")`);
        await page.click('.alert-backdrop:not(.leaving) .alert-cancel');
        await until('the change is told as not saved', async () => (await toastsOf(page)).includes(keptBackText(c.changes)));
        await connected(page);
        await until('k1\'s macros are listed', async () => same(await listed(page), c.k1));
        assert.equal(Buffer.from(shared.ports[1].model.stores.MSTORE.data).toString('hex'), k1Store);
        assert.ok(!shared.lines(1).some((l) => l.startsWith('MSTORE_BEGIN')));

        // k0 back: asked again, and the change is written to it when the user says it is that keyboard.
        await shared.unplug(1);
        await gone(page);
        shared.ports[0].model.clearFailures();
        await shared.replug(0);
        await alertShown(page);
        await page.click('.alert-backdrop .is-default');
        await onKeyboard(shared, page, 0, c.k0);
        await until('k0\'s macros are listed', async () => same(await listed(page), k0Names));
        assert.equal(Buffer.from(shared.ports[1].model.stores.MSTORE.data).toString('hex'), k1Store);
        assert.deepEqual(a.errors, []);
      } finally {
        await a.context.close();
      }
    });
  }
});

test('a change not in its keyboard: the page asks before it is reloaded or closed; the next page tells it is kept, asks about it and writes it on a yes', async () => {
  const a = await tabOnFirstOfTwoLookAlikes();
  const { shared, page } = a;
  try {
    const prompts = [];
    const answer = (dialog) => {
      prompts.push(dialog.type());
      dialog.accept();
    };
    page.on('dialog', answer);
    shared.ports[0].model.failCommand('MSTORE_BEGIN');
    await renameMacro(page, 'Uno', 'Fuera');
    await until('the rename is kept, not in the keyboard', async () => (await heldConfig(page)).macroStore.pending === true);
    const k0Store = Buffer.from(shared.ports[0].model.stores.MSTORE.data).toString('hex');

    shared.ports[0].model.clearFailures();
    // Every notice of the reloaded page, kept whether or not its time is up when the test looks.
    await page.addInitScript(() => {
      window.__toasts = [];
      new MutationObserver(() => {
        for (const el of document.querySelectorAll('.toast .toast-text')) if (!window.__toasts.includes(el.textContent)) window.__toasts.push(el.textContent);
      }).observe(document, { childList: true, subtree: true });
    });
    await page.reload();
    assert.deepEqual(prompts, ['beforeunload']);
    const told = keptChangesText({ changes: ['«Fuera» (antes «Uno»)'], profiles: ['Diseño'] });
    assert.equal(told, 'Siguen guardados en este navegador, sin llegar al teclado del perfil «Diseño», los cambios de la macro «Fuera» (antes «Uno»): '
      + 'al conectar un teclado se preguntará si es aquel.');
    await alertShown(page);
    assert.equal(await page.$eval('.alert-backdrop .alert p', (p) => p.textContent), takeBackMessage({ store: 'same', here: false, profiles: ['Diseño'] }));
    assert.equal(Buffer.from(shared.ports[0].model.stores.MSTORE.data).toString('hex'), k0Store, 'nothing written before the answer');
    await page.click('.alert-backdrop .is-default');
    await connected(page);
    await until('the reloaded page tells what it kept', async () => (await page.evaluate(() => window.__toasts)).includes(told));
    await onKeyboard(shared, page, 0, ['Fuera', 'Dos']);
    await until('the store is written', async () => (await heldConfig(page)).macroStore?.pending === false);

    // Closed with a change still not in the keyboard, the tab asks too.
    shared.ports[0].model.failCommand('MSTORE_BEGIN');
    await renameMacro(page, 'Dos', 'Otra');
    await until('the rename is kept, not in the keyboard', async () => (await heldConfig(page)).macroStore.pending === true);
    await page.close({ runBeforeUnload: true });
    await until('the close asked', () => prompts.length === 2);
    assert.deepEqual(prompts, ['beforeunload', 'beforeunload']);
  } finally {
    await a.context.close();
  }
});
