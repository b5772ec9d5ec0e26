// Macros kept on the device and on the PC: what the connection start-up, the device switch and the start-up
// of the views call. `createMacros(config, deps)` makes the macro model (web/src/macro-model.js) and the
// macro store (web/src/macro-store.js) over the page's configuration (the list is its "macros"); deps: state,
// client, variants, archive, log, timers, jobs (the page's device jobs), setBack (see macro-store.js), tell(text) (a
// notice to the user: what a merge with the keyboard's store moved or withdrew, a save that reached it late, macros
// brought back from the withdrawn ones), withPage(profile, page, fn) (runs fn with that page selected on the
// keyboard: a key that waited for the store is written on its own page).
import { escapeHtml } from '../kit.js';
import { describeKey, describeRotary, MOD_MACRO } from '../keycodes.js';
import { createMacroModel } from '../macro-model.js';
import { createMacroStore, encodeMacroStore, decodeMacroStore, mergeStoredMacros } from '../macro-store.js';
import { createMacroHolders } from '../macro-holders.js';
import { initRecordingPill } from '../views/recorder-settings.js';
import { filmingHolds } from '../store.js';
import { macroEditorDirty, macroEditorUnsaved } from '../views/macro-editor.js';

const KNOB_KEY_TYPE = 2;

// Whether filming mode holds the keyboard in use (on, half done, or maybe this one): its macro store is then read,
// never written. An operation of filming mode's own (its copy taken, or put back) writes it itself.
export function filmingHoldsStore(store) {
  return !!store?.connected && filmingHolds(store);
}

