// The active keyboard's macro list as the interface holds it, the questions every screen asks about a macro
// (its generated name, where it is used, whether the keyboard can run it alone and, if not, why), the device
// encoding of a macro as five-number steps, and the device half that keeps the keyboard's macro slots equal
// to the list (upload, orphan clean-up, retirement of unused macros and their return).
//
// The pure helpers are exported on their own; `createMacroModel(deps)` binds them to the page's list and
// device. deps: config (page configuration {load, get, patch}), state (store operations: store, markEdited),
// client (device client), variants (variantList(), waitForVariants()), archive (cachedArchive()),
// scheduleStoreWrite({marked}) (the macro store's debounced write; marked: the configuration already says the
// store is behind), takeBackFromStore(doc) (the macro store's answer to a list read that did not come from what the
// keyboard's store holds: {macros, fields, extra, moves, replaced, deleted, told} to write instead, or null), slotsWritable() (false
// while the keyboard's macro store has not been read in this connection: no slot is written then), storeIds() (the
// ids the keyboard's store holds, as far as known), tell(text) (a notice to the user: entries of the stored list it
// cannot keep, macros brought back from the withdrawn ones), log (console), now() → Date.
//
// Every write of the list carries "macroStore"."pending" true in the same configuration write, so the file never
// holds a list that the keyboard's store lacks without also saying so; the store is written from `savedMacros()`,
// the list as the configuration holds it, never from changes the file has not taken.
import { hasFeature, isWheel, macroSlotCount } from './features.js';
import { describeKey, MOD_MACRO } from './keycodes.js';
import { describePluginStep } from './plugins.js';
import { Crc32Writer } from './profile-sync.js';
import { sortedCopy } from './backup-blob.js';

export { MOD_MACRO };

export const BLANK_CALL = 255;
// A key's or knob's macro number is one byte: the keyboard refuses a binding to a macro above it.
export const KEY_MACRO_MAX = 255;
export const CALL_DEPTH = 8;
export const MAX_DELAY_MS = 32767;
export const MAX_LOOP = 999;
export const MAX_REPEAT = 255;
export const DEFAULT_GAP = 20;
export const RETIRED_KEPT = 200;
const KNOB_KEY_TYPE = 2;

// Device step type of each step "type"; the flow types need the "macroFlow" feature.
export const deviceStepType = Object.freeze({
  delay: 1,
  hotkey: 2,
  mouse_move: 3,
  mouse_click: 4,
  text: 6,
  call: 7,
  key_down: 8,
  key_up: 9,
  mouse_down: 10,
  mouse_up: 11,
  loop_start: 12,
  loop_end: 13,
});
const FLOW_TYPES = new Set([7, 8, 9, 10, 11, 12, 13]);

// Steps a device macro holds: 48, or 1000 on a device with "macroFlow".
export const maxDeviceStepsOf = (info) => (hasFeature(info, 'macroFlow') ? 1000 : 48);
export const maxMacrosOf = (info) => macroSlotCount(info);

// --- numbers on the wire: whole numbers only

const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
// Half away from zero, as the PC player rounds.
const roundAway = (v) => Math.sign(v) * Math.round(Math.abs(v));
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const wholeOr = (v, fallback) => (isNum(v) ? roundAway(v) : fallback);
const byteOr0 = (v) => clamp(wholeOr(v, 0), 0, 255);
const buttonCode = (b) => (b === 'middle' ? 1 : b === 'right' ? 2 : 0);

function repeatAndGap(step) {
  const repeat = clamp(wholeOr(step.count, 1), 1, MAX_REPEAT);
  const gap = repeat > 1 ? clamp(wholeOr(step.gap, DEFAULT_GAP), 0, MAX_DELAY_MS) : 0;
  return { repeat, gap };
}

const dev = (type, a = 0, b = 0, repeat = 1, gap = 0) => ({ type, a, b, repeat, gap });

// One step → {type, a, b, repeat, gap}, or null when the step has no device type (or needs "macroFlow").
// "text" steps are encoded by `encodeMacro` (one device step per three keystrokes).
export function encodeStep(step, { flow = true } = {}) {
  const type = deviceStepType[step?.type];
  if (!type || step.type === 'text') return null;
  if (FLOW_TYPES.has(type) && !flow) return null;
  switch (step.type) {
    case 'delay':
      return dev(1, clamp(wholeOr(step.ms, 0), 0, MAX_DELAY_MS));
    case 'hotkey': {
      const { repeat, gap } = repeatAndGap(step);
      return dev(2, byteOr0(step.modifier), byteOr0(step.keycode), repeat, gap);
    }
    case 'mouse_move':
      return dev(3, clamp(wholeOr(step.dx, 0), -127, 127), clamp(wholeOr(step.dy, 0), -127, 127));
    case 'mouse_click': {
      const { repeat, gap } = repeatAndGap(step);
      return dev(4, buttonCode(step.button), 0, repeat, gap);
    }
    case 'call':
      return dev(7, Number.isInteger(step.macro) && step.macro >= 0 && step.macro <= 255 ? step.macro : BLANK_CALL);
    case 'key_down':
    case 'key_up':
      return dev(type, byteOr0(step.modifier), byteOr0(step.keycode));
    case 'mouse_down':
    case 'mouse_up':
      return dev(type, buttonCode(step.button));
    case 'loop_start': {
      // A fractional count reads as 1, like the PC's flow.
      const count = step.count === undefined || step.count === null ? 1 : Number.isInteger(step.count) ? step.count : 1;
      return dev(12, clamp(count, 0, MAX_LOOP));
    }
    case 'loop_end':
      return dev(13);
    default:
      return null;
  }
}

// --- the Spanish-layout text encoder: the keystrokes that type each character on the Spanish layout a Linux
// desktop sets up by default (xkb "es", basic variant): € on AltGr+E (AltGr+5 gives ½ there) and a plain ~ on
// AltGr+4 (no dead key, so nothing follows it).

const SHIFT = 2 << 8;
const ALTGR = 64 << 8;

export const TEXT_KEYS = (() => {
  const map = new Map();
  const put = (ch, ...strokes) => map.set(ch.codePointAt(0), strokes);
  for (let i = 0; i < 26; i++) {
    put(String.fromCharCode(97 + i), 4 + i);
    put(String.fromCharCode(65 + i), SHIFT + 4 + i);
  }
  // [usage, plain, shift, altgr]
  const rows = [
    [30, '1', '!', '|'], [31, '2', '"', '@'], [32, '3', '·', '#'], [33, '4', '$', '~'], [34, '5', '%', null],
    [35, '6', '&', '¬'], [36, '7', '/', null], [37, '8', '(', null], [38, '9', ')', null], [39, '0', '=', null],
    [53, 'º', 'ª', '\\'], [45, "'", '?', null], [48, '+', '*', ']'], [49, 'ç', 'Ç', '}'], [51, 'ñ', 'Ñ', null],
    [54, ',', ';', null], [55, '.', ':', null], [56, '-', '_', null], [100, '<', '>', null], [46, '¡', '¿', null],
    [47, null, null, '['], [52, null, null, '{'], [8, null, null, '€'],
  ];
  for (const [usage, plain, shift, altgr] of rows) {
    if (plain) put(plain, usage);
    if (shift) put(shift, SHIFT + usage);
    if (altgr) put(altgr, ALTGR + usage);
  }
  put('\n', 40);
  put('\t', 43);
  put(' ', 44);
  // A dead key alone: the grave accent and ^ come from the dead key and a space, but the desktop's compose
  // table makes a space after the acute accent and the diaeresis an apostrophe and a double quote: those two
  // come from their dead key pressed twice.
  const dead = { acute: 52, diaeresis: SHIFT + 52, grave: 47, circumflex: SHIFT + 47 };
  put('´', dead.acute, dead.acute);
  put('¨', dead.diaeresis, dead.diaeresis);
  put('`', dead.grave, 44);
  put('^', dead.circumflex, 44);
  const vowels = { a: 4, e: 8, i: 12, o: 18, u: 24 };
  const accented = [['áéíóú', dead.acute], ['àèìòù', dead.grave], ['âêîôû', dead.circumflex], ['äëïöü', dead.diaeresis]];
  for (const [letters, key] of accented) {
    [...letters].forEach((ch, i) => {
      const usage = vowels['aeiou'[i]];
      put(ch, key, usage);
      put(ch.toUpperCase(), key, SHIFT + usage);
    });
  }
  return map;
})();

// Text → list of keystroke triples, or null when a character is not on the Spanish layout.
export function encodeText(text) {
  const normal = String(text ?? '').replace(/\r\n?/g, '\n');
  const strokes = [];
  for (const ch of normal) {
    const keys = TEXT_KEYS.get(ch.codePointAt(0));
    if (!keys) return null;
    strokes.push(...keys);
  }
  const triples = [];
  for (let i = 0; i < strokes.length; i += 3) triples.push([strokes[i], strokes[i + 1] ?? 0, strokes[i + 2] ?? 0]);
  return triples;
}

