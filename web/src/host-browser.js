// The browser host: the interface outside the desktop shell. It names itself "web" (every PC-only feature
// off), keeps the configuration and the filming-mode copy in IndexedDB, saves and loads backups as files,
// talks to the device over the browser's serial interface and answers the desktop-only members with fixed
// values.
import { createBrowserStubs } from './bridge.js';
import { setHost } from './host.js';
import { createWebSerialLink } from './web-serial.js';
import { openConfigStore, createFilmingCopyStore, CONFIG_CHANNEL, WAITING_BINDINGS_KEY } from './web-storage.js';
import { createBackupFiles } from './web-files.js';
import { createGate } from './web-gate.js';
import { macroChangesText } from './macro-store.js';
import { keySlotName, knobSlotName } from './macro-model.js';
import { filmingHolds } from './store.js';

// The question for a keyboard that may be the one a set of changes was kept for (see setsLeft in web-storage.js),
// and what is told when they are not written. `filming`: filming mode held that keyboard when they were made.
export const takeBackTitle = (changes, store = 'same', filming = false) => {
  const when = store === 'unread' ? 'sin poder leer sus macros' : filming ? 'con el modo grabación puesto' : 'mientras estaba desconectado';
  return `¿Guardar en este teclado los cambios hechos ${when} en ${macroChangesText(changes)}?`;
};
const keyboardOf = (profiles = []) => (profiles.length === 0 ? 'el teclado'
  : `el teclado ${profiles.length === 1 ? 'del perfil' : 'de los perfiles'} ${profiles.map((p) => `«${p}»`).join(', ')}`);
// "al teclado…"
const toKeyboard = (profiles) => `a${keyboardOf(profiles).slice(1)}`;
// Where the changes were made, for which keyboard, why they did not reach it, and what this keyboard's store says.
export function takeBackMessage({ store = 'same', here = true, profiles = [], filming = false } = {}) {
  const where = here ? 'Se hicieron en esta pestaña' : 'Se hicieron en una página de este navegador que se cerró o se recargó';
  const why = store === 'unread'
    ? `no llegaron ${toKeyboard(profiles)} para el que eran porque no se pudieron leer las macros que tenía`
    : filming ? `no llegaron ${toKeyboard(profiles)} para el que eran porque con el modo grabación puesto no se guarda nada en él`
      : `no llegaron ${toKeyboard(profiles)} para el que eran, que se desconectó antes`;
  const which = {
    same: 'Este teclado tiene las mismas macros que aquel, pero la página no puede saber si es el mismo: guárdalos solo si lo es.',
    other: 'Este teclado no tiene las macros que tenía aquel: puede ser el mismo, cambiado en otro equipo, u otro, y la página no puede '
      + 'saber cuál. Guárdalos solo si es el mismo: lo que se cambió en los dos sitios se conserva, lo de aquí con otro número si hace falta.',
    unread: 'La página no sabe qué macros tenía aquel ni puede saber si es este: guárdalos solo si lo es.',
  }[store];
  return `${where} y ${why}. ${which}`;
}
// The question for a keyboard whose store is not as the list this browser last kept of a keyboard met it (see setsLeft:
// a set with no changes of its own): the keyboard's store is merged into that list only when the user says it is
// that keyboard. The merge takes a macro the store holds at a number where the list knew another for that one,
// changed elsewhere: the list's copy does not go to the keyboard, and the question says so.
const ofKeyboard = (profiles) => `de${keyboardOf(profiles).slice(1)}`;
export const metTitle = (profiles = []) => `¿Juntar con las macros de este teclado las que este navegador guarda ${ofKeyboard(profiles)}?`;
export function metMessage({ here = true, waiting = false } = {}) {
  const where = here ? 'Esta pestaña las leyó' : 'Las leyó una página de este navegador que se cerró o se recargó';
  const before = waiting ? ' Ya se eligió juntarlas, pero el almacenamiento de este navegador no lo dejó hacer.' : '';
  return `${where} de aquel teclado.${before} Este no tiene las mismas macros: puede ser el mismo, cambiado en otro equipo, u otro, `
    + 'y la página no puede saber cuál. Júntalas solo si es el mismo: pasan a él las que le falten, salvo donde tenga otra macro con el '
    + 'mismo número, que se queda la suya; y las que se borraron en otro equipo salen también de aquí.';
}
// What the browser's storage refused while that list was taken: nothing of it was done, and it is asked about again.
export const metRefusedText = (err) => `No se han juntado con las de este teclado las macros que este navegador guarda: ${err?.message ?? err}. `
  + 'Siguen como estaban en este navegador: se volverá a preguntar por ellas la próxima vez que se conecte este teclado.';
