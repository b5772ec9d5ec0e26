// Saving to the device's flash (automatic, 1500 ms after the last change, and the save button), and what
// happens, in order, when a device connects or goes away.
//
// `createConnection(deps)` builds it from its collaborators; the page shell hands over the page's own.
import { deviceWords, hasFeature } from './features.js';
import { createProgress } from './progress.js';
import { endTextScope } from './text-fields.js';
import { JOB, JOB_RECORD_KEY, REFUSED, UNHELD, noteText } from './device-jobs.js';
import { restoreUnfinishedIn } from './backup.js';
import { profileFingerprint, hex8 } from './profile-sync.js';
import { elapsedSince } from './wall-clock.js';
import { DEVICE_READING_TEXT, DEVICE_REQUIRED_TEXT } from './kit.js';
import { isStorageRefusal, macrosFailureLead, macrosFailureMeanwhile } from './storage-refusal.js';

export const AUTOSAVE_DELAY_MS = 1500;
export const COMPAT_WAIT_MS = 1500;
export const HASH_ATTEMPTS = 3;
export const HASH_RETRY_MS = 400;
// Reads of the device's macro store the start-up makes before it gives up on it.
export const STORE_READ_ATTEMPTS = 3;
export const REINIT_MIN_GAP_MS = 5000;
// Failed saves in a row after which the user is told (the retries go on).
export const SAVE_FAILURES_BEFORE_NOTICE = 3;
// Longest wait for the save line to reach the bridge when the window is going away.
export const FLUSH_WAIT_MS = 300;

// How long the notice that a device went away with changes it had not saved stays up.
export const LOST_CHANGES_NOTICE_MS = 8000;
// How long the notice that a device came back with a job cut short in its memory stays up.
export const CUT_JOB_NOTICE_MS = 12000;

export const SAVE_RETRY_WARNING = '[guardado] el aparato no confirmó el guardado; se reintenta';
export const VARIANT_SAVE_ERROR = 'No se ha podido quitar la variación antes de guardar';
// The save button from a device's connection until its start-up has decided whether it holds unsaved changes and
// has read what it holds.
export const CHECKING_LABEL = 'Comprobando…';
// The save button while the keyboard's macro store could not be read in this connection, and its tip.
export const STORE_UNREAD_LABEL = 'Sin leer';
export const STORE_UNREAD_TIP = 'No se han podido leer las macros del teclado: vuelve a leerlas desde Macros';
// The save button's tip while the macros are unread (`why`: the failure's text): the browser's storage refusing the
// list is told as the browser's.
export const storeUnreadTip = (why) => (isStorageRefusal(why)
  ? `${macrosFailureLead(why)}: ${why}. Haz sitio en el navegador y vuelve a leerlas desde Macros` : STORE_UNREAD_TIP);
export const RESTORE_UNFINISHED_TIP = 'La última restauración no terminó: vuelve a restaurarla o descártala en Ajustes, en «Copia de seguridad»';

const STALE = Symbol('stale');

// The notice for a device that went away before its last changes reached its memory; `switched`: it went
// because the user chose another device, and is still plugged in.
export function lostChangesText(info, { switched = false } = {}) {
  const w = deviceWords(info);
  return switched
    ? `Has cambiado de aparato antes de que ${w.el} guardara los últimos cambios en su memoria`
    : `${w.El} se desconectó antes de guardar los últimos cambios en su memoria`;
}

// The notice of a keyboard whose macro store could not be read: why, and what becomes of the macros meanwhile.
export function storeUnreadText(why) {
  return `${macrosFailureLead(why)}: ${why}. ${macrosFailureMeanwhile(why)}; `
    + 'puedes volver a leerlas desde Macros';
}

// The notice of a device whose profiles could not be read at its start-up.
export function profilesUnreadText(info, why) {
  return `No se han podido leer los perfiles ${deviceWords(info).del}: ${why}`;
}

// A confirmation for a device closed because the user chose another one.
export function switchedAwayText(info) {
  return `Has cambiado de aparato: no se ha hecho nada ${deviceWords(info).en}`;
}

