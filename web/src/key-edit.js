// Writes of the profile editor: key actions, labels, knob and wheel actions and key-screen icons, on the
// device or in the variant being edited; the automatic label and built-in icon of a key whose action
// changes; copy, paste and reordering of whole keys (action, label and icon).
//
// `createKeyEdit(deps, ed)` builds the writer over an editor state `ed` (editor-state.js). deps: state, client,
// sync, icons, variants, macros, plugins, toast(text, kind), requireDevice(), bridge() (the host bridge),
// sleep(ms).

import { deviceWords, hasScreens, keyCount, labelLength as infoLabelLength } from './features.js';
import { keySlotOf, labelSlotOf, rotarySlotOf, maskHas, specialKeyRole, ICON_BYTES } from './profile-model.js';
import {
  MOD_MACRO, MOD_PAGE, MOD_PAGE_STATE, MOD_MEDIA, PAGE_NEXT, PAGE_PREV, describeKey, coversBothTurns,
} from './keycodes.js';
import { drawBigIcon, iconNumber } from './key-screen.js';
import { lineSafeText, cutToBytes, unanswered } from './device-client.js';
import { pairSlotOf, withMaskBit, pasteTargets } from './editor-state.js';
import { KEY_MACRO_MAX } from './macro-model.js';

export { cutToBytes };

export const ICONS_LOADING_TEXT = 'Los iconos de este perfil aún se están cargando. Prueba en un momento.';
export const KEYS_WITH_SCREENS = Object.freeze([0, 1, 2, 3, 4, 5, 6, 7, 8, 10]);
export const FOREGROUND_POLLS = 8;
export const FOREGROUND_POLL_MS = 300;
export const KEY_MACRO_FULL_TEXT = `No queda ningún número libre para una macro nueva: una tecla o un mando solo puede usar las macros de número hasta el ${KEY_MACRO_MAX}. Borra alguna que no uses.`;

// What a macro made for a binding does: while it is this, it is as it was made.
const madeContent = (m) => JSON.stringify([m?.kind ?? null, m?.actions ?? [], m?.events ?? []]);

// The text trimmed, then its characters taken while the UTF-8 encoding fits `max` bytes, trimmed again.
export const fitLabel = (text, max) => cutToBytes(String(text ?? '').trim(), max).trim();

const row = (name, icon = null) => Object.freeze({ name, icon });

// Automatic names and built-in icons of shortcuts, media keys and power modes.
export const ShortcutNames = Object.freeze({
  shortcuts: Object.freeze({
    '1:6': row('Copiar', 'copy'),
    '1:25': row('Pegar', 'paste'),
    '1:27': row('Cortar', 'cut'),
    '1:29': row('Deshacer', 'undo'),
    '1:28': row('Rehacer', 'redo'),
    '3:29': row('Rehacer', 'redo'),
    '1:4': row('Seleccionar todo', 'select_all'),
    '1:22': row('Guardar', 'save'),
    '3:22': row('Guardar como', 'save_as'),
    '1:9': row('Buscar', 'find'),
    '1:11': row('Reemplazar', 'replace'),
    '1:26': row('Cerrar pestaña', 'tab_close'),
    '4:61': row('Cerrar', 'close'),
    '1:17': row('Nuevo', 'doc_new'),
    '1:18': row('Abrir', 'folder'),
    '1:19': row('Imprimir', 'printer'),
    '1:23': row('Nueva pestaña', 'tab_new'),
    '3:23': row('Reabrir pestaña', 'tab_undo'),
    '1:43': row('Pestaña sig.', 'tab_next'),
    '3:43': row('Pestaña ant.', 'tab_prev'),
    '8:15': row('Bloquear', 'lock'),
    '10:22': row('Captura', 'screenshot'),
    '8:7': row('Escritorio', 'desktop'),
    '8:8': row('Explorador', 'folder'),
    '8:43': row('Vista de tareas', 'task_view'),
    '8:80': row('A la izquierda', 'snap_left'),
    '8:79': row('A la derecha', 'snap_right'),
    '8:82': row('Maximizar', 'maximize'),
    '8:81': row('Minimizar', 'minimize'),
    '8:55': row('Emojis', 'smile'),
    '3:41': row('Adm. tareas', 'activity'),
  }),
  media: Object.freeze({
    1: row('Explorador', 'folder'),
    2: row('Calculadora', 'calculator'),
    3: row('Reproducir', 'play_pause'),
    4: row('Detener', 'stop'),
    5: row('Siguiente', 'next'),
    6: row('Anterior', 'prev'),
    7: row('Volumen +'),
    8: row('Volumen −'),
    9: row('Silenciar', 'speaker_off'),
    10: row('Brillo +'),
    11: row('Brillo −'),
    12: row('Navegador', 'globe'),
    13: row('Correo', 'mail'),
    14: row('Buscar', 'find'),
    15: row('Acercar', 'zoom'),
    16: row('Alejar', 'zoom'),
  }),
  power: Object.freeze({
    sleep: row('Suspender', 'moon'),
    hibernate: row('Hibernar', 'moon'),
    restart: row('Reiniciar', 'restart'),
    shutdown: row('Apagar', 'power_sym'),
    lock: row('Bloquear', 'lock'),
    logoff: row('Cerrar sesión', 'exit'),
  }),
});

