// Filming mode's words in the browser edition across reloads of the page: what a reload drops or keeps is said
// on the next page as it is, never called saved without a save.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { until, showView, connected, leaveFocus, newMacro, renameProfile, storedDoc } from './support/edition.js';
import { tabsFile } from './support/tabs.js';
import { takeBackTitle, dropTitle, keptBackText } from '../../web/src/host-browser.js';
import {
  K0, filming, flashNames, saveLabel, filmingCard, switchFilming, storeNames, listNames, watchToasts, toastsSeen, openK0WithAntes,
  filmingOnWithAntes, unsavedKept, newTab,
} from './support/filming.js';

const { openFirstTab } = tabsFile();

// Reloads the page, accepting the leave prompt when it asks; answers the prompts it asked. Unless told not to
// (`connecting`: false, the next page asks something first), it waits for the keyboard to be read again.
async function reloaded(page, { connecting = true } = {}) {
  const prompts = [];
  const answer = (dialog) => {
    prompts.push(dialog.type());
    dialog.accept();
  };
  page.on('dialog', answer);
  try {
    await page.reload();
  } finally {
    page.off('dialog', answer);
  }
  if (connecting) await connected(page);
  return prompts;
}

const ramNames = (model) => model.ram.profiles.map((p) => p.name);

// "Restaurar valores de fábrica" while filming mode holds k0: its memory holds its factory profiles, unsaved.
async function factoryReset(page, k0) {
  await showView(page, 'btn-settings', 'view-settings');
  await page.click('#btn-factory-reset');
  await page.click('.alert button.is-danger');
  await until('the factory profiles in the keyboard', () => k0.ram.profiles[0].name === 'Perfil1');
  await until('"Sin guardar"', async () => (await saveLabel(page)) === 'Sin guardar');
  await unsavedKept(page, 1);
  await leaveFocus(page);
}

// The macro list's macro `name` opened, renamed `to` and saved.
async function renameMacro(page, name, to) {
  await showView(page, 'btn-macros', 'view-macros');
  await page.click(`#view-macros .mv-row:has-text("${name}")`);
  await page.click('#view-macros [data-act="mv-edit"]');
  await page.fill('#view-macros .me-name', to);
  await page.press('#view-macros .me-name', 'Enter');
  await page.click('#view-macros [data-act="me-save"]');
  await page.waitForSelector('#view-macros .mv-layout');
}

async function deleteMacro(page, name) {
  await showView(page, 'btn-macros', 'view-macros');
  await page.click(`#view-macros .mv-row:has-text("${name}")`);
  await page.click('#view-macros [data-act="mv-delete"]');
  await page.click('.alert .is-danger');
  await until(`"${name}" gone from the list`, async () => !(await listNames(page)).includes(name));
}