const textCount = (step) => (step.count === undefined || step.count === null ? 1 : Number(step.count));

// A macro → its device steps, or null when a step cannot be expressed.
export function encodeMacro(entry, { flow = true } = {}) {
  const steps = Array.isArray(entry?.actions) ? entry.actions : [];
  const out = [];
  for (const step of steps) {
    if (step?.type === 'text') {
      if (textCount(step) > 1) return null;
      const triples = encodeText(step.text);
      if (!triples) return null;
      for (const [a, b, c] of triples) out.push(dev(6, a, b, 1, c));
      continue;
    }
    const encoded = encodeStep(step, { flow });
    if (!encoded) return null;
    out.push(encoded);
  }
  return out;
}

// --- names

const POWER_LABELS = {
  sleep: 'Suspender',
  hibernate: 'Hibernar',
  restart: 'Reiniciar',
  shutdown: 'Apagar',
  lock: 'Bloquear pantalla',
  logoff: 'Cerrar sesión',
};
export const powerLabel = (mode) => POWER_LABELS[mode] ?? 'Energía';

const collapse = (text) => String(text ?? '').replace(/\s+/g, ' ').trim();
const shorten = (text, max) => {
  const chars = [...text];
  return chars.length > max ? `${chars.slice(0, max - 1).join('')}…` : text;
};
const lastComponent = (path) => String(path ?? '').split(/[\\/]/).filter(Boolean).pop() ?? '';
const stepsOf = (entry) => (Array.isArray(entry?.actions) ? entry.actions : []);
const onlyStep = (entry) => (stepsOf(entry).length === 1 ? stepsOf(entry)[0] : null);
const isRecording = (entry) => entry?.kind === 'recording';

// The macro the recording hotkey records into: "macroAtajo" when the list holds a recording at that id, else the
// last quick recording ("ultima") when it does; null when neither (the hotkey then makes one). `grabadora`: the
// configuration's "grabadora".
export function hotkeyTarget(grabadora, list) {
  for (const id of [grabadora?.macroAtajo, grabadora?.ultima]) {
    if (Number.isInteger(id) && id >= 0 && (Array.isArray(list) ? list : []).some((m) => m?.id === id && isRecording(m))) return id;
  }
  return null;
}

// The recording hotkey as a use of its target, in macroUsages' shape.
export const HOTKEY_USE = Object.freeze({ donde: 'atajo', texto: 'el atajo de grabación' });
const isResetKey = (entry) => entry?.kind === 'recording-reset';
// Whether the steps a slot was read holding (`held`) are `steps`, field by field.
const sameSlotSteps = (held, steps) => held.length === steps.length && steps.every((s, i) => {
  const h = held[i];
  return !!h && h.type === s.type && h.a === s.a && h.b === s.b && h.repeat === s.repeat && h.gap === s.gap;
});

// A macro's fingerprint: the CRC-32 of its canonical text (every object's keys sorted), by which the keyboard's macro
// store and this PC's notes of it name a version of a macro.
const utf8 = new TextEncoder();
export function macroCrc(entry) {
  const crc = new Crc32Writer();
  crc.feedBytes(utf8.encode(JSON.stringify(sortedCopy(entry) ?? null)));
  return crc.finish();
}

// Answers, for a macro `entry` (a version another list held: a withdrawn one, a copy's), the id under which `list`
// holds that macro, or null: where a return names it come back ({id, crc, por, ahora}, the "vueltas" of a keyboard's
// store or this PC's "volver": the deletion of that version at that id, answered by the macro now at "ahora"), or as
// it is but for its id. A macro is one thing wherever it goes: such an entry is not added to the list again. The
// list is looked at once, whatever the number of entries asked about.
export function liveFinder(list, returns = []) {
  const held = new Map((Array.isArray(list) ? list : []).filter((m) => m && typeof m === 'object' && Number.isInteger(m.id)).map((m) => [m.id, m]));
  const backs = (Array.isArray(returns) ? returns : []).filter((r) => Number.isInteger(r?.id) && Number.isInteger(r.ahora) && held.has(r.ahora));
  let bodies = null;
  return (entry) => {
    if (!entry || typeof entry !== 'object' || !Number.isInteger(entry.id)) return null;
    const bare = { ...entry };
    delete bare.retiradaEl;
    if (backs.length) {
      const crc = macroCrc(bare);
      const answered = backs.filter((r) => r.id === bare.id && r.crc === crc);
      if (answered.length) return answered.at(-1).ahora;
    }
    const body = macroBody(bare);
    if (held.has(bare.id) && macroBody(held.get(bare.id)) === body) return bare.id;
    if (!bodies) {
      bodies = new Map();
      for (const m of held.values()) {
        const b = macroBody(m);
        if (!bodies.has(b)) bodies.set(b, m.id);
      }
    }
    return bodies.get(body) ?? null;
  };
}
// A macro's canonical text but for its id.
const macroBody = (entry) => JSON.stringify(sortedCopy({ ...entry, id: 0 }) ?? null);

export function macroDisplayName(entry) {
  const id = entry?.id;
  if (isRecording(entry)) return `Grabación ${id}`;
  if (isResetKey(entry)) return `Borrar grabación ${entry.target ?? id}`;
  const step = onlyStep(entry);
  switch (step?.type) {
    case 'text': {
      const text = collapse(step.text);
      return text ? `Texto: ${shorten(text, 24)}` : `Macro ${id}`;
    }
    case 'open_app':
      return `Abrir: ${shorten(lastComponent(step.target), 24)}`;
    case 'system_power':
      return powerLabel(step.mode);
    case 'plugin': {
      const plugin = String(step.plugin ?? '');
      return plugin ? `Complemento: ${shorten(plugin, 24)}` : 'Complemento';
    }
    default:
      return `Macro ${id}`;
  }
}

export function uniqueMacroName(list, base, ignoreId) {
  const taken = new Set((list ?? [])
    .filter((m) => ignoreId === undefined || m?.id !== ignoreId)
    .map((m) => String(m?.name ?? '').toLowerCase()));
  if (!taken.has(String(base).toLowerCase())) return base;
  for (let n = 2; ; n++) {
    const name = `${base} (${n})`;
    if (!taken.has(name.toLowerCase())) return name;
  }
}

const KEY_TAB_TYPES = new Set(['text', 'open_app', 'system_power', 'plugin']);

// Whether the macro has a name of the user's (given in the macros view, or a new macro's name there), not
// none nor the generated one.
export const isNamedMacro = (entry) => typeof entry?.name === 'string' && entry.name.trim() !== '' && entry.name !== entry.auto;

// Whether the macro belongs to the macros view. The recording keys live in the key editor's tabs, and so does
// a key's own text, program, power or plugin macro (one such step and no name of the user's: the key's tabs
// make them unnamed); a macro of one such step that the user made or named in the macros view is listed.
export function isListedMacro(entry) {
  if (isRecording(entry) || isResetKey(entry)) return false;
  const step = onlyStep(entry);
  return !(step && KEY_TAB_TYPES.has(step.type)) || isNamedMacro(entry);
}

const shownName = (entry) => (typeof entry?.name === 'string' && entry.name.trim() ? entry.name.trim() : macroDisplayName(entry));

// A deep copy under a new id, named "{name} (copia)" (made unique in the list), without "target".
export function duplicateMacro(entry, newId, list = []) {
  const copy = structuredClone(entry ?? {});
  copy.id = newId;
  delete copy.target;
  delete copy.auto;
  copy.name = uniqueMacroName(list, `${shownName(entry)} (copia)`);
  return copy;
}

// --- a list read from outside (the keyboard's store, the configuration file)

// No macro nests anywhere near this deep (an entry, its steps and their fields are three levels); a deeper entry
// is set aside before anything walks it.
export const MACRO_ENTRY_DEPTH = 32;
// The numbers a macro may have: 0 or more, within the unsigned 32 bits the keyboard and the PC run them by.
export const MAX_MACRO_ID = 0xFFFFFFFF;

const LONE_SURROGATE = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;
// The text with each half of a character that lost its other half (a name cut inside an emoji) as U+FFFD, as
// the desktop program stores it: both editions then hold the same text.
export const wellFormedText = (s) => s.replace(LONE_SURROGATE, '\ufffd');

// Whether `value` nests more than `levels` arrays or objects, counting itself. Walks without recursion.
export function nestsDeeperThan(value, levels) {
  const todo = [[value, 1]];
  while (todo.length) {
    const [v, depth] = todo.pop();
    if (!v || typeof v !== 'object') continue;
    if (depth > levels) return true;
    for (const child of Array.isArray(v) ? v : Object.values(v)) if (child && typeof child === 'object') todo.push([child, depth + 1]);
  }
  return false;
}

// A copy of a value nested at most MACRO_ENTRY_DEPTH levels, its texts (keys too) well formed.
function wellFormedCopy(v) {
  if (typeof v === 'string') return wellFormedText(v);
  if (Array.isArray(v)) return v.map(wellFormedCopy);
  if (v && typeof v === 'object') {
    const out = {};
    for (const [k, x] of Object.entries(v)) out[wellFormedText(k)] = wellFormedCopy(x);
    return out;
  }
  return v;
}

