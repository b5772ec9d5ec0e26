// The macro editor inside the Macros view: opening in press-and-release form, the palette, the history, the
// summary and warnings, selection with copy, paste and delete, the keys, and "Guardar" / "Cancelar".
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { installPage, settle } from './support/dom.js';

const window = installPage();
const { macrosRig } = await import('./support/macros-rig.js');
const { KeyboardModel } = await import('../virtual-device/vocabulary.js');
const {
  stepsDuration, durationText, stepWarnings, expandSteps, moveSteps, createHistory,
} = await import('../../web/src/views/macro-steps.js');
const { macroEditorDirty } = await import('../../web/src/views/macro-editor.js');

const delay = (ms) => ({ type: 'delay', ms });
const kd = (modifier, keycode) => ({ type: 'key_down', modifier, keycode });
const ku = (modifier, keycode) => ({ type: 'key_up', modifier, keycode });

async function editing(macros, id = macros[0].id, options = {}) {
  const r = await macrosRig({ macros, ...options });
  await r.view.openTarget({ macro: id, edit: true });
  return r;
}

describe('opening and saving', () => {
  test('a hotkey Ctrl+C counted twice with a 50 ms gap opens as nine steps and, saved with no change, stays that hotkey', async () => {
    const hotkey = { type: 'hotkey', modifier: 1, keycode: 6, count: 2, gap: 50 };
    const r = await editing([{ id: 1, name: 'Copiar', actions: [hotkey] }]);
    const nine = [kd(1, 0), kd(0, 6), ku(0, 6), ku(1, 0), delay(50), kd(1, 0), kd(0, 6), ku(0, 6), ku(1, 0)];
    assert.deepEqual(r.view.editor.steps(), nine);
    assert.deepEqual(r.rows(), ['Ctrl Pulsar', 'C Pulsar', 'C Soltar', 'Ctrl Soltar', 'Espera', 'Ctrl Pulsar', 'C Pulsar', 'C Soltar', 'Ctrl Soltar']);
    assert.equal(macroEditorDirty(), false);
    await r.click('[data-act="me-save"]');
    assert.deepEqual(r.lastWrite().macros[0].actions, [hotkey]);
    assert.deepEqual(r.toasts.at(-1), ['Macro guardada', 'success']);
    assert.equal(r.view.editor.isOpen(), false);
    assert.ok(r.$('.mv-layout'), 'back to the list and detail layout');
  });

  test('a count read from elsewhere (1e12) is not laid out round by round: its row and its editor open, and an edit of the others keeps it', async () => {
    const hotkey = { type: 'hotkey', modifier: 0, keycode: 4, count: 1e12, gap: 5 };
    const click = { type: 'mouse_click', button: 'left', count: 1001 };
    const r = await editing([{ id: 1, name: 'Sin fin', actions: [hotkey, delay(3), click] }, { id: 2, name: 'Otra', actions: [delay(1)] }], 2);
    r.view.editor.close();
    r.view.render();
    await r.click('.mv-row[data-id="1"]');
    assert.match(r.root().textContent, /3 pasos/);
    await r.view.openTarget({ macro: 1, edit: true });
    assert.deepEqual(r.view.editor.steps(), [hotkey, delay(3), click]);
    await r.click('[data-act="me-group"][data-group="wait"]');
    await r.click('[data-act="me-add-wait"]');
    await r.click('[data-act="me-save"]');
    const saved = r.lastWrite().macros.find((m) => m.id === 1).actions;
    assert.equal(saved.length, 4);
    assert.deepEqual(saved.slice(0, 3), [hotkey, delay(3), click]);
    // As many rounds as a keyboard macro has steps are still laid out.
    assert.equal(expandSteps([{ type: 'mouse_click', count: 1000, gap: 0 }]).length, 2000);
  });

  test('a click counted three times becomes presses and releases with the default gap between rounds', () => {
    assert.deepEqual(expandSteps([{ type: 'mouse_click', button: 'right', count: 3 }]).map((s) => s.type + (s.ms ?? '')),
      ['mouse_down', 'mouse_up', 'delay20', 'mouse_down', 'mouse_up', 'delay20', 'mouse_down', 'mouse_up']);
    assert.deepEqual(expandSteps([{ type: 'hotkey', modifier: 3, keycode: 0, gap: 0, count: 2 }]),
      [kd(1, 0), kd(2, 0), ku(2, 0), ku(1, 0), kd(1, 0), kd(2, 0), ku(2, 0), ku(1, 0)]);
  });

  test('names, texts and targets from elsewhere stay text in the editor and the detail pane', async () => {
    const evil = '"><img src=x onerror=alert(1)>';
    const r = await editing([
      { id: 1, name: evil, actions: [{ type: 'text', text: evil }, { type: 'open_app', target: evil }, { type: 'call', macro: 2 }] },
      { id: 2, name: `${evil}2`, actions: [delay(1)] },
    ]);
    assert.equal(r.root().querySelector('img'), null);
    assert.equal(r.$('[data-act="me-name"]').value, evil);
    assert.deepEqual(r.$$('.me-text-in').map((i) => i.value), [evil, evil]);
    assert.equal([...r.$('[data-act="me-call"]').options].find((o) => o.selected).textContent, `${evil}2`);
    r.view.editor.close();
    r.view.render();
    await r.click('.mv-row[data-id="1"]');
    assert.equal(r.root().querySelector('img'), null);
    assert.equal(r.$('.mv-row[data-id="1"] .mv-row-name').textContent, evil);
    assert.deepEqual(r.$$('.mv-step-value').map((v) => v.textContent), [evil, evil, `${evil}2`]);
  });

  test('a failed write keeps the editor open with its message and the macro as it was; "Guardar" needs the keyboard', async () => {
    const r = await editing([{ id: 1, name: 'A', actions: [delay(10)] }]);
    await r.click('[data-act="me-group"][data-group="wait"]');
    await r.click('[data-act="me-add-wait"]');
    r.config.failNext('disco lleno');
    await r.click('[data-act="me-save"]');
    assert.deepEqual(r.toasts.at(-1), ['No se pudo guardar la macro: disco lleno', 'error']);
    assert.equal(r.view.editor.isOpen(), true);
    assert.deepEqual(r.model.findMacro(1).actions, [delay(10)]);
    assert.equal(macroEditorDirty(), true);
    r.state.store.connected = false;
    const writes = r.config.writes.length;
    await r.click('[data-act="me-save"]');
    assert.equal(r.config.writes.length, writes);
    assert.equal(r.view.editor.isOpen(), true);
  });

  test('a failed write leaves the keyboard\'s slot as it was; the next good save writes it', async () => {
    const keyboard = new KeyboardModel();
    const r = await editing([{ id: 1, name: 'A', actions: [delay(10)] }], 1, { keyboard });
    await r.model.uploadMacro(1);
    await r.click('[data-act="me-group"][data-group="wait"]');
    await r.click('[data-act="me-add-wait"]');
    r.config.failNext('disco lleno');
    await r.click('[data-act="me-save"]');
    await r.model.uploadsSettled();
    assert.deepEqual(r.toasts.at(-1), ['No se pudo guardar la macro: disco lleno', 'error']);
    assert.deepEqual(keyboard.ram.macros[1].map((x) => [x.type, x.a]), [[1, 10]]);
    await r.click('[data-act="me-save"]');
    await r.model.uploadsSettled();
    assert.deepEqual(keyboard.ram.macros[1].map((x) => [x.type, x.a]), [[1, 10], [1, 100]]);
  });

  test('another keyboard\'s list taken into use with the editor open: a rename and the save land under a free id, and its macro at the edited id stays as it was', async () => {
    const keyboard = new KeyboardModel();
    const r = await editing([{ id: 1, name: 'A', actions: [delay(10)] }], 1, { keyboard });
    await r.click('[data-act="me-group"][data-group="wait"]');
    await r.click('[data-act="me-add-wait"]');
    // The other keyboard's list, as the browser edition takes its macro set when it switches port: macro 1 is
    // its own "B", and its key runs macro 2.
    const theirs = [{ id: 1, name: 'B', actions: [delay(77)] }, { id: 2, name: 'B2', actions: [delay(5)] }];
    r.config.doc.macros = structuredClone(theirs);
    await r.model.loadMacros();
    const name = r.$('[data-act="me-name"]');
    assert.equal(name.value, 'A');
    name.value = 'A renombrada';
    name.dispatchEvent(new globalThis.window.Event('change', { bubbles: true }));
    await settle();
    assert.equal(r.model.findMacro(1).name, 'B');
    await r.click('[data-act="me-save"]');
    await r.model.uploadsSettled();
    assert.deepEqual(r.config.doc.macros.map((m) => [m.id, m.name, m.actions.map((a) => a.ms)]),
      [[1, 'B', [77]], [2, 'B2', [5]], [3, 'A renombrada', [10, 100]]]);
    assert.ok(r.toasts.some(([t]) => t === '«A renombrada» pasa a ser la macro 3, porque el teclado tiene «B» en la 1'), JSON.stringify(r.toasts));
    assert.equal(r.view.editor.isOpen(), false);
    assert.deepEqual(keyboard.ram.macros[3].map((x) => [x.type, x.a]), [[1, 10], [1, 100]]);
    assert.ok(!keyboard.log.some((l) => /^(MACRO_CLEAR|SET_MACRO_STEP|MACRO_TRUNC):1\b/.test(l)), 'slot 1 left alone');
  });

  test('"Cancelar" with changes asks first; refusing keeps the editor, accepting drops the changes', async () => {
    const r = await editing([{ id: 1, name: 'A', actions: [] }], 1, { answer: false });
    await r.click('[data-act="me-group"][data-group="wait"]');
    await r.click('[data-act="me-add-wait"]');
    await r.click('[data-act="me-cancel"]');
    assert.equal(r.asked.at(-1).titulo, '¿Descartar los cambios?');
    assert.equal(r.asked.at(-1).mensaje, 'Los pasos que has tocado volverán a como estaban.');
    assert.equal(r.view.editor.isOpen(), true);
    r.answer(true);
    await r.click('[data-act="me-cancel"]');
    assert.equal(r.view.editor.isOpen(), false);
    assert.deepEqual(r.model.findMacro(1).actions, []);
  });
});

