// The real program, where the page and the keyboard could part: after a factory reset through the page the slots of
// the PC's macros are written again, so a key bound afterwards plays its macro on the keyboard itself (memory and
// flash), and Inicio draws the key screens the keyboard shows; a reset cut by an unplug half-way through the slots is
// told as cut, never as done; a key's macro picker offers only the macros a key can hold, and a binding the keyboard
// refuses is put back on the page with the refusal told.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';

import { waitFor, pageActions, recordToasts } from './support/teko.js';
import { holding, withBench } from './support/devices.js';
import { JOB, cutText } from '../../web/src/device-jobs.js';

const macro = (id, name) => ({ id, name, actions: [{ type: 'hotkey', modifier: 0, keycode: 4 + (id % 20) }] });
const LIST = [macro(1, 'uno'), macro(2, 'dos'), macro(3, 'tres')];
const PICKER = '#zoom-panel [data-act="macro-pick"]';

// What key 1's inspector says it does (its main page).
async function describedKeyOne({ click, text }) {
  await waitFor(() => click('#hw-key-1'), { what: 'key 1 on Inicio' });
  await click('#zoom-panel [data-act="kp-back"]');
  await waitFor(async () => (await text('#zoom-panel .kp-desc')) !== null, { what: 'key 1\'s inspector' });
  return text('#zoom-panel .kp-desc');
}

// Key 1 (slot 0) on Inicio, its "Macro" kind open.
async function openKeyOne(page) {
  await describedKeyOne(page);
  await waitFor(() => page.click('#zoom-panel [data-act="kp-open"][data-kind="macro"]'), { what: 'the macro kind' });
  const { exec } = page;
  await waitFor(() => exec(`return !!document.querySelector(${JSON.stringify(PICKER)})`), { what: 'the macro picker' });
}

const pick = ({ exec }, value) => exec(`const el = document.querySelector(${JSON.stringify(PICKER)}); if (!el) return false;
  el.value = ${JSON.stringify(String(value))}; el.dispatchEvent(new Event('change', { bubbles: true })); return el.value === ${JSON.stringify(String(value))};`);
const chosen = ({ exec }) => exec(`return document.querySelector(${JSON.stringify(PICKER)} + ' option:checked')?.textContent ?? null;`);
const offered = ({ exec }) => exec(`return [...document.querySelectorAll(${JSON.stringify(PICKER)} + ' option')].map((o) => o.value).filter(Boolean).map(Number);`);

function shot(session, name) {
  return session.screenshot().then((png) => {
    if (process.env.TEKO_SHOTS) writeFileSync(`${process.env.TEKO_SHOTS}/${name}.png`, Buffer.from(png, 'base64'));
  }).catch(() => {});
}

test('after a factory reset through the page, a key bound to "dos" plays slot 2 on the keyboard, in memory and in flash', { timeout: 600000 }, async () => {
  await withBench({ ports: { teclado: 'KB1' }, config: { tecladoDeLasMacros: 'KB1', macros: LIST } }, async ({ open }) => {
    const model = await holding(LIST);
    const session = await open({ teclado: model });
    const page = pageActions(session);
    const toasts = await recordToasts(session);
    await waitFor(() => LIST.every(({ id }) => model.ram.macros[id].length > 0), { timeout: 60000, what: 'the slots written at the connection' });
    const slots = LIST.map(({ id }) => structuredClone(model.ram.macros[id]));

    assert.equal(await page.click('#btn-settings'), true);
    await waitFor(() => page.click('#btn-factory-reset'), { what: 'the factory reset button' });
    await waitFor(() => page.click('.alert button.is-danger'), { what: 'the confirmation of the factory reset' });
    await waitFor(async () => (await toasts()).includes('Valores de fábrica restaurados'), { timeout: 120000, what: 'the factory reset', seen: toasts });
    assert.ok(model.log.includes('RESET_DEFAULTS'));

    assert.equal(await page.click('#btn-back'), true);
    await openKeyOne(page);
    assert.equal(await pick(page, 2), true);
    await waitFor(() => model.log.includes('SET_KEYMAP:0:0:251:2'), { timeout: 30000, what: 'key 1 written as macro 2' });
    await waitFor(() => JSON.stringify(model.ram.macros[2]) === JSON.stringify(slots[1]), { timeout: 60000, what: 'slot 2 in memory',
      seen: () => JSON.stringify(model.ram.macros[2]) });
    await waitFor(() => JSON.stringify(model.flash.macros[2]) === JSON.stringify(slots[1]) && JSON.stringify(model.flash.profiles[0].pages[0].keys[0]) === '[251,2]',
      { timeout: 60000, what: 'slot 2 and key 1 in flash', seen: () => JSON.stringify([model.flash.macros[2], model.flash.profiles[0].pages[0].keys[0]]) });
    assert.deepEqual(LIST.map(({ id }) => model.flash.macros[id]), slots, 'every slot of the list back in flash');

    // Pressed, the keyboard plays slot 2 itself instead of asking the PC.
    const runs = model.macroRuns.length;
    model.keyEvent(1, true);
    model.keyEvent(1, false);
    assert.deepEqual(model.macroRuns.slice(runs).map((r) => r.slot), [2]);
    await shot(session, 'reset-then-bound');
  });
});