const idText = (id) => {
  if (typeof id === 'string') return `«${wellFormedText(id).slice(0, 20)}»`;
  if (id === undefined) return 'ninguno';
  try {
    return String(JSON.stringify(id)).slice(0, 20);
  } catch {
    return '?';
  }
};

// The longest name a macro has: what the name fields take, and what is kept of a longer one read from outside.
export const MACRO_NAME_MAX = 40;

// The first MACRO_NAME_MAX characters of a name, well formed (a character cut in two is U+FFFD).
const cutName = (name) => wellFormedText(name.slice(0, MACRO_NAME_MAX));

// The entries of a macro list read from outside that the page can keep, and those it cannot, each with why:
// {macros, skipped: [{id, name, why}]}. Kept: objects nested at most MACRO_ENTRY_DEPTH levels whose "id" is an
// integer from 0 to MAX_MACRO_ID that no entry before them has; their texts made well formed. A kept entry's name
// longer than MACRO_NAME_MAX is cut to that, and named among the skipped with `cut` (the length it had). Nothing
// is thrown. `seen` (the ids kept before) lets a long list be vetted in parts, each part after the one before.
export function vetMacroEntries(list, seen = new Set()) {
  const macros = [];
  const skipped = [];
  for (const entry of Array.isArray(list) ? list : []) {
    if (!entry || typeof entry !== 'object' || Array.isArray(entry)) {
      skipped.push({ id: null, name: '', why: 'no es una macro' });
      continue;
    }
    const rawName = typeof entry.name === 'string' ? wellFormedText(entry.name).slice(0, 60) : '';
    const { id } = entry;
    if (nestsDeeperThan(entry, MACRO_ENTRY_DEPTH)) {
      skipped.push({ id: Number.isInteger(id) ? id : null, name: rawName, why: `está anidada a más de ${MACRO_ENTRY_DEPTH} niveles` });
    } else if (!Number.isInteger(id) || id < 0 || id > MAX_MACRO_ID) {
      skipped.push({ id: null, name: rawName, why: `su número (${idText(id)}) no es un entero de 0 a ${MAX_MACRO_ID}` });
    } else if (seen.has(id)) {
      skipped.push({ id, name: rawName, why: `repite el número ${id}, que ya tiene otra` });
    } else {
      seen.add(id);
      const long = typeof entry.name === 'string' && entry.name.length > MACRO_NAME_MAX;
      const kept = long || (typeof entry.auto === 'string' && entry.auto.length > MACRO_NAME_MAX) ? { ...entry } : entry;
      if (long) kept.name = cutName(entry.name);
      if (typeof kept.auto === 'string' && kept.auto.length > MACRO_NAME_MAX) kept.auto = cutName(kept.auto);
      macros.push(wellFormedCopy(kept));
      if (long) skipped.push({ id, name: kept.name, why: '', cut: entry.name.length });
    }
  }
  return { macros, skipped };
}

// A list read from outside vetted (vetMacroEntries) and copied once more as the list saved: {macros, skipped,
// saved}. A long list is done LOAD_STRETCH entries at a time, the page answering in between.
const LOAD_STRETCH = 4096;
async function vetInStretches(list) {
  const entries = Array.isArray(list) ? list : [];
  const seen = new Set();
  const out = { macros: [], skipped: [], saved: [] };
  for (let at = 0; at < entries.length; at += LOAD_STRETCH) {
    if (at) await new Promise((resolve) => setTimeout(resolve, 0));
    const part = vetMacroEntries(entries.slice(at, at + LOAD_STRETCH), seen);
    out.macros.push(...part.macros);
    out.skipped.push(...part.skipped);
    out.saved.push(...structuredClone(part.macros));
  }
  return out;
}

// What vetMacroEntries set aside from the list `holder` holds, in words ("{holder} tiene una entrada que no se puede
// usar y se deja fuera: «A» (su número («5») no es …)."); null when nothing was.
// Entries whose names were cut (`cut` set) are named after them: "{holder} tiene un nombre demasiado largo, que se
// queda en sus primeros 40 caracteres: «A…» (tenía 1048576)."
export function skippedWords(holder, skipped) {
  const all = Array.isArray(skipped) ? skipped : [];
  if (!all.length) return null;
  const who = (s) => (s.name?.trim() ? `«${s.name.trim()}»` : s.id !== null && s.id !== undefined ? `la macro ${s.id}` : 'una entrada');
  const list = all.filter((s) => !s?.cut);
  const cut = all.filter((s) => s?.cut);
  const out = [];
  if (list.length) {
    const what = list.length === 1 ? 'una entrada que no se puede usar y se deja fuera'
      : `${list.length} entradas que no se pueden usar y se dejan fuera`;
    out.push(`${holder} tiene ${what}: ${list.map((s) => `${who(s)} (${s.why})`).join('; ')}.`);
  }
  if (cut.length) {
    const what = cut.length === 1 ? 'un nombre demasiado largo, que se queda' : `${cut.length} nombres demasiado largos, que se quedan`;
    const each = cut.map((s) => `${who({ ...s, name: s.name ? `${s.name}…` : s.name })} (tenía ${s.cut})`);
    out.push(`${holder} tiene ${what} en sus primeros ${MACRO_NAME_MAX} caracteres: ${each.join('; ')}.`);
  }
  return out.join(' ');
}

// --- why a macro needs the PC

const OLD_RECORDING = 'Grabación del formato antiguo: la reproduce la app Teko. Vuelve a grabarla para que funcione sin el PC.';
const STEP_REASONS = {
  open_app: 'Abre un programa o un archivo, y eso solo lo puede hacer el PC con la app Teko abierta.',
  system_power: 'Suspender, apagar o bloquear se le pide al PC desde la app Teko.',
  plugin: 'Los complementos los ejecuta la app Teko en el PC.',
  mouse_position: 'Lleva el ratón a una posición de la pantalla, y eso solo lo puede hacer la app Teko.',
  center_mouse: 'Lleva el ratón a una posición de la pantalla, y eso solo lo puede hacer la app Teko.',
  mouse_window: 'Lleva el ratón a un punto de la ventana de delante, y eso solo lo puede hacer la app Teko.',
  key: 'Paso de un formato antiguo que solo reproduce la app Teko.',
};
const TEXT_OUTSIDE = 'Lleva caracteres que el teclado no sabe escribir (fuera de la distribución española, como los emojis): los escribe la app Teko.';
const TEXT_REPEATED = 'Repite el texto: lo hace la app Teko.';

export function stepNeedsPcReason(step) {
  if (!step) return null;
  if (STEP_REASONS[step.type]) return STEP_REASONS[step.type];
  if (step.type === 'text') {
    if (!encodeText(step.text)) return TEXT_OUTSIDE;
    if (textCount(step) > 1) return TEXT_REPEATED;
  }
  return null;
}

// ctx: {findMacro(id)}. The walk along calls goes as deep as a keyboard runs them (CALL_DEPTH), as
// isDeviceEligible's does: a longer chain is not eligible anyway, and the walk never grows with what a list holds.
// `visited`: id → the shallowest depth its macro was looked at; a macro met again nearer the top is looked at again.
export function macroNeedsPcReason(entry, ctx = {}, visited = new Map(), depth = 0) {
  if (!entry) return null;
  if (isRecording(entry) && Array.isArray(entry.events) && entry.events.length) return OLD_RECORDING;
  visited.set(entry.id, depth);
  for (const step of stepsOf(entry)) {
    const own = stepNeedsPcReason(step);
    if (own) return own;
  }
  if (depth >= CALL_DEPTH) return null;
  for (const step of stepsOf(entry)) {
    if (step?.type !== 'call' || !Number.isInteger(step.macro)) continue;
    if (visited.has(step.macro) && visited.get(step.macro) <= depth + 1) continue;
    const callee = ctx.findMacro?.(step.macro);
    if (callee && macroNeedsPcReason(callee, ctx, visited, depth + 1)) {
      return `Llama a «${shownName(callee)}», que necesita la app Teko.`;
    }
  }
  return null;
}

// Why the keyboard cannot play a macro alone, for one that is not eligible: its own sentence when it has one,
// else, when its device steps do not fit the keyboard, how many they are against how many fit, else a plain
// sentence. what: {reason (macroNeedsPcReason), steps (the number of device steps, when it encodes), max (the
// device steps a macro may hold)}.
export const NOT_ALONE_TEXT = 'El teclado no puede reproducirla solo: la reproduce la app Teko.';
export function notAloneText({ reason, steps, max } = {}) {
  if (reason) return reason;
  if (Number.isInteger(steps) && Number.isInteger(max) && steps > max) {
    return `Son ${steps} pasos para el teclado y en él caben ${max}: la reproduce la app Teko.`;
  }
  return NOT_ALONE_TEXT;
}

