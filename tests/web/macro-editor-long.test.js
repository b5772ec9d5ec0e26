// A long macro through the editor, on a full keyboard whose key runs it from its slot: opened and saved with no
// change (or only a new name) it stays what it was, in the list, the file, the keyboard's store and its slot;
// an edit keeps the steps it did not touch as they were; a change that leaves the keyboard unable to play it
// alone is said on saving, and its row in the list shows that it needs the PC.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { installPage } from './support/dom.js';

installPage();
const { macrosRig, profileWith } = await import('./support/macros-rig.js');
const { fullKeyboard } = await import('../virtual-device/full-keyboard.js');
const { decodeMacroStore } = await import('../../web/src/macro-store.js');
const { encodeMacro } = await import('../../web/src/macro-model.js');
const { expandSteps, keptSteps } = await import('../../web/src/views/macro-steps.js');
const { longMacro, LONG_EDITOR_STEPS, LONG_DEVICE_STEPS } = await import('./support/long-macro.js');

const bind = (id) => ({ modifier: 251, keycode: id });
const LONG = 5;
const SHORT = 6;
// Three steps, six in the editor: a chord, a text of several device steps and a wait.
const short = () => ({
  id: SHORT,
  name: 'Corta',
  actions: [
    { type: 'hotkey', modifier: 1, keycode: 22 },
    { type: 'text', text: 'hola, esto es un texto largo de unas pocas teclas mas' },
    { type: 'delay', ms: 30 },
  ],
});

// The full keyboard with the long macro on key 1 of its first profile and the short one on key 2, both in its
// slots and its store, and the Macros view shown over it.
async function started() {
  const keyboard = fullKeyboard();
  keyboard.ram.profiles[0].pages[0].keys[0] = [251, LONG];
  keyboard.ram.profiles[0].pages[0].keys[1] = [251, SHORT];
  const r = await macrosRig({
    keyboard,
    macros: [{ id: 1, name: 'Otra', actions: [{ type: 'delay', ms: 5 }] }, longMacro(LONG), short()],
    profiles: [profileWith('P1', { 0: bind(LONG), 1: bind(SHORT) })],
  });
  await r.model.syncAllMacrosToDevice();
  await r.model.uploadsSettled();
  await r.macroStore.flushStoreWrite();
  await r.view.shown();
  return { r, keyboard };
}

// What the page and the keyboard hold of one macro: the list, the file, the store, its slot.
async function held(r, keyboard, id) {
  await r.model.uploadsSettled();
  await r.macroStore.flushStoreWrite();
  const store = (await decodeMacroStore(keyboard.stores.MSTORE.data)).find((m) => m.id === id);
  return {
    list: structuredClone(r.model.findMacro(id)),
    file: structuredClone(r.config.doc.macros.find((m) => m.id === id)),
    store: store && { id: store.id, name: store.name, actions: store.actions },
    slot: keyboard.ram.macros[id].length,
  };
}

describe('opening and saving with no change to the steps', () => {
  const cases = [
    { name: 'the long macro saved as opened', id: LONG, macro: () => longMacro(LONG), shown: `${LONG_EDITOR_STEPS} pasos`, slot: LONG_DEVICE_STEPS },
    { name: 'the long macro with only a new name', id: LONG, macro: () => longMacro(LONG), shown: `${LONG_EDITOR_STEPS} pasos`, slot: LONG_DEVICE_STEPS, rename: 'Larga nueva' },
    { name: 'a three-step macro saved as opened', id: SHORT, macro: short, shown: '6 pasos', slot: encodeMacro(short()).length },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const { r, keyboard } = await started();
      const before = await held(r, keyboard, c.id);
      assert.equal(before.slot, c.slot);
      await r.view.openTarget({ macro: c.id, edit: true });
      await r.view.editor.drawn();
      // the editor shows the presses and releases, as always
      assert.ok(r.$('.me-summary').textContent.startsWith(c.shown), r.$('.me-summary').textContent);
      assert.equal(r.$$('.me-row').length, Number.parseInt(c.shown, 10));
      if (c.rename) await r.type('[data-act="me-name"]', c.rename);
      await r.click('[data-act="me-save"]');
      assert.equal(r.view.editor.isOpen(), false);
      assert.deepEqual(r.toasts.at(-1), ['Macro guardada', 'success']);
      const name = c.rename ?? c.macro().name;
      const same = { ...c.macro(), name };
      const after = await held(r, keyboard, c.id);
      assert.deepEqual(after, { list: same, file: same, store: same, slot: c.slot });
      assert.equal(r.$(`.mv-row[data-id="${c.id}"] .me-pc`), null, 'the row does not say it needs the PC');
    });
  }
});