// The file name of an open step's target without .exe/.lnk/.bat/.cmd, first letter upper-cased.
function openName(target) {
  const last = String(target ?? '').split(/[\\/]/).pop() ?? '';
  const bare = last.replace(/\.(exe|lnk|bat|cmd)$/i, '');
  return bare ? bare[0].toUpperCase() + bare.slice(1) : '';
}

function entryOf(action, opts) {
  const m = Number(action?.modifier) || 0;
  const k = Number(action?.keycode) || 0;
  if (m === 0 && k === 0) return null;
  if (m === MOD_PAGE_STATE) return { name: 'Páginas', icon: 'pages' };
  if (m === MOD_PAGE) {
    if (k === PAGE_NEXT) return { name: 'Página sig.', icon: 'arrow_right' };
    if (k === PAGE_PREV) return { name: 'Página ant.', icon: 'arrow_left' };
    return { name: `Página ${k}`, icon: 'goto' };
  }
  if (m === MOD_MEDIA) return ShortcutNames.media[k] ?? { name: 'Multimedia', icon: null };
  if (m === MOD_MACRO) {
    const macro = opts.findMacro?.(k) ?? null;
    if (!macro) return { name: 'Macro', icon: 'list' };
    if (macro.kind === 'recording') return { name: 'Reproducción', icon: 'record' };
    if (macro.kind === 'recording-reset') return { name: 'Borrar grab.', icon: 'trash' };
    const steps = Array.isArray(macro.actions) ? macro.actions : [];
    if (steps.length === 1) {
      const s = steps[0];
      if (s.type === 'text') return { name: String(s.text ?? '').replace(/\s+/g, ' ').trim() || 'Texto', icon: 'text' };
      if (s.type === 'open_app') return { name: openName(s.target) || 'Abrir', icon: s.kind === 'file' ? 'folder' : 'window_new' };
      if (s.type === 'system_power') return ShortcutNames.power[s.mode] ?? { name: 'Energía', icon: 'power_sym' };
      if (s.type === 'plugin') return { name: opts.pluginStepLabel?.(s) || 'Complemento', icon: 'bulb' };
    }
    return { name: macro.name || 'Macro', icon: 'list' };
  }
  const known = ShortcutNames.shortcuts[`${m}:${k}`];
  if (known) return known;
  const text = (opts.describeKey ?? describeKey)(m, k).replace(/\s*\+\s*/g, '+');
  return { name: text || 'Atajo', icon: 'command' };
}

// {name, icon} of an action's automatic label, or null; the name fitted to `max` bytes.
export function autoLabelFor(action, opts = {}) {
  const e = entryOf(action, opts);
  if (!e) return null;
  return { name: fitLabel(e.name, opts.max ?? 7), icon: e.icon ?? null };
}

