// Filming mode ("Modo grabación"): activating it keeps a complete copy of the user's configuration on the PC,
// puts the five filming profiles into the keyboard, keeps its screens on, stops its demo, points the automatic
// switching at the filming programs and silences the interface's notices; deactivating it writes the copy back,
// checks the keyboard equals it and only then deletes the copy. The state lives in the configuration key
// "rodaje", so an interrupted operation is finished at the next connection.
//
// `createFilming(deps)` answers the operations. deps: state (store operations), client (device client),
// config (the page's configuration: load, patch), bridge() (window.dalu: rodajeCopia, foreground), backup (takeSnapshot, restoreBackup,
// verifyBackup, writeProfileFromObject), readDeviceConfig(), clearIconCache(), reloadIcons(), saveMirror(),
// variants {clear(), set(list), removeApplied()}, auto {setEnabled(on)}, macros {flushStoreWrite(),
// syncMacroStore()}, hostHasFeature(name), templates, sha256Hex(text), now() → ms, waitDemoMs, log, jobs (the
// page's device jobs: switching filming mode on or off holds the device), heldPortNames() (the names of the
// ports the tabs of the browser edition hold open).
//
// Filming mode holds one keyboard, the one it was turned on for: the store's "rodajeActivo" and "rodajeEstado"
// (the save lock, the tag, the muted notices...) speak for the keyboard in use, and with another keyboard in use
// they read "off". The record names its keyboard by its USB serial number. A keyboard without one (the browser's:
// its port's name lasts one page load) is the filmed one under the name the record keeps, and when it holds the
// filming profiles, which no other keyboard has. It is surely another one when the port the record names is
// plugged in here and is not the one in use, or is held by another tab (each tab uses one keyboard). Otherwise
// (the filming profiles gone from the filmed keyboard: a factory reset, say, then a reload) it may be the filmed
// one: nothing is saved to it, and the user says whether it is (their configuration goes back into it) or not
// (it edits as usual); the answer is kept for that port's name. The filmed keyboard known under another name
// than the record keeps gives the record its name, so that other tabs know it by its lock.
import { hasFeature, isWheel, macroSlotCount } from './features.js';
import { filmingTemplates } from './rodaje-templates.js';
import { JOB, UNHELD } from './device-jobs.js';
import { macroChanges, macroFingerprints } from './macro-store.js';
import { sentences } from './sentences.js';
import { sortedCopy } from './backup-blob.js';
import { saveToFlash } from './store.js';

export const FILMING_PROFILES = 5;
export const WAIT_DEMO_MS = 6000;
// A restore that met a keyboard that gave no answer runs again, up to RESTORE_ATTEMPTS times in all, once the
// keyboard answers again: its state is asked for up to ANSWER_PROBES times (each waits for the answer as long as
// any request does).
export const RESTORE_ATTEMPTS = 3;
export const ANSWER_PROBES = 4;
const STATES = ['apagado', 'activo', 'activando', 'desactivando', 'error'];
const OPERATIONS = ['activar', 'desactivar'];

// enFlash: false while a switch-on has changed nothing but the keyboard's memory (its flash and the PC's
// configuration hold the user's still); true from then on, and for a record that does not say.
export const resetState = () => ({ activo: false, estado: 'apagado', hash: null, ts: null, error: null, teclado: null, nombre: null, vuelta: null, enFlash: true });

// Each flag is on unless it is exactly false.
export function filmingUiFlags(ui) {
  return { verEtiqueta: ui?.verEtiqueta !== false, verPildora: ui?.verPildora !== false };
}
export const showFilmingTag = (activo, ui) => !!activo && filmingUiFlags(ui).verEtiqueta;
export const showDemoPill = (activo, ui) => !(activo && !filmingUiFlags(ui).verPildora);
export function filmingStateText(state) {
  return { activo: 'Activo', activando: 'Activando…', desactivando: 'Desactivando…', error: 'Error' }[state?.estado] ?? 'Apagado';
}
export const isFilmingBusy = (state) => state?.estado === 'activando' || state?.estado === 'desactivando';

// The stored "rodaje" object read by its rules: anything unexpected reads as null (or "apagado").
export function readFilmingRecord(raw) {
  const r = raw && typeof raw === 'object' ? raw : {};
  const estado = STATES.includes(r.estado) ? r.estado : 'apagado';
  return {
    state: {
      activo: estado === 'activo',
      estado,
      hash: typeof r.hash === 'string' ? r.hash : null,
      ts: typeof r.ts === 'number' && Number.isFinite(r.ts) ? r.ts : null,
      error: typeof r.error === 'string' ? r.error : null,
      teclado: typeof r.teclado === 'string' && r.teclado ? r.teclado : null,
      nombre: typeof r.nombre === 'string' && r.nombre ? r.nombre : null,
      vuelta: estado === 'apagado' && typeof r.vuelta === 'string' && r.vuelta ? r.vuelta : null,
      enFlash: r.enFlash !== false,
    },
    operacion: OPERATIONS.includes(r.operacion) ? r.operacion : null,
  };
}

export async function sha256Hex(text) {
  const digest = await globalThis.crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
}

