// Profile fingerprints, the full sync of the device's state and profiles, and page selection.
//
// The device and the interface compute the same CRC-32 over a fixed serialisation of each profile and
// its icons; the device reports its own with GET_HASH, and a profile whose fingerprint agrees with the
// copy the interface holds is reused instead of read again with GET_PROFILE.
//
// Page selection: the device applies writes to the page it shows, so every routed write first brings
// the device to the page being edited (the page router installed on the command client), and
// `withPage` works on another page for the duration of one operation.

import { LABEL_SLOTS, KEY_SLOTS, ROTARY_SLOTS, SCROLL_SLOTS, SCREEN_SLOTS, PROFILE_ICON_SLOT, ICON_BYTES, DEFAULT_DETENTS, maskHas } from './profile-model.js';

// --- CRC-32 (reflected polynomial 0xEDB88320), four bits at a time

const NIBBLE_TABLE = (() => {
  const table = new Uint32Array(16);
  for (let n = 0; n < 16; n++) {
    let c = n;
    for (let k = 0; k < 4; k++) c = c & 1 ? (c >>> 1) ^ 0xedb88320 : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

const encoder = new TextEncoder();

export class Crc32Writer {
  constructor() {
    this.crc = 0xffffffff;
  }

  feedByte(byte) {
    let c = (this.crc ^ (byte & 255)) >>> 0;
    c = (c >>> 4) ^ NIBBLE_TABLE[c & 15];
    c = (c >>> 4) ^ NIBBLE_TABLE[c & 15];
    this.crc = c >>> 0;
  }

  feedBytes(list) {
    for (const b of list) this.feedByte(b);
  }

  feedOctets(...values) {
    for (const v of values) this.feedByte(Number(v) & 255);
  }

  feedWord32(value) {
    const v = Number(value) >>> 0;
    for (let i = 0; i < 4; i++) this.feedByte((v >>> (8 * i)) & 255);
  }

  feedText8(text) {
    const bytes = encoder.encode(String(text ?? '')).subarray(0, 8);
    this.feedBytes(bytes);
    for (let i = bytes.length; i < 8; i++) this.feedByte(0);
  }

  // The first 8 bytes, padded to 8; then, for a longer label, its bytes 9 to 16 (not padded).
  feedLabel(text) {
    const bytes = encoder.encode(String(text ?? '')).subarray(0, 16);
    this.feedBytes(bytes.subarray(0, 8));
    for (let i = bytes.length; i < 8; i++) this.feedByte(0);
    if (bytes.length > 8) this.feedBytes(bytes.subarray(8));
  }

  finish() {
    return (this.crc ^ 0xffffffff) >>> 0;
  }
}

export function hex8(number) {
  return (Number(number) >>> 0).toString(16).padStart(8, '0');
}

// Pages the fingerprint covers: the profile's page count (1 when 0), no more than the pages held, at least 1.
function fingerprintPages(profile) {
  const held = Array.isArray(profile.pages) ? profile.pages.length : 0;
  return Math.max(1, Math.min(Number(profile.pageCount) || 1, held));
}

const iconReady = (bytes) => !!bytes && bytes.length === ICON_BYTES;

// The profile's fingerprint, or null when a page or an icon it needs is not held.
// iconOf(slot, page) → the icon's 360 bytes or null.
export function profileFingerprint(profile, iconOf) {
  if (!profile || !Array.isArray(profile.pages)) return null;
  const n = fingerprintPages(profile);
  const crc = new Crc32Writer();
  crc.feedText8(profile.name);
  crc.feedOctets(n);
  for (let g = 0; g < n; g++) {
    const page = profile.pages[g];
    if (!page) return null;
    for (let i = 0; i < LABEL_SLOTS; i++) crc.feedLabel(page.labels?.[i] ?? '');
    for (let i = 0; i < KEY_SLOTS; i++) {
      const k = page.keys?.[i];
      crc.feedOctets(k?.modifier ?? 0, k?.keycode ?? 0);
    }
    for (let i = 0; i < ROTARY_SLOTS; i++) {
      const r = page.rotary?.[i];
      crc.feedOctets(r?.type ?? 0, r?.modifier ?? 0, r?.keycode ?? 0);
    }
    for (let i = 0; i < SCROLL_SLOTS; i++) {
      const s = page.scroll?.[i];
      crc.feedOctets(s ? (s.detentsPerRev ?? DEFAULT_DETENTS) : DEFAULT_DETENTS, s?.invert ? 1 : 0);
    }
    const mask = (Number(page.oledMask) || 0) & 0xfffff;
    crc.feedWord32(mask);
    for (let slot = 0; slot < SCREEN_SLOTS; slot++) {
      if (!(mask & (1 << slot))) continue;
      const bytes = iconOf?.(slot, g);
      if (!iconReady(bytes)) return null;
      crc.feedBytes(bytes);
    }
  }
  const flag = maskHas(profile.pages[0].oledMask, PROFILE_ICON_SLOT) ? 1 : 0;
  crc.feedOctets(flag);
  if (flag) {
    const bytes = iconOf?.(PROFILE_ICON_SLOT, 0);
    if (!iconReady(bytes)) return null;
    crc.feedBytes(bytes);
  }
  return crc.finish();
}

// "profile:page:slot" of the first page icon the fingerprint needs and the cache lacks, or null.
// iconOf(profile, slot, page).
export function missingIconOf(profile, index, iconOf) {
  if (!profile || !Array.isArray(profile.pages)) return null;
  const n = fingerprintPages(profile);
  for (let g = 0; g < n; g++) {
    const mask = (Number(profile.pages[g]?.oledMask) || 0) & 0xfffff;
    for (let slot = 0; slot < SCREEN_SLOTS; slot++) {
      if ((mask & (1 << slot)) && !iconReady(iconOf?.(index, slot, g))) return `${index}:${g}:${slot}`;
    }
  }
  return null;
}

// The profile (its idx set to index) when its fingerprint equals the device's hash for that index;
// else null, and the reason is logged. hashes: the device's per-profile hash texts, or null.
export function reuseIfUnchanged(profile, index, hashes, iconOf, log = console) {
  if (!profile || !hashes || hashes[index] == null || !iconOf) return null;
  const fingerprint = profileFingerprint(profile, (slot, page) => iconOf(index, slot, page));
  const expected = hashes[index];
  if (fingerprint === null || hex8(fingerprint) !== expected) {
    let reason;
    if (fingerprint === null) {
      const missing = missingIconOf(profile, index, iconOf);
      reason = missing ? `falta el icono ${missing}` : '(ninguno: la huella falla por otra cosa)';
    } else {
      reason = `${hex8(fingerprint)} != ${expected}`;
    }
    log.debug(`[sync] perfil ${index} hay que releerlo:`, reason);
    return null;
  }
  profile.idx = index;
  return profile;
}

export const INACTIVE_PAGE_TEXT = 'Activa este perfil en el teclado para editar esta página';

const isInt = Number.isInteger;
const clamp = (n, low, high) => Math.max(low, Math.min(high, n));

// options: client (the device command client; its page router is set to this sync's `routeProfile`),
// state (the store and its operations), log (console-like).
export function createProfileSync(options = {}) {
  const { client, state } = options;
  const log = options.log ?? console;
  const store = state.store;

  let target = null; // temporary page target {profile, page} of a running withPage

  // Copies what a GET_STATE reply carried into the store.
  function applyDeviceState(st) {
    if (isInt(st.profile)) store.activeProfileIdx = st.profile;
    for (const field of ['maxProfiles', 'timeout', 'intro', 'helpExit', 'demoAuto']) {
      if (isInt(st[field])) store[field] = st[field];
    }
    if ('menuKeyMode' in st) store.menuKeyMode = st.menuKeyMode === 1 ? 1 : 0;
    if ('menuEncoder' in st) {
      store.menuEncoder = st.menuEncoder === 1 || st.menuEncoder === 2 ? st.menuEncoder : 0;
      if (store.menuEncoder !== 0) store.menuKeyMode = 1;
    }
    store.rotInvert = isInt(st.rotInvert) ? st.rotInvert & 7 : 0;
    store.haptic = isInt(st.haptic) ? st.haptic & 3 : 1;
    store.hapticLevel = isInt(st.hapticLevel) ? st.hapticLevel & 3 : 3;
    if (st.animSpeed) store.animSpeed = { ...st.animSpeed };
    if (st.scroll) store.scroll = { ...st.scroll };
    if (st.mode !== undefined) store.deviceMode = st.mode;
    if (typeof st.demoActive === 'boolean') store.demoActive = st.demoActive;
    if (typeof st.superActive === 'boolean') store.superActive = st.superActive;
    for (const field of ['pageIdx', 'pageCount', 'maxPages']) {
      if (isInt(st[field])) store[field] = st[field];
    }
  }

  // Reads the device's state and every profile whose fingerprint does not match `expected`; answers the
  // indices read again. Leaves `dirty` alone: reading the device does not write its flash, so changes
  // still waiting for a save stay pending.
  async function syncProfiles({ expected = null, iconOf = null, onProgress = null } = {}) {
    store.syncing = true;
    store.notify();
    try {
      const st = await client.getState();
      const complete = isInt(st.profileCount);
      const count = complete ? st.profileCount : (store.profiles.length || 4);
      applyDeviceState(st);
      const profiles = [];
      const reread = [];
      for (let index = 0; index < count; index++) {
        const kept = reuseIfUnchanged(store.profiles[index], index, expected, iconOf, log);
        if (kept) {
          profiles.push(kept);
          continue;
        }
        onProgress?.(index, count);
        profiles.push(await client.readProfile(index));
        reread.push(index);
      }
      store.profiles = profiles;
      if (store.activeProfileIdx >= profiles.length) store.activeProfileIdx = 0;
      profiles.forEach((profile, i) => {
        if (i === store.activeProfileIdx) {
          profile.pageIdx = clamp(store.pageIdx, 0, Math.max(0, profile.pages.length - 1));
        } else {
          profile.pageIdx = 0;
        }
      });
      store.pageCount = state.pageCountOf(profiles[store.activeProfileIdx]);
      store.profilesComplete = complete;
      return reread;
    } finally {
      store.syncing = false;
      store.notify();
    }
  }

  const connected = () => !!store.connected;

  // Selects a page of the active profile; tells the device when connected. A refused change is followed
  // by a full sync (the device's idea of the pages wins) and the failure is passed on.
  async function selectPage(page) {
    const profile = state.profileAt();
    const count = profile ? state.pageCountOf(profile) : Math.max(1, store.pageCount);
    if (!isInt(page) || page < 0 || page >= count) return;
    if (profile) profile.pageIdx = page;
    store.pageIdx = page;
    store.notify();
    if (!connected()) return;
    try {
      await client.setPage(page);
    } catch (err) {
      try {
        await syncProfiles();
      } catch (syncErr) {
        log.error('[sync] no se pudo releer tras el cambio de página:', syncErr);
      }
      throw err;
    }
  }

  // Brings the device to a page of a profile before a write to it.
  async function ensurePage(profile, page, remember = true) {
    if (store.demoActive || !connected()) return;
    const prof = store.profiles[profile];
    if (!prof) return;
    const wanted = clamp(isInt(page) ? page : 0, 0, state.pageCountOf(prof) - 1);
    if (profile !== store.activeProfileIdx) {
      if (wanted === 0) return;
      throw new Error(INACTIVE_PAGE_TEXT);
    }
    if (store.pageIdx !== wanted) {
      await client.setPage(wanted);
      store.pageIdx = wanted;
      if (remember) prof.pageIdx = wanted;
    }
  }

  // Runs an operation with the device on another page, then brings it back to the page it showed.
  async function withPage(profile, page, operation) {
    if (target) return operation();
    const noted = store.pageIdx;
    target = { profile, page };
    try {
      await ensurePage(profile, page, false);
      return await operation();
    } finally {
      target = null;
      if (store.pageIdx !== noted) {
        try {
          await ensurePage(store.activeProfileIdx, noted, false);
        } catch {
          // the device stays where it is; the next routed write moves it again
        }
      }
    }
  }

  // The page router of every routed write: the temporary target, else the profile's own page.
  function routeProfile(profile) {
    if (target && target.profile === profile) return ensurePage(profile, target.page, false);
    return ensurePage(profile, store.profiles[profile]?.pageIdx ?? 0, true);
  }

  // Follows the device's own profile and page changes (EV:CTX and refreshContext).
  function applyContext(profile, page, pages) {
    if (store.demoActive || !isInt(profile) || !isInt(page)) return false;
    if (store.activeProfileIdx === profile && store.pageIdx === page && store.pageCount === pages) return false;
    const previous = store.activeProfileIdx;
    store.activeProfileIdx = profile;
    store.pageIdx = page;
    if (pages > 0) store.pageCount = pages;
    if (previous !== profile && store.profiles[previous]) store.profiles[previous].pageIdx = 0;
    const active = store.profiles[profile];
    if (active) {
      if (pages > 0) active.pageCount = pages;
      active.pageIdx = clamp(page, 0, Math.max(0, state.pageCountOf(active) - 1));
    }
    store.notify();
    return true;
  }

  async function refreshContext() {
    if (store.demoActive || !connected()) return false;
    let st;
    try {
      st = await client.getState();
    } catch {
      return false;
    }
    return applyContext(st.profile, st.pageIdx, st.pageCount);
  }

  async function addPageAndSync() {
    const profile = state.profileAt();
    if (!profile || state.pageCountOf(profile) >= state.maxPagesAllowed()) return false;
    await client.addPage(store.activeProfileIdx, 0);
    await syncProfiles();
    state.markEdited();
    return true;
  }

  async function deletePageAndSync(page) {
    const profile = state.profileAt();
    if (!profile || state.pageCountOf(profile) <= 1) return false;
    await client.deletePage(store.activeProfileIdx, page);
    await syncProfiles();
    state.markEdited();
    return true;
  }

  client.setPageRouter?.(routeProfile);

  return {
    syncProfiles,
    selectPage,
    ensurePage,
    withPage,
    routeProfile,
    applyContext,
    refreshContext,
    addPageAndSync,
    deletePageAndSync,
    pageTarget: () => (target ? { ...target } : null),
  };
}
