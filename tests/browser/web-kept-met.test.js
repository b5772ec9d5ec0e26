// The browser keeps the macro list that last met a keyboard's store after the tab that read it is closed: a new tab
// on a keyboard merges its store into that list, so that a store that merely lacks a macro (replaced, emptied,
// read back shorter) takes it back, and only a deletion the store names takes one out, told. The browser cannot
// tell a keyboard whose store changed from another keyboard: a store unlike the one the list last met is asked about
// first, and a "no" leaves that keyboard's macros as they are.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { until, connected, storedDoc, refusingStorage, setFull } from './support/edition.js';
import { heldConfig, tabsFile } from './support/tabs.js';
import { decodeMacroStore, encodeMacroStore, macroFingerprints, storeCrc } from '../../web/src/macro-store.js';
import { bytesToHex } from '../../web/src/hex.js';

const { openFirstTab } = tabsFile();

const MACROS = ['Uno', 'Dos', 'Tres'].map((name, i) => ({ id: i + 1, name, actions: [{ type: 'text', text: name.toLowerCase() }] }));
const [UNO, DOS] = MACROS;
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
// The title of every question the page asks from now on (again after a reload).
const recordQuestions = () => {
  window.__questions = [];
  new MutationObserver((records) => {
    for (const r of records) {
      for (const n of r.addedNodes) if (n.classList?.contains('alert-backdrop')) window.__questions.push(n.querySelector('h2')?.textContent ?? '');
    }
  }).observe(document, { childList: true, subtree: true });
};
const questions = (page) => page.evaluate(() => window.__questions ?? []);
const gone = (page) => page.waitForFunction(() => document.querySelector('#connection-status-badge .status-text')?.textContent !== 'Conectado');
const alertShown = (page) => page.waitForSelector('.alert-backdrop:not(.leaving) .alert');
const alertTitle = (page) => page.$eval('.alert-backdrop:not(.leaving) .alert h2', (h) => h.textContent);
const alertOpen = (page) => page.evaluate(() => !!document.querySelector('.alert-backdrop:not(.leaving) .alert'));
const listNames = async (page) => ((await heldConfig(page)).macros ?? []).map((m) => m.name);
const withdrawnNames = async (page) => ((await heldConfig(page)).macrosRetiradas ?? []).map((m) => m.name);
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// Tab A reads the keyboard's store (Uno, Dos, Tres) and is closed with the keyboard out; tab B stays open. The store
// is then put into the keyboard as `store` makes it (null: left as it was) and the keyboard plugged in for tab B.
async function closedTabThenStore(store) {
  const a = await openFirstTab([await keyboard()]);
  const model = a.shared.ports[0].model;
  const storeNames = async () => (model.stores.MSTORE.data.length === 0 ? []
    : (await decodeMacroStore(Uint8Array.from(model.stores.MSTORE.data))).map((m) => m.name));
  await connected(a.page);
  await until('tab A read the store', async () => typeof (await heldConfig(a.page)).macroStore?.crc === 'number'
    && same(await listNames(a.page), ['Uno', 'Dos', 'Tres']));
  const b = await a.another();
  await a.context.addInitScript(recordToasts);
  await b.page.evaluate(recordToasts);
  await a.shared.unplug(0);
  await gone(a.page);
  await a.page.close({ runBeforeUnload: false });
  await until('tab A\'s lock released', async () => (await b.page.evaluate(async () => (await navigator.locks.query()).held.length)) === 1);
  if (store) {
    const blob = await store();
    model.stores.MSTORE.data = blob;
    model.stores.MSTORE.crc = storeCrc(blob);
  }
  await a.shared.replug(0);
  return { a, b, model, storeNames };
}

const dos = () => {
  const f = macroFingerprints([DOS])[0];
  return [{ id: f.id, crc: f.crc }];
};