// Whether the keyboard can run the macro alone. ctx: {findMacro(id), info (the device's identification)}.
export function isDeviceEligible(entry, ctx = {}, visited = new Set(), depth = 0) {
  const info = ctx.info ?? null;
  const flow = hasFeature(info, 'macroFlow');
  const steps = stepsOf(entry);
  if (!entry || !steps.length) return false;
  if (!Number.isInteger(entry.id) || entry.id < 0 || entry.id >= maxMacrosOf(info)) return false;
  if (depth > CALL_DEPTH || visited.has(entry.id)) return false;
  if (isRecording(entry) && ((entry.mode ?? 'once') !== 'once' || entry.keyMode === 'record')) return false;
  for (const step of steps) {
    const type = deviceStepType[step?.type];
    if (!type || (FLOW_TYPES.has(type) && !flow)) return false;
    if (step.type === 'delay' && isNum(step.ms) && step.ms > MAX_DELAY_MS) return false;
  }
  const inner = new Set(visited).add(entry.id);
  for (const step of steps) {
    if (step.type !== 'call' || !Number.isInteger(step.macro)) continue;
    const callee = ctx.findMacro?.(step.macro);
    if (!callee || !isDeviceEligible(callee, ctx, inner, depth + 1)) return false;
  }
  if (steps.some((s) => s.type === 'text') && !hasFeature(info, 'macroText')) return false;
  const encoded = encodeMacro(entry, { flow });
  return !!encoded && encoded.length >= 1 && encoded.length <= maxDeviceStepsOf(info);
}

// Ids a macro calls, directly or through other calls, within the list.
export function calleesOf(ids, findMacro) {
  const seen = new Set();
  const queue = [...ids];
  for (let at = 0; at < queue.length; at++) {
    const m = findMacro(queue[at]);
    for (const step of stepsOf(m)) {
      if (step?.type !== 'call' || !Number.isInteger(step.macro) || seen.has(step.macro)) continue;
      seen.add(step.macro);
      queue.push(step.macro);
    }
  }
  return seen;
}

// --- where macros are used

const KNOB_NAMES = [
  'mando izq. giro horario', 'mando izq. giro antihorario', 'mando izq. clic',
  'mando dcho. giro horario', 'mando dcho. giro antihorario', 'mando dcho. clic',
  'rueda hacia abajo', 'rueda hacia arriba',
];
export const keySlotName = (slot) => (slot < 12 ? `tecla ${slot + 1}` : `tecla ${slot - 11} (SUPER)`);
export const knobSlotName = (slot) => `${KNOB_NAMES[slot % 8]}${slot >= 8 ? ' (SUPER)' : ''}`;
const profileName = (p, index) => (String(p?.name ?? '').trim() || `Perfil ${index + 1}`);
// The macro a key or knob runs, or null; `id` null: any macro.
const macroRun = (action, id) => {
  if (Number(action?.modifier) !== MOD_MACRO) return null;
  const run = Number(action?.keycode);
  return id === null || run === id ? run : null;
};
const knobRun = (action, id) => (Number(action?.type) === KNOB_KEY_TYPE ? macroRun(action, id) : null);
const slotEntries = (holder) => (Array.isArray(holder)
  ? holder.map((v, i) => [i, v])
  : Object.entries(holder ?? {}).map(([k, v]) => [Number(k), v]));

// Every place of a profile that runs the macro `id` (null: any): [{donde, slot, page, id}].
function profileUses(profile, id) {
  const out = [];
  (Array.isArray(profile?.pages) ? profile.pages : []).forEach((page, g) => {
    for (const [slot, a] of slotEntries(page?.keys)) {
      const run = macroRun(a, id);
      if (run !== null) out.push({ donde: 'tecla', page: g, slot, id: run });
    }
    for (const [slot, a] of slotEntries(page?.rotary)) {
      const run = knobRun(a, id);
      if (run !== null) out.push({ donde: 'mando', page: g, slot, id: run });
    }
  });
  return out;
}

function variantUses(variant, id) {
  const out = [];
  for (const [slot, a] of slotEntries(variant?.keys)) {
    const run = macroRun(a, id);
    if (run !== null) out.push({ donde: 'variacion', what: keySlotName(slot), id: run });
  }
  for (const [slot, a] of slotEntries(variant?.rotary)) {
    const run = knobRun(a, id);
    if (run !== null) out.push({ donde: 'variacion', what: knobSlotName(slot), id: run });
  }
  return out;
}

// The macros of the list that call each id (id → [macro], in list order, each once).
export function callersIndex(macros) {
  const out = new Map();
  for (const m of macros ?? []) {
    const ids = new Set(stepsOf(m).filter((s) => s?.type === 'call' && Number.isInteger(s.macro)).map((s) => s.macro));
    for (const id of ids) {
      if (id === m?.id) continue;
      if (!out.has(id)) out.set(id, []);
      out.get(id).push(m);
    }
  }
  return out;
}

// ctx: {profiles (active), archived (list of archive entries {name, data}), variants, macros}.
export function macroUsages(id, ctx = {}) {
  return usagesOf(ctx, id).get(id) ?? [];
}

// The usages of every macro at once, in one pass over profiles, variants and the list: id → macroUsages.
export function allMacroUsages(ctx = {}) {
  return usagesOf(ctx, null);
}

// id → usages of the macro `only`, or of every macro (null).
function usagesOf(ctx, only) {
  const out = new Map();
  const add = (id, use) => {
    if (!out.has(id)) out.set(id, []);
    out.get(id).push(use);
  };
  const fromProfiles = (list, origen) => (list ?? []).forEach((profile, i) => {
    const name = profileName(profile, i);
    for (const u of profileUses(profile, only)) {
      const what = u.donde === 'tecla' ? keySlotName(u.slot) : knobSlotName(u.slot);
      add(u.id, { donde: u.donde, origen, perfil: i, texto: `${name} · página ${u.page + 1} · ${what}` });
    }
  });
  fromProfiles(ctx.profiles, 'activo');
  fromProfiles((ctx.archived ?? []).map((e) => ({ ...(e?.data ?? {}), name: e?.data?.name ?? e?.name })), 'archivado');
  (ctx.variants ?? []).forEach((v, i) => {
    const name = String(v?.name ?? '').trim() || String(i + 1);
    for (const u of variantUses(v, only)) add(u.id, { donde: 'variacion', texto: `Variación ${name} · ${u.what}` });
  });
  const callers = only === null ? callersIndex(ctx.macros)
    : new Map([[only, (ctx.macros ?? []).filter((m) => m?.id !== only && stepsOf(m).some((s) => s?.type === 'call' && s.macro === only))]]);
  for (const [id, list] of callers) for (const m of list) add(id, { donde: 'macro', id: m.id, texto: `Macro «${String(m.name ?? '').trim() || m.id}»` });
  return out;
}

// Folders of the macros view: [{key, nombre, macros}], non-empty ones only, each macro in the first that applies.
// ctx.usages (optional): id → its macroUsages, already found.
export function groupMacrosByUse(macros, ctx = {}) {
  const profiles = ctx.profiles ?? [];
  const folders = profiles.map((p, i) => ({ key: `perfil-${i}`, nombre: profileName(p, i), macros: [] }));
  const archivedFolder = { key: 'archivados', nombre: 'Perfiles archivados', macros: [] };
  const byMacros = { key: 'macros', nombre: 'Usadas por otras macros', macros: [] };
  const byVariants = { key: 'variaciones', nombre: 'En variaciones por aplicación', macros: [] };
  const unused = { key: 'sin-asignar', nombre: 'Sin asignar', macros: [] };
  const usages = ctx.usages ?? allMacroUsages({ ...ctx, macros: ctx.macros ?? macros });
  for (const m of macros ?? []) {
    const uses = usages.get(m.id) ?? [];
    const active = uses.find((u) => u.origen === 'activo');
    if (active) folders[active.perfil].macros.push(m);
    else if (uses.some((u) => u.origen === 'archivado')) archivedFolder.macros.push(m);
    else if (uses.some((u) => u.donde === 'macro')) byMacros.macros.push(m);
    else if (uses.some((u) => u.donde === 'variacion')) byVariants.macros.push(m);
    else unused.macros.push(m);
  }
  return [...folders, archivedFolder, byMacros, byVariants, unused].filter((f) => f.macros.length);
}

// --- the key editor's labels

// The label of a key bound to a macro; ctx: {findMacro(id), pluginLabel(step)}.
export function macroKeyLabel(action, ctx = {}) {
  const ordinary = describeKey(action?.modifier, action?.keycode);
  if (Number(action?.modifier) !== MOD_MACRO) return ordinary;
  const m = ctx.findMacro?.(Number(action.keycode));
  if (!m) return ordinary;
  if (isResetKey(m)) return 'Borrar grabación';
  if (isRecording(m)) {
    const empty = !stepsOf(m).length && !(Array.isArray(m.events) && m.events.length);
    return empty ? 'Reproducción rápida (sin grabar)' : 'Reproducción rápida';
  }
  const step = onlyStep(m);
  switch (step?.type) {
    case 'open_app': {
      const file = lastComponent(step.target);
      return file ? `Abrir ${file}` : 'Abrir…';
    }
    case 'text': {
      const text = collapse(step.text);
      if (!text) return 'Escribir texto';
      const chars = [...text];
      return `Escribir "${chars.length > 14 ? `${chars.slice(0, 14).join('')}…` : text}"`;
    }
    case 'system_power':
      return powerLabel(step.mode);
    case 'plugin':
      return (ctx.pluginLabel ? ctx.pluginLabel(step) : describePluginStep(step));
    default:
      return `Macro «${shownName(m)}»`;
  }
}