// The refusal on a keyboard other than the filmed one, naming that one: by the end of its serial number, as
// "Teclados conectados" shows it, or by what it holds.
export function otherKeyboardText(nombre) {
  return `El modo grabación está puesto en otro teclado (${nombre || 'el que tiene los perfiles de grabación'}): conecta ese para quitarlo.`;
}

// A switch-on cut before anything reached the keyboard's flash, ended on the keyboard back from it.
export const CUT_SWITCH_ON_TEXT = 'El modo grabación no llegó a activarse: el teclado se desconectó antes de guardar nada, '
  + 'y tiene tu configuración. Modo grabación apagado.';

// The refusal on a keyboard that may be the filmed one, until the user says whether it is.
export const UNSURE_TEXT = 'No se sabe si este es el teclado del modo grabación: indícalo en Ajustes, en «Modo grabación».';

// How a keyboard is named in that text: the end of its serial number, or nothing without one.
export const keyboardName = (serial) => (serial ? `n.º …${String(serial).slice(-4)}` : null);

// Whether `profiles` are the filming profiles of `templates`: most of them in their places under their own
// names (one renamed while filming is still one of them).
export function holdsFilmingProfiles(profiles, templates = filmingTemplates) {
  if (!Array.isArray(profiles) || templates.length === 0) return false;
  const same = templates.filter((t, i) => profiles[i]?.name === t.name).length;
  return same * 2 > templates.length;
}

const errorText = (err) => err?.message || (typeof err === 'string' && err) || 'error desconocido';
// A request the keyboard let time out (see device-client.js), as against one it refused or a keyboard gone.
const isNoAnswer = (err) => /Sin respuesta a "/.test(String(err?.message ?? ''));

// Whose a keyboard is to the record (see verdictOf).
const FILMED = 'filmed';
const OTHER = 'other';
const UNSURE = 'unsure';
const sansPeriod = (t) => String(t).replace(/\.$/, '');

// What of the page's configuration a filming copy put back is compared by: what the user can change, named in the
// user's words. The macro store's bookkeeping (what the keyboard's store held when last met, which macros its
// slots hold, the withdrawn versions) follows the keyboard on its own and is not compared.
const FILMING_CONFIG_WORDS = Object.freeze({
  wheelDial: 'la rueda',
  autoProfile: 'el cambio automático de perfil',
  profileVariants: 'las variaciones por aplicación',
  plugins: 'los complementos',
});
const canonicalText = (value) => JSON.stringify(sortedCopy(value ?? null));
const macroName = (m) => (String(m?.name ?? '').trim() || `Macro ${m?.id}`);

// The differences between the configuration a filming copy holds (`kept`) and the one the page holds now, in the
// user's words: each macro by its name (missing, added or changed, whatever the list's order), then the rest.
export function filmingConfigDifferences(kept, now) {
  const out = [];
  const byId = (list) => new Map((Array.isArray(list) ? list : []).filter((m) => m && typeof m === 'object').map((m) => [m.id, m]));
  const was = byId(kept?.macros);
  const is = byId(now?.macros);
  for (const id of [...new Set([...was.keys(), ...is.keys()])].sort((a, b) => Number(a) - Number(b))) {
    const a = was.get(id);
    const b = is.get(id);
    if (!b) out.push(`macro «${macroName(a)}»: falta`);
    else if (!a) out.push(`macro «${macroName(b)}»: no estaba en tu configuración`);
    else if (canonicalText(a) !== canonicalText(b)) out.push(`macro «${macroName(a)}»: distinta`);
  }
  for (const [key, words] of Object.entries(FILMING_CONFIG_WORDS)) {
    if (canonicalText(kept?.[key]) !== canonicalText(now?.[key])) out.push(`${words}: distinto`);
  }
  return out;
}

