// Backup documents ("dalu-backup", version 5): the quick and complete snapshots read from the device, the
// copy built from the interface's own model (kept as the PC copy of each device), the restore of a document
// into the device, the verification that lists every difference, and the settings card's save and load flows.
import { deviceWords, hasFeature, nameLength, labelLength, macroSlotCount } from './features.js';
import { lineSafeText, cutToBytes } from './device-client.js';
import { bytesToHex, hexToBytes } from './hex.js';
import { createProgress } from './progress.js';
import { MOD_MACRO } from './keycodes.js';
import { calleesOf, liveFinder } from './macro-model.js';
import { decodeMacroStore } from './macro-store.js';
import { repointBindings, repointCalls } from './macro-holders.js';
import { JOB, REFUSED, UNHELD, waitText, waitingText } from './device-jobs.js';
import {
  LABEL_SLOTS, KEY_SLOTS, ROTARY_SLOTS, SCROLL_SLOTS, SCREEN_SLOTS, DEFAULT_DETENTS, iconToHex,
} from './profile-model.js';
import {
  crc32, sortedCopy, sameValue, readDeviceBlob, writeDeviceBlob, blobsEqual, blobCopyOf,
} from './backup-blob.js';

export { crc32, readDeviceBlob, writeDeviceBlob, blobsEqual, sortedCopy, sameValue };

export const BACKUP_FORMAT = 'dalu-backup';
export const BACKUP_VERSION = 5;
export const KEPT_CONFIG_KEYS = Object.freeze([
  'macros', 'macroStore', 'macrosRetiradas', 'macrosOnDevice', 'wheelDial', 'autoProfile', 'profileVariants', 'plugins',
]);
export const NOT_CONNECTED = 'Teclado no conectado';
export const RESTORE_RECORD_KEY = 'restauracion';
export const FILMING_REFUSAL = 'Con el modo grabación puesto no se restaura ninguna copia: quítalo antes.';
export const RECORD_FAILED = 'La restauración no ha empezado porque no se pudo anotar en la configuración';
export const EMPTY_BACKUP = 'La copia no tiene ningún perfil: no hay nada que restaurar. No se ha escrito nada en el aparato';
const PROFILE_ICON_SLOT = 20;
// A knob's action that plays a key (a macro, with the macro modifier), and the device step that calls a macro.
const KNOB_KEY = 2;
const CALL_STEP = 7;
const ICON_HEX = 720;
const DIFF_LIMIT = 200;

const int = (v, fallback = 0) => (Number.isFinite(Number(v)) && v !== null && v !== '' ? Math.trunc(Number(v)) : fallback);
const isInt = (v) => Number.isInteger(v);
const bit = (mask, n) => (Number(mask) >>> 0) & (1 << n) ? true : false;

// The record of a restore that did not finish in the configuration document `doc`: {fichero, savedAt, copy (the
// document, null when it cannot be read), aparato (the key of the device it was writing, or null)}, or null.
// With `key` (a device's), only a record naming that device, or naming none (written before records named it).
export function restoreRecordIn(doc, key) {
  if (!restoreUnfinishedIn(doc, key)) return null;
  const r = doc[RESTORE_RECORD_KEY];
  const aparato = typeof r.aparato === 'string' && r.aparato !== '' ? r.aparato : null;
  let copy;
  try {
    copy = JSON.parse(r.copia);
  } catch {
    copy = null;
  }
  return { fichero: typeof r.fichero === 'string' ? r.fichero : null, savedAt: r.savedAt ?? null, copy, aparato };
}

// Whether `doc` holds the record of a restore that did not finish (on the device `key`, when given), without
// reading the copy it keeps.
export function restoreUnfinishedIn(doc, key) {
  const r = isObject(doc) ? doc[RESTORE_RECORD_KEY] : null;
  if (!isObject(r) || r.estado !== 'en curso' || typeof r.copia !== 'string') return false;
  const aparato = typeof r.aparato === 'string' && r.aparato !== '' ? r.aparato : null;
  return key === undefined || !aparato || aparato === key;
}

// What a restore says of the macro slots its keys run that neither the copy nor the page's list holds.
export function missingMacrosText(ids) {
  const list = ids.length === 1 ? `la macro ${ids[0]}` : `las macros ${ids.slice(0, -1).join(', ')} y ${ids.at(-1)}`;
  return `Sin restaurar: ${list}, que usan sus teclas; ni la copia ni tu lista de macros ${ids.length === 1 ? 'la tienen' : 'las tienen'}`;
}

// --- the macros a copy's keys run, restored onto a keyboard that may hold other macros at their ids

const macroName = (m) => String(m?.name ?? '').trim();
const quotedMacro = (m) => `«${macroName(m) || `Macro ${m?.id}`}»`;

// The macros a copy holds by id: the PC's list it kept ("config"."macros"), with its keyboard store's entries
// ("macrosTeclado"."almacen") over them. A store that cannot be read adds nothing.
export async function copyMacros(D) {
  const byId = new Map();
  for (const m of Array.isArray(D?.config?.macros) ? D.config.macros : []) if (isObject(m) && isInt(m.id)) byId.set(m.id, m);
  const blob = D?.macrosTeclado?.almacen;
  if (blob?.len && typeof blob.hex === 'string') {
    try {
      for (const m of await decodeMacroStore(hexToBytes(blob.hex))) byId.set(m.id, m);
    } catch {
      // the list it kept is what is known
    }
  }
  return byId;
}

// The macro ids the keys and knobs of the copy's first `n` profiles run, with the ids those call (by the copy's
// macros, else by the slot steps it recorded), in the order met.
export function copyBoundIds(D, n, copy) {
  const ids = [];
  const add = (id) => {
    if (isInt(id) && id >= 0 && !ids.includes(id)) ids.push(id);
  };
  for (const C of (D?.profiles ?? []).slice(0, n)) {
    for (const page of pagesOf(C) ?? [C]) {
      for (const a of Object.values(page?.keys ?? {})) if (int(a?.modifier) === MOD_MACRO) add(int(a.keycode));
      for (const a of Object.values(page?.rotary ?? {})) if (int(a?.type) === KNOB_KEY && int(a?.modifier) === MOD_MACRO) add(int(a.keycode));
    }
  }
  for (let i = 0; i < ids.length; i++) {
    const entry = copy.get(ids[i]);
    if (entry) {
      for (const st of Array.isArray(entry.actions) ? entry.actions : []) if (st?.type === 'call') add(st.macro);
    } else {
      for (const st of normaliseSteps(D?.macrosTeclado?.pasos?.[ids[i]])) if (st.type === CALL_STEP) add(st.a);
    }
  }
  return ids;
}

// What a restore does with the macros the copy's keys run (`bound`, with the copy's macros `copy` by id) on a
// keyboard whose list is `list`, where `busy` ids are run by something else (keys, knobs, slots): a macro the list
// holds at that id under the same name, or with the same steps, is that one, kept as the list has it; one whose id
// is free here is added
// at it; one whose id holds another macro here is added under a free id (below `slots`), and the copy's keys and
// calls are re-pointed to it. One the list holds under another id (brought back there from the withdrawn macros, or
// as it is but for its id: `sameAs(entry)` answers that id, or null) is that one: its keys and calls are re-pointed
// to it and nothing is added. Answers {adds: entries to add, map: old id → new id, moved: [{entry, from, here}],
// found: [{entry, from, to}], absent: ids neither the copy, its recorded slots nor the list hold}.
export function planCopyMacros({ bound, copy, list, busy = new Set(), slots = 64, recorded = () => [], sameAs = liveFinder(list) }) {
  const mine = new Map((list ?? []).filter((m) => isObject(m) && isInt(m.id)).map((m) => [m.id, m]));
  const adds = [];
  const moving = [];
  const absent = [];
  const found = [];
  const used = new Set([...mine.keys(), ...busy, 0]);
  for (const id of bound) {
    const theirs = copy.get(id);
    const here = mine.get(id);
    if (!theirs) {
      if (!here && !recorded(id).length) absent.push(id);
      continue;
    }
    // the same macro: renamed here since, or its steps changed here since, as the merge with a store tells them
    if (here && (macroName(here) === macroName(theirs) || sameValue(here.actions ?? [], theirs.actions ?? []))) continue;
    const elsewhere = sameAs(theirs);
    if (isInt(elsewhere) && elsewhere !== id && mine.has(elsewhere)) {
      found.push({ entry: theirs, from: id, to: elsewhere });
      continue;
    }
    if (!here && !busy.has(id)) {
      adds.push(structuredClone(theirs));
      used.add(id);
      continue;
    }
    moving.push({ theirs, here });
  }
  const map = new Map(found.map((f) => [f.from, f.to]));
  const moved = [];
  for (const { theirs, here } of moving) {
    let to = 1;
    while (used.has(to)) to++;
    if (to >= slots) break;
    used.add(to);
    map.set(theirs.id, to);
    moved.push({ entry: theirs, from: theirs.id, to, here: here ?? null });
    adds.push({ ...structuredClone(theirs), id: to });
  }
  return { adds: repointCalls(adds, map).macros, map, moved, found, absent };
}

