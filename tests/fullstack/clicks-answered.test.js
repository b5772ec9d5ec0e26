// Every click is answered, in the real program with virtual keyboards on pseudo-terminals: the settings view keeps
// what the user is looking at in place while the device pane comes and goes with the keyboard, so that a button
// pressed where it was seen is the one pressed; and a keyboard whose restore did not finish (its choice left to
// the user) does not keep the user from taking another keyboard into use.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { waitFor, pageActions, recordToasts } from './support/teko.js';
import { startupOver, withBench } from './support/devices.js';
import { filmingOn, keyboardRow } from './support/keyboard.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';

// A person's click at the point (x, y) of the window's page.
async function clickAt(session, x, y) {
  await session.request('POST', `/session/${session.id}/actions`, {
    actions: [{
      type: 'pointer', id: 'raton', parameters: { pointerType: 'mouse' },
      actions: [
        { type: 'pointerMove', origin: 'viewport', x: Math.round(x), y: Math.round(y), duration: 0 },
        { type: 'pointerDown', button: 0 },
        { type: 'pointerUp', button: 0 },
      ],
    }],
  });
  await session.request('DELETE', `/session/${session.id}/actions`);
}

test('filming mode on, the keyboard out and back: the factory reset pressed where it was seen is answered', { timeout: 600000 }, () => withBench({ ports: { teclado: 'KB1' }, config: { tecladoDeLasMacros: 'KB1' } }, async ({ bench, open }) => {
  const model = new KeyboardModel({ profiles: 2 });
  const session = await open({ teclado: model });
  const actions = pageActions(session);
  const { exec, text, click } = actions;
  assert.equal(await click('#btn-settings'), true);
  await filmingOn(actions);

  // The user looks at the reset button; the keyboard goes and comes back.
  const seen = await exec(`const b = document.getElementById('btn-factory-reset'); b.scrollIntoView({ block: 'center' });
    const r = b.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`);
  const badge = () => text('#connection-status-badge .status-text');
  await bench.unplug('teclado');
  await waitFor(async () => (await badge()) !== 'Conectado', { what: 'the keyboard gone' });
  await bench.plug('teclado', model);
  await waitFor(async () => (await badge()) === 'Conectado', { every: 20, what: 'the keyboard back' });

  // Pressed there at once: the confirmation opens, or the press is refused with a word (the start-up still
  // holds the keyboard); nothing else is pressed instead.
  const toasts = await recordToasts(session);
  await clickAt(session, seen.x, seen.y);
  const answer = await waitFor(async () => {
    if (await exec('return !!document.querySelector(".alert-backdrop:not(.leaving) .alert")')) return 'dialog';
    return (await toasts()).find((t) => t.startsWith('Espera a que termine')) ?? null;
  }, { timeout: 30000, what: 'an answer to the press', seen: async () => JSON.stringify(await toasts()) });
  if (answer === 'dialog') assert.equal(await click('.alert button.alert-cancel'), true);
  assert.equal(await text('#rodaje-estado'), 'Activo');
}));

test('a keyboard whose restore did not finish is left for another with "Editar este", and keeps its restore', { timeout: 600000 }, () => withBench({
  ports: { kb1: 'KB1', kb2: 'KB2' },
  // What the program's end in the middle of a restore onto KB1 leaves: its record, and KB1's memory half written.
  config: {
    tecladoDeLasMacros: 'KB1',
    restauracion: { estado: 'en curso', aparato: 'KB1', fichero: '/tmp/copia.json', savedAt: null, perfiles: 2, inicio: '2026-01-01T00:00:00.000Z', copia: '{}' },
  },
}, async ({ bench, open }) => {
  const kb1 = new KeyboardModel({ profiles: 2 });
  kb1.handle('SET_NAME:0:AMedias');
  const kb2 = new KeyboardModel({ profiles: 2 });
  kb2.ram.profiles[0].name = 'Otro';
  kb2.flash = structuredClone(kb2.ram);
  const session = await open({ kb1 });
  const { exec, text, click } = pageActions(session);
  await bench.plug('kb2', kb2);
  const label = () => text('#btn-save-flash .save-label');
  await waitFor(async () => (await label()) === 'Sin guardar', { timeout: 60000, what: 'KB1 unsaved, its restore left to the user' });
  assert.equal(await click('#btn-settings'), true);
  const pending = () => exec('return document.getElementById("backup-pendiente")?.offsetParent !== null;');
  await waitFor(pending, { timeout: 60000, what: 'the restore\'s card' });
  await waitFor(() => exec('return document.querySelectorAll("#teclados-list .s-row").length === 2'), { timeout: 30000, what: 'both keyboards listed' });
  const toasts = await recordToasts(session);
  const row = (name) => keyboardRow(bench.path(name));
  const use = async (name) => {
    assert.equal(await exec(`const b = ${row(name)}?.querySelector('button'); if (!b || b.disabled) return false; b.click(); return true;`), true, `"Editar este" of ${name}`);
    await waitFor(() => exec(`return !!${row(name)}?.querySelector('.s-tag');`), {
      timeout: 60000, what: `${name} in use`, seen: async () => JSON.stringify(await toasts()),
    });
  };

  // KB2 taken at the first press, nothing refused; it is saved as usual.
  await use('kb2');
  // Nothing of KB1's restore is lost: no word of changes left behind.
  assert.deepEqual((await toasts()).filter((t) => t.startsWith('Espera') || t.startsWith('Has cambiado')), []);
  await waitFor(async () => (await label()) === 'Guardado', { timeout: 60000, what: 'KB2 at rest' });
  await waitFor(async () => !(await pending()), { timeout: 30000, what: 'the restore\'s card gone with KB1' });
  await startupOver(kb2.log);

  // Back on KB1: its restore is offered again, and nothing was saved to it meanwhile.
  await use('kb1');
  await waitFor(pending, { timeout: 60000, what: 'KB1\'s restore offered again' });
  await waitFor(async () => (await label()) === 'Sin guardar', { timeout: 60000, what: 'KB1 unsaved again' });
  assert.equal(kb1.ram.profiles[0].name, 'AMedias');
  assert.notEqual(kb1.flash.profiles[0].name, 'AMedias');
}));
