// One keyboard carried between two computers, each a browser profile of its own (its own IndexedDB): a macro change
// one computer kept on the PC (the keyboard went before taking it, or its store had no room) is asked about when the
// keyboard comes back changed by the other, and both computers' macros are kept, the PC's under a free id where the
// other took its id, told; "…ya están en el teclado" only when they are; a reload keeps the change, never calls it
// lost.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { createSharedSerial } from './support/shared-serial.js';
import { until, newMacro, connected, showView } from './support/edition.js';
import { heldConfig, tabsFile } from './support/tabs.js';
import { decodeMacroStore, encodeMacroStore, macroFingerprints, storeCrc, CAUGHT_UP_TEXT, STILL_ON_PC_TEXT } from '../../web/src/macro-store.js';
import { bytesToHex } from '../../web/src/hex.js';
import { takeBackTitle, dropTitle, keptChangesText } from '../../web/src/host-browser.js';

const { openOn } = tabsFile();

const MACROS = [{ id: 1, name: 'Uno', actions: [{ type: 'text', text: 'uno' }] }, { id: 2, name: 'Dos', actions: [{ type: 'text', text: 'dos' }] }];
async function keyboard() {
  const blob = await encodeMacroStore(MACROS, { compress: false });
  const store = [`MSTORE_BEGIN:${blob.length}:${storeCrc(blob).toString(16)}`, `MSTORE_DATA:0:${bytesToHex(blob)}`, 'MSTORE_END'];
  return { granted: true, commands: ['SET_NAME:0:Diseño', ...store] };
}

const recordToasts = () => {
  window.__toasts = [];
  new MutationObserver((records) => {
    for (const r of records) for (const n of r.addedNodes) if (n.classList?.contains('toast')) window.__toasts.push(n.textContent);
  }).observe(document, { childList: true, subtree: true });
};
const toasts = (page) => page.evaluate(() => window.__toasts ?? []);
const gone = (page) => page.waitForFunction(() => document.querySelector('#connection-status-badge .status-text')?.textContent !== 'Conectado');
const alertShown = (page) => page.waitForSelector('.alert-backdrop:not(.leaving) .alert');
const alertTitle = (page) => page.$eval('.alert-backdrop:not(.leaving) .alert h2', (h) => h.textContent);
const alertMessage = (page) => page.$eval('.alert-backdrop:not(.leaving) .alert p', (p) => p.textContent);
const listNames = async (page) => (await heldConfig(page)).macros.map((m) => `${m.id}: ${m.name}`);
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

async function renameMacro(page, from, to) {
  await showView(page, 'btn-macros', 'view-macros');
  await page.click(`#view-macros .mv-row:has-text("${from}")`);
  await page.fill('#view-macros .mv-name', to);
  await page.press('#view-macros .mv-name', 'Enter');
}

// The keyboard at computer `first` ('A' or 'B'), the other computer's page open with no keyboard. Each computer has
// its own ports (the same keyboard model behind them): the keyboard is plugged into one at a time (carry).
async function twoComputers() {
  const setup = await keyboard();
  const serials = { A: createSharedSerial([setup]), B: createSharedSerial([setup]) };
  const model = serials.A.ports[0].model;
  serials.B.ports[0].model = model;
  await serials.B.unplug(0);
  const open = async (name) => {
    const opened = await openOn(serials[name]);
    await opened.context.addInitScript(recordToasts);
    await opened.page.evaluate(recordToasts);
    return opened;
  };
  const pcs = { A: await open('A') };
  await connected(pcs.A.page);
  pcs.B = await open('B');
  const storeNames = async () => (model.stores.MSTORE.data.length === 0 ? []
    : (await decodeMacroStore(Uint8Array.from(model.stores.MSTORE.data))).map((m) => `${m.id}: ${m.name}`));
  // The keyboard unplugged from one computer and plugged into the other.
  async function carry(from, to) {
    await pcs[from].shared.unplug(0);
    await gone(pcs[from].page);
    await pcs[to].shared.replug(0);
  }
  const close = () => Promise.all([pcs.A.context.close(), pcs.B.context.close()]);
  return { pcs, model, storeNames, carry, close };
}

const readFrom = (page, store) => until('the keyboard\'s store read', async () => (await heldConfig(page)).macroStore?.crc === store.crc);

