// The PC copy of each device: its last known profiles and icons, kept in the configuration document
// ("deviceMirror" for the keyboard shown at start-up, "deviceMirrors" by device key). At start-up the
// copy is shown before any device answers; at connection it is what the fingerprints are checked
// against; while connected it is saved 400 ms after the last change.

import { isWheel } from './features.js';
import { snapshotFromModel } from './backup.js';
import { emptyPage, attachPageForwarding, LABEL_SLOTS, KEY_SLOTS, ROTARY_SLOTS, SCROLL_SLOTS, DEFAULT_DETENTS, MAX_DEVICE_PAGES } from './profile-model.js';

export const MIRROR_SAVE_DELAY_MS = 400;
// During long device work (the icons read at a first connection) the copy is written at most this often.
export const MIRROR_SAVE_EVERY_MS = 5000;
export const ICONS_VERSION = 2;

const isInt = Number.isInteger;
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const toInt = (v, fallback) => (Number.isFinite(Number(v)) && v !== null && v !== '' ? Math.trunc(Number(v)) : fallback);

function snapshotProfiles(copy) {
  const profiles = copy?.snapshot?.profiles;
  return Array.isArray(profiles) && profiles.length > 0 ? profiles : null;
}

// One page of a copy onto an empty page: what is present replaces the default, position by position.
function pageFromCopy(src) {
  const page = emptyPage();
  if (!isObject(src)) return page;
  const each = (list, size, apply) => {
    if (!Array.isArray(list)) return;
    for (let i = 0; i < Math.min(size, list.length); i++) if (list[i] != null) apply(i, list[i]);
  };
  each(src.labels, LABEL_SLOTS, (i, v) => { page.labels[i] = String(v); });
  each(src.keys, KEY_SLOTS, (i, v) => {
    page.keys[i] = { modifier: toInt(v.modifier, 0), keycode: toInt(v.keycode, 0) };
  });
  each(src.rotary, ROTARY_SLOTS, (i, v) => {
    page.rotary[i] = { type: toInt(v.type, 0), modifier: toInt(v.modifier, 0), keycode: toInt(v.keycode, 0) };
  });
  each(src.scroll, SCROLL_SLOTS, (i, v) => {
    page.scroll[i] = { detentsPerRev: toInt(v.detentsPerRev, DEFAULT_DETENTS), invert: !!v.invert };
  });
  page.oledMask = toInt(src.oledMask, 0);
  return page;
}

export function profileFromCopy(src, index) {
  const from = isObject(src) ? src : {};
  let pages = Array.isArray(from.pages) ? from.pages.slice(0, MAX_DEVICE_PAGES).map(pageFromCopy) : [pageFromCopy(from)];
  if (pages.length === 0) pages = [emptyPage()];
  const pageCount = Math.min(Math.max(toInt(from.pageCount, 1), 1), pages.length);
  return attachPageForwarding({
    idx: index,
    name: typeof from.name === 'string' ? from.name : '',
    pageCount,
    maxPages: Math.max(1, toInt(from.maxPages, 1)),
    pageIdx: 0,
    pages,
  });
}

