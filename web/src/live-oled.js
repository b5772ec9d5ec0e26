// Live plugin views on key screens: a key bound to a plugin view shows the view's value as a picture
// (the plugin's icon, the view's icon and a bar) while the device shows that key's page, read every 2 s.
// Live pictures never reach flash: the save runs inside pauseLiveViews, which puts the stored icons back.
// A key has one read under way at a time: a slow plugin server is not asked again every 2 s while it still
// owes an answer, and the save waits for such a read only a short while. A key that leaves the screen (its
// page turned, its binding changed, the device gone) withdraws its read: nothing waits for it any more, here
// or in the backend.
import { newIconBitmap, setPixel, SIZE } from './oled-bitmap.js';

export const liveViewPeriodMs = 2000;
// How long the save to flash waits for the reads under way before it goes anyway.
export const livePauseWaitMs = 1500;
const TAG = '[live-oled]';
const MACRO_MODIFIER = 251;
// Screen slot of each of the twelve keys on the first layer (keys 10 and 12 have none).
const SCREEN_OF_KEY = [0, 1, 2, 3, 4, 5, 6, 7, 8, -1, 9, -1];
const KEYS_PER_LAYER = 12;
const SCREENS_PER_LAYER = 10;

// The bar of a value: outline at y 26..34 and x 4..68, fill over y 28..32 from x 6 to 6 + 60 × value/100.
export function drawLiveBar(bitmap, value) {
  for (let x = 4; x <= 68; x++) {
    setPixel(bitmap, x, 26, 1);
    setPixel(bitmap, x, 34, 1);
  }
  for (let y = 26; y <= 34; y++) {
    setPixel(bitmap, 4, y, 1);
    setPixel(bitmap, 68, y, 1);
  }
  let v = Number(value);
  if (Number.isNaN(v)) v = 0;
  v = Math.min(100, Math.max(0, v));
  const right = Math.floor(6 + (60 * v) / 100 + 0.5);
  for (let x = 6; x <= right; x++) for (let y = 28; y <= 32; y++) setPixel(bitmap, x, y, 1);
  return bitmap;
}

