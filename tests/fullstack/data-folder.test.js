// The real program with a data folder it cannot use as it wants, and the virtual keyboard on a pseudo-terminal:
// a folder that refuses the configuration's writes is told once, with the reason, and a setting not stored is
// not shown as changed; links in the folder never let a write reach a file outside it, and the one at the
// filming copy's temporary place is moved aside at start; a filming copy gone from the folder is told as gone,
// with what the keyboard holds.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, lstatSync, mkdirSync, readFileSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { pageActions, recordToasts, waitFor } from './support/teko.js';
import { withBench } from './support/devices.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';

const FILMING_NAMES = ['PPoint', 'Excel', 'Llamada', 'Windows', 'Música'].map((n) => Buffer.from(n).subarray(0, 7).toString());

function userKeyboard() {
  const model = new KeyboardModel({ profiles: 2 });
  ['Fotos', 'Audio'].forEach((name, i) => { model.ram.profiles[i].name = name; });
  model.flash = structuredClone(model.ram);
  return model;
}

// The switch of the tips notice, clicked, and what it shows once the click is answered.
async function clickTips({ exec, click }) {
  assert.equal(await click('#btn-settings'), true);
  const before = await exec('return document.getElementById("btn-tips-notice").getAttribute("aria-checked");');
  const toastsBefore = await exec('return window.__toasts.length;');
  assert.equal(await click('#btn-tips-notice'), true);
  await waitFor(async () => (await exec('return window.__toasts.length;')) > toastsBefore, { timeout: 30000, what: 'the switch answered' });
  return { before, after: await exec('return document.getElementById("btn-tips-notice").getAttribute("aria-checked");') };
}

// Turns filming mode on or off from its card, and answers the card once it is done.
async function filmingToggle({ exec, click }) {
  const card = () => exec(`return { estado: document.getElementById('rodaje-estado').textContent,
    msg: document.getElementById('rodaje-msg').textContent, busy: document.getElementById('btn-rodaje-toggle').disabled };`);
  const was = await card();
  assert.equal(await click('#btn-settings'), true);
  assert.equal(await click('#btn-rodaje-toggle'), true);
  await waitFor(() => click('.alert button.is-default'), { what: 'the confirmation' });
  return waitFor(async () => { const c = await card(); return !c.busy && c.msg && c.msg !== was.msg && !c.estado.endsWith('…') ? c : null; },
    { timeout: 240000, every: 250, what: 'filming mode work over' });
}

