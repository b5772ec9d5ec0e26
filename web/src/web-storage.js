// What the browser edition keeps in the browser: the configuration document (IndexedDB "dalu-webgui",
// store "config", key "local"), shared by every tab of the edition, into which each tab merges what it
// changed 300 ms after its last change; and the filming-mode copies (IndexedDB "dalu-rodaje", store
// "copia", keys "actual" and "previa").
//
// Each keyboard has a macro set of its own (the keys of MACRO_SET_KEYS), stored under "macroSets" by the name
// of its port. A tab shows the page the set of the keyboard it uses at top level, as if the document held
// that one set, and its changes to those keys go to that keyboard's set: two tabs on two keyboards never read
// or write each other's. Before a tab has used any keyboard it sees the set stored at top level, which the
// first keyboard a tab uses takes as its own (a document from before the sets were kept apart).
//
// The browser tells nothing that identifies a keyboard, so a port's name carries the load of the page that gave
// it (see web-serial.js): a set, like a PC copy ("deviceMirrors"), is reached only by the keyboard that got the
// name, in that tab, while that load lives. A keyboard a tab has no set for yet starts from its own macro store,
// read at its connection. A set with changes its keyboard's store never took (kept: the keyboard went before it
// took them, its store refused them, or could not be read) stays until they are on a keyboard or the user drops
// them: once its port is gone from the tab, or its load from the browser (a reload, a closed tab), it is a candidate
// for every keyboard that comes (setsLeft). Nothing tells the page whether that is the keyboard the set was kept for
// (the same under a new name, changed elsewhere, or another), so the page asks before it takes one (takeSetBack) and
// may drop it on the user's word (dropSet).
// A set that met its keyboard's store stays too once its port or load is gone, untold: it is the list that store is
// merged into when a keyboard takes it (at once when the store is as the set last met it, else on the user's word),
// so that a macro a store merely lacks is kept, as on a PC. The browser keeps one such list for each keyboard, as far
// as it can tell keyboards apart: one a keyboard takes replaces those that met the very store it has (the same lists,
// a keyboard's older ones), and of those that met other stores a keyboard is asked about one, the newest; on a no, the
// others go, told (refuseSet). One the user chose to join but the storage refused to take is marked waiting
// (JOIN_WAITING_KEY) once the storage takes a write, and asked about first at the next keyboard (chooseSet).
// Each load holds a Web Lock ("dalu-webgui:carga:<load>") while it lives; what is kept under the names of loads
// that hold none any more is removed when a page starts, but for the kept sets, which are told (keptChanges), and
// the sets that met their stores.
import { mergeConfig, REPLACED_KEYS } from './page-config.js';
import { newLoadId, loadOfName } from './web-serial.js';
import { macroChanges } from './macro-store.js';
import { StorageRefusedError } from './storage-refusal.js';

export { STORAGE_REFUSED_TEXT, StorageRefusedError } from './storage-refusal.js';

export const CONFIG_DB = 'dalu-webgui';
export const CONFIG_STORE = 'config';
export const CONFIG_KEY = 'local';
export const FILMING_DB = 'dalu-rodaje';
export const FILMING_STORE = 'copia';
export const CONFIG_WRITE_DELAY_MS = 300;
export const LOAD_LOCK_PREFIX = 'dalu-webgui:carga:';
// The channel on which a tab of the edition tells the others that it wrote the configuration.
export const CONFIG_CHANNEL = 'dalu-webgui';

// The page's document when nothing is stored.
export const BROWSER_DEFAULTS = Object.freeze({
  profileVariants: [],
  macros: [],
  macrosOnDevice: null,
  wheelDial: { invert: true, offsetDeg: 62, marker: 'dot' },
  deviceMirror: null,
  demoJuegos: true,
  rodaje: { activo: false, estado: 'apagado', hash: null, ts: null, ui: { verEtiqueta: true, verPildora: true } },
  deviceMirrors: {},
});

// The keys of one keyboard's macro set, and where the sets are stored.
// "asignacionesEsperando": the keys and knobs of the page bound to the set's macros while its keyboard's store was
// unread, not yet on the keyboard ([{p, page, kind, slot, macro, nombre}]), named when a reloaded page takes the set.
export const WAITING_BINDINGS_KEY = 'asignacionesEsperando';
export const MACRO_SET_KEYS = Object.freeze(['macros', 'macroStore', 'macrosRetiradas', 'macrosOnDevice', WAITING_BINDINGS_KEY]);
export const MACRO_SETS_KEY = 'macroSets';
const SET_DEFAULTS = Object.freeze(Object.fromEntries(MACRO_SET_KEYS.filter((key) => Object.hasOwn(BROWSER_DEFAULTS, key))
  .map((key) => [key, BROWSER_DEFAULTS[key]])));
// The stored document's defaults: a macro set is no default of the document, only of a set.
const DOC_DEFAULTS = Object.freeze(Object.fromEntries(Object.entries(BROWSER_DEFAULTS).filter(([key]) => !MACRO_SET_KEYS.includes(key))));