// The confirmation's words for a plan (planCopyMacros), or '' when it adds nothing and misses nothing.
export function copyMacrosText({ adds = [], moved = [], found = [], absent = [] } = {}) {
  const parts = [];
  const movedTo = new Set(moved.map((m) => m.to));
  const inPlace = adds.filter((m) => !movedTo.has(m.id));
  for (const m of moved) {
    parts.push(`${quotedMacro(m.entry)} se añade como la macro ${m.to}, porque en este teclado la ${m.from} ${m.here ? `es ${quotedMacro(m.here)}` : 'ya está en uso'}`);
  }
  for (const m of inPlace) parts.push(`${quotedMacro(m)} se añade como la macro ${m.id}`);
  let text = parts.length ? `Sus teclas usan macros que este teclado no tiene: ${parts.join('; ')}.` : '';
  if (found.length) {
    const one = found.length === 1;
    const known = found.map((f) => `${quotedMacro(f.entry)} es aquí la macro ${f.to} (en la copia, la ${f.from})`);
    text += `${text ? ' ' : ''}Sus teclas usan ${one ? 'una macro' : 'macros'} que este teclado ya tiene con otro número, y usarán ${one ? 'esa' : 'esas'}: ${known.join('; ')}.`;
  }
  if (absent.length) {
    const ids = absent.length === 1 ? `la macro ${absent[0]}` : `las macros ${absent.slice(0, -1).join(', ')} y ${absent.at(-1)}`;
    text += `${text ? ' ' : ''}No vendrá${absent.length === 1 ? '' : 'n'} ${ids}, que usan sus teclas: ni la copia ni tu lista de macros ${absent.length === 1 ? 'la tienen' : 'las tienen'}.`;
  }
  return text;
}

// The copy with its keys and knobs re-pointed by `map` (old id → new id).
export function copyWithKeysRepointed(D, map) {
  if (!map.size) return D;
  const out = structuredClone(D);
  for (const C of out.profiles ?? []) {
    for (const page of pagesOf(C) ?? []) {
      repointBindings(page.keys, map);
      repointBindings(page.rotary, map, { knob: true });
    }
    repointBindings(C.keys, map);
    repointBindings(C.rotary, map, { knob: true });
  }
  return out;
}

// A page's five fields as plain data, always of full size.
export function pageCopy(page) {
  const p = page ?? {};
  return {
    labels: Array.from({ length: LABEL_SLOTS }, (_, i) => String(p.labels?.[i] ?? '')),
    keys: Array.from({ length: KEY_SLOTS }, (_, i) => ({ modifier: int(p.keys?.[i]?.modifier), keycode: int(p.keys?.[i]?.keycode) })),
    rotary: Array.from({ length: ROTARY_SLOTS }, (_, i) => {
      const r = p.rotary?.[i];
      return { type: int(r?.type), modifier: int(r?.modifier), keycode: int(r?.keycode) };
    }),
    scroll: Array.from({ length: SCROLL_SLOTS }, (_, i) => {
      const s = p.scroll?.[i];
      return { detentsPerRev: s ? int(s.detentsPerRev, DEFAULT_DETENTS) : DEFAULT_DETENTS, invert: !!s?.invert };
    }),
    oledMask: int(p.oledMask) >>> 0,
  };
}

// The page of a profile object written by writeProfileFromObject: every list at full size.
export const normalisePage = (page) => {
  const c = pageCopy(page);
  return { labels: c.labels, keys: c.keys, rotary: c.rotary, scroll: c.scroll };
};

// The backup-shaped copy of the store, without any device request: settings, and for every profile its
// current page's fields, every page, and the cached icons of its current page and its profile icon.
// options: state (the store and its operations), cache (the icon cache), now (a Date).
export function snapshotFromModel(options = {}) {
  const { state, cache } = options;
  const store = state.store;
  const now = options.now ?? new Date();
  return {
    format: BACKUP_FORMAT,
    version: BACKUP_VERSION,
    savedAt: now.toISOString(),
    firmware: store.deviceInfo?.fw || null,
    timeout: store.timeout,
    activeProfile: store.activeProfileIdx,
    maxProfiles: store.maxProfiles,
    profiles: store.profiles.map((profile, index) => {
      const pages = (profile?.pages ?? []).map(pageCopy);
      const iconsPage = int(profile?.pageIdx);
      const current = pageCopy(profile?.pages?.[iconsPage] ?? profile?.pages?.[0]);
      const icons = {};
      for (let slot = 0; slot < SCREEN_SLOTS; slot++) {
        const bytes = cache.iconOf(index, slot, iconsPage);
        if (bytes) icons[slot] = iconToHex(bytes);
      }
      const profileIcon = cache.profileIconOf(index);
      return {
        name: String(profile?.name ?? ''),
        labels: current.labels,
        keys: current.keys,
        rotary: current.rotary,
        scroll: current.scroll,
        pageCount: Math.max(1, int(profile?.pageCount) || pages.length),
        maxPages: Math.max(1, int(profile?.maxPages)),
        pages,
        iconsPage,
        icons,
        profileIcon: profileIcon ? iconToHex(profileIcon) : null,
      };
    }),
  };
}

// Device macro steps as the backup keeps them.
export function normaliseSteps(steps) {
  return (Array.isArray(steps) ? steps : []).map((s) => ({
    type: s?.type ?? 0, a: s?.a ?? 0, b: s?.b ?? 0, repeat: s?.repeat ?? 1, gap: s?.gap ?? 0,
  }));
}

// --- checking a document from outside before anything is written
//
// A document is refused whole, before any device request, when a value it would write has the wrong type or
// lies outside what the keyboard takes: the message names the field (its path in the file) and what is wrong.

const isHex = (text, length) => typeof text === 'string' && text.length === length && /^[0-9a-fA-F]*$/.test(text);
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// The device's ranges of the values a restore writes.
export const BACKUP_RANGES = Object.freeze({
  modifier: [0, 255],
  keycode: [0, 255],
  rotaryType: [0, 7],
  detents: [1, 255],
  profileIndex: [0, 255],
  pageCount: [1, 255],
  oledMask: [0, 2 ** 21 - 1],
  setting: [0, 255],
  demoAuto: [0, 65535],
  macroId: [0, 255],
  macroArg: [-2147483648, 4294967295],
  macroRepeat: [1, 255],
  macroGap: [0, 32767],
});
const SETTING_RANGES = Object.freeze({
  perfilActivo: BACKUP_RANGES.profileIndex,
  pagina: [0, 254],
  timeout: BACKUP_RANGES.setting,
  intro: BACKUP_RANGES.setting,
  helpExit: BACKUP_RANGES.setting,
  menuKeyMode: [0, 1],
  rotInvert: [0, 7],
  menuEncoder: [0, 2],
  haptic: [0, 3],
  hapticLevel: [0, 3],
  demoAuto: BACKUP_RANGES.demoAuto,
});
const ANIM_SPEED_RANGE = [25, 255];

export function damagedText(field, problem) {
  return `La copia está dañada (${field}: ${problem}): no se ha escrito nada en el aparato`;
}

function refuse(field, problem) {
  throw new Error(damagedText(field, problem));
}

const where = (path, key) => (typeof key === 'number' ? `${path}[${key}]` : path ? `${path}.${key}` : key);

// An integer in [low, high]; missing (undefined or null) passes when `optional`.
function checkInt(value, path, [low, high], optional = true) {
  if (value == null) {
    if (optional) return;
    refuse(path, 'falta');
  }
  if (typeof value !== 'number' || !Number.isInteger(value)) refuse(path, 'tiene que ser un número entero');
  if (value < low || value > high) refuse(path, `${value} está fuera de ${low}-${high}`);
}

function checkList(value, path) {
  if (value == null) return [];
  if (!Array.isArray(value)) refuse(path, 'tiene que ser una lista');
  return value;
}

function checkEntry(value, path) {
  if (value == null) return null;
  if (!isObject(value)) refuse(path, 'tiene que ser un objeto');
  return value;
}

function checkText(value, path) {
  if (value != null && typeof value !== 'string') refuse(path, 'tiene que ser un texto');
}

function checkIcons(icons, path) {
  if (icons == null) return;
  if (!isObject(icons)) refuse(path, 'tiene que ser un objeto');
  for (const [slot, value] of Object.entries(icons)) {
    const p = `${path}["${slot}"]`;
    if (!/^(1?[0-9])$/.test(slot)) refuse(p, 'la pantalla tiene que ser de 0 a 19');
    if (value == null || value === '') continue;
    if (!isHex(value, ICON_HEX)) refuse(p, `el icono tiene que ser de ${ICON_HEX} cifras hexadecimales`);
  }
}