// deps: {
//   store, subscribeStore(fn), onDeviceEvent(name, fn), platformHas(name), isWheel(info),
//   readPluginValue(id, op, ticket), cancelPluginReads(tickets), findPlugin(id), pluginViews(plugin),
//   onPluginCatalogChange(fn),
//   loadMacros(), findMacro(id), iconOf(profile, slot, page), hasIcon(profile, slot, page),
//   uploadIcon(profile, slot, bytes), clearIcon(profile, slot), iconSource(name) → Promise<source>,
//   placeIcon(source, x, y) → bitmap with the icon's ink 15 px high, its top-left corner at x, y,
//   setInterval, clearInterval, setTimeout, clearTimeout, log }
export function createLiveViews(deps = {}) {
  const d = { ...deps };
  const log = d.log ?? console;
  const setIntervalFn = d.setInterval ?? globalThis.setInterval.bind(globalThis);
  const clearIntervalFn = d.clearInterval ?? globalThis.clearInterval.bind(globalThis);
  const setTimeoutFn = d.setTimeout ?? globalThis.setTimeout.bind(globalThis);
  const clearTimeoutFn = d.clearTimeout ?? globalThis.clearTimeout.bind(globalThis);
  const liveKeys = new Map();
  const inFlight = new Set();
  // Key text → its read and upload under way: {shown, ticket, leave()}.
  const reading = new Map();
  // Tickets name this page's reads to the backend, apart from those of an earlier load of the page.
  const ticketPrefix = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}-`;
  let ticketCount = 0;
  const rasterCache = new Map();
  let pauses = 0;
  let timer = null;
  let lastLogged = '';
  let started = false;

  const store = () => d.store;
  const connected = () => !!store()?.connected;

  function liveViewKeys() {
    const s = store();
    if (!s?.connected) return [];
    const profileIdx = s.activeProfileIdx ?? 0;
    const pageIdx = s.pageIdx ?? 0;
    const page = s.profiles?.[profileIdx]?.pages?.[pageIdx];
    if (!page) return [];
    const second = !!s.superActive;
    const out = [];
    for (let key = 0; key < KEYS_PER_LAYER; key++) {
      const screen = SCREEN_OF_KEY[key];
      if (screen < 0) continue;
      const action = page.keys?.[key + (second ? KEYS_PER_LAYER : 0)];
      if (!action || action.modifier !== MACRO_MODIFIER) continue;
      const steps = d.findMacro?.(action.keycode)?.actions;
      if (!Array.isArray(steps) || steps.length !== 1 || steps[0]?.type !== 'plugin') continue;
      const step = steps[0];
      const plugin = d.findPlugin?.(step.plugin);
      if (!plugin || plugin.enabled !== true || plugin.hasRead !== true) continue;
      const view = (d.pluginViews?.(plugin) ?? []).find((v) => v.op === step.op);
      if (!view) continue;
      const slot = screen + (second ? SCREENS_PER_LAYER : 0);
      out.push({
        key: `${profileIdx}:${pageIdx}:${slot}`, profile: profileIdx, page: pageIdx, slot,
        plugin: plugin.id, pluginIcon: plugin.icon, op: step.op, viewIcon: view.icon,
      });
    }
    return out;
  }

  // The 96×96 source of an icon, made once per name and kept.
  function sourceOf(name) {
    let p = rasterCache.get(name);
    if (!p) {
      p = Promise.resolve().then(() => d.iconSource(name));
      rasterCache.set(name, p);
    }
    return p;
  }

  async function drawLiveView(pluginIcon, viewIcon, value) {
    const bitmap = newIconBitmap();
    for (const [name, x] of [[pluginIcon, 4], [viewIcon, 53]]) {
      try {
        const part = d.placeIcon(await sourceOf(name), x, 3);
        for (let i = 0; i < SIZE; i++) bitmap[i] |= part[i];
      } catch (err) {
        log.warn?.(`${TAG} icono "${name}":`, err);
      }
    }
    return drawLiveBar(bitmap, value);
  }

  async function restore(entry) {
    const stored = d.iconOf?.(entry.profile, entry.slot, entry.page) ?? null;
    if (stored) await d.uploadIcon(entry.profile, entry.slot, stored);
    else if (d.hasIcon?.(entry.profile, entry.slot, entry.page)) await d.clearIcon(entry.profile, entry.slot);
  }

  const onCurrentPage = (entry) => store()?.activeProfileIdx === entry.profile && (store()?.pageIdx ?? 0) === entry.page;

  const LEFT = Symbol('left');

  // `left` resolves to LEFT once the key has left the screen: its read is no longer waited for.
  async function showLiveView(entry, ticket, left) {
    const reply = await Promise.race([d.readPluginValue(entry.plugin, entry.op, ticket), left]);
    if (reply === LEFT) return;
    if (!reply || reply.ok !== true) {
      log.warn?.(`${TAG} "${entry.op}" de "${entry.plugin}" no respondió`);
      return;
    }
    const bitmap = await drawLiveView(entry.pluginIcon, entry.viewIcon, reply.value);
    // A pause that began while this read was under way wins: nothing is drawn over the restored icons.
    if (pauses > 0 || !liveKeys.has(entry.key)) return;
    try {
      await d.uploadIcon(entry.profile, entry.slot, bitmap);
    } catch (err) {
      log.warn?.(`${TAG} no se pudo subir la tecla ${entry.slot}:`, err);
    }
  }

  // The reads of those keys are withdrawn: they settle at once here, and the backend is told.
  function abandonReads(keys) {
    const tickets = [];
    for (const key of keys) {
      const read = reading.get(key);
      if (!read) continue;
      reading.delete(key);
      read.leave();
      tickets.push(read.ticket);
    }
    if (tickets.length > 0) Promise.resolve().then(() => d.cancelPluginReads?.(tickets)).catch(() => {});
  }

  function pollLiveViews() {
    const s = store();
    if (!s || pauses > 0 || s.demoActive || d.isWheel?.(s.deviceInfo)) return Promise.resolve();
    const list = liveViewKeys();
    const keys = list.map((e) => e.key).join(',');
    if (keys !== lastLogged) {
      lastLogged = keys;
      log.debug?.(`${TAG} teclas visoras activas:`, list.map((e) => e.key));
    }
    const wanted = new Set(list.map((e) => e.key));
    const restores = [];
    for (const [key, entry] of [...liveKeys]) {
      if (wanted.has(key)) continue;
      liveKeys.delete(key);
      if (onCurrentPage(entry)) restores.push(restore(entry).catch(() => {}));
    }
    abandonReads([...reading.keys()].filter((key) => !wanted.has(key)));
    for (const entry of list) liveKeys.set(entry.key, entry);
    const shows = [];
    for (const entry of list) {
      if (reading.has(entry.key)) continue;  // its last read has not answered yet
      let leave;
      const left = new Promise((resolve) => { leave = () => resolve(LEFT); });
      const read = { ticket: `${ticketPrefix}${++ticketCount}`, leave, shown: null };
      read.shown = showLiveView(entry, read.ticket, left).catch(() => {}).finally(() => {
        if (reading.get(entry.key) === read) reading.delete(entry.key);
      });
      reading.set(entry.key, read);
      shows.push(read.shown);
    }
    const pass = Promise.all([...restores, ...shows]).then(() => {});
    inFlight.add(pass);
    pass.finally(() => inFlight.delete(pass));
    return pass;
  }

  function startLiveViews() {
    if (timer !== null) return;
    timer = setIntervalFn(() => pollLiveViews(), liveViewPeriodMs);
    pollLiveViews();
  }

  function stopLiveViews() {
    if (timer === null) return;
    clearIntervalFn(timer);
    timer = null;
  }

  // Resolves once every poll under way has settled, or after livePauseWaitMs, whichever comes first. A read
  // that answers later draws nothing while the pause lasts.
  function pollsSettledOrLate() {
    return new Promise((resolve) => {
      let done = false;
      const finish = () => {
        if (done) return;
        done = true;
        clearTimeoutFn(timer);
        resolve();
      };
      const timer = setTimeoutFn(() => {
        if (!done) log.warn?.(`${TAG} una lectura sigue sin respuesta; se sigue sin esperarla`);
        finish();
      }, livePauseWaitMs);
      (async () => {
        while (inFlight.size > 0) await Promise.allSettled([...inFlight]);
      })().then(finish);
    });
  }

  async function pauseLiveViews(task) {
    pauses++;
    let result;
    try {
      // Every poll still under way, not only the last one, settles first, within a bound.
      await pollsSettledOrLate();
      for (const entry of [...liveKeys.values()]) if (onCurrentPage(entry)) await restore(entry);
      result = await task();
    } finally {
      pauses--;
      if (pauses === 0 && connected() && liveKeys.size > 0) pollLiveViews();
    }
    return result;
  }

  function initLiveViews() {
    if (started || !(d.platformHas?.('plugins') ?? true)) return;
    started = true;
    Promise.resolve().then(() => d.loadMacros?.()).catch(() => {});
    const forget = () => {
      stopLiveViews();
      liveKeys.clear();
      abandonReads([...reading.keys()]);
    };
    d.subscribeStore?.(() => {
      if (!connected()) {
        forget();
        return;
      }
      startLiveViews();
      // A page turned on the device: the reads of the keys it took away are withdrawn now, not at the next pass.
      if (reading.size > 0) {
        const shown = new Set(liveViewKeys().map((e) => e.key));
        abandonReads([...reading.keys()].filter((key) => !shown.has(key)));
      }
    });
    d.onPluginCatalogChange?.(() => {
      if (connected()) pollLiveViews();
    });
    d.onDeviceEvent?.('connected', () => {
      Promise.resolve().then(() => d.loadMacros?.()).catch(() => {}).then(() => startLiveViews());
    });
    d.onDeviceEvent?.('disconnected', forget);
  }

  return {
    initLiveViews, pollLiveViews, startLiveViews, stopLiveViews, pauseLiveViews, liveViewKeys, drawLiveView,
    liveKeys,
  };
}