export function createMacros(config, deps = {}) {
  // A list saved while the keyboard's slots could not be written (its store unread): its macros are owed to the
  // slots until the connection's sync of them has run since. Meanwhile the save button does not say "Guardado".
  let slotsOwed = false;
  const model = createMacroModel({
    config,
    state: deps.state,
    client: deps.client,
    variants: deps.variants,
    pluginLabel: deps.pluginLabel,
    archive: deps.archive,
    log: deps.log ?? console,
    scheduleStoreWrite: (options) => {
      if (!macroStore.slotsWritable()) slotsOwed = true;
      macroStore.scheduleStoreWrite(options);
    },
    takeBackFromStore: (doc) => macroStore.takeBackFromStore(doc),
    slotsWritable: () => macroStore.slotsWritable(),
    storeIds: () => macroStore.storeIds(),
    tell: deps.tell,
  });
  const macroStore = createMacroStore({
    config,
    state: deps.state,
    client: deps.client,
    macros: model,
    timers: deps.timers,
    jobs: deps.jobs,
    setBack: deps.setBack,
    locked: () => filmingHoldsStore(deps.state?.store),
    editing: () => {
      const id = macroEditorUnsaved();
      return id === null ? [] : [id];
    },
    tell: deps.tell,
    followers: (moves) => holders.followersText(moves),
    log: deps.log ?? console,
  });
  // Whatever of this PC runs a macro follows it when a merge moves it; a key bound to a macro while the store is
  // unread waits, and is written once it has been read.
  const holders = createMacroHolders({
    state: deps.state,
    client: deps.client,
    withPage: deps.withPage ?? ((p, g, fn) => fn()),
    variants: deps.variants,
    config,
    waits: () => !macroStore.slotsWritable(),
    usages: (id) => model.macroUsages(id),
    tell: deps.tell,
    log: deps.log ?? console,
  });
  model.onMacrosMoved((map) => holders.follow(map));
  // The store read and merged, then the keys that waited for it (those kept when the keyboard went among them).
  async function syncMacroStore() {
    holders.takeKeptBack();
    const changed = await macroStore.syncMacroStore();
    await holders.writeWaiting();
    return changed;
  }

  // Owed to slots that may be written now: the sync that writes them is due or under way.
  const slotsBehind = () => slotsOwed && !!deps.state?.store?.connected && macroStore.slotsWritable();

  function initRecorderPill() {
    initRecordingPill();
  }

  const { findMacro } = model;

  // A key or knob bound to a macro is named after it ("Macro «…»", "Escribir "…"", a plugin step's text, …);
  // any other action by its ordinary description.
  const describeKeyAction = (a) => model.macroKeyLabel(a);
  const describeRotaryAction = (a) => (Number(a?.type) === KNOB_KEY_TYPE && Number(a?.modifier) === MOD_MACRO
    ? model.macroKeyLabel(a) : describeRotary(a));
  // Whether the keyboard plays the macro (an entry or its id) by itself, without this program.
  const runsOnDevice = (macro) => {
    const entry = Number.isInteger(macro) ? findMacro(macro) : macro;
    return !!entry && model.isDeviceEligible(entry);
  };

  // The sequence editor of a key's or knob's macro: one row per step with the waits after it;
  // view: {pending {modifier, keycode}, capturing, canPosition, canOpen}.
  function sequencePanel(id, view = {}) {
    const steps = findMacro(id)?.actions ?? [];
    const rows = [];
    steps.forEach((s, i) => {
      if (s.type === 'delay') return;
      let waitAt = null;
      let ms = 0;
      for (let j = i + 1; j < steps.length && steps[j].type === 'delay'; j++) {
        if (waitAt === null) waitAt = j;
        ms += Number(steps[j].ms) || 0;
      }
      const what = s.type === 'hotkey' ? describeKey(s.modifier, s.keycode) : s.type === 'text' ? `Escribir "${s.text ?? ''}"`
        : s.type === 'open_app' ? `Abrir ${s.target ?? ''}` : s.type === 'mouse_click' ? `Clic ${s.button ?? 'left'}`
          : s.type === 'mouse_move' ? `Mover ${s.dx}, ${s.dy}` : s.type === 'mouse_position' ? `Posición (${s.x}, ${s.y})` : s.type;
      const count = s.type === 'hotkey' || s.type === 'mouse_click'
        ? `<input type="number" data-act="seq-count" data-idx="${i}" value="${Number(s.count) || 1}" aria-label="Veces">` : '';
      const wait = i < steps.length - 1 && waitAt !== null
        ? `<input type="number" data-act="seq-wait" data-idx="${i}" value="${ms}" aria-label="Espera (ms)">` : '';
      rows.push(`<li class="seq-step" data-idx="${i}"><span class="seq-handle">⋮⋮</span><span class="seq-what">${escapeHtml(what)}</span>${count}${wait}<button type="button" data-act="seq-del" data-idx="${i}" title="Quitar paso">×</button></li>`);
    });
    const pending = view.pending ?? { modifier: 0, keycode: 0 };
    const mods = [[1, 'Ctrl'], [2, 'Shift'], [4, 'Alt'], [8, 'Win']].map(([bit, name]) => `<button type="button" class="chip${pending.modifier & bit ? ' on' : ''}" data-act="seq-key-mod" data-bit="${bit}">${name}</button>`).join('');
    return `<div class="seq-panel"><ol class="seq-list">${rows.join('') || '<li class="seq-empty">Sin pasos</li>'}</ol>`
      + `<div class="seq-add">${mods}<input type="number" data-act="seq-key-pick" value="${pending.keycode | 0}" aria-label="Tecla"><button type="button" data-act="seq-add-hotkey">Añadir atajo</button>`
      + '<button type="button" data-act="seq-add-click">Clic</button><button type="button" data-act="seq-add-move">Mover</button><button type="button" data-act="seq-add-text">Texto</button>'
      + `<button type="button" data-act="seq-add-open"${view.canOpen === false ? ' disabled' : ''}>Abrir</button><button type="button" data-act="seq-add-position"${view.canPosition === false ? ' disabled' : ''}>Posición</button>`
      + `<button type="button" data-act="seq-record" class="${view.capturing === 'sequence' ? 'on' : ''}">${view.capturing === 'sequence' ? 'Grabando… (Esc)' : 'Grabar atajos'}</button></div>`
      + `${view.capturing === 'position' ? '<div id="seq-live-pos"></div>' : ''}<button type="button" class="danger" data-act="seq-clear">Quitar secuencia</button></div>`;
  }

  const api = {
    ...model,
    syncMacroStore,
    holdBinding: holders.holdBinding,
    takeWaitingBack: holders.takeWaitingBack,
    bindingHeld: holders.holding,
    bindingsWait: holders.waits,
    scheduleStoreWrite: macroStore.scheduleStoreWrite,
    flushStoreWrite: macroStore.flushStoreWrite,
    flushMacroStore: macroStore.flushStoreWrite,
    storeWritten: macroStore.storeWritten,
    storeSaveNow: macroStore.storeSaveNow,
    writeMacroStore: macroStore.writeMacroStore,
    readMacroStoreBlob: macroStore.readMacroStoreBlob,
    emptyMacroStore: macroStore.emptyMacroStore,
    // Whether the keyboard lacks changes of the list (its store, or the slots of macros held while it was unread),
    // and whether they are on their way to it.
    storeBehind: () => macroStore.storeBehind() || slotsBehind(),
    storeWriting: () => macroStore.storeWriting() || slotsBehind(),
    async syncAllMacrosToDevice() {
      const owed = slotsOwed;
      await model.syncAllMacrosToDevice();
      if (owed && macroStore.slotsWritable() && deps.state?.store?.connected) {
        slotsOwed = false;
        deps.state.store.notify?.();
      }
    },
    storeHeld: macroStore.storeHeld,
    storeReadFailure: macroStore.storeReadFailure,
    encodeMacroStore,
    decodeMacroStore,
    mergeStoredMacros,
    storeIds: macroStore.storeIds,
    // the names the key editor calls
    needsPc: (action) => model.keyNeedsPc(action),
    slotNeedsPc: (action) => model.keyNeedsPc(action, { knob: true }),
    initRecorderPill,
    describeKeyAction,
    describeRotaryAction,
    runsOnDevice,
    // the macro editor's unsaved steps keep the update gate busy
    macroEditorDirty,
    sequencePanel,
  };
  Object.defineProperty(api, 'macroList', { get: () => model.getMacros(), enumerable: true });
  return api;
}