// The full-screen built-in icon of a name, or null.
export function builtinIcon(name) {
  if (!name) return null;
  const n = iconNumber(name);
  return n >= 0 ? drawBigIcon(n) : null;
}

const allZero = (bytes) => !!bytes && bytes.every((b) => b === 0);
const sameBytes = (a, b) => !!a && !!b && a.length === b.length && a.every((x, i) => x === b[i]);

export function createKeyEdit(deps, ed) {
  const { state, client, sync, icons, variants, macros } = deps;
  const plugins = deps.plugins ?? {};
  const toast = deps.toast ?? (() => {});
  const requireDevice = deps.requireDevice ?? (() => !!state.store.connected);
  const bridge = deps.bridge ?? (() => null);
  const sleep = deps.sleep ?? ((ms) => new Promise((r) => setTimeout(r, ms)));
  const store = state.store;
  const st = ed.st;

  let clipboard = [];
  let pasting = false;
  let reordering = false;

  const words = () => deviceWords(store.deviceInfo);
  // A paste renders once at its end, not after every key it writes.
  const render = () => {
    if (!pasting) ed.hooks.render();
  };
  const labelLength = () => infoLabelLength(store.deviceInfo);
  const autoOpts = () => ({
    max: labelLength(),
    findMacro: (id) => macros.findMacro?.(id) ?? null,
    pluginStepLabel: plugins.pluginStepLabel,
  });
  const auto = (action) => autoLabelFor(action, autoOpts());

  const ready = () => requireDevice() && !!ed.editedProfile();
  const where = () => ({ p: st.editingProfile, page: ed.editedPage(), model: ed.pageModel() });
  const iconNotCached = (p, page, model, slot) => maskHas(model?.oledMask, slot) && !icons.hasIcon(p, slot, page);

  // --- labels

  // Every label written goes through this cut: one line, trimmed, whole characters within the label length.
  const labelText = (text) => fitLabel(lineSafeText(text), labelLength());

  // Labels whose last write the keyboard did not confirm: the same text is sent again for them. Any other label
  // equal to what is there already is not sent (a field's change event repeats what its input already wrote).
  const unconfirmed = new Set();

  async function setKeyLabel(slot, text) {
    if (!ready() || slot < 0) return false;
    const value = labelText(text);
    const v = ed.editedVariant();
    if (v) {
      const at = `v:${v.id}:${slot}`;
      const current = variants.variantOverride(v, 'labels', slot);
      if (current === value && !unconfirmed.has(at)) return true;
      ed.recordUndo('labels', slot, current, { after: value });
      variants.setVariantOverride(v.id, 'labels', slot, value);
      ed.hooks.renderKeyGrid();
      if (variants.isVariantApplied?.(v.id)) {
        try {
          await variants.writeVariantValue(v.id, 'labels', slot, value);
        } catch {
          unconfirmed.add(at);
          toast(`${words().El} no confirmó la etiqueta`, 'error');
          return false;
        }
      }
      unconfirmed.delete(at);
      return true;
    }
    const { p, page, model } = where();
    const at = `${p}:${page}:${slot}`;
    if ((model.labels[slot] ?? '') === value && !unconfirmed.has(at)) return true;
    ed.recordUndo('labels', slot, model.labels[slot] ?? '', { after: value });
    model.labels[slot] = value;
    try {
      await client.setLabel(p, slot, value);
    } catch {
      unconfirmed.add(at);
      toast(`${words().El} no confirmó la etiqueta`, 'error');
      return false;
    }
    unconfirmed.delete(at);
    state.markEdited();
    await variants.reassertVariantSlot?.('labels', slot);
    ed.hooks.renderKeyGrid();
    return true;
  }

  // --- key actions

  async function autoLabelAndIcon(key, previous, next) {
    const slot = labelSlotOf(key, st.layer);
    if (slot < 0) return;
    const { p, page, model } = where();
    const before = auto(previous);
    const after = auto(next);
    const changed = previous.modifier !== next.modifier || previous.keycode !== next.keycode;
    if (after && changed && (model.labels[slot] ?? '') !== after.name) await setKeyLabel(slot, after.name);
    if (!hasScreens(store.deviceInfo)) return;
    const own = maskHas(model.oledMask, slot);
    const cached = icons.iconOf(p, slot, page);
    const automatic = !own || allZero(cached) || (!!cached && sameBytes(cached, builtinIcon(before?.icon)));
    if (!automatic) return;
    const icon = builtinIcon(after?.icon);
    try {
      if (icon) {
        ed.recordUndo('icon', slot, { own, bytes: cached });
        await client.uploadIcon(p, slot, icon);
        icons.putIcon(p, slot, icon, page);
        model.oledMask = withMaskBit(model.oledMask, slot, true);
      } else if (own) {
        ed.recordUndo('icon', slot, { own, bytes: cached });
        await client.clearIcon(p, slot);
        icons.putIcon(p, slot, null, page);
        model.oledMask = withMaskBit(model.oledMask, slot, false);
      } else {
        return;
      }
      state.markEdited();
      render();
    } catch {
      toast('No se pudo poner el icono de la tecla', 'error');
    }
  }

  // A write of a key's or knob's action that failed. One the keyboard refused (or that never reached it) left it
  // running what it ran: `putBack()` shows that again and the undo steps `recorded` for the change are taken back.
  // One that went out unanswered may have reached it: the page keeps showing it. `what` leads the failure's words.
  function writeFailed(err, what, recorded, putBack) {
    if (unanswered(err)) {
      toast(what, 'error');
      return;
    }
    putBack();
    for (const r of recorded) ed.dropUndo?.(r);
    ed.hooks.render();
    toast(err?.message ? `${what}: ${err.message}` : what, 'error');
  }

  async function setKeyAction(modifier, keycode, key = ed.selectedKey()) {
    if (!ready() || key == null) return false;
    const next = { modifier: modifier | 0, keycode: keycode | 0 };
    const slot = keySlotOf(key, st.layer);
    const v = ed.editedVariant();
    const recorded = ed.recordUndo('keys', slot, v ? variants.variantOverride(v, 'keys', slot) : ed.keyActionOf(key), { after: next });
    if (v) {
      const before = variants.variantOverride(v, 'keys', slot);
      variants.setVariantOverride(v.id, 'keys', slot, next);
      render();
      if (variants.isVariantApplied?.(v.id)) {
        try {
          await variants.writeVariantValue(v.id, 'keys', slot, next);
        } catch (err) {
          writeFailed(err, 'No se pudo escribir la asignación', [recorded], () => {
            // only while nothing newer took the slot meanwhile
            if (variants.variantOverride(v, 'keys', slot) !== next) return;
            if (before == null) variants.removeVariantOverride(v.id, 'keys', slot);
            else variants.setVariantOverride(v.id, 'keys', slot, before);
          });
          return false;
        }
      }
      return true;
    }
    const { p, page, model } = where();
    const previous = model.keys[slot] ? { ...model.keys[slot] } : { modifier: 0, keycode: 0 };
    model.keys[slot] = next;
    render();
    // A macro bound while the keyboard's macro store is unread waits for it: its id may still move.
    const waits = macros?.holdBinding?.(p, page, 'keys', slot, next) === true;
    if (!waits) {
      try {
        await client.setKeymap(p, slot, next.modifier, next.keycode);
      } catch (err) {
        writeFailed(err, 'No se pudo escribir la asignación', [recorded], () => {
          if (model.keys[slot] === next) model.keys[slot] = previous;
        });
        return false;
      }
      state.markEdited();
    }
    await variants.reassertVariantSlot?.('keys', slot);
    await autoLabelAndIcon(key, previous, next);
    return true;
  }

  async function blackenKeyScreen() {
    const key = ed.selectedKey();
    if (!ready() || key == null) return false;
    const slot = labelSlotOf(key, st.layer);
    if (slot < 0) return false;
    const { p, page, model } = where();
    if (iconNotCached(p, page, model, slot)) {
      toast(ICONS_LOADING_TEXT, 'error');
      return false;
    }
    await setKeyLabel(slot, '');
    try {
      ed.recordUndo('icon', slot, { own: maskHas(model.oledMask, slot), bytes: icons.iconOf(p, slot, page) });
      const black = new Uint8Array(ICON_BYTES);
      await client.uploadIcon(p, slot, black);
      icons.putIcon(p, slot, black, page);
      model.oledMask = withMaskBit(model.oledMask, slot, true);
      state.markEdited();
      ed.hooks.render();
      return true;
    } catch {
      toast('No se pudo apagar la pantalla de la tecla', 'error');
      return false;
    }
  }

  // --- copy and paste

  function copyKeys() {
    const { p, page, model } = where();
    if (!model) return false;
    const keys = st.multiKeys.length
      ? st.multiKeys.filter((k) => !ed.isRoleKey(k))
      : (ed.selectedKey() != null && !ed.isRoleKey(ed.selectedKey()) ? [ed.selectedKey()] : []);
    const items = [];
    for (const key of keys) {
      const slot = labelSlotOf(key, st.layer);
      if (slot >= 0 && iconNotCached(p, page, model, slot)) {
        toast(ICONS_LOADING_TEXT, 'error');
        return false;
      }
      const action = ed.keyActionOf(key);
      let macro = null;
      if (action.modifier === MOD_MACRO) {
        const m = macros.findMacro?.(action.keycode) ?? null;
        if (m?.kind === 'recording-reset') continue;
        if (m && !m.name) {
          macro = structuredClone(m);
          delete macro.id;
          delete macro.resetId;
        }
      }
      const own = slot >= 0 && maskHas(model.oledMask, slot);
      const cached = own ? icons.iconOf(p, slot, page) : null;
      items.push({
        key,
        action,
        label: slot >= 0 ? ed.labelOf(slot) : '',
        icon: cached ? Uint8Array.from(cached) : null,
        macro,
      });
    }
    if (items.length === 0) {
      toast('La tecla de borrado de una grabación no se copia', 'error');
      return false;
    }
    clipboard = items;
    toast(items.length === 1 ? 'Tecla copiada' : `${items.length} teclas copiadas`);
    ed.hooks.render();
    return true;
  }

  async function pasteOne(item, key) {
    let { modifier, keycode } = item.action;
    let fresh = [];
    if (modifier === MOD_MACRO && item.macro) {
      fresh = bindingMacroIds(1);
      if (!fresh) return true;
      const [id] = fresh;
      const m = macros.ensureMacro(id);
      Object.assign(m, structuredClone(item.macro), { id });
      await macros.saveMacros(id);
      keycode = id;
    }
    const made = madeAs(fresh);
    const okAction = await setKeyAction(modifier, keycode, key);
    if (!okAction) {
      await dropUnbound(fresh, made);
      return true;
    }
    const slot = labelSlotOf(key, st.layer);
    if (slot < 0) return true;
    await setKeyLabel(slot, item.label);
    if (!hasScreens(store.deviceInfo)) return true;
    const { p, page, model } = where();
    const cached = icons.iconOf(p, slot, page);
    try {
      ed.recordUndo('icon', slot, { own: maskHas(model.oledMask, slot), bytes: cached });
      if (item.icon) {
        await client.uploadIcon(p, slot, item.icon);
        icons.putIcon(p, slot, Uint8Array.from(item.icon), page);
        model.oledMask = withMaskBit(model.oledMask, slot, true);
        state.markEdited();
      } else if (cached) {
        await client.clearIcon(p, slot);
        icons.putIcon(p, slot, null, page);
        model.oledMask = withMaskBit(model.oledMask, slot, false);
        state.markEdited();
      }
      return true;
    } catch {
      return false;
    }
  }

  async function pasteKeys() {
    if (clipboard.length === 0 || pasting) return false;
    if (!ready()) return false;
    const count = keyCount(store.deviceInfo);
    const pairs = pasteTargets(clipboard, st.multiKeys, ed.selectedKey())
      .filter(({ key }) => specialKeyRole(key, store) == null && key < count);
    if (pairs.length === 0) return false;
    const { p, page, model } = where();
    if (pairs.some(({ key }) => iconNotCached(p, page, model, labelSlotOf(key, st.layer)))) {
      toast(ICONS_LOADING_TEXT, 'error');
      return false;
    }
    // the new macros the keys need, counted before any is made: too few ids free, and none is pasted
    if (!bindingMacroIds(pairs.filter(({ item }) => item.action.modifier === MOD_MACRO && item.macro).length)) return false;
    pasting = true;
    let failed = 0;
    try {
      for (const { item, key } of pairs) if (!(await pasteOne(item, key))) failed++;
    } finally {
      pasting = false;
      ed.hooks.render();
    }
    if (failed) toast(failed === 1 ? 'No se pudo pegar un icono' : `No se pudieron pegar ${failed} iconos`, 'error');
    else toast(pairs.length === 1 ? 'Tecla pegada' : `${pairs.length} teclas pegadas`);
    return failed === 0;
  }

  // --- reordering the keys with screens

  async function reorderKeys(from, to) {
    if (from === to || reordering) return false;
    if (!ready()) return false;
    if (ed.editedVariant()) {
      toast('Las teclas se reordenan en el perfil base, no dentro de una variación', 'error');
      ed.hooks.renderKeyGrid();
      return false;
    }
    const { p, page, model } = where();
    const layer = st.layer;
    const snap = KEYS_WITH_SCREENS.map((key) => {
      const kslot = keySlotOf(key, layer);
      const lslot = labelSlotOf(key, layer);
      const own = maskHas(model.oledMask, lslot);
      const cached = icons.iconOf(p, lslot, page);
      return {
        key, kslot, lslot, own,
        action: { ...(model.keys[kslot] ?? { modifier: 0, keycode: 0 }) },
        label: model.labels[lslot] ?? '',
        icon: own && cached ? Uint8Array.from(cached) : null,
        loaded: !own || icons.hasIcon(p, lslot, page),
      };
    });
    if (snap.some((s) => !s.loaded)) {
      toast('Espera a que terminen de leerse los iconos del teclado', 'error');
      ed.hooks.renderKeyGrid();
      return false;
    }
    const order = snap.map((_, i) => i);
    order.splice(from, 1);
    order.splice(to, 0, from);
    const changed = [];
    order.forEach((src, pos) => {
      if (src !== pos) changed.push({ pos, at: snap[pos], content: snap[src] });
    });
    ed.beginGesture();
    for (const c of changed) {
      ed.recordUndo('keys', c.at.kslot, c.at.action, { label: 'mover teclas' });
      ed.recordUndo('labels', c.at.lslot, c.at.label, { label: 'mover teclas' });
      ed.recordUndo('icon', c.at.lslot, { own: c.at.own, bytes: c.at.icon }, { label: 'mover teclas' });
    }
    for (const c of changed) {
      model.keys[c.at.kslot] = { ...c.content.action };
      model.labels[c.at.lslot] = labelText(c.content.label);
      model.oledMask = withMaskBit(model.oledMask, c.at.lslot, !!c.content.icon);
      icons.putIcon(p, c.at.lslot, c.content.icon ? Uint8Array.from(c.content.icon) : null, page);
    }
    const sel = ed.selectedKey();
    if (sel != null) {
      const posOfSel = KEYS_WITH_SCREENS.indexOf(sel);
      if (posOfSel >= 0) st.selected = { kind: 'key', index: KEYS_WITH_SCREENS[order.indexOf(posOfSel)] };
    }
    ed.hooks.render();
    reordering = true;
    try {
      for (const c of changed) {
        // as a key's own: a macro moved here while the store is unread waits for it (its id may still move)
        if (macros?.holdBinding?.(p, page, 'keys', c.at.kslot, c.content.action) !== true) {
          await client.setKeymap(p, c.at.kslot, c.content.action.modifier, c.content.action.keycode);
        }
        await client.setLabel(p, c.at.lslot, labelText(c.content.label));
        if (c.content.icon) await client.uploadIcon(p, c.at.lslot, c.content.icon);
        else if (c.at.own) await client.clearIcon(p, c.at.lslot);
      }
      state.markEdited();
      for (const c of changed) {
        await variants.reassertVariantSlot?.('keys', c.at.kslot);
        await variants.reassertVariantSlot?.('labels', c.at.lslot);
      }
      return true;
    } catch {
      toast(`${words().El} no confirmó el cambio de orden: se vuelve a leer`, 'error');
      // The cache already holds the moved icons; the device may not: forget them before reading again.
      for (const c of changed) icons.dropIcon(p, c.at.lslot, page);
      try {
        await sync.syncProfiles();
      } catch {
        // the read's own failure changes nothing here
      }
      ed.hooks.render();
      return false;
    } finally {
      reordering = false;
    }
  }

  // --- macros made for a binding

  // Ids for `count` new macros a key or knob is to run: the first free ones, if a key can hold them (its macro
  // number is one byte). When there are not so many, null, and the user is told: nothing is to be made.
  function bindingMacroIds(count = 1) {
    const ids = [];
    while (ids.length < count) {
      const id = macros.nextMacroId(undefined, { max: KEY_MACRO_MAX, taken: ids });
      if (!Number.isInteger(id) || id < 1 || id > KEY_MACRO_MAX || ids.includes(id)) {
        toast(KEY_MACRO_FULL_TEXT, 'error', 5000);
        return null;
      }
      ids.push(id);
    }
    return ids;
  }

  // What each of `ids` (macros just made for a binding) holds, for `dropUnbound`.
  const madeAs = (ids) => ids.map((id) => madeContent(macros.findMacro(id)));

  // After a binding to the macros `ids`, made for it as `made` (madeAs), failed: each that nothing runs (the
  // keyboard refused the write and the key or knob went back to what it ran) and that is still as it was made goes
  // from the list again. One a key still shows (its write went out unanswered: the keyboard may run it) stays.
  async function dropUnbound(ids, made) {
    const used = macros.idsKeysUse?.();
    if (!used || typeof macros.dropMacroLocally !== 'function') return;
    for (const [i, id] of ids.entries()) {
      const m = macros.findMacro(id);
      if (!m || used.has(id) || madeContent(m) !== made[i]) continue;
      try {
        await macros.dropMacroLocally(id);
      } catch {
        // a failed write keeps it in the list, as the list had it
      }
    }
  }

  // A binding that runs macros: `entries` [{macro, fields}], each the macro it runs already (`macro`, given
  // `fields`) or, without one, a new macro made with `fields` under the first free ids a key or knob can run. The
  // list is written, then `bind(ids)` writes the binding (true once written). Too few ids free: nothing is made
  // or written, and the user is told. A binding that failed leaves no new macro that nothing runs. Answers the
  // ids bound; false when the binding failed; null when nothing was made for want of ids.
  async function bindMacros(entries, bind) {
    const fresh = bindingMacroIds(entries.filter((e) => !e.macro).length);
    if (!fresh) return null;
    const pending = [...fresh];
    const ids = entries.map((e) => {
      if (e.macro) {
        Object.assign(e.macro, e.fields);
        return e.macro.id;
      }
      const id = pending.shift();
      Object.assign(macros.ensureMacro(id), e.fields);
      return id;
    });
    const made = madeAs(fresh);
    for (const id of ids) await Promise.resolve(macros.saveMacros(id)).catch(() => {});
    if (await bind(ids)) return ids;
    await dropUnbound(fresh, made);
    return false;
  }

  // --- knob and wheel slots

  async function writeRotaryActions(list) {
    if (!ready() || list.length === 0) return false;
    const layer = st.layer;
    const writes = list.map(([slot, action]) => [rotarySlotOf(slot, layer), {
      type: action.type | 0, modifier: action.modifier | 0, keycode: action.keycode | 0,
    }, slot]);
    const v = ed.editedVariant();
    // per write, what the undo recorded for it and what the page showed before
    const recorded = writes.map(([at, action, slot]) => ed.recordUndo('rotary', at, v ? variants.variantOverride(v, 'rotary', at) : ed.rotaryActionOf(slot), { after: action }));
    const FAILED = 'No se pudo escribir la acción del mando';
    // The writes from the one that failed on are taken back: those before it reached the keyboard.
    const failed = (err, from, putBack) => writeFailed(err, FAILED, recorded.slice(from), () => {
      for (let i = from; i < writes.length; i++) putBack(...writes[i], i);
    });
    if (v) {
      const before = writes.map(([at]) => variants.variantOverride(v, 'rotary', at));
      for (const [at, action] of writes) variants.setVariantOverride(v.id, 'rotary', at, action);
      ed.hooks.render();
      if (variants.isVariantApplied?.(v.id)) {
        let i = 0;
        try {
          for (; i < writes.length; i++) await variants.writeVariantValue(v.id, 'rotary', writes[i][0], writes[i][1]);
        } catch (err) {
          failed(err, i, (at, action, _slot, k) => {
            if (variants.variantOverride(v, 'rotary', at) !== action) return;
            if (before[k] == null) variants.removeVariantOverride(v.id, 'rotary', at);
            else variants.setVariantOverride(v.id, 'rotary', at, before[k]);
          });
          return false;
        }
      }
      return true;
    }
    const { p, page, model } = where();
    const before = writes.map(([at]) => model.rotary[at]);
    const shown = writes.map(([at, action]) => (model.rotary[at] = { ...action }));
    ed.hooks.render();
    // the first write the keyboard has not taken yet
    let pending = 0;
    let wrote = false;
    try {
      for (let i = 0; i < writes.length; i++) {
        const [at, action] = writes[i];
        // as a key's: a macro bound while the store is unread waits for it
        if (macros?.holdBinding?.(p, page, 'rotary', at, action) === true) continue;
        pending = i;
        await client.setRotary(p, at, action.type, action.modifier, action.keycode);
        pending = i + 1;
        wrote = true;
        await variants.reassertVariantSlot?.('rotary', at);
      }
      if (wrote) state.markEdited();
      return true;
    } catch (err) {
      if (wrote) state.markEdited();
      failed(err, pending, (at, _action, _slot, k) => {
        if (model.rotary[at] === shown[k]) model.rotary[at] = before[k];
      });
      return false;
    }
  }

  function setRotaryAction(action) {
    const slot = ed.selectedSlot();
    if (slot == null) return Promise.resolve(false);
    const pair = pairSlotOf(slot);
    const list = [[slot, action]];
    if (pair != null && coversBothTurns(Number(action.type))) list.push([pair, { ...action }]);
    return writeRotaryActions(list);
  }

  const setRotaryPair = (a, actionA, b, actionB) => writeRotaryActions([[a, actionA], [b, actionB]]);

  // --- the application in front

  async function foregroundApp() {
    const fg = bridge()?.foreground;
    if (!fg) throw new Error('sin detector de aplicaciones');
    let app = await fg.current();
    if (app) return app;
    await fg.start?.();
    for (let i = 0; i < FOREGROUND_POLLS && !app; i++) {
      await sleep(FOREGROUND_POLL_MS);
      app = await fg.current();
    }
    return app ?? null;
  }

  return {
    labelLength,
    autoLabel: auto,
    setKeyLabel,
    setKeyAction,
    blackenKeyScreen,
    copyKeys,
    pasteKeys,
    reorderKeys,
    writeRotaryActions,
    setRotaryAction,
    setRotaryPair,
    foregroundApp,
    bindingMacroIds,
    madeAs,
    dropUnbound,
    bindMacros,
    clipboard: () => clipboard,
  };
}
