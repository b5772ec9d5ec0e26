// The factory reset through the page's own composition over the virtual keyboard: afterwards the page draws the key
// screens the keyboard shows (its screen stream asked for again: the reset ends it), the reset is called done only
// once the reset, the macro slots written again and the save to flash are, and a reset cut by an unplug half-way
// through the slots is told as cut at once and again when the keyboard comes back from its flash without it.
import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, until, told, hotkey, deskWithMacros, pcThatSaw, holdAt, saves } from './support/device-desk.js';

mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
// No network: the compatibility table answers at once.
globalThis.fetch = async () => ({ ok: true, status: 200, json: async () => ({ schema: 1, rev: 1, fwMin: '2.0', firmware: {} }) });
const { feedMirror } = await import('../../web/src/oled-mirror.js');
const { JOB, cutText } = await import('../../web/src/device-jobs.js');

const DONE = 'Valores de fábrica restaurados';
const hex = (bytes) => Buffer.from(bytes).toString('hex');
// 200 macros of the PC's list, each in the keyboard's store and its slot.
const MACROS = Array.from({ length: 200 }, (_, i) => hotkey(i + 1, `m${i + 1}`, 4 + (i % 20)));
const filledSlots = (slots) => slots.flatMap((steps, id) => (steps.length ? [id] : []));

// The keyboard holding MACROS, with `icons` (slot → bytes) on its first profile's keys, all of it in its flash, and
// the page shown it with its home view drawing live (the start-up asks a keyboard that can for its screen stream).
async function resetDesk(icons = {}) {
  const { keyboard } = await deskWithMacros(MACROS, MACROS, [], { keyboard: { profiles: 2, maxMacros: 256 } });
  const model = keyboard.model;
  for (const [slot, bytes] of Object.entries(icons)) model.ram.profiles[0].pages[0].icons[slot] = bytes;
  model.handle('SAVE_STATE');
  const r = await openPage({ settings: true });
  r.host.config = await pcThatSaw(MACROS);
  feedMirror(r.page.mirror, r.page.client);
  r.page.dashboard.init();
  r.store.subscribe(() => r.page.dashboard.render());
  r.seen = told(r);
  await r.plug(keyboard);
  return { r, keyboard, model };
}

async function pressReset(r) {
  r.click(r.$('btn-factory-reset'));
  await until(() => r.dialog(), 'the confirmation');
  r.click(r.dialog().querySelector('.is-danger'));
}

// The ten key screens as the page's home view draws them once its transitions have run.
function drawn(r) {
  r.page.mirror.frameAt(performance.now() + 60_000);
  return r.page.mirror.foto().map(hex);
}

// Six keys with icons of their own, lit differently.
const ICONS = Object.fromEntries([0, 1, 2, 3, 4, 5].map((slot) => [slot, Uint8Array.from({ length: 360 }, (_, i) => ((i * 7) >> slot) & 0xff)]));

test('after a factory reset the home view draws the key screens the keyboard shows, not its old icons', async () => {
  const { r, model } = await resetDesk(ICONS);
  await until(() => drawn(r).slice(0, 6).every((pic, slot) => pic === hex(ICONS[slot])), 'the six icons drawn');

  await pressReset(r);
  await until(() => r.seen.includes(DONE), 'the reset done');
  await r.idle();
  const blank = model.screenPictures().map(hex);
  assert.ok(blank.every((pic) => /^0+$/.test(pic)), 'the keyboard shows blank screens');
  assert.deepEqual(drawn(r), blank);
});

test('the reset is said done only once its slots and the save to flash are, and the flash holds all of it', async () => {
  const { r, model } = await resetDesk();
  let reset = false;
  const held = holdAt(r, (line) => {
    reset ||= line === 'RESET_DEFAULTS';
    return reset && line === 'SAVE_STATE';
  });
  await pressReset(r);
  await until(() => held.reached(), 'the save to flash after the reset');
  assert.ok(!r.seen.includes(DONE), JSON.stringify(r.seen));
  assert.deepEqual(filledSlots(model.ram.macros), MACROS.map((m) => m.id), 'every slot written before the save');
  held.open();
  await until(() => r.seen.includes(DONE), 'the reset done');
  assert.equal(r.store.dirty, false);
  assert.deepEqual(model.flash.profiles.map((p) => p.name), ['Perfil1', 'Perfil2']);
  assert.deepEqual(filledSlots(model.flash.macros), MACROS.map((m) => m.id));
  assert.equal(r.label(), 'Guardado');
});

test('a reset cut by an unplug half-way through the slots is told cut at once and again when the keyboard is back, never done', async () => {
  const { r, keyboard, model } = await resetDesk();
  model.ram.profiles[1].name = 'Casa';
  model.handle('SAVE_STATE');
  const before = structuredClone(model.flash);
  let reset = false;
  let slots = 0;
  const held = holdAt(r, (line) => {
    reset ||= line === 'RESET_DEFAULTS';
    if (reset && line.startsWith('MACRO_TRUNC')) slots += 1;
    return slots === MACROS.length / 2;
  });
  await pressReset(r);
  await until(() => held.reached(), 'half the slots written');
  // Unplugged, the keyboard loses its memory: it comes back from its flash.
  model.restart();
  const savesBefore = saves(keyboard);
  await r.unplug();
  const cut = cutText(JOB.factoryReset, r.store.deviceInfo);
  await until(() => !r.page.jobs.busy() && r.seen.includes(cut), 'the cut told at once');
  assert.ok(!r.seen.includes(DONE), JSON.stringify(r.seen));

  const toldBefore = r.seen.length;
  await r.plug(keyboard);
  await until(() => r.seen.slice(toldBefore).includes(cut), 'the cut told again with the keyboard back');
  assert.ok(!r.seen.includes(DONE), JSON.stringify(r.seen));
  assert.equal(saves(keyboard), savesBefore, 'nothing saved of the reset');
  assert.deepEqual(model.flash, before);
  assert.deepEqual(r.store.profiles.map((p) => p.name), ['Perfil1', 'Casa']);
});
