// The compatibility table: which keyboard firmware this version of the application can work with. A
// built-in table, the newest one seen kept in local storage, refreshed from the network once per page load.
import { compareVersionText, isWheel, firmwareOf, missingFeatures } from './features.js';
import { VERSION } from './version.js';

export const COMPAT_STORAGE_KEY = 'dalu.compat.tabla';
export const COMPAT_SOURCES = Object.freeze([
  'https://www.dalu.es/descargas/compat.json',
  'https://raw.githubusercontent.com/dalu-teclados/dalu-gui/main/compat.json',
]);
export const COMPAT_ATTEMPTS = 3;
export const COMPAT_RETRY_MS = 2000;
export const COMPAT_TIMEOUT_MS = 8000;

const entries = (versions, minApp) => versions.map((v) => [v, { minApp }]);
export const builtinCompatTable = Object.freeze({
  schema: 1,
  rev: 19,
  fwMin: '2.0',
  firmware: Object.fromEntries([
    ...entries(['4.15', '4.16', '4.17', '4.18', '4.19', '4.20', '4.21', '4.22', '4.24', '4.25', '4.26', '4.27', '4.28'], '1.1.3'),
    ...entries(['4.29', '4.30', '4.31', '4.32', '4.33', '4.34', '4.35'], '1.1.13'),
    ...entries(['4.36', '4.37'], '1.2.0'),
  ]),
});

const VERSION_RE = /^\d+(\.\d+)*$/;

export function validateCompatTable(value) {
  if (value == null || typeof value !== 'object' || Array.isArray(value)) return null;
  if (value.schema !== 1) return null;
  if (!Number.isInteger(value.rev) || value.rev < 1) return null;
  if (typeof value.fwMin !== 'string' || value.fwMin === '') return null;
  const fw = value.firmware;
  if (fw == null || typeof fw !== 'object' || Array.isArray(fw)) return null;
  for (const [key, entry] of Object.entries(fw)) {
    if (!VERSION_RE.test(key)) return null;
    if (entry == null || typeof entry !== 'object' || entry.minApp == null) return null;
    if (!VERSION_RE.test(String(entry.minApp))) return null;
  }
  return value;
}

export function pickNewestTable(...tables) {
  let best = null;
  for (const t of tables) {
    if (!validateCompatTable(t)) continue;
    if (!best || t.rev > best.rev) best = t;
  }
  return best;
}

export function highestInstallableFirmware(table, appVersion) {
  let best = null;
  for (const [version, entry] of Object.entries(table?.firmware ?? {})) {
    if (compareVersionText(String(entry?.minApp), appVersion) > 0) continue;
    if (best == null || compareVersionText(version, best) > 0) best = version;
  }
  return best ?? table?.fwMin;
}

export function minAppFor(table, version) {
  const entry = table?.firmware && Object.hasOwn(table.firmware, version) ? table.firmware[version] : null;
  return entry?.minApp != null ? String(entry.minApp) : null;
}

// The table's addresses, moved onto a test origin when the program runs against one (same paths).
export function compatSources(testOrigin = '') {
  if (!testOrigin) return COMPAT_SOURCES;
  return COMPAT_SOURCES.map((url) => {
    const u = new URL(url);
    return `${testOrigin.replace(/\/+$/, '')}${u.pathname}${u.search}`;
  });
}

// The page's compatibility service. deps: fetch, storage (local storage), now, sleep, log, appVersion, sources.
export function createCompat(deps = {}) {
  const fetchFn = deps.fetch ?? ((...a) => globalThis.fetch(...a));
  const storage = () => (deps.storage !== undefined ? deps.storage : globalThis.localStorage);
  const now = deps.now ?? (() => Date.now());
  const sleep = deps.sleep ?? ((ms) => new Promise((r) => setTimeout(r, ms)));
  const log = deps.log ?? console;
  const appVersion = deps.appVersion ?? VERSION;
  const sources = deps.sources ?? COMPAT_SOURCES;

  let currentCompatTable = builtinCompatTable;
  let pending = null;

  function readCache() {
    try {
      const text = storage()?.getItem(COMPAT_STORAGE_KEY);
      return text ? JSON.parse(text) : null;
    } catch {
      return null;
    }
  }

  function writeCache(table) {
    try {
      storage()?.setItem(COMPAT_STORAGE_KEY, JSON.stringify(table));
    } catch {
      // storage full or refused: the table in use stays as it is
    }
  }

  async function fetchTable(url) {
    const controller = typeof AbortController === 'function' ? new AbortController() : null;
    const timer = setTimeout(() => controller?.abort(), COMPAT_TIMEOUT_MS);
    try {
      const sep = url.includes('?') ? '&' : '?';
      const res = await fetchFn(`${url}${sep}t=${now()}`, { cache: 'no-store', signal: controller?.signal });
      if (!res.ok) throw new Error(String(res.status));
      const body = await res.json();
      const table = validateCompatTable(body);
      if (!table) throw new Error('tabla no válida');
      return table;
    } finally {
      clearTimeout(timer);
    }
  }

  async function load() {
    currentCompatTable = pickNewestTable(builtinCompatTable, readCache()) ?? builtinCompatTable;
    let last = null;
    for (let attempt = 0; attempt < COMPAT_ATTEMPTS; attempt++) {
      if (attempt > 0) await sleep(COMPAT_RETRY_MS * attempt);
      for (const url of sources) {
        try {
          const answer = await fetchTable(url);
          currentCompatTable = pickNewestTable(currentCompatTable, answer) ?? currentCompatTable;
          writeCache(currentCompatTable);
          return currentCompatTable;
        } catch (err) {
          last = err;
        }
      }
    }
    log.warn?.('[compat] se usa la tabla que ya había:', last?.message ?? String(last));
    pending = null;
    return currentCompatTable;
  }

  function loadCompatTable() {
    if (!pending) pending = load();
    return pending;
  }

  function maxKeyboardFirmware() {
    return highestInstallableFirmware(currentCompatTable, appVersion);
  }

  function compatVerdict(info) {
    const fw = firmwareOf(info);
    if (isWheel(info)) return { level: 'ok', fw, title: `Rueda · firmware ${fw}`, detail: 'Al día.' };
    const table = currentCompatTable;
    const max = maxKeyboardFirmware();
    if (compareVersionText(fw, table.fwMin) < 0) {
      return {
        level: 'blocked', fw, title: `Firmware ${fw}: demasiado antiguo`,
        detail: `Esta versión de Teko necesita el firmware ${table.fwMin} o posterior. Flashea el ${max} para usar el editor.`,
      };
    }
    if (compareVersionText(fw, max) > 0) {
      const asks = minAppFor(table, fw);
      return {
        level: 'app-vieja', fw, title: `Firmware ${fw}: más nuevo que esta app`,
        detail: `Teko conoce hasta el ${max}${asks ? ` y el ${fw} pide la ${asks}` : ''}. Lo que ya funciona sigue funcionando, pero las funciones nuevas del teclado no se ven hasta que actualices la app.`,
      };
    }
    const missing = missingFeatures(info);
    if (missing.length) {
      return {
        level: 'recortado', fw, title: `Firmware ${fw}: faltan funciones`,
        detail: `Sin flashear el ${max} no tendrás: ${missing.join(', ')}.`, missing,
      };
    }
    return { level: 'ok', fw, title: `Firmware ${fw}`, detail: 'Al día.' };
  }

  return {
    loadCompatTable, maxKeyboardFirmware, compatVerdict,
    get currentCompatTable() { return currentCompatTable; },
  };
}