describe('an edit stores what it changed and keeps the rest as it was', () => {
  const chord = (keycode, extra = {}) => ({ type: 'hotkey', modifier: 1, keycode, ...extra });
  const wait = (ms) => ({ type: 'delay', ms });
  const kd = (modifier, keycode) => ({ type: 'key_down', modifier, keycode });
  const ku = (modifier, keycode) => ({ type: 'key_up', modifier, keycode });
  const original = [chord(4), wait(10), chord(5, { count: 2, gap: 30 }), { type: 'mouse_click', button: 'right' }, wait(20)];
  const cases = [
    { name: 'nothing changed', edit: (x) => x, stored: original },
    { name: 'a wait in the middle', edit: (x) => x.map((st, i) => (i === 4 ? wait(15) : st)), stored: [chord(4), wait(15), ...original.slice(2)] },
    {
      name: 'a chord\'s key release dropped',
      edit: (x) => x.filter((_, i) => i !== 2),
      stored: [kd(1, 0), kd(0, 4), ku(1, 0), ...original.slice(1)],
    },
    { name: 'a step added at the end', edit: (x) => [...x, wait(5)], stored: [...original, wait(5)] },
    { name: 'a step added at the start', edit: (x) => [wait(5), ...x], stored: [wait(5), ...original] },
    { name: 'everything removed', edit: () => [], stored: [] },
    {
      // the repeated chord's second round taken away: that stretch is stored as pressed and released
      name: 'a round of a repeated chord removed',
      edit: (x) => [...x.slice(0, 9), ...x.slice(14)],
      stored: [chord(4), wait(10), kd(1, 0), kd(0, 5), ku(0, 5), ku(1, 0), ...original.slice(3)],
    },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const edited = c.edit(expandSteps(original));
      const stored = keptSteps(original, edited);
      assert.deepEqual(stored, c.stored);
      // stored as it is, the macro opens again as the list that was edited
      assert.deepEqual(expandSteps(stored), edited);
    });
  }

  test('a wait changed in the long macro: its slot keeps every other step as it was', async () => {
    const { r, keyboard } = await started();
    await r.view.openTarget({ macro: LONG, edit: true });
    await r.view.editor.drawn();
    const at = r.view.editor.steps().findIndex((st, i) => i > 500 && st.type === 'delay');
    await r.type(`[data-act="me-field"][data-idx="${at}"][data-key="ms"]`, '777');
    await r.click('[data-act="me-save"]');
    assert.deepEqual(r.toasts.at(-1), ['Macro guardada', 'success']);
    const after = await held(r, keyboard, LONG);
    const changed = after.list.actions.map((st, i) => [i, st]).filter(([i, st]) => JSON.stringify(st) !== JSON.stringify(longMacro(LONG).actions[i]));
    assert.equal(changed.length, 1);
    assert.deepEqual(changed[0][1], { type: 'delay', ms: 777 });
    assert.deepEqual(after.store.actions, after.list.actions);
    assert.equal(after.slot, LONG_DEVICE_STEPS);
  });

  test('a change the keyboard cannot hold is said on saving, and the list row says the macro needs the PC', async () => {
    const { r, keyboard } = await started();
    await r.view.openTarget({ macro: LONG, edit: true });
    await r.view.editor.drawn();
    // every step copied and pasted at the end: 1001 presses and releases more than the 633 device steps
    await r.key('a', { ctrlKey: true });
    await r.key('c', { ctrlKey: true });
    await r.key('Escape');
    await r.key('v', { ctrlKey: true });
    await r.click('[data-act="me-save"]');
    const max = r.model.maxDeviceSteps();
    // 633 kept as they were, and the 1001 pasted ones, each of the 133 texts two device steps
    const why = `Son ${LONG_DEVICE_STEPS + LONG_EDITOR_STEPS + 133} pasos para el teclado y en él caben ${max}: la reproduce la app Teko.`;
    assert.deepEqual(r.toasts.at(-1), [`Macro guardada, pero el teclado ya no puede reproducirla sin el PC. ${why}`, 'info']);
    const after = await held(r, keyboard, LONG);
    assert.equal(after.list.actions.length, 500 + LONG_EDITOR_STEPS);
    assert.equal(after.slot, 0);
    assert.equal(r.$(`.mv-row[data-id="${LONG}"] .me-pc`)?.title, why);
    // the short one, which the keyboard still plays alone, carries no mark
    assert.equal(r.$(`.mv-row[data-id="${SHORT}"] .me-pc`), null);
  });
});

