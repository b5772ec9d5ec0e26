// Filming mode in the browser edition on a filmed keyboard reset to its factory profiles and reloaded: it holds no
// filming profiles, so its card asks whether it is the filmed one, nothing is saved to it meanwhile (a second
// tab's keyboard saves as usual), and the user gets their configuration back into it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { until, showView, connected, leaveFocus } from './support/edition.js';
import { tabsFile } from './support/tabs.js';
import {
  K0, K1, filming, flashNames, saveLabel, filmingCard, switchFilming, questionOf, renamedAndSaved, unsavedKept,
} from './support/filming.js';

const { tabsOnTwoKeyboards } = tabsFile();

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
    await unsavedKept(a.page, 1);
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
    await until('the template\'s sequence in a macro slot', () => k0.ram.macros.some((steps) => steps.length > 0));
    await until('the template written', async () => !(await a.page.evaluate(() => document.body.textContent.includes('Instalando'))));
    await leaveFocus(a.page);
    await a.page.reload();
    // The template's macro, kept out of the keyboard's store while filming mode holds it, is kept through the reload
    // and asked about: not this time, and dropped.
    await a.page.waitForSelector('.alert-backdrop:not(.leaving) .alert h2:text-matches("^¿Guardar en este teclado ")');
    await a.page.click('.alert-backdrop:not(.leaving) .alert-cancel');
    await a.page.waitForSelector('.alert-backdrop:not(.leaving) .alert h2:text-matches("^¿Descartar los cambios ")');
    await a.page.click('.alert-backdrop:not(.leaving) .is-danger');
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