describe('a new tab on a keyboard whose store changed since a closed tab read it', () => {
  const CASES = [
    { name: 'a store holding only Uno: Dos and Tres kept and written back, no deletion told',
      store: () => encodeMacroStore([UNO], { compress: false }), list: ['Uno', 'Dos', 'Tres'], withdrawn: [] },
    { name: 'a store with no macros: all three kept and written back',
      store: () => encodeMacroStore([], { compress: false }), list: ['Uno', 'Dos', 'Tres'], withdrawn: [] },
    { name: 'Dos deleted at another computer, Tres merely lacking: Dos withdrawn, told; Tres written back',
      store: () => encodeMacroStore([UNO], { compress: false, deleted: dos() }), list: ['Uno', 'Tres'], withdrawn: ['Dos'],
      told: '«Dos» se borró en otro PC y sale también de este; queda entre las macros retiradas' },
  ];
  for (const c of CASES) {
    test(c.name, async () => {
      const { a, b, storeNames } = await closedTabThenStore(c.store);
      try {
        await alertShown(b.page);
        assert.match(await alertTitle(b.page), /^¿Juntar con las macros de este teclado las que este navegador guarda del teclado/);
        await b.page.click('.alert-backdrop .is-default');
        await connected(b.page);
        await until('the list written to the keyboard', async () => same(await storeNames(), c.list));
        assert.deepEqual(await listNames(b.page), c.list);
        assert.deepEqual(await withdrawnNames(b.page), c.withdrawn);
        if (c.told) await until('the deletion told', async () => (await toasts(b.page)).some((t) => t.includes(c.told)));
        else assert.ok(!(await toasts(b.page)).some((t) => t.includes('se borró')), JSON.stringify(await toasts(b.page)));
        assert.ok(!(await toasts(b.page)).some((t) => t.includes('ya están en el teclado')), JSON.stringify(await toasts(b.page)));
        assert.deepEqual(b.errors, []);
      } finally {
        await a.context.close();
      }
    });
  }

  test('answered as another keyboard: its store is left as it is, and the list is its own', async () => {
    const { a, b, model, storeNames } = await closedTabThenStore(() => encodeMacroStore([UNO], { compress: false }));
    try {
      await alertShown(b.page);
      await b.page.click('.alert-backdrop .alert button:not(.is-default)');
      await connected(b.page);
      await until('the store read', async () => (await heldConfig(b.page)).macroStore?.crc === model.stores.MSTORE.crc);
      assert.deepEqual(await listNames(b.page), ['Uno']);
      assert.deepEqual(await storeNames(), ['Uno']);
      assert.deepEqual(await withdrawnNames(b.page), []);
      assert.deepEqual(b.errors, []);
    } finally {
      await a.context.close();
    }
  });
});

test('a new tab on a keyboard whose store is as a closed tab read it: the list taken without a question', async () => {
  const { a, b, model, storeNames } = await closedTabThenStore(null);
  try {
    await connected(b.page);
    await until('the store read', async () => (await heldConfig(b.page)).macroStore?.crc === model.stores.MSTORE.crc);
    assert.equal(await alertOpen(b.page), false);
    assert.deepEqual(await listNames(b.page), ['Uno', 'Dos', 'Tres']);
    assert.deepEqual(await storeNames(), ['Uno', 'Dos', 'Tres']);
    assert.deepEqual(b.errors, []);
  } finally {
    await a.context.close();
  }
});

// The keyboard's store read by the page (or a question asked first): the page has settled what it keeps of the lists.
// A new tab has no bridge until its page has started.
const settled = async (page, model) => {
  await page.waitForFunction(() => window.dalu);
  await until('the store read, or a question asked', async () => (await alertOpen(page))
    || (await heldConfig(page)).macroStore?.crc === model.stores.MSTORE.crc);
};
const storedSets = async (page) => Object.values((await storedDoc(page))?.macroSets ?? {});

// The keyboard answers nothing from now on until release() is called (a keyboard slow to answer); answers release.
function holdAnswers(shared) {
  const port = shared.ports[0];
  let release;
  const held = new Promise((resolve) => {
    release = resolve;
  });
  port.delivery = port.delivery.then(() => held);
  return release;
}