const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
const messageOf = (err) => (err && typeof err === 'object' && 'message' in err ? String(err.message) : String(err));

// Opens (creating on first use) a database of one object store. Fails with the texts the filming copy reports.
export function openDatabase(idb, name, store) {
  return new Promise((resolve, reject) => {
    if (!idb) {
      reject(new Error('IndexedDB no disponible'));
      return;
    }
    let request;
    try {
      request = idb.open(name, 1);
    } catch (err) {
      reject(err instanceof Error ? err : new Error('no se pudo abrir IndexedDB'));
      return;
    }
    request.onupgradeneeded = () => {
      const db = request.result;
      if (!db.objectStoreNames.contains(store)) db.createObjectStore(store);
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error ?? new Error('no se pudo abrir IndexedDB'));
    request.onblocked = () => reject(new Error('IndexedDB bloqueada'));
  });
}

// Runs fn(store) in one transaction and answers fn's value once the transaction completes: only then has the
// storage taken what it wrote. A failure rejects with the browser's error; with `refusal`, one of a read-write
// transaction rejects with a StorageRefusedError, which tells it as the browser's storage's.
function inTransaction(db, storeName, mode, fn, { refusal = false } = {}) {
  return new Promise((resolve, reject) => {
    const failed = (err, text) => (refusal && mode === 'readwrite' ? new StorageRefusedError(err)
      : new Error(err?.message || text));
    let tx;
    let value;
    try {
      tx = db.transaction(storeName, mode);
      value = fn(tx.objectStore(storeName));
    } catch (err) {
      reject(refusal && mode === 'readwrite' ? new StorageRefusedError(err) : err instanceof Error ? err : new Error(messageOf(err)));
      return;
    }
    let settled = false;
    const fail = (err) => {
      if (settled) return;
      settled = true;
      reject(err);
    };
    tx.oncomplete = () => {
      settled = true;
      resolve(typeof value === 'function' ? value() : value);
    };
    // A refused write is told at the abort that follows its error, which carries the storage's reason.
    if (!(refusal && mode === 'readwrite')) tx.onerror = () => fail(failed(tx.error, 'error de transacción'));
    tx.onabort = () => fail(failed(tx.error, 'transacción abortada'));
  });
}

// --- the configuration
//
// What a tab changed is kept as the places of the document it touched: a value (objects merge key by key,
// as mergeConfig merges them), a key replaced whole ("deviceMirror") or one device's entry of
// "deviceMirrors". A write puts this tab's values at those places into the document as stored at that
// moment, inside one read-write transaction, so that nothing another tab wrote meanwhile is undone; where
// two tabs changed the same place, the later write wins.
//
// A tab being closed cannot count on a read finishing: when it is hidden or left, its changes are first put
// under a key of their own ("pendiente:<tab>"), then merged as usual. The next transaction that reads the
// document, from any tab, takes such leftovers in before anything of its own and removes them.

// The top-level keys whose entries (one per device) are each replaced whole.
export const KEYED_KEYS = Object.freeze(['deviceMirrors']);
export const LEFTOVER_PREFIX = 'pendiente:';

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
const startsWith = (path, head) => head.length <= path.length && head.every((key, i) => key === path[i]);

// The places of `doc` that merging `patch` into it with mergeConfig changes, each a path of keys.
export function changedPlaces(doc, patch, prefix = []) {
  const places = [];
  if (!isObject(patch)) return places;
  const base = isObject(doc) ? doc : {};
  for (const [key, value] of Object.entries(patch)) {
    const path = [...prefix, key];
    const before = Object.hasOwn(base, key) ? base[key] : undefined;
    // An object merges into an object, or into nothing (the merge makes one); anything else is replaced.
    const merges = isObject(value) && (isObject(before) || before === undefined);
    if (merges && prefix.length === 0 && KEYED_KEYS.includes(key)) {
      const was = before ?? {};
      for (const entry of new Set([...Object.keys(was), ...Object.keys(value)])) {
        if (!same(was[entry], value[entry])) places.push([...path, entry]);
      }
    } else if (merges && !REPLACED_KEYS.includes(key)) {
      places.push(...changedPlaces(before ?? {}, value, path));
    } else if (!same(before, value)) {
      places.push(path);
    }
  }
  return places;
}

// Adds a place to a list: one under a listed place adds nothing, one above listed places takes theirs.
function addPlace(places, path) {
  if (places.some((p) => startsWith(path, p))) return places;
  return [...places.filter((p) => !startsWith(p, path)), path];
}

function valueAt(doc, path) {
  let value = doc;
  for (const key of path) {
    if (!isObject(value) || !Object.hasOwn(value, key)) return undefined;
    value = value[key];
  }
  return value;
}

// The values of `doc` at `places`, as a write carries them ({ruta, valor}; no valor: the key is removed).
const changesAt = (doc, places) => places.map((ruta) => ({ ruta, valor: copy(valueAt(doc, ruta)) }));

