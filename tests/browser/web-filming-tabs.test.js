// Filming mode in the browser edition with two tabs on two keyboards (the keyboards live in node, see
// shared-serial.js): tab A turns it on for its keyboard; tab B's keyboard is not held by it. B's renames reach
// its keyboard's memory, B's save button says "Guardado" only once they are there, its card names the filmed
// keyboard instead of offering a switch, and so after B is reloaded. A, reloaded under a port name of another
// page load, still knows its keyboard by the filming profiles it holds, and turns filming mode off. A backup
// carrying the filming profiles onto another keyboard: turning filming mode off there names what is written, and
// the filmed keyboard keeps its way back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { until, connected } from './support/edition.js';
import { tabsFile } from './support/tabs.js';
import {
  K0, K1, ELSEWHERE, filming, flashNames, saveLabel, filmingCard, switchFilming, filmingKept, questionOf, renamedAndSaved, newTab,
} from './support/filming.js';

const { tabsOnTwoKeyboards } = tabsFile();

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
    await filmingKept(tab.page, 'Apagado');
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
