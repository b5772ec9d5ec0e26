// What the browser edition keeps in the browser: the configuration document (IndexedDB "dalu-webgui",
// store "config", key "local") written 300 ms after the last change, and the filming-mode copies
// (IndexedDB "dalu-rodaje", store "copia", keys "actual" and "previa").
import { mergeConfig } from './page-config.js';

export const CONFIG_DB = 'dalu-webgui';
export const CONFIG_STORE = 'config';
export const CONFIG_KEY = 'local';
export const FILMING_DB = 'dalu-rodaje';
export const FILMING_STORE = 'copia';
export const CONFIG_WRITE_DELAY_MS = 300;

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

// Runs fn(store) in one transaction and answers fn's value once the transaction completes.
function inTransaction(db, storeName, mode, fn) {
  return new Promise((resolve, reject) => {
    let tx;
    let value;
    try {
      tx = db.transaction(storeName, mode);
      value = fn(tx.objectStore(storeName));
    } catch (err) {
      reject(err instanceof Error ? err : new Error(messageOf(err)));
      return;
    }
    tx.oncomplete = () => resolve(typeof value === 'function' ? value() : value);
    tx.onerror = () => reject(new Error(tx.error?.message || 'error de transacción'));
    tx.onabort = () => reject(new Error(tx.error?.message || 'transacción abortada'));
  });
}

// The configuration: loaded once at start, merged in the page, written whole after a quiet 300 ms.
// deps: idb (indexedDB or null), log, timers {setTimeout, clearTimeout}.
export async function openConfigStore(deps = {}) {
  const log = deps.log ?? console;
  const timers = deps.timers ?? globalThis;
  let db = null;
  let stored = null;
  try {
    db = await openDatabase(deps.idb, CONFIG_DB, CONFIG_STORE);
  } catch {
    log.warn('[web] sin IndexedDB: la configuración no sobrevivirá a la recarga');
  }
  if (db) {
    try {
      stored = await inTransaction(db, CONFIG_STORE, 'readonly', (s) => {
        const request = s.get(CONFIG_KEY);
        return () => request.result;
      });
    } catch {
      stored = null;
    }
  }
  let config = mergeConfig(copy(BROWSER_DEFAULTS), stored);
  let timer = null;
  let writes = 0;

  function write() {
    timer = null;
    writes += 1;
    const whole = copy(config);
    return inTransaction(db, CONFIG_STORE, 'readwrite', (s) => {
      s.put(whole, CONFIG_KEY);
    }).catch(() => {});
  }

  return {
    // A copy, so that no caller changes the stored document behind its back.
    get: () => copy(config),
    set(patch) {
      config = mergeConfig(config, copy(patch));
      if (db) {
        if (timer !== null) timers.clearTimeout(timer);
        timer = timers.setTimeout(write, CONFIG_WRITE_DELAY_MS);
      }
      return copy(config);
    },
    // Writes a pending change at once (the page is hidden or being left).
    flush() {
      if (timer === null) return Promise.resolve();
      timers.clearTimeout(timer);
      return write();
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