function checkBlob(blob, path) {
  if (blob == null) return;
  if (!isObject(blob)) refuse(path, 'tiene que ser un objeto');
  const len = blob.len ?? 0;
  const hex = blob.hex ?? '';
  if (typeof len !== 'number' || !Number.isInteger(len) || len < 0) refuse(where(path, 'len'), 'tiene que ser un número entero');
  if (!isHex(hex, len * 2)) refuse(where(path, 'hex'), `tiene que tener ${len * 2} cifras hexadecimales`);
  if (len > 0 && crc32(hexToBytes(hex)) !== Number(blob.crc) >>> 0) refuse(where(path, 'crc'), 'no coincide con los datos');
}

// The fields of a page (or of a profile of the older format, which is its only page). `legacyScroll`: a scroll
// setting of 0 clicks is allowed there and means "not written".
function checkPageFields(page, path, { legacyScroll = false } = {}) {
  checkList(page.labels, where(path, 'labels')).slice(0, LABEL_SLOTS)
    .forEach((label, i) => checkText(label, where(where(path, 'labels'), i)));
  checkList(page.keys, where(path, 'keys')).slice(0, KEY_SLOTS).forEach((key, i) => {
    const p = where(where(path, 'keys'), i);
    if (!checkEntry(key, p)) return;
    checkInt(key.modifier, where(p, 'modifier'), BACKUP_RANGES.modifier);
    checkInt(key.keycode, where(p, 'keycode'), BACKUP_RANGES.keycode);
  });
  checkList(page.rotary, where(path, 'rotary')).slice(0, ROTARY_SLOTS).forEach((knob, i) => {
    const p = where(where(path, 'rotary'), i);
    if (!checkEntry(knob, p)) return;
    checkInt(knob.type, where(p, 'type'), BACKUP_RANGES.rotaryType);
    checkInt(knob.modifier, where(p, 'modifier'), BACKUP_RANGES.modifier);
    checkInt(knob.keycode, where(p, 'keycode'), BACKUP_RANGES.keycode);
  });
  checkScroll(page.scroll, where(path, 'scroll'), legacyScroll);
  checkInt(page.oledMask, where(path, 'oledMask'), BACKUP_RANGES.oledMask);
  checkIcons(page.icons, where(path, 'icons'));
}

function checkScroll(list, path, legacy) {
  const [low, high] = BACKUP_RANGES.detents;
  checkList(list, path).slice(0, SCROLL_SLOTS).forEach((s, i) => {
    const p = where(path, i);
    if (!checkEntry(s, p)) return;
    checkInt(s.detentsPerRev, where(p, 'detentsPerRev'), [legacy ? 0 : low, high]);
    const inv = s.invert;
    if (inv != null && typeof inv !== 'boolean' && inv !== 0 && inv !== 1) refuse(where(p, 'invert'), 'tiene que ser verdadero o falso');
  });
}

function checkSteps(steps, path) {
  checkList(steps, path).forEach((step, i) => {
    const p = where(path, i);
    if (!checkEntry(step, p)) refuse(p, 'tiene que ser un objeto');
    checkInt(step.type, where(p, 'type'), BACKUP_RANGES.setting);
    checkInt(step.a, where(p, 'a'), BACKUP_RANGES.macroArg);
    checkInt(step.b, where(p, 'b'), BACKUP_RANGES.macroArg);
    checkInt(step.repeat, where(p, 'repeat'), BACKUP_RANGES.macroRepeat);
    checkInt(step.gap, where(p, 'gap'), BACKUP_RANGES.macroGap);
  });
}

// Throws, naming the field, when a document could not be written as it is: wrong types, values outside the
// keyboard's ranges, icons of the wrong size, blobs whose bytes do not match their length and CRC-32.
// `completo`: also the parts only the complete restore writes (device settings, device macros, PC settings).
export function checkBackupDocument(doc, { completo = false } = {}) {
  if (!isObject(doc)) refuse('documento', 'tiene que ser un objeto');
  if (!Array.isArray(doc.profiles)) refuse('profiles', 'tiene que ser una lista');
  if (!doc.profiles.length) throw new Error(EMPTY_BACKUP);
  checkInt(doc.activeProfile, 'activeProfile', BACKUP_RANGES.profileIndex);
  checkScroll(doc.scroll, 'scroll', true);
  doc.profiles.forEach((profile, n) => {
    const path = `profiles[${n}]`;
    if (!isObject(profile)) refuse(path, 'tiene que ser un objeto');
    checkText(profile.name, where(path, 'name'));
    const pages = checkList(profile.pages, where(path, 'pages'));
    checkPageFields(profile, path, { legacyScroll: !pages.length });
    pages.forEach((page, g) => {
      const p = where(where(path, 'pages'), g);
      if (!isObject(page)) refuse(p, 'tiene que ser un objeto');
      checkPageFields(page, p);
    });
    checkInt(profile.pageCount, where(path, 'pageCount'), BACKUP_RANGES.pageCount);
    checkInt(profile.iconsPage, where(path, 'iconsPage'), [0, BACKUP_RANGES.pageCount[1] - 1]);
    const icon = profile.profileIcon;
    if (icon != null && icon !== '' && !isHex(icon, ICON_HEX)) {
      refuse(where(path, 'profileIcon'), `el icono tiene que ser de ${ICON_HEX} cifras hexadecimales`);
    }
  });
  checkBlob(doc.archivo, 'archivo');
  if (doc.macrosTeclado != null) {
    const m = checkEntry(doc.macrosTeclado, 'macrosTeclado');
    checkBlob(m.almacen, 'macrosTeclado.almacen');
    if (m.pasos != null) {
      if (!isObject(m.pasos)) refuse('macrosTeclado.pasos', 'tiene que ser un objeto');
      for (const [id, steps] of Object.entries(m.pasos)) {
        const p = `macrosTeclado.pasos["${id}"]`;
        if (!/^\d+$/.test(id)) refuse(p, 'el número de macro tiene que ser un entero');
        checkInt(Number(id), p, BACKUP_RANGES.macroId);
        checkSteps(steps, p);
      }
    }
  }
  if (!completo) return;
  if (doc.ajustes != null) {
    const a = checkEntry(doc.ajustes, 'ajustes');
    for (const [key, range] of Object.entries(SETTING_RANGES)) checkInt(a[key], `ajustes.${key}`, range);
    if (a.animSpeed != null) {
      const speeds = checkEntry(a.animSpeed, 'ajustes.animSpeed');
      for (const key of ['menu', 'carousel', 'submenu', 'profile', 'fade']) checkInt(speeds[key], `ajustes.animSpeed.${key}`, ANIM_SPEED_RANGE);
    }
  }
  if (doc.config != null) checkEntry(doc.config, 'config');
}

// --- comparison

const FIELD_NAMES = { labels: 'etiqueta', keys: 'tecla', rotary: 'mando', scroll: 'rueda', oledMask: 'máscara de iconos' };

export function comparisonPage(page) {
  const p = page ?? {};
  const n = (v) => int(v);
  return {
    labels: Array.from({ length: LABEL_SLOTS }, (_, i) => String(p.labels?.[i] ?? '')),
    keys: Array.from({ length: KEY_SLOTS }, (_, i) => ({ modifier: n(p.keys?.[i]?.modifier), keycode: n(p.keys?.[i]?.keycode) })),
    rotary: Array.from({ length: ROTARY_SLOTS }, (_, i) => ({ type: n(p.rotary?.[i]?.type), modifier: n(p.rotary?.[i]?.modifier), keycode: n(p.rotary?.[i]?.keycode) })),
    scroll: Array.from({ length: SCROLL_SLOTS }, (_, i) => ({ detentsPerRev: n(p.scroll?.[i]?.detentsPerRev), invert: !!p.scroll?.[i]?.invert })),
    oledMask: int(p.oledMask) >>> 0,
  };
}

function valueText(v) {
  const t = JSON.stringify(v === undefined ? null : v) ?? 'null';
  return t.length > 40 ? `${t.slice(0, 40)}…` : t;
}

export function diffValues(a, b, path, list) {
  if (list.length >= DIFF_LIMIT) return;
  if (Array.isArray(a) || Array.isArray(b)) {
    const la = Array.isArray(a) ? a : [];
    const lb = Array.isArray(b) ? b : [];
    if (la.length !== lb.length) list.push(`${path}: ${la.length} elementos en la copia, ${lb.length} en el teclado`);
    for (let i = 0; i < Math.min(la.length, lb.length); i++) diffValues(la[i], lb[i], `${path} ${i + 1}`, list);
    return;
  }
  const obj = (v) => v !== null && typeof v === 'object';
  if (obj(a) && obj(b)) {
    const keys = [...Object.keys(a), ...Object.keys(b).filter((k) => !Object.hasOwn(a, k))];
    for (const k of keys) diffValues(a[k], b[k], `${path} › ${FIELD_NAMES[k] ?? k}`, list);
    return;
  }
  if (JSON.stringify(a ?? null) !== JSON.stringify(b ?? null)) {
    list.push(`${String(path).trim()}: ${valueText(a)} en la copia, ${valueText(b)} ahora`);
  }
}

const pagesOf = (profile) => (Array.isArray(profile?.pages) && profile.pages.length ? profile.pages : null);
const iconText = (icons, slot) => (icons && typeof icons[slot] === 'string' && icons[slot] ? icons[slot] : null);