// deps: client (device client), state (store and its operations), sync (profile sync), icons (icon cache),
// splash, config (the page's configuration), pcCopy (the PC copy of each device), the services compat,
// variants, plugins, filming, macros, archive, firmware and games, views {renderCurrent, settings, auto},
// toast, answer (the answer to a click, which filming mode does not mute), confirm (the confirmation dialog), log,
// hostHasFeature, doc, timers, jobs (the page's device jobs).
export function createConnection(deps) {
  const {
    client, state, sync, icons, splash, config, pcCopy, compat, variants, plugins, filming, macros, archive,
    firmware, games, toast,
  } = deps;
  // The answer to what the user just did (a confirmation closed by the device's going): shown while filming mode
  // mutes notices too.
  const answer = deps.answer ?? toast;
  const store = state.store;
  let views = deps.views ?? { renderCurrent() {} };
  const log = deps.log ?? console;
  let hostHasFeature = deps.hostHasFeature ?? (() => true);
  const doc = deps.doc ?? (() => globalThis.document);
  const timers = deps.timers ?? {
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (t) => clearTimeout(t),
    now: () => Date.now(),
  };
  const wait = (ms) => new Promise((resolve) => timers.setTimeout(resolve, ms));
  const ask = deps.confirm ?? (async () => false);
  const jobs = deps.jobs ?? UNHELD;

  // --- autosave timer

  let pending = null;
  let handler = null;
  let delay = AUTOSAVE_DELAY_MS;
  let autosaving = false;
  let failuresInARow = 0;
  let saveInFlight = null;

  // --- the device session
  //
  // One session per device shown in use: it ends when that device goes, when another takes its place and when
  // one is shown connected (the same one back is read again). What the page made for a session (a held text
  // write, a confirmation, an open editor) ends with it: text fields drop their held writes and are drawn anew,
  // and whoever listens is told, so that nothing made for one device acts on another.

  const sessionListeners = new Set();
  const newSession = (info) => {
    const ends = new Set();
    let knowKey = () => {};
    const keyKnown = new Promise((resolve) => {
      knowKey = resolve;
    });
    let settleRead = () => {};
    const read = new Promise((resolve) => {
      settleRead = resolve;
    });
    return {
      // keyKnown: a promise of the device's key once start-up has found it (null for a session that ends first).
      // switched: it ended because the user chose another device.
      // known: whether the start-up has read what the device holds (its profiles and macro store) and finished its
      // own writes; whenKnown: a promise of that (true), or of false for a session that ends first.
      info, key: null, ended: false, switched: false, ends, keyKnown, knowKey, known: false, whenKnown: read,
      markKnown() {
        if (this.ended || this.known) return;
        this.known = true;
        settleRead(true);
      },
      endRead() {
        settleRead(false);
      },
      // fn() runs once when this session ends; answers the function that takes it back.
      onEnd(fn) {
        if (this.ended) {
          fn();
          return () => {};
        }
        ends.add(fn);
        return () => ends.delete(fn);
      },
    };
  };
  let deviceSession = newSession(null);

  // Answers how many held text writes the change dropped.
  function changeSession(info, { switched = false } = {}) {
    const ended = deviceSession;
    deviceSession = newSession(info);
    ended.ended = true;
    ended.switched = switched;
    ended.knowKey(ended.key);
    ended.endRead();
    const d = doc();
    const dropped = d ? endTextScope(d) : 0;
    for (const fn of [...ended.ends, ...sessionListeners]) {
      try {
        fn(deviceSession, ended);
      } catch (err) {
        log.error('[conexión] al cambiar de aparato:', err);
      }
    }
    return dropped;
  }

  // The device the user chose to use next (in Ajustes or the dashboard), from the choice until a device comes
  // in or the choice fails: the device in use that goes meanwhile goes because of it, still plugged in.
  let chosen = null; // {port}
  function deviceChosen({ port, answer } = {}) {
    if (store.connected && store.deviceInfo?.port === port) return;
    const choice = { port };
    chosen = choice;
    // The save button no longer speaks for the device in use: the chosen one is checked once it comes in.
    store.notify();
    const failed = () => {
      if (chosen !== choice) return;
      chosen = null;
      store.notify();
    };
    Promise.resolve(answer).then((ok) => {
      if (!ok) failed();
    }, failed);
  }

  // The page follows each change of session: fn(next, ended).
  function onSessionChange(fn) {
    sessionListeners.add(fn);
    return () => sessionListeners.delete(fn);
  }

  // A confirmation that leads to a write to the device in use belongs to that device: should it go, or another
  // take its place, while the question is open, the dialog closes by itself, answering false, and says so.
  // Accepted, it asks `premise()` once more (a text saying what no longer holds, or nothing): the answer is
  // true only while what it asked about still stands. opts: those of the dialog, and premise.
  async function confirmOnDevice(opts = {}) {
    const own = deviceSession;
    const { premise, ...dialog } = opts;
    const closing = new AbortController();
    const off = own.onEnd(() => closing.abort());
    let accepted = false;
    try {
      accepted = await ask({ ...dialog, signal: closing.signal });
    } finally {
      off();
    }
    if (own.ended) {
      // Asked with no device in use (a wheel left in its bootloader, say), closed by one taken into use meanwhile:
      // its start-up holds it now.
      if (!own.info) answer(store.connected ? DEVICE_READING_TEXT : DEVICE_REQUIRED_TEXT, 'error', 5000);
      else if (own.switched) answer(switchedAwayText(own.info), 'info', 5000);
      else answer(deviceWords(own.info).gone, 'error', 5000);
      return false;
    }
    if (!accepted) return false;
    const why = typeof premise === 'function' ? premise() : null;
    if (why) {
      answer(String(why), 'error', 6000);
      return false;
    }
    return true;
  }

  // --- whose the unsaved changes are
  //
  // `store.dirty` speaks for the device in use. A device that goes away with changes it had not saved keeps
  // them as its own: the user is told once, and the next device to start decides what becomes of them. The
  // same device back gets its save again (a link that only dropped kept its memory); another device drops
  // them and starts with nothing unsaved. Text typed for the device and still held when it goes is never
  // written: a change it lost, counted and told as one it had not saved.

  let keyInUse = null; // the device in use as its PC copy names it (serial, else port), once known
  let leftUnsaved = null; // {key}: the device that went away with changes it had not saved
  let lossTold = null; // {key, edits}: the last such loss the user was told of
  let lastLeft = null; // {key}: the last device that went away
  // A job writing a device, cut short by its going, leaves its work in that device's memory, unsaved: what
  // the device holds counts as its change, and the notice of the cut (key → text) waits for it to come back.
  const cutNotices = new Map();
  jobs.onCut?.((text, session) => {
    const key = session?.key ?? session?.info?.port ?? null;
    if (text && key) cutNotices.set(key, text);
    state.markEdited();
  });

  function deviceLeft() {
    const info = store.connected ? store.deviceInfo : null;
    const key = keyInUse ?? info?.port ?? null;
    const switched = !!chosen && chosen.port !== info?.port;
    const restoring = restoreUnfinished();
    keyInUse = null;
    saveInFlight = null;
    if (info) lastLeft = { key };
    const dropped = changeSession(null, { switched });
    if (info && dropped > 0) state.markEdited();
    cancelAutosave();
    if (!info || !store.dirty) return;
    leftUnsaved = { key };
    // A restore that did not finish is offered again when its device is back: nothing of it is lost.
    if (restoring) return;
    // Told once: a device that comes and goes again with the same changes unsaved is not told of again.
    const edits = state.editCount();
    if (lossTold && lossTold.key === key && lossTold.edits === edits) return;
    lossTold = { key, edits };
    toast(lostChangesText(info, { switched }), 'error', LOST_CHANGES_NOTICE_MS);
  }

  function setKeyInUse(key) {
    keyInUse = key;
    deviceSession.key = key;
    if (deviceSession.info) deviceSession.knowKey(key);
  }

  // The device starting now is `key`: the changes left unsaved are its own, or go. A change marked after the
  // last device went (the end of a job cut short by its going) is that device's.
  function claimUnsaved(key) {
    const left = leftUnsaved ?? lastLeft;
    leftUnsaved = null;
    setKeyInUse(key);
    if (left.key === key) return;
    store.dirty = false;
    failuresInARow = 0;
  }

  // --- changes held across a reload
  //
  // While the device in use has changes not in its flash, the page's configuration says so under "sinGuardar",
  // by the device's key, and for a device without a serial number (the browser's: its port's name lasts one
  // page load) with the fingerprints it gives for what it holds then. A save clears it. At the next start-up of
  // that device (its key, or the same fingerprints) the changes are its own again: shown unsaved, and saved.

  let marked = null; // {key, edits}: the device in use's mark, as last written
  let unprinted = null; // that mark while it was written without fingerprints, until the icons they need are in
  let seen = { key: null, dirty: false };

  function fingerprintsNow() {
    const list = store.profiles.map((p, i) => {
      const f = profileFingerprint(p, (slot, page) => icons.iconOf(i, slot, page));
      return f === null ? null : hex8(f);
    });
    return list.length > 0 && list.every(Boolean) ? list : null;
  }

  // The marks the configuration could not keep (its folder refusing writes), by key: this page load's word still.
  const unkeptMarks = new Map();
  const writeMark = (key, value) => Promise.resolve().then(() => config.patch({ sinGuardar: { [key]: value } })).then(
    () => unkeptMarks.delete(key),
    () => (value ? unkeptMarks.set(key, value) : unkeptMarks.delete(key)),
  );

  function followHeldChanges() {
    const key = store.connected ? keyInUse : null;
    const was = seen;
    seen = { key, dirty: !!store.dirty };
    if (!key) return;
    if (!store.dirty) {
      // saved (the same device, no longer dirty)
      if (was.key === key && was.dirty && marked?.key === key) {
        marked = null;
        writeMark(key, null);
      }
      return;
    }
    const bySerial = key !== store.deviceInfo?.port;
    const edits = state.editCount();
    if (marked?.key === key && (bySerial || marked.edits === edits)) return;
    marked = { key, edits };
    const huellas = bySerial ? null : fingerprintsNow();
    writeMark(key, { huellas });
    unprinted = bySerial || huellas ? null : marked;
    readIconsForPrints();
  }

  // A keyboard known by its port is known by the fingerprints of what it holds, and these need all its icons: those
  // not read since its profiles were written (by filming mode, a restore) are read as soon as no job holds it (one
  // writing it would leave the icons read meanwhile out of date), so that a change's mark has them from the first.
  function readIconsForPrints() {
    const info = store.connected ? store.deviceInfo : null;
    if (!info || keyInUse !== info.port || !deviceSession.known || !hasFeature(info, 'hash') || jobs.busy()
      || icons.isPreloading?.() || fingerprintsNow()) return;
    Promise.resolve().then(() => icons.preloadAllIcons?.()).catch((err) => log.warn('[conexión] no se pudieron leer los iconos:', err));
  }

  // A mark written without fingerprints gets them once the icons they need are in.
  function printMark() {
    if (!unprinted) return;
    if (unprinted !== marked || !store.connected || !store.dirty || keyInUse !== marked.key) {
      unprinted = null;
      return;
    }
    const huellas = fingerprintsNow();
    if (!huellas) return;
    unprinted = null;
    writeMark(marked.key, { huellas });
  }

  // The start-up of the device `key` whose fingerprints are `expected` (or none): changes it held are its own.
  function takeBackHeld(doc, key, expected) {
    // Back in the same page load, its changes are still the page's.
    if (store.dirty) return;
    const stored = doc?.sinGuardar && typeof doc.sinGuardar === 'object' ? doc.sinGuardar : {};
    const held = { ...stored, ...Object.fromEntries(unkeptMarks) };
    const same = (list) => Array.isArray(list) && Array.isArray(expected) && list.length === expected.length
      && list.every((h, i) => h === expected[i]);
    const found = Object.keys(held).find((k) => held[k] && (k === key || same(held[k].huellas)));
    if (found === undefined) return;
    if (found !== key) writeMark(found, null);
    // The mark moves to this key with the fingerprints the device gave: until it has been read, the profiles
    // shown are its PC copy's, whose fingerprints would not find it again after the next reload.
    marked = { key, edits: state.editCount() + 1 };
    writeMark(key, { huellas: key !== store.deviceInfo?.port ? null : expected });
    state.markEdited();
  }

  // What the page's notes say of the device `key` starting now (`expected`: its fingerprints), decided before it
  // is called saved: the changes it held when the page went away are its own again; a job cut short on it (by its
  // going, or by the program's end) left its work in its memory, unsaved, and is told (answered: {text, noted:
  // the configuration's note to take away once told}, or null); a restore that did not finish leaves it unsaved
  // too, and not saved by itself while its record stands (the user runs it again or discards it).
  async function takeBackNotes(key, expected, info) {
    let doc = null;
    try {
      doc = await config.load();
    } catch {
      doc = null;
    }
    if (keyInUse !== key) return null;
    takeBackHeld(doc, key, expected);
    const noted = doc?.[JOB_RECORD_KEY]?.[key] ?? null;
    const text = cutNotices.get(key) ?? noteText(noted, info);
    if (text) state.markEdited();
    if (restoreUnfinishedIn(doc, key)) state.markEdited();
    return text ? { text, noted: !!noted } : null;
  }

  // Tells the device `key` of the job cut short on it, once (filming mode mutes notices, never this), and takes its
  // note away.
  async function tellCut(key, cut) {
    if (!cut) return;
    cutNotices.delete(key);
    if (cut.noted) await Promise.resolve().then(() => config.patch({ [JOB_RECORD_KEY]: { [key]: null } })).catch(() => {});
    answer(cut.text, 'error', CUT_JOB_NOTICE_MS);
  }

  // The device in use has a restore that did not finish (its record in the configuration as last read).
  function restoreUnfinished() {
    return !!store.connected && keyInUse !== null && restoreUnfinishedIn(config.get?.() ?? null, keyInUse);
  }

  // The run of the start-up that has not yet decided whether the device in use holds unsaved changes, or null.
  let undecided = null;
  function decided(run) {
    if (undecided !== run) return;
    undecided = null;
    store.notify();
  }

  function setAutosaveHandler(fn, ms = AUTOSAVE_DELAY_MS) {
    handler = typeof fn === 'function' ? fn : null;
    delay = ms;
  }

  function cancelAutosave() {
    if (pending !== null) timers.clearTimeout(pending);
    pending = null;
  }

  function scheduleAutosave() {
    cancelAutosave();
    if (state.filmingLocked() || !handler || restoreUnfinished()) return false;
    pending = timers.setTimeout(() => {
      pending = null;
      if (state.filmingLocked() || !store.connected || restoreUnfinished()) return;
      autosaving = true;
      Promise.resolve()
        .then(() => handler())
        .catch(() => {})
        .finally(() => {
          autosaving = false;
        });
    }, delay);
    return true;
  }

  const isAutosavePending = () => pending !== null;
  const isAutosaving = () => autosaving;

  // Whether the device in use has changes on their way to its memory: a save running, or one that comes by
  // itself. Changes kept until the user decides (over a restore that did not finish, or while filming mode holds
  // the device) are not on their way: nothing waits for them.
  function saveUnderWay() {
    if (!store.connected) return false;
    if (saveInFlight || autosaving) return true;
    return !!store.dirty && !state.filmingLocked() && !restoreUnfinished();
  }

  // --- save

  const element = (id) => doc()?.getElementById(id) ?? null;

  // asked: the user's click on the save button (which also sends the macro changes the keyboard's store lacks).
  async function saveToFlash({ asked = false } = {}) {
    cancelAutosave();
    // Nothing is saved while it is not yet known whose the changes left unsaved are, nor over a restore that did
    // not finish: the user runs it again or discards it.
    if (!store.connected || leftUnsaved || state.filmingLocked() || restoreUnfinished()) return false;
    // Nor in the middle of a job writing the device: the save comes once the job is over, and so does the write of
    // the macro changes the keyboard's store lacks when the user asked (the store's delayed write waits for jobs).
    if (jobs.busy()) {
      scheduleAutosave();
      if (asked && macros?.storeBehind?.()) macros.scheduleStoreWrite?.({ marked: true });
      return false;
    }
    // Asked by the user, macro changes the keyboard's store lacks go to it now too ("Sin guardar" answers the click).
    if (asked && macros?.storeBehind?.()) {
      Promise.resolve().then(() => macros.storeSaveNow?.()).catch(() => {}).finally(() => store.notify());
    }
    // The save belongs to the device in use now. If that device goes meanwhile, the save ends without a word
    // (the loss is told on its own) and touches nothing of the next device's: no line, no flag, no button.
    const own = deviceSession;
    const stillOwn = () => !own.ended;
    const button = element('btn-save-flash');
    if (button) button.disabled = true;
    let saved = false;
    const run = (async () => {
      try {
        await variants.withoutVariant(() => plugins.withLiveScreensPaused(async () => {
          if (!stillOwn()) throw STALE;
          const noted = state.editCount();
          await client.saveState();
          if (!stillOwn()) throw STALE;
          if (state.editCount() === noted) store.dirty = false;
        }));
        saved = true;
        failuresInARow = 0;
      } catch (err) {
        if (!stillOwn()) return;
        failuresInARow += 1;
        log.warn(SAVE_RETRY_WARNING, err?.message ?? err);
        if (failuresInARow === SAVE_FAILURES_BEFORE_NOTICE) {
          toast(`No se ha podido guardar ${deviceWords(store.deviceInfo).en}; se sigue intentando`, 'error', 5000);
        }
        store.notify();
        scheduleAutosave();
        return;
      } finally {
        if (button && stillOwn()) button.disabled = false;
      }
      store.notify();
    })();
    saveInFlight = run;
    try {
      await run;
    } finally {
      if (saveInFlight === run) saveInFlight = null;
    }
    return saved;
  }

  // The window is going away (closed, hidden or unloaded): a save waiting for its timer and the PC copy's
  // save happen now. Resolves once the save line has been handed to the bridge (or after FLUSH_WAIT_MS).
  function flushPendingSave() {
    const copy = saveCopyNow();
    const due = pending !== null || (store.dirty && store.connected && !saveInFlight);
    if (!due || !store.connected || state.filmingLocked()) {
      cancelAutosave();
      return copy;
    }
    let stopListening = () => {};
    const sent = new Promise((resolve) => {
      stopListening = client.onDeviceEvent('tx', (line) => {
        if (line === 'SAVE_STATE') resolve();
      });
      timers.setTimeout(resolve, FLUSH_WAIT_MS);
    }).finally(() => stopListening());
    saveToFlash().catch(() => {});
    return Promise.all([sent, copy]).then(() => undefined);
  }

  // --- the page while connected or not, and the save button

  let restoreShown = false; // whether the button was last drawn over a restore that did not finish
  function renderSaveState() {
    const locked = state.filmingLocked();
    const restoring = restoreUnfinished();
    restoreShown = restoring;
    doc()?.body?.classList.toggle('read-only', !store.connected);
    // Changes a device left unsaved wait until it is known whose they are (the next start-up decides).
    if (store.dirty && store.connected && !leftUnsaved) scheduleAutosave();
    const button = element('btn-save-flash');
    if (button) {
      const label = button.querySelector('.save-label');
      // Macro changes the keyboard's store lacks are unsaved too: on their way, or kept until it may be written.
      const macrosBehind = !!macros?.storeBehind?.();
      // Without a device nothing is being saved, nor has been: the label says which of that holds. Until the
      // start-up has decided whether anything is left unsaved, and read what the device holds, it says only that
      // it is checking.
      const choosing = !!chosen && chosen.port !== store.deviceInfo?.port;
      const unread = !!macros?.storeReadFailure?.();
      let text;
      if (store.connected && (undecided || choosing || !deviceSession.known)) text = CHECKING_LABEL;
      else if (locked) text = store.dirty || macrosBehind ? 'Sin guardar' : 'Modo grabación';
      else if (!store.connected) text = store.dirty ? 'Sin guardar' : 'Sin conectar';
      else if (restoring) text = 'Sin guardar';
      else if (store.dirty) text = 'Guardando…';
      else if (unread) text = STORE_UNREAD_LABEL;
      else if (macrosBehind) text = macros.storeWriting?.() ? 'Guardando…' : 'Sin guardar';
      else text = 'Guardado';
      if (label) label.textContent = text;
      // On show with changes of the device's, and whenever it reads "Sin guardar" (the macro store alone may be
      // behind): its click is what writes them.
      button.classList.toggle('has-changes', !!store.dirty || restoring || text === 'Sin guardar');
      if (locked) button.dataset.tip = 'Con el modo grabación no se guarda nada en el teclado: al quitarlo vuelve tu configuración';
      else if (restoring) button.dataset.tip = RESTORE_UNFINISHED_TIP;
      else if (store.connected && unread) button.dataset.tip = storeUnreadTip(macros.storeReadFailure());
      else button.dataset.tip = 'Escribe ya la configuración en la memoria del teclado';
      if (!saveInFlight) button.disabled = !store.connected || locked || restoring;
    }
  }

  // --- start-up screen and messages

  let splashClosedHere = false;
  function closeStartupScreen() {
    if (splashClosedHere) return;
    splashClosedHere = true;
    splash.closeSplash();
  }

  // The start-up screen's line while profiles are read: written once per frame at most (see progress.js).
  const splashProgress = createProgress((text) => {
    if (splash.isSplashShowing()) splash.setSplashText(text);
  }, { timers, now: timers.now });

  function connectionMessage(text, kind = 'info') {
    if (splash.isSplashShowing()) {
      splashProgress.done(text);
      return;
    }
    if (kind === 'error') log.warn(`[conexión] ${text}`);
  }

  // --- connection start-up

  let generation = 0;
  let compatSlow = false;
  let startupLoad = Promise.resolve();
  let lastReinit = 0;
  let current = null; // the latest run: {gen, done: promise of the background steps}

  function setStartupLoad(promise) {
    startupLoad = Promise.resolve(promise).catch(() => {});
  }

  async function startup(info) {
    generation += 1;
    const gen = generation;
    const run = { gen, background: null };
    current = run;
    undecided = run;
    const check = () => {
      if (gen !== generation || !store.connected) throw STALE;
    };
    // A job cut short by the last device's going ends first: nothing of it is this device's.
    await jobs.settled?.();
    if (gen !== generation || client.isConnected?.() === false) throw STALE;
    // Changes left unsaved by a device that went away: whose they are is settled before this device is shown
    // connected, so nothing of them is saved to another device.
    if (leftUnsaved || (store.dirty && lastLeft)) {
      const key = await keyOf(info);
      if (gen !== generation || client.isConnected?.() === false) throw STALE;
      claimUnsaved(key);
    }
    store.connected = true;
    store.deviceInfo = info;
    changeSession(info);
    run.session = deviceSession;
    if (keyInUse) setKeyInUse(keyInUse);
    // From here until filming mode's recovery has decided, the start-up holds the device: a job asked for
    // meanwhile is refused, naming it, or waits.
    run.hold = holdDevice();
    store.notify();

    // 2. compatibility table
    if (!compatSlow) {
      const slow = Symbol('slow');
      const outcome = await Promise.race([
        Promise.resolve(compat.loadCompatTable()).catch(() => null),
        wait(COMPAT_WAIT_MS).then(() => slow),
      ]);
      if (outcome === slow) compatSlow = true;
    } else {
      Promise.resolve(compat.loadCompatTable()).catch(() => {});
    }
    check();

    // 3. verdict
    const verdict = compat.compatVerdict(info) ?? { level: 'ok' };
    if (verdict.level === 'blocked') {
      toast(`${verdict.title}. ${verdict.detail}`, 'error', 9000);
      return;
    }
    if (verdict.level !== 'ok') log.warn(`[compat] ${verdict.title}. ${verdict.detail}`);

    // 4. the device may play games in its demonstration
    if (hasFeature(info, 'demo')) {
      (async () => {
        let stored = {};
        try {
          stored = (await config.load()) ?? {};
        } catch {
          stored = {};
        }
        store.demoJuegos = stored.demoJuegos !== false;
        if (store.demoJuegos) await client.setDemoBot(true);
      })().catch(() => {});
    }

    // 5. the start-up load of the PC copy
    await startupLoad;
    check();

    // 6. this device's key
    const deviceKey = await keyOf(info);
    check();
    setKeyInUse(deviceKey);

    // 7. its own PC copy
    pcCopy.setMirrorKey(deviceKey);
    let shown = false;
    try {
      shown = !!(await pcCopy.applyMirrorOf(deviceKey));
    } catch {
      shown = false;
    }

    // 8. a variant left applied by an earlier run
    await variants.restoreLeftoverVariant(deviceKey, shown);
    check();

    // 9. fingerprints
    let expected = null;
    const withHash = hasFeature(info, 'hash');
    if (withHash) {
      connectionMessage('Comprobando si la copia del PC sigue valiendo…');
      for (let attempt = 1; attempt <= HASH_ATTEMPTS; attempt++) {
        if (!client.isConnected()) break;
        const report = await client.getHashes();
        check();
        if (report && report.all != null) {
          expected = report.per;
          break;
        }
        if (attempt < HASH_ATTEMPTS) {
          await wait(HASH_RETRY_MS);
          check();
        }
      }
      check();
      if (!expected) {
        log.warn('[sync] el teclado no ha dado las huellas: toca releerlo todo');
        connectionMessage(`${deviceWords(info).El} no ha dado las huellas: hay que releerlo todo`, 'error');
      }
    }

    const cut = await takeBackNotes(deviceKey, expected, info);
    check();
    decided(run);

    // 10. sync
    let reread;
    try {
      reread = await sync.syncProfiles({
        expected,
        iconOf: icons.iconOf,
        onProgress: (index, count) => {
          if (splash.isSplashShowing()) splashProgress(`Leyendo perfil ${index + 1} de ${count}…`);
        },
      });
    } catch (err) {
      if (err === STALE) throw err;
      check();
      log.error('[sync] no se pudo leer la configuración:', err);
      splashProgress.cancel();
      toast(profilesUnreadText(info, err?.message ?? err), 'error', 9000);
      await tellCut(deviceKey, cut);
      check();
      // The rest of the start-up runs all the same: the macro store is read, and what it needs done is done.
      return () => {
        run.background = background(run, info, withHash, check);
        return run.background;
      };
    }
    splashProgress.cancel();
    check();
    for (const index of reread ?? []) icons.dropProfileIcons(index);
    icons.dropIconsFrom(store.profiles.length);
    // What the views show is this device's as read now: every text field is drawn again from it.
    const d = doc();
    if (d) endTextScope(d);
    // Read without a variant on it: from now on one may be written.
    Promise.resolve(variants.deviceRead?.()).catch(() => {});
    views.renderCurrent();
    // Back with a job cut short in its memory: said now, before its work is saved (the start-up holds the
    // device until it has ended).
    await tellCut(deviceKey, cut);
    check();
    if (splash.isSplashShowing()) {
      splash.setSplashText((reread?.length ?? 0) > 0 ? `Perfiles cargados ${deviceWords(info).del}` : 'Todo al día');
    }

    // 11-15 continue in the background once the run has returned.
    return () => {
      run.background = background(run, info, withHash, check);
      return run.background;
    };
  }

  async function background(run, info, withHash, check) {
    const stillCurrent = () => {
      try {
        check();
        return true;
      } catch {
        return false;
      }
    };
    const firmwareOn = hostHasFeature('firmwareUpdate');
    const firmwareCheck = firmwareOn ? Promise.resolve().then(() => firmware.checkFirmware()).catch(() => null) : null;

    // 12. filming-mode recovery, within the start-up's hold; the device is let go once it has decided
    try {
      const held = await run.hold?.held;
      const result = await filming.recoverFilmingMode({ reintentar: true, ...(held ? { held } : {}) });
      views.settings?.rodajeMensaje?.(result);
      if (result?.restaurado) views.auto?.recargar?.();
    } catch (err) {
      log.warn('[rodaje] recuperar:', err);
    } finally {
      run.hold?.release();
    }

    // 13. icons
    const iconSteps = (async () => {
      if (!stillCurrent()) return;
      if (!withHash) {
        try {
          await icons.loadProfileIcons(store.activeProfileIdx);
        } catch {
          // shown again on the next change
        }
        return;
      }
      // The PC copy is written when the icons are all in (and every few seconds while they come), never
      // between one icon's reply and the next request.
      const release = pcCopy.holdSaves?.() ?? (() => pcCopy.saveMirror());
      try {
        await icons.preloadAllIcons((done, total) => {
          if (done === total && splash.isSplashShowing()) splash.setSplashText('Iconos descargados');
        });
        views.renderCurrent();
      } catch (err) {
        log.error('No se pudieron precargar los iconos:', err);
      } finally {
        try {
          release();
        } catch (err) {
          log.error('No se pudo guardar la copia del PC:', err);
        }
      }
    })();

    // 14. macros: a job of the page's own, after any other holding the device
    const macroSteps = jobs.run(JOB.macros, () => readMacros(stillCurrent), { wait: true, background: true });

    await macroSteps;
    readThrough(run);
    await iconSteps;
    // 15. firmware
    if (firmwareCheck) {
      await firmwareCheck;
      if (stillCurrent()) await Promise.resolve().then(() => firmware.tryAutoFirmware()).catch(() => {});
    }
  }

  // The macros of the device in use: its store read and merged into the list, then the profile archive, the
  // clean-up and the slots. A store read that got no answer in time (the device busy with the icons' reads, a busy
  // machine) is asked again: until it is read, nothing of the macros is written to the device. One that could not
  // be read is told, with why; it may be read again (readMacrosAgain). Answers whether the store was read.
  async function readMacros(stillCurrent, attempts = STORE_READ_ATTEMPTS) {
    if (!stillCurrent()) return false;
    // While filming mode holds the device its macro store is read, never written: the list shows what it
    // holds, and what changes meanwhile is kept as not in it.
    if (state.filmingLocked()) {
      await Promise.resolve().then(() => macros.syncMacroStore()).catch((err) => log.warn('[macros] no se pudieron leer las del aparato:', err));
      return !macros.storeReadFailure?.();
    }
    let synced = false;
    try {
      let fetched = 0;
      let failure = null;
      for (let attempt = 1; attempt <= attempts && !synced && stillCurrent(); attempt++) {
        try {
          fetched = await macros.syncMacroStore();
          synced = true;
        } catch (err) {
          failure = err;
          log.warn('[macros] no se pudieron leer las del aparato:', err);
          // the browser's storage refusing the list is not the keyboard's doing: reading it again changes nothing
          if (isStorageRefusal(err)) break;
        }
      }
      if (!synced && failure && stillCurrent() && macros.storeReadFailure?.()) {
        toast(storeUnreadText(macros.storeReadFailure()), 'error', 12000);
      }
      if (synced) {
        if (fetched) log.info(`[macros] recuperadas ${fetched} del aparato`);
        try {
          await archive.loadArchive();
        } catch (err) {
          log.warn('[perfiles] archivo:', err);
        }
        try {
          await macros.pruneUnusedMacros();
        } catch (err) {
          log.warn('[macros] limpieza:', err);
        }
      }
    } finally {
      // The slots follow the list (nothing is written to a device whose store is unread).
      await Promise.resolve().then(() => macros.syncAllMacrosToDevice()).catch(() => {});
    }
    return synced;
  }

  // The user asks for the macros of the device in use once more (its store could not be read): a job of the
  // page's own, refused by name while another holds the device. Answers whether the store was read.
  async function readMacrosAgain() {
    const session = deviceSession;
    if (!store.connected || !session.known) return false;
    const stillCurrent = () => deviceSession === session && store.connected;
    const outcome = await jobs.run(JOB.macros, () => readMacros(stillCurrent, 1));
    if (outcome === true && stillCurrent()) toast('Macros del teclado leídas');
    store.notify();
    return outcome === true;
  }

  // The start-up of `run` has read what its device holds and ended its own writes (or gave up reading: nothing
  // more comes of it): from now on the user's changes may be written to it, and the save button speaks for it.
  function readThrough(run) {
    const session = run?.session;
    if (!session || session.ended || session.known) return;
    session.markKnown();
    store.notify();
  }

  // The start-up's hold of the device: {held (a promise of the hold's handle for the jobs run within it, null
  // when it was not taken), release()}.
  function holdDevice() {
    let release = () => {};
    const over = new Promise((resolve) => {
      release = resolve;
    });
    const held = new Promise((resolve) => {
      Promise.resolve(jobs.run(JOB.startup, (inside) => {
        resolve(inside ?? null);
        return over;
      }, { wait: true, quiet: true })).then((answer) => {
        if (answer === REFUSED) resolve(null);
      }, () => resolve(null));
    });
    return { held, release };
  }

  // A device's key: its USB serial number from the device list, else its port.
  async function keyOf(info) {
    let list = [];
    try {
      list = await client.listDevices();
    } catch {
      list = [];
    }
    const entry = (Array.isArray(list) ? list : []).find((d) => d && d.port === info?.port) ?? null;
    return entry?.serial || info?.port || null;
  }

  async function onConnected(info) {
    if (store.connected && store.deviceInfo && info?.port === store.deviceInfo.port) {
      store.deviceInfo = info;
      store.notify();
      return;
    }
    // From the moment a device is taken until its start-up has decided, the save button says "Comprobando…" (the
    // start-up takes this mark as its run's at once). Another port taking over without the previous device's
    // going first: that one is gone all the same, and the button no longer speaks for it.
    undecided = { taking: info };
    if (store.connected) {
      deviceLeft();
      store.notify();
    }
    chosen = null;
    let rest = null;
    const starting = startup(info);
    const run = current;
    try {
      rest = await starting;
    } catch (err) {
      if (err !== STALE) log.error('Fallo al preparar la conexión con el teclado:', err);
    } finally {
      decided(run);
      closeStartupScreen();
    }
    if (typeof rest === 'function') return rest();
    run.hold?.release();
    readThrough(run);
    return null;
  }

  // A save that must still see the device (and its key) as it is now: started at once, its failure logged by it.
  function saveCopyNow() {
    try {
      return Promise.resolve(pcCopy.saveMirror()).catch(() => {});
    } catch {
      return Promise.resolve();
    }
  }

  function onDisconnected() {
    saveCopyNow();
    deviceLeft();
    pcCopy.setMirrorKey(null);
    store.connected = false;
    store.deviceInfo = null;
    store.demoActive = false;
    store.demoTouch = false;
    store.notify();
  }

  async function onTelemetry(line) {
    if (typeof line !== 'string') return;
    if (line.startsWith('EV:WARN:OLED:')) {
      const [p, page, slot] = line.slice(13).split(':');
      log.warn(`[oled] el teclado tiene borrado (0xFF) el icono del perfil ${p}, página ${page}, hueco ${slot}; ` +
        'enseña el del catálogo o la etiqueta. Vuelve a subir ese icono para arreglarlo.');
      const ints = [p, page, slot].map((x) => (/^-?\d+$/.test(String(x ?? '')) ? Number(x) : null));
      if (ints.every((n) => n !== null)) icons.dropIcon(ints[0], ints[2], ints[1]);
      const t = timers.now();
      if (lastReinit === 0 || elapsedSince(lastReinit, t) >= REINIT_MIN_GAP_MS) {
        lastReinit = t;
        try {
          await client.reinitScreens();
        } catch (err) {
          log.warn('[oled] no se pudo pedir el redibujado:', err);
        }
      }
      return;
    }
    if (line === 'EV:DEMO:JUEGO') {
      Promise.resolve().then(() => games.startDemo()).catch(() => {});
      return;
    }
    if (line.startsWith('EV:DEMO:')) {
      const x = line.slice(8);
      if (x === '2') games.handOverDemo();
      store.demoTouch = x === '2';
      store.demoActive = x !== '0';
      store.notify();
      if (!store.demoActive) {
        try {
          await sync.refreshContext();
          await icons.loadProfileIcons(store.activeProfileIdx);
          views.renderCurrent();
        } catch {
          // the next context line corrects it
        }
        variants.onDeviceContextChange();
      }
      return;
    }
    if (line.startsWith('EV:CTX:')) {
      const [p, page, count] = line.slice(7).split(':').map((s) => Number.parseInt(s, 10));
      const changed = sync.applyContext(p, page, count);
      if (changed) {
        Promise.resolve(icons.loadProfileIcons(p)).catch(() => {});
        views.renderCurrent();
      }
      variants.onDeviceContextChange();
    }
  }

  let started = false;
  function initConnection() {
    if (started) return;
    started = true;
    setAutosaveHandler(saveToFlash);
    client.onDeviceEvent('connected', (info) => {
      onConnected(info);
    });
    client.onDeviceEvent('disconnected', () => onDisconnected());
    client.onDeviceEvent('select', (choice) => deviceChosen(choice));
    client.onDeviceEvent('telemetry', (line) => {
      onTelemetry(line);
    });
    store.subscribe(() => {
      if (state.filmingLocked()) cancelAutosave();
      followHeldChanges();
    });
    icons.onIconsChanged?.(() => printMark());
    jobs.onFree?.(() => readIconsForPrints());
    // A restore's record written or taken away (run again, discarded) changes what the save button says.
    config.subscribe?.(() => {
      if (restoreUnfinished() !== restoreShown) store.notify();
    });
  }

  // The page shell hands over its view hooks and the host's feature gate at start-up.
  function configure(hooks = {}) {
    if (hooks.views) views = { ...views, ...hooks.views };
    if (typeof hooks.hostHasFeature === 'function') hostHasFeature = hooks.hostHasFeature;
  }

  return {
    configure,
    setAutosaveHandler,
    scheduleAutosave,
    cancelAutosave,
    isAutosavePending,
    isAutosaving,
    saveUnderWay,
    saveToFlash,
    flushPendingSave,
    renderSaveState,
    closeStartupScreen,
    connectionMessage,
    setStartupLoad,
    initConnection,
    onConnected,
    onDisconnected,
    onTelemetry,
    generation: () => generation,
    // The session of the device in use: {info, key (once known), keyKnown, ended, onEnd(fn)}.
    deviceSession: () => deviceSession,
    // Whether the start-up has read what the device in use holds and ended its own writes; until then nothing the
    // user asks is written to it. whenKnown(): a promise of that (true), or of false should the device go first.
    deviceKnown: () => !!deviceSession.info && deviceSession.known,
    whenKnown: () => (deviceSession.info ? deviceSession.whenKnown : Promise.resolve(false)),
    onSessionChange,
    confirmOnDevice,
    readMacrosAgain,
    backgroundOf: () => current?.background ?? null,
    saveFailures: () => failuresInARow,
  };
}
