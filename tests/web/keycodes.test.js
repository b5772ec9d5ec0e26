import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  describeKey, describeRotary, usageName, mediaPairOf, knobMediaList, eventToKey, eventToSingleKey,
  turnCarriesDirection, coversBothTurns, RotaryType, KeyGroups, KeyCodeByEventCode,
} from '../../web/src/keycodes.js';

describe('key action texts', () => {
  const cases = [
    [3, 4, 'Ctrl + Shift + A'],
    [0, 200, '0xC8'],
    [253, 2, 'Ir a la página 2'],
    [253, 255, 'Página siguiente'],
    [253, 254, 'Página anterior'],
    [252, 0, 'Estado de páginas'],
    [251, 17, 'Secuencia 17'],
    [254, 9, 'Silenciar'],
    [254, 16, 'Alejar (zoom −)'],
    [254, 40, 'Multimedia 40'],
    [0, 0, 'Sin asignar'],
    [1, 0, 'Ctrl'],
    [0x80 | 0x40 | 0x10 | 0x20, 58, 'RCtrl + RShift + AltGr + RWin + F1'],
    [8, 115, 'Win + F24'],
    [4, 80, 'Alt + ←'],
    [0, 49, '\\'],
    [0, 98, 'Num 0'],
    [0, 96, 'Num 8'],
  ];
  for (const [modifier, keycode, text] of cases) {
    test(`describeKey(${modifier}, ${keycode}) is ${text}`, () => {
      assert.equal(describeKey(modifier, keycode), text);
    });
  }

  test('usageName: labels from the groups, hexadecimal for the rest, a dash for none', () => {
    assert.equal(usageName(0), '—');
    assert.equal(usageName(39), '0');
    assert.equal(usageName(44), 'Espacio');
    assert.equal(usageName(104), 'F13');
    assert.equal(usageName(0x65), '0x65');
    assert.equal(usageName(255), '0xFF');
  });

  test('the key groups name every usage once', () => {
    const usages = KeyGroups.flatMap((g) => g.keys.map((k) => k.usage));
    assert.equal(new Set(usages).size, usages.length);
    assert.deepEqual(KeyGroups.map((g) => g.label),
      ['Letras', 'Números', 'Función', 'Edición', 'Flechas', 'Símbolos', 'Teclado numérico']);
    assert.equal(usages.length, 26 + 10 + 24 + 12 + 4 + 11 + 15);
  });
});

describe('knob action texts', () => {
  const cases = [
    [null, 'Sin asignar'],
    [{ type: 0, modifier: 0, keycode: 0 }, 'Sin asignar'],
    [{ type: 3 }, 'Desplazar vertical'],
    [{ type: 4 }, 'Desplazar horizontal'],
    [{ type: 5 }, 'Zoom'],
    [{ type: 6 }, 'Cambiar de página'],
    [{ type: 7, keycode: 0 }, 'Abrir selector de perfiles'],
    [{ type: 7, keycode: 1 }, 'Abrir gestor de páginas'],
    [{ type: 7, keycode: 2 }, 'Abrir menú principal'],
    [{ type: 7, keycode: 9 }, 'Abrir menú'],
    [{ type: 1, keycode: 7 }, 'Subir volumen'],
    [{ type: 1, keycode: 77 }, 'Multimedia 77'],
    [{ type: 2, modifier: 1, keycode: 6 }, 'Ctrl + C'],
    [{ type: 2, modifier: 253, keycode: 255 }, 'Página siguiente'],
    [{ type: 9, modifier: 1, keycode: 6 }, 'Sin asignar'],
  ];
  for (const [action, text] of cases) {
    test(`describeRotary(${JSON.stringify(action)}) is ${text}`, () => {
      assert.equal(describeRotary(action), text);
    });
  }

  test('direction in the turn for scrolls and zoom; page also fills both turns', () => {
    const carries = Object.values(RotaryType).filter(turnCarriesDirection);
    const both = Object.values(RotaryType).filter(coversBothTurns);
    assert.deepEqual(carries, [RotaryType.SCROLL_V, RotaryType.SCROLL_H, RotaryType.ZOOM]);
    assert.deepEqual(both, [RotaryType.SCROLL_V, RotaryType.SCROLL_H, RotaryType.ZOOM, RotaryType.PAGE]);
  });
});

describe('media', () => {
  test('the knob media list: the three pairs, then the keys of no pair in table order', () => {
    const list = knobMediaList();
    assert.deepEqual(list.slice(0, 3).map((e) => [e.id, e.up, e.down]), [['volumen', 7, 8], ['brillo', 10, 11], ['zoom', 15, 16]]);
    assert.deepEqual(list.slice(3).map((e) => e.label), [
      'Silenciar', 'Reproducir / Pausa', 'Detener', 'Pista siguiente', 'Pista anterior', 'Abrir navegador',
      'Abrir explorador', 'Abrir calculadora', 'Abrir correo', 'Buscar',
    ]);
  });

  test('mediaPairOf finds the pair by either of its keys', () => {
    assert.equal(mediaPairOf(8).id, 'volumen');
    assert.equal(mediaPairOf(10).id, 'brillo');
    assert.equal(mediaPairOf(16).id, 'zoom');
    assert.equal(mediaPairOf(9), null);
  });
});

describe('keyboard events', () => {
  test('eventToKey takes the held left-side modifiers and the key by its code', () => {
    assert.deepEqual(eventToKey({ code: 'KeyS', ctrlKey: true, shiftKey: true }), { modifier: 3, keycode: 22 });
    assert.deepEqual(eventToKey({ code: 'F13', altKey: true, metaKey: true }), { modifier: 12, keycode: 104 });
    assert.deepEqual(eventToKey({ code: 'IntlBackslash' }), { modifier: 0, keycode: 0 });
  });

  test('eventToSingleKey: a modifier key alone, a known key, or nothing', () => {
    assert.deepEqual(eventToSingleKey({ code: 'AltRight', altKey: true }), { modifier: 64, keycode: 0 });
    assert.deepEqual(eventToSingleKey({ code: 'ControlLeft' }), { modifier: 1, keycode: 0 });
    assert.deepEqual(eventToSingleKey({ code: 'Numpad0', ctrlKey: true }), { modifier: 0, keycode: 98 });
    assert.deepEqual(eventToSingleKey({ code: 'Digit0' }), { modifier: 0, keycode: 39 });
    assert.equal(eventToSingleKey({ code: 'IntlRo' }), null);
    assert.equal(eventToSingleKey({ code: 'toString' }), null);
  });

  test('the event table maps the ranges to their usages', () => {
    const cases = [['KeyA', 4], ['KeyZ', 29], ['Digit1', 30], ['Digit9', 38], ['F12', 69], ['F24', 115],
      ['Numpad1', 89], ['Numpad9', 97], ['NumpadEnter', 88], ['ArrowUp', 82], ['CapsLock', 57], ['Pause', 72]];
    for (const [code, usage] of cases) assert.equal(KeyCodeByEventCode[code], usage, code);
  });
});
