// What the browser edition's questions about the macro lists it keeps say is what the answer does. A "Juntar" that
// takes nothing (another tab took the list first) says so, and so does one the browser's storage refused once another
// tab takes the list it was to ask about again. The question for a list met with another store says which of its
// macros go to the keyboard, and those are the ones that go.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { until, connected, newMacro, showView, refusingStorage, setFull } from './support/edition.js';
import { heldConfig, tabsFile, gateShown } from './support/tabs.js';
import { decodeMacroStore, encodeMacroStore, storeCrc } from '../../web/src/macro-store.js';
import { bytesToHex } from '../../web/src/hex.js';
import { metNotTakenText } from '../../web/src/host-browser.js';

const { openFirstTab } = tabsFile();

const macro = (id, name) => ({ id, name, actions: [{ type: 'text', text: name.toLowerCase() }] });
// A keyboard whose first profile is named `profile` and whose store holds `macros` (empty: no store written).
async function keyboard(profile, macros, granted) {
  const blob = await encodeMacroStore(macros, { compress: false });
  const store = macros.length === 0 ? []
    : [`MSTORE_BEGIN:${blob.length}:${storeCrc(blob).toString(16)}`, `MSTORE_DATA:0:${bytesToHex(blob)}`, 'MSTORE_END'];
  return { granted, commands: [`SET_NAME:0:${profile}`, ...store] };
}

// Every notice and every question the page shows from now on (again after a reload): [kind, text].
const record = () => {
  window.__seen = [];
  new MutationObserver((records) => {
    for (const r of records) {
      for (const n of r.addedNodes) {
        if (n.classList?.contains('toast')) window.__seen.push(['toast', n.textContent]);
        if (n.classList?.contains('alert-backdrop')) window.__seen.push(['question', n.querySelector('.alert')?.textContent ?? '']);
      }
    }
  }).observe(document, { childList: true, subtree: true });
};
const seen = (page, kind) => page.evaluate((k) => (window.__seen ?? []).filter(([kk]) => kk === k).map(([, text]) => text), kind);
const toasts = (page) => seen(page, 'toast');
const gone = (page) => page.waitForFunction(() => document.querySelector('#connection-status-badge .status-text')?.textContent !== 'Conectado');
const alertShown = (page) => page.waitForSelector('.alert-backdrop:not(.leaving) .alert');
const alertTitle = (page) => page.$eval('.alert-backdrop:not(.leaving) .alert h2', (h) => h.textContent);
const alertMessage = (page) => page.$eval('.alert-backdrop:not(.leaving) .alert p', (p) => p.textContent);
const listNames = async (page) => ((await heldConfig(page)).macros ?? []).map((m) => m.name);
const storeNames = async (model) => (model.stores.MSTORE.data.length === 0 ? []
  : (await decodeMacroStore(Uint8Array.from(model.stores.MSTORE.data))).map((m) => `${m.id}:${m.name}`));
const JOIN = /^¿Juntar con las macros de este teclado las que este navegador guarda del teclado del perfil «Uno»\?/;
// Words that say the list this tab chose to join was taken by another tab.
const TAKEN_ELSEWHERE = /otra pestaña de este navegador las ha juntado con las de su teclado/;

// Tab A reads keyboard 0's store (Uno, Dos, Tres) and is closed with the keyboard out: the browser keeps that list.
// Tab B then comes on keyboard 1 (granted), its storage refusing writes from `refuseFrom` on, and tab C on keyboard 2,
// chosen at its card; both are asked whether to join the list with their keyboard's macros.
async function twoTabsAskedAboutOneList() {
  const a = await openFirstTab([
    await keyboard('Uno', [macro(1, 'Uno'), macro(2, 'Dos'), macro(3, 'Tres')], true),
    await keyboard('Beta', [macro(1, 'Beta')], true),
    await keyboard('Gamma', [macro(1, 'Gamma')], false),
  ]);
  const { shared } = a;
  await connected(a.page);
  await until('tab A read the store', async () => typeof (await heldConfig(a.page)).macroStore?.crc === 'number');
  await a.context.addInitScript(record);
  await shared.unplug(0);
  await gone(a.page);
  const b = await a.another();
  await a.page.close({ runBeforeUnload: false });
  await alertShown(b.page);
  assert.match(await alertTitle(b.page), JOIN);
  await refusingStorage(b.page);
  const c = await a.another();
  await gateShown(c.page);
  shared.choose(2);
  await c.page.click('#web-gate-connect');
  await alertShown(c.page);
  assert.match(await alertTitle(c.page), JOIN);
  const join = (tab) => tab.page.click('.alert-backdrop:not(.leaving) .is-default');
  const cTook = () => until('tab C took the list', async () => (await listNames(c.page)).includes('Tres'));
  return { a, b, c, shared, join, cTook };
}
const pageErrors = (tab) => tab.errors.filter((e) => !e.includes('StorageRefusedError'));

