// A macro made in the browser edition while filming mode holds the keyboard: kept, not called saved, and named
// before it is thrown away, however filming mode lets the keyboard go (turned off, "No es este teclado", the
// user's configuration put back, the page reloaded).
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { until, showView, connected, leaveFocus, newMacro } from './support/edition.js';
import { tabsFile } from './support/tabs.js';
import {
  K0, saveLabel, filmingCard, switchFilming, questionOf, storeWithAntes, storeNames, listNames, toastsOf, savedToStore,
} from './support/filming.js';
import { MACRO_HELD_TEXT } from '../../web/src/views/macro-editor.js';

const { openFirstTab } = tabsFile();
const DROPPED = 'También se descartarán los cambios de la macro «Durante» (nueva).';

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
