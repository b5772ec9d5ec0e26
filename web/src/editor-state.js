// The profile editor's state: what is edited and selected, the plugin value picker, the render hooks the
// write modules call, the accessors that read the store through the variant being edited, and the undo
// history of key, knob, label and screen-icon writes (undo only, no redo).
//
// `createEditorState(deps)` builds one; the page's composition root makes the page's own. deps: state (the
// store and its operations), client (device command client), sync (profile sync), icons (icon cache),
// variants (variant service), macros (holdBinding: the macro list's), toast(text, kind), currentView() (the page
// shell's active view id).

import { deviceWords } from './features.js';
import { keySlotOf, rotarySlotOf, scrollOf, maskHas, specialKeyRole } from './profile-model.js';
import { MOD_MACRO, RotarySlot } from './keycodes.js';
import { lineSafeText } from './device-client.js';

export const UNDO_LIMIT = 50;
export const UNDO_EMPTY_TEXT = 'Nada que deshacer';
export const UNDO_OFFLINE_TEXT = 'Conecta el Teko para deshacer';

// The knob pieces of the keyboard and their gestures, in the order of the piece switch.
const S = RotarySlot;
export const KnobPieces = Object.freeze([
  {
    id: 'enc1', switchLabel: 'Mando izq.', name: 'Mando izquierdo', group: 'Izquierdo', icon: 'reset',
    forward: S.ENC1_CW, backward: S.ENC1_CCW, press: S.ENC1_CLICK, first: S.ENC1_CW,
    parts: [
      { slot: S.ENC1_CW, label: 'Giro horario', sign: '↻' },
      { slot: S.ENC1_CCW, label: 'Giro antihorario', sign: '↺' },
      { slot: S.ENC1_CLICK, label: 'Pulsación', sign: '⏺', discrete: true },
    ],
  },
  {
    id: 'wheel', switchLabel: 'Rueda', name: 'Rueda', group: 'Rueda de scroll', icon: 'wheel',
    forward: S.WHEEL_CCW, backward: S.WHEEL_CW, press: null, first: S.WHEEL_CW,
    parts: [
      { slot: S.WHEEL_CW, label: 'Hacia abajo', sign: '↓' },
      { slot: S.WHEEL_CCW, label: 'Hacia arriba', sign: '↑' },
    ],
  },
  {
    id: 'enc2', switchLabel: 'Mando der.', name: 'Mando derecho', group: 'Derecho', icon: 'reset',
    forward: S.ENC2_CW, backward: S.ENC2_CCW, press: S.ENC2_CLICK, first: S.ENC2_CW,
    parts: [
      { slot: S.ENC2_CW, label: 'Giro horario', sign: '↻' },
      { slot: S.ENC2_CCW, label: 'Giro antihorario', sign: '↺' },
      { slot: S.ENC2_CLICK, label: 'Pulsación', sign: '⏺', discrete: true },
    ],
  },
].map((p) => Object.freeze(p)));

export function pieceOfSlot(slot) {
  if (slot <= S.ENC1_CLICK) return KnobPieces[0];
  if (slot <= S.ENC2_CLICK) return KnobPieces[2];
  return KnobPieces[1];
}

// The other turning slot of a knob or of the wheel, or null for a press.
export function pairSlotOf(slot) {
  const piece = pieceOfSlot(slot);
  if (slot === piece.forward) return piece.backward;
  if (slot === piece.backward) return piece.forward;
  return null;
}

export function partOfSlot(slot) {
  const piece = pieceOfSlot(slot);
  const part = piece.parts.find((p) => p.slot === slot);
  return part ? { piece, part } : null;
}

// Multi-selection: the list with the key toggled (starting from the anchor when the list is empty), sorted.
export function toggleInSelection(list, anchor, key) {
  const out = list && list.length ? [...list] : (anchor != null && anchor !== key ? [anchor] : []);
  const at = out.indexOf(key);
  if (at >= 0) out.splice(at, 1);
  else out.push(key);
  return out.sort((a, b) => a - b);
}

// Where clipboard items go: pairs {item, key}.
export function pasteTargets(items, targets, selected) {
  if (!items || items.length === 0) return [];
  if (items.length === 1) {
    if (targets && targets.length) return targets.map((key) => ({ item: items[0], key }));
    return selected != null ? [{ item: items[0], key: selected }] : [];
  }
  const sorted = [...items].sort((a, b) => a.key - b.key);
  const keys = targets ? [...targets].sort((a, b) => a - b) : [];
  if (keys.length === sorted.length) return sorted.map((item, i) => ({ item, key: keys[i] }));
  return sorted.map((item) => ({ item, key: item.key }));
}