test('two tabs answer "Juntar" at once, one of them over a storage that refuses writes: the other takes the list, and the first says it was not joined', async () => {
  const { a, b, c, shared, join, cTook } = await twoTabsAskedAboutOneList();
  try {
    await setFull(b.page, true);
    await Promise.all([join(b), join(c)]);
    await cTook();
    // Whichever answer came first, B does not leave its "Juntar" unanswered, nor its promise to ask again.
    await until('tab B said the list went to another tab', async () => (await toasts(b.page)).some((t) => TAKEN_ELSEWHERE.test(t)));
    await connected(b.page);
    assert.deepEqual(await storeNames(shared.ports[1].model), ['1:Beta']);

    // Reloaded with the storage taking writes: asked about nothing, as it was told.
    await setFull(b.page, false);
    b.page.on('dialog', (dialog) => dialog.accept());
    await b.page.reload();
    await connected(b.page);
    await until('the keyboard\'s macros read', async () => (await listNames(b.page)).includes('Beta'));
    assert.deepEqual(await seen(b.page, 'question'), []);
    assert.deepEqual([...pageErrors(b), ...c.errors], []);
  } finally {
    await a.context.close();
  }
});

test('a "Juntar" refused by the storage, asked again after a reload, and answered once another tab took the list: it says nothing was joined', async () => {
  const { a, b, c, shared, join, cTook } = await twoTabsAskedAboutOneList();
  try {
    await setFull(b.page, true);
    await join(b);
    await until('the refusal told', async () => (await toasts(b.page)).some((t) => t.startsWith('No se han juntado') && t.includes('se volverá a preguntar')));
    await setFull(b.page, false);
    b.page.on('dialog', (dialog) => dialog.accept());
    await b.page.reload();
    await alertShown(b.page);
    assert.match(await alertTitle(b.page), JOIN);
    assert.match(await alertMessage(b.page), /Ya se eligió juntarlas/);

    // C answers first, then B.
    await join(c);
    await cTook();
    await join(b);
    await until('tab B said nothing was joined', async () => (await toasts(b.page)).includes(metNotTakenText(['Uno'], false)));
    await connected(b.page);
    assert.deepEqual(await listNames(b.page), ['Beta']);
    assert.deepEqual(await storeNames(shared.ports[1].model), ['1:Beta']);
    assert.deepEqual([...pageErrors(b), ...c.errors], []);
  } finally {
    await a.context.close();
  }
});

// Keyboard 1's store (m1–m3) cannot be read; alfa, beta and K are made meanwhile (ids 1–3) and key 2 bound to K.
// Keyboard 2 (Gamma and Delta at 7 and 8) comes in its place and the question's default takes them there; keyboard 1
// back, the list kept from keyboard 2 is joined: the question says which of its macros go, and those go.
test('a list joined with a keyboard holding other macros at its numbers: the question says those stay the keyboard\'s, and they do', async () => {
  const m = [1, 2, 3].map((id) => macro(id, `m${id}`));
  const a = await openFirstTab([await keyboard('Uno', m, true), await keyboard('Gamma', [macro(7, 'Gamma'), macro(8, 'Delta')], true)]);
  const { page, shared } = a;
  const [k1, k2] = shared.ports.map((p) => p.model);
  try {
    await page.evaluate(record);
    await a.context.addInitScript(record);
    k1.failCommand('MSTORE_INFO', '', { reason: 'FLASH' });
    await shared.unplug(1);
    await connected(page);
    for (const name of ['alfa', 'beta', 'K']) await newMacro(page, name);
    await showView(page, 'btn-back', 'view-dashboard');
    await page.click('#hw-key-2');
    await page.click('#zoom-panel [data-act="kp-open"][data-kind="macro"]');
    await page.selectOption('#zoom-panel [data-act="macro-pick"]', { label: 'K' });
    await until('the binding kept', async () => ((await heldConfig(page)).asignacionesEsperando ?? []).some((w) => w.nombre === 'K'));

    await shared.unplug(0);
    await gone(page);
    k1.clearFailures();
    await shared.replug(1);
    await alertShown(page);
    assert.match(await alertTitle(page), /«alfa», «beta» y «K»/);
    await page.keyboard.press('Enter');
    await connected(page);
    await until('keyboard 2 holds what was kept', async () => JSON.stringify(await storeNames(k2)) === JSON.stringify(['1:alfa', '2:beta', '3:K', '7:Gamma', '8:Delta']));

    await shared.unplug(1);
    await gone(page);
    await shared.replug(0);
    await alertShown(page);
    assert.match(await alertTitle(page), /^¿Juntar con las macros de este teclado las que este navegador guarda del teclado del perfil «Gamma»\?/);
    const said = await alertMessage(page);
    assert.doesNotMatch(said, /vuelven a él/);
    assert.match(said, /pasan a él las que le falten, salvo donde tenga otra macro con el mismo número, que se queda la suya/);
    await page.click('.alert-backdrop:not(.leaving) .is-default');
    await connected(page);
    // As said: Gamma and Delta, which it lacked, go to keyboard 1; at 1–3 it keeps its own.
    await until('keyboard 1 written', async () => JSON.stringify(await storeNames(k1)) === JSON.stringify(['1:m1', '2:m2', '3:m3', '7:Gamma', '8:Delta']));
    assert.deepEqual(a.errors, []);
  } finally {
    await a.context.close();
  }
});
