// Filming mode's switch-on in the browser edition cut by the keyboard's port lost while it writes, before it has
// saved anything: the failure is said in Spanish, and the keyboard back from its flash under a new port name ends
// it as its rollback would, "Apagado", with nothing left unsaved.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { until, showView, connected } from './support/edition.js';
import { tabsFile, portOf } from './support/tabs.js';
import { K0, flashNames, saveLabel, filmingCard } from './support/filming.js';
import { CUT_SWITCH_ON_TEXT } from '../../web/src/rodaje.js';

const { openFirstTab } = tabsFile();

test('a switch-on cut by a lost port before its save: said in Spanish, and "Apagado" once the keyboard is back from its flash', { timeout: 300000 }, async () => {
  const { page, context, errors, shared } = await openFirstTab([K0]);
  const k0 = shared.ports[0].model;
  try {
    await connected(page);
    const firstPort = await portOf(page);
    await showView(page, 'btn-settings', 'view-settings');
    const mark = shared.lines(0).length;
    await page.click('#btn-rodaje-toggle');
    await page.click('.alert button.is-default');
    // The port goes as soon as the switch-on writes the filming profiles into the keyboard's memory.
    await until('the switch-on writing', () => shared.lines(0).slice(mark).includes('ADD_PROFILE'));
    await shared.unplug(0);
    assert.ok(!shared.lines(0).slice(mark).includes('SAVE_STATE'), 'cut before its save');

    await until('the switch-on told as failed', async () => /^No se pudo activar/.test((await filmingCard(page)).msg));
    assert.doesNotMatch((await filmingCard(page)).msg, /device|lost/i);

    // Back from its flash, which holds the user's profiles, under a new port name.
    await shared.replug(0);
    await connected(page);
    assert.notEqual(await portOf(page), firstPort);
    await until('filming mode "Apagado"', async () => (await filmingCard(page)).estado === 'Apagado');
    assert.equal((await filmingCard(page)).msg, CUT_SWITCH_ON_TEXT);
    assert.equal((await filmingCard(page)).toggle, 'Activar el modo grabación');
    await until('"Guardado"', async () => (await saveLabel(page)) === 'Guardado');
    assert.deepEqual(flashNames(k0), ['Cero', 'Uno']);
    assert.deepEqual(k0.ram.profiles.map((p) => p.name), ['Cero', 'Uno']);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
