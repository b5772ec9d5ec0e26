// Key-code vocabulary of the device: HID modifier bits, the modifier codes 251-254, media keys, knob
// action types and slots, the key picker's groups, the texts that describe a key or knob action, and
// the translation of a PC keyboard event (its physical key code) into a HID usage.

// Modifier codes 251-254 name an action of their own; their keycode is the action's argument.
export const MOD_MACRO = 251; // keycode: macro number
export const MOD_PAGE_STATE = 252; // keycode 0: the key's screen shows the page state
export const MOD_PAGE = 253; // keycode: PAGE_NEXT, PAGE_PREV or the page number counted from 1
export const MOD_MEDIA = 254; // keycode: media key index 1-16
export const PAGE_NEXT = 255;
export const PAGE_PREV = 254;

// HID keyboard modifier bits in display order: the first four are the main modifier buttons, the other
// four the second row.
export const ModifierBits = Object.freeze([
  { bit: 1, label: 'Ctrl', short: 'Ctrl' },
  { bit: 2, label: 'Shift', short: 'Shift' },
  { bit: 4, label: 'Alt', short: 'Alt' },
  { bit: 8, label: 'Win', short: 'Win' },
  { bit: 16, label: 'Ctrl der', short: 'RCtrl' },
  { bit: 32, label: 'Shift der', short: 'RShift' },
  { bit: 64, label: 'AltGr', short: 'AltGr' },
  { bit: 128, label: 'Win der', short: 'RWin' },
].map((row) => Object.freeze(row)));

// Media keys: index = the keycode of MOD_MEDIA and of CONSUMER knob actions; listed in menu order.
export const MediaKeys = Object.freeze([
  { index: 7, label: 'Subir volumen' },
  { index: 8, label: 'Bajar volumen' },
  { index: 9, label: 'Silenciar' },
  { index: 10, label: 'Subir brillo' },
  { index: 11, label: 'Bajar brillo' },
  { index: 3, label: 'Reproducir / Pausa' },
  { index: 4, label: 'Detener' },
  { index: 5, label: 'Pista siguiente' },
  { index: 6, label: 'Pista anterior' },
  { index: 12, label: 'Abrir navegador' },
  { index: 1, label: 'Abrir explorador' },
  { index: 2, label: 'Abrir calculadora' },
  { index: 13, label: 'Abrir correo' },
  { index: 14, label: 'Buscar' },
  { index: 15, label: 'Acercar (zoom +)' },
  { index: 16, label: 'Alejar (zoom −)' },
].map((row) => Object.freeze(row)));

// Pairs of media keys that a knob turns through (up on one turn, down on the other).
export const MediaPairs = Object.freeze([
  { id: 'volumen', label: 'Volumen', up: 7, down: 8 },
  { id: 'brillo', label: 'Brillo', up: 10, down: 11 },
  { id: 'zoom', label: 'Zoom', up: 15, down: 16 },
].map((row) => Object.freeze(row)));

export function mediaLabel(index) {
  return MediaKeys.find((m) => m.index === index)?.label ?? null;
}

export function mediaPairOf(index) {
  return MediaPairs.find((p) => p.up === index || p.down === index) ?? null;
}

// What a knob's media list offers: the pairs first, then the media keys that belong to no pair.
export function knobMediaList() {
  return [
    ...MediaPairs.map((p) => ({ kind: 'pair', id: p.id, label: p.label, up: p.up, down: p.down })),
    ...MediaKeys.filter((m) => !mediaPairOf(m.index)).map((m) => ({ kind: 'key', index: m.index, label: m.label })),
  ];
}

// Knob action types.
export const RotaryType = Object.freeze({
  NONE: 0,
  CONSUMER: 1,
  KEY: 2,
  SCROLL_V: 3,
  SCROLL_H: 4,
  ZOOM: 5,
  PAGE: 6,
  MENU: 7,
});

// Menu targets of a MENU knob action, by keycode.
export const MenuTargets = Object.freeze(['Selector de perfiles', 'Gestor de páginas', 'Menú principal']);

// Knob slots of one layer (+8 on the SUPER layer).
export const RotarySlot = Object.freeze({
  ENC1_CW: 0,
  ENC1_CCW: 1,
  ENC1_CLICK: 2,
  ENC2_CW: 3,
  ENC2_CCW: 4,
  ENC2_CLICK: 5,
  WHEEL_CW: 6,
  WHEEL_CCW: 7,
});

// Scrolls and zoom take their direction from the turn itself.
export function turnCarriesDirection(type) {
  return type === RotaryType.SCROLL_V || type === RotaryType.SCROLL_H || type === RotaryType.ZOOM;
}

// Types that fill both turning slots of a knob at once.
export function coversBothTurns(type) {
  return turnCarriesDirection(type) || type === RotaryType.PAGE;
}

const range = (from, count, label) => Array.from({ length: count }, (_, i) => ({ usage: from + i, label: label(i) }));
const named = (pairs) => pairs.map(([label, usage]) => ({ usage, label }));