const sameJson = (a, b) => JSON.stringify(a ?? null) === JSON.stringify(b ?? null);

function copyValue(value) {
  if (value == null) return null;
  if (value instanceof Uint8Array) return Uint8Array.from(value);
  if (typeof value === 'object' && value.bytes !== undefined) {
    return { own: !!value.own, bytes: value.bytes ? Uint8Array.from(value.bytes) : null };
  }
  return structuredClone(value);
}

// A mask with one bit set or cleared; masks are plain numbers that may exceed 32 bits.
export function withMaskBit(mask, bit, on) {
  const m = Number(mask) || 0;
  const has = maskHas(m, bit);
  if (has === on) return m;
  return on ? m + 2 ** bit : m - 2 ** bit;
}

export function createEditorState(deps) {
  const { state, client, sync, icons, variants } = deps;
  const toast = deps.toast ?? (() => {});
  const currentView = deps.currentView ?? (() => null);
  const store = state.store;

  const st = {
    editingProfile: 0,
    layer: 'normal',
    variantId: null,
    selected: null,
    multiKeys: [],
    tab: 'shortcut',
    capturing: false,
    busy: false,
    libraryOpen: false,
    libraryMsg: null,
    panel: null,
    zone: null,
    panelNav: null,
    navDir: null,
    archiveLoading: false,
    archiveError: null,
    archiveUsage: null,
  };
  const pick = { open: false, plugin: null, op: null, mode: null, value: 0 };
  const hooks = { render() {}, renderKeyGrid() {} };

  // --- accessors

  // The profile edited. An index beyond the list held (a device read again says which profile it uses before its
  // profiles come, and the list held until then may be another device's, or a copy of one) is brought back to
  // the last profile held: every view edits a profile that is there, or none when none is.
  const editedProfile = () => {
    const count = store.profiles.length;
    if (count > 0 && !store.profiles[st.editingProfile]) st.editingProfile = Math.min(Math.max(0, Number(st.editingProfile) || 0), count - 1);
    return store.profiles[st.editingProfile] ?? null;
  };
  const editedPage = () => editedProfile()?.pageIdx ?? 0;
  const pageModel = (profile = editedProfile()) => profile?.pages?.[profile.pageIdx ?? 0] ?? profile?.pages?.[0] ?? null;

  function editedVariant() {
    if (st.variantId == null) return null;
    const v = variants.variantById?.(st.variantId) ?? null;
    if (!v || v.profile !== st.editingProfile || (v.page ?? 0) !== editedPage()) return null;
    return v;
  }

  const selectedKey = () => (st.selected?.kind === 'key' ? st.selected.index : null);
  const selectedSlot = () => (st.selected?.kind === 'rotary' ? st.selected.slot : null);

  function keyActionOf(key, layer = st.layer) {
    const profile = editedProfile();
    if (!profile || key == null) return { modifier: 0, keycode: 0 };
    const slot = keySlotOf(key, layer);
    const v = editedVariant();
    const o = v ? variants.variantOverride(v, 'keys', slot) : null;
    const a = o ?? pageModel(profile)?.keys?.[slot];
    return a ? { modifier: a.modifier | 0, keycode: a.keycode | 0 } : { modifier: 0, keycode: 0 };
  }

  function labelOf(labelSlot) {
    const profile = editedProfile();
    if (!profile || labelSlot < 0) return '';
    const v = editedVariant();
    const o = v ? variants.variantOverride(v, 'labels', labelSlot) : null;
    return o ?? pageModel(profile)?.labels?.[labelSlot] ?? '';
  }

  function rotaryActionOf(slot, layer = st.layer) {
    const profile = editedProfile();
    if (!profile || slot == null) return { type: 0, modifier: 0, keycode: 0 };
    const at = rotarySlotOf(slot, layer);
    const v = editedVariant();
    const o = v ? variants.variantOverride(v, 'rotary', at) : null;
    const a = o ?? pageModel(profile)?.rotary?.[at];
    return a ? { type: a.type | 0, modifier: a.modifier | 0, keycode: a.keycode | 0 } : { type: 0, modifier: 0, keycode: 0 };
  }

  const currentKeyAction = () => keyActionOf(selectedKey());
  const currentRotaryAction = () => rotaryActionOf(selectedSlot());
  const currentScroll = () => scrollOf(pageModel(), st.layer);

  function boundMacroId() {
    const a = st.selected?.kind === 'rotary' ? currentRotaryAction() : st.selected?.kind === 'key' ? currentKeyAction() : null;
    return a && a.modifier === MOD_MACRO ? a.keycode : null;
  }

  const panelMode = () => st.panel != null && currentView() !== 'view-profiles';
  const editorShown = () => st.panel != null || currentView() === 'view-profiles';
  const editorVisible = () => currentView() === 'view-profiles' || (st.panel != null && currentView() === 'view-dashboard');
  const isRoleKey = (key) => specialKeyRole(key, store) != null;

  function selectionLabel() {
    const sup = st.layer === 'super' ? ' (SUPER)' : '';
    if (st.selected?.kind === 'key') return `Tecla ${st.selected.index + 1}${sup}`;
    if (st.selected?.kind === 'rotary') {
      const p = partOfSlot(st.selected.slot);
      return `${p ? `${p.piece.group} · ${p.part.label}` : 'Mando'}${sup}`;
    }
    return 'el último cambio';
  }

  // --- undo history

  const undoStack = [];
  const undoListeners = new Set();
  let gesture = 0;
  let applying = false;

  function runUndoListeners() {
    for (const l of [...undoListeners]) {
      try {
        l();
      } catch (err) {
        console.error('[deshacer] error en un oyente:', err);
      }
    }
  }

  const onUndoChange = (listener) => {
    undoListeners.add(listener);
    return () => undoListeners.delete(listener);
  };
  const beginGesture = () => ++gesture;

  function recordUndo(kind, slot, before, { label, after } = {}) {
    if (applying) return null;
    if (after !== undefined && sameJson(after, before)) return null;
    const prof = editedProfile();
    if (!prof) return null;
    const page = editedPage();
    const variantId = editedVariant()?.id ?? null;
    let top = undoStack[undoStack.length - 1];
    const matches = !!top && top.prof === prof && top.page === page && top.variantId === variantId;
    const continuesLabel = matches && kind === 'labels' && top.writes.length === 1
      && top.writes[0].kind === 'labels' && top.writes[0].slot === slot;
    if (!(matches && (top.gesture === gesture || continuesLabel))) {
      top = {
        gesture,
        prof,
        profile: st.editingProfile,
        page,
        variantId,
        writes: [],
        label: label ?? selectionLabel(),
        selected: st.selected ? { ...st.selected } : null,
        layer: st.layer,
        panelNav: st.panelNav,
        tab: st.tab,
      };
      undoStack.push(top);
      while (undoStack.length > UNDO_LIMIT) undoStack.shift();
      runUndoListeners();
    }
    if (top.writes.some((w) => w.kind === kind && w.slot === slot)) return null;
    const write = { kind, slot, before: copyValue(before) };
    top.writes.push(write);
    runUndoListeners();
    return { entry: top, write };
  }

  // Takes back what recordUndo answered (a change that did not happen): its write, and its step once empty.
  function dropUndo(recorded) {
    if (!recorded) return;
    const { entry, write } = recorded;
    entry.writes = entry.writes.filter((w) => w !== write);
    const at = undoStack.indexOf(entry);
    if (!entry.writes.length && at >= 0) undoStack.splice(at, 1);
    runUndoListeners();
  }

  function dropStale() {
    for (let i = undoStack.length - 1; i >= 0; i--) {
      const e = undoStack[i];
      if (store.profiles[e.profile] !== e.prof) undoStack.splice(i, 1);
    }
  }

  function canUndo() {
    dropStale();
    return undoStack.length > 0;
  }

  const lastUndoLabel = () => undoStack[undoStack.length - 1]?.label ?? '';

  async function writeIconBack(entry, w) {
    const page = entry.prof.pages[entry.page] ?? entry.prof.pages[0];
    const b = w.before ?? { own: false, bytes: null };
    if (b.own && b.bytes) {
      await client.uploadIcon(entry.profile, w.slot, b.bytes);
      page.oledMask = withMaskBit(page.oledMask, w.slot, true);
      icons.putIcon(entry.profile, w.slot, Uint8Array.from(b.bytes), entry.page);
    } else {
      await client.clearIcon(entry.profile, w.slot);
      page.oledMask = withMaskBit(page.oledMask, w.slot, false);
      icons.putIcon(entry.profile, w.slot, null, entry.page);
    }
  }

  async function writeBaseBack(entry, w) {
    const page = entry.prof.pages[entry.page] ?? entry.prof.pages[0];
    const b = w.before;
    // A binding to a macro put back while the keyboard's macro store is unread waits for it, as one set by hand.
    const waits = (value) => deps.macros?.holdBinding?.(entry.profile, entry.page, w.kind, w.slot, value) === true;
    if (w.kind === 'keys') {
      const a = b ?? { modifier: 0, keycode: 0 };
      page.keys[w.slot] = { modifier: a.modifier, keycode: a.keycode };
      if (!waits(page.keys[w.slot])) await client.setKeymap(entry.profile, w.slot, a.modifier, a.keycode);
    } else if (w.kind === 'rotary') {
      const a = b ?? { type: 0, modifier: 0, keycode: 0 };
      page.rotary[w.slot] = { type: a.type, modifier: a.modifier, keycode: a.keycode };
      if (!waits(page.rotary[w.slot])) await client.setRotary(entry.profile, w.slot, a.type, a.modifier, a.keycode);
    } else if (w.kind === 'labels') {
      const text = lineSafeText(b ?? '');
      page.labels[w.slot] = text;
      await client.setLabel(entry.profile, w.slot, text);
    } else {
      await writeIconBack(entry, w);
      return;
    }
    await variants.reassertVariantSlot?.(w.kind, w.slot);
  }

  async function undoLastChange() {
    dropStale();
    const entry = undoStack.pop();
    runUndoListeners();
    if (!entry) return false;
    if (!store.connected) {
      undoStack.push(entry);
      runUndoListeners();
      toast(UNDO_OFFLINE_TEXT, 'error');
      return false;
    }
    applying = true;
    let wrote = false;
    try {
      const writes = [...entry.writes].reverse();
      if (entry.variantId != null) {
        const applied = !!variants.isVariantApplied?.(entry.variantId);
        for (const w of writes) {
          if (w.kind === 'icon') continue;
          if (w.before == null) {
            variants.removeVariantOverride(entry.variantId, w.kind, w.slot);
            if (applied) await variants.restoreVariantSlot(entry.variantId, w.kind, w.slot);
          } else {
            variants.setVariantOverride(entry.variantId, w.kind, w.slot, copyValue(w.before));
            if (applied) await variants.writeVariantValue(entry.variantId, w.kind, w.slot, copyValue(w.before));
          }
          wrote = true;
        }
        const iconWrites = writes.filter((w) => w.kind === 'icon');
        if (iconWrites.length) {
          await sync.withPage(entry.profile, entry.page, async () => {
            for (const w of iconWrites) {
              await writeIconBack(entry, w);
              wrote = true;
            }
          });
        }
      } else {
        await sync.withPage(entry.profile, entry.page, async () => {
          for (const w of writes) {
            await writeBaseBack(entry, w);
            wrote = true;
          }
        });
      }
      state.markEdited();
      st.editingProfile = entry.profile;
      st.variantId = entry.variantId;
      st.layer = entry.layer;
      st.selected = entry.selected ? { ...entry.selected } : null;
      st.panelNav = entry.panelNav;
      st.tab = entry.tab;
      toast(`Deshecho: ${entry.label}`);
      return true;
    } catch {
      // Writes that went through before the failure still have to reach the flash.
      if (wrote) state.markEdited();
      toast(`${deviceWords(store.deviceInfo).El} no confirmó el deshacer`, 'error');
      return false;
    } finally {
      applying = false;
      hooks.render();
      runUndoListeners();
    }
  }

  function undoTooltip() {
    return canUndo() ? `Deshacer: ${lastUndoLabel()} (Ctrl+Z)` : UNDO_EMPTY_TEXT;
  }

  return {
    st,
    pick,
    hooks,
    editedProfile,
    editedPage,
    pageModel,
    editedVariant,
    selectedKey,
    selectedSlot,
    keyActionOf,
    labelOf,
    rotaryActionOf,
    currentKeyAction,
    currentRotaryAction,
    currentScroll,
    boundMacroId,
    panelMode,
    editorShown,
    editorVisible,
    isRoleKey,
    selectionLabel,
    partOfSlot,
    recordUndo,
    dropUndo,
    undoLastChange,
    canUndo,
    lastUndoLabel,
    undoTooltip,
    onUndoChange,
    beginGesture,
    gestureCount: () => gesture,
    undoEntries: () => undoStack.map((e) => ({ label: e.label, page: e.page, profile: e.profile, writes: e.writes.length })),
    isApplyingUndo: () => applying,
  };
}
