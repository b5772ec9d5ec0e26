// An editor left open while the keyboard was away, through the page's own composition (createPage) over the virtual
// keyboard: when the keyboard comes back with another macro at the edited macro's id, the save lands under a free
// id, the keyboard's macro stays as it was and the page names what moved.
import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { desk, openPage, until } from './support/device-desk.js';
import { crc32 } from '../virtual-device/vocabulary.js';

mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
// No network: the compatibility table answers at once.
globalThis.fetch = async () => ({ ok: true, status: 200, json: async () => ({ schema: 1, rev: 1, fwMin: '2.0', firmware: {} }) });
const { STORE_WRITE_DELAY_MS, encodeMacroStore, decodeMacroStore, macroFingerprints } = await import('../../web/src/macro-store.js');

const m = (id, name) => ({ id, name, actions: [{ type: 'hotkey', modifier: 0, keycode: 3 + id }] });
const pairs = (list) => list.map((x) => [x.id, x.name]);
// `deleted`: macros the store names as deleted through another computer's page.
async function putStore(keyboard, list, deleted = []) {
  const blob = await encodeMacroStore(list, { deleted: macroFingerprints(deleted).map(({ id, crc }) => ({ id, crc })) });
  keyboard.stores.MSTORE.data = blob;
  keyboard.stores.MSTORE.crc = crc32(blob);
}

const CASES = [
  ['the new macro already in the store when the keyboard went', true],
  ['the new macro not yet in the store when the keyboard went', false],
];
for (const [name, inStoreBefore] of CASES) {
  test(`an editor opened before a replug saves under a free id when the store now holds another macro at its id: ${name}`, async () => {
    const d = desk();
    const kb = d.keyboard.model;
    const own = [m(1, 'KB1-m1'), m(2, 'KB1-m2'), m(3, 'KB1-m3')];
    await putStore(kb, own);
    const r = await openPage();
    await r.plug(d.keyboard);
    await until(() => r.page.macros.getMacros().length === 3, 'the store read');
    const macros = r.page.macros;
    const id = macros.nextMacroId();
    assert.equal(id, 4);
    await macros.commitMacros((list) => [...list, { id, name: 'Lenta1', actions: [] }], [id]);
    if (inStoreBefore) {
      mock.timers.tick(STORE_WRITE_DELAY_MS);
      await until(() => r.host.config.macroStore?.pending === false, 'Lenta1 in the store');
    }
    const view = r.page.macrosView;
    view.init();
    await view.openTarget({ macro: id, edit: true });
    view.editor.insertSteps({ type: 'text', text: 'hola' });

    await r.unplug();
    // Meanwhile another computer leaves macro 4 "Otra" in the keyboard's store.
    const otra = m(4, 'Otra');
    await putStore(kb, [...own, otra]);
    await r.plug(d.keyboard);
    kb.log.length = 0;

    const saved = view.editor.save();
    await until(() => r.host.config.macros?.some((x) => x.name === 'Lenta1' && x.actions.length), 'the list written');
    mock.timers.tick(STORE_WRITE_DELAY_MS);
    assert.equal(await saved, true);
    await until(() => r.host.config.macroStore?.pending === false, 'the store written');

    const held = await decodeMacroStore(kb.stores.MSTORE.data);
    assert.deepEqual(pairs(held), [[1, 'KB1-m1'], [2, 'KB1-m2'], [3, 'KB1-m3'], [4, 'Otra'], [5, 'Lenta1']]);
    assert.deepEqual(held[3], otra, 'the store\'s macro 4 untouched');
    assert.deepEqual(held[4].actions, [{ type: 'text', text: 'hola' }]);
    assert.deepEqual(pairs(r.host.config.macros), pairs(held));
    assert.ok(!kb.log.some((l) => l.startsWith('SET_MACRO_STEP:4:') || l === 'MACRO_CLEAR:4'), `slot 4 left alone: ${kb.log.join('|')}`);
    assert.ok(r.toasts().some((t) => t.includes('«Lenta1» pasa a ser la macro 5, porque el teclado tiene «Otra» en la 4')), r.toasts().join(' / '));
  });
}