const cases = [
  {
    name: 'a folder where the configuration\'s temporary file goes, once started: its writes are refused',
    async run({ box, actions, toasts }) {
      mkdirSync(join(box.dataDir, 'dalu-config.json.tmp', 'dentro'), { recursive: true });
      const reasonToasts = async () => (await toasts()).filter((t) => t.includes('dalu-config.json.tmp') && t.includes('es una carpeta'));
      const first = await clickTips(actions);
      assert.deepEqual(first, { before: 'true', after: 'true' }, 'a setting not stored is not shown as changed');
      assert.ok(!(await toasts()).includes('Consejos desactivados'), (await toasts()).join(' | '));
      await waitFor(async () => (await reasonToasts()).length === 1, { timeout: 10000, what: 'the reason told' });
      assert.deepEqual(await clickTips(actions), { before: 'true', after: 'true' });
      assert.equal((await reasonToasts()).length, 1, 'the reason is told once');
      const stored = JSON.parse(readFileSync(join(box.dataDir, 'dalu-config.json'), 'utf8'));
      assert.notEqual(stored.consejos, false);
    },
  },
  {
    name: 'the configuration a link to a file outside the data folder',
    before(box) {
      const outside = join(box.root, 'ajeno.json');
      writeFileSync(outside, JSON.stringify({ demoJuegos: false }));
      chmodSync(outside, 0o644);
      symlinkSync(outside, join(box.dataDir, 'dalu-config.json'));
    },
    async run({ box, actions }) {
      assert.deepEqual(await clickTips(actions), { before: 'true', after: 'false' });
      const outside = join(box.root, 'ajeno.json');
      await waitFor(() => lstatSync(join(box.dataDir, 'dalu-config.json')).isFile(), { what: 'the configuration saved' });
      assert.equal(statSync(outside).mode & 0o777, 0o644);
      assert.deepEqual(JSON.parse(readFileSync(outside, 'utf8')), { demoJuegos: false });
      assert.equal(JSON.parse(readFileSync(join(box.dataDir, 'dalu-config.json'), 'utf8')).consejos, false);
    },
  },
  {
    // As a sync tool restoring a copy would: the record then reads off while filming mode's copy is still here.
    name: 'the configuration put back as it was before filming mode was turned on; the keyboard out and back, and a factory reset',
    async run({ box, actions, model, bench }) {
      const { text, click } = actions;
      const file = join(box.dataDir, 'dalu-config.json');
      const older = readFileSync(file, 'utf8');
      assert.equal(JSON.parse(older).rodaje?.estado ?? 'apagado', 'apagado');
      const on = await filmingToggle(actions);
      assert.equal(on.estado, 'Activo', on.msg);
      writeFileSync(file, older);
      const badge = () => text('#connection-status-badge .status-text');
      await bench.unplug('teclado');
      await waitFor(async () => (await badge()) !== 'Conectado', { what: 'the keyboard gone' });
      await bench.plug('teclado', model);
      await waitFor(async () => (await badge()) === 'Conectado', { what: 'the keyboard back' });
      // The start-up read the record as off, with the copy here: the record known is kept, and written again.
      await waitFor(() => JSON.parse(readFileSync(file, 'utf8')).rodaje?.estado === 'activo', { what: 'the record written again',
        seen: () => text('#rodaje-estado') });
      assert.equal(await text('#rodaje-estado'), 'Activo');
      // The save button says "Comprobando…" until the start-up has read the keyboard, then filming mode's word.
      await waitFor(async () => (await text('#btn-save-flash .save-label')) === 'Modo grabación',
        { what: 'filming mode on the save button', seen: () => text('#btn-save-flash .save-label') });

      const sent = model.log.length;
      // Pressed again while the keyboard's start-up still holds it (the press is refused, with a word).
      await waitFor(async () => (await click('.alert button.is-danger')) || (await click('#btn-factory-reset') && false),
        { every: 500, what: 'the reset\'s confirmation' });
      await waitFor(() => model.log.slice(sent).includes('RESET_DEFAULTS'), { what: 'the reset' });
      assert.equal(await text('#rodaje-estado'), 'Activo');
      // Turned off once the reset has let go of the keyboard (asked before, it is told to wait).
      let off = await filmingToggle(actions);
      if (off.estado === 'Activo' && off.msg.startsWith('Espera')) {
        await waitFor(async () => !(await text('#rodaje-msg')).startsWith('Espera'), { what: 'the reset over' });
        off = await filmingToggle(actions);
      }
      // The factory profiles never reached the flash: the first save after the reset is the restore's.
      const since = model.log.slice(sent);
      const restoring = since.findIndex((l) => /^(DEL_PROFILE|ADD_PROFILE|SET_NAME)/.test(l));
      assert.ok(restoring > 0 && !since.slice(0, restoring).includes('SAVE_STATE'), 'nothing saved before the restore');
      assert.equal(off.estado, 'Apagado', off.msg);
      assert.deepEqual(model.ram.profiles.map((p) => p.name), ['Fotos', 'Audio']);
      assert.deepEqual(model.flash.profiles.map((p) => p.name), ['Fotos', 'Audio']);
    },
  },
  ...[['the copy', ['rodaje-copia.json', 'rodaje-copia.prev.json']],
    ['the copy and the configuration holding its record', ['rodaje-copia.json', 'rodaje-copia.prev.json', 'dalu-config.json', 'dalu-config.json.prev']],
  ].map(([what, removed]) => ({
    name: `a link at the filming copy's temporary place, then ${what} removed while filming`,
    before(box) {
      const outside = join(box.root, 'ajeno.txt');
      writeFileSync(outside, 'del usuario');
      symlinkSync(outside, join(box.dataDir, 'rodaje-copia.json.tmp'));
    },
    async run({ box, actions, model }) {
      const on = await filmingToggle(actions);
      assert.equal(on.estado, 'Activo', on.msg);
      assert.equal(readFileSync(join(box.root, 'ajeno.txt'), 'utf8'), 'del usuario');
      assert.ok(lstatSync(join(box.dataDir, 'rodaje-copia.json.tmp-1')).isSymbolicLink());
      for (const name of removed) rmSync(join(box.dataDir, name), { force: true });
      const off = await filmingToggle(actions);
      assert.notEqual(off.estado, 'Apagado', off.msg);
      assert.match(off.msg, /no se encuentra la copia/i);
      assert.match(off.msg, /perfiles de grabación/);
      assert.deepEqual(model.ram.profiles.map((p) => p.name), FILMING_NAMES, 'the keyboard is left as it is');
      assert.equal(existsSync(join(box.dataDir, 'rodaje-copia.json')), false);
    },
  })),
];

for (const c of cases) {
  test(`data folder: ${c.name}`, { timeout: 600000 }, () => withBench({ ports: { teclado: 'KB1' } }, async ({ box, bench, open }) => {
    mkdirSync(box.dataDir, { recursive: true, mode: 0o700 });
    c.before?.(box);
    const model = userKeyboard();
    const session = await open({ teclado: model });
    const toasts = await recordToasts(session);
    await c.run({ box, actions: pageActions(session), toasts, model, bench });
  }));
}