// A key's label: a plugin macro's action label, else the ordinary key label.
export function keyActionLabel(action, ctx = {}) {
  if (Number(action?.modifier) === MOD_MACRO) {
    const step = onlyStep(ctx.findMacro?.(Number(action.keycode)));
    if (step?.type === 'plugin') return (ctx.pluginLabel ? ctx.pluginLabel(step) : describePluginStep(step));
  }
  return describeKey(action?.modifier, action?.keycode);
}

// --- the model bound to the page

// Why a change of the list waiting for an earlier one's write was not made: the keyboard it was made for went (or
// another came) meanwhile.
export const CHANGE_GONE_TEXT = 'el teclado se desconectó antes de guardar el cambio';

export function createMacroModel(deps = {}) {
  const config = deps.config;
  const state = deps.state;
  const store = state?.store ?? {};
  const client = deps.client;
  const log = deps.log ?? console;
  const now = deps.now ?? (() => new Date());
  const variants = () => (typeof deps.variants?.variantList === 'function' ? deps.variants.variantList() ?? [] : []);
  const archive = deps.archive ?? null;
  const scheduleStoreWrite = () => {
    try {
      deps.scheduleStoreWrite?.({ marked: true });
    } catch {
      // the next save tries again
    }
  };
  const loadedListeners = new Set();
  // What the list read from the configuration had that the page could not keep, told once for each such set.
  let skippedTold = '';
  function tellSkipped(skipped) {
    const words = skippedWords('La lista de macros guardada en el PC', skipped) ?? '';
    if (words === skippedTold) return;
    skippedTold = words;
    if (!words) return;
    log.warn?.(`[macros] ${words}`);
    try {
      deps.tell?.(words);
    } catch {
      // the console has it
    }
  }

  let macroList = [];
  // The list as the configuration holds it (read, or last written), and how many list writes were sent: a store
  // write clears "pending" only when none was sent while it ran.
  let savedList = [];
  let writesSent = 0;
  let savedAt = 0;
  // The last list write, settled: a load waits for it, so that what it reads never takes the place of a list still
  // being written.
  let lastWrite = Promise.resolve();
  // The last change of the list (commitMacros) written and in the page's list, or failed; and the connection it
  // goes by, counted at each keyboard gone or come.
  let commitsDone = Promise.resolve();
  let connection = 0;

  const info = () => (store.connected ? store.deviceInfo ?? null : null);
  const connected = () => !!store.connected && !!store.deviceInfo;
  const ctx = () => ({ findMacro, info: info(), pluginLabel: deps.pluginLabel });
  const markDirty = () => state?.markEdited?.();

  async function loadMacros() {
    let taken = null;
    try {
      let read;
      for (;;) {
        const sent = writesSent;
        await lastWrite;
        const doc = await config.load();
        // The file's list is a hint: one that did not come from the keyboard's store gets the store's entries first.
        taken = await deps.takeBackFromStore?.(doc);
        // The file is outside input: what the page cannot keep of it is set aside, named, and never takes the rest.
        read = await vetInStretches(doc?.macros);
        // A list write begun meanwhile is newer than what was read: read again once it is done.
        if (writesSent === sent) break;
      }
      tellSkipped(read.skipped);
      macroList = read.macros;
      savedList = read.saved;
      savedAt = writesSent;
      if (taken) {
        const asRead = macroList;
        macroList = taken.macros;
        const written = await writeList(taken.macros, { storeFields: taken.fields, extra: taken.extra ?? {} }).then(() => true, () => false);
        if (written && taken.fields.pending) scheduleStoreWrite();
        if (written) {
          // the slots of moved macros, of the store's at their old ids and of the macros whose calls followed them
          if (taken.moves?.length) queueUpload(withCallers(taken.moves.flatMap((m) => [m.from, m.to]))).catch(() => {});
        } else {
          // Not kept: the list is what the configuration holds, so nothing is written from a list it lacks.
          macroList = asRead;
          taken = null;
        }
      }
    } catch {
      macroList = [];
    }
    for (const fn of [...loadedListeners]) fn(macroList);
    // what held a moved macro follows it before the notice names it
    if (taken) tellMoves(taken.moves, taken.replaced, taken.deleted);
    taken?.told?.();
    return macroList;
  }

  const getMacros = () => macroList;
  const setMacros = (list) => {
    macroList = Array.isArray(list) ? list : [];
  };
  // The list's macros by id, made again when the list is another or its length changed (a macro added or taken
  // out in place); a macro found is checked to still have that id.
  let index = { list: null, length: -1, byId: new Map() };
  const indexed = () => {
    if (index.list !== macroList || index.length !== macroList.length) {
      const byId = new Map();
      for (const m of macroList) if (m && !byId.has(m.id)) byId.set(m.id, m);
      index = { list: macroList, length: macroList.length, byId };
    }
    return index.byId;
  };
  function findMacro(id) {
    const m = indexed().get(id);
    if (!m || m.id === id) return m ?? null;
    index.list = null;
    return indexed().get(id) ?? null;
  }

  // What the keyboard's slots were seen holding in this connection, for the ids the list lacks: the slots with
  // steps (all of them, looked at while the profiles are unread) and the ids their call steps run. See learnSlots.
  let slotsSeen = { held: new Set(), called: new Set() };
  client?.onDeviceEvent?.('disconnected', () => {
    slotsSeen = { held: new Set(), called: new Set() };
    connection++;
  });
  client?.onDeviceEvent?.('connected', () => {
    connection++;
  });

  // The ids that may run on the keyboard without being in the list: those keys and knobs run, of every profile,
  // variant and archived profile known so far, those the slots they run call (as far as seen), and, while the
  // profiles are unread, every slot seen holding steps (a key may run it).
  function idsKeysUse() {
    const set = new Set();
    const target = hotkeysTarget();
    if (target !== null) set.add(target);
    for (const p of Array.isArray(store.profiles) ? store.profiles : []) addProfileIds(set, p);
    for (const v of variants()) addProfileIds(set, { pages: [{ keys: v?.keys, rotary: v?.rotary }] });
    const archived = typeof archive?.cachedArchive === 'function' ? archive.cachedArchive() : null;
    for (const e of Array.isArray(archived) ? archived : []) addProfileIds(set, e?.data);
    for (const id of slotsSeen.called) set.add(id);
    if (!profilesKnown()) for (const id of slotsSeen.held) set.add(id);
    return set;
  }

  // Looks at the slots of the ids the keyboard may run that the list lacks (a macro another PC left in a slot and
  // not in the store: a store write refused there, a macro too big for it): the ids their calls run are not free.
  // While the profiles are unread every slot is looked at, since any with steps may be a key's. Nothing is written.
  async function learnSlots() {
    if (!hasMacros()) return;
    const seen = { held: new Set(), called: new Set() };
    const known = profilesKnown();
    const queue = known ? [...idsKeysUse()] : Array.from({ length: maxMacros() }, (_, i) => i);
    const looked = new Set();
    try {
      while (queue.length) {
        const id = queue.shift();
        if (looked.has(id) || !Number.isInteger(id) || id < 0 || id >= maxMacros() || findMacro(id)) continue;
        looked.add(id);
        const steps = await readSlot(id);
        if (!steps.length) continue;
        seen.held.add(id);
        for (const s of steps) {
          if (s?.type !== deviceStepType.call || s.a === BLANK_CALL) continue;
          seen.called.add(s.a);
          queue.push(s.a);
        }
      }
    } catch (err) {
      log.warn?.('[macros] no se pudieron mirar las ranuras del teclado:', err);
    }
    slotsSeen = seen;
  }

  // Of `ids` (macros of the list), those whose keyboard slot holds steps other than the macro's that this PC did
  // not put there (not among "macrosOnDevice"): another PC's macro, which a key may run and the store lacks (its
  // store write refused there). A slot that cannot be read is not known to be another's.
  async function slotsHoldingOthers(ids) {
    if (!hasMacros()) return [];
    const mine = new Set((await readMacrosOnDevice()) ?? []);
    const out = [];
    for (const id of ids ?? []) {
      const m = findMacro(id);
      if (!m || !Number.isInteger(id) || id < 0 || id >= maxMacros() || mine.has(id)) continue;
      try {
        const held = await readSlot(id);
        if (!held.length) continue;
        const steps = eligible(m) ? encodeMacro(m, { flow: hasFeature(info(), 'macroFlow') }) : [];
        if (!sameSlotSteps(held, steps)) out.push(id);
      } catch (err) {
        log.warn?.('[macros] no se pudo mirar una ranura del teclado:', err);
      }
    }
    return out;
  }

  // A new macro's id: the smallest from 1 that the list, the keyboard's store and no key or knob uses (a key may
  // run a macro this PC does not have, which another PC made); `wanted` when that one is free. `taken`: ids counted
  // as used too (those about to be made); `max`: the highest id the caller can use (a key's or knob's macro is at
  // most KEY_MACRO_MAX), null when none up to it is free.
  function nextMacroId(wanted, { max = Infinity, taken = [] } = {}) {
    const used = new Set([...macroList.map((m) => m?.id), ...idsKeysUse(), ...taken]);
    try {
      for (const id of deps.storeIds?.() ?? []) used.add(id);
    } catch {
      // the list and the keys are what is known
    }
    if (Number.isInteger(wanted) && wanted >= 1 && wanted <= max && !used.has(wanted)) return wanted;
    let id = 1;
    while (used.has(id)) id++;
    return id <= max ? id : null;
  }

  function ensureMacro(id) {
    let m = findMacro(id);
    if (!m) {
      m = { id, actions: [] };
      macroList.push(m);
      saveMacros();
    }
    return m;
  }

  // Uploads run one after another.
  let uploads = Promise.resolve();
  const queueUpload = (ids) => {
    uploads = uploads.then(async () => {
      for (const id of ids) await uploadMacro(id).catch(() => {});
    });
    return uploads;
  };

  // Ids whose macros call id, directly or through other calls.
  function callersOf(id) {
    const out = [];
    const seen = new Set([id]);
    const queue = [id];
    while (queue.length) {
      const target = queue.shift();
      for (const m of macroList) {
        if (seen.has(m?.id)) continue;
        if (stepsOf(m).some((s) => s?.type === 'call' && s.macro === target)) {
          seen.add(m.id);
          out.push(m.id);
          queue.push(m.id);
        }
      }
    }
    return out;
  }

  // The ids to send after a save of `ids`: each, then every macro that calls it, directly or not.
  function withCallers(ids) {
    const out = [];
    for (const id of ids) for (const x of [id, ...callersOf(id)]) if (!out.includes(x)) out.push(x);
    return out;
  }

  // One configuration write of `list` (a copy of it as it is now), with "macroStore" (by default only
  // "pending" true) and any `extra` keys beside it. Once written, that copy is the saved list.
  function writeList(list, { storeFields = { pending: true }, extra = {} } = {}) {
    const sent = structuredClone(list);
    const n = ++writesSent;
    const write = Promise.resolve().then(() => config.patch({ ...extra, macros: sent, macroStore: storeFields }));
    const written = write.then((reply) => {
      if (n > savedAt) {
        savedList = sent;
        savedAt = n;
      }
      return reply;
    });
    lastWrite = written.then(() => {}, () => {});
    return written;
  }

  // The latest write failed: the page's list goes back to what the configuration holds.
  function revertToSaved() {
    macroList = structuredClone(savedList);
    for (const fn of [...loadedListeners]) fn(macroList);
    store.notify?.();
  }

  // Writes the list and, only once that write has succeeded, sends the saved macros to the keyboard and
  // schedules its store (a failed write leaves the keyboard as it was, so it never plays steps the PC does not
  // keep, and takes the change out of the page's list unless a later write carries it). Answers
  // {write, uploaded}: the configuration write, and the uploads (never failing) after it.
  function saveList(ids = []) {
    const write = writeList(macroList);
    const n = writesSent;
    const queued = ids.length ? withCallers(ids) : [];
    write.then(scheduleStoreWrite, () => {
      if (n === writesSent) revertToSaved();
    });
    const uploaded = write.then(() => (queued.length ? queueUpload(queued) : undefined), () => undefined);
    return { write, uploaded };
  }

  // Writes the list; answers the configuration write (callers may go on without waiting).
  function saveMacros(id) {
    const { write } = saveList(id === undefined || id === null ? [] : [id]);
    write.catch(() => {});
    return write;
  }

  // A change of the list made whole or not at all: `change` (list → new list, replacing the entries it changes
  // instead of changing them in place) gives the list to write; only once the configuration holds it does the
  // change reach the page's list, the keyboard's macro store and the slots of `ids` and of the macros calling
  // them. A failed write changes nothing and rejects with its error. Completes once the keyboard holds the
  // uploads.
  // options: extra (other configuration keys written in the same write), waitUploads (false: completes once
  // written, the uploads going on behind).
  // notes: what to add to "macroStore" in the same write (this PC's notes of a deletion made or undone), or a function
  // answering it when the change's turn comes.
  // Changes go one at a time: each is made to the list as the one before left it, since one made to the list of
  // before an earlier change that is still being written would write that earlier change away (a macro deleted
  // and written so would come back with the next change). One whose turn comes in another connection than the one
  // it was begun in is not made (rejects with CHANGE_GONE_TEXT): the list by then may be another keyboard's (the
  // browser edition keeps one for each), which must not get it.
  async function commitMacros(change, ids = [], { extra = {}, waitUploads = true, notes = {} } = {}) {
    const begun = connection;
    const turn = commitsDone.then(async () => {
      if (connection !== begun) throw new Error(CHANGE_GONE_TEXT);
      const fields = typeof notes === 'function' ? notes() : notes;
      await writeList(change(macroList.slice()), { extra, storeFields: { pending: true, ...fields } });
      macroList = change(macroList.slice());
    });
    commitsDone = turn.catch(() => {});
    await turn;
    scheduleStoreWrite();
    const queued = withCallers(ids);
    if (!queued.length) return;
    const uploaded = queueUpload(queued);
    if (waitUploads) await uploaded;
  }

  // The list read from the keyboard's store, written with the store's state in one write; the page's list
  // follows once the configuration holds it, and those who show it hear of it as of a list loaded.
  // extra: other configuration keys of the same write; moves: [{from, to}], macros the merge gave another id, and
  // replaced: ids where the store's macro took the place of the PC's, and deleted: ids the merge took out of the list
  // (deleted at another computer), told to whoever holds one by its id once the page's list has them.
  async function replaceMacros(list, storeFields, { extra = {}, moves = [], replaced = [], deleted = [] } = {}) {
    await writeList(list, { storeFields, extra });
    macroList = list;
    for (const fn of [...loadedListeners]) fn(macroList);
    tellMoves(moves, replaced, deleted);
  }

  const movedListeners = new Set();
  function tellMoves(moves = [], replaced = [], deleted = []) {
    if (!moves.length && !replaced.length && !deleted.length) return;
    const map = new Map(moves.map((m) => [m.from, m.to]));
    for (const fn of [...movedListeners]) fn(map, new Set(replaced), new Set(deleted));
  }

  // The retired list with `entries` (PC versions a merge replaced) added, stamped now, the last RETIRED_KEPT kept;
  // without those `list` (the list the merge leaves) holds again, told by `returns` or as they are (liveFinder): a
  // macro back in the list is not offered again. Answers null when that leaves the retired list as it was.
  async function withdrawnWith(entries, { list = null, returns = [] } = {}) {
    const when = now().toISOString();
    const before = await readRetiredMacros();
    const live = list ? liveFinder(list, returns) : null;
    const dead = (m) => !live || live(m) === null;
    const kept = before.filter(dead);
    const added = entries.filter(dead);
    if (list && kept.length === before.length && !added.length) return null;
    return [...kept, ...added.map((m) => ({ ...m, retiradaEl: when }))].slice(-RETIRED_KEPT);
  }

  // Removes the macro with every call of it blanked, and saves with its id (which clears its slot; with keepSlot,
  // the slot is left to the caller, to empty once the keyboard's store no longer holds the macro). The macros
  // that called it, directly or not, are sent again too, so no slot keeps calling an id the next new macro may
  // take. A failed write keeps all of it as it was. Completes once the keyboard holds all that.
  async function dropMacroLocally(id, { keepSlot = false } = {}) {
    const callers = callersOf(id);
    const entry = findMacro(id);
    const blanked = (m) => {
      if (!stepsOf(m).some((s) => s?.type === 'call' && s.macro === id)) return m;
      return { ...m, actions: stepsOf(m).map((s) => (s?.type === 'call' && s.macro === id ? { ...s, macro: null } : s)) };
    };
    await commitMacros((list) => list.filter((m) => m?.id !== id).map(blanked), keepSlot ? callers : [id, ...callers],
      { notes: () => (entry ? deletionNotes(entry) : {}) });
  }

  // What "macroStore" keeps of the deletions made through the page, recorded in the write that makes them: "borrar",
  // those the keyboard's store has not named yet (its next write names them, whatever the list then holds at their
  // ids); "mias", the last RETIRED_KEPT made here ({id, crc, name}), by which one that comes back is told here.
  const notesOf = (key) => {
    const list = config.get?.()?.macroStore?.[key];
    return Array.isArray(list) ? list : [];
  };
  function deletionNotes(entry) {
    const made = { id: entry.id, crc: macroCrc(entry) };
    return {
      borrar: [...notesOf('borrar'), made].slice(-RETIRED_KEPT),
      mias: [...notesOf('mias'), { ...made, name: shownName(entry) }].slice(-RETIRED_KEPT),
    };
  }

  // "Recuperar": the withdrawn macro `wanted` back in the list as `entry` (its id and name free here), out of the
  // withdrawn ones (`rest` left) in the same write, and to the keyboard. The deletion the keyboard's store named at
  // its id is answered ("volver", written with the store): the computer that made it is told it came back, and why.
  // The return names where it came back ("ahora", the id it takes here, when not its old one), by which the computer
  // that deleted it names it, and a copy of that version restored later finds it. An entry whose macro the list
  // holds again (brought back elsewhere, or as it is: see liveFinder) only leaves the withdrawn ones: nothing is added.
  // Answers the id the macro has in the list.
  async function recoverWithdrawn(wanted, entry, rest) {
    const copy = { ...wanted };
    delete copy.retiradaEl;
    const crc = macroCrc(copy);
    const live = liveFinder(macroList, knownReturns())(copy);
    if (live !== null) {
      await commitMacros((list) => list, [], { extra: { macrosRetiradas: rest } });
      return live;
    }
    const named = notesOf('borradas').filter((d) => d?.id === wanted.id && Number.isInteger(d?.crc));
    const answered = named.find((d) => d.crc === crc) ?? named.at(-1) ?? { id: wanted.id, crc };
    const back = { id: answered.id, crc: answered.crc, por: 'recuperada', ...(entry.id !== answered.id ? { ahora: entry.id } : {}) };
    const notes = () => ({ volver: [...notesOf('volver'), back].slice(-RETIRED_KEPT) });
    await commitMacros((list) => [...list.filter((m) => m?.id !== entry.id), entry], [entry.id], { extra: { macrosRetiradas: rest }, notes });
    return entry.id;
  }
  // The returns this PC knows of: those its keyboard's store named when the list last met it, and its own not in it yet.
  const knownReturns = () => [...notesOf('vueltas'), ...notesOf('volver')];
  // Where the list, as it is now, holds the macro an entry is a version of (liveFinder).
  const liveIdsNow = () => liveFinder(macroList, knownReturns());

  function nameUnnamedMacros() {
    let changed = 0;
    for (const m of macroList) {
      if (!isListedMacro(m) || (typeof m.name === 'string' && m.name.trim())) continue;
      const name = macroDisplayName(m);
      m.name = name;
      m.auto = name;
      changed++;
    }
    if (changed) saveList().write.catch(() => {});
    return changed;
  }

  // The id the recording hotkey records into (it runs it as a key would), or null.
  function hotkeysTarget() {
    let grabadora = null;
    try {
      grabadora = config?.get?.()?.grabadora ?? null;
    } catch {
      // no configuration read yet: no target
    }
    return hotkeyTarget(grabadora, macroList);
  }

  // The places that run the macro at `id`, the recording hotkey included.
  function usagesWithHotkey(id) {
    const uses = macroUsages(id, usageContext());
    return hotkeysTarget() === id ? [...uses, HOTKEY_USE] : uses;
  }

  function usageContext() {
    const archived = typeof archive?.cachedArchive === 'function' ? archive.cachedArchive() : null;
    return { profiles: store.profiles ?? [], archived: archived ?? [], variants: variants(), macros: macroList };
  }

  function clearCallsTo(id) {
    const changed = [];
    for (const m of macroList) {
      if (m?.id === id) continue;
      let touched = false;
      for (const s of stepsOf(m)) {
        if (s?.type === 'call' && s.macro === id) {
          s.macro = null;
          touched = true;
        }
      }
      if (touched) changed.push(m);
    }
    return changed;
  }

  const eligible = (entry) => isDeviceEligible(entry, ctx());

  function keyNeedsPc(action, { knob = false } = {}) {
    if (!action || Number(action.modifier) !== MOD_MACRO) return false;
    if (knob && Number(action.type) !== KNOB_KEY_TYPE) return false;
    const m = findMacro(Number(action.keycode));
    // an empty macro does nothing anywhere: it does not need the PC either
    const empty = !stepsOf(m).length && !(Array.isArray(m?.events) && m.events.length);
    return !!m && !empty && !eligible(m);
  }

  // A key's own text, program, power or plugin macro, which the key's tabs show and change; a one-step macro
  // of the user's list is a macro like any other there (its key shows the macro picker).
  const single = (type) => (id) => {
    const m = findMacro(id);
    return onlyStep(m)?.type === type && !isListedMacro(m);
  };

  // --- the device half

  const hasMacros = () => connected() && hasFeature(info(), 'macros');
  // Nothing of a macro goes to a keyboard whose macro store has not been read in this connection.
  const slotsWritable = () => deps.slotsWritable?.() !== false;
  const maxMacros = () => maxMacrosOf(info());
  const orphanCleanupApplies = () => connected() && isWheel(info()) && hasFeature(info(), 'macros') && !hasFeature(info(), 'macroGc');

  // GET_MACRO whose "ERR:" reply fails (the client's getMacro reads it as an empty slot).
  async function readSlot(id) {
    if (typeof client.request !== 'function') return client.getMacro(id);
    const steps = [];
    const prefix = `MACRO:${id}:STEP:`;
    await client.request(`GET_MACRO:${id}`, {
      collect(line) {
        if (!line.startsWith(prefix)) return false;
        const f = line.slice(prefix.length).split(':');
        if (f.length !== 6 || !f.every((x) => /^-?\d+$/.test(x))) return false;
        const [i, type, a, b, repeat, gap] = f.map(Number);
        if (i < 0 || i >= 1000) return false;
        steps[i] = { type, a, b, repeat, gap };
        return true;
      },
      match: (line) => line === `MACRO:${id}:END`,
      fail: (line) => line.startsWith('ERR:'),
      result: steps,
    });
    return steps;
  }

  async function deviceHasSteps(id, steps) {
    try {
      return sameSlotSteps(await readSlot(id), steps);
    } catch {
      return false;
    }
  }

  async function writeMacroSteps(id, steps) {
    try {
      for (let i = 0; i < steps.length; i++) {
        const s = steps[i];
        await client.setMacroStep(id, i, s.type, s.a, s.b, s.repeat, s.gap);
      }
      await client.truncateMacro(id, steps.length);
      markDirty();
      return true;
    } catch {
      await Promise.resolve().then(() => client.clearMacro(id)).catch(() => {});
      markDirty();
      return false;
    }
  }

  async function uploadMacro(id) {
    if (!hasMacros() || !slotsWritable() || !Number.isInteger(id) || id < 0 || id >= maxMacros()) return false;
    const m = findMacro(id);
    if (!m || !eligible(m)) {
      if (await deviceHasSteps(id, [])) return true;
      await Promise.resolve().then(() => client.clearMacro(id)).catch(() => {});
      markDirty();
      return true;
    }
    const steps = encodeMacro(m, { flow: hasFeature(info(), 'macroFlow') });
    if (await deviceHasSteps(id, steps)) return true;
    if (await writeMacroSteps(id, steps)) return true;
    if (orphanCleanupApplies() && (await clearOrphanSlots({ tambienBiblioteca: true })) > 0) {
      return writeMacroSteps(id, steps);
    }
    return false;
  }

  // Every profile with all its pages, each with key and knob lists.
  function profilesKnown() {
    const profiles = store.profiles;
    if (!store.profilesComplete || !Array.isArray(profiles) || !profiles.length) return false;
    return profiles.every((p) => {
      const pages = p?.pages;
      const count = Math.max(1, Number(p?.pageCount) || 0);
      return Array.isArray(pages) && pages.length >= count
        && pages.every((g) => Array.isArray(g?.keys) && Array.isArray(g?.rotary));
    });
  }

  function addProfileIds(set, profile) {
    for (const page of Array.isArray(profile?.pages) ? profile.pages : []) {
      for (const [, a] of slotEntries(page?.keys)) if (Number(a?.modifier) === MOD_MACRO) set.add(Number(a.keycode));
      for (const [, a] of slotEntries(page?.rotary)) {
        if (Number(a?.type) === KNOB_KEY_TYPE && Number(a?.modifier) === MOD_MACRO) set.add(Number(a.keycode));
      }
    }
  }

  // The ids that keys, knobs, variants and archived profiles run, with the macros those call and the
  // recordings that used reset keys act on; null while some of that is not known.
  function macroIdsInUse() {
    if (!profilesKnown()) return null;
    const set = new Set();
    const target = hotkeysTarget();
    if (target !== null) set.add(target);
    for (const p of store.profiles) addProfileIds(set, p);
    for (const v of variants()) addProfileIds(set, { pages: [{ keys: v?.keys, rotary: v?.rotary }] });
    if (hasFeature(info(), 'profileArchive')) {
      const archived = typeof archive?.cachedArchive === 'function' ? archive.cachedArchive() : null;
      if (!Array.isArray(archived)) return null;
      for (const e of archived) addProfileIds(set, e?.data);
    }
    for (const id of calleesOf([...set], findMacro)) set.add(id);
    for (const m of macroList) {
      if (isResetKey(m) && set.has(m.id) && Number.isInteger(m.target)) set.add(m.target);
    }
    return set;
  }

  async function clearOrphanSlots({ tambienBiblioteca = false } = {}) {
    if (!orphanCleanupApplies()) return 0;
    const inUse = macroIdsInUse();
    if (!inUse) return 0;
    const kept = new Set(inUse);
    if (!tambienBiblioteca) for (const m of macroList) if (eligible(m)) kept.add(m.id);
    let cleared = 0;
    try {
      for (let slot = 0; slot < maxMacros(); slot++) {
        if (kept.has(slot)) continue;
        const held = await readSlot(slot);
        if (!held.length) continue;
        await client.clearMacro(slot);
        cleared++;
      }
    } catch {
      // the scan ends at its first failure
    }
    if (cleared) {
      markDirty();
      log.info?.(`[macros] vaciadas ${cleared} secuencias huérfanas de la rueda`);
    }
    return cleared;
  }

  async function readConfigKey(key) {
    try {
      return (await config.load())?.[key];
    } catch {
      return undefined;
    }
  }

  async function readRetiredMacros() {
    const list = await readConfigKey('macrosRetiradas');
    return Array.isArray(list) ? list : [];
  }

  async function readMacrosOnDevice() {
    const list = await readConfigKey('macrosOnDevice');
    return Array.isArray(list) ? list : null;
  }

  async function syncAllMacrosToDevice() {
    if (!hasMacros() || !slotsWritable()) return;
    await loadMacros();
    await learnSlots();
    await clearOrphanSlots();
    const onDevice = await readMacrosOnDevice();
    for (const m of [...macroList]) {
      if (!eligible(m) && Array.isArray(onDevice) && !onDevice.includes(m.id)) continue;
      await uploadMacro(m.id);
    }
    // ids the device held for macros gone from the list meanwhile
    for (const id of onDevice ?? []) if (!findMacro(id)) await uploadMacro(id);
    const ids = macroList.filter((m) => m.id < maxMacros() && eligible(m)).map((m) => m.id);
    await config.patch({ macrosOnDevice: ids });
  }

  const unnamed = (m) => !isNamedMacro(m);

  async function pruneUnusedMacros() {
    const wait = deps.variants?.waitForVariants;
    const ready = typeof wait === 'function' ? await Promise.resolve().then(wait).catch(() => false) : true;
    if (!ready) return 0;
    await restoreRetiredMacros();
    const inUse = macroIdsInUse();
    if (!inUse) return 0;
    await loadMacros();
    let candidates = macroList.filter((m) => !inUse.has(m.id) && unnamed(m));
    // A macro that a kept macro calls stays.
    for (;;) {
      const gone = new Set(candidates.map((m) => m.id));
      const kept = macroList.filter((m) => !gone.has(m.id)).map((m) => m.id);
      const called = calleesOf(kept, findMacro);
      const next = candidates.filter((m) => !called.has(m.id));
      if (next.length === candidates.length) break;
      candidates = next;
    }
    if (!candidates.length) return 0;
    const gone = new Set(candidates.map((m) => m.id));
    const when = now().toISOString();
    const retired = [...(await readRetiredMacros()), ...candidates.map((m) => ({ ...m, retiradaEl: when }))].slice(-RETIRED_KEPT);
    const onDevice = await readMacrosOnDevice();
    await commitMacros((list) => list.filter((m) => !gone.has(m.id)), [], { extra: { macrosRetiradas: retired } });
    for (const m of candidates) {
      if (!Array.isArray(onDevice) || onDevice.includes(m.id)) await uploadMacro(m.id);
    }
    store.notify?.();
    return candidates.length;
  }

  // The macros of the Macros view that came back from the withdrawn ones (a key, knob, variant, archived profile or
  // call known only since runs them), named with where they are used; a key's own unlisted macro comes back unsaid.
  function tellRestored(list) {
    if (!list.length) return;
    const one = (m) => {
      const uses = usagesWithHotkey(m.id).map((u) => u?.texto).filter(Boolean);
      return `«${shownName(m)}»${uses.length ? ` (${uses.join(', ')})` : ''}`;
    };
    const names = list.map(one);
    const words = names.length === 1
      ? `${names[0]} vuelve de las macros retiradas, porque aquí se usa`
      : `${names.slice(0, -1).join(', ')} y ${names.at(-1)} vuelven de las macros retiradas, porque aquí se usan`;
    log.info?.(`[macros] ${words}`);
    try {
      deps.tell?.(`${words}.`);
    } catch {
      // the console has it
    }
  }

  async function restoreRetiredMacros() {
    const inUse = macroIdsInUse();
    if (!inUse) return 0;
    await loadMacros();
    let retired = await readRetiredMacros();
    const restored = [];
    const present = new Set(macroList.map((m) => m.id));
    let wanted = [...inUse].filter((id) => !present.has(id));
    while (wanted.length) {
      const next = [];
      for (const id of wanted) {
        if (present.has(id)) continue;
        const last = [...retired].reverse().find((e) => e?.id === id);
        if (!last) continue;
        const entry = { ...last };
        delete entry.retiradaEl;
        restored.push(entry);
        present.add(id);
        retired = retired.filter((e) => e?.id !== id);
        // what it calls comes back with it
        for (const s of stepsOf(entry)) if (s?.type === 'call' && Number.isInteger(s.macro)) next.push(s.macro);
      }
      wanted = next.filter((id) => !present.has(id));
    }
    if (!restored.length) return 0;
    const back = new Set(restored.map((m) => m.id));
    await commitMacros((list) => [...list.filter((m) => !back.has(m?.id)), ...restored].sort((a, b) => a.id - b.id), [], { extra: { macrosRetiradas: retired } });
    for (const m of restored) await uploadMacro(m.id);
    store.notify?.();
    tellRestored(restored.filter(isListedMacro));
    return restored.length;
  }

  return {
    get macroList() {
      return macroList;
    },
    loadMacros,
    getMacros,
    setMacros,
    findMacro,
    nextMacroId,
    ensureMacro,
    saveMacros,
    commitMacros,
    replaceMacros,
    // the list as the configuration holds it, and the number of list writes sent so far
    savedMacros: () => savedList,
    writesSent: () => writesSent,
    dropMacroLocally,
    recoverWithdrawn,
    liveFinder: liveIdsNow,
    // settles once the changes of the list begun so far are in it (written or failed)
    changesSettled: () => commitsDone,
    nameUnnamedMacros,
    onMacrosLoaded(fn) {
      loadedListeners.add(fn);
      return () => loadedListeners.delete(fn);
    },
    // fn(map old id → new id, set of ids, set of ids): macros a merge with the keyboard's store moved to another id,
    // the ids whose macro is now the store's own (the PC's version withdrawn), and the ids whose macro it took out
    // of the list (deleted at another computer).
    onMacrosMoved(fn) {
      movedListeners.add(fn);
      return () => movedListeners.delete(fn);
    },
    withdrawnWith,
    idsKeysUse,
    slotsHoldingOthers,
    macroDisplayName,
    uniqueMacroName: (base, ignoreId) => uniqueMacroName(macroList, base, ignoreId),
    isListedMacro,
    isNamedMacro,
    macroKeyLabel: (action) => macroKeyLabel(action, ctx()),
    keyActionLabel: (action) => keyActionLabel(action, ctx()),
    macroUsages: usagesWithHotkey,
    // every listed id's usages at once (id → usages), for a view of the whole list
    allMacroUsages: () => allMacroUsages(usageContext()),
    groupMacrosByUse: (macros = macroList, usages = null) => groupMacrosByUse(macros, { ...usageContext(), usages }),
    duplicateMacro: (entry, newId) => duplicateMacro(entry, newId, macroList),
    clearCallsTo,
    keyNeedsPc,
    macroNeedsPcReason: (entry) => macroNeedsPcReason(entry, ctx()),
    isDeviceEligible: eligible,
    encodeMacro: (entry) => encodeMacro(entry, { flow: hasFeature(info(), 'macroFlow') }),
    maxMacros,
    maxDeviceSteps: () => maxDeviceStepsOf(info()),
    isOpenMacro: single('open_app'),
    isTextMacro: single('text'),
    isPowerMacro: single('system_power'),
    isPluginMacro: single('plugin'),
    pluginStepOf: (id) => (single('plugin')(id) ? onlyStep(findMacro(id)) : null),
    isRecordingMacro: (id) => isRecording(findMacro(id)) || isResetKey(findMacro(id)),
    uploadMacro,
    writeMacroSteps,
    deviceHasSteps,
    clearOrphanSlots,
    macroIdsInUse,
    learnSlots,
    syncAllMacrosToDevice,
    pruneUnusedMacros,
    restoreRetiredMacros,
    readRetiredMacros,
    readMacrosOnDevice,
    uploadsSettled: () => uploads,
  };
}
