// Steps shared by the tests of filming mode in the browser edition: the keyboards they use, the filming card
// read and pressed, the save button's label, a keyboard's store and the page's macro list, a new tab on a
// keyboard.
import assert from 'node:assert/strict';
import { until, showView, renameProfile, connected, leaveFocus, newMacro, storedDoc } from './edition.js';
import { filmingTemplates } from '../../../web/src/rodaje-templates.js';
import { decodeMacroStore, encodeMacroStore, storeCrc } from '../../../web/src/macro-store.js';
import { bytesToHex } from '../../../web/src/hex.js';
import { MACRO_HELD_TEXT } from '../../../web/src/views/macro-editor.js';

export const K0 = { granted: true, commands: ['SET_NAME:0:Cero', 'ADD_PROFILE', 'SET_NAME:1:Uno'] };
export const K1 = { commands: ['SET_NAME:0:Dos', 'ADD_PROFILE', 'SET_NAME:1:Tres'] };
export const ELSEWHERE = 'El modo grabación está puesto en otro teclado (el que tiene los perfiles de grabación): conecta ese para quitarlo.';

// The filming profiles, by name, and the names of the profiles a keyboard's memory keeps.
export const filming = filmingTemplates.map((t) => t.name);
export const flashNames = (model) => model.flash.profiles.map((p) => p.name);

export const saveLabel = (page) => page.$eval('#btn-save-flash .save-label', (e) => e.textContent);
export const filmingCard = async (page) => {
  await showView(page, 'btn-settings', 'view-settings');
  return page.evaluate(() => {
    const toggle = document.getElementById('btn-rodaje-toggle');
    return {
      estado: document.getElementById('rodaje-estado').textContent,
      toggle: toggle.classList.contains('hidden') ? null : toggle.textContent,
      msg: document.getElementById('rodaje-msg').textContent,
    };
  });
};

// Presses the card's switch and accepts the confirmation; waits for the card's state `estado`, and for the
// browser's storage to keep it: the card shows the state as soon as the page has it, and a page closed before its
// storage has taken it leaves the next page the state before (a switch-on cut short, say).
export async function switchFilming(page, estado) {
  await showView(page, 'btn-settings', 'view-settings');
  await page.click('#btn-rodaje-toggle');
  await page.click('.alert button.is-default');
  await until(`filming mode "${estado}"`, async () => (await filmingCard(page)).estado === estado
    && !(await page.$eval('#btn-rodaje-toggle', (b) => b.disabled)), 120000);
  await filmingKept(page, estado);
}

// Waits until the browser's storage keeps filming mode's state `estado` (as the card words it), which the next
// page reads.
export const filmingKept = (page, estado) => until(`filming mode "${estado}" kept in the browser's storage`,
  async () => (await storedDoc(page))?.rodaje?.estado === estado.toLowerCase());

// Waits until the browser's storage keeps the page's note of the changes its keyboard holds unsaved, with the
// fingerprints of `profiles` profiles (the next page knows the keyboard by them). The page notes them as soon as
// it shows "Sin guardar", but the storage takes the note a moment later: a page reloaded before that leaves the
// next page without it unless its leaving writes it (not sure to happen).
export const unsavedKept = (page, profiles) => until(`the note of unsaved changes (${profiles} profiles) kept in the browser's storage`,
  async () => Object.values((await storedDoc(page))?.sinGuardar ?? {})
    .some((note) => Array.isArray(note?.huellas) && note.huellas.length === profiles));

// Presses `button` of the filming card: the text of the question it asks.
export async function questionOf(page, button) {
  await page.click(button);
  await page.waitForSelector('.alert');
  return page.$eval('.alert p', (p) => p.textContent);
}

// Renames profile `index` in the page and waits for "Guardado", which must not show before the keyboard's
// memory holds the name.
export async function renamedAndSaved(page, model, index, name) {
  await renameProfile(page, index, name);
  await until(`"${name}" in the keyboard's working memory`, () => model.ram.profiles[index].name === name);
  await until('"Guardado"', async () => {
    if ((await saveLabel(page)) !== 'Guardado') return false;
    assert.equal(model.flash.profiles[index].name, name, '"Guardado" shown before the memory has the name');
    return true;
  });
}

