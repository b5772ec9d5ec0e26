// One keyboard carried between two computers (two data folders, the real program on each): a rename made at B
// whose store write the keyboard's going cut short is written when the keyboard comes back to B, beside the rename
// A made meanwhile; B's older version of A's macro is kept among the withdrawn macros, and the page says so.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { openSession, recordToasts, sandbox, waitFor } from './support/teko.js';
import { DeviceBench } from './support/devices.js';
import { waitUntilReady } from './support/keyboard.js';
import { KeyboardModel, crc32 } from '../virtual-device/vocabulary.js';
import { encodeMacroStore, decodeMacroStore, decodeMacroStoreEntries } from '../../web/src/macro-store.js';
import { macroCrc } from '../../web/src/macro-model.js';

const m = (id, name) => ({ id, name, actions: [{ type: 'hotkey', modifier: 0, keycode: 3 + id }] });
const names = (list) => (list ?? []).map((x) => [x.id, x.name]).sort((a, b) => a[0] - b[0]);

function computer() {
  const box = sandbox();
  mkdirSync(box.dataDir, { recursive: true, mode: 0o700 });
  writeFileSync(join(box.dataDir, 'dalu-config.json'), JSON.stringify({ tecladoDeLasMacros: 'KB1', macros: [] }), { mode: 0o600 });
  const file = () => {
    try {
      return JSON.parse(readFileSync(join(box.dataDir, 'dalu-config.json'), 'utf8'));
    } catch {
      return null; // being written
    }
  };
  return { box, file };
}

const ui = (session, told = null) => ({
  // every notice shown since the program started (its toasts leave on their own time)
  told: () => told?.() ?? [],
  click: (selector) => session.exec(`const el = [...document.querySelectorAll(${JSON.stringify(selector)})].find((e) => e.offsetParent !== null);
    if (!el) return false; el.click(); return true;`),
  type: (selector, value) => session.exec(`const el = document.querySelector(${JSON.stringify(selector)}); if (!el) return false;
    el.focus(); el.value = ${JSON.stringify(value)}; el.dispatchEvent(new Event('input', { bubbles: true }));
    el.dispatchEvent(new Event('change', { bubbles: true })); return true;`),
  toasts: () => session.exec('return [...document.querySelectorAll(".toast")].map((t) => t.textContent)'),
  shown: (selector) => session.exec(`return [...document.querySelectorAll(${JSON.stringify(selector)})].some((e) => e.offsetParent !== null);`),
});

// The keyboard, its store holding `list`, on a bench, and computers A, B and C that it is carried between, one
// program running at a time: `start(pc)` answers the page of `pc`'s program, started with the keyboard plugged in,
// once it has read the keyboard's store; `stop()` closes it; `stored()` is the store's [id, name] list.
async function carriedBetween(list) {
  const model = new KeyboardModel({ profiles: 1 });
  const blob = await encodeMacroStore(list);
  model.stores.MSTORE.data = blob;
  model.stores.MSTORE.crc = crc32(blob);
  const bench = new DeviceBench();
  bench.port('teclado', 'keyboard', 'KB1');
  const a = computer();
  const b = computer();
  const c = computer();
  let session = null;
  const stop = async () => {
    await session?.close();
    session = null;
  };
  return {
    model,
    bench,
    a,
    b,
    c,
    stored: async () => names(await decodeMacroStore(model.stores.MSTORE.data)),
    async start(pc) {
      session = await openSession({ ...pc.box.env, TEKO_SERIAL_PORTS: bench.serialPorts() });
      const told = await recordToasts(session);
      await waitUntilReady(session);
      await waitFor(() => pc.file()?.macroStore?.pending === false, { timeout: 30000, what: 'the store read' });
      return ui(session, told);
    },
    stop,
    async cleanup() {
      await stop();
      await bench.cleanup();
      a.box.cleanup();
      b.box.cleanup();
      c.box.cleanup();
    },
  };
}

