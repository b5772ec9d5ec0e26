// The key inspector: the panel body of zone "keys". The selected key's screen and name, copy, paste and
// clear, its label, "Qué hace" with the action kinds, and each kind's sub-page.

import { escapeHtml } from '../kit.js';
import { icon } from '../icons.js';
import { hasFeature, isWheel, keyName } from '../features.js';
import { labelSlotOf, specialKeyRole, maskHas } from '../profile-model.js';
import {
  MOD_MACRO, MOD_MEDIA, MOD_PAGE, MOD_PAGE_STATE, PAGE_NEXT, PAGE_PREV, MediaKeys, ModifierBits, describeKey, eventToKey,
} from '../keycodes.js';
import { keyOptions } from '../key-actions.js';
import { fitLabel, cutToBytes } from '../key-edit.js';
import { createTextCommits } from '../text-fields.js';

export const LABEL_WRITE_MS = 300;

const RECORD_TIP = 'Reproducción rápida\nGraba algo una vez y repítelo con la misma tecla.\n\n1. Pulsa la tecla y haz lo que quieras repetir con el teclado y el ratón.\n2. Vuelve a pulsarla para terminar.\n3. Desde entonces, cada pulsación lo reproduce, también sin la app Teko.\n\nGuarda una sola grabación: si grabas otra vez, lo de antes se borra y se sustituye. SUPER + la tecla la borra y la deja lista para grabar.';

export const ActionKinds = Object.freeze([
  { id: 'shortcut', label: 'Atajo de teclado', icon: 'keyboard', tint: 'blue' },
  { id: 'media', label: 'Multimedia y PC', icon: 'music', tint: 'pink' },
  { id: 'macro', label: 'Macro', icon: 'macros', tint: 'violet' },
  { id: 'app', label: 'Abrir app', icon: 'app', tint: 'green', capability: 'openApp', note: 'Abrir programas o archivos solo funciona con la app Teko abierta en el PC.' },
  { id: 'text', label: 'Escribir texto', icon: 'text', tint: 'orange' },
  { id: 'sequence', label: 'Secuencia', icon: 'steps', tint: 'indigo' },
  { id: 'record', label: 'Reproducción rápida', icon: 'record', tint: 'red', capability: 'recorder', note: 'Grabar necesita la app Teko de escritorio. Lo grabado se guarda como pasos y después funciona sin ella.', tip: RECORD_TIP },
  { id: 'pages', label: 'Ir a página', icon: 'pages', tint: 'cyan', pagesOnly: true },
].map((k) => Object.freeze(k)));

export const PowerModes = Object.freeze([
  ['sleep', 'Suspender'], ['hibernate', 'Hibernar'], ['restart', 'Reiniciar'], ['shutdown', 'Apagar'],
  ['lock', 'Bloquear pantalla'], ['logoff', 'Cerrar sesión'],
]);

// The kind that an action lights; null for no action.
export function kindOfAction(action, macros) {
  const m = Number(action?.modifier) || 0;
  const k = Number(action?.keycode) || 0;
  if (m === 0 && k === 0) return null;
  if (m === MOD_MEDIA) return 'media';
  if (m === MOD_PAGE || m === MOD_PAGE_STATE) return 'pages';
  if (m === MOD_MACRO) {
    if (macros.isRecordingMacro?.(k)) return 'record';
    if (macros.isPowerMacro?.(k) || macros.isPluginMacro?.(k)) return 'media';
    if (macros.isTextMacro?.(k)) return 'text';
    if (macros.isOpenMacro?.(k)) return 'app';
    return 'sequence';
  }
  return 'shortcut';
}

// Toggling a modifier bit: a special action (251 and above) becomes that bit alone.
export function toggleModifier(action, bit) {
  const m = Number(action?.modifier) || 0;
  if (m >= MOD_MACRO) return { modifier: bit, keycode: 0 };
  return { modifier: m ^ bit, keycode: Number(action?.keycode) || 0 };
}

// Picking a key: the modifier kept unless it is special.
export function pickKeycode(action, keycode) {
  const m = Number(action?.modifier) || 0;
  return { modifier: m >= MOD_MACRO ? 0 : m, keycode: Number(keycode) || 0 };
}