describe('a rename the keyboard went away without, at B, while A renamed the same macro', () => {
  for (const answer of ['kept on this keyboard', 'refused and kept']) {
    test(answer, async () => {
      const { pcs, model, storeNames, carry, close } = await twoComputers();
      const { A, B } = pcs;
      try {
        await readFrom(A.page, model.stores.MSTORE);
        // At B: macro 1 renamed, its store's write refused before the keyboard goes.
        await carry('A', 'B');
        await connected(B.page);
        await readFrom(B.page, model.stores.MSTORE);
        model.failCommand('MSTORE_BEGIN');
        await renameMacro(B.page, 'Uno', 'DeB');
        await until('B\'s rename kept on the PC', async () => (await heldConfig(B.page)).macroStore.pending === true
          && (await listNames(B.page)).includes('1: DeB'));
        model.clearFailures();
        // At A: macro 1 renamed, the store rewritten.
        await carry('B', 'A');
        await connected(A.page);
        await readFrom(A.page, model.stores.MSTORE);
        await renameMacro(A.page, 'Uno', 'DeA');
        await until('A\'s rename in the store', async () => same(await storeNames(), ['1: DeA', '2: Dos']));

        // Back at B: asked, saying the keyboard's macros are not those B last knew.
        await carry('A', 'B');
        await alertShown(B.page);
        assert.equal(await alertTitle(B.page), takeBackTitle(['«DeB» (antes «Uno»)'], 'other'));
        assert.match(await alertMessage(B.page), /Este teclado no tiene las macros que tenía aquel/);
        if (answer === 'kept on this keyboard') {
          await B.page.click('.alert-backdrop .is-default');
          await connected(B.page);
          await until('both renames on the keyboard', async () => same(await storeNames(), ['1: DeA', '2: Dos', '3: DeB']));
          assert.deepEqual(await listNames(B.page), ['1: DeA', '2: Dos', '3: DeB']);
          await until('the move told, and the macros called on the keyboard', async () => {
            const seen = await toasts(B.page);
            return seen.some((t) => t.includes('«DeB» pasa a ser la macro 3')) && seen.includes(CAUGHT_UP_TEXT);
          });
        } else {
          await B.page.click('.alert-backdrop .alert-cancel');
          await B.page.waitForSelector(`.alert-backdrop:not(.leaving) .alert h2:text-is("${dropTitle(['«DeB» (antes «Uno»)'])}")`);
          await B.page.click('.alert-backdrop:not(.leaving) .alert-cancel');
          await connected(B.page);
          await until('B lists the keyboard\'s macros', async () => same(await listNames(B.page), ['1: DeA', '2: Dos']));
          // A save that reaches the keyboard does not call the kept rename on it.
          await newMacro(B.page, 'Otra');
          await until('Otra on the keyboard', async () => (await storeNames()).includes('3: Otra') && (await heldConfig(B.page)).macroStore.pending === false);
          assert.ok(!(await toasts(B.page)).includes(CAUGHT_UP_TEXT), JSON.stringify(await toasts(B.page)));
          // Reloaded, B keeps the rename, says so and asks again.
          B.page.on('dialog', (dialog) => dialog.accept());
          await B.page.reload();
          await alertShown(B.page);
          assert.equal(await alertTitle(B.page), takeBackTitle(['«DeB» (antes «Uno»)'], 'other'));
          await until('the kept rename told', async () => (await toasts(B.page)).some((t) => t.startsWith('Siguen guardados en este navegador')));
          const seen = await toasts(B.page);
          assert.ok(seen.includes(keptChangesText({ changes: ['«DeB» (antes «Uno»)'], profiles: ['Diseño'] })), JSON.stringify(seen));
          assert.ok(!seen.some((t) => t.includes('se cerró o se recargó antes')), JSON.stringify(seen));
        }
        assert.deepEqual([...A.errors, ...B.errors], []);
      } finally {
        await close();
      }
    });
  }
});

