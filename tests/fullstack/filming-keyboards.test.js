// Filming mode holds only the keyboard it was turned on for, in the real program with two virtual keyboards on
// pseudo-terminals: with it on for KB1, KB2 made the keyboard in use in "Ajustes" ("Editar este") saves a
// rename to its flash (the save button saying "Guardado" only once it is there) and its card names KB1
// instead of offering a switch; going back to KB1 works, and there filming mode holds as before.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { waitFor, pageActions } from './support/teko.js';
import { withBench } from './support/devices.js';
import { filmingOn, keyboardRow } from './support/keyboard.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';

// A model whose profiles carry `names`, in its working copy and in its memory.
function named(names) {
  const model = new KeyboardModel({ profiles: names.length });
  names.forEach((name, i) => { model.ram.profiles[i].name = name; });
  model.flash = structuredClone(model.ram);
  return model;
}

test('with filming mode on for KB1, KB2 in use saves its rename, and KB1 is taken back', { timeout: 600000 }, () => withBench({
  ports: { kb1: 'KB1', kb2: 'KB2' },
  // KB1 is the keyboard the program takes first.
  config: { tecladoDeLasMacros: 'KB1' },
}, async ({ bench, open }) => {
  const kb1 = named(['Uno', 'Dos']);
  const kb2 = named(['Otro', 'Más']);
  // Filming mode is asked for once the start-up has let KB1 go: a press before is refused, to wait.
  const session = await open({ kb1 });
  const actions = pageActions(session);
  const { exec, text, click } = actions;
  await bench.plug('kb2', kb2);
  const card = async () => exec(`const t = document.getElementById('btn-rodaje-toggle');
    return { estado: document.getElementById('rodaje-estado').textContent, msg: document.getElementById('rodaje-msg').textContent,
      toggle: t.classList.contains('hidden') ? null : t.textContent };`);
  const label = () => text('#btn-save-flash .save-label');
  // "Editar este" (in "Ajustes") of the keyboard at `name`'s port; "Perfiles" then lists `profiles`.
  const use = async (name, profiles) => {
    const row = keyboardRow(bench.path(name));
    await waitFor(() => exec(`const b = ${row}?.querySelector('button'); if (!b || b.disabled) return false; b.click(); return true;`),
      { timeout: 30000, what: `"Editar este" of ${name}` });
    await waitFor(() => exec(`return !!${row}?.querySelector('.s-tag');`), { timeout: 30000, what: `${name} in use` });
    assert.equal(await click('#btn-profiles'), true);
    await waitFor(async () => JSON.stringify(await exec('return [...document.querySelectorAll("#profiles-body .pm-prof-name")].map((e) => e.textContent);')) === JSON.stringify(profiles),
      { timeout: 30000, what: `${name}'s profiles shown` });
  };

  // Filming mode on for KB1.
  assert.equal(await click('#btn-settings'), true);
  await waitFor(() => exec('return document.querySelectorAll("#teclados-list .s-row").length === 2'), { timeout: 30000, what: 'both keyboards listed' });
  await filmingOn(actions);
  const filmed = structuredClone(kb1.flash);

  // KB2 in use: not held; its card names KB1; its rename reaches its flash before "Guardado" shows.
  await use('kb2', ['Otro', 'Más']);
  await waitFor(async () => (await label()) === 'Guardado', { timeout: 30000, what: 'KB2\'s save button at rest' });
  assert.equal(await exec('return document.getElementById("btn-save-flash").dataset.tip'), 'Escribe ya la configuración en la memoria del teclado');
  assert.equal(await click('#btn-settings'), true);
  assert.deepEqual(await card(), {
    estado: 'En otro teclado', toggle: null, msg: 'El modo grabación está puesto en otro teclado (n.º …KB1): conecta ese para quitarlo.',
  });
  assert.equal(await exec('return document.getElementById("rodaje-tag").offsetParent === null'), true);
  assert.equal(await click('#btn-profiles'), true);
  await session.typeInto('#profiles-body .pm-name', 'Nuevo');
  await waitFor(() => kb2.ram.profiles[0].name === 'Nuevo', { what: 'the rename in KB2\'s working memory' });
  await waitFor(async () => {
    if ((await label()) !== 'Guardado') return false;
    assert.equal(kb2.flash.profiles[0].name, 'Nuevo', '"Guardado" before KB2\'s flash has the rename');
    return true;
  }, { timeout: 30000, what: 'the rename saved' });

  // Back to KB1: taken, and filming mode holds it.
  assert.equal(await click('#btn-settings'), true);
  await use('kb1', ['PPoint', 'Excel', 'Llamada', 'Windows', 'Música']);
  await waitFor(async () => (await label()) === 'Modo grabación', { timeout: 30000, what: 'KB1 held by filming mode' });
  assert.equal(await click('#btn-settings'), true);
  assert.equal((await card()).toggle, 'Desactivar el modo grabación');
  assert.deepEqual(kb1.flash, filmed);
  assert.equal(kb2.flash.profiles[0].name, 'Nuevo');
}));
