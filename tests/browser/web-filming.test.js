// Filming mode in the browser edition with two tabs on two keyboards (the keyboards live in node, see
// shared-serial.js): tab A turns it on for its keyboard; tab B's keyboard is not held by it. B's renames reach
// its keyboard's memory, B's save button says "Guardado" only once they are there, its card names the filmed
// keyboard instead of offering a switch, and so after B is reloaded. A, reloaded under a port name of another
// page load, still knows its keyboard by the filming profiles it holds, and turns filming mode off. A filmed
// keyboard reset to its factory profiles and then reloaded holds no filming profiles: its card asks whether it is
// the filmed one, nothing is saved to it meanwhile, and the user gets their configuration back into it. A macro
// made while filming mode holds a keyboard is kept, not called saved, and named before it is thrown away.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { until, showView, renameProfile, connected, leaveFocus, newMacro } from './support/edition.js';
import { tabsFile } from './support/tabs.js';
import { filmingTemplates } from '../../web/src/rodaje-templates.js';
import { decodeMacroStore, encodeMacroStore, storeCrc } from '../../web/src/macro-store.js';
import { bytesToHex } from '../../web/src/hex.js';
import { MACRO_HELD_TEXT } from '../../web/src/views/macro-editor.js';

const K0 = { granted: true, commands: ['SET_NAME:0:Cero', 'ADD_PROFILE', 'SET_NAME:1:Uno'] };
const K1 = { commands: ['SET_NAME:0:Dos', 'ADD_PROFILE', 'SET_NAME:1:Tres'] };
const ELSEWHERE = 'El modo grabación está puesto en otro teclado (el que tiene los perfiles de grabación): conecta ese para quitarlo.';

const { openFirstTab, tabsOnTwoKeyboards } = tabsFile();
// The filming profiles, by name, and the names of the profiles a keyboard's memory keeps.
const filming = filmingTemplates.map((t) => t.name);
const flashNames = (model) => model.flash.profiles.map((p) => p.name);