// The go-to-page action of a button value: a page number, "prev" or "next".
export function gotoPageAction(value) {
  if (value === 'prev') return { modifier: MOD_PAGE, keycode: PAGE_PREV };
  if (value === 'next') return { modifier: MOD_PAGE, keycode: PAGE_NEXT };
  return { modifier: MOD_PAGE, keycode: Number(value) || 1 };
}

// The key capture: {modifier, keycode} of a key press, or null while only modifiers are held.
export function captureOf(event) {
  const key = eventToKey(event);
  return key.keycode ? key : null;
}

// The shortcut editor of keys and of knob slots of the KEY type.
export function shortcutMarkup(action, modAct, keyAct, capturing) {
  const plain = action.modifier < MOD_MACRO;
  const mods = ModifierBits.map((m) => `<button type="button" class="chip${plain && action.modifier & m.bit ? ' on' : ''}" data-act="${modAct}" data-bit="${m.bit}">${m.label}</button>`).join('');
  return `<h4>Modificadores</h4><div class="chips">${mods}</div>`
    + `<h4>Tecla</h4><select data-act="${keyAct}"><option value="0">— ninguna —</option>${keyOptions(plain ? action.keycode : 0)}</select>`
    + `<button type="button" class="capture${capturing ? ' on' : ''}" data-act="capture">${capturing ? 'Pulsa el atajo… (Esc cancela)' : 'Capturar atajo del teclado'}</button>`;
}

