// The editor's selection helpers and its undo history, written back to the virtual keyboard.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { toggleInSelection, pasteTargets, UNDO_LIMIT } from '../../web/src/editor-state.js';
import { editorRig } from './support/editor-rig.js';

describe('selection helpers', () => {
  test('toggleInSelection', () => {
    const cases = [
      [[], 2, 5, [2, 5]],
      [[], 5, 5, [5]],
      [[], null, 5, [5]],
      [[1, 4], 1, 4, [1]],
      [[6, 1], 1, 3, [1, 3, 6]],
    ];
    for (const [list, anchor, key, want] of cases) assert.deepEqual(toggleInSelection(list, anchor, key), want);
  });

  test('pasteTargets', () => {
    const a = { key: 3 };
    const b = { key: 0 };
    const c = { key: 7 };
    const keys = (pairs) => pairs.map((p) => [p.item.key, p.key]);
    assert.deepEqual(pasteTargets([], [1, 2], 0), []);
    assert.deepEqual(keys(pasteTargets([a], [1, 2], 0)), [[3, 1], [3, 2]]);
    assert.deepEqual(keys(pasteTargets([a], [], 6)), [[3, 6]]);
    assert.deepEqual(pasteTargets([a], [], null), []);
    assert.deepEqual(keys(pasteTargets([a, b, c], [8, 2, 5], 2)), [[0, 2], [3, 5], [7, 8]]);
    assert.deepEqual(keys(pasteTargets([a, b, c], [], 2)), [[0, 0], [3, 3], [7, 7]]);
  });
});

describe('undo', () => {
  test('one entry per gesture; the 51st drops the oldest and the tooltip names the newest', async () => {
    const r = await editorRig();
    for (let i = 0; i < UNDO_LIMIT + 1; i++) {
      r.ed.beginGesture();
      r.select({ kind: 'key', index: i % 9 });
      await r.edit.setKeyAction(0, 4 + (i % 20));
    }
    const entries = r.ed.undoEntries();
    assert.equal(entries.length, UNDO_LIMIT);
    assert.equal(entries.at(-1).label, `Tecla ${(UNDO_LIMIT % 9) + 1}`);
    assert.equal(r.ed.undoTooltip(), `Deshacer: Tecla ${(UNDO_LIMIT % 9) + 1} (Ctrl+Z)`);
  });

  test('label bursts are one entry that restores the label from before the first burst', async () => {
    const r = await editorRig({ profiles: [{ name: 'A', pages: [{ labels: { 2: 'Viejo' } }] }] });
    r.select({ kind: 'key', index: 2 });
    for (const text of ['N', 'Nu', 'Nuevo']) {
      r.ed.beginGesture();
      await r.edit.setKeyLabel(2, text);
    }
    assert.equal(r.ed.undoEntries().length, 1);
    r.lines();
    await r.ed.undoLastChange();
    assert.deepEqual(r.lines(), ['SET_LABEL:0:2:Viejo']);
    assert.deepEqual(r.toasts.at(-1), ['Deshecho: Tecla 3', 'success']);
    assert.equal(r.ed.canUndo(), false);
  });

  test('Ctrl+C on a key undone writes the old action, label and icon back, newest first', async () => {
    const r = await editorRig();
    r.select({ kind: 'key', index: 0 });
    r.ed.beginGesture();
    await r.edit.setKeyAction(1, 6);
    r.lines();
    await r.ed.undoLastChange();
    assert.deepEqual(r.lines(), ['OLED_CLEAR:0:0', 'SET_LABEL:0:0:', 'SET_KEYMAP:0:0:0:0']);
    const page = r.model.ram.profiles[0].pages[0];
    assert.deepEqual([page.keys[0], page.labels[0], page.icons[0]], [[0, 0], '', null]);
  });

  test('adding a page empties the history', async () => {
    const r = await editorRig();
    r.select({ kind: 'key', index: 0 });
    await r.edit.setKeyAction(1, 6);
    assert.equal(r.ed.canUndo(), true);
    await r.sync.addPageAndSync();
    assert.equal(r.ed.canUndo(), false);
  });

  test('an edit on page 2 is undone there while the device stays on page 1', async () => {
    const r = await editorRig({ profiles: [{ name: 'A', pages: [{}, { keys: { 4: [1, 9] } }] }] });
    await r.sync.selectPage(1);
    r.select({ kind: 'key', index: 4 });
    r.ed.beginGesture();
    await r.edit.setKeyAction(0, 10);
    await r.sync.selectPage(0);
    r.lines();
    await r.ed.undoLastChange();
    const sent = r.lines().filter((l) => !l.startsWith('OLED'));
    assert.deepEqual(sent, ['SET_PAGE:1', 'SET_LABEL:0:4:', 'SET_KEYMAP:0:4:1:9', 'SET_PAGE:0']);
    assert.deepEqual(r.model.ram.profiles[0].pages[1].keys[4], [1, 9]);
    assert.equal(r.model.runtime.pageIdx, 0);
  });

  test('without a device the entry stays; a refusal drops it and still marks what went through', async () => {
    const r = await editorRig();
    r.select({ kind: 'key', index: 0 });
    r.ed.beginGesture();
    await r.edit.setKeyAction(1, 6);
    r.store.connected = false;
    await r.ed.undoLastChange();
    assert.deepEqual(r.toasts.at(-1), ['Conecta el Teko para deshacer', 'error']);
    assert.equal(r.ed.undoEntries().length, 1);
    r.store.connected = true;
    r.store.dirty = false;
    // The icon clear goes through, the label write is refused.
    const send = r.bridge.sendCommand.bind(r.bridge);
    r.bridge.sendCommand = (line) => (line.startsWith('SET_LABEL') ? Promise.reject(new Error('cable')) : send(line));
    await r.ed.undoLastChange();
    assert.deepEqual(r.toasts.at(-1), ['El teclado no confirmó el deshacer', 'error']);
    assert.equal(r.ed.canUndo(), false);
    assert.equal(r.store.dirty, true);
  });

  test('a variant edit is undone in the variant; the device is written only when it is applied', async () => {
    const variant = { id: 'v1', profile: 0, page: 0, name: 'Code', matches: ['code'], field: 'any', keys: {}, rotary: {}, labels: {} };
    const r = await editorRig({ variants: [variant] });
    r.ed.st.variantId = 'v1';
    r.select({ kind: 'key', index: 1 });
    r.ed.beginGesture();
    r.lines();
    await r.edit.setKeyAction(1, 6);
    assert.deepEqual(r.lines(), []);
    assert.deepEqual(variant.keys[1], { modifier: 1, keycode: 6 });
    await r.ed.undoLastChange();
    assert.equal(variant.keys[1], undefined);
    assert.deepEqual(r.deps.variants.calls, []);
    r.deps.variants.applied = 'v1';
    r.ed.beginGesture();
    await r.edit.setKeyAction(1, 6);
    await r.ed.undoLastChange();
    assert.deepEqual(r.deps.variants.calls.map((c) => c[0]), ['write', 'restore']);
  });
});