// Every difference between a copy and a fresh complete snapshot, as short lines.
// refs: { mstore: BlobCopy of the empty macro store, pstore: BlobCopy of the empty archive or a predicate }.
export function listDifferences(copy, now, refs = {}) {
  const list = [];
  const A = copy ?? {};
  const B = now ?? {};
  const pa = Array.isArray(A.profiles) ? A.profiles : [];
  const pb = Array.isArray(B.profiles) ? B.profiles : [];
  if (pa.length !== pb.length) list.push(`perfiles: ${pa.length} en la copia, ${pb.length} en el teclado`);
  for (let n = 0; n < Math.min(pa.length, pb.length); n++) {
    const a = pa[n] ?? {};
    const b = pb[n] ?? {};
    const L = `perfil ${n + 1}${a.name ? ` «${a.name}»` : ''}`;
    if (String(a.name ?? '') !== String(b.name ?? '')) list.push(`${L} › nombre: «${a.name ?? ''}» en la copia, «${b.name ?? ''}» ahora`);
    const ga = pagesOf(a)?.length ?? 1;
    const gb = pagesOf(b)?.length ?? 1;
    if (ga !== gb) list.push(`${L} › páginas: ${ga} en la copia, ${gb} ahora`);
    for (let g = 0; g < Math.min(ga, gb); g++) {
      const pageA = pagesOf(a)?.[g] ?? a;
      const pageB = pagesOf(b)?.[g] ?? b;
      diffValues(comparisonPage(pageA), comparisonPage(pageB), `${L} › página ${g + 1}`, list);
      if (pageA.icons && pageB.icons) {
        for (let s = 0; s < SCREEN_SLOTS; s++) {
          if (iconText(pageA.icons, s) !== iconText(pageB.icons, s)) list.push(`${L} › página ${g + 1} › icono ${s + 1}: distinto`);
        }
      }
    }
    if (!pagesOf(a)?.[0]?.icons && a.icons && b.icons) {
      for (let s = 0; s < SCREEN_SLOTS; s++) {
        if (iconText(a.icons, s) !== iconText(b.icons, s)) list.push(`${L} › icono ${s + 1}: distinto`);
      }
    }
    if ((a.profileIcon || null) !== (b.profileIcon || null)) list.push(`${L} › icono del perfil: distinto`);
  }
  for (const k of Object.keys(A.ajustes ?? {})) {
    diffValues(sortedCopy(A.ajustes[k]), sortedCopy(B.ajustes?.[k]), `ajustes › ${k}`, list);
  }
  if (A.macrosTeclado) {
    const ma = A.macrosTeclado;
    const mb = B.macrosTeclado ?? {};
    if (ma.almacen && !blobsEqual(ma.almacen, mb.almacen, refs.mstore)) list.push('macros › almacén del teclado: distinto');
    const idsA = Object.keys(ma.pasos ?? {}).map(Number).sort((x, y) => x - y);
    const idsB = Object.keys(mb.pasos ?? {}).map(Number).filter((id) => !idsA.includes(id)).sort((x, y) => x - y);
    for (const id of [...idsA, ...idsB]) {
      if (!sameValue(normaliseSteps(ma.pasos?.[id]), normaliseSteps(mb.pasos?.[id]))) list.push(`macros › macro ${id}: pasos distintos`);
    }
  }
  if (A.archivo !== undefined && A.archivo !== null) {
    const emptyArchive = typeof refs.pstore === 'function' ? refs.pstore : null;
    const equal = emptyArchive && !(Number(A.archivo.len) > 0) && Number(B.archivo?.len) > 0
      ? emptyArchive(B.archivo)
      : blobsEqual(A.archivo, B.archivo, refs.pstore);
    if (!equal) list.push('perfiles archivados: distintos');
  }
  if (A.config) {
    for (const key of KEPT_CONFIG_KEYS) {
      if (!sameValue(A.config[key] ?? null, B.config?.[key] ?? null)) list.push(`configuración › ${key}: distinta`);
    }
  }
  return list;
}

// --- the device side