// options: config (the page's configuration), state (the store and its operations), cache (the icon cache),
// snapshot() (the backup-shaped copy of the store), now() (a Date), log (console-like).
export function createDeviceMirror(options = {}) {
  const { config: pageConfig, state, cache } = options;
  const snapshot = options.snapshot ?? (() => snapshotFromModel({ state, cache }));
  const now = options.now ?? (() => new Date());
  const log = options.log ?? console;
  const timers = options.timers ?? globalThis;
  const store = state.store;

  let loaded = false;
  let key = null;
  let timer = null;
  let lastText = null;
  let started = null;
  let saving = Promise.resolve();
  let holds = 0; // long device work under way: the copy is written when it ends, and every few seconds
  let lastSaveAt = -Infinity;
  const clock = () => (globalThis.performance ? globalThis.performance.now() : Date.now());

  // The copies as the configuration holds them now: in the browser edition another tab may have saved one
  // since they were read at start-up.
  function storedCopies() {
    const held = pageConfig.get?.()?.deviceMirrors;
    return isObject(held) ? held : {};
  }

  // Puts a copy in the store (profiles, active profile, settings) and its icons in the icon cache.
  function putInStore(copy) {
    const snap = copy.snapshot;
    const profiles = snap.profiles.map((p, i) => profileFromCopy(p, i));
    store.profiles = profiles;
    store.activeProfileIdx = Math.min(Math.max(toInt(snap.activeProfile, 0), 0), profiles.length - 1);
    if (isInt(snap.timeout)) store.timeout = snap.timeout;
    if (isInt(snap.maxProfiles)) store.maxProfiles = snap.maxProfiles;
    store.pageIdx = 0;
    store.pageCount = profiles[store.activeProfileIdx]?.pageCount ?? 1;
    store.maxPages = Math.max(1, ...profiles.map((p) => p.maxPages));
    cache.importIcons(isObject(copy.icons) ? copy.icons : {});
    if (!(toInt(copy.iconsVersion, 0) >= ICONS_VERSION)) {
      profiles.forEach((p, i) => {
        if (p.pages.length > 1) cache.dropProfileIcons(i);
      });
    }
  }

  // Reads the copies at start-up; shows the keyboard's copy unless a device answered first.
  async function loadMirror() {
    let config = null;
    try {
      config = await pageConfig.load();
    } catch {
      config = null;
    }
    const copy = isObject(config?.deviceMirror) ? config.deviceMirror : null;
    loaded = true;
    if (!snapshotProfiles(copy) || store.profiles.length > 0) return false;
    putInStore(copy);
    log.debug(`[mirror] copia del PC cargada: ${store.profiles.length} perfiles,`, `${Object.keys(copy.icons ?? {}).length} iconos`);
    store.notify();
    return true;
  }

  // Shows the stored copy of a device at its connection; the icon cache starts again from that copy.
  function applyMirrorOf(deviceKey) {
    const copy = deviceKey == null ? null : storedCopies()[deviceKey];
    if (!isObject(copy) || !snapshotProfiles(copy)) return false;
    cache.clearIcons();
    putInStore(copy);
    store.notify();
    return true;
  }

  function setMirrorKey(deviceKey) {
    key = deviceKey ?? null;
  }

  const mirrorKey = () => key;

  function mayCopy() {
    return loaded && !store.syncing && store.profiles.length > 0 && !!store.connected && !state.filmingLocked();
  }

  // The one waiting write, `ms` from now (any earlier one dropped).
  function saveIn(ms) {
    timers.clearTimeout(timer);
    timer = timers.setTimeout(() => {
      timer = null;
      saveMirror();
    }, ms);
  }

  function onChange() {
    if (!mayCopy()) return;
    if (holds > 0) {
      // one write at most every few seconds, on its own task: the work's next request is out by then
      if (timer === null) saveIn(Math.max(MIRROR_SAVE_DELAY_MS, Math.max(lastSaveAt, holdStart) + MIRROR_SAVE_EVERY_MS - clock()));
      return;
    }
    saveIn(MIRROR_SAVE_DELAY_MS);
  }

  // Long device work holds the copy back while it runs: changes are written at most every few seconds, and
  // once when the last hold is released (on a later task, off the work's path). Answers the release function.
  let holdStart = -Infinity;
  function holdSaves() {
    holds += 1;
    if (holds === 1) {
      // a write already waiting joins the hold's rhythm: the first one comes a few seconds in, or at its end
      holdStart = clock();
      if (timer !== null) {
        timers.clearTimeout(timer);
        timer = null;
        onChange();
      }
    }
    let released = false;
    return () => {
      if (released) return;
      released = true;
      holds -= 1;
      if (holds > 0) return;
      timers.clearTimeout(timer);
      timer = null;
      if (mayCopy()) saveIn(0);
    };
  }

  // Subscribes the save rule to the store and to the icon cache (once); answers a function that stops it.
  function startMirrorSaving() {
    if (!started) {
      const offStore = store.subscribe(onChange);
      const offIcons = cache.onIconsChanged(onChange);
      started = () => {
        offStore();
        offIcons();
        timers.clearTimeout(timer);
        timer = null;
        started = null;
      };
    }
    return started;
  }

  // Saves now when the rule allows it. The copy is built at the call (a save asked for at a disconnection
  // still sees the device and its key); the writes go out one after the other.
  function saveMirror() {
    timers.clearTimeout(timer);
    timer = null;
    if (!mayCopy()) return saving;
    const wheel = isWheel(store.deviceInfo);
    const deviceKey = key;
    if (wheel && deviceKey == null) return saving;
    let mirror;
    let text;
    try {
      const snap = snapshot();
      const icons = cache.exportIcons();
      text = JSON.stringify({ clave: deviceKey, snapshot: { ...snap, savedAt: null }, icons });
      if (text === lastText) return saving;
      mirror = { savedAt: now().toISOString(), snapshot: snap, icons, iconsVersion: ICONS_VERSION };
    } catch (err) {
      log.error('No se pudo guardar el espejo local:', err);
      return saving;
    }
    lastText = text;
    lastSaveAt = clock();
    // The other devices' copies are taken when the write goes out, as the configuration holds them then.
    const patchOf = () => ({
      ...(deviceKey != null ? { deviceMirrors: { ...storedCopies(), [deviceKey]: mirror } } : {}),
      ...(wheel ? {} : { deviceMirror: mirror }),
    });
    saving = saving
      .then(() => pageConfig.patch(patchOf()))
      .catch((err) => {
        if (lastText === text) lastText = null;
        log.error('No se pudo guardar el espejo local:', err);
      });
    return saving;
  }

  return {
    loadMirror,
    applyMirrorOf,
    setMirrorKey,
    mirrorKey,
    startMirrorSaving,
    saveMirror,
    holdSaves,
    isLoaded: () => loaded,
    isSavePending: () => timer !== null,
  };
}