test('an editor left open without changes while the keyboard was away shows the macro the store now holds at its id, and a save edits that one', async () => {
  const d = desk();
  const kb = d.keyboard.model;
  const own = [m(1, 'KB1-m1'), m(2, 'KB1-m2'), m(3, 'KB1-m3'), m(4, 'Lenta1')];
  await putStore(kb, own);
  const r = await openPage();
  await r.plug(d.keyboard);
  await until(() => r.page.macros.getMacros().length === 4, 'the store read');
  const view = r.page.macrosView;
  view.init();
  await view.openTarget({ macro: 4, edit: true });

  await r.unplug();
  // Meanwhile another computer changes macro 4 into "Otra" (the same id, other steps).
  const otra = { id: 4, name: 'Otra', actions: [{ type: 'hotkey', modifier: 2, keycode: 30 }] };
  await putStore(kb, [...own.slice(0, 3), otra]);
  await r.plug(d.keyboard);
  await until(() => r.page.macros.findMacro(4)?.name === 'Otra', 'the store merged');
  // This PC never edited macro 4: its copy is the one the store held before, taken over without a withdrawal
  assert.ok(!r.toasts().some((t) => t.includes('sustituye')), r.toasts().join(' / '));
  assert.equal(view.editor.macroId(), 4);
  assert.equal(r.doc.querySelector('#view-macros .me-name')?.value, 'Otra', 'the editor shows the store\'s macro');

  // The user adds a step to what the editor shows, and saves.
  view.editor.insertSteps({ type: 'text', text: 'hola' });
  kb.log.length = 0;
  const saved = view.editor.save();
  await until(() => r.host.config.macros?.find((x) => x.id === 4)?.actions.length === 2, 'the list written');
  mock.timers.tick(STORE_WRITE_DELAY_MS);
  assert.equal(await saved, true);
  await until(() => r.host.config.macroStore?.pending === false, 'the store written');

  const held = await decodeMacroStore(kb.stores.MSTORE.data);
  assert.deepEqual(held[3], { ...otra, actions: [...otra.actions, { type: 'text', text: 'hola' }] });
  assert.ok(!r.host.config.macrosRetiradas?.some((x) => x.name === 'Lenta1'), 'no withdrawn copy of a version this PC never edited');
});

test('an editor left open without changes on a macro deleted at another computer meanwhile: its save says so and asks before making it a macro again', async () => {
  const d = desk();
  const kb = d.keyboard.model;
  const own = [m(1, 'uno'), m(2, 'dos'), m(3, 'tres')];
  await putStore(kb, own);
  const r = await openPage();
  await r.plug(d.keyboard);
  await until(() => r.page.macros.getMacros().length === 3, 'the store read');
  const view = r.page.macrosView;
  view.init();
  await view.openTarget({ macro: 2, edit: true });

  await r.unplug();
  // Meanwhile another computer deletes "dos".
  await putStore(kb, [own[0], own[2]], [own[1]]);
  await r.plug(d.keyboard);
  await until(() => !r.page.macros.findMacro(2), 'the deletion merged');
  view.editor.insertSteps({ type: 'text', text: 'hola' });

  // Asked, the user keeps it deleted: nothing is written.
  let saved = view.editor.save();
  await until(() => r.dialog(), 'the question');
  assert.match(r.dialog().querySelector('h2').textContent, /«dos» se borró en otro PC/);
  r.click([...r.dialog().querySelectorAll('button')].find((b) => b.textContent !== 'Guardarla de nuevo'));
  assert.equal(await saved, false);
  assert.deepEqual(pairs(r.host.config.macros), [[1, 'uno'], [3, 'tres']]);

  // Asked again, the user saves it: a macro again, at its id (free), said.
  saved = view.editor.save();
  await until(() => r.dialog(), 'the question');
  r.click([...r.dialog().querySelectorAll('button')].find((b) => b.textContent === 'Guardarla de nuevo'));
  await until(() => r.host.config.macros?.some((x) => x.id === 2), 'the list written');
  mock.timers.tick(STORE_WRITE_DELAY_MS);
  assert.equal(await saved, true);
  await until(() => r.host.config.macroStore?.pending === false, 'the store written');
  const held = await decodeMacroStore(kb.stores.MSTORE.data);
  assert.deepEqual(pairs(held), [[1, 'uno'], [2, 'dos'], [3, 'tres']]);
  assert.deepEqual(held[1].actions, [...own[1].actions, { type: 'text', text: 'hola' }]);
  assert.ok(r.toasts().some((t) => t.includes('«dos» se había borrado en otro PC: se guarda de nuevo como la macro 2')), r.toasts().join(' / '));
});
