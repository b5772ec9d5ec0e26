// The key's sequence panel: the rows of the bound macro, counts and gaps, waits, the insertion hint, the add
// buttons of the host, where the sequence runs, and texts that stay text.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { installPage } from './support/dom.js';

installPage();
const { createSequencePanel } = await import('../../web/src/views/sequence-panel.js');

function panel(macros, { eligible = () => false, host = () => true, device = () => false } = {}) {
  const p = createSequencePanel({
    model: { findMacro: (id) => macros.find((m) => m.id === id) ?? null, isDeviceEligible: eligible },
    hostHasFeature: host,
    deviceHasFeature: device,
  });
  const el = document.createElement('div');
  return {
    ...p,
    draw(id, view = {}) {
      el.innerHTML = p.renderSequencePanel(id, view);
      return el;
    },
  };
}

const click = (extra = {}) => ({ type: 'mouse_click', button: 'left', ...extra });
const delay = (ms) => ({ type: 'delay', ms });

describe('rows', () => {
  test('a sequence with press, loop or call steps only links to the Macros view', () => {
    for (const type of ['call', 'loop_start', 'key_down', 'mouse_up']) {
      const el = panel([{ id: 1, actions: [click(), { type }] }]).draw(1);
      assert.equal(el.querySelectorAll('.seq-item').length, 0, type);
      assert.match(el.textContent, /se edita en la vista Macros\./);
      assert.ok(el.querySelector('[data-act="macro-edit-here"]'));
    }
  });

  test('a click with count 1 has no gap; with 2 it shows the gap, 20 by default', () => {
    const p = panel([{ id: 1, actions: [click()] }, { id: 2, actions: [click({ count: 2 })] }]);
    assert.equal(p.draw(1).querySelector('[data-act="seq-gap-ms"]'), null);
    assert.equal(p.draw(1).querySelector('[data-act="seq-count"]').value, '1');
    assert.equal(p.draw(2).querySelector('[data-act="seq-gap-ms"]').value, '20');
  });

  test('the last row has no wait; the others show all the delays after their step, keyed by step index', () => {
    const el = panel([{ id: 1, actions: [click(), delay(100), delay(30), { type: 'hotkey', modifier: 1, keycode: 6 }, { type: 'mouse_move', dx: 5, dy: -3 }, delay(10)] }]).draw(1);
    const waits = [...el.querySelectorAll('.seq-item')].map((li) => li.querySelector('[data-act="seq-wait"]'));
    assert.deepEqual(waits.map((w) => w && [w.value, w.getAttribute('data-idx')]), [['130', '0'], ['0', '3'], null]);
    assert.deepEqual([...el.querySelectorAll('.seq-what')].map((w) => w.textContent), ['Clic', 'Ctrl + C', 'Mover ratón']);
    assert.deepEqual([...el.querySelectorAll('[data-act="seq-del"]')].map((b) => b.getAttribute('data-idx')), ['0', '3', '4']);
    assert.ok(el.querySelector('.seq-item:last-child [data-act="seq-insert-at"][data-at="end"]'));
  });

  test('the insertion hint follows the insertion point', () => {
    const p = panel([{ id: 1, actions: [click(), delay(50), click({ button: 'right' })] }]);
    assert.match(p.draw(1).querySelector('.seq-hint').textContent, /Los pasos nuevos se añaden al final/);
    let el = p.draw(1, { insertAt: { macro: 1, at: 0 } });
    assert.match(el.querySelector('.seq-hint').textContent, /Añadiendo al principio/);
    assert.ok(el.querySelector('.seq-item').classList.contains('insert-before'));
    el = p.draw(1, { insertAt: { macro: 1, at: 1 } });
    assert.match(el.querySelector('.seq-hint').textContent, /Añadiendo después del paso 1/);
    assert.equal(p.draw(1, { insertAt: { macro: 7, at: 1 } }).querySelector('.insert-before'), null);
    assert.equal(panel([]).draw(null).querySelector('.seq-hint'), null);
    assert.match(panel([]).draw(null).textContent, /Todavía no tiene ningún paso\./);
  });

  test('a text like markup stays text in the text area and in the open target', () => {
    const evil = '<img src=x onerror=alert(1)>';
    const el = panel([{ id: 1, actions: [{ type: 'text', text: evil }, delay(50), { type: 'open_app', target: `"${evil}`, kind: 'file' }] }]).draw(1);
    assert.equal(el.querySelector('img'), null);
    assert.equal(el.querySelector('textarea[data-act="seq-text"]').value, evil);
    assert.equal(el.querySelector('[data-act="seq-open-target"]').value, `"${evil}`);
  });
});

