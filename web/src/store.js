// The interface's one shared state object. Any module may change its fields and then call
// `store.notify()`, which runs every subscriber (the screens redraw from it). The page shell makes the
// page's store once and hands it to every module that needs it.

import { isWheel } from './features.js';

export const PROFILE_STYLES = Object.freeze([
  { icon: 'profiles', accent: '#7d7aff' },
  { icon: 'pencil', accent: '#ff375f' },
  { icon: 'bolt', accent: '#64d2ff' },
  { icon: 'oled', accent: '#ff9f0a' },
  { icon: 'key', accent: '#30d158' },
  { icon: 'wheel', accent: '#ff453a' },
  { icon: 'text', accent: '#bf5af2' },
  { icon: 'fill', accent: '#ffd60a' },
].map((style) => Object.freeze(style)));

export function storeDefaults() {
  return {
    connected: false,
    deviceInfo: null,
    activeProfileIdx: 0,
    maxProfiles: 8,
    deviceMode: 'NORMAL',
    superActive: false,
    demoActive: false,
    demoTouch: false,
    demoAuto: 0,
    demoJuegos: true,
    rodajeActivo: false,
    rodajeEstado: null,
    rodajeOcupado: false,
    rodajeUi: { verEtiqueta: true, verPildora: true },
    timeout: 5,
    menuKeyMode: 0,
    menuEncoder: 0,
    rotInvert: 0,
    haptic: 1,
    hapticLevel: 3,
    animSpeed: { menu: 100, carousel: 100, submenu: 100, profile: 100, fade: 100 },
    intro: 0,
    helpExit: 10,
    helpActive: false,
    scroll: { detentsPerRev: 21, invert: false, hires: false },
    profiles: [],
    profilesComplete: false,
    dirty: false,
    syncing: false,
    pageIdx: 0,
    pageCount: 1,
    maxPages: 1,
  };
}

// A store with the default fields and its operations: { store, markEdited, editCount, ... }.
// Whether filming mode holds the keyboard of store `s` (on, half done, or maybe this one): a wheel never.
export function filmingHolds(s) {
  if (isWheel(s?.deviceInfo)) return false;
  return s?.rodajeEstado != null && s.rodajeEstado !== '' && s.rodajeEstado !== 'apagado';
}

// "SAVE_STATE" on the device in use: what it holds goes to its flash, and nothing is left unsaved unless something
// was changed meanwhile. `state` is a store's operations (createStore).
export async function saveToFlash(client, state) {
  const noted = state.editCount?.();
  await client.saveState();
  const s = state.store;
  if (noted !== undefined && state.editCount() === noted && s.dirty) {
    s.dirty = false;
    s.notify();
  }
}

export function createStore() {
  const subscribers = new Set();
  let edits = 0;
  const s = storeDefaults();

  const hidden = (value) => ({ value, enumerable: false, writable: false, configurable: false });
  Object.defineProperties(s, {
    subscribe: hidden((listener) => {
      subscribers.add(listener);
      return () => subscribers.delete(listener);
    }),
    notify: hidden(() => {
      for (const listener of [...subscribers]) {
        try {
          listener(s);
        } catch (err) {
          console.error('Error en un suscriptor de store.notify():', err);
        }
      }
    }),
  });

  const ops = {
    store: s,
    markEdited() {
      edits += 1;
      s.dirty = true;
      s.notify();
    },
    editCount: () => edits,
    profileAt: (index = s.activeProfileIdx) => s.profiles[index] ?? null,
    pageOf(profile, page = s.pageIdx) {
      if (!profile || !Array.isArray(profile.pages)) return null;
      return profile.pages[page] ?? profile.pages[0] ?? null;
    },
    pageCountOf(profile) {
      if (!profile) return 1;
      return Math.max(1, profile.pageCount || (Array.isArray(profile.pages) ? profile.pages.length : 0));
    },
    maxPagesAllowed: () => Math.max(1, s.maxPages || 0),
    pagesSupported: () => ops.maxPagesAllowed() > 1,
    profileStyle: (index) => PROFILE_STYLES[(((Math.trunc(Number(index)) || 0) % 8) + 8) % 8],
    filmingLocked() {
      if (isWheel(s.deviceInfo)) return false;
      return !!s.rodajeOcupado || filmingHolds(s);
    },
  };
  return ops;
}