// The key picker's groups of HID usages.
export const KeyGroups = Object.freeze([
  { label: 'Letras', keys: range(4, 26, (i) => String.fromCharCode(65 + i)) },
  { label: 'Números', keys: [...range(30, 9, (i) => String(i + 1)), { usage: 39, label: '0' }] },
  { label: 'Función', keys: [...range(58, 12, (i) => `F${i + 1}`), ...range(104, 12, (i) => `F${i + 13}`)] },
  {
    label: 'Edición',
    keys: named([
      ['Enter', 40], ['Esc', 41], ['Retroceso', 42], ['Tab', 43], ['Espacio', 44], ['Insert', 73], ['Supr', 76],
      ['Inicio', 74], ['Fin', 77], ['Re Pág', 75], ['Av Pág', 78], ['Impr Pant', 70],
    ]),
  },
  { label: 'Flechas', keys: named([['←', 80], ['→', 79], ['↑', 82], ['↓', 81]]) },
  {
    label: 'Símbolos',
    keys: named([
      ['-', 45], ['=', 46], ['[', 47], [']', 48], ['\\', 49], [';', 51], ["'", 52], ['`', 53], [',', 54], ['.', 55],
      ['/', 56],
    ]),
  },
  {
    label: 'Teclado numérico',
    keys: [
      ...named([['Num /', 84], ['Num *', 85], ['Num -', 86], ['Num +', 87], ['Num Enter', 88]]),
      ...range(89, 9, (i) => `Num ${i + 1}`),
      { usage: 98, label: 'Num 0' },
    ],
  },
].map((g) => Object.freeze({ label: g.label, keys: Object.freeze(g.keys.map((k) => Object.freeze(k))) })));

const usageLabels = new Map(KeyGroups.flatMap((g) => g.keys.map((k) => [k.usage, k.label])));

// HID usage by the browser's physical key code.
export const KeyCodeByEventCode = Object.freeze((() => {
  const map = {};
  for (let i = 0; i < 26; i++) map[`Key${String.fromCharCode(65 + i)}`] = 4 + i;
  for (let i = 1; i <= 9; i++) map[`Digit${i}`] = 29 + i;
  map.Digit0 = 39;
  for (let i = 1; i <= 12; i++) map[`F${i}`] = 57 + i;
  for (let i = 13; i <= 24; i++) map[`F${i}`] = 91 + i;
  Object.assign(map, {
    Enter: 40, Escape: 41, Backspace: 42, Tab: 43, Space: 44, Minus: 45, Equal: 46, BracketLeft: 47,
    BracketRight: 48, Backslash: 49, Semicolon: 51, Quote: 52, Backquote: 53, Comma: 54, Period: 55, Slash: 56,
    CapsLock: 57, PrintScreen: 70, ScrollLock: 71, Pause: 72, Insert: 73, Home: 74, PageUp: 75, Delete: 76,
    End: 77, PageDown: 78, ArrowRight: 79, ArrowLeft: 80, ArrowDown: 81, ArrowUp: 82, NumLock: 83,
    NumpadDivide: 84, NumpadMultiply: 85, NumpadSubtract: 86, NumpadAdd: 87, NumpadEnter: 88,
  });
  for (let i = 1; i <= 9; i++) map[`Numpad${i}`] = 88 + i;
  map.Numpad0 = 98;
  return map;
})());

// Modifier bit of each modifier key, by physical key code.
export const ModifierByEventCode = Object.freeze({
  ControlLeft: 1,
  ShiftLeft: 2,
  AltLeft: 4,
  MetaLeft: 8,
  ControlRight: 16,
  ShiftRight: 32,
  AltRight: 64,
  MetaRight: 128,
});

export function usageName(usage) {
  if (!usage) return '—';
  return usageLabels.get(usage) ?? `0x${Number(usage).toString(16).toUpperCase()}`;
}

export function describeKey(modifier, keycode) {
  modifier = Number(modifier) || 0;
  keycode = Number(keycode) || 0;
  if (modifier === MOD_MEDIA) return mediaLabel(keycode) ?? `Multimedia ${keycode}`;
  if (modifier === MOD_PAGE) {
    if (keycode === PAGE_NEXT) return 'Página siguiente';
    if (keycode === PAGE_PREV) return 'Página anterior';
    return `Ir a la página ${keycode}`;
  }
  if (modifier === MOD_PAGE_STATE) return 'Estado de páginas';
  if (modifier === MOD_MACRO) return `Secuencia ${keycode}`;
  if (modifier === 0 && keycode === 0) return 'Sin asignar';
  const parts = ModifierBits.filter((m) => modifier & m.bit).map((m) => m.short);
  if (keycode !== 0) parts.push(usageName(keycode));
  return parts.join(' + ');
}

export function describeRotary(action) {
  if (!action) return 'Sin asignar';
  const keycode = Number(action.keycode) || 0;
  switch (Number(action.type) || 0) {
    case RotaryType.SCROLL_V: return 'Desplazar vertical';
    case RotaryType.SCROLL_H: return 'Desplazar horizontal';
    case RotaryType.ZOOM: return 'Zoom';
    case RotaryType.PAGE: return 'Cambiar de página';
    case RotaryType.MENU: {
      const target = MenuTargets[keycode];
      return `Abrir ${target ? target.toLowerCase() : 'menú'}`;
    }
    case RotaryType.CONSUMER: return mediaLabel(keycode) ?? `Multimedia ${keycode}`;
    case RotaryType.KEY: return describeKey(action.modifier, keycode);
    default: return 'Sin asignar';
  }
}

// The key action a keyboard event stands for: the held left-side modifiers and the pressed key.
export function eventToKey(event) {
  const modifier = (event?.ctrlKey ? 1 : 0) | (event?.shiftKey ? 2 : 0) | (event?.altKey ? 4 : 0)
    | (event?.metaKey ? 8 : 0);
  return { modifier, keycode: KeyCodeByEventCode[event?.code] ?? 0 };
}

// One key on its own: a modifier key gives its bit, a known key its usage, anything else null.
export function eventToSingleKey(event) {
  const code = event?.code;
  if (Object.hasOwn(ModifierByEventCode, code)) return { modifier: ModifierByEventCode[code], keycode: 0 };
  if (Object.hasOwn(KeyCodeByEventCode, code)) return { modifier: 0, keycode: KeyCodeByEventCode[code] };
  return null;
}