describe('palette', () => {
  test('a chord adds its presses and releases; only-press and only-release add their halves; nothing chosen disables them', async () => {
    const r = await editing([{ id: 1, actions: [] }]);
    assert.ok(r.$('[data-act="me-add-chord"]').disabled);
    await r.click('[data-act="me-tool-mod"][data-bit="1"]');
    await r.click('[data-act="me-tool-mod"][data-bit="64"]');
    const pick = r.$('[data-act="me-tool-key"]');
    pick.value = '4';
    pick.dispatchEvent(new window.Event('change', { bubbles: true }));
    await r.click('[data-act="me-add-chord"]');
    assert.deepEqual(r.view.editor.steps(), [kd(1, 0), kd(64, 0), kd(0, 4), ku(0, 4), ku(64, 0), ku(1, 0)]);
    await r.click('[data-act="me-add-up"]');
    assert.deepEqual(r.view.editor.steps().slice(6), [ku(0, 4), ku(64, 0), ku(1, 0)]);
  });

  test('text needs something typed; "Abrir" is off where the host cannot open programs', async () => {
    const r = await editing([{ id: 1, actions: [] }], 1, { hostHasFeature: (f) => f !== 'openApp' });
    await r.click('[data-act="me-group"][data-group="text"]');
    await r.click('[data-act="me-add-text"]');
    assert.deepEqual(r.toasts.at(-1), ['Escribe primero el texto', 'error']);
    await r.type('[data-act="me-tool-text"]', 'hola', false);
    await r.click('[data-act="me-add-text"]');
    assert.deepEqual(r.view.editor.steps(), [{ type: 'text', text: 'hola' }]);
    assert.equal(r.$('[data-act="me-tool-text"]').value, '');
    await r.click('[data-act="me-group"][data-group="apps"]');
    const open = r.$('[data-act="me-add-open"]');
    assert.ok(open.disabled);
    assert.equal(open.getAttribute('title'), 'Necesita Teko de escritorio');
    assert.match(r.$('.me-group.open .me-hint').textContent, /Lo hace el PC/);
  });

  test('callable macros leave out this one and those that call it, directly or through others', async () => {
    const r = await editing([
      { id: 1, name: 'Yo', actions: [] },
      { id: 2, name: 'Llama a yo', actions: [{ type: 'call', macro: 1 }] },
      { id: 3, name: 'Llama a la 2', actions: [{ type: 'call', macro: 2 }] },
      { id: 4, name: 'Libre', actions: [delay(5)] },
      // a key's own text macro (the key's tabs leave it unnamed)
      { id: 5, actions: [{ type: 'text', text: 'x' }] },
    ]);
    await r.click('[data-act="me-group"][data-group="macro"]');
    const options = [...r.$('[data-act="me-tool-call"]').options].map((o) => o.textContent);
    assert.deepEqual(options, ['Elige una macro', 'Libre']);
  });
});