test('a macro that did not fit at A, and another saved at its id at B: back at A both are kept, A\'s under a free id, told', async () => {
  const { pcs, model, storeNames, carry, close } = await twoComputers();
  const { A, B } = pcs;
  const store = model.stores.MSTORE;
  try {
    await readFrom(A.page, store);
    // The store full (for the list as the page packs it): A's new macro is kept on the PC, told why.
    store.max = (await encodeMacroStore(MACROS)).length;
    await newMacro(A.page, 'A-nocabe');
    await until('A-nocabe kept on the PC, told why', async () => (await toasts(A.page)).some((t) => t.includes('en el teclado caben')));
    assert.deepEqual(await listNames(A.page), ['1: Uno', '2: Dos', '3: A-nocabe']);

    // At B, with room: B-corta saved at the same id.
    store.max = 8192;
    await carry('A', 'B');
    await connected(B.page);
    await readFrom(B.page, store);
    await newMacro(B.page, 'B-corta');
    await until('B-corta in the store', async () => same(await storeNames(), ['1: Uno', '2: Dos', '3: B-corta']));

    // Back at A, the store full again: asked; on a yes both are in A's list, A-nocabe under a free id, told, and
    // told still not on the keyboard, with why.
    store.max = store.data.length;
    await carry('B', 'A');
    await alertShown(A.page);
    assert.match(await alertTitle(A.page), /«A-nocabe» \(nueva\)/);
    await A.page.click('.alert-backdrop .is-default');
    await until('both in A\'s list', async () => same(await listNames(A.page), ['1: Uno', '2: Dos', '3: B-corta', '4: A-nocabe']));
    await until('the move and the store\'s refusal told', async () => {
      const seen = await toasts(A.page);
      return seen.some((t) => t.includes('«A-nocabe» pasa a ser la macro 4, porque el teclado tiene «B-corta» en la 3'))
        && seen.some((t) => t.startsWith(`${STILL_ON_PC_TEXT}: las macros ocupan`));
    });
    assert.ok(!(await toasts(A.page)).includes(CAUGHT_UP_TEXT));
    assert.deepEqual(await storeNames(), ['1: Uno', '2: Dos', '3: B-corta']);
    assert.equal((await heldConfig(A.page)).macroStore.pending, true);

    // Reloaded, A keeps it and asks about it again, the reason for it never the page's closing.
    A.page.on('dialog', (dialog) => dialog.accept());
    await A.page.reload();
    await alertShown(A.page);
    assert.match(await alertTitle(A.page), /«A-nocabe» \(nueva\)/);
    assert.ok(!(await toasts(A.page)).some((t) => t.includes('se cerró o se recargó antes')));
    assert.deepEqual([...A.errors, ...B.errors], []);
  } finally {
    await close();
  }
});

// B's rename kept in the browser; meanwhile the keyboard's store comes to lack "Dos": replaced by a shorter one
// (nobody deleted it), or with "Dos" deleted at another computer (the store names it). Taken back at B, the set is
// merged as on the desktop: only the named deletion takes "Dos" out, told.
describe('a kept set taken back onto a store that lacks one of its macros', () => {
  const CASES = [
    { name: 'a shorter store: Dos kept and written back, no deletion told', deleted: false,
      list: ['1: DeB', '2: Dos'] },
    { name: 'Dos deleted at another computer: withdrawn at B, told', deleted: true,
      list: ['1: DeB'] },
  ];
  for (const c of CASES) {
    test(c.name, async () => {
      const { pcs, model, storeNames, carry, close } = await twoComputers();
      const { A, B } = pcs;
      try {
        await readFrom(A.page, model.stores.MSTORE);
        await carry('A', 'B');
        await connected(B.page);
        await readFrom(B.page, model.stores.MSTORE);
        model.failCommand('MSTORE_BEGIN');
        await renameMacro(B.page, 'Uno', 'DeB');
        await until('B\'s rename kept on the PC', async () => (await heldConfig(B.page)).macroStore.pending === true
          && (await listNames(B.page)).includes('1: DeB'));
        model.clearFailures();
        await B.shared.unplug(0);
        await gone(B.page);
        const dos = macroFingerprints([MACROS[1]])[0];
        const blob = await encodeMacroStore([MACROS[0]], { compress: false, deleted: c.deleted ? [{ id: dos.id, crc: dos.crc }] : [] });
        model.stores.MSTORE.data = blob;
        model.stores.MSTORE.crc = storeCrc(blob);
        await B.shared.replug(0);
        await alertShown(B.page);
        assert.equal(await alertTitle(B.page), takeBackTitle(['«DeB» (antes «Uno»)'], 'other'));
        await B.page.click('.alert-backdrop .is-default');
        await connected(B.page);
        await until('B\'s list written to the keyboard', async () => same(await storeNames(), c.list));
        assert.deepEqual(await listNames(B.page), c.list);
        const told = await toasts(B.page);
        if (c.deleted) {
          await until('the deletion told', async () => (await toasts(B.page)).some((t) => t.includes('«Dos» se borró en otro PC y sale también de este')));
          assert.deepEqual((await heldConfig(B.page)).macrosRetiradas.map((x) => x.name), ['Dos']);
        } else {
          assert.ok(!told.some((t) => t.includes('se borró')), JSON.stringify(told));
          assert.ok(!((await heldConfig(B.page)).macrosRetiradas ?? []).some((x) => x.name === 'Dos'));
        }
        assert.deepEqual([...A.errors, ...B.errors], []);
      } finally {
        await close();
      }
    });
  }
});
