// Recording keys of the profile editor: a key switched to "Reproducción rápida" gets a recording macro of its
// own and, on the same key of the SUPER layer, a companion key that clears it; the key screens of both are
// found and written here for the record panel.
//
// `createRecordingKeys(ctx)` over the profile editor's context {deps, ed, edit}; deps: state, client, icons,
// variants, macros (findMacro, getMacros, ensureMacro, saveMacros, dropMacroLocally and, from the record panel,
// drawRecordingScreens), toast; the new macros' ids come from `edit` (key-edit.js: bindingMacroIds, bindMacros).
import { hasScreens } from '../features.js';
import { MOD_MACRO } from '../keycodes.js';
import { keySlotOf, labelSlotOf, maskHas } from '../profile-model.js';
import { withMaskBit } from '../editor-state.js';

const KEYS = 12;
const LAYERS = ['normal', 'super'];
const otherLayer = (layer) => (layer === 'super' ? 'normal' : 'super');
const isBoundTo = (a, id) => Number(a?.modifier) === MOD_MACRO && Number(a?.keycode) === id;

export function createRecordingKeys(ctx) {
  const { ed, edit } = ctx;
  const d = ctx.deps;
  const { state, client, icons, macros } = d;
  const variants = d.variants ?? {};
  const toast = d.toast ?? (() => {});
  const store = state.store;
  const st = ed.st;

  const pageOf = (profile) => profile?.pages?.[profile.pageIdx ?? 0] ?? profile?.pages?.[0] ?? null;
  const actionAt = (p, key, layer) => pageOf(store.profiles[p])?.keys?.[keySlotOf(key, layer)] ?? null;
  const keyAt = (p, key, layer) => ({ profile: p, key, layer, slot: labelSlotOf(key, layer), page: store.profiles[p]?.pageIdx ?? 0 });

  // The first key with a screen bound to the macro: profiles in order, the normal layer then SUPER, keys 1 to 12.
  function findRecordingKey(id) {
    for (let p = 0; p < store.profiles.length; p++) {
      for (const layer of LAYERS) {
        for (let key = 0; key < KEYS; key++) {
          if (labelSlotOf(key, layer) >= 0 && isBoundTo(actionAt(p, key, layer), id)) return keyAt(p, key, layer);
        }
      }
    }
    return null;
  }

  // The recording's companion: the key at the same place of the other layer, bound to a macro that targets it.
  function resetKeyOf(id) {
    const k = findRecordingKey(id);
    if (!k) return null;
    const layer = otherLayer(k.layer);
    const a = actionAt(k.profile, k.key, layer);
    if (Number(a?.modifier) !== MOD_MACRO) return null;
    const m = macros.findMacro(Number(a.keycode));
    return m && m.target === id ? { ...keyAt(k.profile, k.key, layer), macro: m.id } : null;
  }

  const hasResetKey = (id) => resetKeyOf(id) != null;

  async function createResetKey(id) {
    const profile = ed.editedProfile();
    const key = ed.selectedKey();
    if (!profile || key == null || st.layer !== 'normal' || ed.editedVariant()) return false;
    const model = pageOf(profile);
    const slot = keySlotOf(key, 'super');
    const screen = labelSlotOf(key, 'super');
    const taken = model?.keys?.[slot];
    if (!model || Number(taken?.modifier) || Number(taken?.keycode) || (screen >= 0 && maskHas(model.oledMask, screen))) return false;
    // its macro is a key's: without an id a key can run free, no reset key (the user is told)
    const fresh = edit.bindingMacroIds(1);
    if (!fresh) return false;
    const [n] = fresh;
    const p = st.editingProfile;
    try {
      ed.recordUndo('keys', slot, taken ? { ...taken } : { modifier: 0, keycode: 0 });
      if (screen >= 0) ed.recordUndo('icon', screen, { own: false, bytes: icons.iconOf(p, screen, profile.pageIdx ?? 0) });
      Object.assign(macros.ensureMacro(n), { kind: 'recording-reset', target: id, actions: [] });
      const r = macros.findMacro(id);
      if (r) r.resetId = n;
      await macros.saveMacros(n);
      model.keys[slot] = { modifier: MOD_MACRO, keycode: n };
      // written once the keyboard's macro store is read, when it is not yet (see macro-holders.js)
      if (!macros.holdBinding?.(p, profile.pageIdx ?? 0, 'keys', slot, model.keys[slot])) {
        await client.setKeymap(p, slot, MOD_MACRO, n);
        state.markEdited();
      }
      await variants.reassertVariantSlot?.('keys', slot);
      return true;
    } catch {
      toast('No se pudo asignar la tecla de borrado en SUPER', 'error');
      return false;
    }
  }

  async function removeResetKey(id) {
    const k = resetKeyOf(id);
    if (!k) return false;
    const model = pageOf(store.profiles[k.profile]);
    const slot = keySlotOf(k.key, k.layer);
    try {
      await macros.dropMacroLocally(k.macro);
      model.keys[slot] = { modifier: 0, keycode: 0 };
      // no longer waiting for the store, if it was
      macros.holdBinding?.(k.profile, k.page ?? 0, 'keys', slot, model.keys[slot]);
      await client.setKeymap(k.profile, slot, 0, 0);
      if (hasScreens(store.deviceInfo) && k.slot >= 0) {
        await client.clearIcon(k.profile, k.slot);
        icons.putIcon(k.profile, k.slot, null, k.page);
        model.oledMask = withMaskBit(model.oledMask, k.slot, false);
      }
      state.markEdited();
      return true;
    } catch {
      toast('No se pudo quitar la tecla de borrado de SUPER', 'error');
      return false;
    }
  }

  // The selected key becomes a recording key: a new recording macro, the key bound to it, its companion. Answers
  // the macro's id; false when the key's write failed; null when no macro could be made (no id a key can run free).
  async function createRecordingKey() {
    const bound = await edit.bindMacros([{ fields: { kind: 'recording', mode: 'once', events: [], actions: [] } }],
      ([id]) => edit.setKeyAction(MOD_MACRO, id));
    if (!bound) return bound;
    const [id] = bound;
    await createResetKey(id);
    await macros.drawRecordingScreens?.(id);
    ed.hooks.render();
    return id;
  }

  // The record panel's view of the screens of these keys.
  const screens = {
    ready: () => !!store.connected && hasScreens(store.deviceInfo),
    keyOf: findRecordingKey,
    resetKeyOf,
    cached: (k) => icons.iconOf(k.profile, k.slot, k.page),
    upload: (k, bytes) => client.uploadIcon(k.profile, k.slot, bytes),
    clear: (k) => client.clearIcon(k.profile, k.slot),
    keep(k, bytes) {
      icons.putIcon(k.profile, k.slot, bytes, k.page);
      const model = pageOf(store.profiles[k.profile]);
      if (model) model.oledMask = withMaskBit(model.oledMask, k.slot, true);
      state.markEdited();
    },
  };

  return { createRecordingKey, createResetKey, removeResetKey, findRecordingKey, resetKeyOf, hasResetKey, screens };
}