describe('history', () => {
  test('after 101 changes undo reaches back 99 of them; redo goes forward again', async () => {
    const r = await editing([{ id: 1, actions: [] }]);
    // Drawn once at the end: the section is out of the page meanwhile (drawing 100 rows 200 times is slow here).
    const section = r.root();
    const parent = section.parentNode;
    section.remove();
    for (let i = 0; i < 101; i++) r.view.editor.insertSteps(delay(i));
    assert.equal(r.view.editor.steps().length, 101);
    for (let i = 0; i < 100; i++) await r.key('z', { ctrlKey: true });
    assert.deepEqual(r.view.editor.steps(), [delay(0), delay(1)]);
    parent.appendChild(section);
    r.view.render();
    assert.ok(r.$('[data-act="me-undo"]').disabled);
    await r.key('y', { ctrlKey: true });
    assert.equal(r.view.editor.steps().length, 3);
    assert.equal(r.$('[data-act="me-redo"]').disabled, false);
  });

  test('a state equal to the current one is not pushed; a push after an undo drops the redo states', () => {
    const h = createHistory([]);
    assert.equal(h.push([]), false);
    h.push([1]);
    h.push([1, 2]);
    assert.deepEqual(h.undo(), [1]);
    h.push([1, 3]);
    assert.equal(h.canRedo(), false);
    assert.deepEqual(h.undo(), [1]);
    assert.deepEqual(h.undo(), []);
    assert.equal(h.undo(), null);
  });
});