test('a rename cut off from the store by an unplug is written when the keyboard is back, beside the other computer\'s rename', async () => {
  const { model, bench, a, b, stored, start, stop, cleanup } = await carriedBetween([m(1, 'KB1-m1'), m(2, 'KB1-m2'), m(3, 'KB1-m3')]);
  const rename = async (page, id, name) => {
    assert.equal(await page.click('#btn-macros'), true);
    await waitFor(() => page.click(`#view-macros .mv-row[data-id="${id}"]`), { what: `macro ${id} listed` });
    assert.equal(await page.type('#view-macros [data-act="mv-name"]', name), true);
  };
  try {
    await bench.plug('teclado', model);
    await start(a);
    await stop();
    let page = await start(b);
    // At B: macro 3 renamed, and the keyboard unplugged as soon as the file has it, before the store's write.
    await rename(page, 3, 'B-ren3');
    await waitFor(() => b.file()?.macros?.some((x) => x.id === 3 && x.name === 'B-ren3'), { every: 5, what: 'the rename in B\'s file' });
    await bench.unplug('teclado');
    await stop();
    assert.equal(b.file().macroStore.pending, true);
    assert.deepEqual(await stored(), [[1, 'KB1-m1'], [2, 'KB1-m2'], [3, 'KB1-m3']]);

    // At A: macro 1 renamed, and in the keyboard's store.
    await bench.plug('teclado', model);
    page = await start(a);
    await rename(page, 1, 'A-ren1');
    await waitFor(async () => (await stored())[0][1] === 'A-ren1', { timeout: 30000, what: 'A\'s rename in the store' });
    await stop();

    // Back at B: both renames, in B's list and in the store.
    page = await start(b);
    const both = [[1, 'A-ren1'], [2, 'KB1-m2'], [3, 'B-ren3']];
    await waitFor(async () => JSON.stringify(await stored()) === JSON.stringify(both), { timeout: 30000, what: 'B\'s rename in the store' });
    assert.deepEqual(names(b.file().macros), both);
    // B never edited macro 1: its old version is the one the store held before, not withdrawn nor named
    assert.deepEqual(names(b.file().macrosRetiradas ?? []), []);
    assert.ok(!(await page.toasts()).some((t) => t.includes('sustituye')));
  } finally {
    await cleanup();
  }
});

test('a macro deleted at A leaves B, which had not changed it (withdrawn, named), and B can bring it back under a free id', async () => {
  const { model, bench, a, b, stored, start, stop, cleanup } = await carriedBetween([m(1, 'uno'), m(2, 'dos'), m(3, 'tres')]);
  try {
    await bench.plug('teclado', model);
    await start(b);
    await waitFor(() => model.ram.macros[2].length > 0, { timeout: 30000, what: 'slot 2 written' });
    await stop();
    // At A: "dos" deleted, the store rewritten without it.
    let page = await start(a);
    assert.equal(await page.click('#btn-macros'), true);
    await waitFor(() => page.click('#view-macros .mv-row[data-id="2"]'), { what: 'macro 2 listed' });
    assert.equal(await page.click('#view-macros [data-act="mv-delete"]'), true);
    await waitFor(() => page.click('.alert .is-danger'), { what: 'the confirmation' });
    await waitFor(async () => JSON.stringify(await stored()) === JSON.stringify([[1, 'uno'], [3, 'tres']]), { timeout: 30000, what: 'the store without "dos"' });
    await waitFor(() => model.ram.macros[2].length === 0, { timeout: 15000, what: 'slot 2 emptied' });
    await stop();

    // At B, which had not changed it: gone from its list too, not written back, kept among the withdrawn, named.
    page = await start(b);
    await waitFor(() => JSON.stringify(names(b.file().macros)) === JSON.stringify([[1, 'uno'], [3, 'tres']]), { timeout: 30000, what: '"dos" gone from B\'s list' });
    assert.deepEqual(names(b.file().macrosRetiradas), [[2, 'dos']]);
    await waitFor(async () => (await page.toasts()).some((t) => t.includes('«dos» se borró en otro PC y sale también de este')), { timeout: 15000, what: 'the notice' });
    assert.deepEqual(await stored(), [[1, 'uno'], [3, 'tres']]);
    assert.equal(model.ram.macros[2].length, 0);

    // Brought back from Macros: under a free id, in the list, the store and its slot.
    assert.equal(await page.click('#btn-macros'), true);
    await waitFor(() => page.click('#view-macros [data-act="mv-withdrawn"]'), { what: 'the withdrawn macros\' folder' });
    await waitFor(() => page.click('#view-macros [data-act="mv-bring-back"]'), { what: 'its way back' });
    await waitFor(async () => JSON.stringify(await stored()) === JSON.stringify([[1, 'uno'], [2, 'dos'], [3, 'tres']]), { timeout: 30000, what: '"dos" back in the store' });
    await waitFor(() => model.ram.macros[2].length > 0, { timeout: 15000, what: 'its slot written' });
    assert.deepEqual(names(b.file().macrosRetiradas), []);
  } finally {
    await cleanup();
  }
});