// A list the user chose to join that was not taken: another tab took it or let it go first (`kept`: false), or it is
// still kept for its own keyboard.
export const metNotTakenText = (profiles, kept) => (kept
  ? `No se han juntado con las de este teclado las macros que este navegador guarda ${ofKeyboard(profiles)}: siguen guardadas en este navegador para aquel teclado.`
  : `No se han juntado con las de este teclado las macros que este navegador guardaba ${ofKeyboard(profiles)}: otra pestaña de este navegador `
    + 'las ha juntado con las de su teclado o ha dejado de guardarlas antes, y ya no están guardadas aquí.');
// The lists whose join the storage refused (and was to be asked about again) that another tab took or let go since.
export function metChoiceGoneText(list) {
  const keyboards = list.map((set) => ofKeyboard(set.profiles));
  const which = keyboards.length === 1 ? keyboards[0] : `${keyboards.slice(0, -1).join(', ')} y ${keyboards.at(-1)}`;
  return `Ya no se volverá a preguntar por las macros que este navegador guardaba ${which}: otra pestaña de este navegador las ha `
    + 'juntado con las de su teclado o ha dejado de guardarlas, y no se han juntado con las de este.';
}
// The lists of other keyboards that go once the user said the newest is not this keyboard's.
export function metDroppedText(list) {
  const keyboards = list.map((set) => ofKeyboard(set.profiles));
  const which = keyboards.length === 1 ? keyboards[0] : `${keyboards.slice(0, -1).join(', ')} y ${keyboards.at(-1)}`;
  return `Este navegador ya no guarda las macros que guardaba ${which}: de las de otros teclados guarda solo las más recientes.`;
}
export const MET_ACCEPT = 'Juntar';
export const MET_REFUSE = 'No juntar';
export const TAKE_BACK_ACCEPT = 'Guardar en este teclado';
export const TAKE_BACK_REFUSE = 'No guardar';
// Refused, the changes may be dropped, or kept for the keyboard they were made for.
export const dropTitle = (changes) => `¿Descartar los cambios de ${macroChangesText(changes)}?`;
export const DROP_MESSAGE = 'Si los conservas, siguen guardados en este navegador y se preguntará por ellos al conectar un teclado, '
  + 'hasta que lleguen al teclado para el que eran.';
export const DROP_ACCEPT = 'Descartar';
export const DROP_REFUSE = 'Conservar';
export const droppedText = (changes) => `Descartados los cambios de ${macroChangesText(changes)}.`;
export const keptBackText = (changes) => `Los cambios de ${macroChangesText(changes)} no se han guardado en este teclado: `
  + 'siguen guardados en este navegador hasta que vuelva el teclado para el que eran.';
// Another page of this browser, asked at the same time, answered first: the set is no longer kept here.
export const takenElsewhereText = (changes) => `Los cambios de ${macroChangesText(changes)} no se han guardado en este teclado: `
  + 'otra pestaña de este navegador los ha guardado en su teclado o descartado antes, y ya no están guardados aquí.';
// What the browser's storage refused while the user answered: nothing of the answer was done.
export const answerRefusedText = (changes, err) => `Los cambios de ${macroChangesText(changes)} no se han guardado en este teclado: `
  + `${err?.message ?? err}. Siguen como estaban en este navegador.`;
// What a page tells of the changes a closed or reloaded page kept without writing them to their keyboard.
export function keptChangesText({ changes, profiles = [] }) {
  return `Siguen guardados en este navegador, sin llegar ${toKeyboard(profiles)}, los cambios de ${macroChangesText(changes)}: `
    + 'al conectar un teclado se preguntará si es aquel.';
}
// The keys and knobs a page closed or reloaded had bound to macros of a set taken back, which never reached the
// keyboard (they waited for its macros to be read) and this page cannot bind again: named.
export function waitingLostText(list) {
  const names = list.map((w) => `${w.kind === 'rotary' ? knobSlotName(w.slot) : keySlotName(w.slot)} (perfil ${w.p + 1}, página ${w.page + 1})`
    + `${w.nombre ? `, la macro «${w.nombre}»` : ''}`);
  const places = names.length === 1 ? names[0] : `${names.slice(0, -1).join('; ')} y ${names.at(-1)}`;
  return `No ha llegado al teclado lo asignado a ${places}: esperaba a que se leyeran sus macros, y la página se cerró o se `
    + 'recargó antes. Vuelve a asignarlo.';
}
const isWaitingBinding = (w) => w && typeof w === 'object' && ['keys', 'rotary'].includes(w.kind)
  && [w.p, w.page, w.slot].every((n) => Number.isInteger(n) && n >= 0);