// Puts each change into doc, making the objects on its way where there are none.
export function applyChanges(doc, changes) {
  for (const { ruta, valor } of changes) {
    if (!Array.isArray(ruta) || ruta.length === 0) continue;
    let target = doc;
    for (const key of ruta.slice(0, -1)) {
      if (!isObject(target[key])) {
        if (valor === undefined) break;
        target[key] = {};
      }
      target = target[key];
    }
    if (!isObject(target)) continue;
    const last = ruta[ruta.length - 1];
    if (valor === undefined) delete target[last];
    else target[last] = valor;
  }
  return doc;
}

// The document as the page of a tab using `device` (a port name; null: none yet) sees it: that device's macro
// set at top level (missing keys at their defaults), and no other set.
export function deviceView(doc, device) {
  const out = isObject(doc) ? { ...doc } : {};
  const sets = isObject(out[MACRO_SETS_KEY]) ? out[MACRO_SETS_KEY] : {};
  delete out[MACRO_SETS_KEY];
  const set = device == null ? out : isObject(sets[device]) ? sets[device] : {};
  for (const key of MACRO_SET_KEYS) {
    if (Object.hasOwn(set, key)) out[key] = set[key];
    else if (Object.hasOwn(SET_DEFAULTS, key)) out[key] = SET_DEFAULTS[key];
    else delete out[key];
  }
  return copy(out);
}

// A change the page of a tab using `device` makes, as it goes into the stored document: the macro set's keys
// into that device's set.
export function placeChange(patch, device) {
  if (device == null || !isObject(patch)) return patch;
  const out = {};
  const set = {};
  for (const [key, value] of Object.entries(patch)) {
    if (MACRO_SET_KEYS.includes(key)) set[key] = value;
    else if (key !== MACRO_SETS_KEY) out[key] = value;
  }
  if (Object.keys(set).length > 0) out[MACRO_SETS_KEY] = { [device]: set };
  return out;
}

// Gives `device` the macro set stored at top level, when it has none of its own; answers whether it did.
export function adoptTopLevelSet(doc, device) {
  if (device == null || !isObject(doc)) return false;
  const present = MACRO_SET_KEYS.filter((key) => Object.hasOwn(doc, key));
  if (present.length === 0 || (isObject(doc[MACRO_SETS_KEY]) && Object.hasOwn(doc[MACRO_SETS_KEY], device))) return false;
  if (!isObject(doc[MACRO_SETS_KEY])) doc[MACRO_SETS_KEY] = {};
  doc[MACRO_SETS_KEY][device] = Object.fromEntries(present.map((key) => [key, doc[key]]));
  for (const key of present) delete doc[key];
  return true;
}

const setsOf = (doc) => (isObject(doc?.[MACRO_SETS_KEY]) ? doc[MACRO_SETS_KEY] : {});

const changesOfSet = (set) => macroChanges(set?.macros, set?.macroStore?.macros);
// Whether a set has changes its keyboard's store does not hold: "pending" on a list that has met the store, or on
// one changed while the store, which the keyboard has, could not be read yet ("unread"; a keyboard without a store
// never clears "pending", and its macros are in its slots). Only a set that differs from that store counts.
const unsaved = (set) => set?.macroStore?.pending === true
  && (typeof set.macroStore.crc === 'number' || set.macroStore.unread === true) && changesOfSet(set).length > 0;
// Whether a set met its keyboard's store: what the store held is known, and it is the only store the set is for.
const metStore = (set) => typeof set?.macroStore?.crc === 'number';

// The names of the profiles of the keyboard of port `name`, as its PC copy holds them; for a kept set whose PC copy
// went with its load, as the set took them then ("perfiles").
export const SET_PROFILES_KEY = 'perfiles';
// A list the user chose to join with a keyboard's macros, which the browser's storage refused to take then.
export const JOIN_WAITING_KEY = 'juntarPendiente';
// A set last changed while filming mode held its keyboard (nothing of it was written there): its changes did not reach
// the keyboard for that, not because it went.
export const SET_FILMING_KEY = 'enRodaje';
function profilesOf(doc, name) {
  const kept = setsOf(doc)[name]?.[SET_PROFILES_KEY];
  if (Array.isArray(kept)) return kept.map(String);
  const profiles = doc?.deviceMirrors?.[name]?.snapshot?.profiles;
  return Array.isArray(profiles) ? profiles.map((p) => String(p?.name ?? '').trim()).filter(Boolean) : [];
}

// The records kept under the name of a browser port (macro sets and PC copies): their places and the load that
// gave the name (null: a name of no load, from before names carried one).
export function portRecords(doc) {
  const out = [];
  for (const key of [MACRO_SETS_KEY, ...KEYED_KEYS]) {
    const entries = isObject(doc?.[key]) ? doc[key] : {};
    for (const name of Object.keys(entries)) if (name.startsWith('web-')) out.push({ ruta: [key, name], load: loadOfName(name) });
  }
  return out;
}

