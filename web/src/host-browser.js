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

export const TIPS_SITE = 'https://www.dalu.es';
export const tipVideoSrc = (id) => `${TIPS_SITE}/descargas/tips-video/${encodeURIComponent(String(id))}.mp4`;

// Builds `win.dalu` over the given configuration store (see web-storage.js) and answers it with the link.
// options: config ({get, set, useDevice?, refresh?}), notify(text, kind, ms), timers, log. A port this tab
// takes (another tab may have had it until now) is used only once the configuration has been read again, as
// the device of that port sees it (its own macro set).
export function installBrowserHost(win, options = {}) {
  setHost('web');
  const log = options.log ?? console;
  let notify = options.notify ?? ((text) => log.warn(text));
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
    // The keyboard in use, whose macro store has the CRC `crc`, takes back the macro set it left in this tab
    // under an earlier name, if it did (see takeSetBack in web-storage.js); answers whether it did.
    macroSetBack: async (crc) => {
      if (typeof config.takeSetBack !== 'function') return false;
      const present = (await link.listDevices().catch(() => [])).map((d) => d.port);
      return config.takeSetBack(crc, present);
    },
    setConfig: (patch) => Promise.resolve(config.set(patch)),
    saveBackup: (data) => (files ? files.saveBackup(data) : Promise.resolve({ ok: false, error: 'sin página' })),
    loadBackup: () => (files ? files.loadBackup() : Promise.resolve({ ok: false, error: 'sin página' })),
    rodajeCopia: filming,
    tips: { ...stubs.tips, videoSrc: (id) => Promise.resolve(tipVideoSrc(id)) },
  };
  return {
    bridge: win.dalu,
    link,
    setNotify(fn) {
      if (typeof fn === 'function') notify = fn;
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
  if (page) config.onChange((keys) => takeStoredConfig(page, redraw, keys));
  createGate({ doc: win.document, link: host.link });
  await host.link.connect().catch((err) => console.warn('[web] primera conexión:', err));
  return host;
}
