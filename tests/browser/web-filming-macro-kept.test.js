// A macro made in the browser edition while filming mode holds the keyboard, kept when filming mode lets the
// keyboard go as another ("No es este teclado": saved as usual), or, when the page is reloaded, named as kept by the
// next page, which asks about it on the keyboard and, refused, keeps it.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { until, connected, leaveFocus, newMacro } from './support/edition.js';
import { tabsFile } from './support/tabs.js';
import { takeBackTitle, dropTitle, keptBackText } from '../../web/src/host-browser.js';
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
    name: 'the page reloaded: it asks first, and the next page names what it kept and asks about it',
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
      const changes = ['«Durante» (nueva)'];
      await page.waitForSelector(`.alert-backdrop:not(.leaving) .alert h2:text-is("${takeBackTitle(changes, 'same', true)}")`);
      await page.click('.alert-backdrop:not(.leaving) .alert-cancel');
      await page.waitForSelector(`.alert-backdrop:not(.leaving) .alert h2:text-is("${dropTitle(changes)}")`);
      await page.click('.alert-backdrop:not(.leaving) .alert-cancel');
      await connected(page);
      await until('the macro named as kept', async () => {
        const seen = await toastsSeen(page);
        return seen.some((t) => t.startsWith('Siguen guardados en este navegador') && t.includes('la macro «Durante» (nueva)'))
          && seen.includes(keptBackText(changes));
      });
      assert.deepEqual(await storeNames(k0), ['Antes']);
    },
  },
];

describe('a macro made while filming mode holds the keyboard, kept', () => {
  for (const c of ENDINGS) test(c.name, { timeout: 300000 }, () => macroWhileFilmed(openFirstTab, c));
});