describe('summary and warnings', () => {
  test('duration texts', () => {
    const loop = (count, ...body) => [{ type: 'loop_start', count }, ...body, { type: 'loop_end' }];
    const cases = [
      [[delay(500), delay(1000)], '≈ 1,50 s'],
      [[delay(250)], '≈ 250 ms'],
      [[], '≈ 0 ms'],
      [[...loop(3, delay(100)), delay(50)], '≈ 350 ms'],
      [loop(2, ...loop(3, delay(100)), delay(200)), '≈ 1,00 s'],
      [[delay(200), ...loop(0, delay(100))], '≈ 200 ms por vuelta · ∞'],
      [[{ type: 'loop_start', count: 4 }, delay(100)], '≈ 100 ms'],
      [[{ type: 'loop_end' }, delay(1234)], '≈ 1,23 s'],
    ];
    for (const [steps, text] of cases) assert.equal(durationText(stepsDuration(steps)), text, JSON.stringify(steps));
  });

  test('the summary under the name counts the steps and estimates the time', async () => {
    const r = await editing([{ id: 1, actions: [delay(500), delay(1000), { type: 'mouse_click' }] }]);
    assert.equal(r.$('.me-summary').textContent, '4 pasos · ≈ 1,50 s');
    const ms = r.$('[data-act="me-field"][data-key="ms"]');
    await r.type(ms, '2500');
    assert.equal(r.$('.me-summary').textContent, '4 pasos · ≈ 3,50 s');
    assert.equal(r.view.editor.canUndo(), true);
  });

  test('warnings: presses left down, releases of nothing, repetitions not closed', () => {
    const cases = [
      [[{ type: 'mouse_down', button: 'left' }], ['Un botón queda pulsado al final. El teclado lo soltará al acabar.']],
      [[kd(1, 0), kd(0, 4), ku(0, 4)], ['Ctrl queda pulsado al final. El teclado lo soltará al acabar.']],
      [[kd(1, 0), { type: 'mouse_down' }], ['Ctrl, Un botón queda pulsado al final. El teclado lo soltará al acabar.']],
      [[ku(0, 4)], ['Hay un «soltar» de algo que no estaba pulsado; se ignorará.']],
      [[ku(0, 4), kd(0, 5), ku(0, 5), { type: 'mouse_up' }], ['Hay 2 «soltar» de cosas que no estaban pulsadas; se ignorarán.']],
      [[{ type: 'loop_start', count: 2 }], ['Hay una repetición mal cerrada.']],
      [[{ type: 'loop_end' }, { type: 'loop_start' }], ['Hay una repetición mal cerrada.']],
      [[kd(0, 4), ku(0, 4), { type: 'loop_start' }, { type: 'loop_end' }], []],
    ];
    for (const [steps, texts] of cases) assert.deepEqual(stepWarnings(steps), texts, JSON.stringify(steps));
  });

  test('the warnings show under the list', async () => {
    const r = await editing([{ id: 1, actions: [{ type: 'mouse_down', button: 'left' }] }]);
    assert.deepEqual(r.$$('.me-warn').map((w) => w.textContent), ['Un botón queda pulsado al final. El teclado lo soltará al acabar.']);
  });
});