describe('add buttons and notes', () => {
  test('in the browser host "Posición de ratón" and "Abrir app/archivo" are off with the desktop note', () => {
    const el = panel([{ id: 1, actions: [] }], { host: (f) => !['pcSequences', 'openApp'].includes(f) }).draw(1);
    for (const act of ['seq-add-position', 'seq-add-open']) {
      const b = el.querySelector(`[data-act="${act}"]`);
      assert.ok(b.disabled, act);
      assert.equal(b.getAttribute('title'), 'Necesita Teko de escritorio');
    }
    assert.equal(el.querySelector('[data-act="seq-add-click"]').disabled, false);
    const desk = panel([{ id: 1, actions: [] }]).draw(1);
    assert.equal(desk.querySelector('[data-act="seq-add-position"]').disabled, false);
  });

  test('capture and recording labels', () => {
    const p = panel([{ id: 1, actions: [{ type: 'mouse_position', x: 1, y: 2 }] }]);
    let el = p.draw(1, { capturing: 'position', recapturing: 0, position: { x: 40, y: 50 } });
    assert.equal(el.querySelector('[data-act="seq-add-position"]').textContent, 'Recapturando… (Esc fija)');
    assert.equal(el.querySelector('#seq-live-pos').textContent, '(40, 50) — mueve el ratón y pulsa Esc para fijarla');
    el = p.draw(1, { capturing: 'sequence' });
    assert.equal(el.querySelector('[data-act="seq-record"]').textContent, 'Grabando… pulsa teclas (Esc termina)');
    el = p.draw(1, { pending: { modifier: 3, keycode: 0 } });
    assert.deepEqual([...el.querySelectorAll('[data-act="seq-key-mod"].on')].map((c) => c.textContent), ['Ctrl', 'Shift']);
  });

  test('where the sequence runs, with the reason when it is the PC', () => {
    const hotkeys = { id: 1, actions: [{ type: 'hotkey', modifier: 0, keycode: 4 }, delay(50), { type: 'hotkey', modifier: 0, keycode: 5 }] };
    assert.match(panel([hotkeys], { eligible: () => true }).pcOnlyNote(hotkeys), /Se ejecuta en el propio teclado: sigue funcionando aunque cierres esta app\./);
    const empty = { id: 2, actions: [] };
    assert.equal(panel([empty]).pcOnlyNote(empty), '<p class="note seq-where">La secuencia está vacía: la tecla no hará nada hasta que le añadas pasos.</p>');
    const cases = [
      [[{ type: 'open_app', target: 'x' }, { type: 'text', text: 'a' }], {}, 'abre una app o un archivo, algo que solo sabe hacer el PC'],
      [[{ type: 'text', text: '😀' }], { device: (f) => f === 'macroText' }, 'escribe un texto con caracteres que el teclado no sabe teclear'],
      [[{ type: 'text', text: 'a' }], {}, 'escribe un texto, y el teclado solo aprendió a teclearlo en el firmware 4.20'],
      [[{ type: 'center_mouse' }], {}, 'usa una posición de ratón absoluta'],
      [[{ type: 'key', code: 'KeyA' }], {}, 'tiene más de 48 pasos, o alguno de un formato antiguo'],
    ];
    for (const [actions, options, reason] of cases) {
      const m = { id: 1, actions };
      const note = panel([m], options).pcOnlyNote(m);
      assert.ok(note.includes(`Se ejecuta en el PC, no en el teclado (${reason}`), note);
      assert.ok(note.includes('): solo funciona con esta app abierta.'));
    }
  });
});