test('a macro deleted at A whose id "nuevo", made in the same visit, takes is named deleted all the same: B withdraws its copy, told, and can bring it back', async () => {
  const { model, bench, a, b, stored, start, stop, cleanup } = await carriedBetween([m(1, 'uno'), m(2, 'dos'), m(3, 'tres')]);
  try {
    await bench.plug('teclado', model);
    await start(b);
    await stop();
    // At A: "dos" deleted (Macros, "Borrar", confirmed), then "nuevo" made before the store's delayed write: the
    // smallest free id, 2.
    let page = await start(a);
    const dos = a.file().macros.find((x) => x.id === 2);
    assert.equal(await page.click('#btn-macros'), true);
    await waitFor(() => page.click('#view-macros .mv-row[data-id="2"]'), { what: 'macro 2 listed' });
    assert.equal(await page.click('#view-macros [data-act="mv-delete"]'), true);
    await waitFor(() => page.click('.alert .is-danger'), { what: 'the confirmation' });
    await waitFor(async () => !(await page.shown('#view-macros .mv-row[data-id="2"]')), { what: '"dos" gone from the page' });
    assert.equal(await page.click('#view-macros [data-act="mv-new"]'), true);
    await waitFor(() => page.type('#view-macros [data-act="me-name"]', 'nuevo'), { what: 'the new macro\'s editor' });
    await waitFor(() => JSON.stringify(names(a.file()?.macros)) === JSON.stringify([[1, 'uno'], [2, 'nuevo'], [3, 'tres']]),
      { what: '"nuevo" at 2 in A\'s file', seen: () => JSON.stringify(a.file()?.macros) });
    await waitFor(async () => JSON.stringify(await stored()) === JSON.stringify([[1, 'uno'], [2, 'nuevo'], [3, 'tres']]),
      { timeout: 30000, what: '"nuevo" in the store' });
    const { deleted } = await decodeMacroStoreEntries(model.stores.MSTORE.data);
    assert.deepEqual(deleted, [{ id: 2, crc: macroCrc(dos) }], 'the store names the deletion');
    await stop();

    // At B, which had not changed "dos": "nuevo" takes id 2, "dos" goes among the withdrawn, told, "Recuperar" there.
    page = await start(b);
    await waitFor(() => JSON.stringify(names(b.file().macros)) === JSON.stringify([[1, 'uno'], [2, 'nuevo'], [3, 'tres']]),
      { timeout: 30000, what: '"nuevo" at B' });
    assert.deepEqual(names(b.file().macrosRetiradas), [[2, 'dos']]);
    await waitFor(async () => (await page.toasts()).some((t) => t.includes('«dos» se borró en otro PC y sale también de este')), { timeout: 15000, what: 'the notice' });
    assert.equal(await page.click('#btn-macros'), true);
    await waitFor(() => page.click('#view-macros [data-act="mv-withdrawn"]'), { what: 'the withdrawn macros\' folder' });
    await waitFor(() => page.shown('#view-macros [data-act="mv-bring-back"]'), { what: '"Recuperar"' });
  } finally {
    await cleanup();
  }
});

test('a store replaced by a shorter one between visits deletes nothing: B and A keep their macros and write them back, naming no deletion', async () => {
  const three = [m(1, 'uno'), m(2, 'dos'), m(3, 'tres')];
  const { model, bench, a, b, stored, start, stop, cleanup } = await carriedBetween(three);
  try {
    await bench.plug('teclado', model);
    for (const pc of [a, b]) {
      await start(pc);
      await stop();
    }
    // Between visits the store comes to hold only "uno" (read back shorter, or written from an older list).
    const shorter = await encodeMacroStore([m(1, 'uno')]);
    model.stores.MSTORE.data = shorter;
    model.stores.MSTORE.crc = crc32(shorter);
    for (const pc of [b, a]) {
      const page = await start(pc);
      await waitFor(async () => JSON.stringify(await stored()) === JSON.stringify(names(three)), { timeout: 30000, what: 'dos and tres written back' });
      assert.deepEqual(names(pc.file().macros), names(three));
      assert.deepEqual(names(pc.file().macrosRetiradas ?? []), []);
      assert.ok(!(await page.toasts()).some((t) => t.includes('se borró')), (await page.toasts()).join('\n'));
      await waitFor(() => model.ram.macros[2].length > 0 && model.ram.macros[3].length > 0, { timeout: 15000, what: 'slots 2 and 3 kept' });
      await stop();
    }
  } finally {
    await cleanup();
  }
});

// What a person does in Macros: delete a macro (confirmed), make one with a name, bring back a withdrawn one.
const macrosView = (page) => ({
  async remove(id) {
    assert.equal(await page.click('#btn-macros'), true);
    await waitFor(() => page.click(`#view-macros .mv-row[data-id="${id}"]`), { what: `macro ${id} listed` });
    assert.equal(await page.click('#view-macros [data-act="mv-delete"]'), true);
    await waitFor(() => page.click('.alert .is-danger'), { what: 'the confirmation' });
    await waitFor(async () => !(await page.shown(`#view-macros .mv-row[data-id="${id}"]`)), { what: `macro ${id} gone from the page` });
  },
  async make(name) {
    assert.equal(await page.click('#view-macros [data-act="mv-new"]'), true);
    await waitFor(() => page.type('#view-macros [data-act="me-name"]', name), { what: 'the new macro\'s editor' });
  },
  async bringBack() {
    assert.equal(await page.click('#btn-macros'), true);
    await waitFor(() => page.click('#view-macros [data-act="mv-withdrawn"]'), { what: 'the withdrawn macros\' folder' });
    await waitFor(() => page.click('#view-macros [data-act="mv-bring-back"]'), { what: '"Recuperar"' });
  },
});
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

