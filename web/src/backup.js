// Backup documents ("dalu-backup", version 5). This holds the copy built from the interface's own model
// without asking the device anything: the snapshot that the PC copy of each device keeps.

import {
  LABEL_SLOTS, KEY_SLOTS, ROTARY_SLOTS, SCROLL_SLOTS, SCREEN_SLOTS, DEFAULT_DETENTS, iconToHex,
} from './profile-model.js';

export const BACKUP_FORMAT = 'dalu-backup';
export const BACKUP_VERSION = 5;

const int = (v, fallback = 0) => (Number.isFinite(Number(v)) ? Math.trunc(Number(v)) : fallback);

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
    oledMask: int(p.oledMask),
  };
}

// The backup-shaped copy of the store: settings, and for every profile its current page's fields, every
// page, and the cached icons of its current page and its profile icon.
// options: state (the store and its operations), cache (the icon cache), now (a Date).
export function buildBackupSnapshot(options = {}) {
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