// A slow keyboard: its store is read after the storage refused the "Juntar" and takes writes again, so the tab's own
// list, which met that store, is stored. After a reload the waiting list is asked about first; taken silently, the
// tab's own list left it where the page never reached it again.
test('a "Juntar" the browser\'s storage refused: told as waiting, asked again at the next connection though the tab\'s own list was stored, and joined', async () => {
  const { a, b, model, storeNames } = await closedTabThenStore(() => encodeMacroStore([UNO], { compress: false }));
  try {
    await alertShown(b.page);
    await refusingStorage(b.page, a.context);
    await setFull(b.page, true);
    const release = holdAnswers(a.shared);
    await b.page.click('.alert-backdrop .is-default');
    await until('the refusal told', async () => (await toasts(b.page)).some((t) => t.startsWith('No se han juntado')));
    const told = (await toasts(b.page)).find((t) => t.startsWith('No se han juntado'));
    assert.match(told, /el almacenamiento de este navegador/);
    assert.match(told, /se volverá a preguntar/);

    // The storage takes writes again before the keyboard's store is read: the tab's list is stored as it met it.
    await setFull(b.page, false);
    release();
    await connected(b.page);
    await until('the tab\'s own list stored', async () => (await storedSets(b.page)).some((set) => set.macroStore?.crc === model.stores.MSTORE.crc));
    assert.deepEqual(await listNames(b.page), ['Uno']);

    await b.page.evaluate(recordQuestions);
    await b.page.addInitScript(recordQuestions);
    b.page.on('dialog', (dialog) => dialog.accept());
    await b.page.reload();
    await b.page.waitForFunction(() => window.dalu);
    await settled(b.page, model);
    assert.equal(await alertOpen(b.page), true, `asked again: the list shows ${await listNames(b.page)}`);
    assert.match(await alertTitle(b.page), /^¿Juntar con las macros de este teclado/);
    assert.match(await b.page.$eval('.alert-backdrop:not(.leaving) .alert', (el) => el.textContent), /Ya se eligió juntarlas/);
    await b.page.click('.alert-backdrop .is-default');
    await connected(b.page);
    const all = ['Dos', 'Tres', 'Uno'];
    await until('the lists joined and written to the keyboard', async () => same((await storeNames()).sort(), all));
    assert.deepEqual((await listNames(b.page)).sort(), all);
    assert.equal((await questions(b.page)).length, 1);
    // The page logs only the storage's refusals (a write made while it refused).
    assert.deepEqual(b.errors.filter((e) => !e.includes('StorageRefusedError')), []);
  } finally {
    await a.context.close();
  }
});

// Thirty rounds of a store replaced and "No juntar" asked one question more at each and kept a whole list more in the
// browser; four show it.
test('"No juntar" round after round: one question a connection, and the browser keeps no more lists with the rounds', async () => {
  const a = await openFirstTab([await keyboard()]);
  const { shared } = a;
  const model = shared.ports[0].model;
  try {
    await connected(a.page);
    await until('tab A read the store', async () => typeof (await heldConfig(a.page)).macroStore?.crc === 'number');
    await a.context.addInitScript(recordQuestions);
    await a.context.addInitScript(recordToasts);
    let tab = a;
    const asked = [];
    const kept = [];
    for (let round = 1; round <= 4; round++) {
      await shared.unplug(0);
      await gone(tab.page);
      const next = await a.another();
      await tab.page.close({ runBeforeUnload: false });
      await until('the closed tab\'s lock released', async () => (await next.page.evaluate(async () => (await navigator.locks.query()).held.length)) === 1);
      const blob = await encodeMacroStore([UNO, { id: 3 + round, name: `Nueva${round}`, actions: [{ type: 'text', text: 'n' }] }], { compress: false });
      model.stores.MSTORE.data = blob;
      model.stores.MSTORE.crc = storeCrc(blob);
      await shared.replug(0);
      for (;;) {
        await settled(next.page, model);
        if (!(await alertOpen(next.page))) break;
        const answered = (await questions(next.page)).length;
        await next.page.click('.alert-backdrop .alert button:not(.is-default)');
        await until('the answer taken', async () => !(await alertOpen(next.page)) || (await questions(next.page)).length > answered);
      }
      await connected(next.page);
      assert.deepEqual(await listNames(next.page), ['Uno', `Nueva${round}`]);
      assert.deepEqual(next.errors, []);
      asked.push((await questions(next.page)).length);
      await until('the tab\'s list stored', async () => (await storedSets(next.page)).some((set) => set.macroStore?.crc === model.stores.MSTORE.crc));
      kept.push((await storedSets(next.page)).length);
      tab = next;
    }
    assert.deepEqual(asked, [1, 1, 1, 1]);
    assert.deepEqual(kept.slice(2), [kept[1], kept[1]], `lists kept round by round: ${kept}`);
  } finally {
    await a.context.close();
  }
});