test('deleted at A with a new macro taking its id, brought back at B under another: A is told of it by its name and where it is', async () => {
  const { model, bench, a, b, stored, start, stop, cleanup } = await carriedBetween([m(1, 'uno'), m(2, 'dos'), m(3, 'tres'), m(4, 'cuatro')]);
  try {
    await bench.plug('teclado', model);
    for (const pc of [a, b]) {
      await start(pc);
      await stop();
    }
    // At A: "cuatro" deleted, "nuevoA" made (it takes 4).
    let page = await start(a);
    await macrosView(page).remove(4);
    await macrosView(page).make('nuevoA');
    const atA = [[1, 'uno'], [2, 'dos'], [3, 'tres'], [4, 'nuevoA']];
    await waitFor(async () => same(await stored(), atA), { timeout: 30000, what: '"nuevoA" at 4 in the store' });
    await stop();
    // At B: "cuatro" withdrawn; "Recuperar" brings it back as 5.
    page = await start(b);
    await waitFor(() => same(names(b.file().macrosRetiradas), [[4, 'cuatro']]), { timeout: 30000, what: '"cuatro" withdrawn at B' });
    await macrosView(page).bringBack();
    const both = [...atA, [5, 'cuatro']];
    await waitFor(async () => same(await stored(), both), { timeout: 30000, what: '"cuatro" back at 5 in the store' });
    await stop();
    // At A: told of "cuatro", at 5; nothing said of "nuevoA".
    page = await start(a);
    await waitFor(async () => (await page.told()).some((t) => t.includes('«cuatro» se borró en este PC, pero en otro se recuperó: vuelve como la macro 5')),
      { timeout: 30000, what: 'the return told', seen: async () => (await page.told()).join('\n') });
    assert.ok(!(await page.told()).some((t) => t.includes('nuevoA')), (await page.told()).join('\n'));
    assert.deepEqual(names(a.file().macros), both);
  } finally {
    await cleanup();
  }
});

test('deleted at A, withdrawn at B and C, brought back at C: B no longer offers it, and every computer ends with one "dos"', async () => {
  const three = [m(1, 'uno'), m(2, 'dos'), m(3, 'tres')];
  const { model, bench, a, b, c, stored, start, stop, cleanup } = await carriedBetween(three);
  try {
    await bench.plug('teclado', model);
    for (const pc of [a, b, c]) {
      await start(pc);
      await stop();
    }
    let page = await start(a);
    await macrosView(page).remove(2);
    await waitFor(async () => same(await stored(), [[1, 'uno'], [3, 'tres']]), { timeout: 30000, what: 'the store without "dos"' });
    await stop();
    for (const pc of [b, c]) {
      await start(pc);
      await waitFor(() => same(names(pc.file().macrosRetiradas), [[2, 'dos']]), { timeout: 30000, what: '"dos" withdrawn' });
      await stop();
    }
    page = await start(c);
    await macrosView(page).bringBack();
    await waitFor(async () => same(await stored(), names(three)), { timeout: 30000, what: '"dos" back in the store' });
    await stop();
    // At B: "dos" in the list, and not among the withdrawn any more.
    page = await start(b);
    await waitFor(() => same(names(b.file().macros), names(three)) && same(names(b.file().macrosRetiradas ?? []), []),
      { timeout: 30000, what: '"dos" listed at B and no longer withdrawn', seen: () => JSON.stringify(b.file()?.macrosRetiradas) });
    assert.equal(await page.click('#btn-macros'), true);
    await waitFor(() => page.shown('#view-macros .mv-row[data-id="2"]'), { what: '"dos" listed' });
    assert.equal(await page.shown('#view-macros [data-act="mv-withdrawn"]'), false, 'no withdrawn macro offered');
    await stop();
    for (const pc of [a, c]) {
      await start(pc);
      await waitFor(() => same(names(pc.file().macros), names(three)), { timeout: 30000, what: 'one "dos"', seen: () => JSON.stringify(names(pc.file()?.macros)) });
      await stop();
    }
    assert.deepEqual(await stored(), names(three));
  } finally {
    await cleanup();
  }
});