export function createKeyInspector(ctx) {
  const { deps, ed, edit, actions } = ctx;
  const { macros, state } = deps;
  const store = state.store;
  const st = ed.st;
  const can = deps.hostHasFeature ?? (() => true);
  const texts = deps.texts ?? createTextCommits();

  const kindNow = () => kindOfAction(ed.currentKeyAction(), macros);
  // The companion reset key goes when its recording key leaves the "record" tab or is cleared.
  const removeResetKey = (id) => (ctx.recordingKeys ? ctx.recordingKeys.removeResetKey(id) : macros.retireResetKey?.(id));

  function kindsOffered() {
    return ActionKinds.filter((k) => !k.pagesOnly || state.maxPagesAllowed() > 1);
  }

  function describe(action) {
    return macros.describeKeyAction?.(action) ?? describeKey(action.modifier, action.keycode);
  }

  function header(key) {
    const wheel = isWheel(store.deviceInfo);
    const role = specialKeyRole(key, store);
    const slot = labelSlotOf(key, st.layer);
    const action = ed.currentKeyAction();
    let picture;
    if (wheel) picture = `<span class="kp-tag">${st.layer === 'super' ? 'LARGA' : 'CORTA'}</span>`;
    else if (slot >= 0) picture = `<canvas class="kp-screen" data-key-screen="${key}" width="72" height="40"></canvas>`;
    else picture = `<span class="kp-tag">${role === 'super' ? 'SUPER' : role === 'menu' ? 'MENÚ' : 'SIN PANTALLA'}</span>`;
    const none = action.modifier === 0 && action.keycode === 0;
    const desc = role ? '' : `<div class="kp-desc${none ? ' dim' : ''}">${escapeHtml(none ? 'Sin asignar' : describe(action))}</div>`;
    const badge = !role && macros.needsPc?.(action)
      ? '<span class="badge" title="Esta acción la ejecuta la app Teko en el PC: sin ella abierta, la tecla no hace nada.">Necesita la app Teko</span>' : '';
    return `<div class="kp-head">${picture}<div><div class="kp-name">${escapeHtml(keyName(store.deviceInfo, key))}</div>${desc}${badge}</div></div>`;
  }

  function tools() {
    const clip = edit.clipboard();
    const multi = st.multiKeys.length;
    let pasteTip;
    if (clip.length === 0) pasteTip = 'Copia una tecla primero';
    else if (clip.length === 1) pasteTip = multi > 1 ? `Pegar en las ${multi} teclas elegidas (Ctrl+V)` : 'Pegar en esta tecla (Ctrl+V)';
    else if (multi === clip.length) pasteTip = `Pegar las ${clip.length} en las teclas elegidas, en orden (Ctrl+V)`;
    else pasteTip = `Pegar las ${clip.length} en sus mismas posiciones (Ctrl+V)`;
    return '<div class="kp-tools">'
      + `<button type="button" data-act="copy-key" title="Copia acción, etiqueta e icono (Ctrl+C). Ctrl+clic en otras teclas para copiar varias">${icon('copy', 15)}Copiar${multi > 1 ? ` ${multi}` : ''}</button>`
      + `<button type="button" data-act="paste-key" title="${escapeHtml(pasteTip)}"${clip.length ? '' : ' disabled'}>${icon('paste', 15)}Pegar${clip.length > 1 ? ` ${clip.length}` : ''}</button>`
      + `<button type="button" class="danger" data-act="clear-action" title="Quita la acción y deja la pantalla de la tecla en negro">${icon('trash', 15)}Borrar</button></div>`;
  }

  function nameField(key) {
    const slot = labelSlotOf(key, st.layer);
    if (slot < 0) return '';
    return '<label class="field-label" title="El nombre de la tecla: sale en su pantalla si no tiene icono, y en el modo ayuda (doble toque de SUPER) en lugar del icono. Se pone solo al asignar una acción; cámbialo cuando quieras.">Nombre</label>'
      + `<input type="text" class="kp-label" data-act="key-name" maxlength="${edit.labelLength()}" value="${escapeHtml(ed.labelOf(slot))}" placeholder="Sin nombre">`;
  }

  function mainPage(key) {
    const role = specialKeyRole(key, store);
    let out = header(key);
    if (role) {
      const what = role === 'super' ? 'mantenida, cambia el resto del teclado a la capa SUPER.' : 'una pulsación corta pasa de página y mantenida abre el menú del teclado.';
      out += `<p class="note">Esta tecla no tiene pantalla ni acción propia: ${what}</p>`;
      if (role === 'menu' && hasFeature(store.deviceInfo, 'menuKey')) {
        out += '<p class="note">Si llevas las páginas y el menú con un mando, puedes dejarla libre en Ajustes → Tecla 10 y darle la acción que quieras.</p>';
      }
      return out;
    }
    out += tools() + nameField(key);
    const clip = edit.clipboard();
    if (st.multiKeys.length > 1) out += `<p class="note">${st.multiKeys.length} teclas elegidas · Ctrl+clic para añadir o quitar</p>`;
    else if (clip.length > 1) out += `<p class="note">${clip.length} teclas copiadas · Pegar las deja en sus mismas posiciones</p>`;
    out += ctx.sections.overrideNote('key');
    const lit = kindNow();
    out += '<h4>Qué hace</h4><div class="kp-kinds">';
    for (const k of kindsOffered()) {
      const ok = !k.capability || can(k.capability);
      const desc = lit === k.id ? `<small>${escapeHtml(describe(ed.currentKeyAction()))}</small>` : '';
      const marks = (k.note ? `<span class="desk-badge" title="${escapeHtml(k.note)}">PC</span>` : '') + (k.tip ? `<span class="how-badge" title="${escapeHtml(k.tip)}">?</span>` : '');
      out += `<button type="button" class="kp-kind tint-${k.tint}${lit === k.id ? ' on' : ''}" data-act="kp-open" data-kind="${k.id}"${ok ? '' : ' disabled title="Necesita Teko de escritorio"'}>${icon(k.icon, 17)}<span>${k.label}${desc}</span>${marks}</button>`;
    }
    out += '</div>';
    if (isWheel(store.deviceInfo)) {
      out += st.layer === 'super' ? '<p class="note">Mantenlo pulsado y salta al momento, con un toque de vibración.</p>'
        : '<p class="note">Sale al soltar. Mantenido hace lo de <b>LARGA</b>.</p>';
    } else if (labelSlotOf(key, st.layer) < 0) {
      out += '<p class="note">Esta tecla no tiene pantalla en este prototipo: hace lo que le pongas, pero no hay icono que dibujar.</p>';
    } else {
      const slot = labelSlotOf(key, st.layer);
      const has = !!deps.icons.iconOf(st.editingProfile, slot, ed.editedPage());
      out += `<h4>Cómo se ve</h4><button type="button" class="pm-row" data-act="edit-icon">${icon('oled', 18)}<span><b>${has ? 'Editar el icono' : 'Dibujar un icono'}</b><small>Lo que enseña la pantalla de la tecla, píxel a píxel</small></span></button>`;
    }
    return out;
  }

  const shortcutEditor = (action, { modAct, keyAct }) => shortcutMarkup(action, modAct, keyAct, st.capturing === true);

  function mediaPage(action) {
    const bound = ed.boundMacroId();
    const power = bound != null && macros.isPowerMacro?.(bound) ? macros.findMacro(bound).actions[0].mode : null;
    const media = MediaKeys.map((m) => `<button type="button" class="chip${action.modifier === MOD_MEDIA && action.keycode === m.index ? ' on' : ''}" data-act="set-consumer" data-index="${m.index}">${escapeHtml(m.label)}</button>`).join('');
    const powers = PowerModes.map(([mode, label]) => `<button type="button" class="chip${power === mode ? ' on' : ''}" data-act="set-power" data-mode="${mode}">${label}</button>`).join('');
    return `<h4>Acción multimedia</h4><div class="chips">${media}</div>`
      + '<h4>Energía del PC <span class="desk-badge" title="Suspender, apagar o bloquear se le pide a Linux (systemd) desde la app Teko: tiene que estar abierta (vale con el icono de la bandeja).">PC</span></h4>'
      + `<div class="chips">${powers}</div><p class="note">Esta acción la ejecuta el PC, no el teclado, así que Teko tiene que estar abierto —vale con el icono de la bandeja— para que funcione.</p>`
      + actions.pluginKeySections(labelSlotOf(ed.selectedKey(), st.layer) >= 0);
  }

  function pagesPage(action) {
    const profile = ed.editedProfile();
    const count = state.pageCountOf(profile);
    const max = state.maxPagesAllowed();
    let out = '<h4>Páginas</h4><div class="chips">';
    for (let n = 1; n <= max; n++) {
      const lit = action.modifier === MOD_PAGE && action.keycode === n;
      const missing = n > count;
      out += `<button type="button" class="chip${lit ? ' on' : ''}" data-act="set-goto-page" data-page="${n}"${missing ? ' title="Este perfil todavía no tiene esa página"' : ''}>Página ${n}${missing ? ' ·' : ''}</button>`;
    }
    const step = hasFeature(store.deviceInfo, 'pageStep');
    if (step) {
      out += `<button type="button" class="chip${action.modifier === MOD_PAGE && action.keycode === PAGE_PREV ? ' on' : ''}" data-act="set-goto-page" data-page="prev">‹ Anterior</button>`
        + `<button type="button" class="chip${action.modifier === MOD_PAGE && action.keycode === PAGE_NEXT ? ' on' : ''}" data-act="set-goto-page" data-page="next">Siguiente ›</button>`;
    }
    const wheel = isWheel(store.deviceInfo);
    if (!wheel) out += `<button type="button" class="chip${action.modifier === MOD_PAGE_STATE ? ' on' : ''}" data-act="set-page-state">Estado de páginas</button>`;
    out += '</div><p class="note"><b>Página N</b> salta directamente a esa página.';
    if (step) out += ' <b>Siguiente</b> y <b>Anterior</b> van pasando por todas, y de la última vuelven a la primera: con un solo botón recorres todas las páginas.';
    if (!wheel) out += ` <b>Estado de páginas</b> hace que la tecla enseñe en qué página estás (por ejemplo P2/${count}) y que al pulsarla se abra el gestor: cada pantalla con su número, la actual en negativo, y pulsas para saltar.`;
    return `${out}</p>`;
  }

  function subPage(key, kind) {
    const def = ActionKinds.find((k) => k.id === kind);
    const action = ed.currentKeyAction();
    let body = '';
    if (kind === 'shortcut') body = shortcutEditor(action, { modAct: 'toggle-mod', keyAct: 'pick-keycode' });
    else if (kind === 'macro') body = macros.macroPicker?.(action) ?? '';
    else if (kind === 'sequence') body = macros.sequencePanel?.(ed.boundMacroId(), actions.sequenceView()) ?? '';
    else if (kind === 'text') body = actions.textPanel();
    else if (kind === 'app') body = actions.openPanel();
    else if (kind === 'record') body = macros.recordingPanel?.(ed.boundMacroId()) ?? '';
    else if (kind === 'media') body = mediaPage(action);
    else if (kind === 'pages') body = pagesPage(action);
    return `<div class="kp-sub-head"><button type="button" class="kp-back" data-act="kp-back">${icon('back', 16)}${escapeHtml(keyName(store.deviceInfo, key))}</button>`
      + `<span class="kp-sub-title tint-${def?.tint ?? ''}">${icon(def?.icon ?? 'info', 17)}${escapeHtml(def?.label ?? '')}</span></div>${ctx.sections.overrideNote('key')}${body}`;
  }

  function render() {
    const key = ed.selectedKey();
    if (key == null) return '<p class="note">Elige una tecla en la réplica.</p>';
    if (st.panelNav && specialKeyRole(key, store) == null) return subPage(key, st.panelNav);
    return mainPage(key);
  }

  // --- switching the tab

  // Answers null when the kind needed a new macro and none could be made (no id a key can run is free: told), the
  // key left as it was.
  async function setActionKind(kind) {
    const previous = st.tab;
    st.tab = kind;
    const action = ed.currentKeyAction();
    const bound = action.modifier === MOD_MACRO ? action.keycode : null;
    if (previous === 'record' && kind !== 'record' && bound != null && macros.isRecordingMacro?.(bound)) {
      const rec = macros.recordingOf?.(bound);
      if (rec) await removeResetKey(rec.id);
    }
    // A new macro of its own for the key; null when none could be made, the tab going back.
    const bindNew = async (fields) => {
      const made = await edit.bindMacros([{ fields }], ([id]) => edit.setKeyAction(MOD_MACRO, id));
      if (made !== null) return undefined;
      if (st.tab === kind) st.tab = previous;
      return null;
    };
    const fresh = (steps) => bindNew({ actions: steps });
    // A recording macro of its own for the key (with its companion reset key where the editor makes them).
    const freshRecording = () => bindNew({ kind: 'recording', mode: 'once', events: [], actions: [] });
    const single = bound != null && (macros.isOpenMacro?.(bound) || macros.isPowerMacro?.(bound) || macros.isPluginMacro?.(bound) || macros.isTextMacro?.(bound) || macros.isRecordingMacro?.(bound));
    if (kind === 'sequence' && (bound == null || single)) return fresh([]);
    if (kind === 'text' && !(bound != null && macros.isTextMacro?.(bound))) return fresh([{ type: 'text', text: '' }]);
    if (kind === 'app' && !(bound != null && macros.isOpenMacro?.(bound))) return fresh([{ type: 'open_app', target: '' }]);
    if (kind === 'record' && !(bound != null && macros.isRecordingMacro?.(bound))) {
      if (!ctx.recordingKeys) return freshRecording();
      if ((await ctx.recordingKeys.createRecordingKey()) !== null) return undefined;
      if (st.tab === kind) st.tab = previous;
      return null;
    }
    ed.hooks.render();
    return undefined;
  }

  async function openKind(kind) {
    const needsDevice = ['sequence', 'text', 'app', 'record'].includes(kind) && kind !== kindNow();
    if (needsDevice && !deps.requireDevice()) return;
    const back = { panelNav: st.panelNav, navDir: st.navDir };
    st.panelNav = kind;
    st.navDir = 'fwd';
    const made = await setActionKind(kind);
    // No macro could be made for it: the panel stays where it was, as the key does.
    if (made === null && st.panelNav === kind) Object.assign(st, back);
    // The sub-page shows even when the binding could not be written (a refused write, a missing service).
    if (st.panelNav === kind || made === null) ed.hooks.render();
  }

  function scheduleLabel(el) {
    const slot = labelSlotOf(ed.selectedKey(), st.layer);
    if (slot < 0) return;
    const max = edit.labelLength();
    const cut = cutToBytes(el.value, max);
    if (cut !== el.value) el.value = cut;
    const at = { profile: st.editingProfile, variant: st.variantId, page: ed.editedPage() };
    // Held until a pause in typing, leaving the field, Enter or another control of the editor, whichever
    // comes first; a write that finds another profile, variant or page edited is dropped.
    texts.hold('key-name', el, (text) => {
      if (at.profile !== st.editingProfile || at.variant !== st.variantId || at.page !== ed.editedPage()) return undefined;
      return edit.setKeyLabel(slot, fitLabel(cutToBytes(text, max), max));
    }, LABEL_WRITE_MS);
  }

  async function clearKey() {
    const action = ed.currentKeyAction();
    if (action.modifier === MOD_MACRO && macros.isRecordingMacro?.(action.keycode)) {
      const rec = macros.recordingOf?.(action.keycode);
      if (rec) await removeResetKey(rec.id);
    }
    if (await edit.setKeyAction(0, 0)) await edit.blackenKeyScreen();
  }

  // Actions of this inspector; true when handled.
  async function handle(act, el) {
    const data = (n) => el?.getAttribute?.(`data-${n}`);
    const action = ed.currentKeyAction();
    switch (act) {
      case 'copy-key': edit.copyKeys(); return true;
      case 'paste-key': await edit.pasteKeys(); return true;
      case 'clear-action': await clearKey(); return true;
      case 'key-name': scheduleLabel(el); return true;
      case 'kp-open': await openKind(data('kind')); return true;
      case 'edit-icon':
        deps.navigate('view-oled', { profile: st.editingProfile, key: ed.selectedKey(), layer: st.layer });
        return true;
      case 'toggle-mod': {
        const next = toggleModifier(action, Number(data('bit')));
        await edit.setKeyAction(next.modifier, next.keycode);
        return true;
      }
      case 'pick-keycode': {
        const next = pickKeycode(action, el.value);
        await edit.setKeyAction(next.modifier, next.keycode);
        return true;
      }
      case 'set-consumer': await edit.setKeyAction(MOD_MEDIA, Number(data('index'))); return true;
      case 'set-goto-page': {
        const next = gotoPageAction(data('page'));
        await edit.setKeyAction(next.modifier, next.keycode);
        return true;
      }
      case 'set-page-state': await edit.setKeyAction(MOD_PAGE_STATE, 0); return true;
      case 'macro-pick': {
        if (el.value === '') await edit.setKeyAction(0, 0);
        else await edit.setKeyAction(MOD_MACRO, Number(el.value));
        return true;
      }
      case 'macro-new-here': {
        if (!deps.requireDevice()) return true;
        const id = await macros.createMacroForKey?.();
        if (id == null) return true;
        const made = edit.madeAs([id]);
        if (!(await edit.setKeyAction(MOD_MACRO, id))) {
          // refused: the new macro, still empty and run by nothing, goes again, and there is nothing to edit
          await edit.dropUnbound([id], made);
          if (!macros.findMacro(id)) return true;
        }
        deps.navigate('view-macros', { macro: id, edit: true });
        return true;
      }
      case 'macro-edit-here':
        if (action.modifier === MOD_MACRO) deps.navigate('view-macros', { macro: action.keycode, edit: true });
        return true;
      case 'rec-toggle': await macros.toggleRecording?.(); return true;
      case 'rec-keymode': await macros.setRecordingKeyMode?.(data('mode') ?? el.value); return true;
      case 'rec-mode': await macros.setRecordingMode?.(data('mode') ?? el.value); return true;
      case 'rec-speed': await macros.setRecordingSpeed?.(Number(data('speed') ?? el.value)); return true;
      case 'rec-clear': await macros.clearRecording?.(); return true;
      case 'rec-stop': await deps.bridge()?.recorder?.stop?.(); return true;
      default: return false;
    }
  }

  // A captured key press while "capture" is on (a key or a knob slot selected).
  async function captured(key) {
    st.capturing = false;
    if (st.selected?.kind === 'rotary') await edit.setRotaryAction({ type: 2, modifier: key.modifier, keycode: key.keycode });
    else await edit.setKeyAction(key.modifier, key.keycode);
    ed.hooks.render();
  }

  return { render, handle, setActionKind, captured, kindNow, iconOwned: (slot) => maskHas(ed.pageModel()?.oledMask, slot) };
}