export const UNSAVED_NOTICE_MS = 12000;

export const TIPS_SITE = 'https://www.dalu.es';
export const tipVideoSrc = (id) => `${TIPS_SITE}/descargas/tips-video/${encodeURIComponent(String(id))}.mp4`;

// Builds `win.dalu` over the given configuration store (see web-storage.js) and answers it with the link.
// options: config ({get, set, written?, useDevice?, refresh?, setsLeft?, takeSetBack?, dropSet?, holdsSet?, keptChanges?}), notify(text, kind, ms),
// answer(text, kind, ms) (what answers the user's choice; notify by default),
// confirm({titulo, mensaje, aceptar, cancelar}) (answers whether the user accepted), timers, log. A port this tab
// takes (another tab may have had it until now) is used only once the configuration has been read again, as
// the device of that port sees it (its own macro set).
export function installBrowserHost(win, options = {}) {
  setHost('web');
  const log = options.log ?? console;
  let notify = options.notify ?? ((text) => log.warn(text));
  // What answers the user's own choice (kept or dropped changes), which filming mode does not mute.
  let answer = options.answer ?? ((...args) => notify(...args));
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
  // A list chosen to join, refused by the storage, that another tab took or let go before it was asked about again.
  config.onChoiceGone?.((list) => answer(metChoiceGoneText(list), 'error', UNSAVED_NOTICE_MS));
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
    // The keyboard in use, whose macro store has the CRC `crc`, takes back a macro set kept with changes not yet
    // written (an earlier port's, or a closed or reloaded page's) when the user says it is the keyboard they were
    // made for (nothing else tells); refused, the user may drop them, or they stay for a later keyboard, told so.
    // Answers whether it took one.
    // takeWaiting(list): the page holds again the bindings the taken set kept waiting for its keyboard's store, and
    // answers those it could not; these are named.
    macroSetBack: async (crc, { takeWaiting = null } = {}) => {
      if (typeof config.setsLeft !== 'function') return false;
      const present = (await link.listDevices().catch(() => [])).map((d) => d.port);
      const left = await config.setsLeft(crc, present);
      const info = link.getDeviceInfo();
      // A keyboard gone while it was asked about is asked nothing more (the question closed itself, saying so).
      const stillHere = () => link.getStatus() === 'connected' && link.getDeviceInfo() === info;
      // The bindings the taken set kept waiting go back to the page, which holds them for the keyboard as its own
      // (they follow their macros); those it cannot hold are named, and kept no more.
      const tellWaitingLost = () => {
        const list = config.get()?.[WAITING_BINDINGS_KEY];
        if (!Array.isArray(list) || list.length === 0) return;
        // each by the name its macro has in the set now (renamed since it was bound), else the one it had then
        const macros = Array.isArray(config.get()?.macros) ? config.get().macros : [];
        const valid = list.filter(isWaitingBinding).slice(0, 64)
          .map((w) => ({ ...w, nombre: String(macros.find((m) => m?.id === w.macro)?.name ?? w.nombre ?? '') }));
        config.set({ [WAITING_BINDINGS_KEY]: [] });
        let left = valid;
        try {
          if (typeof takeWaiting === 'function') left = takeWaiting(valid) ?? [];
        } catch (err) {
          log.warn('[web] asignaciones en espera:', err);
        }
        if (left.length > 0) answer(waitingLostText(left), 'error', UNSAVED_NOTICE_MS);
      };
      // Whether the set is still kept in the browser (another tab, asked at the same time, may have taken or dropped
      // it first); answers true when that cannot be told, as the set was kept when asked.
      const stillKept = async (name) => (typeof config.holdsSet === 'function' ? config.holdsSet(name).catch(() => true) : true);
      // The lists that went on a no to another (see refuseSet in web-storage.js).
      const gone = new Set();
      for (const set of left) {
        if (gone.has(set.name)) continue;
        if (!stillHere()) return false;
        // The list that last met a keyboard's store, with nothing of its own to write: taken at once by a keyboard
        // whose store is as it was then, after a question by one whose store is not; refused, it stays for its own.
        if (set.changes.length === 0) {
          const take = set.store === 'same' || (await confirm({
            titulo: metTitle(set.profiles), mensaje: metMessage(set), aceptar: MET_ACCEPT, cancelar: MET_REFUSE,
          }));
          if (!stillHere()) return false;
          try {
            if (take) {
              if (await config.takeSetBack(set.name, crc, present)) {
                tellWaitingLost();
                return true;
              }
              // Not taken (another tab, asked at the same time, took the list or let it go first): said, and the
              // keyboard's macros are read as they are.
              if (!stillHere()) return false;
              answer(metNotTakenText(set.profiles, await stillKept(set.name)), 'error', UNSAVED_NOTICE_MS);
              continue;
            }
            // No: it stays for its own keyboard, and the other lists of other stores go, told.
            const dropped = typeof config.refuseSet !== 'function' ? [] : await config.refuseSet(set.name, crc, present);
            for (const other of dropped) gone.add(other.name);
            if (dropped.length > 0) answer(metDroppedText(dropped), 'info', UNSAVED_NOTICE_MS);
          } catch (err) {
            // The browser's storage did not take it: told as the browser's, and the keyboard's macros are read as if
            // none had been kept. A list the user chose to join is asked about again.
            if (take) config.chooseSet?.(set.name);
            answer(metRefusedText(err), 'error', UNSAVED_NOTICE_MS);
            return false;
          }
          continue;
        }
        const yes = await confirm({
          titulo: takeBackTitle(set.changes, set.store, set.filming), mensaje: takeBackMessage(set), aceptar: TAKE_BACK_ACCEPT, cancelar: TAKE_BACK_REFUSE,
        });
        try {
          if (yes && (await config.takeSetBack(set.name, crc, present))) {
            tellWaitingLost();
            return true;
          }
          if (!stillHere()) return false;
          if (!yes && typeof config.dropSet === 'function') {
            const drop = await confirm({
              titulo: dropTitle(set.changes), mensaje: DROP_MESSAGE, aceptar: DROP_ACCEPT, cancelar: DROP_REFUSE, peligro: true,
            });
            if (drop && (await config.dropSet(set.name))) {
              answer(droppedText(set.changes), 'info', UNSAVED_NOTICE_MS);
              continue;
            }
          }
        } catch (err) {
          // The browser's storage did not take the answer: told as the browser's, and the keyboard is asked nothing
          // more now (its macros are read as if none had been kept).
          answer(answerRefusedText(set.changes, err), 'error', UNSAVED_NOTICE_MS);
          return false;
        }
        answer((await stillKept(set.name)) ? keptBackText(set.changes) : takenElsewhereText(set.changes), 'error', UNSAVED_NOTICE_MS);
      }
      return false;
    },
    // Answers once the browser's storage has taken the change; rejects with its refusal (nothing of it is kept).
    setConfig: async (patch) => {
      const doc = config.set(patch);
      await config.written?.();
      return doc;
    },
    saveBackup: (data) => (files ? files.saveBackup(data) : Promise.resolve({ ok: false, error: 'sin página' })),
    loadBackup: () => (files ? files.loadBackup() : Promise.resolve({ ok: false, error: 'sin página' })),
    rodajeCopia: filming,
    // The page's notices from the host: what a page closed or reloaded earlier kept without writing it to its
    // keyboard (see keptChanges in web-storage.js), told once the page is on screen.
    avisos: {
      take: () => Promise.resolve((config.keptChanges?.() ?? []).map(keptChangesText)),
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
    setAnswer(fn) {
      if (typeof fn === 'function') answer = fn;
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
  // What the page changes of its keyboard's macros while filming mode holds that keyboard is marked so.
  if (page?.store) config.holdsFilming?.(() => !!page.store.connected && filmingHolds(page.store));
  if (page?.kit?.toast) host.setNotify((text, kind, ms) => page.kit.toast(text, kind, ms));
  if (page?.kit?.answer) host.setAnswer((text, kind, ms) => page.kit.answer(text, kind, ms));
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
