// The browser host: the interface outside the desktop shell. It names itself "web" (every PC-only feature
// off), keeps the configuration and the filming-mode copy in IndexedDB, saves and loads backups as files,
// talks to the device over the browser's serial interface and answers the desktop-only members with fixed
// values.
import { createBrowserStubs } from './bridge.js';
import { setHost } from './host.js';
import { createWebSerialLink } from './web-serial.js';
import { openConfigStore, createFilmingCopyStore, CONFIG_CHANNEL } from './web-storage.js';
import { createBackupFiles } from './web-files.js';
import { createGate } from './web-gate.js';
import { macroChangesText } from './macro-store.js';

// The question for a keyboard that may be the one a set of changes was left for (see setsLeft in
// web-storage.js), and what is told when they are not written.
export const takeBackTitle = (changes) => `¿Guardar en este teclado los cambios hechos mientras estaba desconectado en ${macroChangesText(changes)}?`;
export const TAKE_BACK_MESSAGE = 'Se hicieron en esta pestaña y no llegaron al teclado para el que eran, que se desconectó antes. '
  + 'Este teclado tiene las mismas macros que aquel, pero la página no puede saber si es el mismo: guárdalos solo si lo es.';
export const TAKE_BACK_ACCEPT = 'Guardar en este teclado';
export const TAKE_BACK_REFUSE = 'No guardar';
export const keptBackText = (changes) => `Los cambios de ${macroChangesText(changes)} no se han guardado en este teclado: `
  + 'siguen en esta pestaña hasta que vuelva el teclado para el que eran.';
// What a page tells of the changes a closed or reloaded page left without writing them to their keyboard.
export function lostChangesText({ changes, profiles = [] }) {
  const keyboard = profiles.length === 0 ? 'el teclado'
    : `el teclado ${profiles.length === 1 ? 'del perfil' : 'de los perfiles'} ${profiles.map((p) => `«${p}»`).join(', ')}`;
  return `No se guardaron en ${keyboard} los cambios de ${macroChangesText(changes)}: `
    + 'la página se cerró o se recargó antes de que llegaran a él.';
}
export const UNSAVED_NOTICE_MS = 12000;

export const TIPS_SITE = 'https://www.dalu.es';
export const tipVideoSrc = (id) => `${TIPS_SITE}/descargas/tips-video/${encodeURIComponent(String(id))}.mp4`;

// Builds `win.dalu` over the given configuration store (see web-storage.js) and answers it with the link.
// options: config ({get, set, useDevice?, refresh?, setsLeft?, takeSetBack?}), notify(text, kind, ms),
// confirm({titulo, mensaje, aceptar, cancelar}) (answers whether the user accepted), timers, log. A port this tab
// takes (another tab may have had it until now) is used only once the configuration has been read again, as
// the device of that port sees it (its own macro set).
export function installBrowserHost(win, options = {}) {
  setHost('web');
  const log = options.log ?? console;
  let notify = options.notify ?? ((text) => log.warn(text));
  let confirm = options.confirm ?? (async () => false);
  let stored = {};
  const config = options.config ?? {
    get: () => stored,
    set: (patch) => {
      stored = { ...stored, ...patch };
      return stored;
    },
  };
  const link = createWebSerialLink({
    serial: win.navigator?.serial ?? null,
    getConfig: () => config.get(),
    notify: (...args) => notify(...args),
    log,
    timers: options.timers ?? (typeof win.setTimeout === 'function' ? win : globalThis),
    locks: win.navigator?.locks ?? null,
    beforeStart: (name) => (config.useDevice ? config.useDevice(name) : config.refresh?.()),
    load: config.loadId,
  });
  const filming = createFilmingCopyStore({ idb: win.indexedDB ?? null });
  const files = win.document ? createBackupFiles({ win, now: options.now }) : null;
  const stubs = createBrowserStubs();
  const event = (name) => (listener) => link.on(name, listener);

  win.dalu = {
    ...stubs,
    platform: 'web',
    sendCommand: (text) => link.sendCommand(text),
    sendBytes: (bytes) => link.sendBytes(bytes),
    getDeviceInfo: () => Promise.resolve(link.getDeviceInfo()),
    getStatus: () => Promise.resolve(link.getStatus()),
    reconnect: () => link.reconnect(),
    listDevices: () => link.listDevices().catch(() => []),
    selectDevice: (port) => link.selectDevice(port),
    onConnected: event('connected'),
    onDisconnected: event('disconnected'),
    onData: event('data'),
    onError: event('error'),
    onSearching: event('searching'),
    onDevices: event('devices'),
    getConfig: () => Promise.resolve(config.get()),
    // The keyboard in use, whose macro store has the CRC `crc`, takes back the macro set an earlier port of this
    // tab left with changes not yet written, when the user says it is that keyboard (a keyboard with the same
    // macros looks the same); otherwise the changes stay where they are and are told as not saved. Answers
    // whether it took one.
    macroSetBack: async (crc) => {
      if (typeof config.setsLeft !== 'function') return false;
      const present = (await link.listDevices().catch(() => [])).map((d) => d.port);
      const left = await config.setsLeft(crc, present);
      if (left.length === 0) return false;
      const changes = left.flatMap((set) => set.changes);
      if (left.length === 1) {
        const yes = await confirm({ titulo: takeBackTitle(changes), mensaje: TAKE_BACK_MESSAGE, aceptar: TAKE_BACK_ACCEPT, cancelar: TAKE_BACK_REFUSE });
        if (yes && (await config.takeSetBack(left[0].name, crc, present))) return true;
      }
      notify(keptBackText(changes), 'error', UNSAVED_NOTICE_MS);
      return false;
    },
    setConfig: (patch) => Promise.resolve(config.set(patch)),
    saveBackup: (data) => (files ? files.saveBackup(data) : Promise.resolve({ ok: false, error: 'sin página' })),
    loadBackup: () => (files ? files.loadBackup() : Promise.resolve({ ok: false, error: 'sin página' })),
    rodajeCopia: filming,
    // The page's notices from the host: what a page closed or reloaded earlier left without writing it to its
    // keyboard (see lostChanges in web-storage.js), told once the page is on screen, not dropped in silence.
    avisos: {
      take: () => Promise.resolve((config.lostChanges?.() ?? []).map(lostChangesText)),
    },
    tips: { ...stubs.tips, videoSrc: (id) => Promise.resolve(tipVideoSrc(id)) },
  };
  return {
    bridge: win.dalu,
    link,
    setNotify(fn) {
      if (typeof fn === 'function') notify = fn;
    },
    setConfirm(fn) {
      if (typeof fn === 'function') confirm = fn;
    },
  };
}