// Lit pixels of each of the home view's ten key screens (its canvases), in screen order.
const litScreens = ({ exec }) => exec(`return [...document.querySelectorAll('#keyboard-visualizer .rig-teclado canvas[data-screen]')]
  .sort((a, b) => Number(a.dataset.screen) - Number(b.dataset.screen)).map((c) => {
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let n = 0; for (let i = 3; i < d.length; i += 4) if (d[i] > 127) n++; return n; });`);

test('after a factory reset through the page, Inicio draws the keyboard\'s blank key screens, not the icons its keys had', { timeout: 600000 }, async () => {
  await withBench({ ports: { teclado: 'KB1' }, config: { tecladoDeLasMacros: 'KB1', macros: LIST } }, async ({ open }) => {
    const model = await holding(LIST);
    // Six keys of the first profile with icons of their own.
    for (let slot = 0; slot < 6; slot++) model.ram.profiles[0].pages[0].icons[slot] = Uint8Array.from({ length: 360 }, (_, i) => ((i * 7) >> slot) & 0xff);
    model.flash = structuredClone(model.ram);
    const session = await open({ teclado: model });
    const page = pageActions(session);
    const toasts = await recordToasts(session);
    await waitFor(async () => (await litScreens(page)).slice(0, 6).every((n) => n > 100), { timeout: 30000, what: 'the six icons drawn on Inicio',
      seen: () => litScreens(page) });

    assert.equal(await page.click('#btn-settings'), true);
    await waitFor(() => page.click('#btn-factory-reset'), { what: 'the factory reset button' });
    await waitFor(() => page.click('.alert button.is-danger'), { what: 'the confirmation of the factory reset' });
    await waitFor(async () => (await toasts()).includes('Valores de fábrica restaurados'), { timeout: 120000, what: 'the factory reset', seen: toasts });
    assert.ok(model.screenPictures().every((pic) => pic.every((b) => b === 0)), 'the keyboard shows blank key screens');
    assert.equal(await page.click('#btn-back'), true);
    await waitFor(async () => (await litScreens(page)).every((n) => n === 0), { timeout: 30000, what: 'Inicio drawing the blank key screens',
      seen: () => litScreens(page) });
    await shot(session, 'reset-blank-screens');
  });
});

