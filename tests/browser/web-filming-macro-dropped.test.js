// A macro made in the browser edition while filming mode holds the keyboard, thrown away when filming mode lets
// the keyboard go by putting the user's configuration back (turned off, or "Restaurar mi configuración en este
// teclado"): the question names it before it is done.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { until } from './support/edition.js';
import { tabsFile } from './support/tabs.js';
import { filmingCard, questionOf, storeNames, listNames, macroWhileFilmed } from './support/filming.js';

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
    name: '"Restaurar mi configuración en este teclado": the question names the macro thrown away',
    reset: true,
    async end({ page, k0 }) {
      await droppedBy(page, k0, '#btn-rodaje-aqui');
    },
  },
];

describe('a macro made while filming mode holds the keyboard, thrown away', () => {
  for (const c of ENDINGS) test(c.name, { timeout: 300000 }, () => macroWhileFilmed(openFirstTab, c));
});