const saveLabel = (page) => page.$eval('#btn-save-flash .save-label', (e) => e.textContent);
const filmingCard = async (page) => {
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

// Presses the card's switch and accepts the confirmation; waits for the card's state `estado`.
async function switchFilming(page, estado) {
  await showView(page, 'btn-settings', 'view-settings');
  await page.click('#btn-rodaje-toggle');
  await page.click('.alert button.is-default');
  await until(`filming mode "${estado}"`, async () => (await filmingCard(page)).estado === estado
    && !(await page.$eval('#btn-rodaje-toggle', (b) => b.disabled)), 120000);
}

// Presses `button` of the filming card: the text of the question it asks.
async function questionOf(page, button) {
  await page.click(button);
  await page.waitForSelector('.alert');
  return page.$eval('.alert p', (p) => p.textContent);
}

// Renames profile `index` in the page and waits for "Guardado", which must not show before the keyboard's
// memory holds the name.
async function renamedAndSaved(page, model, index, name) {
  await renameProfile(page, index, name);
  await until(`"${name}" in the keyboard's working memory`, () => model.ram.profiles[index].name === name);
  await until('"Guardado"', async () => {
    if ((await saveLabel(page)) !== 'Guardado') return false;
    assert.equal(model.flash.profiles[index].name, name, '"Guardado" shown before the memory has the name');
    return true;
  });
}

test('filming mode on in one tab holds only that tab\'s keyboard, across reloads', { timeout: 300000 }, async () => {
  const { a, b } = await tabsOnTwoKeyboards([K0, K1]);
  const [k0, k1] = [a.shared.ports[0].model, a.shared.ports[1].model];
  try {
    await switchFilming(a.page, 'Activo');
    assert.deepEqual(flashNames(k0).length, 5);
    assert.equal(await saveLabel(a.page), 'Modo grabación');

    // B: its keyboard saves; its card names the filmed keyboard and offers no switch.
    await until('B hears of filming mode', async () => (await filmingCard(b.page)).msg === ELSEWHERE);
    assert.equal((await filmingCard(b.page)).toggle, null);
    assert.equal(await b.page.isVisible('#rodaje-tag'), false);
    await renamedAndSaved(b.page, k1, 1, 'BBB');

    // B reloaded: the same, and its next rename is saved too.
    await b.page.reload();
    await connected(b.page);
    assert.equal(await saveLabel(b.page), 'Guardado');
    assert.deepEqual(await filmingCard(b.page), { estado: 'En otro teclado', toggle: null, msg: ELSEWHERE });
    await renamedAndSaved(b.page, k1, 0, 'AAA');

    // A reloaded as another page load would name its port: its keyboard is still the filmed one.
    await a.page.evaluate(() => window.dalu.setConfig({ rodaje: { teclado: 'web-99' } }));
    await a.page.reload();
    await connected(a.page);
    await until('A locked again', async () => (await saveLabel(a.page)) === 'Modo grabación');
    assert.equal((await filmingCard(a.page)).toggle, 'Desactivar el modo grabación');
    await switchFilming(a.page, 'Apagado');
    assert.deepEqual(flashNames(k0), ['Cero', 'Uno']);
    assert.equal(await saveLabel(a.page), 'Guardado');

    await until('B hears filming mode is off', async () => (await filmingCard(b.page)).msg === '');
    assert.equal((await filmingCard(b.page)).toggle, 'Activar el modo grabación');
    assert.deepEqual(flashNames(k1), ['AAA', 'BBB']);
    assert.equal(await saveLabel(b.page), 'Guardado');
    assert.deepEqual([...a.errors, ...b.errors], []);
  } finally {
    await a.context.close();
  }
});

test('a filmed keyboard reset to its factory profiles and reloaded: nothing is saved to it, and the user gets their configuration back', { timeout: 300000 }, async () => {
  const { a, b } = await tabsOnTwoKeyboards([K0, K1]);
  const [k0, k1] = [a.shared.ports[0].model, a.shared.ports[1].model];
  try {
    await switchFilming(a.page, 'Activo');
    assert.deepEqual(flashNames(k0), filming);

    // "Restaurar valores de fábrica" while filming: the keyboard's memory holds its factory profiles, unsaved.
    await showView(a.page, 'btn-settings', 'view-settings');
    await a.page.click('#btn-factory-reset');
    await a.page.click('.alert button.is-danger');
    await until('the factory profiles in the keyboard', () => k0.ram.profiles[0].name === 'Perfil1');
    await until('"Sin guardar"', async () => (await saveLabel(a.page)) === 'Sin guardar');
    await leaveFocus(a.page);

    await a.page.reload();
    await connected(a.page);
    await until('A asks whether its keyboard is the filmed one', async () => (await filmingCard(a.page)).estado === '¿En este teclado?');
    assert.equal(await a.page.isVisible('#btn-rodaje-aqui'), true);
    assert.equal(await a.page.isVisible('#btn-rodaje-otro'), true);
    assert.equal((await filmingCard(a.page)).toggle, null);

    // B's keyboard edits and saves as usual meanwhile; A's has saved nothing.
    await renamedAndSaved(b.page, k1, 0, 'BBB');
    assert.equal(await saveLabel(a.page), 'Sin guardar');
    assert.deepEqual(flashNames(k0), filming, 'nothing saved to the filmed keyboard');

    // A template from the library goes into the keyboard's memory meanwhile, its sequence in a macro slot the
    // user's configuration had empty; A is reloaded again.
    await a.page.click('#btn-profiles');
    await a.page.click('#profiles-body [data-act="library"]');
    await a.page.click('[data-act="library-add"][data-id="test-kicad"]');
    await until('the template\'s sequence in a macro slot', () => k0.ram.macros.some((steps) => steps.length > 0), 60000);
    await until('the template written', async () => !(await a.page.evaluate(() => document.body.textContent.includes('Instalando'))));
    await leaveFocus(a.page);
    await a.page.reload();
    await connected(a.page);
    await until('A asks again', async () => (await filmingCard(a.page)).estado === '¿En este teclado?');
    assert.deepEqual(flashNames(k0), filming, 'nothing saved to the filmed keyboard');

    assert.equal(await questionOf(a.page, '#btn-rodaje-aqui'), 'Tu configuración guardada al activar el modo grabación (2 perfiles: Cero, Uno) sustituirá a lo que tiene '
      + 'este teclado (2 perfiles: Perfil1, T-KiCad), y se quitará el modo grabación.');
    assert.deepEqual(flashNames(k0), filming, 'nothing written before the answer');
    await a.page.click('.alert button.is-danger');
    await until('filming mode off in A', async () => (await filmingCard(a.page)).estado === 'Apagado', 120000);
    assert.deepEqual(flashNames(k0), ['Cero', 'Uno']);
    assert.deepEqual(k0.ram.profiles.map((p) => p.name), ['Cero', 'Uno']);
    assert.deepEqual(k0.flash.macros.flatMap((steps, slot) => (steps.length ? [slot] : [])), [], 'macro slots the configuration had empty are empty again');
    await until('"Guardado" in A', async () => (await saveLabel(a.page)) === 'Guardado');

    await until('B hears filming mode is off', async () => (await filmingCard(b.page)).toggle === 'Activar el modo grabación');
    await renamedAndSaved(b.page, k1, 1, 'CCC');
    assert.deepEqual([...a.errors, ...b.errors], []);
  } finally {
    await a.context.close();
  }
});

// The keyboard's store holding one macro, "Antes".
async function storeWithAntes() {
  const blob = await encodeMacroStore([{ id: 1, name: 'Antes', actions: [{ type: 'text', text: 'antes' }] }], { compress: false });
  return [`MSTORE_BEGIN:${blob.length}:${storeCrc(blob).toString(16)}`, `MSTORE_DATA:0:${bytesToHex(blob)}`, 'MSTORE_END'];
}
const storeNames = async (model) => (await decodeMacroStore(model.stores.MSTORE.data)).map((m) => m.name);
const listNames = (page) => page.evaluate(async () => (await window.dalu.getConfig()).macros.map((m) => m.name));
const toastsOf = (page) => page.$$eval('.toast .toast-text', (els) => els.map((e) => e.textContent));
const DROPPED = 'También se descartarán los cambios de la macro «Durante» (nueva).';

// Waits until the keyboard's store holds `names`, "Guardado" never shown before it does.
async function savedToStore(page, model, names) {
  await until(`the store holds ${names.join(', ')}`, async () => {
    const label = await saveLabel(page);
    const held = JSON.stringify(await storeNames(model)) === JSON.stringify(names);
    assert.ok(held || label !== 'Guardado', `"Guardado" while the store holds ${await storeNames(model)}`);
    return held && label === 'Guardado';
  });
}

// Presses `button` of the filming card and accepts its question, which names the macro thrown away: filming mode
// goes off, and the keyboard's store and the page hold "Antes" alone.
async function droppedBy(page, k0, button) {
  const question = await questionOf(page, button);
  assert.ok(question.includes(DROPPED), question);
  await page.click('.alert button.is-default, .alert button.is-danger');
  await until('filming mode off', async () => (await filmingCard(page)).estado === 'Apagado', 120000);
  assert.deepEqual(await storeNames(k0), ['Antes']);
  assert.deepEqual(await listNames(page), ['Antes']);
}

// A macro "Durante" made while filming mode holds k0 (its store holding "Antes"): kept, not in the store, until
// filming mode lets the keyboard go; then how it ends. `reset`: the keyboard reset to its factory profiles and the
// page reloaded before the macro (the card asks "¿En este teclado?").
const ENDINGS = [
  {
    name: 'filming mode turned off: the question names the macro thrown away',
    reset: false,
    async end({ page, k0 }) {
      assert.match((await filmingCard(page)).msg, /perfiles y las macros/);
      await droppedBy(page, k0, '#btn-rodaje-toggle');
    },
  },
  {
    name: '"No es este teclado": the keyboard saves as usual, the macro kept included',
    reset: true,
    async end({ page, k0 }) {
      await page.click('#btn-rodaje-otro');
      await leaveFocus(page);
      await savedToStore(page, k0, ['Antes', 'Durante']);
      await newMacro(page, 'Despues');
      await until('"Macro guardada"', async () => (await toastsOf(page)).includes('Macro guardada'));
      await savedToStore(page, k0, ['Antes', 'Durante', 'Despues']);
    },
  },
  {
    name: '"Restaurar mi configuración en este teclado": the question names the macro thrown away',
    reset: true,
    async end({ page, k0 }) {
      await droppedBy(page, k0, '#btn-rodaje-aqui');
    },
  },
  {
    name: 'the page reloaded: it asks first, and the next page names what was not saved',
    reset: true,
    async end({ page, k0 }) {
      const prompts = [];
      page.on('dialog', (dialog) => {
        prompts.push(dialog.type());
        dialog.accept();
      });
      await page.reload();
      assert.deepEqual(prompts, ['beforeunload']);
      await connected(page);
      await until('the macro named as not saved', async () => (await toastsOf(page)).some((t) => t.startsWith('No se guardaron en')
        && t.includes('la macro «Durante» (nueva)')));
      assert.deepEqual(await storeNames(k0), ['Antes']);
    },
  },
];

describe('a macro made while filming mode holds the keyboard', () => {
  for (const c of ENDINGS) {
    test(c.name, { timeout: 300000 }, async () => {
      const { page, context, errors, shared } = await openFirstTab([{ ...K0, commands: [...K0.commands, ...(await storeWithAntes())] }]);
      const k0 = shared.ports[0].model;
      try {
        await connected(page);
        await until('the store is read', async () => JSON.stringify(await listNames(page)) === '["Antes"]');
        await switchFilming(page, 'Activo');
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
    });
  }
});

// A new tab of the same browser on keyboard `index`: the one left plugged in is taken at once, else it is
// chosen at the gate.
async function newTab(a, shared, index) {
  const tab = await a.another();
  shared.choose(index);
  await tab.page.waitForFunction(() => document.querySelector('#connection-status-badge .status-text')?.textContent === 'Conectado'
    || (!document.getElementById('web-gate').classList.contains('hidden') && !document.getElementById('app-splash')), null, { timeout: 20000 });
  if (await tab.page.isVisible('#web-gate-connect')) await tab.page.click('#web-gate-connect');
  await connected(tab.page);
  return tab;
}

test('a backup carrying the filming profiles onto another keyboard: the question names what goes where, and the filmed one keeps its way back', { timeout: 300000 }, async () => {
  const { a, b } = await tabsOnTwoKeyboards([K0, K1]);
  const { shared } = a;
  const [k0, k1] = [shared.ports[0].model, shared.ports[1].model];
  try {
    await switchFilming(a.page, 'Activo');
    // What a backup of A's keyboard restored onto B's leaves there: the filming profiles.
    await b.page.close();
    k1.flash = structuredClone(k0.flash);
    k1.restart();
    await a.page.close();
    await shared.unplug(0);

    // A new tab takes the second keyboard: turning filming mode off there says what is written onto what.
    const overFilming = 'Tu configuración guardada al activar el modo grabación (2 perfiles: Cero, Uno) '
      + `sustituirá a lo que tiene este teclado (5 perfiles: ${filming.join(', ')}).`;
    let tab = await newTab(a, shared, 1);
    await until('filming mode on in the new tab', async () => (await filmingCard(tab.page)).toggle === 'Desactivar el modo grabación');
    assert.equal(await questionOf(tab.page, '#btn-rodaje-toggle'), overFilming);
    await tab.page.click('.alert button.is-default');
    await until('filming mode off in the new tab', async () => (await filmingCard(tab.page)).estado === 'Apagado', 120000);
    assert.deepEqual(flashNames(k1), ['Cero', 'Uno']);
    assert.equal(await tab.page.isVisible('#btn-rodaje-aqui'), false);
    const errors = [...a.errors, ...b.errors, ...tab.errors];
    await tab.page.close();

    // The first keyboard back, still holding the filming profiles: its way back is offered, and taken.
    await shared.replug(0);
    tab = await newTab(a, shared, 0);
    assert.deepEqual(flashNames(k0), filming);
    await until('the way back offered', async () => (await filmingCard(tab.page)).estado === 'Apagado' && await tab.page.isVisible('#btn-rodaje-aqui'));
    assert.equal(await questionOf(tab.page, '#btn-rodaje-aqui'), overFilming);
    await tab.page.click('.alert button.is-danger');
    await until('the configuration back in the first keyboard', () => flashNames(k0).join() === 'Cero,Uno', 120000);
    await until('nothing more offered', async () => (await filmingCard(tab.page)).estado === 'Apagado' && !(await tab.page.isVisible('#btn-rodaje-aqui')));
    assert.match((await filmingCard(tab.page)).msg, /restaurada y comprobada/);
    assert.deepEqual([...errors, ...tab.errors], []);
  } finally {
    await a.context.close();
  }
});