test('a factory reset cut by an unplug half-way through the slots of 200 macros is told as cut at once and again when the keyboard is back, never as done', { timeout: 600000 }, async () => {
  const many = Array.from({ length: 200 }, (_, i) => macro(i + 1, `m${i + 1}`));
  await withBench({ ports: { teclado: 'KB1' }, config: { tecladoDeLasMacros: 'KB1', macros: many } }, async ({ bench, open }) => {
    const model = await holding(many, [], { maxMacros: 256 });
    const session = await open({ teclado: model });
    const page = pageActions(session);
    const toasts = await recordToasts(session);
    await waitFor(() => many.every(({ id }) => model.ram.macros[id].length > 0), { timeout: 120000, what: 'the slots written at the connection' });
    await waitFor(async () => (await page.text('#btn-save-flash .save-label')) === 'Guardado', { timeout: 60000, what: 'the slots saved',
      seen: () => page.text('#btn-save-flash .save-label') });
    const before = structuredClone(model.flash);

    // The keyboard goes once half the slot writes after the reset have reached it (each slot's write ends with its
    // length), and comes back from its flash.
    let reset = false;
    let slots = 0;
    let gone = null;
    const handle = model.handle.bind(model);
    model.handle = (line) => {
      const out = handle(line);
      reset ||= line === 'RESET_DEFAULTS';
      if (reset && line.startsWith('MACRO_TRUNC') && ++slots === many.length / 2) {
        gone = new Promise((resolve) => setImmediate(() => bench.unplug('teclado').then(() => model.restart()).then(resolve)));
      }
      return out;
    };
    assert.equal(await page.click('#btn-settings'), true);
    await waitFor(() => page.click('#btn-factory-reset'), { what: 'the factory reset button' });
    await waitFor(() => page.click('.alert button.is-danger'), { what: 'the confirmation of the factory reset' });
    await waitFor(() => gone !== null, { timeout: 120000, what: 'half the slots written after the reset' });
    await gone;
    const cut = cutText(JOB.factoryReset, { device: 'DALU_V4' });
    await waitFor(async () => (await toasts()).includes(cut), { timeout: 30000, what: 'the cut told at once', seen: toasts });

    model.handle = handle;
    const toldBefore = (await toasts()).length;
    await bench.plug('teclado', model);
    await waitFor(async () => (await toasts()).slice(toldBefore).includes(cut), { timeout: 60000, what: 'the cut told again with the keyboard back',
      seen: toasts });
    assert.ok(!(await toasts()).includes('Valores de fábrica restaurados'), JSON.stringify(await toasts()));
    assert.deepEqual(model.flash, before, 'the keyboard\'s flash as before the reset');
  });
});

test('a key\'s picker offers only the macros a key can hold, says why the others are missing, and a refused binding is put back', { timeout: 600000 }, async () => {
  // The PC's list, as another program or a hand edit leaves it: macros past a key's one-byte number.
  const far = [256, 300, 1000, 20000].map((id) => macro(id, `lejos-${id}`));
  await withBench({ ports: { teclado: 'KB1' }, config: { tecladoDeLasMacros: 'KB1', macros: [...LIST, ...far] } }, async ({ open }) => {
    const model = await holding(LIST);
    model.ram.profiles[0].pages[0].keys[0] = [251, 1];
    model.ram.profiles[0].pages[0].labels[0] = 'uno';
    model.flash = structuredClone(model.ram);
    const session = await open({ teclado: model });
    const page = pageActions(session);
    const toasts = await recordToasts(session);
    const described = await describedKeyOne(page);
    assert.match(described, /uno/);
    await openKeyOne(page);
    await waitFor(async () => (await chosen(page)) === 'uno', { what: 'key 1 shown bound to uno', seen: () => chosen(page) });

    assert.deepEqual((await offered(page)).sort((a, b) => a - b), [1, 2, 3]);
    const notes = await page.exec('return [...document.querySelectorAll("#zoom-panel .note")].map((n) => n.textContent);');
    assert.ok(notes.includes('4 macros no salen en esta lista: una tecla solo puede usar las macros de número hasta el 255.'), JSON.stringify(notes));
    await shot(session, 'picker-note');

    // The keyboard refuses key 1's next binding: the picker, the inspector and the key's label keep "uno".
    model.failCommand('SET_KEYMAP', '0:0:251:2', { reason: 'RANGE', times: 1 });
    assert.equal(await pick(page, 2), true);
    await waitFor(async () => (await toasts()).some((t) => t.startsWith('No se pudo escribir la asignación') && t.includes('ERR:RANGE')),
      { timeout: 30000, what: 'the refusal told', seen: toasts });
    await waitFor(async () => (await chosen(page)) === 'uno', { what: 'the picker back on uno', seen: () => chosen(page) });
    assert.deepEqual(model.ram.profiles[0].pages[0].keys[0], [251, 1]);
    assert.equal(model.ram.profiles[0].pages[0].labels[0], 'uno');
    await shot(session, 'refused-put-back');
    assert.equal(await describedKeyOne(page), described);
  });
});
