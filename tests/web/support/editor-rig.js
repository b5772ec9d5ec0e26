// The profile editor's state and writers over a virtual keyboard behind the in-memory bridge, with small
// in-memory stand-ins of the macro, plugin and variant services.
import { createEditorState } from '../../../web/src/editor-state.js';
import { createKeyEdit } from '../../../web/src/key-edit.js';
import { createKeyActions } from '../../../web/src/key-actions.js';
import { KeyboardModel } from '../../virtual-device/vocabulary.js';
import { syncRig, fillModel } from './sync-rig.js';

export const DEVICE_TEXT = 'Conecta el Dalu por USB para poder editar la configuración';

// The macro list with the members the editor calls.
export function macroModel(list = []) {
  const saved = [];
  const m = {
    list,
    saved,
    findMacro: (id) => list.find((x) => x.id === id) ?? null,
    nextMacroId(wanted, { max = Infinity, taken = [] } = {}) {
      let id = 1;
      while (list.some((x) => x.id === id) || taken.includes(id)) id++;
      return id <= max ? id : null;
    },
    ensureMacro(id) {
      let x = m.findMacro(id);
      if (!x) list.push((x = { id, actions: [] }));
      return x;
    },
    saveMacros: async (id) => { saved.push(id); },
    pluginStepOf: (id) => (m.isPluginMacro(id) ? m.findMacro(id).actions[0] : null),
    isRecordingMacro: (id) => ['recording', 'recording-reset'].includes(m.findMacro(id)?.kind),
    runsOnDevice: () => false,
  };
  for (const [name, type] of [['isOpenMacro', 'open_app'], ['isTextMacro', 'text'], ['isPowerMacro', 'system_power'], ['isPluginMacro', 'plugin']]) {
    m[name] = (id) => m.findMacro(id)?.actions?.length === 1 && m.findMacro(id).actions[0].type === type;
  }
  return m;
}

// Variants: a list of {id, profile, page, name, matches, field, keys, rotary, labels}; `applied` the id on the device.
export function variantModel(list = []) {
  const calls = [];
  const v = {
    list,
    calls,
    applied: null,
    variantById: (id) => list.find((x) => x.id === id) ?? null,
    variantsOf: (profile, page) => list.filter((x) => x.profile === profile && (page == null || x.page === page)),
    variantOverride: (variant, kind, slot) => variant?.[kind]?.[slot] ?? null,
    overrideCount: (variant) => ['keys', 'rotary', 'labels'].reduce((n, k) => n + Object.keys(variant?.[k] ?? {}).length, 0),
    isVariantApplied: (id) => v.applied === id,
    setVariantOverride(id, kind, slot, value) {
      const x = v.variantById(id);
      (x[kind] ??= {})[slot] = value;
    },
    removeVariantOverride(id, kind, slot) {
      delete v.variantById(id)?.[kind]?.[slot];
    },
    writeVariantValue: async (...args) => { calls.push(['write', ...args]); },
    restoreVariantSlot: async (...args) => { calls.push(['restore', ...args]); },
    reassertVariantSlot: async () => {},
    createVariant(profile, { page = 0, name = 'Variación', matches = [], field = 'any' } = {}) {
      const x = { id: `v${list.length + 1}`, profile, page, name, matches: matches.filter(Boolean), field, keys: {}, rotary: {}, labels: {} };
      list.push(x);
      return x;
    },
    addVariantMatch(id, text) {
      const x = v.variantById(id);
      const t = String(text ?? '').trim().toLowerCase();
      if (!x || !t || x.matches.includes(t)) return false;
      x.matches.push(t);
      return true;
    },
    removeVariantMatch(id, text) {
      const x = v.variantById(id);
      if (x) x.matches = x.matches.filter((m) => m !== text);
    },
    updateVariant(id, fields) { Object.assign(v.variantById(id) ?? {}, fields); },
    async deleteVariant(id) {
      const at = list.findIndex((x) => x.id === id);
      if (at >= 0) list.splice(at, 1);
    },
    variantsPageDeleted: (...a) => calls.push(['pageDeleted', ...a]),
    variantsProfileDeleted: (...a) => calls.push(['profileDeleted', ...a]),
    withoutVariant: async (op) => op(),
    onVariantsChange: () => () => {},
  };
  return v;
}

// profiles: as fillModel takes them; options: model options, view (the active view id), plugins.
export async function editorRig({ profiles = null, model = {}, view = 'view-profiles', plugins = {}, macros = [], variants = [] } = {}) {
  const keyboard = new KeyboardModel(model);
  if (profiles) fillModel(keyboard, profiles);
  const rig = await syncRig(keyboard);
  await rig.sync.syncProfiles();
  const toasts = [];
  const toast = (text, kind = 'success') => toasts.push([text, kind]);
  const current = { view };
  const deps = {
    state: rig.state,
    client: rig.client,
    sync: rig.sync,
    icons: rig.cache,
    variants: variantModel(variants),
    macros: macroModel(macros),
    plugins,
    toast,
    requireDevice() {
      if (rig.store.connected) return true;
      toast(DEVICE_TEXT, 'error');
      return false;
    },
    currentView: () => current.view,
    bridge: () => rig.bridge,
    sleep: async () => {},
  };
  const ed = createEditorState(deps);
  const edit = createKeyEdit(deps, ed);
  const actions = createKeyActions(deps, ed, edit);
  let mark = rig.bridge.sent.length;
  const lines = () => {
    const out = rig.bridge.sent.slice(mark);
    mark = rig.bridge.sent.length;
    return out;
  };
  const select = (sel) => {
    ed.st.selected = sel;
  };
  const settle = () => rig.bridge.settle();
  return { ...rig, deps, ed, edit, actions, toasts, current, lines, select, settle, keyboard };
}

// OLED_CHUNK lines of an icon upload, as the device receives them.
export function chunkLines(p, slot, bytes) {
  const out = [];
  for (let off = 0; off < 360; off += 90) {
    out.push(`OLED_CHUNK:${p}:${slot}:${off}:${Buffer.from(bytes.subarray(off, off + 90)).toString('hex')}`);
  }
  return out;
}
