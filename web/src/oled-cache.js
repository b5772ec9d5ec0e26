// Cache of the key-screen icons read from the device, by profile, page and slot, so that screens,
// editors and the profile fingerprints never read an icon twice. A key maps to the icon's 360 bytes or
// to "known empty" (the device has no icon there); an absent key has not been read yet.
//
// Icons that the device returns erased (a flash fault: nearly all bytes 0xFF) never enter the cache;
// they count as empty.

import { isWheel } from './features.js';
import { createProgress } from './progress.js';
import { PROFILE_ICON_SLOT, SCREEN_SLOTS, ICON_BYTES, iconToHex, iconFromHex, maskHas } from './profile-model.js';

const KNOWN_EMPTY = null;

export function iconCacheKey(profile, page, slot) {
  return `${profile}:${page}:${slot}`;
}

// True for data that looks like erased flash: more than 90 % 0xFF bytes, or a whole icon ending in a
// run of at least 180 0xFF bytes.
export function isErasedIcon(bytes) {
  if (!bytes || !bytes.length) return false;
  let count = 0;
  for (const b of bytes) if (b === 0xff) count++;
  if (count * 100 > bytes.length * 90) return true;
  if (bytes.length >= ICON_BYTES) {
    let run = 0;
    for (let i = bytes.length - 1; i >= 0 && bytes[i] === 0xff; i--) run++;
    if (run >= 180) return true;
  }
  return false;
}

const errorText = (err) => (err instanceof Error ? err.message : String(err));