// deps: client, state, readDeviceConfig(), withPage(p, g, fn), clearIconCache(), bridge(), config {load, patch},
// archive (profile archive operations, encodeArchive, decodeArchive), macros {loadMacros, restoreRetiredMacros,
// flushStoreWrite, syncMacroStore, emptyMacroStore(), findMacro(id), uploadMacro(id), getMacros(), idsKeysUse(),
// storeIds(), addMacros(entries), bindingsWait() (whether the keyboard's macro store is unread in this
// connection)}, ui {toast, confirm}, doc(),
// now() → Date, jobs (the page's device jobs: a copy saved or restored from the card holds the device), session()
// (the device session in use: {info, ended}).
export function createBackup(deps = {}) {
  const client = deps.client;
  const state = deps.state;
  const store = state.store;
  const now = deps.now ?? (() => new Date());
  const macros = deps.macros ?? {};
  const jobs = deps.jobs ?? UNHELD;
  const readDeviceConfig = () => deps.readDeviceConfig();
  const withPage = (p, g, fn) => (deps.withPage ? deps.withPage(p, g, fn) : fn());
  const clearIconCache = () => deps.clearIconCache?.();
  const info = () => store.deviceInfo;
  const has = (f) => hasFeature(info(), f);
  const pageCountOf = (p) => state.pageCountOf?.(store.profiles[p]) ?? Math.max(1, store.profiles[p]?.pageCount || 1);
  let references = null;
  let statusEl = null;
  let busy = false;

  async function readConfig() {
    try {
      const c = await (deps.config?.load ? deps.config.load() : deps.bridge?.()?.getConfig?.());
      return c && typeof c === 'object' ? c : {};
    } catch {
      return {};
    }
  }

  // The BlobCopy of the empty macro store and of the empty archive, computed once.
  async function emptyReferences() {
    if (references) return references;
    let mstore = null;
    try {
      const bytes = await macros.emptyMacroStore?.();
      if (bytes) mstore = blobCopyOf(Uint8Array.from(bytes));
    } catch {
      mstore = null;
    }
    const pstore = blobCopyOf(await deps.archive.encodeArchive([]));
    references = { mstore, pstore };
    return references;
  }

  // --- snapshots

  const profileEntry = (profile, k, pages, icons, profileIcon) => {
    const first = pageCopy(profile.pages[0]);
    return {
      name: String(profile.name ?? ''),
      labels: first.labels,
      keys: first.keys,
      rotary: first.rotary,
      scroll: first.scroll,
      pageCount: k,
      pages,
      iconsPage: 0,
      icons,
      profileIcon,
    };
  };

  async function readProfileIcon(p, profile) {
    if (!bit(profile.pages[0]?.oledMask, PROFILE_ICON_SLOT)) return null;
    const icon = await client.readPageIcon(p, 0, PROFILE_ICON_SLOT);
    return icon ? bytesToHex(icon) : null;
  }

  async function takeQuickSnapshot(progress) {
    const doc = {
      format: BACKUP_FORMAT,
      version: BACKUP_VERSION,
      savedAt: now().toISOString(),
      firmware: info()?.fw || null,
      timeout: store.timeout,
      activeProfile: store.activeProfileIdx,
      profiles: [],
    };
    const n = Math.max(1, store.profiles.length);
    for (let p = 0; p < n; p++) {
      progress?.(`Leyendo perfil ${p + 1} de ${n}…`);
      const profile = await client.readProfile(p);
      const icons = {};
      for (let s = 0; s < SCREEN_SLOTS; s++) {
        if (!bit(profile.pages[0]?.oledMask, s)) continue;
        progress?.(`Perfil ${p + 1}: icono ${s + 1} de 20…`);
        const icon = await client.readPageIcon(p, 0, s);
        if (icon) icons[s] = bytesToHex(icon);
      }
      if (bit(profile.pages[0]?.oledMask, PROFILE_ICON_SLOT)) progress?.(`Perfil ${p + 1}: icono del perfil…`);
      const profileIcon = await readProfileIcon(p, profile);
      const pages = profile.pages.map(pageCopy);
      doc.profiles.push(profileEntry(profile, Math.max(1, int(profile.pageCount) || 1), pages, icons, profileIcon));
    }
    return doc;
  }

  async function takeCompleteSnapshot(progress) {
    const st = await client.getState();
    const n = Math.max(1, isInt(st.profileCount) ? st.profileCount : store.profiles.length);
    const hash = has('hash');
    const doc = {
      format: BACKUP_FORMAT,
      version: BACKUP_VERSION,
      completa: true,
      savedAt: now().toISOString(),
      firmware: info()?.fw || null,
      timeout: isInt(st.timeout) ? st.timeout : store.timeout,
      activeProfile: isInt(st.profile) ? st.profile : store.activeProfileIdx,
      maxProfiles: isInt(st.maxProfiles) ? st.maxProfiles : store.maxProfiles,
      profiles: [],
    };
    for (let p = 0; p < n; p++) {
      progress?.(`Leyendo perfil ${p + 1} de ${n}…`);
      const profile = await client.readProfile(p);
      const k = Math.min(Math.max(1, int(profile.pageCount) || 1), profile.pages.length);
      const pages = profile.pages.slice(0, k).map(pageCopy);
      let icons = {};
      if (hash) {
        for (let g = 0; g < k; g++) {
          pages[g].icons = {};
          for (let s = 0; s < SCREEN_SLOTS; s++) {
            if (!bit(pages[g].oledMask, s)) continue;
            progress?.(`Perfil ${p + 1}, página ${g + 1}: icono ${s + 1}…`);
            const icon = await client.readPageIcon(p, g, s);
            if (icon) pages[g].icons[s] = bytesToHex(icon);
          }
        }
        icons = { ...pages[0].icons };
      } else {
        for (let s = 0; s < SCREEN_SLOTS; s++) {
          if (!bit(pages[0].oledMask, s)) continue;
          const icon = await client.readPageIcon(p, 0, s);
          if (icon) icons[s] = bytesToHex(icon);
        }
      }
      doc.profiles.push(profileEntry(profile, k, pages, icons, await readProfileIcon(p, profile)));
    }
    progress?.('Leyendo los ajustes del teclado…');
    const ajustes = {};
    if (isInt(st.profile)) ajustes.perfilActivo = st.profile;
    if (isInt(st.pageIdx)) ajustes.pagina = st.pageIdx;
    for (const k of ['timeout', 'intro', 'helpExit', 'menuKeyMode', 'rotInvert', 'menuEncoder', 'haptic', 'hapticLevel', 'demoAuto']) {
      if (isInt(st[k])) ajustes[k] = st[k];
    }
    if (st.animSpeed) {
      const a = st.animSpeed;
      ajustes.animSpeed = { menu: a.menu, carousel: a.carousel, submenu: a.submenu, profile: a.profile, fade: a.fade };
    }
    doc.ajustes = ajustes;
    progress?.('Leyendo las macros del teclado…');
    const config = await readConfig();
    doc.config = {};
    for (const key of KEPT_CONFIG_KEYS) {
      if (Object.hasOwn(config, key)) doc.config[key] = structuredClone(config[key]);
    }
    const macrosTeclado = { almacen: null, pasos: {} };
    if (has('macroStore')) macrosTeclado.almacen = await readDeviceBlob(client.macroStoreInfo, client.macroStoreRead);
    // Every slot, the empty ones too: a complete restore empties what the copy had empty, and its check sees a
    // slot filled since.
    if (has('macros')) {
      for (let id = 0; id < macroSlotCount(info()); id++) {
        macrosTeclado.pasos[id] = normaliseSteps(await client.getMacro(id));
      }
    }
    doc.macrosTeclado = macrosTeclado;
    progress?.('Leyendo los perfiles archivados…');
    doc.archivo = has('profileArchive') ? await readDeviceBlob(client.profileStoreInfo, client.profileStoreRead) : null;
    return doc;
  }

  async function takeSnapshot(progress, { completo = false } = {}) {
    if (!store.connected) throw new Error(NOT_CONNECTED);
    return completo ? takeCompleteSnapshot(progress) : takeQuickSnapshot(progress);
  }

  // --- writing

  const cutName = (t) => cutToBytes(lineSafeText(t), nameLength(info()));
  const cutLabel = (t) => cutToBytes(lineSafeText(t), labelLength(info()));

  async function writePageFields(p, page) {
    const c = pageCopy(page);
    for (let i = 0; i < LABEL_SLOTS; i++) await client.setLabel(p, i, cutLabel(c.labels[i]));
    for (let i = 0; i < KEY_SLOTS; i++) await client.setKeymap(p, i, c.keys[i].modifier, c.keys[i].keycode);
    for (let i = 0; i < ROTARY_SLOTS; i++) await client.setRotary(p, i, c.rotary[i].type, c.rotary[i].modifier, c.rotary[i].keycode);
    for (let i = 0; i < SCROLL_SLOTS; i++) await client.setPageScroll(p, i, c.scroll[i].detentsPerRev, c.scroll[i].invert);
  }

  // Writes the pages' fields into profile p, adding pages the profile lacks; the device shows page 0 of a
  // profile that is not active, so a profile of several pages is made active first.
  async function writeProfilePages(p, pages, progress) {
    const list = pages.slice(0, Math.max(1, int(store.maxPages) || 1));
    let added = false;
    for (let count = pageCountOf(p); count < list.length; count++) {
      await client.addPage(p, false);
      added = true;
    }
    if (added) await readDeviceConfig();
    if (list.length > 1 && store.activeProfileIdx !== p) {
      await client.setProfile(p);
      store.activeProfileIdx = p;
      store.pageIdx = 0;
      if (store.profiles[p]) store.profiles[p].pageIdx = 0;
    }
    for (let g = 0; g < list.length; g++) {
      progress?.(`página ${g + 1} de ${list.length}…`);
      await withPage(p, g, () => writePageFields(p, list[g]));
    }
  }

  async function removeExtraPages(p, k) {
    while (pageCountOf(p) > Math.max(1, k)) {
      const before = pageCountOf(p);
      await client.deletePage(p, before - 1);
      await readDeviceConfig();
      if (pageCountOf(p) >= before) throw new Error('El teclado no ha quitado una página');
    }
  }

  async function upload(p, slot, hex) {
    await client.uploadIcon(p, slot, hexToBytes(hex));
  }

  async function writePageIcons(r, C, completo, progress) {
    const m = Math.min(pagesOf(C)?.length ?? 1, pageCountOf(r));
    const device = completo ? await client.readProfile(r) : null;
    for (let g = 0; g < m; g++) {
      const page = C.pages[g] ?? {};
      const icons = page.icons ?? (g === int(C.iconsPage) ? C.icons : null) ?? {};
      await withPage(r, g, async () => {
        for (let f = 0; f < SCREEN_SLOTS; f++) {
          const hex = iconText(icons, f);
          if (hex) {
            progress?.(`Perfil ${r + 1}, página ${g + 1}: icono ${f + 1}…`);
            await upload(r, f, hex);
          } else if (completo && !bit(page.oledMask, f) && bit(device?.pages?.[g]?.oledMask, f)) {
            await client.clearIcon(r, f);
          }
        }
      });
    }
  }

  async function restoreDeviceSettings(A) {
    const S = await client.getState();
    const differs = (k) => isInt(A[k]) && A[k] !== S[k];
    if (has('menuEncoder') && differs('menuEncoder')) await client.setMenuEncoder(A.menuEncoder);
    if (has('menuKey') && isInt(A.menuKeyMode)) {
      const fresh = await client.getState();
      if (A.menuKeyMode !== fresh.menuKeyMode) await client.setMenuKey(A.menuKeyMode);
    }
    if (has('rotInvert') && differs('rotInvert')) await client.setRotInvert(A.rotInvert);
    if (differs('timeout')) await client.setScreenTimeout(A.timeout);
    if (has('intro') && differs('intro')) await client.setIntro(A.intro);
    if (has('helpMode') && differs('helpExit')) await client.setHelpExit(A.helpExit);
    if (has('haptic') && differs('haptic')) await client.setHaptic(A.haptic);
    if (has('hapticLevel') && differs('hapticLevel')) await client.setHapticLevel(A.hapticLevel);
    if (has('demo') && differs('demoAuto')) await client.setDemoAuto(A.demoAuto);
    if (A.animSpeed && has('animSpeed')) {
      const keys = ['menu', 'carousel', 'submenu', 'profile', 'fade'];
      for (let i = 0; i < keys.length; i++) {
        const v = A.animSpeed[keys[i]];
        if (isInt(v) && v !== S.animSpeed?.[keys[i]]) await client.setAnimSpeed(i, v);
      }
    }
  }

  async function restorePcConfig(K) {
    const current = await readConfig();
    const patch = {};
    for (const key of KEPT_CONFIG_KEYS) {
      if (Object.hasOwn(K, key)) patch[key] = K[key];
      else if (current[key] != null) patch[key] = null;
    }
    await deps.config.patch(patch);
    const stored = await readConfig();
    const redo = Object.keys(patch).filter((k) => {
      const v = patch[k];
      return v && typeof v === 'object' && !Array.isArray(v) && !sameValue(v, stored[k]);
    });
    if (redo.length) {
      await deps.config.patch(Object.fromEntries(redo.map((k) => [k, null])));
      await deps.config.patch(Object.fromEntries(redo.map((k) => [k, patch[k]])));
    }
    await macros.loadMacros?.();
  }

  // Writes the device steps `steps` into macro slot `id` (none empties it).
  async function writeSlot(id, steps) {
    if (!steps.length) {
      await client.clearMacro(id);
      return;
    }
    for (let i = 0; i < steps.length; i++) {
      const s = steps[i];
      await client.setMacroStep(id, i, s.type, s.a, s.b, s.repeat, s.gap);
    }
    await client.truncateMacro(id, steps.length);
  }

  // The macro slots the keys and knobs of the profiles as read run, with the slots those macros call.
  // `stepsOf(id)`: a slot's device steps when the page's list does not hold its macro.
  function boundMacroIds(stepsOf) {
    const slots = macroSlotCount(info());
    const ids = new Set();
    const add = (id) => {
      if (isInt(id) && id >= 0 && id < slots) ids.add(id);
    };
    for (const profile of store.profiles) {
      for (const page of profile?.pages ?? []) {
        for (const a of page?.keys ?? []) if (int(a?.modifier) === MOD_MACRO) add(int(a.keycode));
        for (const a of page?.rotary ?? []) if (int(a?.type) === KNOB_KEY && int(a?.modifier) === MOD_MACRO) add(int(a.keycode));
      }
    }
    for (const id of ids) {
      if (macros.findMacro?.(id)) for (const callee of calleesOf([id], macros.findMacro)) add(callee);
      else for (const step of stepsOf(id)) if (step.type === CALL_STEP) add(step.a);
    }
    return [...ids].sort((a, b) => a - b);
  }

  // After a restore from a file, no key or knob is left running an empty macro slot: each slot they use gets the
  // macro the page's list holds for it (the list the slots are kept equal to), else, when the slot is empty, the
  // steps the copy `M` (its "macrosTeclado") recorded for it. Answers the slots neither holds, left empty.
  async function writeBoundMacros(M) {
    if (!has('macros')) return [];
    const recorded = (id) => normaliseSteps(M?.pasos?.[id]);
    const missing = [];
    for (const id of boundMacroIds(recorded)) {
      if (macros.findMacro?.(id)) {
        if (!(await macros.uploadMacro(id))) missing.push(id);
        continue;
      }
      if ((await client.getMacro(id)).length) continue;
      const steps = recorded(id);
      if (steps.length) await writeSlot(id, steps);
      else missing.push(id);
    }
    return missing;
  }

  async function restoreDeviceMacros(M) {
    try {
      await macros.flushStoreWrite?.();
    } catch {
      // a pending write that fails is left to the next one
    }
    let copyStoreEmpty = true;
    if (M.almacen !== undefined && has('macroStore')) {
      copyStoreEmpty = !M.almacen?.len;
      const refs = await emptyReferences();
      await writeDeviceBlob(M.almacen, refs.mstore, {
        info: client.macroStoreInfo, begin: client.macroStoreBegin, write: client.macroStoreWrite, end: client.macroStoreEnd,
      });
    }
    if (M.pasos && has('macros')) {
      // Every slot: one the copy does not list was empty (as its check reads it).
      for (let id = 0; id < macroSlotCount(info()); id++) {
        const wanted = normaliseSteps(M.pasos[id]);
        const present = normaliseSteps(await client.getMacro(id));
        if (sameValue(wanted, present)) continue;
        await writeSlot(id, wanted);
      }
    }
    if (!copyStoreEmpty) {
      try {
        await macros.syncMacroStore?.();
      } catch {
        // merged on the next connection
      }
    }
  }

  async function restoreArchive(B) {
    if (!has('profileArchive')) return;
    const refs = await emptyReferences();
    const wrote = await writeDeviceBlob(B, refs.pstore, {
      info: client.profileStoreInfo, begin: client.profileStoreBegin, write: client.profileStoreWrite, end: client.profileStoreEnd,
    });
    if (!wrote) return;
    try {
      deps.archive.setCachedArchive?.(B?.len ? await deps.archive.decodeArchive(hexToBytes(B.hex)) : []);
    } catch {
      deps.archive.setCachedArchive?.(null);
    }
  }

  // Why the copy `D` is not restored now, or null: its keys or knobs run macros and this keyboard's macro store is
  // not read in this connection, so which macro each would run here, and under which id the copy's own would
  // come, is not known yet. (A complete restore writes the copy's store with its keys: it is not asked.)
  function unreadRefusal(D) {
    if (!macros.bindingsWait?.()) return null;
    const max = isInt(store.maxProfiles) && store.maxProfiles > 0 ? store.maxProfiles : D?.profiles?.length ?? 0;
    if (!copyBoundIds(D, Math.min(max, D?.profiles?.length ?? 0), new Map()).length) return null;
    const w = deviceWords(store.deviceInfo);
    return `la copia asigna macros a teclas y aún no se han podido leer las macros que ya tiene ${w.el}, así que no se sabe `
      + `qué macro haría cada una. No se ha escrito nada: restáurala cuando se lean («Volver a leer», en Macros)`;
  }

  async function restoreBackup(D, progress, { completo = false } = {}) {
    if (D?.format !== BACKUP_FORMAT) throw new Error('El archivo no es una copia de Dalu');
    if (!store.connected) throw new Error(NOT_CONNECTED);
    checkBackupDocument(D, { completo });
    const refused = completo ? null : unreadRefusal(D);
    if (refused) throw new Error(refused);
    const max = isInt(store.maxProfiles) && store.maxProfiles > 0 ? store.maxProfiles : D.profiles.length;
    const n = Math.min(max, D.profiles.length);
    if (!completo) {
      // The macros its keys run come with it, under a free id where this keyboard has another macro at theirs.
      const plan = await macroPlan(D);
      if (plan.adds.length) {
        progress?.('Añadiendo las macros de la copia…');
        await macros.addMacros(plan.adds);
      }
      D = copyWithKeysRepointed(D, plan.map);
    }
    if (completo) {
      while (store.profiles.length > Math.max(1, n)) {
        progress?.(`Quitando el perfil ${store.profiles.length}…`);
        await client.deleteProfile(store.profiles.length - 1);
        clearIconCache();
        await readDeviceConfig();
      }
    }
    while (store.profiles.length < n) {
      const before = store.profiles.length;
      progress?.(`Creando perfil ${before + 1}…`);
      await client.addProfile();
      await readDeviceConfig();
      if (store.profiles.length <= before) throw new Error('El teclado no ha creado el perfil');
    }
    for (let r = 0; r < n; r++) {
      const C = D.profiles[r];
      progress?.(`Escribiendo perfil ${r + 1} de ${n}…`);
      if (C.name) await client.setProfileName(r, cutName(C.name));
      if (pagesOf(C)) {
        await writeProfilePages(r, C.pages, (t) => progress?.(`Perfil ${r + 1}: ${t}`));
        if (completo) await removeExtraPages(r, Math.min(C.pages.length, Math.max(1, int(store.maxPages) || 1)));
      } else {
        const single = { ...C, scroll: C.scroll ?? D.scroll };
        await withPage(r, 0, async () => {
          const c = pageCopy(single);
          for (let i = 0; i < LABEL_SLOTS; i++) await client.setLabel(r, i, cutLabel(c.labels[i]));
          for (let i = 0; i < KEY_SLOTS; i++) await client.setKeymap(r, i, c.keys[i].modifier, c.keys[i].keycode);
          for (let i = 0; i < ROTARY_SLOTS; i++) {
            if (C.rotary?.[i]) await client.setRotary(r, i, c.rotary[i].type, c.rotary[i].modifier, c.rotary[i].keycode);
          }
          for (let i = 0; i < SCROLL_SLOTS; i++) {
            const s = single.scroll?.[i];
            if (s && int(s.detentsPerRev)) await client.setPageScroll(r, i, int(s.detentsPerRev), !!s.invert);
          }
        });
      }
      if (pagesOf(C)?.some((pg) => pg?.icons)) {
        await writePageIcons(r, C, completo, progress);
      } else {
        const entries = Object.entries(C.icons ?? {}).filter(([, hex]) => hex).map(([s, hex]) => [Number(s), hex])
          .filter(([s]) => isInt(s) && s >= 0 && s < SCREEN_SLOTS).sort((a, b) => a[0] - b[0]);
        const page = Math.min(int(C.iconsPage), pageCountOf(r) - 1);
        await withPage(r, page, async () => {
          for (let k = 0; k < entries.length; k++) {
            progress?.(`Perfil ${r + 1}: icono ${k + 1} de ${entries.length}…`);
            await upload(r, entries[k][0], entries[k][1]);
          }
        });
      }
      if (typeof C.profileIcon === 'string' && C.profileIcon) {
        progress?.(`Perfil ${r + 1}: icono del perfil…`);
        await upload(r, PROFILE_ICON_SLOT, C.profileIcon);
      } else if (completo && C.profileIcon === null) {
        const fresh = await client.readProfile(r);
        if (bit(fresh.pages[0]?.oledMask, PROFILE_ICON_SLOT)) await client.clearIcon(r, PROFILE_ICON_SLOT);
      }
    }
    if (isInt(D.activeProfile) && D.activeProfile >= 0 && D.activeProfile < n) {
      await client.setProfile(D.activeProfile);
      store.activeProfileIdx = D.activeProfile;
    }
    clearIconCache();
    if (!completo) {
      state.markEdited();
      await readDeviceConfig();
      try {
        await macros.restoreRetiredMacros?.();
      } catch {
        // retired macros stay retired
      }
      return { missing: await writeBoundMacros(D.macrosTeclado) };
    }
    await readDeviceConfig();
    const page = D.ajustes?.pagina;
    if (isInt(page) && page > 0 && page < pageCountOf(store.activeProfileIdx)) {
      await client.setPage(page);
      store.pageIdx = page;
    }
    if (D.ajustes) {
      progress?.('Restaurando los ajustes del teclado…');
      await restoreDeviceSettings(D.ajustes);
    }
    if (D.config) {
      progress?.('Restaurando la configuración del PC…');
      await restorePcConfig(D.config);
    }
    if (D.macrosTeclado) {
      progress?.('Restaurando las macros del teclado…');
      await restoreDeviceMacros(D.macrosTeclado);
    }
    if (Object.hasOwn(D, 'archivo')) {
      progress?.('Restaurando los perfiles archivados…');
      await restoreArchive(D.archivo);
    }
    state.markEdited();
    await readDeviceConfig();
  }

  async function writeProfileFromObject(p, P, progress) {
    if (!store.connected) throw new Error(NOT_CONNECTED);
    if (!isInt(p) || p < 0 || p >= store.profiles.length) throw new Error(`No existe el perfil ${int(p) + 1}`);
    if (!pagesOf(P)) throw new Error('El perfil no trae páginas');
    const maxPages = Math.max(1, int(store.maxPages) || 1);
    if (P.pages.length > maxPages) throw new Error(`Este perfil trae ${P.pages.length} páginas y el firmware admite ${maxPages}`);
    await macros.loadMacros?.();
    const pages = P.pages.map(normalisePage);
    await client.setProfileName(p, cutName(P.name ?? ''));
    await writeProfilePages(p, pages, progress);
    while (pageCountOf(p) > pages.length) {
      const before = pageCountOf(p);
      await client.deletePage(p, before - 1);
      await readDeviceConfig();
      if (pageCountOf(p) >= before) throw new Error('El teclado no ha quitado una página');
    }
    const device = await client.readProfile(p);
    for (let g = 0; g < pages.length; g++) {
      const icons = g === 0 ? { ...(P.icons ?? {}), ...(P.pages[0].icons ?? {}) } : (P.pages[g].icons ?? {});
      await withPage(p, g, async () => {
        for (let s = 0; s < SCREEN_SLOTS; s++) {
          const hex = iconText(icons, s);
          if (hex) {
            progress?.(`Icono ${s + 1}…`);
            await upload(p, s, hex);
          } else if (bit(device.pages[g]?.oledMask, s)) {
            await client.clearIcon(p, s);
          }
        }
      });
    }
    if (typeof P.profileIcon === 'string' && P.profileIcon) await upload(p, PROFILE_ICON_SLOT, P.profileIcon);
    else if (bit(device.pages[0]?.oledMask, PROFILE_ICON_SLOT)) await client.clearIcon(p, PROFILE_ICON_SLOT);
    if (store.activeProfileIdx === p) {
      await client.setPage(0);
      store.pageIdx = 0;
    }
    clearIconCache();
    state.markEdited();
    await readDeviceConfig();
    return p;
  }

  async function verifyBackup(copy, progress) {
    const nowDoc = await takeSnapshot(progress, { completo: true });
    const refs = await emptyReferences();
    let archiveEmpty = false;
    if (copy?.archivo && !(Number(copy.archivo.len) > 0) && nowDoc.archivo?.len) {
      try {
        archiveEmpty = (await deps.archive.decodeArchive(hexToBytes(nowDoc.archivo.hex))).length === 0;
      } catch {
        archiveEmpty = false;
      }
    }
    const diferencias = listDifferences(copy, nowDoc, { mstore: refs.mstore, pstore: () => archiveEmpty });
    return { ok: diferencias.length === 0, diferencias };
  }

  // --- the settings card

  // The ids the card disables while one of its operations runs; the factory reset would cut a restore short.
  const CARD_BUTTONS = ['btn-backup-save', 'btn-backup-load', 'btn-backup-retry', 'btn-backup-discard', 'btn-factory-reset'];
  // The job the card's operation is while it runs (a copy saved, or restored): its disabled buttons name it.
  let cardJob = JOB.backup;

  function setBackupStatus(text) {
    busy = text != null;
    if (statusEl) statusEl.textContent = text ?? '';
    paintButtons();
  }

  // The start-up of the device in use (its hold, then the macros brought up to date): a copy asked for meanwhile
  // waits for it rather than being refused.
  const startupJob = (held) => !!held && (held.background || held.what === JOB.startup);

  // The card's buttons that another job holding the device refuses (discarding a restore's record writes nothing
  // to the device).
  const HELD_OFF = new Set(['btn-backup-save', 'btn-backup-load', 'btn-backup-retry']);

  // Why the card's button `id` would be refused now, or null: the card's own operation runs, or another job of the
  // user's holds the device (the copy waits for the start-up instead).
  function refusalOf(id) {
    if (busy) return waitText(cardJob);
    const held = jobs.busy();
    if (!held || held.background || !HELD_OFF.has(id)) return null;
    if (id === 'btn-backup-save' && startupJob(held)) return null;
    return held.text;
  }

  // A button that cannot be used now is disabled and says why.
  function paintButtons() {
    const d = deps.doc?.();
    for (const id of CARD_BUTTONS) {
      const b = d?.getElementById(id);
      if (!b) continue;
      const why = refusalOf(id);
      b.disabled = why !== null;
      // The balloon takes a title into "data-tip" once the pointer has been over it: a reason that changes takes
      // the earlier one away from both.
      if ((b.getAttribute('title') ?? b.getAttribute('data-tip')) === why) continue;
      b.removeAttribute('data-tip');
      if (why !== null) b.title = why;
      else b.removeAttribute('title');
    }
  }

  // Waits while the start-up holds the device, saying so on the card. A job that takes the device at the
  // start-up's end (the macros brought up to date) has taken it by the time the one before has let go.
  async function untilStarted(status) {
    for (let held = jobs.busy(); startupJob(held); held = jobs.busy()) {
      status(waitingText(held.what));
      await new Promise((resolve) => {
        const off = jobs.onFree(() => {
          off();
          resolve();
        });
      });
    }
  }

  // Takes the complete snapshot as a job holding the device, so that no other job's lines come between its reads,
  // and hands it to the host to be saved. Refused, naming the job, while another holds the device; the start-up
  // is waited for. A copy is called complete only when the device it began on is still the one in use at its end.
  async function saveBackupToFile(status = setBackupStatus) {
    if (!startupJob(jobs.busy()) && jobs.refuse()) return;
    cardJob = JOB.backup;
    const own = deps.session?.() ?? null;
    const progress = createProgress(status);
    const stillOwn = () => {
      if (own?.ended) throw new Error(deviceWords(own.info).gone);
    };
    try {
      await untilStarted(status);
      stillOwn();
      const doc = await jobs.run(JOB.backup, async () => {
        status('Leyendo el teclado…');
        const read = await takeSnapshot(progress, { completo: true });
        stillOwn();
        return read;
      });
      if (doc === REFUSED) return;
      progress.done('Guardando archivo…');
      const reply = await deps.bridge().saveBackup(doc);
      if (reply?.canceled) return;
      if (!reply?.ok) throw new Error(reply?.error || 'error desconocido');
      deps.ui.toast('Copia guardada correctamente', 'success');
    } catch (err) {
      deps.ui.toast(`No se pudo hacer la copia: ${err?.message ?? err}`, 'error');
    } finally {
      progress.done(null);
    }
  }

  function savedAtText(text) {
    const d = new Date(text);
    if (!text || Number.isNaN(d.getTime())) return 'fecha desconocida';
    return d.toLocaleString('es-ES');
  }

  // --- the record of a restore under way
  //
  // A restore from a file changes the keyboard profile by profile; the configuration key "restauracion" keeps
  // {estado: "en curso", fichero, savedAt, perfiles, inicio, copia: the document as compact JSON} from just
  // before the first write until the restore ends well, so a restore cut short (the program killed, the
  // keyboard pulled out, a failure) is announced afterwards and can be run again from the same copy.

  const readRestoreRecord = async () => restoreRecordIn(await readConfig());

  // The key of the device in use (its serial number, else its port), or null with none.
  const deviceKeyNow = async () => (store.connected ? (await deps.deviceKey?.()) ?? null : null);

  // The record of a restore cut short on the device in use: a record names the device it was writing (one
  // written before records named it counts for any), and is nobody's while no device is in use.
  async function ownRestoreRecord() {
    const doc = await readConfig();
    if (!store.connected) return null;
    return restoreRecordIn(doc, await deviceKeyNow());
  }

  async function writeRestoreRecord(record) {
    await deps.config.patch({ [RESTORE_RECORD_KEY]: record });
  }

  const fileName = (path) => String(path).split(/[\\/]/).pop();

  let recordRenders = 0;
  async function renderRestoreRecord() {
    const d = deps.doc?.();
    const box = d?.getElementById('backup-pendiente');
    if (!box) return;
    const own = ++recordRenders;
    const record = await ownRestoreRecord().catch(() => null);
    // Only the latest drawing counts (the device in use may have changed while the record was read).
    if (own !== recordRenders) return;
    box.classList.toggle('hidden', !record);
    if (!record) return;
    const which = record.fichero ? `«${fileName(record.fichero)}», del ${savedAtText(record.savedAt)}` : `la del ${savedAtText(record.savedAt)}`;
    const msg = d.getElementById('backup-pendiente-msg');
    if (msg) {
      msg.textContent = record.copy
        ? `La última restauración no terminó: el aparato puede haber quedado a medias. Puedes volver a restaurar la misma copia (${which}).`
        : 'La última restauración no terminó: el aparato puede haber quedado a medias, y la copia que se restauraba ya no se puede leer. Vuelve a restaurarla desde su archivo.';
    }
    const retry = d.getElementById('btn-backup-retry');
    if (retry) retry.classList.toggle('hidden', !record.copy);
  }

  // Refuses a restore while filming mode holds the keyboard (its copy is what comes back when it ends). The
  // notices are silent during filming, so the card's own line says why.
  function refusedByFilming() {
    if (!state.filmingLocked?.()) return false;
    if (statusEl) statusEl.textContent = FILMING_REFUSAL;
    return true;
  }

  // What a restore of the copy `data` does to the profiles the device holds, said of them: it writes over the
  // first ones, adds those it lacks and leaves the rest as they are (see restoreBackup).
  function restoreReach(data, w) {
    const held = store.profiles.length;
    const max = isInt(store.maxProfiles) && store.maxProfiles > 0 ? store.maxProfiles : data.profiles.length;
    const n = Math.min(max, data.profiles.length);
    const over = Math.min(n, held);
    let text;
    if (over === held) text = held === 1 ? `Se sobrescribirá el perfil ${w.del}` : `Se sobrescribirán los ${held} perfiles ${w.del}`;
    else text = over === 1 ? `Se sobrescribirá el primer perfil ${w.del}` : `Se sobrescribirán los ${over} primeros perfiles ${w.del}`;
    text += ` con la copia del ${savedAtText(data?.savedAt)}`;
    if (n > held) text += n - held === 1 ? ' y se añadirá 1 perfil más' : ` y se añadirán ${n - held} perfiles más`;
    if (held > n) text += held - n === 1 ? '; el otro queda como está' : `; los otros ${held - n} quedan como están`;
    return `${text}.`;
  }

  // What the restore of `D` does with the macros its keys run on the keyboard in use (planCopyMacros).
  async function macroPlan(D) {
    const none = { adds: [], map: new Map(), moved: [], absent: [] };
    if (!has('macros') || typeof macros.getMacros !== 'function') return none;
    await macros.loadMacros?.();
    const max = isInt(store.maxProfiles) && store.maxProfiles > 0 ? store.maxProfiles : D.profiles.length;
    const copy = await copyMacros(D);
    const slots = macroSlotCount(info());
    const busy = new Set([...(macros.idsKeysUse?.() ?? []), ...(macros.storeIds?.() ?? [])]);
    return planCopyMacros({
      bound: copyBoundIds(D, Math.min(max, D.profiles.length), copy).filter((id) => id < slots),
      copy,
      list: macros.getMacros(),
      busy,
      slots,
      recorded: (id) => normaliseSteps(D?.macrosTeclado?.pasos?.[id]),
      ...(typeof macros.liveFinder === 'function' ? { sameAs: macros.liveFinder() } : {}),
    });
  }

  async function confirmRestore(data) {
    const w = deviceWords(store.deviceInfo);
    const words = copyMacrosText(await macroPlan(data).catch(() => ({})));
    return deps.ui.confirm({
      titulo: `¿Restaurar la copia en ${w.el}?`,
      mensaje: `${restoreReach(data, w)}${words ? `\n\n${words}` : ''}\n\nSe escribirá en la memoria ${w.del}.`,
      aceptar: 'Restaurar',
      peligro: true,
    });
  }

  // Checks a document from outside: a backup whose every value the keyboard takes, or a failure naming why.
  function checkLoaded(data) {
    if (data?.format !== BACKUP_FORMAT) throw new Error('El archivo no es una copia de Dalu');
    checkBackupDocument(data);
  }

  async function restoreRecorded(data, fichero, status) {
    if (!store.connected) throw new Error(NOT_CONNECTED);
    status('Restaurando…');
    // A restore that could not be announced after a cut would leave the keyboard half written unnoticed: it
    // does not start without its record.
    try {
      await writeRestoreRecord({
        estado: 'en curso',
        aparato: await deviceKeyNow(),
        fichero,
        savedAt: typeof data.savedAt === 'string' ? data.savedAt : null,
        perfiles: data.profiles.length,
        inicio: now().toISOString(),
        copia: JSON.stringify(data),
      });
    } catch (err) {
      throw new Error(`${RECORD_FAILED} (${err?.message ?? err}): no se ha escrito nada en el aparato`);
    }
    const progress = createProgress(status);
    let restored = null;
    try {
      restored = await restoreBackup(data, progress);
    } catch (err) {
      progress.cancel();
      // Part of the copy may be in the keyboard already: the page shows what it holds, and that it is not saved.
      if (store.connected) {
        try {
          clearIconCache();
          await readDeviceConfig();
          state.markEdited();
        } catch {
          // the next connection reads it again
        }
      }
      throw err;
    }
    progress.cancel();
    try {
      await writeRestoreRecord(null);
    } catch (err) {
      // The restore did end: the record left behind is shown on the card, where it can be discarded.
      (deps.log ?? console).error?.('[copias] no se pudo borrar la nota de la restauración:', err);
    }
    const missing = restored?.missing ?? [];
    deps.ui.toast(`Copia restaurada; se escribe sola en la memoria del aparato${missing.length ? `. ${missingMacrosText(missing)}` : ''}`,
      missing.length ? 'info' : 'success', missing.length ? 12000 : undefined);
  }

  // Restores the copy `pick()` answers ({data, fichero}, or none when there is nothing to restore) once it is
  // checked and confirmed, with its record, as a job holding the device (refused, and told why, while another
  // job holds it); a failure is told in a toast.
  async function restoreChosen(pick, status) {
    if (jobs.refuse() || refusedByFilming()) return;
    cardJob = JOB.restore;
    try {
      const chosen = await pick();
      if (!chosen) return;
      checkLoaded(chosen.data);
      const refused = unreadRefusal(chosen.data);
      if (refused) throw new Error(refused);
      if (!(await confirmRestore(chosen.data))) return;
      await jobs.run(JOB.restore, () => restoreRecorded(chosen.data, chosen.fichero, status), { waiting: (what) => status(waitingText(what)) });
    } catch (err) {
      deps.ui.toast(`No se pudo restaurar: ${err?.message ?? err}`, 'error');
    } finally {
      status(null);
      await renderRestoreRecord();
    }
  }

  function loadBackupFromFile(status = setBackupStatus) {
    return restoreChosen(async () => {
      const reply = await deps.bridge().loadBackup();
      if (reply?.canceled) return null;
      if (!reply?.ok) throw new Error(reply?.error || 'error desconocido');
      return { data: reply.data, fichero: typeof reply.path === 'string' ? reply.path : null };
    }, status);
  }

  // Runs the recorded restore again from its copy.
  function retryRecordedRestore(status = setBackupStatus) {
    return restoreChosen(async () => {
      const record = await ownRestoreRecord();
      return record?.copy ? { data: record.copy, fichero: record.fichero } : null;
    }, status);
  }

  async function discardRestoreRecord() {
    try {
      await writeRestoreRecord(null);
    } catch (err) {
      deps.ui.toast(`No se pudo descartar la restauración pendiente: ${err?.message ?? err}`, 'error');
    }
    await renderRestoreRecord();
  }

  // Wires the card's buttons (the settings view calls it once).
  function init({ status } = {}) {
    statusEl = status ?? null;
    const d = deps.doc?.();
    d?.getElementById('btn-backup-save')?.addEventListener('click', () => {
      if (!busy) saveBackupToFile();
    });
    d?.getElementById('btn-backup-load')?.addEventListener('click', () => {
      if (!busy) loadBackupFromFile();
    });
    d?.getElementById('btn-backup-retry')?.addEventListener('click', () => {
      if (!busy) retryRecordedRestore();
    });
    d?.getElementById('btn-backup-discard')?.addEventListener('click', () => {
      if (!busy) discardRestoreRecord();
    });
    // The buttons follow the jobs holding the device.
    jobs.onHeld?.(paintButtons);
    jobs.onFree?.(paintButtons);
    paintButtons();
    renderRestoreRecord();
  }

  return {
    takeSnapshot,
    takeCompleteSnapshot: (progress) => takeSnapshot(progress, { completo: true }),
    snapshotFromModel: (options) => snapshotFromModel({ state, ...options }),
    restoreBackup,
    writeProfileFromObject,
    writeProfilePages,
    restoreDeviceSettings,
    verifyBackup,
    emptyReferences,
    saveBackupToFile,
    loadBackupFromFile,
    retryRecordedRestore,
    readRestoreRecord,
    renderRestoreRecord,
    setBackupStatus,
    init,
  };
}