describe('the long list comes a stretch at a time', () => {
  const pending = (r) => !!r.$('.me-list .me-pending');
  // the editor's markup and what its fields show
  const layout = (r) => [r.$('.me-layout').outerHTML, ...r.$$('.me-layout input, .me-layout select').map((x) => x.value)].join('\n');

  test('a selection, a delete and an insertion point made before the last rows come are drawn as a whole drawing draws them', async () => {
    const r = await macrosRig({ macros: [longMacro(LONG)] });
    await r.view.openTarget({ macro: LONG, edit: true });
    assert.ok(pending(r) && r.$$('.me-row').length < LONG_EDITOR_STEPS);
    // everything selected before most rows are drawn: they come selected
    await r.key('a', { ctrlKey: true });
    await r.view.editor.drawn();
    assert.equal(r.$$('.me-row.sel').length, LONG_EDITOR_STEPS);
    await r.key('Escape');
    r.view.render();
    assert.ok(pending(r));
    await r.click(r.$$('.me-row')[1]);
    await r.key('Delete');
    await r.click('.me-insert[data-at="3"]');
    await r.view.editor.drawn();
    assert.equal(r.$$('.me-row').length, LONG_EDITOR_STEPS - 1);
    assert.equal(r.$(`.me-row[data-idx="${LONG_EDITOR_STEPS - 2}"] .me-n`).textContent, String(LONG_EDITOR_STEPS - 1));
    assert.equal(r.view.editor.insertionPoint(), 3);
    const inPlace = layout(r);
    r.view.render();
    await r.view.editor.drawn();
    assert.equal(inPlace, layout(r));
  });

  test('an editor left before its last rows come draws none of them into the next one', async () => {
    const other = { id: 7, name: 'Al revés', actions: [...longMacro(7).actions].reverse() };
    const r = await macrosRig({ macros: [longMacro(LONG), other] });
    await r.view.openTarget({ macro: LONG, edit: true });
    assert.ok(pending(r));
    await r.click('[data-act="me-cancel"]');
    await r.view.openTarget({ macro: other.id, edit: true });
    await r.view.editor.drawn();
    assert.equal(r.$$('.me-row').length, expandSteps(other.actions).length);
    const drawn = layout(r);
    r.view.render();
    await r.view.editor.drawn();
    assert.equal(drawn, layout(r));
  });
});

describe('the rows are light to draw and to take down', () => {
  // one step of every kind the editor shows, so that every row icon is drawn
  const every = {
    id: 8,
    name: 'De todo',
    actions: [
      { type: 'loop_start', count: 2 }, { type: 'hotkey', modifier: 1, keycode: 4 }, { type: 'delay', ms: 10 },
      { type: 'mouse_click', button: 'right' }, { type: 'mouse_move', dx: 3, dy: 4 }, { type: 'mouse_position', x: 5, y: 6 },
      { type: 'mouse_window', fx: 0.5, fy: 0.5 }, { type: 'text', text: 'hola' }, { type: 'open_app', target: '/usr/bin/x', kind: 'app' },
      { type: 'call', macro: 1 }, { type: 'loop_end' }, { type: 'something_old' },
    ],
  };

  test('each icon of a row or an insertion marker is one element, painted from a shape of the one sheet the editor puts in the page', async () => {
    const r = await macrosRig({ macros: [{ id: 1, name: 'Otra', actions: [{ type: 'delay', ms: 5 }] }, every] });
    await r.view.openTarget({ macro: every.id, edit: true });
    await r.view.editor.drawn();
    const list = r.$('.me-list');
    assert.equal(r.$$('.me-row').length, expandSteps(every.actions).length);
    assert.deepEqual([...list.querySelectorAll('svg')], [], 'no SVG in the step list');
    const sheet = globalThis.document.querySelector('head > #me-icon-sheet')?.textContent ?? '';
    const icons = [...list.querySelectorAll('.me-row .me-ic, .me-insert .me-ic')];
    // a tile, a grip and a remove button a row; a plus a marker (the end one too)
    assert.equal(icons.length, 3 * r.$$('.me-row').length + r.$$('.me-insert').length);
    const names = new Set();
    for (const el of icons) {
      assert.equal(el.children.length, 0);
      const name = [...el.classList].find((c) => c.startsWith('me-ic-'));
      assert.ok(name, el.outerHTML);
      names.add(name);
    }
    for (const name of names) assert.match(sheet, new RegExp(`\\.${name}\\{[^}]*mask-image:url\\("data:image/svg\\+xml,`), name);
    // the tiles tell the kinds apart
    for (const name of ['me-ic-keyboard', 'me-ic-clock', 'me-ic-mouse', 'me-ic-text', 'me-ic-app', 'me-ic-macros', 'me-ic-refresh', 'me-ic-info', 'me-ic-grip', 'me-ic-close', 'me-ic-plus']) {
      assert.ok(names.has(name), name);
    }
    // drawn again, closed and opened again: still the one sheet
    r.view.render();
    await r.click('[data-act="me-cancel"]');
    await r.view.openTarget({ macro: every.id, edit: true });
    assert.equal(globalThis.document.querySelectorAll('#me-icon-sheet').length, 1);
  });
});