describe('selection, clipboard and keys', () => {
  test('a pasted call of this macro, directly or through another, is blanked with the error; another call stays', async () => {
    const r = await editing([
      { id: 1, name: 'Uno', actions: [{ type: 'call', macro: 1 }, { type: 'call', macro: 2 }, { type: 'call', macro: 3 }] },
      { id: 2, name: 'Dos', actions: [{ type: 'call', macro: 1 }] },
      { id: 3, name: 'Tres', actions: [delay(10)] },
    ], 1);
    await r.key('a', { ctrlKey: true });
    await r.key('c', { ctrlKey: true });
    assert.deepEqual(r.toasts.at(-1), ['3 pasos copiados', 'info']);
    await r.click('.me-insert[data-at="end"]');
    await r.key('v', { ctrlKey: true });
    assert.deepEqual(r.view.editor.steps().slice(3).map((s) => s.macro), [null, null, 3]);
    assert.deepEqual(r.toasts.at(-1), ['Una macro no puede llamarse a sí misma: esa llamada queda en blanco', 'error']);
    assert.deepEqual(r.view.editor.selection(), [3, 4, 5]);
  });

  test('click toggles, shift-click adds the range, Supr deletes, Escape clears the selection then the insertion point', async () => {
    const r = await editing([{ id: 1, actions: [delay(1), delay(2), delay(3), delay(4), delay(5)] }]);
    await r.click(r.$$('.me-row')[1]);
    await r.click(r.$$('.me-row')[3], { shiftKey: true });
    assert.deepEqual(r.view.editor.selection(), [1, 2, 3]);
    assert.equal(r.$('.me-bar .me-count').textContent, '3 pasos');
    await r.click(r.$$('.me-row')[2]);
    assert.deepEqual(r.view.editor.selection(), [1, 3]);
    await r.click('.me-insert[data-at="4"]');
    assert.match(r.$('.me-bar').textContent, /Los pasos nuevos irán antes del 5/);
    await r.key('Delete');
    assert.deepEqual(r.view.editor.steps().map((s) => s.ms), [1, 3, 5]);
    assert.equal(r.view.editor.insertionPoint(), 2);
    await r.click(r.$$('.me-row')[0]);
    await r.key('Escape');
    assert.deepEqual(r.view.editor.selection(), []);
    assert.equal(r.view.editor.insertionPoint(), 2);
    await r.key('Escape');
    assert.equal(r.view.editor.insertionPoint(), null);
  });

  test('a long macro: a click changes only the rows it touches, and every change draws what a full drawing draws', async () => {
    // a hotkey counted 12 times, inside a repetition, opens as 61 rows
    const r = await editing([{ id: 1, actions: [{ type: 'loop_start', count: 2 }, { type: 'hotkey', modifier: 1, keycode: 6, count: 12, gap: 20 }, { type: 'loop_end' }] }]);
    // the rows past the first stretch come a stretch at a time
    await r.view.editor.drawn();
    const rows = r.$$('.me-row');
    assert.equal(rows.length, 61);
    await r.click(rows[3]);
    await r.click(rows[7], { shiftKey: true });
    const now = r.$$('.me-row');
    assert.ok(now.every((row, i) => row === rows[i]), 'no row was drawn again');
    assert.deepEqual(now.filter((row) => row.classList.contains('sel')).map((row) => Number(row.dataset.idx)), [3, 4, 5, 6, 7]);
    assert.equal(r.$('.me-bar .me-count').textContent, '5 pasos');
    // each change drawn in place equals the whole editor drawn again from its state
    // the markup and what the fields show (a typed value is not in the markup)
    const layout = () => [r.$('.me-layout').outerHTML, ...r.$$('.me-layout input, .me-layout select').map((x) => x.value)].join('\n');
    const sameAsFull = async (what) => {
      const inPlace = layout();
      r.view.render();
      await r.view.editor.drawn();
      assert.equal(inPlace, layout(), what);
    };
    await sameAsFull('selection');
    const changes = [
      ['Supr on the selection', () => r.key('Delete')],
      ['an insertion point', () => r.click('.me-insert[data-at="2"]')],
      ['a wait added there', async () => { await r.click('[data-act="me-group"][data-group="wait"]'); await r.click('[data-act="me-add-wait"]'); }],
      ['the repetition\'s start removed by its button: the rows below move out one level', () => r.click('[data-act="me-remove"][data-idx="0"]')],
      ['a wait typed into its field, then undone', async () => {
        await r.type('[data-act="me-field"][data-key="ms"]', '777');
        await r.click('[data-act="me-undo"]');
      }],
      ['undo', () => r.click('[data-act="me-undo"]')],
      ['redo', () => r.click('[data-act="me-redo"]')],
      ['select all and copy, then paste at the end', async () => { await r.key('a', { ctrlKey: true }); await r.key('c', { ctrlKey: true }); await r.click('.me-insert[data-at="end"]'); await r.key('v', { ctrlKey: true }); }],
      ['clearing the selection', () => r.key('Escape')],
    ];
    for (const [what, act] of changes) {
      await act();
      await sameAsFull(what);
    }
    assert.equal(r.$$('.me-row').length, r.view.editor.steps().length);
  });

  test('keys typed into a field are the field\'s, not the editor\'s', async () => {
    const r = await editing([{ id: 1, actions: [delay(1), delay(2)] }]);
    await r.click(r.$$('.me-row')[0]);
    const field = r.$('[data-act="me-field"]');
    field.focus();
    field.dispatchEvent(new window.KeyboardEvent('keydown', { key: 'Delete', bubbles: true, cancelable: true }));
    assert.equal(r.view.editor.steps().length, 2);
  });

  test('the remove button moves the insertion point back when the row was before it', async () => {
    const r = await editing([{ id: 1, actions: [delay(1), delay(2), delay(3)] }]);
    await r.click('.me-insert[data-at="2"]');
    await r.click('[data-act="me-remove"][data-idx="0"]');
    assert.equal(r.view.editor.insertionPoint(), 1);
    await r.click('[data-act="me-group"][data-group="wait"]');
    await r.click('[data-act="me-add-wait"]');
    assert.deepEqual(r.view.editor.steps().map((s) => s.ms), [2, 100, 3]);
  });

  test('a repetition\'s rows are indented one level', async () => {
    const r = await editing([{ id: 1, actions: [{ type: 'loop_start', count: 2 }, delay(1), { type: 'loop_start', count: 0 }, delay(2), { type: 'loop_end' }, { type: 'loop_end' }] }]);
    assert.deepEqual(r.$$('.me-row').map((row) => row.getAttribute('style')), ['--lvl:0', '--lvl:1', '--lvl:1', '--lvl:2', '--lvl:1', '--lvl:0']);
  });

  test('moving a block keeps its order and its selection; a single row clears it', () => {
    const steps = [0, 1, 2, 3, 4, 5].map((ms) => delay(ms));
    const block = moveSteps(steps, [1, 2], 1, 4);
    assert.deepEqual(block.steps.map((s) => s.ms), [0, 3, 4, 1, 2, 5]);
    assert.deepEqual(block.selection, [3, 4]);
    const up = moveSteps(steps, [3, 5], 5, 0);
    assert.deepEqual(up.steps.map((s) => s.ms), [3, 5, 0, 1, 2, 4]);
    assert.deepEqual(up.selection, [0, 1]);
    const one = moveSteps(steps, [1, 2], 4, 0);
    assert.deepEqual(one.steps.map((s) => s.ms), [4, 0, 1, 2, 3, 5]);
    assert.deepEqual(one.selection, []);
  });
});

