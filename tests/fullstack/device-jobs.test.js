// One job at a time on the keyboard, with the real program and the virtual keyboard on a pseudo-terminal:
// filming mode is turned off and, while it is still putting the keyboard back, "Restaurar valores de fábrica" is
// pressed. The reset is refused with the job named (accepted, were it asked about, as the user would): no
// RESET_DEFAULTS reaches the keyboard, filming mode ends off, the page lists what the keyboard holds in its memory
// and its flash, and the save button can be used.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { waitFor, recordToasts, pageActions } from './support/teko.js';
import { withBench } from './support/devices.js';
import { filmingOn } from './support/keyboard.js';
import { KeyboardModel, emptyDevicePage } from '../virtual-device/vocabulary.js';
import { JOB, waitText } from '../../web/src/device-jobs.js';

const NAMES = ['Perfil1', 'Casa', 'Juego'];
const icon = (seed) => Uint8Array.from({ length: 360 }, (_, i) => (i * 13 + seed * 31) & 255);

// Three profiles with labels and key icons, the first with two pages: putting it back takes a good many lines.
function userKeyboard() {
  const model = new KeyboardModel({ profiles: 3 });
  model.ram.profiles.forEach((profile, p) => {
    profile.name = NAMES[p];
    if (p === 0) profile.pages.push(emptyDevicePage());
    profile.pages.forEach((page, g) => {
      page.labels = page.labels.map((_, i) => (i < 8 ? `L${p}${g}${i}` : ''));
      for (const slot of [0, 1, 3, 6]) page.icons[slot] = icon(p * 50 + g * 10 + slot);
    });
  });
  model.flash = structuredClone(model.ram);
  return model;
}

// The first lines of the restore that filming mode's removal writes.
const RESTORE_LINE = /^(DEL_PROFILE|ADD_PROFILE|SET_NAME)/;

test('a factory reset pressed while filming mode puts the keyboard back is refused, and filming mode ends off', { timeout: 600000 }, () => withBench({ ports: { teclado: 'KB1' } }, async ({ open }) => {
  const model = userKeyboard();
  // Filming mode asked for while the start-up still holds the keyboard would be refused.
  const session = await open({ teclado: model });
  const actions = pageActions(session);
  const { exec, text, click } = actions;
  const estado = () => text('#rodaje-estado');
  // The card keeps its toggle disabled while its operation runs, and that holds the keyboard.
  const toggleFree = () => exec('return !document.getElementById("btn-rodaje-toggle").disabled');

  // What the card shows, for a wait that does not end.
  const card = async () => `state ${JSON.stringify(await estado())}, message ${JSON.stringify(await text('#rodaje-msg'))}`;
  const toasts = await recordToasts(session);

  assert.equal(await click('#btn-settings'), true);
  await filmingOn(actions, { seen: card });

  // Off; the reset pressed once the restore has begun writing the keyboard.
  const mark = model.log.length;
  assert.equal(await click('#btn-rodaje-toggle'), true);
  await waitFor(() => click('.alert button.is-default'), { what: 'the confirmation to turn filming mode off' });
  await waitFor(() => model.log.slice(mark).some((l) => RESTORE_LINE.test(l)), { timeout: 120000, every: 20, what: 'the restore under way', seen: card });
  assert.equal(await estado(), 'Desactivando…');
  assert.equal(await click('#btn-factory-reset'), true);
  const refusal = waitText(JOB.filmingOff);
  const asked = await waitFor(async () => ((await toasts()).includes(refusal) ? 'refused'
    : (await exec('return !!document.querySelector(".alert-backdrop:not(.leaving) .alert button.is-danger")')) ? 'asked' : null),
  { what: 'the answer to the reset', seen: async () => `toasts ${JSON.stringify(await toasts())}; ${await card()}` });
  if (asked === 'asked') await click('.alert button.is-danger');

  await waitFor(async () => ['Apagado', 'Error'].includes(await estado()) && (await toggleFree()),
    { timeout: 240000, every: 250, what: 'the end of the removal', seen: card });
  assert.equal(await estado(), 'Apagado', await text('#rodaje-msg'));
  assert.equal(asked, 'refused');
  assert.deepEqual(model.log.filter((l) => l.startsWith('RESET')), []);
  assert.equal(await text('#rodaje-msg'), 'Modo grabación desactivado: tu configuración está restaurada y comprobada.');
  // Nothing left to save, and the save button free to use; the page, the keyboard's memory and its flash agree.
  await waitFor(async () => (await text('#btn-save-flash .save-label')) === 'Guardado', { what: 'the save button at rest' });
  assert.deepEqual(model.ram.profiles.map((p) => p.name), NAMES);
  assert.deepEqual(model.flash.profiles.map((p) => p.name), NAMES);
  assert.deepEqual(await exec('return [...document.querySelectorAll("#profile-strip .strip-name")].map((e) => e.textContent)'), NAMES);
  assert.equal(await exec('return document.getElementById("btn-save-flash").disabled'), false);
}));