// Keys of the configuration whose changes no view shows: the PC copies (a tab shows only its own device's,
// and another tab cannot have that device).
const UNSHOWN_KEYS = Object.freeze(['deviceMirror', 'deviceMirrors']);

// What another tab saved reaches the page: the page's configuration is read again, and so is every part of
// the interface that keeps its own copy of the changed keys (the wheel's drawing, macros, variants, switching
// rules, the filming record, the games and filming switches); then the view shown is drawn again. Parts the
// page has not made are skipped. page: the page's objects (see index.js); redraw(): draws the view shown;
// keys: the top-level keys that changed (null: any).
export async function takeStoredConfig(page, redraw, keys = null) {
  if (!page?.config?.load) return;
  const changed = (...names) => keys === null || names.some((name) => keys.includes(name));
  const doc = (await page.config.load()) ?? {};
  const again = (fn) => Promise.resolve().then(fn);
  await Promise.allSettled([
    changed('wheelDial') && again(() => page.dial?.initWheelDial?.()).then(() => page.dashboard?.refreshMarker?.()),
    changed('macros', 'macroStore', 'macrosOnDevice') && again(() => page.macros?.loadMacros?.()),
    changed('profileVariants', 'variacionPuesta') && again(() => page.variants?.loadVariants?.()),
    changed('autoProfile') && again(() => page.auto?.recargar?.()),
    changed('rodaje') && again(() => (page.filmingMode?.isRunning?.() ? null : page.filmingMode?.loadFilmingState?.())),
  ]);
  if (keys !== null && keys.every((key) => UNSHOWN_KEYS.includes(key))) return;
  const store = page.store;
  if (store) {
    const ui = doc.rodaje?.ui ?? {};
    store.rodajeUi = { verEtiqueta: ui.verEtiqueta !== false, verPildora: ui.verPildora !== false };
    store.demoJuegos = doc.demoJuegos !== false;
    store.notify?.();
  }
  await redraw?.();
}

// Whether the page holds changes not yet in a keyboard: macro changes not in a keyboard's store (the keyboard in
// use's or one an earlier port left), or changes to the keyboard in use that its flash does not hold yet.
export function holdsUnsaved(config, store) {
  if ((config?.unsavedSets?.() ?? []).length > 0) return true;
  return !!store?.connected && !!store.dirty;
}

// The browser edition's start-up, in order: the host word, the configuration, the bridge, the interface's
// main module (loadMain answers the page's objects), the connection card, a first connection attempt.
// redraw() draws the view shown again (after another tab's save).
export async function startBrowserHost(win, { loadMain, redraw } = {}) {
  setHost('web');
  const channel = typeof win.BroadcastChannel === 'function' ? new win.BroadcastChannel(CONFIG_CHANNEL) : null;
  const config = await openConfigStore({ idb: win.indexedDB ?? null, timers: win, channel, locks: win.navigator?.locks ?? null });
  const flush = () => {
    config.flush();
  };
  win.addEventListener?.('pagehide', flush);
  win.addEventListener?.('beforeunload', flush);
  win.document?.addEventListener('visibilitychange', () => {
    if (win.document.visibilityState === 'hidden') flush();
  });
  const host = installBrowserHost(win, { config });
  const page = loadMain ? await loadMain() : null;
  if (page?.kit?.toast) host.setNotify((text, kind, ms) => page.kit.toast(text, kind, ms));
  if (page?.confirmOnDevice) host.setConfirm((opts) => page.confirmOnDevice(opts));
  // Closing or reloading a page that holds changes not yet in a keyboard asks first (the browser's own prompt).
  win.addEventListener?.('beforeunload', (event) => {
    if (!holdsUnsaved(config, page?.store)) return;
    event.preventDefault();
    event.returnValue = '';
  });
  if (page) config.onChange((keys) => takeStoredConfig(page, redraw, keys));
  createGate({ doc: win.document, link: host.link });
  await host.link.connect().catch((err) => console.warn('[web] primera conexión:', err));
  return host;
}