// options: client (the device command client), state (the store and its operations), log (console-like),
// drawPreview (bitmap, canvas, options): the bitmap preview used by paintCachedIcons.
export function createIconCache(options = {}) {
  const { client, state } = options;
  const log = options.log ?? console;
  const drawPreview = options.drawPreview ?? null;
  const store = state.store;

  const icons = new Map();
  const listeners = new Set();
  let loading = null; // profile whose icons are being loaded
  let queued = null; // profile to load next (at most one)
  let preloading = false;
  // The reads in flight, by cache key: a load that comes to an icon another load is already reading takes that
  // read's answer instead of asking the device a second time (a view loading its profile's icons while the
  // connection preloads them all would otherwise read each of them twice). A read answers STALE when what it
  // read no longer belongs to its key (the page changed under it); whoever waited on it then reads for itself.
  const reading = new Map();
  const STALE = Symbol('stale');

  function notify() {
    for (const listener of [...listeners]) {
      try {
        listener();
      } catch (err) {
        log.error('[oled-cache] error en un oyente de iconos:', err);
      }
    }
  }

  function onIconsChanged(listener) {
    listeners.add(listener);
    return () => listeners.delete(listener);
  }

  const pageFor = (profile, page) => (page ?? store.profiles[profile]?.pageIdx ?? 0);
  const keyOf = (profile, slot, page) => iconCacheKey(profile, pageFor(profile, page), slot);

  function iconOf(profile, slot, page) {
    return icons.get(keyOf(profile, slot, page)) ?? null;
  }

  const profileIconOf = (profile) => iconOf(profile, PROFILE_ICON_SLOT, 0);

  function hasIcon(profile, slot, page) {
    return icons.has(keyOf(profile, slot, page));
  }

  function putIcon(profile, slot, bytes, page) {
    icons.set(keyOf(profile, slot, page), bytes ?? KNOWN_EMPTY);
    notify();
  }

  function dropIcon(profile, slot, page) {
    if (icons.delete(keyOf(profile, slot, page))) notify();
  }

  function dropWhere(test) {
    let changed = false;
    for (const key of [...icons.keys()]) {
      if (test(Number(key.slice(0, key.indexOf(':'))))) {
        icons.delete(key);
        changed = true;
      }
    }
    if (changed) notify();
  }

  const dropProfileIcons = (profile) => dropWhere((p) => p === Number(profile));
  const dropIconsFrom = (count) => dropWhere((p) => p >= count);

  function clearIcons() {
    icons.clear();
    loading = null;
    queued = null;
    notify();
  }

  function exportIcons() {
    const out = {};
    for (const [key, bytes] of icons) {
      if (bytes && bytes.length && !isErasedIcon(bytes)) out[key] = iconToHex(bytes);
    }
    return out;
  }

  function importIcons(entries) {
    for (const [key, value] of Object.entries(entries ?? {})) {
      if (typeof value !== 'string' || value === '') continue;
      const bytes = iconFromHex(value);
      if (!bytes || !/^\d+:\d+:\d+$/.test(key)) continue;
      if (isErasedIcon(bytes)) {
        log.warn(`[oled-cache] icono ${key} del espejo del disco borrado (0xFF): se descarta`);
        continue;
      }
      icons.set(key, bytes);
    }
    notify();
  }

  function filterDeviceIcon(profile, page, slot, bytes) {
    if (bytes && isErasedIcon(bytes)) {
      log.warn(`[oled-cache] el teclado devuelve borrado (0xFF) el icono del perfil ${profile}, página ${page}, hueco ${slot}: se trata como vacío`);
      return null;
    }
    return bytes ?? null;
  }

  const deviceHasNoScreens = () => isWheel(store.deviceInfo);

  // The icon of `key` as `read` answers it, or as the read of it already in flight answers.
  function readShared(key, read) {
    const running = reading.get(key);
    if (running) return running;
    const pending = read();
    reading.set(key, pending);
    const done = () => {
      if (reading.get(key) === pending) reading.delete(key);
    };
    pending.then(done, done);
    return pending;
  }

  // Loads the icons of the profile's current page and its profile icon. One load at a time: a request
  // made meanwhile waits in a one-place queue (the latest wins). A load gives up and queues itself again
  // as soon as the profile's page (or the profile itself) changes under it.
  async function loadProfileIcons(profile) {
    if (!store.connected || deviceHasNoScreens()) return;
    if (loading !== null) {
      queued = profile;
      return;
    }
    loading = profile;
    notify();
    try {
      const startProfile = store.profiles[profile];
      if (!startProfile) return;
      const startPage = startProfile.pageIdx ?? 0;
      const outdated = () => store.profiles[profile] !== startProfile || (startProfile.pageIdx ?? 0) !== startPage;
      const page = startProfile.pages?.[startPage] ?? startProfile.pages?.[0];
      const mask = page?.oledMask ?? 0;
      for (let slot = 0; slot < SCREEN_SLOTS; slot++) {
        if (outdated()) {
          queued = profile;
          return;
        }
        const key = iconCacheKey(profile, startPage, slot);
        if (icons.has(key)) continue;
        if (!maskHas(mask, slot)) {
          icons.set(key, KNOWN_EMPTY);
          continue;
        }
        const bytes = await readShared(key, async () => {
          const read = await client.readIcon(profile, slot);
          return outdated() ? STALE : filterDeviceIcon(profile, startPage, slot, read);
        });
        if (bytes === STALE || outdated()) {
          queued = profile;
          return;
        }
        icons.set(key, bytes);
        notify();
      }
      const iconKey = iconCacheKey(profile, 0, PROFILE_ICON_SLOT);
      if (!icons.has(iconKey)) {
        const page0 = startProfile.pages?.[0];
        if (!maskHas(page0?.oledMask, PROFILE_ICON_SLOT)) {
          icons.set(iconKey, KNOWN_EMPTY);
        } else {
          const bytes = await readShared(iconKey, async () => filterDeviceIcon(profile, 0, PROFILE_ICON_SLOT,
            await client.readPageIcon(profile, 0, PROFILE_ICON_SLOT)));
          // The profile icon lives on page 0 whatever page is shown: only a replaced profile makes it stale.
          if (store.profiles[profile] === startProfile) icons.set(iconKey, bytes);
        }
        notify();
        if (outdated()) queued = profile;
      }
    } catch (err) {
      log.error(`[oled-cache] no se pudieron leer los iconos del perfil ${profile}:`, errorText(err));
    } finally {
      loading = null;
      notify();
      if (queued !== null) {
        const next = queued;
        queued = null;
        await loadProfileIcons(next);
      }
    }
  }

  // Reads every icon of every page of every profile that the cache does not hold yet, with GET_OLED_PG
  // (so the page the device shows does not move). A read failure ends the preload and reaches the caller.
  async function preloadAllIcons(onProgress) {
    if (preloading || deviceHasNoScreens()) return;
    const tasks = [];
    store.profiles.forEach((profile, p) => {
      if (!profile) return;
      const count = state.pageCountOf(profile);
      for (let g = 0; g < count; g++) {
        const page = profile.pages?.[g];
        if (!page) continue;
        for (let slot = 0; slot < SCREEN_SLOTS; slot++) {
          const key = iconCacheKey(p, g, slot);
          if (icons.has(key)) continue;
          if (maskHas(page.oledMask, slot)) tasks.push({ p, g, slot });
          else icons.set(key, KNOWN_EMPTY);
        }
      }
      const iconKey = iconCacheKey(p, 0, PROFILE_ICON_SLOT);
      if (!icons.has(iconKey)) {
        if (maskHas(profile.pages?.[0]?.oledMask, PROFILE_ICON_SLOT)) tasks.push({ p, g: 0, slot: PROFILE_ICON_SLOT });
        else icons.set(iconKey, KNOWN_EMPTY);
      }
    });
    notify();
    if (tasks.length === 0) return;
    preloading = true;
    let done = 0;
    // the views hear of the icons a few times a second, never between one icon's reply and the next request
    const shown = createProgress(() => notify());
    try {
      const readFor = (p, g, slot) => async () => filterDeviceIcon(p, g, slot, await client.readPageIcon(p, g, slot));
      for (const { p, g, slot } of tasks) {
        if (!store.connected) break;
        const key = iconCacheKey(p, g, slot);
        // an icon a load brought in meanwhile is not read again
        if (!icons.has(key)) {
          let bytes = await readShared(key, readFor(p, g, slot));
          if (bytes === STALE) bytes = await readShared(key, readFor(p, g, slot));
          icons.set(key, bytes);
        }
        done++;
        shown(done);
        onProgress?.(done, tasks.length);
      }
    } finally {
      shown.cancel();
      preloading = false;
      notify();
    }
  }

  // Draws the cached icon of each element's data-bmp key ("profile:page:slot") into it.
  function paintCachedIcons(root) {
    if (!root?.querySelectorAll || !drawPreview) return;
    for (const element of root.querySelectorAll('[data-bmp]')) {
      const bytes = icons.get(element.getAttribute('data-bmp'));
      if (bytes) drawPreview(bytes, element, { zoom: 1, grid: false });
    }
  }

  return {
    iconOf,
    profileIconOf,
    hasIcon,
    putIcon,
    dropIcon,
    dropProfileIcons,
    dropIconsFrom,
    clearIcons,
    exportIcons,
    importIcons,
    filterDeviceIcon,
    onIconsChanged,
    loadProfileIcons,
    preloadAllIcons,
    paintCachedIcons,
    loadingProfile: () => loading,
    isPreloading: () => preloading,
  };
}