// The keyboard's store holding one macro, "Antes".
export async function storeWithAntes() {
  const blob = await encodeMacroStore([{ id: 1, name: 'Antes', actions: [{ type: 'text', text: 'antes' }] }], { compress: false });
  return [`MSTORE_BEGIN:${blob.length}:${storeCrc(blob).toString(16)}`, `MSTORE_DATA:0:${bytesToHex(blob)}`, 'MSTORE_END'];
}
export const storeNames = async (model) => (await decodeMacroStore(model.stores.MSTORE.data)).map((m) => m.name);
export const listNames = (page) => page.evaluate(async () => (await window.dalu.getConfig()).macros.map((m) => m.name));
export const toastsOf = (page) => page.$$eval('.toast .toast-text', (els) => els.map((e) => e.textContent));

// Waits until the keyboard's store holds `names`, "Guardado" never shown before it does.
export async function savedToStore(page, model, names) {
  await until(`the store holds ${names.join(', ')}`, async () => {
    const label = await saveLabel(page);
    const held = JSON.stringify(await storeNames(model)) === JSON.stringify(names);
    assert.ok(held || label !== 'Guardado', `"Guardado" while the store holds ${await storeNames(model)}`);
    return held && label === 'Guardado';
  });
}

// A new tab of the same browser on keyboard `index`: the one left plugged in is taken at once, else it is
// chosen at the gate.
export async function newTab(a, shared, index) {
  const tab = await a.another();
  shared.choose(index);
  await tab.page.waitForFunction(() => document.querySelector('#connection-status-badge .status-text')?.textContent === 'Conectado'
    || (!document.getElementById('web-gate').classList.contains('hidden') && !document.getElementById('app-splash')));
  if (await tab.page.isVisible('#web-gate-connect')) await tab.page.click('#web-gate-connect');
  await connected(tab.page);
  return tab;
}

// Every toast text the page shows from its next load on, kept in the page: a toast goes after a few seconds,
// which on a busy machine may be before a test looks.
export const watchToasts = (page) => page.addInitScript(() => {
  window.__toastsSeen = [];
  new MutationObserver(() => {
    for (const el of document.querySelectorAll('.toast .toast-text:not([data-seen])')) {
      el.dataset.seen = '';
      window.__toastsSeen.push(el.textContent);
    }
  }).observe(document, { childList: true, subtree: true });
});
export const toastsSeen = (page) => page.evaluate(() => window.__toastsSeen ?? []);

// The first tab opened on k0, its store holding "Antes": what `openFirstTab` (the test file's, see tabs.js)
// answers, and k0's model.
export async function openK0WithAntes(openFirstTab) {
  const opened = await openFirstTab([{ ...K0, commands: [...K0.commands, ...(await storeWithAntes())] }]);
  return { ...opened, k0: opened.shared.ports[0].model };
}

// The page connected to k0, its store ("Antes") read, then filming mode turned on.
export async function filmingOnWithAntes(page) {
  await connected(page);
  await until('the store is read', async () => JSON.stringify(await listNames(page)) === '["Antes"]');
  await switchFilming(page, 'Activo');
}

// A macro "Durante" made while filming mode holds k0 (its store holding "Antes"): kept, not in the store, until
// filming mode lets the keyboard go; then how it ends, `c.end({ page, k0 })`. `c.reset`: the keyboard reset to its
// factory profiles and the page reloaded before the macro (the card asks "¿En este teclado?"). `openFirstTab`: the
// test file's (see tabs.js).
export async function macroWhileFilmed(openFirstTab, c) {
  const { page, context, errors, k0 } = await openK0WithAntes(openFirstTab);
  try {
    await filmingOnWithAntes(page);
    if (c.reset) {
      await page.click('#btn-factory-reset');
      await page.click('.alert button.is-danger');
      await until('the factory profiles in the keyboard', () => k0.ram.profiles[0].name === 'Perfil1');
      await leaveFocus(page);
      await page.reload();
      await connected(page);
      await until('the card asks', async () => (await filmingCard(page)).estado === '¿En este teclado?');
      await until('the store is read', async () => JSON.stringify(await listNames(page)) === '["Antes"]');
    }
    await newMacro(page, 'Durante');
    if (c.reset) {
      await until('the macro told as kept', async () => (await toastsOf(page)).includes(MACRO_HELD_TEXT));
      assert.ok(!(await toastsOf(page)).includes('Macro guardada'));
    }
    assert.deepEqual(await listNames(page), ['Antes', 'Durante']);
    assert.equal(await saveLabel(page), 'Sin guardar');
    assert.deepEqual(await storeNames(k0), ['Antes']);
    await showView(page, 'btn-settings', 'view-settings');
    await c.end({ page, k0 });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
}