// The places of the records of `doc` kept under names that no load in `live` (a set of load ids) gave.
export const goneRecords = (doc, live) => goneOf(portRecords(doc), live);
const goneOf = (records, live) => records.filter((record) => !live.has(record.load)).map(({ ruta }) => ruta);

// The ids of the loads of the page alive now, from the Web Locks they hold.
export async function liveLoads(locks) {
  const { held = [], pending = [] } = await locks.query();
  return new Set([...held, ...pending].map((lock) => String(lock?.name ?? ''))
    .filter((name) => name.startsWith(LOAD_LOCK_PREFIX)).map((name) => name.slice(LOAD_LOCK_PREFIX.length)));
}

// Holds this load's lock for the page's life; answers once it is held (false: it cannot be).
function holdLoadLock(locks, load) {
  if (typeof locks?.request !== 'function') return Promise.resolve(false);
  return new Promise((resolve) => {
    Promise.resolve()
      .then(() => locks.request(LOAD_LOCK_PREFIX + load, () => {
        resolve(true);
        return new Promise(() => {});
      }))
      .catch(() => resolve(false));
  });
}

// Opens the configuration: the document as stored, merged over the browser defaults, with this tab's changes
// on top, as the device this tab uses sees it (see deviceView; useDevice(name) says which). deps: idb
// (indexedDB or null), log, timers {setTimeout, clearTimeout}, channel (a BroadcastChannel shared by the tabs
// of the edition, or null), now() (milliseconds), locks (navigator.locks, or null), load (this load's id, as
// its port names carry it; by default a new one).
export async function openConfigStore(deps = {}) {
  const log = deps.log ?? console;
  const timers = deps.timers ?? globalThis;
  const channel = deps.channel ?? null;
  const now = deps.now ?? (() => Date.now());
  const locks = deps.locks ?? null;
  const load = String(deps.load ?? newLoadId());
  const loadHeld = holdLoadLock(locks, load);
  const tab = globalThis.crypto?.randomUUID?.() ?? `${now()}-${Math.random().toString(36).slice(2)}`;
  let db = null;
  try {
    db = await openDatabase(deps.idb, CONFIG_DB, CONFIG_STORE);
  } catch {
    log.warn('[web] sin IndexedDB: la configuración no sobrevivirá a la recarga');
  }

  let view = copy(DOC_DEFAULTS); // the document in its stored form (every macro set), as this tab has it
  let device = null; // the name of the port whose macro set the page sees
  let places = []; // changed here, not yet written
  let writing = []; // in the write under way
  let timer = null;
  let writes = 0;
  // Whoever waits for the changes in `places` (written()), and for those in the write under way: each settled once
  // the storage took them, or with its refusal.
  let waiting = null;
  let waitingWrite = null;
  let stored = null; // the document as last read from the storage (null: never read)
  let queue = Promise.resolve();
  const listeners = new Set();
  let kept = []; // the kept sets of gone loads pruneGone found, to be told
  // The lists the user chose to join whose taking the storage refused, not yet marked so in the storage.
  const chosen = new Set();
  // Those lists until this tab takes them, or the user answers them otherwise, each with the names of its keyboard's
  // profiles: told if another tab takes one or lets it go first.
  const promised = new Map();
  const choiceListeners = new Set();
  // Whether filming mode holds the keyboard in use (see holdsFilming).
  let filmingHolds = () => false;

  // The transactions of this tab run one after the other.
  function inTurn(fn) {
    const run = queue.then(fn);
    queue = run.catch(() => {});
    return run;
  }

  // One read-write transaction: the stored document, the leftovers of closed tabs taken in (oldest first),
  // the set at top level given to the device in use when it has none, then `changes` (or those that
  // changes(doc) answers for the document as it is then); written back when anything was taken in or changed.
  // Answers the document (null: none).
  function mergeStored(changes) {
    let marked = [];
    return inTransaction(db, CONFIG_STORE, 'readwrite', (s) => {
      let doc = null;
      const keys = s.getAllKeys();
      const values = s.getAll();
      values.onsuccess = () => {
        const leftovers = [];
        keys.result.forEach((key, i) => {
          const value = values.result[i];
          if (key === CONFIG_KEY) doc = isObject(value) ? value : null;
          else if (typeof key === 'string' && key.startsWith(LEFTOVER_PREFIX)) leftovers.push({ key, value });
        });
        const decided = typeof changes === 'function';
        if (!decided && leftovers.length === 0 && changes.length === 0 && !adoptTopLevelSet(copy(doc), device)) return;
        leftovers.sort((a, b) => (Number(a.value?.at) || 0) - (Number(b.value?.at) || 0));
        doc = doc ?? copy(DOC_DEFAULTS);
        for (const { value } of leftovers) applyChanges(doc, Array.isArray(value?.cambios) ? value.cambios : []);
        const adopted = adoptTopLevelSet(doc, device);
        const made = decided ? changes(doc) : changes;
        applyChanges(doc, made);
        // What is written anyway carries the marks of the lists chosen to join.
        marked = [...chosen].filter((name) => isObject(setsOf(doc)[name]));
        const unmarked = marked.some((name) => setsOf(doc)[name][JOIN_WAITING_KEY] !== true);
        for (const name of marked) setsOf(doc)[name][JOIN_WAITING_KEY] = true;
        // A decision that changes nothing writes nothing (a storage that refuses writes does not refuse it).
        if (decided && made.length === 0 && leftovers.length === 0 && !adopted && !unmarked) return;
        s.put(doc, CONFIG_KEY);
        for (const { key } of leftovers) s.delete(key);
      };
      return () => doc;
    }, { refusal: true }).then((doc) => {
      for (const name of marked) chosen.delete(name);
      return doc;
    });
  }

  // A change to the set of the keyboard in use marks whether filming mode held that keyboard then.
  function markFilming(patch) {
    if (device == null || !isObject(patch) || !Object.keys(patch).some((key) => MACRO_SET_KEYS.includes(key))) return;
    const set = setsOf(view)[device];
    const held = filmingHolds() === true;
    if (!isObject(set) || (set[SET_FILMING_KEY] === true) === held) return;
    if (held) set[SET_FILMING_KEY] = true;
    else delete set[SET_FILMING_KEY];
    places = addPlace(places, [MACRO_SETS_KEY, device, SET_FILMING_KEY]);
  }

  // This tab's document again from the stored one, with what it changed and has not written on top.
  function takeStored(doc) {
    stored = copy(doc);
    const own = changesAt(view, [...writing, ...places]);
    view = applyChanges(mergeConfig(copy(DOC_DEFAULTS), doc), own);
    choicesGone(doc);
  }

  // The lists chosen to join that the storage holds no more (another tab took them or let them go) are chosen no
  // more, and told.
  function choicesGone(doc) {
    const gone = [...promised].filter(([name]) => !isObject(setsOf(doc)[name])).map(([name, profiles]) => ({ name, profiles }));
    if (gone.length === 0) return;
    for (const { name } of gone) {
      chosen.delete(name);
      promised.delete(name);
    }
    for (const listener of [...choiceListeners]) {
      try {
        listener(gone);
      } catch (err) {
        log.warn('[web] listas elegidas:', err);
      }
    }
  }

  // A promise with its settling functions; nobody may be waiting on it.
  function settler() {
    const out = {};
    out.promise = new Promise((resolve, reject) => {
      out.resolve = resolve;
      out.reject = reject;
    });
    out.promise.catch(() => {});
    return out;
  }

  function tellOtherTabs() {
    try {
      channel?.postMessage({ guardado: tab });
    } catch {
      // a closed channel: the other tabs read the document at their next write
    }
  }

  // Writes the changes made so far. Refused, they are not kept: the tab's document goes back to what the storage
  // holds at those places (but for what was changed again since, which its own write carries), and whoever waits
  // for them hears the refusal; nothing of them is written later in their stead.
  function write() {
    timer = null;
    return inTurn(async () => {
      writing = places;
      places = [];
      const told = waiting;
      waiting = null;
      waitingWrite = told;
      writes += 1;
      try {
        takeStored(await mergeStored(changesAt(view, writing)));
        writing = [];
        tellOtherTabs();
        told?.resolve();
      } catch (err) {
        writing = [];
        view = applyChanges(mergeConfig(copy(DOC_DEFAULTS), stored ?? {}), changesAt(view, places));
        log.warn('[web] no se pudo guardar la configuración:', err?.message ?? err);
        told?.reject(err);
      } finally {
        if (waitingWrite === told) waitingWrite = null;
      }
    });
  }

  // Settled once the storage has taken every change made so far (at once when there is none, or no storage);
  // rejects with its refusal.
  function written() {
    if (!db) return Promise.resolve();
    if (places.length > 0) {
      waiting ??= settler();
      return waiting.promise;
    }
    return waitingWrite?.promise ?? Promise.resolve();
  }

  // Reads the stored document again (another tab wrote it, or this tab is about to use it), as `next` (a
  // device's name) sees it; answers whether the page's document changed, once every listener has taken the
  // change.
  async function reread(next) {
    const keys = await inTurn(async () => {
      const before = deviceView(view, device);
      device = next;
      if (db) takeStored(await mergeStored([]));
      else adoptTopLevelSet(view, device);
      return keysChanged(before);
    });
    return tell(keys);
  }

  // The top-level keys of the page's document that differ from `before`.
  function keysChanged(before) {
    const after = deviceView(view, device);
    return [...new Set([...Object.keys(before), ...Object.keys(after)])].filter((key) => !same(before[key], after[key]));
  }

  // The listeners hear of changed keys; answers whether there were any, once every listener has taken them.
  async function tell(keys) {
    if (keys.length === 0) return false;
    // At once, not after an earlier refresh's listeners: the page's copy of the document must not lag behind.
    await Promise.allSettled([...listeners].map(async (listener) => listener(keys)));
    return true;
  }

  // The loads of the page alive now (this one among them), or null when the browser cannot tell.
  async function loadsAlive() {
    if (!(await loadHeld)) return null;
    try {
      const live = await liveLoads(locks);
      live.add(load);
      return live;
    } catch {
      return null;
    }
  }

  // The kept sets (changes not in their keyboard's store) the keyboard in use may be the owner of: left by ports of
  // this load not among `present` (the names of the ports the tab has now), or by loads of the page that are gone
  // (a reload, a closed tab; when the browser cannot tell which loads live, only this load's). Only while the
  // keyboard's own set has not met its store and keeps nothing of its own. Nothing tells whether the keyboard is the
  // one a set was kept for: each is a candidate, never proof, and the page asks before it takes one (takeSetBack).
  // Answers [{name, changes, profiles, store, here, waiting, filming}], those with changes first, those whose store was last
  // known as the keyboard's is now (its CRC `crc`) first among them; then the lists with nothing of their own to
  // write: those chosen to join, those of that store, then the others, newest first. store: 'same' (as the set last
  // knew it), 'other' (another since: the keyboard may have been changed elsewhere, or be another) or 'unread' (the
  // set never met its store); here: left in this tab's load; waiting: chosen to join, the storage refusing it then;
  // filming: last changed while filming mode held its keyboard.
  async function setsLeft(crc, present = []) {
    if (device == null || typeof crc !== 'number') return [];
    if (db) await inTurn(async () => takeStored(await mergeStored([])));
    const live = await loadsAlive();
    const sets = setsOf(view);
    const order = { same: 0, other: 1, unread: 2 };
    const rank = (c) => (c.changes.length > 0 ? order[c.store] : c.waiting ? 3 : 4 + order[c.store]);
    // The sets are kept in the order they were made: a later one is newer.
    const names = Object.keys(sets);
    const age = (c) => (c.changes.length === 0 && c.store === 'other' ? -1 : 1) * names.indexOf(c.name);
    return candidates(view, present, live)
      .map((name) => ({
        name, changes: unsaved(sets[name]) ? changesOfSet(sets[name]) : [], profiles: profilesOf(view, name), store: storeOf(sets[name], crc),
        here: loadOfName(name) === load, waiting: waitingJoin(name, sets[name]), filming: sets[name]?.[SET_FILMING_KEY] === true,
      }))
      .sort((a, b) => rank(a) - rank(b) || age(a) - age(b));
  }
  const storeOf = (set, crc) => (!metStore(set) ? 'unread' : set.macroStore.crc >>> 0 === crc >>> 0 ? 'same' : 'other');
  const waitingJoin = (name, set) => chosen.has(name) || set?.[JOIN_WAITING_KEY] === true;
  // A list that met a store and has nothing of its own to write.
  const metOnly = (set) => metStore(set) && !unsaved(set);

  // The sets left by ports gone from this tab or by loads gone from the browser that the keyboard in use may take:
  // those with changes not in their keyboard's store, and those that met their keyboard's store (the list it is
  // merged into, as on a PC: a macro the store merely lacks is kept).
  function candidates(doc, present, live) {
    const sets = setsOf(doc);
    if (metStore(sets[device]) || unsaved(sets[device])) return [];
    const left = (name) => (loadOfName(name) === load ? !present.includes(name) : live !== null && !live.has(loadOfName(name)));
    return Object.keys(sets).filter((name) => name !== device && (unsaved(sets[name]) || metStore(sets[name])) && left(name));
  }

  // Gives the keyboard in use the set `name` left (one of setsLeft's, once the user said it is this keyboard's),
  // with what was changed in it; the set goes from the old name. Decided inside the write, so that of two tabs
  // only one takes a set. Answers whether it did (not when the set is no candidate any more).
  async function takeSetBack(name, crc, present = []) {
    if (device == null || typeof crc !== 'number') return false;
    const live = await loadsAlive();
    if (!candidates(view, present, live).includes(name)) return false;
    let taken = false;
    const keys = await inTurn(async () => {
      const before = deviceView(view, device);
      const take = (doc) => {
        if (!candidates(doc, present, live).includes(name)) return [];
        taken = true;
        chosen.delete(name);
        promised.delete(name);
        // The profiles it named its keyboard by are the PC copy's from now on.
        const set = copy(setsOf(doc)[name]);
        delete set[SET_PROFILES_KEY];
        delete set[JOIN_WAITING_KEY];
        delete set[SET_FILMING_KEY];
        // The other lists that met the very store the keyboard has, with nothing of their own (its older ones), go
        // with it: they hold what that store does. Not one holding withdrawn macros.
        const sets = setsOf(doc);
        const older = candidates(doc, present, live).filter((other) => other !== name && metOnly(sets[other])
          && storeOf(sets[other], crc) === 'same' && !(sets[other].macrosRetiradas?.length > 0));
        return [{ ruta: [MACRO_SETS_KEY, device], valor: set }, ...[name, ...older].map((gone) => ({ ruta: [MACRO_SETS_KEY, gone] }))];
      };
      const changes = db ? null : take(view);
      // The new set had not met the keyboard's store: nothing the page put in it stays.
      const dropOwn = () => {
        if (taken) places = places.filter((place) => !startsWith(place, [MACRO_SETS_KEY, device]));
      };
      if (db) {
        const stored = await mergeStored(take);
        dropOwn();
        takeStored(stored);
      } else {
        dropOwn();
        applyChanges(view, changes);
      }
      return keysChanged(before);
    });
    await tell(keys);
    return taken;
  }

  // The list `name` that met another store is not this keyboard's (the user said so): it stays for its own, chosen
  // to join no more, and the others that met other stores, with nothing of their own, go (the browser keeps one a
  // keyboard is asked about). Answers those that went: [{name, profiles}].
  async function refuseSet(name, crc, present = []) {
    chosen.delete(name);
    promised.delete(name);
    if (device == null || typeof crc !== 'number') return [];
    const live = await loadsAlive();
    let dropped = [];
    const refuse = (doc) => {
      const sets = setsOf(doc);
      dropped = candidates(doc, present, live).filter((other) => other !== name && metOnly(sets[other]) && storeOf(sets[other], crc) === 'other')
        .map((other) => ({ name: other, profiles: profilesOf(doc, other) }));
      return [
        ...(isObject(sets[name]) && sets[name][JOIN_WAITING_KEY] !== undefined ? [{ ruta: [MACRO_SETS_KEY, name, JOIN_WAITING_KEY] }] : []),
        ...dropped.map((other) => ({ ruta: [MACRO_SETS_KEY, other.name] })),
      ];
    };
    await inTurn(async () => {
      if (db) takeStored(await mergeStored(refuse));
      else applyChanges(view, refuse(view));
    });
    return dropped;
  }

  // Drops the kept set `name` (the user said so). Answers whether it was there to drop.
  async function dropSet(name) {
    if (name === device) return false;
    let dropped = false;
    const drop = (doc) => {
      if (!isObject(setsOf(doc)[name])) return [];
      dropped = true;
      chosen.delete(name);
      promised.delete(name);
      return [{ ruta: [MACRO_SETS_KEY, name] }];
    };
    await inTurn(async () => {
      if (db) takeStored(await mergeStored(drop));
      else applyChanges(view, drop(view));
    });
    return dropped;
  }

  // Whether the set `name` is kept, as the storage holds it now (another tab may have taken or dropped it).
  async function holdsSet(name) {
    if (db) await inTurn(async () => takeStored(await mergeStored([])));
    return isObject(setsOf(view)[name]);
  }

  // The sets of this load with changes not yet in their keyboard's store: the keyboard in use's, and those its
  // earlier ports left. Answers [{name, changes, inUse}].
  function unsavedSets() {
    const sets = setsOf(view);
    return Object.keys(sets).filter((name) => loadOfName(name) === load && unsaved(sets[name]))
      .map((name) => ({ name, changes: changesOfSet(sets[name]), inUse: name === device }));
  }

  // Removes what is kept under the names of loads of the page that are gone, but for the kept sets (changes their
  // keyboards never got): those stay, told (see keptChanges), and take the names of their keyboards' profiles from
  // the PC copies that go. Only records this tab read before it asked which loads live are removed: a load holds its
  // lock before it names a port, so one that wrote them and holds no lock now is gone for good.
  async function pruneGone() {
    if (!db) return false;
    const seen = portRecords(view);
    if (seen.length === 0) return false;
    const live = await loadsAlive();
    if (live === null) return false;
    const gone = goneOf(seen, live);
    if (gone.length === 0) return false;
    const sets = setsOf(view);
    const keptNames = gone.filter(([key, name]) => key === MACRO_SETS_KEY && unsaved(sets[name])).map(([, name]) => name);
    for (const name of keptNames) kept.push({ name, changes: changesOfSet(sets[name]), profiles: profilesOf(view, name) });
    // A set that met its keyboard's store stays too, untold: the list that store is merged into when it comes again.
    const metNames = gone.filter(([key, name]) => key === MACRO_SETS_KEY && !keptNames.includes(name) && metStore(sets[name]))
      .map(([, name]) => name);
    const stays = [...keptNames, ...metNames];
    const removed = gone.filter(([key, name]) => key !== MACRO_SETS_KEY || !stays.includes(name));
    const profiles = new Map(stays.map((name) => [name, profilesOf(view, name)]));
    await inTurn(async () => {
      takeStored(await mergeStored((doc) => [
        ...removed.map((ruta) => ({ ruta })),
        // Only onto a set still there (another tab may have taken it meanwhile).
        ...stays.filter((name) => isObject(setsOf(doc)[name]) && !Array.isArray(setsOf(doc)[name][SET_PROFILES_KEY]))
          .map((name) => ({ ruta: [MACRO_SETS_KEY, name, SET_PROFILES_KEY], valor: profiles.get(name) })),
      ]));
    });
    return removed.length > 0;
  }

  const refresh = () => (db ? reread(device) : Promise.resolve(false));

  if (db) {
    try {
      takeStored(await inTurn(() => mergeStored([])));
      await pruneGone();
    } catch {
      // the defaults stay
    }
  }
  if (db && channel) {
    channel.onmessage = () => {
      refresh().catch(() => {});
    };
  }

  return {
    // A copy, so that no caller changes the document behind its back.
    get: () => deviceView(view, device),
    set(patch) {
      const changes = copy(placeChange(patch, device));
      for (const place of changedPlaces(view, changes)) places = addPlace(places, place);
      view = mergeConfig(view, changes);
      markFilming(patch);
      if (db && places.length > 0) {
        if (timer !== null) timers.clearTimeout(timer);
        timer = timers.setTimeout(write, CONFIG_WRITE_DELAY_MS);
      }
      return deviceView(view, device);
    },
    written,
    // Writes pending changes at once (the page is hidden or being left): first on their own, which needs
    // no read, then merged as usual.
    flush() {
      if (!db) return Promise.resolve();
      if (timer !== null) timers.clearTimeout(timer);
      timer = null;
      const unwritten = [...writing, ...places].reduce(addPlace, []);
      if (unwritten.length === 0) return queue;
      try {
        const tx = db.transaction(CONFIG_STORE, 'readwrite');
        tx.objectStore(CONFIG_STORE).put({ at: now(), cambios: changesAt(view, unwritten) }, LEFTOVER_PREFIX + tab);
        tx.oncomplete = tellOtherTabs;
      } catch {
        // the merge below still tries
      }
      tellOtherTabs();
      return write();
    },
    refresh,
    // The page goes on with the device of the port `name`: its macro set from now on, read again as stored.
    // Answers as refresh does.
    useDevice: (name) => reread(name ?? null),
    setsLeft,
    takeSetBack,
    refuseSet,
    // The list `name`, chosen to join, could not be taken (the storage refused): it is marked waiting with the next
    // write the storage takes, and asked about first meanwhile.
    chooseSet: (name) => {
      chosen.add(name);
      promised.set(name, profilesOf(view, name));
    },
    // fn() answers whether filming mode holds the keyboard in use: a change to its set made meanwhile is marked so.
    holdsFilming(fn) {
      if (typeof fn === 'function') filmingHolds = fn;
    },
    // fn([{name, profiles}]) once lists chosen to join (chooseSet) are found gone from the storage before this tab
    // took them. Answers a function that stops it.
    onChoiceGone(fn) {
      choiceListeners.add(fn);
      return () => choiceListeners.delete(fn);
    },
    unsavedSets,
    dropSet,
    holdsSet,
    // Answers whether it removed anything.
    pruneGone,
    // The kept sets of gone loads pruneGone found, each once: [{name, changes, profiles}] (profiles: the names of
    // the keyboard's profiles in its PC copy, [] when there is none).
    keptChanges() {
      const out = kept;
      kept = [];
      return out;
    },
    loadId: load,
    // fn(keys) after a refresh or a change of device changed these top-level keys of this tab's document; it may answer a promise.
    // Answers a function that stops it.
    onChange(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    writes: () => writes,
    persistent: () => db !== null,
  };
}

// A stored copy counts when it is a non-blank text that parses as JSON.
export function isValidCopy(text) {
  if (typeof text !== 'string' || text.trim() === '') return false;
  try {
    JSON.parse(text);
    return true;
  } catch {
    return false;
  }
}

// The filming-mode copies with the desktop's answers. deps: idb.
export function createFilmingCopyStore(deps = {}) {
  let opening = null;

  function database() {
    if (!opening) {
      opening = openDatabase(deps.idb, FILMING_DB, FILMING_STORE);
      opening.catch(() => {
        opening = null;
      });
    }
    return opening;
  }

  async function guardar(texto) {
    if (typeof texto !== 'string') return { ok: false, error: 'texto no válido' };
    try {
      const db = await database();
      await inTransaction(db, FILMING_STORE, 'readwrite', (s) => {
        const current = s.get('actual');
        current.onsuccess = () => {
          if (isValidCopy(current.result)) s.put(current.result, 'previa');
          s.put(texto, 'actual');
        };
      });
      return { ok: true };
    } catch (err) {
      return { ok: false, error: messageOf(err) };
    }
  }

  async function leer() {
    try {
      const db = await database();
      const data = await inTransaction(db, FILMING_STORE, 'readonly', (s) => {
        const actual = s.get('actual');
        const previa = s.get('previa');
        return () => [actual.result, previa.result].find(isValidCopy) ?? null;
      });
      return { ok: true, data };
    } catch (err) {
      return { ok: false, data: null, error: messageOf(err) };
    }
  }

  async function borrar() {
    try {
      const db = await database();
      await inTransaction(db, FILMING_STORE, 'readwrite', (s) => {
        s.delete('actual');
        s.delete('previa');
      });
      return { ok: true };
    } catch (err) {
      return { ok: false, error: messageOf(err) };
    }
  }

  return { guardar, leer, borrar };
}