// Waits for a condition while the page's own timers run.
async function until(cond, what) {
  for (let i = 0; i < 400; i++) {
    if (cond()) return;
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  throw new Error(`never happened: ${what}`);
}

// A backend recorder whose peeks answer what the test sets.
function fakeRecorder(stopSteps) {
  const calls = [];
  let peek = { recording: true, stop: false, steps: [] };
  return {
    calls,
    setPeek: (r) => { peek = r; },
    recorder: {
      captureStart: async (opts) => { calls.push(['start', opts]); return true; },
      capturePeek: async (opts) => { calls.push(['peek', opts]); return peek; },
      captureStop: async (opts) => { calls.push(['stop', opts]); return stopSteps; },
    },
  };
}

describe('recording', () => {
  test('"Grabar" captures through the backend, shows the live steps at the insertion point and inserts them there', async () => {
    const fake = fakeRecorder([kd(0, 5), ku(0, 5)]);
    const r = await editing([{ id: 1, actions: [delay(1), delay(2)] }], 1, { recorder: fake.recorder });
    await r.click('.me-insert[data-at="1"]');
    assert.equal(r.$('[data-act="rec-toggle"]').getAttribute('title'), 'Graba lo que haces en cualquier programa');
    await r.click('[data-act="rec-toggle"]');
    assert.deepEqual(fake.calls[0], ['start', { stopKey: { modifier: 0, keycode: 41 } }]);
    assert.equal(r.$('[data-act="rec-toggle"]').textContent, 'Grabando · 0 · Esc para parar');
    fake.setPeek({ recording: true, stop: false, steps: [kd(0, 5)] });
    await until(() => r.$('.me-live'), 'the live step');
    assert.deepEqual(fake.calls.find((c) => c[0] === 'peek')[1], { delay: 'none', fixedMs: 20, mouse: 'none' });
    assert.deepEqual(r.$$('.me-list > .me-row').map((row) => row.classList.contains('me-live')), [false, true, false]);
    assert.ok(r.$('.me-list').classList.contains('readonly'));
    assert.equal(r.$('[data-act="rec-toggle"]').textContent, 'Grabando · 1 · Esc para parar');
    // Keys of the editor are off while recording.
    await r.key('z', { ctrlKey: true });
    assert.deepEqual(r.view.editor.steps(), [delay(1), delay(2)]);
    // The stop key, pressed in any program, shows in the next peek.
    fake.setPeek({ recording: true, stop: true, steps: [kd(0, 5)] });
    await until(() => fake.calls.some((c) => c[0] === 'stop'), 'the capture stopped');
    await settle();
    assert.deepEqual(r.view.editor.steps(), [delay(1), kd(0, 5), ku(0, 5), delay(2)]);
    assert.equal(r.$('.me-live'), null);
    assert.deepEqual(r.toasts.at(-1), ['2 pasos grabados', 'success']);
    assert.equal(r.$('[data-act="rec-toggle"]').textContent, 'Grabar');
    await r.click('[data-act="me-undo"]');
    assert.deepEqual(r.view.editor.steps(), [delay(1), delay(2)], 'one history entry');
  });

  test('the menu sets what the capture is asked for, closes on a click outside, and turns typed keys into text', async () => {
    const fake = fakeRecorder([]);
    const typed = [kd(2, 0), kd(0, 11), ku(0, 11), ku(2, 0), kd(0, 18), ku(0, 18), kd(0, 15), ku(0, 15), kd(0, 4), ku(0, 4)];
    const r = await editing([{ id: 1, actions: typed }], 1, { recorder: fake.recorder });
    await r.click('[data-act="rec-menu"]');
    await r.click('[data-act="rec-mouse"][data-mode="window"]');
    await r.type('[data-act="rec-fixed"]', '0,5');
    await r.click('.me-summary');
    assert.equal(r.$('.rec-menu'), null);
    await r.click('[data-act="rec-toggle"]');
    await until(() => fake.calls.some((c) => c[0] === 'peek'), 'a peek');
    assert.deepEqual(fake.calls.find((c) => c[0] === 'peek')[1], { delay: 'fixed', fixedMs: 500, mouse: 'window' });
    await r.click('[data-act="rec-toggle"]');
    assert.deepEqual(fake.calls.at(-1), ['stop', { delay: 'fixed', fixedMs: 500, mouse: 'window' }]);
    assert.deepEqual(r.toasts.at(-1), ['No se ha grabado nada: haz algo con el teclado o el ratón antes de parar', 'error']);
    await r.click('[data-act="rec-menu"]');
    await r.click('[data-act="rec-to-text"]');
    assert.deepEqual(r.view.editor.steps(), [{ type: 'text', text: 'Hola' }]);
    assert.equal(r.$('.rec-menu'), null);
    await r.click('[data-act="me-undo"]');
    assert.deepEqual(r.view.editor.steps(), typed);
  });

  test('without the backend capture the keys typed into the window are recorded, and the pointer choices are off', async () => {
    const r = await editing([{ id: 1, actions: [] }], 1, { hostHasFeature: (name) => name !== 'recorder' });
    await r.click('[data-act="rec-menu"]');
    assert.ok(r.$$('[data-act="rec-mouse"]').slice(1).every((b) => b.disabled));
    await r.click('[data-act="rec-toggle"]');
    assert.equal(r.$('.me-empty b').textContent, 'Grabando…');
    for (const [type, code] of [['keydown', 'KeyA'], ['keyup', 'KeyA'], ['keydown', 'Escape']]) {
      window.dispatchEvent(new window.KeyboardEvent(type, { code, key: code, cancelable: true }));
    }
    await settle();
    assert.deepEqual(r.view.editor.steps(), [kd(0, 4), ku(0, 4)]);
    assert.equal(r.$('[data-act="rec-toggle"]').textContent, 'Grabar');
  });
});