export function createFilming(deps) {
  const { state, client } = deps;
  const store = state.store;
  const bridge = deps.bridge ?? (() => globalThis.window?.dalu);
  const templates = deps.templates ?? filmingTemplates;
  const hash = deps.sha256Hex ?? sha256Hex;
  const now = deps.now ?? (() => Date.now());
  const waitDemoMs = deps.waitDemoMs ?? WAIT_DEMO_MS;
  const log = deps.log ?? console;
  const hostHas = deps.hostHasFeature ?? (() => true);
  const jobs = deps.jobs ?? UNHELD;
  const heldPortNames = deps.heldPortNames ?? (async () => []);
  const listeners = new Set();
  let current = resetState();
  let operacion = null;
  let running = false;
  let loaded = null;
  // Why the record could not be read at its last read (it holds as last known meanwhile), or null.
  let unreadable = null;
  // How many records this page has saved: a read begun before one of them answers an older record.
  let saved = 0;

  // The connected keyboard's key, as the connection start-up keys its PC copy: its USB serial number from the
  // host's device list, its port only when it has none. {key, serial, port, list (the host's device list), held
  // (a set of the port names the browser edition's tabs hold open)}.
  async function connectedKeyboard() {
    const info = store.deviceInfo ?? {};
    const port = info.port ? String(info.port) : null;
    let serial = info.serial ? String(info.serial) : null;
    let list = [];
    try {
      list = await client.listDevices();
    } catch {
      list = [];
    }
    list = Array.isArray(list) ? list : [];
    if (!serial) {
      const entry = list.find((d) => d && d.port === info.port);
      if (entry?.serial) serial = String(entry.serial);
    }
    let held = [];
    if (!serial) {
      try {
        held = await heldPortNames();
      } catch {
        held = [];
      }
    }
    return { key: serial || port, serial, port, list, held: new Set(held ?? []) };
  }

  // Whose the keyboard `kb` (as connectedKeyboard() answers it) is to the record: FILMED, OTHER (another keyboard
  // surely is the filmed one) or UNSURE (it may be). A key that names a port (kept before keyboards were keyed by
  // their serial number) says only where the filmed keyboard was: it names the keyboard at that port. A keyboard
  // without a serial number is another when the port the record names is plugged in here or held by another tab
  // (and, while it stays in use, stays another unless the record names its own port: the record taking the
  // filmed keyboard's new name in another tab does not make it one); else it is what the user said it is, or the filmed one when it
  // held the filming profiles (`holds`: when it was read after coming into use, so that a filming profile renamed
  // since does not make it another; undefined while not yet read).
  function verdictOf(kb, holds) {
    const stored = current.teclado;
    if (!stored || stored === kb.key || stored === kb.port) return FILMED;
    if (kb.serial) return OTHER;
    if (kb.other) return OTHER;
    if (kb.list?.some((d) => d && String(d.port) === stored) || kb.held?.has(stored)) {
      kb.other = true;
      return OTHER;
    }
    const said = kb.port ? choices.get(kb.port) : undefined;
    if (said) return said;
    return holds === false ? UNSURE : FILMED;
  }

  // What the user said of a keyboard that may be the filmed one, by its port's name: FILMED or OTHER.
  const choices = new Map();

  // The keyboard in use as connectedKeyboard() found it, `filmed`: whether it held the filming profiles when its
  // first read since then ended, and `other`: once found surely another than the filmed one; once found.
  let known = null;
  let asked = null;
  function followDeviceInUse() {
    const port = store.connected && store.deviceInfo?.port != null ? String(store.deviceInfo.port) : null;
    if (known && known.port !== port) known = null;
    if (known && !known.serial && known.filmed === undefined) {
      if (store.syncing) known.reading = true;
      else if (known.reading) {
        known.filmed = holdsFilmingProfiles(store.profiles, templates);
        if (known.filmed) keyRecordTo(known);
      }
    }
    if (port === asked) return;
    asked = port;
    if (port === null) return;
    // The record is read before anything could be saved to the device: until it is, it holds as last read.
    ensureFilmingLoaded().then(() => {
      if (applyToStore()) store.notify();
    }, () => {});
    connectedKeyboard().then((kb) => {
      if (asked !== port || !store.connected || String(store.deviceInfo?.port) !== port) return;
      known = { ...kb, port, reading: !!store.syncing };
      if (applyToStore()) store.notify();
    }, () => {});
  }

  // A keyboard without a serial number known as the filmed one under another name than the record keeps: the
  // record takes its name now, so that another tab, seeing that name held, knows its own keyboard for another.
  function keyRecordTo(kb) {
    if (kb.serial || !kb.port || current.estado === 'apagado' || !current.teclado || current.teclado === kb.port) return;
    if (verdictOf(kb, kb.filmed) !== FILMED) return;
    current = { ...current, teclado: kb.port };
    saved += 1;
    Promise.resolve().then(() => deps.config.patch({ rodaje: { teclado: kb.port } })).catch(() => {});
  }

  // Whose the device in use is to the record (see verdictOf). With none in use, or one not yet known (or read,
  // without a serial number), the record holds it as stored.
  function verdictInUse() {
    if (current.estado === 'apagado' || !store.connected) return FILMED;
    if (isWheel(store.deviceInfo)) return OTHER;
    if (!known) return FILMED;
    return verdictOf(known, known.filmed);
  }

  // The store's filming fields for the device in use; answers whether they changed. A keyboard that may be the
  // filmed one keeps the record's state (nothing is saved to it) without being filmed (its notices show).
  function applyToStore() {
    const verdict = verdictInUse();
    const activo = verdict === FILMED && current.activo;
    const estado = verdict === OTHER ? 'apagado' : current.estado;
    if (store.rodajeActivo === activo && store.rodajeEstado === estado) return false;
    store.rodajeActivo = activo;
    store.rodajeEstado = estado;
    return true;
  }

  // The text for the device in use when filming mode holds another keyboard, else null.
  function filmingElsewhere() {
    return verdictInUse() === OTHER ? otherKeyboardText(current.nombre) : null;
  }

  // Whether the keyboard in use may be the filmed one, until the user says.
  const filmingUnsure = () => verdictInUse() === UNSURE;

  // Whether the keyboard in use, without a serial number, holds the filming profiles while filming mode is off
  // and the configuration it was turned off with is kept: filming mode was turned off on a keyboard told only by
  // those profiles, which a backup restored elsewhere carries too, so this one may be the filmed one. It is
  // offered its way back (restoreHere).
  const filmingWayBack = () => current.estado === 'apagado' && !!current.vuelta && !!store.connected && !store.syncing
    && !isWheel(store.deviceInfo) && !!known && !known.serial && holdsFilmingProfiles(store.profiles, templates);

  store.subscribe?.(() => {
    followDeviceInUse();
    if (applyToStore()) store.notify();
  });

  async function readConfig() {
    try {
      return (await deps.config.load()) ?? {};
    } catch {
      return {};
    }
  }

  // Reads the record. A read that fails is no proof that filming mode is off: the record holds as last known,
  // and filmingUnreadable() says why until a read succeeds. A read begun before this page saved a record answers
  // an older one: the saved one holds.
  async function loadFilmingState() {
    const before = saved;
    let config;
    try {
      config = (await deps.config.load()) ?? {};
    } catch (err) {
      const was = unreadable;
      unreadable = `No se pudo leer el estado del modo grabación (${sansPeriod(errorText(err))}): se mantiene el último conocido.`;
      if (unreadable !== was) publish();
      return current;
    }
    const told = unreadable !== null;
    unreadable = null;
    const record = readFilmingRecord(config.rodaje);
    const older = saved === before && (await offWithoutProof(record.state));
    // A record saved here since the read began holds.
    if (saved === before && older) {
      // The record on the PC put back as it was before filming mode was turned on: it takes the known one again.
      log.warn?.('[rodaje] la configuración dice que el modo grabación está apagado, pero su copia sigue en el PC: se mantiene');
      saved += 1;
      Promise.resolve().then(() => deps.config.patch({ rodaje: { ...current, operacion } })).catch(() => {});
    } else if (saved === before) {
      current = record.state;
      operacion = record.operacion;
    }
    if (told) publish();
    else applyToStore();
    return current;
  }

  // Whether `read`, a record read as off, speaks against what this page knows: filming mode on (or half-way) with
  // its copy still on the PC, as a record turned off leaves it only once the copy is put back (or kept for its way
  // back). Such a record is an older one put back in its place (the configuration restored by another program,
  // say), no proof that filming mode was ever turned off.
  async function offWithoutProof(read) {
    if (read.estado !== 'apagado' || read.vuelta || current.estado === 'apagado' || !current.hash) return false;
    return !!(await findFilmingCopy(current.hash));
  }

  // The record read once; read again while its reads fail.
  function ensureFilmingLoaded() {
    if (!loaded || unreadable) loaded = loadFilmingState();
    return loaded;
  }

  // The record read for an operation: the text refusing it when it could not be read, else null.
  async function readForOperation() {
    await loadFilmingState();
    return unreadable ? `${unreadable} No se ha cambiado nada en el teclado.` : null;
  }

  function publish() {
    applyToStore();
    store.notify();
    for (const listener of [...listeners]) {
      try {
        listener({ ...current });
      } catch (err) {
        log.error?.('[rodaje] oyente:', err);
      }
    }
  }

  async function saveFilmingState(patch, op) {
    saved += 1;
    current = { ...current, ...patch };
    current.activo = current.estado === 'activo';
    if (op !== undefined) operacion = op;
    await deps.config.patch({ rodaje: { ...current, operacion } });
    publish();
  }

  async function saveQuietly(patch, op) {
    try {
      await saveFilmingState(patch, op);
    } catch {
      publish();
    }
  }

  // Runs fn as the device job `job`; refused while another job holds the device, with the text naming it.
  // held: the hold of a job already holding the device (the connection's start-up), to run fn within it.
  async function runFilmingExclusive(job, fn, held = null) {
    if (running) return { ok: false, mensaje: 'Ya hay una operación del modo grabación en curso.' };
    const exclusive = async () => {
      running = true;
      store.rodajeOcupado = true;
      store.notify();
      try {
        return await fn();
      } finally {
        running = false;
        store.rodajeOcupado = false;
        store.notify();
      }
    };
    if (held) return held.run(job, exclusive);
    // Told in the card's own line (`espera`: until the device is free); a job of the page's own is waited for
    // instead.
    const busy = jobs.busy();
    if (busy && !busy.background) return { ok: false, mensaje: `${busy.text}.`, espera: true };
    return jobs.run(job, exclusive);
  }

  // The refusal text, or null. A state kept under an older key of the connected keyboard takes its key now.
  async function filmingPrecondition() {
    if (!store.connected || !client.isConnected?.()) return 'Conecta el teclado para cambiar el modo grabación.';
    if (isWheel(store.deviceInfo)) return 'El modo grabación es solo para el teclado.';
    if (current.estado !== 'apagado' && current.teclado) {
      const kb = await connectedKeyboard();
      const seen = known?.port === kb.port ? known : null;
      const holds = seen && seen.filmed !== undefined ? seen.filmed : holdsFilmingProfiles(store.profiles, templates);
      const verdict = verdictOf({ ...kb, other: !!seen?.other }, holds);
      if (verdict === OTHER) return otherKeyboardText(current.nombre);
      if (verdict === UNSURE) return UNSURE_TEXT;
      if (kb.key && current.teclado !== kb.key) current = { ...current, teclado: kb.key };
    }
    return null;
  }

  // --- helpers

  async function stopDeviceDemo() {
    let runningDemo = !!store.demoActive;
    if (hasFeature(store.deviceInfo, 'demo')) {
      const st = await client.getState();
      if (typeof st.demoActive === 'boolean') runningDemo = st.demoActive;
    }
    if (!runningDemo) return;
    let stop = null;
    let timer = null;
    const stopped = new Promise((resolve) => {
      stop = client.onDeviceEvent('telemetry', (line) => {
        if (line === 'EV:DEMO:0') resolve(true);
      });
      timer = setTimeout(() => resolve(false), waitDemoMs);
    });
    try {
      await client.setDemo(false);
      const seen = await stopped;
      if (!seen) {
        const st = await client.getState();
        if (st.demoActive !== false) throw new Error('la demostración del teclado no se ha detenido');
      }
    } finally {
      clearTimeout(timer);
      stop?.();
    }
    store.demoActive = false;
    store.demoTouch = false;
  }

  async function pauseAutoProfile() {
    deps.auto?.setEnabled?.(false);
    try {
      await deps.variants?.removeApplied?.();
    } catch {
      // the variant stays applied
    }
    if (hostHas('autoProfile')) {
      try {
        await bridge()?.foreground?.stop?.();
      } catch {
        // the watcher stops with the next rule change
      }
    }
  }

  async function resumeAutoProfile() {
    const config = await readConfig();
    const on = config?.autoProfile?.enabled === true;
    deps.auto?.setEnabled?.(on);
    if (!hostHas('autoProfile')) return;
    try {
      if (on) await bridge()?.foreground?.start?.();
      else await bridge()?.foreground?.stop?.();
    } catch {
      // the watcher follows at its next start
    }
  }

  function acceptCopy(text, expected) {
    return Promise.resolve().then(async () => {
      if (typeof text !== 'string' || !text) return null;
      const h = await hash(text);
      if (expected && h !== expected) return null;
      let parsed;
      try {
        parsed = JSON.parse(text);
      } catch {
        return null;
      }
      if (parsed?.format !== 'dalu-backup' || !Array.isArray(parsed.profiles)) return null;
      return { text, hash: h, copy: parsed };
    });
  }

  async function findFilmingCopy(expected) {
    for (const previous of [false, true]) {
      let reply;
      try {
        reply = await (previous ? bridge().rodajeCopia.leer(true) : bridge().rodajeCopia.leer());
      } catch {
        continue;
      }
      const text = reply?.ok ? (typeof reply.data === 'string' ? reply.data : reply.data == null ? null : JSON.stringify(reply.data)) : null;
      const found = await acceptCopy(text, expected);
      if (found) return found;
    }
    return null;
  }

  async function installFilmingProfiles() {
    await deps.readDeviceConfig();
    if (Number(store.maxProfiles) < FILMING_PROFILES) throw new Error(`el teclado admite ${store.maxProfiles} perfiles`);
    while (store.profiles.length > FILMING_PROFILES) {
      await client.deleteProfile(store.profiles.length - 1);
      deps.clearIconCache?.();
      await deps.readDeviceConfig();
    }
    while (store.profiles.length < FILMING_PROFILES) {
      const before = store.profiles.length;
      await client.addProfile();
      await deps.readDeviceConfig();
      if (store.profiles.length <= before) throw new Error('el teclado no ha creado un perfil');
    }
    for (let i = 0; i < FILMING_PROFILES; i++) await deps.backup.writeProfileFromObject(i, templates[i]);
    await client.setProfile(0);
    store.activeProfileIdx = 0;
  }

  async function prepareFilmingDevice() {
    await client.setScreenTimeout(0);
    if (hasFeature(store.deviceInfo, 'demo')) await client.setDemoAuto(0);
  }

  async function applyFilmingConfig() {
    deps.variants?.set?.([]);
    await deps.config.patch({ profileVariants: [] });
    if (!hostHas('autoProfile')) return;
    const rules = [];
    templates.forEach((t, index) => {
      (t.processes ?? []).forEach((program, k) => {
        rules.push({ id: `rodaje-${t.id}-${k}`, match: String(program).toLowerCase(), profile: index, field: 'process' });
      });
    });
    await deps.config.patch({ autoProfile: { enabled: rules.length > 0, rules, fallback: null } });
  }

  // --- operations

  async function activateFilming() {
    return runFilmingExclusive(JOB.filmingOn, async () => {
      const unread = await readForOperation();
      if (unread) return { ok: false, mensaje: unread };
      if (current.estado === 'activo') return { ok: true, mensaje: 'El modo grabación ya está activo.' };
      const refused = await filmingPrecondition();
      if (refused) return { ok: false, mensaje: refused };
      let touched = false;
      try {
        if (templates.length !== FILMING_PROFILES) {
          throw new Error(`faltan perfiles de grabación (hay ${templates.length} y deben ser ${FILMING_PROFILES})`);
        }
        // a keyboard that cannot hold the five profiles is refused before anything changes
        if (Number(store.maxProfiles) < FILMING_PROFILES) throw new Error(`el teclado admite ${store.maxProfiles} perfiles`);
        await pauseAutoProfile();
        await stopDeviceDemo();
        let copyHash = null;
        if (current.estado !== 'apagado' || current.hash) {
          const found = await findFilmingCopy(current.hash);
          if (found) copyHash = found.hash;
          else if (current.estado !== 'apagado') throw new Error('no se encuentra la copia de tu configuración guardada en el intento anterior');
        }
        if (!copyHash) {
          try {
            await deps.macros?.flushStoreWrite?.();
          } catch {
            // the snapshot reads what the keyboard holds
          }
          await deps.macros?.syncMacroStore?.();
          await deps.readDeviceConfig();
          const copy = await deps.backup.takeSnapshot(null, { completo: true });
          const text = JSON.stringify(copy);
          copyHash = await hash(text);
          const saved = await bridge().rodajeCopia.guardar(text);
          if (!saved?.ok) throw new Error(`no se pudo guardar la copia (${saved?.error || 'sin detalle'})`);
          const back = await findFilmingCopy(copyHash);
          if (!back) throw new Error('la copia guardada no coincide con la leída');
        }
        const kb = current.teclado ? null : await connectedKeyboard();
        const teclado = current.teclado ?? kb.key;
        const nombre = kb ? keyboardName(kb.serial) : current.nombre;
        await saveFilmingState({ estado: 'activando', hash: copyHash, ts: now(), error: null, teclado, nombre, vuelta: null, enFlash: false }, 'activar');
        touched = true;
        await installFilmingProfiles();
        await prepareFilmingDevice();
        await saveFilmingState({ enFlash: true });
        await applyFilmingConfig();
        await saveToFlash(client, state);
        await deps.readDeviceConfig();
        if (store.profiles.length !== FILMING_PROFILES) {
          throw new Error(`el teclado tiene ${store.profiles.length} perfiles en vez de ${FILMING_PROFILES}`);
        }
        await saveFilmingState({ estado: 'activo', error: null }, null);
        await resumeAutoProfile();
        return { ok: true, mensaje: 'Modo grabación activado: el teclado tiene los 5 perfiles de grabación. Tu configuración está guardada.' };
      } catch (err) {
        const text = errorText(err);
        if (touched) {
          await saveQuietly({ estado: 'error', error: `No se pudo activar: ${text}` }, 'activar');
          await rereadKeyboard();
          return { ok: false, mensaje: `No se pudo activar el modo grabación (${text}). La copia de tu configuración está a salvo: puedes reintentarlo o desactivar el modo para restaurarla.` };
        }
        await resumeAutoProfile();
        return { ok: false, mensaje: `No se pudo activar el modo grabación (${text}). No se ha cambiado nada en el teclado.` };
      }
    });
  }

  async function restoreFilmingCopy() {
    const was = current;
    const unread = await readForOperation();
    if (unread) return { ok: false, mensaje: unread };
    if (current.estado === 'apagado') {
      // Its record gone from the data folder while the keyboard still holds the filming profiles: filming mode is
      // not called off, its copy is looked for, and told as gone when it is.
      if (was.estado === 'apagado' || !holdsFilmingProfiles(store.profiles, templates)) {
        return { ok: true, mensaje: 'El modo grabación no estaba activo.' };
      }
      current = was;
      applyToStore();
    }
    const refused = await filmingPrecondition();
    if (refused) return { ok: false, mensaje: refused };
    const found = await findFilmingCopy(current.hash);
    if (!found) {
      const text = `No se encuentra la copia de tu configuración (o no coincide con la guardada). ${keyboardHolds()}`;
      await saveQuietly({ estado: 'error', error: text }, 'desactivar');
      return { ok: false, mensaje: text };
    }
    try {
      await pauseAutoProfile();
      await stopDeviceDemo();
      await saveFilmingState({ estado: 'desactivando', error: null }, 'desactivar');
      let check = null;
      for (let attempt = 1; !check; attempt++) {
        try {
          check = await putCopyBack(found.copy);
        } catch (err) {
          if (attempt >= RESTORE_ATTEMPTS || !isNoAnswer(err) || !(await answersAgain())) throw err;
          log.warn?.(`[rodaje] el teclado no respondió (${errorText(err)}): se vuelve a restaurar la copia`);
        }
      }
      if (check.diferencias.length) {
        const lines = check.diferencias;
        const more = lines.length > 5 ? ` (y ${lines.length - 5} más)` : '';
        await saveFilmingState({ estado: 'error', error: `La restauración no ha quedado idéntica: ${lines.slice(0, 5).join('; ')}${more}` }, 'desactivar');
        return {
          ok: false,
          mensaje: `La restauración no ha quedado idéntica a tu copia (${lines.length} diferencias). La copia se conserva: puedes volver a intentarlo.`,
          diferencias: lines,
        };
      }
      // A keyboard without a serial number is told from another only by the filming profiles it held, which a
      // backup restored onto another carries too: the copy is kept, for the way back of the one still holding
      // them, until filming mode is turned on again.
      const kept = !(await connectedKeyboard()).serial;
      await saveFilmingState({ ...resetState(), vuelta: kept ? found.hash : null }, null);
      await resumeAutoProfile();
      let deleted = kept;
      if (!kept) {
        try {
          deleted = (await bridge().rodajeCopia.borrar())?.ok === true;
        } catch {
          deleted = false;
        }
      }
      return {
        ok: true,
        restaurado: true,
        mensaje: deleted
          ? 'Modo grabación desactivado: tu configuración está restaurada y comprobada.'
          : 'Modo grabación desactivado y configuración comprobada, pero no se pudo borrar la copia temporal.',
      };
    } catch (err) {
      const text = errorText(err);
      await saveQuietly({ estado: 'error', error: `No se pudo restaurar: ${text}` }, 'desactivar');
      await rereadKeyboard();
      return { ok: false, mensaje: `No se pudo restaurar tu configuración (${text}). La copia se conserva: vuelve a intentarlo.` };
    }
  }

  // What the keyboard in use holds, said where filming mode's copy is not found to put it back.
  function keyboardHolds() {
    const names = store.profiles.map((p) => String(p?.name ?? ''));
    const what = holdsFilmingProfiles(store.profiles, templates) ? 'los perfiles de grabación' : 'sus perfiles';
    return `No se ha tocado el teclado: sigue con ${what} (${names.join(', ')}).`;
  }

  // The copy written into the keyboard, saved to its flash and compared with what it holds then: the comparison.
  // The keyboard is compared with the copy as the copy's check does; the page's configuration by what the user can
  // change (filmingConfigDifferences).
  async function putCopyBack(copy) {
    await deps.backup.restoreBackup(copy, null, { completo: true });
    const config = await readConfig();
    deps.variants?.set?.(Array.isArray(config.profileVariants) ? config.profileVariants : []);
    await saveToFlash(client, state);
    const { config: kept, ...device } = copy ?? {};
    const check = await deps.backup.verifyBackup(device);
    const diferencias = [...(check?.diferencias ?? []), ...(kept ? filmingConfigDifferences(kept, await readConfig()) : [])];
    return { ...check, ok: diferencias.length === 0, diferencias };
  }

  // Whether the keyboard in use, silent a moment ago, answers again: its state is asked for until it answers, a
  // few times at most, while it is still the one in use.
  async function answersAgain() {
    for (let probe = 0; probe < ANSWER_PROBES; probe++) {
      if (!store.connected || client.isConnected?.() === false) return false;
      try {
        await client.getState();
        return true;
      } catch (err) {
        if (!isNoAnswer(err)) return false;
      }
    }
    return false;
  }

  async function rereadAfterRestore() {
    await rereadKeyboard();
    try {
      await deps.saveMirror?.();
    } catch {
      // the mirror is saved with the next change
    }
  }

  // What the keyboard holds, shown: after a restore, and after an activation or a removal cut short that may
  // have left the keyboard half written (read while the operation still holds the device: nothing else writes).
  async function rereadKeyboard() {
    if (!store.connected) return;
    try {
      deps.clearIconCache?.();
      await deps.readDeviceConfig();
      await deps.reloadIcons?.();
    } catch (err) {
      // A keyboard gone meanwhile is read when it is back.
      if (err?.name === 'DeviceGone') log.warn?.('[rodaje] el teclado se fue antes de releerlo');
      else log.error?.('[rodaje] no se pudo releer el teclado:', err);
    }
  }

  async function restoreAndReread() {
    const result = await restoreFilmingCopy();
    if (result?.restaurado) await rereadAfterRestore();
    return result;
  }

  async function deactivateFilming(held = null) {
    return runFilmingExclusive(JOB.filmingOff, restoreAndReread, held?.run ? held : null);
  }

  // The user says the keyboard in use, which may be the filmed one (or offered its way back), is it: their
  // configuration goes back into it, and filming mode ends as when it is turned off. The answer is kept for the
  // keyboard's port name.
  async function restoreHere() {
    return runFilmingExclusive(JOB.filmingOff, async () => {
      const unread = await readForOperation();
      if (unread) return { ok: false, mensaje: unread };
      const kb = known;
      const wayBack = filmingWayBack();
      if (!kb || !(wayBack || filmingUnsure())) return { ok: false, mensaje: 'El teclado en uso ya no es el que se preguntaba.' };
      // The way back: filming mode is on again for this keyboard, with the copy kept, and is turned off.
      if (wayBack) await saveFilmingState({ estado: 'activo', hash: current.vuelta, vuelta: null, ts: now(), error: null, teclado: kb.port, nombre: null }, null);
      choices.set(kb.port, FILMED);
      keyRecordTo(kb);
      publish();
      return restoreAndReread();
    });
  }

  // The user says the keyboard in use, which may be the filmed one, is not: it edits and saves as usual. The
  // answer is kept for the keyboard's port name. Answers whether it was taken.
  function notThisKeyboard() {
    const kb = known;
    if (!kb || !filmingUnsure()) return false;
    choices.set(kb.port, OTHER);
    publish();
    return true;
  }

  // The profiles' names of the configuration filming mode keeps (or kept, for a way back), the macro changes
  // putting it back throws away (what the page's list changed from the copy's, see macroChanges) and the keyboard's
  // macro slots it empties because the copy does not list them (`vaciadas`), or null when its copy is not found.
  async function keptConfiguration() {
    const found = await findFilmingCopy(current.hash ?? current.vuelta);
    if (!found) return null;
    // A copy with the PC's configuration puts its list back whole (none kept: none back).
    const kept = found.copy.config && typeof found.copy.config === 'object' ? found.copy.config.macros ?? [] : null;
    const macros = Array.isArray(kept) ? macroChanges((await readConfig()).macros, macroFingerprints(kept)) : [];
    const pasos = found.copy.macrosTeclado?.pasos;
    const vaciadas = pasos && typeof pasos === 'object' && hasFeature(store.deviceInfo, 'macros')
      ? Array.from({ length: macroSlotCount(store.deviceInfo) }, (_, id) => id).filter((id) => !Object.hasOwn(pasos, String(id)))
      : [];
    return { perfiles: found.copy.profiles.map((p) => String(p?.name ?? '')), macros, vaciadas };
  }

  // A switch-on cut while it had changed nothing but the keyboard's memory, met by a keyboard without a serial
  // number under another port name than the filmed one's: that one has been unplugged since, so its memory holds
  // its flash again, which the switch-on never wrote. A keyboard that holds the user's configuration as the copy
  // keeps it (the filmed one, or one the same) ends filming mode as its rollback would: "Apagado", the copy
  // deleted. Answers the result, or null when it is not so.
  async function endCutSwitchOn(held) {
    if (current.estado === 'apagado' || current.estado === 'activo' || operacion !== 'activar' || current.enFlash) return null;
    if (!store.connected || isWheel(store.deviceInfo)) return null;
    const kb = await connectedKeyboard();
    const stored = current.teclado;
    if (kb.serial || !stored || kb.port === stored || kb.list.some((d) => d && String(d.port) === stored) || kb.held.has(stored)) return null;
    const found = await findFilmingCopy(current.hash);
    if (!found) return null;
    return runFilmingExclusive(JOB.filmingOff, async () => {
      // What the keyboard holds, against the copy; the PC's configuration, which the switch-on had not changed
      // yet, keeps this keyboard's own macro set meanwhile.
      const check = await deps.backup.verifyBackup({ ...found.copy, config: null });
      if (!check.ok) return null;
      await saveFilmingState(resetState(), null);
      try {
        await bridge().rodajeCopia.borrar();
      } catch {
        // the copy goes with the next switch-on
      }
      await resumeAutoProfile();
      return { ok: true, mensaje: CUT_SWITCH_ON_TEXT, accion: null };
    }, held);
  }

  // held: the hold of the connection's start-up, within which the recovery runs.
  async function recoverFilming({ reintentar = true, held = null } = {}) {
    if (running) return { ok: true, mensaje: 'Hay una operación del modo grabación en curso.', accion: null };
    // Told in the card (filmingUnreadable) until a read succeeds.
    if (await readForOperation()) return { ok: false, mensaje: '', accion: null };
    const ended = await endCutSwitchOn(held);
    if (ended?.ok) return ended;
    if (current.estado === 'apagado') {
      publish();
      return { ok: true, mensaje: '', accion: null };
    }
    if (current.estado === 'activo') {
      publish();
      const found = await findFilmingCopy(current.hash);
      return found
        ? { ok: true, mensaje: '', accion: null }
        : { ok: false, mensaje: `El modo grabación está activo pero no se encuentra la copia de tu configuración. ${keyboardHolds()}`, accion: null };
    }
    // What was cut short is finished by the filmed keyboard's connection only.
    const refused = await filmingPrecondition();
    if ((current.estado === 'activando' || current.estado === 'desactivando') && !(store.connected && refused)) {
      const verb = current.estado === 'activando' ? 'activaba' : 'desactivaba';
      await saveQuietly({ estado: 'error', error: `Se interrumpió mientras se ${verb} el modo grabación.` });
    } else {
      publish();
    }
    if (!reintentar || refused) {
      const how = refused
        ? (store.connected ? sansPeriod(refused) : 'conecta el teclado para restaurarla')
        : 'pulsa «Restaurar mi configuración» para devolverla al teclado';
      return {
        ok: false,
        accion: 'desactivar',
        mensaje: sentences(current.error || 'El modo grabación quedó a medias.', `Tu configuración está guardada en el PC: ${how}.`),
      };
    }
    return { ...(await deactivateFilming(held)), accion: 'desactivar' };
  }

  function onFilmingChange(fn) {
    listeners.add(fn);
    return () => listeners.delete(fn);
  }

  return {
    activateFilming,
    deactivateFilming,
    recoverFilming,
    ensureFilmingLoaded,
    loadFilmingState,
    filmingModeState: () => ({ ...current }),
    filmingUnreadable: () => unreadable,
    filmingElsewhere,
    filmingUnsure,
    filmingWayBack,
    restoreHere,
    notThisKeyboard,
    keptConfiguration,
    filmingOperation: () => operacion,
    onFilmingChange,
    // fn() each time a device job lets go of the device (a wait told in the card is over); answers its stop.
    onDeviceFree: (fn) => jobs.onFree(fn),
    deviceBusy: () => !!jobs.busy(),
    isRunning: () => running,
  };
}