describe('filming mode\'s words across reloads', () => {
  test('a filmed keyboard reset and reloaded twice, then "No es este teclado": "Guardado" only once its flash holds what its memory does', { timeout: 300000 }, async () => {
    const { page, context, errors, shared } = await openFirstTab([K0]);
    const k0 = shared.ports[0].model;
    try {
      await connected(page);
      await switchFilming(page, 'Activo');
      await factoryReset(page, k0);
      for (let load = 1; load <= 2; load++) {
        assert.deepEqual(await reloaded(page), ['beforeunload'], `the leave prompt before reload ${load}`);
        await until(`the card asks after reload ${load}`, async () => (await filmingCard(page)).estado === '¿En este teclado?');
        assert.equal(await saveLabel(page), 'Sin guardar', `after reload ${load}`);
      }
      assert.deepEqual(flashNames(k0), filming, 'nothing saved to the keyboard before the answer');

      await page.click('#btn-rodaje-otro');
      await leaveFocus(page);
      await until('"Guardado" once the flash holds the memory\'s profiles', async () => {
        const label = await saveLabel(page);
        const same = JSON.stringify(flashNames(k0)) === JSON.stringify(ramNames(k0));
        assert.ok(same || label !== 'Guardado', `"Guardado" while the flash holds ${flashNames(k0)} and the memory ${ramNames(k0)}`);
        return same && label === 'Guardado';
      });
      assert.equal(ramNames(k0)[0], 'Perfil1');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  // Macro changes made while filming mode holds k0 (whose store holds "Antes") are kept in the page, not in the
  // store; a reload or the tab closed keeps them: the next page names them and asks about them, saying filming mode
  // kept them from the keyboard (nothing was disconnected), whether filming mode is on there or the keyboard may be
  // the filmed one, and writes nothing to the store when they stay kept.
  const STATES = [
    { name: 'filming mode on', reset: false, estado: 'Activo', leave: 'reload' },
    { name: 'filming mode on, the tab closed and another opened', reset: false, estado: 'Activo', leave: 'close' },
    { name: 'the keyboard reset and the page reloaded: it may be the filmed one', reset: true, estado: '¿En este teclado?', leave: 'reload' },
  ];
  // The keyboard named by the profiles of its PC copy, where it has one.
  const KEPT = /^Siguen guardados en este navegador, sin llegar al teclado( de los perfiles «Cero», «Uno»)?, los cambios de las macros «Renombrada» \(antes «Antes»\) y «Nueva» \(nueva\): al conectar un teclado se preguntará si es aquel\.$/;
  const CHANGES = ['«Renombrada» (antes «Antes»)', '«Nueva» (nueva)'];
  for (const c of STATES) {
    test(`macro changes left by a reload or a closed tab, ${c.name}: the next page names them and asks about them as filming mode's`, { timeout: 300000 }, async () => {
      const opened = await openK0WithAntes(openFirstTab);
      const { context, k0 } = opened;
      let { page, errors } = opened;
      try {
        await filmingOnWithAntes(page);
        if (c.reset) {
          await factoryReset(page, k0);
          await reloaded(page);
          await until('the store is read', async () => JSON.stringify(await listNames(page)) === '["Antes"]');
        }
        await until(`the card says "${c.estado}"`, async () => (await filmingCard(page)).estado === c.estado);
        await newMacro(page, 'Nueva');
        await renameMacro(page, 'Antes', 'Renombrada');
        await newMacro(page, 'Efimera');
        await deleteMacro(page, 'Efimera');
        assert.deepEqual(await listNames(page), ['Renombrada', 'Nueva']);

        if (c.leave === 'reload') {
          await watchToasts(page);
          assert.deepEqual(await reloaded(page, { connecting: false }), ['beforeunload']);
        } else {
          await until('the changes kept in the browser', async () => Object.values((await storedDoc(page))?.macroSets ?? {})
            .some((set) => JSON.stringify((set.macros ?? []).map((m) => m.name)) === '["Renombrada","Nueva"]'));
          await watchToasts(context);
          await page.close({ runBeforeUnload: false });
          ({ page, errors } = await opened.another());
        }
        // Asked about, as changes filming mode kept from the keyboard; refused and kept.
        await page.waitForSelector(`.alert-backdrop:not(.leaving) .alert h2:text-is("${takeBackTitle(CHANGES, 'same', true)}")`);
        const message = await page.$eval('.alert-backdrop:not(.leaving) .alert p', (p) => p.textContent);
        assert.doesNotMatch(message, /desconect/);
        assert.match(message, /porque con el modo grabación puesto no se guarda nada en él\./);
        await page.click('.alert-backdrop:not(.leaving) .alert-cancel');
        await page.waitForSelector(`.alert-backdrop:not(.leaving) .alert h2:text-is("${dropTitle(CHANGES)}")`);
        await page.click('.alert-backdrop:not(.leaving) .alert-cancel');
        await until('the kept changes told as not saved', async () => (await toastsSeen(page)).includes(keptBackText(CHANGES)));
        await connected(page);
        await until(`the card says "${c.estado}" again`, async () => (await filmingCard(page)).estado === c.estado);
        await until('the kept changes named', async () => (await toastsSeen(page)).some((t) => KEPT.test(t)));
        assert.deepEqual(await storeNames(k0), ['Antes']);
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }

  // The first changes made once filming mode holds k0 live only in its memory: the page notes so in the browser's
  // storage, and the next page (reloaded, or a new tab once this one is closed) says "Sin guardar" and keeps the note.
  const FIRST_CHANGES = [
    { name: 'one rename, then a reload', renames: ['Primero'], leave: 'reload' },
    { name: 'two renames, then a reload', renames: ['Primero', 'Segundo'], leave: 'reload' },
    { name: 'one rename, then the tab closed', renames: ['Primero'], leave: 'close' },
  ];
  for (const c of FIRST_CHANGES) {
    test(`the first change in filming mode, ${c.name}: still marked as only in the keyboard's memory`, { timeout: 300000 }, async () => {
      const a = await openFirstTab([K0]);
      const { shared } = a;
      const k0 = shared.ports[0].model;
      let { page } = a;
      const errors = [a.errors];
      try {
        await connected(page);
        await switchFilming(page, 'Activo');
        assert.equal(await saveLabel(page), 'Modo grabación');
        for (const name of c.renames) {
          await renameProfile(page, 0, name);
          await until(`"${name}" in the keyboard's memory`, () => k0.ram.profiles[0].name === name);
        }
        await until('"Sin guardar"', async () => (await saveLabel(page)) === 'Sin guardar');
        await unsavedKept(page, filming.length);

        if (c.leave === 'reload') {
          assert.deepEqual(await reloaded(page), ['beforeunload']);
        } else {
          await page.close({ runBeforeUnload: false });
          const tab = await newTab(a, shared, 0);
          ({ page } = tab);
          errors.push(tab.errors);
        }
        await until('the card says "Activo" again', async () => (await filmingCard(page)).estado === 'Activo');
        await until('"Sin guardar" after the page came back', async () => (await saveLabel(page)) === 'Sin guardar');
        await unsavedKept(page, filming.length);
        assert.equal(ramNames(k0)[0], c.renames.at(-1));
        assert.deepEqual(flashNames(k0), filming, 'nothing saved to the keyboard in filming mode');
        assert.deepEqual(errors.flat(), []);
      } finally {
        await a.context.close();
      }
    });
  }
});
