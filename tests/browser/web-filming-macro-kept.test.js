// A macro made in the browser edition while filming mode holds the keyboard, kept when filming mode lets the
// keyboard go as another ("No es este teclado": saved as usual), or named as not saved by the next page when the
// page is reloaded.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { until, connected, leaveFocus, newMacro } from './support/edition.js';
import { tabsFile } from './support/tabs.js';
import { storeNames, toastsOf, savedToStore, macroWhileFilmed, watchToasts, toastsSeen } from './support/filming.js';

const { openFirstTab } = tabsFile();

const ENDINGS = [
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
    name: 'the page reloaded: it asks first, and the next page names what was not saved',
    reset: true,
    async end({ page, k0 }) {
      const prompts = [];
      page.on('dialog', (dialog) => {
        prompts.push(dialog.type());
        dialog.accept();
      });
      await watchToasts(page);
      await page.reload();
      assert.deepEqual(prompts, ['beforeunload']);
      await connected(page);
      await until('the macro named as not saved', async () => (await toastsSeen(page)).some((t) => t.startsWith('No se guardaron en')
        && t.includes('la macro «Durante» (nueva)')));
      assert.deepEqual(await storeNames(k0), ['Antes']);
    },
  },
];

describe('a macro made while filming mode holds the keyboard, kept', () => {
  for (const c of ENDINGS) test(c.name, { timeout: 300000 }, () => macroWhileFilmed(openFirstTab, c));
});
